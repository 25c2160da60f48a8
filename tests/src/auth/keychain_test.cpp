// The Secret Service keychain against a real gnome-keyring in a throw-away D-Bus session. The item is
// also inspected with `secret-tool`, an independent client, to see what is stored where.
#include "keyring_session.hpp"
#include "src/auth/keychain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "ci_gate.hpp"

#include <cstdlib>
#include <map>
#include <sstream>

namespace tolvane::auth {
namespace {

using testing::KeyringSession;

constexpr const char* kService = "dev.tolvane.desktop.test";

struct Setup {
    std::string without_service;  // what `entry` answered with no Secret Service on the bus
    std::unique_ptr<KeyringSession> session;
    std::string why_not;
};

Setup& setup() {
    static Setup s;
    return s;
}

// One session for the whole process: the process's session bus cannot be changed once connected.
class KeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // First with a bus address that leads nowhere: the keychain cannot be opened.
        auto nowhere = testing::make_temp_dir("tolvane-nobus-");
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (nowhere / "no-bus").string()).c_str(), 1);
        auto entry = make_secret_service_keychain(kService)->entry();
        setup().without_service = entry ? "opened" : entry.error();
        std::error_code ec;
        std::filesystem::remove_all(nowhere, ec);

        setup().session = KeyringSession::start(setup().why_not);
    }
    void TearDown() override { setup().session.reset(); }
};

[[maybe_unused]] const auto* const environment = ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);

#define REQUIRE_KEYRING()                                                                        \
    if (!setup().session) SKIP_OR_FAIL_ON_CI("gnome-keyring could not start: " + setup().why_not)

struct StoredItem {
    std::string label, secret;
    std::map<std::string, std::string> attributes;
};

// Every item that `secret-tool` finds for the service.
std::vector<StoredItem> items_of_service(const KeyringSession& session) {
    std::string out = session.run(fmt::format("secret-tool search --all service {} 2>&1", kService));
    std::vector<StoredItem> items;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("[")) {
            items.emplace_back();
            continue;
        }
        auto eq = line.find(" = ");
        if (items.empty() || eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (key == "label") items.back().label = value;
        if (key == "secret") items.back().secret = value;
        if (key.starts_with("attribute.")) items.back().attributes[key.substr(10)] = value;
    }
    return items;
}

TEST(SecretServiceKeychain, CannotOpenWithoutSecretService) {
    EXPECT_EQ(setup().without_service, "Credential storage is unavailable");
}

TEST(SecretServiceKeychain, KeepsTheTokenOnlyAsTheItemsSecret) {
    REQUIRE_KEYRING();
    auto keychain = make_secret_service_keychain(kService);
    auto entry = keychain->entry();
    ASSERT_TRUE(entry) << entry.error();

    auto missing = (*entry)->read_password();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().no_entry()) << missing.error().detail;
    EXPECT_EQ(read_session_token(**entry).value(), std::nullopt);

    ASSERT_TRUE((*entry)->set_password("sess-first"));
    ASSERT_TRUE(save_session_token(**entry, "sess-second"));  // replaces, never adds
    EXPECT_EQ((*entry)->read_password().value(), "sess-second");
    // A second handle, as a later account operation opens it, finds the same item.
    EXPECT_EQ(read_session_token(**keychain->entry()).value(), "sess-second");

    auto items = items_of_service(*setup().session);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "sess-second");
    EXPECT_EQ(items[0].label, kService);
    std::map<std::string, std::string> expected = {{"account", "account"}, {"service", kService}};
    items[0].attributes.erase("xdg:schema");
    EXPECT_EQ(items[0].attributes, expected);

    ASSERT_TRUE((*entry)->delete_item());
    EXPECT_TRUE(items_of_service(*setup().session).empty());
    auto again = (*entry)->delete_item();
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().no_entry());
    EXPECT_TRUE(remove_session_token(**entry));  // sign-out: a missing item counts as removed
    EXPECT_EQ(remove_expired_session_token(**entry).error(), "Cannot remove expired credentials");
}

TEST(SecretServiceKeychain, KeepsTokenBytesExactly) {
    REQUIRE_KEYRING();
    auto entry = make_secret_service_keychain(kService)->entry();
    ASSERT_TRUE(entry) << entry.error();
    for (std::string token : {std::string("  padded token\t"), std::string("s\u00E9ss-\u2603-=/+"),
                              std::string(4096, 'x')}) {
        ASSERT_TRUE(save_session_token(**entry, token));
        EXPECT_EQ(read_session_token(**entry).value(), token);
    }
    ASSERT_TRUE(remove_session_token(**entry));
}

}  // namespace
}  // namespace tolvane::auth

/*
 * Checks the names and addresses that tray entries are built from. Folder labels and workspace
 * URLs are compared with tables of inputs and exact results, edge cases included. The daemon's
 * endpoint ID and gateway address are read through the kit, once with the daemon slot in the
 * shared state left empty and once after a handle was put there.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/tray/labels.hpp"
#include "src/util/util.hpp"

#include <optional>
#include <string>

namespace tolvane::shell_testing {
namespace {

// Computed with the same function the labels rely on, so the tests check which path is hashed and
// how much is shown, not the hash itself.
std::string hash8(const std::string& path) { return util::workdir_hash(path).substr(0, 8); }

TEST(DisplayLabel, NamesTheFolderByItsLastNormalComponent) {
    IsolatedHome home;
    fs::create_directories(home.home() / "code" / "app");
    std::string app = (home.home() / "code" / "app").string();
    struct Case {
        std::string path;
        std::string name;
    };
    // A path without a normal last component, such as "/srv/..", is shown whole. A byte that is
    // not valid UTF-8 becomes U+FFFD in the name, while the hash is still taken from the original
    // path.
    const Case cases[] = {
        {app, "app"},
        {app + "/", "app"},
        {app + "/.", "app"},
        {"/", "/"},
        {"/srv/..", "/srv/.."},
        {".", "."},
        {"", ""},
        {"/srv/caf\xC3\xA9", "caf\xC3\xA9"},
        {"/srv/bad\xFFname", "bad\xEF\xBF\xBDname"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray::display_label(c.path), c.name + " · " + hash8(c.path)) << c.path;
    }
    // The hash is that of the folder itself, so a trailing slash names the same workspace.
    EXPECT_EQ(tray::display_label(app + "/"), tray::display_label(app));
}

class DaemonAddressTest : public ShellTest {};

TEST_F(DaemonAddressTest, WithoutADaemonOnlyTheCurrentIdAnswersQuietly) {
    EXPECT_EQ(tray::current_endpoint_id(kit), "");
    auto id = tray::local_endpoint_id(kit);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "daemon is not ready");
    auto base = tray::gateway_base_url(kit);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error(), "local gateway is not ready");
}

TEST_F(DaemonAddressTest, ARunningDaemonGivesItsIdAndGateway) {
    std::string id(64, 'a');
    state->daemon.with([&](auto& slot) { slot = app_state::DaemonHandle{{id, 4100, 25123}}; });
    EXPECT_EQ(tray::current_endpoint_id(kit), id);
    EXPECT_EQ(tray::local_endpoint_id(kit).value(), id);
    EXPECT_EQ(tray::gateway_base_url(kit).value(), "http://127.0.0.1:25123");
}

TEST(GatewayWorkspaceUrl, JoinsTheParts) {
    using Opt = std::optional<std::string_view>;
    struct Case {
        const char* base;
        const char* endpoint;
        const char* workhash;
        const char* path;
        Opt query;
        Opt fragment;
        const char* url;
    };
    // Trailing slashes of the base and outer slashes of the path are trimmed, and an empty path
    // leaves a final "/". The endpoint is lowercased, the workhash is not. An empty query or
    // fragment still adds its "?" or "#"; only an absent one adds nothing.
    const Case cases[] = {
        {"http://127.0.0.1:25000", "ab", "0f", "", {}, {}, "http://127.0.0.1:25000/ab/0f/"},
        {"http://127.0.0.1:25000///", "AbC", "0F", "/docs/a/", {}, {}, "http://127.0.0.1:25000/abc/0F/docs/a"},
        {"http://h", "e", "w", "//", "", {}, "http://h/e/w/?"},
        {"http://h", "e", "w", "p", {}, "", "http://h/e/w/p#"},
        {"http://h", "e", "w", "p", "a=1", "top", "http://h/e/w/p?a=1#top"},
        {"tolvane://open", "E", "w", "x/y", {}, {}, "tolvane://open/e/w/x/y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray::gateway_workspace_url(c.base, c.endpoint, c.workhash, c.path, c.query, c.fragment), c.url)
            << c.url;
    }
}

}  // namespace
}  // namespace tolvane::shell_testing

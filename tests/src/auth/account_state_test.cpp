// The account slot: revision and tray notification, readers that never wait for an account operation,
// the redacted debug form, and the keychain outcomes turned into the texts the account operations show.
#include "fake_keychain.hpp"
#include "src/auth/account_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tolvane::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeKeychain;

TEST(AccountSlot, NotifyRaisesRevisionThenRefreshesTrayOutsideTheLock) {
    // The callback needs the slot that is still being constructed, so it goes through a pointer
    // set right afterwards. This works because the constructor does not call the callback.
    AccountSlot* self = nullptr;
    std::vector<std::uint64_t> seen;  // the revision the tray would rebuild from
    AccountSlot slot([&] { seen.push_back(self->copy().revision); });
    self = &slot;

    // The refresh reads the state: were the state mutex still held, this would never finish.
    auto done = std::async(std::launch::async, [&] {
        slot.notify_changed();
        slot.notify_changed();
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    // Each refresh already sees its own raise. Refreshing before raising would give 0 and 1 here.
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(slot.copy().revision, 2u);
}

// The slot has two locks: account_lock() is held for a whole account operation, while snapshot()
// must manage without it, so a page can read the user during a slow request.
TEST(AccountSlot, SnapshotAnswersWhileAnAccountOperationRuns) {
    AccountSlot slot;
    EXPECT_TRUE(slot.snapshot().is_null());
    slot.with_state([](AccountState& s) {
        s.token = "tok";
        s.user = AccountUser{std::nullopt, "u1", "Ann"};
    });

    // The first promise makes sure the operation holds its lock before the reader starts; the
    // second keeps it held until the reader has been checked.
    std::promise<void> locked, release;
    std::thread operation([&] {
        std::lock_guard hold(slot.account_lock());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    auto reader = std::async(std::launch::async, [&] { return slot.snapshot(); });
    // A failed check must not leave the test here: the thread still has to be released and joined,
    // because destroying a joinable std::thread ends the process.
    EXPECT_EQ(reader.wait_for(5s), std::future_status::ready);
    release.set_value();
    operation.join();
    // A missing e-mail appears as null instead of being left out, and the token set above is not
    // part of the output.
    EXPECT_EQ(reader.get().dump(), R"({"email":null,"id":"u1","name":"Ann"})");
}

// The token's value is replaced, but the form still tells whether there is one: None without,
// Some(<redacted>) with.
TEST(AccountSlot, DebugFormRedactsTheToken) {
    AccountState state;
    EXPECT_EQ(debug_string(state),
              "AccountState { token: None, pending_email: None, user: None, revision: 0, restoring: false }");
    state.token = "sess-secret-value";
    state.pending_email = "ann@example.com";
    state.user = AccountUser{"ann@example.com", "u1", "Ann"};
    state.revision = 3;
    state.restoring = true;
    EXPECT_EQ(debug_string(state),
              "AccountState { token: Some(<redacted>), pending_email: Some(\"ann@example.com\"), user: "
              "Some(AccountUser { email: Some(\"ann@example.com\"), id: \"u1\", name: \"Ann\" }), revision: 3, "
              "restoring: true }");
}

// Each keychain outcome as every account operation reports it.
TEST(SessionTokenInKeychain, OutcomesBecomeTheOperationsTexts) {
    // Kind::Other stands for a real failure, as opposed to NoEntry, which the operations treat as
    // a missing item.
    const KeychainFailure other{KeychainFailure::Kind::Other, "locked"};
    struct Case {
        std::string name;
        std::optional<std::string> stored;
        std::optional<KeychainFailure> failure;  // of every operation
        // read, save, sign-out removal, expired removal: "" for success, else the error text
        std::string read, save, remove, remove_expired;
        std::optional<std::string> read_value;
    };
    // The no_item row holds the least obvious rule. A missing item reads as an empty value and
    // counts as removed on sign-out, yet removing an expired session reports it as an error.
    const std::vector<Case> cases = {
        {"item_present", "tok", std::nullopt, "", "", "", "", "tok"},
        {"no_item", std::nullopt, std::nullopt, "", "", "", std::string(cannot_remove_expired_credentials),
         std::nullopt},
        {"keychain_fails", "tok", other, std::string(cannot_read_credentials), std::string(cannot_save_credentials),
         std::string(cannot_remove_credentials), std::string(cannot_remove_expired_credentials), std::nullopt},
    };
    // Maps success to an empty string, so one comparison covers both outcomes.
    auto text = [](const auto& r) { return r ? std::string() : r.error(); };
    for (const auto& c : cases) {
        // Each operation gets its own keychain because saving and removing change the item. With a
        // shared one, the save in the no_item row would leave "new" behind, and the expired
        // removal would then succeed.
        auto fresh = [&] {
            auto kc = std::make_unique<FakeKeychain>();
            kc->state().password = c.stored;
            // One value goes to all three operations; in the first two rows it is empty, which
            // also means no failure.
            kc->state().read_failure = kc->state().set_failure = kc->state().delete_failure = c.failure;
            return kc;
        };
        {
            auto kc = fresh();
            auto entry = kc->entry();
            ASSERT_TRUE(entry);
            auto r = read_session_token(**entry);
            EXPECT_EQ(text(r), c.read) << c.name;
            // Success with no item is still a success: the result then holds an empty optional,
            // which is what read_value expects in that row.
            if (r) {
                EXPECT_EQ(*r, c.read_value) << c.name;
            }
        }
        {
            auto kc = fresh();
            auto entry = kc->entry();
            EXPECT_EQ(text(save_session_token(**entry, "new")), c.save) << c.name;
            if (!c.failure) {
                EXPECT_EQ(kc->state().password, "new") << c.name;
            }
        }
        {
            auto kc = fresh();
            auto entry = kc->entry();
            EXPECT_EQ(text(remove_session_token(**entry)), c.remove) << c.name;
        }
        {
            auto kc = fresh();
            auto entry = kc->entry();
            EXPECT_EQ(text(remove_expired_session_token(**entry)), c.remove_expired) << c.name;
        }
    }

    // Here the keychain cannot be opened at all, so there is no entry to call the operations on.
    // The literal text also pins the wording of the message.
    FakeKeychain closed;
    closed.state().unavailable = true;
    auto entry = closed.entry();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "Credential storage is unavailable");
}

}  // namespace
}  // namespace tolvane::auth

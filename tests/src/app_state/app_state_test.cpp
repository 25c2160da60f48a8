/*
 * Checks how the application state is registered with the desktop kit and how its parts behave
 * under threads. The registry test makes its own kit and states, while the others use the fixture,
 * which registers a new state over an in-memory database for each test. They cover the empty
 * start, the path from an account change to the tray callback, the bounded event queue, and the
 * separate locks of the fields.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/db/settings.hpp"

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace tolvane::shell_testing {
namespace {

using app_state::AppState;

TEST(AppStateRegistry, RegisteredOnceAndSeenFromEveryThread) {
    desktop_kit::FakeKit kit;
    EXPECT_EQ(app_state::try_app_state(kit), nullptr);
    // Before registration the try_ form answers null, while the plain form throws.
    EXPECT_THROW(app_state::app_state(kit), std::logic_error);

    auto first = std::make_shared<AppState>(open_db(), [] {});
    auto second = std::make_shared<AppState>(open_db(), [] {});
    EXPECT_TRUE(app_state::register_app_state(kit, first));
    EXPECT_FALSE(app_state::register_app_state(kit, second));  // the first one stays
    EXPECT_EQ(&app_state::app_state(kit), first.get());

    AppState* seen = nullptr;
    std::thread worker([&] { seen = &app_state::app_state(kit); });
    // Joining first makes the worker's write to seen visible here without a lock.
    worker.join();
    EXPECT_EQ(seen, first.get());
}

class AppStateTest : public ShellTest {};

TEST_F(AppStateTest, StartsEmpty) {
    EXPECT_FALSE(state->daemon.with([](auto& slot) { return slot.has_value(); }));
    EXPECT_FALSE(app_state::builtin_info(*state).has_value());
    EXPECT_FALSE(app_state::daemon_ready(*state).has_value());
    EXPECT_FALSE(state->tray_signature.copy().has_value());
    EXPECT_TRUE(state->tray_actions.copy().empty());
    EXPECT_TRUE(app_state::host_log_snapshot(*state).empty());
    EXPECT_TRUE(state->processes.take_all().empty());
    EXPECT_FALSE(state->quitting.load());
    EXPECT_FALSE(state->account.copy().token.has_value());
    EXPECT_TRUE(state->account.snapshot().is_null());
    EXPECT_EQ(state->events.receiver_count(), 0u);  // nothing listens until an event stream subscribes
    // Reading succeeds because the fixture creates the tables by default.
    auto settings = state->db.with([](db::Database& database) { return db::read_settings(database); });
    ASSERT_TRUE(settings);
}

TEST_F(AppStateTest, AccountChangesReachTheTrayCallback) {
    state->account.notify_changed();
    // The fixture's callback does the counting. Exactly 1 also shows that setting up the state did
    // not trigger it.
    EXPECT_EQ(tray_refreshes, 1);
}

TEST_F(AppStateTest, EventSubscriberMoreThan512BehindLosesTheOldest) {
    auto receiver = state->events.subscribe();
    // 514 events are sent to a subscriber that reads none, and 512 are kept. Events 0 and 1 are
    // lost, so the first receive reports a lag of 2 and the next one delivers event 2.
    for (int i = 0; i < 514; ++i) ASSERT_TRUE(state->events.send(nlohmann::json(i)));
    auto first = receiver.try_recv();
    ASSERT_TRUE(first && first->is_lagged());
    EXPECT_EQ(first->lagged(), 2u);
    auto next = receiver.try_recv();
    ASSERT_TRUE(next && next->is_value());
    EXPECT_EQ(next->value(), 2);
}

// A reader that keeps the daemon slot for a long request must not stop others using other fields.
TEST_F(AppStateTest, FieldsAreLockedIndependently) {
    // The lock is held by this variable until it is moved away near the end of the test.
    auto slot = state->daemon.lock();
    *slot = app_state::DaemonHandle{{"ab", 1, 2}};

    // std::launch::async forces a real second thread. A deferred task would run on this one, and
    // wait_for would not report it as ready.
    auto other = std::async(std::launch::async, [&] {
        state->builtin.with([](auto& info) { info = app_state::BuiltinInfo{"http://127.0.0.1:9", "t", 9}; });
        state->host_log_lines.with([](auto& lines) { lines.push_back("x"); });
        EXPECT_TRUE(state->db.with([](db::Database& database) { return db::write_setting(database, "k", "v"); }));
        state->tray_signature.with([](auto& signature) { signature = "sig"; });
        return app_state::builtin_info(*state);
    });
    // Five seconds is an upper limit for slow machines; the wait ends as soon as the task does.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(other.get()->port, 9);

    // Meanwhile the daemon slot stays taken.
    auto waiting = std::async(std::launch::async, [&] { return app_state::daemon_ready(*state); });
    // A timeout is the expected result: daemon_ready needs the slot that this thread still holds.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    { auto release = std::move(slot); }
    // Moving the lock into an inner block destroyed it at the block's end, so the waiting reader
    // can go on and sees the value written under that lock.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiting.get(), (app_state::DaemonReady{"ab", 1, 2}));
}

}  // namespace
}  // namespace tolvane::shell_testing

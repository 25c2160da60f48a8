/*
 * Pins down how work travels to the main thread: inline when already there, queued from elsewhere,
 * and refused once the loop has ended. The test thread plays the main thread, so queued work moves
 * only when a test pumps the kit or drains the queue. The later tests cover shared state, holds
 * that delay destruction, and the clipboard, which use the same thread rules.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "desktop_kit/main_queue.hpp"
#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

constexpr auto wait_limit = std::chrono::seconds(10);

TEST_F(KitTest, RunOnMainRunsInlineOnTheMainThreadAndQueuesFromOthers) {
    start();
    bool inline_ran = false;
    EXPECT_TRUE(kit.run_on_main([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran);

    std::atomic<bool> queued_ran{false};
    std::thread::id ran_on;
    // Joining before the pump shows that run_on_main from a worker does not wait for its task; if
    // it did, this join would never return.
    std::thread([&] {
        kit.run_on_main([&] {
            ran_on = std::this_thread::get_id();
            queued_ran = true;
        });
    }).join();
    EXPECT_FALSE(queued_ran);  // waits for the main thread
    kit.pump();
    EXPECT_TRUE(queued_ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(KitTest, CallOnMainCarriesResultsAndErrorsBackToTheCaller) {
    start();
    std::thread::id main = std::this_thread::get_id();
    // call_on_main blocks its caller until the main thread has run the function, so both calls sit
    // on workers while this thread pumps.
    auto value = std::async(std::launch::async, [&] { return kit.call_on_main([&] { return std::this_thread::get_id() == main; }); });
    auto failure = std::async(std::launch::async, [&] {
        return kit.call_on_main([]() -> int { throw std::runtime_error("no such thing"); });
    });
    ASSERT_TRUE(kit.pump_until([&] {
        return value.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
               failure.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, wait_limit));
    auto on_main = value.get();
    // Two layers are checked: first that the call succeeded at all, then the bool it carried back.
    ASSERT_TRUE(on_main);
    EXPECT_TRUE(*on_main);
    auto error = failure.get();
    ASSERT_FALSE(error);
    // The exception does not cross threads as an exception; its text becomes the error of the
    // result.
    EXPECT_EQ(error.error(), "no such thing");
}

TEST(KitMainThread, NothingWaitsOnTheMainThreadAfterTheLoopEnded) {
    FakeKit kit;
    // Asked for in advance, the exit lets run return on its own, leaving a kit whose loop has
    // ended.
    kit.exit(0);
    kit.run([](Kit&, RunEvent&) {});
    std::promise<Result<int>> from_worker;
    // Nobody pumps here, so the join returns only because call_on_main fails at once instead of
    // waiting.
    std::thread([&] { from_worker.set_value(kit.call_on_main([] { return 3; })); }).join();
    auto refused = from_worker.get_future().get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the event loop has ended");
    EXPECT_FALSE(kit.post_to_main([] {}));
    EXPECT_FALSE(kit.open_window(window("late")));
}

TEST(MainQueue, ClosingDropsQueuedWorkSoWaitersAreReleased) {
    MainQueue queue;
    std::promise<int> promise;
    auto future = promise.get_future();
    // The promise is move-only; the shared pointer makes the lambda copyable. After the move the
    // task holds the last reference, so destroying the task breaks the promise.
    ASSERT_TRUE(queue.post([p = std::make_shared<std::promise<int>>(std::move(promise))] { p->set_value(1); }));
    queue.close();
    EXPECT_THROW(future.get(), std::future_error);  // broken: the task was destroyed unrun
    EXPECT_FALSE(queue.post([] {}));
    EXPECT_EQ(queue.run_pending(), 0u);
}

TEST(MainQueue, RunsOnlyWhatWasQueuedBeforeTheDrainAndWakesOncePerBatch) {
    int wakes = 0;
    MainQueue queue([&] { ++wakes; });
    std::vector<int> order;
    queue.post([&] {
        order.push_back(1);
        queue.post([&] { order.push_back(3); });  // next drain
    });
    queue.post([&] { order.push_back(2); });
    // Two posts, one wake: only the step from empty to non-empty wakes the main thread.
    EXPECT_EQ(wakes, 1);
    // The first task posts a third while the drain runs. It is left for the next drain, so this
    // one reports 2, and a task that keeps reposting itself cannot hold up the caller.
    EXPECT_EQ(queue.run_pending(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(wakes, 2);  // the queue turned non-empty again
    EXPECT_EQ(queue.run_pending(), 1u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

struct Settings {
    int value = 0;
};
// Never registered, so asking for it by reference has to throw, whereas try_state reports absence
// with null.
struct Missing {};

TEST(KitState, RegisteredOnceAndFoundByTypeFromAnyThread) {
    FakeKit kit;
    EXPECT_EQ(kit.try_state<Settings>(), nullptr);
    EXPECT_TRUE(kit.manage(std::make_shared<Settings>(Settings{1})));
    EXPECT_FALSE(kit.manage(std::make_shared<Settings>(Settings{2})));  // the first stays
    EXPECT_EQ(kit.state<Settings>().value, 1);
    EXPECT_THROW(kit.state<Missing>(), std::logic_error);

    int seen = 0;
    std::thread([&] { seen = kit.state<Settings>().value; }).join();
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace desktop_kit::testing

namespace desktop_kit::testing {
namespace {

// A detached thread that holds the kit keeps it whole: destruction waits for the hold, the thread's
// main-thread requests fail instead of hanging, and no hold is given once destruction began.
TEST(KitHold, DestructionWaitsForHeldThreadsAndRefusesNewHolds) {
    // Held by pointer so that the test picks the moment of destruction with reset.
    auto kit = std::make_unique<FakeKit>();
    kit->manage(std::make_shared<int>(7));
    std::atomic<bool> thread_done{false};
    std::promise<void> waiting;
    auto hold = kit->hold();
    ASSERT_TRUE(hold);
    EXPECT_EQ(kit->holds(), 1u);
    // The hold moves into the thread's closure and so outlives the body. That is why thread_done
    // is already set when reset returns, even though the thread is detached.
    std::thread([hold = std::move(*hold), &thread_done, &waiting]() mutable {
        Kit& held = hold.kit();
        waiting.set_value();
        // Waits for a main thread that never pumps: released by the destruction's queue close.
        auto answer = held.call_on_main([] { return 1; });
        // Makes the destructor's wait visible: if it did not wait for the hold, the check after
        // reset would run before thread_done is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The registry is still whole while the hold lives.
        thread_done = !answer && held.try_state<int>() && *held.try_state<int>() == 7 && !held.hold();
    }).detach();
    waiting.get_future().wait();
    kit.reset();
    EXPECT_TRUE(thread_done);
}

TEST(KitClipboard, WritesTextFromAnyThread) {
    FakeKit kit;
    auto written = std::async(std::launch::async, [&] { return kit.write_clipboard_text("abc"); });
    ASSERT_TRUE(kit.pump_until([&] { return written.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(10)));
    EXPECT_TRUE(written.get());
    EXPECT_EQ(kit.clipboard_text(), "abc");
    kit.fail_next("clipboard", "", "no owner");
    // Already on the main thread, so the write completes without a pump. The failure leaves the
    // earlier text in place.
    auto failed = kit.write_clipboard_text("def");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no owner");
    EXPECT_EQ(kit.clipboard_text(), "abc");
}

}  // namespace
}  // namespace desktop_kit::testing

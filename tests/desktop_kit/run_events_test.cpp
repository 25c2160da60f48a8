/*
 * Fixes the order of run events from "ready" to "exit" and the rules for leaving the loop. Closing
 * the last window asks to exit without a code, exit(n) asks with one, and the handler may refuse
 * either request. Most tests step the loop with pump; the last two let run block as an application
 * would.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <thread>

#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(KitTest, ClosingTheLastWindowAsksToExitWithoutCodeAndMayBeRefused) {
    start();
    ASSERT_TRUE(kit.open_window(window("a")));
    ASSERT_TRUE(kit.open_window(window("b")));
    // With "b" still open this is not the last window, so no exit request follows.
    kit.user_closes("a");
    kit.pump();
    EXPECT_THAT(events, ElementsAre("ready", "close-requested a", "destroyed a"));

    kit.user_closes("b");
    kit.pump();
    EXPECT_THAT(events, ElementsAre("ready", "close-requested a", "destroyed a", "close-requested b", "destroyed b",
                                    "exit-requested none"));
    // The fixture's handler refused the request because it carried no code.
    EXPECT_FALSE(kit.exited());
    // The loop goes on serving.
    bool ran = false;
    kit.post_to_main([&] { ran = true; });
    kit.pump();
    EXPECT_TRUE(ran);
}

TEST_F(KitTest, ExitWithCodeGoesThroughOnceAndLaterRequestsAreIgnored) {
    start();
    kit.exit(3);
    // Nothing has been pumped yet, so this second request meets a pending one and is dropped: the
    // code stays 3.
    kit.exit(4);
    kit.pump();
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested 3", "exit 3"));
    EXPECT_TRUE(kit.exited());
    // Nothing after Exit: no window events, no second exit.
    EXPECT_FALSE(kit.open_window(window("late")));
    kit.exit(5);
    kit.pump();
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(KitTest, ExitRequestWithoutCodeGoesThroughWhenTheHandlerLetsIt) {
    start(/*keep_running_without_code=*/false);
    ASSERT_TRUE(kit.open_window(window("only")));
    kit.user_closes("only");
    kit.pump();
    EXPECT_THAT(events, ElementsAre("ready", "close-requested only", "destroyed only", "exit-requested none", "exit 0"));
}

TEST_F(KitTest, ARefusedCodedRequestKeepsTheLoopRunning) {
    int refusals = 1;
    // Installs its own handler, since the fixture's lets coded requests through.
    kit.start([&](Kit&, RunEvent& event) {
        events.push_back(describe(event));
        // The counter is touched only for exit requests: the first finds 1 and is refused, the
        // second finds 0 and passes. A refusal therefore also clears the pending request, or
        // exit(2) would be ignored.
        if (auto* request = std::get_if<ExitRequested>(&event); request && refusals-- > 0) request->prevent_exit();
    });
    kit.exit(1);
    kit.pump();
    EXPECT_FALSE(kit.exited());
    kit.exit(2);
    kit.pump();
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested 1", "exit-requested 2", "exit 2"));
}

TEST_F(KitTest, AWindowOpenedAgainBeforeTheRequestIsHandledCancelsIt) {
    start();
    ASSERT_TRUE(kit.open_window(window("welcome")));
    kit.user_closes("welcome");
    ASSERT_TRUE(kit.open_window(window("about")));  // before the loop handled the closing
    kit.pump();
    // When the closing is handled "about" is already open, so no exit request is raised.
    EXPECT_THAT(events, ElementsAre("ready", "close-requested welcome", "destroyed welcome"));
}

TEST(KitRun, BlocksUntilAnotherThreadExitsAndReturnsTheCode) {
    FakeKit kit;
    std::vector<std::string> events;
    std::thread::id handler_thread;
    // The exit may be requested before run begins; the code must not be lost in that case.
    std::thread worker([&] { kit.exit(7); });
    int code = kit.run([&](Kit&, RunEvent& event) {
        handler_thread = std::this_thread::get_id();
        events.push_back(describe(event));
    });
    worker.join();
    EXPECT_EQ(code, 7);
    EXPECT_EQ(handler_thread, std::this_thread::get_id());
    EXPECT_THAT(events, ElementsAre("ready", "exit-requested 7", "exit 7"));
}

TEST(KitRun, HandlerExceptionsAreContained) {
    FakeKit kit;
    kit.exit(0);
    // Throws on every event, the exit request included. A throwing handler does not count as a
    // refusal, so the loop still ends with code 0.
    int code = kit.run([](Kit&, RunEvent&) { throw std::runtime_error("handler bug"); });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(kit.exited());
}

}  // namespace
}  // namespace desktop_kit::testing

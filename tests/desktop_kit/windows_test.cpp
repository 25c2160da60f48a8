/*
 * Covers windows addressed by label: opening, changing, closing and navigating them. Failures come
 * back as results with a text, and the fake kit records the operations it carried out, so tests
 * check both the outcome and what was really done. Closing is deferred to the loop, requests from
 * other threads are carried over to the main thread, and each navigation passes a guard.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>
#include <thread>

#include "desktop_kit/origin.hpp"
#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

using ::testing::ElementsAre;

TEST_F(KitTest, OneWindowPerLabel) {
    start();
    ASSERT_TRUE(kit.open_window(window("about", "about.html")));
    auto second = kit.open_window(window("about", "about.html"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a window labelled \"about\" exists already");
    // The refused second opening leaves no trace in the record.
    EXPECT_THAT(kit.calls(), ElementsAre("open about about.html"));
    EXPECT_THAT(kit.window_labels(), ElementsAre("about"));
    auto url = kit.window_url("about");
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "tolvane-app://localhost/about.html");
}

TEST_F(KitTest, BackendErrorsReachTheCallerUnchanged) {
    start();
    // A scripted failure is tied to one operation and one label, and is used up by the first call
    // that matches.
    kit.fail_next("open", "login", "cannot create window");
    auto opened = kit.open_window(window("login"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "cannot create window");
    // A failed opening must not reserve the label; the next attempt with it succeeds.
    EXPECT_FALSE(kit.has_window("login"));

    ASSERT_TRUE(kit.open_window(window("login")));
    kit.fail_next("focus", "login", "focus refused");
    auto focused = kit.focus_window("login");
    ASSERT_FALSE(focused);
    EXPECT_EQ(focused.error(), "focus refused");
    EXPECT_TRUE(kit.focus_window("login"));  // scripted once only

    auto missing = kit.show_window("nowhere");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no window labelled \"nowhere\"");
    EXPECT_FALSE(kit.close_window("nowhere"));
    EXPECT_FALSE(kit.window_url("nowhere"));
}

TEST_F(KitTest, CloseRequestTakesEffectAfterTheCurrentWorkAndReachesTheWindowHandler) {
    start();
    std::vector<std::string> own_events;
    auto spec = window("about");
    // Wrapping the window event as a run event lets describe serve both lists, so the window's
    // handler and the kit's can be compared directly.
    spec.on_event = [&](const WindowEvent& event) { own_events.push_back(describe(RunEvent(event))); };
    ASSERT_TRUE(kit.open_window(std::move(spec)));

    ASSERT_TRUE(kit.close_window("about"));
    EXPECT_TRUE(kit.has_window("about"));  // still there until the main thread moves on
    kit.pump();
    EXPECT_FALSE(kit.has_window("about"));
    EXPECT_THAT(own_events, ElementsAre("close-requested about", "destroyed about"));
    // The window's own handler sees only its window's events; the exit request that follows
    // belongs to the kit as a whole.
    EXPECT_THAT(events, ElementsAre("ready", "close-requested about", "destroyed about", "exit-requested none"));

    // Asked for again, it is built anew.
    ASSERT_TRUE(kit.open_window(window("about")));
    EXPECT_THAT(kit.calls(), ElementsAre("open about index.html", "close about", "open about index.html"));
}

TEST_F(KitTest, WindowRequestsFromOtherThreadsRunOnTheMainThread) {
    start();
    // Each of the three requests blocks the worker until the main thread has run it. The first
    // failure is returned at once, so the final check reports the step that went wrong.
    auto opened = std::async(std::launch::async, [&] {
        auto result = kit.open_window(window("setup", "setup.html"));
        if (!result) return result;
        result = kit.set_window_title("setup", "Tolvane · Add a workspace");
        if (!result) return result;
        return kit.set_window_size("setup", {760, 780});
    });
    ASSERT_TRUE(kit.pump_until([&] { return opened.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(10)));
    ASSERT_TRUE(opened.get());
    auto state = kit.window_state("setup");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->title, "Tolvane · Add a workspace");
    EXPECT_EQ(state->inner_size.width, 760);
    // The record shows the requests in the order in which the worker made them.
    EXPECT_THAT(kit.calls(), ElementsAre("open setup setup.html", "title setup Tolvane · Add a workspace",
                                         "size setup 760x780"));
}

TEST_F(KitTest, EveryWindowHasANavigationGuard) {
    start();
    ASSERT_TRUE(kit.open_window(window("plain")));
    auto confirm = window("deeplink-confirm-1", "deeplink.html");
    // Narrower than the default: the address must be on the application origin and also contain
    // the confirmation page's path.
    confirm.navigation_guard = [](std::string_view url) {
        return is_app_url(url) && url.find("/deeplink.html") != std::string_view::npos;
    };
    ASSERT_TRUE(kit.open_window(std::move(confirm)));

    // Without a guard of its own a window keeps to the application origin.
    EXPECT_TRUE(kit.navigate("plain", "tolvane-app://localhost/about.html"));
    EXPECT_FALSE(kit.navigate("plain", "https://example.com/"));
    // Scheme and host must both match: this address has the right host with a foreign scheme, the
    // next one the right scheme with a foreign host.
    EXPECT_FALSE(kit.navigate("plain", "https://localhost/"));
    EXPECT_FALSE(kit.navigate("plain", "tolvane-app://example.com/"));
    // Refused navigations leave the window at the last address that was admitted.
    EXPECT_EQ(*kit.window_url("plain"), "tolvane-app://localhost/about.html");

    EXPECT_TRUE(kit.navigate("deeplink-confirm-1", "tolvane-app://localhost/deeplink.html"));
    // The default guard would admit this address; the window's own guard refuses it because
    // "/deeplink.html" is not in it.
    EXPECT_FALSE(kit.navigate("deeplink-confirm-1", "tolvane-app://localhost/index.html"));
}

}  // namespace
}  // namespace desktop_kit::testing

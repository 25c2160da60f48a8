/*
 * Covers the choice of back-end and the headless event loop. The first test removes both display
 * variables and captures what creating a kit logs; the second runs a loop on the test thread while
 * another thread closes the only window.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "desktop_kit/headless_kit.hpp"
#include "desktop_kit/log.hpp"
#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

TEST(CreateKit, FallsBackToHeadlessWithoutADisplayAndSaysSo) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    std::mutex mutex;
    std::vector<std::string> lines;
    set_log_hook([&](LogLevel, std::string_view message) {
        std::lock_guard lock(mutex);
        lines.emplace_back(message);
    });
    auto kit = create_kit(KitOptions{});
    // The hook captures locals of this test by reference, so it is removed before they go away.
    set_log_hook({});
    EXPECT_EQ(kit->backend_name(), "headless");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::HasSubstr("headless"));
}

// The headless back-end serves windows by label with their events, so the application runs the same
// way without a display.
TEST(HeadlessKit, WindowsCloseThroughTheRunEvents) {
    HeadlessKit kit{KitOptions{}};
    std::vector<std::string> events;
    ASSERT_TRUE(kit.open_window(window("welcome")));
    // The request may arrive before or after run has started; the events expected below are the
    // same either way.
    std::thread closer([&] { ASSERT_TRUE(kit.close_window("welcome")); });
    int code = kit.run([&](Kit&, RunEvent& event) { events.push_back(describe(event)); });
    closer.join();
    EXPECT_EQ(code, 0);
    EXPECT_THAT(events, ::testing::ElementsAre("ready", "close-requested welcome", "destroyed welcome",
                                               "exit-requested none", "exit 0"));
}

}  // namespace
}  // namespace desktop_kit::testing

/*
 * Covers the tray icon: creation, replacing its menu as a whole, clicks, and use from other
 * threads. Trays are addressed by id, and a failed operation must leave the earlier state as it
 * was. Most tests use the fake kit, which can be told to fail the next call and to simulate
 * clicks; the last uses the headless back-end.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "desktop_kit/headless_kit.hpp"
#include "kit_fixture.hpp"

namespace desktop_kit::testing {
namespace {

// Four bytes per pixel, so side 2 gives 16 bytes. Widening to size_t first keeps the product from
// overflowing in 32 bits.
RgbaImage icon(std::uint32_t side = 2) {
    return RgbaImage{side, side, std::vector<std::uint8_t>(std::size_t{side} * side * 4, 255)};
}

// Only the first entry's text varies, which is enough for two menus to compare unequal while the
// rest covers the other entry kinds.
Menu menu_with(std::string first) {
    return {MenuEntry::item("a", std::move(first)), MenuEntry::separator(),
            MenuEntry::submenu("More", {MenuEntry::check("c", "Check", true, true)})};
}

class TrayTest : public KitTest {
protected:
    TraySpec spec(std::string id = "main") {
        return TraySpec{std::move(id), icon(), "", menu_with("First"),
                        [this](const std::string& item) { clicks.push_back(item); }};
    }
    std::vector<std::string> clicks;
};

TEST_F(TrayTest, CreatedOnceWithItsMenuThenReplacedWhole) {
    start();
    EXPECT_FALSE(kit.has_tray("main"));
    ASSERT_TRUE(kit.create_tray(spec()));
    EXPECT_TRUE(kit.has_tray("main"));
    EXPECT_EQ(kit.tray_state("main")->menu, menu_with("First"));
    EXPECT_FALSE(kit.create_tray(spec()));  // one tray per id

    ASSERT_TRUE(kit.set_tray_menu("main", menu_with("Second")));
    EXPECT_EQ(kit.tray_state("main")->menu, menu_with("Second"));
    EXPECT_FALSE(kit.set_tray_menu("other", menu_with("x")));
    // Only operations that succeeded are recorded: neither the duplicate creation nor the unknown
    // id appears.
    EXPECT_EQ(kit.calls(), (std::vector<std::string>{"tray main", "tray_menu main"}));
}

TEST_F(TrayTest, RefusedCreationsLeaveNoTray) {
    start();
    struct Case {
        const char* name;
        RgbaImage image;
        bool scripted_failure;
    };
    // The second image claims 2 by 2 pixels, which needs 16 bytes, and brings 15.
    const Case cases[] = {
        {"empty icon", RgbaImage{}, false},
        {"short pixel buffer", RgbaImage{2, 2, std::vector<std::uint8_t>(15)}, false},
        {"back-end refuses", icon(), true},
    };
    for (const auto& c : cases) {
        if (c.scripted_failure) kit.fail_next("tray", "main", "no status area");
        TraySpec s = spec();
        s.icon = c.image;
        auto created = kit.create_tray(std::move(s));
        EXPECT_FALSE(created) << c.name;
        EXPECT_FALSE(kit.has_tray("main")) << c.name;
    }
    // Succeeds with the same id, so the refused attempts did not leave it occupied and the
    // scripted failure was used up.
    EXPECT_EQ(kit.create_tray(spec()).has_value(), true);
}

TEST_F(TrayTest, FailedMenuReplacementKeepsTheOldMenu) {
    start();
    ASSERT_TRUE(kit.create_tray(spec()));
    kit.fail_next("tray_menu", "main", "busy");
    auto replaced = kit.set_tray_menu("main", menu_with("Second"));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(), "busy");
    EXPECT_EQ(kit.tray_state("main")->menu, menu_with("First"));
}

TEST_F(TrayTest, ClicksReachTheHandlerAndAThrowingHandlerIsContained) {
    start();
    TraySpec s = spec();
    s.on_item = [this](const std::string& item) {
        // Recorded before the throw, so "boom" still shows in the list.
        clicks.push_back(item);
        if (item == "boom") throw std::runtime_error("boom");
    };
    ASSERT_TRUE(kit.create_tray(std::move(s)));
    kit.click_tray_item("main", "a");
    kit.click_tray_item("main", "boom");
    kit.click_tray_item("main", "c");
    // No tray has this id, so the click reaches no handler and the list stays at three entries.
    kit.click_tray_item("nope", "a");
    EXPECT_EQ(clicks, (std::vector<std::string>{"a", "boom", "c"}));
}

// Other threads reach the tray through the main thread and wait for it.
TEST_F(TrayTest, WorkerThreadsWaitForTheMainThread) {
    start();
    // Every call in here blocks until the main thread serves it, so this thread has to pump rather
    // than wait on the future directly.
    auto worker = std::async(std::launch::async, [&] {
        bool created = kit.create_tray(spec()).has_value();
        bool open_before = kit.tray_menu_open("main");
        kit.set_tray_menu_open("main", true);
        bool open_after = kit.tray_menu_open("main");
        // For an id without a tray the menu counts as closed instead of being an error.
        return created && !open_before && open_after && !kit.tray_menu_open("other");
    });
    ASSERT_TRUE(kit.pump_until([&] { return worker.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                               std::chrono::seconds(5)));
    EXPECT_TRUE(worker.get());
}

TEST_F(TrayTest, NoTrayOnceTheLoopHasEnded) {
    // After the exit, creating a tray fails and the query answers false; neither waits for a loop
    // that no longer runs.
    start(false);
    kit.exit(0);
    kit.pump();
    EXPECT_FALSE(kit.create_tray(spec()));
    EXPECT_FALSE(kit.tray_menu_open("main"));
}

TEST(HeadlessTray, KeepsItsMenuAndIsNeverOpen) {
    HeadlessKit kit{KitOptions{}};
    ASSERT_TRUE(kit.create_tray(TraySpec{"main", icon(), "Tolvane", menu_with("First"), {}}));
    EXPECT_TRUE(kit.has_tray("main"));
    EXPECT_TRUE(kit.set_tray_menu("main", menu_with("Second")));
    // There is no status area to open a menu in, so the answer stays false even with a tray
    // present.
    EXPECT_FALSE(kit.tray_menu_open("main"));
}

}  // namespace
}  // namespace desktop_kit::testing

// Refresh requests turned into builds by the one worker thread.
#include "menu_fixture.hpp"
#include "src/app_state/shell_fixture.hpp"
#include "src/tray/refresh.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

namespace tolvane::shell_testing {
namespace {

using namespace std::chrono_literals;

class TrayRefreshTest : public ShellTest {
protected:
    ~TrayRefreshTest() override {
        // The worker holds the kit: it must be gone before the kit is.
        EXPECT_TRUE(settle());
    }
    bool settle() {
        return kit.pump_until([] { return !tray::tray_refresh_running(); }, 10s);
    }
    // Builds since the last call (each build takes one generation; so does this count).
    std::uint64_t builds_since(std::uint64_t& mark) {
        std::uint64_t now = tray::take_tray_generation();
        std::uint64_t builds = now - mark - 1;
        mark = now;
        return builds;
    }
    void add_link(const std::string& id, const std::string& label) {
        state->db.with([&](db::Database& d) {
            EXPECT_TRUE(db::write_menu_item(d, db::MenuRecord{id, label, "https://x.example/", 0, true, 1}));
        });
    }
    std::vector<std::string> links() {
        std::vector<std::string> out;
        auto tray = kit.tray_state("main");
        if (!tray) return out;
        if (auto* entries = tray_testing::submenu(tray->menu, "Links")) {
            for (const auto& entry : *entries) out.push_back(entry.text);
        }
        return out;
    }
};

TEST_F(TrayRefreshTest, ABurstOfRequestsCostsOneWorkerAndAtMostTwoBuilds) {
    std::uint64_t mark = tray::take_tray_generation();
    for (int i = 0; i < 10; ++i) tray::request_tray_refresh(kit);
    EXPECT_TRUE(tray::tray_refresh_running());
    ASSERT_TRUE(settle());
    std::uint64_t builds = builds_since(mark);
    EXPECT_GE(builds, 1u);
    EXPECT_LE(builds, 2u);
    EXPECT_TRUE(kit.tray_state("main"));

    // An unchanged state builds again but leaves the tray's menu alone.
    kit.clear_calls();
    tray::request_tray_refresh(kit);
    ASSERT_TRUE(settle());
    EXPECT_EQ(builds_since(mark), 1u);
    EXPECT_TRUE(kit.calls().empty());
}

TEST_F(TrayRefreshTest, NoBuildWhileTheMenuIsOpen) {
    tray::request_tray_refresh(kit);
    ASSERT_TRUE(settle());
    std::uint64_t mark = tray::take_tray_generation();

    kit.set_tray_menu_open("main", true);
    add_link("m1", "First");
    tray::request_tray_refresh(kit);
    add_link("m2", "Second");
    tray::request_tray_refresh(kit);
    kit.pump_until([] { return false; }, 3 * tray::menu_open_poll_interval + 100ms);
    EXPECT_TRUE(tray::tray_refresh_running());
    EXPECT_EQ(builds_since(mark), 0u);
    EXPECT_TRUE(links().empty());

    kit.set_tray_menu_open("main", false);
    ASSERT_TRUE(settle());
    EXPECT_EQ(builds_since(mark), 1u);
    EXPECT_THAT(links(), ::testing::ElementsAre("First", "Second"));
}

// Requests racing with the worker's end are never lost: the last state always reaches the tray.
TEST_F(TrayRefreshTest, RequestsFromOtherThreadsAreNeverLost) {
    std::atomic<bool> done{false};
    std::thread requester([&] {
        for (int i = 0; i < 40; ++i) {
            add_link("m" + std::to_string(100 + i), "Link " + std::to_string(100 + i));
            tray::request_tray_refresh(kit);
            if (i % 8 == 0) std::this_thread::sleep_for(5ms);
        }
        done = true;
    });
    bool finished = kit.pump_until([&] { return done.load() && !tray::tray_refresh_running(); }, 20s);
    requester.join();
    ASSERT_TRUE(finished);
    auto shown = links();
    ASSERT_EQ(shown.size(), 40u);
    EXPECT_EQ(shown.back(), "Link 139");
}

}  // namespace
}  // namespace tolvane::shell_testing

namespace tolvane::shell_testing {
namespace {

// A refresh still running when the desktop goes away: the kit's destruction waits for the worker, so the
// worker never reaches a destroyed state registry or lock (it once aborted the process at exit).
TEST(TrayRefreshLifetime, TheKitOutlivesARunningWorker) {
    IsolatedHome home;
    auto kit = std::make_unique<desktop_kit::FakeKit>();
    app_state::register_app_state(*kit, std::make_shared<app_state::AppState>(open_db(), [] {}));
    tray::request_tray_refresh(*kit);
    ASSERT_TRUE(tray::tray_refresh_running());
    // The worker now waits on the main thread, which never pumps; destruction releases it.
    kit.reset();
    EXPECT_FALSE(tray::tray_refresh_running());
}

}  // namespace
}  // namespace tolvane::shell_testing

// Putting built menus on the tray, the action map, clicks, a whole build from the stored state, and the
// failure lines of service operations.
#include "menu_fixture.hpp"
#include "src/app_state/shell_fixture.hpp"
#include "src/autostart/autostart.hpp"
#include "src/db/settings.hpp"
#include "src/tray/labels.hpp"
#include "src/util/util.hpp"

#include <gmock/gmock.h>

namespace tolvane::shell_testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using tray_testing::render;
namespace act = app_state::tray_action;

// The tests compare three things that an install can change separately: the menu the tray shows,
// the action map in the state, and the stored signature of the last menu that reached the tray.
class TrayInstallTest : public ShellTest {
protected:
    // A one-entry menu whose entry opens `url`.
    void install(std::uint64_t generation, const std::string& url) {
        // The URL serves as both text and payload, so another URL gives another signature, while
        // another generation changes only the ID.
        desktop_kit::Menu menu = {desktop_kit::MenuEntry::item("tray:" + std::to_string(generation) + ":0", url)};
        tray::install_tray_menu(kit, generation, std::move(menu), {act::OpenUrl{url}});
    }
    std::vector<std::string> tray_calls() {
        std::vector<std::string> out;
        for (auto& call : kit.calls()) {
            // The prefix catches both calls of interest: "tray main" creates the tray and
            // "tray_menu main" replaces its menu.
            if (call.starts_with("tray")) out.push_back(call);
        }
        return out;
    }
    std::optional<tray::TrayAction> action(const std::string& id) { return tray::lookup_tray_action(*state, id); }
    std::optional<std::string> signature() { return state->tray_signature.copy(); }
};

TEST_F(TrayInstallTest, FirstInstallCreatesTheTrayAndAnUnchangedMenuIsNotPutAgain) {
    install(0, "https://a.example/");
    auto tray = kit.tray_state("main");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "");
    EXPECT_EQ(tray->icon.width, 32u);
    EXPECT_THAT(render(tray->menu), ElementsAre("item tray:0:0 https://a.example/"));
    EXPECT_EQ(action("tray:0:0"), tray::TrayAction(act::OpenUrl{"https://a.example/"}));
    auto stored = signature();
    ASSERT_TRUE(stored);

    install(1, "https://a.example/");  // same state, next generation
    EXPECT_EQ(tray_calls(), (std::vector<std::string>{"tray main"}));
    // The tray still shows the entries of generation 0, so generation 1 is neither put on the tray
    // nor registered; no entry with its IDs can be clicked.
    EXPECT_FALSE(action("tray:1:0"));
    EXPECT_EQ(signature(), stored);

    install(2, "https://b.example/");
    EXPECT_EQ(tray_calls(), (std::vector<std::string>{"tray main", "tray_menu main"}));
    EXPECT_THAT(render(kit.tray_state("main")->menu), ElementsAre("item tray:2:0 https://b.example/"));
    // The replaced menu's entries still do what they showed.
    EXPECT_EQ(action("tray:0:0"), tray::TrayAction(act::OpenUrl{"https://a.example/"}));
    EXPECT_EQ(action("tray:2:0"), tray::TrayAction(act::OpenUrl{"https://b.example/"}));
}

TEST_F(TrayInstallTest, AMenuThatDidNotReachTheTrayIsPutOnItByTheNextBuild) {
    kit.fail_next("tray", "main", "no status area");
    install(0, "https://a.example/");
    EXPECT_FALSE(kit.tray_state("main"));
    // The signature is stored only once the menu is on the tray. Had it been stored here, the next
    // install of the same menu would count as unchanged and the tray would never appear.
    EXPECT_FALSE(signature());
    EXPECT_TRUE(action("tray:0:0"));  // registered all the same

    install(1, "https://a.example/");
    ASSERT_TRUE(kit.tray_state("main"));

    kit.fail_next("tray_menu", "main", "busy");
    // After a failed replacement the old signature has to stay, because it still describes what
    // the tray shows. That is why generation 3, with the same URL as the failed generation 2, is
    // put on the tray.
    auto before = signature();
    install(2, "https://b.example/");
    EXPECT_EQ(signature(), before);
    EXPECT_THAT(render(kit.tray_state("main")->menu), ElementsAre("item tray:1:0 https://a.example/"));

    install(3, "https://b.example/");
    EXPECT_THAT(render(kit.tray_state("main")->menu), ElementsAre("item tray:3:0 https://b.example/"));
    EXPECT_NE(signature(), before);
}

TEST_F(TrayInstallTest, RegistrationDropsGenerationsMoreThan64Below) {
    // Keys of unusual form, to show how the generation is read: "tray:+4:0" and "tray:3" count as
    // generations 4 and 3 and are dropped, whereas "custom" and "tray:x:1" have no number to
    // compare and are kept.
    state->tray_actions.with([](auto& map) {
        map.emplace("custom", act::Quit{});
        map.emplace("tray:x:1", act::Quit{});
        map.emplace("tray:+4:0", act::Quit{});
        map.emplace("tray:3", act::Quit{});
    });
    install(5, "https://5.example/");
    install(6, "https://6.example/");
    // 70 - 64 = 6, so generation 6 is the oldest one kept and 5 is the first to go.
    install(70, "https://70.example/");
    EXPECT_FALSE(action("tray:5:0"));
    EXPECT_FALSE(action("tray:+4:0"));
    EXPECT_FALSE(action("tray:3"));
    EXPECT_TRUE(action("tray:6:0"));
    EXPECT_TRUE(action("tray:70:0"));
    EXPECT_TRUE(action("custom"));
    EXPECT_TRUE(action("tray:x:1"));

    // A click on an entry of a dropped generation does nothing.
    std::vector<std::string> performed;
    tray::set_tray_action_handler(kit, [&](desktop_kit::Kit&, const tray::TrayAction& a) {
        performed.push_back(tray::action_text(a));
    });
    kit.click_tray_item("main", "tray:5:0");
    kit.click_tray_item("main", "tray:6:0");
    EXPECT_THAT(performed, ElementsAre("OpenUrl(\"https://6.example/\")"));
}

TEST_F(TrayInstallTest, ClicksPerformTheRegisteredActionOnly) {
    std::vector<std::string> performed;
    tray::set_tray_action_handler(kit, [&](desktop_kit::Kit&, const tray::TrayAction& a) {
        performed.push_back(tray::action_text(a));
    });
    state->daemon.with([](auto& slot) { slot = app_state::DaemonHandle{{std::string(64, 'e'), 1, 2}}; });
    tray::build_tray_menu(kit);
    // tray_state gives a copy, and the IDs are taken from it because the generation is chosen by
    // build_tray_menu, not by the test.
    auto menu = kit.tray_state("main")->menu;
    std::string sign_in = menu[2].id;
    // None of these is in the action map: two fixed IDs of disabled entries, a generation that was
    // never built, and an empty ID. The handler must not be called for them.
    for (const char* id : {"tray:status", "tray:noop", "tray:999:0", ""}) kit.click_tray_item("main", id);
    EXPECT_TRUE(performed.empty());
    kit.click_tray_item("main", sign_in);
    kit.click_tray_item("main", menu.back().id);
    EXPECT_THAT(performed, ElementsAre("SignIn", "Quit"));
}

TEST_F(TrayInstallTest, BuildReadsTheStoredStateAndTheLiveServices) {
    fs::path folder = home.dir.path() / "plain-folder";  // not inside a git work tree
    fs::create_directories(folder);
    db::ServiceRecord record;
    record.id = "s1";
    record.workspace_id = "w1";
    record.worktree = folder.string();
    record.enabled = true;
    db::MenuRecord link{"m1", "Docs", "https://docs.example/", 0, true, 1};
    state->db.with([&](db::Database& d) {
        EXPECT_TRUE(db::write_workspace(d, db::Workspace{"w1", "plain", folder.string(), 0, 1}));
        EXPECT_TRUE(db::write_service(d, record));
        EXPECT_TRUE(db::write_menu_item(d, link));
        EXPECT_TRUE(db::write_setting(d, db::setting::autostart, "false"));
    });
    {
        // The stored record says nothing about running; status and URL come from this live entry,
        // which is found under the service's ID.
        services::ServiceRuntime entry;
        entry.status = "running";
        entry.url = "http://127.0.0.1:4321";
        entry.port = 4321;
        state->processes.lock()->emplace("s1", std::move(entry));
    }
    tray::build_tray_menu(kit);
    auto lines = render(kit.tray_state("main")->menu);
    // Outside git the worktree has no branch, so its entries are named by the path, cut to 40
    // characters.
    std::string name = util::shorten(folder.string(), 40);
    // No daemon handle was set, hence "unavailable"; services are counted independently of that.
    EXPECT_EQ(lines[0], "item tray:status Tolvane · daemon unavailable · 1 running (disabled)");
    EXPECT_THAT(lines, Contains("  sub " + tray::display_label(folder.string())));
    EXPECT_THAT(lines, Contains(::testing::EndsWith("Open " + name + "  [Running]")));
    EXPECT_THAT(lines, Contains(::testing::EndsWith("Auto-start " + name + " [x]")));
    EXPECT_THAT(lines, Contains(::testing::EndsWith("Launch at Login [ ]")));  // the stored setting
    EXPECT_THAT(lines, Contains(::testing::EndsWith(" Docs")));
}

TEST_F(TrayInstallTest, LaunchAtLoginShowsTheSystemStateOverTheSetting) {
    // Once a LaunchAtLogin is managed by the kit, the build asks it instead of the setting. In the
    // test above none is managed, so the stored "false" decides.
    kit.manage(std::make_shared<autostart::LaunchAtLogin>("Tolvane", "/usr/bin/tolvane",
                                                          std::vector<std::string>{"--background"}));
    // The setting stays "true" throughout, so the change from unchecked to checked can only come
    // from the system state.
    state->db.with([&](db::Database& d) { EXPECT_TRUE(db::write_setting(d, db::setting::autostart, "true")); });
    tray::build_tray_menu(kit);  // no autostart entry in the isolated home: off
    // The menu is a copy: keep it while its submenu is read.
    auto menu = kit.tray_state("main")->menu;
    auto settings = tray_testing::submenu(menu, "Settings");
    ASSERT_NE(settings, nullptr);
    // Index 1 is the "Launch at Login" check; Restart Daemon comes before it.
    EXPECT_FALSE((*settings)[1].checked);

    ASSERT_TRUE(kit.state<autostart::LaunchAtLogin>().enable());
    tray::build_tray_menu(kit);
    menu = kit.tray_state("main")->menu;
    // Looked up again because assigning menu replaced the entries that the earlier pointer led to.
    settings = tray_testing::submenu(menu, "Settings");
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE((*settings)[1].checked);
}

TEST_F(TrayInstallTest, ServiceFailuresAreLoggedUnlessQuitting) {
    // With a service ID the line also names that service's log file under the data folder; with
    // nullopt, as in the next call, it ends after the reason.
    tray::service_failure_text(kit, "failed to stop service", "no such process", "s1");
    tray::service_failure_text(kit, "failed to start service", "worktree directory does not exist: /x", std::nullopt);
    std::string log = (home.data_dir() / "logs" / "s1.log").string();
    EXPECT_THAT(app_state::host_log_snapshot(*state),
                ElementsAre("[tray] failed to stop service: no such process (log: " + log + ")",
                            "[tray] failed to start service: worktree directory does not exist: /x"));
    // From here on failures are dropped, so the count stays at the two lines logged before.
    state->quitting = true;
    tray::service_failure_text(kit, "failed to stop service", "killed", "s2");
    EXPECT_EQ(app_state::host_log_snapshot(*state).size(), 2u);
}

}  // namespace
}  // namespace tolvane::shell_testing

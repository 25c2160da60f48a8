// The menu a build composes from the state it read.
#include "menu_fixture.hpp"
#include "src/tray/labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvane::tray_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::Contains;
using tray::TrayInputs;

// 64 characters. The status line shows the last 11 of them after an ellipsis, "…56789abcdef", so
// the tests depend on how this text ends.
const std::string endpoint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A non-empty endpoint ID is what makes the composer treat the daemon as running. Everything else
// keeps its default: no account, no workspaces, no history, and launch at login switched on.
TrayInputs running_daemon() {
    TrayInputs inputs;
    inputs.endpoint_id = endpoint;
    return inputs;
}

// One workspace "/w/app" whose only worktree is on branch "main".
TrayInputs one_worktree(std::optional<db::ServiceRecord> service, nlohmann::json state) {
    // The service is attached by its record, not by this helper: the composer has to match its
    // worktree path against "/w/app". Without a service the state argument is ignored and
    // inputs.services stays empty.
    TrayInputs inputs = running_daemon();
    db::Workspace ws{"w1", "app", "/w/app", 0, 1};
    workspace_setup::Worktree tree;
    tree.path = "/w/app";
    tree.branch = "main";
    tree.main = true;
    inputs.workspaces.push_back({ws, std::vector<workspace_setup::Worktree>{tree}});
    if (service) inputs.services.push_back({*service, std::move(state)});
    return inputs;
}

// The workspace ID matches the workspace of one_worktree, so by default the service belongs to
// that worktree. enabled is what the "Auto-start" check shows.
db::ServiceRecord service(std::string worktree = "/w/app", bool enabled = true) {
    db::ServiceRecord s;
    s.id = "s1";
    s.workspace_id = "w1";
    s.worktree = std::move(worktree);
    s.enabled = enabled;
    return s;
}

TEST(ComposeTrayMenu, FirstStartSignedOutWithTheDaemonRunning) {
    auto built = tray::compose_tray_menu(running_daemon(), 0);
    // An ID reads tray:generation:index, where the index is the position in built.actions.
    // "tray:0:6" is Clear History and actions[6] is "ClearHistory", which keeps its place even
    // while the entry is disabled. The status line and the placeholders use fixed IDs and take no
    // index. "Add Workspace…" appears twice and registers two actions, 3 and 5.
    EXPECT_THAT(render(built.menu),
                ElementsAre("item tray:status Tolvane · …56789abcdef · 0 running (disabled)", "---",
                            "item tray:0:0 Sign in…", "item tray:0:1 About Tolvane…",
                            "item tray:0:2 Welcome to Tolvane…", "item tray:0:3 Add Workspace…",
                            "item tray:0:4 Copy Endpoint ID", "sub Workspaces",
                            "  item tray:noop (no workspaces) (disabled)", "  ---", "  item tray:0:5 Add Workspace…",
                            "sub Recent Workspaces", "  item tray:noop (no recent workspaces) (disabled)",
                            "  item tray:0:6 Clear History (disabled)", "---", "sub Settings",
                            "  item tray:0:7 Restart Daemon", "  check tray:0:8 Launch at Login [x]", "---",
                            "item tray:0:9 Quit Tolvane"));
    EXPECT_THAT(action_texts(built.actions),
                ElementsAre("SignIn", "ShowAbout", "ShowWelcome", "AddWorkspace", "CopyEndpointId", "AddWorkspace",
                            "ClearHistory", "RestartDaemon", "ToggleAutostart", "Quit"));
}

TEST(ComposeTrayMenu, WithoutADaemonOffersARestartAndDisablesCopying) {
    TrayInputs inputs = one_worktree(std::nullopt, nullptr);
    // An empty endpoint ID stands for a daemon that is not available. It changes the title, adds
    // the restart entry, and disables both the endpoint ID and the deep link entries.
    inputs.endpoint_id.clear();
    inputs.launch_at_login = false;
    auto built = tray::compose_tray_menu(inputs, 3);
    auto lines = render(built.menu);
    EXPECT_EQ(lines[0], "item tray:status Tolvane · daemon unavailable · 0 running (disabled)");
    EXPECT_EQ(lines[5], "item tray:3:3 Add Workspace…");
    EXPECT_EQ(lines[6], "item tray:3:4 Daemon unavailable · Restart Daemon");
    EXPECT_EQ(lines[7], "item tray:3:5 Copy Endpoint ID (disabled)");
    EXPECT_EQ(tray::action_text(built.actions[4]), "RestartDaemon");
    // MatchesRegex has to match the whole line, so the leading ".*" covers the indentation and the
    // ID.
    EXPECT_THAT(lines, Contains(::testing::MatchesRegex(".*Copy Deep Link main \\(disabled\\)")));
    EXPECT_THAT(lines, Contains(::testing::EndsWith("Launch at Login [ ]")));
}

// A worktree's group for each service state: "Open" only when running with a URL, "Restart" only when
// running, "Stop" while active, "Log…" whenever a service exists.
TEST(ComposeTrayMenu, WorktreeGroupFollowsTheServiceState) {
    // group lists the entries expected for the worktree in menu order, with checks spelled out as
    // "[x]" or "[ ]". running is the count expected in the status line.
    struct Case {
        const char* name;
        std::optional<db::ServiceRecord> record;
        nlohmann::json state;
        std::vector<std::string> group;
        int running;
    };
    // Starting and restarting count as running in the title, yet offer neither "Open" nor
    // "Restart". A URL alone is not enough: without a status the service is treated as stopped,
    // and while starting its URL is not offered. An empty URL counts as none. The last case finds
    // the service although its stored path is "/w/app/" and the worktree's is "/w/app".
    const Case cases[] = {
        {"no service", std::nullopt, nullptr,
         {"Start main", "Copy Deep Link main", "check Auto-start main [ ]"}, 0},
        {"stopped", service(), {{"status", "stopped"}, {"url", nullptr}},
         {"Start main", "Log… main", "Copy Deep Link main", "check Auto-start main [x]"}, 0},
        {"status missing", service("/w/app", false), {{"url", "http://127.0.0.1:1"}},
         {"Start main", "Log… main", "Copy Deep Link main", "check Auto-start main [ ]"}, 0},
        {"starting", service(), {{"status", "starting"}, {"url", "http://127.0.0.1:5"}},
         {"Stop main", "Log… main", "Copy Deep Link main", "check Auto-start main [x]"}, 1},
        {"restarting", service(), {{"status", "restarting"}},
         {"Stop main", "Log… main", "Copy Deep Link main", "check Auto-start main [x]"}, 1},
        {"running with url", service(), {{"status", "running"}, {"url", "http://127.0.0.1:5"}},
         {"Open main  [Running]", "Stop main", "Restart main", "Log… main", "Copy Deep Link main",
          "check Auto-start main [x]"}, 1},
        {"running with empty url", service(), {{"status", "running"}, {"url", ""}},
         {"Stop main", "Restart main", "Log… main", "Copy Deep Link main", "check Auto-start main [x]"}, 1},
        {"running, stored with a trailing slash", service("/w/app/"), {{"status", "running"}},
         {"Stop main", "Restart main", "Log… main", "Copy Deep Link main", "check Auto-start main [x]"}, 1},
    };
    for (const auto& c : cases) {
        auto built = tray::compose_tray_menu(one_worktree(c.record, c.state), 0);
        const auto* ws = submenu(built.menu, tray::display_label("/w/app"));
        ASSERT_NE(ws, nullptr) << c.name;
        std::vector<std::string> group;
        for (const auto& entry : *ws) {
            // Drops what belongs to the workspace as a whole, so that only the worktree's own
            // entries are compared.
            if (entry.kind == desktop_kit::MenuEntryKind::Separator || entry.text == "Open Folder" ||
                entry.text == "Remove Workspace…") {
                continue;
            }
            std::string line = entry.kind == desktop_kit::MenuEntryKind::Check ? "check " : "";
            line += entry.text;
            if (entry.kind == desktop_kit::MenuEntryKind::Check) line += entry.checked ? " [x]" : " [ ]";
            group.push_back(line);
        }
        EXPECT_EQ(group, c.group) << c.name;
        std::string title = built.menu[0].text;
        // The " · " before the number matters: it keeps a title that ends in "11 running" from
        // passing for "1 running".
        EXPECT_TRUE(title.ends_with(" · " + std::to_string(c.running) + " running")) << c.name << ": " << title;
    }
}

TEST(ComposeTrayMenu, WorktreeActionsCarryWhatTheEntryShowed) {
    auto built = tray::compose_tray_menu(
        one_worktree(service(), {{"status", "running"}, {"url", "http://127.0.0.1:5"}}), 2);
    // Each action holds the values its entry was built from, so a later click needs no second look
    // at the state. SetAutoStart carries enabled: true for a check displayed as "[x]": it is the
    // value shown, not its opposite, and the code performing the action has to treat it that way.
    EXPECT_THAT(action_texts(built.actions),
                ElementsAre("SignIn", "ShowAbout", "ShowWelcome", "AddWorkspace", "CopyEndpointId",
                            "OpenWorkspace(\"/w/app\")",
                            "VisitWorkspace { workspace_id: \"w1\", worktree: \"/w/app\", url: \"http://127.0.0.1:5\" }",
                            "StopService(\"s1\")", "RestartService(\"s1\")", "ShowServiceLog(\"s1\")",
                            "CopyDeepLink(\"/w/app\")",
                            "SetAutoStart { workspace_id: \"w1\", worktree: \"/w/app\", enabled: true }",
                            "DeleteWorkspace(\"w1\")", "AddWorkspace", "ClearHistory", "RestartDaemon",
                            "ToggleAutostart", "Quit"));
    // The workspace submenu: Open Folder, the worktree after a separator, a separator, Remove.
    const auto* ws = submenu(built.menu, tray::display_label("/w/app"));
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(render(*ws).front(), "item tray:2:5 Open Folder");
    EXPECT_EQ(render(*ws)[1], "---");
    // Index 12 follows from the order of registration: Open Folder is 5, the six entries of the
    // worktree are 6 to 11, and Remove comes next.
    EXPECT_EQ(render(*ws).back(), "item tray:2:12 Remove Workspace…");
    EXPECT_EQ(render(*ws)[ws->size() - 2], "---");
}

TEST(ComposeTrayMenu, AServiceOutsideTheWorktreeListStillCountsAsRunning) {
    TrayInputs inputs = one_worktree(std::nullopt, nullptr);
    // "/w/app" is a string prefix of "/w/app-gone", so this also shows that the match is on the
    // whole path and not on its beginning. The count comes from the list of services, while the
    // listed worktree is still offered "Start".
    inputs.services.push_back({service("/w/app-gone"), {{"status", "running"}, {"url", "http://127.0.0.1:5"}}});
    auto built = tray::compose_tray_menu(inputs, 0);
    EXPECT_THAT(built.menu[0].text, ::testing::EndsWith("· 1 running"));
    EXPECT_THAT(action_texts(built.actions), Not(Contains("StopService(\"s1\")")));
    EXPECT_THAT(action_texts(built.actions), Contains(::testing::StartsWith("StartService")));
}

TEST(ComposeTrayMenu, UnlistableOrEmptyWorktreesShowAPlaceholder) {
    // nullopt means that the worktrees could not be listed, an empty vector that the listing held
    // none. Both must give the same menu.
    for (bool unreadable : {true, false}) {
        TrayInputs inputs = running_daemon();
        inputs.workspaces.push_back({db::Workspace{"w1", "app", "/w/app", 0, 1},
                                     unreadable ? std::nullopt
                                                : std::optional(std::vector<workspace_setup::Worktree>{})});
        auto built = tray::compose_tray_menu(inputs, 0);
        const auto* ws = submenu(built.menu, tray::display_label("/w/app"));
        ASSERT_NE(ws, nullptr);
        // The placeholder takes no action index, so Remove Workspace follows Open Folder directly,
        // 6 after 5.
        EXPECT_THAT(render(*ws), ElementsAre("item tray:0:5 Open Folder", "item tray:noop (no worktrees) (disabled)",
                                             "---", "item tray:0:6 Remove Workspace…"));
    }
}

TEST(ComposeTrayMenu, LongNamesAreShortenedFromTheFront) {
    TrayInputs inputs = running_daemon();
    std::string long_path = "/home/someone/projects/a-rather-long-folder-name/app";  // 52 characters
    workspace_setup::Worktree detached;
    detached.path = long_path;
    // Without a branch the worktree is named by its path, which is what makes the long path appear
    // in "Start".
    detached.detached = true;
    inputs.workspaces.push_back({db::Workspace{"w1", "app", long_path, 0, 1},
                                 std::vector<workspace_setup::Worktree>{detached}});
    db::HistoryRecord visit;
    visit.key = "local:w1:" + long_path;
    // 48 characters. The label is cut to 40: an ellipsis and the last 39, which are 36 times "x"
    // and "END".
    visit.label = std::string(45, 'x') + "END";
    inputs.history.push_back(visit);
    auto built = tray::compose_tray_menu(inputs, 0);
    // The same limit of 40 for the path: 52 - 39 = 13 characters go, here exactly "/home/someone",
    // leaving "…/projects/a-rather-long-folder-name/app". The path is plain ASCII, so counting
    // bytes with substr counts characters.
    std::string name = "…" + long_path.substr(long_path.size() - 39);
    auto lines = render(built.menu);
    EXPECT_THAT(lines, Contains(::testing::EndsWith("Start " + name)));
    EXPECT_THAT(lines, Contains("  item tray:0:11 …" + std::string(36, 'x') + "END"));
    EXPECT_THAT(lines, Contains("  item tray:0:12 Clear History"));
    // Only the text is shortened. The action keeps the full key, since a shortened one could not
    // find the record again.
    EXPECT_THAT(action_texts(built.actions), Contains("OpenHistory(\"local:w1:" + long_path + "\")"));
}

TEST(ComposeTrayMenu, AccountEntryNamesTheSignedInUser) {
    struct Case {
        nlohmann::json account;
        const char* text;
        const char* action;
    };
    // Any account other than null counts as signed in. The email is preferred, then the name, each
    // only if it is a string; a name of 7 or an account that is not an object falls back to
    // "Account".
    const Case cases[] = {
        {nullptr, "Sign in…", "SignIn"},
        {{{"email", "ann@example.com"}, {"name", "Ann"}}, "Sign out · ann@example.com", "SignOut"},
        {{{"email", nullptr}, {"name", "Ann"}}, "Sign out · Ann", "SignOut"},
        {{{"id", "u1"}, {"name", 7}}, "Sign out · Account", "SignOut"},
        {"just text", "Sign out · Account", "SignOut"},
    };
    for (const auto& c : cases) {
        TrayInputs inputs = running_daemon();
        inputs.account = c.account;
        auto built = tray::compose_tray_menu(inputs, 0);
        // The account entry is third in the menu but has the first action, because the status line
        // and the separator before it register none.
        EXPECT_EQ(built.menu[2].text, c.text);
        EXPECT_EQ(tray::action_text(built.actions[0]), c.action);
    }
}

TEST(ComposeTrayMenu, LinksListOnlyEnabledEntries) {
    auto link = [](std::string label, std::string url, bool enabled) {
        db::MenuRecord r;
        r.label = std::move(label);
        r.url = std::move(url);
        r.enabled = enabled;
        return r;
    };
    TrayInputs inputs = running_daemon();
    inputs.menu_items = {link("Docs", "https://a.example/", true), link("Off", "https://b.example/", false),
                         link("Board <b>", "https://c.example/", true)};
    auto built = tray::compose_tray_menu(inputs, 0);
    const auto* links = submenu(built.menu, "Links");
    ASSERT_NE(links, nullptr);
    // The disabled link takes no index: Docs is 9, Board is 10 and Quit moves to 11. The label's
    // "<b>" is passed on as plain text.
    EXPECT_THAT(render(*links), ElementsAre("item tray:0:9 Docs", "item tray:0:10 Board <b>"));
    EXPECT_THAT(action_texts(built.actions), Contains("OpenUrl(\"https://c.example/\")"));
    EXPECT_EQ(render(built.menu).back(), "item tray:0:11 Quit Tolvane");

    // With no enabled link left the submenu is omitted altogether, instead of showing a
    // placeholder as Workspaces does.
    inputs.menu_items = {link("Off", "https://b.example/", false)};
    EXPECT_EQ(submenu(tray::compose_tray_menu(inputs, 0).menu, "Links"), nullptr);
}

TEST(TraySignature, DescribesEntriesAndActionsButNotIds) {
    using desktop_kit::MenuEntry;
    desktop_kit::Menu menu = {MenuEntry::item("tray:status", "Title", false), MenuEntry::separator(),
                              MenuEntry::submenu("Sub", {MenuEntry::check("tray:1:1", "Auto", true, true)}),
                              MenuEntry::item("tray:1:0", "Open \"it\"")};
    std::vector<tray::TrayAction> actions = {app_state::tray_action::OpenUrl{"a\"b\\c"},
                                             app_state::tray_action::StartService{"w", "/p"},
                                             app_state::tray_action::Quit{}};
    // Each entry adds a line with its kind, text and enabled flag, and a check adds its checked
    // flag. Entries of a submenu follow their parent without a mark of depth. Quotes and
    // backslashes are escaped inside actions, while the quotes in an entry's text stay as they
    // are. No ID appears, so a new generation alone does not change the signature.
    EXPECT_EQ(tray::menu_signature(menu, actions),
              "\nitem:Title|false\npre:\nsub:Sub|true\ncheck:Auto|true|true\nitem:Open \"it\"|true"
              "\nactions:[OpenUrl(\"a\\\"b\\\\c\"), StartService { workspace_id: \"w\", worktree: \"/p\" }, Quit]");
    EXPECT_EQ(tray::menu_signature({}, {}), "\nactions:[]");
}

// Texts come from records (custom links, a peer's workspace name): none may pass for other entries.
TEST(TraySignature, TextsCannotForgeOtherEntries) {
    using desktop_kit::MenuEntry;
    struct Case {
        desktop_kit::Menu forged;
        desktop_kit::Menu real;
    };
    // In the first case the text holds the end of one line and the start of the next: written out
    // raw, "x|true\nitem:y" would read exactly like the two items x and y. The last case concerns
    // the escape itself: a text that literally spells the escape must differ from one with a real
    // newline, so backslashes have to be escaped as well.
    const Case cases[] = {
        {{MenuEntry::item("", "x|true\nitem:y")}, {MenuEntry::item("", "x"), MenuEntry::item("", "y")}},
        {{MenuEntry::item("", "x|true\npre:")}, {MenuEntry::item("", "x"), MenuEntry::separator()}},
        {{MenuEntry::item("", "a\\u{0a}b")}, {MenuEntry::item("", "a\nb")}},
    };
    for (const auto& c : cases) EXPECT_NE(tray::menu_signature(c.forged, {}), tray::menu_signature(c.real, {}));
    // Without escaped quotes this one URL would print as OpenUrl("x"), Quit, OpenUrl("y"), the
    // same as the three actions below.
    std::vector<tray::TrayAction> quoted = {app_state::tray_action::OpenUrl{"x\"), Quit, OpenUrl(\"y"}};
    std::vector<tray::TrayAction> two = {app_state::tray_action::OpenUrl{"x"}, app_state::tray_action::Quit{},
                                         app_state::tray_action::OpenUrl{"y"}};
    EXPECT_NE(tray::menu_signature({}, quoted), tray::menu_signature({}, two));
}

TEST(TraySignature, EqualForTheSameStateAndDifferentWhenAStatusChanges) {
    auto starting = one_worktree(service(), {{"status", "starting"}});
    auto running = one_worktree(service(), {{"status", "running"}, {"url", "http://127.0.0.1:5"}});
    // a and b come from the same inputs and differ only in generation, so their entry IDs differ
    // while their signatures must not.
    auto a = tray::compose_tray_menu(starting, 1);
    auto b = tray::compose_tray_menu(starting, 2);
    auto c = tray::compose_tray_menu(running, 3);
    EXPECT_EQ(tray::menu_signature(a.menu, a.actions), tray::menu_signature(b.menu, b.actions));
    EXPECT_NE(tray::menu_signature(a.menu, a.actions), tray::menu_signature(c.menu, c.actions));
    // Same texts, different payload: a click would do something else, so the menu must be replaced.
    auto other = starting;
    other.services[0].record.id = "s2";
    auto d = tray::compose_tray_menu(other, 4);
    EXPECT_NE(tray::menu_signature(a.menu, a.actions), tray::menu_signature(d.menu, d.actions));
}

}  // namespace
}  // namespace tolvane::tray_testing

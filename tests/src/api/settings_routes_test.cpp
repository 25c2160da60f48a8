// Settings, launch-at-login and open routes over the real server. Launch at login writes its entry
// under the temporary home's XDG configuration folder.
#include "api_fixture.hpp"

#include "src/autostart/autostart.hpp"
#include "src/db/settings.hpp"

namespace tolvane::api::testing {
namespace {

// The helpers look at a setting from both sides: one reads the stored text straight from the
// database, the other the value the route answers. A default can so be told apart from a stored
// value that happens to equal it.
class SettingsRoutesTest : public ApiTest {
protected:
    // Registers the launch-at-login facility, as the builder does; a relative program cannot be enabled.
    void register_launcher(std::string program = "/usr/bin/tolvane") {
        // The name given here decides the file name that entry() looks for. Tests that skip this
        // call have no launcher registered, and a PATCH still stores its settings for them.
        kit.manage(std::make_shared<autostart::LaunchAtLogin>("Tolvane", std::move(program),
                                                              std::vector<std::string>{"--background"}));
    }
    std::filesystem::path entry() const { return home.home() / ".config" / "autostart" / "Tolvane.desktop"; }
    // An empty result means that the name was never stored. A failed read also ends up empty, but
    // is recorded as a test failure first.
    std::optional<std::string> setting(std::string_view name) {
        return with_db([&](db::Database& database) {
            auto value = db::read_setting(database, name);
            EXPECT_TRUE(value);
            return value ? *value : std::nullopt;
        });
    }
    Json settings() { return get("/built-in/v1/settings").json()["settings"]; }
};

TEST_F(SettingsRoutesTest, DefaultsAndStoredValues) {
    // Nothing is stored yet, so each value is a default, and reading them stores none.
    EXPECT_EQ(get("/built-in/v1/settings").body,
              R"({"ok":true,"settings":{"autoRestart":true,"autostart":true,"basePort":42000,)"
              R"("defaultCommand":"npm run daemon","openBrowser":false}})");
    // Writes raw text past the route, to show how the reader treats values that PATCH itself would
    // not have produced.
    with_db([](db::Database& database) {
        ASSERT_TRUE(db::write_setting(database, db::setting::auto_restart, "1"));
        ASSERT_TRUE(db::write_setting(database, db::setting::base_port, "+4100"));
        ASSERT_TRUE(db::write_setting(database, db::setting::open_browser, "yes"));
    });
    Json s = settings();
    EXPECT_EQ(s["autoRestart"], true);
    // The leading plus is accepted: the text +4100 reads as 4100.
    EXPECT_EQ(s["basePort"], 4100);
    // The text yes does not count as true.
    EXPECT_EQ(s["openBrowser"], false);
}

// An empty PATCH stores all four settings explicitly; values of the wrong type change nothing.
TEST_F(SettingsRoutesTest, PatchStoresWhatItAccepts) {
    Reply r = patch("/built-in/v1/settings", "{}");
    EXPECT_EQ(r.body, R"({"ok":true,"restartRequired":false,"settings":{"autoRestart":true,"autostart":true,)"
                      R"("basePort":42000,"defaultCommand":"npm run daemon","openBrowser":false}})");
    // Values are stored as text, the same as they appear in JSON. Before this request these names
    // had no stored value.
    EXPECT_EQ(setting("autostart"), "true");
    EXPECT_EQ(setting("autoRestart"), "true");
    EXPECT_EQ(setting("basePort"), "42000");
    EXPECT_EQ(setting("openBrowser"), "false");
    EXPECT_EQ(tray_refreshes.load(), 1);

    struct Case {
        const char* body;
        int port;
    };
    // The order matters, since each request starts from what the one before it stored. 0 is raised
    // to 1 and 70000 lowered to 65535; then 4000 is set, and the three values after it that are no
    // valid port must leave it in place.
    for (const Case& c : {Case{R"({"basePort":0})", 1}, Case{R"({"basePort":70000})", 65535},
                          Case{R"({"basePort":4000})", 4000}, Case{R"({"basePort":-1})", 4000},
                          Case{R"({"basePort":4000.5})", 4000}, Case{R"({"basePort":"5000"})", 4000},
                          Case{R"({"basePort":18446744073709551615})", 65535}}) {
        SCOPED_TRACE(c.body);
        Reply p = patch("/built-in/v1/settings", c.body);
        ASSERT_EQ(p.status, 200) << p.body;
        EXPECT_EQ(p.json()["settings"]["basePort"], c.port);
        // The limited value is what gets stored, so the database and the answer agree.
        EXPECT_EQ(setting("basePort"), std::to_string(c.port));
    }
    // A value of the wrong type does not spoil the request: autoRestart keeps its value while
    // openBrowser beside it changes.
    EXPECT_EQ(patch("/built-in/v1/settings", R"({"autoRestart":"yes","openBrowser":true})").status, 200);
    EXPECT_EQ(settings()["autoRestart"], true);
    EXPECT_EQ(settings()["openBrowser"], true);
}

TEST_F(SettingsRoutesTest, PatchRefusesTheCommand) {
    // Even the fixed command itself is refused, since the presence of the key decides.
    expect_error(patch("/built-in/v1/settings", R"({"defaultCommand":"npm run daemon","basePort":5})"), 400,
                 "Workspace command is fixed to npm run daemon");
    // Still unset, so the refusal comes before the first write.
    EXPECT_EQ(setting("basePort"), std::nullopt);
    EXPECT_EQ(tray_refreshes.load(), 0);
}

TEST_F(SettingsRoutesTest, PatchSwitchesLaunchAtLogin) {
    register_launcher();
    // Switching off while no entry exists yet is not an error.
    Reply r = patch("/built-in/v1/settings", R"({"autostart":false,"basePort":4500})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["settings"]["autostart"], false);
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(setting("autostart"), "false");
    EXPECT_EQ(patch("/built-in/v1/settings", R"({"autostart":true})").json()["settings"]["autostart"], true);
    EXPECT_TRUE(std::filesystem::exists(entry()));
    // The two flags have different sources: configured is the stored setting, enabled tells
    // whether the entry really exists.
    EXPECT_EQ(get("/built-in/v1/autostart").body, R"({"configured":true,"enabled":true,"ok":true})");
}

// A failing switch is the answer; what was written before it in the same request stays.
TEST_F(SettingsRoutesTest, FailingSwitchKeepsTheEarlierWrites) {
    // A relative program makes enabling fail without any interference with the file system.
    register_launcher("tolvane");
    Reply r = patch("/built-in/v1/settings", R"({"autostart":true,"basePort":4500})");
    expect_error(r, 500, "failed to set launch at login: the executable path tolvane is not absolute");
    // Settings are written before the switch is tried and are not rolled back. The stored
    // autostart therefore says true although the switch failed, and the tray is not refreshed.
    EXPECT_EQ(setting("basePort"), "4500");
    EXPECT_EQ(setting("autostart"), "true");
    EXPECT_EQ(tray_refreshes.load(), 0);
    expect_error(post("/built-in/v1/autostart", R"({"enabled":true})"), 500,
                 "failed to set launch at login: the executable path tolvane is not absolute");
}

TEST_F(SettingsRoutesTest, AutostartRoutes) {
    register_launcher();
    // Configured is true here by default, because nothing has been stored, while no entry exists
    // yet.
    EXPECT_EQ(get("/built-in/v1/autostart").body, R"({"configured":true,"enabled":false,"ok":true})");
    // The string, the missing key and the array are all refused: this route requires a real
    // boolean, where PATCH would skip a wrong type.
    for (const char* body : {R"({"enabled":"true"})", "{}", "[true]"}) {
        SCOPED_TRACE(body);
        expect_error(post("/built-in/v1/autostart", body), 400, "missing enabled");
    }
    EXPECT_EQ(post("/built-in/v1/autostart", R"({"enabled":true})").body, R"({"enabled":true,"ok":true})");
    EXPECT_TRUE(std::filesystem::exists(entry()));
    EXPECT_EQ(post("/built-in/v1/autostart", R"({"enabled":false})").body, R"({"enabled":false,"ok":true})");
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(setting("autostart"), "false");
    // One refresh for each of the two successful switches; the three refused requests add none.
    EXPECT_EQ(tray_refreshes.load(), 2);
    EXPECT_EQ(get("/built-in/v1/autostart").body, R"({"configured":false,"enabled":false,"ok":true})");
}

// With the settings unreadable the GET falls back to `configured` true; the other routes answer the step.
TEST_F(SettingsRoutesTest, DatabaseFailures) {
    // With read transactions failing to open, no setting can be read, but the state of the launch
    // entry can, since it does not live in the database.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginRead; });
    EXPECT_EQ(get("/built-in/v1/autostart").body, R"({"configured":true,"enabled":false,"ok":true})");
    Reply r = get("/built-in/v1/settings");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json()["ok"], false);
    // Picks out single writes to the settings table, so it is the write that fails and not the
    // opening of the transaction.
    fail_store([](const support::kv::OpInfo& op) {
        return op.op == support::kv::Op::Put && op.table == "settings";
    });
    // The request names just the port, yet the error names autostart: a PATCH writes all four
    // settings, and autostart is the first.
    expect_error(patch("/built-in/v1/settings", R"({"basePort":1234})"), 500, "write autostart");
}

TEST_F(SettingsRoutesTest, OpenRoute) {
    // The temporary home is a folder that surely exists, as the accepted path case needs.
    const std::string existing = home.home().string();
    struct Case {
        std::string body;
        std::optional<std::string> error;  // none: opened
    };
    // In the first case a url of the wrong type is refused even though a usable path stands beside
    // it. The scheme is matched in any case, and a space after an existing path does not keep it
    // from being found.
    const Case cases[] = {
        {R"({"url":5,"path":"/tmp"})", "missing url or path"},
        {R"({})", "missing url or path"},
        {R"({"path":7})", "missing url or path"},
        {R"({"path":"  "})", "URL cannot be empty"},
        {R"({"path":"/no/such/place"})", "only http/https URLs or local paths can be opened"},
        {R"({"url":"ftp://host/"})", "only http/https URLs or local paths can be opened"},
        {R"({"url":"HTTPS://127.0.0.1:3000/"})", std::nullopt},
        {R"({"path":")" + existing + R"( "})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Reply r = post("/built-in/v1/open", c.body);
        if (c.error) {
            expect_error(r, 400, *c.error);
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            // The target as sent, untrimmed.
            EXPECT_EQ(r.json()["opened"], Json::parse(c.body).begin().value());
        }
    }
    // The command false does nothing but exit with 1, so the target passes the checks and the
    // failure comes from the opener. It is answered as a 400, not a 500.
    opener = "false";
    expect_error(post("/built-in/v1/open", R"({"url":"http://x/"})"), 400, "open failed with exit code 1");
}

}  // namespace
}  // namespace tolvane::api::testing

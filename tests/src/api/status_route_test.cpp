// The status route over the real server: the whole desktop state in one answer, degrading instead of
// failing.
#include "api_fixture.hpp"

#include "src/db/settings.hpp"

#include <unistd.h>

namespace tolvane::api::testing {
namespace {

// Each test seeds the shared state, the database or the data directory first and then asks the
// running server once or twice. Tests that check key order call get() themselves, because status()
// hands back parsed JSON without the raw body.
class StatusRouteTest : public ApiTest {
protected:
    // Fills the daemon slot directly, with no daemon process behind it. The two ports come back in
    // the answer: 4100 inside apiUrl and 4200 inside gatewayUrl.
    void set_daemon(std::string endpoint_id) {
        state->daemon.with([&](std::optional<app_state::DaemonHandle>& slot) {
            slot = app_state::DaemonHandle{app_state::DaemonReady{std::move(endpoint_id), 4100, 4200}, nullptr};
        });
    }
    // Writes already serialized bytes under a key in a write transaction of its own. A failed
    // ASSERT leaves just the lambda, so the test is marked as failed but the caller carries on.
    void put(std::string_view table_name, const std::string& key, const std::string& bytes) {
        with_db([&](db::Database& database) {
            auto txn = database.begin_write();
            ASSERT_TRUE(txn);
            auto table = txn->open_table(table_name);
            ASSERT_TRUE(table);
            ASSERT_TRUE(table->put(key, bytes));
            ASSERT_TRUE(txn->commit());
        });
    }
    // Uses EXPECT because the ASSERT macros need a function returning void. The body is printed on
    // a wrong status, since an error answer explains itself there.
    Json status() {
        Reply r = get("/built-in/v1/status");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.header("content-type"), "application/json");
        return r.json();
    }
};

// Compared as a whole vector, so a new top-level key must be added here at its sorted place, not
// at the end.
const std::vector<std::string> status_keys = {"builtinUrl", "daemon",  "exposures", "history",
                                              "logs",       "menu",    "ok",        "pid",
                                              "runtime",    "services", "settings", "workspaces"};

// Collects keys while parsing, because a finished JSON object shows the order of its container
// rather than that of the text, and would merge a key written twice.
std::vector<std::string> keys_in_body_order(const std::string& body) {
    // The top-level keys as written, in the order they come out.
    std::vector<std::string> keys;
    Json::parser_callback_t collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // The parser reports members of the outermost object at depth 1. Nested keys, such as
        // basePort inside settings, come at depth 2 or more and are skipped.
        if (depth == 1 && event == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
        // Returning true keeps the parsed element; false would discard it from the result.
        return true;
    };
    Json parsed = Json::parse(body, collect);
    EXPECT_TRUE(parsed.is_object());
    return keys;
}

// A fresh desktop with no daemon: all twelve keys, in byte order, each at its empty or default value.
TEST_F(StatusRouteTest, EmptyDesktopWithoutDaemon) {
    Reply r = get("/built-in/v1/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(keys_in_body_order(r.body), status_keys);
    Json s = r.json();
    // The URL must carry the port the test server really listens on, which the fixture provides.
    EXPECT_EQ(s["builtinUrl"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(s["daemon"].is_null());
    // The server runs inside the test process, so its pid is our own.
    EXPECT_EQ(s["pid"], static_cast<std::int64_t>(::getpid()));
    EXPECT_EQ(s["ok"], true);
    EXPECT_EQ(s["runtime"], Json::object());
    // Comparing the dumped text pins the names, values and JSON types of all five settings at
    // once; an extra setting would fail here too.
    EXPECT_EQ(s["settings"].dump(), R"({"autoRestart":true,"autostart":true,"basePort":42000,)"
                                    R"("defaultCommand":"npm run daemon","openBrowser":false})");
    for (const char* key : {"exposures", "history", "logs", "menu", "services", "workspaces"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(s[key], Json::array());
    }
}

TEST_F(StatusRouteTest, ShowsEveryPartOfTheDesktop) {
    // 6 letters and 58 zeros give a 64-character id. The letters are upper case so that the
    // lower-casing in the external URL can be seen.
    set_daemon("ABCDEF" + std::string(58, '0'));
    const auto root = home.dir.path() / "project";
    std::filesystem::create_directories(root);
    db::Workspace workspace{"w1", "Project", root.string(), 43000, 10};
    db::ServiceRecord service;
    service.id = "s1";
    service.workspace_id = "w1";
    service.worktree = root.string();
    service.command = "npm run daemon";
    service.port = 43000;
    service.last_status = "stopped";
    // The closing 1, 2, 3 are distinct on purpose: they come out as createdAt, updatedAt and
    // lastSeenAt, so swapped fields would show.
    db::ExposureRecord exposure{"ex", "Shared", "http://127.0.0.1:5000", "0123456789abcdef", true,
                                Json{{"a", 1}}, 1, 2, 3};
    // The item with position 2 is written before the one with position 1, so plain insertion order
    // would fail the menu check. Their flags differ as well, and both items must still be listed.
    db::MenuRecord second{"m2", "Second", "https://b.test", 2, true, 5};
    db::MenuRecord first{"m1", "First", "https://a.test", 1, false, 9};
    // The older entry has the smaller key and is written first. Neither key order nor write order
    // can therefore pass for newest first; the times 100 and 200 have to decide.
    db::HistoryRecord older{"remote:e:h1", "old", "", "", "", "e", "h1", 100};
    db::HistoryRecord newer{"remote:e:h2", "new", "", "", "", "e", "h2", 200};
    with_db([&](db::Database& database) {
        ASSERT_TRUE(db::write_workspace(database, workspace));
        ASSERT_TRUE(db::write_service(database, service));
        ASSERT_TRUE(db::write_exposure(database, exposure));
        ASSERT_TRUE(db::write_menu_item(database, second));
        ASSERT_TRUE(db::write_menu_item(database, first));
        ASSERT_TRUE(db::write_setting(database, db::setting::base_port, "43000"));
    });
    put(db::table::history, older.key, *older.serialize());
    put(db::table::history, newer.key, *newer.serialize());
    // The file holds a token next to pid and settings. The exact dump expected for runtime below
    // has no builtinToken, which proves that the route leaves it out.
    shell_testing::write_file(home.data_dir() / "runtime.json",
                              R"({"builtinToken":"secret","pid":1,"settings":{"basePort":43000}})");
    state->host_log_lines.with([](std::deque<std::string>& lines) {
        lines = {"[service] first", "[tray] second"};
    });

    Json s = status();
    // Here the endpoint id keeps its upper case, unlike in the exposure's external URL.
    EXPECT_EQ(s["daemon"].dump(), R"({"apiUrl":"http://127.0.0.1:4100","endpointId":"ABCDEF)" +
                                      std::string(58, '0') + R"(","gatewayUrl":"http://127.0.0.1:4200"})");
    EXPECT_EQ(s["runtime"].dump(), R"({"pid":1,"settings":{"basePort":43000}})");
    // The setting is stored as the text "43000" but must be answered as a number, since a JSON
    // string would not equal the integer.
    EXPECT_EQ(s["settings"]["basePort"], 43000);
    EXPECT_EQ(s["logs"], Json({"[service] first", "[tray] second"}));
    // Menu by position; history newest first.
    ASSERT_EQ(s["menu"].size(), 2u);
    EXPECT_EQ(s["menu"][0]["id"], "m1");
    EXPECT_EQ(s["menu"][1]["id"], "m2");
    ASSERT_EQ(s["history"].size(), 2u);
    EXPECT_EQ(s["history"][0]["key"], "remote:e:h2");
    EXPECT_EQ(s["history"][1]["key"], "remote:e:h1");
    // The exposure under the running daemon; the external URL names the endpoint in lower case.
    ASSERT_EQ(s["exposures"].size(), 1u);
    // The external URL is the gateway URL, the lower-cased endpoint id and the workdirHash joined
    // by slashes. The separate endpoint field keeps the id as the daemon gave it.
    EXPECT_EQ(s["exposures"][0].dump(),
              R"({"base":"http://127.0.0.1:5000","createdAt":1,"enabled":true,"endpoint":"ABCDEF)" +
                  std::string(58, '0') + R"(","externalUrl":"http://127.0.0.1:4200/abcdef)" + std::string(58, '0') +
                  R"(/0123456789abcdef","gatewayUrl":"http://127.0.0.1:4200","id":"ex","lastSeenAt":3,)"
                  R"("policy":{"a":1},"title":"Shared","updatedAt":2,"workdirHash":"0123456789abcdef"})");
    // The stored service shows, inside its workspace too.
    ASSERT_EQ(s["services"].size(), 1u);
    EXPECT_EQ(s["services"][0]["id"], "s1");
    EXPECT_EQ(s["services"][0]["status"], "stopped");
    ASSERT_EQ(s["workspaces"].size(), 1u);
    EXPECT_EQ(s["workspaces"][0]["id"], "w1");
    // Searches the workspace's text, so the check does not depend on how deep the service is
    // nested in it.
    EXPECT_NE(s["workspaces"][0].dump().find(R"("id":"s1")"), std::string::npos) << s["workspaces"][0].dump();

    // Without a daemon the exposure loses its addresses and the daemon shows as null.
    state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) { slot.reset(); });
    // The stored exposure has not changed between the two requests. Its addresses come from the
    // daemon slot at request time, and without a daemon they are empty strings, not null or
    // absent.
    s = status();
    EXPECT_TRUE(s["daemon"].is_null());
    EXPECT_EQ(s["exposures"][0]["endpoint"], "");
    EXPECT_EQ(s["exposures"][0]["externalUrl"], "");
    EXPECT_EQ(s["exposures"][0]["gatewayUrl"], "");
}

// A failing database degrades the values; the answer is still the full 200 status.
TEST_F(StatusRouteTest, UnreadableDatabaseGivesDefaultsAndEmptyLists) {
    // The seeded values differ from the defaults: 43000 against 42000, and one menu item against
    // none. Otherwise a successful read could not be told from a degraded one.
    with_db([&](db::Database& database) {
        ASSERT_TRUE(db::write_setting(database, db::setting::base_port, "43000"));
        ASSERT_TRUE(db::write_menu_item(database, db::MenuRecord{"m1", "First", "https://a.test", 1, true, 9}));
    });
    // Set after the seeding, and it makes the start of read transactions fail, so the route has to
    // do without stored values.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginRead; });
    Reply r = get("/built-in/v1/status");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(keys_in_body_order(r.body), status_keys);
    Json s = r.json();
    EXPECT_EQ(s["settings"]["basePort"], 42000);
    EXPECT_EQ(s["menu"], Json::array());
    EXPECT_EQ(s["history"], Json::array());
    EXPECT_EQ(s["services"], Json::array());
    EXPECT_EQ(s["exposures"], Json::array());
    fail_store({});
    // With the failure lifted the item is back, so the empty list above came from the failed read
    // and not from lost data.
    EXPECT_EQ(status()["menu"].size(), 1u);
}

}  // namespace
}  // namespace tolvane::api::testing

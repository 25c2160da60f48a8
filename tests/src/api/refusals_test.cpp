// Refused requests change nothing: for each route family a table of bad inputs, each answered as its
// route says, with the whole database read raw before and after.
#include "api_fixture.hpp"

#include "src/db/settings.hpp"

namespace tolvane::api::testing {
namespace {

namespace fs = std::filesystem;
using daemon_client::testing::FakeDaemon;

// One request and the refusal it must get. The tables fill it by position, so the order of the
// members matters.
struct Bad {
    std::string method, target;
    std::optional<std::string> body;
    int status;
    std::string error;  // the error answer's text; empty: only the status is checked (plain-text refusals)
    // A valid token unless a row says otherwise, so that the row is refused for its own fault.
    // nullopt sends no token, and another string sends a wrong one.
    std::optional<std::string> token = test_token;
};

// The constructor stores one workspace, service, exposure, menu entry and setting, so that a
// request that slipped through would have something to change. expect_refused() then runs a table
// between two snapshots of the database.
class RefusalsTest : public ApiTest {
protected:
    RefusalsTest() {
        // Resolved once, so that the stored workspace path and the path sent in the worktrees
        // table are the same string.
        root = fs::canonical(home.home()).string();
        with_db([&](db::Database& database) {
            // These ASSERTs leave only the lambda. The constructor carries on, so a failed seed
            // shows up as a recorded failure and not as a skipped test.
            ASSERT_TRUE(db::write_workspace(database, db::Workspace{"w1", "Home", root, 43000, 1}));
            ASSERT_TRUE(db::write_service(
                database, db::ServiceRecord{"s1", "w1", root, "npm run daemon", 43001, true, true, true, "stopped", "", 1}));
            ASSERT_TRUE(db::write_exposure(database, db::ExposureRecord{"docs", "Docs", "http://127.0.0.1:4000",
                                                                        "0011223344556677", true, Json::object(), 1, 1, 1}));
            ASSERT_TRUE(db::write_menu_item(database, db::MenuRecord{"menu1", "Docs", "https://example.test", 0, true, 1}));
            ASSERT_TRUE(db::write_setting(database, "basePort", "42000"));
        });
        register_service_host();
        install_daemon(daemon, std::string(64, 'a'));
    }

    // The snapshots frame the whole table, not each row. A wrong answer is traced to its row, but
    // a changed database is reported only at the end, without naming the row that did it.
    void expect_refused(const std::vector<Bad>& table) {
        const DbSnapshot before = snapshot();
        for (const Bad& bad : table) {
            SCOPED_TRACE(bad.method + " " + bad.target + " " + bad.body.value_or(""));
            Reply r = call({.method = bad.method, .target = bad.target, .body = bad.body, .token = bad.token});
            // Used for the plain-text refusals, which expect_error() is not meant for.
            if (bad.error.empty()) {
                EXPECT_EQ(r.status, bad.status) << r.body;
            } else {
                expect_error(r, bad.status, bad.error);
            }
        }
        EXPECT_EQ(snapshot(), before);
    }

    std::string root;
    FakeDaemon daemon;
};

// An absent token and a wrong one get the same text, so the answer does not tell which it was.
const std::string no_token = "management endpoints require the local control token from runtime.json";

// The token rows aim at the stored w1 or send a usable path, so nothing but the token can explain
// the 403. An array body counts as one without a path, and the cut-off "{" is checked by status
// alone.
TEST_F(RefusalsTest, Workspaces) {
    expect_refused({
        {"POST", "/built-in/v1/workspaces", R"({})", 400, "missing path"},
        {"POST", "/built-in/v1/workspaces", R"({"path":7})", 400, "missing path"},
        {"POST", "/built-in/v1/workspaces", R"(["/tmp"])", 400, "missing path"},
        {"POST", "/built-in/v1/workspaces", R"({"path":"/no/such/dir"})", 400,
         "directory does not exist: /no/such/dir (No such file or directory)"},
        {"POST", "/built-in/v1/workspaces", "{", 400, ""},
        {"POST", "/built-in/v1/workspaces", R"({"path":"/tmp"})", 403, no_token, std::nullopt},
        {"PATCH", "/built-in/v1/workspaces/w2", R"({"name":"x"})", 404, "workspace not found"},
        {"PATCH", "/built-in/v1/workspaces/w1", R"({"name":"x"})", 403, no_token, "bad"},
        {"DELETE", "/built-in/v1/workspaces/w1", std::nullopt, 403, no_token, std::nullopt},
    });
}

// The w9 row sends a usable branch, so its 404 is about the workspace. The removal of root names
// the workspace's own directory, which is refused although the path exists.
TEST_F(RefusalsTest, Worktrees) {
    expect_refused({
        {"POST", "/built-in/v1/workspaces/w1/worktrees", R"({"path":"x"})", 400, "missing branch"},
        {"POST", "/built-in/v1/workspaces/w1/worktrees", R"({"branch":"--force"})", 400,
         "branch name cannot start with -"},
        {"POST", "/built-in/v1/workspaces/w9/worktrees", R"({"branch":"x"})", 404, "workspace not found"},
        {"POST", "/built-in/v1/workspaces/w1/worktrees/remove", R"({})", 400, "missing path"},
        {"POST", "/built-in/v1/workspaces/w1/worktrees/remove", Json{{"path", root}}.dump(), 400,
         "cannot remove the main workspace"},
        {"POST", "/built-in/v1/workspaces/w1/worktrees/remove", R"({"path":"x"})", 403, no_token, std::nullopt},
    });
}

TEST_F(RefusalsTest, Exposures) {
    const std::string loopback = "exposure base must be a loopback URL (127.0.0.1 or localhost)";
    // 129 letters is one over the id limit. A new id needs a base, whereas "docs" has one stored,
    // so its rows get as far as the enabled and policy checks. A null enabled is refused rather
    // than taken as absent, and user information before the @ is refused even though the host is
    // loopback. The row with a good title and a bad enabled must not store the title either.
    expect_refused({
        {"POST", "/built-in/v1/exposures", R"({"base":"http://127.0.0.1:1"})", 400, "missing exposure id"},
        {"POST", "/built-in/v1/exposures", R"({"id":"  "})", 400, "missing exposure id"},
        {"POST", "/built-in/v1/exposures", Json{{"id", std::string(129, 'a')}}.dump(), 400,
         "exposure id must contain only letters, digits, '.', '_' or '-' (max 128)"},
        {"POST", "/built-in/v1/exposures", R"({"id":"a b"})", 400,
         "exposure id must contain only letters, digits, '.', '_' or '-' (max 128)"},
        {"POST", "/built-in/v1/exposures", R"({"id":"new"})", 400, "missing exposure base"},
        {"POST", "/built-in/v1/exposures", R"({"id":"new","base":"http://192.168.1.10:3000"})", 400, loopback},
        {"POST", "/built-in/v1/exposures", R"({"id":"docs","base":"http://evil.example:1@127.0.0.1"})", 400, loopback},
        {"POST", "/built-in/v1/exposures", R"({"id":"docs","enabled":null})", 400, "enabled must be a boolean"},
        {"POST", "/built-in/v1/exposures", R"({"id":"docs","policy":[]})", 400,
         "policy must be a JSON object no larger than 64 KiB"},
        {"PATCH", "/built-in/v1/exposures/docs", R"({"base":5})", 400, "base must be a string"},
        {"PATCH", "/built-in/v1/exposures/docs", R"({"base":"ftp://127.0.0.1"})", 400,
         "exposure base must use http or https"},
        {"PATCH", "/built-in/v1/exposures/docs", R"({"title":"t","enabled":"yes"})", 400, "enabled must be a boolean"},
        {"PATCH", "/built-in/v1/exposures/docs", R"({"policy":"x"})", 400,
         "policy must be a JSON object no larger than 64 KiB"},
        {"PATCH", "/built-in/v1/exposures/ghost", R"({"enabled":true})", 404, "exposure not found"},
        {"DELETE", "/built-in/v1/exposures/docs", std::nullopt, 403, no_token, std::nullopt},
    });
    // Nothing reached the daemon either.
    EXPECT_TRUE(daemon.seen().empty());
}

TEST_F(RefusalsTest, PeersAndDaemon) {
    // "short" is too short, "a:bcdefgh" has a colon in it, and 129 letters are too many.
    // "abcdefgh" is well formed, so the 403 on it comes from the missing token.
    expect_refused({
        {"PUT", "/built-in/v1/peers/short", std::nullopt, 400, "invalid endpoint label"},
        {"DELETE", "/built-in/v1/peers/a:bcdefgh", std::nullopt, 400, "invalid endpoint label"},
        {"GET", "/built-in/v1/peers/" + std::string(129, 'a') + "/manifest", std::nullopt, 400,
         "invalid endpoint label"},
        {"PUT", "/built-in/v1/peers/abcdefgh", std::nullopt, 403, no_token, std::nullopt},
        {"POST", "/built-in/v1/daemon/restart", std::nullopt, 403, no_token, "x"},
    });
    // The snapshot covers only the database, so calls to the daemon have to be checked on their
    // own.
    EXPECT_TRUE(daemon.seen().empty());
}

TEST_F(RefusalsTest, OtherFamilies) {
    // Sending defaultCommand is refused even with the very value it is fixed to, and the basePort
    // next to it must not replace the stored 42000. For autostart the string "true" is no boolean
    // and counts as missing.
    expect_refused({
        {"PATCH", "/built-in/v1/settings", R"({"defaultCommand":"npm run daemon","basePort":5})", 400,
         "Workspace command is fixed to npm run daemon"},
        {"POST", "/built-in/v1/autostart", R"({"enabled":"true"})", 400, "missing enabled"},
        {"PATCH", "/built-in/v1/services/s1", R"({"command":"rm -rf /"})", 400,
         "Workspace command is fixed to npm run daemon"},
        {"POST", "/built-in/v1/services/start", R"({})", 400, "missing workspaceId"},
        {"POST", "/built-in/v1/menu", R"({"label":"x"})", 400, "missing url"},
        {"DELETE", "/built-in/v1/history", std::nullopt, 403, no_token, std::nullopt},
        {"POST", "/built-in/v1/account/request", R"({"action":"logout"})", 403, no_token, std::nullopt},
    });
}

}  // namespace
}  // namespace tolvane::api::testing

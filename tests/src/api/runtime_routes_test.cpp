// The capabilities, runtime and logs routes over the real server.
#include "api_fixture.hpp"

#include "src/api/runtime_routes.hpp"

namespace tolvane::api::testing {
namespace {

// The helpers set up what the routes read: the host log kept in memory and runtime.json in the
// data directory. No restart is needed between cases, as each request sees the current content.
class RuntimeRoutesTest : public ApiTest {
protected:
    // Lines "line 0" .. "line {count-1}", oldest first, as the host log keeps them.
    void fill_log(std::size_t count) {
        state->host_log_lines.with([&](std::deque<std::string>& lines) {
            // Cleared first, so that a later call in the same test leaves exactly count lines.
            lines.clear();
            for (std::size_t i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
        });
    }
    void write_runtime(const std::string& text) {
        // Written as raw text, so that broken JSON and invalid bytes can be tried too.
        shell_testing::write_file(home.data_dir() / "runtime.json", text);
    }
};

TEST(LogLimit, ReadsAnOptionalPlusAndDigitsWithin64Bits) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> limit;
    };
    // 18446744073709551615 is the largest unsigned 64-bit value, and one more gives no limit
    // instead of wrapping round to 0. Leading zeros are fine, but a second plus, a minus, a space
    // or a trailing letter spoils the whole text.
    for (const Case& c : {Case{"0", 0}, Case{"5", 5}, Case{"+5", 5}, Case{"007", 7},
                          Case{"18446744073709551615", 18446744073709551615ull}, Case{"18446744073709551616", {}},
                          Case{"99999999999999999999", {}}, Case{"", {}}, Case{"+", {}}, Case{"-1", {}},
                          Case{"-", {}}, Case{"++5", {}}, Case{"5a", {}}, Case{"abc", {}}, Case{" 5", {}}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_log_limit(c.text), c.limit);
    }
}

// The newest `limit` lines, oldest first; unusable limits give 200, large ones 2000.
TEST_F(RuntimeRoutesTest, LogsAnswerTheNewestLinesOldestFirst) {
    // More lines than the cap of 2000, so even the largest answer has older lines to leave out.
    fill_log(2500);
    struct Case {
        std::string query;
        std::size_t count;
    };
    // The plus is sent as %2B because a bare one in a query is commonly read as a space. A limit
    // of 0 is valid and gives no lines. The largest 64-bit number parses and is cut to 2000, while
    // one more does not parse and falls back to 200.
    for (const Case& c : {Case{"", 200}, Case{"?limit=", 200}, Case{"?limit=0", 0}, Case{"?limit=5", 5},
                          Case{"?limit=%2B5", 5}, Case{"?limit=-1", 200}, Case{"?limit=abc", 200},
                          Case{"?limit=%2B", 200}, Case{"?limit=18446744073709551616", 200},
                          Case{"?limit=2001", 2000}, Case{"?limit=18446744073709551615", 2000},
                          Case{"?other=3", 200}}) {
        SCOPED_TRACE(c.query);
        Reply r = get("/built-in/v1/logs" + c.query);
        ASSERT_EQ(r.status, 200) << r.body;
        Json logs = r.json()["logs"];
        ASSERT_EQ(logs.size(), c.count);
        EXPECT_EQ(r.json()["ok"], true);
        for (std::size_t i = 0; i < c.count; ++i) {
            ASSERT_EQ(logs[i], "line " + std::to_string(2500 - c.count + i));
        }
    }
    // Fewer lines than the limit: all of them come back, with no padding.
    fill_log(3);
    EXPECT_EQ(get("/built-in/v1/logs?limit=10").body, R"({"logs":["line 0","line 1","line 2"],"ok":true})");
    fill_log(0);
    EXPECT_EQ(get("/built-in/v1/logs").body, R"({"logs":[],"ok":true})");
}

TEST_F(RuntimeRoutesTest, RuntimeAnswersTheFileWithoutItsToken) {
    // No file yet.
    EXPECT_EQ(get("/built-in/v1/runtime").body, R"({"ok":true,"runtime":{}})");
    struct Case {
        std::string file;
        std::string runtime;
    };
    // Only a builtinToken at the top level of an object is taken out; one nested in settings or
    // inside an array stays. Any valid JSON passes through, even a bare string, while text that
    // does not parse, an empty file and a byte that is not UTF-8 all give an empty object.
    for (const Case& c : {
             Case{R"({"builtinToken":"secret","builtinUrl":"http://127.0.0.1:9","daemon":null,"pid":7,)"
                  R"("settings":{"builtinToken":"nested stays"}})",
                  R"({"builtinUrl":"http://127.0.0.1:9","daemon":null,"pid":7,"settings":{"builtinToken":"nested stays"}})"},
             Case{R"([1,{"builtinToken":"x"}])", R"([1,{"builtinToken":"x"}])"},
             Case{"\"text\"", "\"text\""},
             Case{"not json", "{}"},
             Case{"", "{}"},
             Case{"{\"builtinToken\":\"a\",\"bad\":\"\xff\"}", "{}"},
         }) {
        SCOPED_TRACE(c.file);
        write_runtime(c.file);
        Reply r = get("/built-in/v1/runtime");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, R"({"ok":true,"runtime":)" + c.runtime + "}");
    }
    // The answer goes back to the empty object, so the last content read is not held on to.
    std::filesystem::remove(home.data_dir() / "runtime.json");
    EXPECT_EQ(get("/built-in/v1/runtime").body, R"({"ok":true,"runtime":{}})");
}

// The same fixed answer whatever the desktop's state.
TEST_F(RuntimeRoutesTest, CapabilitiesAreFixed) {
    const std::string expected =
        R"({"features":["menu","history","open","events","workspaces","worktrees","services","exposures",)"
        R"("autostart","daemon"],"ok":true,"policy":"management endpoints require the local control token from )"
        R"(runtime.json; external taln paths are /<endpointId>/<workdirHash>/**","protocol":1,)"
        R"("service":"tolvane-builtin"})";
    EXPECT_EQ(get("/built-in/v1/capabilities").body, expected);
    fill_log(10);
    state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) {
        slot = app_state::DaemonHandle{app_state::DaemonReady{std::string(64, 'b'), 4000, 4001}, nullptr};
    });
    // Every store operation fails from here on, so an answer that needed the database could not
    // stay the same.
    fail_store([](const support::kv::OpInfo&) { return true; });
    EXPECT_EQ(get("/built-in/v1/capabilities").body, expected);
}

// Every route of this area runs the guard first and gives away nothing on a refusal.
TEST_F(RuntimeRoutesTest, GuardRefusesWithoutTokenOrFromPeers) {
    // Gives the log and runtime routes something that would show if a refusal let it out.
    fill_log(3);
    write_runtime(R"({"builtinToken":"secret"})");
    for (const char* target : {"/built-in/v1/capabilities", "/built-in/v1/runtime", "/built-in/v1/logs",
                               "/built-in/v1/status"}) {
        SCOPED_TRACE(target);
        expect_error(call({.target = target, .token = std::nullopt}), 403,
                     "management endpoints require the local control token from runtime.json");
        // The right length with only the first character changed, so a token that matches almost
        // everywhere is still refused.
        expect_error(call({.target = target, .token = "b" + test_token.substr(1)}), 403,
                     "management endpoints require the local control token from runtime.json");
        // This request and the next carry the valid token, so it is the peer header, and then the
        // foreign host name on the right port, that gets them refused.
        expect_error(call({.target = target, .extra = {{"x-tolvane-endpoint-id", "peer"}}}), 403,
                     "management endpoints are local-only; use the daemon gateway for remote access");
        expect_error(call({.target = target, .host = "example.test:" + std::to_string(port)}), 403,
                     "invalid Host header");
    }
}

}  // namespace
}  // namespace tolvane::api::testing

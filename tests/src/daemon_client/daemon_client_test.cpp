// The daemon API client against a loopback server answering as the daemon's control routes: how answers
// become values or error texts, what is sent, and the transport failures.
#include "src/daemon_client/daemon_client.hpp"
#include "src/daemon_client/fake_daemon.hpp"

#include <gtest/gtest.h>

namespace tolvane::daemon_client {
namespace {

using Json = nlohmann::json;
using testing::FakeDaemon;
using namespace std::chrono_literals;

// Runs daemon_request and put_daemon_identity against a FakeDaemon on loopback and checks both
// ends of the exchange. A test scripts replies, calls through a handle from handle_for, then
// compares the returned value or error text, or the requests the fake recorded. Replies are used
// up in order, so they must be scripted in the order of the calls; a call without one gets 200 and
// an empty body, which counts as success. The fixture gives each test its own fake and handle,
// while the transport tests build theirs to choose the timeout or to use threads.
const std::string control_token = "c0ffee" + std::string(58, '5');

// Fills in the API port and the client, which is what a request needs here; the 64-letter string
// and gateway port 1 are fillers, and no daemon thread stands behind the handle.
app_state::DaemonHandle handle_for(std::uint16_t api_port, std::chrono::milliseconds timeout = daemon_request_timeout,
                                   std::string token = control_token) {
    app_state::DaemonHandle handle;
    handle.ready = {std::string(64, 'a'), api_port, 1};
    handle.client = make_daemon_api_client(std::move(token), timeout);
    return handle;
}

class DaemonClientTest : public ::testing::Test {
protected:
    FakeDaemon daemon;
    // Members are initialised in declaration order, so daemon must stay above handle: its port is
    // read here. On the way out the handle goes before the server it points to.
    app_state::DaemonHandle handle = handle_for(daemon.port());
};

TEST_F(DaemonClientTest, AnswersBecomeValuesOrErrorTexts) {
    struct Case {
        const char* name;
        FakeDaemon::Reply reply;
        // nullopt marks an expected failure, while Json(nullptr) is a present value: an empty body
        // is a success holding JSON null.
        std::optional<Json> value;  // success with this value
        std::string error;          // else this error text
    };
    const Case cases[] = {
        {"json object", {200, R"({"peers":[1,2]})"}, Json{{"peers", {1, 2}}}, ""},
        {"empty body", {200, ""}, Json(nullptr), ""},
        {"blank body", {204, " \r\n\t "}, Json(nullptr), ""},
        {"plain text", {200, "ok", "text/plain"}, Json{{"raw", "ok"}}, ""},
        {"invalid utf-8 kept as text", {200, "o\xffk", "text/plain"}, Json{{"raw", "o\xEF\xBF\xBDk"}}, ""},
        {"error code, sentence dropped", {404, R"({"error":"peer_not_found","message":"No such peer."})"},
         std::nullopt, "peer_not_found (HTTP 404)"},
        {"plain-text refusal", {403, "control API is local-only", "text/plain"}, std::nullopt,
         "daemon API returned an error (HTTP 403)"},
        {"empty error", {500, ""}, std::nullopt, "daemon API returned an error (HTTP 500)"},
        {"error not a string", {400, R"({"error":7})"}, std::nullopt, "daemon API returned an error (HTTP 400)"},
        {"error json not an object", {409, R"(["error"])"}, std::nullopt, "daemon API returned an error (HTTP 409)"},
        {"redirect is not followed", {302, ""}, std::nullopt, "daemon API returned an error (HTTP 302)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.script(c.reply);
        auto result = daemon_request(handle, "GET", "/built-in/v1/daemon/status", std::nullopt);
        if (c.value) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(*result, *c.value);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
        }
    }
}

// An answer is read whole, however long: its value, or its error code, is the daemon's.
TEST_F(DaemonClientTest, AnswersOverSixteenMebibytesAreReadWhole) {
    // 17 * 1024 * 1024 is 17,825,792 bytes, one mebibyte past the 16,777,216 in the test's name.
    const std::string pad(17 * 1024 * 1024, 'x');
    daemon.script({200, Json{{"peers", Json::array()}, {"pad", pad}}.dump()});
    auto value = daemon_request(handle, "GET", "/built-in/v1/daemon/peers", std::nullopt);
    ASSERT_TRUE(value) << value.error();
    // Looking up a key in a JSON array or string would throw, so the kind is asserted first; the
    // message is cut to 100 characters because the body runs to 17 MiB.
    ASSERT_TRUE(value->is_object()) << value->dump().substr(0, 100);
    EXPECT_EQ((*value)["pad"].get<std::string>().size(), pad.size());
    EXPECT_EQ((*value)["peers"], Json::array());

    // A body cut short would not parse as JSON, so getting too_long back shows that error answers
    // are read to their end as well.
    daemon.script({500, Json{{"error", "too_long"}, {"pad", pad}}.dump()});
    auto refused = daemon_request(handle, "GET", "/built-in/v1/daemon/peers", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too_long (HTTP 500)");
}

TEST_F(DaemonClientTest, SendsMethodPathAndJsonBodyToTheApiPort) {
    daemon.script({200, "{}"});
    daemon.script({200, "{}"});
    ASSERT_TRUE(daemon_request(handle, "GET", "/built-in/v1/daemon/peers", std::nullopt));
    // Json::array makes the list explicit, because nlohmann reads nested braces as an object when
    // each element is a pair starting with a string. The result is a list holding one object with
    // workdir and base.
    const Json routes = {{"routes", Json::array({{{"workdir", "0a1b"}, {"base", "http://127.0.0.1:3000"}}})}};
    ASSERT_TRUE(daemon_request(handle, "PUT", "/built-in/v1/daemon/routes", routes));

    auto seen = daemon.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/built-in/v1/daemon/peers");
    EXPECT_EQ(seen[0].body, "");
    EXPECT_FALSE(seen[0].content_type);
    EXPECT_EQ(seen[1].method, "PUT");
    EXPECT_EQ(seen[1].target, "/built-in/v1/daemon/routes");
    EXPECT_EQ(seen[1].content_type, "application/json");
    EXPECT_EQ(Json::parse(seen[1].body), routes);
}

// Every request carries the daemon's control token as a bearer token; a token that could not travel in
// a header unchanged (or is missing) sends nothing at all.
TEST_F(DaemonClientTest, ControlTokenTravelsAsBearerOnEveryRequest) {
    ASSERT_TRUE(daemon_request(handle, "GET", "/built-in/v1/daemon/health", std::nullopt));
    ASSERT_TRUE(put_daemon_identity(handle, std::nullopt));
    auto seen = daemon.seen();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer " + control_token);

    // Empty, a space, CR LF, a lone LF and a non-ASCII letter: the CR LF one would otherwise begin
    // a second header line.
    for (const std::string& token : {std::string(), std::string("tok en"), std::string("tok\r\nX-Evil: 1"),
                                     std::string("tok\nen"), std::string("t\xC3\xA9")}) {
        SCOPED_TRACE(token);
        auto bad = handle_for(daemon.port(), daemon_request_timeout, token);
        auto result = daemon_request(bad, "GET", "/built-in/v1/daemon/health", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "daemon API request failed: invalid control token");
    }
    EXPECT_EQ(daemon.seen().size(), 2u);
}

TEST_F(DaemonClientTest, InvalidMethodSendsNothing) {
    // A space, an empty name, a line break and a parenthesis are all outside what HTTP allows in a
    // method name.
    for (const char* method : {"GE T", "", "GET\r\n", "P(UT"}) {
        SCOPED_TRACE(method);
        auto result = daemon_request(handle, method, "/built-in/v1/daemon/health", std::nullopt);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "invalid HTTP method");
    }
    EXPECT_TRUE(daemon.seen().empty());
}

TEST_F(DaemonClientTest, IdentityPushSendsTokenOrNull) {
    daemon.script({200, R"({"ok":true})"});
    daemon.script({200, ""});
    daemon.script({400, R"({"error":"invalid_identity","message":"Bad token."})"});
    ASSERT_TRUE(put_daemon_identity(handle, std::string("gw-identity")));
    ASSERT_TRUE(put_daemon_identity(handle, std::nullopt));
    auto refused = put_daemon_identity(handle, std::string("x"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "invalid_identity (HTTP 400)");

    auto seen = daemon.seen();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& s : seen) {
        EXPECT_EQ(s.method, "PUT");
        EXPECT_EQ(s.target, "/built-in/v1/daemon/identity");
        EXPECT_EQ(s.content_type, "application/json");
    }
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // inside the braces.
    EXPECT_EQ(Json::parse(seen[0].body), (Json{{"token", "gw-identity"}}));
    EXPECT_EQ(Json::parse(seen[1].body), (Json{{"token", nullptr}}));
}

TEST(DaemonClientTransport, StoppedDaemonAndTimeoutAreRequestFailures) {
    FakeDaemon daemon;
    auto quick = handle_for(daemon.port(), 300ms);
    // The client gives up after 300 ms, the reply is held for 3 s, and the bound below is 2 s:
    // waiting for the reply would overrun it.
    daemon.script({200, "{}", "application/json", 3s});
    const auto started = std::chrono::steady_clock::now();
    auto slow = daemon_request(quick, "GET", "/built-in/v1/daemon/health", std::nullopt);
    ASSERT_FALSE(slow);
    // rfind with position 0 tests for a prefix; the rest of the text is the transport's own reason
    // and is not pinned.
    EXPECT_EQ(slow.error().rfind("daemon API request failed: ", 0), 0u) << slow.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);

    daemon.stop();
    auto gone = daemon_request(quick, "GET", "/built-in/v1/daemon/health", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().rfind("daemon API request failed: ", 0), 0u) << gone.error();
    EXPECT_GT(gone.error().size(), std::string_view("daemon API request failed: ").size());

    auto identity = put_daemon_identity(quick, std::nullopt);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().rfind("daemon API request failed: ", 0), 0u);
}

TEST(DaemonClientTransport, OneClientServesManyThreads) {
    FakeDaemon daemon;
    auto handle = handle_for(daemon.port());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t) {
        // Capturing by reference holds because all threads are joined before the locals go. A
        // failed request merely lowers the count, which should reach 4 * 10 = 40.
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                if (daemon_request(handle, "GET", "/built-in/v1/daemon/health", std::nullopt)) ++ok;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 40);
}

}  // namespace
}  // namespace tolvane::daemon_client

// The server, its fixed answers, the route table's matching, the local-control guard and the
// framework's rejections, all over a real loopback connection.
#include "api_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::api::testing {
namespace {

// Adds nothing to the shared fixture; it gives the tests a suite name of their own. The running
// server, its port, the state and the request helpers come from the base.
class ServerTest : public ApiTest {};

// Compared byte for byte below, so the order of the keys and the absence of spaces are part of the
// answer, not just its values.
const std::string root_body =
    R"({"hint":"All desktop operations are exposed under /built-in/v1; management routes are local-only.",)"
    R"("ok":true,"protocol":1,"service":"tolvane-builtin"})";
const std::string health_body = R"({"ok":true,"service":"tolvane-builtin"})";

// The open answers need no token and accept any Host; the token header is ignored there.
TEST_F(ServerTest, OpenRoutesAnswerWithoutGuard) {
    struct Case {
        std::string target;
        std::string body;
    };
    // The forms with and without the final slash are separate entries because the router folds no
    // slashes; dropping one route would turn its line here into a 404.
    for (const Case& c : {Case{"/", root_body}, Case{"/built-in", root_body}, Case{"/built-in/", root_body},
                          Case{"/health", health_body}, Case{"/built-in/health", health_body}}) {
        SCOPED_TRACE(c.target);
        // A guarded route refuses both a missing and a wrong token, so a 200 for each shows that
        // the guard does not run on these paths.
        for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("wrong")}) {
            Reply r = call({.target = c.target, .host = "evil.example:80", .token = token});
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.header("content-type"), "application/json");
            EXPECT_EQ(r.body, c.body);
        }
    }
}

// The index is the whole fixed text, in the fixed order, once every route it names is served.
TEST_F(ServerTest, RouteIndexIsTheWholeFixedTextWithoutToken) {
    // A foreign Host and no token at all: the index answers before any guard, unlike the routes it
    // lists.
    Reply r = call({.target = "/built-in/v1", .host = "example.test", .token = std::nullopt});
    ASSERT_EQ(r.status, 200);
    // `ok` sorts before `routes` and `service`.
    EXPECT_EQ(r.body,
              R"({"ok":true,"routes":["GET /built-in/v1/capabilities","GET /built-in/v1/status",)"
              R"("GET /built-in/v1/settings  PATCH /built-in/v1/settings",)"
              R"("GET|POST /built-in/v1/autostart",)"
              R"("POST /built-in/v1/daemon/restart",)"
              R"("GET /built-in/v1/peers",)"
              R"("GET|POST /built-in/v1/workspaces  GET|PATCH|DELETE /built-in/v1/workspaces/:id",)"
              R"("GET|POST /built-in/v1/workspaces/:id/worktrees",)"
              R"("POST /built-in/v1/workspaces/:id/worktrees/{remove,suggest}",)"
              R"("GET /built-in/v1/services  POST /built-in/v1/services/{start,stop,restart}",)"
              R"("GET|PATCH|DELETE /built-in/v1/services/:id  GET /built-in/v1/services/:id/logs",)"
              R"("GET|POST /built-in/v1/exposures  GET|PATCH|DELETE /built-in/v1/exposures/:id",)"
              R"("GET|POST /built-in/v1/menu  GET|DELETE /built-in/v1/menu/:id  POST /built-in/v1/menu/{reorder,:id/click}",)"
              R"("GET|DELETE /built-in/v1/history  POST /built-in/v1/history/open",)"
              R"("GET /built-in/v1/events (SSE)  POST /built-in/v1/events  POST /built-in/v1/broadcast",)"
              R"("POST /built-in/v1/open"],"service":"tolvane-builtin"})");
}

// Every method and path of the route table reaches a handler of its own: with the token, none is
// answered by the fallback's 404 or the framework's 405.
TEST_F(ServerTest, EveryListedRouteIsServed) {
    // The ids such as wx and sx name nothing that exists. They need not, because the token is
    // refused before a handler looks anything up.
    const std::pair<std::string, std::string> table[] = {
        {"GET", "/built-in/v1/capabilities"}, {"GET", "/built-in/v1/status"}, {"GET", "/built-in/v1/runtime"},
        {"GET", "/built-in/v1/account/session"}, {"POST", "/built-in/v1/account/request"},
        {"GET", "/built-in/v1/logs"}, {"GET", "/built-in/v1/settings"}, {"PATCH", "/built-in/v1/settings"},
        {"GET", "/built-in/v1/autostart"}, {"POST", "/built-in/v1/autostart"},
        {"POST", "/built-in/v1/daemon/restart"}, {"GET", "/built-in/v1/daemon/status"},
        {"GET", "/built-in/v1/daemon/health"}, {"GET", "/built-in/v1/daemon/peers"},
        {"GET", "/built-in/v1/peers/abcdefgh/manifest"}, {"PUT", "/built-in/v1/peers/abcdefgh"},
        {"DELETE", "/built-in/v1/peers/abcdefgh"}, {"GET", "/built-in/v1/peers"},
        {"GET", "/built-in/v1/workspaces"}, {"POST", "/built-in/v1/workspaces"},
        {"GET", "/built-in/v1/workspaces/wx"}, {"PATCH", "/built-in/v1/workspaces/wx"},
        {"DELETE", "/built-in/v1/workspaces/wx"}, {"GET", "/built-in/v1/workspaces/wx/worktrees"},
        {"POST", "/built-in/v1/workspaces/wx/worktrees"}, {"POST", "/built-in/v1/workspaces/wx/worktrees/remove"},
        {"POST", "/built-in/v1/workspaces/wx/worktrees/suggest"}, {"GET", "/built-in/v1/services"},
        {"POST", "/built-in/v1/services/start"}, {"POST", "/built-in/v1/services/stop"},
        {"POST", "/built-in/v1/services/restart"}, {"GET", "/built-in/v1/services/sx"},
        {"PATCH", "/built-in/v1/services/sx"}, {"DELETE", "/built-in/v1/services/sx"},
        {"GET", "/built-in/v1/services/sx/logs"}, {"GET", "/built-in/v1/exposures"},
        {"POST", "/built-in/v1/exposures"}, {"GET", "/built-in/v1/exposures/ex"},
        {"PATCH", "/built-in/v1/exposures/ex"}, {"DELETE", "/built-in/v1/exposures/ex"},
        {"GET", "/built-in/v1/menu"}, {"POST", "/built-in/v1/menu"}, {"POST", "/built-in/v1/menu/reorder"},
        {"GET", "/built-in/v1/menu/mx"}, {"DELETE", "/built-in/v1/menu/mx"}, {"POST", "/built-in/v1/menu/mx/click"},
        {"GET", "/built-in/v1/history"}, {"DELETE", "/built-in/v1/history"},
        {"POST", "/built-in/v1/history/open"}, {"POST", "/built-in/v1/events"},
        {"POST", "/built-in/v1/broadcast"}, {"POST", "/built-in/v1/open"},
    };
    for (const auto& [method, target] : table) {
        SCOPED_TRACE(method + " " + target);
        // Body extraction runs before the guard, so a POST or PATCH without a body would be
        // answered by the framework and never show the 403. An empty array is valid JSON and gets
        // past that stage.
        const bool with_body = method == "POST" || method == "PATCH";
        // A guarded handler refuses a wrong token with its own answer; the fallback would say "not found".
        Reply r = call({.method = method, .target = target,
                        .body = with_body ? std::optional<std::string>("[]") : std::nullopt, .token = "wrong"});
        // One status is enough: a missing route would give 404, a missing method 405 and a
        // rejected body 400, 413 or 415.
        EXPECT_EQ(r.status, 403) << r.body;
    }
}

// Exact matching: no trailing-slash folding, literal segments before parameters, 405 for a listed path
// with another method, and the JSON 404 for everything else, whatever the method.
TEST_F(ServerTest, MatchingNotFoundAndWrongMethod) {
    // The same path without the final slash is the route index and answers 200.
    expect_error(get("/built-in/v1/"), 404, "not found");
    expect_error(del("/nowhere"), 404, "not found");
    // The longest menu route has two segments after menu, an id and click; three match nothing, so
    // the valid body and token make no difference.
    expect_error(call({.method = "POST", .target = "/built-in/v1/menu/x/y/z", .body = "{}"}), 404, "not found");
    // The fallback is not guarded: without a token the answer is still 404, not 403.
    expect_error(call({.target = "/nowhere", .token = std::nullopt}), 404, "not found");
    // GET on menu/reorder could also be read as an item with the id reorder. The literal segment
    // wins, and since it takes POST alone the answer is 405. The other three are listed paths
    // asked with a method they do not have.
    for (auto [method, target] : {std::pair{"GET", "/built-in/v1/menu/reorder"}, {"DELETE", "/built-in/v1/settings"},
                                  {"PUT", "/built-in/v1/history"}, {"POST", "/health"}}) {
        SCOPED_TRACE(target);
        Reply r = call({.method = method, .target = target});
        EXPECT_EQ(r.status, 405);
        // The 405 comes from the framework with an empty body, so the JSON error check used for
        // the 404 cases would not fit here.
        EXPECT_EQ(r.body, "");
    }
}

// Connects to the server's own port over IPv6 loopback. Any error passes, so the test also holds
// on a machine without IPv6.
TEST_F(ServerTest, ListensOnIpv4LoopbackOnly) {
    asio::io_context io;
    tcp::socket socket(io);
    // With an error code argument the refused connection is reported in ec; the overload without
    // it would throw and end the test.
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("::1"), port), ec);
    EXPECT_TRUE(ec);
}

TEST_F(ServerTest, GuardHostCheck) {
    // The port is part of what the guard compares, so each accepted Host is built from the port
    // the server really has.
    const std::string p = std::to_string(port);
    // Names match in any case, and the IPv6 loopback address is accepted in its short and long
    // form as long as it stands in brackets, even though the server listens on IPv4.
    for (const std::string& host : {"127.0.0.1:" + p, "localhost:" + p, "LOCALHOST:" + p, "[::1]:" + p,
                                   "[0:0:0:0:0:0:0:1]:" + p}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(call({.target = "/built-in/v1/menu", .host = host}).status, 200);
    }
    // Near misses: no port, the next port, IPv6 without brackets or with one missing, another
    // loopback address, a subdomain, and a port with an extra digit. The port is not compared
    // loosely as a number: with port 5000, localhost:05000 is refused although it has the same
    // value.
    for (const std::string& host : {std::string("localhost"), "localhost:" + std::to_string(port + 1), "::1:" + p,
                                   "127.0.0.2:" + p, "example.localhost:" + p, "localhost:0" + p, "[::1:" + p,
                                   "localhost:1" + p}) {
        SCOPED_TRACE(host);
        expect_error(call({.target = "/built-in/v1/menu", .host = host}), 403, "invalid Host header");
    }
    // A request without any Host header reaches the guard and gets the same refusal as one with a
    // wrong value.
    expect_error(call({.target = "/built-in/v1/menu", .omit_host = true}), 403, "invalid Host header");
    // Only visible ASCII counts: a byte beyond it is refused even where the name and port would pass.
    expect_error(call({.target = "/built-in/v1/menu", .host = "localhost:\xC3\xA9:" + p}), 403,
                 "invalid Host header");
    // The counterpart of the case above: the same shape with a plain letter passes, so it is the
    // two non-ASCII bytes that cause the refusal there.
    EXPECT_EQ(call({.target = "/built-in/v1/menu", .host = "localhost:x:" + p}).status, 200);
}

TEST_F(ServerTest, GuardTokenCheck) {
    const std::string refusal = "management endpoints require the local control token from runtime.json";
    // Equal up to the last character, so a comparison that checks a prefix or stops early would
    // accept it. This relies on the test token not ending in b.
    std::string last_differs = test_token;
    last_differs.back() = 'b';
    std::string upper(64, 'A');
    // Missing, empty, one character changed, one too many, one too few and a token in capitals all
    // get the same text, so the answer does not tell the caller what was wrong.
    for (std::optional<std::string> token :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(last_differs),
          std::optional<std::string>(test_token + "a"), std::optional<std::string>(test_token.substr(1)),
          std::optional<std::string>(upper)}) {
        // The placeholder keeps the missing token apart from the empty one in a failure message.
        SCOPED_TRACE(token.value_or("<none>"));
        expect_error(call({.target = "/built-in/v1/history", .token = token}), 403, refusal);
    }
    // The same path with the right token succeeds, so the refusals above are due to the token
    // alone.
    EXPECT_EQ(get("/built-in/v1/history").status, 200);
}

// Forwarded requests first, then the Host, then the token.
TEST_F(ServerTest, GuardRefusalOrder) {
    const std::string forwarded = "management endpoints are local-only; use the daemon gateway for remote access";
    // Host and token are both wrong here, and the Host message wins. The next request adds the
    // forwarding header to the same two mistakes, and its message wins over both.
    expect_error(call({.target = "/built-in/v1/menu", .host = "evil.test", .token = std::nullopt}), 403,
                 "invalid Host header");
    expect_error(call({.target = "/built-in/v1/menu", .host = "evil.test", .token = std::nullopt,
                       .extra = {{"X-Tolvane-Endpoint-Id", "abc"}}}),
                 403, forwarded);
    // The right token does not help a forwarded request, and an empty value counts.
    expect_error(call({.target = "/built-in/v1/menu", .extra = {{"x-tolvane-endpoint-id", ""}}}), 403, forwarded);
    // Header names in any case.
    EXPECT_EQ(call({.target = "/built-in/v1/menu", .token = std::nullopt,
                    .extra = {{"X-TOLVANE-BUILTIN-TOKEN", test_token}}})
                  .status,
              200);
}

// Until the setup step stores the server record, every guarded request is refused.
TEST_F(ServerTest, GuardRefusesEverythingBeforeTheRecordIsStored) {
    // Empties the record while the server keeps running, which puts it back in the state before
    // setup has finished.
    state->builtin.with([](std::optional<app_state::BuiltinInfo>& info) { info.reset(); });
    // This request carries the Host and token that pass in the other tests; with no record there
    // is no port for the Host to match.
    expect_error(get("/built-in/v1/menu"), 403, "invalid Host header");
    // Port 0 gets past the Host check when no record exists, so this reaches the token check. The
    // empty token must still fail there: a missing record may not count as a match for a missing
    // token.
    expect_error(call({.target = "/built-in/v1/menu", .host = "127.0.0.1:0", .token = ""}), 403,
                 "management endpoints require the local control token from runtime.json");
    EXPECT_EQ(get("/health").status, 200);
}

// Body extraction comes before the guard: its plain-text refusals reach even unauthenticated callers.
TEST_F(ServerTest, BodyRejectionsComeBeforeTheGuard) {
    // The token is missing too, so a guard that ran first would answer 403 instead of 415.
    Reply no_type = call({.method = "POST", .target = "/built-in/v1/menu", .body = "{}", .content_type = std::nullopt,
                          .token = std::nullopt});
    EXPECT_EQ(no_type.status, 415);
    EXPECT_EQ(no_type.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");

    // An unfinished object, a foreign Host and no token: the parse error is still what comes back.
    // Its end is the parser's own wording, so just the fixed start is compared.
    Reply bad = call({.method = "POST", .target = "/built-in/v1/events", .body = "{", .host = "evil.test",
                      .token = std::nullopt});
    EXPECT_EQ(bad.status, 400);
    EXPECT_TRUE(bad.body.starts_with("Failed to parse the request body as JSON: ")) << bad.body;

    // 2 MiB is read, one byte more is refused.
    const std::size_t limit = 2 * 1024 * 1024;
    // The text around the filler takes 12 bytes, 10 before it and 2 after, so 2097140 letters make
    // a body of exactly 2097152 bytes.
    std::string exact = R"({"label":")" + std::string(limit - 12, 'x') + R"("})";
    ASSERT_EQ(exact.size(), limit);
    // The handler's own complaint proves that the whole body was read and parsed and that the
    // guard let the request through.
    expect_error(post("/built-in/v1/menu", exact), 400, "missing url");
    // A trailing space is legal in JSON, so the size is all that is wrong with this body. The
    // missing token shows again that the refusal precedes the guard.
    Reply large = call({.method = "POST", .target = "/built-in/v1/menu", .body = exact + " ", .token = std::nullopt});
    EXPECT_EQ(large.status, 413);
    EXPECT_TRUE(large.body.starts_with("Failed to buffer the request body: ")) << large.body;
}

// A plain test without the fixture, because it needs a server that fails to start; it therefore
// builds its own kit and context.
TEST(BuiltinServer, ListenerThatCannotBeTakenOverIsReportedAndClosed) {
    int fds[2];
    // The read end of a pipe is an open descriptor but not a socket, so the takeover fails on the
    // kind of descriptor and not on an invalid number.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    // Never run: the failure has to be reported before the start function returns, not from a
    // queued handler.
    asio::io_context io;
    ::testing::internal::CaptureStderr();
    shell_testing::IsolatedHome home;
    desktop_kit::FakeKit kit;
    auto ctx = std::make_shared<ApiContext>(kit, io.get_executor());
    auto server = run_builtin_server(io.get_executor(), fds[0], builtin_router(ctx));
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(server, nullptr);
    // The middle of the message is the system's error text, which varies, so the fixed start and
    // the closing newline are checked.
    EXPECT_TRUE(err.starts_with("[builtin] failed to take over listener: ")) << err;
    EXPECT_TRUE(err.ends_with("\n"));
    // The descriptor passes to the server even when the start fails. It is closed by then, so
    // fcntl finds nothing and a caller must not close it again.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace tolvane::api::testing

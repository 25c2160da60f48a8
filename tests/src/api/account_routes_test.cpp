// The sign-in routes: the same-origin check of the gateway routes, the gateway routes on a loopback
// server of their own, and the built-in API's account routes against the HTTPS account-service fixture.
// Window requests are carried out when the test thread, the kit's main thread, pumps.
#include "api_fixture.hpp"

#include "src/auth/account_actions.hpp"
#include "src/auth/account_kit.hpp"
#include "src/auth/sign_in_routes.hpp"
#include "tests/fixtures/account_service/account_service.hpp"
#include "tests/src/auth/fake_keychain.hpp"

#include <boost/asio/co_spawn.hpp>

#include <future>
#include <thread>

namespace tolvane::api::testing {
namespace {

TEST(LocalPageRequest, SameOriginCheck) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        bool lenient, strict;
    };
    const std::string host = "127.0.0.1:4100";
    const std::pair<std::string, std::string> client{"X-Tolvane-Client", "cli-ui"};
    const Case cases[] = {
        {{{"Host", host}}, true, false},
        {{{"Host", host}, {"Origin", "http://" + host}}, true, false},
        {{{"Host", host}, {"Origin", "http://" + host}, client}, true, true},
        {{{"Host", "localhost:4100"}, {"Origin", "http://localhost:4100"}, client}, true, true},
        {{{"Host", "[::1]:4100"}, {"Origin", "http://[::1]:4100"}, client}, true, true},
        {{{"Host", host}, client}, true, false},
        {{{"Host", host}, {"Origin", "http://" + host}, {"X-Tolvane-Client", "cli-ui2"}}, true, false},
        {{{"Host", host}, {"Origin", "http://127.0.0.1:4101"}, client}, false, false},
        {{{"Host", host}, {"Origin", "https://" + host}, client}, false, false},
        {{{"Host", host}, {"Origin", "null"}}, false, false},
        {{{"Host", host}, {"Origin", "http://" + host}, client, {"x-tolvane-endpoint-id", ""}}, false, false},
        // A rebinding name passes the Origin comparison but never the Host check.
        {{{"Host", "evil.example:4100"}, {"Origin", "http://evil.example:4100"}, client}, false, false},
        {{{"Host", "127.0.0.1:4101"}, {"Origin", "http://127.0.0.1:4101"}, client}, false, false},
        {{{"Host", "LOCALHOST:4100"}}, false, false},
        {{}, false, false},
    };
    for (const Case& c : cases) {
        support::http::Headers headers;
        std::string trace;
        for (const auto& [n, v] : c.headers) {
            headers.add(n, v);
            trace += n + ": " + v + "; ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(auth::is_local_page_request(headers, false, 4100), c.lenient);
        EXPECT_EQ(auth::is_local_page_request(headers, true, 4100), c.strict);
    }
    support::http::Headers unknown_port;
    unknown_port.add("Host", "127.0.0.1:0");
    EXPECT_FALSE(auth::is_local_page_request(unknown_port, false, 0));
}

class AccountRoutesTest : public ApiTest {
protected:
    AccountRoutesTest() {
        service = fixtures::AccountService::start();
        auth::AccountClientOptions client_options;
        client_options.base_url = service->base_url();
        client_options.extra_ca_file = service->ca_file().string();
        auth::AccountServices::Options options;
        options.state = state;
        options.keychain = keychain;
        options.client = std::make_shared<auth::AccountClient>(client_options, auth::daemon_endpoint_id(state));
        options.hooks.log = [](std::string_view) {};
        options.hooks.show_sign_out_error = [](std::string_view) {};
        services = auth::AccountServices::create(std::move(options));
        auth::register_account_services(kit, services);
    }

    // Sends on another thread while this one, the kit's main thread, carries out window requests.
    Reply pumped(const Call& c) {
        auto answer = std::async(std::launch::async, [&] { return call(c); });
        kit.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 20s);
        return answer.get();
    }

    void sign_in() {
        uid = service->add_user("ada@example.com", "Ada");
        token = service->issue_session(uid);
        state->account.with_state([&](auth::AccountState& s) {
            s.token = token;
            s.user = auth::AccountUser{"ada@example.com", uid, "Ada"};
        });
        state->account.notify_changed();
    }

    std::unique_ptr<fixtures::AccountService> service;
    std::shared_ptr<auth::testing::FakeKeychain> keychain = std::make_shared<auth::testing::FakeKeychain>();
    std::shared_ptr<auth::AccountServices> services;
    std::string uid, token;
};

// The built-in session view follows the account state; the login action opens the sign-in window.
TEST_F(AccountRoutesTest, BuiltinSessionAndLoginAction) {
    state->account.with_state([](auth::AccountState& s) { s.restoring = true; });
    Reply before = pumped({.target = "/built-in/v1/account/session"});
    ASSERT_EQ(before.status, 200);
    EXPECT_EQ(before.header("cache-control"), "no-store");
    EXPECT_EQ(before.body, Json({{"desktop", true}, {"open", false}, {"ready", false},
                                 {"sessionKey", auth::instance_id() + ":0"}, {"user", nullptr}})
                               .dump());

    state->account.with_state([](auth::AccountState& s) { s.restoring = false; });
    sign_in();
    Reply login = pumped({.method = "POST", .target = "/built-in/v1/account/request", .body = R"({"action":"login"})"});
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.body, R"({"status":202})");
    EXPECT_TRUE(kit.has_window("login"));

    Reply after = pumped({.target = "/built-in/v1/account/session"});
    EXPECT_EQ(after.json(), Json({{"desktop", true}, {"open", true}, {"ready", true},
                                  {"sessionKey", auth::instance_id() + ":1"},
                                  {"user", {{"email", "ada@example.com"}, {"id", uid}, {"name", "Ada"}}}}));
    // The token is never shown.
    EXPECT_EQ(after.body.find(token), std::string::npos);

    kit.fail_next("open", "login", "no display");
    kit.pump_until([&] { return false; }, 10ms);
    ASSERT_TRUE(kit.close_window("login"));
    kit.pump_until([&] { return !kit.has_window("login"); }, 5s);
    Reply failed = pumped({.method = "POST", .target = "/built-in/v1/account/request", .body = R"({"action":"login"})"});
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.body, "");
}

// Account requests reach the account service with the desktop's session; refusals come back as 200
// answers, an unreachable service as 502.
TEST_F(AccountRoutesTest, AccountRequestsAgainstTheService) {
    sign_in();
    const std::string key = auth::instance_id() + ":1";
    Reply listed = post("/built-in/v1/account/request", Json{{"sessionKey", key}, {"path", "/endpoints"}}.dump());
    ASSERT_EQ(listed.status, 200) << listed.body;
    EXPECT_EQ(listed.header("cache-control"), "no-store");
    EXPECT_EQ(listed.json()["status"], 200);
    EXPECT_TRUE(listed.json()["body"].contains("endpoints")) << listed.body;

    Reply stale = post("/built-in/v1/account/request", Json{{"sessionKey", "old:0"}, {"path", "/endpoints"}}.dump());
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.json()["status"], 401);

    service.reset();
    Reply down = post("/built-in/v1/account/request", Json{{"sessionKey", key}, {"path", "/endpoints"}}.dump());
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, R"({"error":"account_unavailable"})");

    // The body is read before the guard; the guard before everything else.
    Reply not_json = call({.method = "POST", .target = "/built-in/v1/account/request", .body = "{", .token = std::nullopt});
    EXPECT_EQ(not_json.status, 400);
    expect_error(call({.method = "POST", .target = "/built-in/v1/account/request", .body = R"({"action":"login"})",
                       .token = std::nullopt}),
                 403, "management endpoints require the local control token from runtime.json");
    EXPECT_FALSE(kit.has_window("login"));
}

// The two gateway routes served as the daemon's gateway serves them, on a loopback server of their own.
TEST_F(AccountRoutesTest, GatewayRoutes) {
    auto gateway_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto router = auth::sign_in_routes(kit, [gateway_port] { return gateway_port->load(); });
    auto gateway = support::http::Server::bind(io.get_executor(), "127.0.0.1", 0, std::move(router));
    ASSERT_TRUE(gateway);
    // The serving task shares the server, which outlives this test's body until the io threads end.
    auto serve = [](std::shared_ptr<support::http::Server> server) -> boost::asio::awaitable<void> {
        (void)co_await server->serve();
    };
    boost::asio::co_spawn(io, serve(*gateway), [](std::exception_ptr) {});
    const std::uint16_t gport = (*gateway)->port();
    const std::string host = "127.0.0.1:" + std::to_string(gport);
    auto send = [&](const std::string& method, const std::string& path, const std::string& headers) {
        auto answer = std::async(std::launch::async, [&] {
            return send_raw(gport, method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
        });
        kit.pump_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 20s);
        return answer.get();
    };

    // Until the daemon host knows its port, nothing passes.
    EXPECT_EQ(send("GET", "/auth/session", "Host: " + host + "\r\n").status, 403);
    gateway_port->store(gport);

    Reply session = send("GET", "/auth/session", "Host: " + host + "\r\n");
    ASSERT_EQ(session.status, 200);
    EXPECT_EQ(session.header("cache-control"), "no-store");
    EXPECT_EQ(session.body, R"({"desktop":true,"open":false,"ready":true,"revision":0,"user":null})");
    const std::string origin = "Origin: http://" + host + "\r\n";
    for (const std::string& refused : {"Host: " + host + "\r\nOrigin: http://127.0.0.1:1\r\n",
                                       "Host: " + host + "\r\nx-tolvane-endpoint-id: p\r\n",
                                       "Host: rebind.example:" + std::to_string(gport) + "\r\n"}) {
        SCOPED_TRACE(refused);
        Reply r = send("GET", "/auth/session", refused);
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, "");
    }

    EXPECT_EQ(send("POST", "/auth/login", "Host: " + host + "\r\n" + origin).status, 403);
    EXPECT_EQ(send("POST", "/auth/login", "Host: " + host + "\r\n" + origin + "x-tolvane-client: cli\r\n").status, 403);
    EXPECT_FALSE(kit.has_window("login"));
    Reply login = send("POST", "/auth/login", "Host: " + host + "\r\n" + origin + "x-tolvane-client: cli-ui\r\n");
    EXPECT_EQ(login.status, 202);
    EXPECT_EQ(login.body, R"({"ok":true})");
    EXPECT_TRUE(kit.has_window("login"));
    // Again while open: focused, same answer; the session shows the window.
    EXPECT_EQ(send("POST", "/auth/login", "Host: " + host + "\r\n" + origin + "x-tolvane-client: cli-ui\r\n").status, 202);
    // A minimised sign-in window comes back.
    kit.user_minimizes("login");
    EXPECT_EQ(send("POST", "/auth/login", "Host: " + host + "\r\n" + origin + "x-tolvane-client: cli-ui\r\n").status, 202);
    EXPECT_FALSE(kit.window_state("login")->minimized);
    sign_in();
    Reply open = send("GET", "/auth/session", "Host: " + host + "\r\n" + origin);
    EXPECT_EQ(open.json()["open"], true);
    EXPECT_EQ(open.json()["revision"], 1);
    EXPECT_EQ(open.json()["user"]["id"], uid);
    (*gateway)->shutdown();
}

// The sign-in routes share the daemon's loop with peer streams. While the main thread is busy (the
// test thread, the kit's main thread, does not pump), a session or login request waits for it without
// holding the loop: a peer's request on the same single-threaded loop is answered meanwhile.
TEST_F(AccountRoutesTest, BusyMainThreadDelaysOnlyTheSignInAnswers) {
    asio::io_context loop;
    std::atomic<std::uint16_t> gport{0};
    auto router = auth::sign_in_routes(kit, [&gport] { return gport.load(); });
    router.get("/peer", [](support::http::Request&) -> boost::asio::awaitable<support::http::Response> {
        co_return support::http::Response::text(200, "peer answer");
    });
    auto gateway = support::http::Server::bind(loop.get_executor(), "127.0.0.1", 0, std::move(router));
    ASSERT_TRUE(gateway);
    gport = (*gateway)->port();
    auto serve = [](std::shared_ptr<support::http::Server> server) -> boost::asio::awaitable<void> {
        (void)co_await server->serve();
    };
    boost::asio::co_spawn(loop, serve(*gateway), [](std::exception_ptr) {});
    std::thread loop_thread([&loop] { loop.run(); });

    const std::string host = "Host: 127.0.0.1:" + std::to_string(gport.load()) + "\r\n";
    const std::string page = host + "Origin: http://127.0.0.1:" + std::to_string(gport.load()) + "\r\n";
    auto request = [&](const std::string& method, const std::string& path, const std::string& headers) {
        return std::async(std::launch::async, [&, method, path, headers] {
            return send_raw(gport, method + " " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n");
        });
    };
    auto session = request("GET", "/auth/session", host);
    auto login = request("POST", "/auth/login", page + "x-tolvane-client: cli-ui\r\n");
    // Both reach their handlers and wait for the main thread.
    std::this_thread::sleep_for(300ms);
    auto peer = request("GET", "/peer", host);
    EXPECT_EQ(peer.wait_for(5s), std::future_status::ready) << "the peer request waited for the main thread";
    EXPECT_EQ(session.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);

    // The main thread frees up: the waiting answers follow.
    auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(kit.pump_until([&] { return ready(peer) && ready(session) && ready(login); }, 20s));
    EXPECT_EQ(peer.get().body, "peer answer");
    EXPECT_EQ(session.get().status, 200);
    EXPECT_EQ(login.get().status, 202);
    EXPECT_TRUE(kit.has_window("login"));

    (*gateway)->shutdown();
    loop_thread.join();
}

}  // namespace
}  // namespace tolvane::api::testing

// The daemon and peer routes over the real server, relayed to fake daemons on loopback, and the daemon
// restart through a daemon host whose start brings up a new fake daemon.
#include "api_fixture.hpp"

#include "src/api/daemon_routes.hpp"
#include "src/daemon_host/daemon_host.hpp"
#include "src/runtime_file/runtime_file.hpp"

#include <deque>

namespace tolvane::api::testing {
namespace {

using daemon_client::testing::FakeDaemon;

const std::string endpoint_a = std::string(64, 'a');
const std::string endpoint_b = std::string(64, 'b');

TEST(EndpointLabel, Normalisation) {
    struct Case {
        std::string input;
        std::string result;
    };
    const std::string invalid = "invalid endpoint label";
    // The table pins both ends of the length range: 8 and 128 characters pass, 7 and 129 fail.
    // Trimming comes before the length check, so eight blanks are refused although the raw text is
    // long enough. The last row shows that trimming also covers U+00A0 and U+3000, while the
    // non-ASCII letter inside a label is refused.
    const Case cases[] = {
        {"  AbCdEf12  ", "abcdef12"},
        {"abcdefgh", "abcdefgh"},
        {"a.b_c-d9", "a.b_c-d9"},
        {std::string(128, 'Z'), std::string(128, 'z')},
        {"abcdefg", invalid},
        {std::string(129, 'a'), invalid},
        {"        ", invalid},
        {"abcd:efgh", invalid},
        {"abcd efgh", invalid},
        {"abcdéfgh", invalid},
        {"abcd/efgh", invalid},
        {"\u00a0abcdefgh\u3000", "abcdefgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        auto label = normalize_endpoint_label(c.input);
        // One comparison serves both outcomes. An accepted label cannot pass for the refusal text,
        // because that text contains blanks and a label with an inner blank is refused.
        EXPECT_EQ(label ? *label : label.error(), c.result);
    }
}

class DaemonRoutesTest : public ApiTest {
protected:
    // Constructed with the fixture but unknown to the API until a test calls install_daemon, which
    // lets a test check the "not ready" answers first.
    FakeDaemon daemon;
};

// The three relays pass the daemon's answer through; failures of the daemon become 400 messages.
TEST_F(DaemonRoutesTest, RelaysAndTheirFailures) {
    for (const char* target : {"/built-in/v1/daemon/health", "/built-in/v1/daemon/status", "/built-in/v1/daemon/peers",
                               "/built-in/v1/peers", "/built-in/v1/peers/abcdefgh"}) {
        SCOPED_TRACE(target);
        // The target ending in the label is the one sent as PUT; the other four go out as GET.
        expect_error(call({.method = std::string(target).ends_with("abcdefgh") ? "PUT" : "GET", .target = target}),
                     400, "daemon is not ready");
    }
    // A missing daemon is reported before a bad label.
    expect_error(call({.method = "DELETE", .target = "/built-in/v1/peers/short"}), 400, "daemon is not ready");
    install_daemon(daemon, endpoint_a);
    struct Case {
        std::string target;
        FakeDaemon::Reply reply;
        // What the API answers, which differs from the daemon's own status in reply: a daemon 404
        // or 500 both become 400 here, with the original number kept in the error text.
        int status;
        std::string body;
    };
    // An empty 200 body is relayed as null and a text that is not JSON is wrapped under "raw". For
    // failures the daemon's "error" member gives the message, with a fixed text when it is
    // missing; "message" is not passed on.
    const Case cases[] = {
        {"/built-in/v1/daemon/health", {200, R"({"endpointId":"x","ok":true,"version":"0.1.4"})"}, 200,
         R"({"daemon":{"endpointId":"x","ok":true,"version":"0.1.4"},"ok":true})"},
        {"/built-in/v1/daemon/status", {200, ""}, 200, R"({"daemon":null,"ok":true})"},
        {"/built-in/v1/daemon/peers", {200, "peers!", "text/plain"}, 200, R"({"daemon":{"raw":"peers!"},"ok":true})"},
        {"/built-in/v1/daemon/status", {404, R"({"error":"peer_not_found","message":"m"})"}, 400,
         R"j({"error":"peer_not_found (HTTP 404)","ok":false})j"},
        {"/built-in/v1/daemon/status", {500, R"({"message":"m"})"}, 400,
         R"j({"error":"daemon API returned an error (HTTP 500)","ok":false})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        // The reply has to be in place before the request that consumes it.
        daemon.script(c.reply);
        Reply r = get(c.target);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(daemon.seen().back().target, c.target);
        // The relay authenticates with the daemon's control token.
        EXPECT_EQ(daemon.seen().back().authorization, "Bearer " + daemon_token);
    }
    // The fake stops but its handle stays installed, so the request gets past the readiness check
    // and fails on the way to the daemon. That gives a different message from the empty slot
    // above.
    daemon.stop();
    Reply gone = get("/built-in/v1/daemon/health");
    EXPECT_EQ(gone.status, 400);
    EXPECT_TRUE(gone.json()["error"].get<std::string>().starts_with("daemon API request failed: ")) << gone.body;
}

// Peer routes: the label reaches the daemon trimmed and lower-cased; answers get their defaults.
TEST_F(DaemonRoutesTest, PeerRoutesShapeTheDaemonAnswers) {
    install_daemon(daemon, endpoint_a);
    struct Case {
        std::string method, target;
        FakeDaemon::Reply reply;
        // The path as the daemon receives it, after decoding, trimming and lower-casing:
        // %20ABCDEF12%20 arrives as abcdef12.
        std::string daemon_target;
        std::string body;
    };
    // Missing members get defaults: "peers" becomes an empty list, "endpointId" null and "removed"
    // false. The "[1]" manifest is valid JSON but not an object, so its answer consists of
    // defaults alone.
    const Case cases[] = {
        {"GET", "/built-in/v1/peers", {200, R"({"peers":[{"endpointId":"p"}]})"}, "/built-in/v1/daemon/peers",
         R"({"ok":true,"peers":[{"endpointId":"p"}]})"},
        {"GET", "/built-in/v1/peers", {200, R"({"other":1})"}, "/built-in/v1/daemon/peers", R"({"ok":true,"peers":[]})"},
        {"PUT", "/built-in/v1/peers/%20ABCDEF12%20", {200, R"({"endpointId":"abcdef12ff","ok":true})"},
         "/built-in/v1/daemon/peers/abcdef12", R"({"endpointId":"abcdef12ff","ok":true})"},
        {"PUT", "/built-in/v1/peers/abcdef12", {200, ""}, "/built-in/v1/daemon/peers/abcdef12",
         R"({"endpointId":null,"ok":true})"},
        {"DELETE", "/built-in/v1/peers/abcdef12", {200, R"({"endpointId":"e"})"}, "/built-in/v1/daemon/peers/abcdef12",
         R"({"endpointId":"e","ok":true,"removed":false})"},
        {"DELETE", "/built-in/v1/peers/abcdef12", {200, R"({"endpointId":"e","removed":true})"},
         "/built-in/v1/daemon/peers/abcdef12", R"({"endpointId":"e","ok":true,"removed":true})"},
        {"GET", "/built-in/v1/peers/abcdef12/manifest", {200, "[1]"}, "/built-in/v1/daemon/peers/abcdef12/manifest",
         R"({"endpointId":null,"error":null,"ok":true,"online":false,"workspaces":[]})"},
        {"GET", "/built-in/v1/peers/abcdef12/manifest",
         {200, R"({"endpointId":"e","ok":true,"online":true,"workspaces":[{"workhash":"00"}]})"},
         "/built-in/v1/daemon/peers/abcdef12/manifest",
         R"({"endpointId":"e","error":null,"ok":true,"online":true,"workspaces":[{"workhash":"00"}]})"},
        {"PUT", "/built-in/v1/peers/abcdef12", {400, R"({"error":"own_endpoint","message":"m"})"},
         "/built-in/v1/daemon/peers/abcdef12", R"j({"error":"own_endpoint (HTTP 400)","ok":false})j"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        daemon.script(c.reply);
        Reply r = call({.method = c.method, .target = c.target});
        // Bodies are compared as text, so the order of the keys counts too.
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(daemon.seen().back().method, c.method);
        EXPECT_EQ(daemon.seen().back().target, c.daemon_target);
        EXPECT_EQ(daemon.seen().back().body, "");
    }
    // Remembered so that the check after the loop can show that refused labels caused no daemon
    // request.
    const std::size_t sent = daemon.seen().size();
    // The third label decodes to "abcd efgh", nine characters and long enough, but its blank is
    // inside, where trimming does not reach.
    for (const char* label : {"abcdefg", "abcd:efgh", "abcd%20efgh"}) {
        SCOPED_TRACE(label);
        expect_error(call({.method = "PUT", .target = std::string("/built-in/v1/peers/") + label}), 400,
                     "invalid endpoint label");
    }
    EXPECT_EQ(daemon.seen().size(), sent);
}

// The daemon host with a run function that brings up a fake daemon as its control API: it leaves its
// control token in the daemon folder, reports ready with a fresh endpoint id, and serves until its stop
// signal. Starts can be made to fail. After a restart the host runs what the set-up step registers.
class RestartTest : public DaemonRoutesTest {
protected:
    // Shared between the test and the daemon runs, so its members are accessed under the mutex. A
    // shared_ptr holds it, which keeps it alive for a run that outlasts the fixture.
    struct Runs {
        std::mutex mutex;
        // Held by pointer so that a daemon's address survives growth of the vector; run_fake and
        // daemon_no use daemons after releasing the lock. Entries are not removed, so an index
        // keeps naming the same start.
        std::vector<std::unique_ptr<FakeDaemon>> daemons;
        int fail_next = 0;
        int stopped = 0;
    };

    RestartTest() {
        // The after-restart step below looks up the ServiceHost in the kit, so it must be
        // registered.
        register_service_host();
        daemon_host::HostSettings settings;
        settings.ready_timeout = 5s;
        settings.join_timeout = 5s;
        // The lambda is no coroutine itself; it hands its shared_ptr by value to run_fake, whose
        // frame then owns a copy. The run therefore depends neither on the lambda's captures nor
        // on the fixture.
        settings.run = [runs = runs](daemon_host::DaemonOptions options, daemon_host::ReadySender ready,
                                     support::http::Router) -> asio::awaitable<support::Expected<void, std::string>> {
            return run_fake(runs, std::move(options), std::move(ready));
        };
        daemon_host::register_host_settings(kit, settings);
        daemon_host::register_after_restart(kit, [](desktop_kit::Kit& k) {
            runtime_file::write_runtime_file(k);
            k.state<services::ServiceHost>().sync_routes();
        });
    }

    static asio::awaitable<support::Expected<void, std::string>> run_fake(std::shared_ptr<Runs> runs,
                                                                          daemon_host::DaemonOptions options,
                                                                          daemon_host::ReadySender ready) {
        FakeDaemon* daemon = nullptr;
        std::size_t n = 0;
        {
            // The lock lives in its own block so that it is released before the co_await below.
            // Held across that wait, it would block daemon_no and later starts.
            std::lock_guard lock(runs->mutex);
            // A failed start returns before a daemon is added, so it uses up no number.
            if (runs->fail_next > 0) {
                --runs->fail_next;
                co_return support::unexpected(std::string("bind gateway: address in use"));
            }
            runs->daemons.push_back(std::make_unique<FakeDaemon>());
            daemon = runs->daemons.back().get();
            // Counts from 1 and shapes the ready report: the second start gives an id of 64 times
            // 'c' ('a' + 2) and gateway port 26002.
            n = runs->daemons.size();
        }
        // Owner-only, as a daemon leaves it; the host refuses any other.
        const auto token_file = *options.daemon_dir / "control-token";
        // Written before ready is sent, so the token is there once the host learns of the daemon.
        // The trailing newline must not end up in the bearer header, which the restart test
        // checks.
        shell_testing::write_file(token_file, daemon_token + "\n");
        std::filesystem::permissions(token_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        (void)ready.send(app_state::DaemonReady{std::string(64, static_cast<char>('a' + n)), daemon->port(),
                                                static_cast<std::uint16_t>(26000 + n)});
        auto stop = *options.stop_watch;
        // The current value is tested before waiting, so a stop signalled earlier is not missed. A
        // false result from changed() ends the run as well.
        while (!stop.get()) {
            if (!co_await stop.changed()) break;
        }
        std::lock_guard lock(runs->mutex);
        ++runs->stopped;
        co_return support::Expected<void, std::string>{};
    }

    Json runtime_file() { return Json::parse(shell_testing::read_file(home.data_dir() / "runtime.json")); }
    // Counts from 0, so daemon_no(1) is the second successful start. A missing index throws
    // through at().
    FakeDaemon& daemon_no(std::size_t i) {
        std::lock_guard lock(runs->mutex);
        return *runs->daemons.at(i);
    }

    // This initialiser runs before the constructor body, so the lambda there captures a live
    // object.
    std::shared_ptr<Runs> runs = std::make_shared<Runs>();
};

// A restart through the API: the old daemon stops, the new one reports ready and is stored, and the
// runtime file and the new daemon's route list follow it; a failed start leaves no daemon until a later
// restart succeeds.
TEST_F(RestartTest, RestartReplacesTheDaemonAndFollowsItEverywhere) {
    // The first daemon comes from a restart with an empty slot.
    ASSERT_EQ(call({.method = "POST", .target = "/built-in/v1/daemon/restart"}).status, 200);
    Reply restarted = call({.method = "POST", .target = "/built-in/v1/daemon/restart"});
    ASSERT_EQ(restarted.status, 200) << restarted.body;
    const std::string second_id(64, 'c');
    const Json summary = {{"apiUrl", "http://127.0.0.1:" + std::to_string(daemon_no(1).port())},
                          {"endpointId", second_id},
                          {"gatewayUrl", "http://127.0.0.1:26002"}};
    EXPECT_EQ(restarted.json(), Json({{"daemon", summary}, {"ok", true}}));
    {
        std::lock_guard lock(runs->mutex);
        // The first restart found an empty slot and stopped nothing, so the one stopped run is the
        // first daemon's, finished before the answer came back.
        EXPECT_EQ(runs->stopped, 1);
    }
    EXPECT_EQ(runtime_file()["daemon"], summary);
    // The new daemon got the route list, with the control token it left.
    auto seen = daemon_no(1).seen();
    // Exactly one request: the route list is sent once per restart.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/built-in/v1/daemon/routes");
    EXPECT_EQ(seen[0].authorization, "Bearer " + daemon_token);
    auto logs = app_state::host_log_snapshot(*state);
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2], "[daemon] restarting embedded daemon…");
    EXPECT_EQ(logs.back(), "[daemon] embedded daemon restarted");

    // Released before the restart call, because run_fake takes the same mutex and the request
    // would otherwise hang.
    runs->mutex.lock();
    runs->fail_next = 1;
    runs->mutex.unlock();
    expect_error(call({.method = "POST", .target = "/built-in/v1/daemon/restart"}), 400,
                 "daemon exited during startup: bind gateway: address in use");
    EXPECT_FALSE(app_state::daemon_ready(*state));
    expect_error(get("/built-in/v1/daemon/health"), 400, "daemon is not ready");
    // The after-restart step does not run for a failed start, so the file still describes the
    // second daemon although the slot is empty.
    EXPECT_EQ(runtime_file()["daemon"], summary);

    ASSERT_EQ(call({.method = "POST", .target = "/built-in/v1/daemon/restart"}).status, 200);
    // The failed start took no number, so this is the third daemon: 'a' + 3 gives 'd', at index 2.
    EXPECT_EQ(app_state::daemon_ready(*state)->endpoint_id, std::string(64, 'd'));
    EXPECT_EQ(runtime_file()["daemon"]["endpointId"], std::string(64, 'd'));
    daemon_no(2).script({200, R"({"ok":true})"});
    EXPECT_EQ(get("/built-in/v1/daemon/health").body, R"({"daemon":{"ok":true},"ok":true})");

    // The last daemon is still running. Its handle is moved out of the slot, leaving that empty,
    // so that the test can end the run itself.
    auto last = state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) { return std::exchange(slot, {}); });
    ASSERT_TRUE(last && last->stop);
    // The stop signal must come before the join, as the run waits for it and the join would
    // otherwise time out.
    last->stop->stop();
    EXPECT_TRUE(daemon_host::join_with_timeout(last->thread, 5s));
}

}  // namespace
}  // namespace tolvane::api::testing

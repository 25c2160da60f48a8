// Two endpoints on loopback: the client opens streams and writes raw HTTP/1.1 heads, the server's
// HttpHandler answers them; the daemon-wide stream cap refuses a stream once every place is taken.
#include "core/control/control.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/log/log.hpp"
#include "tests/core/control/null_engine.hpp"
#include "tests/core/stream_lifecycle/fixture.hpp"

#include <string>
#include <vector>

namespace tolvane::stream_lifecycle {
namespace {

using namespace test;

// The handler tests register this one route. Requests name it in full, while the expected manifest
// lists only its first ten characters, c0ffee00d1.
const std::string kRouteHash = "c0ffee00d1a2b3c4";

// Stands in for the engine behind control::App: it reports a chosen endpoint id, records the
// manifests it is given and completes the other setters at once.
class FakeEngine final : public control_test::NullEngine {
public:
    explicit FakeEngine(std::string id) : id_(std::move(id)) {}
    std::string endpoint_id_text() const override { return id_; }
    control::EventReceiver subscribe_events() override { return events_.subscribe(); }
    // Keeps the compact text of each manifest in call order, so a test can count the calls.
    net::awaitable<void> set_manifest(const support::json::Value& manifest) override {
        manifests.push_back(support::json::to_compact_string(manifest));
        co_return;
    }
    net::awaitable<void> set_local_routes(const std::vector<control::LocalRoute>&) override { co_return; }
    net::awaitable<void> set_identity(const std::optional<std::string>&) override { co_return; }

    std::vector<std::string> manifests;

private:
    std::string id_;
    // Only the sending half is kept; subscribe_events makes a new receiver from it for each
    // caller.
    control::EventSender events_ = support::async::broadcast<support::json::Value>(4).first;
};

// Builds the whole expected answer. Tests compare complete strings, so header order, spelling and
// the computed Content-Length all matter.
std::string text_answer(std::string_view status_line, std::string_view body) {
    return "HTTP/1.1 " + std::string(status_line) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

const std::string kForbiddenPrefix = text_answer(
    "403 Forbidden", "external taln requests must use /<endpointId>/<workdir>/**; /built-in is local-only");

// Spelled out because this answer has a charset and two more headers than text_answer writes. The
// 57 is the byte length of the last literal and must change with it.
const std::string kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 57\r\n"
    "Connection: close\r\nRetry-After: 1\r\nCache-Control: no-store\r\n\r\n"
    "the workspace host is serving too many concurrent streams";

// A server endpoint with HttpHandler over `app`, and a client connection to it.
struct Peers {
    taln::endpoint::Endpoint server;
    taln::endpoint::Endpoint client;
    taln::protocol::Router router;
    taln::endpoint::Connection conn;
};

// Binds the server first, since its id becomes the fake engine's id, then installs the app and the
// handler before the client dials. The app, and on request the engine, go out through parameters
// so that a test can inspect them; both references must stay valid until the coroutine ends.
net::awaitable<Peers> connect_peers(std::size_t max_streams, std::shared_ptr<control::App>& app,
                                    std::shared_ptr<FakeEngine>* engine_out = nullptr,
                                    support::async::Clock clock = support::async::Clock::system()) {
    auto server = co_await bind_local(1, alpns(std::string(tolvane::shared::kPeerAlpn)));
    auto engine = std::make_shared<FakeEngine>(server.id().to_string());
    if (engine_out != nullptr) *engine_out = engine;
    app = std::make_shared<control::App>(engine, max_streams);
    // The route makes kRouteHash a known workdir. No test here expects an answer from the target
    // address.
    app->routes().push_back({kRouteHash, "http://127.0.0.1:1", std::nullopt, std::nullopt});
    // The handler shares the app with the test, so later changes to its state reach it. The clock
    // is the system's unless a test passes a virtual one.
    auto router = taln::protocol::RouterBuilder(server)
                      .accept(std::string(tolvane::shared::kPeerAlpn), std::make_shared<HttpHandler>(app, clock))
                      .spawn();
    auto client = co_await bind_local(2);
    auto conn = co_await dial(client, server, std::string(tolvane::shared::kPeerAlpn));
    co_return Peers{server, client, std::move(router), std::move(conn)};
}

TEST(HttpHandler, AnswersHeadsByThePathRules) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        std::shared_ptr<control::App> app;
        auto peers = co_await connect_peers(8, app);
        const std::string id = peers.server.id().to_string();
        const std::string upgrade = "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n";
        // The longest head that is still accepted: its blank line completes at byte 65,537.
        std::string long_head = "GET /" + std::string(65537 - 18, 'a') + " HTTP/1.1\r\n\r\n";
        // The fixed text around the filler is 18 bytes: 5 for "GET /" and 13 for " HTTP/1.1" with
        // its two line ends. That leaves 65,519 letters.
        EXPECT_EQ(long_head.size(), 65537u);
        struct Case {
            std::string name, request, answer;
        };
        // Each row pins one rule. Eight characters of the id are enough to name this host, and the
        // slash inside the query does not count as path. The 70,005 bytes without a blank line get
        // 431, whereas the 65,537-byte head is complete and fails only on its first segment. An
        // empty answer means that the stream ends with no response bytes.
        const std::vector<Case> cases = {
            {"root", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", kForbiddenPrefix},
            {"built-in", "GET /built-in/v1/daemon/status HTTP/1.1\r\n\r\n", kForbiddenPrefix},
            {"route miss, query ignored", "GET /" + id.substr(0, 8) + "/dead/x?q=/a HTTP/1.1\r\n\r\n",
             text_answer("404 Not Found", "workdir not found: dead")},
            {"other host", "POST /ffffffff/" + kRouteHash + "/x HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             text_answer("404 Not Found", "endpointId prefix does not belong to this host")},
            {"upgrade refused", "GET /" + id + "/" + kRouteHash + "/%2e%2e/ws HTTP/1.1\r\n" + upgrade + "\r\n",
             text_answer("400 Bad Request", "path contains an invalid segment")},
            {"upper-case exchange path goes through the rules", "GET /.TOLVANE/addr HTTP/1.1\r\n\r\n",
             text_answer("404 Not Found", "endpointId prefix does not belong to this host")},
            {"head over the limit", "GET /" + std::string(70000, 'a'),
             text_answer("431 Request Header Fields Too Large", "request header too large")},
            {"blank line in the read past the limit", long_head,
             text_answer("404 Not Found", "endpointId prefix does not belong to this host")},
            {"peer finishes before the blank line", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
            {"nothing at all", "", ""},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(co_await round_trip(peers.conn, c.request), c.answer) << c.name;
        }

        // A stopped service refuses proxied requests before their path is looked at; upgrades still get
        // the path rules' answer.
        app->service().store(false);
        // The id and the route are both valid here, so the 503 can only come from the stopped
        // service.
        EXPECT_EQ(co_await round_trip(peers.conn, "GET /" + id + "/" + kRouteHash + "/ HTTP/1.1\r\n\r\n"),
                  text_answer("503 Service Unavailable", "service stopped"));
        // The first segment "ws" has two characters, fewer than the eight required, so the upgrade
        // gets the path rules' 404 instead of the 503.
        EXPECT_EQ(co_await round_trip(peers.conn, "GET /ws HTTP/1.1\r\n" + upgrade + "\r\n"),
                  text_answer("404 Not Found", "endpointId prefix must be at least 8 characters"));

        co_await peers.client.close();
        co_await peers.router.shutdown();
    }());
}

// Each accepted connection is announced with its path summary and gets the engine's path watcher.
TEST(HttpHandler, AnnouncesAnAcceptedConnectionAndWatchesItsPaths) {
    // The capture starts before any connection exists, because the announcement is logged while
    // the peers connect.
    support::log::Capture cap("tolvane_daemon::diag=info");
    Harness h;
    // Declared outside the coroutine because the log checks run after it has finished.
    std::string client;
    h.run([&]() -> net::awaitable<void> {
        std::shared_ptr<control::App> app;
        auto peers = co_await connect_peers(8, app);
        client = peers.client.id().to_string().substr(0, 16);
        EXPECT_EQ(co_await round_trip(peers.conn, "GET / HTTP/1.1\r\n\r\n"), kForbiddenPrefix);
        // The watcher logs independently of the answer just read, so this polls for at most 400
        // times 5 ms, about two seconds. If the entry never comes, the check after the run reports
        // it.
        for (int i = 0; i < 400 && !cap.find("connection paths changed"); ++i) {
            co_await support::async::sleep(support::async::Clock::system(), 5ms);
        }
        co_await peers.client.close();
        co_await peers.router.shutdown();
    }());
    auto announced = cap.find("inbound peer connection");
    // ASSERT macros return from the function, which a coroutine does not allow. That is why the
    // fatal checks stand here, after the run.
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->field("peer"), client);
    EXPECT_FALSE(announced->field("paths").value_or("").empty()) << "the announcement carries the path summary";
    auto watched = cap.find("connection paths changed");
    ASSERT_TRUE(watched) << "no path watcher for the accepted connection";
    EXPECT_EQ(watched->field("peer"), client);
    // Only the start of the text is compared, since the port differs between runs.
    EXPECT_TRUE(watched->field("paths").value_or("").starts_with("ip:127.0.0.1:")) << watched->field("paths").value_or("");
}

TEST(HttpHandler, AnswersTheManifestItself) {
    Harness h;
    // Held out here so that the recorded manifests can still be read once the app and the peers
    // are gone.
    std::shared_ptr<FakeEngine> engine;
    h.run([&]() -> net::awaitable<void> {
        std::shared_ptr<control::App> app;
        auto peers = co_await connect_peers(8, app, &engine);
        const std::string id = peers.server.id().to_string();
        // The expected text fixes the order of the members as well as their values, because
        // answers are compared byte for byte.
        const std::string manifest =
            R"({"endpointId":")" + id + R"(","version":"0.1.4","workspaces":["c0ffee00d1"]})";
        // The length comes from the body passed in, so the HEAD row, which passes an empty one,
        // expects Content-Length: 0 and not the manifest's size.
        auto json_answer = [](std::string_view body) {
            return "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n" +
                   std::string(body);
        };
        struct Case {
            std::string request, answer;
        };
        // A trailing slash and a query still reach the manifest, but the name is case-sensitive:
        // "Manifest.json" is taken as an endpoint id prefix, long enough at 13 characters but not
        // this host's.
        const std::vector<Case> cases = {
            {"GET /manifest.json HTTP/1.1\r\n\r\n", json_answer(manifest)},
            {"GET /manifest.json/?x=1 HTTP/1.1\r\n\r\n", json_answer(manifest)},
            {"HEAD /manifest.json HTTP/1.1\r\n\r\n", json_answer("")},
            {"POST /manifest.json HTTP/1.1\r\n\r\n",
             "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
             "Connection: close\r\nCache-Control: no-store\r\n\r\nmethod not allowed"},
            {"GET /Manifest.json HTTP/1.1\r\n\r\n",
             text_answer("404 Not Found", "endpointId prefix does not belong to this host")},
        };
        for (const auto& c : cases) EXPECT_EQ(co_await round_trip(peers.conn, c.request), c.answer) << c.request;
        co_await peers.client.close();
        co_await peers.router.shutdown();
    }());
    // Two of the five requests are GETs of the manifest path; the refused POST and the differently
    // cased name store nothing either.
    EXPECT_EQ(engine->manifests.size(), 2u) << "each GET stores the manifest it answers, HEAD does not";
}

TEST(HttpHandler, RefusesAStreamPastTheCapAndServesOnceAPlaceFrees) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        std::shared_ptr<control::App> app;
        auto peers = co_await connect_peers(1, app);

        // The first stream holds the only place while its head is incomplete.
        auto first = co_await peers.conn.inner().async_open_bi();
        EXPECT_TRUE(first);
        // EXPECT only records the failure, so the coroutine has to leave by itself before it would
        // use a missing stream.
        if (!first) co_return;
        co_await write(first->first, "GET / HTTP/1.1\r\n");

        auto second = co_await peers.conn.inner().async_open_bi();
        EXPECT_TRUE(second);
        if (!second) co_return;
        co_await write(second->first, "GET / HTTP/1.1\r\n\r\n");
        (void)second->first.finish();
        // The second head is complete and would otherwise get the 403, so this answer shows that
        // the cap decided.
        EXPECT_EQ(co_await read_all(second->second), kBusy);
        // The refusal must not give back a place that the second stream never held.
        EXPECT_EQ(app->stream_limit().available_permits(), 0u);

        // Completing the first head gets its answer; the place it held serves the next stream.
        co_await write(first->first, "\r\n");
        (void)first->first.finish();
        EXPECT_EQ(co_await read_all(first->second), kForbiddenPrefix);
        // With a cap of one, this gets the 403 only if the first stream has released its place.
        EXPECT_EQ(co_await round_trip(peers.conn, "GET / HTTP/1.1\r\n\r\n"), kForbiddenPrefix);
        EXPECT_EQ(app->stream_limit().available_permits(), 1u);

        // The cap counts the streams of every connection: a second peer finds the place taken.
        auto holding = co_await peers.conn.inner().async_open_bi();
        EXPECT_TRUE(holding);
        if (!holding) co_return;
        co_await write(holding->first, "GET / HTTP/1.1\r\n");
        // Streams of different connections have no order between them. Without this wait the
        // second peer could arrive first, take the place and be answered normally.
        while (app->stream_limit().available_permits() != 0) {
            co_await support::async::sleep(support::async::Clock::system(), 1ms);
        }
        auto other = co_await bind_local(3);
        auto other_conn = co_await dial(other, peers.server, std::string(tolvane::shared::kPeerAlpn));
        EXPECT_EQ(co_await round_trip(other_conn, "GET / HTTP/1.1\r\n\r\n"), kBusy);
        co_await other.close();

        co_await peers.client.close();
        co_await peers.router.shutdown();
    }());
}

// A peer that stops sending in the middle of its head holds its place for 30 s, then the stream ends
// unanswered and the place is free again.
TEST(HttpHandler, ASilentHeadHoldsItsPlaceForThirtySeconds) {
    Harness h;
    support::async::VirtualClock vc;
    h.run([&]() -> net::awaitable<void> {
        std::shared_ptr<control::App> app;
        // Only the handler runs on the virtual clock; the short sleeps in this test use real time
        // so that pending network work can proceed.
        auto peers = co_await connect_peers(1, app, nullptr, vc.clock());
        auto silent = co_await peers.conn.inner().async_open_bi();
        EXPECT_TRUE(silent);
        if (!silent) co_return;
        // The head stops in the middle of a word, so the handler has to read again. The loop that
        // follows waits until a timer is pending, as time jumped before that would not count
        // towards its limit.
        co_await write(silent->first, "GET / HT");
        while (vc.pending_timers() == 0) co_await support::async::sleep(support::async::Clock::system(), 1ms);
        // Each read of the head has its own 30 s. On a loaded machine the bytes above may reach the
        // handler only after the first jump, and the read that follows them counts from there: jump
        // again until the pending read's limit is the one that the jump brought within a second.
        do {
            // A read begun at 0 s has its deadline at 30 s, so one jump leaves 1 s and the loop
            // ends. A read begun after that jump has its deadline at 59 s, 30 s away, so a second
            // jump to 58 s is needed.
            vc.jump(29s);
            co_await support::async::sleep(support::async::Clock::system(), 50ms);
        } while (vc.next_deadline() && *vc.next_deadline() - vc.now() > 1s);
        EXPECT_EQ(app->stream_limit().available_permits(), 0u) << "still within the read limit";
        // Spends the last second and so brings the pending read to its deadline.
        vc.jump(1s);
        // read_all gives "<read failed>" when the read fails, so the empty text also shows that
        // the stream ended in an orderly way.
        EXPECT_EQ(co_await read_all(silent->second), "") << "ended without an answer";
        // The cap is one, so a place still held by the silent stream would turn this answer into
        // kBusy.
        EXPECT_EQ(co_await round_trip(peers.conn, "GET / HTTP/1.1\r\n\r\n"), kForbiddenPrefix);
        co_await peers.client.close();
        co_await peers.router.shutdown();
    }());
}

}  // namespace
}  // namespace tolvane::stream_lifecycle

// Peers' requests served from a real HTTP service on loopback, through two endpoints: the proxy (header
// rules, bodies streamed both ways, chunked answers, a service that is down or dies mid-answer, foreign
// redirects), the WebSocket tunnel (handshake, early bytes, echo both ways, close from either end, a peer
// that vanishes) and the address exchange answered with the engine's records.
#include "core/control/control.hpp"
#include "core/shared/exchange.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/async/task.hpp"
#include "support/http/server.hpp"
#include "tests/core/control/null_engine.hpp"
#include "tests/ci_gate.hpp"
#include "tests/core/stream_lifecycle/fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace tolvane::stream_lifecycle {
namespace {

using namespace test;
namespace http = support::http;

// Joins an HTTP service and two peer endpoints on loopback and checks what arrives at both ends of
// a request. Bench::start wires them up and publishes one route under kServiceHash; a test then
// sends raw HTTP text over the peer connection, and the handler resolves its path against that
// route. The service's fallback and upgrade handlers answer with a description of the request they
// received, so one answer shows both what the service saw and what the peer got back. Tests that
// need another target swap the route's base with set_base, while the path prefix stays the same.
const std::string kServiceHash = "5eed0a11beefcafe";

// Reports the id it was given and ignores manifest, route and identity updates. The tests put
// their route straight into the App's list, so nothing here has to keep or pass on routes.
class StubControlEngine final : public control_test::NullEngine {
public:
    explicit StubControlEngine(std::string id) : id_(std::move(id)) {}
    std::string endpoint_id_text() const override { return id_; }
    control::EventReceiver subscribe_events() override { return events_.subscribe(); }
    net::awaitable<void> set_manifest(const support::json::Value&) override { co_return; }
    net::awaitable<void> set_local_routes(const std::vector<control::LocalRoute>&) override { co_return; }
    net::awaitable<void> set_identity(const std::optional<std::string>&) override { co_return; }

private:
    std::string id_;
    // Only the sending half of the channel is kept; subscribe_events() makes a new receiver from
    // it for each caller.
    control::EventSender events_ = support::async::broadcast<support::json::Value>(4).first;
};

// A body that hands out one piece and then fails, as a service that dies mid-answer.
class DyingBody final : public http::BodySource {
public:
    // The first call gives "partial" and the next one an error. The empty optional that would mark
    // a regular end is never returned, so the service cannot complete the answer normally.
    net::awaitable<support::Expected<std::optional<std::string>, support::Error>> next() override {
        if (sent_) co_return support::unexpected(support::Error("service went away"));
        sent_ = true;
        co_return std::optional<std::string>("partial");
    }

private:
    bool sent_ = false;
};

// After a 101: first a line with what the service saw of the handshake, then every byte echoed until
// the tunnel ends its input; "bye" from the peer makes the service close first.
net::awaitable<void> echo_upgraded(http::PendingUpgrade pending, std::string seen) {
    auto raw = co_await pending.wait();
    if (!raw) co_return;
    (void)co_await raw->write_all(seen);
    std::vector<char> buf(16384);
    for (;;) {
        // An error and a read of zero bytes both end the loop. Zero is the end of input, which is
        // how a peer finishing its side of the tunnel shows up here.
        auto n = co_await raw->read_some(buf);
        if (!n || *n == 0) break;
        std::string_view got(buf.data(), *n);
        // This compares one whole read, not a substring, so "bye" has to arrive alone: "early"
        // followed by "bye" in a single read would be echoed instead.
        if (got == "bye") break;
        if (!co_await raw->write_all(got)) break;
    }
    raw->close();
}

// Puts the request line first, then one "name: value" line for each header, with names in the case
// received. Because each line ends in a newline, a check such as "content-length: 0\n" matches the
// full value and not just the start of a longer one.
std::string describe(const http::Request& req) {
    std::string out = std::string(req.method()) + " " + std::string(req.target()) + "\n";
    for (const auto& [name, value] : req.headers()) out += name + ": " + value + "\n";
    return out;
}

http::Router service_routes() {
    http::Router r;
    r.fallback([](http::Request& req) -> net::awaitable<http::Response> {
        co_return http::Response::text(200, describe(req));
    });
    r.post("/echo", [](http::Request& req) -> net::awaitable<http::Response> {
        http::Headers h;
        h.add("Content-Type", "application/octet-stream");
        // The request's body source becomes the answer's body source, so bytes can go back before
        // the upload has ended. Collecting the body here would defeat the streaming test.
        co_return http::Response::stream(200, std::move(h), req.take_body());
    });
    r.get("/chunked", [](http::Request&) -> net::awaitable<http::Response> {
        http::Headers h;
        h.add("X-Kept", "yes");
        // The value ends in two bytes above 0x7e, which gives the proxy a header it has to drop
        // while X-Kept next to it passes.
        h.add("X-Odd", "caf\xc3\xa9");
        co_return http::Response::stream(200, std::move(h), http::bytes_source(std::string(100000, 'c'), 4096));
    });
    r.get("/dies", [](http::Request&) -> net::awaitable<http::Response> {
        co_return http::Response::stream(200, {}, std::make_unique<DyingBody>());
    });
    r.get("/away", [](http::Request&) -> net::awaitable<http::Response> {
        http::Response res(302);
        // The target is a different address from the service's, so a proxy that followed the
        // redirect could not return this 302 with its Location intact.
        res.headers().add("Location", "http://127.0.0.2:9/elsewhere");
        co_return res;
    });
    r.get("/ws", [](http::Request& req) -> net::awaitable<http::Response> {
        auto ex = co_await net::this_coro::executor;
        // The echo runs as its own coroutine because it waits for the upgraded connection, which
        // exists only once the 101 below has been sent; awaiting it here would hold that answer
        // back. The description is built now, while the request is still alive.
        net::co_spawn(ex, echo_upgraded(req.take_upgrade(), describe(req)), net::detached);
        http::Response res(101);
        res.headers().add("Connection", "Upgrade");
        res.headers().add("Upgrade", "websocket");
        co_return res;
    });
    r.get("/ws-refused", [](http::Request& req) -> net::awaitable<http::Response> {
        // A connection taken for an upgrade and refused is closed after the answer; the tunnel relays
        // a refusal once the service has closed.
        (void)req.take_upgrade();
        co_return http::Response::text(400, "no sockets here");
    });
    return r;
}

// The service, the two peers, and the handler's App with one route to the service.
struct Bench {
    std::shared_ptr<http::Server> service;
    std::shared_ptr<control::App> app;
    std::optional<taln::endpoint::Endpoint> server;
    std::optional<taln::endpoint::Endpoint> client;
    std::optional<taln::protocol::Router> router;
    std::optional<taln::endpoint::Connection> conn;
    std::string prefix;  // "/<server id>/<hash>"

    // The order follows the dependencies. The service is bound first, on port 0, because the route
    // needs the port it was given; the server endpoint comes next because the App's engine reports
    // its id; and the route is in place before the client dials. max_streams is the number of
    // places that stream_limit() starts with, which the tunnel tests count.
    net::awaitable<void> start(std::size_t max_streams, HttpHandlerOptions options = {}) {
        auto ex = co_await net::this_coro::executor;
        service = *http::Server::bind(ex, "127.0.0.1", 0, service_routes());
        // The lambda captures nothing and takes the service as a parameter, so the detached
        // coroutine holds its own share of the server and does not depend on the closure, which is
        // destroyed at once.
        support::async::spawn(ex, [](std::shared_ptr<http::Server> s) -> net::awaitable<void> {
            (void)co_await s->serve();
        }(service)).detach();
        server = co_await bind_local(1, alpns(std::string(shared::kPeerAlpn)));
        app = std::make_shared<control::App>(std::make_shared<StubControlEngine>(server->id().to_string()),
                                             max_streams);
        // The base ends in a slash and forwarded paths begin with one, yet the service must see
        // "/q" and not "//q". Other tests set a base without the slash, so both forms are covered.
        set_base("http://127.0.0.1:" + std::to_string(service->port()) + "/");
        router = taln::protocol::RouterBuilder(*server)
                     .accept(std::string(shared::kPeerAlpn), std::make_shared<HttpHandler>(app, std::move(options)))
                     .spawn();
        client = co_await bind_local(2);
        conn = co_await dial(*client, *server, std::string(shared::kPeerAlpn));
        prefix = "/" + server->id().to_string() + "/" + kServiceHash;
    }
    // Replaces the whole list with one route under the same hash, so prefix keeps working while
    // the service behind it changes. The App must already exist.
    void set_base(std::string base) {
        app->routes().clear();
        app->routes().push_back({kServiceHash, std::move(base), std::nullopt, std::nullopt});
    }
    // Goes from the outside in: the peer leaves first, then the router stops serving, and the
    // service goes last so that it outlives whatever is still using it.
    net::awaitable<void> stop() {
        co_await client->close();
        co_await router->shutdown();
        service->shutdown();
    }
};

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Cuts at the first blank line, so blank lines inside a body are kept. An answer without a
// complete head gives an empty string, which makes the body checks fail rather than read out of
// range.
std::string body_of(const std::string& answer) {
    auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(LocalServiceProxy, ForwardsRequestsByTheHeaderRules) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Bench b;
        co_await b.start(8);
        // Subscribed before the request is sent, so that the event it causes cannot be published
        // while nobody is listening.
        auto events = b.app->subscribe_app_events();
        const std::string client_id = b.client->id().to_string();

        // One request with every kind of header: forged identities go, hop-by-hop names go, credentials
        // and the gateway's own identity headers pass.
        std::string answer = co_await round_trip(
            *b.conn, "GET " + b.prefix.substr(0, 1 + 8) + b.prefix.substr(65, 5) + "/some/page?x=1 HTTP/1.1\r\n"
                     "Host: tolvane.dev/taln/0\r\nX-Tolvane-Endpoint-Id: forged\r\nx-tolvane-daemon: 0\r\n"
                     "X-Tolvane-Workdir: forged\r\nConnection: keep-alive\r\nTE: trailers\r\nCookie: a=1\r\n"
                     "Authorization: Bearer t\r\nx-tolvane-identity: me\r\nx-tolvane-workspace-ticket: tk\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        const std::string seen = body_of(answer);
        EXPECT_TRUE(seen.starts_with("GET /some/page?x=1\n")) << seen;
        for (std::string_view part : {"Cookie: a=1\n", "Authorization: Bearer t\n", "x-tolvane-identity: me\n",
                                      "x-tolvane-workspace-ticket: tk\n", "x-tolvane-daemon: 1\n"}) {
            EXPECT_TRUE(has(seen, part)) << part << " in " << seen;
        }
        // The id comes from the connection, not from the request: the peer sent "forged" under
        // this name, and the service must see the id of the endpoint that dialed.
        EXPECT_TRUE(has(seen, "x-tolvane-endpoint-id: " + client_id + "\n")) << seen;
        // The service gets the hash prefix as the peer wrote it, not the full hash. The prefix
        // string is a slash, 64 id digits, a slash and the hash, so substr(0, 9) keeps the slash
        // and eight id digits, and substr(65, 5) yields "/5eed".
        EXPECT_TRUE(has(seen, "x-tolvane-workdir: 5eed\n")) << seen;
        // These are fragments of values, so they catch a forged header under whatever name or
        // letter case it might get through. "daemon: 0" shows that the peer's value was replaced
        // by 1 and not sent alongside it.
        for (std::string_view gone : {"forged", "daemon: 0", "keep-alive", "trailers"}) {
            EXPECT_FALSE(has(seen, gone)) << gone << " in " << seen;
        }
        auto event = co_await events.recv();
        EXPECT_TRUE(event.is_value());
        if (event.is_value()) {
            // The event carries the path as the service saw it, query included, without the id and
            // hash segments. The text is compared whole, so an added field would fail here.
            EXPECT_EQ(support::json::to_compact_string(event.value()),
                      R"({"path":"/some/page?x=1","status":200,"type":"proxy"})");
        }

        struct Case {
            std::string name, request;
            std::function<void(const std::string&)> check;
        };
        // The checks look at exact bytes where the detail matters: "GET /q\n" has its newline
        // directly after the path, which leaves no room for a stray question mark.
        const std::vector<Case> cases = {
            {"a bare ? is not forwarded", "GET " + b.prefix + "/q? HTTP/1.1\r\n\r\n",
             [](const std::string& a) { EXPECT_TRUE(body_of(a).starts_with("GET /q\n")) << a; }},
            {"GET with a zero length goes without a body but with the length",
             "GET " + b.prefix + "/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             [](const std::string& a) { EXPECT_TRUE(has(body_of(a), "content-length: 0\n")) << a; }},
            {"chunked answer: de-chunked, closed by the end of the stream",
             "GET " + b.prefix + "/chunked HTTP/1.1\r\n\r\n",
             [](const std::string& a) {
                 EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
                 auto head = a.substr(0, a.find("\r\n\r\n") + 4);
                 // The service wrote X-Kept, but the peer gets the name in lower case; Location in
                 // the redirect case below changes in the same way.
                 EXPECT_TRUE(has(head, "x-kept: yes\r\n")) << head;
                 EXPECT_TRUE(has(head, "Connection: close\r\n")) << head;
                 EXPECT_FALSE(has(head, "caf")) << "a value with bytes above 0x7e is left out";
                 // The first letter is left out so that both "Transfer-" and "transfer-" would be
                 // found.
                 EXPECT_FALSE(has(head, "ransfer-")) << head;
                 EXPECT_FALSE(has(head, "ontent-Length")) << head;
                 EXPECT_EQ(body_of(a), std::string(100000, 'c'));
             }},
            {"a service that dies mid-answer: the body stops there",
             "GET " + b.prefix + "/dies HTTP/1.1\r\n\r\n",
             [](const std::string& a) {
                 EXPECT_TRUE(a.starts_with("HTTP/1.1 200 OK\r\n")) << a;
                 // The status had already gone out when the service failed, so it stays 200. The
                 // peer gets the one piece that was sent and nothing after it, with no error text
                 // mixed into the body.
                 EXPECT_EQ(body_of(a), "partial");
             }},
            {"a redirect to another service goes back unfollowed", "GET " + b.prefix + "/away HTTP/1.1\r\n\r\n",
             [](const std::string& a) {
                 EXPECT_TRUE(a.starts_with("HTTP/1.1 302 Found\r\n")) << a;
                 EXPECT_TRUE(has(a, "location: http://127.0.0.2:9/elsewhere\r\n")) << a;
             }},
            {"a method that is no token", "GE(T " + b.prefix + "/ HTTP/1.1\r\n\r\n",
             [](const std::string& a) {
                 // A parenthesis is not allowed in an HTTP method name. The whole answer is
                 // compared, so this is the gateway's own refusal and not something the service
                 // said.
                 EXPECT_EQ(a, shared::http_response(400, "text/plain", "bad method", {}));
             }},
        };
        // The cases share one connection, so those after /dies also show that a broken answer
        // leaves it usable. SCOPED_TRACE names the case in failures raised inside its check.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.check(co_await round_trip(*b.conn, c.request));
        }

        // A service that is down: 502 with the client's reason, and no event.
        b.set_base("http://127.0.0.1:1");
        answer = co_await round_trip(*b.conn, "GET " + b.prefix + "/ HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
        EXPECT_TRUE(body_of(answer).starts_with("proxy error: ")) << answer;
        co_await b.stop();
    }());
}

// A large upload is echoed back while it is still being sent: both bodies stream, neither is gathered.
TEST(LocalServiceProxy, StreamsALargeBodyBothWays) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Bench b;
            co_await b.start(8);
            constexpr std::size_t kSize = 64u << 20;
            // The stream is opened by hand because sending and receiving have to overlap. A peer
            // that read nothing until it had sent all 64 MiB could stall once the flow-control
            // windows in both directions were full.
            auto s = co_await b.conn->inner().async_open_bi();
            EXPECT_TRUE(s);
            // The ASSERT macros contain a plain return, which a coroutine may not have, so
            // preconditions are written as an EXPECT followed by co_return.
            if (!s) co_return;
            co_await write(s->first, "POST " + b.prefix + "/echo HTTP/1.1\r\nContent-Length: " +
                                         std::to_string(kSize) + "\r\n\r\n");
            auto ex = co_await net::this_coro::executor;
            auto upload = support::async::spawn(
                ex, [](quic::asio::SendStream send) -> net::awaitable<void> {
                    std::string piece(1 << 16, '\0');
                    for (std::size_t off = 0; off < kSize; off += piece.size()) {
                        // Each byte depends on its offset in the whole upload: offset 300 gives
                        // 2100 % 251 = 92. The pattern repeats every 251 bytes, which does not
                        // divide the 65,536-byte piece, so a lost, repeated or swapped
                        // neighbouring piece shifts the pattern and is noticed.
                        for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((off + i) * 7 % 251);
                        auto r = co_await send.async_write_all(
                            std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
                        // A failed send ends the upload quietly; it shows up later as a body
                        // shorter than kSize.
                        if (!r) co_return;
                    }
                    (void)send.finish();
                }(std::move(s->first)));
            std::string head;
            std::size_t body = 0;
            bool exact = true;
            std::vector<std::uint8_t> buf(1 << 16);
            for (;;) {
                auto r = co_await s->second.async_read(buf);
                if (!r || r->end) break;
                std::size_t i = 0;
                // The end of the head can fall anywhere in a read. Bytes go to head until the
                // blank line is complete, and i then stays on the first body byte for the loop
                // below.
                if (head.find("\r\n\r\n") == std::string::npos) {
                    for (; i < r->bytes && head.find("\r\n\r\n") == std::string::npos; ++i) head += static_cast<char>(buf[i]);
                }
                for (; i < r->bytes; ++i, ++body) exact = exact && buf[i] == static_cast<std::uint8_t>(body * 7 % 251);
            }
            (void)co_await upload.join();
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
            // The count and the pattern need each other: exact stays true if no body arrives at
            // all, and the count alone would accept wrong bytes.
            EXPECT_EQ(body, kSize);
            EXPECT_TRUE(exact);
            co_await b.stop();
        }(),
        120s);
}

// Besides a valid handshake this carries forged identity headers and a name with a space in it,
// none of which may reach the service.
std::string upgrade_head(const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k==\r\n"
           "X-Tolvane-Endpoint-Id: forged\r\nx-tolvane-workdir: forged\r\nBad Name: x\r\n\r\n";
}

TEST(WebSocketTunnel, CarriesBytesBothWaysUntilEitherEnds) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Bench b;
        co_await b.start(2);
        const std::string client_id = b.client->id().to_string();

        // The handshake with early bytes behind it; the service's view of the handshake comes first, then
        // the echo of the early bytes, then 1,000 messages each way.
        auto s = co_await b.conn->inner().async_open_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        // Head and early bytes go out in one write, so the tunnel may read past the blank line and
        // must pass the surplus on once the service has agreed to upgrade.
        co_await write(s->first, upgrade_head(b.prefix + "/ws?room=1") + "early");
        std::string got;
        std::vector<std::uint8_t> buf(1 << 16);
        // Appends to got until the marker is in it, and returns false if the stream ends or fails
        // first. It never clears got, so callers do that before they wait for something new.
        auto read_until = [&](std::string_view marker) -> net::awaitable<bool> {
            while (!has(got, marker)) {
                auto r = co_await s->second.async_read(buf);
                if (!r || r->end) co_return false;
                got.append(reinterpret_cast<const char*>(buf.data()), r->bytes);
            }
            co_return true;
        };
        // The service writes its description before it echoes anything, so once "early" is back
        // the description is complete in got as well.
        EXPECT_TRUE(co_await read_until("early"));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
        const std::string seen = body_of(got);
        EXPECT_TRUE(seen.starts_with("GET /ws?room=1\n")) << seen;
        EXPECT_TRUE(has(seen, "Sec-WebSocket-Key: k==\n")) << seen;
        EXPECT_TRUE(has(seen, "x-tolvane-endpoint-id: " + client_id + "\n")) << seen;
        EXPECT_FALSE(has(seen, "forged")) << seen;
        EXPECT_FALSE(has(seen, "Bad Name")) << seen;
        for (int i = 0; i < 1000; ++i) {
            got.clear();
            // The semicolon closes the number, so "message 1;" cannot be found in "message 10;".
            // Each echo is awaited before the next message is sent, which leaves nothing unread
            // after the loop.
            const std::string msg = "message " + std::to_string(i) + ";";
            co_await write(s->first, msg);
            if (!co_await read_until(msg)) {
                ADD_FAILURE() << "echo " << i;
                break;
            }
        }
        // The peer finishes: the service sees the end of its input and the tunnel ends.
        (void)s->first.finish();
        // An empty result means that the stream ended cleanly with no bytes beyond the echoes
        // already read.
        EXPECT_EQ(co_await read_all(s->second), "");

        // The service closes first: the peer's stream ends.
        auto s2 = co_await b.conn->inner().async_open_bi();
        EXPECT_TRUE(s2);
        if (!s2) co_return;
        co_await write(s2->first, upgrade_head(b.prefix + "/ws"));
        got.clear();
        std::string all;
        co_await write(s2->first, "bye");
        // The peer has not finished its sending side, so this read can return only because the
        // service's close was carried through the tunnel.
        all = co_await read_all(s2->second);
        EXPECT_TRUE(all.starts_with("HTTP/1.1 101 ")) << all;

        // Every place is free again once both tunnels ended.
        for (int i = 0; i < 200 && b.app->stream_limit().available_permits() != 2; ++i) {
            co_await support::async::sleep(support::async::Clock::system(), 5ms);
        }
        EXPECT_EQ(b.app->stream_limit().available_permits(), 2u);
        co_await b.stop();
    }());
}

// Whether this machine has the IPv6 loopback address to bind to.
bool ipv6_loopback() {
    boost::system::error_code ec;
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io);
    acceptor.open(net::ip::tcp::v6(), ec);
    if (!ec) acceptor.bind({net::ip::address_v6::loopback(), 0}, ec);
    return !ec;
}

// A service on the IPv6 loopback address: the base URL's brackets stay whole, the handshake reaches the
// service with the Host it names, and bytes go both ways.
TEST(WebSocketTunnel, ReachesAServiceOnAnIpv6Address) {
    if (!ipv6_loopback()) SKIP_OR_FAIL_ON_CI("no IPv6 loopback address to bind to");
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Bench b;
        co_await b.start(2);
        auto ex = co_await net::this_coro::executor;
        // A second service beside the Bench's own one, which keeps running without a route.
        // Bench::stop() does not know about this one, so the test shuts it down itself.
        auto bound = http::Server::bind(ex, "::1", 0, service_routes());
        EXPECT_TRUE(bound) << (bound ? "" : bound.error().chain_string());
        if (!bound) co_return;
        std::shared_ptr<http::Server> v6 = *bound;
        support::async::spawn(ex, [](std::shared_ptr<http::Server> s) -> net::awaitable<void> {
            (void)co_await s->serve();
        }(v6)).detach();
        const std::string authority = "[::1]:" + std::to_string(v6->port());
        b.set_base("http://" + authority + "/");

        auto s = co_await b.conn->inner().async_open_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        co_await write(s->first, upgrade_head(b.prefix + "/ws") + "early");
        std::string got;
        std::vector<std::uint8_t> buf(1 << 16);
        auto read_until = [&](std::string_view marker) -> net::awaitable<bool> {
            while (!has(got, marker)) {
                auto r = co_await s->second.async_read(buf);
                if (!r || r->end) co_return false;
                got.append(reinterpret_cast<const char*>(buf.data()), r->bytes);
            }
            co_return true;
        };
        EXPECT_TRUE(co_await read_until("early")) << got;
        EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
        EXPECT_TRUE(body_of(got).starts_with("GET /ws\n")) << got;
        // The header name is left out so that its letter case does not matter; the colon before
        // and the newline after still pin the complete value, brackets and port included.
        EXPECT_TRUE(has(body_of(got), ": " + authority + "\n")) << "the Host the service sees: " << got;
        got.clear();
        co_await write(s->first, "over six");
        EXPECT_TRUE(co_await read_until("over six")) << got;
        (void)s->first.finish();
        EXPECT_EQ(co_await read_all(s->second), "");
        v6->shutdown();
        co_await b.stop();
    }());
}

TEST(WebSocketTunnel, AnswersRefusalsAndFailures) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Bench b;
        co_await b.start(2);
        const std::string service = "http://127.0.0.1:" + std::to_string(b.service->port());
        struct Case {
            std::string name, base, path;
            std::function<void(const std::string&)> check;
        };
        const std::vector<Case> cases = {
            {"refused by the service: its answer, whole", service, "/ws-refused",
             [](const std::string& a) {
                 EXPECT_TRUE(a.starts_with("HTTP/1.1 400 Bad Request\r\n")) << a;
                 EXPECT_EQ(body_of(a), "no sockets here");
             }},
            {"an https base", "https://127.0.0.1:1", "/ws",
             [](const std::string& a) {
                 EXPECT_EQ(a, shared::http_response(502, "text/plain", "websocket tunnel requires an http target", {}));
             }},
            {"a capital scheme", "HTTP://127.0.0.1:1", "/ws",
             [](const std::string& a) { EXPECT_TRUE(has(a, "websocket tunnel requires an http target")) << a; }},
            {"nothing listening", "http://127.0.0.1:1", "/ws",
             [](const std::string& a) {
                 EXPECT_TRUE(a.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << a;
                 EXPECT_TRUE(body_of(a).starts_with("proxy connect error: ")) << a;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            b.set_base(c.base);
            c.check(co_await round_trip(*b.conn, upgrade_head(b.prefix + c.path)));
        }
        co_await b.stop();
    }());
}

// A peer that vanishes mid-tunnel costs nothing else: its places come back and others are served.
TEST(WebSocketTunnel, APeerThatVanishesFreesItsPlace) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Bench b;
        // With a single place, a tunnel that failed to give it back would leave no room for the
        // second peer below.
        co_await b.start(1);
        auto s = co_await b.conn->inner().async_open_bi();
        EXPECT_TRUE(s);
        if (!s) co_return;
        co_await write(s->first, upgrade_head(b.prefix + "/ws"));
        std::vector<std::uint8_t> buf(4096);
        // Waiting for the first bytes makes sure the tunnel is up and holds its place before the
        // client disappears; otherwise the count of 0 could be read too early.
        auto r = co_await s->second.async_read(buf);
        EXPECT_TRUE(r && r->bytes > 0);
        EXPECT_EQ(b.app->stream_limit().available_permits(), 0u);
        co_await b.client->close();
        // The client closed without finishing its stream, so the place comes back only once the
        // server side has noticed the loss. The wait is up to about two seconds.
        for (int i = 0; i < 400 && b.app->stream_limit().available_permits() != 1; ++i) {
            co_await support::async::sleep(support::async::Clock::system(), 5ms);
        }
        EXPECT_EQ(b.app->stream_limit().available_permits(), 1u);

        auto other = co_await bind_local(3);
        auto other_conn = co_await dial(other, *b.server, std::string(shared::kPeerAlpn));
        auto answer = co_await round_trip(other_conn, "GET " + b.prefix + "/after HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(body_of(answer).starts_with("GET /after\n")) << answer;
        co_await other.close();
        // The parts are stopped one by one because Bench::stop() would begin by closing the
        // client, which is already closed.
        co_await b.router->shutdown();
        b.service->shutdown();
    }());
}

TEST(AddressExchange, RecordsThePeerUnderItsConnectionId) {
    Harness h;
    std::vector<std::string> recorded;
    h.run([&]() -> net::awaitable<void> {
        shared::ExchangeInfo mine;
        mine.endpoint_id = std::string(64, 'a');
        mine.relay.push_back("https://relay.test/");
        HttpHandlerOptions options;
        options.exchange = shared::ExchangeAnswerer{
            [&](const shared::ExchangeInfo& info, std::string_view remote) -> net::awaitable<void> {
                recorded.push_back(std::string(remote) + " " + info.endpoint_id);
                co_return;
            },
            [mine] { return mine; }, support::async::Clock::system()};
        Bench b;
        co_await b.start(4, std::move(options));
        shared::ExchangeInfo theirs;
        // The peer names a false id in its own record, so that the check at the end can tell the
        // claimed id from the connection's.
        theirs.endpoint_id = "claimed";
        const std::string body = *theirs.serialize();
        struct Case {
            std::string request, answer;
        };
        // The first case has a query on the path, which must not stop it from matching. The last
        // one declares 16,385 bytes but sends none, so the 413 has to come from the declared
        // length alone.
        const std::vector<Case> cases = {
            {"POST /.tolvane/addr?x HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
             shared::http_response(200, "application/json", *mine.serialize(), {})},
            {"POST /.tolvane/addr HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
             shared::http_response(400, "text/plain", "invalid address exchange", {})},
            {"POST /.tolvane/addr HTTP/1.1\r\nContent-Length: 16385\r\n\r\n",
             shared::http_response(413, "text/plain", "address exchange body too large", {})},
        };
        for (const auto& c : cases) EXPECT_EQ(co_await round_trip(*b.conn, c.request), c.answer) << c.request;
        recorded.push_back("client " + b.client->id().to_string());
        co_await b.stop();
    }());
    // One entry is from the accepted exchange and one is added by the test, so neither refused
    // request reached the callback.
    ASSERT_EQ(recorded.size(), 2u);
    // substr(7) removes "client " and leaves the dialing endpoint's id. The entry must be that id
    // followed by " claimed": the connection decides whom the record belongs to, and the claimed
    // id is only passed along as data.
    EXPECT_EQ(recorded[0], recorded[1].substr(7) + " claimed") << "recorded under the connection's id";
}

}  // namespace
}  // namespace tolvane::stream_lifecycle

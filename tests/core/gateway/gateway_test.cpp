// The loopback gateway end to end: a browser-side HTTP client and raw TCP on device A's gateway, two
// engines on loopback, device B's inbound handler and a real HTTP service on B (and one on A for local
// routes). Bodies must arrive byte-exact both ways, WebSockets must echo and close from either end, the
// pages and Host check must answer as the gateway's rules say, and what is forwarded must carry no more
// framing and no more hop-by-hop fields than the request itself.
#include "core/control/control.hpp"
#include "core/engine/engine.hpp"
#include "core/gateway/gateway.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/async/task.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "support/text/text.hpp"
#include "tests/quic/asio/fixture.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/protocol/protocol.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::gateway {
namespace {

namespace net = boost::asio;
namespace http = support::http;
using namespace std::chrono_literals;
using net::ip::tcp;
using quic::asio::test::Harness;

// Route hashes in full. Pair::start registers them whole, while the test paths carry just their
// first characters (6 of this one, "a1b2c3", and 5 of the local one, "01234"), so a request is
// served only if the gateway resolves a route by prefix.
const std::string kPeerHash = "a1b2c3d4e5f60718";
const std::string kLocalHash = "0123456789abcdef";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Renders a request as the service received it: "GET /app/page?q=1", then one "name: value" line
// per field, in the order and spelling the headers hold. The fallback route sends this text back
// as its body, which lets a test look at what was forwarded from the browser's end.
std::string seen_by(const http::Request& req) {
    std::string out = std::string(req.method()) + " " + std::string(req.target()) + "\n";
    for (const auto& [name, value] : req.headers()) out += name + ": " + value + "\n";
    return out;
}

// After a 101: echoes every byte; "bye" makes the service close first.
net::awaitable<void> ws_echo(http::PendingUpgrade pending) {
    // Waits until the connection is handed over as raw bytes. If the upgrade does not come about
    // there is nothing to echo and nothing to close.
    auto raw = co_await pending.wait();
    if (!raw) co_return;
    std::vector<char> buf(16384);
    for (;;) {
        auto n = co_await raw->read_some(buf);
        // A read error and an end of stream are treated alike: the loop ends and the close below
        // passes the end on to the other side.
        if (!n || *n == 0) break;
        std::string_view got(buf.data(), *n);
        // Matches when one read returns exactly these three bytes. Sent together with other data,
        // "bye" would be echoed like the rest, so the test sends it alone.
        if (got == "bye") break;
        if (!co_await raw->write_all(got)) break;
    }
    raw->close();
}

// The test service of one device. The name opens the fallback's body, so a test can tell which
// device answered. The prefix is where the device's route points: B uses "/app", because its route
// target ends in "/app/", and A uses an empty prefix, because its route target has no path.
http::Router service_routes(std::string name, std::string prefix) {
    http::Router r;
    // The coroutine reads name from the lambda object, not from its own frame, so the router that
    // holds the lambda has to outlive the requests it serves.
    r.fallback([name](http::Request& req) -> net::awaitable<http::Response> {
        auto res = http::Response::text(200, name + "\n" + seen_by(req));
        // Set on each fallback answer. The peer test expects this cookie to be gone at the
        // browser, the local test expects it to arrive as "s=1".
        res.headers().add("Set-Cookie", "s=1");
        co_return res;
    });
    r.post(prefix + "/echo", [](http::Request& req) -> net::awaitable<http::Response> {
        // Hands the request's body over as the answer's body instead of collecting it first, so
        // upload and download overlap and the gateway has to move both directions at once.
        co_return http::Response::stream(200, {}, req.take_body());
    });
    r.get(prefix + "/chunked", [](http::Request&) -> net::awaitable<http::Response> {
        co_return http::Response::stream(200, {}, http::bytes_source(std::string(300000, 'z'), 1000));
    });
    r.get(prefix + "/etag", [](http::Request& req) -> net::awaitable<http::Response> {
        // The 304 depends on the browser's If-None-Match field reaching the service unchanged,
        // quotes included. If the gateway dropped it, the answer would be a 200 with "fresh".
        if (req.header("if-none-match") == std::optional<std::string_view>("\"v1\"")) co_return http::Response(304);
        auto res = http::Response::text(200, "fresh");
        res.headers().add("ETag", "\"v1\"");
        co_return res;
    });
    r.get(prefix + "/ws", [](http::Request& req) -> net::awaitable<http::Response> {
        // The upgrade has to be taken from the request while the handler still has it, and the
        // echo has to run on its own: it waits for the connection, which is switched over by the
        // 101 this handler has yet to return.
        net::co_spawn(co_await net::this_coro::executor, ws_echo(req.take_upgrade()), net::detached);
        http::Response res(101);
        res.headers().add("Connection", "Upgrade");
        res.headers().add("Upgrade", "websocket");
        co_return res;
    });
    return r;
}

// What one side of the test owns. The optional members start empty and are filled by make_device
// in dependency order: the engine needs the endpoint and the store, the app needs the engine, and
// the router needs the app.
struct Device {
    std::optional<taln::endpoint::Endpoint> endpoint;
    std::optional<store::Store> store;
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<control::App> app;
    std::optional<taln::protocol::Router> router;
    std::shared_ptr<http::Server> service;
    std::string service_base;
};

// Takes the server by value, so the coroutine keeps it alive until serve() returns, even when it
// runs detached.
net::awaitable<void> serve(std::shared_ptr<http::Server> server) { (void)co_await server->serve(); }

// Builds a complete device on loopback. A failed bind or open throws, since the steps after it
// dereference the result. The caller must pass a different n for each device, because the device's
// key is made from it.
net::awaitable<Device> make_device(std::uint8_t n, std::shared_ptr<http::Client> client, std::string name,
                                   std::string prefix) {
    auto ex = co_await net::this_coro::executor;
    Device d;
    std::array<std::uint8_t, 32> seed{};
    // A key of 32 equal bytes makes the endpoint id the same on each run. Devices 1 and 2
    // therefore have fixed, different ids.
    seed.fill(n);
    std::vector<std::string> alpns;
    // Has to be the same protocol name that the router below accepts. With another name the two
    // devices could not agree on a protocol and the connection would be refused.
    alpns.emplace_back(shared::kPeerAlpn);
    auto bound = co_await taln::endpoint::Builder::empty()
                     .preset(taln::endpoint::Minimal{})
                     .secret_key(taln_base::SecretKey::from_bytes(seed))
                     .alpns(std::move(alpns))
                     .transport_config(*engine::transport_config())
                     .port_mapping(false)  // no router discovery on the host network from a test
                     .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"))
                     .bind(ex);
    if (!bound) throw std::runtime_error("bind: " + bound.error().chain_string());
    d.endpoint = *bound;
    auto opened = co_await store::Store::open(std::nullopt);
    if (!opened) throw std::runtime_error("store: " + opened.error().chain_string());
    d.store = *opened;
    d.engine = engine::Engine::create(ex, *d.endpoint, *d.store, false);
    d.app = std::make_shared<control::App>(d.engine, 16);
    stream_lifecycle::HttpHandlerOptions options;
    options.http = client;
    // Lets the inbound handler answer the other device's exchange requests from this device's own
    // engine.
    options.exchange = d.engine->exchange_answerer();
    d.router = taln::protocol::RouterBuilder(*d.endpoint)
                   .accept(std::string(shared::kPeerAlpn),
                           std::make_shared<stream_lifecycle::HttpHandler>(d.app, std::move(options)))
                   .spawn();
    // Port 0 leaves the choice to the system, so tests do not collide on a fixed port; the real
    // port is read back on the next line. Name and prefix are moved away here and must not be used
    // afterwards.
    d.service = *http::Server::bind(ex, "127.0.0.1", 0, service_routes(std::move(name), std::move(prefix)));
    d.service_base = "http://127.0.0.1:" + std::to_string(d.service->port());
    // Runs beside the test, detached. It is ended by the shutdown() in close_device, not by anyone
    // waiting for it.
    support::async::spawn(ex, serve(d.service)).detach();
    co_return d;
}

// Takes the device down from the outside in: first the service, then the router that accepts
// connections, then the endpoint the router works on, and last the store the engine was created
// with.
net::awaitable<void> close_device(Device& d) {
    d.service->shutdown();
    co_await d.router->shutdown();
    co_await d.endpoint->close();
    (void)co_await d.store->shutdown();
}

// Devices A (with the gateway) and B (with the peer's service), A knowing where B is.
struct Pair {
    std::shared_ptr<http::Client> client;
    Device a, b;
    std::shared_ptr<http::Server> gateway;
    std::string url;       // "http://127.0.0.1:{gateway port}"
    std::string peer;      // "/<b id>/<hash>"
    std::string local;     // "/<a id prefix>/<local hash>"

    // The order matters. B must be bound before A can be told its address, and the gateway must be
    // bound before its port can be given to A's engine or put into the url. A finished start()
    // leaves url, peer and local ready for use.
    net::awaitable<void> start() {
        auto ex = co_await net::this_coro::executor;
        // One client serves both devices' inbound handlers, the gateway and the test's own
        // requests.
        client = std::make_shared<http::Client>(ex);
        a = co_await make_device(1, client, "on A", "");
        b = co_await make_device(2, client, "on B", "/app");
        // What follows the hash in the path is appended to this target: "/<id>/<hash>/page?q=1"
        // arrives at the service as "/app/page?q=1".
        b.app->routes().push_back({kPeerHash, b.service_base + "/app/", std::nullopt, std::nullopt});
        std::vector<control::LocalRoute> locals;
        locals.push_back({kLocalHash, a.service_base});
        co_await a.engine->set_local_routes(locals);
        // An address record made of B's id and the loopback address B really bound, so that A can
        // reach B directly without having to look it up.
        std::optional<taln_base::EndpointAddr> where(std::in_place, b.endpoint->id());
        where->insert(taln_base::TransportAddr(b.endpoint->bound_addr()));
        co_await a.engine->upsert_peer(b.endpoint->id(), "manual", where);
        auto router = router_with_local_routes(a.engine, client, http::Router());
        if (!router) throw std::runtime_error(router.error().chain_string());
        gateway = *http::Server::bind(ex, "127.0.0.1", 0, std::move(*router));
        a.engine->set_gateway_port(gateway->port());
        support::async::spawn(ex, serve(gateway)).detach();
        url = "http://127.0.0.1:" + std::to_string(gateway->port());
        // Shortened on purpose: a slash and 12 characters of the id, then a slash and 6 characters
        // of the hash. The page test relies on this layout when it takes the first 13 characters
        // as "/<b id>".
        peer = "/" + b.endpoint->id().to_string().substr(0, 12) + "/" + kPeerHash.substr(0, 6);
        local = "/" + a.engine->endpoint_id_text().substr(0, 8) + "/" + kLocalHash.substr(0, 5);
    }
    net::awaitable<void> stop() {
        // The gateway goes first, so no new request arrives while the two devices behind it are
        // closing.
        gateway->shutdown();
        co_await close_device(a);
        co_await close_device(b);
    }
    // One request through the gateway; the whole answer.
    net::awaitable<http::Client::TextResponse> fetch(std::string method, std::string path, http::Headers headers = {},
                                                     std::string body = {}) {
        http::ClientRequest req;
        req.method = std::move(method);
        req.url = url + path;
        req.headers = std::move(headers);
        // An empty body is left unset, so a plain GET goes out without one rather than with a body
        // of length zero.
        if (!body.empty()) req.body = std::move(body);
        // The limit is 64 MiB, exactly the size of the largest body a test expects back. A smaller
        // limit would make the upload test fail in the client, not in the gateway.
        auto r = co_await client->fetch_text(std::move(req), 64u << 20);
        // A request that got no answer is reported as status 0, which no HTTP answer has, with the
        // error text as its body. A test that expects a real status then fails instead of
        // throwing.
        if (!r) co_return http::Client::TextResponse{0, r.error().chain_string()};
        co_return std::move(*r);
    }
    // The Set-Cookie values of a GET's answer (names as the client lowers them); "<failed>" when none came.
    net::awaitable<std::vector<std::string>> cookies_of(std::string path) {
        http::ClientRequest req;
        req.url = url + path;
        auto r = co_await client->send(std::move(req));
        if (!r) co_return std::vector<std::string>{"<failed>"};
        std::vector<std::string> out;
        for (const auto& [name, value] : r->headers) {
            if (name == "set-cookie") out.push_back(value);
        }
        (void)co_await r->text(1 << 20);
        co_return out;
    }
};

// Follows one peer path from the browser's client through A's gateway and over QUIC to B's
// service: first which fields cross, then the kinds of bodies, then a large transfer in both
// directions at once.
TEST(Gateway, ServesAPeersServiceThroughTwoEngines) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Pair p;
            co_await p.start();
            co_await p.a.engine->set_identity(std::optional<std::string>("signed-in"));

            // The browser sends its own value for the identity field. The gateway has to replace
            // it with "signed-in"; appending would leave both in what the service lists and fail
            // the check for "forged".
            http::Headers forged;
            forged.add("x-tolvane-identity", "forged");
            forged.add("Cookie", "c=1");
            auto r = co_await p.fetch("GET", p.peer + "/page?q=1", forged);
            EXPECT_EQ(r.status, 200);
            const std::string body = r.body.value_or("");
            // Shows three things at once: the service on B answered, the id and hash were replaced
            // by the route's "/app/", and the query survived.
            EXPECT_TRUE(body.starts_with("on B\nGET /app/page?q=1\n")) << body;
            EXPECT_TRUE(contains(body, "x-tolvane-identity: signed-in\n")) << body;
            EXPECT_FALSE(contains(body, "forged")) << body;
            EXPECT_FALSE(contains(body, "c=1")) << "the browser's cookies stay on this device";
            // The peer's service sets a cookie; it never reaches the browser.
            const std::vector<std::string> cookies = co_await p.cookies_of(p.peer + "/page");
            // A request that failed comes back as one entry, "<failed>", so it cannot pass here as
            // an answer without cookies.
            EXPECT_TRUE(cookies.empty()) << cookies.size() << " cookies, the first " << (cookies.empty() ? "" : cookies[0]);

            // A page of another site gets no identity along.
            http::Headers cross;
            cross.add("Origin", "https://elsewhere.example");
            r = co_await p.fetch("GET", p.peer + "/", cross);
            EXPECT_FALSE(contains(r.body.value_or(""), "x-tolvane-identity")) << *r.body;

            // Bodies: a chunked answer, a HEAD, a 304, and a large upload echoed back while it is sent.
            r = co_await p.fetch("GET", p.peer + "/chunked");
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body.value_or(""), std::string(300000, 'z'));
            r = co_await p.fetch("HEAD", p.peer + "/head");
            EXPECT_EQ(r.status, 200);
            // The fallback "x" makes an absent body fail as well: a HEAD has to give a body that
            // is there and empty.
            EXPECT_EQ(r.body.value_or("x"), "");
            http::Headers etag;
            etag.add("If-None-Match", "\"v1\"");
            r = co_await p.fetch("GET", p.peer + "/etag", etag);
            EXPECT_EQ(r.status, 304);

            std::string upload(64u << 20, '\0');
            // The first term repeats every 256 bytes; the second raises the value by one for each
            // further 64 KiB. Byte 0 is 0, byte 1 is 31, and byte 65,536 is 1 where the first term
            // alone would give 0 again. Neighbouring blocks that were swapped or repeated
            // therefore change the content, not just the length.
            for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 31 + (i >> 16)) & 0xff);
            r = co_await p.fetch("POST", p.peer + "/echo", {}, upload);
            EXPECT_EQ(r.status, 200);
            // Compares with == and prints the two sizes, because EXPECT_EQ would print both 64 MiB
            // strings on a failure.
            EXPECT_TRUE(r.body && *r.body == upload) << "echo of " << upload.size() << " bytes came back with "
                                                     << r.body.value_or("").size();
            co_await p.stop();
        }(),
        240s);
}

// Requests the gateway answers by itself. The first half of the table is about pages for paths
// that lead to no route, the second about which Host values are accepted.
TEST(Gateway, AnswersPagesAndChecksTheHost) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Pair p;
        co_await p.start();
        const std::string b_id = p.b.endpoint->id().to_string();
        // An empty host leaves the field to the client, which then names the gateway's real
        // address. The parts must all occur in the body, in no particular order.
        struct Case {
            std::string name, path, host;
            std::uint16_t status;
            std::vector<std::string> parts;
        };
        const std::vector<Case> cases = {
            {"root: the route page", "/", "", 404, {"<title>Tolvane routes</title>", "<code>(none)</code>", b_id.substr(0, 12)}},
            {"a short id prefix", "/abcdefg/xyzw", "", 404, {"Requested prefix: <code>abcdefg</code>"}},
            {"a short hash", p.peer.substr(0, 13) + "/abc/x", "", 404, {"Requested prefix: <code>" + b_id.substr(0, 12)}},
            {"an escaped prefix", "/%3Cb%3E&amp", "", 404, {"<code>%3Cb%3E&amp;amp</code>"}},
            {"an unknown peer", "/ffffffffffff/abcd/x", "", 404, {"<title>Unknown peer</title>", b_id + "</span>"}},
            {"the manifest", "/manifest.json", "", 200, {"\"workspaces\":[]"}},
            {"another host name", "/manifest.json", "evil.example", 421, {"<h1>Invalid Host header</h1>"}},
            {"a loopback neighbour", "/manifest.json", "127.0.0.2", 421, {"Invalid Host"}},
            {"IPv6 loopback without brackets", "/manifest.json", "::1", 421, {"Invalid Host"}},
            {"IPv6 loopback with a port", "/manifest.json", "[::1]:80", 200, {"endpointId"}},
            {"localhost in capitals", "/manifest.json", "LOCALHOST", 200, {"endpointId"}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            http::Headers headers;
            if (!c.host.empty()) headers.add("Host", c.host);
            auto r = co_await p.fetch("GET", c.path, headers);
            EXPECT_EQ(r.status, c.status);
            for (const auto& part : c.parts) EXPECT_TRUE(contains(r.body.value_or(""), part)) << part << " in " << *r.body;
        }
        co_await p.stop();
    }());
}

// The same gateway, but the route belongs to device A itself, so the request goes to A's own
// service and the rules for credentials are the opposite of a peer's.
TEST(Gateway, ServesLocalRoutesOfThisDevice) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        Pair p;
        co_await p.start();
        http::Headers headers;
        // The browser's own value "0" has to give way to the gateway's "1".
        headers.add("x-tolvane-daemon", "0");
        headers.add("Cookie", "c=1");
        auto r = co_await p.fetch("GET", p.local + "/x?y", headers);
        EXPECT_EQ(r.status, 200);
        const std::string body = r.body.value_or("");
        EXPECT_TRUE(body.starts_with("on A\nGET /x?y\n")) << body;
        // One string for both fields, so they must stand next to each other in this order. The
        // second carries the full 16-character hash, although the path held just its first 5
        // characters.
        EXPECT_TRUE(contains(body, "x-tolvane-daemon: 1\nx-tolvane-workdir: " + kLocalHash + "\n")) << body;
        EXPECT_FALSE(contains(body, "daemon: 0")) << body;
        EXPECT_TRUE(contains(body, "Cookie: c=1")) << "local routes keep the credentials";
        // The local service's cookie reaches the browser; a peer's would not.
        const std::vector<std::string> cookies = co_await p.cookies_of(p.local + "/");
        const std::vector<std::string> expected = {"s=1"};
        EXPECT_EQ(cookies, expected);
        // The id prefix is right but no local hash starts with "ffff", so the gateway falls back
        // to its route page with a 404.
        r = co_await p.fetch("GET", "/" + p.a.engine->endpoint_id_text().substr(0, 8) + "/ffff/");
        EXPECT_EQ(r.status, 404);
        EXPECT_TRUE(contains(r.body.value_or(""), "<title>Tolvane routes</title>"));
        co_await p.stop();
    }());
}

// A raw WebSocket client on the gateway: handshake, then bytes.
struct RawClient {
    explicit RawClient(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    // Collects what read_until has read and is never trimmed by it. Bytes that arrived after the
    // marker stay here too, and rest() does not return them.
    std::string got;

    // Searches the whole of got, so a marker split over two reads is found, and one already
    // received returns true without reading. Clear got before waiting for a new message. Returns
    // false when the connection ends or fails first.
    net::awaitable<bool> read_until(std::string_view marker) {
        std::vector<char> buf(65536);
        while (!contains(got, marker)) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec || n == 0) co_return false;
            got.append(buf.data(), n);
        }
        co_return true;
    }
    // A failed write is not reported; it shows up when the following read finds no answer.
    net::awaitable<void> send(std::string_view bytes) {
        (void)co_await net::async_write(socket, net::buffer(bytes), net::as_tuple(net::use_awaitable));
    }
    // Everything until the gateway ends the connection.
    net::awaitable<std::string> rest() {
        std::string all;
        (void)co_await net::async_read(socket, net::dynamic_buffer(all), net::as_tuple(net::use_awaitable));
        co_return all;
    }
};

// Sends the handshake and returns without reading the reply. The caller reads the head itself,
// since tests differ in what they do next.
net::awaitable<RawClient> open_ws(std::uint16_t port, const std::string& path) {
    auto ex = co_await net::this_coro::executor;
    RawClient c(tcp::socket{ex});
    co_await c.socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
    co_await c.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    co_return c;
}

// Runs both closing orders on each kind of route: over QUIC to B for the peer path, over plain TCP
// for the local one. The payload is plain text and not WebSocket frames, which shows that the
// tunnel passes bytes on without parsing them.
TEST(Gateway, TunnelsWebSocketsToPeersAndLocalRoutes) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Pair p;
            co_await p.start();
            std::vector<std::string> bases;
            bases.push_back(p.peer);
            bases.push_back(p.local);
            for (const std::string& base : bases) {
                SCOPED_TRACE(base);
                // 1,000 messages each way, then the browser closes: the service sees the end.
                auto c = co_await open_ws(p.gateway->port(), base + "/ws");
                EXPECT_TRUE(co_await c.read_until("\r\n\r\n"));
                EXPECT_TRUE(c.got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << c.got;
                for (int i = 0; i < 1000; ++i) {
                    // Without this the wait could be satisfied by older bytes. In the first round
                    // it drops the handshake's head.
                    c.got.clear();
                    // The semicolon ends the message: "frame 1" would also match inside "frame
                    // 10", but "frame 1;" does not.
                    const std::string msg = "frame " + std::to_string(i) + ";";
                    co_await c.send(msg);
                    if (!co_await c.read_until(msg)) {
                        ADD_FAILURE() << "echo " << i;
                        // One lost echo means the tunnel is broken, so the remaining rounds are
                        // skipped instead of failing one by one.
                        break;
                    }
                }
                // Closes just the sending half. The end has to travel through the gateway to the
                // service, whose loop then closes, and that close has to travel back; otherwise
                // rest() would keep waiting. It must be empty because the echoes were all read
                // before.
                c.socket.shutdown(tcp::socket::shutdown_send);
                EXPECT_EQ(co_await c.rest(), "");

                // The service closes first: the browser's connection ends.
                auto d = co_await open_ws(p.gateway->port(), base + "/ws");
                EXPECT_TRUE(co_await d.read_until("\r\n\r\n"));
                co_await d.send("bye");
                // The service does not echo "bye", so nothing but the end of the connection may
                // arrive.
                EXPECT_EQ(co_await d.rest(), "");
            }
            co_await p.stop();
        }(),
        120s);
}

// A service that answers every request with the same raw bytes, whatever it asked; it keeps the heads
// it received.
net::awaitable<void> answer_raw(std::shared_ptr<tcp::acceptor> acceptor, std::string answer,
                                std::shared_ptr<std::vector<std::string>> heads) {
    // Serves one connection at a time until the acceptor is closed, which makes the accept fail
    // and ends the coroutine.
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        std::string head;
        (void)co_await net::async_read_until(socket, net::dynamic_buffer(head), "\r\n\r\n",
                                             net::as_tuple(net::use_awaitable));
        // Recorded before the answer is written, so a head is already in the list when the client
        // sees its answer.
        heads->push_back(head);
        (void)co_await net::async_write(socket, net::buffer(answer), net::as_tuple(net::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
}

// One raw request to the gateway; everything until the gateway closes.
net::awaitable<std::string> exchange(std::uint16_t port, std::string request) {
    // Reads until the gateway closes, so the request must either ask for "Connection: close" or be
    // one the gateway ends by itself, such as the malformed one below.
    auto ex = co_await net::this_coro::executor;
    RawClient c(tcp::socket{ex});
    co_await c.socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
    co_await c.send(request);
    co_return co_await c.rest();
}

// What leaves the gateway is what the request carried, by its own framing: a request without a body
// (whatever its method, or chunked but empty) goes on without a transfer coding, and the fields a
// Connection field names stay on their hop, both ways, to peers and to local routes.
TEST(Gateway, ForwardsOnlyWhatARequestCarries) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Pair p;
            co_await p.start();
            auto ex = co_await net::this_coro::executor;
            // Behind a route on each device, a service whose answer names a field of its own hop.
            auto raw = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
            auto raw_heads = std::make_shared<std::vector<std::string>>();
            support::async::spawn(ex, answer_raw(raw, "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: secret\r\n"
                                                      "X-Kept: 1\r\nContent-Length: 2\r\n\r\nok", raw_heads))
                .detach();
            const std::string raw_base = "http://127.0.0.1:" + std::to_string(raw->local_endpoint().port());
            const std::string raw_hash = "fedcba9876543210";
            std::vector<control::LocalRoute> locals;
            locals.push_back({kLocalHash, p.a.service_base});
            locals.push_back({raw_hash, raw_base});
            // The list repeats the first route because p.local is still used by the cases below.
            co_await p.a.engine->set_local_routes(locals);
            p.b.app->routes().push_back({raw_hash, raw_base, std::nullopt, std::nullopt});
            const std::string b_id = p.b.endpoint->id().to_string();

            struct Case {
                std::string name;
                std::string request;  // after the request line's target
                // Both lists are matched in lower case against what the service saw, so the
                // spelling of field names does not matter here.
                std::vector<std::string> seen, unseen;
            };
            // Connection names HTTP2-Settings, which makes that field belong to this hop alone.
            // With the "Connection: close" inserted below the request has two Connection fields,
            // and the gateway has to honour the names in both.
            const std::string hop_fields = "Connection: HTTP2-Settings, keep-alive\r\nHTTP2-Settings: AAMAAABkAAQ\r\n";
            for (const std::string& base : {p.local, p.peer}) {
                // The expected start "TRACE /" fits both routes, as the local service sees "/t"
                // and the peer's "/app/t". The chunked GET consists of the final zero-length chunk
                // alone, so its body is empty. The POST has two real bytes and must keep its
                // length.
                const std::vector<Case> cases = {
                    {"TRACE without a body", "TRACE " + base + "/t HTTP/1.1\r\n\r\n", {"TRACE /"}, {"Transfer-Encoding", "chunked"}},
                    {"GET, chunked but empty", "GET " + base + "/g HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
                     {"GET /"}, {"Transfer-Encoding", "chunked"}},
                    {"POST with a field for its hop", "POST " + base + "/p HTTP/1.1\r\n" + hop_fields + "Content-Length: 2\r\n\r\nhi",
                     {"POST /", "content-length: 2"}, {"HTTP2-Settings", "AAMAAABkAAQ"}},
                };
                for (const auto& c : cases) {
                    SCOPED_TRACE(base + ": " + c.name);
                    const std::string& r = c.request;
                    const auto line_end = r.find("\r\n");
                    // Puts the common fields right after the request line: the cut at line_end + 2
                    // keeps that line's own line break, and whatever the case wrote follows
                    // unchanged.
                    const std::string request =
                        r.substr(0, line_end + 2) + "Host: 127.0.0.1\r\nConnection: close\r\n" + r.substr(line_end + 2);
                    const std::string got = co_await exchange(p.gateway->port(), request);
                    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
                    // What the service saw, as its answer's body lists it.
                    const std::string seen = support::text::to_ascii_lower(got.substr(std::min(got.size(), got.find("\r\n\r\n"))));
                    for (const auto& part : c.seen) EXPECT_TRUE(contains(seen, support::text::to_ascii_lower(part))) << part << " in " << got;
                    for (const auto& part : c.unseen) EXPECT_FALSE(contains(seen, support::text::to_ascii_lower(part))) << part << " in " << got;
                }
            }
            const std::string local_raw = "/" + p.a.engine->endpoint_id_text().substr(0, 8) + "/" + raw_hash.substr(0, 6);
            const std::string peer_raw = "/" + b_id.substr(0, 12) + "/" + raw_hash.substr(0, 6);
            for (const std::string& path : {local_raw, peer_raw}) {
                SCOPED_TRACE(path);
                const std::string got =
                    co_await exchange(p.gateway->port(), "GET " + path + "/ HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
                EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
                EXPECT_TRUE(contains(got, "X-Kept: 1\r\n") || contains(got, "x-kept: 1\r\n")) << got;
                // Covers the field and its mention in Connection alike, since either would leave
                // "x-hop" in the text.
                EXPECT_FALSE(contains(support::text::to_ascii_lower(got), "x-hop")) << got;
                // The body stands directly after the blank line, so the answer reached the browser
                // without chunk sizes around it.
                EXPECT_TRUE(got.ends_with("\r\n\r\nok")) << got;

                // A chunked body the server cannot read: refused, and nothing of it forwarded.
                const std::string refused = co_await exchange(
                    p.gateway->port(), "POST " + path + "/never HTTP/1.1\r\nHost: localhost\r\n"
                                       "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
                // "zz" is not a hexadecimal chunk size, so the gateway has to answer 400 and close
                // by itself: the request does not ask for a close, and exchange() waits for one.
                EXPECT_TRUE(refused.starts_with("HTTP/1.1 400")) << refused;
            }
            // The list also holds the heads of the good requests, so it is searched for the path
            // of the refused ones rather than expected to be empty.
            for (const auto& head : *raw_heads) EXPECT_FALSE(contains(head, "/never")) << head;
            raw->close();
            co_await p.stop();
        }(),
        120s);
}

}  // namespace
}  // namespace tolvane::gateway

// The gateway's WebSocket handshakes that the far side does not accept, against far sides that answer
// scripted bytes: a peer (over QUIC, with its own engine for the address exchange) and a local service
// (plain TCP). A refusal reaches the browser with its status, its headers by the drop rules (a peer's
// Set-Cookie never, a local one always, the far side's Content-Length never) and its body up to 8 MiB;
// a peer's send half is then reset; a far side that sends no complete head gives "no upstream response".
#include "core/control/control.hpp"
#include "core/engine/engine.hpp"
#include "core/gateway/gateway.hpp"
#include "core/shared/exchange.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/protocol/protocol.hpp"
#include "tests/quic/asio/fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::gateway::refusal_test {
namespace {

namespace net = boost::asio;
namespace http = support::http;
using namespace std::chrono_literals;
using net::ip::tcp;
using quic::asio::test::Harness;

// 8,388,608 bytes, the limit both huge refusals are measured against.
constexpr std::size_t kCap = 8 * 1024 * 1024;
const std::string kLocalHash = "0123456789abcdef";

// What a far side answers, by the last segment of the request path, and what it does afterwards.
struct Script {
    std::string answer;
    std::size_t filler = 0;  // bytes of 'f' after the answer
};

// Builds the table afresh on each call. The flag changes just the cookie, "peer=1" or "local=1",
// so one set of scripts serves both far sides and a test can still see whose cookie came through.
// "ws-refused" declares 999 bytes but sends the five of "moved".
std::map<std::string, Script> scripts(bool peer) {
    std::map<std::string, Script> s;
    // A refusal whose declared length is not what the far side sends before it closes.
    s["ws-refused"] = {"HTTP/1.1 302 Found\r\nLocation: /login\r\nContent-Length: 999\r\nSet-Cookie: " +
                       std::string(peer ? "peer" : "local") + "=1\r\n\r\nmoved"};
    // Declares no length, so the body lasts until the far side closes: 5 bytes of "early" and
    // 9,437,184 of filler, about 1 MiB more than the limit.
    s["ws-huge"] = {"HTTP/1.1 400 Bad Request\r\nX-Kept: yes\r\n\r\nearly", kCap + 1024 * 1024};
    // Stops after a field line, without the blank line that would end the head. The status says
    // 101, yet the handshake must not count as accepted.
    s["ws-nohead"] = {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"};
    return s;
}

// Takes the path between the first two spaces of the first line and returns what follows its last
// slash: "GET /id/abcd1234/ws-huge HTTP/1.1" gives "ws-huge". A query would stay part of the
// result, so scripted paths carry none. Text after the first line is ignored.
std::string last_segment(std::string_view head) {
    const auto line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto second = line.find(' ', first + 1);
    std::string_view path = line.substr(first + 1, second - first - 1);
    return std::string(path.substr(path.rfind('/') + 1));
}

// How each scripted stream's receive side ended, by path segment ("finished" or the read error).
struct PeerLog {
    // Guards ends, which the stream coroutines write and the waiting test reads.
    std::mutex m;
    std::map<std::string, std::string> ends;
    // An empty string means the stream has not ended yet. The text is copied out under the lock,
    // so the caller holds no reference into the map.
    std::string end_of(const std::string& segment) {
        std::lock_guard lock(m);
        auto it = ends.find(segment);
        return it == ends.end() ? std::string() : it->second;
    }
};

// Ignores a failed write, because the gateway may stop taking a long body before it has been
// written in full.
net::awaitable<void> write_bytes(quic::asio::SendStream& send, std::string_view bytes) {
    (void)co_await send.async_write_all(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Plays the peer for one stream. An exchange request gets a real answer from B's engine, as A's
// engine expects of a peer; anything else is answered from the script table, and then the way the
// gateway ends its half is recorded.
net::awaitable<void> scripted_stream(shared::ExchangeAnswerer exchange, std::shared_ptr<PeerLog> log,
                                     std::string remote, quic::asio::SendStream send, quic::asio::RecvStream recv) {
    std::string buffer;
    std::vector<std::uint8_t> piece(8192);
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        auto r = co_await recv.async_read(std::span(piece));
        // A stream that ends or breaks before its head is complete gets no answer and no entry in
        // the log.
        if (!r || r->end) co_return;
        buffer.append(reinterpret_cast<const char*>(piece.data()), r->bytes);
    }
    auto head = shared::parse_http_head(std::string_view(buffer).substr(0, end));
    // The bytes after the blank line, from end + 4 on, are the beginning of the request's body.
    // They have already left the stream, so they are handed on together with it.
    if (head.path == shared::kExchangePath) {
        stream_lifecycle::QuicExchangeStream stream(send, recv);
        co_await shared::answer_exchange(stream, head.headers, buffer.substr(end + 4), remote, exchange);
        (void)co_await send.async_stopped();
        // The wait before this return matters because both halves of the stream are destroyed with
        // the coroutine.
        co_return;
    }
    const std::string segment = last_segment(buffer);
    const auto all = scripts(true);
    auto it = all.find(segment);
    // A segment without a script sends nothing, and its stream is simply finished.
    if (it != all.end()) {
        co_await write_bytes(send, it->second.answer);
        // Written separately, after the answer. The peer test depends on it: what the gateway
        // reads together with the head is kept, the rest of the filler is not.
        if (it->second.filler > 0) co_await write_bytes(send, std::string(it->second.filler, 'f'));
    }
    (void)send.finish();
    // The gateway's end of the exchange: it resets its half once it has what it takes.
    std::string outcome = "finished";
    // Reads and discards until the gateway's half ends. A clean end leaves the outcome at
    // "finished"; a reset arrives as a read error whose text becomes the outcome.
    for (;;) {
        auto r = co_await recv.async_read(std::span(piece));
        if (!r) {
            outcome = r.error().message();
            break;
        }
        if (r->end) break;
    }
    // Logged once the end is known, so end_of() never shows an interim state. A second stream for
    // the same segment would overwrite the first one's entry.
    std::lock_guard lock(log->m);
    log->ends[segment] = outcome;
}

// Stands where device B would have its HTTP handler, under the same protocol name, so the gateway
// cannot tell it from a real peer until the scripted bytes arrive.
class ScriptedPeer final : public taln::protocol::ProtocolHandler {
public:
    ScriptedPeer(shared::ExchangeAnswerer exchange, std::shared_ptr<PeerLog> log)
        : exchange_(std::move(exchange)), log_(std::move(log)) {}
    std::string debug_string() const override { return "ScriptedPeer"; }
    net::awaitable<support::Expected<void, support::Error>> accept(taln::protocol::Connection conn) override {
        auto ex = co_await net::this_coro::executor;
        const std::string remote = conn.remote_id().to_string();
        for (;;) {
            auto s = co_await conn.inner().async_accept_bi();
            // The accept fails when the connection is over. That is the normal end of a peer's
            // visit, hence a success.
            if (!s) co_return support::Expected<void, support::Error>{};
            // Each stream gets its own coroutine, so a scripted stream that waits for the gateway
            // does not hold up an address exchange on the same connection. The answerer and the
            // log are passed as copies and stay valid if the handler goes away first.
            support::async::spawn(ex, scripted_stream(exchange_, log_, remote, std::move(s->first), std::move(s->second)))
                .detach();
        }
    }

private:
    shared::ExchangeAnswerer exchange_;
    std::shared_ptr<PeerLog> log_;
};

// A local service that answers every connection with a script, then closes.
net::awaitable<void> scripted_connection(tcp::socket socket) {
    std::string head;
    auto [ec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(head), "\r\n\r\n",
                                                  net::as_tuple(net::use_awaitable));
    if (ec) co_return;
    const auto all = scripts(false);
    // The buffer may hold more than the head, which does no harm, as last_segment looks at the
    // first line only.
    auto it = all.find(last_segment(head));
    if (it != all.end()) {
        std::string bytes = it->second.answer + std::string(it->second.filler, 'f');
        (void)co_await net::async_write(socket, net::buffer(bytes), net::as_tuple(net::use_awaitable));
    }
    boost::system::error_code ignored;
    // Closes just the sending half. Closing the whole socket while unread bytes are waiting can
    // make TCP reset the connection and lose the end of the answer, so the code reads until the
    // gateway has closed as well.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Until the gateway closes its side.
    std::string rest;
    (void)co_await net::async_read(socket, net::dynamic_buffer(rest), net::as_tuple(net::use_awaitable));
}

net::awaitable<void> scripted_service(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        // Each connection runs in its own coroutine, because one stays open until the gateway
        // closes its side and would otherwise block the next accept.
        support::async::spawn(co_await net::this_coro::executor, scripted_connection(std::move(socket))).detach();
    }
}

net::awaitable<void> serve(std::shared_ptr<http::Server> server) { (void)co_await server->serve(); }

// One answer of the gateway, read whole: the head and a body of its Content-Length.
struct Answer {
    std::string head;
    std::string body;
    // The line must end where the text ends, so "X-Kept: yes" does not match a longer value. The
    // match is case-sensitive, which is why the tests ask for two spellings.
    bool has(std::string_view line) const { return head.find(std::string(line) + "\r\n") != std::string::npos; }
};

// Does a browser's handshake and reads one answer by its length rather than to the end of the
// connection, so it works whether or not the gateway closes afterwards. Without a Content-Length
// the body is just what arrived along with the head.
net::awaitable<Answer> handshake(std::uint16_t port, const std::string& path) {
    tcp::socket socket(co_await net::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), net::use_awaitable);
    const std::string request = "GET " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
    std::string all;
    auto [ec, n] = co_await net::async_read_until(socket, net::dynamic_buffer(all), "\r\n\r\n",
                                                  net::as_tuple(net::use_awaitable));
    Answer answer;
    // No complete head: the caller gets an empty Answer, and its check of the status line fails.
    if (ec) co_return answer;
    answer.head = all.substr(0, n);
    std::string rest = all.substr(n);
    std::string lower = answer.head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of the searched text: two for the line break, 14 for the name and one
        // for the colon. std::stoul skips the space that follows and stops at the end of the line.
        length = std::stoul(lower.substr(at + 17));
    }
    // Part of the body may have come with the head. With a length of 5 and 2 bytes already here,
    // exactly 3 more are read. The check also keeps the unsigned subtraction from wrapping when
    // enough bytes are present.
    if (rest.size() < length) {
        (void)co_await net::async_read(socket, net::dynamic_buffer(rest), net::transfer_exactly(length - rest.size()),
                                       net::as_tuple(net::use_awaitable));
    }
    answer.body = rest;
    co_return answer;
}

// Device A is complete, with engine and gateway. Device B has an engine just for the address
// exchange, and its HTTP side is the script. The log exists from construction on, because start()
// shares it with the handler.
struct Bench {
    std::optional<taln::endpoint::Endpoint> a_endpoint, b_endpoint;
    std::optional<store::Store> a_store, b_store;
    std::shared_ptr<engine::Engine> a, b;
    std::optional<taln::protocol::Router> b_router;
    std::shared_ptr<PeerLog> peer_log = std::make_shared<PeerLog>();
    std::shared_ptr<tcp::acceptor> service;
    std::shared_ptr<http::Server> gateway;
    std::string peer;   // "/<b id>/abcd1234"
    std::string local;  // "/<a id prefix>/<local hash>"

    // The number fills the whole key, so ids are the same on each run. The two devices must use
    // different numbers, here 31 and 32.
    static net::awaitable<taln::endpoint::Endpoint> bind(std::uint8_t n) {
        std::array<std::uint8_t, 32> seed{};
        seed.fill(n);
        std::vector<std::string> alpns;
        alpns.emplace_back(shared::kPeerAlpn);
        auto bound = co_await taln::endpoint::Builder::empty()
                         .preset(taln::endpoint::Minimal{})
                         .secret_key(taln_base::SecretKey::from_bytes(seed))
                         .alpns(std::move(alpns))
                         .transport_config(*engine::transport_config())
                         .port_mapping(false)
                         .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"))
                         .bind(co_await net::this_coro::executor);
        if (!bound) throw std::runtime_error("bind: " + bound.error().chain_string());
        co_return *bound;
    }

    net::awaitable<void> start() {
        auto ex = co_await net::this_coro::executor;
        a_endpoint = co_await bind(31);
        b_endpoint = co_await bind(32);
        a_store = *co_await store::Store::open(std::nullopt);
        b_store = *co_await store::Store::open(std::nullopt);
        a = engine::Engine::create(ex, *a_endpoint, *a_store, false);
        b = engine::Engine::create(ex, *b_endpoint, *b_store, false);
        b_router = taln::protocol::RouterBuilder(*b_endpoint)
                       .accept(std::string(shared::kPeerAlpn), std::make_shared<ScriptedPeer>(b->exchange_answerer(), peer_log))
                       .spawn();
        // Gives A the loopback address B really bound, so the first request can connect without a
        // lookup.
        std::optional<taln_base::EndpointAddr> where(std::in_place, b_endpoint->id());
        where->insert(taln_base::TransportAddr(b_endpoint->bound_addr()));
        co_await a->upsert_peer(b_endpoint->id(), "manual", where);

        service = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
        support::async::spawn(ex, scripted_service(service)).detach();
        std::vector<control::LocalRoute> locals;
        locals.push_back({kLocalHash, "http://127.0.0.1:" + std::to_string(service->local_endpoint().port())});
        co_await a->set_local_routes(locals);

        auto router = router_with_local_routes(a, a->http(), http::Router());
        if (!router) throw std::runtime_error(router.error().chain_string());
        gateway = *http::Server::bind(ex, "127.0.0.1", 0, std::move(*router));
        support::async::spawn(ex, serve(gateway)).detach();
        // The full id, but a hash that is registered nowhere: the scripted peer decides by the
        // last path segment alone and does not look at it.
        peer = "/" + b_endpoint->id().to_string() + "/abcd1234";
        local = "/" + a->endpoint_id_text().substr(0, 8) + "/" + kLocalHash.substr(0, 6);
    }

    net::awaitable<void> stop() {
        // No new requests first, then the local service, whose accept loop ends when its acceptor
        // closes, then B's router, and the endpoints and stores after what uses them.
        gateway->shutdown();
        boost::system::error_code ignored;
        service->close(ignored);
        co_await b_router->shutdown();
        co_await a_endpoint->close();
        co_await b_endpoint->close();
        (void)co_await a_store->shutdown();
        (void)co_await b_store->shutdown();
    }

    // How the peer's receive side of the stream for `segment` ended, once it has.
    net::awaitable<std::string> peer_end(const std::string& segment) {
        // Polls 400 times, 5 ms apart, so about two seconds at least. The reset may reach the peer
        // after the browser already has its answer, so a single look would be too early. A stream
        // that stays open gives a text no expectation matches.
        for (int i = 0; i < 400; ++i) {
            auto end = peer_log->end_of(segment);
            if (!end.empty()) co_return end;
            co_await support::async::sleep(support::async::Clock::system(), 5ms);
        }
        co_return "<still open>";
    }
};

TEST(GatewayRefusedWebSocket, APeersRefusalReachesTheBrowserByThePeerRules) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Bench b;
            co_await b.start();
            const std::uint16_t port = b.gateway->port();

            auto refused = co_await handshake(port, b.peer + "/ws-refused");
            EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 302 ")) << refused.head;
            EXPECT_TRUE(refused.has("location: /login") || refused.has("Location: /login")) << refused.head;
            EXPECT_EQ(refused.head.find("peer=1"), std::string::npos) << "a peer's cookie reached the browser";
            EXPECT_EQ(refused.head.find("999"), std::string::npos) << "the peer's Content-Length was passed on";
            EXPECT_EQ(refused.body, "moved");
            // "finished" here would mean that the gateway ended its half in the ordinary way. The
            // text asks for a reset with code 0, which tells the peer that the exchange is over.
            EXPECT_EQ(co_await b.peer_end("ws-refused"), "stream reset by peer: error 0");

            // A refusal longer than 8 MiB: only what came with the head is kept.
            auto huge = co_await handshake(port, b.peer + "/ws-huge");
            EXPECT_TRUE(huge.head.starts_with("HTTP/1.1 400 ")) << huge.head;
            EXPECT_TRUE(huge.has("x-kept: yes") || huge.has("X-Kept: yes")) << huge.head;
            EXPECT_TRUE(huge.body.starts_with("early")) << huge.body.substr(0, 40);
            // The bound lies a little above 64 KiB, leaving room for what one read can bring along
            // with the head, and far below the 9 MiB sent, so a body collected up to the limit
            // would fail.
            EXPECT_LT(huge.body.size(), 70'000u) << "the body beyond the head's read was kept";
            EXPECT_EQ(co_await b.peer_end("ws-huge"), "stream reset by peer: error 0");

            // A peer that finishes without a complete head.
            auto nohead = co_await handshake(port, b.peer + "/ws-nohead");
            // The peer's incomplete 101 must not leak through: the browser gets the gateway's own
            // error page.
            EXPECT_TRUE(nohead.head.starts_with("HTTP/1.1 502 ")) << nohead.head;
            EXPECT_EQ(nohead.body, "<h1>Gateway error</h1><pre>no upstream response</pre>");
            EXPECT_EQ(co_await b.peer_end("ws-nohead"), "stream reset by peer: error 0");
            co_await b.stop();
        }(),
        120s);
}

// The same scripts over plain TCP, with two different outcomes: the cookie is kept, and a refusal
// that is too long is cut at the limit instead of being reduced to its first bytes.
TEST(GatewayRefusedWebSocket, ALocalServicesRefusalReachesTheBrowserByTheLocalRules) {
    Harness h;
    h.run(
        [&]() -> net::awaitable<void> {
            Bench b;
            co_await b.start();
            const std::uint16_t port = b.gateway->port();

            auto refused = co_await handshake(port, b.local + "/ws-refused");
            EXPECT_TRUE(refused.head.starts_with("HTTP/1.1 302 ")) << refused.head;
            EXPECT_TRUE(refused.has("set-cookie: local=1") || refused.has("Set-Cookie: local=1")) << refused.head;
            EXPECT_EQ(refused.head.find("999"), std::string::npos) << "the service's Content-Length was passed on";
            EXPECT_EQ(refused.body, "moved");

            // A refusal of more than 8 MiB is cut at 8 MiB.
            auto huge = co_await handshake(port, b.local + "/ws-huge");
            EXPECT_TRUE(huge.head.starts_with("HTTP/1.1 400 ")) << huge.head;
            EXPECT_TRUE(huge.body.starts_with("early")) << huge.body.substr(0, 40);
            EXPECT_GE(huge.body.size(), kCap);
            // The cut may overshoot by 73,728 bytes at most, so up to 8,462,336 pass. The service
            // sent 9,437,189, so an uncut body would fail.
            EXPECT_LE(huge.body.size(), kCap + 65'536 + 8'192);

            auto nohead = co_await handshake(port, b.local + "/ws-nohead");
            EXPECT_TRUE(nohead.head.starts_with("HTTP/1.1 502 ")) << nohead.head;
            EXPECT_EQ(nohead.body, "<h1>Gateway error</h1><pre>no upstream response</pre>");
            co_await b.stop();
        }(),
        120s);
}

}  // namespace
}  // namespace tolvane::gateway::refusal_test

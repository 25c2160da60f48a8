// The server against local clients that hold connections open: half a request head, a stalled body, an
// idle keep-alive connection, too many connections, and a body whose end cannot be known. The server runs
// in virtual time on a single-threaded io_context; the clients are plain loopback sockets.
#include "support/async/clock.hpp"
#include "support/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace {

using namespace support::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

class Hostile {
public:
    explicit Hostile(ServerOptions options = {}) {
        options.clock = vc.clock();
        Router r;
        r.get("/ok", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "ok"); });
        r.post("/echo", [](Request& req) -> asio::awaitable<Response> {
            auto body = co_await req.read_body(1 << 20);
            if (!body) co_return Response::text(400, body.error().to_string());
            co_return Response::text(200, *body);
        });
        auto bound = Server::bind(ctx.get_executor(), "127.0.0.1", 0, std::move(r), options);
        if (!bound) throw std::runtime_error(bound.error().to_string());
        server = *bound;
        asio::co_spawn(ctx, server->serve(), [this](std::exception_ptr, support::Expected<void, support::Error>) {
            served = true;
        });
    }
    ~Hostile() {
        server->shutdown();
        settle([&] { return served; });
    }

    std::unique_ptr<tcp::socket> connect() {
        auto s = std::make_unique<tcp::socket>(client_io);
        s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        s->non_blocking(true);
        return s;
    }
    static void send(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes)); }

    // Reads what has arrived; true once the server has closed the connection.
    static bool closed(tcp::socket& s, std::string* got = nullptr) {
        char buf[4096];
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) return false;
            if (ec) return true;
            if (got) got->append(buf, n);
        }
    }

    // Runs what is ready, giving loopback I/O real time while virtual time stands still, until `done`
    // holds (false after 10 s).
    bool settle(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            vc.run_ready(ctx);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    void idle() {
        const auto until = std::chrono::steady_clock::now() + 50ms;
        settle([&] { return std::chrono::steady_clock::now() >= until; });
    }

    asio::io_context ctx;
    asio::io_context client_io;
    support::async::VirtualClock vc;
    std::shared_ptr<Server> server;
    bool served = false;
};

// Each client is still served just before its limit and closed just after it.
TEST(HostileClients, SlowAndSilentConnectionsAreClosedInTime) {
    struct Case {
        std::string name;
        std::string sent;
        std::chrono::seconds limit;
        std::string answer;  // what the client reads before the close
    };
    const std::vector<Case> cases = {
        {"nothing sent", "", kHeadTimeout, ""},
        {"half a request head", "GET /ok HTTP/1.1\r\nHost: x\r\n", kHeadTimeout, ""},
        {"idle after a kept-alive exchange", "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n", kIdleTimeout, "ok"},
        {"body stalled", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345", kBodyTimeout, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostile h;
        auto s = h.connect();
        if (!c.sent.empty()) Hostile::send(*s, c.sent);
        h.idle();
        h.vc.advance(h.ctx, c.limit - 1s);
        h.idle();
        std::string got;
        EXPECT_FALSE(Hostile::closed(*s, &got));
        EXPECT_EQ(h.server->connection_count(), 1u);
        h.vc.advance(h.ctx, 2s);
        EXPECT_TRUE(h.settle([&] { return Hostile::closed(*s, &got); }));
        EXPECT_TRUE(h.settle([&] { return h.server->connection_count() == 0; }));
        if (c.answer.empty()) EXPECT_EQ(got, "");
        else EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.answer)) << got;
    }
}

// A body that keeps coming, however slowly, is not cut off: the time-out counts from the last progress.
TEST(HostileClients, BodyProgressRestartsItsTimeOut) {
    Hostile h;
    auto s = h.connect();
    Hostile::send(*s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na");
    h.idle();
    h.vc.advance(h.ctx, kBodyTimeout - 1s);
    Hostile::send(*s, "b");
    h.idle();
    h.vc.advance(h.ctx, kBodyTimeout - 1s);
    Hostile::send(*s, "c");
    std::string got;
    EXPECT_TRUE(h.settle([&] {
        (void)Hostile::closed(*s, &got);
        return got.ends_with("abc");
    }));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

// Beyond the cap, connections are closed at once; a closed one makes room again.
TEST(HostileClients, ConnectionsBeyondTheCapAreRefused) {
    ServerOptions options;
    options.max_connections = 8;
    Hostile h(options);
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 8; ++i) held.push_back(h.connect());
    ASSERT_TRUE(h.settle([&] { return h.server->connection_count() == 8; }));
    auto extra = h.connect();
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*extra); }));
    EXPECT_EQ(h.server->connection_count(), 8u);
    for (auto& s : held) EXPECT_FALSE(Hostile::closed(*s));

    held.front()->close();
    ASSERT_TRUE(h.settle([&] { return h.server->connection_count() == 7; }));
    auto next = h.connect();
    Hostile::send(*next, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got;
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*next, &got); }));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
    EXPECT_EQ(kMaxConnections, 256u);
}

// A body whose end the server cannot know is refused with 400 and the connection closed, so that its
// bytes are never read as the next request.
TEST(HostileClients, TransferEncodingMustEndWithChunked) {
    struct Case {
        std::string name;
        std::string encoding;  // the Transfer-Encoding lines
        int status;
    };
    const std::vector<Case> cases = {
        {"gzip alone", "Transfer-Encoding: gzip\r\n", 400},
        {"chunked not last", "Transfer-Encoding: chunked, gzip\r\n", 400},
        {"chunked not last across lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
        {"empty value", "Transfer-Encoding: \r\n", 400},
        {"chunked", "Transfer-Encoding: chunked\r\n", 200},
        {"chunked last, any case, empty elements", "Transfer-Encoding: gzip ,\r\nTransfer-Encoding: ChunKed , \r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostile h;
        auto s = h.connect();
        // If the body were ignored, "GET /ok" inside it would be answered as a second request.
        const std::string smuggled = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
        Hostile::send(*s, "POST /echo HTTP/1.1\r\nHost: x\r\n" + c.encoding + "\r\n" +
                              fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled));
        std::string got;
        if (c.status == 400) {
            EXPECT_TRUE(h.settle([&] { return Hostile::closed(*s, &got); }));
            EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
            EXPECT_EQ(got.find("ok"), std::string::npos) << got;
        } else {
            EXPECT_TRUE(h.settle([&] {
                (void)Hostile::closed(*s, &got);
                return got.find(smuggled) != std::string::npos;
            })) << got;
            EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
        }
    }
}

}  // namespace

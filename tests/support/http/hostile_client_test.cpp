// The server against local clients that hold connections open or bend HTTP/1.1's framing: half a request
// head, a stalled or trickling body, idle keep-alive connections, more connections than the cap, bodies
// whose end cannot be known, malformed chunks and Host fields. The server runs in virtual time on a
// single-threaded io_context; the clients are plain loopback sockets.
#include "support/async/clock.hpp"
#include "support/async/notify.hpp"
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
        // Inside a request until the test lets it go.
        r.get("/hold", [release = release](Request&) -> asio::awaitable<Response> {
            co_await release->notified().wait();
            co_return Response::text(200, "held");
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

    // Reads until `part` has arrived (false when the connection ends first or after 10 s).
    bool read_until(tcp::socket& s, std::string& got, std::string_view part) {
        return settle([&] {
            const bool ended = closed(s, &got);
            return got.find(part) != std::string::npos || ended;
        }) && got.find(part) != std::string::npos;
    }

    std::shared_ptr<support::async::Notify> release = std::make_shared<support::async::Notify>();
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

// At the cap a newcomer takes the place of the connection idle longest, whatever kind of idle it is
// (nothing sent, half a head, kept alive after an answer): clients that hold idle connections and open
// new ones as theirs close never lock anyone out, and each newcomer is served.
TEST(HostileClients, AtTheCapTheLongestIdleConnectionGivesWay) {
    ServerOptions options;
    options.max_connections = 8;
    Hostile h(options);
    const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<std::unique_ptr<tcp::socket>> held;
    for (int i = 0; i < 8; ++i) {
        held.push_back(h.connect());
        if (i % 3 == 1) Hostile::send(*held.back(), "GET /ok HTTP/1.1\r\nHost: x\r\n");
        if (i % 3 == 2) {
            Hostile::send(*held.back(), request);
            std::string got;
            ASSERT_TRUE(h.read_until(*held.back(), got, "ok"));
        }
        ASSERT_TRUE(h.settle([&] { return h.server->connection_count() == static_cast<std::size_t>(i + 1); }));
    }
    // The first connection asks again: it is now the most recently idle, and the second goes first.
    std::string again;
    Hostile::send(*held[0], request);
    ASSERT_TRUE(h.read_until(*held[0], again, "ok"));
    auto newcomer = h.connect();
    Hostile::send(*newcomer, request);
    std::string got;
    EXPECT_TRUE(h.read_until(*newcomer, got, "ok")) << got;
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*held[1]); }));
    EXPECT_FALSE(Hostile::closed(*held[0]));
    EXPECT_EQ(h.server->connection_count(), 8u);

    // Many more idle connections than the cap, each opened again as soon as it is closed: every fresh
    // request is still answered.
    for (int round = 0; round < 40; ++round) {
        for (auto& s : held) {
            if (Hostile::closed(*s)) s = h.connect();
        }
        h.idle();
        auto fresh = h.connect();
        Hostile::send(*fresh, "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string answer;
        ASSERT_TRUE(h.read_until(*fresh, answer, "\r\n\r\nok")) << "round " << round << ": " << answer;
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        EXPECT_LE(h.server->connection_count(), 8u);
    }
    EXPECT_EQ(kMaxConnections, 256u);
}

// Connections inside a request are never closed for a newcomer; when all are, the newcomer is told so
// (503) instead of being dropped without a word, and is served again once one is free.
TEST(HostileClients, WhenEveryConnectionIsBusyNewcomersGet503) {
    ServerOptions options;
    options.max_connections = 4;
    Hostile h(options);
    std::vector<std::unique_ptr<tcp::socket>> busy;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(h.connect());
        Hostile::send(*busy.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    auto idle = h.connect();
    ASSERT_TRUE(h.settle([&] { return h.server->connection_count() == 4; }));
    h.idle();

    // One idle connection: it gives way.
    auto first = h.connect();
    Hostile::send(*first, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*idle); }));
    h.idle();

    auto refused = h.connect();
    Hostile::send(*refused, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got;
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*refused, &got); }));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got;
    for (auto& s : busy) EXPECT_FALSE(Hostile::closed(*s));
    EXPECT_FALSE(Hostile::closed(*first));

    h.release->notify_waiters();
    for (auto& s : busy) {
        std::string held;
        EXPECT_TRUE(h.read_until(*s, held, "held")) << held;
    }
    auto later = h.connect();
    Hostile::send(*later, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer;
    EXPECT_TRUE(h.read_until(*later, answer, "ok")) << answer;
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
        {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", 400},
        {"chunked twice across lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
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

// A chunked body the server cannot read with certainty is refused by the server itself, at once: 400,
// nothing from the handler, and the connection closed.
TEST(HostileClients, MalformedChunksAreRefusedAtOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a size that is not hex", "zz\r\nhello\r\n0\r\n\r\n"},
        {"a size of 20 digits", "00000000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"bare LF line ends", "5\nhello\n0\n\n"},
        {"data without its CRLF", "5\r\nhelloGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        Hostile h;
        auto s = h.connect();
        Hostile::send(*s, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
        std::string got;
        EXPECT_TRUE(h.settle([&] { return Hostile::closed(*s, &got); }));
        EXPECT_EQ(got, "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
    }
}

// HTTP/1.1's Host and length rules, checked before any handler: one Host field holding nothing a
// host[:port] cannot hold, and a single Content-Length of digits that fits a signed 64-bit number.
TEST(HostileClients, HostAndLengthFieldsFollowHttp11) {
    struct Case {
        std::string name;
        std::string fields;
        int status;
    };
    const std::vector<Case> cases = {
        {"two Host fields", "Host: 127.0.0.1\r\nHost: elsewhere.example\r\n", 400},
        {"user information after the port", "Host: 127.0.0.1:8080@elsewhere.example\r\n", 400},
        {"user information before the host", "Host: me@127.0.0.1\r\n", 400},
        {"a path", "Host: localhost/x\r\n", 400},
        {"a query", "Host: localhost?x=1\r\n", 400},
        {"a blank inside", "Host: local host\r\n", 400},
        {"a length above the signed 64-bit range", "Host: x\r\nContent-Length: 9223372036854775808\r\n", 400},
        {"a list of lengths", "Host: x\r\nContent-Length: 0, 0\r\n", 400},
        {"two length fields", "Host: x\r\nContent-Length: 0\r\nContent-Length: 0\r\n", 400},
        {"a name and a port", "Host: localhost:8080\r\n", 200},
        {"a bracketed address", "Host: [::1]:8080\r\n", 200},
        {"an empty port", "Host: LOCALHOST:\r\n", 200},
        {"an escaped name", "Host: a%2Db.example\r\n", 200},
        // Which names and ports are welcome is the application's to say.
        {"IPv6 loopback without brackets", "Host: ::1\r\n", 200},
        {"a byte beyond ASCII", "Host: caf\xC3\xA9\r\n", 200},
        {"no Host", "", 200},
        {"the largest length", "Host: x\r\nContent-Length: 9223372036854775807\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hostile h;
        auto s = h.connect();
        Hostile::send(*s, "GET /ok HTTP/1.1\r\n" + c.fields + "Connection: close\r\n\r\n");
        std::string got;
        EXPECT_TRUE(h.settle([&] { return Hostile::closed(*s, &got); }));
        EXPECT_TRUE(got.starts_with(fmt::format("HTTP/1.1 {} ", c.status))) << got;
    }
}

// A server given a limit for whole bodies (the control API's) answers 408 to a body that keeps coming a
// byte at a time past it, and closes; up to the limit the body is still taken.
TEST(HostileClients, ATricklingBodyMeetsTheWholeBodyLimit) {
    ServerOptions options;
    options.body_deadline = 60s;
    Hostile h(options);
    auto s = h.connect();
    Hostile::send(*s, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
    h.idle();
    std::string got;
    for (int second = 0; second < 58; second += 2) {
        Hostile::send(*s, "a");
        h.idle();
        h.vc.advance(h.ctx, 2s);
        h.idle();
        ASSERT_FALSE(Hostile::closed(*s, &got)) << "at " << second << " s: " << got;
    }
    h.vc.advance(h.ctx, 1s);
    h.idle();
    EXPECT_FALSE(Hostile::closed(*s, &got)) << got;
    h.vc.advance(h.ctx, 2s);
    EXPECT_TRUE(h.settle([&] { return Hostile::closed(*s, &got); }));
    EXPECT_EQ(got, "HTTP/1.1 408 Request Timeout\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");

    // A body that arrives in time is answered as usual.
    auto quick = h.connect();
    Hostile::send(*quick, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc");
    std::string answer;
    EXPECT_TRUE(h.read_until(*quick, answer, "abc")) << answer;
}

}  // namespace

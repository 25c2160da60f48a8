// Peer bodies over real streams on loopback: the bytes read past the head first, then the stream's own
// bytes, one error then the end on a reset, a per-read limit for request bodies, the activity stamp
// of response bodies, and the pieces a response body hands on, awaited or taken as they are at hand.
#include "core/stream_lifecycle/body_stream.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "tests/core/stream_lifecycle/fixture.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tolvane::stream_lifecycle {
namespace {

using namespace test;

constexpr std::string_view kAlpn = "test/body";

// Answers each stream by the command the client wrote on it: "def" (write def, finish), "big" (700,000
// bytes, finish), "none" (finish), "reset" (reset with code 7), "silent" (hold the stream open). Once
// the client has received all of an answer and its end, `delivered` is notified.
class Scripted final : public taln::protocol::ProtocolHandler {
public:
    explicit Scripted(std::shared_ptr<support::async::Notify> delivered) : delivered_(std::move(delivered)) {}

    net::awaitable<support::Expected<void, support::Error>> accept(taln::protocol::Connection conn) override {
        auto ex = co_await net::this_coro::executor;
        for (;;) {
            auto s = co_await conn.inner().async_accept_bi();
            if (!s) break;
            support::async::spawn(ex, serve(std::move(*s), delivered_)).detach();
        }
        co_return support::Expected<void, support::Error>{};
    }

private:
    static net::awaitable<void> serve(std::pair<quic::asio::SendStream, quic::asio::RecvStream> s,
                                      std::shared_ptr<support::async::Notify> delivered) {
        auto cmd = co_await s.second.async_read_to_end(64);
        std::string command = cmd ? std::string(cmd->begin(), cmd->end()) : "";
        std::string out = command == "def" ? "def" : command == "big" ? std::string(700000, 'x') : "";
        if (command == "reset") {
            (void)s.first.reset(7);
        } else if (command == "silent") {
            (void)co_await s.first.async_stopped(net::as_tuple(net::use_awaitable));
        } else {
            (void)co_await s.first.async_write_all(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
            (void)s.first.finish();
        }
        auto [ec, stopped] = co_await s.first.async_stopped(net::as_tuple(net::use_awaitable));
        if (!ec && stopped && !*stopped) delivered->notify_waiters();
    }

    std::shared_ptr<support::async::Notify> delivered_;
};

// The receive half of a stream whose far side follows `command`.
net::awaitable<quic::asio::RecvStream> scripted_stream(taln::endpoint::Connection& conn, std::string command) {
    auto s = co_await conn.inner().async_open_bi();
    if (!s) throw std::runtime_error("open stream");
    co_await write(s->first, command);
    (void)s->first.finish();
    co_return std::move(s->second);
}

// What a body yields until its end (and one pull past it): data as text, "#n" for n bytes of a large
// piece, "<error: text>", "<end>".
net::awaitable<std::vector<std::string>> drain(support::http::BodySource& body) {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) {
        auto item = co_await body.next();
        if (!item) {
            out.push_back("<error: " + std::string(item.error().message()) + ">");
        } else if (!*item) {
            out.push_back("<end>");
            if (out.size() >= 2 && out[out.size() - 2] == "<end>") break;
        } else {
            EXPECT_FALSE((*item)->empty()) << "chunks are never empty";
            out.push_back((*item)->size() > 16 ? "#" + std::to_string((*item)->size()) : **item);
        }
    }
    co_return out;
}

// As drain, but every piece the body holds at hand is taken before each awaited one; the data of both
// kinds is joined ("=text" for short data, "#n" for n bytes), and "|n pieces, largest m" follows it.
net::awaitable<std::vector<std::string>> drain_at_hand(support::http::BodySource& body) {
    std::vector<std::string> out;
    std::string data;
    std::size_t pieces = 0, largest = 0;
    const auto flush = [&] {
        if (data.empty()) return;
        out.push_back(data.size() > 16 ? "#" + std::to_string(data.size()) : "=" + data);
        out.push_back("|" + std::to_string(pieces) + " pieces, largest " + std::to_string(largest));
        data.clear();
        pieces = largest = 0;
    };
    const auto take = [&](std::string piece) {
        EXPECT_FALSE(piece.empty()) << "chunks are never empty";
        ++pieces;
        largest = std::max(largest, piece.size());
        data += piece;
    };
    for (int i = 0; i < 1000; ++i) {
        while (auto piece = body.take_ready()) take(std::move(*piece));
        auto item = co_await body.next();
        if (item && *item) {
            take(std::move(**item));
            continue;
        }
        flush();
        out.push_back(item ? "<end>" : "<error: " + std::string(item.error().message()) + ">");
        if (out.size() >= 2 && out[out.size() - 2] == "<end>") break;
    }
    co_return out;
}

struct Link {
    taln::endpoint::Endpoint server, client;
    taln::protocol::Router router;
    taln::endpoint::Connection conn;
    std::shared_ptr<support::async::Notify> delivered;
};

net::awaitable<Link> link() {
    auto delivered = std::make_shared<support::async::Notify>();
    auto server = co_await bind_local(1, alpns(std::string(kAlpn)));
    auto router = taln::protocol::RouterBuilder(server)
                      .accept(std::string(kAlpn), std::make_shared<Scripted>(delivered))
                      .spawn();
    auto client = co_await bind_local(2);
    auto conn = co_await dial(client, server, std::string(kAlpn));
    co_return Link{server, client, std::move(router), std::move(conn), std::move(delivered)};
}

// The receive half of a "big" stream, once the whole answer and its end have reached this side.
net::awaitable<quic::asio::RecvStream> delivered_big_stream(Link& l) {
    auto arrived = l.delivered->notified();
    auto recv = co_await scripted_stream(l.conn, "big");
    co_await arrived.wait();
    co_return recv;
}

TEST(PeerBodies, LeftoverFirstThenTheStreamThenOneErrorAndTheEnd) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        auto l = co_await link();
        using Strings = std::vector<std::string>;
        struct Case {
            std::string command, leftover;
            Strings request, response;
        };
        const std::vector<Case> cases = {
            {"def", "abc", Strings{"abc", "def", "<end>", "<end>"}, Strings{"abc", "def", "<end>", "<end>"}},
            {"none", "", Strings{"<end>", "<end>"}, Strings{"<end>", "<end>"}},
            {"reset", "abc", Strings{"abc", "<error: stream reset by peer: error 7>", "<end>", "<end>"},
             Strings{"abc", "<error: stream reset by peer: error 7>", "<end>", "<end>"}},
        };
        for (const auto& c : cases) {
            auto request = read_request_body(c.leftover, co_await scripted_stream(l.conn, c.command));
            EXPECT_EQ(co_await drain(*request), c.request) << c.command;
            auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
            auto response = peer_response_body(c.leftover, co_await scripted_stream(l.conn, c.command), stamp);
            EXPECT_EQ(co_await drain(*response), c.response) << c.command;
            EXPECT_EQ(stamp->load() != 0, c.response.front() != "<end>") << c.command << ": stamped only with data";
        }

        // A large response arrives in pieces of at most 64 KiB, all of it, even when all of it is here
        // before the first read.
        auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto big = peer_response_body("abc", co_await delivered_big_stream(l), stamp);
        auto items = co_await drain(*big);
        std::size_t total = 0;
        for (const auto& item : items) {
            if (!item.starts_with('#')) continue;
            auto n = std::stoul(item.substr(1));
            EXPECT_LE(n, 65536u);
            total += n;
        }
        EXPECT_EQ(items.front(), "abc");
        EXPECT_EQ(total, 700000u);
        EXPECT_EQ(items.back(), "<end>");
        auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
        EXPECT_NEAR(static_cast<double>(stamp->load()), static_cast<double>(now_ms), 10000.0);

        // Pieces given back, scribbled over, carry later reads: each read holds its own bytes only.
        auto again = peer_response_body("", co_await scripted_stream(l.conn, "big"), nullptr);
        std::size_t bytes = 0, foreign = 0, pieces = 0;
        for (;;) {
            auto item = co_await again->next();
            if (!item || !*item) {
                EXPECT_TRUE(item) << item.error().message();
                break;
            }
            std::string piece = std::move(**item);
            ++pieces;
            bytes += piece.size();
            foreign += static_cast<std::size_t>(std::count_if(piece.begin(), piece.end(), [](char c) { return c != 'x'; }));
            std::fill(piece.begin(), piece.end(), 'z');
            again->recycle(std::move(piece));
        }
        EXPECT_EQ(bytes, 700000u) << pieces << " pieces";
        EXPECT_EQ(foreign, 0u);

        co_await l.client.close();
        co_await l.router.shutdown();
    }());
}

// A writer joins what a body holds at hand: the bytes past the head, then what the stream already
// holds, in pieces of at most 64 KiB; what a body cannot hand on without waiting (the end, a reset) is
// the next awaited pull's.
TEST(PeerBodies, PiecesAtHandAreTakenWithoutWaitingAndTheEndIsNotLost) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        auto l = co_await link();
        using Strings = std::vector<std::string>;
        struct Case {
            std::string command, leftover;
            Strings items;
        };
        const std::vector<Case> cases = {
            {"def", "abc", Strings{"=abcdef", "|2 pieces, largest 3", "<end>", "<end>"}},
            {"none", "abc", Strings{"=abc", "|1 pieces, largest 3", "<end>", "<end>"}},
            {"none", "", Strings{"<end>", "<end>"}},
            {"reset", "abc", Strings{"=abc", "|1 pieces, largest 3", "<error: stream reset by peer: error 7>", "<end>", "<end>"}},
        };
        for (const auto& c : cases) {
            auto response = peer_response_body(c.leftover, co_await scripted_stream(l.conn, c.command), nullptr);
            auto items = co_await drain_at_hand(*response);
            EXPECT_EQ(items, c.items) << c.command << " after \"" << c.leftover << "\"";
        }

        // All of a large answer is here before the first pull: it is taken without a wait, in pieces of
        // 64 KiB, and the end comes next.
        auto stamp = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto big = peer_response_body("abc", co_await delivered_big_stream(l), stamp);
        const Strings whole{"#700003", "|12 pieces, largest 65536", "<end>", "<end>"};
        auto items = co_await drain_at_hand(*big);
        EXPECT_EQ(items, whole);
        EXPECT_NE(stamp->load(), 0u);

        co_await l.client.close();
        co_await l.router.shutdown();
    }());
}

TEST(PeerBodies, ARequestBodyReadWaitsThirtySecondsThenFails) {
    Harness h;
    support::async::VirtualClock vc;
    h.run([&]() -> net::awaitable<void> {
        auto l = co_await link();
        auto ex = co_await net::this_coro::executor;
        auto body = read_request_body("abc", co_await scripted_stream(l.conn, "silent"), vc.clock());
        auto first = co_await body->next();
        EXPECT_TRUE(first && *first && **first == "abc");
        auto pull = support::async::spawn(ex, body->next());
        while (vc.pending_timers() == 0) co_await support::async::sleep(support::async::Clock::system(), 1ms);
        vc.jump(29s);
        co_await support::async::sleep(support::async::Clock::system(), 50ms);
        EXPECT_FALSE(pull.is_finished()) << "still within the limit";
        vc.jump(1s);
        auto second = co_await pull.join();
        EXPECT_TRUE(second.is_completed());
        if (second.is_completed()) {
            auto& item = second.value();
            EXPECT_FALSE(item);
            if (!item) {
                EXPECT_EQ(item.error().message(), "request body read timeout");
            }
        }
        auto after = co_await body->next();
        EXPECT_TRUE(after && !*after) << "the end follows the error";
        co_await l.client.close();
        co_await l.router.shutdown();
    }());
}

}  // namespace
}  // namespace tolvane::stream_lifecycle

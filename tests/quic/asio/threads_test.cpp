// The driver on a multi-threaded io_context: several connections, each with many streams served by
// tasks on their own strands, datagrams and handle queries running at the same time. Built for the
// thread sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/this_coro.hpp>

#include "fixture.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

namespace quic::asio::test {
namespace {

// One client endpoint opens several connections to one server endpoint, and the test counts the
// echoes that come back intact. On the server, serve accepts connections and passes each to
// serve_connection, which echoes datagrams in one task and spawns serve_stream per accepted
// stream. On the client, client_connection runs datagram and query tasks beside its client_stream
// tasks, then closes the connection, which ends the server's loops. The counters are atomic
// because tasks on different threads raise them.
constexpr int connections = 4;
constexpr int streams_per_connection = 16;
constexpr std::size_t stream_bytes = 64 * 1024;
constexpr std::size_t limit = 1 << 20;
constexpr int datagrams_per_connection = 50;

// Reads up to the client's finish before writing anything back, so a stream that fails midway is
// not echoed in part.
net::awaitable<void> serve_stream(SendStream tx, RecvStream rx) {
    auto data = co_await rx.async_read_to_end(limit);
    if (!data) co_return;
    co_await tx.async_write_all(*data);
    (void)tx.finish();
}

// Echoes streams and datagrams until the connection ends.
net::awaitable<void> serve_connection(Connection s) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> tasks;
    // The lambda takes the connection as a parameter instead of capturing it: parameters are kept
    // in the coroutine frame, while captures would sit in a temporary closure that is gone once
    // this statement ends.
    tasks.spawn(ex, [](Connection s) -> net::awaitable<void> {
        for (;;) {
            auto d = co_await s.async_read_datagram();
            if (!d) co_return;
            (void)s.send_datagram(*d);
        }
    }(s));
    for (;;) {
        auto bi = co_await s.async_accept_bi();
        if (!bi) break;
        tasks.spawn(ex, serve_stream(std::move(bi->first), std::move(bi->second)));
    }
    co_await tasks.shutdown();
}

net::awaitable<void> serve(Endpoint ep, std::atomic<int>& served) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> conns;
    // Counts attempts, not successes. A failed handshake uses up one of the four turns, so served
    // ends below four and the test reports it.
    for (int i = 0; i < connections; ++i) {
        auto in = co_await ep.async_accept();
        if (!in) break;
        auto accepting = in->accept();
        if (!accepting) continue;
        auto c = co_await accepting->async_wait();
        if (!c) continue;
        ++served;
        conns.spawn(ex, serve_connection(std::move(*c)));
    }
    while (co_await conns.join_next()) {
    }
}

net::awaitable<void> client_stream(Connection c, std::uint64_t seed, std::atomic<int>& good) {
    auto bi = co_await c.async_open_bi();
    if (!bi) co_return;
    const auto data = pattern(stream_bytes, seed);
    // Write and read from two tasks at once, as an application with a full-duplex protocol would.
    auto ex = co_await net::this_coro::executor;
    auto write = [](SendStream tx, std::vector<std::uint8_t> d) -> net::awaitable<void> {
        co_await tx.async_write_all(d);
        (void)tx.finish();
    };
    // The writer gets its own copy of the data, because the local one is still needed for the
    // comparison after the read.
    auto writer = support::async::spawn(ex, write(std::move(bi->first), data));
    auto back = co_await bi->second.async_read_to_end(limit);
    (void)co_await writer.join();
    if (back && *back == data) ++good;
}

net::awaitable<void> client_connection(Endpoint ep, ClientConfig cc, wire::SocketAddrV6 server, int n,
                                       std::atomic<int>& good, std::atomic<int>& echoed) {
    auto connecting = ep.connect(cc, server, "server");
    if (!connecting) co_return;
    auto c = co_await connecting->async_wait();
    if (!c) co_return;
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> tasks;
    tasks.spawn(ex, [](Connection c, std::atomic<int>& echoed) -> net::awaitable<void> {
        for (int i = 0; i < datagrams_per_connection; ++i) (void)c.send_datagram(pattern(100, i));
        for (;;) {
            auto d = co_await c.async_read_datagram();
            if (!d) co_return;
            ++echoed;
        }
    }(*c, echoed));
    tasks.spawn(ex, [](Connection c) -> net::awaitable<void> {
        // Handle queries from yet another strand while everything runs.
        for (;;) {
            (void)c.stats();
            (void)c.rtt();
            (void)c.close_reason();
            co_await support::async::sleep(support::async::Clock::system(), 1ms);
        }
    }(*c));
    // Streams have their own set because they are joined to completion, while the query task above
    // loops without an exit and has to be ended by shutdown.
    support::async::TaskSet<void> streams;
    // Seeds differ across the whole test, since i stays below 1000: connection 2, stream 5 uses
    // 2005.
    for (int i = 0; i < streams_per_connection; ++i)
        streams.spawn(ex, client_stream(*c, static_cast<std::uint64_t>(n * 1000 + i), good));
    while (co_await streams.join_next()) {
    }
    // Closing must wait until the stream tasks are done; an earlier close would cut off echoes
    // still under way and leave good short.
    c->close(0, "done");
    co_await tasks.shutdown();
}

TEST(DriverThreads, ConnectionsAndStreamsOnFourThreads) {
    Harness h(Harness::Mode::threads, 4);
    Pair p = make_pair(h);
    std::atomic<int> good{0}, served{0}, echoed{0};
    // The closure is a temporary that lives until run returns, so the references it captures hold
    // while run drives the coroutine.
    h.run([&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        auto server = support::async::spawn(ex, serve(*p.server, served));
        support::async::TaskSet<void> clients;
        for (int i = 0; i < connections; ++i)
            clients.spawn(ex, client_connection(*p.client, p.client_config, p.server_addr, i, good, echoed));
        while (co_await clients.join_next()) {
        }
        (void)co_await server.join();
        p.client->close(0, "");
        p.server->close(0, "");
        co_await p.client->async_wait_idle();
        co_await p.server->async_wait_idle();
    }(), 120s);
    EXPECT_EQ(served.load(), connections);
    // 4 connections with 16 streams each give 64 intact echoes.
    EXPECT_EQ(good.load(), connections * streams_per_connection);
    // Datagrams may be lost; on loopback most come back.
    EXPECT_GT(echoed.load(), 0);
}

}  // namespace
}  // namespace quic::asio::test

// The driver at scale over loopback: thousands of streams of one connection at once, each served about
// as soon as the others; and the heap a thousand idle connections keep.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "fixture.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

namespace quic::asio::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t scale_streams = 4096;
constexpr std::size_t echo_size = 64 * 1024;
// Each stream writes its bytes in pieces, as a proxy passes a body on. Writers that are held back take
// turns as room comes; a stream handing over all 64 KiB in one call would be let in whole by the first
// turn it gets, and the streams would end in the order they got in, not about together.
constexpr std::size_t write_piece = 16 * 1024;

// Streams its bytes back as they arrive, so the server holds little of the 256 MiB in flight.
net::awaitable<void> stream_echo(SendStream tx, RecvStream rx) {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
        auto r = co_await rx.async_read(buf);
        if (!r) co_return;
        if (r->bytes > 0) {
            auto w = co_await tx.async_write_all(std::span(buf.data(), r->bytes));
            if (!w) co_return;
        }
        if (r->end) break;
    }
    (void)tx.finish();
}

net::awaitable<void> scale_echo_server(Connection s) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> streams;
    for (;;) {
        auto bi = co_await s.async_accept_bi();
        if (!bi) break;
        streams.spawn(ex, stream_echo(std::move(bi->first), std::move(bi->second)));
    }
    co_await streams.shutdown();
}

// Stream i sends its own window of a shared pattern (4,096 distinct offsets) and checks the echo byte
// for byte: a stream given another's bytes, or its own out of order, fails.
std::span<const std::uint8_t> payload_of(const std::vector<std::uint8_t>& base, std::size_t i) {
    return std::span(base).subspan((i * 37) % (base.size() - echo_size), echo_size);
}

struct StreamOutcome {
    SteadyClock::duration took{};
    bool intact = false;
};

net::awaitable<void> echo_one(Connection c, std::span<const std::uint8_t> payload, SteadyClock::time_point start,
                              StreamOutcome& out) {
    auto bi = co_await c.async_open_bi();
    if (!bi) co_return;
    for (std::size_t at = 0; at < payload.size(); at += write_piece) {
        const auto piece = payload.subspan(at, std::min(write_piece, payload.size() - at));
        auto w = co_await bi->first.async_write_all(piece);
        if (!w || *w != piece.size()) co_return;
    }
    if (!bi->first.finish()) co_return;
    std::vector<std::uint8_t> buf(16 * 1024);
    std::size_t got = 0;
    bool same = true;
    for (;;) {
        auto r = co_await bi->second.async_read(buf);
        if (!r) co_return;
        if (got + r->bytes > payload.size()) co_return;
        same = same && std::memcmp(buf.data(), payload.data() + got, r->bytes) == 0;
        got += r->bytes;
        if (r->end) break;
    }
    out.took = SteadyClock::now() - start;
    out.intact = same && got == payload.size();
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(DriverScale, FourThousandConcurrentStreamsAllEchoWithinTwiceTheMedian) {
    Harness h;
    PairOptions o;
    o.server_settings.max_streams_bidi = scale_streams;
    Pair p = make_pair(h, o);
    std::vector<StreamOutcome> outcomes(scale_streams);
    const auto base = pattern(echo_size + 8192, 7);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto ex = co_await net::this_coro::executor;
        support::async::TaskSet<void> server;
        server.spawn(ex, scale_echo_server(s));
        support::async::TaskSet<void> clients;
        const auto start = SteadyClock::now();
        for (std::size_t i = 0; i < scale_streams; ++i)
            clients.spawn(ex, echo_one(c, payload_of(base, i), start, outcomes[i]));
        while (co_await clients.join_next()) {
        }
        c.close(0, "done");
        co_await server.shutdown();
    }(), 240s);

    std::size_t intact = 0;
    std::vector<SteadyClock::duration> took;
    for (const auto& r : outcomes) {
        if (!r.intact) continue;
        ++intact;
        took.push_back(r.took);
    }
    ASSERT_EQ(intact, scale_streams);
    std::sort(took.begin(), took.end());
    const auto median = took[took.size() / 2];
    const auto p99 = took[took.size() * 99 / 100];
    std::cout << "[ streams ] " << scale_streams << " echoes of " << echo_size << " bytes: first " << ms(took.front())
              << " ms, p10 " << ms(took[took.size() / 10]) << " ms, median " << ms(median) << " ms, p90 "
              << ms(took[took.size() * 9 / 10]) << " ms, p99 " << ms(p99) << " ms, last " << ms(took.back()) << " ms\n";
    EXPECT_LE(p99, 2 * median) << "median " << ms(median) << " ms, p99 " << ms(p99) << " ms";
}

// Heap in use, both from the arenas and from the large blocks glibc maps on their own.
std::size_t heap_in_use() {
    const struct mallinfo2 mi = ::mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

TEST(DriverScale, ThousandIdleMultipathConnectionsKeepUnder64KiBEach) {
    constexpr std::size_t count = 1000;
    constexpr std::size_t budget = 64 * 1024;
    Harness h;
    PairOptions o;
    o.client_settings.max_path_id = 7;
    o.server_settings.max_path_id = 7;
    Pair p = make_pair(h, o);
    std::vector<Connection> clients, servers;
    clients.reserve(count);
    servers.reserve(count);
    std::size_t before = 0, after = 0;
    bool negotiated = true;
    h.run([&]() -> net::awaitable<void> {
        // One connection first, so that what every endpoint allocates once is not counted.
        auto [c0, s0] = co_await connect_pair(p);
        auto clock = support::async::Clock::system();
        co_await support::async::sleep(clock, 100ms);
        ::malloc_trim(0);
        before = heap_in_use();
        for (std::size_t i = 0; i < count; ++i) {
            auto [c, s] = co_await connect_pair(p);
            negotiated = negotiated && c.multipath_negotiated() && s.multipath_negotiated();
            clients.push_back(std::move(c));
            servers.push_back(std::move(s));
        }
        // Idle: the handshakes are confirmed and the connection IDs for every path exchanged.
        co_await support::async::sleep(clock, 500ms);
        after = heap_in_use();
        for (auto& c : clients) c.close(0, "done");
        c0.close(0, "done");
    }(), 120s);
    EXPECT_TRUE(negotiated);
    // Both ends of every connection live in this process: the budget holds for each end.
    const std::size_t per_end = after > before ? (after - before) / (2 * count) : 0;
    std::cout << "[ idle ] " << count << " connections: " << per_end << " bytes per end, " << 2 * per_end
              << " per client and server pair\n";
    EXPECT_LT(per_end, budget);
}

}  // namespace
}  // namespace quic::asio::test

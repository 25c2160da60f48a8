// Streams and datagrams through the driver: data integrity, error texts, drop semantics, stream
// limits, cancellation that loses nothing, and the socket paths (receive offload, segmented sends,
// would_block).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

namespace quic::asio::test {
namespace {

using conn::ConnectionError;
using SK = stream::StreamError::Kind;

constexpr std::size_t big_limit = 64 * 1024 * 1024;

PairOptions memory_pair() {
    PairOptions o;
    o.memory = true;
    return o;
}

// Echo server for one connection: every bidirectional stream is read to its end and sent back.
net::awaitable<void> echo(Connection s) {
    auto ex = co_await net::this_coro::executor;
    support::async::TaskSet<void> streams;
    for (;;) {
        auto bi = co_await s.async_accept_bi();
        if (!bi) break;
        streams.spawn(ex, [](SendStream tx, RecvStream rx) -> net::awaitable<void> {
            auto data = co_await rx.async_read_to_end(big_limit);
            if (!data) co_return;
            co_await tx.async_write_all(*data);
            (void)tx.finish();
        }(std::move(bi->first), std::move(bi->second)));
    }
    co_await streams.shutdown();
}

TEST(DriverStreams, ManyBidirectionalStreamsEchoTheirBytes) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto ex = co_await net::this_coro::executor;
        support::async::TaskSet<void> server;
        server.spawn(ex, echo(s));
        constexpr int streams = 16;
        constexpr std::size_t size = 256 * 1024;
        int good = 0;
        support::async::TaskSet<void> clients;
        for (int i = 0; i < streams; ++i) {
            clients.spawn(ex, [](Connection c, int i, int& good) -> net::awaitable<void> {
                auto bi = (co_await c.async_open_bi()).value();
                const auto data = pattern(size, static_cast<std::uint64_t>(i));
                auto w = co_await bi.first.async_write_all(data);
                EXPECT_TRUE(w && *w == size);
                EXPECT_TRUE(bi.first.finish());
                auto back = co_await bi.second.async_read_to_end(big_limit);
                if (back && *back == data) ++good;
            }(c, i, good));
        }
        while (co_await clients.join_next()) {
        }
        EXPECT_EQ(good, streams);
        c.close(0, "done");
        co_await server.shutdown();
    }(), 60s);
}

TEST(DriverStreams, UnidirectionalStreamDeliversInOrderWithPartialWrites) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto tx = (co_await c.async_open_uni()).value();
        const auto data = pattern(300'000, 7);
        std::size_t off = 0;
        while (off < data.size()) {
            auto n = co_await tx.async_write(std::span(data).subspan(off));
            CO_ASSERT_TRUE(n && *n >= 1);
            off += *n;
        }
        EXPECT_TRUE(tx.finish());
        auto rx = (co_await s.async_accept_uni()).value();
        std::vector<std::uint8_t> got;
        std::vector<std::uint8_t> buf(1000);
        for (;;) {
            auto r = co_await rx.async_read(buf);
            CO_ASSERT_TRUE(r.has_value());
            if (r->end) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
        }
        EXPECT_EQ(got, data);
        // After the end was reported the half is over.
        auto again = co_await rx.async_read(buf);
        CO_ASSERT_TRUE(!again);
        EXPECT_EQ(again.error().message(), "closed stream");
    }());
}

// Reads of bytes that are already here finish inside their own call, on the reader's strand; a long
// run of them neither grows the stack without bound nor loses or reorders a byte.
TEST(DriverStreams, ReadsOfBytesAlreadyHereCompleteInPlace) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto tx = (co_await c.async_open_uni()).value();
        const auto data = pattern(200'000, 11);
        auto w = co_await tx.async_write_all(data);
        CO_ASSERT_TRUE(w && *w == data.size());
        EXPECT_TRUE(tx.finish());
        auto rx = (co_await s.async_accept_uni()).value();
        std::vector<std::uint8_t> got;
        std::array<std::uint8_t, 1> one{};
        auto first = co_await rx.async_read(one);
        CO_ASSERT_TRUE(first && first->bytes == 1);
        got.push_back(one[0]);
        // Everything else, the end included, reaches the reader; from then on every read finishes at once.
        auto delivered = co_await tx.async_stopped();
        CO_ASSERT_TRUE(delivered && !*delivered);
        for (;;) {
            auto r = co_await rx.async_read(one);
            CO_ASSERT_TRUE(r.has_value());
            if (r->end) break;
            got.push_back(one[0]);
        }
        EXPECT_EQ(got, data);
    }(), 60s);
}

// A read of bytes already here completes in place, ahead of work queued meanwhile, from a coroutine on
// either kind of strand: a task's (over the io_context's executor) or one over a type-erased executor,
// as the HTTP server's connections and the HTTP client have.
TEST(DriverStreams, ReadsOfBytesAlreadyHereSkipTheQueueOnEitherKindOfStrand) {
    struct Case {
        const char* name;
        std::function<net::any_io_executor(const net::any_io_executor&)> strand;
    };
    const std::vector<Case> cases = {
        {"task strand",
         [](const net::any_io_executor& ex) -> net::any_io_executor {
             return net::make_strand(*ex.target<net::io_context::executor_type>());
         }},
        {"strand over a type-erased executor",
         [](const net::any_io_executor& ex) -> net::any_io_executor { return net::make_strand(ex); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;  // one thread: whatever is queued runs only once the reader lets go
        Pair p = make_pair(h);
        const net::any_io_executor io = h.executor();
        bool queued_ran = false;
        bool read = false;
        h.run([&]() -> net::awaitable<void> {
            auto [c, s] = co_await connect_pair(p);
            auto tx = (co_await c.async_open_uni()).value();
            CO_ASSERT_TRUE(co_await tx.async_write_all(pattern(1000, 5)));
            EXPECT_TRUE(tx.finish());
            auto rx = (co_await s.async_accept_uni()).value();
            auto delivered = co_await tx.async_stopped();  // the bytes are here
            CO_ASSERT_TRUE(delivered && !*delivered);
            co_await net::co_spawn(
                k.strand(io),
                [&]() -> net::awaitable<void> {
                    net::post(io, [&] { queued_ran = true; });
                    std::array<std::uint8_t, 1> one{};
                    auto r = co_await rx.async_read(one);
                    read = r && r->bytes == 1;
                    EXPECT_FALSE(queued_ran);
                },
                net::use_awaitable);
        }());
        EXPECT_TRUE(read);
    }
}

// A string read takes the bytes at hand up to its limit, and the piece it leaves is exactly those bytes;
// at the end it is empty.
TEST(DriverStreams, StringReadsTakeTheBytesAtHandUpToTheirLimit) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto tx = (co_await c.async_open_uni()).value();
        const auto head = pattern(5, 4);
        CO_ASSERT_TRUE(co_await tx.async_write_all(head));
        auto rx = (co_await s.async_accept_uni()).value();
        std::string piece = "left from before";
        auto r = co_await rx.async_read_string(piece, 70'000);
        CO_ASSERT_TRUE(r && r->bytes == head.size() && !r->end);
        EXPECT_EQ(piece, std::string(head.begin(), head.end()));

        const auto data = pattern(200'000, 11);
        CO_ASSERT_TRUE(co_await tx.async_write_all(data));
        EXPECT_TRUE(tx.finish());
        auto delivered = co_await tx.async_stopped();  // everything, the end included, is here
        CO_ASSERT_TRUE(delivered && !*delivered);
        std::string got;
        std::vector<std::size_t> sizes;
        for (;;) {
            r = co_await rx.async_read_string(piece, 70'000);
            CO_ASSERT_TRUE(r.has_value());
            if (r->end) break;
            EXPECT_EQ(piece.size(), r->bytes);
            sizes.push_back(piece.size());
            got += piece;
        }
        EXPECT_TRUE(piece.empty());
        EXPECT_EQ(sizes, (std::vector<std::size_t>{70'000, 70'000, 60'000}));
        EXPECT_EQ(got, std::string(data.begin(), data.end()));
    }(), 60s);
}

// A read without waiting takes what is here, up to its limit, and never a wait; the end it meets is
// the next read's, once, as the end of any read would be.
TEST(DriverStreams, ReadsWithoutWaitingTakeWhatIsHereAndLeaveTheEndToTheNextRead) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto tx = (co_await c.async_open_uni()).value();
        CO_ASSERT_TRUE(co_await tx.async_write_all(pattern(1, 1)));
        auto rx = (co_await s.async_accept_uni()).value();
        std::string piece = "left from before";
        EXPECT_TRUE(rx.try_read_string(piece, 100));
        EXPECT_EQ(piece.size(), 1u);
        EXPECT_FALSE(rx.try_read_string(piece, 100)) << "nothing more is here";
        EXPECT_TRUE(piece.empty());

        const auto data = pattern(200'000, 11);
        CO_ASSERT_TRUE(co_await tx.async_write_all(data));
        EXPECT_TRUE(tx.finish());
        // Everything, the end included, has reached the reader.
        auto delivered = co_await tx.async_stopped();
        CO_ASSERT_TRUE(delivered && !*delivered);
        std::string got;
        std::vector<std::size_t> sizes;
        while (rx.try_read_string(piece, 70'000)) {
            sizes.push_back(piece.size());
            got += piece;
        }
        EXPECT_EQ(sizes, (std::vector<std::size_t>{70'000, 70'000, 60'000}));
        EXPECT_EQ(got, std::string(data.begin(), data.end()));
        EXPECT_FALSE(rx.try_read_string(piece, 70'000)) << "the end is told once, by a read that may wait";
        auto end = co_await rx.async_read_string(piece, 70'000);
        CO_ASSERT_TRUE(end.has_value());
        EXPECT_TRUE(end->end);
        EXPECT_EQ(end->bytes, 0u);
        auto after = co_await rx.async_read_string(piece, 70'000);
        EXPECT_TRUE(!after && after.error().kind == SK::closed_stream);
    }(), 60s);
}

// Each failure the application can meet, with its exact text.
TEST(DriverStreams, ErrorsCarryTheirExactTexts) {
    struct Case {
        const char* name;
        // Acts on the streams and returns the error the application then sees.
        std::function<net::awaitable<std::string>(Connection&, Connection&, SendStream&, RecvStream&)> act;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"reset by peer",
         [](Connection&, Connection&, SendStream& tx, RecvStream& rx) -> net::awaitable<std::string> {
             EXPECT_TRUE(tx.reset(7));
             std::vector<std::uint8_t> buf(100);
             for (;;) {
                 auto r = co_await rx.async_read(buf);
                 if (!r) co_return r.error().message();
             }
         },
         "stream reset by peer: error 7"},
        {"stopped by peer",
         [](Connection&, Connection&, SendStream& tx, RecvStream& rx) -> net::awaitable<std::string> {
             EXPECT_TRUE(rx.stop(9));
             auto code = co_await tx.async_stopped();
             EXPECT_TRUE(code && *code == std::optional<std::uint64_t>(9));
             auto w = co_await tx.async_write_all(pattern(10, 1));
             co_return w ? std::string("written") : w.error().message();
         },
         "stream stopped by peer: error 9"},
        {"write after finish",
         [](Connection&, Connection&, SendStream& tx, RecvStream&) -> net::awaitable<std::string> {
             EXPECT_TRUE(tx.finish());
             auto w = co_await tx.async_write(pattern(10, 1));
             co_return w ? std::string("written") : w.error().message();
         },
         "closed stream"},
        {"read when the connection is gone",
         [](Connection& c, Connection&, SendStream&, RecvStream& rx) -> net::awaitable<std::string> {
             c.close(0, "");
             std::vector<std::uint8_t> buf(100);
             for (;;) {
                 auto r = co_await rx.async_read(buf);
                 if (!r) co_return r.error().message();
             }
         },
         "connection lost"},
        {"write when the connection is gone",
         [](Connection&, Connection& s, SendStream& tx, RecvStream&) -> net::awaitable<std::string> {
             s.close(0, "");
             (void)co_await s.async_closed();
             for (;;) {
                 auto w = co_await tx.async_write(pattern(1000, 1));
                 if (!w) co_return w.error().message();
             }
         },
         "connection lost"},
        {"string read reset by peer",
         [](Connection&, Connection&, SendStream& tx, RecvStream& rx) -> net::awaitable<std::string> {
             EXPECT_TRUE(tx.reset(7));
             std::string piece;
             for (;;) {
                 auto r = co_await rx.async_read_string(piece, 100);
                 if (!r) {
                     EXPECT_TRUE(piece.empty());
                     co_return r.error().message();
                 }
             }
         },
         "stream reset by peer: error 7"},
        {"reset by peer, reads without waiting first",
         [](Connection&, Connection&, SendStream& tx, RecvStream& rx) -> net::awaitable<std::string> {
             EXPECT_TRUE(tx.reset(7));
             std::string piece;
             for (;;) {
                 while (rx.try_read_string(piece, 100)) {
                 }
                 auto r = co_await rx.async_read_string(piece, 100);
                 if (!r) co_return r.error().message();
             }
         },
         "stream reset by peer: error 7"},
        {"read to end past the limit",
         [](Connection&, Connection&, SendStream& tx, RecvStream& rx) -> net::awaitable<std::string> {
             co_await tx.async_write_all(pattern(5000, 2));
             (void)tx.finish();
             auto r = co_await rx.async_read_to_end(4999);
             co_return r ? std::string("read") : r.error().message();
         },
         "stream too long"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Harness h;
        Pair p = make_pair(h);
        std::string got;
        h.run([&]() -> net::awaitable<void> {
            auto [c, s] = co_await connect_pair(p);
            // The client's send half and the server's receive half of one stream.
            auto bi = (co_await c.async_open_bi()).value();
            co_await bi.first.async_write_all(pattern(10, 3));
            auto peer = (co_await s.async_accept_bi()).value();
            got = co_await k.act(c, s, bi.first, peer.second);
        }());
        EXPECT_EQ(got, k.text);
    }
}

TEST(DriverStreams, DroppedHandlesFinishOrStopTheirHalves) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        const auto data = pattern(20'000, 4);
        {
            auto tx = (co_await c.async_open_uni()).value();
            co_await tx.async_write_all(data);
        }  // dropped unfinished: FIN after the data
        auto rx = (co_await s.async_accept_uni()).value();
        auto got = co_await rx.async_read_to_end(big_limit);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, data);

        auto bi = (co_await c.async_open_bi()).value();
        co_await bi.first.async_write_all(data);
        {
            auto peer = (co_await s.async_accept_bi()).value();
        }  // the unread receive half is stopped with code 0
        auto code = co_await bi.first.async_stopped();
        CO_ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, std::optional<std::uint64_t>(0));
    }());
}

TEST(DriverStreams, StoppedReportsCompletionOnceEverythingIsAcknowledged) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto tx = (co_await c.async_open_uni()).value();
        co_await tx.async_write_all(pattern(50'000, 5));
        EXPECT_TRUE(tx.finish());
        auto rx = (co_await s.async_accept_uni()).value();
        (void)co_await rx.async_read_to_end(big_limit);
        auto r = co_await tx.async_stopped();
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, std::nullopt);
    }());
}

// Cancellation never loses bytes: a cancelled read takes none, a cancelled read_to_end keeps what it
// took for the next read, and a cancelled write says how much it took.
TEST(DriverStreams, CancelledReadsAndWritesLoseNothing) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o = memory_pair();
    o.server_settings.stream_receive_window = 64 * 1024;
    Pair p = make_pair(h, o);
    auto clock = h.runtime()->clock();
    h.run([&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        auto [c, s] = co_await connect_pair(p);
        auto cbi = (co_await c.async_open_bi()).value();
        SendStream& tx = cbi.first;
        const auto lead = pattern(1, 10);
        co_await tx.async_write_all(lead);
        auto sbi = (co_await s.async_accept_bi()).value();
        RecvStream& rx = sbi.second;

        // A read cancelled while nothing is there.
        std::vector<std::uint8_t> one(1);
        auto first = co_await rx.async_read(one);
        CO_ASSERT_TRUE(first && first->bytes == 1);
        std::vector<std::uint8_t> buf(100);
        auto timed = co_await support::async::timeout(clock, 50ms, rx.async_read(buf));
        EXPECT_FALSE(timed.has_value());

        // read_to_end cancelled after it took 1,000 bytes.
        const auto part = pattern(1000, 11);
        co_await tx.async_write_all(part);
        auto r2 = co_await support::async::timeout(clock, 200ms, rx.async_read_to_end(big_limit));
        EXPECT_FALSE(r2.has_value());

        // A write held up by the peer's 64 KiB stream window, cancelled: it reports what it took.
        const auto big = pattern(1 << 20, 12);
        using Result = detail::WriteStep::result_type;
        std::optional<std::pair<boost::system::error_code, Result>> wr;
        auto writer = support::async::spawn(
            ex, [](SendStream& tx, std::span<const std::uint8_t> data,
                   std::optional<std::pair<boost::system::error_code, Result>>& out) -> net::awaitable<void> {
                auto [ec, r] = co_await tx.async_write_all(data, net::as_tuple(net::use_awaitable));
                out.emplace(ec, std::move(r));
            }(tx, big, wr));
        co_await support::async::sleep(clock, 500ms);
        writer.abort();
        (void)co_await writer.join();
        CO_ASSERT_TRUE(wr.has_value());
        EXPECT_EQ(wr->first, boost::asio::error::operation_aborted);
        CO_ASSERT_TRUE(wr->second.has_value());
        const std::size_t taken = *wr->second;
        EXPECT_GT(taken, 0u);
        EXPECT_LT(taken, big.size());

        // The rest goes after it; the reader gets every byte exactly once.
        auto rest = support::async::spawn(
            ex, [](SendStream& tx, std::span<const std::uint8_t> data) -> net::awaitable<void> {
                co_await tx.async_write_all(data);
                (void)tx.finish();
            }(tx, std::span(big).subspan(taken)));
        auto all = co_await rx.async_read_to_end(big_limit);
        (void)co_await rest.join();
        CO_ASSERT_TRUE(all.has_value());
        std::vector<std::uint8_t> expected(part);
        expected.insert(expected.end(), big.begin(), big.end());
        EXPECT_EQ(all->size(), expected.size());
        EXPECT_TRUE(*all == expected);
    }(), 5min);
}

// open_bi waits while the peer's stream limit is reached and goes on once the peer's streams close.
TEST(DriverStreams, OpeningWaitsForTheStreamLimit) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o = memory_pair();
    o.server_settings.max_streams_bidi = 2;
    Pair p = make_pair(h, o);
    auto clock = h.runtime()->clock();
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto a = (co_await c.async_open_bi()).value();
        auto b = (co_await c.async_open_bi()).value();
        auto blocked = co_await support::async::timeout(clock, 1s, c.async_open_bi());
        EXPECT_FALSE(blocked.has_value());
        // The server takes both streams and lets them end; MAX_STREAMS follows.
        for (auto* bi : {&a, &b}) {
            EXPECT_TRUE(bi->first.finish());
            auto peer = (co_await s.async_accept_bi()).value();
            (void)co_await peer.second.async_read_to_end(big_limit);
            EXPECT_TRUE(peer.first.finish());
            (void)co_await bi->second.async_read_to_end(big_limit);
        }
        auto third = co_await support::async::timeout(clock, 5s, c.async_open_bi());
        CO_ASSERT_TRUE(third.has_value());
        EXPECT_TRUE(third->has_value());
    }(), 5min);
}

TEST(DriverStreams, DatagramsTravelAndOversizedOnesAreRefused) {
    Harness h(Harness::Mode::virtual_time);
    Pair p = make_pair(h, memory_pair());
    auto clock = h.runtime()->clock();
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto waiting = co_await support::async::timeout(clock, 100ms, s.async_read_datagram());
        EXPECT_FALSE(waiting.has_value());
        const auto max = c.max_datagram_size();
        CO_ASSERT_TRUE(max.has_value() && *max >= 1000);
        const auto d = pattern(1000, 20);
        EXPECT_TRUE(c.send_datagram(d));
        auto got = co_await s.async_read_datagram();
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, d);
        auto too_big = c.send_datagram(pattern(*max + 1, 21));
        CO_ASSERT_TRUE(!too_big);
        EXPECT_EQ(too_big.error().kind, stream::DatagramError::Kind::too_large);
        c.close(0, "");
        auto after = co_await s.async_read_datagram();
        CO_ASSERT_TRUE(!after);
        EXPECT_EQ(after.error().kind, stream::DatagramError::Kind::connection_lost);
    }(), 5min);
}

// The socket paths: coalesced receive slots are split, segmented transmits are used, and a sender
// that answers would_block is waited on; the bytes still arrive intact.
// Sends `data` on a new unidirectional stream of `from` and reads that stream to its end at `to`.
net::awaitable<std::optional<std::vector<std::uint8_t>>> send_over_uni(Connection& from, Connection& to,
                                                                       std::span<const std::uint8_t> data) {
    auto tx = (co_await from.async_open_uni()).value();
    auto ex = co_await net::this_coro::executor;
    auto sending = support::async::spawn(
        ex, [](SendStream& tx, std::span<const std::uint8_t> d) -> net::awaitable<void> {
            co_await tx.async_write_all(d);
            (void)tx.finish();
        }(tx, data));
    auto rx = (co_await to.async_accept_uni()).value();
    auto got = co_await rx.async_read_to_end(big_limit);
    (void)co_await sending.join();
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

TEST(DriverStreams, BulkTransferOverCoalescingSegmentingAndBlockingSockets) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o = memory_pair();
    o.mem.coalesce = true;
    o.mem.transmit_segments = 16;
    o.mem.block_every = 5;
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        const auto data = pattern(4 << 20, 30);
        auto got = co_await send_over_uni(c, s, data);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == data);
    }(), 10min);
    EXPECT_GT(p.net->stats.would_blocks.load(), 0u);
    EXPECT_GT(p.net->stats.coalesced_slots.load(), 0u);
    // More datagrams than send calls: transmits carried several segments.
    EXPECT_GT(p.net->stats.datagrams.load(), p.net->stats.sends.load() * 2);
}

// Whether a step sends on its caller's thread (a connection of few streams) or leaves that to the
// connection's task (many streams), a socket that refuses sends now and then loses nothing: a refused
// transmit is sent again once the socket takes it, before anything polled after it, so nothing is
// declared lost on a network that loses nothing.
TEST(DriverStreams, RefusedSendsAreSentLaterNotLost) {
    for (std::size_t streams : {std::size_t{1}, std::size_t{12}}) {
        SCOPED_TRACE(streams);
        Harness h(Harness::Mode::virtual_time);
        PairOptions o = memory_pair();
        o.mem.block_every = 3;
        Pair p = make_pair(h, o);
        conn::ConnectionStats sender;
        h.run([&]() -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            auto [c, s] = co_await connect_pair(p);
            std::vector<std::vector<std::uint8_t>> sent;
            for (std::size_t i = 0; i < streams; ++i) sent.push_back(pattern((2 << 20) / streams, 40 + i));
            std::vector<support::async::TaskHandle<void>> writers;
            for (const auto& data : sent) {
                auto tx = (co_await c.async_open_uni()).value();
                writers.push_back(support::async::spawn(
                    ex, [](SendStream tx, std::span<const std::uint8_t> d) -> net::awaitable<void> {
                        co_await tx.async_write_all(d);
                        (void)tx.finish();
                    }(std::move(tx), data)));
            }
            std::vector<std::vector<std::uint8_t>> got;
            for (std::size_t i = 0; i < streams; ++i) {
                auto rx = (co_await s.async_accept_uni()).value();
                auto bytes = co_await rx.async_read_to_end(big_limit);
                CO_ASSERT_TRUE(bytes.has_value());
                got.push_back(std::move(*bytes));
            }
            for (auto& w : writers) (void)co_await w.join();
            std::sort(sent.begin(), sent.end());
            std::sort(got.begin(), got.end());
            EXPECT_TRUE(got == sent);
            sender = c.stats();
        }(), 10min);
        EXPECT_GT(p.net->stats.would_blocks.load(), 0u);
        EXPECT_EQ(sender.path.lost_packets, 0u);
    }
}

// On a real loopback socket the sender's transmits carry more than one segment on average
// (segmentation offload in use). Acknowledgments clock the sender, so batches stay small: about 1.75.
TEST(DriverStreams, LoopbackBulkTransferSendsSegmentedBatches) {
    Harness h;
    Pair p = make_pair(h);
    conn::ConnectionStats sender;
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        const auto data = pattern(16 << 20, 31);
        auto got = co_await send_over_uni(c, s, data);
        CO_ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(*got == data);
        sender = c.stats();
    }(), 60s);
    EXPECT_GT(sender.udp_tx.datagrams, sender.udp_tx.ios + sender.udp_tx.ios / 4)
        << sender.udp_tx.datagrams << " datagrams in " << sender.udp_tx.ios << " transmits";
}

// With 5% of the datagrams lost each way, timers and wake-ups keep a transfer going to its end.
TEST(DriverStreams, TransferCompletesThroughLoss) {
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        Harness h(Harness::Mode::virtual_time);
        Pair p = make_pair(h, memory_pair());
        auto rng = std::make_shared<std::mt19937_64>(seed);
        p.net->set_filter([rng](auto&, auto&) { return std::uniform_real_distribution<>(0, 1)(*rng) < 0.05; });
        bool intact = false;
        h.run([&]() -> net::awaitable<void> {
            auto [c, s] = co_await connect_pair(p);
            const auto data = pattern(2 << 20, seed);
            auto got = co_await send_over_uni(s, c, data);
            intact = got && *got == data;
        }(), 10min);
        EXPECT_TRUE(intact);
    }
}

// A connection's task sleeps through steps that leave nothing to send (a packet whose ACK may wait,
// reads, dropped handles), counting on its own timer. Every ACK still leaves within max_ack_delay,
// whether the server's task was busy a moment before or idle for long: the server sends nothing else,
// so a late ACK would show as a longer wait and as the client's probe after its PTO.
TEST(DriverWakeups, DelayedAcksLeaveWithinTheDelayAfterAnyPause) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o = memory_pair();
    o.server_settings.ack_eliciting_threshold = 100;  // every ACK waits for its timer
    const Duration delay = o.server_settings.max_ack_delay;
    Pair p = make_pair(h, o);
    auto clock = h.runtime()->clock();
    h.run([&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        auto [c, s] = co_await connect_pair(p);
        auto reader = support::async::spawn(ex, [](Connection s) -> net::awaitable<void> {
            for (;;) {
                auto rx = co_await s.async_accept_uni();
                if (!rx) co_return;
                (void)co_await rx->async_read_to_end(big_limit);
            }
        }(s));
        co_await support::async::sleep(clock, 1s);  // the handshake's traffic is over
        const std::uint64_t sent_before = c.stats().udp_tx.datagrams;
        // Pauses shorter than, equal to and longer than the delay, after which the server's task is
        // still bounded by its last look, at that bound, or asleep on its idle timer.
        const Duration pauses[] = {0ms, 1ms, 10ms, 24ms, 25ms, 26ms, 40ms, 1s, 3ms, 0ms};
        std::uint64_t n = 0;
        for (Duration pause : pauses) {
            co_await support::async::sleep(clock, pause);
            auto tx = (co_await c.async_open_uni()).value();
            const auto start = clock.now();
            CO_ASSERT_TRUE(co_await tx.async_write_all_and_finish(pattern(100, n++)));
            auto acked = co_await tx.async_stopped();
            EXPECT_TRUE(acked && !*acked) << "after a pause of " << pause.count() << " ns";
            EXPECT_LE(clock.now() - start, delay) << "after a pause of " << pause.count() << " ns";
        }
        EXPECT_EQ(c.stats().udp_tx.datagrams, sent_before + n) << "the client probed or resent";
        reader.abort();
        (void)co_await reader.join();
    }(), 5min);
}

// A read that frees enough receive credit sends the window update at once, though reads as such
// leave the task asleep: on a network without delay a transfer through a small window then takes no
// time at all, while a missed update would wait for a timer (or for the sender's probe). Reads of one
// byte free credit a little at a time; large ones cross the update threshold at every read.
TEST(DriverWakeups, ReadsThatFreeCreditSendTheUpdateAtOnce) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{700}, std::size_t{5000}, std::size_t{64 * 1024}}) {
        SCOPED_TRACE(chunk);
        Harness h(Harness::Mode::virtual_time);
        PairOptions o = memory_pair();
        o.server_settings.stream_receive_window = 16 * 1024;
        Pair p = make_pair(h, o);
        auto clock = h.runtime()->clock();
        h.run([&]() -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            auto [c, s] = co_await connect_pair(p);
            co_await support::async::sleep(clock, 1s);
            const auto data = pattern(chunk == 1 ? 40 * 1024 : 512 * 1024, chunk);
            const auto start = clock.now();
            auto tx = (co_await c.async_open_uni()).value();
            auto writer = support::async::spawn(
                ex, [](SendStream tx, std::span<const std::uint8_t> d) -> net::awaitable<void> {
                    (void)co_await tx.async_write_all_and_finish(d);
                }(std::move(tx), data));
            auto rx = (co_await s.async_accept_uni()).value();
            std::vector<std::uint8_t> got, buf(chunk);
            for (;;) {
                auto r = co_await rx.async_read(buf);
                CO_ASSERT_TRUE(r.has_value());
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
                if (r->end) break;
            }
            (void)co_await writer.join();
            EXPECT_TRUE(got == data);
            EXPECT_LT(clock.now() - start, 1ms);
        }(), 5min);
    }
}

}  // namespace
}  // namespace quic::asio::test

// Building blocks of the connection: interval sets and CRYPTO streams.
#include <gtest/gtest.h>

#include "quic/conn/crypto_stream.hpp"
#include "quic/conn/range_set.hpp"
#include "quic/wire/codepoints.hpp"

namespace quic::conn {
namespace {

// Checks the interval set and the two CRYPTO stream buffers on inputs small enough to work out by
// hand. The range tests apply inserts and removals, then compare the whole set through intervals,
// which copies it in iteration order so that both sorting and merging are checked. The stream
// tests call the receive and send buffers directly, with offsets in place of real packets.
std::vector<Interval> intervals(const RangeSet& s) { return {s.begin(), s.end()}; }

// Intervals are half-open and stay sorted with a gap between neighbours. In "spanning several",
// [2,8) swallows [3,4) and [6,7) but leaves [0,1) and [9,10), which it does not touch.
TEST(RangeSet, InsertMergesOverlappingAndAdjacentIntervals) {
    struct Case {
        const char* name;
        std::vector<Interval> inserts;
        std::vector<Interval> expected;
    };
    const Case cases[] = {
        {"in order", {{0, 1}, {1, 2}, {2, 3}}, {{0, 3}}},
        {"gap kept", {{0, 1}, {2, 3}}, {{0, 1}, {2, 3}}},
        {"gap filled", {{0, 1}, {2, 3}, {1, 2}}, {{0, 3}}},
        {"out of order", {{10, 12}, {0, 2}, {5, 6}}, {{0, 2}, {5, 6}, {10, 12}}},
        {"spanning several", {{0, 1}, {3, 4}, {6, 7}, {9, 10}, {2, 8}}, {{0, 1}, {2, 8}, {9, 10}}},
        {"contained", {{0, 10}, {3, 4}}, {{0, 10}}},
        {"extends front", {{5, 10}, {2, 6}}, {{2, 10}}},
        {"touching both", {{0, 2}, {4, 6}, {2, 4}}, {{0, 6}}},
        {"empty ignored", {{3, 3}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSet s;
        for (const auto& i : c.inserts) s.insert(i.start, i.end);
        EXPECT_EQ(intervals(s), c.expected);
    }
}

// One removal may trim, split and drop at once: [5,45) shortens [0,10) to [0,5), drops [20,30) and
// leaves [45,50) of the last interval.
TEST(RangeSet, RemoveCutsSplitsAndDrops) {
    struct Case {
        const char* name;
        Interval remove;
        std::vector<Interval> expected;
    };
    // Starting from {[0,10), [20,30), [40,50)}.
    const Case cases[] = {
        {"nothing there", {10, 20}, {{0, 10}, {20, 30}, {40, 50}}},
        {"middle split", {3, 5}, {{0, 3}, {5, 10}, {20, 30}, {40, 50}}},
        {"front of one", {20, 25}, {{0, 10}, {25, 30}, {40, 50}}},
        {"back of one", {25, 30}, {{0, 10}, {20, 25}, {40, 50}}},
        {"whole one", {20, 30}, {{0, 10}, {40, 50}}},
        {"across three", {5, 45}, {{0, 5}, {45, 50}}},
        {"everything", {0, 100}, {}},
        {"empty range", {7, 7}, {{0, 10}, {20, 30}, {40, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RangeSet s;
        s.insert(0, 10);
        s.insert(20, 30);
        s.insert(40, 50);
        s.remove(c.remove.start, c.remove.end);
        EXPECT_EQ(intervals(s), c.expected);
    }
}

TEST(RangeSet, RemoveContainsAndTrim) {
    RangeSet s;
    s.insert(0, 10);
    s.insert(20, 30);
    s.remove(5, 25);
    EXPECT_EQ(intervals(s), (std::vector<Interval>{{0, 5}, {25, 30}}));
    // The end of an interval is excluded, so after the cut 4 is still in [0,5) but 5 is not, and
    // 29 is the last value of [25,30).
    EXPECT_TRUE(s.contains(4));
    EXPECT_FALSE(s.contains(5));
    EXPECT_FALSE(s.contains(24));
    EXPECT_TRUE(s.contains(29));
    // insert returns whether the set grew; [1,3) already lies inside [0,5).
    EXPECT_FALSE(s.insert(1, 3));  // nothing new
    s.insert(40, 41);
    // The limit counts intervals, not values: of the three held, the lowest, [0,5), goes.
    s.keep_highest(2);
    EXPECT_EQ(intervals(s), (std::vector<Interval>{{25, 30}, {40, 41}}));
}

TEST(CryptoRecvStream, ReassemblesOutOfOrderAndBoundsTheBuffer) {
    CryptoRecvStream r(16);
    const std::uint8_t a[] = {'a', 'b', 'c', 'd', 'e'};
    const std::uint8_t b[] = {'f', 'g', 'h'};
    // Bytes 0 to 4 are still missing, so this frame is held back and nothing is readable yet.
    ASSERT_TRUE(r.on_frame(5, b));
    EXPECT_TRUE(r.readable().empty());
    ASSERT_TRUE(r.on_frame(0, a));
    ASSERT_TRUE(r.on_frame(2, std::span(a).subspan(2)));  // duplicate overlap
    auto data = r.readable();
    EXPECT_EQ(std::string(data.begin(), data.end()), "abcdefgh");
    r.consume(3);
    data = r.readable();
    EXPECT_EQ(std::string(data.begin(), data.end()), "defgh");
    r.consume(data.size());
    // Old data is ignored; data more than 16 bytes past what TLS took is refused.
    EXPECT_TRUE(r.on_frame(0, a));
    EXPECT_TRUE(r.readable().empty());
    const std::uint8_t one[] = {'z'};
    // Eight bytes have been consumed, so the window ends before offset 24. A byte at 23 just fits;
    // one at 24 does not.
    EXPECT_TRUE(r.on_frame(8 + 15, one));
    auto err = r.on_frame(8 + 16, one);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().code, wire::error::crypto_buffer_exceeded);
}

TEST(CryptoSendStream, ResendsOnlyLostBytesNotAcknowledgedElsewhere) {
    CryptoSendStream s;
    std::vector<std::uint8_t> bytes(100);
    // Each byte equals its own offset, so the first byte of a chunk shows where it was taken from.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    s.append(bytes);
    std::uint64_t off = 0;
    std::span<const std::uint8_t> chunk;
    ASSERT_TRUE(s.next_chunk(40, off, chunk));
    EXPECT_EQ(off, 0u);
    EXPECT_EQ(chunk.size(), 40u);
    // Up to 100 bytes are asked for, but only the 60 not yet sent remain.
    ASSERT_TRUE(s.next_chunk(100, off, chunk));
    EXPECT_EQ(off, 40u);
    EXPECT_EQ(chunk.size(), 60u);
    EXPECT_FALSE(s.has_pending());

    s.on_acked(10, 20);  // a retransmitted copy of 10..30 arrived
    s.on_lost(0, 40);    // the first packet was declared lost
    std::vector<std::pair<std::uint64_t, std::size_t>> resent;
    while (s.next_chunk(100, off, chunk)) resent.emplace_back(off, chunk.size());
    // Both calls take an offset and a length. Lost 0..40 without acknowledged 10..30 leaves 0..10
    // and 30..40, each a chunk of ten bytes.
    EXPECT_EQ(resent, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 10}, {30, 10}}));
    // The last call returned false and left chunk as it was, so it still shows the bytes from
    // offset 30.
    EXPECT_EQ(chunk.data()[0], 30);

    s.on_acked(0, 100);
    EXPECT_TRUE(s.all_acked());
    // With all 100 bytes acknowledged, requeueing finds nothing to send.
    s.requeue_unacked();
    EXPECT_FALSE(s.has_pending());
}

}  // namespace
}  // namespace quic::conn

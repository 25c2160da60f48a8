#include <gtest/gtest.h>

#include "quic/recovery/pacer.hpp"

namespace quic::recovery {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + 1000s;

TEST(Pacer, RateIsFiveQuartersOfTheWindowPerRtt) {
    struct Case {
        std::uint64_t cwnd;
        Duration srtt;
        double rate;  // bytes per second
    };
    const Case cases[] = {
        {12'000, 100ms, 150'000},
        {120'000, 10ms, 15'000'000},
        {1'000'000, 333ms, 1.25e6 / 0.333},
        {2'400, 1s, 3'000},
    };
    for (const auto& c : cases) {
        Pacer p;
        p.set_rate(t0, c.cwnd, c.srtt, 1200);
        EXPECT_NEAR(p.rate(), c.rate, c.rate * 1e-9);
        EXPECT_EQ(p.capacity(), 12'000u);
    }
}

TEST(Pacer, FullBucketReleasesABurstThenOneDatagramPerInterval) {
    Pacer p;
    p.set_rate(t0, 12'000, 100ms, 1200);  // 150 kB/s: one 1200-byte datagram per 8 ms
    // A GSO batch may take the whole burst of ten datagrams, but no more.
    EXPECT_EQ(p.allowed_segments(t0, 1200, 64), 10u);
    EXPECT_EQ(p.allowed_segments(t0, 1200, 4), 4u);
    p.on_sent(t0, 10 * 1200);
    EXPECT_EQ(p.allowed_segments(t0, 1200, 64), 0u);
    EXPECT_EQ(p.next_send_time(t0, 1200), t0 + 8ms);
    EXPECT_EQ(p.allowed_segments(t0 + 7ms, 1200, 64), 0u);
    EXPECT_EQ(p.allowed_segments(t0 + 8ms, 1200, 64), 1u);
    // A batch of three waits until all three fit.
    EXPECT_EQ(p.next_send_time(t0, 3 * 1200), t0 + 24ms);
    EXPECT_EQ(p.allowed_segments(t0 + 24ms, 1200, 3), 3u);
}

TEST(Pacer, LongRunRateHoldsAndIdleTimeEarnsNoMoreThanOneBurst) {
    Pacer p;
    p.set_rate(t0, 60'000, 50ms, 1200);  // 1.5 MB/s
    // Send as soon as allowed, in batches of up to 4, for one virtual second.
    Instant now = t0;
    std::uint64_t sent = 0;
    while (now < t0 + 1s) {
        const std::size_t n = p.allowed_segments(now, 1200, 4);
        if (n == 0) {
            const Instant next = p.next_send_time(now, 1200);
            ASSERT_GT(next, now);
            now = next;
            ASSERT_GE(p.allowed_segments(now, 1200, 4), 1u);  // a timer for `next` never fires early
            continue;
        }
        p.on_sent(now, n * 1200);
        sent += n * 1200;
    }
    // One second at the rate plus the initial burst, within a datagram.
    EXPECT_NEAR(static_cast<double>(sent), 1'500'000 + 12'000, 1200);

    // Ten idle seconds refill one burst only.
    EXPECT_EQ(p.allowed_segments(now + 10s, 1200, 64), 10u);
}

TEST(Pacer, RateChangesAndDebt) {
    Pacer p;
    p.set_rate(t0, 12'000, 100ms, 1200);
    p.on_sent(t0, 12'000);
    // 4 ms at the old rate earned 600 bytes; the new (ten times faster) rate applies from then on.
    p.set_rate(t0 + 4ms, 120'000, 100ms, 1200);
    EXPECT_EQ(p.next_send_time(t0 + 4ms, 1200), t0 + 4ms + 400us);

    // Probes are sent regardless of pacing; the debt they leave delays what follows: 600 − 3600 bytes,
    // so 4200 bytes to earn at 1.5 bytes/µs.
    p.on_sent(t0 + 4ms, 3 * 1200);
    EXPECT_EQ(p.next_send_time(t0 + 4ms, 1200), t0 + 4ms + 2800us);
    EXPECT_EQ(p.allowed_segments(t0 + 4ms + 2799us, 1200, 64), 0u);
    EXPECT_EQ(p.allowed_segments(t0 + 4ms + 2800us, 1200, 64), 1u);

    // A larger datagram size enlarges the burst.
    p.set_rate(t0 + 1s, 120'000, 100ms, 1452);
    EXPECT_EQ(p.capacity(), 14'520u);
    EXPECT_EQ(p.allowed_segments(t0 + 2s, 1452, 64), 10u);
}

// The burst is ten datagrams, or what the rate earns in a quarter millisecond when that is more, up to
// one full batch of 64: a fast path wakes its sender once per batch, a slow one keeps bursts of ten.
TEST(Pacer, AFastPathBurstsAQuarterMillisecondUpToOneBatch) {
    struct Case {
        std::uint64_t cwnd;
        Duration srtt;
        std::uint64_t capacity;
    };
    const Case cases[] = {
        {12'000, 100ms, 12'000},      // 150 kB/s
        {2'000'000, 100ms, 12'000},   // 25 MB/s earns 6,250 bytes
        {4'000'000, 50ms, 25'000},    // 100 MB/s earns 25,000 bytes
        {1'000'000, 1ms, 76'800},     // 1.25 GB/s: one batch of 64
        {64'000'000, 100us, 76'800},  // loopback
    };
    for (const auto& c : cases) {
        Pacer p;
        p.set_rate(t0, c.cwnd, c.srtt, 1200);
        EXPECT_EQ(p.capacity(), c.capacity) << c.cwnd;
        EXPECT_EQ(p.allowed_segments(t0, 1200, 64), c.capacity / 1200) << c.cwnd;
    }
    // The rate is unchanged: after the burst, 100 MB/s earns a 1200-byte datagram every 12 µs.
    Pacer p;
    p.set_rate(t0, 4'000'000, 50ms, 1200);
    p.on_sent(t0, 25'000);
    EXPECT_EQ(p.allowed_segments(t0 + 11us, 1200, 64), 0u);
    EXPECT_EQ(p.allowed_segments(t0 + 12us, 1200, 64), 1u);
    EXPECT_EQ(p.allowed_segments(t0 + 1s, 1200, 64), 20u);  // idle time refills one burst only
}

TEST(Pacer, UnpacedWithoutRateOrRtt) {
    Pacer unset;
    EXPECT_EQ(unset.allowed_segments(t0, 1200, 64), 64u);
    EXPECT_EQ(unset.next_send_time(t0, 100'000), t0);
    Pacer zero;
    zero.set_rate(t0, 12'000, Duration{}, 1200);
    zero.on_sent(t0, 1'000'000);
    EXPECT_EQ(zero.allowed_segments(t0, 1200, 64), 64u);
    EXPECT_EQ(zero.next_send_time(t0, 1200), t0);
}

}  // namespace
}  // namespace quic::recovery

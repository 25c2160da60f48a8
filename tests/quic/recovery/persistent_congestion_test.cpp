#include <gtest/gtest.h>

#include <vector>

#include "quic/recovery/persistent_congestion.hpp"

namespace quic::recovery {
namespace {

using namespace std::chrono_literals;

TEST(PersistentCongestion, DurationFollowsTheRttAndMaxAckDelay) {
    RttEstimator rtt(333ms);
    const Instant t0 = Instant{} + 1000s;
    rtt.on_sample(100ms, 0ms, t0);
    EXPECT_EQ(rtt.first_sample_time(), t0);
    rtt.on_sample(120ms, 0ms, t0 + 1s);
    EXPECT_EQ(rtt.first_sample_time(), t0);
    // (smoothed + max(4·rttvar, 1 ms) + max_ack_delay) × 3
    const Duration expected = (rtt.smoothed() + 4 * rtt.rttvar() + 25ms) * 3;
    EXPECT_EQ(rtt.persistent_congestion_duration(25ms, 3), expected);
    EXPECT_EQ(PersistentCongestion(rtt, 25ms).period(), expected);

    // Built from an estimator: packets before its first sample never count; without a sample time
    // (two-argument on_sample) every packet counts once there is a sample; without a sample none does.
    struct Case {
        int samples;  // 0: none, 2: with time, 3: without time
        bool detected;
    };
    for (const Case c : {Case{0, false}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(c.samples);
        RttEstimator r(333ms);
        if (c.samples == 2) r.on_sample(100ms, 0ms, t0 + 1s);
        if (c.samples == 3) r.on_sample(100ms, 0ms);
        PersistentCongestion pc(r, 25ms);
        pc.on_lost(t0, true);
        pc.on_lost(t0 + 2s, true);
        EXPECT_EQ(pc.detected(), c.detected);
    }
}

TEST(PersistentCongestion, TwoAckElicitingLossesFurtherApartThanThePeriod) {
    // The period is one second; the first RTT sample came at t = 0. Packets are listed in packet-number
    // order as one loss-detection pass meets them.
    struct Pkt {
        enum Kind { lost, lost_non_eliciting, acked } kind;
        Duration sent;
    };
    struct Case {
        const char* name;
        std::vector<Pkt> packets;
        bool detected;
    };
    const Case cases[] = {
        {"span above the period", {{Pkt::lost, 100ms}, {Pkt::lost, 600ms}, {Pkt::lost, 1101ms}}, true},
        {"span exactly the period", {{Pkt::lost, 100ms}, {Pkt::lost, 1100ms}}, false},
        {"span below the period", {{Pkt::lost, 100ms}, {Pkt::lost, 900ms}}, false},
        {"an acknowledgement in between", {{Pkt::lost, 100ms}, {Pkt::acked, 500ms}, {Pkt::lost, 1200ms}}, false},
        {"a long run after an acknowledgement",
         {{Pkt::lost, 0ms + 1ns}, {Pkt::acked, 50ms}, {Pkt::lost, 100ms}, {Pkt::lost, 1200ms}},
         true},
        {"ends that are not ack-eliciting",
         {{Pkt::lost_non_eliciting, 10ms}, {Pkt::lost, 500ms}, {Pkt::lost_non_eliciting, 1600ms}},
         false},
        {"sent before the first RTT sample", {{Pkt::lost, -500ms}, {Pkt::lost, 0ms}, {Pkt::lost, 700ms}}, false},
    };
    const Instant first_sample = Instant{} + 1000s;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PersistentCongestion pc(1s, first_sample);
        for (const auto& p : c.packets) {
            if (p.kind == Pkt::acked)
                pc.on_acked_between();
            else
                pc.on_lost(first_sample + p.sent, p.kind == Pkt::lost);
        }
        EXPECT_EQ(pc.detected(), c.detected);
    }

    // Without any RTT sample there is no persistent congestion.
    PersistentCongestion none(1s, std::nullopt);
    none.on_lost(first_sample, true);
    none.on_lost(first_sample + 10s, true);
    EXPECT_FALSE(none.detected());
}

}  // namespace
}  // namespace quic::recovery

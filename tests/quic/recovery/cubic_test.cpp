// CUBIC and the shared window machinery, driven by a virtual-time flow that keeps the window full and
// has every packet acknowledged one RTT after it left.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <type_traits>

#include "quic/recovery/cubic.hpp"

namespace quic::recovery {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t mds = 1200;

double secs(Duration d) { return std::chrono::duration<double>(d).count(); }

// A sender with unlimited data (or `app_limit` bytes in flight at most) on a path of fixed RTT.
struct Flow {
    explicit Flow(Duration path_rtt, bool fast_convergence = true)
        : cc(CongestionConfig{}, fast_convergence), rtt(path_rtt), path_rtt(path_rtt) {
        rtt.on_sample(path_rtt, Duration{});
    }

    void fill() {
        while (cc.can_send(mds) && (!app_limit || cc.bytes_in_flight() + mds <= *app_limit)) {
            cc.on_packet_sent(now, mds);
            flight.push_back(now);
        }
    }
    // Acknowledges the oldest packet when its ACK arrives; refills the window first.
    void step() {
        fill();
        const Instant sent = flight.front();
        flight.pop_front();
        now = std::max(now, sent + path_rtt);
        cc.on_packets_acked(now, mds, sent, rtt);
    }
    // Handles every ACK that arrives up to `end`.
    void run_until(Instant end) {
        for (fill(); !flight.empty() && flight.front() + path_rtt <= end; fill()) step();
        now = std::max(now, end);
    }
    double segments() const { return static_cast<double>(cc.window()) / mds; }

    Cubic cc;
    RttEstimator rtt;
    Duration path_rtt;
    Instant now = Instant{} + 1000s;
    std::deque<Instant> flight;
    std::optional<std::uint64_t> app_limit;
};

// Slow start to exactly `segs` datagrams, then one loss of the newest packet.
void grow_then_lose(Flow& f, double segs) {
    while (f.segments() < segs) f.step();
    ASSERT_EQ(f.cc.window(), static_cast<std::uint64_t>(segs * mds));
    f.cc.on_congestion_event(f.now, f.now, false, CongestionCause::loss);
}

TEST(CubicFormula, CurveMatchesRfc9438Equations) {
    struct Case {
        double w_max, w_epoch, k;
    };
    // K = cbrt((W_max − cwnd_epoch)/C) with C = 0.4.
    const Case cases[] = {{100, 70, 4.2171633}, {20, 14, 2.4662121}, {10, 7, 1.9574338}, {50, 50, 0}, {40, 60, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.w_max);
        const double k = cubic::k_for(c.w_max, c.w_epoch);
        EXPECT_NEAR(k, c.k, 1e-6);
        EXPECT_NEAR(cubic::window_at(k, k, c.w_max), c.w_max, 1e-9);
        if (c.w_max > c.w_epoch) {
            EXPECT_NEAR(cubic::window_at(0, k, c.w_max), c.w_epoch, 1e-6);
        }
    }
    EXPECT_NEAR(cubic::alpha, 0.5294118, 1e-6);  // 3(1 − 0.7)/(1 + 0.7)
}

TEST(Cubic, SlowStartDoublesEachRoundUntilTheFirstLoss) {
    Flow f(100ms);
    const Instant start = f.now;
    EXPECT_EQ(f.cc.window(), 12'000u);
    f.run_until(start + 300ms);
    // Three rounds of acknowledgements: 10 → 20 → 40 → 80 datagrams.
    EXPECT_NEAR(f.segments(), 80, 1);
    EXPECT_TRUE(f.cc.in_slow_start());

    const std::uint64_t before = f.cc.window();
    f.cc.on_congestion_event(f.now, f.now, false, CongestionCause::loss);
    EXPECT_EQ(f.cc.window(), static_cast<std::uint64_t>(before * 0.7));
    EXPECT_EQ(f.cc.slow_start_threshold(), f.cc.window());
    EXPECT_DOUBLE_EQ(f.cc.w_max(), static_cast<double>(before));
    EXPECT_FALSE(f.cc.in_slow_start());
    EXPECT_EQ(f.cc.congestion_events(), 1u);
}

TEST(Cubic, WindowTracksTheCubicCurveAfterALoss) {
    // A long RTT keeps the Reno-friendly estimate below the curve, so the curve alone sets the window.
    Flow f(200ms);
    grow_then_lose(f, 100);
    f.run_until(f.now + 600ms);  // recovery ends and the epoch starts with the first new ACK
    ASSERT_TRUE(f.cc.epoch_start());
    const Instant epoch = *f.cc.epoch_start();
    EXPECT_NEAR(f.cc.k(), 4.2171633, 1e-6);

    for (double t : {1.0, 2.0, 3.0, 4.2171633, 5.0, 6.0}) {
        SCOPED_TRACE(t);
        f.run_until(epoch + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t)));
        const double t_now = secs(f.now - epoch);
        // The window aims one RTT ahead and closes the gap over one RTT, so it sits on W_cubic(t).
        // The window aims one RTT ahead and closes most of the gap within an RTT: it stays on the
        // curve, within the span the curve covers in one RTT either side.
        const double w = f.segments();
        EXPECT_NEAR(w, cubic::window_at(t_now, 4.2171633, 100), 1.0);
        EXPECT_GE(w, cubic::window_at(t_now - 0.2, 4.2171633, 100) - 0.01);
        EXPECT_LE(w, cubic::window_at(t_now + 0.2, 4.2171633, 100) + 0.01);
        EXPECT_LT(f.cc.w_est(), f.cc.window());
    }
    // Concave below W_max before K, convex above it after.
    EXPECT_GT(f.segments(), 100);
}

TEST(Cubic, RenoFriendlyRegionFollowsTheRenoEstimate) {
    // Short RTT and a small window: Reno's additive increase outruns the curve.
    Flow f(10ms);
    grow_then_lose(f, 20);
    EXPECT_EQ(f.segments(), 14);
    f.run_until(f.now + 30ms);
    ASSERT_TRUE(f.cc.epoch_start());
    const Instant epoch = *f.cc.epoch_start();

    // Six RTTs: W_est = 14 + 6·α datagrams (give or take the ACKs of one RTT), well above W_cubic (≈ 14.4).
    f.run_until(epoch + 60ms);
    EXPECT_NEAR(f.segments(), 14 + 6 * cubic::alpha, cubic::alpha);
    EXPECT_GT(f.segments(), cubic::window_at(secs(f.now - epoch) + 0.01, f.cc.k(), 20) + 1.5);

    // Past the window before the loss (20) α is 1: one datagram per RTT.
    f.run_until(epoch + 200ms);
    const double at_200 = f.segments();
    EXPECT_GT(at_200, 20);
    f.run_until(epoch + 300ms);
    EXPECT_NEAR(f.segments() - at_200, 10, 1);
}

TEST(Cubic, OneReductionPerRecoveryPeriod) {
    // Signals are placed relative to the start of the recovery period opened by a first loss.
    struct Case {
        const char* name;
        Duration sent_offset;  // send time of the packet behind the second signal
        CongestionCause cause;
        std::uint64_t reductions;
    };
    const Case cases[] = {
        {"loss sent before recovery", -50ms, CongestionCause::loss, 1},
        {"loss sent at recovery start", 0ms, CongestionCause::loss, 1},
        {"CE for a packet sent before", -1ms, CongestionCause::ecn_ce, 1},
        {"loss sent after recovery start", 1ms, CongestionCause::loss, 2},
        {"CE for a packet sent after", 5ms, CongestionCause::ecn_ce, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Flow f(100ms);
        grow_then_lose(f, 40);
        const Instant recovery_start = f.now;
        const std::uint64_t after_first = f.cc.window();
        f.now += 20ms;
        f.cc.on_congestion_event(f.now, recovery_start + c.sent_offset, false, c.cause);
        EXPECT_EQ(f.cc.congestion_events(), c.reductions);
        EXPECT_EQ(f.cc.window(), c.reductions == 1 ? after_first
                                                    : static_cast<std::uint64_t>(after_first * 0.7));
    }
}

TEST(Cubic, AcksOfPacketsSentBeforeRecoveryDoNotGrowTheWindow) {
    Flow f(100ms);
    grow_then_lose(f, 40);
    const std::uint64_t reduced = f.cc.window();
    // Everything still in flight was sent before the loss: a full window of ACKs changes nothing.
    const std::size_t old = f.flight.size();
    for (std::size_t i = 0; i < old; ++i) {
        const Instant sent = f.flight.front();
        f.flight.pop_front();
        f.now = std::max(f.now, sent + f.path_rtt);
        f.cc.on_packets_acked(f.now, mds, sent, f.rtt);
    }
    EXPECT_EQ(f.cc.window(), reduced);
    // The first packet sent after the loss ends recovery.
    f.run_until(f.now + 200ms);
    EXPECT_GT(f.cc.window(), reduced);
}

TEST(Cubic, PersistentCongestionCollapsesToTheMinimumWindow) {
    for (bool in_recovery : {false, true}) {
        SCOPED_TRACE(in_recovery);
        Flow f(100ms);
        grow_then_lose(f, 80);
        const std::uint64_t ssthresh = f.cc.slow_start_threshold();
        f.now += 1s;
        // Inside the recovery period the reduction itself is skipped, the collapse is not.
        const Instant newest = in_recovery ? f.now - 1s : f.now - 10ms;
        f.cc.on_congestion_event(f.now, newest, true, CongestionCause::loss);
        EXPECT_EQ(f.cc.window(), 2 * mds);
        EXPECT_EQ(f.cc.persistent_congestions(), 1u);
        EXPECT_EQ(f.cc.slow_start_threshold(), in_recovery ? ssthresh : static_cast<std::uint64_t>(ssthresh * 0.7));
        EXPECT_TRUE(f.cc.in_slow_start());

        // The next ACK grows the window again, even for a packet sent before the collapse.
        f.cc.on_packets_acked(f.now, mds, f.flight.front(), f.rtt);
        EXPECT_EQ(f.cc.window(), 3 * mds);
        f.flight.clear();
        f.cc.on_packets_discarded(f.cc.bytes_in_flight());
        f.run_until(f.now + 2s);
        EXPECT_FALSE(f.cc.in_slow_start());
        // The curve restarts at its inflection point: K = 0 and W_max = the window at the epoch start.
        ASSERT_TRUE(f.cc.epoch_start());
        EXPECT_EQ(f.cc.k(), 0);
        EXPECT_GE(f.cc.w_max(), static_cast<double>(f.cc.slow_start_threshold()));
    }
}

TEST(Cubic, FastConvergenceReleasesBandwidthOnFallingMaxima) {
    struct Case {
        bool fast_convergence;
        double expected_w_max;  // datagrams, after a second loss at 60 below the first maximum of 100
    };
    const Case cases[] = {{true, 60 * (1 + 0.7) / 2}, {false, 60}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fast_convergence);
        Flow f(200ms, c.fast_convergence);
        grow_then_lose(f, 100);
        f.run_until(f.now + 1s);
        // Bring the window to exactly 60 datagrams with a second loss in a later round.
        while (f.segments() < 60 / 0.7) f.step();
        f.run_until(f.now + f.path_rtt);
        const double at_loss = f.segments();
        ASSERT_LT(at_loss, 100);
        f.cc.on_congestion_event(f.now, f.now, false, CongestionCause::loss);
        EXPECT_NEAR(f.cc.w_max() / mds, c.expected_w_max * at_loss / 60, 1e-6);
    }
}

TEST(Cubic, AppLimitedAcksNeitherGrowTheWindowNorAdvanceTheCurve) {
    // Slow start: half the window in flight keeps growing, a quarter does not.
    {
        Flow f(100ms);
        f.app_limit = 3 * mds;
        f.run_until(f.now + 2s);
        EXPECT_EQ(f.cc.window(), 12'000u);
    }
    Flow f(200ms);
    grow_then_lose(f, 100);
    f.run_until(f.now + 1500ms);
    // Ten seconds with only ten datagrams in flight: once the full flight has drained (one RTT), the
    // window stays put.
    f.app_limit = 10 * mds;
    f.run_until(f.now + f.path_rtt);
    const std::uint64_t paused_at = f.cc.window();
    f.run_until(f.now + 10s);
    EXPECT_EQ(f.cc.window(), paused_at);
    // Back to a full window: the curve continues where it paused instead of jumping ten seconds ahead
    // (which would grow the window by 50% in this RTT).
    f.app_limit.reset();
    f.run_until(f.now + f.path_rtt);
    EXPECT_LT(f.cc.window(), paused_at * 1.05);
    EXPECT_GT(f.cc.window(), paused_at);
}

// A path table keeps its controllers by value in a vector.
static_assert(std::is_nothrow_move_constructible_v<Cubic> && std::is_copy_assignable_v<Cubic>);

TEST(Congestion, BytesInFlightAndDatagramSizeChanges) {
    Cubic cc;
    RttEstimator rtt(100ms);
    const Instant t{};
    cc.on_packet_sent(t, 1200);
    cc.on_packet_sent(t, 1200);
    cc.on_packet_sent(t, 600);
    EXPECT_EQ(cc.bytes_in_flight(), 3000u);
    EXPECT_EQ(cc.available(), 9000u);
    cc.on_packets_lost(600);
    cc.on_packets_discarded(1200);
    EXPECT_EQ(cc.bytes_in_flight(), 1200u);
    cc.on_packets_discarded(5000);  // never below zero
    EXPECT_EQ(cc.bytes_in_flight(), 0u);
    EXPECT_TRUE(cc.can_send(12'000));
    EXPECT_FALSE(cc.can_send(12'001));

    // A larger datagram keeps the window in bytes and raises the minimum.
    cc.set_max_datagram_size(1452);
    EXPECT_EQ(cc.window(), 12'000u);
    cc.on_congestion_event(t, t, true, CongestionCause::loss);
    EXPECT_EQ(cc.window(), 2 * 1452u);
    cc.set_max_datagram_size(1200);
    EXPECT_EQ(cc.window(), 2 * 1452u);  // feedback seen: no return to the initial window

    // Before any feedback, a smaller datagram restores the initial window.
    Cubic fresh(CongestionConfig{12'000, 1452});
    EXPECT_EQ(fresh.minimum_window(), 2 * 1452u);
    fresh.set_max_datagram_size(1200);
    EXPECT_EQ(fresh.window(), 12'000u);
    EXPECT_EQ(fresh.minimum_window(), 2400u);
}

}  // namespace
}  // namespace quic::recovery

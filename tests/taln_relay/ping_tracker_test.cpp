/*
 * Checks in virtual time how long a ping may stay open and what closes it. The tests open a ping,
 * move the clock, hand the ping's data back as a pong, then run the timeout coroutine and measure
 * how far the clock went. A matching pong or a completed timeout closes the ping, and the last
 * measured round trip sets the limit for the next one.
 */
#include "taln_relay/ping_tracker.hpp"

#include "support/async/harness.hpp"
#include "support/async/select.hpp"

#include <gtest/gtest.h>

namespace {

using support::async::Duration;
using support::async::test::VirtualFixture;
using taln_relay::PingData;
using taln_relay::PingTracker;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct PingTrackerTest : VirtualFixture {
    // Shares the fixture's clock, so jumps of virtual time count towards the round trip and the
    // timeout.
    PingTracker tracker{5s, clock};

    // How long `timeout()` takes to complete, or nothing within `limit`.
    std::optional<Duration> time_to_timeout(Duration limit = 1h) {
        auto start = vc.now();
        auto h = support::async::spawn(ex(), tracker.timeout());
        if (!vc.run_until(
                ctx, [&] { return h.is_finished(); }, limit))
            return std::nullopt;
        return vc.now() - start;
    }
};

TEST_F(PingTrackerTest, FirstPingWaitsTheDefault) {
    tracker.new_ping();
    EXPECT_EQ(time_to_timeout(), 5s);
    EXPECT_FALSE(tracker.has_open_ping());
}

TEST_F(PingTrackerTest, LaterTimeoutsFollowTheRoundTripClamped) {
    struct Case {
        Duration rtt;
        Duration next_timeout;
    };
    // The limit is three times the round trip, held between 500ms and the 5s default: 200ms gives
    // 600ms, while 100ms would give 300ms and is raised to 500ms, and 2s would give 6s and is cut
    // to 5s.
    Case cases[] = {{100ms, 500ms}, {200ms, 600ms}, {1s, 3s}, {2s, 5s}, {0ms, 500ms}};
    for (const auto& c : cases) {
        // A new tracker for each case keeps the previous round trip out of the result.
        PingTracker t{5s, clock};
        PingData data = t.new_ping();
        vc.jump(c.rtt);
        EXPECT_EQ(t.pong_received(data), c.rtt);
        t.new_ping();
        auto start = vc.now();
        auto h = support::async::spawn(ex(), t.timeout());
        ASSERT_TRUE(vc.run_until(
            ctx, [&] { return h.is_finished(); }, 1h));
        EXPECT_EQ(vc.now() - start, c.next_timeout) << c.rtt.count();
    }
}

TEST_F(PingTrackerTest, OnlyTheOpenPingsPongCounts) {
    PingData first = tracker.new_ping();
    // The second ping replaces the first, whose pong then neither closes anything nor sets a round
    // trip.
    PingData second = tracker.new_ping();
    ASSERT_NE(first, second);
    vc.jump(300ms);
    EXPECT_EQ(tracker.pong_received(first), std::nullopt);
    EXPECT_TRUE(tracker.has_open_ping());
    EXPECT_EQ(tracker.pong_received(second), 300ms);
    // The same pong again, and a pong with nothing open, are ignored.
    EXPECT_EQ(tracker.pong_received(second), std::nullopt);
    EXPECT_EQ(tracker.last_rtt(), 300ms);
}

TEST_F(PingTrackerTest, TimeoutNeverCompletesWithoutAnOpenPing) {
    EXPECT_EQ(time_to_timeout(1h), std::nullopt);

    PingData data = tracker.new_ping();
    vc.jump(1s);
    ASSERT_TRUE(tracker.pong_received(data));
    EXPECT_EQ(time_to_timeout(1h), std::nullopt);
}

TEST_F(PingTrackerTest, TimeoutLeavesTheRoundTripAlone) {
    PingData data = tracker.new_ping();
    vc.jump(1s);
    tracker.pong_received(data);
    tracker.new_ping();
    // Three times the 1s round trip. The expiry must not be recorded as a round trip of its own,
    // which the next check confirms.
    EXPECT_EQ(time_to_timeout(), 3s);
    EXPECT_EQ(tracker.last_rtt(), 1s);
}

TEST_F(PingTrackerTest, SelectBranchClosesThePingWhenTaken) {
    tracker.new_ping_with_timeout(2s);
    // The lambda captures nothing and takes its inputs as parameters, because parameters are kept
    // in the coroutine frame while captures would live in the closure object.
    auto r = value([](PingTracker& t, support::async::Clock c) -> asio::awaitable<std::size_t> {
        auto won = co_await support::async::select_biased(support::async::on_sleep(c, 1s), t.on_timeout());
        co_return won.index();
    }(tracker, clock));
    EXPECT_EQ(r, 0u);
    // The sleep won after 1s, and abandoning the timeout branch must leave the ping open.
    EXPECT_TRUE(tracker.has_open_ping());

    auto start = vc.now();
    r = value([](PingTracker& t, support::async::Clock c) -> asio::awaitable<std::size_t> {
        auto won = co_await support::async::select_biased(support::async::on_sleep(c, 10s), t.on_timeout());
        co_return won.index();
    }(tracker, clock));
    EXPECT_EQ(r, 1u);
    // The deadline counts from when the ping was sent: 1s of its 2s went by in the first select,
    // so 1s is left.
    EXPECT_EQ(vc.now() - start, 1s);
    EXPECT_FALSE(tracker.has_open_ping());
}

TEST(PingTracker, DefaultBelowTheMinimumIsRefused) {
    EXPECT_THROW(PingTracker(499ms), std::invalid_argument);
    // The minimum of 500ms is itself accepted.
    EXPECT_NO_THROW(PingTracker(500ms));
}

}  // namespace

// Ping tracker: the one keep-alive ping outstanding on a relay connection, and how long to wait for it.
//
//     PingTracker tracker(5s, clock);
//     conn.send(Ping{tracker.new_ping()});
//     ... on a Pong:  if (auto rtt = tracker.pong_received(data)) ...
//     select_biased(..., tracker.on_timeout(), ...)   // ready when the open ping's deadline passes
//
// At most one ping is open; a new one replaces it (the old one's pong is then not recognised). The
// time-out of a new ping is the default until a round trip has been measured, then three times the last
// round-trip time clamped to [kPingMinTimeout, default]. A tracker belongs to one task; no lock.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/time.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <variant>

namespace taln_relay {

using PingData = std::array<std::uint8_t, 8>;

// The shortest time-out a ping gets, and so the shortest default a tracker accepts.
inline constexpr support::async::Duration kPingMinTimeout = std::chrono::milliseconds(500);

class PingTracker {
public:
    class TimeoutBranch;

    // `default_timeout` below kPingMinTimeout is a programming error (std::invalid_argument).
    explicit PingTracker(support::async::Duration default_timeout,
                         support::async::Clock clock = support::async::Clock::system());

    // Opens a ping with the time-out chosen from the round-trip history; returns its 8 random bytes.
    PingData new_ping();
    // Opens a ping with this time-out; returns its 8 random bytes.
    PingData new_ping_with_timeout(support::async::Duration timeout);

    // The round-trip time when `data` matches the open ping (which is then closed); otherwise nothing
    // and nothing changes.
    std::optional<support::async::Duration> pong_received(const PingData& data);

    // Completes when the open ping's deadline (read when the wait starts) passes; closes that ping.
    // Never completes while no ping is open. Cancellable; a cancelled wait changes nothing.
    boost::asio::awaitable<void> timeout();
    // The same as a select branch; value std::monostate. Make a new branch for every select.
    TimeoutBranch on_timeout();

    support::async::Duration default_timeout() const { return default_timeout_; }
    std::optional<support::async::Duration> last_rtt() const { return last_rtt_; }
    bool has_open_ping() const { return open_.has_value(); }

private:
    struct OpenPing {
        PingData data;
        support::async::Instant deadline;
        support::async::Instant sent;
    };

    // Closes the open ping when it is the one with `data`, logging the time-out.
    void expire(const PingData& data);

    support::async::Duration default_timeout_;
    support::async::Clock clock_;
    std::optional<OpenPing> open_;
    std::optional<support::async::Duration> last_rtt_;
};

class PingTracker::TimeoutBranch {
public:
    using value_type = std::monostate;

    void start(const boost::asio::any_io_executor& ex) {
        if (sleep_) sleep_->start(ex);
    }
    std::optional<std::monostate> try_take();
    bool arm(support::async::detail::Waiter& w) { return sleep_ && sleep_->arm(w); }
    void disarm(support::async::detail::Waiter& w) noexcept {
        if (sleep_) sleep_->disarm(w);
    }

private:
    friend class PingTracker;
    TimeoutBranch(PingTracker* tracker, std::optional<support::async::SleepBranch> sleep, PingData data)
        : tracker_(tracker), sleep_(std::move(sleep)), data_(data) {}

    PingTracker* tracker_;
    // None while no ping is open: never ready.
    std::optional<support::async::SleepBranch> sleep_;
    // The ping whose deadline the branch waits for.
    PingData data_;
};

}  // namespace taln_relay

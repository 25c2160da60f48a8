/*
 * Keeps the single open ping with its random bytes, send time and deadline, and derives the next
 * time-out from the last measured round trip. Opening a ping overwrites the slot; a matching pong
 * or a passed deadline empties it. Both waiting forms, coroutine and select branch, remember which
 * ping they wait for and close it through the same check.
 */
#include "taln_relay/ping_tracker.hpp"

#include "support/async/notify.hpp"
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"

#include <algorithm>
#include <stdexcept>

namespace taln_relay {

namespace {

using support::async::Duration;

std::string data_text(const PingData& data) {
    return support::codec::hex_encode(data);
}

std::string duration_text(Duration d) {
    // The precision counts significant digits, so 12.3456 ms prints as 12.3ms.
    return fmt::format("{:.3}ms", std::chrono::duration<double, std::milli>(d).count());
}

}  // namespace

PingTracker::PingTracker(Duration default_timeout, support::async::Clock clock)
    : default_timeout_(default_timeout), clock_(std::move(clock)) {
    if (default_timeout < kPingMinTimeout) {
        throw std::invalid_argument("ping tracker default time-out below the 500 ms minimum");
    }
}

PingData PingTracker::new_ping() {
    Duration timeout = default_timeout_;
    // With a 5 s default, a 100 ms round trip gives 300 ms, raised to 500 ms; 400 ms gives 1.2 s;
    // 2 s gives 6 s, cut to 5 s. std::clamp needs its lower bound not above the upper one, which
    // the constructor's check guarantees.
    if (last_rtt_) timeout = std::clamp(*last_rtt_ * 3, kPingMinTimeout, default_timeout_);
    return new_ping_with_timeout(timeout);
}

PingData PingTracker::new_ping_with_timeout(Duration timeout) {
    PingData data;
    support::crypto::random_bytes(data);
    support::async::Instant now = clock_.now();
    TLOG_DEBUG("taln_relay::ping_tracker", {{"data", data_text(data)}}, "Sending ping to relay server.");
    open_ = OpenPing{data, now + timeout, now};
    return data;
}

std::optional<Duration> PingTracker::pong_received(const PingData& data) {
    if (!open_ || open_->data != data) return std::nullopt;
    Duration rtt = std::max(clock_.now() - open_->sent, Duration::zero());
    TLOG_DEBUG("taln_relay::ping_tracker", {{"data", data_text(data)}, {"rtt", duration_text(rtt)}},
               "Pong received from relay server");
    last_rtt_ = rtt;
    open_.reset();
    return rtt;
}

void PingTracker::expire(const PingData& data) {
    // The ping may have been answered or replaced during the wait; a late time-out must not close
    // its successor.
    if (!open_ || open_->data != data) return;
    TLOG_DEBUG("taln_relay::ping_tracker", {{"data", data_text(data)}}, "Ping timeout.");
    open_.reset();
}

boost::asio::awaitable<void> PingTracker::timeout() {
    if (!open_) {
        // Nothing to time out: wait until cancelled.
        support::async::Notify never;
        co_await never.wait();
        co_return;
    }
    // Copied before suspending, because open_ can change while the coroutine sleeps.
    PingData data = open_->data;
    co_await clock_.sleep_until(open_->deadline);
    expire(data);
}

PingTracker::TimeoutBranch PingTracker::on_timeout() {
    if (!open_) return TimeoutBranch(this, std::nullopt, PingData{});
    return TimeoutBranch(this, support::async::on_sleep_until(clock_, open_->deadline), open_->data);
}

std::optional<std::monostate> PingTracker::TimeoutBranch::try_take() {
    if (!sleep_ || !sleep_->try_take()) return std::nullopt;
    tracker_->expire(data_);
    return std::monostate{};
}

}  // namespace taln_relay

// RTT estimation and the probe timeout (RFC 9002 §5, §6.2).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "quic/types.hpp"

namespace quic::recovery {

constexpr Duration timer_granularity = std::chrono::milliseconds(1);

class RttEstimator {
public:
    explicit RttEstimator(Duration initial_rtt)
        : smoothed_(initial_rtt), rttvar_(initial_rtt / 2), latest_(initial_rtt) {}

    // `ack_delay` is already capped at the peer's max_ack_delay once the handshake is confirmed.
    void on_sample(Duration latest, Duration ack_delay) {
        latest_ = latest;
        if (!has_sample_) {
            has_sample_ = true;
            min_rtt_ = latest;
            smoothed_ = latest;
            rttvar_ = latest / 2;
            return;
        }
        min_rtt_ = std::min(min_rtt_, latest);
        Duration adjusted = latest;
        if (latest >= min_rtt_ + ack_delay) adjusted = latest - ack_delay;
        const Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
        rttvar_ = (rttvar_ * 3 + diff) / 4;
        smoothed_ = (smoothed_ * 7 + adjusted) / 8;
    }

    // The same, remembering when the first sample arrived (persistent congestion ignores packets sent
    // before it).
    void on_sample(Duration latest, Duration ack_delay, Instant now) {
        if (!has_sample_) first_sample_time_ = now;
        on_sample(latest, ack_delay);
    }

    bool has_sample() const { return has_sample_; }
    // Set only by the three-argument on_sample.
    std::optional<Instant> first_sample_time() const { return first_sample_time_; }
    Duration smoothed() const { return smoothed_; }
    Duration rttvar() const { return rttvar_; }
    Duration latest() const { return latest_; }
    Duration min_rtt() const { return min_rtt_; }
    // PTO without the max_ack_delay term and without backoff.
    Duration pto_base() const { return smoothed_ + std::max(rttvar_ * 4, timer_granularity); }
    // The span of losses that makes congestion persistent (RFC 9002 §7.6.1).
    Duration persistent_congestion_duration(Duration max_ack_delay, std::uint32_t threshold) const {
        return (pto_base() + max_ack_delay) * threshold;
    }

private:
    bool has_sample_ = false;
    Duration smoothed_;
    Duration rttvar_;
    Duration latest_;
    Duration min_rtt_{};
    std::optional<Instant> first_sample_time_;
};

}  // namespace quic::recovery

// Persistent congestion (RFC 9002 §7.6): two ack-eliciting packets declared lost whose send times lie
// further apart than (smoothed_rtt + max(4·rttvar, granularity) + max_ack_delay) × threshold, with no
// packet between them acknowledged, and both sent after the first RTT sample.
//
// Feed one loss-detection pass in packet-number order: every packet declared lost in the pass, and,
// between them, every packet of the sent ring that was acknowledged. A run of losses broken by an
// acknowledgement starts over. Packets lost in earlier passes end a run as well (conservative).
#pragma once

#include <cstdint>
#include <optional>

#include "quic/recovery/rtt.hpp"
#include "quic/types.hpp"

namespace quic::recovery {

constexpr std::uint32_t persistent_congestion_threshold = 3;

class PersistentCongestion {
public:
    // `first_rtt_sample`: when the path got its first RTT sample (nullopt: none yet, never detected).
    PersistentCongestion(Duration period, std::optional<Instant> first_rtt_sample)
        : period_(period), has_sample_(first_rtt_sample.has_value()), first_sample_(first_rtt_sample.value_or(Instant{})) {}
    // From the path's estimator. Samples taken with the two-argument on_sample carry no time; then
    // every packet counts once a sample exists.
    PersistentCongestion(const RttEstimator& rtt, Duration max_ack_delay,
                         std::uint32_t threshold = persistent_congestion_threshold)
        : PersistentCongestion(rtt.persistent_congestion_duration(max_ack_delay, threshold),
                               rtt.first_sample_time() ? rtt.first_sample_time()
                               : rtt.has_sample()      ? std::optional<Instant>(Instant::min())
                                                       : std::nullopt) {}

    void on_lost(Instant time_sent, bool ack_eliciting) {
        if (!ack_eliciting || !has_sample_ || time_sent <= first_sample_) return;
        if (!in_run_) {
            in_run_ = true;
            run_start_ = time_sent;
        } else if (time_sent - run_start_ > period_) {
            detected_ = true;
        }
    }
    void on_acked_between() { in_run_ = false; }

    bool detected() const { return detected_; }
    Duration period() const { return period_; }

private:
    // Plain fields rather than optionals: this sits inline in the loss-detection loop.
    Duration period_;
    bool has_sample_;
    bool in_run_ = false;
    bool detected_ = false;
    Instant first_sample_;
    Instant run_start_{};
};

}  // namespace quic::recovery

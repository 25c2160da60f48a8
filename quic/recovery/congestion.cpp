#include "quic/recovery/congestion.hpp"

#include <algorithm>

namespace quic::recovery {

CongestionController::CongestionController(const CongestionConfig& cfg)
    : cwnd_(std::max<std::uint64_t>(cfg.initial_window, minimum_window_packets * cfg.max_datagram_size)),
      mds_(cfg.max_datagram_size),
      initial_window_(cfg.initial_window) {}

void CongestionController::on_packet_sent(Instant, std::size_t bytes) {
    bytes_in_flight_ += bytes;
    peak_in_flight_ = std::max(peak_in_flight_, bytes_in_flight_);
}

bool CongestionController::cwnd_limited() const {
    // In slow start the window doubles each round while the flight trails it by a round, so half the
    // window in use is enough to keep growing.
    if (in_slow_start()) return 2 * peak_in_flight_ >= cwnd_;
    return peak_in_flight_ + cwnd_limited_slack_packets * mds_ >= cwnd_;
}

void CongestionController::on_packets_acked(Instant now, std::size_t bytes, Instant largest_acked_sent_time,
                                            const RttEstimator& rtt) {
    any_signal_ = true;
    bytes_in_flight_ -= std::min<std::uint64_t>(bytes, bytes_in_flight_);
    const bool limited = cwnd_limited();
    peak_in_flight_ = bytes_in_flight_;
    if (bytes == 0) return;
    // Acknowledging a packet sent before the recovery period started does not end it (RFC 9002 §7.3.2).
    if (in_recovery(largest_acked_sent_time)) return;
    if (!limited) {
        on_app_limited(now);
        return;
    }
    grow(now, bytes, rtt);
}

void CongestionController::on_packets_lost(std::size_t bytes) {
    bytes_in_flight_ -= std::min<std::uint64_t>(bytes, bytes_in_flight_);
}

void CongestionController::on_packets_discarded(std::size_t bytes) {
    bytes_in_flight_ -= std::min<std::uint64_t>(bytes, bytes_in_flight_);
}

void CongestionController::on_congestion_event(Instant now, Instant newest_sent_time, bool persistent_congestion,
                                               CongestionCause cause) {
    any_signal_ = true;
    if (!in_recovery(newest_sent_time)) {
        recovery_start_ = now;
        ++congestion_events_;
        reduce(now, cause);
        cwnd_ = std::max(cwnd_, minimum_window());
    }
    if (persistent_congestion) {
        ++persistent_congestions_;
        cwnd_ = minimum_window();
        // The next acknowledgement may grow the window again at once (RFC 9002 §7.6.2).
        recovery_start_.reset();
        on_persistent_congestion(now);
    }
}

void CongestionController::set_max_datagram_size(std::size_t bytes) {
    const bool shrunk = bytes < mds_;
    mds_ = bytes;
    // Before any feedback the window is still the initial one, which a smaller datagram size restores
    // (RFC 9002 §7.2).
    if (!any_signal_ && shrunk) cwnd_ = std::max(initial_window_, minimum_window());
    cwnd_ = std::max(cwnd_, minimum_window());
}

}  // namespace quic::recovery

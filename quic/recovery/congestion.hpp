// Congestion control of one path (RFC 9002 §7): the window, bytes in flight, the recovery period and
// persistent congestion live here, common to every algorithm; an algorithm (CUBIC today) only says how
// the window grows on acknowledgements and how far it falls on a congestion event.
//
// Ownership: the controller owns `bytes_in_flight()`. The connection reports every in-flight packet
// (ack-eliciting, or padded) exactly once as sent, and exactly once as acknowledged, lost or
// discarded. Everything is counted in bytes of UDP payload.
//
// How a connection drives the recovery components of one path (Cubic, Pacer, EcnState, Pmtud,
// PersistentCongestion):
//   send   before building: cwnd room (`available()`; PTO probes bypass it), `Pacer::allowed_segments`
//          (or `next_send_time` for the timer), `EcnState::mark()` for the datagram, `Pmtud::probe_size`
//          for a PING+PADDING probe of that exact size. After each packet: `EcnState::on_packet_sent`
//          (every packet); for in-flight ones `on_packet_sent` here and SentPacket{in_flight, ecn,
//          pmtu_probe}; `Pmtud::on_packet_sent` (non-probes) or `on_probe_sent`. After the datagram or
//          GSO batch: `Pacer::on_sent`.
//   ACK    per newly acked packet: sum in-flight bytes, count ECT(0)/ECT(1) marks, `Pmtud::on_packet_acked`
//          or `on_probe_acked`. Then the RTT sample (three-argument `on_sample`), then `on_packets_acked`
//          with the sum and the largest acked packet's send time, then `EcnState::on_ack` (congestion →
//          `on_congestion_event(…, ecn_ce)` with that send time), then loss detection, then
//          `Pacer::set_rate(now, window(), rtt.smoothed(), mds)`.
//   loss   per lost packet: `on_packets_lost(bytes)`, `EcnState::on_marked_lost`, `Pmtud::on_probe_lost`
//          for probes (no congestion signal), else `Pmtud::on_packet_lost` and `PersistentCongestion::
//          on_lost`; acked tombstones passed in between → `on_acked_between`. Once per pass, if any
//          non-probe packet was lost: `on_congestion_event(now, newest lost send time, detected(), loss)`.
//   PTO    `Pmtud::on_pto`. Discarded spaces: `on_packets_discarded`.
//   MTU    whenever `Pmtud::current_mtu()` changes: `set_max_datagram_size` here, the path's MTU,
//          `Pacer::set_rate`. `Pmtud::next_timeout` joins the connection's timer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/recovery/rtt.hpp"
#include "quic/types.hpp"

namespace quic::recovery {

enum class CongestionCause : std::uint8_t { loss, ecn_ce };

struct CongestionConfig {
    std::uint64_t initial_window = 12'000;
    std::size_t max_datagram_size = 1200;
};

// The window never falls below two datagrams (RFC 9002 §7.2).
constexpr std::uint64_t minimum_window_packets = 2;
// Acknowledgements grow the window only while the sender was using it: the peak in flight since the
// previous acknowledgement came within this many datagrams of the window (RFC 9002 §7.8). The slack
// keeps pacing gaps and ACK decimation from counting as application-limited.
constexpr std::uint64_t cwnd_limited_slack_packets = 3;

class CongestionController {
public:
    explicit CongestionController(const CongestionConfig& cfg);
    virtual ~CongestionController() = default;

    // ---- the connection's calls ----

    // An in-flight packet of `bytes` left. Probes sent after a PTO are reported too, even though
    // they may exceed the window.
    void on_packet_sent(Instant now, std::size_t bytes);
    // Newly acknowledged in-flight bytes of one ACK frame. `largest_acked_sent_time` is the send time
    // of the newest packet this ACK acknowledges; recovery ends once it is after the recovery start.
    void on_packets_acked(Instant now, std::size_t bytes, Instant largest_acked_sent_time,
                          const RttEstimator& rtt);
    // In-flight bytes declared lost. Only removes them from flight; the window reacts through
    // on_congestion_event, once per loss-detection pass (PMTU probes excluded).
    void on_packets_lost(std::size_t bytes);
    // In-flight bytes of a discarded packet-number space, or of packets no longer tracked (RFC 9002 §6.4).
    void on_packets_discarded(std::size_t bytes);
    // One congestion signal: `newest_sent_time` is the send time of the newest lost packet, or for
    // ECN-CE the send time of the largest acknowledged packet. At most one reduction per round trip:
    // a signal for a packet sent before the current recovery period started is ignored. Persistent
    // congestion collapses the window to the minimum in any case.
    void on_congestion_event(Instant now, Instant newest_sent_time, bool persistent_congestion,
                             CongestionCause cause);
    // The path's datagram size changed (PMTUD). The window keeps its bytes; the minimum window and the
    // per-datagram growth steps follow the new size.
    void set_max_datagram_size(std::size_t bytes);

    // ---- state ----

    std::uint64_t window() const { return cwnd_; }
    std::uint64_t bytes_in_flight() const { return bytes_in_flight_; }
    // Bytes the window still admits (0 when full).
    std::uint64_t available() const { return cwnd_ > bytes_in_flight_ ? cwnd_ - bytes_in_flight_ : 0; }
    bool can_send(std::size_t bytes) const { return bytes_in_flight_ + bytes <= cwnd_; }
    std::uint64_t slow_start_threshold() const { return ssthresh_; }
    bool in_slow_start() const { return cwnd_ < ssthresh_; }
    // True for packets sent at or before the start of the current recovery period.
    bool in_recovery(Instant sent_time) const { return recovery_start_ && sent_time <= *recovery_start_; }
    std::size_t max_datagram_size() const { return mds_; }
    std::uint64_t minimum_window() const { return minimum_window_packets * mds_; }
    // Window reductions so far (signals ignored inside a recovery period are not counted).
    std::uint64_t congestion_events() const { return congestion_events_; }
    std::uint64_t persistent_congestions() const { return persistent_congestions_; }

protected:
    // A concrete controller (Cubic) copies and moves as a value, e.g. inside a path table; through
    // the base it cannot be sliced.
    CongestionController(const CongestionController&) = default;
    CongestionController& operator=(const CongestionController&) = default;

    // Growth for `bytes` newly acknowledged while cwnd-limited and outside recovery. Sets cwnd_.
    virtual void grow(Instant now, std::uint64_t bytes, const RttEstimator& rtt) = 0;
    // The reduction at the start of a recovery period. Sets cwnd_ and ssthresh_.
    virtual void reduce(Instant now, CongestionCause cause) = 0;
    // After persistent congestion the base has set cwnd_ to the minimum; the algorithm resets its state.
    virtual void on_persistent_congestion(Instant /*now*/) {}
    // An acknowledgement arrived while the window was not in use; growth is withheld.
    virtual void on_app_limited(Instant /*now*/) {}

    std::uint64_t cwnd_;
    std::uint64_t ssthresh_ = UINT64_MAX;
    std::size_t mds_;

private:
    bool cwnd_limited() const;

    std::uint64_t initial_window_;
    std::uint64_t bytes_in_flight_ = 0;
    std::uint64_t peak_in_flight_ = 0;  // since the previous acknowledgement
    std::optional<Instant> recovery_start_;
    std::uint64_t congestion_events_ = 0;
    std::uint64_t persistent_congestions_ = 0;
    bool any_signal_ = false;  // an ACK or congestion event has been processed
};

}  // namespace quic::recovery

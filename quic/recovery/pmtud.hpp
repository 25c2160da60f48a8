// Datagram packetization-layer PMTU discovery (RFC 8899, RFC 9000 §14.3) for one path.
//
// Search: once started, the first probe tries the upper bound (most paths carry it); after that a
// binary search between the largest confirmed size and the smallest size known to fail. A size whose
// probe is lost `max_probes` times in a row is taken as failed. The search ends when the next step would
// gain less than `min_gain` bytes, and runs again every `raise_interval`.
//
// Black holes: when the current size stops getting through (consecutive losses of packets above the
// base size with no newer such packet acknowledged, or consecutive PTOs with such a packet
// outstanding), the size falls back to the base, and the search restarts after `black_hole_wait`.
//
// Sizes are UDP payload sizes. Probes are ack-eliciting (PING + PADDING) packets of exactly the probe
// size; their loss must not count as congestion.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/types.hpp"

namespace quic::recovery {

struct PmtudConfig {
    bool enabled = true;
    std::size_t base = 1200;   // initial and minimum size, always usable on a QUIC path
    std::size_t upper = 1452;  // largest size searched
    Duration raise_interval = std::chrono::seconds(600);
    std::size_t min_gain = 20;
    Duration black_hole_wait = std::chrono::seconds(60);
    std::uint32_t max_probes = 3;          // losses of one probe size before that size counts as failed
    std::uint32_t black_hole_losses = 3;   // consecutive losses of packets above the base
    std::uint32_t black_hole_ptos = 3;     // consecutive PTOs with a packet above the base outstanding
};

class Pmtud {
public:
    enum class Phase : std::uint8_t { disabled, not_started, searching, complete, black_hole_wait };

    explicit Pmtud(const PmtudConfig& cfg = {});

    // Limits the search to what the peer accepts (max_udp_payload_size) and the local socket allows.
    // Never below the base. Call before start().
    void set_upper_limit(std::size_t bytes);
    // Begins searching; call when the path can carry probes (handshake confirmed, path validated).
    void start(Instant now);
    // A new path, or the same path after a network change: back to the base, search from scratch.
    void restart(Instant now);

    std::size_t current_mtu() const { return current_; }
    Phase phase() const { return phase_; }
    std::uint64_t black_holes() const { return black_holes_; }
    std::uint64_t probes_sent() const { return probes_sent_; }

    // The size of the probe to send now, if one is due (at most one probe is outstanding). Advances
    // the raise and black-hole timers.
    std::optional<std::size_t> probe_size(Instant now);
    void on_probe_sent(Instant now, std::size_t size);
    // The probe of `size` was acknowledged. True when current_mtu() changed.
    bool on_probe_acked(Instant now, std::size_t size);
    // The probe of `size` was declared lost. Never changes current_mtu().
    void on_probe_lost(Instant now, std::size_t size);

    // Every ack-eliciting packet that is not a probe, for black-hole detection. Cheap.
    void on_packet_sent(Instant now, std::size_t size);
    void on_packet_acked(std::size_t size, Instant time_sent);
    // True when this loss made the size fall back to the base (a black hole).
    bool on_packet_lost(Instant now, std::size_t size, Instant time_sent);
    // The loss-detection timer fired as a PTO. True when the size fell back to the base.
    bool on_pto(Instant now);

    // The next time probe_size() may change without any other event.
    std::optional<Instant> next_timeout() const;

private:
    void advance(Instant now);
    void begin_search(Instant now);
    void finish_search(Instant now);
    void set_current(Instant now, std::size_t size);
    bool black_hole(Instant now);
    std::size_t next_candidate() const;

    PmtudConfig cfg_;
    Phase phase_;
    std::size_t upper_;
    std::size_t current_;
    std::size_t search_high_ = 0;  // largest size not known to fail
    bool upper_tried_ = false;
    std::optional<std::size_t> probe_in_flight_;
    std::size_t probe_size_ = 0;  // the size being probed
    std::uint32_t probe_losses_ = 0;
    std::optional<Instant> timer_;  // raise timer (complete) or end of the black-hole wait
    std::uint64_t black_holes_ = 0;
    std::uint64_t probes_sent_ = 0;

    Instant mtu_since_{};
    std::optional<Instant> last_large_sent_;
    std::optional<Instant> last_large_acked_sent_;
    std::uint32_t large_losses_ = 0;
    std::uint32_t pto_strikes_ = 0;
};

}  // namespace quic::recovery

// Pacing (RFC 9002 §7.7): a token bucket in bytes, refilled at N·cwnd/smoothed_rtt with N = 1.25 and
// holding a burst of ten datagrams, or of a quarter millisecond at the rate when that is more (up to one
// full GSO batch): a fast path then sends in whole batches with one wake-up each, a slow one in bursts
// of ten. It says how many datagrams may go now (a GSO batch asks for k segments at once) and, when
// none may, the time at which the next one can.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/types.hpp"

namespace quic::recovery {

struct PacerConfig {
    std::uint32_t gain_num = 5, gain_den = 4;  // N = 1.25
    std::size_t burst_packets = 10;
    // A fast path's burst: what the rate earns in `burst_time`, at most `max_burst_packets` datagrams.
    Duration burst_time = std::chrono::microseconds(250);
    std::size_t max_burst_packets = 64;
};

class Pacer {
public:
    explicit Pacer(const PacerConfig& cfg = {}) : cfg_(cfg) {}

    // New inputs after an ACK, a window change or an MTU change. The tokens earned so far are settled
    // at the old rate first. A zero RTT turns pacing off. The bucket starts full.
    void set_rate(Instant now, std::uint64_t cwnd, Duration smoothed_rtt, std::size_t max_datagram_size);

    // How many datagrams of `segment_size`, at most `max_segments`, may leave at `now`.
    std::size_t allowed_segments(Instant now, std::size_t segment_size, std::size_t max_segments) const;
    // When `bytes` more may leave: `now` if they may already.
    Instant next_send_time(Instant now, std::size_t bytes) const;
    // `bytes` left at `now` (all segments of a batch together).
    void on_sent(Instant now, std::size_t bytes);

    // Bytes per second; 0 while unpaced.
    double rate() const;
    std::uint64_t capacity() const { return capacity_; }
    double tokens(Instant now) const;

private:
    // Exact arithmetic, so that a datagram is allowed at the very instant next_send_time() names: the
    // rate is num_/den_ bytes per nanosecond and tokens are counted in units of 1/den_ byte.
    using Wide = __int128;
    Wide tokens_at(Instant now) const;

    PacerConfig cfg_;
    Wide num_ = 0;  // 0 means unpaced
    Wide den_ = 1;
    std::uint64_t capacity_ = 0;
    Wide tokens_ = 0;
    Instant last_{};
    bool configured_ = false;
};

}  // namespace quic::recovery

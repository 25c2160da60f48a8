#include "quic/recovery/pacer.hpp"

#include <algorithm>

namespace quic::recovery {

Pacer::Wide Pacer::tokens_at(Instant now) const {
    const Wide cap = Wide(capacity_) * den_;
    if (tokens_ >= cap) return cap;
    if (now <= last_) return tokens_;
    // Time beyond what fills the bucket earns nothing, and could only overflow.
    const Wide to_full = (cap - tokens_ + num_ - 1) / num_;
    const Wide elapsed = std::min<Wide>((now - last_).count(), to_full);
    return std::min(cap, tokens_ + elapsed * num_);
}

double Pacer::tokens(Instant now) const {
    if (!configured_ || num_ == 0) return static_cast<double>(capacity_);
    return static_cast<double>(tokens_at(now)) / static_cast<double>(den_);
}

double Pacer::rate() const {
    if (!configured_ || num_ == 0) return 0;
    return static_cast<double>(num_) * 1e9 / static_cast<double>(den_);
}

void Pacer::set_rate(Instant now, std::uint64_t cwnd, Duration smoothed_rtt, std::size_t max_datagram_size) {
    // Settle what was earned at the old rate, in bytes of the old unit.
    const bool paced_before = configured_ && num_ != 0;
    const Wide settled = paced_before ? tokens_at(now) : 0;
    const Wide old_den = den_;
    capacity_ = static_cast<std::uint64_t>(cfg_.burst_packets) * max_datagram_size;
    if (smoothed_rtt.count() > 0 && cwnd > 0) {
        num_ = Wide(cwnd) * cfg_.gain_num;
        den_ = Wide(cfg_.gain_den) * smoothed_rtt.count();
        const Wide earned = num_ * cfg_.burst_time.count() / den_;
        const Wide most = Wide(std::max(cfg_.max_burst_packets, cfg_.burst_packets)) * max_datagram_size;
        capacity_ = static_cast<std::uint64_t>(std::clamp<Wide>(earned, Wide(capacity_), most));
    } else {
        num_ = 0;
        den_ = 1;
    }
    const Wide cap = Wide(capacity_) * den_;
    // A new (or previously unpaced) bucket starts full, so the first flight goes out at once.
    tokens_ = paced_before ? std::min(cap, settled * den_ / old_den) : cap;
    last_ = std::max(last_, now);
    configured_ = true;
}

std::size_t Pacer::allowed_segments(Instant now, std::size_t segment_size, std::size_t max_segments) const {
    if (!configured_ || num_ == 0 || segment_size == 0) return max_segments;
    const Wide have = tokens_at(now);
    const Wide per = Wide(segment_size) * den_;
    auto fit = have > 0 ? static_cast<std::size_t>(std::min<Wide>(have / per, Wide(max_segments))) : 0;
    // A datagram larger than the whole bucket still goes once the bucket is full.
    if (fit == 0 && have >= Wide(capacity_) * den_) fit = 1;
    return std::min(fit, max_segments);
}

Instant Pacer::next_send_time(Instant now, std::size_t bytes) const {
    if (!configured_ || num_ == 0) return now;
    // A datagram larger than the bucket waits for a full bucket only.
    const Wide need = Wide(std::min<std::uint64_t>(bytes, capacity_)) * den_;
    const Wide have = tokens_at(now);
    if (have >= need) return now;
    const Wide wait_ns = (need - have + num_ - 1) / num_;
    return std::max(now, last_) + Duration(static_cast<Duration::rep>(wait_ns));
}

void Pacer::on_sent(Instant now, std::size_t bytes) {
    if (!configured_ || num_ == 0) return;
    // Tokens may go negative (probes are not held back by pacing); the debt delays what follows, so the
    // long-run rate holds.
    tokens_ = tokens_at(now) - Wide(bytes) * den_;
    last_ = std::max(last_, now);
}

}  // namespace quic::recovery

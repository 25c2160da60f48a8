/*
 * Narrows the range between current_ and search_high_ one probe at a time. The caller asks
 * probe_size(), reports the send with on_probe_sent() and the outcome with on_probe_acked() or
 * on_probe_lost(). Other packets feed separate counters that drop current_ to the base when large
 * ones stop getting through. Timers are passive: next_timeout() names the instant, and the next
 * probe_size() call acts on it.
 */
#include "quic/recovery/pmtud.hpp"

#include <algorithm>

namespace quic::recovery {

Pmtud::Pmtud(const PmtudConfig& cfg)
    : cfg_(cfg),
      phase_(cfg.enabled ? Phase::not_started : Phase::disabled),
      upper_(std::max(cfg.base, cfg.upper)),
      current_(cfg.base) {}

void Pmtud::set_upper_limit(std::size_t bytes) {
    // The inner max keeps the result at or above the base even when cfg_.upper is configured below
    // it.
    upper_ = std::max(cfg_.base, std::min(std::max(cfg_.base, cfg_.upper), bytes));
    search_high_ = std::min(search_high_, upper_);
    current_ = std::min(current_, upper_);
}

void Pmtud::start(Instant now) {
    if (phase_ != Phase::not_started) return;
    mtu_since_ = now;
    begin_search(now);
}

void Pmtud::restart(Instant now) {
    // The phase goes back to not_started, so probing resumes only after another start(). upper_
    // and the two lifetime counters survive.
    phase_ = cfg_.enabled ? Phase::not_started : Phase::disabled;
    current_ = cfg_.base;
    mtu_since_ = now;
    search_high_ = 0;
    upper_tried_ = false;
    probe_in_flight_.reset();
    probe_size_ = 0;
    probe_losses_ = 0;
    timer_.reset();
    last_large_sent_.reset();
    last_large_acked_sent_.reset();
    large_losses_ = 0;
    pto_strikes_ = 0;
}

void Pmtud::begin_search(Instant now) {
    search_high_ = upper_;
    upper_tried_ = false;
    probe_in_flight_.reset();
    probe_size_ = 0;
    probe_losses_ = 0;
    timer_.reset();
    phase_ = Phase::searching;
    // With nothing left to gain the search ends at once and only rearms the raise timer. With the
    // defaults, current_ = 1452 gives 1452 < 1472.
    if (search_high_ < current_ + cfg_.min_gain) finish_search(now);
}

void Pmtud::finish_search(Instant now) {
    phase_ = Phase::complete;
    probe_in_flight_.reset();
    probe_size_ = 0;
    probe_losses_ = 0;
    timer_ = now + cfg_.raise_interval;
}

std::size_t Pmtud::next_candidate() const {
    // The upper bound first: most paths carry it, and one probe then settles the search.
    if (!upper_tried_) return search_high_;
    // After 1452 failed with current_ at 1200, search_high_ is 1451 and mid is 1200 + 252 / 2 =
    // 1326.
    const std::size_t mid = current_ + (search_high_ - current_ + 1) / 2;
    // Close to the end the midpoint would gain too little: between 1400 and 1425 it is 1413, which
    // min_gain = 20 lifts to 1420.
    return std::min(search_high_, std::max(mid, current_ + cfg_.min_gain));
}

void Pmtud::advance(Instant now) {
    if (timer_ && now >= *timer_ && (phase_ == Phase::complete || phase_ == Phase::black_hole_wait))
        begin_search(now);
}

std::optional<Instant> Pmtud::next_timeout() const {
    if (phase_ == Phase::complete || phase_ == Phase::black_hole_wait) return timer_;
    return std::nullopt;
}

std::optional<std::size_t> Pmtud::probe_size(Instant now) {
    advance(now);
    if (phase_ != Phase::searching || probe_in_flight_) return std::nullopt;
    // The size is kept until its outcome is settled, so repeated calls and retries after a loss
    // get the same answer.
    if (probe_size_ == 0) probe_size_ = next_candidate();
    return probe_size_;
}

void Pmtud::on_probe_sent(Instant, std::size_t size) {
    if (phase_ != Phase::searching || probe_in_flight_ || size != probe_size_) return;
    probe_in_flight_ = size;
    ++probes_sent_;
}

bool Pmtud::on_probe_acked(Instant now, std::size_t size) {
    // A probe from before a fallback or restart says nothing about the search under way.
    if (!probe_in_flight_ || *probe_in_flight_ != size) return false;
    probe_in_flight_.reset();
    probe_losses_ = 0;
    probe_size_ = 0;
    upper_tried_ = true;
    // A probe can confirm the size already in use, which the caller need not act on.
    const bool changed = size != current_;
    set_current(now, size);
    if (search_high_ < current_ + cfg_.min_gain) finish_search(now);
    return changed;
}

void Pmtud::on_probe_lost(Instant now, std::size_t size) {
    if (!probe_in_flight_ || *probe_in_flight_ != size) return;
    probe_in_flight_.reset();
    // A single loss may be congestion; the same size is tried again before it counts as too big.
    if (++probe_losses_ < cfg_.max_probes) return;
    probe_losses_ = 0;
    probe_size_ = 0;
    upper_tried_ = true;
    // The failed size itself is excluded, so search_high_ stays the largest size that may still
    // work.
    search_high_ = size - 1;
    if (search_high_ < current_ + cfg_.min_gain) finish_search(now);
}

void Pmtud::set_current(Instant now, std::size_t size) {
    current_ = size;
    // Packets sent before this instant used an earlier size, and the black-hole checks ignore
    // them.
    mtu_since_ = now;
    large_losses_ = 0;
    pto_strikes_ = 0;
}

void Pmtud::on_packet_sent(Instant now, std::size_t size) {
    if (size > cfg_.base) last_large_sent_ = now;
}

void Pmtud::on_packet_acked(std::size_t size, Instant time_sent) {
    if (size <= cfg_.base) return;
    // Acknowledgements can arrive out of order, so only a later send time replaces the stored one.
    if (!last_large_acked_sent_ || time_sent > *last_large_acked_sent_) last_large_acked_sent_ = time_sent;
    large_losses_ = 0;
    pto_strikes_ = 0;
}

bool Pmtud::on_packet_lost(Instant now, std::size_t size, Instant time_sent) {
    if (current_ <= cfg_.base || size <= cfg_.base || time_sent < mtu_since_) return false;
    // A loss older than a large packet that got through is ordinary loss, not a black hole.
    if (last_large_acked_sent_ && time_sent <= *last_large_acked_sent_) return false;
    if (++large_losses_ < cfg_.black_hole_losses) return false;
    return black_hole(now);
}

bool Pmtud::on_pto(Instant now) {
    if (current_ <= cfg_.base || !last_large_sent_ || *last_large_sent_ < mtu_since_) return false;
    // Counts a PTO only while the newest large packet is still unacknowledged; otherwise the
    // timeout says nothing about size.
    if (last_large_acked_sent_ && *last_large_sent_ <= *last_large_acked_sent_) return false;
    if (++pto_strikes_ < cfg_.black_hole_ptos) return false;
    return black_hole(now);
}

bool Pmtud::black_hole(Instant now) {
    ++black_holes_;
    // Also clears both strike counters, so the next fallback needs a full new series.
    set_current(now, cfg_.base);
    phase_ = Phase::black_hole_wait;
    probe_in_flight_.reset();
    probe_size_ = 0;
    probe_losses_ = 0;
    timer_ = now + cfg_.black_hole_wait;
    return true;
}

}  // namespace quic::recovery

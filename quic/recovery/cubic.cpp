#include "quic/recovery/cubic.hpp"

#include <algorithm>
#include <cmath>

namespace quic::recovery {

namespace cubic {

double window_at(double t, double k, double w_max) {
    const double d = t - k;
    return c * d * d * d + w_max;
}

double k_for(double w_max, double w_epoch) {
    return w_max > w_epoch ? std::cbrt((w_max - w_epoch) / c) : 0.0;
}

}  // namespace cubic

namespace {

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

void Cubic::start_epoch(Instant now) {
    epoch_start_ = now;
    app_limited_since_.reset();
    carry_ = 0;
    const double cwnd = static_cast<double>(cwnd_);
    w_est_ = cwnd;
    if (restart_from_timeout_ || w_max_ <= cwnd) {
        // After persistent congestion, or when the window already passed the old maximum (slow start
        // overshoot), the curve starts at its inflection point here (RFC 9438 §4.8).
        restart_from_timeout_ = false;
        w_max_ = cwnd;
        k_ = 0;
    } else {
        k_ = cubic::k_for(w_max_ / static_cast<double>(mds_), cwnd / static_cast<double>(mds_));
    }
}

void Cubic::grow(Instant now, std::uint64_t bytes, const RttEstimator& rtt) {
    if (in_slow_start()) {
        cwnd_ += bytes;
        return;
    }
    if (!epoch_start_) {
        start_epoch(now);
    } else if (app_limited_since_) {
        // The time spent application-limited does not advance the curve (RFC 9438 §5.8).
        *epoch_start_ += now - *app_limited_since_;
        app_limited_since_.reset();
    }
    const double mds = static_cast<double>(mds_);
    const double cwnd = static_cast<double>(cwnd_);
    const double acked = static_cast<double>(bytes);
    const double t = seconds(now - *epoch_start_);
    const double w_max_seg = w_max_ / mds;

    // Reno-friendly estimate (RFC 9438 §4.3): α·segments_acked/cwnd datagrams per ACK; α becomes 1
    // once the estimate has reached the window before the last reduction.
    w_est_ += alpha_ * acked * mds / cwnd;
    if (w_est_ >= cwnd_prior_) alpha_ = 1.0;

    const double w_cubic_now = cubic::window_at(t, k_, w_max_seg) * mds;
    if (w_cubic_now < w_est_) {
        cwnd_ = std::max(cwnd_, static_cast<std::uint64_t>(w_est_));
        return;
    }
    // Concave and convex regions (RFC 9438 §4.4, §4.5): aim at the curve one RTT ahead, clamped to
    // [cwnd, 1.5·cwnd], and close (target − cwnd)/cwnd of the gap per acknowledged datagram.
    double target = cubic::window_at(t + seconds(rtt.smoothed()), k_, w_max_seg) * mds;
    target = std::clamp(target, cwnd, 1.5 * cwnd);
    // Sub-byte steps add up across ACKs instead of being truncated away.
    carry_ += (target - cwnd) / cwnd * acked;
    const double whole = std::floor(carry_);
    cwnd_ += static_cast<std::uint64_t>(whole);
    carry_ -= whole;
}

void Cubic::reduce(Instant, CongestionCause) {
    const double cwnd = static_cast<double>(cwnd_);
    // Fast convergence (RFC 9438 §4.7): a flow whose maximum keeps falling releases bandwidth sooner.
    if (fast_convergence_ && cwnd < w_max_)
        w_max_ = cwnd * (1.0 + cubic::beta) / 2.0;
    else
        w_max_ = cwnd;
    cwnd_prior_ = cwnd;
    const auto reduced = static_cast<std::uint64_t>(cwnd * cubic::beta);
    ssthresh_ = std::max(reduced, minimum_window());
    cwnd_ = ssthresh_;
    alpha_ = cubic::alpha;
    epoch_start_.reset();
    app_limited_since_.reset();
}

void Cubic::on_persistent_congestion(Instant) {
    epoch_start_.reset();
    app_limited_since_.reset();
    restart_from_timeout_ = true;
}

void Cubic::on_app_limited(Instant now) {
    if (epoch_start_ && !app_limited_since_) app_limited_since_ = now;
}

}  // namespace quic::recovery

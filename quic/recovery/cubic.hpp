// CUBIC congestion control (RFC 9438) on top of the RFC 9002 window machinery: slow start, then the
// cubic curve W_cubic(t) = C·(t − K)³ + W_max around the window before the last reduction, with the
// Reno-friendly estimate W_est as a floor and fast convergence.
#pragma once

#include <optional>

#include "quic/recovery/congestion.hpp"

namespace quic::recovery {

namespace cubic {
constexpr double c = 0.4;      // curve constant, in datagrams per second³
constexpr double beta = 0.7;   // multiplicative decrease
// Reno-friendly additive increase with the CUBIC decrease: 3·(1 − β)/(1 + β).
constexpr double alpha = 3.0 * (1.0 - beta) / (1.0 + beta);

// W_cubic(t) in datagrams, for `t` seconds into the congestion-avoidance epoch.
double window_at(double t, double k, double w_max);
// K in seconds: the time the curve takes to climb from `w_epoch` back to `w_max` (both in datagrams).
double k_for(double w_max, double w_epoch);
}  // namespace cubic

class Cubic final : public CongestionController {
public:
    explicit Cubic(const CongestionConfig& cfg = {}, bool fast_convergence = true)
        : CongestionController(cfg), fast_convergence_(fast_convergence) {}

    // Introspection for statistics and tests, in bytes and seconds.
    double w_max() const { return w_max_; }
    double w_est() const { return w_est_; }
    double k() const { return k_; }
    std::optional<Instant> epoch_start() const { return epoch_start_; }

protected:
    void grow(Instant now, std::uint64_t bytes, const RttEstimator& rtt) override;
    void reduce(Instant now, CongestionCause cause) override;
    void on_persistent_congestion(Instant now) override;
    void on_app_limited(Instant now) override;

private:
    void start_epoch(Instant now);

    bool fast_convergence_;
    double w_max_ = 0;       // bytes: the window just before the last reduction (after fast convergence)
    double cwnd_prior_ = 0;  // bytes: the window just before the last reduction
    double w_est_ = 0;       // bytes: the Reno-friendly estimate
    double alpha_ = cubic::alpha;
    double k_ = 0;           // seconds
    double carry_ = 0;       // bytes of growth not yet added to the window
    std::optional<Instant> epoch_start_;
    std::optional<Instant> app_limited_since_;
    bool restart_from_timeout_ = false;  // the next epoch follows persistent congestion: K = 0
};

}  // namespace quic::recovery

#include "taln_dns/staggered.hpp"

#include "support/crypto/crypto.hpp"

#include <fmt/format.h>

#include <limits>

namespace taln_dns {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Beyond any delay a lookup waits for; keeps the conversion to the clock's nanoseconds in range.
constexpr std::uint64_t kLongestDelayMs = std::uint64_t{1} << 40;

}  // namespace

JitterMillis add_jitter_with(std::uint64_t delay_ms, std::uint64_t random) {
    if (delay_ms == 0) return JitterMillis(0);
    const std::uint64_t w = delay_ms > kMax / 40 ? kMax : delay_ms * 40;
    const std::uint64_t spread = w / 100;
    const std::uint64_t half = w / 200;
    const std::uint64_t lower = delay_ms > half ? delay_ms - half : 0;
    // A spread of 0 (delays of 1 and 2 ms) leaves nothing to draw from: the lower bound it is.
    if (spread == 0) return JitterMillis(lower);
    const std::uint64_t offset = random % spread;
    return JitterMillis(lower > kMax - offset ? kMax : lower + offset);
}

JitterMillis add_jitter(std::uint64_t delay_ms) {
    if (delay_ms == 0) return JitterMillis(0);
    return add_jitter_with(delay_ms, support::crypto::random_u64());
}

std::string StaggeredError::to_string() const {
    std::string joined;
    for (const auto& e : errors) joined += e.to_string();
    return fmt::format("no calls succeeded: [{}]", joined);
}

support::Error StaggeredError::to_error(std::source_location where) const {
    return support::Error::with_message(StaggeredFailure::NoCallsSucceeded, to_string(), std::nullopt, where);
}

namespace detail {

support::async::Duration to_clock_duration(JitterMillis d) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(d.count(), kLongestDelayMs)));
}

support::Error attempt_panicked(const std::string& message) {
    return support::Error(fmt::format("lookup attempt failed: {}", message));
}

}  // namespace detail

}  // namespace taln_dns

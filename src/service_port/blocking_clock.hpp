// Time for code that blocks its thread (service starts, stops, port reclaims): a monotonic clock with a
// sleep. Tests replace it so that waits of seconds pass at once.
#pragma once

#include <chrono>

namespace tolvane::service_port {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class BlockingClock {
public:
    virtual ~BlockingClock() = default;
    virtual Instant now() const = 0;
    virtual void sleep_for(Duration d) = 0;

    // The steady clock and real sleeps; shared, safe from any thread.
    static BlockingClock& system();
};

}  // namespace tolvane::service_port

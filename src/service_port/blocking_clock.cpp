/*
 * Supplies the real clock behind `BlockingClock`: a monotonic time that wall-clock changes do not
 * move, and sleeps that block the calling thread.
 */
#include "src/service_port/blocking_clock.hpp"

#include <thread>

namespace tolvane::service_port {
namespace {

class SystemClock final : public BlockingClock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

BlockingClock& BlockingClock::system() {
    static SystemClock clock;
    return clock;
}

}  // namespace tolvane::service_port

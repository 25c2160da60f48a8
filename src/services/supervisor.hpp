// The service supervisor: once a second it marks starting services whose port answers as running,
// notices service processes that ended, stops them or schedules their automatic restart with back-off,
// starts the restarts that are due, and resends the route list at least every 15 s. It is the only place
// where services restart on their own.
#pragma once

#include "src/services/lifecycle.hpp"

#include <chrono>
#include <cstdint>

namespace tolvane::services {

inline constexpr std::chrono::seconds supervisor_period{1};
inline constexpr std::chrono::seconds periodic_route_sync_interval{15};
inline constexpr const char* supervisor_thread_name = "tolvane-supervisor";

// The wait before automatic restart number `attempt` (1 → 1 s, 2 → 2 s, 3 → 4 s, 4 → 8 s, then 15 s).
std::chrono::seconds restart_backoff(std::uint32_t attempt);

class Supervisor {
public:
    // Notes the current time as the last periodic route sync.
    explicit Supervisor(ServiceHost& host);

    // One pass: sleep a period, the periodic route sync when due, the scan of the table, then the ready,
    // ended and due restart lists, each worked off with the table lock released. Never throws.
    void pass();

private:
    void run_pass();

    ServiceHost& host_;
    service_port::Instant last_sync_;
};

// The body of the supervisor thread: names the thread and runs passes until the process ends.
[[noreturn]] void supervise_services(ServiceHost& host);

}  // namespace tolvane::services

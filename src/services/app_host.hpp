// The service lifecycle's host in the running desktop: the runtime table, database and exit flag of the
// registered `AppState`, the logs folder, the host log, the desktop events, the tray's refresh and failure
// report, and real time.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/services/lifecycle.hpp"

#include <functional>

namespace tolvane::services {

// What other areas fill in: the service start, the route sync to the daemon, and the history's name
// lookups for the start-up restore. Empty hooks do nothing (a missing start fails the launch).
struct ServiceWiring {
    StartServiceFn start_service{};
    std::function<void()> sync_routes{};
    std::function<std::string(std::string_view, std::string_view)> default_remote_label{};
    std::function<void(std::string_view, std::string_view)> spawn_name_lookup{};
};

// The host over the kit's registered `AppState`; the kit must outlive it. Throws std::logic_error when no
// state is registered yet.
ServiceHost app_service_host(desktop_kit::Kit& kit, ServiceWiring wiring);

}  // namespace tolvane::services

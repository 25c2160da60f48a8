// The service start and the route sync over the desktop's registered state, ready to be put into a
// `ServiceWiring` (and so into every `ServiceHost` the desktop makes): the start reads the built-in API's
// URL and the daemon's readiness from `AppState`; the sync sends through the daemon slot's handle.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/services/app_host.hpp"

#include <functional>

namespace tolvane::services {

// Both capture the kit, which must outlive them; each call looks the registered state up.
StartServiceFn app_start_service(desktop_kit::Kit& kit);
std::function<void()> app_sync_routes(desktop_kit::Kit& kit);

// A wiring with the two above filled in.
ServiceWiring app_service_wiring(desktop_kit::Kit& kit);

}  // namespace tolvane::services

/*
 * Connects the service start and the route sync to the desktop's registered state.
 * `app_service_wiring` puts both closures into a `ServiceWiring`; each looks up the state and
 * builds its own host when it is called, so making the wiring does not need a registered state
 * yet.
 */
#include "src/services/app_wiring.hpp"

#include "src/app_state/app_state.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/services/route_sync.hpp"
#include "src/services/service_start.hpp"

#include <string>
#include <utility>

namespace tolvane::services {
namespace {

StartValues app_start_values(app_state::AppState& state) {
    StartValues values;
    // A part that is not available yet leaves its field at the default instead of failing the
    // start.
    if (auto builtin = app_state::builtin_info(state)) values.builtin_url = std::move(builtin->url);
    if (auto ready = app_state::daemon_ready(state)) {
        values.daemon = StartDaemonDetails{std::move(ready->endpoint_id), ready->api_port, ready->gateway_port};
    }
    return values;
}

}  // namespace

StartServiceFn app_start_service(desktop_kit::Kit& kit) {
    return [&kit](const db::ServiceRecord& record, std::uint16_t port, std::uint32_t attempt)
               -> support::Expected<void, Failure> {
        // This host gets an empty wiring, so its own start and route-sync hooks are not filled in
        // here.
        ServiceHost host = app_service_host(kit, {});
        app_state::AppState& state = app_state::app_state(kit);
        StartEnvironment env;
        // The values are read when the start asks for them, not when this closure is made.
        env.values = [&state] { return app_start_values(state); };
        return start_service(host, env, record, port, attempt);
    };
}

std::function<void()> app_sync_routes(desktop_kit::Kit& kit) {
    return [&kit] {
        ServiceHost host = app_service_host(kit, {});
        app_state::AppState& state = app_state::app_state(kit);
        sync_workdir_routes(host, [&state](const nlohmann::json& body)
                                      -> std::optional<support::Expected<void, std::string>> {
            // The slot stays locked until the daemon has answered.
            auto slot = state.daemon.lock();
            // An empty result means that there was no daemon handle and nothing was sent; a failed
            // request is reported as an error value instead.
            if (!*slot) return std::nullopt;
            const std::string path = std::string(daemon_client::control_prefix) + "/routes";
            auto answer = daemon_client::daemon_request(**slot, "PUT", path, body);
            if (!answer) return support::Expected<void, std::string>(support::unexpected(answer.error()));
            return support::Expected<void, std::string>{};
        });
    };
}

ServiceWiring app_service_wiring(desktop_kit::Kit& kit) {
    ServiceWiring wiring;
    wiring.start_service = app_start_service(kit);
    wiring.sync_routes = app_sync_routes(kit);
    return wiring;
}

}  // namespace tolvane::services

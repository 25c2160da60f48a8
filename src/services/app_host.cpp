/*
 * Builds the `ServiceHost` through which the service lifecycle reaches the running desktop. The
 * table, database and quit flag come from the registered `AppState`, the start and route-sync
 * hooks are moved in from the wiring, and the remaining hooks forward to the kit, the log and the
 * tray. The hooks hold references to the kit and its state, so both must outlive the host and its
 * copies.
 */
#include "src/services/app_host.hpp"

#include "src/app_state/app_state.hpp"
#include "src/host_log/host_log.hpp"
#include "src/services/events.hpp"
#include "src/tray/menu.hpp"
#include "src/tray/refresh.hpp"
#include "src/util/util.hpp"

#include <utility>

namespace tolvane::services {

ServiceHost app_service_host(desktop_kit::Kit& kit, ServiceWiring wiring) {
    auto& state = app_state::app_state(kit);
    ServiceHost host{
        .processes = state.processes,
        .database = state.db,
        .shutting_down = state.quitting,
        .logs_dir = util::logs_dir(),
        .clock = service_port::BlockingClock::system(),
        .wall_clock = [] { return util::now_millis(); },
    };
    host.log = [&kit](std::string_view category, std::string_view message) {
        host_log::host_log(kit, category, message);
    };
    host.publish = [&kit, &state](std::string_view type, const nlohmann::json& data) {
        // The emitter is made anew for each event and used only during this call; it hands the
        // record to the windows through the kit, while the channel in `state.events` serves the
        // event streams.
        WindowEmitter windows = [&kit](std::string event, nlohmann::json payload) {
            kit.emit_to_all(std::move(event), std::move(payload));
        };
        publish_builtin_event(state.events, windows, [] { return util::now_millis(); }, type, data);
    };
    host.request_tray_refresh = [&kit] { tray::request_tray_refresh(kit); };
    host.sync_routes = std::move(wiring.sync_routes);
    host.start_service = std::move(wiring.start_service);
    host.new_service_id = [] { return util::new_uuid('s'); };
    host.tray_failure = [&kit](std::string_view action, std::string_view failure,
                               std::optional<std::string_view> id) {
        tray::service_failure_text(kit, action, failure, id);
    };
    host.default_remote_label = std::move(wiring.default_remote_label);
    host.spawn_name_lookup = std::move(wiring.spawn_name_lookup);
    return host;
}

}  // namespace tolvane::services

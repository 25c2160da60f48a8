/*
 * Creates the shared state, registers it with the kit and reads single fields from it. The readers
 * take one field's lock and return copies, so a caller keeps neither a lock nor a reference into
 * the state.
 */
#include "src/app_state/app_state.hpp"

namespace tolvane::app_state {

// Keeps just the first half of the new event channel, the sender.
AppState::AppState(db::Database database, std::function<void()> request_tray_refresh)
    : account(std::move(request_tray_refresh)),
      db(std::move(database)),
      events(services::builtin_event_channel().first) {}

bool register_app_state(desktop_kit::Kit& kit, std::shared_ptr<AppState> state) {
    return kit.manage<AppState>(std::move(state));
}

AppState& app_state(const desktop_kit::Kit& kit) { return kit.state<AppState>(); }

std::shared_ptr<AppState> try_app_state(const desktop_kit::Kit& kit) { return kit.try_state<AppState>(); }

std::optional<BuiltinInfo> builtin_info(AppState& state) { return state.builtin.copy(); }

std::optional<DaemonReady> daemon_ready(AppState& state) {
    // Copies only the ready details, since the handle owns a thread and a stop sender and cannot
    // be copied.
    return state.daemon.with([](std::optional<DaemonHandle>& handle) -> std::optional<DaemonReady> {
        if (!handle) return std::nullopt;
        return handle->ready;
    });
}

std::vector<std::string> host_log_snapshot(AppState& state) {
    return state.host_log_lines.with(
        [](const std::deque<std::string>& lines) { return std::vector<std::string>(lines.begin(), lines.end()); });
}

}  // namespace tolvane::app_state

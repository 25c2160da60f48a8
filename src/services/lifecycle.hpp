// Moving a workspace service through its life: launching it (store the record, start it, optionally wait
// until its port answers), the "starting" to "running" step, stopping, restarting, stopping everything
// when the application ends, restoring enabled services at start-up, and the tray's worker bodies.
//
// Every operation blocks (database transactions, process waits, sleeps, port probes): run them on worker
// threads or a blocking pool, never on the main thread. What they need of the rest of the desktop comes
// in a `ServiceHost`, so that they can run against a test database, clock and recorders.
#pragma once

#include "src/db/records.hpp"
#include "src/db/settings.hpp"
#include "src/services/runtime.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::services {

// How long a launch with the wait flag waits for the port, and how long opening a local workspace waits.
inline constexpr std::chrono::seconds launch_ready_limit{10};
inline constexpr std::chrono::seconds workspace_ready_limit{600};
// The readiness probe: a connect to 127.0.0.1 with this time-out, repeated this far apart.
inline constexpr std::chrono::milliseconds port_probe_timeout{120};
inline constexpr std::chrono::milliseconds ready_probe_interval{200};
// The restore at start-up waits this long first.
inline constexpr std::chrono::seconds restore_delay{1};
// Readiness failures carry this many last lines of the service's log.
inline constexpr std::size_t failure_log_lines = 40;

// Failure texts.
inline constexpr std::string_view fixed_command_failure = "Workspace command is fixed to npm run daemon";
inline constexpr std::string_view not_ready_failure = "Workspace is not ready. Check the startup log.";

using Failure = std::string;

// Starts the process of a stored service (the record, the wanted port, the restart attempt); on success
// the table holds its new "starting" entry.
using StartServiceFn =
    std::function<support::Expected<void, Failure>(const db::ServiceRecord&, std::uint16_t, std::uint32_t)>;

// Whether a TCP connect to 127.0.0.1:port succeeds within the time-out (the connection is closed again).
bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout = port_probe_timeout);

// What the lifecycle uses of the desktop. Hooks left empty do nothing.
struct ServiceHost {
    ServiceRuntimeTable& processes;
    SharedDatabase& database;
    std::atomic<bool>& shutting_down;
    std::filesystem::path logs_dir;
    service_port::BlockingClock& clock = service_port::BlockingClock::system();
    db::WallClock wall_clock = db::system_now_ms;

    // host_log(category, message).
    std::function<void(std::string_view, std::string_view)> log{};
    // publish_builtin_event(type, data).
    std::function<void(std::string_view, const nlohmann::json&)> publish{};
    std::function<void()> request_tray_refresh{};
    // Sends the complete route list to the daemon (route sync); filled by the daemon client's code.
    std::function<void()> sync_routes{};
    // The service start.
    StartServiceFn start_service{};
    std::function<bool(std::uint16_t)> port_accepts = [](std::uint16_t port) { return probe_loopback_port(port); };
    // A new service id ("s" + 32 hex digits).
    std::function<std::string()> new_service_id{};
    // The tray's failure report: action, failure text, service id if any.
    std::function<void(std::string_view, std::string_view, std::optional<std::string_view>)> tray_failure{};
    // For the restore: the default label of a remote history entry, and the name lookup to start for it.
    std::function<std::string(std::string_view, std::string_view)> default_remote_label{};
    std::function<void(std::string_view, std::string_view)> spawn_name_lookup{};
};

// The service state of a record in this host (see service_state).
nlohmann::json host_service_state(ServiceHost& host, const db::ServiceRecord& record);

// The stored settings, or the defaults when they cannot be read.
db::DesktopSettings settings_or_default(ServiceHost& host);

// Stores the workspace's service for the worktree (the root when none is given) and starts it; a running
// or starting service launched again with neither command nor port just answers its state. A given
// command must be "npm run daemon"; a given port of 0 counts as none. With `wait`, waits up to
// `launch_ready_limit` for the port.
support::Expected<nlohmann::json, Failure> launch_service(ServiceHost& host, std::string_view workspace_id,
                                                          std::optional<std::string_view> worktree,
                                                          std::optional<std::string_view> command,
                                                          std::optional<std::uint16_t> port, bool wait);

// Waits until the service is "running" or its port answers (then marks it running). Reaching the limit is
// success; it fails only when the entry disappears or turns "stopped" while the application is not
// shutting down.
support::Expected<void, Failure> wait_service_ready(ServiceHost& host, std::string_view id,
                                                    std::chrono::seconds limit);
// Waits for the service of a state object (its "id") up to `workspace_ready_limit`; fails unless it is
// then "running".
support::Expected<void, Failure> wait_workspace_ready(ServiceHost& host, const nlohmann::json& state);

// "starting" to "running": stores the status and URL, logs, syncs the routes, refreshes the tray and
// publishes "service.ready". Does nothing for an entry in any other status.
void mark_service_running(ServiceHost& host, std::string_view id, std::uint16_t port);

// Removes the entry and ends its process group; stores "stopped" (and `enabled` false unless kept),
// syncs the routes, refreshes the tray and publishes "service.stopped". Never fails.
void stop_service_process(ServiceHost& host, std::string_view id, bool keep_enabled);

support::Expected<nlohmann::json, Failure> stop_service(ServiceHost& host, std::string_view id);
// One restart at a time in the whole application: while another runs, answers the current state.
support::Expected<nlohmann::json, Failure> restart_service(ServiceHost& host, std::string_view id);

// Application exit: sets `shutting_down`, empties the table and ends every process group, one after the
// other. Writes, logs and publishes nothing.
void stop_all_services(ServiceHost& host);

// The one-time restore at start-up: launches every enabled service whose worktree exists (no wait), then
// refreshes the tray and starts the name lookups of remote history entries that still carry their
// default label. Never throws.
void restore_enabled_services(ServiceHost& host);

// Bodies of the tray's worker threads; each ends with a tray refresh and never throws.
void tray_start_service(ServiceHost& host, const std::string& workspace_id, const std::string& worktree);
void tray_autostart_service(ServiceHost& host, const std::string& workspace_id, const std::string& worktree);
void tray_stop_service(ServiceHost& host, const std::string& service_id);
void tray_restart_service(ServiceHost& host, const std::string& service_id);

}  // namespace tolvane::services

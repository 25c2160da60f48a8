// The visit history: the 20 newest workspace pages opened from this device, local services' pages and
// peers' workspaces reached through the loopback gateway, kept in the "history" table of the desktop
// database under their history keys.
//
// The functions take the application handle (`HistoryHost`, implemented over the shared application
// state) and never return an error: failures go to the host log under "history". They block (database,
// service start-up, the system opener), so they run on worker threads, never on the main thread or an
// event loop.
#pragma once

#include "src/db/db.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::history {

inline constexpr std::string_view log_category = "history";

// The name lookup of a remote entry (see names.hpp): time limit of one manifest request, and the
// pause after a failed attempt.
inline constexpr std::chrono::seconds name_request_timeout{8};
inline constexpr std::chrono::milliseconds name_retry_pause{700};

struct NameLookupSettings {
    std::chrono::milliseconds request_timeout = name_request_timeout;
    std::chrono::milliseconds retry_pause = name_retry_pause;
    // How a lookup thread waits; empty: it sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
};

// What the history uses of the desktop: the application handle as an interface, so that the shell
// implements it over its shared state and tests over fakes. Every member may be called from any thread.
class HistoryHost {
public:
    virtual ~HistoryHost() = default;

    // Runs `use` with the open desktop database while holding the database lock.
    virtual void with_database(const std::function<void(db::Database&)>& use) = 0;
    // Appends a line to the host log under the category; never fails.
    virtual void host_log(std::string_view category, std::string_view message) = 0;
    // Marks the tray menu for a rebuild; returns at once.
    virtual void request_tray_refresh() = 0;
    // Wall-clock milliseconds since the UNIX epoch (0 before it).
    virtual db::Millis now_ms() = 0;
    // The workspace hash of a path (16 lower-case hex digits).
    virtual std::string workdir_hash(std::string_view path) = 0;
    // "{last component} · {first 8 characters of the workspace hash}".
    virtual std::string display_label(std::string_view path) = 0;
    // "http://127.0.0.1:{gateway port}", or "local gateway is not ready" while no daemon runs.
    virtual support::Expected<std::string, std::string> gateway_base_url() = 0;
    // Brings up the workspace's service (no command, no port, waiting on); its view, a JSON object with
    // "id" and, when it has one, "url".
    virtual support::Expected<nlohmann::json, std::string> launch_service(std::string_view workspace_id,
                                                                          std::string_view worktree) = 0;
    virtual support::Expected<void, std::string> wait_workspace_ready(const nlohmann::json& service_view) = 0;
    // Opens a URL or a local path with the system's opener.
    virtual support::Expected<void, std::string> open_with_system(std::string_view target) = 0;
    virtual NameLookupSettings name_lookup_settings() { return {}; }
};

// A counted handle: name-lookup threads keep a copy for their lifetime.
using AppHandle = std::shared_ptr<HistoryHost>;

// "remote:{endpoint}:{hash}" with ASCII letters of both lower-cased.
std::string remote_history_key(std::string_view endpoint, std::string_view hash);

// The label of a remote entry, always ending in " (remote)": the trimmed name (shortened to 32
// characters) followed by " · " and the hash's first 8 characters unless the name already contains them
// (ASCII case ignored); without a usable name, the endpoint's first 8 characters instead of the name.
std::string history_label(std::optional<std::string_view> name, std::string_view endpoint, std::string_view hash);

// Stores a visit of a local workspace's page.
void record_local_visit(const AppHandle& app, std::string_view workspace_id, std::string_view worktree,
                        std::string_view url);
// Stores a visit of a peer's workspace (keeping the stored label) and starts its name lookup.
void record_remote_visit(const AppHandle& app, std::string_view endpoint, std::string_view hash,
                         std::string_view url);
// Writes the entry and trims the table to 20 entries in one transaction; then refreshes the tray.
void record_visit(HistoryHost& app, const db::HistoryRecord& record);

// Reopens a listed entry: a local one by starting its service and opening its page, a remote one through
// the gateway, one with only a URL by opening it. May wait minutes for a service.
void open_history_entry(const AppHandle& app, const db::HistoryRecord& entry);

}  // namespace tolvane::history

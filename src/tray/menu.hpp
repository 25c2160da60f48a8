// The tray menu: what it shows (the device's state, the account, every workspace with its worktrees and
// services, the recent workspaces, the settings and the custom links), the action behind each clickable
// entry, the signature that tells two built menus apart, and putting a built menu on the tray.
//
// A build gathers the state (`gather_tray_inputs`), takes a generation number, composes the menu with its
// action list (`compose_tray_menu`, pure) and installs it (`install_tray_menu`), which replaces the tray's
// menu only when its signature differs from the one on the tray. Entry ids point into the action list:
// "tray:{generation}:{index}". The action map keeps the actions of the last 65 generations put on the
// tray, so a click on a menu that has just been replaced still does what it showed.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/app_state.hpp"
#include "src/db/records.hpp"
#include "src/db/settings.hpp"
#include "src/workspace_setup/worktrees.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::tray {

using app_state::TrayAction;

inline constexpr std::string_view tray_id = "main";
inline constexpr std::string_view status_entry_id = "tray:status";
inline constexpr std::string_view noop_entry_id = "tray:noop";
inline constexpr std::string_view log_category = "tray";
// A registration removes the generations more than this many below its own.
inline constexpr std::uint64_t kept_generations = 64;
// Display widths, in characters.
inline constexpr std::size_t endpoint_id_chars = 12;
inline constexpr std::size_t entry_name_chars = 40;

// One workspace with its worktrees; none when they could not be listed.
struct WorkspaceInputs {
    db::Workspace workspace;
    std::optional<std::vector<workspace_setup::Worktree>> worktrees;
};

// One stored service with its live state (an object of which the tray reads `status` and `url`).
struct ServiceInputs {
    db::ServiceRecord record;
    nlohmann::json state;
};

// Everything a build reads; lists that could not be read are empty.
struct TrayInputs {
    db::DesktopSettings settings;  // the defaults when unreadable
    std::vector<WorkspaceInputs> workspaces;
    std::vector<ServiceInputs> services;
    std::vector<db::MenuRecord> menu_items;
    std::vector<db::HistoryRecord> history;
    std::string endpoint_id;  // empty without a daemon
    nlohmann::json account;   // null when signed out
    bool launch_at_login = true;
};

struct BuiltMenu {
    std::uint64_t generation = 0;
    desktop_kit::Menu menu;
    std::vector<TrayAction> actions;  // entry "tray:{generation}:{i}" carries actions[i]
};

// The live state of a service as the tray reads it: {"status": ..., "url": ...} from the runtime table,
// {"status": "stopped", "url": null} for a service without a started process.
nlohmann::json live_service_state(app_state::AppState& state, const db::ServiceRecord& record);

// Reads the state, each list in a transaction of its own, and lists every workspace's worktrees.
TrayInputs gather_tray_inputs(desktop_kit::Kit& kit);
// The menu and its actions for the inputs.
BuiltMenu compose_tray_menu(const TrayInputs& inputs, std::uint64_t generation);

// Takes the next generation number (the first is 0); every build takes one, shown or not.
std::uint64_t take_tray_generation();

// Gathers, composes and installs. Failures are absorbed. Any thread; the kit carries the native
// operations to the main thread.
void build_tray_menu(desktop_kit::Kit& kit);

// Puts the menu on the tray unless its signature equals the stored one: registers the actions, drops
// the generations more than `kept_generations` below, then replaces the tray's menu (or creates the tray)
// and stores the signature once the menu is on the tray.
void install_tray_menu(desktop_kit::Kit& kit, std::uint64_t generation, desktop_kit::Menu menu,
                       std::vector<TrayAction> actions);

// Appends one line per entry, depth first, each beginning with a line feed.
void tray_menu_signature(const desktop_kit::Menu& entries, std::string& out);
// An action as the signature writes it: `Quit`, `OpenUrl("…")`, `StartService { workspace_id: "…", … }`.
std::string action_text(const TrayAction& action);
// The whole signature of a build: the entries' lines, then "\nactions:[…]".
std::string menu_signature(const desktop_kit::Menu& menu, const std::vector<TrayAction>& actions);

// The performer of clicked actions, registered by the application; without one a click does nothing.
struct TrayActionHandler {
    std::function<void(desktop_kit::Kit&, const TrayAction&)> perform;
};
void set_tray_action_handler(desktop_kit::Kit& kit, std::function<void(desktop_kit::Kit&, const TrayAction&)> f);

// The action registered under the entry id, copied; none for ids without one.
std::optional<TrayAction> lookup_tray_action(app_state::AppState& state, const std::string& entry_id);
// The tray's item handler (main thread): looks the id up and hands the action to the performer.
void handle_tray_menu_event(desktop_kit::Kit& kit, const std::string& entry_id);

// Logs a failed service operation under "tray": "{context}: {error} (log: {log file})" with a service
// id, "{context}: {error}" without; nothing while the application quits.
void service_failure_text(desktop_kit::Kit& kit, std::string_view context, std::string_view error,
                          std::optional<std::string_view> service_id);

// The tray icon: 32 × 32 pixels, a dark glyph on transparency.
desktop_kit::RgbaImage tray_icon_image();

}  // namespace tolvane::tray

// The desktop application put together: the setup step that brings the desktop up in order, the
// run-event handler that keeps it in the tray until the user quits, the tray's actions, the onboarding
// command of the first-run windows, and the async runtime shared by the built-in API and page commands.
//
// Everything here lives until the process ends: the program ends with `_exit` after the exit event, so
// that no detached worker ever finds its state destroyed, and the daemon is not told to stop.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/tray_action.hpp"
#include "src/services/lifecycle.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::app {

inline constexpr std::string_view lifecycle_category = "lifecycle";

// The threads that serve the built-in API and page commands, and the pool for their blocking work.
class AppRuntime;
std::shared_ptr<AppRuntime> make_app_runtime();
// Runs `work` on the blocking pool.
void run_blocking(AppRuntime& runtime, std::function<void()> work);

// The service host over the registered state, made once by the setup step; it lives until the process
// ends.
services::ServiceHost& service_host(desktop_kit::Kit& kit);

// The 19 steps; an error text ends the start. The caller holds the data folder's lock.
support::Expected<void, std::string> setup(desktop_kit::Kit& kit, const std::shared_ptr<AppRuntime>& runtime);

// Refuses the exit request that closing the last window makes; stops the services at exit.
void run_event_handler(desktop_kit::Kit& kit, desktop_kit::RunEvent& event);

// Opens the window of the label, or brings it to the front: unminimise, show, focus.
support::Expected<void, std::string> open_or_focus_window(desktop_kit::Kit& kit, std::string_view label,
                                                          std::string_view page, std::string_view title,
                                                          double width, double height);

// One tray action, on the main thread; long ones go to worker threads.
void handle_tray_action(desktop_kit::Kit& kit, const app_state::TrayAction& action);

// The onboarding command's body ("setup", "dismiss", "chooseDirectory", "initialize"); blocks.
support::Expected<nlohmann::json, std::string> onboarding_task(desktop_kit::Kit& kit, const std::string& window_label,
                                                               std::string_view action,
                                                               const std::optional<std::string>& path);

// The Quit path: what the tray's Quit and SIGTERM/SIGINT do.
void quit(desktop_kit::Kit& kit, std::string_view reason);

}  // namespace tolvane::app

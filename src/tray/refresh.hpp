// Turning refresh requests into tray menu builds. Any code that changes what the tray shows calls
// `request_tray_refresh`; one worker thread, "tolvane-tray", then rebuilds the menu until no request is
// left, folding requests that arrive during a build into one further build. It never builds while the
// tray's menu is open: it looks again every `menu_open_poll_interval`.
//
// The worker takes a hold on the kit for its lifetime, so the kit's destruction waits for it; once the
// kit is being destroyed no worker starts.
#pragma once

#include "desktop_kit/kit.hpp"

#include <chrono>

namespace tolvane::tray {

inline constexpr std::chrono::milliseconds menu_open_poll_interval{150};
inline constexpr const char* refresh_thread_name = "tolvane-tray";

// Records the request and starts the worker unless one runs. Any thread; never blocks.
void request_tray_refresh(desktop_kit::Kit& kit);
// The worker's body.
void tray_refresh_worker(desktop_kit::Kit& kit);
// Whether a worker exists (or is being started).
bool tray_refresh_running();

}  // namespace tolvane::tray

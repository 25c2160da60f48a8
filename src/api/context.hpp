// What every handler of the built-in API reaches through the route table's shared state: the desktop
// kit (and through it `AppState`), the pool that runs blocking work, and the desktop services the
// routes call that live in other areas (tray, system opener, visit history).
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/app_state.hpp"
#include "src/db/db.hpp"
#include "src/history/history.hpp"
#include "support/async/clock.hpp"
#include "support/expected.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::api {

// The desktop services the routes call. Empty members fall back to the desktop's own implementation
// where there is one (see each member).
struct ApiHooks {
    // Asks the tray to rebuild its menu; returns at once. Empty: nothing to refresh.
    std::function<void()> request_tray_refresh;
    // Opens a URL or local path with the system's opener and waits for it. Empty: `util::open_with_system`.
    std::function<support::Expected<void, std::string>(std::string_view target)> open_with_system;
    // The visit history's application handle, for reopening entries.
    history::AppHandle history;
    // Wall-clock milliseconds since the UNIX epoch (event records, new menu entries, workspaces,
    // exposures).
    db::WallClock wall_clock = db::system_now_ms;
};

struct ApiContext {
    ApiContext(desktop_kit::Kit& kit, boost::asio::any_io_executor blocking, ApiHooks hooks = {},
               support::async::Clock clock = support::async::Clock::system())
        : kit(kit), blocking(std::move(blocking)), hooks(std::move(hooks)), clock(std::move(clock)) {}

    // The registered application state; a lookup before registration throws std::logic_error.
    app_state::AppState& state() const { return app_state::app_state(kit); }

    desktop_kit::Kit& kit;
    // Where database transactions, file-system work and the system opener run, off the server's threads.
    boost::asio::any_io_executor blocking;
    ApiHooks hooks;
    // The event streams' keep-alive is timed on this clock.
    support::async::Clock clock;
};

// Asks the tray to rebuild its menu after a change it shows, where a tray is hooked up.
inline void refresh_tray(const ApiContext& ctx) {
    if (ctx.hooks.request_tray_refresh) ctx.hooks.request_tray_refresh();
}

}  // namespace tolvane::api

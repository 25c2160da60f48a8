// The sign-in state for software outside the application's own windows: two routes on the daemon's
// loopback gateway for web pages served through it (GET "/auth/session", POST "/auth/login"), behind a
// same-origin check, and the shared pieces the built-in API's account routes use. No route shows the
// session token.
//
// The gateway routes run on the daemon's runtime; they take only the account state's short lock and
// never the daemon slot's, which a relay may hold for a whole daemon request. What they need of the
// main thread (whether the sign-in window is open, opening it) is handed to it and awaited, never
// waited for on the loop: a main thread busy for a minute (start-up, Quit stopping services) delays
// these answers alone, not the peer streams that share the loop.
//
//     auto routes = sign_in_routes(kit, [port] { return port->load(); });
//     gateway_router.merge(std::move(routes));
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/app_state.hpp"
#include "support/expected.hpp"
#include "support/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace tolvane::auth {

// The header that local page clients add to POST "/auth/login", with its one accepted value.
inline constexpr std::string_view page_client_header = "x-tolvane-client";
inline constexpr std::string_view page_client_value = "cli-ui";

// Whether a page served on the loopback gateway at `gateway_port` made this request itself:
//  - never when it carries "x-tolvane-endpoint-id" (forwarded from a peer);
//  - Host must be "127.0.0.1:P", "localhost:P" or "[::1]:P" with P the gateway's port (a page on a
//    rebinding name never passes, whatever its Origin says); port 0 (not known yet) refuses everything;
//  - an Origin, when present, must be "http://" and the Host exactly; the strict form requires one;
//  - the strict form also requires "x-tolvane-client: cli-ui".
bool is_local_page_request(const support::http::Headers& headers, bool strict, std::uint16_t gateway_port);

// The session views. Gateway: {"desktop", "open", "ready", "revision", "user"}; built-in: the same with
// "sessionKey" ("{instance id}:{revision}") in place of "revision". `ready`, `revision` and `user` come
// from one hold of the account state's lock; `open` (a window labelled "login" exists) is asked of the
// main thread just before, without blocking the caller's thread.
boost::asio::awaitable<nlohmann::json> gateway_session_view(desktop_kit::Kit& kit, app_state::AppState& state);
boost::asio::awaitable<nlohmann::json> builtin_session_view(desktop_kit::Kit& kit, app_state::AppState& state);

// Shows the sign-in window ("login", "login.html", "Sign in · Tolvane", 680 x 720), building it when
// it does not exist: unminimised, shown and focused. The window system's error text on failure. The
// work runs on the main thread; the caller's thread is not blocked while it waits.
boost::asio::awaitable<support::Expected<void, std::string>> open_sign_in_window(desktop_kit::Kit& kit);

// The gateway's port as the daemon host knows it once the daemon is ready; 0 until then.
using GatewayPortSource = std::function<std::uint16_t()>;

// GET "/auth/session" and POST "/auth/login", reaching the registered `AppState` through `kit`, which
// must outlive the router.
support::http::Router sign_in_routes(desktop_kit::Kit& kit, GatewayPortSource gateway_port);

}  // namespace tolvane::auth

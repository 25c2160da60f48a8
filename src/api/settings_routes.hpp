// Settings, launch at login, and opening a URL or path with the system.
#pragma once

#include "src/api/answers.hpp"
#include "src/db/settings.hpp"

#include <optional>

namespace tolvane::api {

// The settings object of the answers: `autoRestart`, `autostart`, `basePort`, `defaultCommand`,
// `openBrowser`.
Json settings_json(const db::DesktopSettings& settings);

// Switches launch at login through the facility registered with the kit; none on success, else the
// 500 answer "failed to set launch at login: {}".
std::optional<Response> apply_launch_at_login(ApiContext& ctx, bool enabled);

boost::asio::awaitable<Response> get_settings(Request& request);
boost::asio::awaitable<Response> patch_settings(Request& request);
boost::asio::awaitable<Response> get_autostart(Request& request);
boost::asio::awaitable<Response> post_autostart(Request& request);
boost::asio::awaitable<Response> post_open(Request& request);

}  // namespace tolvane::api

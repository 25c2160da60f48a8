// The built-in API's window onto the embedded daemon: relays of the daemon's health, status and peer
// list, the peer routes (list, pin, unpin or remove, a peer's workspace manifest), and the daemon
// restart, which replaces the daemon thread and brings everything that names its addresses up to date.
//
// A relay holds the daemon slot's lock for its whole request, so relays run one at a time; the restart
// holds it only while it takes the old handle out and stores the new one. Both block: handlers run them
// on the blocking pool.
#pragma once

#include "src/api/answers.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::api {

inline constexpr std::string_view daemon_not_ready = "daemon is not ready";

// One request to the daemon's control routes: "/built-in/v1/daemon" + `suffix`, where a "{}" in the
// suffix takes the normalised `label`. Errors: "daemon is not ready" (no daemon; checked before the
// label), "invalid endpoint label", and the daemon client's texts.
support::Expected<Json, std::string> relay_daemon_request(app_state::AppState& state, std::string_view method,
                                                          std::string_view suffix,
                                                          std::optional<std::string_view> label = std::nullopt);

// Restarts the embedded daemon through the daemon host's restart, the one the tray uses too (it logs
// around the restart, stops the old daemon, starts and stores the new one, then rewrites the runtime
// file, re-sends the route list, restores the account's identity and refreshes the tray).
// {"daemon": summary of the new daemon, "ok": true}, or the start's failure text (the slot then stays
// empty).
support::Expected<Json, std::string> restart_daemon(ApiContext& ctx);

boost::asio::awaitable<Response> get_daemon_health(Request& request);
boost::asio::awaitable<Response> get_daemon_status(Request& request);
boost::asio::awaitable<Response> get_daemon_peers(Request& request);
boost::asio::awaitable<Response> post_daemon_restart(Request& request);

boost::asio::awaitable<Response> get_peers(Request& request);
boost::asio::awaitable<Response> put_peer(Request& request);
boost::asio::awaitable<Response> delete_peer(Request& request);
boost::asio::awaitable<Response> get_peer_manifest(Request& request);

}  // namespace tolvane::api

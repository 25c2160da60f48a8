// The exposure routes: local tools publish a loopback base URL to peers under a workspace hash derived
// from an id they choose, and keep it reachable by posting it again (each POST or PATCH is also the
// exposure's heartbeat). Every change is followed by a route sync to the daemon.
#pragma once

#include "src/api/answers.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::api {

inline constexpr std::string_view default_exposure_title = "Exposure";
// The workspace hash of an exposure is the one of this prefix followed by its id.
inline constexpr std::string_view exposure_hash_prefix = "tolvane-exposure:";

// Runs the route sync to the daemon and waits for it; its outcome never changes an answer.
void resync_routes(ApiContext& ctx);

boost::asio::awaitable<Response> get_exposures(Request& request);
boost::asio::awaitable<Response> post_exposure(Request& request);
boost::asio::awaitable<Response> get_exposure(Request& request);
boost::asio::awaitable<Response> patch_exposure(Request& request);
boost::asio::awaitable<Response> delete_exposure(Request& request);

}  // namespace tolvane::api

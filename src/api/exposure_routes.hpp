// The exposure routes: local tools publish a loopback base URL to peers under a workspace hash derived
// from an id they choose, and keep it reachable by posting it again (each POST or PATCH is also the
// exposure's heartbeat). Every change is followed by a route sync to the daemon.
#pragma once

#include "src/api/answers.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::api {

inline constexpr std::size_t max_exposure_id_bytes = 128;
inline constexpr std::size_t max_exposure_title_chars = 200;
inline constexpr std::size_t max_exposure_policy_bytes = 65'536;
inline constexpr std::string_view default_exposure_title = "Exposure";
// The workspace hash of an exposure is the one of this prefix followed by its id.
inline constexpr std::string_view exposure_hash_prefix = "tolvane-exposure:";

// The base to store, or the refusal: trimmed, trailing "/" removed, then an absolute http or https URL
// without query or fragment whose host is loopback (127.0.0.0/8, ::1 or "localhost"). The host must be
// loopback both as a URL parser reads it and as the daemon reads it when it connects (the text between
// "://" and the first "/", up to its first ":"), so that no spelling reaches another host through one
// reading while passing the other.
support::Expected<std::string, std::string> validate_exposure_base(std::string_view text);

// True for a JSON object whose compact form has at most 65,536 bytes.
bool valid_exposure_policy(const Json& value);

// The trimmed text when `value` is a string that is not blank, else `fallback`; then shortened to 200
// characters ("…" and the last 199).
std::string exposure_title(const Json* value, std::string_view fallback);

// Runs the route sync to the daemon and waits for it; its outcome never changes an answer.
void resync_routes(ApiContext& ctx);

boost::asio::awaitable<Response> get_exposures(Request& request);
boost::asio::awaitable<Response> post_exposure(Request& request);
boost::asio::awaitable<Response> get_exposure(Request& request);
boost::asio::awaitable<Response> patch_exposure(Request& request);
boost::asio::awaitable<Response> delete_exposure(Request& request);

}  // namespace tolvane::api

// What local tools read about the built-in API and the running desktop: the API's features and access
// policy, the runtime description without its control token, and the newest host log lines.
#pragma once

#include "src/api/answers.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::api {

// The feature names of the capabilities answer, in answer order, each with one route that provides it:
// a feature is advertised only while the route table serves that route.
struct CapabilityFeature {
    std::string_view name;
    std::string_view method;
    std::string_view pattern;
};
inline constexpr std::array<CapabilityFeature, 10> capability_features = {{
    {"menu", "GET", "/built-in/v1/menu"},
    {"history", "GET", "/built-in/v1/history"},
    {"open", "POST", "/built-in/v1/open"},
    {"events", "GET", "/built-in/v1/events"},
    {"workspaces", "GET", "/built-in/v1/workspaces"},
    {"worktrees", "GET", "/built-in/v1/workspaces/:id/worktrees"},
    {"services", "GET", "/built-in/v1/services"},
    {"exposures", "GET", "/built-in/v1/exposures"},
    {"autostart", "GET", "/built-in/v1/autostart"},
    {"daemon", "POST", "/built-in/v1/daemon/restart"},
}};
inline constexpr std::string_view capability_policy =
    "management endpoints require the local control token from runtime.json; external taln paths are "
    "/<endpointId>/<workdirHash>/**";

// Lines a logs request answers without a usable "limit", and at most.
inline constexpr std::size_t default_log_limit = 200;
inline constexpr std::size_t max_log_limit = 2000;

// "runtime.json" of the data directory as JSON without its `builtinToken` member; an empty object when
// the file cannot be read or is not JSON; a JSON value other than an object unchanged. Reads the file.
Json read_runtime_description();

// The newest `limit` lines of the in-memory host log (all when fewer exist), oldest first; copied under
// the log's lock.
std::vector<std::string> newest_log_lines(app_state::AppState& state, std::size_t limit);

boost::asio::awaitable<Response> get_capabilities(Request& request);
boost::asio::awaitable<Response> get_runtime(Request& request);
boost::asio::awaitable<Response> get_logs(Request& request);

}  // namespace tolvane::api

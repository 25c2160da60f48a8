// The rules a peer's request path must satisfy before it reaches a local service, and the route it
// names: /<endpointId prefix>/<workdir hash prefix>/<path for the service>.
#pragma once

#include "core/control/external_route.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::control {
class App;
}

namespace tolvane::stream_lifecycle {

// The local service a request goes to and the path it is to see there.
struct RouteTarget {
    std::string base;             // the route's base URL
    std::string remote_path;      // "/" and everything after the workdir segment
    std::string workdir_segment;  // as the peer wrote it
    friend bool operator==(const RouteTarget&, const RouteTarget&) = default;
};

// Why a request is not served: the status and one line of plain text for the peer.
struct RouteRefusal {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const RouteRefusal&, const RouteRefusal&) = default;
};

// The path checks alone: which workdir segment and service path a request names. `path` excludes the
// query; `own_id` is this host's endpoint id text.
struct PathMatch {
    std::string_view workdir_segment;
    std::string remote_path;
};
support::Expected<PathMatch, RouteRefusal> check_remote_path(std::string_view path, std::string_view own_id);

// The checks and the route lookup in a given list.
support::Expected<RouteTarget, RouteRefusal> resolve_remote_request(std::span<const control::ExternalRoute> routes,
                                                                    std::string_view own_id,
                                                                    std::string_view path);

// As resolve_remote_request, on App's route list under its read lock (held for the lookup only).
boost::asio::awaitable<support::Expected<RouteTarget, RouteRefusal>> route_remote_request(control::App& app,
                                                                                          std::string path);
// The same without a wait: nothing when the read lock is taken (then route_remote_request).
std::optional<support::Expected<RouteTarget, RouteRefusal>> route_remote_request_now(control::App& app,
                                                                                    std::string_view path);

}  // namespace tolvane::stream_lifecycle

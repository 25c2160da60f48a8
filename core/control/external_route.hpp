// `ExternalRoute`: a local HTTP service that peers may reach, as the desktop sends it and as the daemon
// stores, shows and serves it.
#pragma once

#include "support/json/json.hpp"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tolvane::control {

// Shortest workspace hash accepted, in bytes after trimming.
inline constexpr std::size_t kMinWorkdirBytes = 4;

struct ExternalRoute {
    std::string workdir;                    // trimmed, ASCII lower case
    std::string base;                       // trimmed, no trailing "/"; was "http://..." or "https://..."
    std::optional<std::string> service_id;  // as given
    std::optional<std::string> worktree;    // as given

    friend bool operator==(const ExternalRoute&, const ExternalRoute&) = default;
};

// Reads one route as sent, without normalising it: an object (workdir also under "hash" and
// "workdirHash", service id also under "serviceId"; other keys ignored) or an array of two to four
// values in field order. None when it cannot be read (a field under two of its keys, a required field
// missing or not a string, an optional field that is neither a string nor null).
std::optional<ExternalRoute> read_external_route(const support::json::Value& value);

// The stored form of a read route, or none when it is not acceptable (workdir shorter than 4 bytes after
// trimming, base not beginning with "http://" or "https://" once trimmed); the base is stored without
// trailing "/".
std::optional<ExternalRoute> normalize_route(ExternalRoute route);

// The new route list from a PUT body: {"routes": [...]} or the bare array; any other value gives an empty
// list. Unreadable or unacceptable routes are dropped one by one.
std::vector<ExternalRoute> routes_from_body(const support::json::Value& body);

// {"base", "service_id", "workdir", "worktree"}, absent optional fields as null.
support::json::Value route_to_json(const ExternalRoute& route);
support::json::Value routes_to_json(std::span<const ExternalRoute> routes);

}  // namespace tolvane::control

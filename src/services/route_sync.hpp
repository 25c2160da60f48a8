// The daemon's route list: the running, exposed services and the recently seen, enabled exposures, sent
// whole with one request that replaces the daemon's list. Called after every change that can alter the
// list, and periodically by the supervisor.
//
// Blocks for the database reads and the request: run it on a worker thread or the blocking pool.
#pragma once

#include "src/db/records.hpp"
#include "src/services/lifecycle.hpp"
#include "src/services/runtime.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::services {

// An enabled exposure is routed while it was seen at most this long ago.
inline constexpr db::Millis exposure_fresh_limit_ms = 120'000;

struct RouteList {
    nlohmann::json routes = nlohmann::json::array();
    // Host-log lines (category "exposure") of exposures left out for a workspace hash already routed.
    std::vector<std::string> collisions;
};

// Service routes first (one per workspace hash, the first in record order), then exposure routes; each
// table lock is taken once, briefly.
RouteList build_route_list(const std::vector<db::ServiceRecord>& services,
                           const std::vector<db::ExposureRecord>& exposures, db::Millis now,
                           ServiceRuntimeTable& table);

// Sends the body {"routes": [...]} to the daemon while it holds the daemon; none when no daemon runs
// (nothing is sent), else the request's result.
using RouteSender = std::function<std::optional<support::Expected<void, std::string>>(const nlohmann::json&)>;

// Reads the services and exposures (a read error counts as an empty list), builds the list and sends it.
// Failures are written to the host log ("daemon") and never reach the caller.
void sync_workdir_routes(ServiceHost& host, const RouteSender& send);

}  // namespace tolvane::services

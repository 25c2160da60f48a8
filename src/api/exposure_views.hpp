// How an exposure shows to local tools: the stored record with the running daemon's endpoint id, its
// gateway URL and the external URL under which peers reach the exposure.
#pragma once

#include "src/api/answers.hpp"
#include "src/app_state/app_state.hpp"
#include "src/db/records.hpp"

#include <optional>
#include <vector>

namespace tolvane::api {

// The view (base, createdAt, enabled, endpoint, externalUrl, gatewayUrl, id, lastSeenAt, policy, title,
// updatedAt, workdirHash) with `daemon` as the running daemon, none when no daemon runs.
Json exposure_view(const db::ExposureRecord& record, const std::optional<app_state::DaemonReady>& daemon);

// The view of every stored exposure in list order; empty when the list cannot be read. Takes the
// database lock, then the daemon slot lock, one after the other: the caller must hold neither.
std::vector<Json> exposure_views(app_state::AppState& state);

}  // namespace tolvane::api

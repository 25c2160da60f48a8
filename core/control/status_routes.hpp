// The read-only control routes that report on the running daemon: GET "/health" (alive, which endpoint,
// which version), GET "/status" (switches, advertised addresses, resource and transport counters) and
// GET "/connections" (each pooled peer connection with its paths and cached dial policy).
#pragma once

#include "core/shared/exchange.hpp"
#include "support/http/router.hpp"
#include "support/json/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::control {

// The idle time of a pooled connection after which the engine's sweep closes it, as "/status" reports it.
inline constexpr std::uint64_t kIdleTimeoutSecs = 120;

// Milliseconds since the UNIX epoch; 0 when the clock reads earlier.
std::uint64_t now_ms();

// The "policy" member of a connection: the cached values with "sameExternal" and "punch" decided now
// from this endpoint's own `external` list and the NAT-traversal switch.
support::json::Value policy_to_json(const shared::PeerPolicy& policy, const shared::ExchangeInfo& local,
                                    bool nat_traversal);

// Registers the three routes under kControlPrefix; their state must be an App.
void register_status_routes(support::http::Router& router);

}  // namespace tolvane::control

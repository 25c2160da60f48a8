// The control routes that configure what peers reach: GET/PUT "/routes" (the route list), PUT "/identity"
// (the identity token sent to peers) and PUT "/broadcast" (the local-network broadcast flag).
#pragma once

#include "core/control/route_bodies.hpp"
#include "support/http/router.hpp"

namespace tolvane::control {

// Registers the four routes under kControlPrefix; their state must be an App.
void register_route_table(support::http::Router& router);

}  // namespace tolvane::control

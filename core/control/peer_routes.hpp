// The control routes that switch what the daemon offers and act on its peers: POST "/service/stop" and
// "/service/start" (whether peers' requests are served), POST "/discovery/stop" and "/discovery/start"
// (whether peers announced on the local network are taken in), GET "/peers" (the known peers), PUT and
// DELETE "/peers/:label" (pin and unpin), GET "/peers/:label/manifest" (a peer's workspaces).
#pragma once

#include "support/http/router.hpp"

#include <chrono>

namespace tolvane::control {

// How long GET "/peers/:label/manifest" waits for the peer.
inline constexpr std::chrono::seconds kManifestFetchLimit{8};

// Registers the eight routes under kControlPrefix; their state must be an App.
void register_peer_routes(support::http::Router& router);

}  // namespace tolvane::control

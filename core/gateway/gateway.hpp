// The loopback gateway: an HTTP server on 127.0.0.1 through which local browsers and tools reach a
// peer's workspace service by endpoint id (or a prefix) and workspace hash (or a prefix), or a service
// of this machine when the id names this device. Ordinary requests and answers stream both ways;
// WebSockets are handed over after the far side's 101 and spliced byte for byte.
//
//     auto http = std::make_shared<support::http::Client>(ex);          // shared with the inbound proxy
//     auto router = gateway::router_with_local_routes(engine, http, std::move(sign_in_routes));
//     if (!router) return router.error();                                 // a contributed fallback
//     auto server = support::http::Server::bind(ex, "127.0.0.1", port, std::move(*router));
#pragma once

#include "core/stream_lifecycle/local_addr.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::http {
class Client;
}
namespace tolvane::engine {
class Engine;
}

namespace tolvane::gateway {

// The gateway's router: "/manifest.json" (and with a trailing "/"), the host application's routes,
// and every other request to the proxy; all behind the Host check. Fails when `host_routes` has a
// fallback of its own.
support::Expected<support::http::Router, support::Error> router_with_local_routes(
    std::shared_ptr<engine::Engine> engine, std::shared_ptr<support::http::Client> http,
    support::http::Router host_routes);

// Whether a Host header value names the loopback interface ("localhost", "127.0.0.1", "[::1]", any
// port); the gateway answers 421 otherwise.
bool host_allowed(std::optional<std::string_view> host);

// An HTML answer with "text/html; charset=utf-8".
support::http::Response html(std::uint16_t status, std::string body);
// "&", "<", ">" and '"' as entities ("&" first).
std::string html_escape(std::string_view text);
// The 502 page with an error's text, escaped.
support::http::Response gateway_error(std::string_view message);

// A local route's base URL as the WebSocket path needs it: an "http" URL with a host (shared with the
// inbound tunnel).
using stream_lifecycle::LocalAddr;
using stream_lifecycle::local_addr;

// Keeps a peer's pooled connection marked in use while a WebSocket tunnel to the peer lives: every 30 s
// on the engine's clock it refreshes the entry pooled under `peer_key` (64 hex digits), whichever
// connection that entry holds by then. Ends only when cancelled.
boost::asio::awaitable<void> pool_keepalive(std::shared_ptr<engine::Engine> engine, std::string peer_key);

// The first local route whose workspace hash starts with `segment` (case-sensitive); none when none
// or several do. Pairs are (workspace hash, base URL).
template <class Route>
const Route* find_local_route(const std::vector<Route>& routes, std::string_view segment) {
    const Route* found = nullptr;
    for (const auto& r : routes) {
        if (!std::string_view(r.workdir).starts_with(segment)) continue;
        if (found != nullptr) return nullptr;
        found = &r;
    }
    return found;
}

}  // namespace tolvane::gateway

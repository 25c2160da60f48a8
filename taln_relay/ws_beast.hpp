// The WebSocket client of relay connections: Beast's websocket stream over a RelayStream, behind the
// WsTransport interface (websocket.hpp). Beast stays inside ws_beast.cpp.
//
//     WsUpgradeRequest req{"relay.example:8443", "/relay", {{"sec-websocket-protocol", "taln-relay-v3"}}};
//     auto upgraded = websocket_upgrade(std::move(relay_stream), std::move(req));
//     WsUpgradeOutcome out = co_await std::move(upgraded);
//     if (out.error) ...;                   // out.status tells a declined upgrade (426, 404, ...) apart
//     std::unique_ptr<WsTransport> ws = std::move(out.ws);
//
// Settings: incoming messages of at most kWsMaxIncomingPayload bytes (a larger one is a protocol error);
// every outgoing message is one WebSocket frame; queued messages are written only by flush(). Pings are
// answered and the relay's Close is returned while reading. Use a transport from one strand (the one
// whose executor Conn::split gets).
#pragma once

#include "support/error/error.hpp"
#include "taln_relay/stream.hpp"
#include "taln_relay/websocket.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace taln_relay {

struct WsUpgradeRequest {
    // The Host header's value.
    std::string host;
    // The request target.
    std::string target;
    // Added, in this order, after the standard upgrade headers.
    std::vector<std::pair<std::string, std::string>> headers;
};

struct WsUpgradeOutcome {
    // The connection, when the upgrade succeeded.
    std::unique_ptr<WsTransport> ws;
    // The answer's status; 0 when no answer was read.
    unsigned status = 0;
    // The raw value of the answer's first "sec-websocket-protocol" header.
    std::optional<std::string> subprotocol;
    // The WebSocket client's failure (including a declined upgrade: any status but 101).
    std::optional<support::Error> error;
};

// Sends the upgrade request (RFC 6455) on `stream` and checks the answer.
boost::asio::awaitable<WsUpgradeOutcome> websocket_upgrade(RelayStream stream, WsUpgradeRequest request);

}  // namespace taln_relay

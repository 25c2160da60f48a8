// Serving a peer's request from a local service, once the stream's head has been read: the proxy for
// ordinary requests (through the shared HTTP client, both bodies streamed) and the byte tunnel for
// WebSocket upgrades (a hand-written handshake over TCP, then raw copying both ways).
//
// Included by the stream handler and the loopback gateway only.
#pragma once

#include "core/shared/framing.hpp"
#include "quic/asio/stream.hpp"
#include "support/async/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

namespace support::http {
class Client;
}
namespace tolvane::control {
class App;
}

namespace tolvane::stream_lifecycle {

// Writes a whole answer and finishes the send half; a peer that went away changes nothing here.
boost::asio::awaitable<void> write_answer(quic::asio::SendStream& send, const std::string& bytes);

// Internal to the daemon's HTTP paths (the inbound side and the loopback gateway) from here on.

// An unsigned decimal length with blanks around it and an optional "+", at most the largest signed 64-bit
// value; nothing when it does not read.
std::optional<std::uint64_t> parse_length(std::string_view text);
// Whether a header value is visible ASCII or tab only.
bool is_visible_text(std::string_view value);
// Resolves `host` (an IPv6 literal may keep its URL brackets) and connects `socket` to the first address
// that answers, without a time limit of its own; the failure's text when none does.
boost::asio::awaitable<std::optional<std::string>> connect_tcp(boost::asio::ip::tcp::socket& socket, const std::string& host_text,
                                                               std::uint16_t port);

// Whether a header name, in any case, is one of the ten hop-by-hop names that never cross the proxy.
bool is_hop_by_hop(std::string_view name);

// Everything a proxied request needs besides the request itself.
struct ProxyContext {
    control::App& app;
    support::http::Client& http;
    std::string peer;  // the calling peer's endpoint id, 64 lower-case hex digits
    support::async::Clock clock;
};

// Answers one ordinary request: the service switch, "/manifest.json", the path rules, then the route's
// service. The answer (or the refusal) is written on `send`, which is finished in every case.
boost::asio::awaitable<void> proxy_to_local_service(const ProxyContext& context, quic::asio::RecvStream recv,
                                                    quic::asio::SendStream send, std::string method,
                                                    std::string target, shared::HeaderList headers,
                                                    std::string leftover);

// Carries a WebSocket upgrade to the service at `base` (an "http://" URL) and, after its 101, copies bytes
// both ways until either side ends. `target` is the service path with its query.
boost::asio::awaitable<void> tunnel_websocket(quic::asio::RecvStream recv, quic::asio::SendStream send,
                                              std::string target, shared::HeaderList headers, std::string leftover,
                                              std::string peer, std::string base);

// Runs both operations at once; returns when the first ends, after cancelling the other. Neither is
// favoured when both could go on.
boost::asio::awaitable<void> until_either_done(boost::asio::awaitable<void> first, boost::asio::awaitable<void> second);

}  // namespace tolvane::stream_lifecycle

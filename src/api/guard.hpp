// The local-control guard of the management routes: a request is admitted only when a local program
// made it directly to this server (not forwarded by the daemon from a peer, Host naming this loopback
// server) and it carries the control token.
#pragma once

#include "src/app_state/app_state.hpp"
#include "support/http/message.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::api {

// The header the daemon adds to every request it forwards from a peer.
inline constexpr std::string_view forwarded_peer_header = "x-tolvane-endpoint-id";
inline constexpr std::string_view token_header = "x-tolvane-builtin-token";

inline constexpr std::string_view refusal_forwarded =
    "management endpoints are local-only; use the daemon gateway for remote access";
inline constexpr std::string_view refusal_host = "invalid Host header";
inline constexpr std::string_view refusal_token =
    "management endpoints require the local control token from runtime.json";

// Whether a Host value names this loopback server at `port`: a loopback name ("127.0.0.1",
// "localhost", "[::1]", "[0:0:0:0:0:0:0:1]"; letters in any case) followed by ":" and the port.
bool host_names_loopback_server(std::string_view host, std::uint16_t port);

// Byte equality that looks at every byte of both texts before deciding; texts of different length
// are unequal. An empty `expected` never matches.
bool token_matches(std::string_view expected, std::string_view presented);

// None admits the request; otherwise the 403 refusal to answer unchanged. Reads the stored server
// record (absent: empty token, port 0, so everything is refused); changes nothing, logs nothing.
std::optional<support::http::Response> require_local_control(app_state::AppState& state,
                                                              const support::http::Headers& headers);

}  // namespace tolvane::api

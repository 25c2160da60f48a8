// A local service's base URL as a raw TCP connection to it needs it (the WebSocket handshakes of the
// inbound tunnel and of the gateway's local routes): host, port and base path, read by the URL
// standard's rules, so that an IPv6 address in brackets, user information or an unusual port form
// cannot be misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::stream_lifecycle {

struct LocalAddr {
    std::string host;  // as the URL parser writes it (an IPv6 address keeps its brackets)
    std::uint16_t port = 80;
    std::string base_path;  // without trailing "/"; "" for the root
    friend bool operator==(const LocalAddr&, const LocalAddr&) = default;
};

// None unless `base_url` parses as an "http" URL with a non-empty host.
std::optional<LocalAddr> local_addr(std::string_view base_url);

}  // namespace tolvane::stream_lifecycle

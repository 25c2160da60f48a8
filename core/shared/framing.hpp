// Raw HTTP/1.1 framing of the peer streams: one exchange per stream, heads written and parsed here,
// plus the three decisions the forwarding code shares (WebSocket upgrade, header filters, route lookup).
// No I/O; every function is pure.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::shared {

// The peer protocol's ALPN; also the Host of every request written on a peer stream.
inline constexpr std::string_view kPeerAlpn = "tolvane.dev/taln/0";

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

struct RequestHead {
    std::string method;
    std::string path;  // the request target as written, query included
    HeaderList headers;
};

struct ResponseHead {
    std::uint16_t status = 0;
    HeaderList headers;
};

struct ParsedResponse {
    std::uint16_t status = 0;
    HeaderList headers;
    std::string body;  // the bytes after the head
};

std::string build_http_request(std::string_view method, std::string_view path, const HeaderList& headers,
                               std::optional<std::uint64_t> content_length);
ResponseHead parse_head(std::string_view head);
RequestHead parse_http_head(std::string_view head);
// Fails with "no header end" when the bytes hold no blank line.
support::Expected<ParsedResponse, support::Error> parse_http_response(std::string_view response);
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                          const HeaderList& headers);
// 0 when the first line has no valid status.
std::uint16_t parse_status(std::string_view response);
std::string_view status_reason(std::uint16_t status);

bool is_websocket_upgrade(const HeaderList& headers);
const HeaderPair* find_content_length(const HeaderList& headers);
// The filters of forwarded requests: the hop-by-hop set, every field the request's Connection fields
// name (hop-by-hop for that message alone), and for peers also the length and the credentials.
HeaderList local_route_headers(HeaderList headers);
HeaderList peer_request_headers(HeaderList headers);

// The field names a message's Connection fields list (ASCII lower-cased): fields meant for the next hop
// only, which a proxy drops with the Connection field itself.
std::vector<std::string> connection_options(std::span<const HeaderPair> headers);
// Whether `name` (any case) is one of them.
bool is_connection_option(std::span<const std::string> options, std::string_view name);

// Whether a pair may be written into a raw head: the name is a token and neither holds CR, LF, NUL or
// another control byte but tab.
bool is_writable_header(std::string_view name, std::string_view value);

// The route for a workspace hash text: an exact match ignoring ASCII case first, else the only route
// whose workdir starts with the text; nothing when none or several do.
std::optional<std::size_t> find_route_index(std::span<const std::string_view> workdirs, std::string_view workdir);

template <class Route>
const Route* find_route(std::span<const Route> routes, std::string_view workdir) {
    std::vector<std::string_view> workdirs;
    workdirs.reserve(routes.size());
    for (const auto& r : routes) workdirs.emplace_back(r.workdir);
    auto i = find_route_index(workdirs, workdir);
    return i ? &routes[*i] : nullptr;
}

// Text helpers of the framing: invalid UTF-8 becomes U+FFFD; trimming uses Unicode White_Space.
std::string utf8_lossy(std::string_view bytes);
std::string_view trim_unicode(std::string_view text);

}  // namespace tolvane::shared

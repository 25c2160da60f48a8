/*
 * Reduces an http base URL to the host, port and base path that a raw TCP connection needs.
 */
#include "core/stream_lifecycle/local_addr.hpp"

#include "support/url/url.hpp"

namespace tolvane::stream_lifecycle {

std::optional<LocalAddr> local_addr(std::string_view base_url) {
    auto url = support::url::Url::parse(base_url);
    if (!url || url->scheme() != "http" || !url->has_host()) return std::nullopt;
    auto host = url->host_str();
    if (!host || host->empty()) return std::nullopt;
    LocalAddr addr;
    addr.host = std::string(*host);
    addr.port = url->port().value_or(80);
    // The root "/" becomes "", so a target starting with "/" can be appended directly.
    std::string_view path = url->path();
    while (path.ends_with('/')) path.remove_suffix(1);
    addr.base_path = std::string(path);
    return addr;
}

}  // namespace tolvane::stream_lifecycle

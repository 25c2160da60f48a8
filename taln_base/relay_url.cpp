/*
 * Builds relay URLs from parsed or raw text and derives their canonical form. Both ways in go
 * through RelayUrl::from, which settles the trailing slash before the URL becomes shared and
 * const, so copies of a RelayUrl can share one object. signature_canonical works on that stored
 * URL and returns nothing when no canonical form exists.
 */
#include "taln_base/relay_url.hpp"

#include "support/log/log.hpp"
#include "taln_base/endpoint_addr.hpp"

namespace taln_base {

RelayUrlParseError::RelayUrlParseError(support::url::ParseError kind, std::source_location where)
    : kind_(kind), error_(detail::RelayUrlParseErrorType::Error, std::nullopt, where) {}

std::string RelayUrlParseError::debug_alt_string() const {
    const support::Location& loc = location();
    // Doubled braces are fmt's escape for literal ones; the plain string beside them needs none.
    std::string meta = loc.empty() ? "Meta { location: None }"
                                   : fmt::format("Meta {{ location: {}:{} }}", loc.file, loc.line);
    return fmt::format("RelayUrlParseError({}, {})", support::url::name(kind_), meta);
}

RelayUrl RelayUrl::from(support::url::Url url) {
    if (!url.cannot_be_a_base() && !url.path().ends_with('/')) {
        // The path is copied into a new string first, because path() is a view and set_path
        // changes the URL it may point into.
        url.set_path(std::string(url.path()) + "/");
        TLOG_INFO("taln_base::relay_url", {{"url", url.as_str()}},
                  "Added a trailing slash to the relay URL's path");
    }
    return RelayUrl(std::make_shared<const support::url::Url>(std::move(url)));
}

support::Expected<RelayUrl, RelayUrlParseError> RelayUrl::from_str(std::string_view text) {
    auto url = support::url::Url::parse(text);
    if (!url) return support::unexpected(RelayUrlParseError(url.error()));
    return from(std::move(*url));
}

std::string RelayUrl::debug_string() const { return fmt::format("RelayUrl(\"{}\")", as_str()); }

std::string RelayUrl::debug_alt_string() const { return fmt::format("RelayUrl(\n    \"{}\",\n)", as_str()); }

std::optional<std::string> RelayUrl::signature_canonical() const {
    const support::url::Url& u = *url_;
    std::string_view scheme;
    std::uint16_t canonical_default;
    if (u.scheme() == "http" || u.scheme() == "ws") {
        scheme = "http";
        canonical_default = 80;
    } else if (u.scheme() == "https" || u.scheme() == "wss") {
        scheme = "https";
        canonical_default = 443;
    } else {
        return std::nullopt;
    }

    std::string host;
    // A URL without a host is treated as an empty host and ends in the default case.
    switch (u.host_kind().value_or(support::url::HostKind::Empty)) {
        case support::url::HostKind::Domain: {
            std::string_view domain = *u.domain();
            if (domain.ends_with('.')) domain.remove_suffix(1);
            // One dot is already gone, so "r.example.." still ends in a dot here and is refused.
            if (domain.empty() || domain.ends_with('.')) return std::nullopt;
            host = domain;
            break;
        }
        case support::url::HostKind::Ipv4:
            host = support::url::serialize_ipv4(*u.ipv4());
            break;
        case support::url::HostKind::Ipv6: {
            Ipv6Octets octets{};
            const auto pieces = *u.ipv6();
            for (std::size_t i = 0; i < 8; ++i) {
                // Splits each 16-bit piece high byte first: 0x2001 becomes 0x20, 0x01.
                octets[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
                octets[2 * i + 1] = static_cast<std::uint8_t>(pieces[i] & 0xff);
            }
            host = "[" + ipv6_to_string(octets) + "]";
            break;
        }
        default:
            return std::nullopt;
    }

    std::string port;
    // Compared with the default of the canonical scheme, so https on port 80 keeps ":80".
    if (auto p = u.port_or_known_default(); p && *p != canonical_default) port = fmt::format(":{}", *p);

    std::string_view path = u.path();
    std::string_view suffix = (path.empty() || !path.ends_with('/')) ? "/" : "";
    return fmt::format("{}://{}{}{}{}", scheme, host, port, path, suffix);
}

}  // namespace taln_base

// The URL of a relay server: a shared, immutable parsed URL whose path ends in "/" whenever the URL can
// serve as a base. Equality, order and hashing use the serialised text.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"

#include <compare>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace taln_base {

// A relay URL text that the URL parser refused. Message "Failed to parse relay URL"; the parser's kind is
// kept and shown only by the alternate debug form: "RelayUrlParseError(EmptyHost, Meta { location: None })".
class RelayUrlParseError {
public:
    explicit RelayUrlParseError(support::url::ParseError kind,
                                std::source_location where = std::source_location::current());

    support::url::ParseError kind() const { return kind_; }
    const support::Location& location() const { return error_.location(); }

    std::string to_string() const { return error_.to_string(); }
    std::string debug_string() const { return error_.debug_string(); }
    std::string debug_alt_string() const;
    // The same error as a `support::Error` (type `RelayUrlParseError`), to carry as a source.
    const support::Error& to_error() const { return error_; }

private:
    support::url::ParseError kind_;
    support::Error error_;
};

class RelayUrl {
public:
    // Adds the trailing "/" to a base-capable URL whose path lacks it (logged at INFO).
    static RelayUrl from(support::url::Url url);
    // Parses `text` as an absolute URL, then converts it as `from` does.
    static support::Expected<RelayUrl, RelayUrlParseError> from_str(std::string_view text);

    const support::url::Url& url() const { return *url_; }
    const std::string& as_str() const { return url_->as_str(); }
    std::string_view scheme() const { return url_->scheme(); }
    std::optional<std::string_view> host_str() const { return url_->host_str(); }
    std::optional<std::uint16_t> port() const { return url_->port(); }
    std::string_view path() const { return url_->path(); }

    // RelayUrl("https://r.example/"); the alternate form puts the quoted text on its own indented line.
    std::string debug_string() const;
    std::string debug_alt_string() const;

    // The canonical text bound into relay handshakes: http/ws become "http" and https/wss "https", the
    // domain loses one trailing dot, a default port is left out, the path ends in "/", and user, query
    // and fragment are dropped. None for other schemes, a missing host, or an empty or dot-ended domain.
    std::optional<std::string> signature_canonical() const;

    friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.as_str() == b.as_str(); }
    friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
        return a.as_str().compare(b.as_str()) <=> 0;
    }

private:
    explicit RelayUrl(std::shared_ptr<const support::url::Url> url) : url_(std::move(url)) {}

    std::shared_ptr<const support::url::Url> url_;
};

}  // namespace taln_base

namespace taln_base::detail {
enum class RelayUrlParseErrorType { Error };
}

template <>
struct support::ErrorCatalog<taln_base::detail::RelayUrlParseErrorType> {
    static constexpr std::string_view type_name = "RelayUrlParseError";
    static constexpr ErrorVariant variants[] = {{"", "Failed to parse relay URL"}};
};

template <>
struct std::hash<taln_base::RelayUrl> {
    std::size_t operator()(const taln_base::RelayUrl& u) const noexcept {
        return std::hash<std::string>{}(u.as_str());
    }
};

// "{}" is the URL text.
template <>
struct fmt::formatter<taln_base::RelayUrl> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_base::RelayUrl& u, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(u.as_str(), ctx);
    }
};

template <>
struct fmt::formatter<taln_base::RelayUrlParseError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_base::RelayUrlParseError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};

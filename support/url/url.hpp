// URLs as the WHATWG URL Standard defines them: parsing (absolute or against a base), the standard's
// serialisation, host folding (IDNA, IPv4 number forms, IPv6), a few setters, and percent-encoding.
//
// Only what the system uses is here: no origins, no search params, no host/port setters, UTF-8 only.
// Inputs are bytes of UTF-8 text; invalid sequences are read as U+FFFD.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace support::url {

// Why a text is not a URL. The kinds are fixed; their texts are what `message` returns.
enum class ParseError : std::uint8_t {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};

std::string_view message(ParseError e);
std::string_view name(ParseError e);

enum class HostKind : std::uint8_t {
    Domain,  // a special URL's host name, lower-cased ASCII after IDNA
    Ipv4,
    Ipv6,
    Opaque,  // a non-special URL's host, percent-encoded as written
    Empty,   // "" (file URLs and non-special URLs such as "foo:///x")
};

// Eight 16-bit pieces, most significant first.
using Ipv6Pieces = std::array<std::uint16_t, 8>;

// The percent-encode sets of the standard.
enum class EncodeSet : std::uint8_t {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    Component,
    FormUrlencoded,
};

class Url {
public:
    // Parses `input` as an absolute URL.
    static Expected<Url, ParseError> parse(std::string_view input);
    // Parses `input` against this URL as base ("relay" against "https://r.example/a/" gives
    // "https://r.example/a/relay").
    Expected<Url, ParseError> join(std::string_view input) const;

    // The serialised URL.
    const std::string& as_str() const { return serialization_; }

    std::string_view scheme() const { return scheme_; }
    bool is_special() const;
    // True for URLs with an opaque path ("mailto:a@b", "tolvane:open/x"): nothing relative resolves
    // against them.
    bool cannot_be_a_base() const { return opaque_path_; }

    // User name and password as written in the URL (percent-encoded); empty when absent.
    std::string_view username() const { return username_; }
    std::string_view password() const { return password_; }

    bool has_host() const { return host_kind_.has_value(); }
    std::optional<HostKind> host_kind() const { return host_kind_; }
    // The serialised host: a domain, dotted IPv4, bracketed IPv6, an opaque host, or "".
    std::optional<std::string_view> host_str() const;
    // The host when it is a domain (special URLs only).
    std::optional<std::string_view> domain() const;
    std::optional<std::uint32_t> ipv4() const;
    std::optional<Ipv6Pieces> ipv6() const;

    // The explicit port; a port equal to the scheme's default is never kept.
    std::optional<std::uint16_t> port() const { return port_; }
    std::optional<std::uint16_t> port_or_known_default() const;

    // The serialised path ("/a/b", "" for "foo://h", the opaque text of "mailto:x").
    std::string_view path() const { return path_; }
    // Query and fragment without "?"/"#"; present-but-empty is distinct from absent.
    std::optional<std::string_view> query() const;
    std::optional<std::string_view> fragment() const;

    // The standard's setters. `set_scheme` returns false when the standard refuses the change (an
    // invalid scheme, special to non-special or back, "file" with credentials or a port); the URL is
    // then unchanged. `set_path` does nothing on a URL with an opaque path. The user name and password
    // setters return false (and change nothing) on URLs that cannot carry them (no host, empty host,
    // file URLs).
    bool set_scheme(std::string_view scheme);
    void set_path(std::string_view path);
    bool set_username(std::string_view username);
    bool set_password(std::string_view password);

    friend bool operator==(const Url& a, const Url& b) { return a.serialization_ == b.serialization_; }
    friend auto operator<=>(const Url& a, const Url& b) { return a.serialization_ <=> b.serialization_; }

private:
    friend class Parser;
    Url() = default;
    static Expected<Url, ParseError> parse_with_base(std::string_view input, const Url* base);
    void serialize();

    std::string serialization_;
    std::string scheme_;
    std::string username_;
    std::string password_;
    std::optional<HostKind> host_kind_;
    std::string host_;  // serialised
    std::uint32_t ipv4_ = 0;
    Ipv6Pieces ipv6_{};
    std::optional<std::uint16_t> port_;
    bool opaque_path_ = false;
    std::string path_;  // serialised
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

bool is_special_scheme(std::string_view scheme);
// 21 for ftp, 80 for http and ws, 443 for https and wss; none otherwise.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Dotted decimal.
std::string serialize_ipv4(std::uint32_t address);
// Lower-case hex pieces with the first longest run of two or more zero pieces written "::"; no brackets.
std::string serialize_ipv6(const Ipv6Pieces& address);

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set);
std::string percent_encode(std::string_view bytes, EncodeSet set);
// Replaces each "%" followed by two hex digits by its byte; other bytes are kept.
std::string percent_decode(std::string_view text);
// The application/x-www-form-urlencoded serialiser ("a b&c" -> "a+b%26c"), pairs joined with "&".
std::string form_urlencoded(std::span<const std::pair<std::string_view, std::string_view>> pairs);

}  // namespace support::url

template <>
struct support::ErrorCatalog<support::url::ParseError> {
    static constexpr std::string_view type_name = "ParseError";
    static constexpr ErrorVariant variants[] = {
        {"EmptyHost", "empty host"},
        {"IdnaError", "invalid international domain name"},
        {"InvalidPort", "invalid port number"},
        {"InvalidIpv4Address", "invalid IPv4 address"},
        {"InvalidIpv6Address", "invalid IPv6 address"},
        {"InvalidDomainCharacter", "invalid domain character"},
        {"RelativeUrlWithoutBase", "relative URL without a base"},
        {"RelativeUrlWithCannotBeABaseBase", "relative URL with a cannot-be-a-base base"},
        {"SetHostOnCannotBeABaseUrl", "a cannot-be-a-base URL doesn't have a host to set"},
        {"Overflow", "URLs more than 4 GB are not supported"},
    };
};

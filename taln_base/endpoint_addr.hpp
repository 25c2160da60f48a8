// Addresses of an endpoint: IP socket addresses, relay URLs and custom-transport addresses
// (`TransportAddr`), and `EndpointAddr`, an endpoint id with its sorted set of them. JSON forms at the end.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace support::json {
class Reader;
class ReadError;
}  // namespace support::json

namespace taln_base {

using Ipv4Octets = std::array<std::uint8_t, 4>;
using Ipv6Octets = std::array<std::uint8_t, 16>;

// Dotted decimal.
std::string ipv4_to_string(const Ipv4Octets& ip);
// The shortest standard text (RFC 5952): lower-case hex, the first longest run of two or more zero groups
// written "::", an IPv4-mapped address as "::ffff:a.b.c.d".
std::string ipv6_to_string(const Ipv6Octets& ip);
// Four decimal parts of 1 to 3 digits without leading zeros, each at most 255.
std::optional<Ipv4Octets> parse_ipv4(std::string_view text);
// RFC 4291 text forms, with "::" and a trailing dotted IPv4 part; no zone.
std::optional<Ipv6Octets> parse_ipv6(std::string_view text);

// An IP socket address: an IPv4 address and port, or an IPv6 address, port, flow information and scope id.
// Ordered IPv4 before IPv6, then by address, port, flow information and scope id.
class SocketAddr {
public:
    SocketAddr() = default;  // 0.0.0.0:0
    static SocketAddr v4(const Ipv4Octets& ip, std::uint16_t port);
    static SocketAddr v6(const Ipv6Octets& ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                         std::uint32_t scope_id = 0);
    // "1.2.3.4:5", "[::1]:5", "[fe80::1%3]:5" (a decimal scope id).
    static std::optional<SocketAddr> parse(std::string_view text);

    bool is_v4() const { return !is_v6_; }
    bool is_v6() const { return is_v6_; }
    // The IPv4 address; only meaningful when `is_v4()`.
    Ipv4Octets ipv4() const { return {ip_[0], ip_[1], ip_[2], ip_[3]}; }
    // The IPv6 address; only meaningful when `is_v6()`.
    const Ipv6Octets& ipv6() const { return ip_; }
    std::uint16_t port() const { return port_; }
    std::uint32_t flowinfo() const { return flowinfo_; }
    std::uint32_t scope_id() const { return scope_id_; }

    // "1.2.3.4:5"; "[addr]:5", with "%scope" inside the brackets when the scope id is not 0. The flow
    // information is not shown.
    std::string to_string() const;

    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
    friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;

private:
    // Declaration order is the sort order; an IPv4 address uses the first four bytes and leaves the rest 0.
    bool is_v6_ = false;
    Ipv6Octets ip_{};
    std::uint16_t port_ = 0;
    std::uint32_t flowinfo_ = 0;
    std::uint32_t scope_id_ = 0;
};

namespace detail {
// At most 30 bytes in place; the unused tail stays zero.
struct InlineBytes {
    std::uint8_t len = 0;
    std::array<std::uint8_t, 30> data{};
    friend bool operator==(const InlineBytes&, const InlineBytes&) = default;
    friend std::strong_ordering operator<=>(const InlineBytes&, const InlineBytes&) = default;
};
}  // namespace detail

// The bytes of a custom address: inline up to 30 bytes, otherwise in their own allocation, so one byte
// string has exactly one representation. Ordered inline before heap; two inline ones by length, then by
// bytes; two heap ones by bytes.
class CustomAddrBytes {
public:
    static constexpr std::size_t kInlineCapacity = 30;

    CustomAddrBytes() = default;
    explicit CustomAddrBytes(std::span<const std::uint8_t> data);

    bool is_inline() const { return std::holds_alternative<Inline>(repr_); }
    std::span<const std::uint8_t> bytes() const;
    std::size_t size() const { return bytes().size(); }

    // "[0102ff]"; the alternate form names the representation: "Inline[0102ff]", "Heap[…]".
    std::string debug_string() const;
    std::string debug_alt_string() const;

    friend bool operator==(const CustomAddrBytes&, const CustomAddrBytes&) = default;
    friend std::strong_ordering operator<=>(const CustomAddrBytes&, const CustomAddrBytes&) = default;

private:
    using Inline = detail::InlineBytes;
    std::variant<Inline, std::vector<std::uint8_t>> repr_;
};

enum class CustomAddrParseError : std::uint8_t { MissingSeparator, InvalidId, InvalidData };

// The address of an endpoint on a custom transport: the transport's id and its opaque address bytes.
struct CustomAddr {
    std::uint64_t id = 0;
    CustomAddrBytes data;

    CustomAddr() = default;
    CustomAddr(std::uint64_t transport_id, std::span<const std::uint8_t> bytes)
        : id(transport_id), data(bytes) {}

    // "{id in hex}_{data in hex}", e.g. "2a_0102ff".
    std::string to_string() const;
    static support::Expected<CustomAddr, CustomAddrParseError> from_str(std::string_view text);

    // CustomAddr { id: 42, data: [0102ff] }; the alternate form is spread over lines and names the
    // representation of the data.
    std::string debug_string() const;
    std::string debug_alt_string() const;

    friend bool operator==(const CustomAddr&, const CustomAddr&) = default;
    friend std::strong_ordering operator<=>(const CustomAddr&, const CustomAddr&) = default;
};

// One address of an endpoint. Ordered relay before IP before custom (the variants' order).
class TransportAddr {
public:
    enum class Kind : std::uint8_t { Relay, Ip, Custom };

    TransportAddr(RelayUrl url) : v_(std::move(url)) {}
    TransportAddr(SocketAddr addr) : v_(addr) {}
    TransportAddr(CustomAddr addr) : v_(std::move(addr)) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const RelayUrl* relay() const { return std::get_if<RelayUrl>(&v_); }
    const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
    const CustomAddr* custom() const { return std::get_if<CustomAddr>(&v_); }

    // "relay:{url}", "ip:{socket address}", "custom:{custom address}".
    std::string to_string() const;
    // "Relay({url})", "Ip({socket address})", "Custom(CustomAddr { … })".
    std::string debug_string() const;

    friend bool operator==(const TransportAddr&, const TransportAddr&) = default;
    friend std::strong_ordering operator<=>(const TransportAddr&, const TransportAddr&) = default;

private:
    std::variant<RelayUrl, SocketAddr, CustomAddr> v_;
};

// An endpoint id with the transport addresses it can be reached at, kept sorted and without duplicates.
class EndpointAddr {
public:
    explicit EndpointAddr(PublicKey id) : id_(id) {}
    EndpointAddr(PublicKey id, std::initializer_list<TransportAddr> addrs) : id_(id), addrs_(addrs) {}
    template <std::ranges::input_range R>
        requires std::convertible_to<std::ranges::range_reference_t<R>, TransportAddr>
    EndpointAddr(PublicKey id, R&& addrs) : id_(id) {
        for (auto&& a : addrs) addrs_.insert(TransportAddr(a));
    }

    const PublicKey& id() const { return id_; }
    const std::set<TransportAddr>& addrs() const { return addrs_; }
    // A duplicate is dropped.
    void insert(TransportAddr addr) { addrs_.insert(std::move(addr)); }

    // The members of one variant, in set order. (Copies rather than views: the clang of the fuzz build
    // cannot compile the standard library's views.)
    std::vector<RelayUrl> relay_urls() const;
    std::vector<SocketAddr> ip_addrs() const;
    std::vector<CustomAddr> custom_addrs() const;

    friend bool operator==(const EndpointAddr&, const EndpointAddr&) = default;

private:
    PublicKey id_;
    std::set<TransportAddr> addrs_;
};

// ---- JSON ------------------------------------------------------------------------------------------
//
// Written as nlohmann values (`nlohmann::json j = addr;`); `support::json::to_compact_string` then sorts
// the members by name. Read with the strict reader of support/json, from objects (members in any order,
// unknown members ignored, each member once) or from arrays of the field values:
//   EndpointAddr   {"id": "<key text>", "addrs": [TransportAddr, …]}
//   TransportAddr  {"Relay": "<url>"} | {"Ip": "<socket address>"} | {"Custom": CustomAddr}
//   CustomAddr     {"id": <u64>, "data": [<u8>, …]}
// The readers fit `support::json::field(name, target, taln_base::read_json)`.

using JsonStatus = support::Expected<void, support::json::ReadError>;

void to_json(nlohmann::json& j, const RelayUrl& url);
void to_json(nlohmann::json& j, const SocketAddr& addr);
void to_json(nlohmann::json& j, const CustomAddr& addr);
void to_json(nlohmann::json& j, const TransportAddr& addr);
void to_json(nlohmann::json& j, const EndpointAddr& addr);

JsonStatus read_json(support::json::Reader& r, std::optional<RelayUrl>& out);
JsonStatus read_json(support::json::Reader& r, SocketAddr& out);
JsonStatus read_json(support::json::Reader& r, CustomAddr& out);
JsonStatus read_json(support::json::Reader& r, std::optional<TransportAddr>& out);
JsonStatus read_json(support::json::Reader& r, std::optional<EndpointAddr>& out);

// Whole-text readers (only white space may follow the value).
support::Expected<EndpointAddr, support::json::ReadError> endpoint_addr_from_json(std::string_view text);
support::Expected<TransportAddr, support::json::ReadError> transport_addr_from_json(std::string_view text);

}  // namespace taln_base

template <>
struct support::ErrorCatalog<taln_base::CustomAddrParseError> {
    static constexpr std::string_view type_name = "CustomAddrParseError";
    static constexpr ErrorVariant variants[] = {
        {"MissingSeparator", "missing separator"},
        {"InvalidId", "invalid id"},
        {"InvalidData", "invalid data"},
    };
};

template <>
struct std::hash<taln_base::SocketAddr> {
    std::size_t operator()(const taln_base::SocketAddr& a) const noexcept;
};
template <>
struct std::hash<taln_base::CustomAddr> {
    std::size_t operator()(const taln_base::CustomAddr& a) const noexcept;
};
template <>
struct std::hash<taln_base::TransportAddr> {
    std::size_t operator()(const taln_base::TransportAddr& a) const noexcept;
};

template <>
struct fmt::formatter<taln_base::SocketAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_base::SocketAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<taln_base::CustomAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_base::CustomAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<taln_base::TransportAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const taln_base::TransportAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};

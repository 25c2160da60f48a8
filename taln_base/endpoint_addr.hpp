// Addresses of an endpoint: IP socket addresses, relay URLs and custom-transport addresses
// (`TransportAddr`), and `EndpointAddr`, an endpoint id with its sorted set of them. JSON forms at the end.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/net/addr.hpp"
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

using support::net::Ipv4Octets;
using support::net::Ipv6Octets;
using support::net::IpAddr;
using support::net::SocketAddr;
using support::net::ipv4_to_string;
using support::net::ipv6_to_string;
using support::net::parse_ipv4;
using support::net::parse_ipv6;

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
using support::net::to_json;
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
struct std::hash<taln_base::CustomAddr> {
    std::size_t operator()(const taln_base::CustomAddr& a) const noexcept;
};
template <>
struct std::hash<taln_base::TransportAddr> {
    std::size_t operator()(const taln_base::TransportAddr& a) const noexcept;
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

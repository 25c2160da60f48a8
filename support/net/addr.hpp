// The one IP socket address type of the project (and its IP address): an IPv4 address and port, or an
// IPv6 address, port, flow information and scope id. The UDP socket, the endpoint library and the
// daemon all use it; the QUIC transport keeps its own IPv6-only wire form and converts at its socket
// interface (quic::asio::to_wire / to_udp).
#pragma once

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace support::net {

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
class IpAddr {
public:
    IpAddr() = default;  // 0.0.0.0
    static IpAddr v4(const Ipv4Octets& octets);
    static IpAddr v6(const Ipv6Octets& octets);
    // Dotted decimal or RFC 4291 text; nullopt when malformed.
    static std::optional<IpAddr> parse(std::string_view text);

    bool is_v4() const { return !v6_; }
    bool is_v6() const { return v6_; }
    // Only meaningful for the matching family.
    Ipv4Octets v4_octets() const { return {b_[0], b_[1], b_[2], b_[3]}; }
    const Ipv6Octets& v6_octets() const { return b_; }
    bool is_unspecified() const;  // 0.0.0.0 or ::
    bool is_v4_mapped() const;    // ::ffff:a.b.c.d
    // An IPv4-mapped address as the IPv4 address; anything else unchanged.
    IpAddr to_canonical() const;
    std::string to_string() const;

    friend bool operator==(const IpAddr&, const IpAddr&) = default;
    friend std::strong_ordering operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    bool v6_ = false;
    Ipv6Octets b_{};  // an IPv4 address uses the first four bytes
};

class SocketAddr {
public:
    SocketAddr() = default;  // 0.0.0.0:0
    static SocketAddr from(const IpAddr& ip, std::uint16_t port, std::uint32_t flowinfo = 0,
                           std::uint32_t scope_id = 0);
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
    IpAddr ip() const;
    std::uint16_t port() const { return port_; }
    void set_port(std::uint16_t port) { port_ = port; }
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

// JSON: the text form.
void to_json(nlohmann::json& j, const SocketAddr& addr);

std::size_t detail_mix(std::size_t h, std::size_t v);
std::size_t detail_hash_bytes(std::span<const std::uint8_t> bytes);

}  // namespace support::net

template <>
struct std::hash<support::net::SocketAddr> {
    std::size_t operator()(const support::net::SocketAddr& a) const noexcept;
};
template <>
struct std::hash<support::net::IpAddr> {
    std::size_t operator()(const support::net::IpAddr& a) const noexcept;
};

template <>
struct fmt::formatter<support::net::SocketAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const support::net::SocketAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};
template <>
struct fmt::formatter<support::net::IpAddr> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const support::net::IpAddr& a, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
    }
};

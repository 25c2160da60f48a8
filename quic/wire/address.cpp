#include "quic/wire/address.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quic::wire {

namespace {
constexpr std::array<std::uint8_t, 12> v4_mapped_prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::uint16_t> parse_port(std::string_view s) {
    // Five digits keep v at or below 99999, so it cannot overflow before the range check; 00080
    // passes as 80.
    if (s.empty() || s.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}
}  // namespace

SocketAddrV6 SocketAddrV6::from_v4(std::array<std::uint8_t, 4> v4, std::uint16_t port) {
    SocketAddrV6 a;
    std::memcpy(a.ip.data(), v4_mapped_prefix.data(), 12);
    std::memcpy(a.ip.data() + 12, v4.data(), 4);
    a.port = port;
    return a;
}

std::optional<SocketAddrV6> SocketAddrV6::parse(std::string_view text) {
    SocketAddrV6 a;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        // In [::1]:5 close is 4, so the host is the 3 characters from index 1 and the port starts
        // at 6. The copy gives inet_pton the terminating null it needs.
        std::string host(text.substr(1, close - 1));
        if (inet_pton(AF_INET6, host.c_str(), a.ip.data()) != 1) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        a.port = *port;
        return a;
    }
    // Unbracketed IPv6 fails below: ::1:5 splits into ::1 and 5, and ::1 is not IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, colon));
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, host.c_str(), v4.data()) != 1) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    return from_v4(v4, *port);
}

bool SocketAddrV6::is_v4_mapped() const { return std::memcmp(ip.data(), v4_mapped_prefix.data(), 12) == 0; }

std::array<std::uint8_t, 4> SocketAddrV6::v4() const { return {ip[12], ip[13], ip[14], ip[15]}; }

bool SocketAddrV6::is_unspecified() const {
    static constexpr std::array<std::uint8_t, 16> zero{};
    if (ip == zero) return true;
    return is_v4_mapped() && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0;
}

std::string SocketAddrV6::to_string() const {
    // INET6_ADDRSTRLEN has room for either family's text and its terminator.
    char buf[INET6_ADDRSTRLEN] = {};
    if (is_v4_mapped()) {
        auto v = v4();
        inet_ntop(AF_INET, v.data(), buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port);
}

}  // namespace quic::wire

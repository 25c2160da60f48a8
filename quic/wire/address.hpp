// Socket addresses inside the transport: always IPv6, IPv4 carried IPv4-mapped.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quic::wire {

struct SocketAddrV6 {
    std::array<std::uint8_t, 16> ip{};
    std::uint16_t port = 0;

    static SocketAddrV6 from_v4(std::array<std::uint8_t, 4> v4, std::uint16_t port);
    // "1.2.3.4:5", "[::1]:5"; nullopt when malformed.
    static std::optional<SocketAddrV6> parse(std::string_view text);

    bool is_v4_mapped() const;
    std::array<std::uint8_t, 4> v4() const;  // meaningful only when is_v4_mapped()
    bool is_unspecified() const;             // :: or 0.0.0.0 (mapped)
    std::string to_string() const;

    friend auto operator<=>(const SocketAddrV6&, const SocketAddrV6&) = default;
};

}  // namespace quic::wire

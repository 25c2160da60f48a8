// Types shared by every layer of the transport: time, side, transport error codes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quic {

// The core never reads a clock: every call takes `now`. Tests drive a virtual clock through the same type.
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;

enum class Side : std::uint8_t { client, server };

constexpr Side opposite(Side s) { return s == Side::client ? Side::server : Side::client; }

// A transport error code with the frame type that caused it and a reason for the peer.
struct TransportError {
    std::uint64_t code = 0;
    std::uint64_t frame_type = 0;
    std::string reason;
};

}  // namespace quic

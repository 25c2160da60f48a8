// Which path the next packet goes on. A path with something of its own to send (an ACK due, a
// PATH_CHALLENGE or PATH_RESPONSE, a probe, a PING) gets its packet; otherwise data goes on an open
// path, available paths first and backup paths only when no available path can send.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "quic/conn/path.hpp"

namespace quic::conn {

struct PathCandidate {
    std::size_t index = 0;     // into the connection's path table
    bool own_frames = false;   // frames that must leave on this very path
    bool can_carry_data = false;  // open, validated, a peer CID, room in its congestion window
    PathStatus status = PathStatus::available;
};

struct PathChoice {
    std::size_t index = 0;
    bool carries_data = false;  // connection-wide frames may go in its packets
};

// `has_data`: connection-wide frames (streams, datagrams, control) are waiting.
std::optional<PathChoice> choose_path(std::span<const PathCandidate> paths, bool has_data);

// The path connection-wide frames go on when several could: nullopt if none can carry data.
std::optional<std::size_t> data_path(std::span<const PathCandidate> paths);

}  // namespace quic::conn

// The endpoint's QUIC transport settings, shared read-only by the connections that use them. Apart from
// the endpoint header so that the socket's QUIC configurations can hold them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "quic/conn/settings.hpp"

namespace taln::endpoint {

// The endpoint's QUIC transport settings: the transport's own defaults with six changes.
struct QuicTransportConfig {
    quic::conn::TransportSettings settings;
    // Multipath: the idle time-out and keep-alive of each path, and how many paths may be open at once.
    std::optional<std::chrono::milliseconds> per_path_idle_timeout;
    std::optional<std::chrono::milliseconds> per_path_keep_alive_interval;
    std::uint32_t max_concurrent_multipath_paths = 0;
    // NAT traversal: how many candidate addresses are exchanged (0 leaves the extension off).
    std::uint32_t max_nat_traversal_addresses = 0;

    // Keep-alive 5 s, per-path idle time-out 15 s, per-path keep-alive 5 s, 8 paths, 32 NAT-traversal
    // addresses, and a server address that may change during the handshake.
    static QuicTransportConfig default_config();

    // What the QUIC transport is given: `settings` with the multipath and NAT-traversal fields set
    // from the ones above (8 paths advertise 7 as the largest path id).
    quic::conn::TransportSettings quic_settings() const;
};

}  // namespace taln::endpoint

// Transport settings of one connection, with the transport's own defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/types.hpp"

namespace quic::conn {

using namespace std::chrono_literals;

// Address discovery: whether this side reports the address it sees its peer's packets come from
// (provide), wants such reports (receive), both, or takes no part (the parameter is not sent).
enum class AddressDiscovery : std::uint8_t { none, provide, receive, both };

struct TransportSettings {
    Duration idle_timeout = 30s;  // 0 disables; the handshake time limit is the same
    Duration initial_rtt = 333ms;
    Duration max_ack_delay = 25ms;              // advertised
    std::uint8_t ack_delay_exponent = 3;        // advertised
    std::uint32_t ack_eliciting_threshold = 2;  // ACK every 2nd ack-eliciting packet
    std::uint32_t packet_threshold = 3;
    std::uint32_t time_threshold_num = 9, time_threshold_den = 8;
    std::uint64_t active_connection_id_limit = 4;
    std::uint64_t max_udp_payload_size = 1472;
    std::size_t initial_mtu = 1200;
    std::uint64_t max_streams_bidi = 100;
    std::uint64_t max_streams_uni = 100;
    std::uint64_t stream_receive_window = 1'250'000;
    std::uint64_t receive_window = (std::uint64_t{1} << 62) - 1;
    // Bytes written but not yet acknowledged, over all streams; a write beyond it is blocked.
    std::uint64_t send_window = 10'000'000;
    std::size_t crypto_buffer_size = 16384;
    // A PING after this long without sending anything; none keeps a silent connection silent.
    std::optional<Duration> keep_alive_interval;
    // DATAGRAM frames: without a receive buffer, max_datagram_frame_size is not offered and the peer
    // may not send any; a send buffer of 0 disables sending. A full buffer drops its oldest datagram.
    std::optional<std::size_t> datagram_receive_buffer = 1'250'000;
    std::size_t datagram_send_buffer = 1'048'576;
    // Congestion control (CUBIC) and path MTU discovery.
    std::uint64_t initial_window = 12'000;
    std::size_t min_mtu = 1200;
    bool mtu_discovery = true;
    std::size_t mtu_discovery_upper = 1452;
    Duration mtu_discovery_interval = 600s;
    Duration mtu_black_hole_wait = 60s;
    std::size_t mtu_discovery_min_gain = 20;
    bool ecn = true;
    // Client: until the handshake is confirmed, accept the server's packets from any address, and move
    // path 0 to the source of the newest packet that authenticates (dials whose answers come from
    // another address than the one dialled). Servers ignore it.
    bool server_address_change = false;
    AddressDiscovery address_discovery = AddressDiscovery::none;
    // Multipath: the largest path id we take (initial_max_path_id); none leaves multipath off. It is
    // on when both sides send the parameter.
    std::optional<std::uint32_t> max_path_id;
    // Per path, with multipath: a path silent this long (at least 3 PTO) is abandoned while another
    // path is open; a PING goes on a path after this long without sending on it.
    std::optional<Duration> path_idle_timeout;
    std::optional<Duration> path_keep_alive;
    // NAT traversal: at most this many local candidates (and, on a client, remote ones); a server
    // also takes at most this many addresses per round. 0 leaves the extension off. It is on when
    // both sides send the parameter and multipath is negotiated.
    std::uint64_t nat_traversal_limit = 0;
};

inline bool provides_addresses(AddressDiscovery a) {
    return a == AddressDiscovery::provide || a == AddressDiscovery::both;
}
inline bool receives_addresses(AddressDiscovery a) {
    return a == AddressDiscovery::receive || a == AddressDiscovery::both;
}

}  // namespace quic::conn

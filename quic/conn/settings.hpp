// Transport settings of one connection, with the transport's own defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "quic/types.hpp"

namespace quic::conn {

using namespace std::chrono_literals;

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
    std::size_t crypto_buffer_size = 16384;
};

}  // namespace quic::conn

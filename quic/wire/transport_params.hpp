// Transport parameters (RFC 9000 §18) with the multipath, address-discovery and NAT-traversal
// parameters, as carried in TLS extension 0x39.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quic/types.hpp"
#include "quic/wire/address.hpp"
#include "quic/wire/connection_id.hpp"
#include "support/expected.hpp"

namespace quic::wire {

struct PreferredAddress {
    std::array<std::uint8_t, 4> ipv4{};
    std::uint16_t ipv4_port = 0;
    std::array<std::uint8_t, 16> ipv6{};
    std::uint16_t ipv6_port = 0;
    ConnectionId cid;
    ResetToken reset_token{};
    friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

struct TransportParameters {
    std::optional<ConnectionId> original_destination_connection_id;
    std::uint64_t max_idle_timeout_ms = 0;
    std::optional<ResetToken> stateless_reset_token;
    std::uint64_t max_udp_payload_size = 65527;
    std::uint64_t initial_max_data = 0;
    std::uint64_t initial_max_stream_data_bidi_local = 0;
    std::uint64_t initial_max_stream_data_bidi_remote = 0;
    std::uint64_t initial_max_stream_data_uni = 0;
    std::uint64_t initial_max_streams_bidi = 0;
    std::uint64_t initial_max_streams_uni = 0;
    std::uint64_t ack_delay_exponent = 3;
    std::uint64_t max_ack_delay_ms = 25;
    bool disable_active_migration = false;
    std::optional<PreferredAddress> preferred_address;
    std::uint64_t active_connection_id_limit = 2;
    std::optional<ConnectionId> initial_source_connection_id;
    std::optional<ConnectionId> retry_source_connection_id;
    std::optional<std::uint64_t> max_datagram_frame_size;
    std::optional<std::uint64_t> initial_max_path_id;
    std::optional<std::uint64_t> address_discovery;  // 0 provide, 1 receive, 2 both
    // Client: present means "supported" (sent empty, held as 0). Server: the concurrency limit, >= 1.
    std::optional<std::uint64_t> nat_traversal;

    friend bool operator==(const TransportParameters&, const TransportParameters&) = default;
};

// Encodes the parameters as `sender` sends them; defaults are left out.
std::vector<std::uint8_t> encode_transport_parameters(const TransportParameters& p, Side sender);

// Decodes and checks the parameters that `sender` sent. Errors are TRANSPORT_PARAMETER_ERROR with a reason.
support::Expected<TransportParameters, TransportError> decode_transport_parameters(
    std::span<const std::uint8_t> data, Side sender);

}  // namespace quic::wire

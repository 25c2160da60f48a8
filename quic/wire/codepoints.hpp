// Every codepoint the transport puts on the wire: versions, frame types, transport parameters, errors.
// Extension values are the drafts' suggested ones; the provisional draft values are never used.
#pragma once

#include <cstdint>

namespace quic::wire {

// Version numbers fill a fixed 32-bit header field, while the other codepoints here are 64-bit
// because they travel as variable-length integers of up to 62 bits.
constexpr std::uint32_t version_1 = 0x00000001;
// Zero is reserved: in the version field it marks a Version Negotiation packet, so it can't be
// offered as a version to speak.
constexpr std::uint32_t version_negotiation = 0x00000000;

namespace frame_type {
constexpr std::uint64_t padding = 0x00;
constexpr std::uint64_t ping = 0x01;
constexpr std::uint64_t ack = 0x02;
// The low bit separates the two ACK forms: 0x03 has the same body as 0x02, followed by three ECN
// counts.
constexpr std::uint64_t ack_ecn = 0x03;
constexpr std::uint64_t reset_stream = 0x04;
constexpr std::uint64_t stop_sending = 0x05;
constexpr std::uint64_t crypto = 0x06;
constexpr std::uint64_t new_token = 0x07;
constexpr std::uint64_t stream = 0x08;  // 0x08..0x0f: OFF 0x04, LEN 0x02, FIN 0x01
// Upper end of the eight STREAM types, inclusive. The low three bits are flags, so 0x0e is a
// STREAM frame with an offset and a length but no FIN.
constexpr std::uint64_t stream_last = 0x0f;
constexpr std::uint64_t max_data = 0x10;
constexpr std::uint64_t max_stream_data = 0x11;
constexpr std::uint64_t max_streams_bidi = 0x12;
constexpr std::uint64_t max_streams_uni = 0x13;
constexpr std::uint64_t data_blocked = 0x14;
constexpr std::uint64_t stream_data_blocked = 0x15;
constexpr std::uint64_t streams_blocked_bidi = 0x16;
constexpr std::uint64_t streams_blocked_uni = 0x17;
constexpr std::uint64_t new_connection_id = 0x18;
constexpr std::uint64_t retire_connection_id = 0x19;
constexpr std::uint64_t path_challenge = 0x1a;
constexpr std::uint64_t path_response = 0x1b;
constexpr std::uint64_t connection_close = 0x1c;
// Differs from 0x1c in layout too: the application form has no field naming the frame type that
// caused the error.
constexpr std::uint64_t connection_close_app = 0x1d;
// Highest of the contiguous base types. frame_allowed uses it as the upper bound for 0-RTT, so a
// new codepoint below it would be let into 0-RTT unless excluded there.
constexpr std::uint64_t handshake_done = 0x1e;
constexpr std::uint64_t datagram = 0x30;
constexpr std::uint64_t datagram_len = 0x31;
// multipath
constexpr std::uint64_t path_ack = 0x3e;
// 0x3f is the largest value that fits a one-byte varint, so both path ACK types cost one byte; the
// 0x3e75 group below takes two.
constexpr std::uint64_t path_ack_ecn = 0x3f;
constexpr std::uint64_t path_abandon = 0x3e75;
constexpr std::uint64_t path_status_backup = 0x3e76;
constexpr std::uint64_t path_status_available = 0x3e77;
constexpr std::uint64_t path_new_connection_id = 0x3e78;
constexpr std::uint64_t path_retire_connection_id = 0x3e79;
constexpr std::uint64_t max_path_id = 0x3e7a;
constexpr std::uint64_t paths_blocked = 0x3e7b;
constexpr std::uint64_t path_cids_blocked = 0x3e7c;
// address discovery
constexpr std::uint64_t observed_address_v4 = 0x9f81a6;
// In the address frames the low bit gives the family, even for IPv4 and odd for IPv6, and the
// decoder relies on it through type & 1.
constexpr std::uint64_t observed_address_v6 = 0x9f81a7;
// NAT traversal
constexpr std::uint64_t add_address_v4 = 0x3d7e90;
constexpr std::uint64_t add_address_v6 = 0x3d7e91;
constexpr std::uint64_t reach_out_v4 = 0x3d7e92;
constexpr std::uint64_t reach_out_v6 = 0x3d7e93;
constexpr std::uint64_t remove_address = 0x3d7e94;
}  // namespace frame_type

namespace transport_param {
// Parameter IDs are a number space of their own: 0x04 is initial_max_data here but RESET_STREAM
// among the frame types.
constexpr std::uint64_t original_destination_connection_id = 0x00;
constexpr std::uint64_t max_idle_timeout = 0x01;
constexpr std::uint64_t stateless_reset_token = 0x02;
constexpr std::uint64_t max_udp_payload_size = 0x03;
constexpr std::uint64_t initial_max_data = 0x04;
// Local and remote are seen from the endpoint that sends the parameter: local covers streams it
// opens itself, remote those its peer opens.
constexpr std::uint64_t initial_max_stream_data_bidi_local = 0x05;
constexpr std::uint64_t initial_max_stream_data_bidi_remote = 0x06;
constexpr std::uint64_t initial_max_stream_data_uni = 0x07;
constexpr std::uint64_t initial_max_streams_bidi = 0x08;
constexpr std::uint64_t initial_max_streams_uni = 0x09;
constexpr std::uint64_t ack_delay_exponent = 0x0a;
constexpr std::uint64_t max_ack_delay = 0x0b;
constexpr std::uint64_t disable_active_migration = 0x0c;
constexpr std::uint64_t preferred_address = 0x0d;
constexpr std::uint64_t active_connection_id_limit = 0x0e;
constexpr std::uint64_t initial_source_connection_id = 0x0f;
constexpr std::uint64_t retry_source_connection_id = 0x10;
constexpr std::uint64_t max_datagram_frame_size = 0x20;
constexpr std::uint64_t initial_max_path_id = 0x3e;
constexpr std::uint64_t address_discovery = 0x9f81a176;
// The top two bits are clear, as they must be for a value to fit the eight-byte varint form.
constexpr std::uint64_t nat_traversal = 0x3d7e9f0bca12fea6;
}  // namespace transport_param

namespace error {
constexpr std::uint64_t no_error = 0x00;
constexpr std::uint64_t internal_error = 0x01;
constexpr std::uint64_t connection_refused = 0x02;
constexpr std::uint64_t flow_control_error = 0x03;
constexpr std::uint64_t stream_limit_error = 0x04;
constexpr std::uint64_t stream_state_error = 0x05;
constexpr std::uint64_t final_size_error = 0x06;
constexpr std::uint64_t frame_encoding_error = 0x07;
constexpr std::uint64_t transport_parameter_error = 0x08;
constexpr std::uint64_t connection_id_limit_error = 0x09;
constexpr std::uint64_t protocol_violation = 0x0a;
constexpr std::uint64_t invalid_token = 0x0b;
constexpr std::uint64_t application_error = 0x0c;
constexpr std::uint64_t crypto_buffer_exceeded = 0x0d;
constexpr std::uint64_t key_update_error = 0x0e;
constexpr std::uint64_t aead_limit_reached = 0x0f;
constexpr std::uint64_t no_viable_path = 0x10;
constexpr std::uint64_t crypto_error_base = 0x0100;  // + TLS alert
// multipath PATH_ABANDON reasons
constexpr std::uint64_t application_abandon_path = 0x3e;
// These reasons share numbers with multipath frame types, which is harmless because a reason only
// appears in an error code field.
constexpr std::uint64_t path_resource_limit_reached = 0x3e75;
constexpr std::uint64_t path_unstable_or_poor = 0x3e76;
constexpr std::uint64_t no_cid_available_for_path = 0x3e77;

// Alert 40 gives 0x0128. The 8-bit parameter keeps each result within 0x0100 to 0x01ff, the range
// is_crypto_error accepts.
constexpr std::uint64_t crypto_error(std::uint8_t alert) { return crypto_error_base + alert; }
constexpr bool is_crypto_error(std::uint64_t code) { return code >= 0x100 && code <= 0x1ff; }
}  // namespace error

}  // namespace quic::wire

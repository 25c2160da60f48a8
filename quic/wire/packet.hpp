// Packet headers (RFC 9000 §17), packet-number coding (§17.1, Appendix A), Version Negotiation and the
// Retry layout. Header protection is removed by the caller (quic/crypto); parsing here only locates fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "quic/wire/connection_id.hpp"
#include "quic/wire/varint.hpp"
#include "support/expected.hpp"

namespace quic::wire {

enum class PacketType : std::uint8_t { initial, zero_rtt, handshake, retry, version_negotiation, one_rtt };

const char* to_string(PacketType t);

constexpr std::uint8_t header_form_long = 0x80;
constexpr std::uint8_t fixed_bit = 0x40;
constexpr std::uint8_t key_phase_bit = 0x04;
constexpr std::size_t retry_tag_len = 16;
constexpr std::size_t min_initial_datagram = 1200;

struct PacketHeader {
    PacketType type = PacketType::one_rtt;
    std::uint8_t first = 0;  // as received; the low bits are still protected
    std::uint32_t version = 0;
    // The raw connection-ID bytes; other versions may use up to 255 bytes, which only VN echoes.
    std::span<const std::uint8_t> dcid_bytes;
    std::span<const std::uint8_t> scid_bytes;
    ConnectionId dcid;
    ConnectionId scid;
    std::span<const std::uint8_t> token;      // Initial token, or the Retry token
    std::span<const std::uint8_t> versions;   // Version Negotiation: 4-byte entries
    std::span<const std::uint8_t> retry_tag;  // Retry integrity tag
    std::size_t pn_offset = 0;                // protected packet number, from the start of the packet
    std::size_t length = 0;                   // bytes of this packet within the datagram

    bool is_long() const { return (first & header_form_long) != 0; }
};

enum class HeaderError : std::uint8_t {
    truncated,            // shorter than its header says
    invalid,              // fixed bit clear, bad lengths, or a v1 CID over 20 bytes
    unsupported_version,  // long header of a version we do not speak; only the invariant fields are set
};

// Parses the packet at the start of `data` (the rest of a datagram). Short headers take the DCID
// length from the caller, since it is not on the wire.
support::Expected<PacketHeader, HeaderError> parse_header(std::span<const std::uint8_t> data,
                                                          std::size_t short_dcid_len);

// The version-independent fields (RFC 8999), enough to route a packet or answer with Version Negotiation.
struct InvariantHeader {
    bool is_long = false;
    std::uint32_t version = 0;
    std::span<const std::uint8_t> dcid;
    std::span<const std::uint8_t> scid;
};
std::optional<InvariantHeader> parse_invariant_header(std::span<const std::uint8_t> data,
                                                      std::size_t short_dcid_len);

// Packet-number length to send `pn` when the peer has acknowledged up to `largest_acked` (none: -1).
std::size_t packet_number_length(std::uint64_t pn, std::int64_t largest_acked);
// Recovers a full packet number from `truncated` (pn_len bytes) given the largest received so far (-1: none).
std::uint64_t decode_packet_number(std::int64_t largest_received, std::uint64_t truncated,
                                   std::size_t pn_len);

struct LongHeaderLayout {
    std::size_t length_offset = 0;  // where the 2-byte Length varint goes
    std::size_t pn_offset = 0;
};

// Writes a long header with a 2-byte Length placeholder and the truncated packet number.
LongHeaderLayout write_long_header(Writer& w, PacketType type, std::uint32_t version,
                                   const ConnectionId& dcid, const ConnectionId& scid,
                                   std::span<const std::uint8_t> token, std::uint64_t pn, std::size_t pn_len);
// Writes a short header; returns the packet-number offset.
std::size_t write_short_header(Writer& w, const ConnectionId& dcid, bool key_phase, std::uint64_t pn,
                               std::size_t pn_len);

// Version Negotiation in answer to a packet with `their_dcid`/`their_scid`: the CIDs are swapped back.
// Returns bytes written, 0 if `out` is too small.
std::size_t write_version_negotiation(std::span<std::uint8_t> out, std::span<const std::uint8_t> their_dcid,
                                      std::span<const std::uint8_t> their_scid,
                                      std::span<const std::uint32_t> versions, std::uint8_t random_bits);

// A Retry packet without its integrity tag; the caller appends the tag (quic/crypto).
void write_retry_without_tag(Writer& w, std::uint32_t version, const ConnectionId& dcid,
                             const ConnectionId& scid, std::span<const std::uint8_t> token,
                             std::uint8_t random_bits);

}  // namespace quic::wire

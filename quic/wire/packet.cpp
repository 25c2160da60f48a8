/*
 * Reads and writes QUIC packet headers as byte layouts, holding no connection state. Parsing walks
 * a Reader over the datagram and records spans and offsets into it, so the results must not
 * outlive the caller's buffer. The long- and short-header writers return offsets that the caller
 * needs to fill in Length and protect the packet number. Packet numbers travel cut to 1 to 4
 * bytes: packet_number_length picks the size for sending, and decode_packet_number restores the
 * full value on receipt.
 */
#include "quic/wire/packet.hpp"

#include "quic/wire/codepoints.hpp"

namespace quic::wire {

const char* to_string(PacketType t) {
    switch (t) {
        case PacketType::initial:
            return "initial";
        case PacketType::zero_rtt:
            return "0rtt";
        case PacketType::handshake:
            return "handshake";
        case PacketType::retry:
            return "retry";
        case PacketType::version_negotiation:
            return "version_negotiation";
        case PacketType::one_rtt:
            return "1rtt";
    }
    return "?";
}

support::Expected<PacketHeader, HeaderError> parse_header(std::span<const std::uint8_t> data,
                                                          std::size_t short_dcid_len) {
    using support::unexpected;
    Reader r(data);
    PacketHeader h;
    if (!r.u8(h.first)) return unexpected(HeaderError::truncated);

    if (!(h.first & header_form_long)) {
        if (!(h.first & fixed_bit)) return unexpected(HeaderError::invalid);
        h.type = PacketType::one_rtt;
        if (!r.bytes(short_dcid_len, h.dcid_bytes)) return unexpected(HeaderError::truncated);
        h.dcid = ConnectionId(h.dcid_bytes);
        h.pn_offset = 1 + short_dcid_len;
        // A short header carries no length, so the packet takes the rest of the datagram. With an
        // 8-byte DCID the packet number starts at 9 and at least 29 bytes are needed.
        h.length = data.size();
        // At least 4 bytes of packet number plus a 16-byte header-protection sample must follow.
        if (data.size() < h.pn_offset + 4 + 16) return unexpected(HeaderError::truncated);
        return h;
    }

    std::uint8_t len = 0;
    if (!r.u32(h.version) || !r.u8(len) || !r.bytes(len, h.dcid_bytes) || !r.u8(len) ||
        !r.bytes(len, h.scid_bytes))
        return unexpected(HeaderError::truncated);

    if (h.version == version_negotiation) {
        h.type = PacketType::version_negotiation;
        if (h.dcid_bytes.size() > max_cid_len || h.scid_bytes.size() > max_cid_len)
            return unexpected(HeaderError::invalid);
        h.dcid = ConnectionId(h.dcid_bytes);
        h.scid = ConnectionId(h.scid_bytes);
        h.versions = r.rest();
        if (h.versions.empty() || h.versions.size() % 4 != 0) return unexpected(HeaderError::invalid);
        h.length = data.size();
        return h;
    }
    if (h.version != version_1) {
        h.length = data.size();
        return unexpected(HeaderError::unsupported_version);
    }
    // The fixed bit and the CID limit are tested only after the version, so a packet of another
    // version gives unsupported_version rather than invalid, even with longer IDs.
    if (!(h.first & fixed_bit)) return unexpected(HeaderError::invalid);
    if (h.dcid_bytes.size() > max_cid_len || h.scid_bytes.size() > max_cid_len)
        return unexpected(HeaderError::invalid);
    h.dcid = ConnectionId(h.dcid_bytes);
    h.scid = ConnectionId(h.scid_bytes);

    switch ((h.first >> 4) & 3) {
        case 0:
            h.type = PacketType::initial;
            break;
        case 1:
            h.type = PacketType::zero_rtt;
            break;
        case 2:
            h.type = PacketType::handshake;
            break;
        default:
            h.type = PacketType::retry;
            break;
    }

    if (h.type == PacketType::retry) {
        // Retry has no Length and no packet number: the last 16 bytes are the tag and what
        // precedes them is the token. With 50 bytes left the token has 34, with exactly 16 it is
        // empty.
        auto rest = r.rest();
        if (rest.size() < retry_tag_len) return unexpected(HeaderError::truncated);
        h.token = rest.first(rest.size() - retry_tag_len);
        h.retry_tag = rest.last(retry_tag_len);
        h.length = data.size();
        return h;
    }
    if (h.type == PacketType::initial) {
        std::uint64_t token_len = 0;
        // Comparing with remaining() before the cast keeps a 62-bit length from being cut to a
        // small size_t on a 32-bit target.
        if (!r.varint(token_len) || token_len > r.remaining() ||
            !r.bytes(static_cast<std::size_t>(token_len), h.token))
            return unexpected(HeaderError::truncated);
    }
    std::uint64_t length = 0;
    if (!r.varint(length)) return unexpected(HeaderError::truncated);
    h.pn_offset = static_cast<std::size_t>(r.position() - data.data());
    if (length > r.remaining()) return unexpected(HeaderError::truncated);
    // Packet number (1..4 bytes) plus the 16-byte sample needs at least 20 bytes in Length.
    if (length < 20) return unexpected(HeaderError::invalid);
    // Length counts from the packet number on: pn_offset 30 and Length 100 give a 130-byte packet,
    // and another may start at byte 130 of the datagram.
    h.length = h.pn_offset + static_cast<std::size_t>(length);
    return h;
}

// Leaves out the fixed-bit, version and CID-size checks, so packets that parse_header refuses
// still yield their IDs.
std::optional<InvariantHeader> parse_invariant_header(std::span<const std::uint8_t> data,
                                                      std::size_t short_dcid_len) {
    Reader r(data);
    InvariantHeader h;
    std::uint8_t first = 0, len = 0;
    if (!r.u8(first)) return std::nullopt;
    h.is_long = first & header_form_long;
    if (!h.is_long) {
        if (!r.bytes(short_dcid_len, h.dcid)) return std::nullopt;
        return h;
    }
    if (!r.u32(h.version) || !r.u8(len) || !r.bytes(len, h.dcid) || !r.u8(len) || !r.bytes(len, h.scid))
        return std::nullopt;
    return h;
}

std::size_t packet_number_length(std::uint64_t pn, std::int64_t largest_acked) {
    // The length must cover twice the unacknowledged distance, so n bytes serve up to 2^(8n-1).
    // With 100 acknowledged, pn 200 is 100 away and fits 1 byte (limit 128); pn 300 is 200 away
    // and takes 2. With nothing acknowledged, pn + 1 counts packet 0 too. pn must not be below
    // largest_acked, or the subtraction wraps.
    std::uint64_t unacked = largest_acked < 0 ? pn + 1 : pn - static_cast<std::uint64_t>(largest_acked);
    for (std::size_t n = 1; n < 4; ++n)
        if (unacked <= (std::uint64_t{1} << (8 * n - 1))) return n;
    return 4;
}

std::uint64_t decode_packet_number(std::int64_t largest_received, std::uint64_t truncated,
                                   std::size_t pn_len) {
    const std::uint64_t expected = static_cast<std::uint64_t>(largest_received + 1);
    const std::uint64_t win = std::uint64_t{1} << (8 * pn_len);
    const std::uint64_t hwin = win / 2;
    const std::uint64_t mask = win - 1;
    // Takes the high bits from the expected number, then moves one window up or down if that lands
    // more than about half a window away. With 1 byte and 1000 received, expected is 1001;
    // truncated 5 gives 773, which is at most 873, so the result is 1029.
    const std::uint64_t candidate = (expected & ~mask) | truncated;
    // The first test stops expected - hwin from wrapping below zero; the last keeps the result
    // under the 2^62 limit of packet numbers.
    if (expected >= hwin && candidate <= expected - hwin && candidate < (std::uint64_t{1} << 62) - win)
        return candidate + win;
    if (candidate > expected + hwin && candidate >= win) return candidate - win;
    return candidate;
}

LongHeaderLayout write_long_header(Writer& w, PacketType type, std::uint32_t version,
                                   const ConnectionId& dcid, const ConnectionId& scid,
                                   std::span<const std::uint8_t> token, std::uint64_t pn,
                                   std::size_t pn_len) {
    std::uint8_t type_bits = 0;
    switch (type) {
        case PacketType::initial:
            type_bits = 0;
            break;
        case PacketType::zero_rtt:
            type_bits = 1;
            break;
        case PacketType::handshake:
            type_bits = 2;
            break;
        default:
            type_bits = 3;
            break;
    }
    // pn_len must be 1 to 4, since pn_len - 1 fills the two low bits. A handshake packet with a
    // 2-byte number starts with 0xe1.
    w.u8(static_cast<std::uint8_t>(header_form_long | fixed_bit | (type_bits << 4) | (pn_len - 1)));
    w.u32(version);
    w.u8(static_cast<std::uint8_t>(dcid.size()));
    w.bytes(dcid.span());
    w.u8(static_cast<std::uint8_t>(scid.size()));
    w.bytes(scid.span());
    if (type == PacketType::initial) {
        w.varint(token.size());
        w.bytes(token);
    }
    LongHeaderLayout layout;
    layout.length_offset = w.written();
    // The top bits 01 mark a 2-byte varint, so the caller must keep them when patching in a Length
    // of at most 16383.
    w.u16(0x4000);  // 2-byte varint placeholder
    layout.pn_offset = w.written();
    for (std::size_t i = 0; i < pn_len; ++i) w.u8(static_cast<std::uint8_t>(pn >> (8 * (pn_len - 1 - i))));
    return layout;
}

std::size_t write_short_header(Writer& w, const ConnectionId& dcid, bool key_phase, std::uint64_t pn,
                               std::size_t pn_len) {
    w.u8(static_cast<std::uint8_t>(fixed_bit | (key_phase ? key_phase_bit : 0) | (pn_len - 1)));
    w.bytes(dcid.span());
    std::size_t pn_offset = w.written();
    for (std::size_t i = 0; i < pn_len; ++i) w.u8(static_cast<std::uint8_t>(pn >> (8 * (pn_len - 1 - i))));
    return pn_offset;
}

std::size_t write_version_negotiation(std::span<std::uint8_t> out, std::span<const std::uint8_t> their_dcid,
                                      std::span<const std::uint8_t> their_scid,
                                      std::span<const std::uint32_t> versions, std::uint8_t random_bits) {
    Writer w(out);
    w.u8(static_cast<std::uint8_t>(header_form_long | (random_bits & 0x7f)));
    w.u32(version_negotiation);
    // Lengths go out as one byte, so each ID may have up to 255 bytes; raw spans allow that where
    // a version 1 CID could not.
    w.u8(static_cast<std::uint8_t>(their_scid.size()));
    w.bytes(their_scid);
    w.u8(static_cast<std::uint8_t>(their_dcid.size()));
    w.bytes(their_dcid);
    for (auto v : versions) w.u32(v);
    return w.ok() ? w.written() : 0;
}

void write_retry_without_tag(Writer& w, std::uint32_t version, const ConnectionId& dcid,
                             const ConnectionId& scid, std::span<const std::uint8_t> token,
                             std::uint8_t random_bits) {
    w.u8(static_cast<std::uint8_t>(header_form_long | fixed_bit | (3 << 4) | (random_bits & 0x0f)));
    w.u32(version);
    w.u8(static_cast<std::uint8_t>(dcid.size()));
    w.bytes(dcid.span());
    w.u8(static_cast<std::uint8_t>(scid.size()));
    w.bytes(scid.span());
    // The token has no length field: it ends where the tag begins, so the tag must follow
    // directly.
    w.bytes(token);
}

}  // namespace quic::wire

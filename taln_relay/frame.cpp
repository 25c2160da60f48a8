/*
 * Turns client messages into relay frames, turns received frames back into typed messages, and
 * renders both kinds as text for logs. Encoding works out the exact frame size first, refuses a
 * frame over the limit, then fills a single buffer front to back. Decoding reads the frame type,
 * cuts it off and passes the remaining body to the layout rules of that type. Nothing is kept
 * between calls: the caller supplies the key cache and the connection's protocol version. Integers
 * wider than a byte are big-endian in both directions.
 */
#include "taln_relay/frame.hpp"

#include "support/text/text.hpp"
#include "taln_relay/key_cache.hpp"

#include <cstring>
#include <string_view>
#include <vector>

namespace taln_relay {

namespace {

using support::Error;
using support::unexpected;

// Frame type byte, destination or source id, ECN byte.
constexpr std::size_t kDatagramHeaderLen = 1 + 32 + 1;
// Present in batch frames only, between the ECN byte and the contents.
constexpr std::size_t kSegmentSizeLen = 2;
// Type byte and payload; a Pong has the same layout.
constexpr std::size_t kPingFrameLen = 1 + 8;

// Looks at the low two bits and ignores the rest, so 0x07 reads as Ce (7 & 3 = 3). Zero means no
// codepoint, matching the 0 that encode_client_msg writes when ecn is absent.
std::optional<EcnCodepoint> ecn_from_byte(std::uint8_t byte) {
    switch (byte & 0x03) {
    case 1: return EcnCodepoint::Ect1;
    case 2: return EcnCodepoint::Ect0;
    case 3: return EcnCodepoint::Ce;
    default: return std::nullopt;
    }
}

std::string_view ecn_name(EcnCodepoint ecn) {
    switch (ecn) {
    case EcnCodepoint::Ect1: return "Ect1";
    case EcnCodepoint::Ect0: return "Ect0";
    case EcnCodepoint::Ce: return "Ce";
    }
    return "?";
}

// Big-endian: 04 B0 gives 1200. The caller must have checked that two bytes are there.
std::uint16_t read_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Big-endian, and the caller checks that four bytes are there. The bytes are widened to unsigned
// before the shift because a byte of 0x80 or more shifted by 24 would not fit a signed int.
std::uint32_t read_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

Error relay_error(relay::Error kind, std::optional<Error> source = std::nullopt) {
    return Error(kind, std::move(source));
}

// Prints the payload bytes in decimal, separated by commas.
std::string payload_text(std::string_view name, const PingPayload& data) {
    return fmt::format("{}([{}])", name, fmt::join(data, ", "));
}

std::string ms_text(std::chrono::milliseconds ms) {
    return fmt::format("{}ms", ms.count());
}

}  // namespace

// A new frame type needs a case here, or error messages and log fields will show it as "Unknown".
std::string_view frame_type_name(FrameType type) {
    switch (type) {
    case FrameType::ServerChallenge: return "ServerChallenge";
    case FrameType::ClientAuth: return "ClientAuth";
    case FrameType::ServerConfirmsAuth: return "ServerConfirmsAuth";
    case FrameType::ServerDeniesAuth: return "ServerDeniesAuth";
    case FrameType::ClientToRelayDatagram: return "ClientToRelayDatagram";
    case FrameType::ClientToRelayDatagramBatch: return "ClientToRelayDatagramBatch";
    case FrameType::RelayToClientDatagram: return "RelayToClientDatagram";
    case FrameType::RelayToClientDatagramBatch: return "RelayToClientDatagramBatch";
    case FrameType::EndpointGone: return "EndpointGone";
    case FrameType::Ping: return "Ping";
    case FrameType::Pong: return "Pong";
    case FrameType::Health: return "Health";
    case FrameType::Restarting: return "Restarting";
    case FrameType::Status: return "Status";
    }
    return "Unknown";
}

std::string_view subprotocol(ProtocolVersion version) {
    switch (version) {
    case ProtocolVersion::V1: return "taln-relay-v1";
    case ProtocolVersion::V2: return "taln-relay-v2";
    case ProtocolVersion::V3: return "taln-relay-v3";
    }
    return "";
}

// The doubled braces are fmt's escape for literal ones. Without ECN and with segments of 1200
// bytes this gives "Datagrams { ecn: None, segment_size: Some(1200), .. }".
std::string Datagrams::debug_string() const {
    std::string ecn_text = ecn ? fmt::format("Some({})", ecn_name(*ecn)) : std::string("None");
    std::string seg_text = segment_size ? fmt::format("Some({})", *segment_size) : std::string("None");
    return fmt::format("Datagrams {{ ecn: {}, segment_size: {}, .. }}", ecn_text, seg_text);
}

// Never fails: a code without a meaning here, say 7, becomes Unknown and keeps its byte for the
// display text. The byte is stored for the known kinds too, so the defaulted comparison treats two
// Healthy values as equal while Unknown 7 and Unknown 9 differ.
Status Status::from_byte(std::uint8_t byte) {
    switch (byte) {
    case 0: return Status(Kind::Healthy, byte);
    case 1: return Status(Kind::SameEndpointIdConnected, byte);
    case 2: return Status(Kind::RateLimited, byte);
    default: return Status(Kind::Unknown, byte);
    }
}

std::string Status::to_string() const {
    switch (kind_) {
    case Kind::Healthy: return "The connection is healthy and has recovered from previous problems";
    case Kind::SameEndpointIdConnected:
        return "Another endpoint connected with the same endpoint id. No more messages will be received.";
    case Kind::RateLimited:
        return fmt::format(
            "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less "
            "data over the relay, or, if you operate this relay, raise Limits::client_rx. See {} for how relay "
            "rate limits work.",
            kRateLimitingDocsUrl);
    case Kind::Unknown: return fmt::format("Unsupported health message ({})", byte_);
    }
    // Reached only if kind_ holds a value outside the enumeration.
    return {};
}

std::string debug_string(const ClientToRelayMsg& msg) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, to_relay::Datagrams>) {
                return fmt::format("Datagrams {{ dst_endpoint_id: {:?}, datagrams: {} }}", m.dst_endpoint_id,
                                   m.datagrams.debug_string());
            } else if constexpr (std::is_same_v<M, to_relay::Ping>) {
                return payload_text("Ping", m.data);
            } else {
                // Takes whatever is neither Datagrams nor Ping. An alternative added to the
                // variant with a `data` payload would be printed as a Pong without a compile
                // error.
                return payload_text("Pong", m.data);
            }
        },
        msg);
}

std::string debug_string(const RelayToClientMsg& msg) {
    return std::visit(
        [](const auto& m) -> std::string {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, to_client::Datagrams>) {
                return fmt::format("Datagrams {{ remote_endpoint_id: {:?}, datagrams: {} }}",
                                   m.remote_endpoint_id, m.datagrams.debug_string());
            } else if constexpr (std::is_same_v<M, to_client::EndpointGone>) {
                return fmt::format("EndpointGone({:?})", m.endpoint_id);
            } else if constexpr (std::is_same_v<M, to_client::Status>) {
                // Indexed by the numeric value of Kind, so the order must follow the enumeration.
                // Unknown is 3, one past the last entry, and therefore has to be handled before
                // the lookup.
                static constexpr std::string_view names[] = {"Healthy", "SameEndpointIdConnected",
                                                             "RateLimited"};
                if (m.status.kind() == taln_relay::Status::Kind::Unknown) {
                    return fmt::format("Status(Unknown({}))", m.status.byte());
                }
                return fmt::format("Status({})", names[static_cast<int>(m.status.kind())]);
            } else if constexpr (std::is_same_v<M, to_client::Restarting>) {
                return fmt::format("Restarting {{ reconnect_in: {}, try_for: {} }}", ms_text(m.reconnect_in),
                                   ms_text(m.try_for));
            } else if constexpr (std::is_same_v<M, to_client::Ping>) {
                return payload_text("Ping", m.data);
            } else if constexpr (std::is_same_v<M, to_client::Pong>) {
                return payload_text("Pong", m.data);
            } else {
                return fmt::format("Health {{ problem: {:?} }}", m.problem);
            }
        },
        msg);
}

support::Expected<std::pair<FrameType, std::size_t>, Error> read_frame_type(
    std::span<const std::uint8_t> frame) {
    if (frame.empty()) {
        return unexpected(Error(FrameTypeError::UnexpectedEnd, Error("unexpected end of buffer")));
    }
    // The top two bits of the first byte are the base-2 logarithm of the integer's length: 0, 1,
    // 2, 3 stand for 1, 2, 4, 8 bytes.
    std::size_t len = std::size_t{1} << (frame[0] >> 6);
    if (frame.size() < len) {
        return unexpected(Error(FrameTypeError::UnexpectedEnd, Error("unexpected end of buffer")));
    }
    // The length bits are masked off and the remaining bytes appended high to low. 40 09 has
    // length 2 and value 9, a Ping in a longer form than needed, which is accepted. Eight bytes
    // carry 62 value bits, so the shift loses nothing.
    std::uint64_t value = frame[0] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) value = (value << 8) | frame[i];
    // The check must come before the cast, since FrameType is one byte wide. The bytes 41 06 hold
    // 0x106, which the cast would cut down to 6 and pass off as RelayToClientDatagram.
    if (value > kMaxFrameTypeValue) return unexpected(Error(FrameTypeError::UnknownFrameType));
    return std::pair{static_cast<FrameType>(value), len};
}

// Sizes the message first and writes it second, so a message over the limit costs no allocation.
support::Expected<Bytes, Error> encode_client_msg(const ClientToRelayMsg& msg) {
    std::size_t size = 0;
    // The header takes 34 bytes, or 36 with a segment size, which leaves room for 65502 or 65500
    // bytes of contents. This sum must match what the visitor below writes: a field written but
    // not counted would run past the end of the buffer.
    if (const auto* d = std::get_if<to_relay::Datagrams>(&msg)) {
        size = kDatagramHeaderLen + (d->datagrams.segment_size ? kSegmentSizeLen : 0) +
               d->datagrams.contents.size();
    } else {
        size = kPingFrameLen;
    }
    if (size > kMaxPacketSize) {
        return unexpected(
            Error::with_message(SendError::ExceedsMaxPacketSize,
                                fmt::format("Exceeds max packet size ({}): {}", kMaxPacketSize, size)));
    }

    std::vector<std::uint8_t> buf(size);
    std::uint8_t* p = buf.data();
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, to_relay::Datagrams>) {
                // The presence of segment_size decides both the frame type and whether the two
                // extra bytes follow; the receiver knows about those bytes from the type alone.
                const auto& dg = m.datagrams;
                *p++ = static_cast<std::uint8_t>(dg.segment_size ? FrameType::ClientToRelayDatagramBatch
                                                                 : FrameType::ClientToRelayDatagram);
                std::memcpy(p, m.dst_endpoint_id.as_bytes().data(), 32);
                p += 32;
                *p++ = dg.ecn ? static_cast<std::uint8_t>(*dg.ecn) : 0;
                // High byte first: 1200 is 0x04B0 and goes out as 04 B0.
                if (dg.segment_size) {
                    *p++ = static_cast<std::uint8_t>(*dg.segment_size >> 8);
                    *p++ = static_cast<std::uint8_t>(*dg.segment_size);
                }
                // An empty buffer may have a null data pointer, which memcpy must not be given
                // even for a length of zero.
                if (!dg.contents.empty()) std::memcpy(p, dg.contents.data(), dg.contents.size());
            } else {
                *p++ = static_cast<std::uint8_t>(std::is_same_v<M, to_relay::Ping> ? FrameType::Ping
                                                                                   : FrameType::Pong);
                std::memcpy(p, m.data.data(), m.data.size());
            }
        },
        msg);
    return Bytes::from_vector(std::move(buf));
}

// Reads the type, then applies the checks shared by all types, then those of the one type. The
// version matters for two of them: Health is accepted on V1 alone, Status on the later versions
// alone.
support::Expected<RelayToClientMsg, Error> decode_relay_frame(const Bytes& frame, const KeyCache& keys,
                                                              ProtocolVersion version) {
    auto type_read = read_frame_type(frame.span());
    if (!type_read) {
        return unexpected(relay_error(relay::Error::FrameTypeError, std::move(type_read).error()));
    }
    auto [type, type_len] = *type_read;

    // The type may have taken up to eight bytes, so the cut uses the length actually read.
    // read_frame_type has made sure that the frame is at least that long.
    Bytes body = frame.slice(type_len);
    if (body.size() > kMaxPacketSize) {
        return unexpected(Error::with_message(relay::Error::FrameTooLarge,
                                              fmt::format("Frame is too large, has {} bytes", body.size())));
    }
    // Relies on the numbering of FrameType: the handshake and client-to-relay types are 0 to 5,
    // and those a client may receive here start at 6. A new type has to be numbered on the right
    // side of this border.
    if (static_cast<std::uint8_t>(type) < static_cast<std::uint8_t>(FrameType::RelayToClientDatagram)) {
        return unexpected(Error::with_message(relay::Error::InvalidFrameType,
                                              fmt::format("Invalid frame type: {}", frame_type_name(type))));
    }

    switch (type) {
    case FrameType::RelayToClientDatagram:
    case FrameType::RelayToClientDatagramBatch: {
        // Only the id's length is checked before the key is parsed. A body of exactly 32 bytes
        // thus fails with InvalidPublicKey if the key is bad, and with InvalidFrame below if it is
        // good.
        if (body.size() < 32) return unexpected(relay_error(relay::Error::InvalidFrame));
        auto key = keys.key_from_slice(body.span().first(32));
        if (!key) return unexpected(relay_error(relay::Error::InvalidPublicKey, std::move(key).error()));
        const bool batch = type == FrameType::RelayToClientDatagramBatch;
        Bytes rest = body.slice(32);
        // One ECN byte, plus two for the segment size in a batch. Contents may be empty.
        if (rest.size() < (batch ? 3u : 1u)) return unexpected(relay_error(relay::Error::InvalidFrame));
        Datagrams dg;
        dg.ecn = ecn_from_byte(rest[0]);
        std::size_t header = 1;
        if (batch) {
            std::uint16_t seg = read_u16(rest.data() + 1);
            // A zero on the wire becomes "no segment size", which keeps the rule that the field is
            // never 0. The contents then count as a single datagram.
            if (seg != 0) dg.segment_size = seg;
            header = 3;
        }
        dg.contents = rest.slice(header);
        return to_client::Datagrams{*key, std::move(dg)};
    }
    case FrameType::EndpointGone: {
        // The id is the whole body, so extra bytes are refused as well.
        if (body.size() != 32) return unexpected(relay_error(relay::Error::InvalidFrame));
        auto key = keys.key_from_slice(body.span());
        if (!key) return unexpected(relay_error(relay::Error::InvalidPublicKey, std::move(key).error()));
        return to_client::EndpointGone{*key};
    }
    case FrameType::Ping:
    case FrameType::Pong: {
        // The exact length also covers the fixed-size copy below.
        if (body.size() != 8) return unexpected(relay_error(relay::Error::InvalidFrame));
        PingPayload data;
        std::memcpy(data.data(), body.data(), data.size());
        if (type == FrameType::Ping) return to_client::Ping{data};
        return to_client::Pong{data};
    }
    case FrameType::Health: {
        if (version != ProtocolVersion::V1) {
            return unexpected(relay_error(relay::Error::FrameNotAllowedInVersion));
        }
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        // The length of the valid part doubles as the position of the first bad byte, which goes
        // into the error's source.
        std::size_t valid = support::text::valid_utf8_prefix(text);
        if (valid != text.size()) {
            return unexpected(relay_error(relay::Error::InvalidProtocolMessageEncoding,
                                          Error(fmt::format("invalid utf-8 sequence at byte {}", valid))));
        }
        // Copied, so that the message does not depend on the frame's buffer.
        return to_client::Health{std::string(text)};
    }
    case FrameType::Restarting: {
        // Two 32-bit millisecond counts: 00 00 03 E8 00 00 75 30 means reconnect after 1000 ms and
        // keep trying for 30000 ms.
        if (body.size() != 8) return unexpected(relay_error(relay::Error::InvalidFrame));
        return to_client::Restarting{std::chrono::milliseconds(read_u32(body.data())),
                                     std::chrono::milliseconds(read_u32(body.data() + 4))};
    }
    case FrameType::Status: {
        if (version == ProtocolVersion::V1) {
            return unexpected(relay_error(relay::Error::FrameNotAllowedInVersion));
        }
        // Only the first byte is read; further bytes are ignored, unlike in the fixed-length
        // frames above.
        if (body.empty()) return unexpected(relay_error(relay::Error::InvalidFrame));
        return to_client::Status{Status::from_byte(body[0])};
    }
    default: break;
    }
    // Every type below RelayToClientDatagram was refused above.
    return unexpected(relay_error(relay::Error::InvalidFrame));
}

}  // namespace taln_relay

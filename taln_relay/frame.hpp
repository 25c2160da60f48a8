// The relay wire format: frame types, the messages a client sends and receives, their encoding and
// decoding with size limits and protocol-version rules, and the errors of both directions.
//
// One relay frame travels as one binary WebSocket message: the frame type as a QUIC variable-length
// integer (always written in its one-byte form, read in all four), then a type-specific body. Encoding
// and decoding here are pure functions; `Conn` (conn.hpp) moves the frames over a WebSocket.
//
// Errors are `support::Error` values of the enumerations below; fields of a variant appear in its
// message. Decoding checks run in a fixed order, so a frame fails with the first applicable error:
// frame type, body size, direction, then the type's own layout, then the endpoint id.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_relay/bytes.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace taln_relay {

class KeyCache;

// The largest relay frame: a client frame in total, a received frame's body after the frame type.
inline constexpr std::size_t kMaxPacketSize = 65536;

enum class FrameType : std::uint8_t {
    ServerChallenge = 0,
    ClientAuth = 1,
    ServerConfirmsAuth = 2,
    ServerDeniesAuth = 3,
    ClientToRelayDatagram = 4,
    ClientToRelayDatagramBatch = 5,
    RelayToClientDatagram = 6,
    RelayToClientDatagramBatch = 7,
    EndpointGone = 8,
    Ping = 9,
    Pong = 10,
    Health = 11,
    Restarting = 12,
    Status = 13,
};

inline constexpr std::uint32_t kMaxFrameTypeValue = 13;

// "ServerChallenge", "ClientAuth", ...: the text form used in error messages and log fields.
std::string_view frame_type_name(FrameType type);

// The relay protocol version of a connection, ordered V1 < V2 < V3 (stored as 0, 1, 2).
enum class ProtocolVersion : std::uint8_t { V1 = 0, V2 = 1, V3 = 2 };

// The WebSocket subprotocol identifier of a version: "taln-relay-v1", "taln-relay-v2", "taln-relay-v3".
std::string_view subprotocol(ProtocolVersion version);

// ECN codepoint of datagrams, in the IP header's encoding (RFC 3168); "not ECN-capable" is no codepoint.
enum class EcnCodepoint : std::uint8_t { Ect1 = 1, Ect0 = 2, Ce = 3 };

// One datagram batch: a single datagram, or several of `segment_size` bytes back to back (the last one
// possibly shorter).
struct Datagrams {
    std::optional<EcnCodepoint> ecn;
    // Never 0 when present.
    std::optional<std::uint16_t> segment_size;
    Bytes contents;

    // "Datagrams { ecn: Some(Ce), segment_size: Some(1200), .. }" (contents elided).
    std::string debug_string() const;
};

// What the relay says about this connection (frame type 13).
class Status {
public:
    enum class Kind : std::uint8_t { Healthy, SameEndpointIdConnected, RateLimited, Unknown };

    static Status from_byte(std::uint8_t byte);
    Kind kind() const { return kind_; }
    // The byte of an `Unknown` status.
    std::uint8_t byte() const { return byte_; }
    // The display text (used by the relay actor's log lines).
    std::string to_string() const;
    friend bool operator==(const Status&, const Status&) = default;

private:
    Status(Kind kind, std::uint8_t byte) : kind_(kind), byte_(byte) {}
    Kind kind_;
    std::uint8_t byte_;
};

// Where the rate-limiting status text points to.
inline constexpr std::string_view kRateLimitingDocsUrl = "https://tolvane.dev/docs/relays#rate-limiting";

using PingPayload = std::array<std::uint8_t, 8>;

// Messages from the client to the relay.
namespace to_relay {
struct Datagrams {
    taln_base::PublicKey dst_endpoint_id;
    taln_relay::Datagrams datagrams;
};
struct Ping {
    PingPayload data;
};
struct Pong {
    PingPayload data;
};
}  // namespace to_relay

using ClientToRelayMsg = std::variant<to_relay::Datagrams, to_relay::Ping, to_relay::Pong>;

// Messages from the relay to the client.
namespace to_client {
struct Datagrams {
    taln_base::PublicKey remote_endpoint_id;
    taln_relay::Datagrams datagrams;
};
// The endpoint is no longer connected to the relay.
struct EndpointGone {
    taln_base::PublicKey endpoint_id;
};
struct Status {
    taln_relay::Status status;
};
// The relay is about to restart: reconnect after `reconnect_in`, keep trying for `try_for`.
struct Restarting {
    std::chrono::milliseconds reconnect_in;
    std::chrono::milliseconds try_for;
};
struct Ping {
    PingPayload data;
};
struct Pong {
    PingPayload data;
};
// The relay reports a problem (protocol version 1 only).
struct Health {
    std::string problem;
};
}  // namespace to_client

using RelayToClientMsg =
    std::variant<to_client::Datagrams, to_client::EndpointGone, to_client::Status, to_client::Restarting,
                 to_client::Ping, to_client::Pong, to_client::Health>;

// The variant and its fields, e.g. "Ping([1, 2, 3, 4, 5, 6, 7, 8])".
std::string debug_string(const ClientToRelayMsg& msg);
std::string debug_string(const RelayToClientMsg& msg);

// ---- errors ----------------------------------------------------------------------------------------

// Reading the frame type. Sources: `UnexpectedEnd` the integer reader's error.
enum class FrameTypeError { UnexpectedEnd, UnknownFrameType };

namespace relay {
// Decoding a received frame. Sources: `FrameTypeError` the FrameTypeError; `InvalidPublicKey` the
// key cache's KeyParsingError; `InvalidProtocolMessageEncoding` the UTF-8 error.
enum class Error {
    FrameTooLarge,
    FrameTypeError,
    InvalidPublicKey,
    InvalidFrame,
    InvalidFrameType,
    InvalidProtocolMessageEncoding,
    FrameNotAllowedInVersion,
};
}  // namespace relay

// The send half. Sources: `StreamError` the WebSocket client's error.
enum class SendError { StreamError, ExceedsMaxPacketSize };

// The receive half. Sources: `Protocol` a relay::Error; `StreamError` the WebSocket client's error or
// the plain message kUnsupportedMessageText.
enum class RecvError { Protocol, StreamError };

inline constexpr std::string_view kUnsupportedMessageText = "websocket message of unsupported type";

// ---- encoding and decoding -------------------------------------------------------------------------

// The frame type at the start of `frame` and the number of bytes it took. Errors: FrameTypeError.
support::Expected<std::pair<FrameType, std::size_t>, support::Error> read_frame_type(
    std::span<const std::uint8_t> frame);

// The frame of one client message, in one buffer of exactly its size. Error: ExceedsMaxPacketSize.
support::Expected<Bytes, support::Error> encode_client_msg(const ClientToRelayMsg& msg);

// Decodes one received frame (a binary WebSocket message's payload) on a connection of `version`.
// Datagram contents are views into `frame`. Errors: relay::Error.
support::Expected<RelayToClientMsg, support::Error> decode_relay_frame(const Bytes& frame,
                                                                       const KeyCache& keys,
                                                                       ProtocolVersion version);

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::FrameTypeError> {
    static constexpr std::string_view type_name = "FrameTypeError";
    static constexpr ErrorVariant variants[] = {
        {"UnexpectedEnd", "not enough bytes to parse frame type"},
        {"UnknownFrameType", "frame type unknown"},
    };
};

template <>
struct support::ErrorCatalog<taln_relay::relay::Error> {
    static constexpr std::string_view type_name = "Error";
    static constexpr ErrorVariant variants[] = {
        {"FrameTooLarge", "Frame is too large"},
        {"FrameTypeError", "Error::FrameTypeError"},
        {"InvalidPublicKey", "Invalid public key"},
        {"InvalidFrame", "Invalid frame encoding"},
        {"InvalidFrameType", "Invalid frame type"},
        {"InvalidProtocolMessageEncoding", "Invalid protocol message encoding"},
        {"FrameNotAllowedInVersion", "Received a frame not allowed in this protocol version."},
    };
};

template <>
struct support::ErrorCatalog<taln_relay::SendError> {
    static constexpr std::string_view type_name = "SendError";
    static constexpr ErrorVariant variants[] = {
        {"StreamError", "Stream error"},
        {"ExceedsMaxPacketSize", "Exceeds max packet size"},
    };
};

template <>
struct support::ErrorCatalog<taln_relay::RecvError> {
    static constexpr std::string_view type_name = "RecvError";
    static constexpr ErrorVariant variants[] = {
        {"Protocol", "RecvError::Protocol"},
        {"StreamError", "Stream error"},
    };
};

template <>
struct fmt::formatter<taln_relay::FrameType> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(taln_relay::FrameType t, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(taln_relay::frame_type_name(t), ctx);
    }
};

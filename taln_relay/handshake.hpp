// The relay handshake: how the client proves that it holds its endpoint's secret key.
//
// Two ways, both offered by the connect procedure:
//   - key-material authentication (TLS only): before the upgrade, export keying material from the TLS
//     session, sign part of it and send it in the header `x-taln-relay-client-auth-v1`
//     (KeyMaterialClientAuth);
//   - challenge authentication: after the upgrade the relay sends ServerChallenge, the client answers
//     ClientAuth with a signature over a value derived from the challenge (and, for protocol version 3,
//     the canonical relay URL), and the relay confirms or denies.
//
//     auto header = KeyMaterialClientAuth::create(secret, exporter);   // nothing over plain TCP
//     if (header) request.set(kClientAuthHeader, header->into_header_value());
//     ... upgrade ...
//     auto ok = co_await server_handshake(ws, secret, bound_url);       // Expected<void, Error>
//
// Errors are `support::Error` values of `handshake::Error` (sources listed at the enumeration).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_relay/bytes.hpp"
#include "taln_relay/frame.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace taln_relay {

class WsTransport;

// Protocol constants; they must match the relay exactly.
inline constexpr std::string_view kKeyExportLabel = "taln-relay handshake v1";
inline constexpr std::string_view kChallengeContextV1 = "taln-relay handshake v1 challenge signature";
inline constexpr std::string_view kChallengeContextV3 = "taln-relay handshake v3 challenge signature";
inline constexpr std::string_view kClientAuthHeader = "x-taln-relay-client-auth-v1";

inline constexpr std::size_t kChallengeLen = 16;
inline constexpr std::size_t kKeyExportLen = 32;
// The ClientAuth frame: type byte, key, signature length 0x40, signature.
inline constexpr std::size_t kClientAuthFrameLen = 1 + 32 + 1 + 64;
// The header value: base64url without padding of 113 bytes.
inline constexpr std::size_t kClientAuthHeaderLen = 151;

// The TLS library's keying-material exporter (RFC 5705; RFC 8446 section 7.5) of one TLS connection.
// The dialing code implements it over its TLS stream (tls.hpp offers one over an OpenSSL session).
class KeyingMaterialExporter {
public:
    virtual ~KeyingMaterialExporter() = default;
    // Fills `out` with keying material for `label` and `context`. False when the session is in an error
    // state or the export fails.
    virtual bool export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                        std::span<const std::uint8_t> context) const = 0;
};

struct KeyMaterialClientAuth {
    taln_base::PublicKey public_key;
    taln_base::Signature signature;
    std::array<std::uint8_t, 16> key_material_suffix;

    // Exports 32 bytes with kKeyExportLabel and the public key as context, signs the first 16, keeps the
    // last 16. Nothing when `tls` is null (a plain stream) or the export fails; failures are not reported.
    static std::optional<KeyMaterialClientAuth> create(const taln_base::SecretKey& secret_key,
                                                       const KeyingMaterialExporter* tls);

    // Base64url without padding of public_key | 0x40 | signature | key_material_suffix (151 characters).
    std::string into_header_value() const;
};

struct ClientAuth {
    taln_base::PublicKey public_key;
    taln_base::Signature signature;

    // Signs the BLAKE3 key derivation over the challenge (context kChallengeContextV1), or over the
    // challenge followed by the canonical relay URL text (context kChallengeContextV3) when one is given.
    static ClientAuth create(const taln_base::SecretKey& secret_key,
                             std::span<const std::uint8_t, kChallengeLen> challenge,
                             std::optional<std::string_view> canonical_relay_url);

    // The frame body: public_key, then the signature as a byte string (length 0x40, 64 bytes).
    std::array<std::uint8_t, kClientAuthFrameLen - 1> encode_body() const;
};

namespace handshake {

// Sources: `Websocket` the WebSocket client's error or the plain kUnsupportedMessageText;
// `FrameTypeError` a FrameTypeError; `DeserializationError` the body decoder's error.
enum class Error {
    Websocket,
    UnexpectedEnd,
    FrameTypeError,
    ServerDeniedAuth,
    UnexpectedFrameType,
    DeserializationError,
};

// The reason text of a `ServerDeniedAuth` error found in `error`'s chain (itself included).
std::optional<std::string> denied_reason(const support::Error& error);

}  // namespace handshake

struct HandshakeFrame {
    FrameType frame_type;
    // The bytes after the frame type (a view into the received message).
    Bytes body;
};

// Reads the next handshake frame, expecting one of `expected`. Automatic replies to WebSocket pings are
// flushed before each read. No size limit of its own; the body is not decoded. Errors: handshake::Error.
boost::asio::awaitable<support::Expected<HandshakeFrame, support::Error>> read_frame(
    WsTransport& ws, std::span<const FrameType> expected);

// Writes one handshake frame (type byte and body, as one binary message) and flushes. Errors:
// handshake::Error::Websocket.
boost::asio::awaitable<support::Expected<void, support::Error>> write_frame(
    WsTransport& ws, FrameType type, std::span<const std::uint8_t> body);

// The client side of the handshake, right after the upgrade: ServerConfirmsAuth ends it at once (the
// header was accepted); a ServerChallenge is answered with ClientAuth (signed with `canonical_relay_url`
// when given, which the connect procedure does for protocol version 3) and must then be confirmed.
boost::asio::awaitable<support::Expected<void, support::Error>> server_handshake(
    WsTransport& ws, const taln_base::SecretKey& secret_key,
    std::optional<std::string_view> canonical_relay_url);

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::handshake::Error> {
    static constexpr std::string_view type_name = "Error";
    static constexpr ErrorVariant variants[] = {
        {"Websocket", "WebSocket error"},
        {"UnexpectedEnd", "Handshake stream ended prematurely"},
        {"FrameTypeError", "Error::FrameTypeError"},
        {"ServerDeniedAuth", "The relay denied our authentication"},
        {"UnexpectedFrameType", "Unexpected tag"},
        {"DeserializationError", "Handshake failed while deserializing frame"},
    };
};

/*
 * Proves to a relay that the client holds its secret key, in one of two ways.
 * KeyMaterialClientAuth signs material exported from the TLS session and packs the proof into a
 * header value. server_handshake does it with frames over the WebSocket: it reads the relay's
 * first frame, signs the challenge if there is one, sends the answer and waits for the verdict.
 * Failures surface as handshake::Error, with the underlying error as source where there is one.
 */
#include "taln_relay/handshake.hpp"

#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"
#include "support/text/text.hpp"
#include "taln_relay/websocket.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace taln_relay {

namespace {

using support::Error;
using support::unexpected;
using HsError = handshake::Error;

// Written by denial_error and stripped again by denied_reason, which also expects the closing
// parenthesis; the two must change together.
constexpr std::string_view kDeniedPrefix = "The relay denied our authentication (";
// Length prefix of a 64-byte signature in the compact encoding.
constexpr std::uint8_t kSignatureLenPrefix = 0x40;
// An unsigned LEB128 number of 64 bits takes at most 10 bytes.
constexpr std::size_t kMaxLeb128Len = 10;

Error deserialization_error(FrameType type, Error source) {
    return Error::with_message(
        HsError::DeserializationError,
        fmt::format("Handshake failed while deserializing {} frame", frame_type_name(type)),
        std::move(source));
}

// The compact encoding's text: an unsigned LEB128 length, then that many bytes of UTF-8. Bytes after the
// text are ignored.
support::Expected<std::string, Error> decode_text(std::span<const std::uint8_t> body) {
    // Seven bits per byte, lowest group first, with the high bit set on all but the last byte: AC
    // 02 is 44 + (2 << 7) = 300.
    std::uint64_t len = 0;
    std::size_t pos = 0;
    for (;;) {
        if (pos == body.size()) return unexpected(Error("unexpected end of input"));
        // Also keeps the shift below at 63 or less; shifting a 64-bit value by 64 or more is
        // undefined.
        if (pos == kMaxLeb128Len) return unexpected(Error("length prefix does not terminate"));
        std::uint8_t b = body[pos];
        std::uint64_t group = b & 0x7f;
        unsigned shift = static_cast<unsigned>(7 * pos);
        // The tenth byte has room for a single bit, so a larger group would lose its upper bits.
        if (shift == 63 && group > 1) return unexpected(Error("length prefix does not terminate"));
        len |= group << shift;
        ++pos;
        if ((b & 0x80) == 0) break;
    }
    // Compared by subtraction because pos never exceeds the size, whereas pos + len could wrap
    // around for a huge length.
    if (len > body.size() - pos) return unexpected(Error("unexpected end of input"));
    std::string_view text(reinterpret_cast<const char*>(body.data() + pos), static_cast<std::size_t>(len));
    if (!support::text::is_valid_utf8(text)) return unexpected(Error("invalid UTF-8 in text"));
    return std::string(text);
}

// ServerDeniesAuth: the relay's reason, or the decoder's error.
Error denial_error(const Bytes& body) {
    auto reason = decode_text(body.span());
    if (!reason) return deserialization_error(FrameType::ServerDeniesAuth, std::move(reason).error());
    return Error::with_message(HsError::ServerDeniedAuth, fmt::format("{}{})", kDeniedPrefix, *reason));
}

}  // namespace

// Gives nothing without a TLS session or when the export fails. The public key is the export's
// context, so the material depends on both the session and the key. The first 16 bytes are signed,
// and the following 16 are sent along as they are.
std::optional<KeyMaterialClientAuth> KeyMaterialClientAuth::create(const taln_base::SecretKey& secret_key,
                                                                   const KeyingMaterialExporter* tls) {
    if (tls == nullptr) return std::nullopt;
    taln_base::PublicKey public_key = secret_key.public_key();
    std::array<std::uint8_t, kKeyExportLen> material{};
    if (!tls->export_keying_material(material, kKeyExportLabel, public_key.as_bytes())) return std::nullopt;
    KeyMaterialClientAuth auth{public_key, secret_key.sign(std::span(material).first<16>()), {}};
    std::memcpy(auth.key_material_suffix.data(), material.data() + 16, 16);
    // The signed half is not part of the result, so the local copy is wiped here rather than left
    // on the stack.
    support::crypto::secure_zero(material);
    return auth;
}

// Key, signature length, signature and suffix make 32 + 1 + 64 + 16 = 113 bytes, or 151 characters
// of base64. The URL alphabet without padding keeps '+', '/' and '=' out of the value.
std::string KeyMaterialClientAuth::into_header_value() const {
    std::array<std::uint8_t, 32 + 1 + 64 + 16> raw;
    std::uint8_t* p = raw.data();
    std::memcpy(p, public_key.as_bytes().data(), 32);
    p += 32;
    *p++ = kSignatureLenPrefix;
    std::memcpy(p, signature.to_bytes().data(), 64);
    p += 64;
    std::memcpy(p, key_material_suffix.data(), 16);
    return support::codec::base64_encode(raw, support::codec::Base64Alphabet::Url,
                                         support::codec::Padding::None);
}

// Signs a BLAKE3 hash of the challenge, not the challenge itself. With a relay URL the hash uses
// another context and covers the URL too, so the signature holds for that exact spelling of the
// URL.
ClientAuth ClientAuth::create(const taln_base::SecretKey& secret_key,
                              std::span<const std::uint8_t, kChallengeLen> challenge,
                              std::optional<std::string_view> canonical_relay_url) {
    auto hasher = support::crypto::Blake3Hasher::derive_key(canonical_relay_url ? kChallengeContextV3
                                                                                : kChallengeContextV1);
    // The challenge goes first and has a fixed length, so where the URL begins is unambiguous.
    // Swapping the updates would change the signed message.
    hasher.update(challenge);
    if (canonical_relay_url) hasher.update(*canonical_relay_url);
    support::crypto::Blake3Digest message = hasher.finalize();
    return ClientAuth{secret_key.public_key(), secret_key.sign(message)};
}

// Key, length prefix and signature: 32 + 1 + 64 = 97 bytes. The type byte is left to write_frame,
// hence the "- 1".
std::array<std::uint8_t, kClientAuthFrameLen - 1> ClientAuth::encode_body() const {
    std::array<std::uint8_t, kClientAuthFrameLen - 1> body;
    std::memcpy(body.data(), public_key.as_bytes().data(), 32);
    body[32] = kSignatureLenPrefix;
    std::memcpy(body.data() + 33, signature.to_bytes().data(), 64);
    return body;
}

namespace handshake {

// Searches from the outermost error inwards, so a denial is found even when callers have wrapped
// it. The first ServerDeniedAuth decides the result.
std::optional<std::string> denied_reason(const support::Error& error) {
    for (const support::Error* e = &error; e != nullptr; e = e->source()) {
        if (!e->is(HsError::ServerDeniedAuth)) continue;
        std::string_view m = e->message();
        // An error whose message lacks the expected frame gives nothing, while an empty reason
        // between the parentheses gives an empty string.
        if (m.size() < kDeniedPrefix.size() + 1 || !m.starts_with(kDeniedPrefix) || !m.ends_with(')')) {
            return std::nullopt;
        }
        m.remove_prefix(kDeniedPrefix.size());
        // Removes one parenthesis only, so a reason that itself ends in ')' comes back whole.
        m.remove_suffix(1);
        return std::string(m);
    }
    return std::nullopt;
}

}  // namespace handshake

// Returns the first binary message as a frame and handles WebSocket control messages on the way.
// The `continue`s in the switch go on with the outer loop; the `break` leaves just the switch and
// leads to the parsing below.
boost::asio::awaitable<support::Expected<HandshakeFrame, Error>> read_frame(
    WsTransport& ws, std::span<const FrameType> expected) {
    bool pending_replies = false;
    for (;;) {
        // Flushing after a Ping, before the next read, keeps a queued reply from waiting behind a
        // read that may take long.
        if (pending_replies) {
            auto flushed = co_await ws.flush();
            pending_replies = false;
            if (!flushed) co_return unexpected(Error(HsError::Websocket, std::move(flushed).error()));
        }
        auto read = co_await ws.read();
        if (!read) co_return unexpected(Error(HsError::Websocket, std::move(read).error()));
        // The stream ended without a message; a Close message is reported the same way.
        if (!*read) co_return unexpected(Error(HsError::UnexpectedEnd));
        WsMessage& msg = **read;
        switch (msg.kind) {
        case WsMessageKind::Close: co_return unexpected(Error(HsError::UnexpectedEnd));
        case WsMessageKind::Ping: pending_replies = true; continue;
        case WsMessageKind::Pong: continue;
        case WsMessageKind::Text:
            co_return unexpected(Error(HsError::Websocket, Error(std::string(kUnsupportedMessageText))));
        case WsMessageKind::Binary: break;
        }

        auto type = read_frame_type(msg.payload.span());
        if (!type) co_return unexpected(Error(HsError::FrameTypeError, std::move(type).error()));
        auto [frame_type, type_len] = *type;
        TLOG_TRACE("taln_relay::protos::handshake", {{"frame_type", frame_type_name(frame_type)}},
                   "Reading frame");
        // The caller lists what fits its state. A relay frame of type Ping is refused here too; it
        // is not the WebSocket ping handled above.
        if (std::find(expected.begin(), expected.end(), frame_type) == expected.end()) {
            co_return unexpected(
                Error::with_message(HsError::UnexpectedFrameType,
                                    fmt::format("Unexpected tag, got {}, but expected one of [{}]",
                                                frame_type_name(frame_type), fmt::join(expected, ", "))));
        }
        co_return HandshakeFrame{frame_type, msg.payload.slice(type_len)};
    }
}

// Writes the type as a single byte, which is a complete variable-length integer because the values
// stay below 64.
boost::asio::awaitable<support::Expected<void, Error>> write_frame(WsTransport& ws, FrameType type,
                                                                   std::span<const std::uint8_t> body) {
    TLOG_TRACE("taln_relay::protos::handshake", {{"frame_type", frame_type_name(type)}}, "Writing frame");
    std::vector<std::uint8_t> frame(1 + body.size());
    frame[0] = static_cast<std::uint8_t>(type);
    if (!body.empty()) std::memcpy(frame.data() + 1, body.data(), body.size());
    if (auto queued = ws.queue_binary(Bytes::from_vector(std::move(frame))); !queued) {
        co_return unexpected(Error(HsError::Websocket, std::move(queued).error()));
    }
    // Queuing alone does not finish the send. Without the flush, the relay could be waiting for
    // the frame while the client waits for the answer.
    auto flushed = co_await ws.flush();
    if (!flushed) co_return unexpected(Error(HsError::Websocket, std::move(flushed).error()));
    co_return support::Expected<void, Error>();
}

boost::asio::awaitable<support::Expected<void, Error>> server_handshake(
    WsTransport& ws, const taln_base::SecretKey& secret_key,
    std::optional<std::string_view> canonical_relay_url) {
    // Static, so the spans handed to read_frame stay valid while the coroutine is suspended.
    static constexpr FrameType first_frames[] = {FrameType::ServerChallenge, FrameType::ServerConfirmsAuth,
                                                 FrameType::ServerDeniesAuth};
    static constexpr FrameType answer_frames[] = {FrameType::ServerConfirmsAuth, FrameType::ServerDeniesAuth};

    auto first = co_await read_frame(ws, first_frames);
    if (!first) co_return unexpected(std::move(first).error());
    // The relay may confirm at once, in which case nothing is signed or sent.
    if (first->frame_type == FrameType::ServerConfirmsAuth) co_return support::Expected<void, Error>();
    if (first->frame_type == FrameType::ServerDeniesAuth) co_return unexpected(denial_error(first->body));

    // Taking the first kChallengeLen bytes of a shorter span is undefined, so the length is
    // checked beforehand. Extra bytes are ignored.
    if (first->body.size() < kChallengeLen) {
        co_return unexpected(
            deserialization_error(FrameType::ServerChallenge, Error("unexpected end of input")));
    }
    auto challenge = first->body.span().first<kChallengeLen>();
    ClientAuth auth = ClientAuth::create(secret_key, challenge, canonical_relay_url);
    auto body = auth.encode_body();
    auto written = co_await write_frame(ws, FrameType::ClientAuth, body);
    if (!written) co_return unexpected(std::move(written).error());

    // A second challenge is not in this list and ends the handshake with UnexpectedFrameType.
    auto answer = co_await read_frame(ws, answer_frames);
    if (!answer) co_return unexpected(std::move(answer).error());
    if (answer->frame_type == FrameType::ServerDeniesAuth) co_return unexpected(denial_error(answer->body));
    co_return support::Expected<void, Error>();
}

}  // namespace taln_relay

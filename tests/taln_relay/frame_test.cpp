/*
 * Pins the byte layout of relay frames in both directions. Client messages go through
 * encode_client_msg and are compared as hex or by size, while hand-built byte strings go through
 * decode_relay_frame and are checked for the exact error or the decoded fields. The small helpers
 * build those strings, and kKey serves as the valid endpoint id throughout. Decoding needs a
 * KeyCache, which the decode helper makes anew per call; the one test that counts key checks
 * shares a global counter with its cache and resets it first.
 */
#include "taln_relay/frame.hpp"

#include "support/codec/codec.hpp"
#include "taln_relay/key_cache.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

using support::Error;
using taln_base::PublicKey;
using taln_base::SecretKey;
using namespace taln_relay;
using Bytes = taln_relay::Bytes;
using V = ProtocolVersion;

using ByteVec = std::vector<std::uint8_t>;

PublicKey test_key(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(seed_byte);
    return SecretKey::from_bytes(seed).public_key();
}

const PublicKey kKey = test_key(0x11);

ByteVec key_bytes() {
    return ByteVec(kKey.as_bytes().begin(), kKey.as_bytes().end());
}

// y = 2 is not the y coordinate of any curve point.
ByteVec bad_key_bytes() {
    // Keeps the full 32 bytes, so a frame with this id passes the length checks and fails at the
    // key check. The value is little-endian, hence the 2 in the first byte.
    ByteVec b(32, 0);
    b[0] = 2;
    return b;
}

// Joins the parts in order. A part in braces lists its bytes, so {0, 4} is two bytes, while
// ByteVec(7, 0) with parentheses is seven zeros; mixing them up changes the frame length a case
// relies on.
ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

ByteVec text_bytes(std::string_view t) {
    return ByteVec(t.begin(), t.end());
}

ByteVec hex(std::string_view h) {
    return *support::codec::hex_decode(h);
}

// Counts the key checks made through counting_cache. It is global because the check is passed as a
// plain function pointer, which can't capture a local counter.
std::atomic<int> g_checks{0};

KeyCache counting_cache(std::size_t capacity = 16) {
    return KeyCache(
        capacity, +[](std::span<const std::uint8_t> b) {
            ++g_checks;
            return PublicKey::from_bytes(b);
        });
}

// Uses a fresh cache per call, so no key seen by an earlier call can affect the outcome.
support::Expected<RelayToClientMsg, Error> decode(const ByteVec& frame, V version = V::V3) {
    KeyCache cache(16);
    return decode_relay_frame(Bytes::copy_from(frame), cache, version);
}

// ---- encoding ----

TEST(FrameEncode, FramesHaveTheExactLayout) {
    std::string key_hex = kKey.to_string();
    struct Case {
        const char* name;
        ClientToRelayMsg msg;
        std::string hex;
    };
    // The layout is type, key, ECN byte, a two-byte big-endian segment size for batches only, then
    // the contents. Having a segment size selects type 05 over 04, even with empty contents: 1200
    // is written as 04b0 and 7 as 0007. The ECN byte is 0 for none, 1 for ECT(1), 2 for ECT(0) and
    // 3 for CE.
    Case cases[] = {
        {"datagram without segment size or ECN",
         to_relay::Datagrams{kKey,
                             Datagrams{std::nullopt, std::nullopt, Bytes::copy_from(text_bytes("abc"))}},
         "04" + key_hex + "00" + "616263"},
        {"batch with segment size 1200 and CE",
         to_relay::Datagrams{kKey, Datagrams{EcnCodepoint::Ce, 1200, Bytes::copy_from(text_bytes("xy"))}},
         "05" + key_hex + "03" + "04b0" + "7879"},
        {"ECT(0)", to_relay::Datagrams{kKey, Datagrams{EcnCodepoint::Ect0, std::nullopt, Bytes()}},
         "04" + key_hex + "02"},
        {"ECT(1)", to_relay::Datagrams{kKey, Datagrams{EcnCodepoint::Ect1, std::nullopt, Bytes()}},
         "04" + key_hex + "01"},
        {"empty batch", to_relay::Datagrams{kKey, Datagrams{std::nullopt, 7, Bytes()}},
         "05" + key_hex + "00" + "0007"},
        {"ping", to_relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, "090102030405060708"},
        {"pong", to_relay::Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, "0a0807060504030201"},
    };
    for (const auto& c : cases) {
        auto frame = encode_client_msg(c.msg);
        ASSERT_TRUE(frame) << c.name;
        EXPECT_EQ(support::codec::hex_encode(frame->span()), c.hex) << c.name;
    }
}

// The limit of 65536 counts the type byte and header as well as the contents. The header takes 1 +
// 32 + 1 = 34 bytes, or 36 with a segment size, so 65502 bytes of contents just fit without one
// and 65500 with one.
TEST(FrameEncode, SizeLimitIsTheWholeFrame) {
    struct Case {
        std::size_t contents;
        std::optional<std::uint16_t> segment_size;
        std::optional<std::size_t> frame_size;  // none: refused with 65537
    };
    // The last two rows are one byte over: 65503 + 34 and 65501 + 36 both make 65537, so one error
    // text serves both.
    Case cases[] = {
        {0, std::nullopt, 34},     {0, 1200, 36},     {65502, std::nullopt, 65536}, {65500, 1200, 65536},
        {65503, std::nullopt, {}}, {65501, 1200, {}},
    };
    for (const auto& c : cases) {
        ClientToRelayMsg msg = to_relay::Datagrams{
            kKey, Datagrams{std::nullopt, c.segment_size, Bytes::from_vector(ByteVec(c.contents, 0xab))}};
        auto frame = encode_client_msg(msg);
        if (c.frame_size) {
            ASSERT_TRUE(frame) << c.contents;
            EXPECT_EQ(frame->size(), *c.frame_size);
        } else {
            ASSERT_FALSE(frame) << c.contents;
            EXPECT_TRUE(frame.error().is(SendError::ExceedsMaxPacketSize));
            EXPECT_EQ(frame.error().to_string(), "Exceeds max packet size (65536): 65537");
        }
    }
}

// ---- decoding: refusals ----

TEST(FrameDecode, HostileFramesFailWithTheFirstApplicableError) {
    struct Case {
        const char* name;
        ByteVec frame;
        V version;
        relay::Error kind;
        std::string message;
        std::string chain;  // the whole chain, when the source matters
    };
    // One byte more than a body may have. On decoding the limit leaves out the type byte, so the
    // error reports 65537 although the whole message has 65538 bytes.
    ByteVec big(65537, 0);
    // Rows with two faults fix the order of the checks. An unknown type wins over an oversized
    // body, and an oversized body wins over a type the relay may not send. In c000000100000009 the
    // top two bits mark an eight-byte integer with the value 0x100000009; its low 32 bits alone
    // would be 9, a ping, so the type must not be narrowed before it is compared. The invalid
    // UTF-8 is reported at byte 2 because the offset counts from the start of the body.
    Case cases[] = {
        {"empty message",
         {},
         V::V3,
         relay::Error::FrameTypeError,
         "Error::FrameTypeError",
         "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
        {"two-byte type cut short",
         {0x40},
         V::V3,
         relay::Error::FrameTypeError,
         "Error::FrameTypeError",
         "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
        {"type 14",
         {0x0e},
         V::V3,
         relay::Error::FrameTypeError,
         "Error::FrameTypeError",
         "Error::FrameTypeError: frame type unknown"},
        {"type beyond 32 bits", hex("c000000100000009"), V::V3, relay::Error::FrameTypeError,
         "Error::FrameTypeError", "Error::FrameTypeError: frame type unknown"},
        {"unknown type before oversized body", cat({{0x0e}, big}), V::V3, relay::Error::FrameTypeError,
         "Error::FrameTypeError", ""},
        {"oversized body", cat({{0x06}, big}), V::V3, relay::Error::FrameTooLarge,
         "Frame is too large, has 65537 bytes", ""},
        {"oversized body before client type", cat({{0x01}, big}), V::V3, relay::Error::FrameTooLarge,
         "Frame is too large, has 65537 bytes", ""},
        {"handshake type",
         {0x01},
         V::V3,
         relay::Error::InvalidFrameType,
         "Invalid frame type: ClientAuth",
         ""},
        {"client-to-relay type", cat({{0x04}, key_bytes(), {0}}), V::V3, relay::Error::InvalidFrameType,
         "Invalid frame type: ClientToRelayDatagram", ""},
        {"datagram with 31-byte id", cat({{0x06}, ByteVec(31, 1)}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"datagram without ECN byte", cat({{0x06}, key_bytes()}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"batch without segment size", cat({{0x07}, key_bytes(), {0, 4}}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"datagram from an invalid id", cat({{0x06}, bad_key_bytes(), {0}}), V::V3,
         relay::Error::InvalidPublicKey, "Invalid public key",
         "Invalid public key: data is not a valid public key"},
        {"endpoint gone, 33 bytes", cat({{0x08}, key_bytes(), {0}}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"endpoint gone, invalid id", cat({{0x08}, bad_key_bytes()}), V::V3, relay::Error::InvalidPublicKey,
         "Invalid public key", ""},
        {"ping of 7 bytes", cat({{0x09}, ByteVec(7, 0)}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"pong of 9 bytes", cat({{0x0a}, ByteVec(9, 0)}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"health on v2", cat({{0x0b}, text_bytes("x")}), V::V2, relay::Error::FrameNotAllowedInVersion,
         "Received a frame not allowed in this protocol version.", ""},
        {"health on v3",
         {0x0b},
         V::V3,
         relay::Error::FrameNotAllowedInVersion,
         "Received a frame not allowed in this protocol version.",
         ""},
        {"health not UTF-8",
         {0x0b, 'o', 'k', 0xff},
         V::V1,
         relay::Error::InvalidProtocolMessageEncoding,
         "Invalid protocol message encoding",
         "Invalid protocol message encoding: invalid utf-8 sequence at byte 2"},
        {"restarting of 7 bytes", cat({{0x0c}, ByteVec(7, 0)}), V::V3, relay::Error::InvalidFrame,
         "Invalid frame encoding", ""},
        {"status on v1",
         {0x0d, 0x00},
         V::V1,
         relay::Error::FrameNotAllowedInVersion,
         "Received a frame not allowed in this protocol version.",
         ""},
        {"empty status", {0x0d}, V::V2, relay::Error::InvalidFrame, "Invalid frame encoding", ""},
    };
    for (const auto& c : cases) {
        auto r = decode(c.frame, c.version);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().chain_string();
        EXPECT_EQ(r.error().to_string(), c.message) << c.name;
        // An empty chain means the case pins only the kind and the outer message.
        if (!c.chain.empty()) {
            EXPECT_EQ(r.error().chain_string(), c.chain) << c.name;
        }
    }
}

// Both failures have the same outer kind, so telling them apart takes a look at source(), which
// holds the inner variant.
TEST(FrameDecode, FrameTypeErrorsCarryTheirVariant) {
    auto unknown = decode({0x0e});
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().source()->is(FrameTypeError::UnknownFrameType));
    auto cut = decode({});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().source()->is(FrameTypeError::UnexpectedEnd));
}

// An id of 31 bytes must be refused on its length alone, for datagrams and for endpoint-gone
// frames. Asking the cache first would run the key check on a short span and raise the counter.
TEST(FrameDecode, LengthIsCheckedBeforeTheKeyCache) {
    KeyCache cache = counting_cache();
    g_checks = 0;
    auto r = decode_relay_frame(Bytes::copy_from(cat({{0x06}, ByteVec(31, 1)})), cache, V::V3);
    EXPECT_FALSE(r);
    EXPECT_EQ(g_checks, 0);
    auto gone = decode_relay_frame(Bytes::copy_from(cat({{0x08}, ByteVec(31, 1)})), cache, V::V3);
    EXPECT_FALSE(gone);
    EXPECT_EQ(g_checks, 0);
}

// ---- decoding: messages ----

template <class M>
M as(const support::Expected<RelayToClientMsg, Error>& r) {
    // Uses EXPECT because a fatal assertion can't appear in a function that returns a value.
    // std::get throws when the message holds another type, which fails the calling test. The
    // message is returned by value, so it outlives the temporary result passed in.
    EXPECT_TRUE(r) << (r ? "" : r.error().chain_string());
    return std::get<M>(*r);
}

TEST(FrameDecode, DatagramHeaders) {
    struct Case {
        const char* name;
        ByteVec frame;
        std::optional<EcnCodepoint> ecn;
        std::optional<std::uint16_t> segment_size;
        std::size_t contents;
    };
    // Only the low two bits of the ECN byte count: 0xff & 3 is 3, CE, and 0x04 & 3 is 0, none. The
    // contents of a batch needn't be a multiple of its segment size, as with 2500 and 1200. A
    // segment size of 0 decodes as no segment size. The last row sits on the limit: 32 + 1 + 65503
    // = 65536 bytes after the type byte.
    Case cases[] = {
        {"id and ECN byte only", cat({{0x06}, key_bytes(), {0x00}}), std::nullopt, std::nullopt, 0},
        {"ECN 0xff is CE", cat({{0x06}, key_bytes(), {0xff}, text_bytes("abc")}), EcnCodepoint::Ce,
         std::nullopt, 3},
        {"ECN 0x04 is none", cat({{0x06}, key_bytes(), {0x04}, text_bytes("abc")}), std::nullopt,
         std::nullopt, 3},
        {"ECT(1)", cat({{0x06}, key_bytes(), {0x01}}), EcnCodepoint::Ect1, std::nullopt, 0},
        {"batch", cat({{0x07}, key_bytes(), {0x02, 0x04, 0xb0}, ByteVec(2500, 7)}), EcnCodepoint::Ect0, 1200,
         2500},
        {"batch with segment size 0", cat({{0x07}, key_bytes(), {0x00, 0x00, 0x00}, text_bytes("x")}),
         std::nullopt, std::nullopt, 1},
        {"body of exactly 65536 bytes", cat({{0x06}, key_bytes(), {0x00}, ByteVec(65503, 1)}), std::nullopt,
         std::nullopt, 65503},
    };
    for (const auto& c : cases) {
        auto r = decode(c.frame);
        ASSERT_TRUE(r) << c.name << ": " << r.error().chain_string();
        const auto& d = std::get<to_client::Datagrams>(*r);
        EXPECT_EQ(d.remote_endpoint_id, kKey) << c.name;
        EXPECT_EQ(d.datagrams.ecn, c.ecn) << c.name;
        EXPECT_EQ(d.datagrams.segment_size, c.segment_size) << c.name;
        EXPECT_EQ(d.datagrams.contents.size(), c.contents) << c.name;
    }
}

// The contents start after 1 type byte, 32 key bytes, 1 ECN byte and 2 segment size bytes, at
// offset 36. Equal pointers show that the payload isn't copied; comparing values alone would pass
// for a copy too.
TEST(FrameDecode, DatagramContentsAreAViewIntoTheMessage) {
    Bytes frame = Bytes::copy_from(cat({{0x07}, key_bytes(), {0x00, 0x00, 0x02}, text_bytes("abcd")}));
    KeyCache cache(4);
    auto r = decode_relay_frame(frame, cache, V::V3);
    const auto& d = std::get<to_client::Datagrams>(*r);
    EXPECT_EQ(d.datagrams.contents.data(), frame.data() + 36);
    EXPECT_EQ(d.datagrams.contents, Bytes::copy_from(text_bytes("abcd")));
}

TEST(FrameDecode, NoticesAndPings) {
    EXPECT_EQ(as<to_client::EndpointGone>(decode(cat({{0x08}, key_bytes()}))).endpoint_id, kKey);
    // The two-byte form of the frame type reads like the one-byte form.
    EXPECT_EQ(as<to_client::EndpointGone>(decode(cat({{0x40, 0x08}, key_bytes()}))).endpoint_id, kKey);
    // The top two bits of the first byte give the length of the type: 10 for four bytes and 11 for
    // eight. Without those bits both forms hold 8, so longer encodings than needed are accepted.
    EXPECT_EQ(as<to_client::EndpointGone>(decode(cat({hex("80000008"), key_bytes()}))).endpoint_id, kKey);
    EXPECT_EQ(as<to_client::EndpointGone>(decode(cat({hex("c000000000000008"), key_bytes()}))).endpoint_id,
              kKey);

    EXPECT_EQ(as<to_client::Ping>(decode(hex("090102030405060708"))).data,
              (PingPayload{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(as<to_client::Pong>(decode(hex("0a0102030405060708"))).data,
              (PingPayload{1, 2, 3, 4, 5, 6, 7, 8}));

    // Health is read on V1 only here, as later versions refuse it; an empty body is valid and
    // gives an empty text.
    EXPECT_EQ(as<to_client::Health>(decode({0x0b}, V::V1)).problem, "");
    EXPECT_EQ(as<to_client::Health>(decode(cat({{0x0b}, text_bytes("h\xc3\xa9las")}), V::V1)).problem,
              "h\xc3\xa9las");

    // Two four-byte big-endian counts of milliseconds: 000005dc is 1500 and ffffffff is
    // 4294967295. The reference keeps the returned temporary alive to the end of the test.
    const auto& restarting = as<to_client::Restarting>(decode(hex("0c000005dcffffffff")));
    EXPECT_EQ(restarting.reconnect_in, std::chrono::milliseconds(1500));
    // The largest value must stay positive; read as a signed 32-bit number it would be -1.
    EXPECT_EQ(restarting.try_for, std::chrono::milliseconds(4294967295LL));
    EXPECT_EQ(std::chrono::duration<double>(restarting.try_for).count(), 4294967.295);

    EXPECT_EQ(as<to_client::Status>(decode({0x0d, 0x00}, V::V2)).status.kind(), Status::Kind::Healthy);
    // The trailing 0x09 is ignored, so a status frame may be longer than its status byte.
    EXPECT_EQ(as<to_client::Status>(decode({0x0d, 0x02, 0x09}, V::V3)).status.kind(),
              Status::Kind::RateLimited);
    // A status byte without a meaning here is no decoding error: the kind becomes Unknown and
    // byte() keeps the 7.
    const auto& unknown = as<to_client::Status>(decode({0x0d, 0x07}, V::V2)).status;
    EXPECT_EQ(unknown.kind(), Status::Kind::Unknown);
    EXPECT_EQ(unknown.byte(), 7);
}

TEST(Status, DisplayTexts) {
    EXPECT_EQ(Status::from_byte(0).to_string(),
              "The connection is healthy and has recovered from previous problems");
    EXPECT_EQ(Status::from_byte(1).to_string(),
              "Another endpoint connected with the same endpoint id. No more messages will be received.");
    // Checked in two pieces, so the words between the fixed opening and the docs URL can change
    // without breaking the test.
    std::string limited = Status::from_byte(2).to_string();
    EXPECT_TRUE(limited.starts_with(
        "The relay is rate-limiting this endpoint; outbound relay traffic is being throttled. Send less data over "
        "the relay, or, if you operate this relay, raise Limits::client_rx. "))
        << limited;
    EXPECT_NE(limited.find(kRateLimitingDocsUrl), std::string::npos);
    EXPECT_EQ(Status::from_byte(7).to_string(), "Unsupported health message (7)");
    EXPECT_EQ(Status::from_byte(255).to_string(), "Unsupported health message (255)");
}

// The debug form prints two dots in place of the contents, so payload bytes stay out of whatever
// text it ends up in.
TEST(Datagrams, DebugFormElidesContents) {
    Datagrams d{EcnCodepoint::Ce, 1200, Bytes::copy_from(text_bytes("secret payload"))};
    EXPECT_EQ(d.debug_string(), "Datagrams { ecn: Some(Ce), segment_size: Some(1200), .. }");
    RelayToClientMsg msg =
        to_client::Restarting{std::chrono::milliseconds(1500), std::chrono::milliseconds(10)};
    EXPECT_EQ(debug_string(msg), "Restarting { reconnect_in: 1500ms, try_for: 10ms }");
}

}  // namespace

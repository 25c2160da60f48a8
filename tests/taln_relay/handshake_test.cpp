/*
 * Plays the relay's side of the handshake against the client code. The connection tests load a
 * FakeWsScript with the relay's messages, run server_handshake or Conn::create on its transport,
 * and then look at the result and at the frames that were written. Signatures are checked by
 * relay_accepts, which rebuilds the signed bytes itself instead of relying on ClientAuth. Two
 * further groups need no connection: they cover the ClientAuth signature and body, and the header
 * value that KeyMaterialClientAuth derives from exported TLS keying material.
 */
#include "taln_relay/handshake.hpp"

#include "fake_ws.hpp"
#include "support/async/harness.hpp"
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "taln_relay/conn.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using support::Error;
using support::async::test::VirtualFixture;
using taln_base::PublicKey;
using taln_base::SecretKey;
using taln_base::Signature;
using namespace taln_relay;
using taln_relay::test::FakeWsScript;
using taln_relay::test::to_vector;
namespace asio = boost::asio;

using ByteVec = std::vector<std::uint8_t>;

// The fixed seed gives the same key on each call, so keys and signatures from separate calls can
// be compared.
SecretKey test_secret() {
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x42);
    return SecretKey::from_bytes(seed);
}

// Must match the first 16 bytes that challenge_frame writes, since relay_accepts verifies against
// this array and not against the frame.
const std::array<std::uint8_t, 16> kChallenge = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Type byte 0x00, then len counting bytes. A len of 15 gives a challenge one byte short, and 17
// gives one with a spare byte.
ByteVec challenge_frame(std::size_t len = 16) {
    ByteVec f{0x00};
    for (std::size_t i = 0; i < len; ++i) f.push_back(static_cast<std::uint8_t>(i));
    return f;
}

// What the relay checks: the BLAKE3 derivation of the challenge (and URL) under the version's context.
bool relay_accepts(const PublicKey& key, const Signature& sig, std::optional<std::string_view> url) {
    // The URL bytes follow the challenge with no separator, which stays unambiguous because the
    // challenge has a fixed size. The context string changes as well, so a signature made without
    // a URL doesn't pass for one made with it.
    ByteVec material(kChallenge.begin(), kChallenge.end());
    if (url) material.insert(material.end(), url->begin(), url->end());
    auto derived = support::crypto::blake3_derive_key(
        url ? "taln-relay handshake v3 challenge signature" : "taln-relay handshake v1 challenge signature",
        material);
    return static_cast<bool>(key.verify(derived, sig));
}

// ---- signatures ----

TEST(ClientAuth, SignsTheChallengeOrTheChallengeWithTheUrl) {
    SecretKey secret = test_secret();
    auto v1 = ClientAuth::create(secret, kChallenge, std::nullopt);
    EXPECT_EQ(v1.public_key, secret.public_key());
    EXPECT_TRUE(relay_accepts(v1.public_key, v1.signature, std::nullopt));
    EXPECT_FALSE(relay_accepts(v1.public_key, v1.signature, std::string_view("https://relay.test/")));

    auto v3 = ClientAuth::create(secret, kChallenge, std::string_view("https://relay.test/"));
    EXPECT_TRUE(relay_accepts(v3.public_key, v3.signature, std::string_view("https://relay.test/")));
    EXPECT_FALSE(relay_accepts(v3.public_key, v3.signature, std::nullopt));

    // One byte of the URL changes the signature; without a URL it depends on challenge and key only.
    auto other_url = ClientAuth::create(secret, kChallenge, std::string_view("https://relay.tesu/"));
    EXPECT_NE(other_url.signature, v3.signature);
    EXPECT_EQ(ClientAuth::create(secret, kChallenge, std::nullopt).signature, v1.signature);
}

TEST(ClientAuth, BodyIsKeyThenSignatureAsByteString) {
    auto auth = ClientAuth::create(test_secret(), kChallenge, std::nullopt);
    auto body = auth.encode_body();
    // 32 key bytes, one length byte and 64 signature bytes make 97. The length byte is 0x40, which
    // is 64.
    ASSERT_EQ(body.size(), 97u);
    EXPECT_EQ(0, std::memcmp(body.data(), auth.public_key.as_bytes().data(), 32));
    EXPECT_EQ(body[32], 0x40);
    EXPECT_EQ(0, std::memcmp(body.data() + 33, auth.signature.to_bytes().data(), 64));
}

// Records the arguments of the last export and fills the buffer with a0, a1 and so on, so a
// 32-byte export ends at bf and each byte shows its position. The recording fields are mutable
// because the interface method is const.
class FakeExporter final : public KeyingMaterialExporter {
public:
    bool fail = false;
    mutable std::string label;
    mutable ByteVec context;
    mutable std::size_t length = 0;

    bool export_keying_material(std::span<std::uint8_t> out, std::string_view l,
                                std::span<const std::uint8_t> c) const override {
        label = std::string(l);
        context.assign(c.begin(), c.end());
        length = out.size();
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
        // The buffer is filled even when this reports failure, so the caller has to go by the
        // return value.
        return !fail;
    }
};

TEST(KeyMaterialClientAuth, HeaderCarriesKeySignatureAndSuffix) {
    SecretKey secret = test_secret();
    FakeExporter tls;
    auto auth = KeyMaterialClientAuth::create(secret, &tls);
    ASSERT_TRUE(auth);
    EXPECT_EQ(tls.label, "taln-relay handshake v1");
    const auto pk = secret.public_key().as_bytes();
    EXPECT_EQ(tls.context, ByteVec(pk.begin(), pk.end()));
    EXPECT_EQ(tls.length, 32u);

    std::string header = auth->into_header_value();
    // The header holds 32 key bytes, a length byte, 64 signature bytes and 16 suffix bytes, 113 in
    // all. Unpadded base64 turns 37 groups of three bytes into 148 characters and the last two
    // bytes into 3, which makes 151.
    ASSERT_EQ(header.size(), 151u);
    EXPECT_EQ(header.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto raw = support::codec::base64_decode(header, support::codec::Base64Alphabet::Url,
                                             support::codec::Padding::None);
    ASSERT_TRUE(raw);
    ASSERT_EQ(raw->size(), 113u);
    EXPECT_EQ(0, std::memcmp(raw->data(), secret.public_key().as_bytes().data(), 32));
    EXPECT_EQ((*raw)[32], 0x40);
    // The signature covers export bytes 0..15; the suffix is bytes 16..31.
    ByteVec signed_part, suffix;
    for (int i = 0; i < 16; ++i) signed_part.push_back(static_cast<std::uint8_t>(0xa0 + i));
    for (int i = 16; i < 32; ++i) suffix.push_back(static_cast<std::uint8_t>(0xa0 + i));
    // The signature starts at 33, after the key and the length byte, and ends before 97, where the
    // suffix begins.
    auto sig = Signature::from_bytes(std::span(*raw).subspan(33).first<64>());
    EXPECT_TRUE(secret.public_key().verify(signed_part, sig));
    EXPECT_EQ(ByteVec(raw->begin() + 97, raw->end()), suffix);
}

// A null exporter stands for a connection without TLS; it gives an empty result, just as a failed
// export does.
TEST(KeyMaterialClientAuth, NothingWithoutTlsOrWhenTheExportFails) {
    EXPECT_FALSE(KeyMaterialClientAuth::create(test_secret(), nullptr));
    FakeExporter failing;
    failing.fail = true;
    EXPECT_FALSE(KeyMaterialClientAuth::create(test_secret(), &failing));
}

// ---- the frame exchange ----

struct HandshakeTest : VirtualFixture {
    FakeWsScript ws;
    // Has to be declared after ws, because members are initialized in declaration order and this
    // one calls ws.transport().
    std::unique_ptr<WsTransport> transport = ws.transport();
    SecretKey secret = test_secret();

    support::Expected<void, Error> run_handshake(std::optional<std::string_view> url = std::nullopt) {
        return value(server_handshake(*transport, secret, url));
    }

    // Sees flushed messages only, so a ClientAuth that was queued but not flushed would be missing
    // here.
    std::vector<Bytes> client_auth_frames() const { return ws.written(WsMessageKind::Binary); }
};

TEST_F(HandshakeTest, ChallengeIsAnsweredAndConfirmed) {
    for (std::optional<std::string_view> url :
         {std::optional<std::string_view>(), std::optional<std::string_view>("https://relay.test/")}) {
        FakeWsScript script;
        auto t = script.transport();
        script.binary(challenge_frame());
        script.binary({0x02});
        ASSERT_TRUE(value(server_handshake(*t, secret, url)));
        auto frames = script.written(WsMessageKind::Binary);
        ASSERT_EQ(frames.size(), 1u);
        ByteVec f = to_vector(frames[0]);
        // The frame is the 97-byte body behind one type byte, so offsets are one higher than in
        // the body: key at 1, length byte at 33, signature at 34.
        ASSERT_EQ(f.size(), 98u);
        EXPECT_EQ(f[0], 0x01);
        EXPECT_EQ(0, std::memcmp(f.data() + 1, secret.public_key().as_bytes().data(), 32));
        EXPECT_EQ(f[33], 0x40);
        auto sig = Signature::from_bytes(std::span(f).subspan(34).first<64>());
        EXPECT_TRUE(relay_accepts(secret.public_key(), sig, url));
    }
}

TEST_F(HandshakeTest, ImmediateConfirmationSendsNoClientAuth) {
    ws.binary({0x02, 0xde, 0xad});  // a body is ignored
    ASSERT_TRUE(run_handshake());
    EXPECT_TRUE(client_auth_frames().empty());
}

// The signature must cover only the first 16 bytes: relay_accepts uses kChallenge, so signing all
// 17 would fail.
TEST_F(HandshakeTest, LongerChallengeIsAccepted) {
    ws.binary(challenge_frame(17));
    ws.binary({0x02});
    ASSERT_TRUE(run_handshake());
    auto f = to_vector(client_auth_frames().at(0));
    auto sig = Signature::from_bytes(std::span(f).subspan(34).first<64>());
    EXPECT_TRUE(relay_accepts(secret.public_key(), sig, std::nullopt));
}

// FakeWs queues a pong when a ping is read, but the pong goes out only with a flush. The second
// ping comes after the challenge, so a flush made while answering the challenge is too early for
// its pong, and another is needed before the handshake returns. The relay's own pong is skipped.
TEST_F(HandshakeTest, PingsDuringTheHandshakeAreAnswered) {
    ws.ping({1});
    ws.binary(challenge_frame());
    ws.ping({2});
    ws.pong();
    ws.binary({0x02});
    ASSERT_TRUE(run_handshake());
    auto pongs = ws.written(WsMessageKind::Pong);
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(to_vector(pongs[1]), ByteVec{2});
}

TEST_F(HandshakeTest, FailuresAndTheirTexts) {
    // Puts the denial type 0x03 in front of the body, which itself starts with the length of the
    // reason.
    auto denies = [](ByteVec body) {
        body.insert(body.begin(), 0x03);
        return body;
    };
    ByteVec long_reason(200, 'r');
    // 200 doesn't fit in the seven bits of one length byte. The low seven bits, 72, go first with
    // the continuation bit, 0x48 | 0x80 = 0xc8, and the rest is 1, since 72 + 1 * 128 = 200.
    ByteVec long_denial = {0xc8, 0x01};
    long_denial.insert(long_denial.end(), long_reason.begin(), long_reason.end());

    struct Case {
        const char* name;
        std::function<void(const FakeWsScript&)> relay;
        handshake::Error kind;
        std::string chain;
    };
    // A reason length of 6 over five bytes fails, while one of 2 over three bytes passes. Eleven
    // 0x80 bytes all carry the continuation bit, and a 64-bit length needs at most ten. In c3 28
    // the first byte opens a two-byte character that the second can't continue. The list of
    // expected types loses ServerChallenge once a challenge was read, so a second one is refused.
    // A close from the relay and the end of the stream give the same error.
    Case cases[] = {
        {"denied at once",
         [&](auto& r) {
             r.binary(denies({5, 'n', 'o', 'p', 'e', '!'}));
         },
         handshake::Error::ServerDeniedAuth, "The relay denied our authentication (nope!)"},
        {"denied after ClientAuth",
         [&](auto& r) {
             r.binary(challenge_frame());
             r.binary(denies({2, 'n', 'o', 'x'}));  // bytes after the text are ignored
         },
         handshake::Error::ServerDeniedAuth, "The relay denied our authentication (no)"},
        {"denied with a two-byte length", [&](auto& r) { r.binary(denies(long_denial)); },
         handshake::Error::ServerDeniedAuth,
         "The relay denied our authentication (" + std::string(200, 'r') + ")"},
        {"denial longer than its body",
         [&](auto& r) {
             r.binary(denies({6, 'n', 'o', 'p', 'e', '!'}));
         },
         handshake::Error::DeserializationError,
         "Handshake failed while deserializing ServerDeniesAuth frame: unexpected end of input"},
        {"empty denial", [&](auto& r) { r.binary({0x03}); }, handshake::Error::DeserializationError,
         "Handshake failed while deserializing ServerDeniesAuth frame: unexpected end of input"},
        {"denial length that never ends", [&](auto& r) { r.binary(denies(ByteVec(11, 0x80))); },
         handshake::Error::DeserializationError,
         "Handshake failed while deserializing ServerDeniesAuth frame: length prefix does not terminate"},
        {"denial not UTF-8",
         [&](auto& r) {
             r.binary(denies({2, 0xc3, 0x28}));
         },
         handshake::Error::DeserializationError,
         "Handshake failed while deserializing ServerDeniesAuth frame: invalid UTF-8 in text"},
        {"short challenge", [&](auto& r) { r.binary(challenge_frame(15)); },
         handshake::Error::DeserializationError,
         "Handshake failed while deserializing ServerChallenge frame: unexpected end of input"},
        {"unexpected first frame",
         [&](auto& r) {
             r.binary(ByteVec{0x09, 1, 2, 3, 4, 5, 6, 7, 8});
         },
         handshake::Error::UnexpectedFrameType,
         "Unexpected tag, got Ping, but expected one of [ServerChallenge, ServerConfirmsAuth, ServerDeniesAuth]"},
        {"second challenge",
         [&](auto& r) {
             r.binary(challenge_frame());
             r.binary(challenge_frame());
         },
         handshake::Error::UnexpectedFrameType,
         "Unexpected tag, got ServerChallenge, but expected one of [ServerConfirmsAuth, ServerDeniesAuth]"},
        {"relay closes before confirming",
         [&](auto& r) {
             r.binary(challenge_frame());
             r.close();
         },
         handshake::Error::UnexpectedEnd, "Handshake stream ended prematurely"},
        {"stream ends", [&](auto& r) { r.end(); }, handshake::Error::UnexpectedEnd,
         "Handshake stream ended prematurely"},
        {"text message", [&](auto& r) { r.text("hi"); }, handshake::Error::Websocket,
         "WebSocket error: websocket message of unsupported type"},
        {"transport error", [&](auto& r) { r.error("connection reset"); }, handshake::Error::Websocket,
         "WebSocket error: connection reset"},
        {"empty message", [&](auto& r) { r.binary({}); }, handshake::Error::FrameTypeError,
         "Error::FrameTypeError: not enough bytes to parse frame type: unexpected end of buffer"},
        {"unknown frame type", [&](auto& r) { r.binary({0x0e}); }, handshake::Error::FrameTypeError,
         "Error::FrameTypeError: frame type unknown"},
    };
    for (const auto& c : cases) {
        FakeWsScript script;
        auto t = script.transport();
        // The relay's messages are all queued before the handshake runs, so no second task is
        // needed to play the relay.
        c.relay(script);
        auto r = value(server_handshake(*t, secret, std::nullopt));
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(c.kind)) << c.name << ": " << r.error().chain_string();
        EXPECT_EQ(r.error().chain_string(), c.chain) << c.name;
    }
}

// context() wraps the handshake error in another one, and the reason must still be found below it;
// an unrelated error gives no reason.
TEST_F(HandshakeTest, DeniedReasonIsFoundThroughWrappers) {
    ws.binary({0x03, 3, 'b', 'a', 'd'});
    auto r = run_handshake();
    ASSERT_FALSE(r);
    Error wrapped = r.error().context("connect failed");
    EXPECT_EQ(handshake::denied_reason(wrapped), "bad");
    EXPECT_EQ(handshake::denied_reason(Error("other")), std::nullopt);
}

TEST_F(HandshakeTest, ConnCreateRunsTheHandshakeThenCarriesFrames) {
    ws.binary(challenge_frame());
    ws.binary({0x02});
    // Already queued when the handshake starts. The handshake must stop reading at the
    // confirmation, or this status frame would never reach the stream.
    ws.binary({0x0d, 0x01});
    // Makes a second transport on the same script as the fixture's. Both share one state, so ws
    // sees what the connection writes.
    auto conn = value(Conn::create(ws.transport(), KeyCache(4), ProtocolVersion::V3, secret,
                                   std::string_view("https://relay.test/")));
    ASSERT_TRUE(conn) << conn.error().chain_string();
    auto f = to_vector(ws.written(WsMessageKind::Binary).at(0));
    auto sig = Signature::from_bytes(std::span(f).subspan(34).first<64>());
    EXPECT_TRUE(relay_accepts(secret.public_key(), sig, std::string_view("https://relay.test/")));

    auto [stream, sink] = std::move(*conn).split(ex());
    auto item = value(stream.next());
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(std::get<to_client::Status>(**item).status.kind(), Status::Kind::SameEndpointIdConnected);
}

// The error kind must survive Conn::create, so its caller can tell a denial from other failures.
TEST_F(HandshakeTest, ConnCreateReportsTheHandshakeError) {
    ws.binary({0x03, 2, 'n', 'o'});
    auto conn = value(Conn::create(ws.transport(), KeyCache(4), ProtocolVersion::V2, secret, std::nullopt));
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(handshake::Error::ServerDeniedAuth));
}

}  // namespace

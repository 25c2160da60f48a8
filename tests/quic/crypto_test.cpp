// Packet protection against RFC 9001 Appendix A, the multipath nonce, and a cross-check of the
// OpenSSL keys against GnuTLS's own AEAD and ciphers.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "quic/crypto/secrets.hpp"
#include "quic/wire/packet.hpp"
#include "test_support.hpp"

namespace quic::crypto {
namespace {

using test::from_hex;
using test::to_hex;

// Checks key derivation, packet sealing and header protection against published vectors, against
// altered packets and against two other crypto libraries. protect and unprotect chain the key
// functions into a full sender and receiver path, and most tests go through them. A sender
// encrypts first and masks the header second, because the mask is computed from a sample of the
// ciphertext; a receiver has to undo the two in reverse. The random comparison calls the packet
// and header keys directly, so that a mistake shared by our sealing and opening sides would still
// show.
const wire::ConnectionId rfc_dcid(from_hex("8394c8f03e515708"));

const char* client_crypto_frame =
    "060040f1010000ed0303ebf8fa56f12939b9584a3896472ec40bb863cfd3e868"
    "04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578"
    "616d706c652e636f6dff01000100000a 00080006001d00170018001000070005"
    "04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba"
    "baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400"
    "0d0010000e0403050306030203080408 050806002d00020101001c0002400100"
    "3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000"
    "75300901100f088394c8f03e51570806 048000ffff";

// Serves both directions: as the expected output of protect and as the input of unprotect.
const char* client_initial_protected =
    "c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11"
    "d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399"
    "1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c"
    "8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212"
    "30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5"
    "457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208"
    "4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec"
    "4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3"
    "485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db"
    "059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c"
    "7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8"
    "9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556"
    "be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74"
    "68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a"
    "c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00"
    "f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632"
    "291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964"
    "25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd"
    "14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff"
    "ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198"
    "e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd"
    "c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73"
    "203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f"
    "cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e"
    "fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade"
    "a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047"
    "90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2"
    "162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4"
    "40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0"
    "6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e"
    "8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0"
    "be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400"
    "54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab"
    "760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9"
    "f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4"
    "056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064"
    "7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241"
    "e221af44860018ab0856972e194cd934";

const char* server_payload =
    "02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739"
    "88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94"
    "0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00"
    "020304";

const char* server_initial_protected =
    "cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a"
    "5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3"
    "dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84"
    "022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4"
    "2158407dd074ee";

// Seals `payload` behind `header` (pn_len bytes of packet number at its end) and applies header
// protection, as a sender does.
std::vector<std::uint8_t> protect(CipherSuite suite, std::span<const std::uint8_t> secret,
                                  std::vector<std::uint8_t> header, std::span<const std::uint8_t> payload,
                                  std::uint64_t pn, std::size_t pn_len) {
    auto keys = make_directional_keys(suite, secret, Direction::seal);
    // ASSERT macros return without a value, so a function that returns a vector has to use EXPECT.
    EXPECT_TRUE(keys);
    const std::size_t header_len = header.size();
    std::vector<std::uint8_t> pkt = std::move(header);
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    // Room for the tag is added before any span is taken, since a resize may move the buffer and
    // leave spans dangling.
    pkt.resize(pkt.size() + aead_tag_len);
    // The payload is encrypted in place and the tag lands right behind it. The header is
    // authenticated in its unmasked form, so this has to come before protect_header.
    EXPECT_TRUE(keys.packet->seal(0, pn, std::span(pkt).first(header_len),
                                  std::span(pkt).subspan(header_len, payload.size()),
                                  pkt.data() + header_len + payload.size()));
    // The packet number is the tail of the header, so it starts at header_len - pn_len.
    EXPECT_TRUE(protect_header(*keys.header, pkt, header_len - pn_len, pn_len));
    return pkt;
}

// Removes header protection and decrypts, as a receiver does; returns the payload.
std::optional<std::vector<std::uint8_t>> unprotect(CipherSuite suite, std::span<const std::uint8_t> secret,
                                                   std::vector<std::uint8_t> pkt, std::size_t pn_offset,
                                                   std::int64_t largest) {
    auto keys = make_directional_keys(suite, secret, Direction::open);
    std::size_t pn_len = 0;
    // The length of the packet number is itself hidden by header protection, so the caller can
    // give only the offset and learns pn_len here.
    if (!unprotect_header(*keys.header, pkt, pn_offset, pn_len)) return std::nullopt;
    std::uint64_t truncated = 0;
    // The packet number is big-endian on the wire: bytes 00 bf f4 give 0xbff4, or 49140.
    for (std::size_t i = 0; i < pn_len; ++i) truncated = truncated << 8 | pkt[pn_offset + i];
    // Restores the high bits that were not sent by choosing the number closest to the one expected
    // next. With largest 654360563 and the three bytes 0x00bff4, the result is 654360564. largest
    // is signed so that -1 can be passed when nothing has been received.
    const std::uint64_t pn = wire::decode_packet_number(largest, truncated, pn_len);
    const std::size_t hl = pn_offset + pn_len;
    // The associated data is the header after unmasking, the same bytes that the sender
    // authenticated.
    if (!keys.packet->open(0, pn, std::span(pkt).first(hl), std::span(pkt).subspan(hl))) return std::nullopt;
    // open decrypts in place and the tag is still at the end of the buffer, so both the header and
    // the tag are cut off.
    return std::vector<std::uint8_t>(pkt.begin() + static_cast<std::ptrdiff_t>(hl), pkt.end() - aead_tag_len);
}

TEST(InitialKeys, MatchRfc9001) {
    InitialSecrets s;
    ASSERT_TRUE(derive_initial_secrets(rfc_dcid, s));
    EXPECT_EQ(to_hex(s.client.span()), "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
    EXPECT_EQ(to_hex(s.server.span()), "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b");
    struct Case {
        // A reference into s, which outlives the table.
        const Secret& secret;
        const char *key, *iv, *hp;
    };
    const Case cases[] = {
        {s.client, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
         "9f50449e04a0e810283a1e9933adedd2"},
        {s.server, "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e",
         "c206b8d9b9f0f37644430b490eeaa314"},
    };
    for (const auto& c : cases) {
        KeyMaterial m;
        ASSERT_TRUE(derive_key_material(initial_suite, c.secret.span(), m));
        EXPECT_EQ(to_hex(m.key_span()), c.key);
        EXPECT_EQ(to_hex(m.iv), c.iv);
        EXPECT_EQ(to_hex(m.hp_span()), c.hp);
    }
}

TEST(InitialPackets, ClientAndServerInitialsMatchRfc9001ByteForByte) {
    InitialSecrets s;
    ASSERT_TRUE(derive_initial_secrets(rfc_dcid, s));

    auto client_payload = from_hex(client_crypto_frame);
    // 22 header bytes, 1162 payload bytes and a 16-byte tag make 1200 bytes, the smallest datagram
    // in which QUIC lets a client send an Initial. A PADDING frame is a single zero byte, so
    // filling with zeros is enough.
    client_payload.resize(1162, 0);  // PADDING frames
    // protect does not write the packet number. The last four header bytes must already hold 2,
    // while the separate argument 2 goes into the nonce; the two have to agree.
    auto client_pkt = protect(initial_suite, s.client.span(),
                              from_hex("c300000001088394c8f03e5157080000449e00000002"), client_payload, 2, 4);
    // The constant goes through from_hex and to_hex to drop its spaces, so that the two strings
    // can be compared.
    EXPECT_EQ(to_hex(client_pkt), to_hex(from_hex(client_initial_protected)));

    auto server_pkt =
        protect(initial_suite, s.server.span(), from_hex("c1000000010008f067a5502a4262b50040750001"),
                from_hex(server_payload), 1, 2);
    EXPECT_EQ(to_hex(server_pkt), to_hex(from_hex(server_initial_protected)));

    // And the receiving direction recovers the plaintext from the published packets.
    auto opened = unprotect(initial_suite, s.client.span(), from_hex(client_initial_protected), 18, -1);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), to_hex(client_payload));
    // Both published headers have the packet number at offset 18: the client's 22 bytes end with
    // four bytes of it, the server's 20 bytes with two.
    auto opened_server =
        unprotect(initial_suite, s.server.span(), from_hex(server_initial_protected), 18, -1);
    ASSERT_TRUE(opened_server);
    EXPECT_EQ(to_hex(*opened_server), to_hex(from_hex(server_payload)));
}

TEST(RetryPacket, IntegrityTagMatchesRfc9001) {
    const auto retry = from_hex("ff000000010008f067a5502a4262b574 6f6b656e04a265ba2eff4d829058fb3f 0f2496ba");
    auto h = wire::parse_header(retry, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, wire::PacketType::retry);
    EXPECT_EQ(std::string(h->token.begin(), h->token.end()), "token");
    EXPECT_EQ(h->scid.to_hex(), "f067a5502a4262b5");
    std::uint8_t tag[16];
    // The tag covers everything before the last 16 bytes, and also the DCID of the client's first
    // Initial. That ID is not carried in the Retry packet, so it is passed separately.
    ASSERT_TRUE(retry_integrity_tag(rfc_dcid, std::span(retry).first(retry.size() - 16), tag));
    EXPECT_EQ(to_hex(tag), to_hex(h->retry_tag));

    // Our own writer produces the same packet from the same fields.
    std::vector<std::uint8_t> out(64);
    wire::Writer w(out);
    wire::write_retry_without_tag(w, wire::version_1, wire::ConnectionId(), h->scid, h->token, 0x0f);
    // The writer fills only the front of the 64-byte buffer; the unused rest has to go before the
    // comparison.
    out.resize(w.written());
    EXPECT_EQ(to_hex(out), to_hex(std::span(retry).first(retry.size() - 16)));
    // A different original DCID gives a different tag.
    std::uint8_t other[16];
    // out was just shown to equal the published packet without its tag, so the connection ID is
    // the only input that changed.
    ASSERT_TRUE(retry_integrity_tag(wire::ConnectionId(from_hex("0001020304050607")), out, other));
    EXPECT_NE(to_hex(other), to_hex(tag));
}

TEST(ChaCha20ShortHeader, MatchesRfc9001AndDerivesTheNextKeyPhase) {
    const CipherSuite chacha{Aead::chacha20_poly1305, Hash::sha256};
    const auto secret = from_hex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");
    KeyMaterial m;
    ASSERT_TRUE(derive_key_material(chacha, secret, m));
    EXPECT_EQ(to_hex(m.key_span()), "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8");
    EXPECT_EQ(to_hex(m.iv), "e0459b3474bdd0e44a41c144");
    EXPECT_EQ(to_hex(m.hp_span()), "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4");
    Secret next;
    // The next secret is derived from the current secret, not from the key. QUIC keeps the header
    // protection key across key updates, so only the packet key and IV follow from the new secret.
    ASSERT_TRUE(next_key_phase_secret(Hash::sha256, Secret(secret), next));
    EXPECT_EQ(to_hex(next.span()), "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");

    std::uint8_t nonce[12];
    // The packet number is XORed into the right-hand end of the IV. 654360564 is 0x2700bff4, and
    // 4a41c144 XOR 2700bff4 gives the final 6d417eb0; path 0 leaves the first four bytes as they
    // are.
    compute_nonce(m.iv, 0, 654360564, nonce);
    EXPECT_EQ(to_hex(nonce), "e0459b3474bdd0e46d417eb0");

    // The shortest packet that can be masked with a three-byte number. The sample starts four
    // bytes after the start of the packet number, at offset 5, and takes 16 bytes, which is
    // exactly the end of the 21-byte packet (4 header, 1 payload, 16 tag).
    auto pkt = protect(chacha, secret, from_hex("4200bff4"), from_hex("01"), 654360564, 3);
    EXPECT_EQ(to_hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    auto opened = unprotect(chacha, secret, pkt, 1, 654360563);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), "01");
}

TEST(MultipathNonce, MatchesTheDraftExample) {
    std::uint8_t nonce[12];
    // The path id goes into the first four bytes and the packet number into the last eight. Path 3
    // turns 6b26114b into 6b261148, and 54321, or 0xd431, turns the final dd4f into 097e.
    compute_nonce(from_hex("6b26114b9cba2b63a9e8dd4f"), 3, 54321, nonce);
    EXPECT_EQ(to_hex(nonce), "6b2611489cba2b63a9e8097e");
}

TEST(PacketKeys, RefuseTamperedPacketsAndWrongLengths) {
    for (Aead a : {Aead::aes_128_gcm, Aead::aes_256_gcm, Aead::chacha20_poly1305}) {
        SCOPED_TRACE(static_cast<int>(a));
        // Follows the TLS 1.3 suites, where AES-256-GCM goes with SHA-384 and the other two with
        // SHA-256. The secret is as long as the hash output, 48 or 32 bytes.
        const CipherSuite suite{a, a == Aead::aes_256_gcm ? Hash::sha384 : Hash::sha256};
        const std::vector<std::uint8_t> secret(hash_len(suite.hash), 0x42);
        const auto payload = from_hex("0102030405060708090a0b0c0d0e0f10111213");
        // The header is one flags byte, four bytes of connection ID and the packet number 05, so
        // the number is at offset 5 and the payload starts at 6.
        auto pkt = protect(suite, secret, from_hex("40aabbccdd05"), payload, 5, 1);
        ASSERT_TRUE(unprotect(suite, secret, pkt, 5, 4));
        // Covers the flags byte, the connection ID, the ciphertext and the tag. Bytes 7 and 40 lie
        // outside the header protection sample, which is bytes 9 to 24, so there the unmasked
        // header is unchanged and the AEAD check has to refuse the packet.
        for (std::size_t pos : {std::size_t{0}, std::size_t{3}, std::size_t{7}, pkt.size() - 1}) {
            auto bad = pkt;
            bad[pos] ^= 0x01;
            EXPECT_FALSE(unprotect(suite, secret, bad, 5, 4)) << "flipped byte " << pos;
        }
        // The same packet under another packet number (nonce) or another path id does not open.
        auto keys = make_directional_keys(suite, secret, Direction::open);
        auto copy = pkt;
        std::size_t pn_len = 0;
        ASSERT_TRUE(unprotect_header(*keys.header, copy, 5, pn_len));
        ASSERT_EQ(pn_len, 1u);
        EXPECT_FALSE(keys.packet->open(0, 6, std::span(copy).first(6), std::span(copy).subspan(6)));
        // Each attempt starts from a fresh copy, because unmasking and opening both work in place
        // and would spoil the buffer for the next one.
        copy = pkt;
        ASSERT_TRUE(unprotect_header(*keys.header, copy, 5, pn_len));
        EXPECT_FALSE(keys.packet->open(1, 5, std::span(copy).first(6), std::span(copy).subspan(6)));
        copy = pkt;
        ASSERT_TRUE(unprotect_header(*keys.header, copy, 5, pn_len));
        // The control case: with the right path and number the same steps succeed, so the two
        // refusals above come from the changed value alone.
        EXPECT_TRUE(keys.packet->open(0, 5, std::span(copy).first(6), std::span(copy).subspan(6)));
    }
    // Key lengths must match the algorithm exactly: 32 bytes are too many for AES-128, and 16 too
    // few for ChaCha20. Both factories answer with a null pointer.
    EXPECT_EQ(make_packet_key(Aead::aes_128_gcm, std::vector<std::uint8_t>(32), std::vector<std::uint8_t>(12),
                              Direction::seal),
              nullptr);
    EXPECT_EQ(make_header_key(Aead::chacha20_poly1305, std::vector<std::uint8_t>(16)), nullptr);
}

// The OpenSSL keys agree with GnuTLS's independent implementations on random inputs.
// Seals (`seal`) or opens `in` (tag last) with OpenSSL's AEAD; empty when opening fails.
std::vector<std::uint8_t> openssl_aead(Aead a, bool seal, std::span<const std::uint8_t> key, const std::uint8_t* nonce,
                                       std::span<const std::uint8_t> aad, std::span<const std::uint8_t> in) {
    const EVP_CIPHER* cipher = a == Aead::aes_128_gcm   ? EVP_aes_128_gcm()
                               : a == Aead::aes_256_gcm ? EVP_aes_256_gcm()
                                                        : EVP_chacha20_poly1305();
    // n is the payload length without the tag. When opening, the input must hold at least the tag,
    // since the subtraction is unsigned.
    const std::size_t n = seal ? in.size() : in.size() - aead_tag_len;
    std::vector<std::uint8_t> out(n + (seal ? aead_tag_len : 0));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // EVP takes a null output pointer to mean associated data, which has to go in before the
    // payload. An empty payload skips the second update, because the data pointer of an empty
    // vector may itself be null.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nonce, seal ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
              (n == 0 || EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(n)) == 1);
    if (ok && seal) {
        // The tag exists only once the final call has run, so it is fetched afterwards.
        ok = EVP_CipherFinal_ex(ctx, out.data() + n, &len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, aead_tag_len, out.data() + n) == 1;
    } else if (ok) {
        // When opening, the expected tag must be set before the final call, since that call does
        // the comparison and fails on a mismatch.
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, aead_tag_len, const_cast<std::uint8_t*>(in.data() + n)) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + n, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) out.clear();
    return out;
}

TEST(PacketKeys, AgreeWithGnutls) {
    // The seed is fixed, and the standard defines the generator's output for a seed, so a failing
    // round can be repeated.
    std::mt19937 rng(1);
    const auto random_bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    };
    struct Case {
        Aead aead;
        gnutls_cipher_algorithm_t aead_alg, hp_alg;
    };
    const Case cases[] = {
        {Aead::aes_128_gcm, GNUTLS_CIPHER_AES_128_GCM, GNUTLS_CIPHER_AES_128_CBC},
        {Aead::aes_256_gcm, GNUTLS_CIPHER_AES_256_GCM, GNUTLS_CIPHER_AES_256_CBC},
        {Aead::chacha20_poly1305, GNUTLS_CIPHER_CHACHA20_POLY1305, GNUTLS_CIPHER_CHACHA20_32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.aead));
        for (int round = 0; round < 20; ++round) {
            const auto key = random_bytes(key_len(c.aead));
            const auto iv = random_bytes(12);
            const auto aad = random_bytes(1 + rng() % 40);
            // Lengths run from 0 to 1399, so empty payloads are allowed, while the associated data
            // always has at least one byte.
            auto data = random_bytes(rng() % 1400);
            // Paths 0 to 3 bring the path part of the nonce into the comparison as well.
            const std::uint32_t path = rng() % 4;
            const std::uint64_t pn = rng();
            auto ours = make_packet_key(c.aead, key, iv, Direction::seal);
            std::vector<std::uint8_t> sealed = data;
            sealed.resize(data.size() + aead_tag_len);
            ASSERT_TRUE(
                ours->seal(path, pn, aad, std::span(sealed).first(data.size()), sealed.data() + data.size()));
            // A tag written apart from the payload is the same tag over the same ciphertext.
            std::vector<std::uint8_t> apart = data;
            std::uint8_t apart_tag[aead_tag_len];
            ASSERT_TRUE(ours->seal(path, pn, aad, apart, apart_tag));
            apart.insert(apart.end(), apart_tag, apart_tag + aead_tag_len);
            EXPECT_EQ(apart, sealed);

            gnutls_aead_cipher_hd_t h;
            gnutls_datum_t k{const_cast<unsigned char*>(key.data()), static_cast<unsigned>(key.size())};
            ASSERT_EQ(gnutls_aead_cipher_init(&h, c.aead_alg, &k), 0);
            std::uint8_t nonce[12];
            // The other libraries take a finished nonce, so it comes from compute_nonce. A wrong
            // layout would show here only if seal built its nonce differently; the fixed vectors
            // above pin the layout itself.
            compute_nonce(iv, path, pn, nonce);
            std::vector<std::uint8_t> plain(data.size() + 16);
            // Passed in as the capacity of the buffer and set by GnuTLS to the number of bytes it
            // decrypted.
            std::size_t plain_len = plain.size();
            ASSERT_EQ(gnutls_aead_cipher_decrypt(h, nonce, 12, aad.data(), aad.size(), 16, sealed.data(),
                                                 sealed.size(), plain.data(), &plain_len),
                      0);
            gnutls_aead_cipher_deinit(h);
            plain.resize(plain_len);
            EXPECT_EQ(plain, data);

            // And with OpenSSL both ways: it opens what we sealed, and we open what it sealed.
            EXPECT_EQ(openssl_aead(c.aead, false, key, nonce, aad, sealed), data);
            auto theirs = openssl_aead(c.aead, true, key, nonce, aad, data);
            ASSERT_EQ(theirs.size(), data.size() + aead_tag_len);
            // Sealing is deterministic for a given key, nonce, associated data and payload, so
            // both results must match byte for byte, tag included. This has to be checked before
            // theirs is decrypted in place below.
            EXPECT_EQ(theirs, sealed);
            auto opener = make_packet_key(c.aead, key, iv, Direction::open);
            ASSERT_TRUE(opener->open(path, pn, aad, theirs));
            EXPECT_EQ(std::vector<std::uint8_t>(theirs.begin(), theirs.begin() + data.size()), data);

            // Header protection: AES is one CBC block under a zero IV; ChaCha20 takes the sample as
            // counter and nonce.
            const auto hp = random_bytes(key_len(c.aead));
            const auto sample = random_bytes(16);
            auto our_hp = make_header_key(c.aead, hp);
            // QUIC uses five mask bytes: one for the flags byte and up to four for the packet
            // number.
            std::uint8_t mask[5];
            ASSERT_TRUE(our_hp->mask(sample.data(), mask));
            gnutls_cipher_hd_t ch;
            gnutls_datum_t hk{const_cast<unsigned char*>(hp.data()), static_cast<unsigned>(hp.size())};
            std::vector<std::uint8_t> zero_iv(16, 0);
            gnutls_datum_t ivd{};
            std::vector<std::uint8_t> block;
            if (c.aead == Aead::chacha20_poly1305) {
                ivd = {const_cast<unsigned char*>(sample.data()), 16};
                // The mask is plain keystream, and encrypting zeros yields exactly that.
                block.assign(5, 0);
            } else {
                ivd = {zero_iv.data(), 16};
                // With a zero IV, the first CBC block equals the plain block encryption of the
                // sample, which is how QUIC defines the AES mask.
                block = sample;
            }
            ASSERT_EQ(gnutls_cipher_init(&ch, c.hp_alg, &hk, &ivd), 0);
            ASSERT_EQ(gnutls_cipher_encrypt(ch, block.data(), block.size()), 0);
            gnutls_cipher_deinit(ch);
            // AES yields a 16-byte block, of which only the first five bytes form the mask; the
            // ChaCha20 block is five bytes long to begin with.
            EXPECT_EQ(to_hex({mask, 5}), to_hex(std::span(block).first(5)));
        }
    }
}

}  // namespace
}  // namespace quic::crypto

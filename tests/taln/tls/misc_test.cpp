/*
 * Checks a keyed tag over arbitrary data and an authenticated encryption of tokens laid out like
 * TLS 1.3 records. The token tests first seal and open with the same key, then compare the sealed
 * bytes with a record body built directly with OpenSSL, which also produces plaintexts that seal
 * itself would not. Sealing and opening work inside the caller's buffer, so tests that need the
 * original data keep a copy. The rest covers tampering, the size limit and how the cipher is
 * chosen from a provider.
 */
#include "taln/tls/misc.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "taln/errors.hpp"

namespace taln::tls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using quic::crypto::Aead;

// Consecutive byte values starting at n, modulo 256: key_bytes(3) is 3, 4, ... 34. Different
// arguments give different keys.
std::array<std::uint8_t, 32> key_bytes(std::uint8_t n) {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n + i);
    return k;
}

TEST(Blake3HmacKey, VerifiesOnlyItsOwn32ByteTag) {
    const Blake3HmacKey key(key_bytes(1));
    const Bytes data = {'c', 'o', 'n', 'n', 'e', 'c', 't', 'i', 'o', 'n', ' ', 'i', 'd'};
    ASSERT_EQ(key.signature_len(), 32u);
    // The caller provides the output at its full size.
    Bytes tag(key.signature_len());
    key.sign(data, tag);
    EXPECT_TRUE(key.verify(data, tag));

    auto other_data = data;
    other_data.back() ^= 1;
    auto flipped = tag;
    // Changes one bit in the last of the 32 bytes, so a comparison that stopped early would be
    // noticed.
    flipped[31] ^= 0x80;
    Bytes other_key_tag(32);
    Blake3HmacKey(key_bytes(2)).sign(data, other_key_tag);
    struct Case {
        const char* what;
        Bytes data, tag;
    };
    // The 31-byte and 33-byte rows hold the correct tag cut short and extended by a zero, so
    // verify has to check the length as well as the bytes.
    const Case cases[] = {
        {"changed data", other_data, tag},
        {"changed tag", data, flipped},
        {"31-byte tag", data, Bytes(tag.begin(), tag.end() - 1)},
        {"33-byte tag", data,
         [&] {
             auto t = tag;
             t.push_back(0);
             return t;
         }()},
        {"empty tag", data, {}},
        {"another key's tag", data, other_key_tag},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(key.verify(c.data, c.tag));
    }
}

std::array<std::uint8_t, 12> nonce(std::uint8_t n) {
    std::array<std::uint8_t, 12> out{};
    out.fill(n);
    return out;
}

TEST(TlsTokenKey, SealAndOpenRoundTripForEveryAead) {
    for (auto aead : {Aead::aes_256_gcm, Aead::aes_128_gcm, Aead::chacha20_poly1305}) {
        // Covers the empty token and lengths such as 37 that are not a multiple of the 16-byte AES
        // block.
        for (std::size_t len : {0u, 1u, 37u, 500u}) {
            SCOPED_TRACE(::testing::Message() << "aead " << int(aead) << ", " << len << " bytes");
            const TlsTokenKey key(aead, key_bytes(7));
            Bytes data(len);
            for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
            auto buffer = data;
            ASSERT_TRUE(key.seal(nonce(1), buffer));
            // One content type byte and a 16-byte tag are added, so even an empty token seals to
            // 17 bytes.
            EXPECT_EQ(buffer.size(), len + 17);
            const auto opened = key.open(nonce(1), buffer);
            ASSERT_TRUE(opened);
            EXPECT_EQ(Bytes(opened->begin(), opened->end()), data);
            // The result is a view into buffer and is valid only as long as buffer is.
            EXPECT_EQ(opened->data(), buffer.data());  // in place
        }
    }
}

// The body of a TLS 1.3 record, made independently: plaintext under AES-256-GCM with the record header
// as associated data and the nonce as is.
Bytes record_body(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 12>& iv,
                  Bytes plaintext) {
    const std::size_t body_len = plaintext.size() + 16;
    // The record header: application data (0x17), legacy version 0x0303 and the big-endian body
    // length with the tag counted in. Six plaintext bytes give 22, written as 00 16.
    const std::uint8_t aad[5] = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(body_len >> 8),
                                 static_cast<std::uint8_t>(body_len)};
    Bytes out(body_len);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
    // A null output pointer makes OpenSSL take the input as associated data. This has to come
    // before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, 5);
    EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    // The tag is available only after the final call and goes right behind the ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(TlsTokenKey, UsesTheTls13RecordLayout) {
    const auto k = key_bytes(3);
    const TlsTokenKey key(Aead::aes_256_gcm, k);
    const Bytes data = {'t', 'o', 'k', 'e', 'n'};

    auto sealed = data;
    ASSERT_TRUE(key.seal(nonce(9), sealed));
    auto inner = data;
    // TLS 1.3 puts the real content type after the data, inside the encryption.
    inner.push_back(0x17);
    EXPECT_EQ(sealed, record_body(k, nonce(9), inner));

    struct Case {
        const char* what;
        Bytes plaintext;
        std::optional<Bytes> opened;
    };
    // Opening skips zeros from the end and drops the last non-zero byte as the content type. In
    // {'a', 'b', 0x17, 0, 0, 0} three zeros and 0x17 go, leaving "ab"; in {'a', 0, 0x17} the scan
    // stops at once, so the inner zero stays. The last two rows authenticate correctly but contain
    // no type byte.
    const Case cases[] = {
        {"zero padding is removed", {'a', 'b', 0x17, 0, 0, 0}, Bytes{'a', 'b'}},
        {"the content type is not checked", {'a', 'b', 0x16}, Bytes{'a', 'b'}},
        {"data ending in zero keeps it", {'a', 0, 0x17}, Bytes{'a', 0}},
        {"only padding: no content type", {0, 0, 0}, std::nullopt},
        {"nothing at all", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = record_body(k, nonce(9), c.plaintext);
        const auto r = key.open(nonce(9), body);
        ASSERT_EQ(bool(r), c.opened.has_value());
        if (r) {
            EXPECT_EQ(Bytes(r->begin(), r->end()), *c.opened);
        }
    }
}

TEST(TlsTokenKey, OpenFailsOnAnyMismatch) {
    const TlsTokenKey key(Aead::aes_256_gcm, key_bytes(3));
    Bytes sealed = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(key.seal(nonce(1), sealed));

    struct Case {
        std::string what;
        // Points to keys declared in the test, which must outlive the cases.
        const TlsTokenKey* key;
        std::array<std::uint8_t, 12> nonce;
        Bytes body;
    };
    const TlsTokenKey other_key(Aead::aes_256_gcm, key_bytes(4));
    const TlsTokenKey other_aead(Aead::chacha20_poly1305, key_bytes(3));
    // The 16-byte row has the length of a tag with no ciphertext before it, and the 15-byte row is
    // too short to hold even a tag.
    std::vector<Case> cases = {
        {"another nonce", &key, nonce(2), sealed},
        {"another key", &other_key, nonce(1), sealed},
        {"another AEAD", &other_aead, nonce(1), sealed},
        {"16 bytes", &key, nonce(1), Bytes(sealed.end() - 16, sealed.end())},
        {"15 bytes", &key, nonce(1), Bytes(15, 0)},
        {"empty", &key, nonce(1), {}},
        {"one byte cut off", &key, nonce(1), Bytes(sealed.begin(), sealed.end() - 1)},
    };
    // Eight bytes of data seal to 25, so this adds 25 rows that touch the ciphertext, the hidden
    // content type and the tag.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto flipped = sealed;
        flipped[i] ^= 0x01;
        cases.push_back({"flipped byte " + std::to_string(i), &key, nonce(1), flipped});
    }
    // Not const, because open works in the body's own buffer.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.key->open(c.nonce, c.body));
    }
}

TEST(TlsTokenKey, SealRefusesWhatNoRecordCanHold) {
    const TlsTokenKey key(Aead::aes_256_gcm, key_bytes(3));
    // With the 17 added bytes this reaches 65535, the largest value of the two-byte length field.
    // One byte more must be refused.
    Bytes largest(0xffff - 17, 0xab);
    ASSERT_TRUE(key.seal(nonce(1), largest));
    EXPECT_EQ(largest.size(), 0xffffu);
    EXPECT_TRUE(key.open(nonce(1), largest));
    Bytes too_large(0xffff - 16, 0xab);
    EXPECT_FALSE(key.seal(nonce(1), too_large));
}

TEST(TlsTokenKey, TakesTheAeadOfTheProvidersFirstTls13Suite) {
    using S = CipherSuite;
    struct Case {
        const char* what;
        std::vector<S> suites;
        std::optional<Aead> aead;
    };
    // The middle row shows that a TLS 1.2 suite is passed over, not treated as an error, as long
    // as a TLS 1.3 suite follows.
    const Case cases[] = {
        {"default provider", CryptoProvider::default_provider()->cipher_suites, Aead::aes_256_gcm},
        {"TLS 1.2 suite listed first",
         {S::Tls12EcdheRsaWithAes128GcmSha256, S::Tls13Chacha20Poly1305Sha256},
         Aead::chacha20_poly1305},
        {"no TLS 1.3 suite", {S::Tls12EcdheRsaWithAes128GcmSha256}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = TlsTokenKey::generate(CryptoProvider{c.suites, {KxGroup::X25519}});
        if (!c.aead) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is(BindError::InvalidCryptoProvider));
            EXPECT_EQ(r.error().to_string(), "Missing or incompatible GnuTLS crypto provider configured");
            continue;
        }
        ASSERT_TRUE(r);
        EXPECT_EQ((*r)->aead(), *c.aead);
    }
    // Every key is new.
    Bytes a = {1}, b = {1};
    // Nonce, data and cipher are the same in both calls, so different outputs can come only from
    // different keys.
    ASSERT_TRUE((*TlsTokenKey::generate(*CryptoProvider::default_provider()))->seal(nonce(1), a));
    ASSERT_TRUE((*TlsTokenKey::generate(*CryptoProvider::default_provider()))->seal(nonce(1), b));
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace taln::tls

/*
 * Checks hashing, Ed25519 signatures, random numbers and memory clearing against published values,
 * against libsodium called directly, and by statistical bounds. The signature tests go from the
 * standard's vectors to crafted signatures that fulfil the verification equation but must be
 * refused, and then to which 32-byte strings count as curve points. Tests that call libsodium
 * themselves run sodium_init first, so they do not depend on an earlier test having done so.
 * Expectations that rest on random data have limits so wide that chance will practically not break
 * them.
 */
#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <set>
#include <thread>

namespace {

using namespace support::crypto;
using support::codec::hex_encode;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. The text must
    // have exactly 2 * N digits; a mismatch is reported here with the text itself.
    EXPECT_TRUE(support::codec::hex_decode_to(hex, out)) << hex;
    return out;
}

// Returns a view and not a copy, so the text must outlive it; a string literal does.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return support::codec::bytes_of(text);
}

TEST(Sha2, KnownDigests) {
    EXPECT_EQ(hex_encode(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_encode(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_encode(sha512("abc")),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032Case {
    std::string seed, public_key, message, signature;
};
const Rfc8032Case rfc8032_cases[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Builds the 64-byte form that is passed to ed25519_sign: the seed in bytes 0 to 31, then the
// public key in 32 to 63. The tests below slice it at 32 in the same way.
std::array<std::uint8_t, 64> keypair_of(std::string_view seed_hex) {
    auto seed = hex_array<32>(seed_hex);
    auto pk = ed25519_public_key(seed);
    std::array<std::uint8_t, 64> keypair;
    std::copy(seed.begin(), seed.end(), keypair.begin());
    std::copy(pk.begin(), pk.end(), keypair.begin() + 32);
    return keypair;
}

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& c : rfc8032_cases) {
        SCOPED_TRACE(c.seed);
        auto keypair = keypair_of(c.seed);
        EXPECT_EQ(hex_encode(std::span(keypair).subspan(32)), c.public_key);
        auto message = *support::codec::hex_decode(c.message);
        auto signature = ed25519_sign(keypair, message);
        // Ed25519 derives its nonce from the key and the message, so signing is deterministic and
        // the signature can be compared byte for byte.
        EXPECT_EQ(hex_encode(signature), c.signature);
        auto pk = hex_array<32>(c.public_key);
        EXPECT_TRUE(ed25519_verify(pk, message, signature));
        // Even a zero byte appended to the message must invalidate the signature.
        message.push_back(0);
        EXPECT_FALSE(ed25519_verify(pk, message, signature));
    }
}

// 32-byte little-endian addition, for building a non-canonical S.
std::array<std::uint8_t, 32> add_le(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    std::array<std::uint8_t, 32> r{};
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Each sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1: 0xff + 0x01 gives byte
        // 0 and carry 1. A carry out of the last byte would be dropped, which cannot happen for S
        // + L, since both are below 2^253.
        unsigned v = a[i] + b[i] + carry;
        r[i] = static_cast<std::uint8_t>(v);
        carry = v >> 8;
    }
    return r;
}

// Signatures that satisfy the RFC 8032 equation [S]B = R + [k]A and yet must be refused.
TEST(Ed25519, VerificationIsStrict) {
    // sodium_init gives 0 on first success, 1 if it has already run and -1 on failure, hence the
    // comparison with 0 from above.
    ASSERT_GE(sodium_init(), 0);
    // The prime order L of the base point's group, lowest byte first. The identity after it is the
    // point x = 0, y = 1, encoded as y with a clear sign bit.
    const auto group_order = hex_array<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    const auto identity = hex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
    auto keypair = keypair_of(rfc8032_cases[0].seed);
    std::array<std::uint8_t, 32> pk;
    std::copy(keypair.begin() + 32, keypair.end(), pk.begin());
    auto message = bytes("strict");
    auto good = ed25519_sign(keypair, message);
    ASSERT_TRUE(ed25519_verify(pk, message, good));

    // S + L: the same point equation holds, but S is not below the group order.
    std::array<std::uint8_t, 64> big_s = good;
    // L times the base point is the identity, so adding L to S leaves [S]B as it was. Accepting
    // the sum would give one message more than one valid signature under the same key.
    auto s_plus_l = add_le(std::span(good).subspan(32), group_order);
    std::copy(s_plus_l.begin(), s_plus_l.end(), big_s.begin() + 32);

    // R = identity (small order) with S = k * a, k = SHA-512(R || A || M) mod L.
    auto h = sha512(std::span<const std::uint8_t>(keypair.data(), 32));
    std::array<std::uint8_t, 32> a;
    std::copy(h.begin(), h.begin() + 32, a.begin());
    // Clamping as in RFC 8032: clears the three lowest bits and the top bit and sets bit 254.
    // Without it, a would not match the public key in the pair.
    a[0] &= 248;
    a[31] &= 127;
    a[31] |= 64;
    // The challenge hash takes R, A and M in this order; another order would give a different k,
    // and the equation would no longer hold.
    std::vector<std::uint8_t> transcript(identity.begin(), identity.end());
    transcript.insert(transcript.end(), pk.begin(), pk.end());
    transcript.insert(transcript.end(), message.begin(), message.end());
    auto k_wide = sha512(transcript);
    std::array<std::uint8_t, 32> k, a_reduced, s;
    crypto_core_ed25519_scalar_reduce(k.data(), k_wide.data());
    // The reduction reads 64 bytes, so the 32-byte scalar is extended with zeros at its high end,
    // which keeps its little-endian value.
    std::array<std::uint8_t, 64> a_wide{};
    std::copy(a.begin(), a.end(), a_wide.begin());
    crypto_core_ed25519_scalar_reduce(a_reduced.data(), a_wide.data());
    // With R as the identity the equation becomes [S]B = [k]A, and S = k * a solves it because A =
    // [a]B.
    crypto_core_ed25519_scalar_mul(s.data(), k.data(), a_reduced.data());
    std::array<std::uint8_t, 64> small_r{};
    std::copy(identity.begin(), identity.end(), small_r.begin());
    std::copy(s.begin(), s.end(), small_r.begin() + 32);

    // Public key = identity (small order), R = identity, S = 0: holds for every message.
    std::array<std::uint8_t, 64> zero_s{};
    // With the identity as public key, [k]A is the identity whatever k is, and so is [0]B; the
    // message has no influence on the outcome.
    std::copy(identity.begin(), identity.end(), zero_s.begin());

    EXPECT_FALSE(ed25519_verify(pk, message, big_s)) << "S not below L";
    EXPECT_FALSE(ed25519_verify(pk, message, small_r)) << "R of small order";
    EXPECT_FALSE(ed25519_verify(identity, message, zero_s)) << "public key of small order";
    // The crafted values are otherwise sound: a cofactorless check with S reduced accepts them.
    std::array<std::uint8_t, 32> check;
    // The noclamp functions are needed, as clamping would alter s and k. The comparison below
    // leaves out R, which adds nothing as the identity.
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(check.data(), s.data()), 0);
    std::array<std::uint8_t, 32> k_a;
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(k_a.data(), k.data(), pk.data()), 0);
    EXPECT_EQ(check, k_a) << "[S]B = R + [k]A with R = identity";
}

TEST(Ed25519, PointDecoding) {
    struct Case {
        const char* name;
        std::string hex;
        bool decodes;
    };
    // Bytes are little-endian: the low 255 bits are y and the top bit is the sign of x. Where x =
    // 0 the sign bit must be clear, while y = 0 has two nonzero x values and so decodes with
    // either sign. The row for p + 3 would stand for y = 3, which does decode, so its refusal
    // comes from the range of y alone. The identity decodes here, though verification refuses it
    // as a key.
    const Case cases[] = {
        {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
        {"RFC 8032 key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
        {"identity (order 1)", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"identity with sign bit (x = 0)", "0100000000000000000000000000000000000000000000000000000000000080",
         false},
        {"y = -1 (order 2)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"y = -1 with sign bit (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         false},
        {"y = 0 (order 4)", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"y = 0, other x (order 4)", "0000000000000000000000000000000000000000000000000000000000000080", true},
        {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
        {"order 8, other x", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", true},
        {"order 8, second y", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
        {"y = 2 is not on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 3", "0300000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p (non-canonical)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = p + 1 (non-canonical)", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = p + 3 (non-canonical y = 3)", "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         false},
        {"y = 2^255 - 1", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ed25519_point_decodes(hex_array<32>(c.hex)), c.decodes) << c.name;
    }
}

// For canonical encodings with x != 0 (all but a vanishing share of random strings), our decoding
// agrees with libsodium's own point decoder, reached through point addition.
TEST(Ed25519, PointDecodingAgreesWithLibsodiumOnRandomStrings) {
    ASSERT_GE(sodium_init(), 0);
    const auto base = hex_array<32>("5866666666666666666666666666666666666666666666666666666666666666");
    // Of 2000 strings about 1000 should decode, with a standard deviation near 22, so the limits
    // 800 and 1200 below are about nine deviations away.
    int decodable = 0;
    for (int i = 0; i < 2000; ++i) {
        std::array<std::uint8_t, 32> p;
        random_bytes(p);
        std::array<std::uint8_t, 32> sum;
        // The base point is valid, so a failing addition means that p was not accepted as a point.
        bool theirs = crypto_core_ed25519_add(sum.data(), p.data(), base.data()) == 0;
        ASSERT_EQ(ed25519_point_decodes(p), theirs) << hex_encode(p);
        decodable += theirs;
    }
    // About half of all y values have a square root; both answers must occur.
    EXPECT_GT(decodable, 800);
    EXPECT_LT(decodable, 1200);
}

TEST(Random, BytesAndUniformValues) {
    std::array<std::uint8_t, 32> a{}, b{};
    random_bytes(a);
    random_bytes(b);
    // Two equal draws have a chance of 2^-256 here and 2^-64 below, so a match points to a
    // generator that repeats itself.
    EXPECT_NE(a, b);
    EXPECT_NE(random_u64(), random_u64());

    // No value lies below a bound of 0; the result is expected to be 0 all the same.
    EXPECT_EQ(random_below(0), 0u);
    EXPECT_EQ(random_below(1), 0u);
    // The chance that 300 draws miss one of the three values is around 10^-52, so all three must
    // show up.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 300; ++i) {
        std::uint64_t v = random_below(3);
        ASSERT_LT(v, 3u);
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 3u);
    // 2^64 modulo this bound is 2^63 - 1, so almost half of all 64-bit draws lie beyond the
    // largest whole multiple of it. The loop checks the range of the results, not their
    // distribution.
    const std::uint64_t huge = (std::uint64_t(1) << 63) + 1;  // the bound where rejection matters most
    for (int i = 0; i < 100; ++i) ASSERT_LT(random_below(huge), huge);
}

TEST(Random, FirstUseFromManyThreads) {
    // Initialisation happens once, whichever thread comes first.
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> values(8);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Setting the lowest bit makes each stored value nonzero, so a slot still 0 after the
        // joins would show a thread that never wrote it. Each thread writes its own element of a
        // vector that is not resized, so no lock is needed.
        threads.emplace_back([&values, i] { values[i] = random_u64() | 1; });
    }
    for (auto& t : threads) t.join();
    for (auto v : values) EXPECT_NE(v, 0u);
}

TEST(SecureZero, ClearsBytes) {
    std::array<std::uint8_t, 16> secret;
    // Starts from a nonzero pattern, so that a call which clears nothing is noticed.
    secret.fill(0xa5);
    secure_zero(secret);
    for (auto b : secret) EXPECT_EQ(b, 0);
}

}  // namespace

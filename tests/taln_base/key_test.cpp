/*
 * Tests reading, printing, comparing, hashing and signing with Ed25519 keys. Fixed texts in hex,
 * base32 and z-base-32 run through the parsers in tables, and expect_outcome compares a parse
 * result with an Outcome built by ok or err. Generated keys cover round trips, sorting against the
 * hex text, and signatures with one bit flipped. The constants depend on one another: hex_a, b32_a
 * and z32_a spell the same 32 bytes and seed_a is the secret seed behind them, so they can only
 * change together.
 */
#include "taln_base/key.hpp"

#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <sstream>
#include <unordered_set>

namespace {

using support::Error;
using taln_base::KeyParsingError;
using taln_base::PublicKey;
using taln_base::SecretKey;
using taln_base::Signature;
using taln_base::SignatureError;

// Filling the array takes 2 * N digits. EXPECT_TRUE is used because ASSERT_TRUE returns without a
// value and so doesn't compile in a function that returns one; after bad hex the test is marked
// failed but goes on.
template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view hex) {
    std::array<std::uint8_t, N> out{};
    EXPECT_TRUE(support::codec::hex_decode_to(hex, out)) << hex;
    return out;
}

std::span<const std::uint8_t> bytes(std::string_view text) {
    return support::codec::bytes_of(text);
}

std::string upper(std::string s) {
    // std::toupper is undefined for negative values and char may be signed, hence the unsigned
    // char parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// RFC 8032 test keys 1 and 3: the last byte of the first is even, of the second odd, so their base32
// texts end in "A" and "Q" (z-base-32: "y" and "o"). Texts written independently of our codecs.
constexpr std::string_view seed_a = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view hex_a = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// 52 characters of 5 bits hold 260 bits for a key of 256, so the last character carries one key
// bit and four zero bits. Here the last byte 1a has lowest bit 0, giving 00000 or A; in hex_q the
// byte 25 gives 10000, which is 16 or Q.
constexpr std::string_view b32_a = "25NJQAMCWEFLPVKL73J4SZAHHIHOC4XT3KTCGJNPAINGR5YHKENA";
// The 5-bit groups are those of base32 in another alphabet: d7 5a starts with 11010 11101, that is
// 26 and 29, written 25 in base32 and 47 here.
constexpr std::string_view z32_a = "47pjoycnsrfmxikm95jh13y88e8qnhzu5kungjpxyepgt7a8krpy";
constexpr std::string_view hex_q = "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025";
constexpr std::string_view b32_q = "7RI43DTCDCQ2HDNEP3IAEMHQLAEBN3ITXIZQHLC55OIRKSEQQASQ";
constexpr std::string_view z32_q = "9teh5dundno48dprx5eyrc8omyrbp5euze3o8mn77qetk1rooy1o";
// y = 2 has no x on the curve.
constexpr std::string_view hex_not_a_point = "0200000000000000000000000000000000000000000000000000000000000000";
// The byte 02 gives the groups 00000 and 01000, values 0 and 8: AI in base32, ye in z-base-32. The
// text decodes cleanly, so a refusal has to come from the point check.
constexpr std::string_view b32_not_a_point = "AIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view z32_not_a_point = "yeyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy";

// The position must be below text.size(). The length stays the same, so a length check can't be
// what refuses the changed text.
std::string with_char(std::string_view text, std::size_t at, char c) {
    std::string s(text);
    s[at] = c;
    return s;
}

// The expected outcome of a parse: the key's hex, or the error variant.
struct Outcome {
    // A view, so it must point to text that outlives the table, such as a literal or a constant
    // above. When it is empty the parse must fail with the error below; when it is set, that error
    // is not looked at.
    std::optional<std::string_view> hex;
    KeyParsingError error = KeyParsingError::InvalidKeyData;
};
Outcome ok(std::string_view hex) {
    return {hex};
}
Outcome err(KeyParsingError e) {
    return {std::nullopt, e};
}

// A failing ASSERT returns from this helper alone, so the caller's loop still goes on to the next
// case.
void expect_outcome(const support::Expected<PublicKey, Error>& r, const Outcome& want) {
    if (want.hex) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(r->to_string(), *want.hex);
    } else {
        ASSERT_FALSE(r) << r->to_string();
        EXPECT_EQ(r.error().kind<KeyParsingError>(), want.error) << r.error().to_string();
    }
}

// The length in bytes selects the decoder: 64 is read as hex, 52 as base32, and the other lengths
// in the table give InvalidLength. The decoded bytes must then be a point on the curve, or the
// result is InvalidKeyData.
TEST(PublicKeyText, FromStrAcceptsHexAndBase32Only) {
    using E = KeyParsingError;
    const std::string a(hex_a), ba(b32_a);
    struct Case {
        const char* name;
        std::string text;
        Outcome want;
    };
    // Bad characters replace good ones, which keeps the length at 64 or 52. The non-ASCII case has
    // 50 characters plus the two bytes c3 a9, again 52. Ending in B makes the last group 00001:
    // the key bit is right but a spare bit is set, and accepting it would give one key two
    // spellings beyond letter case. The non-canonical y is 2^255 - 19, the field prime, which
    // would reduce to 0.
    const Case cases[] = {
        {"hex", a, ok(hex_a)},
        {"hex upper case", upper(a), err(E::FailedToDecodeHex)},
        {"hex with one upper-case digit", with_char(a, 0, 'D'), err(E::FailedToDecodeHex)},
        {"hex with g", with_char(a, 10, 'g'), err(E::FailedToDecodeHex)},
        {"hex with leading blank", " " + a.substr(1), err(E::FailedToDecodeHex)},
        {"base32 upper case", ba, ok(hex_a)},
        {"base32 lower case", lower(ba), ok(hex_a)},
        {"base32 mixed case", "25nJqAmCwEfLpVkL73j4sZaHhIhOc4xT3kTcGjNpAiNgR5yHkEnA", ok(hex_a)},
        {"base32 ending in Q", std::string(b32_q), ok(hex_q)},
        {"base32 ending in q", with_char(b32_q, 51, 'q'), ok(hex_q)},
        {"base32 ending in B", with_char(ba, 51, 'B'), err(E::FailedToDecodeBase32)},
        {"base32 ending in R", with_char(b32_q, 51, 'R'), err(E::FailedToDecodeBase32)},
        {"base32 with 0", with_char(ba, 5, '0'), err(E::FailedToDecodeBase32)},
        {"base32 with 1", with_char(ba, 5, '1'), err(E::FailedToDecodeBase32)},
        {"base32 with 8", with_char(ba, 5, '8'), err(E::FailedToDecodeBase32)},
        {"base32 with 9", with_char(ba, 5, '9'), err(E::FailedToDecodeBase32)},
        {"base32 with =", with_char(ba, 51, '='), err(E::FailedToDecodeBase32)},
        {"base32 with a non-ASCII letter", ba.substr(0, 50) + "\xc3\xa9", err(E::FailedToDecodeBase32)},
        {"base32 with leading blank", " " + ba.substr(1), err(E::FailedToDecodeBase32)},
        {"base32 padded", ba + "====", err(E::InvalidLength)},
        {"empty", "", err(E::InvalidLength)},
        {"51 characters", ba.substr(0, 51), err(E::InvalidLength)},
        {"53 characters", ba + "A", err(E::InvalidLength)},
        {"63 characters", a.substr(0, 63), err(E::InvalidLength)},
        {"65 characters", a + "0", err(E::InvalidLength)},
        {"hex with trailing newline", a + "\n", err(E::InvalidLength)},
        {"base32 with surrounding blanks", " " + ba + " ", err(E::InvalidLength)},
        {"hex of a non-point", std::string(hex_not_a_point), err(E::InvalidKeyData)},
        {"base32 of a non-point", std::string(b32_not_a_point), err(E::InvalidKeyData)},
        {"non-canonical y", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
         err(E::InvalidKeyData)},
        {"identity, small order",
         "0100000000000000000000000000000000000000000000000000000000000000",
         ok("0100000000000000000000000000000000000000000000000000000000000000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(PublicKey::from_str(c.text), c.want);
    }
}

TEST(PublicKeyText, FromZ32) {
    using E = KeyParsingError;
    const std::string za(z32_a);
    struct Case {
        const char* name;
        std::string text;
        Outcome want;
    };
    // Wrong lengths show up differently than in from_str. 51 characters are no possible base32
    // length and fail to decode; 53 hold 265 bits, decode to 33 bytes and fail as key data, as
    // does the empty text. The alphabet has no 0, 2, l or v, so hex_a is refused for its digits.
    const Case cases[] = {
        {"ending in y", za, ok(hex_a)},
        {"ending in o", std::string(z32_q), ok(hex_q)},
        {"upper case", upper(za), err(E::FailedToDecodeBase32)},
        {"one upper-case letter", with_char(za, 3, 'O'), err(E::FailedToDecodeBase32)},
        {"with 0", with_char(za, 3, '0'), err(E::FailedToDecodeBase32)},
        {"with 2", with_char(za, 3, '2'), err(E::FailedToDecodeBase32)},
        {"with l", with_char(za, 3, 'l'), err(E::FailedToDecodeBase32)},
        {"with v", with_char(za, 3, 'v'), err(E::FailedToDecodeBase32)},
        {"non-zero trailing bits", with_char(za, 51, 'b'), err(E::FailedToDecodeBase32)},
        {"51 characters", za.substr(0, 51), err(E::FailedToDecodeBase32)},
        {"53 characters decode to 33 bytes", za + "y", err(E::InvalidKeyData)},
        {"empty decodes to no bytes", "", err(E::InvalidKeyData)},
        {"hex is not z-base-32", std::string(hex_a), err(E::FailedToDecodeBase32)},
        {"non-point", std::string(z32_not_a_point), err(E::InvalidKeyData)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_outcome(PublicKey::from_z32(c.text), c.want);
    }
}

TEST(PublicKeyText, EveryFormParsesBack) {
    for (int i = 0; i < 50; ++i) {
        PublicKey key = SecretKey::generate().public_key();
        SCOPED_TRACE(key.to_string());
        EXPECT_EQ(*PublicKey::from_str(key.to_string()), key);
        std::string z32 = key.encode_z32();
        // 51 characters would hold 255 bits, one short of a key.
        EXPECT_EQ(z32.size(), 52u);
        EXPECT_EQ(*PublicKey::from_z32(z32), key);
        std::string b32 = support::codec::base32_encode(key.as_bytes());
        EXPECT_EQ(*PublicKey::from_str(b32), key);
        EXPECT_EQ(*PublicKey::from_str(upper(b32)), key);
        EXPECT_EQ(key.short_form().to_string(), key.to_string().substr(0, 10));
    }
    auto a = *PublicKey::from_str(hex_a);
    EXPECT_EQ(a.encode_z32(), z32_a);
    EXPECT_EQ(PublicKey::from_str(hex_q)->encode_z32(), z32_q);
}

TEST(PublicKeyText, DisplayDebugAndShortForms) {
    auto key = *PublicKey::from_str(hex_a);
    EXPECT_EQ(key.to_string(), hex_a);
    EXPECT_EQ(key.debug_string(), "PublicKey(" + std::string(hex_a) + ")");
    EXPECT_EQ(fmt::format("{}", key), hex_a);
    EXPECT_EQ(fmt::format("{:?}", key), key.debug_string());
    EXPECT_EQ(key.short_form().to_string(), "d75a980182");
    EXPECT_EQ(fmt::format("{} {:?}", key.short_form(), key.short_form()), "d75a980182 d75a980182");
    std::ostringstream out;
    out << key << ' ' << key.short_form();
    EXPECT_EQ(out.str(), std::string(hex_a) + " d75a980182");
}

TEST(PublicKeyBytes, FromBytesChecksLengthAndPoint) {
    // The eight points whose order divides 8. They lie on the curve, so from_bytes takes them and
    // prints them back unchanged. The pair ending in 7a and fa, like the one ending in 05 and 85,
    // shares y and differs in the top bit, the sign of x.
    const std::string small_order[] = {
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    };
    for (const auto& hex : small_order) {
        auto key = PublicKey::from_bytes(hex_array<32>(hex));
        ASSERT_TRUE(key) << hex;
        EXPECT_EQ(key->to_string(), hex);
    }
    auto a = hex_array<32>(hex_a);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // A wrong size is InvalidKeyData here, not InvalidLength as in from_str. The 33-byte case
    // begins with a good key, so accepting it would mean the extra byte was ignored. For y = 1 the
    // curve gives x = 0, which has no negative, so the sign bit must be clear.
    const Case refused[] = {
        {"31 bytes", {a.begin(), a.end() - 1}},
        {"33 bytes", [&] {
             std::vector<std::uint8_t> v(a.begin(), a.end());
             v.push_back(0);
             return v;
         }()},
        {"empty", {}},
        {"not a point", *support::codec::hex_decode(hex_not_a_point)},
        {"x = 0 with the sign bit",
         *support::codec::hex_decode("0100000000000000000000000000000000000000000000000000000000000080")},
    };
    for (const auto& c : refused) {
        auto r = PublicKey::from_bytes(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(KeyParsingError::InvalidKeyData)) << c.name;
    }
}

TEST(KeyErrors, TextsAndDebugForms) {
    // Set before the errors below are made: the expected debug texts contain "location: None",
    // which a captured location would change.
    Error::set_location_capture(false);
    struct Case {
        std::string text;
        std::string message;
        std::string variant;
    };
    // The lengths steer the first three: 64 characters go to the hex decoder, 52 to base32, where
    // 1 is no digit, and 3 fit neither. The last text decodes but is no point.
    const Case cases[] = {
        {std::string(64, 'g'), "failed to decode hex string", "FailedToDecodeHex"},
        {std::string(52, '1'), "failed to decode base32 string", "FailedToDecodeBase32"},
        {"abc", "invalid length", "InvalidLength"},
        {std::string(hex_not_a_point), "data is not a valid public key", "InvalidKeyData"},
    };
    for (const auto& c : cases) {
        Error e = PublicKey::from_str(c.text).error();
        EXPECT_EQ(e.to_string(), c.message);
        EXPECT_EQ(fmt::format("{:#}", e), c.message);  // no source
        EXPECT_EQ(e.debug_alt_string(), c.variant + " { meta: Meta { location: None } }");
    }
    auto key = *PublicKey::from_str(hex_a);
    Error sig = key.verify(bytes("m"), Signature(std::array<std::uint8_t, 64>{})).error();
    EXPECT_TRUE(sig.is(SignatureError::Invalid));
    EXPECT_EQ(sig.to_string(), "Invalid signature");
    EXPECT_EQ(sig.debug_alt_string(), "SignatureError { meta: Meta { location: None } }");
}

TEST(KeyJson, WrittenAsHexReadFromAnyKeyText) {
    Error::set_location_capture(false);
    auto key = *PublicKey::from_str(hex_a);
    nlohmann::json j = key;
    EXPECT_EQ(j.dump(), "\"" + std::string(hex_a) + "\"");
    EXPECT_EQ(nlohmann::json({{"id", key}}).dump(), "{\"id\":\"" + std::string(hex_a) + "\"}");

    EXPECT_EQ(*PublicKey::from_json(j), key);
    EXPECT_EQ(*PublicKey::from_json(nlohmann::json(std::string(b32_a))), key);

    struct Case {
        nlohmann::json value;
        std::string message;
    };
    // The JSON type is checked first, so a value that is not a string gets a message naming what
    // was found. Strings go on to the parser and fail with the same messages as from_str.
    const Case refused[] = {
        {nlohmann::json(5), "invalid type: integer `5`, expected a string"},
        {nlohmann::json(-5), "invalid type: integer `-5`, expected a string"},
        {nlohmann::json(1.5), "invalid type: floating point `1.5`, expected a string"},
        {nlohmann::json(true), "invalid type: boolean `true`, expected a string"},
        {nlohmann::json(nullptr), "invalid type: null, expected a string"},
        {nlohmann::json::array({1, 2}), "invalid type: sequence, expected a string"},
        {nlohmann::json::object(), "invalid type: map, expected a string"},
        {nlohmann::json("abc"), "invalid length"},
        {nlohmann::json(upper(std::string(hex_a))), "failed to decode hex string"},
        {nlohmann::json(std::string(hex_not_a_point)), "data is not a valid public key"},
    };
    for (const auto& c : refused) {
        auto r = PublicKey::from_json(c.value);
        ASSERT_FALSE(r) << c.value.dump();
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    EXPECT_TRUE(PublicKey::from_json(nlohmann::json("abc")).error().is(KeyParsingError::InvalidLength));
}

TEST(KeyOrder, ComparedAndHashedByBytes) {
    std::vector<PublicKey> keys;
    for (int i = 0; i < 64; ++i) keys.push_back(SecretKey::generate().public_key());
    std::vector<std::string> texts;
    for (const auto& k : keys) texts.push_back(k.to_string());
    std::sort(keys.begin(), keys.end());
    // The texts all have 64 characters, and 0 to 9 sort before a to f in ASCII, so sorting the
    // texts must give the same order as sorting the keys.
    std::sort(texts.begin(), texts.end());  // hex order is byte order
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i].to_string(), texts[i]);

    std::unordered_set<PublicKey> set(keys.begin(), keys.end());
    EXPECT_EQ(set.size(), keys.size());
    for (const auto& k : keys) EXPECT_EQ(set.count(*PublicKey::from_str(k.to_string())), 1u);
    std::hash<PublicKey> hash;
    EXPECT_EQ(hash(keys[0]), hash(*PublicKey::from_z32(keys[0].encode_z32())));
    // Keys that differ in one byte only land apart.
    auto a = *PublicKey::from_str(hex_a);
    // The last byte goes from 1a to 1b, so a sorts first by that byte alone. The changed text must
    // still be a point, and about half of all y values are not, so another digit may fail to
    // parse.
    auto b = *PublicKey::from_str(with_char(hex_a, 63, 'b'));
    EXPECT_NE(a, b);
    EXPECT_LT(a, b);
    EXPECT_NE(hash(a), hash(b));
}

TEST(SecretKeys, SeedPublicKeyAndSigning) {
    // The 32 bytes are the seed from which the public key is derived, and to_bytes gives them
    // back, so storing them is enough to restore the key.
    SecretKey key = SecretKey::from_bytes(hex_array<32>(seed_a));
    EXPECT_EQ(key.public_key().to_string(), hex_a);
    EXPECT_EQ(support::codec::hex_encode(key.to_bytes()), seed_a);
    // RFC 8032 test 1: the empty message.
    EXPECT_EQ(support::codec::hex_encode(key.sign({}).to_bytes()),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
              "6bd25bf5f0595bbe24655141438e7a100b");

    SecretKey generated = SecretKey::generate();
    SecretKey restored = SecretKey::from_bytes(generated.to_bytes());
    EXPECT_EQ(restored.public_key(), generated.public_key());
    EXPECT_NE(SecretKey::generate().public_key(), generated.public_key());
    SecretKey copy = generated;
    copy = restored;
    EXPECT_EQ(copy.public_key(), generated.public_key());

    auto message = bytes("relay handshake");
    Signature sig = generated.sign(message);
    // Ed25519 derives its nonce from the key and the message, so two objects with the same seed
    // give equal signatures.
    EXPECT_EQ(restored.sign(message), sig);  // deterministic
    EXPECT_TRUE(generated.public_key().verify(message, sig));
    EXPECT_FALSE(key.public_key().verify(message, sig));
}

TEST(SecretKeys, AnyChangedBitFailsVerification) {
    SecretKey key = SecretKey::generate();
    std::vector<std::uint8_t> message(bytes("endpoint record").begin(), bytes("endpoint record").end());
    Signature sig = key.sign(message);
    PublicKey pk = key.public_key();
    // One bit is flipped per round: for bit 9, bit / 8 picks byte 1 and the mask is 1u << 1. The
    // 15 message bytes give 120 rounds, and a fresh copy in each keeps the flips from adding up.
    for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
        auto changed = message;
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        auto r = pk.verify(changed, sig);
        ASSERT_FALSE(r) << "message bit " << bit;
        EXPECT_EQ(r.error().to_string(), "Invalid signature");
    }
    // 512 rounds cover both halves of the signature, R in the first 32 bytes and S in the last 32.
    for (std::size_t bit = 0; bit < Signature::length * 8; ++bit) {
        auto changed = sig.to_bytes();
        changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_FALSE(pk.verify(message, Signature(changed))) << "signature bit " << bit;
    }
}

TEST(SecretKeys, SmallOrderKeyIsAcceptedButNeverVerifies) {
    // With A = identity, R = identity and S = 0 the RFC 8032 equation holds for every message.
    auto identity = *PublicKey::from_str("0100000000000000000000000000000000000000000000000000000000000000");
    std::array<std::uint8_t, 64> sig{};
    // The first half becomes the encoding of the identity while S stays 0. Since the equation
    // holds, verify has to refuse on other grounds, although from_str accepts the key.
    sig[0] = 1;
    EXPECT_TRUE(identity.verify(bytes("anything"), Signature(sig)).error().is(SignatureError::Invalid));
}

TEST(SecretKeys, NeverPrinted) {
    for (const SecretKey& key : {SecretKey::generate(), SecretKey::from_bytes(hex_array<32>(seed_a))}) {
        EXPECT_EQ(key.debug_string(), "SecretKey(..)");
        EXPECT_EQ(fmt::format("{}|{:?}", key, key), "SecretKey(..)|SecretKey(..)");
        std::ostringstream out;
        out << key;
        EXPECT_EQ(out.str(), "SecretKey(..)");
        // GoogleTest prints the operands of a failed comparison this way, so a failing check on a
        // key shows no key bytes either.
        EXPECT_EQ(testing::PrintToString(key), "SecretKey(..)");
    }
}

}  // namespace

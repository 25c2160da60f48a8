/*
 * Turns raw bytes, text and JSON into checked public keys and back, and signs, verifies, prints
 * and hashes with them. The public-key readers end in PublicKey::from_bytes, which tests the size
 * and the curve point; SecretKey::public_key skips that step, since its bytes were derived from a
 * seed. Parsing and verification failures come back as Expected errors. SecretKey keeps seed and
 * public key together in one 64-byte array, which signing uses whole and the destructor wipes.
 */
#include "taln_base/key.hpp"

#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <ostream>

namespace taln_base {

namespace codec = support::codec;
namespace crypto = support::crypto;
using support::Error;
using support::Expected;
using support::unexpected;

// ---- Signature, PublicKeyShort ---------------------------------------------------------------------

Signature Signature::from_bytes(std::span<const std::uint8_t, length> bytes) {
    std::array<std::uint8_t, length> copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return Signature(copy);
}

PublicKeyShort::PublicKeyShort(std::span<const std::uint8_t, 5> bytes) {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

void PublicKeyShort::write(char out[10]) const {
    codec::hex_encode_to(bytes_, out);
}

std::string PublicKeyShort::to_string() const {
    char hex[10];
    write(hex);
    // The buffer has room for the 10 digits and no terminator, so the length must be passed.
    return std::string(hex, 10);
}

// ---- PublicKey -------------------------------------------------------------------------------------

Expected<std::array<std::uint8_t, 32>, Error> decode_key_text(std::string_view text) {
    std::array<std::uint8_t, 32> bytes;
    // The length alone picks the encoding. There is no clash: 64 base32 characters would hold 40
    // bytes, not 32.
    if (text.size() == 64) {
        if (!codec::hex_decode_to(text, bytes, codec::LetterCase::Lower)) {
            return unexpected(Error(KeyParsingError::FailedToDecodeHex));
        }
        return bytes;
    }
    // Any other length is base32, whose letters may come in either case; only 52 characters give 32
    // bytes, so the padded form (56) is a length error, not a character error.
    auto decoded_length = codec::base32_decoded_length(text.size());
    // 52 characters carry 260 bits, which is 32 bytes and 4 spare bits; 56 characters would give
    // 35 bytes and are refused here.
    if (!decoded_length || *decoded_length != bytes.size()) {
        return unexpected(Error(KeyParsingError::InvalidLength));
    }
    if (!codec::base32_decode_to(text, bytes, codec::Base32Alphabet::Rfc4648, codec::LetterCase::Any)) {
        return unexpected(Error(KeyParsingError::FailedToDecodeBase32));
    }
    return bytes;
}

Expected<PublicKey, Error> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
    // The size test must come first: first<length>() on a shorter span is undefined behaviour.
    if (bytes.size() != length || !crypto::ed25519_point_decodes(bytes.first<length>())) {
        return unexpected(Error(KeyParsingError::InvalidKeyData));
    }
    std::array<std::uint8_t, length> copy;
    std::copy(bytes.begin(), bytes.end(), copy.begin());
    return PublicKey(copy);
}

Expected<PublicKey, Error> PublicKey::from_str(std::string_view text) {
    auto bytes = decode_key_text(text);
    if (!bytes) return unexpected(std::move(bytes).error());
    // Text that decodes without error can still fail here with InvalidKeyData, when its 32 bytes
    // are not a curve point.
    return from_bytes(*bytes);
}

Expected<PublicKey, Error> PublicKey::from_z32(std::string_view text) {
    // Every decoding failure, length included, is a base32 error; a wrong decoded size is key data.
    auto bytes = codec::base32_decode(text, codec::Base32Alphabet::Z, codec::LetterCase::Lower);
    if (!bytes) return unexpected(Error(KeyParsingError::FailedToDecodeBase32));
    return from_bytes(*bytes);
}

namespace {

// How the JSON reader names a value of the wrong type.
std::string json_unexpected(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Type::number_integer:
    case Type::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case Type::number_float: return fmt::format("floating point `{}`", value.dump());
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
    // dump() adds the quotes and escapes itself, so the format has none.
    case Type::string: return fmt::format("string {}", value.dump());
    case Type::null:
    case Type::discarded: break;
    }
    return "null";
}

}  // namespace

Expected<PublicKey, Error> PublicKey::from_json(const nlohmann::json& value) {
    if (!value.is_string()) {
        return unexpected(Error(fmt::format("invalid type: {}, expected a string", json_unexpected(value))));
    }
    // get_ref borrows the string without copying it and throws for any other JSON type, so the
    // is_string test has to stay ahead of it.
    return from_str(value.get_ref<const std::string&>());
}

Expected<void, Error> PublicKey::verify(std::span<const std::uint8_t> message, const Signature& signature) const {
    if (!crypto::ed25519_verify(bytes_, message, signature.to_bytes())) {
        return unexpected(Error(SignatureError::Invalid));
    }
    return {};
}

// Fills exactly 64 characters and adds no terminator; callers pass the length along with the
// buffer.
void PublicKey::write_hex(char out[64]) const {
    codec::hex_encode_to(bytes_, out);
}

std::string PublicKey::to_string() const {
    return codec::hex_encode(bytes_);
}

std::string PublicKey::debug_string() const {
    return "PublicKey(" + to_string() + ")";
}

std::string PublicKey::encode_z32() const {
    return codec::base32_encode(bytes_, codec::Base32Alphabet::Z);
}

// nlohmann::json finds this by argument-dependent lookup when a key is assigned to a JSON value;
// PublicKey::from_json reads the string back.
void to_json(nlohmann::json& value, const PublicKey& key) {
    value = key.to_string();
}

// ---- SecretKey -------------------------------------------------------------------------------------

SecretKey SecretKey::from_bytes(std::span<const std::uint8_t, length> seed) {
    // The default constructor leaves keypair_ uninitialised, so both halves must be filled before
    // the key is returned: the seed in bytes 0 to 31, the public key in bytes 32 to 63.
    SecretKey key;
    std::copy(seed.begin(), seed.end(), key.keypair_.begin());
    auto public_key = crypto::ed25519_public_key(seed);
    std::copy(public_key.begin(), public_key.end(), key.keypair_.begin() + length);
    return key;
}

SecretKey SecretKey::generate() {
    std::array<std::uint8_t, length> seed;
    crypto::random_bytes(seed);
    SecretKey key = from_bytes(seed);
    // from_bytes has copied the seed into the key, so this stack copy is wiped and the key holds
    // its own.
    crypto::secure_zero(seed);
    return key;
}

// With the copy operations and destructor declared, the class has no move operations: moving a
// SecretKey copies it, and the source keeps its seed until its own destructor runs.
SecretKey::SecretKey(const SecretKey& other) : keypair_(other.keypair_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    // Replaces all 64 bytes at once, so the old seed is overwritten and the new seed stays paired
    // with its public key.
    keypair_ = other.keypair_;
    return *this;
}

SecretKey::~SecretKey() {
    crypto::secure_zero(keypair_);
}

// The caller owns the returned copy of the seed; the destructor wipes keypair_ and nothing else.
std::array<std::uint8_t, SecretKey::length> SecretKey::to_bytes() const {
    std::array<std::uint8_t, length> seed;
    std::copy(keypair_.begin(), keypair_.begin() + length, seed.begin());
    return seed;
}

PublicKey SecretKey::public_key() const {
    std::array<std::uint8_t, PublicKey::length> bytes;
    std::copy(keypair_.begin() + length, keypair_.end(), bytes.begin());
    // Uses the private constructor, open to SecretKey as a friend, and so skips the curve-point
    // check of from_bytes.
    return PublicKey(bytes);
}

Signature SecretKey::sign(std::span<const std::uint8_t> message) const {
    // Ed25519 hashes the public key into the signature, so the whole pair is passed and nothing
    // has to be derived again.
    return Signature(crypto::ed25519_sign(keypair_, message));
}

// ---- printing --------------------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const PublicKey& key) {
    char hex[64];
    key.write_hex(hex);
    // write() is unformatted output: it takes the explicit length and ignores any width or fill
    // set on the stream.
    return out.write(hex, 64);
}

std::ostream& operator<<(std::ostream& out, const PublicKeyShort& key) {
    char hex[10];
    key.write(hex);
    return out.write(hex, 10);
}

std::ostream& operator<<(std::ostream& out, const SecretKey& key) {
    return out << key.debug_string();
}

}  // namespace taln_base

std::size_t std::hash<taln_base::PublicKey>::operator()(const taln_base::PublicKey& key) const noexcept {
    // Drawn once, at the first hash in the process. Hash values therefore differ between runs and
    // must not be stored or sent.
    static const std::uint64_t seed = support::crypto::random_u64();
    // Each step can be undone (a xor with a right shift, a product with an odd constant), so two
    // different inputs never mix to the same value.
    auto mix = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        return x ^ (x >> 31);
    };
    std::uint64_t h = seed;
    const auto& bytes = key.as_bytes();
    // Reads the 32 bytes as four words, at offsets 0, 8, 16 and 24; the length must stay a
    // multiple of 8 or the last read would run past the end.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        std::uint64_t word;
        // memcpy, because the byte array need not be aligned for a 64-bit read.
        std::memcpy(&word, bytes.data() + i, sizeof word);
        h = mix(h ^ word);
    }
    return static_cast<std::size_t>(h);
}

// Endpoint keys: the Ed25519 public key that is an endpoint's id, the secret key that signs for it,
// signatures, and every text form of an id.
//
// Text forms of a `PublicKey`:
//   to_string()    64 lower-case hex digits, the display form (JSON, records, logs);
//   from_str()     accepts those 64 hex digits (lower case only) or 52 RFC 4648 base32 characters
//                  (any letter case, no padding);
//   encode_z32()   52 z-base-32 characters (DNS labels, record-relay paths), read by from_z32();
//   short_form()   the first 5 bytes as 10 hex digits, for log lines next to other data.
//
// A `PublicKey` always holds bytes that decode to a curve point (small-order points included);
// verification is strict and refuses small-order keys and signatures.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace taln_base {

enum class KeyParsingError { FailedToDecodeHex, FailedToDecodeBase32, InvalidLength, InvalidKeyData };
enum class SignatureError { Invalid };

class Signature {
public:
    static constexpr std::size_t length = 64;

    // Any 64 bytes (R then S); whether they are a valid signature is for `verify` to say.
    explicit Signature(const std::array<std::uint8_t, length>& bytes) : bytes_(bytes) {}
    static Signature from_bytes(std::span<const std::uint8_t, length> bytes);

    const std::array<std::uint8_t, length>& to_bytes() const { return bytes_; }
    std::span<const std::uint8_t, 32> r_bytes() const { return std::span(bytes_).first<32>(); }
    std::span<const std::uint8_t, 32> s_bytes() const { return std::span(bytes_).last<32>(); }

    bool operator==(const Signature&) const = default;

private:
    std::array<std::uint8_t, length> bytes_;
};

// The first 5 bytes of a key; only printed (10 lower-case hex digits, written without allocating).
class PublicKeyShort {
public:
    explicit PublicKeyShort(std::span<const std::uint8_t, 5> bytes);
    const std::array<std::uint8_t, 5>& bytes() const { return bytes_; }
    // Writes the 10 hex digits to `out`.
    void write(char out[10]) const;
    std::string to_string() const;
    bool operator==(const PublicKeyShort&) const = default;

private:
    std::array<std::uint8_t, 5> bytes_;
};

class PublicKey {
public:
    static constexpr std::size_t length = 32;

    // Exactly 32 bytes that decode to a curve point; anything else is `InvalidKeyData`.
    static support::Expected<PublicKey, support::Error> from_bytes(std::span<const std::uint8_t> bytes);
    // 64 lower-case hex digits or 52 base32 characters. Errors: every `KeyParsingError`.
    static support::Expected<PublicKey, support::Error> from_str(std::string_view text);
    // 52 lower-case z-base-32 characters. Errors: `FailedToDecodeBase32`, `InvalidKeyData`.
    static support::Expected<PublicKey, support::Error> from_z32(std::string_view text);
    // The JSON form: a string read with `from_str`. Another JSON type is the reader's invalid-type error
    // ("invalid type: integer `5`, expected a string"); a text that does not parse gives the
    // `KeyParsingError` itself.
    static support::Expected<PublicKey, support::Error> from_json(const nlohmann::json& value);

    const std::array<std::uint8_t, length>& as_bytes() const { return bytes_; }

    // Strict Ed25519 verification; every failure is `SignatureError` "Invalid signature".
    support::Expected<void, support::Error> verify(std::span<const std::uint8_t> message,
                                                   const Signature& signature) const;

    std::string to_string() const;
    // Writes the 64 hex digits to `out`.
    void write_hex(char out[64]) const;
    // "PublicKey(" + the 64 hex digits + ")".
    std::string debug_string() const;
    std::string encode_z32() const;
    PublicKeyShort short_form() const { return PublicKeyShort(std::span(bytes_).first<5>()); }

    auto operator<=>(const PublicKey&) const = default;

private:
    friend class SecretKey;
    explicit PublicKey(const std::array<std::uint8_t, length>& bytes) : bytes_(bytes) {}

    std::array<std::uint8_t, length> bytes_;
};

// The name under which the system uses a public key as an endpoint's identity.
using EndpointId = PublicKey;

// Key-text decoding behind `from_str`: the 32 bytes of a 64-hex-digit or 52-base32-character text,
// without the curve-point check.
support::Expected<std::array<std::uint8_t, 32>, support::Error> decode_key_text(std::string_view text);

// An Ed25519 signing key: the 32-byte seed and the public key derived from it. The seed is wiped when the
// key is destroyed and never printed: every text form is "SecretKey(..)".
class SecretKey {
public:
    static constexpr std::size_t length = 32;

    // A new key from the system's secure random source.
    static SecretKey generate();
    // Every 32-byte seed is a valid key.
    static SecretKey from_bytes(std::span<const std::uint8_t, length> seed);

    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    // The seed (what the daemon stores).
    std::array<std::uint8_t, length> to_bytes() const;
    PublicKey public_key() const;
    // Deterministic RFC 8032 signature.
    Signature sign(std::span<const std::uint8_t> message) const;

    std::string debug_string() const { return "SecretKey(..)"; }

private:
    SecretKey() = default;
    // The seed followed by the public key.
    std::array<std::uint8_t, 64> keypair_;
};

// JSON form of a key: a string with its 64 hex digits.
void to_json(nlohmann::json& value, const PublicKey& key);

std::ostream& operator<<(std::ostream& out, const PublicKey& key);
std::ostream& operator<<(std::ostream& out, const PublicKeyShort& key);
std::ostream& operator<<(std::ostream& out, const SecretKey& key);

}  // namespace taln_base

template <>
struct support::ErrorCatalog<taln_base::KeyParsingError> {
    static constexpr std::string_view type_name = "KeyParsingError";
    static constexpr ErrorVariant variants[] = {
        {"FailedToDecodeHex", "failed to decode hex string"},
        {"FailedToDecodeBase32", "failed to decode base32 string"},
        {"InvalidLength", "invalid length"},
        {"InvalidKeyData", "data is not a valid public key"},
    };
};

template <>
struct support::ErrorCatalog<taln_base::SignatureError> {
    static constexpr std::string_view type_name = "SignatureError";
    static constexpr ErrorVariant variants[] = {{"", "Invalid signature"}};
};

template <>
struct std::hash<taln_base::PublicKey> {
    // Keyed with a per-process random seed, so peers cannot choose ids that collide in hash tables.
    std::size_t operator()(const taln_base::PublicKey& key) const noexcept;
};

// "{}" is the 64 hex digits, "{:?}" the debug form "PublicKey(…)".
template <>
struct fmt::formatter<taln_base::PublicKey> {
    bool debug = false;
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }
    template <class Ctx>
    auto format(const taln_base::PublicKey& key, Ctx& ctx) const {
        char hex[64];
        key.write_hex(hex);
        if (debug) return fmt::format_to(ctx.out(), "PublicKey({})", std::string_view(hex, 64));
        return fmt::format_to(ctx.out(), "{}", std::string_view(hex, 64));
    }
};

// "{}" and "{:?}" both print the 10 hex digits.
template <>
struct fmt::formatter<taln_base::PublicKeyShort> {
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <class Ctx>
    auto format(const taln_base::PublicKeyShort& key, Ctx& ctx) const {
        char hex[10];
        key.write(hex);
        return fmt::format_to(ctx.out(), "{}", std::string_view(hex, 10));
    }
};

// Never the secret: "{}" and "{:?}" both print "SecretKey(..)".
template <>
struct fmt::formatter<taln_base::SecretKey> {
    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '?') ++it;
        return it;
    }
    template <class Ctx>
    auto format(const taln_base::SecretKey&, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "SecretKey(..)");
    }
};

// Cryptographic primitives: BLAKE3 (our own, portable), and thin wrappers over libsodium for Ed25519,
// SHA-2 and the system's random source. libsodium stays out of this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace support::crypto {

// ---- BLAKE3 ----------------------------------------------------------------------------------------

inline constexpr std::size_t blake3_out_len = 32;
inline constexpr std::size_t blake3_key_len = 32;

using Blake3Digest = std::array<std::uint8_t, blake3_out_len>;
using Blake3Key = std::array<std::uint8_t, blake3_key_len>;

// Incremental BLAKE3 in its three modes. `finalize` does not change the state: more input may follow
// and any number of outputs may be read. Output of any length is the extendable output; `finalize_seek`
// reads it from a byte offset.
class Blake3Hasher {
public:
    // Plain hashing.
    Blake3Hasher();
    static Blake3Hasher keyed(std::span<const std::uint8_t, blake3_key_len> key);
    // Key derivation: the context names the purpose (a fixed, application-specific text); the key
    // material is then given through `update`.
    static Blake3Hasher derive_key(std::string_view context);

    Blake3Hasher& update(std::span<const std::uint8_t> input);
    Blake3Hasher& update(std::string_view input);

    Blake3Digest finalize() const;
    void finalize(std::span<std::uint8_t> out) const;
    void finalize_seek(std::uint64_t offset, std::span<std::uint8_t> out) const;

    // Back to the state right after construction, with the same key and mode.
    void reset();

private:
    static constexpr std::size_t block_len = 64;
    static constexpr std::size_t max_depth = 54;  // 2^54 chunks of 1 KiB cover 2^64 bytes

    Blake3Hasher(const std::uint32_t key[8], std::uint32_t flags);
    void push_chunk_cv(const std::uint32_t cv[8]);
    void end_chunk();

    std::uint32_t key_[8];
    std::uint32_t flags_;
    // The chunk being filled.
    std::uint32_t chunk_cv_[8];
    std::uint64_t chunk_counter_ = 0;
    std::uint8_t block_[block_len];
    std::uint8_t block_fill_ = 0;
    std::uint8_t blocks_compressed_ = 0;
    // Chaining values of completed subtrees, merged lazily so the last chunk can become the root.
    std::uint8_t stack_len_ = 0;
    std::uint32_t stack_[max_depth][8];
};

Blake3Digest blake3(std::span<const std::uint8_t> input);
Blake3Digest blake3(std::string_view input);
Blake3Digest blake3_keyed(std::span<const std::uint8_t, blake3_key_len> key, std::span<const std::uint8_t> input);
// Derives a 32-byte key from key material under a context text.
Blake3Digest blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// ---- SHA-2 -----------------------------------------------------------------------------------------

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> input);
std::array<std::uint8_t, 32> sha256(std::string_view input);
std::array<std::uint8_t, 64> sha512(std::span<const std::uint8_t> input);
std::array<std::uint8_t, 64> sha512(std::string_view input);

// ---- Ed25519 (RFC 8032) ----------------------------------------------------------------------------

inline constexpr std::size_t ed25519_seed_len = 32;
inline constexpr std::size_t ed25519_public_key_len = 32;
// The signing form of a key: the 32-byte seed followed by its 32-byte public key.
inline constexpr std::size_t ed25519_keypair_len = 64;
inline constexpr std::size_t ed25519_signature_len = 64;

// Derives the public key of a seed (SHA-512 of the seed, clamped, times the base point).
std::array<std::uint8_t, ed25519_public_key_len> ed25519_public_key(
    std::span<const std::uint8_t, ed25519_seed_len> seed);

// Deterministic signature. `keypair` must hold a seed and the public key derived from it.
std::array<std::uint8_t, ed25519_signature_len> ed25519_sign(
    std::span<const std::uint8_t, ed25519_keypair_len> keypair, std::span<const std::uint8_t> message);

// Strict verification: besides the RFC 8032 equation it refuses S not below the group order, an R of
// small order and a public key of small order.
bool ed25519_verify(std::span<const std::uint8_t, ed25519_public_key_len> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, ed25519_signature_len> signature);

// Whether 32 bytes decode to a point of the curve under the RFC 8032 rules (section 5.1.3): the y
// coordinate is below p, x is recovered from y, and an x of zero must come with a clear sign bit.
// Points of small order pass; this is only the decoding check.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> encoded);

// ---- randomness and secret hygiene -----------------------------------------------------------------

// Fills `out` from the operating system's cryptographically secure random source.
void random_bytes(std::span<std::uint8_t> out);
std::uint64_t random_u64();
// Uniform in [0, bound) without modulo bias; bound 0 gives 0.
std::uint64_t random_below(std::uint64_t bound);

// Overwrites memory with zeros in a way the compiler does not drop.
void secure_zero(std::span<std::uint8_t> bytes);

}  // namespace support::crypto

// Keys the endpoint hands to the transport, and the transport's source of randomness.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/expected.hpp"

namespace quic::crypto {

struct CryptoError {};

// Keyed MAC of the endpoint; the stateless-reset token of a CID is the first 16 bytes of sign(cid).
class HmacKey {
public:
    virtual ~HmacKey() = default;
    virtual void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const = 0;
    virtual std::size_t signature_len() const = 0;
    virtual support::Expected<void, CryptoError> verify(std::span<const std::uint8_t> data,
                                                        std::span<const std::uint8_t> signature) const = 0;
};

constexpr std::size_t token_nonce_len = 12;

// Seals and opens address-validation tokens under a 12-byte nonce.
class TokenKey {
public:
    virtual ~TokenKey() = default;
    // Replaces the buffer's content by its sealed form.
    virtual support::Expected<void, CryptoError> seal(std::span<const std::uint8_t, token_nonce_len> nonce,
                                                      std::vector<std::uint8_t>& buffer) const = 0;
    // Decrypts in place; the plaintext is a prefix of `buffer`.
    virtual support::Expected<std::span<std::uint8_t>, CryptoError> open(
        std::span<const std::uint8_t, token_nonce_len> nonce, std::span<std::uint8_t> buffer) const = 0;
};

// Every random byte the core needs (CIDs, reset tokens for tests, PATH_CHALLENGE data). Simulations
// install a seeded source so runs repeat.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's generator.
class SystemRandom final : public RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override;
};

}  // namespace quic::crypto

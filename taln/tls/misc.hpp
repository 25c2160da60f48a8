// The two keys an endpoint hands to its QUIC transport: the HMAC key behind stateless-reset tokens
// (keyed BLAKE3) and the key that seals address-validation tokens (one TLS 1.3 record, RFC 8446 §5.2).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/crypto/keys.hpp"
#include "quic/crypto/packet_key.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/tls/provider.hpp"

namespace taln::tls {

inline constexpr std::size_t hmac_key_len = 32;
inline constexpr std::size_t hmac_tag_len = 32;

class Blake3HmacKey final : public quic::crypto::HmacKey {
public:
    explicit Blake3HmacKey(const std::array<std::uint8_t, hmac_key_len>& key) : key_(key) {}
    ~Blake3HmacKey() override;
    // A key from the system's secure random source.
    static std::shared_ptr<Blake3HmacKey> generate();

    // The keyed BLAKE3 hash of `data`. `out` is meant to be exactly `signature_len()` bytes; other
    // sizes get that many bytes of the hash's extendable output.
    void sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const override;
    std::size_t signature_len() const override { return hmac_tag_len; }
    // A 32-byte tag equal (in constant time) to the keyed hash; anything else fails.
    support::Expected<void, quic::crypto::CryptoError> verify(
        std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature) const override;

private:
    std::array<std::uint8_t, hmac_key_len> key_;
};

inline constexpr std::size_t token_key_len = 32;
// What sealing adds: the content-type byte and the AEAD tag.
inline constexpr std::size_t token_overhead = 1 + quic::crypto::aead_tag_len;

// Seals a token as the protected body of one TLS 1.3 application-data record with sequence number 0,
// so the AEAD nonce is the given nonce itself:
//   plaintext = data ‖ 0x17, associated data = 17 03 03 ‖ u16 length of the body,
//   body = ciphertext ‖ 16-byte tag (data length + 17 bytes); the record header is not kept.
// Opening checks the tag, strips trailing zero padding and the content-type byte (whose value is not
// checked) and leaves the plaintext at the start of the buffer.
class TlsTokenKey final : public quic::crypto::TokenKey {
public:
    // AES-128-GCM, whose key is 16 bytes, uses the first half of the 32 key bytes.
    TlsTokenKey(quic::crypto::Aead aead, const std::array<std::uint8_t, token_key_len>& key)
        : aead_(aead), key_(key) {}
    ~TlsTokenKey() override;
    // The AEAD of the provider's first TLS 1.3 suite and 32 random bytes. A provider without a TLS 1.3
    // suite gives `BindError::InvalidCryptoProvider`.
    static support::Expected<std::shared_ptr<TlsTokenKey>, support::Error> generate(
        const CryptoProvider& provider);

    quic::crypto::Aead aead() const { return aead_; }

    support::Expected<void, quic::crypto::CryptoError> seal(
        std::span<const std::uint8_t, quic::crypto::token_nonce_len> nonce,
        std::vector<std::uint8_t>& buffer) const override;
    support::Expected<std::span<std::uint8_t>, quic::crypto::CryptoError> open(
        std::span<const std::uint8_t, quic::crypto::token_nonce_len> nonce,
        std::span<std::uint8_t> buffer) const override;

private:
    quic::crypto::Aead aead_;
    std::array<std::uint8_t, token_key_len> key_;
};

}  // namespace taln::tls

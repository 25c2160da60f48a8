/*
 * Computes and checks keyed BLAKE3 tags, and seals and opens tokens through OpenSSL's EVP
 * interface. Sealing and opening both run `aead_in_place` on the caller's buffer, with
 * `record_header` deriving the associated data from the body length. Both sides must therefore see
 * the same length and nonce, or the tag does not match. A failed AEAD run wipes the buffer, and
 * both key classes wipe their key bytes on destruction.
 */
#include "taln/tls/misc.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "support/crypto/crypto.hpp"
#include "taln/errors.hpp"

namespace taln::tls {

using quic::crypto::CryptoError;
using support::unexpected;

// ---- Blake3HmacKey ---------------------------------------------------------------------------------

Blake3HmacKey::~Blake3HmacKey() { support::crypto::secure_zero(key_); }

std::shared_ptr<Blake3HmacKey> Blake3HmacKey::generate() {
    std::array<std::uint8_t, hmac_key_len> key{};
    support::crypto::random_bytes(key);
    // The object keeps its own copy of the bytes, so the local array is wiped afterwards;
    // otherwise the key would stay on the stack.
    auto out = std::make_shared<Blake3HmacKey>(key);
    support::crypto::secure_zero(key);
    return out;
}

void Blake3HmacKey::sign(std::span<const std::uint8_t> data, std::span<std::uint8_t> out) const {
    support::crypto::Blake3Hasher::keyed(key_).update(data).finalize(out);
}

support::Expected<void, CryptoError> Blake3HmacKey::verify(std::span<const std::uint8_t> data,
                                                           std::span<const std::uint8_t> signature) const {
    // The length must be settled first, because the comparison below reads exactly 32 bytes of the
    // signature whatever its size.
    if (signature.size() != hmac_tag_len) return unexpected(CryptoError{});
    const auto expected = support::crypto::blake3_keyed(key_, data);
    if (CRYPTO_memcmp(expected.data(), signature.data(), hmac_tag_len) != 0) return unexpected(CryptoError{});
    return {};
}

// ---- TlsTokenKey -----------------------------------------------------------------------------------

namespace {

constexpr std::uint8_t application_data = 0x17;
constexpr std::size_t max_record_body = 0xffff;  // the length field of the associated data is 16 bits
constexpr std::size_t tag_len = quic::crypto::aead_tag_len;

const EVP_CIPHER* cipher_of(quic::crypto::Aead aead) {
    switch (aead) {
    case quic::crypto::Aead::aes_128_gcm: return EVP_aes_128_gcm();
    case quic::crypto::Aead::aes_256_gcm: return EVP_aes_256_gcm();
    case quic::crypto::Aead::chacha20_poly1305: return EVP_chacha20_poly1305();
    }
    // Reached only for a value outside the three cases; setting up a fresh context with a null
    // cipher fails, so `aead_in_place` returns false.
    return nullptr;
}

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The record header that is the associated data of a body of `body_len` bytes.
std::array<std::uint8_t, 5> record_header(std::size_t body_len) {
    // The length goes high byte first: a 300-byte token has a body of 300 + 17 = 317 = 0x013d
    // bytes, so its header ends in 01 3d.
    return {application_data, 0x03, 0x03, static_cast<std::uint8_t>(body_len >> 8),
            static_cast<std::uint8_t>(body_len)};
}

// Encrypts (or decrypts) `data` in place; sealing writes the tag, opening checks it.
bool aead_in_place(bool seal, quic::crypto::Aead aead, std::span<const std::uint8_t> key,
                   std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                   std::span<std::uint8_t> data, std::uint8_t* tag) {
    Ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return false;
    int len = 0;
    const int enc = seal ? 1 : 0;
    // The cipher comes first, then the nonce length, then key and nonce, since the context must
    // know how many nonce bytes to read. The null output in the last call marks its input as
    // associated data.
    if (EVP_CipherInit_ex(ctx.get(), cipher_of(aead), nullptr, nullptr, nullptr, enc) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data(), enc) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return false;
    }
    if (!data.empty() &&
        EVP_CipherUpdate(ctx.get(), data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) {
        return false;
    }
    // The expected tag must be set before the final call, which does the comparison.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), tag) != 1) {
        return false;
    }
    std::uint8_t final_block[16];
    // These AEADs write no bytes here, so `final_block` only fills the parameter. When opening, a
    // wrong tag shows up at this call, after `data` has been decrypted, which is why `open` has to
    // wipe it.
    if (EVP_CipherFinal_ex(ctx.get(), final_block, &len) != 1) return false;
    if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len), tag) != 1) {
        return false;
    }
    return true;
}

}  // namespace

TlsTokenKey::~TlsTokenKey() { support::crypto::secure_zero(key_); }

support::Expected<std::shared_ptr<TlsTokenKey>, support::Error> TlsTokenKey::generate(
    const CryptoProvider& provider) {
    const auto aead = provider.first_tls13_aead();
    if (!aead) return unexpected(support::Error(BindError::InvalidCryptoProvider));
    std::array<std::uint8_t, token_key_len> key{};
    support::crypto::random_bytes(key);
    auto out = std::make_shared<TlsTokenKey>(*aead, key);
    support::crypto::secure_zero(key);
    return out;
}

support::Expected<void, CryptoError> TlsTokenKey::seal(
    std::span<const std::uint8_t, quic::crypto::token_nonce_len> nonce,
    std::vector<std::uint8_t>& buffer) const {
    // At most 65535 - 17 = 65518 bytes of data fit. This refusal leaves the buffer as it was,
    // unlike an AEAD failure, which empties it.
    if (buffer.size() + token_overhead > max_record_body) return unexpected(CryptoError{});
    buffer.push_back(application_data);
    const std::size_t plaintext_len = buffer.size();
    buffer.resize(plaintext_len + tag_len);
    // Built after the resize, because it must carry the final length, tag included.
    const auto aad = record_header(buffer.size());
    const std::span<const std::uint8_t> key(key_.data(), quic::crypto::key_len(aead_));
    if (!aead_in_place(true, aead_, key, nonce, aad, std::span(buffer).first(plaintext_len),
                       buffer.data() + plaintext_len)) {
        support::crypto::secure_zero(buffer);
        buffer.clear();
        return unexpected(CryptoError{});
    }
    return {};
}

support::Expected<std::span<std::uint8_t>, CryptoError> TlsTokenKey::open(
    std::span<const std::uint8_t, quic::crypto::token_nonce_len> nonce,
    std::span<std::uint8_t> buffer) const {
    if (buffer.size() < tag_len || buffer.size() > max_record_body) return unexpected(CryptoError{});
    const auto aad = record_header(buffer.size());
    const std::span<const std::uint8_t> key(key_.data(), quic::crypto::key_len(aead_));
    auto ciphertext = buffer.first(buffer.size() - tag_len);
    if (!aead_in_place(false, aead_, key, nonce, aad, ciphertext, buffer.data() + ciphertext.size())) {
        // Never leave unauthenticated plaintext behind.
        support::crypto::secure_zero(buffer);
        return unexpected(CryptoError{});
    }
    // Padding zeros, then the content type.
    std::size_t end = ciphertext.size();
    while (end > 0 && ciphertext[end - 1] == 0) --end;
    // An empty or all-zero plaintext has no content-type byte and is refused even though its tag
    // was right.
    if (end == 0) return unexpected(CryptoError{});
    // The result is a view into the caller's buffer. A plaintext of 61 00 17 00 00 stops at end =
    // 3 and gives 61 00: zeros before the content type belong to the token and stay.
    return ciphertext.first(end - 1);
}

}  // namespace taln::tls

/*
 * Keys GnuTLS and OpenSSL ciphers for QUIC packets, then seals, opens and masks those packets in
 * place. The two factories check the lengths, key a handle or context once and give it to a class
 * behind the PacketKey or HeaderKey interface. A sender seals the payload first and calls
 * protect_header afterwards, because the mask is computed from ciphertext. A receiver goes the
 * other way: unprotect_header reveals the packet number that open needs for its nonce.
 */
#include "quic/crypto/packet_key.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <openssl/evp.h>

#include <bit>
#include <cstring>

namespace quic::crypto {

namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

gnutls_cipher_algorithm_t aead_algorithm(Aead a) {
    switch (a) {
        case Aead::aes_128_gcm:
            return GNUTLS_CIPHER_AES_128_GCM;
        case Aead::aes_256_gcm:
            return GNUTLS_CIPHER_AES_256_GCM;
        case Aead::chacha20_poly1305:
            return GNUTLS_CIPHER_CHACHA20_POLY1305;
    }
    // Reached only for a value outside the enum. GnuTLS then refuses the algorithm and
    // make_packet_key returns nullptr.
    return GNUTLS_CIPHER_UNKNOWN;
}

// GnuTLS's AEAD handle, keyed once: a packet costs one call with its nonce. (OpenSSL 3.0 looks up the
// IV length and the tag by parameter name on every packet, about a third of sealing a full one.)
class GnutlsPacketKey final : public PacketKey {
public:
    // Takes ownership of `h`, which the destructor releases. The copy reads aead_iv_len bytes
    // whatever the span's size, so make_packet_key checks the length first.
    GnutlsPacketKey(gnutls_aead_cipher_hd_t h, std::span<const std::uint8_t> iv, Direction dir)
        : h_(h), dir_(dir) {
        std::memcpy(iv_, iv.data(), aead_iv_len);
    }
    ~GnutlsPacketKey() override { gnutls_aead_cipher_deinit(h_); }
    // A copy would release the same handle twice.
    GnutlsPacketKey(const GnutlsPacketKey&) = delete;
    GnutlsPacketKey& operator=(const GnutlsPacketKey&) = delete;

    bool seal(std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
              std::span<std::uint8_t> payload, std::uint8_t* tag) override {
        // A key is tied to the direction it was made for, and the wrong call fails before it
        // touches the buffer.
        if (dir_ != Direction::seal) return false;
        std::uint8_t nonce[aead_iv_len];
        compute_nonce(iv_, path_id, pn, nonce);
        if (tag == payload.data() + payload.size()) {
            // The tag follows the payload, where the one-shot call writes it. It costs less per packet
            // than the vector call, whose per-block iteration was a good part of GnuTLS's time.
            std::size_t sealed = payload.size() + aead_tag_len;
            // `sealed` goes in as the room for output and comes back as the bytes written: a
            // 1200-byte payload must give exactly 1216.
            return gnutls_aead_cipher_encrypt(h_, nonce, aead_iv_len, header.data(), header.size(), aead_tag_len,
                                              payload.data(), payload.size(), payload.data(), &sealed) == 0 &&
                   sealed == payload.size() + aead_tag_len;
        }
        // Used when the tag lives apart from the payload, as for the Retry tag. The casts only
        // satisfy giovec_t's non-const pointer; the header is authenticated, not written.
        const giovec_t auth{const_cast<std::uint8_t*>(header.data()), header.size()};
        const giovec_t data{payload.data(), payload.size()};
        std::size_t tag_size = aead_tag_len;
        // An empty payload is passed as zero vectors, so the call authenticates the header and
        // produces a tag alone.
        return gnutls_aead_cipher_encryptv2(h_, nonce, aead_iv_len, &auth, 1, &data, payload.empty() ? 0 : 1, tag,
                                            &tag_size) == 0 &&
               tag_size == aead_tag_len;
    }

    bool open(std::uint32_t path_id, std::uint64_t pn, std::span<const std::uint8_t> header,
              std::span<std::uint8_t> ciphertext) override {
        // The length test must come before the subtraction below: 10 bytes minus a 16-byte tag
        // would wrap to a huge size.
        if (dir_ != Direction::open || ciphertext.size() < aead_tag_len) return false;
        const std::size_t n = ciphertext.size() - aead_tag_len;
        std::uint8_t nonce[aead_iv_len];
        compute_nonce(iv_, path_id, pn, nonce);
        // One call over the contiguous ciphertext and tag, as in `seal`.
        std::size_t opened = n;
        // The plaintext replaces the first `n` bytes, and the last 16 are no part of it. After a
        // false return the buffer must not be read as plaintext.
        return gnutls_aead_cipher_decrypt(h_, nonce, aead_iv_len, header.data(), header.size(), aead_tag_len,
                                          ciphertext.data(), ciphertext.size(), ciphertext.data(), &opened) == 0 &&
               opened == n;
    }

private:
    gnutls_aead_cipher_hd_t h_;
    std::uint8_t iv_[aead_iv_len];
    Direction dir_;
};

class AesHeaderKey final : public HeaderKey {
public:
    explicit AesHeaderKey(CtxPtr ctx) : ctx_(std::move(ctx)) {}
    bool mask(const std::uint8_t* sample, std::uint8_t* out) override {
        // EVP_EncryptUpdate may write up to one block more than its input, hence 32 bytes for a
        // 16-byte sample. A whole ECB block leaves nothing buffered, so the context serves the
        // next sample without being set up again.
        std::uint8_t block[32];
        int len = 0;
        if (EVP_EncryptUpdate(ctx_.get(), block, &len, sample, static_cast<int>(hp_sample_len)) != 1 ||
            len != 16)
            return false;
        // One byte masks the first header byte and four cover the longest packet number.
        std::memcpy(out, block, 5);
        return true;
    }

private:
    CtxPtr ctx_;
};

class ChachaHeaderKey final : public HeaderKey {
public:
    explicit ChachaHeaderKey(CtxPtr ctx) : ctx_(std::move(ctx)) {}
    bool mask(const std::uint8_t* sample, std::uint8_t* out) override {
        // OpenSSL's ChaCha20 IV is the 32-bit little-endian counter followed by the 96-bit nonce, which is
        // exactly how RFC 9001 §5.4.4 splits the sample.
        static constexpr std::uint8_t zeros[5] = {};
        int len = 0;
        // The null cipher and key keep those set by make_header_key. Only the counter and nonce
        // change, which restarts the keystream for this sample.
        if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, sample) != 1) return false;
        // Encrypting zeros gives the bare keystream, and its first five bytes are the mask.
        return EVP_EncryptUpdate(ctx_.get(), out, &len, zeros, 5) == 1 && len == 5;
    }

private:
    CtxPtr ctx_;
};

}  // namespace

void compute_nonce(std::span<const std::uint8_t> iv, std::uint32_t path_id, std::uint64_t pn,
                   std::uint8_t* out) {
    // Word-wise: this runs for every packet sealed or opened. Both numbers are big-endian in the nonce.
    std::uint32_t head;
    // `head` covers nonce bytes 0 to 3 and `tail` bytes 4 to 11. `iv` and `out` therefore both
    // need 12 bytes; memcpy lets them have any alignment.
    std::uint64_t tail;
    std::memcpy(&head, iv.data(), sizeof head);
    std::memcpy(&tail, iv.data() + sizeof head, sizeof tail);
    if constexpr (std::endian::native == std::endian::little) {
        // The IV words are loaded in memory order, so the numbers are swapped to match. Path 1
        // becomes 0x01000000, stored as 00 00 00 01, and changes only nonce byte 3.
        head ^= __builtin_bswap32(path_id);
        tail ^= __builtin_bswap64(pn);
    } else {
        head ^= path_id;
        tail ^= pn;
    }
    std::memcpy(out, &head, sizeof head);
    std::memcpy(out + sizeof head, &tail, sizeof tail);
}

std::unique_ptr<PacketKey> make_packet_key(Aead a, std::span<const std::uint8_t> key,
                                           std::span<const std::uint8_t> iv, Direction dir) {
    // GnutlsPacketKey relies on this check, since it copies the IV without looking at its size.
    if (key.size() != key_len(a) || iv.size() != aead_iv_len) return nullptr;
    const gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    gnutls_aead_cipher_hd_t h = nullptr;
    if (gnutls_aead_cipher_init(&h, aead_algorithm(a), &k) != 0) return nullptr;
    return std::make_unique<GnutlsPacketKey>(h, iv, dir);
}

std::unique_ptr<HeaderKey> make_header_key(Aead a, std::span<const std::uint8_t> hp) {
    // The header key is as long as the AEAD key: 16 bytes for AES-128-GCM, 32 for the other two.
    if (hp.size() != key_len(a)) return nullptr;
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return nullptr;
    if (a == Aead::chacha20_poly1305) {
        // A placeholder: ChachaHeaderKey::mask sets the IV from the sample before each use.
        static constexpr std::uint8_t zero_iv[16] = {};
        if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, hp.data(), zero_iv) != 1) return nullptr;
        return std::make_unique<ChachaHeaderKey>(std::move(ctx));
    }
    // ChaCha20 has already returned, so what is not AES-128 here is AES-256.
    const EVP_CIPHER* ecb = a == Aead::aes_128_gcm ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
    if (EVP_EncryptInit_ex(ctx.get(), ecb, nullptr, hp.data(), nullptr) != 1) return nullptr;
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    return std::make_unique<AesHeaderKey>(std::move(ctx));
}

bool protect_header(HeaderKey& hp, std::span<std::uint8_t> packet, std::size_t pn_offset,
                    std::size_t pn_len) {
    // The sample starts 4 bytes after pn_offset even for a shorter packet number, because the
    // receiver must find it before it knows the length. With pn_offset 18 it is bytes 22 to 37, so
    // the packet needs at least 38 bytes.
    if (packet.size() < pn_offset + 4 + hp_sample_len || pn_len < 1 || pn_len > 4) return false;
    std::uint8_t mask[5];
    if (!hp.mask(packet.data() + pn_offset + 4, mask)) return false;
    // A long header (top bit set) hides four low bits, a short one five. The top bit itself is
    // never masked, so both ends choose the same pattern.
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
    return true;
}

bool unprotect_header(HeaderKey& hp, std::span<std::uint8_t> packet, std::size_t pn_offset,
                      std::size_t& pn_len) {
    // On a false return neither the packet nor pn_len has been changed.
    if (packet.size() < pn_offset + 4 + hp_sample_len) return false;
    std::uint8_t mask[5];
    if (!hp.mask(packet.data() + pn_offset + 4, mask)) return false;
    packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
    // The length is readable only after the first byte is unmasked: low bits 01 mean a 2-byte
    // packet number, so mask[1] and mask[2] are used below.
    pn_len = (packet[0] & 0x03) + 1;
    for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
    return true;
}

}  // namespace quic::crypto

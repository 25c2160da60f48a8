/*
 * Holds secrets in fixed buffers that are wiped, and derives keys with HKDF. Both public functions
 * check sizes first, then pass through derive, which makes one OpenSSL context per call and shares
 * a single fetched algorithm. hkdf_expand_label also serialises the label structure that derive
 * receives as info.
 */
#include "quic/crypto/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <cstring>

namespace quic::crypto {

// Input beyond 48 bytes is cut off, not rejected.
Secret::Secret(std::span<const std::uint8_t> b) : len_(std::min(b.size(), max_secret_len)) {
    if (len_) std::memcpy(bytes_.data(), b.data(), len_);
}

Secret& Secret::operator=(const Secret& o) {
    if (this != &o) {
        // Wiping the whole buffer first keeps the tail of a longer old secret from surviving a
        // shorter new one. The self-assignment test matters because this would erase the source.
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
        len_ = o.len_;
        if (len_) std::memcpy(bytes_.data(), o.bytes_.data(), len_);
    }
    return *this;
}

Secret::~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// Sets the length without clearing the bytes, so the caller must fill the span. A request for 64
// yields a span of 48.
std::span<std::uint8_t> Secret::writable(std::size_t len) {
    len_ = std::min(len, max_secret_len);
    return {bytes_.data(), len_};
}

namespace {

// Fetched once: the lookup walks the provider tables and is far dearer than a derivation.
EVP_KDF* hkdf_algorithm() {
    static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    return kdf;
}

bool derive(Hash h, int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
            std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    EVP_KDF* kdf = hkdf_algorithm();
    if (!kdf) return false;
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    if (!ctx) return false;
    // Either name takes 7 bytes with its terminator.
    char digest[8];
    std::strcpy(digest, h == Hash::sha256 ? "SHA256" : "SHA384");
    // Room for mode, digest, key, salt, info and the end marker. The entries point at the caller's
    // data and at the locals mode and digest, which must live until EVP_KDF_derive returns.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()),
                                                    key.size());
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                        const_cast<std::uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                        const_cast<std::uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

}  // namespace

bool hkdf_extract(Hash h, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<std::uint8_t> out) {
    // Extract yields exactly one hash output: 32 bytes for SHA-256, 48 for SHA-384.
    if (out.size() != hash_len(h)) return false;
    return derive(h, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, out);
}

bool hkdf_expand_label(Hash h, std::span<const std::uint8_t> secret, std::string_view label,
                       std::span<const std::uint8_t> context, std::span<std::uint8_t> out) {
    static constexpr std::string_view prefix = "tls13 ";
    // Label and context lengths are each written in one byte and the output length in two. The
    // 6-byte prefix leaves 249 bytes for the label, and these limits also keep the writes below
    // within info.
    if (prefix.size() + label.size() > 255 || context.size() > 255 || out.size() > 0xffff) return false;
    std::uint8_t info[2 + 1 + 255 + 1 + 255];
    std::size_t n = 0;
    // High byte first. For a 16-byte output, label "key" and no context, info is 00 10, 09, "tls13
    // key", 00: 13 bytes.
    info[n++] = static_cast<std::uint8_t>(out.size() >> 8);
    info[n++] = static_cast<std::uint8_t>(out.size());
    info[n++] = static_cast<std::uint8_t>(prefix.size() + label.size());
    std::memcpy(info + n, prefix.data(), prefix.size());
    n += prefix.size();
    std::memcpy(info + n, label.data(), label.size());
    n += label.size();
    // The length byte is written even for an empty context.
    info[n++] = static_cast<std::uint8_t>(context.size());
    if (!context.empty()) std::memcpy(info + n, context.data(), context.size());
    n += context.size();
    return derive(h, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, {info, n}, out);
}

}  // namespace quic::crypto

/*
 * Maps cipher suites to QUIC's AEADs and builds the default suite and group lists. Both list
 * queries walk `cipher_suites` from the front and skip a suite for which `tls13_aead` has no
 * answer, so the order of the list decides the result.
 */
#include "taln/tls/provider.hpp"

namespace taln::tls {

std::optional<quic::crypto::Aead> tls13_aead(CipherSuite suite) {
    switch (suite) {
    case CipherSuite::Tls13Aes128GcmSha256: return quic::crypto::Aead::aes_128_gcm;
    case CipherSuite::Tls13Aes256GcmSha384: return quic::crypto::Aead::aes_256_gcm;
    case CipherSuite::Tls13Chacha20Poly1305Sha256: return quic::crypto::Aead::chacha20_poly1305;
    default: return std::nullopt;
    }
}

std::shared_ptr<const CryptoProvider> CryptoProvider::default_provider() {
    // Built once, on the first call; later callers share the same immutable object.
    static const auto provider = std::make_shared<const CryptoProvider>(CryptoProvider{
        {CipherSuite::Tls13Aes256GcmSha384, CipherSuite::Tls13Aes128GcmSha256,
         CipherSuite::Tls13Chacha20Poly1305Sha256, CipherSuite::Tls12EcdheEcdsaWithAes256GcmSha384,
         CipherSuite::Tls12EcdheEcdsaWithAes128GcmSha256,
         CipherSuite::Tls12EcdheEcdsaWithChacha20Poly1305Sha256,
         CipherSuite::Tls12EcdheRsaWithAes256GcmSha384, CipherSuite::Tls12EcdheRsaWithAes128GcmSha256,
         CipherSuite::Tls12EcdheRsaWithChacha20Poly1305Sha256},
        {KxGroup::X25519, KxGroup::Secp256r1, KxGroup::Secp384r1},
    });
    return provider;
}

std::optional<quic::crypto::Aead> CryptoProvider::first_tls13_aead() const {
    for (auto suite : cipher_suites) {
        // The default list gives AES-256-GCM; TLS 1.2 suites placed ahead of a TLS 1.3 one are
        // passed over.
        if (auto aead = tls13_aead(suite)) return aead;
    }
    return std::nullopt;
}

std::vector<quic::crypto::Aead> CryptoProvider::tls13_aeads() const {
    std::vector<quic::crypto::Aead> out;
    for (auto suite : cipher_suites) {
        // A suite listed twice gives its AEAD twice.
        if (auto aead = tls13_aead(suite)) out.push_back(*aead);
    }
    return out;
}

}  // namespace taln::tls

// The crypto provider an endpoint's TLS runs with: which cipher suites (TLS 1.3 and 1.2) and key-exchange
// groups it may use, in preference order. GnuTLS does the work; the provider only chooses among its
// algorithms. TLS 1.2 suites are listed because relay and HTTPS clients share the provider; QUIC uses
// only the TLS 1.3 ones.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quic/crypto/packet_key.hpp"

namespace taln::tls {

// IANA code points.
enum class CipherSuite : std::uint16_t {
    Tls13Aes128GcmSha256 = 0x1301,
    Tls13Aes256GcmSha384 = 0x1302,
    Tls13Chacha20Poly1305Sha256 = 0x1303,
    Tls12EcdheEcdsaWithAes128GcmSha256 = 0xc02b,
    Tls12EcdheEcdsaWithAes256GcmSha384 = 0xc02c,
    Tls12EcdheRsaWithAes128GcmSha256 = 0xc02f,
    Tls12EcdheRsaWithAes256GcmSha384 = 0xc030,
    Tls12EcdheRsaWithChacha20Poly1305Sha256 = 0xcca8,
    Tls12EcdheEcdsaWithChacha20Poly1305Sha256 = 0xcca9,
};

// The AEAD of a TLS 1.3 suite; none for a TLS 1.2 suite.
std::optional<quic::crypto::Aead> tls13_aead(CipherSuite suite);

enum class KxGroup : std::uint16_t {
    Secp256r1 = 0x0017,
    Secp384r1 = 0x0018,
    Secp521r1 = 0x0019,
    X25519 = 0x001d,
    X448 = 0x001e,
};

struct CryptoProvider {
    std::vector<CipherSuite> cipher_suites;
    std::vector<KxGroup> kx_groups;

    // GnuTLS's algorithms in our default order: three TLS 1.3 suites (AES-256-GCM first), six TLS 1.2
    // suites, and the groups X25519, P-256 and P-384.
    static std::shared_ptr<const CryptoProvider> default_provider();

    // The AEAD of the first TLS 1.3 suite in the list; none when the list has no TLS 1.3 suite.
    std::optional<quic::crypto::Aead> first_tls13_aead() const;
    // The TLS 1.3 suites' AEADs, in list order.
    std::vector<quic::crypto::Aead> tls13_aeads() const;
};

}  // namespace taln::tls

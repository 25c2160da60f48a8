// Our side of raw-public-key authentication: the signing key over the endpoint's secret key and the
// resolver that presents its raw public key, as client and as server, whatever the peer asks for.
//
// GnuTLS signs the handshake itself; it gets the key through `credential()`. The signer here makes
// the same RFC 8032 signatures for code that signs outside the TLS library.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/tls/gnutls_session.hpp"
#include "taln/tls/verifier.hpp"
#include "taln_base/key.hpp"

namespace taln::tls {

enum class SignatureAlgorithm : std::uint8_t { Ed25519 };

// Signs with its own copy of the key.
class Ed25519Signer {
public:
    explicit Ed25519Signer(const taln_base::SecretKey& key) : key_(key) {}
    taln_base::Signature sign(std::span<const std::uint8_t> message) const { return key_.sign(message); }
    SignatureScheme scheme() const { return SignatureScheme::Ed25519; }

private:
    taln_base::SecretKey key_;
};

// The signing key of an endpoint. Its debug form never shows the secret.
class TalnSecretKey {
public:
    explicit TalnSecretKey(const taln_base::SecretKey& key) : key_(key) {}

    // A signer for the first ED25519 among the offered schemes; none when ED25519 is not offered.
    std::optional<Ed25519Signer> choose_scheme(std::span<const SignatureScheme> offered) const;
    // The 44-byte SubjectPublicKeyInfo of the public key.
    std::vector<std::uint8_t> public_key() const { return subject_public_key_info(key_.public_key()); }
    SignatureAlgorithm algorithm() const { return SignatureAlgorithm::Ed25519; }

    // The key as GnuTLS takes it (the 32-byte seed). The caller wipes it when done.
    quic::tls::RawPublicKeyCredential credential() const;

    // "TalnSecretKey { key: SecretKey(..) }"
    std::string debug_string() const;

private:
    taln_base::SecretKey key_;
};

// A certificate chain of exactly one raw public key, its signing key, and no OCSP response.
struct CertifiedKey {
    std::vector<std::vector<std::uint8_t>> cert;
    std::shared_ptr<const TalnSecretKey> key;
};

// Presents the endpoint's raw public key to every peer.
class ResolveRawPublicKeyCert {
public:
    explicit ResolveRawPublicKeyCert(std::shared_ptr<const CertifiedKey> certified_key)
        : certified_key_(std::move(certified_key)) {}

    // Client side: the certified key, whatever the root hints and schemes.
    std::shared_ptr<const CertifiedKey> resolve(std::span<const std::vector<std::uint8_t>> root_hint_subjects,
                                                std::span<const SignatureScheme> schemes) const;
    // Server side: the certified key, whatever the client hello says.
    std::shared_ptr<const CertifiedKey> resolve_server() const { return certified_key_; }
    bool only_raw_public_keys() const { return true; }
    bool has_certs() const { return true; }

    const CertifiedKey& certified_key() const { return *certified_key_; }

private:
    std::shared_ptr<const CertifiedKey> certified_key_;
};

}  // namespace taln::tls

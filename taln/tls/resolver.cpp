/*
 * Hands out the endpoint's key in the forms its users need: a signer, a seed for GnuTLS, or a
 * fixed certified key that ignores the peer's hints.
 */
#include "taln/tls/resolver.hpp"

#include <algorithm>

#include "support/crypto/crypto.hpp"

namespace taln::tls {

std::optional<Ed25519Signer> TalnSecretKey::choose_scheme(std::span<const SignatureScheme> offered) const {
    if (std::find(offered.begin(), offered.end(), SignatureScheme::Ed25519) == offered.end())
        return std::nullopt;
    return Ed25519Signer(key_);
}

quic::tls::RawPublicKeyCredential TalnSecretKey::credential() const {
    auto seed = key_.to_bytes();
    quic::tls::RawPublicKeyCredential credential{{seed.begin(), seed.end()}};
    // `credential` holds its own copy by now, so only the local seed is wiped here.
    support::crypto::secure_zero(seed);
    return credential;
}

std::string TalnSecretKey::debug_string() const {
    return "TalnSecretKey { key: " + key_.debug_string() + " }";
}

std::shared_ptr<const CertifiedKey> ResolveRawPublicKeyCert::resolve(
    std::span<const std::vector<std::uint8_t>>, std::span<const SignatureScheme>) const {
    return certified_key_;
}

}  // namespace taln::tls

// Raw-public-key verification (RFC 7250) of the peer in a TLS 1.3 handshake.
//
// A dialling client accepts the server only when it presents exactly the key that the server name
// stands for (`ServerCertificateVerifier`); a server insists on a client key but accepts any
// (`ClientCertificateVerifier`): the key it presented becomes the connection's remote endpoint id.
// Both check the CertificateVerify signature with strict Ed25519 (`verify_tls13_signature`).
//
// With GnuTLS the checks run in two places: `make_peer_verifier` gives the transport's verify callback
// (certificate check, then a refusal of small-order keys), and `CertificateVerifyCheck`
// (handshake_check.hpp) runs the strict signature check on the peer's CertificateVerify before GnuTLS
// reads it, since GnuTLS's own Ed25519 check accepts small-order keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/tls/gnutls_session.hpp"
#include "taln_base/key.hpp"

namespace taln::tls {

// TLS SignatureScheme code points; only Ed25519 is ours, others appear as received.
enum class SignatureScheme : std::uint16_t { Ed25519 = 0x0807 };

// The refusals a verifier can give, as the TLS library's error kinds.
enum class VerifyError : std::uint8_t {
    UnsupportedNameType,  // the server name is an IP address
    NotValidForName,      // the server name is not the name of an endpoint id
    UnknownIssuer,        // intermediates presented, or a key other than the named one
    NoRawPublicKey,       // no certificate, or an X.509 one
    Tls12NotOffered,      // a TLS 1.2 signature check
    InvalidSignature,     // the handshake signature or the key behind it fails the strict check
};

std::string_view message(VerifyError error);
// The TLS alert a refusal is sent with.
std::uint8_t alert_of(VerifyError error);

// ---- raw public key form ---------------------------------------------------------------------------

// DER SubjectPublicKeyInfo of an Ed25519 key: SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING }.
inline constexpr std::size_t spki_length = 44;

// The 44-byte form of `key` (the same encoder the transport presents our own key with).
std::vector<std::uint8_t> subject_public_key_info(const taln_base::PublicKey& key);
// The 32 key bytes of a 44-byte Ed25519 SubjectPublicKeyInfo; none for any other bytes.
std::optional<std::span<const std::uint8_t, 32>> ed25519_key_of(std::span<const std::uint8_t> spki);

// Whether the point has order 1, 2, 4 or 8. Such a key verifies forged signatures under a lax check.
bool is_small_order(const taln_base::PublicKey& key);

// ---- signature verification ------------------------------------------------------------------------

// The Ed25519 signature-verification algorithm: strict verification of `PublicKey`.
struct Ed25519Verification {
    // AlgorithmIdentifier content of id-Ed25519 (no parameters), for both the key and the signature.
    static constexpr std::array<std::uint8_t, 5> algorithm_id = {0x06, 0x03, 0x2b, 0x65, 0x70};

    std::span<const std::uint8_t> public_key_alg_id() const { return algorithm_id; }
    std::span<const std::uint8_t> signature_alg_id() const { return algorithm_id; }
    bool fips() const { return false; }

    // InvalidSignature unless the key is 32 bytes of a curve point, the signature is 64 bytes and the
    // strict check passes.
    support::Expected<void, VerifyError> verify_signature(std::span<const std::uint8_t> public_key,
                                                          std::span<const std::uint8_t> message,
                                                          std::span<const std::uint8_t> signature) const;
};

// The algorithms both verifiers accept: all = [Ed25519], and the scheme map ED25519 -> [Ed25519].
struct SupportedAlgorithms {
    std::span<const Ed25519Verification* const> all;
    // The algorithms for `scheme`; empty when the scheme is not supported.
    std::span<const Ed25519Verification* const> for_scheme(SignatureScheme scheme) const;
};
const SupportedAlgorithms& supported_algorithms();

// The TLS 1.3 handshake-signature check with a raw public key: the scheme must be ED25519 and the
// presented bytes an Ed25519 SubjectPublicKeyInfo; then the strict Ed25519 check.
support::Expected<void, VerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> end_entity,
                                                            SignatureScheme scheme,
                                                            std::span<const std::uint8_t> signature);

// ---- verifiers -------------------------------------------------------------------------------------

using Certificates = std::span<const std::vector<std::uint8_t>>;

class ServerCertificateVerifier {
public:
    // The server is the endpoint `server_name` names, and presented exactly its key, alone.
    support::Expected<void, VerifyError> verify_server_cert(std::span<const std::uint8_t> end_entity,
                                                            Certificates intermediates,
                                                            std::string_view server_name) const;
    support::Expected<void, VerifyError> verify_tls12_signature() const;
    support::Expected<void, VerifyError> verify_tls13_signature(
        std::span<const std::uint8_t> message, std::span<const std::uint8_t> end_entity,
        SignatureScheme scheme, std::span<const std::uint8_t> signature) const;
    std::span<const SignatureScheme> supported_verify_schemes() const;
    bool requires_raw_public_keys() const { return true; }
};

class ClientCertificateVerifier {
public:
    bool offer_client_auth() const { return true; }
    bool client_auth_mandatory() const { return true; }
    std::span<const std::vector<std::uint8_t>> root_hint_subjects() const { return {}; }

    // Any key is accepted, as long as it comes alone.
    support::Expected<void, VerifyError> verify_client_cert(std::span<const std::uint8_t> end_entity,
                                                            Certificates intermediates) const;
    support::Expected<void, VerifyError> verify_tls12_signature() const;
    support::Expected<void, VerifyError> verify_tls13_signature(
        std::span<const std::uint8_t> message, std::span<const std::uint8_t> end_entity,
        SignatureScheme scheme, std::span<const std::uint8_t> signature) const;
    std::span<const SignatureScheme> supported_verify_schemes() const;
    bool requires_raw_public_keys() const { return true; }
};

// The transport's verify callback, run by GnuTLS once the peer's certificate and CertificateVerify are
// in: the peer must have presented a raw public key; then the verifier's certificate check (a client
// session checks the server against the server name); then the key must not be of small order. A
// refusal is answered with `alert_of` its kind.
quic::tls::PeerVerifier make_peer_verifier(std::shared_ptr<const ServerCertificateVerifier> verifier);
quic::tls::PeerVerifier make_peer_verifier(std::shared_ptr<const ClientCertificateVerifier> verifier);

}  // namespace taln::tls

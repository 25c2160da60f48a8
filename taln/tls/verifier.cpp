/*
 * Decides whether a peer's raw Ed25519 key is acceptable and whether a signature made with it
 * holds. The transport gets a closure from `make_peer_verifier`; in it, `peer_verifier` runs the
 * server or client check on the presented key, then `check_peer_key`, and turns a refusal into a
 * TLS alert. Signatures take a separate path: `verify_tls13_signature` picks algorithms by scheme,
 * takes the key out of its SubjectPublicKeyInfo and verifies. Both paths read the key with
 * `ed25519_key_of`, so they accept the same encoding.
 */
#include "taln/tls/verifier.hpp"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "quic/tls/session.hpp"
#include "taln/tls/name.hpp"

namespace taln::tls {

using support::unexpected;

namespace {

constexpr std::array<std::uint8_t, 12> spki_prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                      0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr SignatureScheme supported_schemes[] = {SignatureScheme::Ed25519};

constexpr Ed25519Verification ed25519_verification;
// `for_scheme` hands out spans over this array, so it and the object it points to must live as
// long as the program.
constexpr const Ed25519Verification* all_algorithms[] = {&ed25519_verification};

bool is_ip_address(std::string_view name) {
    // `inet_pton` needs a terminated string, which a view does not promise, hence the copy. The 16
    // bytes of the buffer hold the larger, IPv6 form.
    const std::string text(name);
    unsigned char buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// A raw public key has no issuer chain, so even one further certificate entry is refused.
support::Expected<void, VerifyError> only_end_entity(Certificates intermediates) {
    if (!intermediates.empty()) return unexpected(VerifyError::UnknownIssuer);
    return {};
}

// Small-order keys pass every lax signature check for some forged signature; refuse them outright.
support::Expected<void, VerifyError> check_peer_key(std::span<const std::uint8_t> end_entity) {
    const auto raw = ed25519_key_of(end_entity);
    if (!raw) return unexpected(VerifyError::InvalidSignature);
    const auto key = taln_base::PublicKey::from_bytes(*raw);
    if (!key || is_small_order(*key)) return unexpected(VerifyError::InvalidSignature);
    return {};
}

// Wraps `check` into the callback form the transport takes. The tests run in a fixed order and the
// first failure picks the alert: kind of credential, then `check`, then the key itself.
template <class Check>
quic::tls::PeerVerifier peer_verifier(Check check) {
    return [check = std::move(check)](const quic::tls::PeerIdentity& peer,
                                      std::string_view server_name) -> support::Expected<void, std::uint8_t> {
        const auto refuse = [](VerifyError e) { return unexpected(alert_of(e)); };
        // The emptiness test also guards `front()` and `subspan(1)` below, which need at least one
        // entry.
        if (peer.kind != quic::tls::PeerIdentity::Kind::raw_public_key || peer.certificates.empty()) {
            return refuse(VerifyError::NoRawPublicKey);
        }
        const auto& end_entity = peer.certificates.front();
        const Certificates intermediates = std::span(peer.certificates).subspan(1);
        if (auto r = check(end_entity, intermediates, server_name); !r) return refuse(r.error());
        // For a client this is the callback's only test of the key itself, as `verify_client_cert`
        // looks at nothing but the intermediates.
        if (auto r = check_peer_key(end_entity); !r) return refuse(r.error());
        return {};
    };
}

}  // namespace

std::string_view message(VerifyError error) {
    switch (error) {
    case VerifyError::UnsupportedNameType: return "server name is an IP address, not a DNS name";
    case VerifyError::NotValidForName: return "invalid peer certificate: not valid for name";
    case VerifyError::UnknownIssuer: return "invalid peer certificate: unknown issuer";
    case VerifyError::NoRawPublicKey: return "peer presented no raw public key";
    case VerifyError::Tls12NotOffered: return "peer is incompatible: TLS 1.2 not offered";
    case VerifyError::InvalidSignature: return "invalid peer certificate: bad signature";
    }
    return "invalid peer certificate";
}

// Errors can share an alert: an IP address as server name and a TLS 1.2 signature both give
// `handshake_failure`, so the alert alone does not tell them apart.
std::uint8_t alert_of(VerifyError error) {
    namespace alert = quic::tls::alert;
    switch (error) {
    case VerifyError::UnsupportedNameType: return alert::handshake_failure;
    case VerifyError::NotValidForName: return alert::bad_certificate;
    case VerifyError::UnknownIssuer: return alert::unknown_ca;
    case VerifyError::NoRawPublicKey: return alert::unsupported_certificate;
    case VerifyError::Tls12NotOffered: return alert::handshake_failure;
    case VerifyError::InvalidSignature: return alert::decrypt_error;
    }
    return alert::handshake_failure;
}

std::vector<std::uint8_t> subject_public_key_info(const taln_base::PublicKey& key) {
    return quic::tls::ed25519_spki(key.as_bytes());
}

// The result points into `spki` and must not outlive it. The size test comes first, so the prefix
// comparison and `last<32>()` stay inside the 12 + 32 = 44 bytes.
std::optional<std::span<const std::uint8_t, 32>> ed25519_key_of(std::span<const std::uint8_t> spki) {
    // DER is canonical: an Ed25519 key without parameters has exactly this encoding.
    if (spki.size() != spki_length || !std::equal(spki_prefix.begin(), spki_prefix.end(), spki.begin())) {
        return std::nullopt;
    }
    return spki.last<32>();
}

bool is_small_order(const taln_base::PublicKey& key) {
    // Small order means 8P is the neutral element; double three times.
    static constexpr std::array<std::uint8_t, 32> identity = {1};
    // libsodium wants `sodium_init` before its other functions; as a function-local static it runs
    // once, on the first call, also with several threads.
    [[maybe_unused]] static const bool sodium_ready = sodium_init() >= 0;
    std::array<std::uint8_t, 32> point = key.as_bytes();
    // P becomes 2P, 4P, then 8P. A point of order 1, 2, 4 or 8 ends at the neutral element; one of
    // order 4 reaches it at the second doubling and stays there. Any other order does not divide
    // 8, so the result differs.
    for (int i = 0; i < 3; ++i) {
        std::array<std::uint8_t, 32> doubled{};
        // Cannot fail for a key, which always decodes to a curve point; refuse if it ever does.
        if (crypto_core_ed25519_add(doubled.data(), point.data(), point.data()) != 0) return true;
        point = doubled;
    }
    return point == identity;
}

support::Expected<void, VerifyError> Ed25519Verification::verify_signature(
    std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
    std::span<const std::uint8_t> signature) const {
    if (public_key.size() != taln_base::PublicKey::length) return unexpected(VerifyError::InvalidSignature);
    const auto key = taln_base::PublicKey::from_bytes(public_key);
    if (!key) return unexpected(VerifyError::InvalidSignature);
    // The length has to be right before `first<...>()`, which requires at least that many bytes.
    if (signature.size() != taln_base::Signature::length) return unexpected(VerifyError::InvalidSignature);
    const auto sig = taln_base::Signature::from_bytes(signature.first<taln_base::Signature::length>());
    if (!key->verify(message, sig)) return unexpected(VerifyError::InvalidSignature);
    return {};
}

std::span<const Ed25519Verification* const> SupportedAlgorithms::for_scheme(SignatureScheme scheme) const {
    if (scheme == SignatureScheme::Ed25519) return all_algorithms;
    return {};
}

const SupportedAlgorithms& supported_algorithms() {
    static const SupportedAlgorithms table{all_algorithms};
    return table;
}

// `message` is the full signed content, not the transcript hash alone. One algorithm that accepts
// is enough; an unsupported scheme, a key in another encoding and a bad signature all give
// `InvalidSignature`.
support::Expected<void, VerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                            std::span<const std::uint8_t> end_entity,
                                                            SignatureScheme scheme,
                                                            std::span<const std::uint8_t> signature) {
    const auto algorithms = supported_algorithms().for_scheme(scheme);
    if (algorithms.empty()) return unexpected(VerifyError::InvalidSignature);
    const auto key = ed25519_key_of(end_entity);
    if (!key) return unexpected(VerifyError::InvalidSignature);
    for (const auto* algorithm : algorithms) {
        if (algorithm->verify_signature(*key, message, signature)) return {};
    }
    return unexpected(VerifyError::InvalidSignature);
}

// ---- ServerCertificateVerifier ---------------------------------------------------------------------

support::Expected<void, VerifyError> ServerCertificateVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity, Certificates intermediates,
    std::string_view server_name) const {
    // Tested before decoding, which would refuse an address as well, but as `NotValidForName`.
    if (is_ip_address(server_name)) return unexpected(VerifyError::UnsupportedNameType);
    const auto expected = name::decode(server_name);
    if (!expected) return unexpected(VerifyError::NotValidForName);
    if (auto r = only_end_entity(intermediates); !r) return r;
    // The wanted key is encoded and compared whole, so the peer's bytes must match in length and
    // content; a longer entry with the right start fails.
    const auto spki = subject_public_key_info(*expected);
    if (!std::equal(spki.begin(), spki.end(), end_entity.begin(), end_entity.end())) {
        return unexpected(VerifyError::UnknownIssuer);
    }
    return {};
}

support::Expected<void, VerifyError> ServerCertificateVerifier::verify_tls12_signature() const {
    return unexpected(VerifyError::Tls12NotOffered);
}

support::Expected<void, VerifyError> ServerCertificateVerifier::verify_tls13_signature(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> end_entity, SignatureScheme scheme,
    std::span<const std::uint8_t> signature) const {
    // The `tls::` is needed: without it the name would find this member function, which would then
    // call itself without end.
    return tls::verify_tls13_signature(message, end_entity, scheme, signature);
}

std::span<const SignatureScheme> ServerCertificateVerifier::supported_verify_schemes() const {
    return supported_schemes;
}

// ---- ClientCertificateVerifier ---------------------------------------------------------------------

support::Expected<void, VerifyError> ClientCertificateVerifier::verify_client_cert(
    std::span<const std::uint8_t>, Certificates intermediates) const {
    // The key itself is judged by the signature check, and becomes the remote endpoint id.
    return only_end_entity(intermediates);
}

support::Expected<void, VerifyError> ClientCertificateVerifier::verify_tls12_signature() const {
    return unexpected(VerifyError::Tls12NotOffered);
}

support::Expected<void, VerifyError> ClientCertificateVerifier::verify_tls13_signature(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> end_entity, SignatureScheme scheme,
    std::span<const std::uint8_t> signature) const {
    return tls::verify_tls13_signature(message, end_entity, scheme, signature);
}

std::span<const SignatureScheme> ClientCertificateVerifier::supported_verify_schemes() const {
    return supported_schemes;
}

// ---- transport callbacks ---------------------------------------------------------------------------

quic::tls::PeerVerifier make_peer_verifier(std::shared_ptr<const ServerCertificateVerifier> verifier) {
    // The closure shares ownership, so the verifier lives as long as the callback does.
    return peer_verifier([verifier = std::move(verifier)](std::span<const std::uint8_t> end_entity,
                                                          Certificates intermediates, std::string_view name) {
        return verifier->verify_server_cert(end_entity, intermediates, name);
    });
}

quic::tls::PeerVerifier make_peer_verifier(std::shared_ptr<const ClientCertificateVerifier> verifier) {
    // The server name is dropped, as no particular endpoint is expected of a client; its key
    // becomes its id.
    return peer_verifier([verifier = std::move(verifier)](std::span<const std::uint8_t> end_entity,
                                                          Certificates intermediates, std::string_view) {
        return verifier->verify_client_cert(end_entity, intermediates);
    });
}

}  // namespace taln::tls

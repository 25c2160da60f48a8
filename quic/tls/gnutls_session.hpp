// TLS 1.3 for QUIC through GnuTLS's QUIC hooks: raw Ed25519 public keys (RFC 7250) on both sides,
// or X.509 when configured. GnuTLS types stay out of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quic/crypto/packet_key.hpp"
#include "quic/tls/keylog.hpp"
#include "quic/tls/session.hpp"

namespace quic::tls {

// Our Ed25519 key: a 32-byte seed, or its 48-byte PKCS#8 DER form.
struct RawPublicKeyCredential {
    std::vector<std::uint8_t> private_key;
};

// PEM certificate chain (leaf first) and PEM private key.
struct X509Credential {
    std::string certificate_chain_pem;
    std::string private_key_pem;
};

// Judges the peer after GnuTLS has checked its handshake signature: accept, or the alert to fail with.
using PeerVerifier = std::function<support::Expected<void, std::uint8_t>(const PeerIdentity& peer,
                                                                         std::string_view server_name)>;

struct GnutlsSettings {
    // A server needs a credential; an X.509 client may go without one.
    std::variant<std::monostate, RawPublicKeyCredential, X509Credential> credential;
    bool raw_public_keys = true;    // false: X.509 certificates
    std::vector<std::string> alpn;  // offered (client) or accepted (server) in order; required
    PeerVerifier verify_peer;       // required with raw public keys
    // X.509 clients: trust anchors and the hostname check against the server name.
    std::vector<std::string> trust_roots_pem;
    bool system_trust = false;
    bool check_hostname = true;
    // Client: send the server name in SNI. Raw-key clients leave it out.
    bool send_server_name = false;
    // Servers: ask for a client certificate (always with raw keys).
    bool require_client_auth = true;
    std::shared_ptr<KeyLogSink> keylog;
    // In preference order; AES-128-GCM must be present, since Initial packets need it.
    std::vector<crypto::Aead> cipher_suites = {crypto::Aead::aes_128_gcm, crypto::Aead::aes_256_gcm,
                                               crypto::Aead::chacha20_poly1305};
    bool server_preference = false;
    std::string groups = "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
};

enum class ConfigErrorKind : std::uint8_t {
    no_initial_cipher_suite,
    no_alpn,
    missing_credential,
    invalid_credential,
    invalid_trust_roots,
    missing_verifier,
    tls_library,
};

struct ConfigError {
    ConfigErrorKind kind;
    std::string message;
};

class GnutlsConfig final : public CryptoConfig, public std::enable_shared_from_this<GnutlsConfig> {
public:
    static support::Expected<std::shared_ptr<GnutlsConfig>, ConfigError> create(Side side,
                                                                                GnutlsSettings settings);
    ~GnutlsConfig() override;

    Side side() const override { return side_; }
    support::Expected<std::unique_ptr<Session>, TransportError> new_session(
        std::string_view server_name, std::vector<std::uint8_t> local_transport_parameters,
        SessionEvents& events) const override;

    const GnutlsSettings& settings() const { return settings_; }

    struct Native;  // GnuTLS credentials and priority cache

private:
    GnutlsConfig(Side side, GnutlsSettings settings);

    Side side_;
    GnutlsSettings settings_;
    std::unique_ptr<Native> native_;
};

// The 44-byte SubjectPublicKeyInfo of an Ed25519 public key.
std::vector<std::uint8_t> ed25519_spki(std::span<const std::uint8_t, 32> public_key);

}  // namespace quic::tls

// The TLS session as the connection sees it. The connection feeds CRYPTO bytes in and receives
// handshake bytes, traffic secrets and the peer's transport parameters through `SessionEvents`.
// The GnuTLS adapter (gnutls_session.hpp) is one implementation; tests may supply others.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/crypto/secrets.hpp"
#include "quic/types.hpp"
#include "support/expected.hpp"

namespace quic::tls {

enum class Level : std::uint8_t { initial = 0, early = 1, handshake = 2, application = 3 };

// TLS alert descriptions the transport and verifiers use (RFC 8446 §6).
namespace alert {
constexpr std::uint8_t handshake_failure = 40;
constexpr std::uint8_t bad_certificate = 42;
constexpr std::uint8_t unsupported_certificate = 43;
constexpr std::uint8_t certificate_expired = 45;
constexpr std::uint8_t certificate_unknown = 46;
constexpr std::uint8_t unknown_ca = 48;
constexpr std::uint8_t decrypt_error = 51;
constexpr std::uint8_t internal_error = 80;
constexpr std::uint8_t missing_extension = 109;
constexpr std::uint8_t no_application_protocol = 120;
}  // namespace alert

// What the peer authenticated with: one 44-byte Ed25519 SubjectPublicKeyInfo for raw keys, or the
// DER certificate chain (leaf first) for X.509.
struct PeerIdentity {
    enum class Kind : std::uint8_t { none, raw_public_key, x509 };
    Kind kind = Kind::none;
    std::vector<std::vector<std::uint8_t>> certificates;
};

class SessionEvents {
public:
    virtual ~SessionEvents() = default;
    // Handshake bytes to send in CRYPTO frames at `level`.
    virtual void on_handshake_data(Level level, std::span<const std::uint8_t> data) = 0;
    // A traffic secret for `level`; `dir` seal = our sending direction.
    virtual void on_secret(Level level, crypto::Direction dir, crypto::CipherSuite suite,
                           std::span<const std::uint8_t> secret) = 0;
    // The peer's quic_transport_parameters extension; an error aborts the handshake with it.
    virtual support::Expected<void, TransportError> on_peer_transport_parameters(
        std::span<const std::uint8_t> data) = 0;
};

class Session {
public:
    virtual ~Session() = default;
    // Client: produces the ClientHello. Server: nothing to do until data arrives.
    virtual support::Expected<void, TransportError> start() = 0;
    // In-order CRYPTO bytes received at `level`. Errors carry the CONNECTION_CLOSE code
    // (CRYPTO_ERROR 0x100 + alert, or the transport-parameter error).
    virtual support::Expected<void, TransportError> on_handshake_data(Level level,
                                                                      std::span<const std::uint8_t> data) = 0;
    virtual bool is_handshake_complete() const = 0;
    // Negotiated ALPN; empty before completion.
    virtual std::span<const std::uint8_t> alpn() const = 0;
    virtual std::string_view server_name() const = 0;
    virtual const PeerIdentity& peer_identity() const = 0;
};

// A client or server crypto configuration: makes one session per connection.
class CryptoConfig {
public:
    virtual ~CryptoConfig() = default;
    virtual Side side() const = 0;
    // `local_transport_parameters` are sent in extension 0x39. `events` must outlive the session.
    virtual support::Expected<std::unique_ptr<Session>, TransportError> new_session(
        std::string_view server_name, std::vector<std::uint8_t> local_transport_parameters,
        SessionEvents& events) const = 0;
};

}  // namespace quic::tls

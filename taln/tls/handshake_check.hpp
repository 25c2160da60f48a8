// The strict check of the peer's CertificateVerify, run on the handshake bytes before GnuTLS reads them.
//
// GnuTLS verifies the CertificateVerify signature itself, but its Ed25519 check accepts a small-order key
// (the neutral point verifies R = neutral, S = 0 for every message), so a client could claim such a key
// as its endpoint id without any secret. The check here follows the handshake transcript, rebuilds the
// signed content of the peer's CertificateVerify (RFC 8446 §4.4.3) and verifies it with
// `verify_tls13_signature`: strict Ed25519, which refuses small-order keys and R, and S not below the
// group order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quic/tls/gnutls_session.hpp"
#include "quic/tls/session.hpp"
#include "quic/types.hpp"
#include "taln/tls/verifier.hpp"

namespace taln::tls {

// A peer's handshake may hold no more than this before its CertificateVerify; raw-key handshakes
// stay far below it.
inline constexpr std::size_t max_checked_transcript = 256 * 1024;

class CertificateVerifyCheck {
public:
    explicit CertificateVerifyCheck(quic::Side our_side) : our_side_(our_side) {}

    // Handshake bytes we send, in order.
    void on_sent(quic::tls::Level level, std::span<const std::uint8_t> data);
    // Handshake bytes from the peer, before the TLS library reads them. Fails once the peer's
    // CertificateVerify is in and does not verify.
    support::Expected<void, VerifyError> on_received(quic::tls::Level level,
                                                     std::span<const std::uint8_t> data);

    // The peer's CertificateVerify has been checked; later bytes are not looked at.
    bool done() const { return done_; }

private:
    enum class Hash : std::uint8_t { unknown, sha256, sha384 };
    static constexpr std::size_t levels = 4;

    support::Expected<void, VerifyError> feed(bool from_peer, quic::tls::Level level,
                                              std::span<const std::uint8_t> data);
    support::Expected<void, VerifyError> on_message(bool from_peer, std::span<const std::uint8_t> message);
    void on_server_hello(std::span<const std::uint8_t> message);
    support::Expected<void, VerifyError> check_signature(std::span<const std::uint8_t> body);
    std::vector<std::uint8_t> transcript_hash() const;
    void give_up();

    quic::Side our_side_;
    bool done_ = false;
    bool overflow_ = false;
    Hash hash_ = Hash::unknown;
    // Complete handshake messages so far, in transcript order.
    std::vector<std::uint8_t> transcript_;
    // Incomplete messages, by direction (0 ours, 1 the peer's) and level.
    std::array<std::array<std::vector<std::uint8_t>, levels>, 2> partial_;
    std::vector<std::uint8_t> peer_key_;  // the peer's end-entity bytes
};

// `config` with every session checking the peer's CertificateVerify as above; a failed check closes the
// handshake with CRYPTO_ERROR and the alert of the refusal.
std::shared_ptr<const quic::tls::CryptoConfig> with_certificate_verify_check(
    std::shared_ptr<const quic::tls::GnutlsConfig> config);

}  // namespace taln::tls

// Keys, crypto configurations and a plain raw-key verifier for the transport's tests.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "quic/tls/gnutls_session.hpp"

namespace quic::test {

struct RawKey {
    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> public_key{};
    std::vector<std::uint8_t> spki;  // 44 bytes
};

// A deterministic Ed25519 key from one byte.
RawKey raw_key(std::uint8_t n);

// Client verifier: accepts exactly the expected SubjectPublicKeyInfo, else `unknown_ca`, the alert for
// an unknown issuer. Server verifier: accepts any single Ed25519 key.
tls::PeerVerifier expect_peer(std::vector<std::uint8_t> spki);
tls::PeerVerifier any_ed25519_peer();

std::shared_ptr<const tls::CryptoConfig> raw_client(const RawKey& own, const RawKey& expected_server,
                                                    std::vector<std::string> alpn,
                                                    std::shared_ptr<tls::KeyLogSink> keylog = nullptr);
std::shared_ptr<const tls::CryptoConfig> raw_server(const RawKey& own, std::vector<std::string> alpn,
                                                    std::shared_ptr<tls::KeyLogSink> keylog = nullptr);

// A self-signed certificate for `host` (DNS name and 127.0.0.1), made with GnuTLS at test time.
struct X509Pair {
    std::string cert_pem;
    std::string key_pem;
    std::vector<std::uint8_t> cert_der;
};
X509Pair self_signed(const std::string& host);

// The endpoint keys: HMAC-SHA-256 for stateless-reset tokens, ChaCha20-Poly1305 for address tokens.
std::shared_ptr<const crypto::HmacKey> hmac_key(std::uint8_t n);
std::shared_ptr<const crypto::TokenKey> token_key(std::uint8_t n);

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> b);

}  // namespace quic::test

// Certificates for the TLS tests, made in memory with OpenSSL (P-256 keys, SHA-256 signatures).
#pragma once

#include "taln_relay/tls.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace taln_relay::test {

struct TestCert {
    std::shared_ptr<evp_pkey_st> key;
    std::shared_ptr<x509_st> cert;
    CertificateDer der;
    std::string pem;
};

struct LeafOptions {
    std::vector<std::string> dns_names = {"relay.test"};
    std::vector<std::string> ip_addresses = {};
    // Validity relative to now.
    std::chrono::seconds not_before = std::chrono::hours(-1);
    std::chrono::seconds not_after = std::chrono::hours(24);
    bool server_auth = true;  // extended key usage serverAuth (else clientAuth only)
};

// A self-signed CA certificate.
TestCert make_ca(const std::string& common_name);
// A CA certificate issued by `issuer`.
TestCert make_intermediate(const TestCert& issuer, const std::string& common_name);
// An end-entity certificate issued by `issuer`, or self-signed when `issuer` is null.
TestCert make_leaf(const TestCert* issuer, const LeafOptions& options = {});

// Result of a TLS handshake between a client made from `config` and an in-memory server presenting
// `chain` (end-entity first) with `key`.
struct HandshakeResult {
    bool ok = false;
    long verify_result = 0;                                  // the client's SSL_get_verify_result
    std::string server_saw_sni;                              // empty when none was sent
    std::vector<std::uint8_t> client_export, server_export;  // 32 bytes of keying material, when ok
    bool export_before_handshake = true;  // whether the client's exporter worked before the handshake
};

// `server_name` empty: the client connection is not prepared.
HandshakeResult run_handshake(const TlsClientConfig& config, const std::string& server_name,
                              const std::vector<const TestCert*>& chain, const TestCert& key);

}  // namespace taln_relay::test

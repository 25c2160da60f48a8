/*
 * Makes short-lived X.509 certificates with OpenSSL and runs TLS handshakes in memory against
 * them. CA and leaf certificates take the same path: generate a key, fill in the fields, add the
 * extensions, then sign and encode. Signing has to come last because the signature covers all that
 * was set before it. A null issuer yields a self-signed certificate. The handshake runner links a
 * client and a server SSL object through a BIO pair and steps them in turn on one thread.
 */
#include "test_pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace taln_relay::test {

namespace {

// An issuer must not reuse a serial number, so all certificates in the process draw from one
// counter.
std::atomic<long> g_serial{1};

void check(bool ok, const char* what) {
    if (!ok) {
        // Printing also empties OpenSSL's error queue, so nothing stale remains after the throw.
        ERR_print_errors_fp(stderr);
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

std::shared_ptr<EVP_PKEY> new_key() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    check(k != nullptr, "key generation");
    return {k, EVP_PKEY_free};
}

// The value uses OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The public key must already be set on the certificate, since "hash" is computed from
// it.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // Adds a copy at the end of the list (-1), so the extension built here still has to be freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Takes over x, which the returned TestCert then owns.
TestCert finish(std::shared_ptr<EVP_PKEY> key, X509* x, EVP_PKEY* signer) {
    check(X509_sign(x, signer, EVP_sha256()) > 0, "signing");
    TestCert out;
    out.key = std::move(key);
    out.cert = std::shared_ptr<X509>(x, X509_free);
    // The first call only reports the encoded length. The second writes the bytes and advances the
    // pointer it is given, hence the separate p.
    int len = i2d_X509(x, nullptr);
    out.der.resize(static_cast<std::size_t>(len));
    unsigned char* p = out.der.data();
    i2d_X509(x, &p);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, x);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The data still belongs to the BIO, so it is copied before the BIO is freed.
    out.pem.assign(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

X509* new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, std::chrono::seconds not_before,
               std::chrono::seconds not_after) {
    X509* x = X509_new();
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), g_serial++);
    // Both times are offsets from now, and a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(not_before.count()));
    X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(not_after.count()));
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()),
                               -1, -1, 0);
    // Without an issuer the certificate names itself as issuer, as a self-signed one must.
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    return x;
}

TestCert make_ca_cert(const TestCert* issuer, const std::string& cn) {
    auto key = new_key();
    // Starts an hour ago, so the certificate is already valid when used, and lasts 365 days from
    // now.
    X509* x = new_cert(key.get(), cn, issuer ? issuer->cert.get() : nullptr, std::chrono::hours(-1),
                       std::chrono::hours(24 * 365));
    // A self-signed CA is its own issuer here and is signed with its own key below.
    X509* iss = issuer ? issuer->cert.get() : x;
    add_ext(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(x, iss, NID_subject_key_identifier, "hash");
    return finish(key, x, issuer ? issuer->key.get() : key.get());
}

}  // namespace

TestCert make_ca(const std::string& common_name) {
    return make_ca_cert(nullptr, common_name);
}

TestCert make_intermediate(const TestCert& issuer, const std::string& common_name) {
    return make_ca_cert(&issuer, common_name);
}

TestCert make_leaf(const TestCert* issuer, const LeafOptions& o) {
    auto key = new_key();
    std::string cn = o.dns_names.empty() ? "leaf" : o.dns_names.front();
    X509* x = new_cert(key.get(), cn, issuer ? issuer->cert.get() : nullptr, o.not_before, o.not_after);
    X509* iss = issuer ? issuer->cert.get() : x;
    std::string san;
    for (const auto& d : o.dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
    for (const auto& ip : o.ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
    add_ext(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x, iss, NID_key_usage, "critical,digitalSignature");
    add_ext(x, iss, NID_ext_key_usage, o.server_auth ? "serverAuth" : "clientAuth");
    if (!san.empty()) add_ext(x, iss, NID_subject_alt_name, san);
    return finish(key, x, issuer ? issuer->key.get() : key.get());
}

// The chain must not be empty and starts with the server's own certificate, followed by any
// intermediates. The key must belong to that first certificate, or loading it fails and check()
// throws.
HandshakeResult run_handshake(const TlsClientConfig& config, const std::string& server_name,
                              const std::vector<const TestCert*>& chain, const TestCert& key) {
    HandshakeResult out;
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    check(SSL_CTX_use_certificate(server_ctx, chain.front()->cert.get()) == 1, "server certificate");
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // The context takes over one reference to each extra certificate. The added reference
        // keeps the TestCert's own valid once the context is freed.
        X509_up_ref(chain[i]->cert.get());
        check(SSL_CTX_add_extra_chain_cert(server_ctx, chain[i]->cert.get()) == 1, "server chain");
    }
    check(SSL_CTX_use_PrivateKey(server_ctx, key.key.get()) == 1, "server key");

    SSL* client = SSL_new(config.native_handle());
    SSL* server = SSL_new(server_ctx);
    BIO *client_bio = nullptr, *server_bio = nullptr;
    // What one side writes, the other reads; size 0 selects the default buffer size.
    BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
    // Each SSL object takes ownership of its BIO, so SSL_free releases the pair as well.
    SSL_set_bio(client, client_bio, client_bio);
    SSL_set_bio(server, server_bio, server_bio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    // An empty name skips the per-connection setup altogether.
    if (!server_name.empty()) {
        check(static_cast<bool>(config.prepare_connection(client, server_name)), "prepare");
    }

    std::array<std::uint8_t, 32> early{};
    SslKeyingMaterialExporter client_exporter(client);
    // Runs before the first handshake step, to record what an export does when no keys have been
    // agreed.
    out.export_before_handshake = client_exporter.export_keying_material(early, "label", {});

    bool client_done = false, server_done = false, failed = false;
    // Each side goes as far as it can per round. WANT_READ means it waits for the peer, and any
    // other error ends the loop. The server still gets its step in the round where the client
    // fails, and the limit of 100 stops an exchange that makes no progress.
    for (int round = 0; round < 100 && !(client_done && server_done) && !failed; ++round) {
        if (!client_done) {
            int r = SSL_do_handshake(client);
            if (r == 1) {
                client_done = true;
            } else if (SSL_get_error(client, r) != SSL_ERROR_WANT_READ) {
                failed = true;
            }
        }
        if (!server_done) {
            int r = SSL_do_handshake(server);
            if (r == 1) {
                server_done = true;
            } else if (SSL_get_error(server, r) != SSL_ERROR_WANT_READ) {
                failed = true;
            }
        }
    }
    // A failed handshake leaves entries in the thread's error queue, which could mislead a later
    // SSL_get_error.
    ERR_clear_error();
    out.ok = client_done && server_done;
    out.verify_result = SSL_get_verify_result(client);
    // The name belongs to the server object, so it is copied before that is freed.
    if (const char* sni = SSL_get_servername(server, TLSEXT_NAMETYPE_host_name)) out.server_saw_sni = sni;
    if (out.ok) {
        const std::uint8_t context[] = {1, 2, 3};
        // The buffer size sets how many bytes are exported, so both are sized first. With the same
        // label and context, both ends of one session derive the same 32 bytes.
        out.client_export.resize(32);
        out.server_export.resize(32);
        check(client_exporter.export_keying_material(out.client_export, "taln-relay handshake v1", context),
              "export");
        SslKeyingMaterialExporter server_exporter(server);
        check(server_exporter.export_keying_material(out.server_export, "taln-relay handshake v1", context),
              "export");
    }
    SSL_free(client);
    SSL_free(server);
    SSL_CTX_free(server_ctx);
    return out;
}

}  // namespace taln_relay::test

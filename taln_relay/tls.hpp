// CA-rooted TLS for relay servers (and HTTPS proxies): which authorities are trusted, and the TLS client
// configuration (an OpenSSL SSL_CTX) built from that choice.
//
//     auto config = CaTlsConfig::builtin_roots().client_config(TlsProvider::defaults());  // once, at bind
//     // per connection (the dialing code):
//     asio::ssl::context ctx = asio_context(*config);            // tls_asio.hpp
//     asio::ssl::stream<Tcp> tls(std::move(tcp), ctx);
//     config->prepare_connection(tls.native_handle(), "relay.example");   // SNI + the name verified
//     co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
//     SslKeyingMaterialExporter exporter(tls.native_handle());   // for KeyMaterialClientAuth
//
// Trust anchors:
//   - builtin_roots(extra): the public web roots compiled into the program (generated at build time from
//     Debian's ca-certificates), the certificates in the files named by SSL_CERT_FILE and SSL_CERT_DIR (as
//     set when the verifier is built, read at its first verification; OpenSSL's convention: a PEM bundle,
//     and ':'-separated folders of PEM files), and `extra`. Files are read once per process, and these
//     roots are decoded only when a verification looks for their subject (support/tls/trust_anchors.hpp):
//     all verifiers share them;
//   - only(certs): just the given certificates;
//   - custom(factory): a verifier supplied by the embedding code.
// Certificates that do not parse are skipped (logged at debug level, targets `taln_relay::tls` and
// `support::tls` for files). Every certificate in the store is an anchor, so a private root or
// intermediate can be trusted directly.
//
// Verification (forms 1 and 2): the chain must lead to an anchor, every certificate must be valid now and
// allowed for server authentication, the end-entity certificate must name the server (subject
// alternative names only; a DNS name or an IP address), and no revocation is checked. The TLS library
// checks the handshake signature. The configuration speaks TLS 1.2 and 1.3 with the provider's suites and
// groups, sends no client certificate and no ALPN (users set their own).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_relay/handshake.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace taln_relay {

using CertificateDer = std::vector<std::uint8_t>;

// Why a server certificate was refused. The TLS library's own text is the source.
enum class CertificateError {
    BadEncoding,
    UnknownIssuer,
    Expired,
    NotValidForName,
    InvalidPurpose,
    BadSignature,
    Other
};

enum class CaConfigError { NoTrustAnchors, MissingProtocolSupport };

// Checks the certificate chain a server presented.
class ServerCertVerifier {
public:
    virtual ~ServerCertVerifier() = default;
    // `chain`: the end-entity certificate first, then the others as presented. `server_name`: the DNS name
    // (without a trailing dot) or IP address text that was dialled. Errors: CertificateError.
    virtual support::Expected<void, support::Error> verify_server_cert(
        std::span<const CertificateDer> chain, std::string_view server_name) const = 0;
};

// The cipher suites and key-exchange groups a configuration may use, by IANA code point, in preference
// order. Codes the TLS library does not know are ignored.
struct TlsProvider {
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> kx_groups;

    // Three TLS 1.3 suites (AES-256-GCM first), six ECDHE TLS 1.2 suites; X25519, P-256, P-384.
    static TlsProvider defaults();
};

// An immutable TLS client configuration, shared by every connection made with it.
class TlsClientConfig {
public:
    // The SSL_CTX; valid as long as any copy of this configuration (and any SSL made from it) lives. Do
    // not change it: other connections share it.
    ssl_ctx_st* native_handle() const;
    const std::shared_ptr<const ServerCertVerifier>& verifier() const;

    // Prepares one connection made from native_handle(): the server name the certificate must name and,
    // for a DNS name, the SNI. A connection that was not prepared refuses every certificate.
    support::Expected<void, support::Error> prepare_connection(ssl_st* ssl,
                                                               std::string_view server_name) const;

private:
    friend class CaTlsConfig;
    struct Impl;
    explicit TlsClientConfig(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

class CaTlsConfig {
public:
    using VerifierFactory =
        std::function<support::Expected<std::shared_ptr<const ServerCertVerifier>, support::Error>(
            const TlsProvider&)>;

    // Form 1: the built-in roots, the environment's extra roots, and `extra` (DER).
    static CaTlsConfig builtin_roots(std::vector<CertificateDer> extra = {});
    // Form 2: only these certificates (DER).
    static CaTlsConfig only(std::vector<CertificateDer> roots);
    // Form 3: a verifier from the embedding code.
    static CaTlsConfig custom(VerifierFactory factory);

    // Error: CaConfigError::NoTrustAnchors when no usable anchor is left, or the factory's error.
    support::Expected<std::shared_ptr<const ServerCertVerifier>, support::Error> server_cert_verifier(
        const TlsProvider& provider) const;
    // Errors: those of server_cert_verifier; CaConfigError::MissingProtocolSupport when the provider has
    // no suite the library knows or no group.
    support::Expected<TlsClientConfig, support::Error> client_config(const TlsProvider& provider) const;

private:
    enum class Form { Builtin, Only, Custom };
    CaTlsConfig(Form form, std::vector<CertificateDer> certs, VerifierFactory factory)
        : form_(form), certs_(std::move(certs)), factory_(std::move(factory)) {}

    Form form_;
    std::vector<CertificateDer> certs_;
    VerifierFactory factory_;
};

// The built-in public roots (DER), taken from their PEM texts once.
const std::vector<CertificateDer>& builtin_root_certs();

// The keying-material exporter of an OpenSSL TLS session: fails while the handshake is not finished,
// after a close notification was sent or received, and when the export fails.
class SslKeyingMaterialExporter final : public KeyingMaterialExporter {
public:
    explicit SslKeyingMaterialExporter(ssl_st* ssl) : ssl_(ssl) {}
    bool export_keying_material(std::span<std::uint8_t> out, std::string_view label,
                                std::span<const std::uint8_t> context) const override;

private:
    ssl_st* ssl_;
};

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::CertificateError> {
    static constexpr std::string_view type_name = "CertificateError";
    static constexpr ErrorVariant variants[] = {
        {"BadEncoding", "invalid peer certificate: the certificate could not be parsed"},
        {"UnknownIssuer", "invalid peer certificate: not issued by a trusted authority"},
        {"Expired", "invalid peer certificate: expired or not yet valid"},
        {"NotValidForName", "invalid peer certificate: not valid for the server name"},
        {"InvalidPurpose", "invalid peer certificate: not allowed for server authentication"},
        {"BadSignature", "invalid peer certificate: bad signature"},
        {"Other", "invalid peer certificate"},
    };
};

template <>
struct support::ErrorCatalog<taln_relay::CaConfigError> {
    static constexpr std::string_view type_name = "CaConfigError";
    static constexpr ErrorVariant variants[] = {
        {"NoTrustAnchors", "no trust anchors: the root certificate store is empty"},
        {"MissingProtocolSupport",
         "configured crypto provider is missing support for required TLS protocol versions"},
    };
};

// The TLS identity of one endpoint and the QUIC crypto configurations made from it.
//
//   TlsConfig tls(secret_key, 256, CryptoProvider::default_provider());
//   auto server = tls.make_server_config(keylog);        // QuicCryptoConfig or TlsConfigError
//   auto client = tls.make_client_config(keylog);
//   auto crypto = client->with_alpns({"my/alpn/1"});     // what the transport's ClientConfig takes
//
// Both configurations use TLS 1.3 only, raw Ed25519 public keys on both sides and the provider's TLS 1.3
// suites and groups. The client checks the server against the endpoint id in the server name and sends
// no SNI; the server requires a client key and accepts any. Each session also runs the strict check of
// the peer's CertificateVerify (handshake_check.hpp).
//
// Key logging: GnuTLS never writes SSLKEYLOGFILE by itself (the transport replaces its writer on every
// session). Only `keylog` true attaches a writer, to the file SSLKEYLOGFILE names, created 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quic/tls/gnutls_session.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/tls/provider.hpp"
#include "taln/tls/resolver.hpp"
#include "taln/tls/verifier.hpp"
#include "taln_base/key.hpp"

namespace taln::tls {

// Session tickets for resumption, shared by every client configuration of a `TlsConfig`: tickets of at
// most `capacity` servers (the least recently used server is dropped first), each ticket used once.
// Never persisted.
class ClientSessionStore {
public:
    static constexpr std::size_t max_tickets_per_server = 8;

    explicit ClientSessionStore(std::size_t capacity) : capacity_(capacity) {}
    std::size_t capacity() const { return capacity_; }

    void insert(std::string_view server_name, std::vector<std::uint8_t> ticket);
    // The newest ticket for the server, removed from the store.
    std::optional<std::vector<std::uint8_t>> take(std::string_view server_name);
    // How many servers have tickets.
    std::size_t servers() const;

private:
    struct Entry {
        std::string server_name;
        std::vector<std::vector<std::uint8_t>> tickets;
    };
    void forget(std::list<Entry>::iterator it);

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A client or server crypto configuration without ALPNs: GnuTLS settings that `with_alpns` finishes.
// Cheap to copy; copies share their finished configurations.
class QuicCryptoConfig {
public:
    static constexpr std::size_t cached_alpn_lists = 8;

    QuicCryptoConfig(quic::Side side, quic::tls::GnutlsSettings settings,
                     std::shared_ptr<ClientSessionStore> session_store);

    quic::Side side() const;
    // `alpn` is empty here.
    const quic::tls::GnutlsSettings& settings() const;
    // The ticket store of a client configuration; null for a server.
    const std::shared_ptr<ClientSessionStore>& session_store() const;

    // The transport's crypto configuration offering (client) or accepting (server) `alpns` in order.
    // Fails with `no_alpn` for an empty list or an ALPN that is empty or longer than 255 bytes.
    support::Expected<std::shared_ptr<const quic::tls::CryptoConfig>, quic::tls::ConfigError> with_alpns(
        std::vector<std::string> alpns) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

class TlsConfig {
public:
    // Cannot fail. `session_store_capacity` bounds the client's ticket store (the builder passes 256);
    // `provider` is never null (binding refuses to start without one).
    TlsConfig(const taln_base::SecretKey& secret_key, std::size_t session_store_capacity,
              std::shared_ptr<const CryptoProvider> provider);

    const taln_base::SecretKey& secret_key() const { return secret_key_; }
    taln_base::EndpointId endpoint_id() const { return secret_key_.public_key(); }
    const std::shared_ptr<const CryptoProvider>& provider() const { return provider_; }
    const std::shared_ptr<const ResolveRawPublicKeyCert>& cert_resolver() const { return cert_resolver_; }
    const std::shared_ptr<const ServerCertificateVerifier>& server_verifier() const {
        return server_verifier_;
    }
    const std::shared_ptr<const ClientCertificateVerifier>& client_verifier() const {
        return client_verifier_;
    }
    const std::shared_ptr<ClientSessionStore>& session_store() const { return session_store_; }

    // Errors: `TlsConfigError::CryptoProviderIncompatible` (no TLS 1.3 suite or no group in the provider,
    // or GnuTLS refuses it) and `CryptoProviderNoInitialCipherSuite` (no TLS13_AES_128_GCM_SHA256), each
    // with the refusal as its source. `keylog` logs a WARN and attaches the SSLKEYLOGFILE writer.
    support::Expected<QuicCryptoConfig, support::Error> make_client_config(bool keylog) const;
    support::Expected<QuicCryptoConfig, support::Error> make_server_config(bool keylog) const;

private:
    support::Expected<QuicCryptoConfig, support::Error> make_config(quic::Side side, bool keylog) const;

    taln_base::SecretKey secret_key_;
    std::shared_ptr<const CryptoProvider> provider_;
    std::shared_ptr<const ResolveRawPublicKeyCert> cert_resolver_;
    std::shared_ptr<const ServerCertificateVerifier> server_verifier_;
    std::shared_ptr<const ClientCertificateVerifier> client_verifier_;
    std::shared_ptr<ClientSessionStore> session_store_;
};

}  // namespace taln::tls

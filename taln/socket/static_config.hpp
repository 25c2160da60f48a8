// What every QUIC configuration of a bound endpoint shares: the client and server crypto configurations
// made from the endpoint's TLS configuration, the key that seals the server's address-validation
// tokens, one store of the tokens servers gave this endpoint, and the endpoint's transport settings.
// Built once per bind and read-only afterwards, so it is shared without a lock.
//
//     auto client = static_config->create_client_config({"my/alpn/1"}, settings);  // ClientConfig or ConfigError
//     quic->set_server_config(static_config->create_server_config({"my/alpn/1"})); // null: accept nothing
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "support/expected.hpp"
#include "taln/endpoint/quic_transport_config.hpp"
#include "taln/tls/config.hpp"

namespace taln::socket {

class StaticConfig {
public:
    StaticConfig(std::shared_ptr<const tls::TlsConfig> tls, tls::QuicCryptoConfig server_crypto,
                 tls::QuicCryptoConfig client_crypto, std::shared_ptr<const quic::crypto::TokenKey> token_key,
                 std::shared_ptr<const endpoint::QuicTransportConfig> transport_config);

    // A client configuration offering `alpns` in order, with `settings`. Every client configuration
    // spends and keeps tokens in the one shared store, so a token one connection received serves the
    // next connection to that server. Fails for an empty list or an empty or over-long ALPN.
    support::Expected<quic::endpoint::ClientConfig, quic::tls::ConfigError> create_client_config(
        std::vector<std::string> alpns, const endpoint::QuicTransportConfig& settings) const;
    // A server configuration accepting `alpns`, with the endpoint's transport settings and token key;
    // null (accept nothing) for an empty list or an invalid ALPN.
    std::shared_ptr<const quic::endpoint::ServerConfig> create_server_config(std::vector<std::string> alpns) const;

    const std::shared_ptr<const tls::TlsConfig>& tls() const { return tls_; }
    const std::shared_ptr<const endpoint::QuicTransportConfig>& transport_config() const { return transport_config_; }
    const std::shared_ptr<quic::conn::TokenStore>& token_store() const { return token_store_; }

private:
    std::shared_ptr<const tls::TlsConfig> tls_;
    tls::QuicCryptoConfig server_crypto_;
    tls::QuicCryptoConfig client_crypto_;
    std::shared_ptr<const quic::crypto::TokenKey> token_key_;
    std::shared_ptr<quic::conn::TokenStore> token_store_;
    std::shared_ptr<const endpoint::QuicTransportConfig> transport_config_;
};

}  // namespace taln::socket

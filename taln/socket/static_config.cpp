/*
 * Derives client and server QUIC configurations from the crypto, token key, token store and
 * transport settings gathered at construction. Both methods ask the stored crypto configuration
 * for a variant with the caller's ALPNs and leave the members as they are, so calls do not depend
 * on one another.
 */
#include "taln/socket/static_config.hpp"

#include "quic/conn/token_store.hpp"

namespace taln::socket {

// The token store is made here, once, so that each client configuration carries a pointer to the
// same one.
StaticConfig::StaticConfig(std::shared_ptr<const tls::TlsConfig> tls, tls::QuicCryptoConfig server_crypto,
                           tls::QuicCryptoConfig client_crypto, std::shared_ptr<const quic::crypto::TokenKey> token_key,
                           std::shared_ptr<const endpoint::QuicTransportConfig> transport_config)
    : tls_(std::move(tls)),
      server_crypto_(std::move(server_crypto)),
      client_crypto_(std::move(client_crypto)),
      token_key_(std::move(token_key)),
      token_store_(std::make_shared<quic::conn::TokenStore>(quic::conn::TokenStore::default_max_servers,
                                                            quic::conn::TokenStore::default_tokens_per_server)),
      transport_config_(std::move(transport_config)) {}

// The settings come from the caller here, whereas create_server_config uses the endpoint's own. A
// refused ALPN list is passed on as its ConfigError.
support::Expected<quic::endpoint::ClientConfig, quic::tls::ConfigError> StaticConfig::create_client_config(
    std::vector<std::string> alpns, const endpoint::QuicTransportConfig& settings) const {
    auto crypto = client_crypto_.with_alpns(std::move(alpns));
    if (!crypto) return support::unexpected(crypto.error());
    auto quic_settings = settings.quic_settings();
    // The client dials a remote's mapped address; the answers come from whichever real path the
    // socket chose, so a client that kept to the dialled address would drop every one of them.
    quic_settings.server_address_change = true;
    return quic::endpoint::ClientConfig{std::move(*crypto), quic_settings, token_store_};
}

std::shared_ptr<const quic::endpoint::ServerConfig> StaticConfig::create_server_config(std::vector<std::string> alpns) const {
    auto crypto = server_crypto_.with_alpns(std::move(alpns));
    // The reason for the refusal is not kept: the caller sees only null.
    if (!crypto) return nullptr;
    auto c = std::make_shared<quic::endpoint::ServerConfig>();
    c->crypto = std::move(*crypto);
    c->settings = transport_config_->quic_settings();
    c->token_key = token_key_;
    return c;
}

}  // namespace taln::socket

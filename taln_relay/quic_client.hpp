// The client of a relay's QUIC address-discovery service: connections under the ALPN "/taln-qad/0"
// that ask the relay to report the address it sees this endpoint's packets come from.
//
//     auto client = quic::QuicClient::create(endpoint, std::move(tls_config)).value();   // once
//     auto conn = co_await client.connect_to_relay(relay_addr, "relay.example");        // per probe
//     auto observed = co_await conn->async_next_observed_address();  // the caller reads, times, closes
//
// The relay's certificate is checked by the TLS configuration's verifier (CA roots and host name).
// Every connection belongs to its caller, which closes it when done.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "quic/asio/endpoint.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_relay/tls.hpp"

namespace taln_relay::quic {

inline constexpr std::string_view qad_alpn = "/taln-qad/0";

// The errors of this module. `Connect` and `Connection` carry the transport's error as source.
enum class Error { Connect, Connection, NoObservedAddr };

// The transport's defaults with the six changes of an address-discovery client: idle time-out 35 s,
// initial RTT 111 ms, keep-alive 25 s, address reports received, no streams from the peer, and no
// DATAGRAM frames accepted.
::quic::conn::TransportSettings qad_transport_settings();

class QuicClient {
public:
    // Builds the client configuration once: `tls` with its ALPN list replaced by "/taln-qad/0", and
    // qad_transport_settings(). Fails when `tls` offers no TLS 1.3 suite that QUIC can start with
    // (TLS_AES_128_GCM_SHA256).
    static support::Expected<QuicClient, support::Error> create(::quic::asio::Endpoint endpoint,
                                                               TlsClientConfig tls);

    // Connects to the address-discovery service at `addr` (the relay's resolved IP with its QUIC
    // port), checking the certificate against `host`. Error::Connect when the endpoint refuses to
    // start (closed, unusable address) and nothing is sent; Error::Connection when the handshake or
    // the connection fails. Safe to call from several tasks at once.
    boost::asio::awaitable<support::Expected<::quic::asio::Connection, support::Error>> connect_to_relay(
        ::quic::wire::SocketAddrV6 addr, std::string host) const;

    const ::quic::asio::ClientConfig& client_config() const { return *config_; }

private:
    QuicClient(::quic::asio::Endpoint endpoint, std::shared_ptr<const ::quic::asio::ClientConfig> config)
        : endpoint_(std::move(endpoint)), config_(std::move(config)) {}

    ::quic::asio::Endpoint endpoint_;
    std::shared_ptr<const ::quic::asio::ClientConfig> config_;
};

}  // namespace taln_relay::quic

template <>
struct support::ErrorCatalog<taln_relay::quic::Error> {
    static constexpr std::string_view type_name = "Error";
    static constexpr ErrorVariant variants[] = {
        {"Connect", ""},
        {"Connection", ""},
        {"NoObservedAddr", ""},
    };
};

// Opening an authenticated relay connection.
//
//     ClientBuilder builder(relay_url, secret_key, dns_resolver);   // once per relay, read-only afterwards
//     builder.tls_config = tls_config;                              // required (CaTlsConfig::client_config)
//     builder.proxy_url = proxy;                                    // optional HTTP(S) proxy
//     builder.auth_token = token;                                   // optional access token
//     builder.family_preference = [flag] { return flag->load(); };  // true: IPv6 addresses first
//     builder.key_cache = KeyCache(128);
//     builder.min_protocol_version = ProtocolVersion::V1;
//
//     auto client = co_await builder.connect();                     // Expected<Client, Error>
//     auto [stream, sink] = std::move(client->conn).split(co_await asio::this_coro::executor);
//
// `connect` sets no time limit of its own (callers bound it); its dial staggers TCP attempts over the
// relay's addresses (dial.hpp), goes through the proxy when one is set (proxy.hpp), runs TLS unless the
// relay URL's scheme is http or ws, upgrades to a WebSocket offering the protocol versions from the
// newest down to `min_protocol_version`, and runs the relay handshake (handshake.hpp), offering TLS
// key-material authentication in the upgrade request whenever the stream is TLS. Every failure is a
// `support::Error` of `ConnectError`; nothing of a failed attempt survives it. The builder may serve any
// number of attempts, also concurrently.
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"
#include "taln_relay/conn.hpp"
#include "taln_relay/frame.hpp"
#include "taln_relay/key_cache.hpp"
#include "taln_relay/tls.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taln_relay {

class HostResolver;
class TcpConnector;

// The protocol versions this client speaks, in the order in which they are offered.
inline constexpr ProtocolVersion kSupportedVersions[] = {ProtocolVersion::V3, ProtocolVersion::V2,
                                                         ProtocolVersion::V1};

// The WebSocket client's settings for relay connections. Incoming: the largest payload accepted (a larger
// one is a protocol error). Outgoing: the fragment size; a relay frame (at most kMaxPacketSize) is always
// smaller, so every relay frame travels as one WebSocket frame. Queued frames are written only when the
// connection is flushed.
inline constexpr std::size_t kWsMaxIncomingPayload = std::size_t{1} << 20;
inline constexpr std::size_t kWsOutgoingFragmentSize = std::size_t{4} << 20;

// The key cache a builder starts with.
inline constexpr std::size_t kDefaultKeyCacheCapacity = 128;

// The request header that carries an access token.
inline constexpr std::string_view kAuthorizationHeader = "authorization";

// Sources: `Websocket` the WebSocket client's error; `Handshake` a handshake::Error; `Dial` a DialError;
// `Tls` the TLS handshake's error. The other variants have fields only (shown in their messages).
enum class ConnectError {
    InvalidWebsocketUrl,
    InvalidRelayUrl,
    Websocket,
    BadVersionHeader,
    NoCommonProtocolVersion,
    InvalidAuthToken,
    Handshake,
    Dial,
    UnexpectedUpgradeStatus,
    InvalidTlsServername,
    NoLocalAddr,
    Tls,
    MissingCryptoProvider,
};

// An authenticated relay connection.
struct Client {
    Conn conn;
    // The local address of the TCP connection that carries it (below TLS and any proxy tunnel).
    taln_base::SocketAddr local_addr;
};

struct ClientBuilder {
    ClientBuilder(taln_base::RelayUrl url, taln_base::SecretKey secret_key,
                  std::shared_ptr<HostResolver> dns_resolver);

    taln_base::RelayUrl url;
    taln_base::SecretKey secret_key;
    // Resolves the relay's and the proxy's host.
    std::shared_ptr<HostResolver> dns_resolver;
    // Required: connect fails with MissingCryptoProvider without it.
    std::optional<TlsClientConfig> tls_config;
    std::optional<support::url::Url> proxy_url;
    // A secret: never shown by debug_string().
    std::optional<std::string> auth_token;
    // Asked once per attempt; true prefers IPv6 addresses. Unset: IPv4 first.
    std::function<bool()> family_preference;
    KeyCache key_cache{kDefaultKeyCacheCapacity};
    ProtocolVersion min_protocol_version = ProtocolVersion::V1;
    // The clock of the dial's delays and time-outs.
    support::async::Clock clock;
    // Opens TCP connections; null uses the system's (tests script attempts through it).
    std::shared_ptr<TcpConnector> tcp_connector;

    // One connection attempt. Errors: ConnectError.
    boost::asio::awaitable<support::Expected<Client, support::Error>> connect() const;

    // The version the relay chose (its "sec-websocket-protocol" answer): one of the identifiers, byte for
    // byte, not below min_protocol_version. Error: BadVersionHeader.
    support::Expected<ProtocolVersion, support::Error> selected_protocol_version(
        std::optional<std::string_view> server_version) const;
    // The URL that version 3 binds into the challenge signature; nothing for versions 1 and 2. Error:
    // InvalidRelayUrl when the relay URL has no canonical form.
    support::Expected<std::optional<std::string>, support::Error> bound_relay_url(ProtocolVersion version) const;

    // ClientBuilder { url: …, proxy_url: Some("http://user:***@proxy:3128/"), auth_token: Some(<redacted>),
    // … }: secrets redacted.
    std::string debug_string() const;
};

// The WebSocket URL dialled for a relay: "relay" resolved against the relay URL, scheme ws for http and
// ws relay URLs, else wss. Errors: InvalidRelayUrl, InvalidWebsocketUrl.
support::Expected<support::url::Url, support::Error> websocket_dial_url(const taln_base::RelayUrl& url);

// The "sec-websocket-protocol" value offered: the identifiers of the versions at least `min`, newest
// first, separated by ", ".
std::string offered_subprotocols(ProtocolVersion min);

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::ConnectError> {
    static constexpr std::string_view type_name = "ConnectError";
    static constexpr ErrorVariant variants[] = {
        {"InvalidWebsocketUrl", "Invalid URL for websocket"},
        {"InvalidRelayUrl", "Invalid relay URL"},
        {"Websocket", "ConnectError::Websocket"},
        {"BadVersionHeader", "Server replied with invalid taln-relay version header"},
        {"NoCommonProtocolVersion", "Relay server supports none of the offered protocol versions"},
        {"InvalidAuthToken", "Authorization token set to a string that is not a valid HTTP header value"},
        {"Handshake", "ConnectError::Handshake"},
        {"Dial", "ConnectError::Dial"},
        {"UnexpectedUpgradeStatus", "Unexpected status during upgrade"},
        {"InvalidTlsServername", "Invalid TLS servername"},
        {"NoLocalAddr", "No local address available"},
        {"Tls", "tls connection failed"},
        {"MissingCryptoProvider",
         "No TLS crypto provider is configured for relay connections: a TLS client configuration is required"},
    };
};

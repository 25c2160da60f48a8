#include "taln_relay/client.hpp"

#include "support/log/log.hpp"
#include "taln_relay/dial.hpp"
#include "taln_relay/handshake.hpp"
#include "taln_relay/proxy.hpp"
#include "taln_relay/ws_beast.hpp"

#include <algorithm>

namespace taln_relay {

namespace asio = boost::asio;
using support::Error;
using support::unexpected;

namespace {

// A WebSocket client failure that means "upgrade required": the relay speaks none of our versions.
constexpr unsigned kUpgradeRequired = 426;
constexpr unsigned kSwitchingProtocols = 101;

// Visible ASCII and tab only; anything else counts as no header.
bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// An HTTP header value: no byte below 32 but tab, and no 127.
bool is_valid_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
}

taln_base::SocketAddr to_socket_addr(const asio::ip::tcp::endpoint& ep) {
    if (ep.address().is_v4()) return taln_base::SocketAddr::v4(ep.address().to_v4().to_bytes(), ep.port());
    auto v6 = ep.address().to_v6();
    return taln_base::SocketAddr::v6(v6.to_bytes(), ep.port(), 0, static_cast<std::uint32_t>(v6.scope_id()));
}

std::string_view version_name(ProtocolVersion v) {
    switch (v) {
    case ProtocolVersion::V1: return "V1";
    case ProtocolVersion::V2: return "V2";
    case ProtocolVersion::V3: return "V3";
    }
    return "V1";
}

}  // namespace

std::string offered_subprotocols(ProtocolVersion min) {
    std::string out;
    for (ProtocolVersion v : kSupportedVersions) {
        if (v < min) continue;
        if (!out.empty()) out += ", ";
        out += subprotocol(v);
    }
    return out;
}

support::Expected<support::url::Url, Error> websocket_dial_url(const taln_base::RelayUrl& relay_url) {
    auto joined = relay_url.url().join("relay");
    if (!joined) {
        return unexpected(
            Error::with_message(ConnectError::InvalidRelayUrl, fmt::format("Invalid relay URL: {}", relay_url.as_str())));
    }
    support::url::Url dial_url = std::move(*joined);
    std::string_view scheme = relay_url.scheme();
    std::string_view ws_scheme = scheme == "http" || scheme == "ws" ? "ws" : "wss";
    if (!dial_url.set_scheme(ws_scheme)) {
        return unexpected(Error::with_message(ConnectError::InvalidWebsocketUrl,
                                              fmt::format("Invalid URL for websocket: {}", dial_url.as_str())));
    }
    return dial_url;
}

ClientBuilder::ClientBuilder(taln_base::RelayUrl relay_url, taln_base::SecretKey key,
                             std::shared_ptr<HostResolver> resolver)
    : url(std::move(relay_url)), secret_key(std::move(key)), dns_resolver(std::move(resolver)) {}

support::Expected<ProtocolVersion, Error> ClientBuilder::selected_protocol_version(
    std::optional<std::string_view> server_version) const {
    if (!server_version) {
        return unexpected(Error::with_message(
            ConnectError::BadVersionHeader, "Server replied with invalid taln-relay version header: <empty>"));
    }
    for (ProtocolVersion v : kSupportedVersions) {
        if (*server_version == subprotocol(v) && v >= min_protocol_version) return v;
    }
    return unexpected(
        Error::with_message(ConnectError::BadVersionHeader,
                            fmt::format("Server replied with invalid taln-relay version header: {}", *server_version)));
}

support::Expected<std::optional<std::string>, Error> ClientBuilder::bound_relay_url(ProtocolVersion version) const {
    if (version != ProtocolVersion::V3) return std::optional<std::string>();
    auto canonical = url.signature_canonical();
    if (!canonical) {
        return unexpected(
            Error::with_message(ConnectError::InvalidRelayUrl, fmt::format("Invalid relay URL: {}", url.as_str())));
    }
    return std::optional<std::string>(std::move(*canonical));
}

std::string ClientBuilder::debug_string() const {
    std::string proxy = proxy_url ? fmt::format("Some(\"{}\")", with_password_masked(*proxy_url).as_str()) : "None";
    return fmt::format(
        "ClientBuilder {{ url: {}, secret_key: {}, dns_resolver: {}, tls_config: {}, proxy_url: {}, auth_token: {}, "
        "family_preference: {}, key_cache: KeyCache {{ capacity: {} }}, min_protocol_version: {} }}",
        url.debug_string(), secret_key.debug_string(), dns_resolver ? "Some(..)" : "None",
        tls_config ? "Some(..)" : "None", proxy, auth_token ? "Some(<redacted>)" : "None",
        family_preference ? "Some(..)" : "None", key_cache.capacity(), version_name(min_protocol_version));
}

asio::awaitable<support::Expected<Client, Error>> ClientBuilder::connect() const {
    auto dial_url = websocket_dial_url(url);
    if (!dial_url) co_return unexpected(std::move(dial_url).error());
    TLOG_DEBUG("taln_relay::client", {{"dial_url", dial_url->as_str()}}, "Dialing relay by websocket");

    if (!tls_config) co_return unexpected(Error(ConnectError::MissingCryptoProvider));

    bool ipv6_first = family_preference ? family_preference() : false;
    MaybeTlsStreamBuilder stream_builder{*dial_url, *tls_config, proxy_url,
                                         DialContext{dns_resolver, clock, tcp_connector}, ipv6_first};
    auto dialing = stream_builder.connect();
    auto stream = co_await std::move(dialing);
    if (!stream) co_return unexpected(std::move(stream).error());

    auto local = stream->proxy_stream().local_addr();
    if (!local) co_return unexpected(Error(ConnectError::NoLocalAddr));

    // The upgrade request.
    std::string_view path = dial_url->path();
    if (path.empty() || path.front() != '/') {
        co_return unexpected(Error::with_message(ConnectError::InvalidRelayUrl,
                                                 fmt::format("Invalid relay URL: {}", dial_url->as_str())));
    }
    WsUpgradeRequest request;
    request.host = std::string(dial_url->host_str().value_or(""));
    if (auto port = dial_url->port()) request.host += fmt::format(":{}", *port);
    request.target = std::string(path);
    if (auto query = dial_url->query()) request.target += fmt::format("?{}", *query);
    request.headers.emplace_back("sec-websocket-protocol", offered_subprotocols(min_protocol_version));
    if (auth_token) {
        std::string value = fmt::format("Bearer {}", *auth_token);
        if (!is_valid_header_value(value)) co_return unexpected(Error(ConnectError::InvalidAuthToken));
        request.headers.emplace_back(std::string(kAuthorizationHeader), std::move(value));
    }
    if (RelayStream::Tls* tls = stream->tls_stream()) {
        SslKeyingMaterialExporter exporter(tls->native_handle());
        if (auto auth = KeyMaterialClientAuth::create(secret_key, &exporter)) {
            TLOG_DEBUG("taln_relay::client", "Using TLS key export for relay client authentication");
            request.headers.emplace_back(std::string(kClientAuthHeader), auth->into_header_value());
        }
    }

    auto upgrading = websocket_upgrade(std::move(*stream), std::move(request));
    WsUpgradeOutcome upgraded = co_await std::move(upgrading);
    if (upgraded.error) {
        if (upgraded.status == kUpgradeRequired) {
            co_return unexpected(Error::with_message(
                ConnectError::NoCommonProtocolVersion,
                fmt::format("Relay server supports none of the offered protocol versions: {}",
                            offered_subprotocols(min_protocol_version))));
        }
        // A declined upgrade names its status rather than only "declined".
        if (upgraded.status == 0 || upgraded.status == kSwitchingProtocols) {
            co_return unexpected(Error(ConnectError::Websocket, std::move(*upgraded.error)));
        }
    }
    if (upgraded.status != kSwitchingProtocols) {
        co_return unexpected(
            Error::with_message(ConnectError::UnexpectedUpgradeStatus,
                                fmt::format("Unexpected status during upgrade: {}", http_status_text(upgraded.status))));
    }

    std::optional<std::string_view> server_version;
    if (upgraded.subprotocol && is_visible_text(*upgraded.subprotocol)) server_version = *upgraded.subprotocol;
    auto version = selected_protocol_version(server_version);
    if (!version) co_return unexpected(std::move(version).error());
    auto bound = bound_relay_url(*version);
    if (!bound) co_return unexpected(std::move(bound).error());

    std::optional<std::string_view> bound_view;
    if (*bound) bound_view = **bound;
    auto handshaking = Conn::create(std::move(upgraded.ws), key_cache, *version, secret_key, bound_view);
    auto conn = co_await std::move(handshaking);
    if (!conn) co_return unexpected(Error(ConnectError::Handshake, std::move(conn).error()));
    TLOG_TRACE("taln_relay::client", "connect done");
    co_return Client{std::move(*conn), to_socket_addr(*local)};
}

}  // namespace taln_relay

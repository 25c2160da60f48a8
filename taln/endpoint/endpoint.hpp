// The endpoint: building and binding it from presets and defaults, its handle, connecting by endpoint id
// and ALPN, and accepting.
//
//     auto ep = (co_await Builder::empty().preset(Ovrel{}).alpns({"my/alpn/1"}).bind(ex)).value();
//     auto connecting = (co_await ep.connect(remote_addr, "my/alpn/1")).value();   // ConnectWithOptsError
//     Connection conn = (co_await connecting.wait()).value();                        // ConnectingError
//     while (auto incoming = co_await ep.accept()) { ... }                           // nullopt once closed
//     co_await ep.close();
//
// Copies of an `Endpoint` share one bound endpoint. Dropping the last copy without close() logs
// "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully." and tears it down at once.
// Errors are `support::Error` values of the types in taln/errors.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "support/async/clock.hpp"
#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln/endpoint/hooks.hpp"
#include "taln/endpoint/quic_transport_config.hpp"
#include "taln/errors.hpp"
#include "taln/tls/provider.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_relay/relay_map.hpp"
#include "taln_relay/tls.hpp"

namespace taln::socket {
struct MappedAddrs;
class Socket;
}
namespace support::log {
class Span;
}
namespace taln::socket::remote_map {
class PathStateReceiver;
}
namespace quic::asio {
class Connection;
class Endpoint;
}

namespace taln::endpoint {

using taln_base::EndpointAddr;
using taln_base::EndpointId;
using taln_base::SecretKey;
using taln_base::SocketAddr;

// The library's version, reported when an endpoint is bound.
inline constexpr std::string_view kTalnVersion = "1.6.0";
// The QUIC address-discovery port of the default relays.
inline constexpr std::uint16_t kDefaultRelayQuicPort = 7842;
// Comma-separated relay URLs that replace the relays of a relay mode that uses relays (at bind); with
// relays disabled they change nothing.
inline constexpr const char* kEnvRelayUrls = "TALN_RELAY_URLS";

// Default relays, production and staging.
namespace relays {
taln_relay::RelayConfig default_na_east_relay();
taln_relay::RelayConfig default_na_west_relay();
taln_relay::RelayConfig default_eu_relay();
taln_relay::RelayConfig default_ap_relay();
taln_relay::RelayConfig staging_na_east_relay();
taln_relay::RelayConfig staging_eu_relay();
taln_relay::RelayMap default_relay_map();
taln_relay::RelayMap staging_relay_map();
// The relays TALN_RELAY_URLS names (comma-separated; unparsable entries are skipped with a warning),
// each with address discovery on the default port as the default relays have; nothing when it names none.
std::optional<taln_relay::RelayMap> from_env();
}  // namespace relays

struct RelayChoice {
    enum class Kind : std::uint8_t { Disabled, Default, Staging, Custom };
    Kind kind = Kind::Default;
    taln_relay::RelayMap custom{};  // Custom

    static RelayChoice disabled() { return {Kind::Disabled, {}}; }
    static RelayChoice production() { return {Kind::Default, {}}; }
    static RelayChoice staging() { return {Kind::Staging, {}}; }
    static RelayChoice custom_map(taln_relay::RelayMap map) { return {Kind::Custom, std::move(map)}; }
};

// One IP bind configuration: the address (wildcard or specific) and port to bind.
struct IpBindConfig {
    SocketAddr addr;
    bool is_required = false;
    bool user_set = false;
    friend bool operator==(const IpBindConfig&, const IpBindConfig&) = default;
};

class Builder;

class Preset {
public:
    virtual ~Preset() = default;
    virtual Builder apply(Builder builder) const = 0;
};

class Endpoint;

class Builder {
public:
    // Every setting at its default.
    static Builder empty();

    Builder preset(const Preset& p) &&;
    Builder relay_mode(RelayChoice choice) &&;
    Builder secret_key(SecretKey key) &&;
    Builder alpns(std::vector<std::string> alpns) &&;
    Builder transport_config(QuicTransportConfig config) &&;
    Builder crypto_provider(std::shared_ptr<const tls::CryptoProvider> provider) &&;
    Builder hooks(EndpointHooksList hooks) &&;
    // The oldest relay protocol version relay connections offer and accept, numbered from 0 for the
    // first; 0, the default, offers every version. Bind refuses a number past the newest version.
    Builder relay_min_version(std::uint8_t version) &&;
    // Replaces every IP bind configuration by this one address.
    Builder bind_addr(SocketAddr addr) &&;
    Builder port_mapping(bool enabled) &&;
    Builder add_address_lookup(std::shared_ptr<address_lookup::AddressLookupBuilder> builder) &&;
    // The trust roots of relay and HTTPS connections; the built-in ones (with SSL_CERT_FILE and
    // SSL_CERT_DIR) by default. Roots that make no TLS configuration fail bind with InvalidCaRootConfig.
    Builder ca_roots(taln_relay::CaTlsConfig roots) &&;
    Builder clock(support::async::Clock clock) &&;

    // Binds on `executor`: BindError on failure.
    boost::asio::awaitable<support::Expected<Endpoint, support::Error>> bind(boost::asio::any_io_executor executor) &&;

    // Read-only views, for presets and tests.
    const std::vector<IpBindConfig>& ip_configs() const { return ip_configs_; }
    const std::optional<taln_relay::RelayMap>& relay_map() const { return relay_map_; }
    // Where the relay configuration sits among the transports: after the IP configurations.
    std::size_t address_lookup_count() const { return address_lookup_.size(); }
    const std::shared_ptr<const tls::CryptoProvider>& provider() const { return crypto_provider_; }
    const QuicTransportConfig& quic_config() const { return *transport_config_; }
    bool port_mapping_enabled() const { return port_mapping_; }
    std::uint8_t relay_min_version_value() const { return relay_min_version_; }

private:
    Builder() = default;
    friend class Minimal;
    friend class Ovrel;

    // Bind's work, inside the endpoint's span.
    static boost::asio::awaitable<support::Expected<Endpoint, support::Error>> bind_task(
        Builder b, boost::asio::any_io_executor ex, SecretKey key, support::log::Span span);
    boost::asio::awaitable<support::Expected<Endpoint, support::Error>> bind_in_span(boost::asio::any_io_executor ex,
                                                                                   SecretKey key,
                                                                                   support::log::Span span);

    std::optional<SecretKey> secret_key_;
    std::vector<IpBindConfig> ip_configs_;
    std::optional<taln_relay::RelayMap> relay_map_;
    std::vector<std::string> alpn_protocols_;
    std::shared_ptr<const QuicTransportConfig> transport_config_;
    std::vector<std::shared_ptr<address_lookup::AddressLookupBuilder>> address_lookup_;
    std::shared_ptr<const tls::CryptoProvider> crypto_provider_;
    std::size_t session_cache_size_ = 256;
    bool keylog_ = false;
    EndpointHooksList hooks_;
    bool port_mapping_ = true;
    std::uint8_t relay_min_version_ = 0;
    std::optional<taln_relay::CaTlsConfig> ca_roots_;
    support::async::Clock clock_{};
};

// The TLS library's default provider; nothing else.
class Minimal final : public Preset {
public:
    Builder apply(Builder builder) const override;
};

// Minimal, the maker's three address-lookup services, and the production relays (staging ones when
// TALN_FORCE_STAGING_RELAYS is set and not empty).
class Ovrel final : public Preset {
public:
    Builder apply(Builder builder) const override;
};

// Per-connection options of a connect.
struct ConnectOptions {
    std::optional<QuicTransportConfig> transport_config;
    std::vector<std::string> additional_alpns;
};

class Connecting;
class Incoming;

namespace detail {
struct EndpointState;
}

class Endpoint {
public:
    const EndpointId& id() const;
    const SecretKey& secret_key() const;
    // The endpoint id with its own direct addresses and home relay.
    EndpointAddr addr() const;
    support::async::WatchReceiver<EndpointAddr> watch_addr() const;
    // The bound address of the socket QUIC runs on.
    SocketAddr bound_addr() const;

    // The bound socket's shared state: its direct addresses, network reports and home-relay status
    // (`socket()->home_relay_status()`), for those who wait for a home relay.
    const std::shared_ptr<socket::Socket>& socket() const;

    // The ALPNs offered to incoming connections from now on.
    void set_alpns(std::vector<std::string> alpns) const;

    boost::asio::awaitable<support::Expected<Connecting, support::Error>> connect(EndpointAddr remote,
                                                                                  std::string alpn) const;
    boost::asio::awaitable<support::Expected<Connecting, support::Error>> connect_with_opts(
        EndpointAddr remote, std::string alpn, ConnectOptions options) const;

    // The next incoming attempt; nullopt once the endpoint is closed.
    boost::asio::awaitable<std::optional<Incoming>> accept() const;

    // Closes every connection (code 0, empty reason), waits for them to drain and for every task of the
    // endpoint. Never fails; a second call returns at once.
    boost::asio::awaitable<void> close() const;
    bool is_closed() const;

    // Internals shared with the connection types and the protocol router.
    const std::shared_ptr<detail::EndpointState>& state() const { return state_; }
    explicit Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace taln::endpoint

/*
 * Builds an endpoint from its builder's settings and runs the handle's operations on the state
 * that all its copies share. Binding makes the TLS configurations and the token key, binds the
 * socket with its IP and relay transports, fills the state from that socket, starts the task that
 * follows the endpoint's own address, and adds the address-lookup services last, because they read
 * the bound state. Connecting has the socket's actor resolve the remote and then dials a mapped
 * address that stands for it. Accepting wraps what the QUIC endpoint delivers.
 */
#include "taln/endpoint/endpoint.hpp"

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "quic/asio/endpoint.hpp"
#include "quic/asio/runtime.hpp"
#include "quic/asio/socket.hpp"
#include "support/async/channel.hpp"
#include "support/async/select.hpp"
#include "support/async/span_executor.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "support/text/text.hpp"
#include "taln/address_lookup/dns.hpp"
#include "taln/address_lookup/pkarr.hpp"
#include "taln/defaults/defaults.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/state.hpp"
#include "taln/tls/config.hpp"
#include "taln/tls/misc.hpp"
#include "taln/tls/name.hpp"
#include "taln_dns/resolver.hpp"

// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace taln::endpoint {

namespace async = support::async;
namespace log = support::log;
using namespace std::chrono_literals;

// ---- defaults ------------------------------------------------------------------------------------

QuicTransportConfig QuicTransportConfig::default_config() {
    QuicTransportConfig c;
    // The keep-alive intervals have to stay below the idle time-out: with 5 s against 15 s per
    // path, a single lost keep-alive does not end a quiet path.
    c.settings.keep_alive_interval = 5s;
    c.settings.server_address_change = true;
    c.per_path_idle_timeout = 15s;
    c.per_path_keep_alive_interval = 5s;
    c.max_concurrent_multipath_paths = 8;
    c.max_nat_traversal_addresses = 32;
    return c;
}

quic::conn::TransportSettings QuicTransportConfig::quic_settings() const {
    quic::conn::TransportSettings s = settings;
    // Path ids start at 0, so a limit of 8 paths gives 7 as the highest id. With a limit of 0 the
    // subtraction must not run; the path id limit and both path timers then stay as `settings` has
    // them.
    if (max_concurrent_multipath_paths > 0) {
        s.max_path_id = max_concurrent_multipath_paths - 1;
        if (per_path_idle_timeout) s.path_idle_timeout = *per_path_idle_timeout;
        if (per_path_keep_alive_interval) s.path_keep_alive = *per_path_keep_alive_interval;
    }
    // Applied whether or not multipath is on, and it replaces a limit already present in
    // `settings`.
    s.nat_traversal_limit = max_nat_traversal_addresses;
    return s;
}

namespace relays {
namespace {
// `host` must give a valid URL, because the parse result is dereferenced directly; the callers
// pass the built-in host names.
taln_relay::RelayConfig relay(std::string_view host) {
    auto url = taln_base::RelayUrl::from_str(fmt::format("https://{}", host));
    return taln_relay::RelayConfig{*url, taln_relay::RelayQuicConfig{kDefaultRelayQuicPort}, std::nullopt};
}
}  // namespace

taln_relay::RelayConfig default_na_east_relay() { return relay(defaults::PROD_NA_EAST_RELAY_HOSTNAME); }
taln_relay::RelayConfig default_na_west_relay() { return relay(defaults::PROD_NA_WEST_RELAY_HOSTNAME); }
taln_relay::RelayConfig default_eu_relay() { return relay(defaults::PROD_EU_RELAY_HOSTNAME); }
taln_relay::RelayConfig default_ap_relay() { return relay(defaults::PROD_AP_RELAY_HOSTNAME); }
taln_relay::RelayConfig staging_na_east_relay() { return relay(defaults::STAGING_NA_EAST_RELAY_HOSTNAME); }
taln_relay::RelayConfig staging_eu_relay() { return relay(defaults::STAGING_EU_RELAY_HOSTNAME); }

taln_relay::RelayMap default_relay_map() {
    return taln_relay::RelayMap(
        {default_na_east_relay(), default_na_west_relay(), default_eu_relay(), default_ap_relay()});
}
taln_relay::RelayMap staging_relay_map() { return taln_relay::RelayMap({staging_na_east_relay(), staging_eu_relay()}); }

// Reads a comma-separated list. Empty items are skipped, so "a,,b" has two items, and a URL that
// does not parse drops only itself. When nothing usable remains the result is nullopt and not an
// empty map, which lets bind_in_span keep the relays it already has.
std::optional<taln_relay::RelayMap> from_env() {
    const char* v = std::getenv(kEnvRelayUrls);
    if (v == nullptr || *v == 0) return std::nullopt;
    std::vector<taln_relay::RelayConfig> relays;
    std::string_view rest(v);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        // For the last item `comma` is npos: substr(0, npos) then takes all that is left, and
        // `rest` becomes empty, which ends the loop.
        const std::string url(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (url.empty()) continue;
        auto parsed = taln_base::RelayUrl::from_str(url);
        if (!parsed) {
            TLOG_WARN("taln::endpoint", "ignoring relay URL {} of {}: {}", url, kEnvRelayUrls,
                      parsed.error().to_string());
            continue;
        }
        // A relay named here stands in for a default one, so it is probed the same way: without the
        // QUIC address-discovery port the net report never learns the public address, and two NATed
        // endpoints stay on the relay.
        relays.push_back({*parsed, taln_relay::RelayQuicConfig{kDefaultRelayQuicPort}, std::nullopt});
    }
    if (relays.empty()) return std::nullopt;
    return taln_relay::RelayMap(std::move(relays));
}

}  // namespace relays

// ---- builder -------------------------------------------------------------------------------------

Builder Builder::empty() {
    // Starts with the wildcard address of both families on port 0, which lets the system pick the
    // port. The IPv4 entry is required and the IPv6 one is not, so a host without IPv6 can still
    // bind. Neither counts as set by the user.
    Builder b;
    b.ip_configs_ = {IpBindConfig{SocketAddr::v4({0, 0, 0, 0}, 0), true, false},
                     IpBindConfig{SocketAddr::v6({}, 0), false, false}};
    b.transport_config_ = std::make_shared<const QuicTransportConfig>(QuicTransportConfig::default_config());
    return b;
}

// A preset overwrites the settings it makes, so a crypto provider or relay mode chosen before
// `Ovrel` is lost, while one chosen after it stays.
Builder Builder::preset(const Preset& p) && { return p.apply(std::move(*this)); }

// An absent map means that relays are off, and bind_in_span then leaves the environment's relays
// aside as well. An empty custom map is different: relays named in the environment still replace
// it.
Builder Builder::relay_mode(RelayChoice choice) && {
    switch (choice.kind) {
    case RelayChoice::Kind::Disabled: relay_map_.reset(); break;
    case RelayChoice::Kind::Default: relay_map_ = relays::default_relay_map(); break;
    case RelayChoice::Kind::Staging: relay_map_ = relays::staging_relay_map(); break;
    case RelayChoice::Kind::Custom: relay_map_ = std::move(choice.custom); break;
    }
    return std::move(*this);
}

// Like the other setters, this moves the builder into its return value. A chain has to carry on
// with the result, since the object it was called on is left moved-from.
Builder Builder::secret_key(SecretKey key) && {
    secret_key_ = std::move(key);
    return std::move(*this);
}
Builder Builder::alpns(std::vector<std::string> alpns) && {
    alpn_protocols_ = std::move(alpns);
    return std::move(*this);
}
Builder Builder::transport_config(QuicTransportConfig config) && {
    // Kept behind a shared const pointer because the static configuration made during binding
    // shares it; a single connection can use other settings through `ConnectOptions`.
    transport_config_ = std::make_shared<const QuicTransportConfig>(std::move(config));
    return std::move(*this);
}
Builder Builder::crypto_provider(std::shared_ptr<const tls::CryptoProvider> provider) && {
    crypto_provider_ = std::move(provider);
    return std::move(*this);
}
Builder Builder::hooks(EndpointHooksList hooks) && {
    hooks_ = std::move(hooks);
    return std::move(*this);
}
Builder Builder::relay_min_version(std::uint8_t version) && {
    relay_min_version_ = version;
    return std::move(*this);
}
Builder Builder::bind_addr(SocketAddr addr) && {
    // Replaces the whole list: both default wildcards and an address set earlier are gone, and a
    // second call leaves only its own address. The entry is marked as required and as set by the
    // user.
    ip_configs_ = {IpBindConfig{addr, true, true}};
    return std::move(*this);
}
Builder Builder::port_mapping(bool enabled) && {
    port_mapping_ = enabled;
    return std::move(*this);
}
Builder Builder::add_address_lookup(std::shared_ptr<address_lookup::AddressLookupBuilder> builder) && {
    // Binding moves out of the object behind the pointer, so one lookup builder serves one bind
    // and should not be shared between endpoint builders.
    address_lookup_.push_back(std::move(builder));
    return std::move(*this);
}
Builder Builder::ca_roots(taln_relay::CaTlsConfig roots) && {
    ca_roots_ = std::move(roots);
    return std::move(*this);
}
Builder Builder::clock(support::async::Clock clock) && {
    clock_ = std::move(clock);
    return std::move(*this);
}

Builder Minimal::apply(Builder builder) const {
    // Binding fails with InvalidCryptoProvider when no provider is set, so this is the least a
    // preset has to supply.
    builder.crypto_provider_ = tls::CryptoProvider::default_provider();
    return builder;
}

namespace {

// Holds a concrete lookup builder by value behind the base-class pointer that the endpoint builder
// stores. It works once, because into_address_lookup moves out of `b_`.
template <class B>
class SharedLookupBuilder final : public address_lookup::AddressLookupBuilder {
public:
    explicit SharedLookupBuilder(B b) : b_(std::move(b)) {}
    support::Expected<address_lookup::BoxedAddressLookup, support::Error> into_address_lookup(
        const address_lookup::BoundEndpoint& endpoint) && override {
        return std::move(b_).into_address_lookup(endpoint);
    }

private:
    B b_;
};

template <class B>
std::shared_ptr<address_lookup::AddressLookupBuilder> shared_builder(B b) {
    return std::make_shared<SharedLookupBuilder<B>>(std::move(b));
}

}  // namespace

Builder Ovrel::apply(Builder builder) const {
    builder = Minimal{}.apply(std::move(builder));
    // The services are appended, so lookups added earlier stay in front, and applying the preset
    // twice would register each of them twice. Binding starts them in this order.
    builder.address_lookup_.push_back(shared_builder(address_lookup::PkarrPublisher::ovrel_dns()));
    builder.address_lookup_.push_back(shared_builder(address_lookup::PkarrResolver::ovrel_dns()));
    builder.address_lookup_.push_back(shared_builder(address_lookup::DnsAddressLookup::ovrel_dns()));
    // The staging switch picks the relay map now, when the preset is applied; changing the
    // variable between here and the bind does not change that map.
    return std::move(builder).relay_mode(defaults::force_staging_infra() ? RelayChoice::staging()
                                                                          : RelayChoice::production());
}

// ---- binding -------------------------------------------------------------------------------------

namespace {

// The endpoint's crypto provider as the relay TLS client takes it.
taln_relay::TlsProvider relay_provider(const tls::CryptoProvider& p) {
    // Copies suites and groups as 16-bit numbers in the provider's own order, so relay connections
    // offer the same algorithms as the endpoint.
    taln_relay::TlsProvider out;
    for (auto suite : p.cipher_suites) out.cipher_suites.push_back(static_cast<std::uint16_t>(suite));
    for (auto group : p.kx_groups) out.kx_groups.push_back(static_cast<std::uint16_t>(group));
    return out;
}

// The view address-lookup builders get of the endpoint being bound.
class BoundView final : public address_lookup::BoundEndpoint {
public:
    // The view itself is a temporary in bind_in_span. Its getters return copies, so a lookup
    // builder can keep what it reads after the view is gone.
    explicit BoundView(std::shared_ptr<detail::EndpointState> s) : s_(std::move(s)) {}
    bool is_closed() const override { return s_->is_closed(); }
    taln_dns::DnsResolver dns_resolver() const override { return *s_->dns_resolver; }
    // The pkarr builders take this in place of their own proxy setting, so lookups started by a
    // bind run without a proxy.
    std::optional<std::string> proxy_url() const override { return std::nullopt; }
    taln_dns::HttpTlsConfig tls_client_config() const override { return {}; }
    taln_base::SecretKey secret_key() const override { return s_->secret_key; }
    boost::asio::any_io_executor executor() const override { return s_->executor; }
    support::async::Clock clock() const override { return s_->clock; }

private:
    std::shared_ptr<detail::EndpointState> s_;
};

// The socket's bind options with one IP transport per bind configuration; a specific address binds
// that address alone. Kept out of the coroutine: the options have no default constructor.
socket::BindOptions bind_options(const boost::asio::any_io_executor& ex, const SecretKey& key,
                                 const std::vector<IpBindConfig>& configs) {
    socket::BindOptions o{.executor = ex, .transports = {}, .secret_key = key};
    for (const auto& c : configs) {
        const SocketAddr& udp = c.addr;
        socket::TransportConfig t;
        // The family is chosen by the address, and the wildcard configuration made here supplies
        // the other values; its address is overwritten just below.
        t.ip = udp.is_v4() ? socket::ip::Config::v4_any(udp.port(), c.is_required, false)
                           : socket::ip::Config::v6_any(udp.port(), c.is_required, false);
        t.ip.net_addr = udp.ip();
        if (!udp.ip().is_unspecified()) t.ip.prefix_len = udp.is_v4() ? 32 : 128;
        t.user_set = c.user_set;
        o.transports.push_back(t);
    }
    return o;
}

// The endpoint's address: its id with its direct addresses and the relay URL of every relay entry of
// the socket's local addresses. A bound address by itself is not in it (a wildcard is nobody's address);
// the direct addresses hold every address at which the endpoint may be reached.
EndpointAddr own_addr(const EndpointId& id, const socket::DirectAddrs& direct, const std::vector<socket::Addr>& local) {
    // Binding, the address task and Endpoint::addr all compose the address here, so the watched
    // value and the one read directly are made up alike.
    EndpointAddr addr(id);
    for (const auto& a : local) {
        if (const auto* url = a.relay_url()) addr.insert(taln_base::TransportAddr(*url));
    }
    for (const auto& d : direct) addr.insert(taln_base::TransportAddr(d.addr));
    return addr;
}

// Computes the endpoint's address again whenever its direct addresses or the socket's local addresses
// change. Ends with the socket.
boost::asio::awaitable<void> follow_own_addr(EndpointId id, async::WatchReceiver<socket::DirectAddrs> direct,
                                             socket::LocalAddrsWatch local,
                                             std::shared_ptr<async::WatchSender<EndpointAddr>> tx) {
    try {
        bool direct_open = true;
        bool local_open = true;
        // Each round computes first and waits afterwards, so the first one publishes the current
        // address without needing a change.
        while (direct_open || local_open) {
            const EndpointAddr next = own_addr(id, direct.get_and_update(), local.get());
            // Returning false for an equal address keeps subscribers asleep when a source changed
            // in a way that does not show in the result.
            tx->send_if_modified([&](EndpointAddr& cur) {
                if (cur == next) return false;
                cur = next;
                return true;
            });
            // A source that has ended is left out through its flag; waiting on it again could only
            // report the end once more, and the loop would spin. The other source is still
            // followed, and the loop stops when both have ended.
            auto r = co_await async::select_biased(async::when(direct_open, direct.on_changed()),
                                                   async::when(local_open, local.on_changed()));
            if (r.index() == 0 && !std::get<0>(r)) direct_open = false;
            if (r.index() == 1 && !std::get<1>(r)) local_open = false;
        }
    } catch (const boost::system::system_error&) {
        // aborted with the endpoint
    } catch (const std::exception& e) {
        TLOG_ERROR("taln::endpoint", "address watch failed: {}", e.what());
    }
}

}  // namespace

boost::asio::awaitable<support::Expected<Endpoint, support::Error>> Builder::bind(boost::asio::any_io_executor ex) && {
    // A key is generated in any case and then replaced by a configured one. Without a configured
    // key, each bind therefore gives the endpoint a new id.
    SecretKey key = SecretKey::generate();
    if (secret_key_) key = *secret_key_;
    log::Span span = TSPAN_INFO("taln::endpoint", "endpoint", {{"id", ""}});
    span.record("id", key.public_key().short_form().to_string());
    // Bind runs as a task inside its span, so that every event of it (the socket's bind and the tasks it
    // starts from there) carries the endpoint's id.
    auto task = async::spawn(async::in_span(ex, span), bind_task(std::move(*this), ex, std::move(key), span));
    auto r = co_await task.join();
    // The task can end in three ways. A panic is rethrown here, an abort becomes Asio's
    // operation_aborted exception, and a normal end gives the `Expected`, so ordinary bind errors
    // reach the caller as values.
    if (r.is_panicked()) std::rethrow_exception(r.panic().error);
    if (r.is_aborted()) throw boost::system::system_error(boost::asio::error::operation_aborted);
    co_return std::move(r).value();
}

// Takes the builder by value, which places it in this coroutine's frame for the whole bind.
// bind_in_span is a member coroutine and would otherwise depend on the lifetime of the caller's
// builder.
boost::asio::awaitable<support::Expected<Endpoint, support::Error>> Builder::bind_task(Builder b,
                                                                                     boost::asio::any_io_executor ex,
                                                                                     SecretKey key, log::Span span) {
    co_return co_await b.bind_in_span(std::move(ex), std::move(key), std::move(span));
}

boost::asio::awaitable<support::Expected<Endpoint, support::Error>> Builder::bind_in_span(
    boost::asio::any_io_executor ex, SecretKey key, log::Span span) {
    using support::unexpected;
    const EndpointId id = key.public_key();

    // Checked first, because the token key and the TLS configurations are made with the provider.
    // A provider that cannot produce a token key is reported in the same way as a missing one.
    if (!crypto_provider_) co_return unexpected(support::Error(BindError::InvalidCryptoProvider));
    auto token_key = tls::TlsTokenKey::generate(*crypto_provider_);
    if (!token_key) co_return unexpected(support::Error(BindError::InvalidCryptoProvider));

    // The state is made before the socket, since the bind options take the DNS resolver and the
    // lookup list from it. Its socket-side members are filled only after the socket has been
    // bound.
    auto state = std::make_shared<detail::EndpointState>(key);
    state->executor = ex;
    state->clock = clock_;
    state->span = span;
    auto tls_config = std::make_shared<const tls::TlsConfig>(key, session_cache_size_, crypto_provider_);
    auto server = tls_config->make_server_config(keylog_);
    if (!server) co_return unexpected(support::Error(BindError::TlsConfigError, server.error()));
    auto client = tls_config->make_client_config(keylog_);
    if (!client) co_return unexpected(support::Error(BindError::TlsConfigError, client.error()));
    // Kept for the endpoint's lifetime: set_alpns and connect_with_opts derive their
    // configurations from it, so another ALPN list needs neither a new key nor a new bind.
    auto static_config = std::make_shared<const socket::StaticConfig>(tls_config, std::move(*server), std::move(*client),
                                                                      std::move(*token_key), transport_config_);
    // The TLS client configuration of relay and HTTPS connections: the trust roots with the endpoint's
    // crypto provider. It also goes to the DNS resolver, for encrypted name-server protocols.
    taln_relay::CaTlsConfig roots = taln_relay::CaTlsConfig::builtin_roots();
    if (ca_roots_) roots = *ca_roots_;
    auto relay_tls = roots.client_config(relay_provider(*crypto_provider_));
    if (!relay_tls) co_return unexpected(support::Error(BindError::InvalidCaRootConfig, relay_tls.error()));
    {
        taln_dns::Builder dns;
        dns.tls_client_config = *relay_tls;
        state->dns_resolver = std::make_shared<taln_dns::DnsResolver>(dns.build(ex));
    }

    socket::BindOptions options = bind_options(ex, key, ip_configs_);
    options.dns_resolver = state->dns_resolver;
    options.server_config = static_config->create_server_config(alpn_protocols_);
    options.static_config = static_config;
    options.hooks = std::move(hooks_);
    options.relay_min_version = relay_min_version_;
    options.port_mapping = port_mapping_;
    options.clock = clock_;
    // The list is still empty at this point. Services are added to the state's list at the end of
    // this function, so this copy and `lookup` below have to share their contents with it.
    options.address_lookup = state->address_lookup;
    options.runtime_me = id.short_form().to_string();
    options.runtime_target = "taln::runtime";
    options.span = span;
    const auto lookup = state->address_lookup;
    // The remote states count into the socket's metrics (the engine reads them there) and keep the
    // endpoint's clock.
    options.make_remote_map = [ex, lookup, span, clock = clock_, metrics = options.metrics](
                                  const socket::MappedAddrs& maps, async::WatchReceiver<socket::DirectAddrs> direct,
                                  async::CancellationToken cancel) {
        auto map = std::make_shared<socket::remote_map::RemoteMap>(socket::remote_map::RemoteMap::Options{
            ex, maps, lookup, std::move(direct), std::move(cancel), span, clock, metrics});
        // Both pointers refer to the same map, so the inboxes and the driver work on one state,
        // and either pointer keeps it alive.
        return std::pair<std::shared_ptr<socket::RemoteInboxes>, std::shared_ptr<socket::RemoteMapDriver>>(map, map);
    };
    // The relays of the environment stand in for those of a mode that uses relays; with relays disabled
    // they change nothing.
    if (relay_map_) {
        // The map is replaced and not merged: one usable URL in the variable takes the place of
        // all four default relays.
        if (auto env = relays::from_env()) relay_map_ = std::move(*env);
    }
    options.relay_tls_config = *relay_tls;
    // An empty map gets no relay transport, so a custom map without entries binds like disabled
    // relays unless the environment named some just above.
    if (relay_map_ && !relay_map_->is_empty()) {
        socket::TransportConfig relay;
        relay.kind = socket::TransportConfig::Kind::Relay;
        options.transports.push_back(relay);
        options.relay_map = *relay_map_;
    }
    auto bound = co_await socket::EndpointInner::bind(std::move(options));
    if (!bound) co_return unexpected(std::move(bound).error());
    // The members below are all read through `inner`, so it has to be stored first. Connecting,
    // accepting and address queries rely on them being set.
    state->inner = std::move(*bound);
    state->quic = state->inner->endpoint();
    state->mapped_addrs = state->inner->socket()->mapped_addrs;
    state->actor_sender.emplace(state->inner->actor_sender());
    {
        const auto& sock = *state->inner->socket();
        // The watch starts with an address computed here, so a subscriber finds a usable value
        // even before the task has run. Only the sender is kept; receivers are made by subscribing
        // to it.
        state->addr_tx = std::make_shared<async::WatchSender<EndpointAddr>>(
            async::watch<EndpointAddr>(own_addr(id, sock.direct_addrs.get(), sock.local_addrs_watch.get())).first);
        // The task is given the id, the watches and the sender but not the state, so it does not
        // keep the endpoint alive by itself.
        state->addr_task =
            async::spawn(ex, follow_own_addr(id, sock.direct_addrs.subscribe(), sock.local_addrs_watch, state->addr_tx));
    }

    TLOG_DEBUG("taln::endpoint", span, {{"id", id.to_string()}, {"taln_version", kTalnVersion}},
               "taln endpoint bound");
    Endpoint endpoint(state);

    // This comes last because the builders query a bound endpoint: the pkarr publisher's, for one,
    // takes the resolver, secret key, executor and clock and starts its upload task. The first
    // builder that fails makes the whole bind fail with AddressLookup.
    for (auto& b : address_lookup_) {
        auto service = std::move(*b).into_address_lookup(BoundView(state));
        if (!service) co_return unexpected(support::Error(BindError::AddressLookup, service.error()));
        state->address_lookup.add_boxed(std::move(*service));
    }
    co_return endpoint;
}

// ---- the endpoint's state ------------------------------------------------------------------------

namespace detail {

EndpointState::~EndpointState() = default;

boost::asio::awaitable<void> EndpointState::close() {
    // Without a socket, as when binding failed early, there is nothing to close.
    if (inner) co_await inner->close();
}

// Hands the connection to the socket's actor and waits for the path watch it sends back. A missing
// sender, a failed send and an absent or null reply are all reported as a stopped actor, so a
// successful result is never a null pointer.
boost::asio::awaitable<support::Expected<std::shared_ptr<socket::remote_map::PathStateReceiver>, support::Error>>
EndpointState::register_connection(const EndpointId& remote, const quic::asio::Connection& connection) {
    auto stopped = [] {
        return support::Error(ConnectingError::InternalConsistencyError,
                              support::Error(RemoteStateActorStoppedError::Stopped));
    };
    auto [tx, rx] = async::oneshot<std::shared_ptr<socket::remote_map::PathStateReceiver>>();
    // The reply sender travels inside the message, so when the actor drops the message unanswered,
    // the wait below ends without a value and does not hang.
    socket::ActorMessage msg{socket::AddConnection{remote, std::make_shared<quic::asio::Connection>(connection),
                                                   std::move(tx)}};
    if (!actor_sender || !(co_await actor_sender->send(std::move(msg)))) co_return support::unexpected(stopped());
    auto reply = co_await rx.recv();
    if (!reply || !*reply) co_return support::unexpected(stopped());
    co_return std::move(*reply);
}

}  // namespace detail

// ---- the handle ----------------------------------------------------------------------------------

const EndpointId& Endpoint::id() const { return state_->id; }
const SecretKey& Endpoint::secret_key() const { return state_->secret_key; }
bool Endpoint::is_closed() const { return state_->is_closed(); }
const std::shared_ptr<socket::Socket>& Endpoint::socket() const { return state_->inner->socket(); }

SocketAddr Endpoint::bound_addr() const {
    const auto a = state_->quic->local_addr();
    if (a.is_v4_mapped()) return SocketAddr::v4(a.v4(), a.port);
    return SocketAddr::v6(a.ip, a.port);
}

EndpointAddr Endpoint::addr() const {
    // From the sources themselves, so that a change is seen at once, not only once the watch has it.
    const auto& sock = *state_->inner->socket();
    return own_addr(state_->id, sock.direct_addrs.get(), sock.local_addrs_watch.get());
}

support::async::WatchReceiver<EndpointAddr> Endpoint::watch_addr() const { return state_->addr_tx->subscribe(); }

void Endpoint::set_alpns(std::vector<std::string> alpns) const {
    if (state_->is_closed()) {
        TLOG_WARN("taln::endpoint", "Attempting to set ALPNs for a closed endpoint. Ignoring.");
        return;
    }
    // A whole new server configuration is built, so `alpns` replaces the earlier list and does not
    // extend it.
    state_->quic->set_server_config(state_->static_config().create_server_config(std::move(alpns)));
}

boost::asio::awaitable<void> Endpoint::close() const { co_await state_->close(); }

boost::asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
    auto in = co_await state_->quic->async_accept();
    // An empty result means that the QUIC endpoint delivers no further attempts, which ends a loop
    // of the form while (auto in = co_await accept()).
    if (!in) co_return std::nullopt;
    // The attempt takes a copy of the handle, so the shared state stays alive even if the
    // application drops its own handle before answering.
    Incoming incoming(std::move(*in), *this);
    TLOG_DEBUG("taln::_events::conn::incoming", {{"remote_addr", incoming.remote_addr().debug_string()}}, "incoming");
    co_return incoming;
}

boost::asio::awaitable<support::Expected<Connecting, support::Error>> Endpoint::connect(EndpointAddr remote,
                                                                                        std::string alpn) const {
    // Empty options mean the endpoint's own transport configuration and no ALPN besides `alpn`.
    ConnectOptions options;
    co_return co_await connect_with_opts(std::move(remote), std::move(alpn), std::move(options));
}

// Runs the local checks and the hook, has the remote resolved, picks the transport settings and
// ALPNs, and starts the handshake. Success means only that the handshake has begun; its outcome
// comes from Connecting::wait().
boost::asio::awaitable<support::Expected<Connecting, support::Error>> Endpoint::connect_with_opts(
    EndpointAddr remote, std::string alpn, ConnectOptions options) const {
    using support::unexpected;
    auto& s = *state_;
    log::Span span = TSPAN_INFO("taln::endpoint", s.span, "connect",
                                {{"me", s.id.short_form().to_string()},
                                 {"remote", ""},
                                 {"alpn", support::text::decode_utf8_lossy(alpn)}});
    if (s.is_closed()) co_return unexpected(support::Error(ConnectWithOptsError::EndpointClosed));
    span.record("remote", remote.id().short_form().to_string());
    // The hook runs before the two checks that follow, so it can be called with the endpoint's own
    // id or with an empty ALPN.
    if (co_await s.hooks().before_connect(remote, alpn) == BeforeConnectOutcome::Reject)
        co_return unexpected(support::Error(ConnectWithOptsError::LocallyRejected));
    if (remote.id() == s.id) co_return unexpected(support::Error(ConnectWithOptsError::SelfConnect));
    if (alpn.empty()) co_return unexpected(support::Error(ConnectWithOptsError::InvalidAlpn));

    TLOG_DEBUG("taln::_events::conn::connecting", span,
               {{"remote_id", remote.id().short_form().to_string()}, {"alpn", support::text::decode_utf8_lossy(alpn)}},
               "connecting");
    // Gathered for the log event alone. "None" also marks that no relay has been found yet, so the
    // first relay URL is kept and later ones are passed over, while IP addresses are all listed.
    std::string relay_url = "None";
    std::vector<std::string> ips;
    for (const auto& a : remote.addrs()) {
        if (const auto* url = a.relay(); url && relay_url == "None") relay_url = fmt::format("Some({})", url->as_str());
        if (const auto* ip = a.ip()) ips.push_back(ip->to_string());
    }
    TLOG_DEBUG("taln::endpoint", span, {{"relay_url", relay_url}, {"ip_addresses", fmt::format("[{}]", fmt::join(ips, ", "))}},
               "connecting");

    // Copied now because `remote` is moved into the message below, while the id is still needed
    // for the mapped address, the TLS name and the result.
    const EndpointId remote_id = remote.id();
    {
        using Reply = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;
        // A successful reply carries no address: the dial below goes by the remote's id, and the
        // remote's state knows where to send.
        auto channel = async::oneshot<Reply>();
        auto& rx = channel.second;
        socket::ActorMessage msg{socket::ResolveRemote{std::move(remote), std::move(channel.first)}};
        auto stopped = [] {
            return support::Error(ConnectWithOptsError::InternalConsistencyError,
                                  support::Error(RemoteStateActorStoppedError::Stopped));
        };
        if (!s.actor_sender || !(co_await s.actor_sender->send(std::move(msg)))) co_return unexpected(stopped());
        auto reply = co_await rx.recv();
        // The reply has two layers. An empty one means that the actor went away without answering;
        // an error inside it means that the lookup ended without a usable address, reported as
        // NoAddress.
        if (!reply) co_return unexpected(stopped());
        if (!*reply) {
            co_return unexpected(support::Error(ConnectWithOptsError::NoAddress, reply->error()->error()));
        }
    }
    // QUIC dials the remote's mapped address; the socket hands its datagrams to the remote's state,
    // which sends them over the path it selects (every known path until one is selected).
    const auto target = quic::asio::to_wire(s.mapped_addrs.endpoint_addrs.get(remote_id).socket_addr());

    const QuicTransportConfig* config = s.static_config().transport_config().get();
    // Settings given for this call replace the endpoint's as a whole, without merging single
    // values. The pointer only borrows from `options` or the static configuration, and both
    // outlive its use here.
    if (options.transport_config) config = &*options.transport_config;
    std::vector<std::string> alpns;
    // TLS clients list ALPNs in order of preference, so the main one goes first: "a" with the
    // additional "b" and "c" is offered as a, b, c.
    alpns.push_back(alpn);
    alpns.insert(alpns.end(), options.additional_alpns.begin(), options.additional_alpns.end());
    auto client = s.static_config().create_client_config(std::move(alpns), *config);
    if (!client) co_return unexpected(support::Error(ConnectWithOptsError::InvalidAlpn));
    // There is no host name to give as the TLS server name, so the encoded endpoint id takes its
    // place.
    auto pending = s.quic->connect(*client, target, tls::name::encode(remote_id));
    if (!pending) {
        co_return unexpected(support::Error(ConnectWithOptsError::Quic, support::Error(pending.error().message)));
    }
    co_return Connecting(std::move(*pending), *this, remote_id);
}

}  // namespace taln::endpoint

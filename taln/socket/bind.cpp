/*
 * Builds a socket endpoint from a set of options and takes it down again. Bind runs in dependency
 * order: options are checked, transports bound, the shared `Socket` and the QUIC endpoint are made
 * over them, then the network monitor and report client, and last the actor task that ties them
 * together. Small adapters let the actor reach QUIC and the report client through its own
 * interfaces. Shutdown runs on two cancellation tokens kept in the socket: one marks the start of
 * closing, the other stops the background work once QUIC has drained.
 */
#include "taln/socket/bind.hpp"

#include <fmt/format.h>

#include "quic/asio/endpoint.hpp"
#include "quic/asio/runtime.hpp"
#include "support/async/select.hpp"
#include "support/async/span_executor.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/errors.hpp"
#include "taln/net_report/net_report.hpp"
#include "taln/socket/quic_socket.hpp"
#include "taln/tls/misc.hpp"

namespace taln::socket {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long `close` waits for the actor task after cancelling its token before it drops the handle
// and so aborts the task.
inline constexpr auto kActorStopWait = 100ms;

std::vector<TransportConfig> default_transport_configs() {
    TransportConfig v4;
    v4.ip = ip::Config::v4_any(0, true, false);
    TransportConfig v6;
    v6.ip = ip::Config::v6_any(0, false, false);
    return {v4, v6};
}

namespace {

// Asks QUIC to check its paths against the machine's addresses after a network change.
class EndpointHint final : public quic::conn::NetworkChangeHint {
public:
    // Keeps a reference, not a copy, so the set must outlive the hint.
    explicit EndpointHint(const std::unordered_set<IpAddr, IpAddrHash>& ips) : ips_(ips) {}
    bool can_survive(const quic::wire::SocketAddrV6& remote, const std::optional<quic::conn::IpAddr>& local_ip) const override {
        std::optional<IpAddr> local;
        // A path with no known local address stays `nullopt`, leaving `hint_can_survive` to decide
        // that case from the remote and the address set.
        if (local_ip) local = quic::asio::to_udp(*local_ip);
        return hint_can_survive(ips_, quic::asio::to_udp(remote), local);
    }

private:
    // Borrowed from the caller of `EndpointNotify::network_changed`.
    const std::unordered_set<IpAddr, IpAddrHash>& ips_;
};

// The socket's network reports, measured by net_report::Client.
class ReportClient final : public NetReportClient {
public:
    explicit ReportClient(std::unique_ptr<net_report::Client> client) : client_(std::move(client)) {}
    // The coroutine uses `client_` through `this`, so the `ReportClient` must stay alive until the
    // awaited report ends.
    asio::awaitable<net_report::Report> get_report(bool have_v4, bool have_v6, bool full,
                                                   support::async::CancellationToken token) override {
        net_report::IfStateDetails if_state;
        if_state.have_v4 = have_v4;
        if_state.have_v6 = have_v6;
        co_return co_await client_->get_report(if_state, full, std::move(token));
    }

private:
    std::unique_ptr<net_report::Client> client_;
};

// Dereferences `o.dns_resolver` and `o.relay_tls_config` without a check, so the caller must have
// tested both for null, as `bind` does. The token is the one whose cancellation ends the
// transport.
std::shared_ptr<relay_transport::RelayTransport> make_relay_transport(const BindOptions& o,
                                                                      const taln_relay::RelayMap& map,
                                                                      relay_transport::HomeRelayWatch home,
                                                                      std::shared_ptr<std::atomic<bool>> ipv6_reported,
                                                                      const support::async::CancellationToken& token) {
    relay_transport::RelayTransportConfig config{map, o.secret_key, *o.dns_resolver, *o.relay_tls_config};
    config.home_relay = std::move(home);
    config.ipv6_reported = std::move(ipv6_reported);
    config.metrics = o.metrics;
    config.clock = o.clock;
    // The cast does no range check of its own; `bind` has already refused numbers above V3.
    config.relay_min_version = static_cast<taln_relay::ProtocolVersion>(o.relay_min_version);
    // A proxy URL that does not parse is not fatal: a warning is logged and the transport is built
    // with no proxy set.
    if (o.proxy_url) {
        if (auto url = support::url::Url::parse(*o.proxy_url)) config.proxy_url = std::move(*url);
        else TLOG_WARN("taln::socket", "ignoring the proxy URL of the relay transport: it does not parse");
    }
    return std::make_shared<relay_transport::RelayTransport>(o.executor, std::move(config), token);
}

class EndpointNotify final : public QuicNotify {
public:
    explicit EndpointNotify(std::shared_ptr<quic::asio::Endpoint> ep) : ep_(std::move(ep)) {}
    // The hint lives on this stack frame and borrows `local_ips`, so the pointer given to QUIC is
    // good only for the length of the call.
    void network_changed(const std::unordered_set<IpAddr, IpAddrHash>& local_ips) override {
        EndpointHint hint(local_ips);
        ep_->network_changed(&hint);
    }

private:
    std::shared_ptr<quic::asio::Endpoint> ep_;
};

}  // namespace

// Takes the options by value so that they live in the coroutine frame across the awaits. Expected
// failures come back as a `BindError`, with the underlying error attached where there is one. The
// order matters: several objects take watches, tokens or addresses from the ones made before them,
// and the transports are moved away halfway through.
asio::awaitable<support::Expected<std::shared_ptr<EndpointInner>, support::Error>> EndpointInner::bind(
    BindOptions o) {
    // No ?: on class values in a coroutine (g++ 12 miscompiles them).
    support::log::Span span = o.span;
    if (!span) span = support::log::Span::current();
    // Ready-made lookup services win over the metrics; with neither, a default-constructed set is
    // used.
    address_lookup::AddressLookupServices lookup;
    if (o.address_lookup) {
        lookup = *o.address_lookup;
    } else if (o.address_lookup_metrics) {
        lookup = address_lookup::AddressLookupServices::with_metrics(o.address_lookup_metrics);
    }
    auto portmapper = portmapper::create_client(o.port_mapping, o.executor, o.port_mapping_config);

    // Counts the relay entries by adding each comparison as 0 or 1. Two IP entries and one relay
    // entry give 1 and pass; two relay entries give 2 and the bind is refused before any transport
    // is bound.
    std::size_t relay_configs = 0;
    for (const auto& c : o.transports) relay_configs += c.kind == TransportConfig::Kind::Relay;
    if (relay_configs > 1) co_return support::unexpected(support::Error(BindError::InvalidTransportConfig));
    // Turned into the relay client's version enumeration below; a number past the newest version would
    // name no version at all.
    if (o.relay_min_version > static_cast<std::uint8_t>(taln_relay::ProtocolVersion::V3)) {
        co_return support::unexpected(support::Error(
            BindError::InvalidTransportConfig,
            support::Error(fmt::format("relay_min_version {} is above the newest relay protocol version ({})",
                                       o.relay_min_version, static_cast<int>(taln_relay::ProtocolVersion::V3)))));
    }
    // Stays empty when no relay transport is configured, even if the options carry a map. That
    // also keeps the built-in report client below from being made.
    taln_relay::RelayMap relay_map;  // no ?: on class values in a coroutine
    if (relay_configs == 1 && o.relay_map) relay_map = *o.relay_map;
    // One atomic shared by the relay transport and the socket, so a change made through either is
    // seen by both.
    auto ipv6_reported = std::make_shared<std::atomic<bool>>(false);

    // The two tokens are independent, so starting to close does not stop any background work. The
    // relay transport, the remote map and the actor each get a child of `endpoint_closed`, itself
    // a child of `at_endpoint_closed`, so cancelling that one token reaches them all.
    support::async::CancellationToken at_close_start;
    support::async::CancellationToken at_endpoint_closed;
    auto endpoint_closed = at_endpoint_closed.child_token();

    relay_transport::HomeRelayWatch home_relay;
    std::vector<std::shared_ptr<relay_transport::RelayTransport>> relays;
    // A caller's factory is used even with an empty relay map. The built-in transport needs a
    // non-empty map, a TLS config and a resolver; if one is missing, `relays` stays empty and the
    // decision is left to `Transports::bind`.
    if (relay_configs == 1 && o.make_relay_transport) {
        relays.push_back(o.make_relay_transport(relay_map, home_relay, ipv6_reported, endpoint_closed.child_token()));
    } else if (relay_configs == 1 && !relay_map.is_empty() && o.relay_tls_config && o.dns_resolver) {
        relays.push_back(make_relay_transport(o, relay_map, home_relay, ipv6_reported, endpoint_closed.child_token()));
    }
    auto transports = Transports::bind(o.executor, o.transports, std::move(relays), o.metrics);
    if (!transports) co_return support::unexpected(support::Error(BindError::Sockets, std::move(transports).error()));

    // Port mapping follows the first IPv4 local address.
    for (const auto& a : transports->local_addrs_watch().get()) {
        // Skips addresses that are not IP, as well as IPv6 ones.
        if (!a.ip() || !a.ip()->is_v4()) continue;
        if (a.ip()->port() != 0) portmapper->update_local_port(a.ip()->port());
        else TLOG_DEBUG("taln::socket", "Skipping port mapping with zero local port");
        // Stops at the first IPv4 address whatever its port. With IPv6 port 5000, IPv4 port 0 and
        // IPv4 port 7000 in that order, the IPv6 entry is skipped, the zero port is logged and
        // 7000 is never looked at.
        break;
    }

    auto [actor_tx, actor_rx] = support::async::channel<ActorMessage>(kActorInboxCapacity);
    // Read while `transports` is still owned here; the flags below later decide which address
    // discovery the network report may use.
    const auto bind_addrs = transports->ip_bind_addrs();
    bool have_ip = !bind_addrs.empty();
    bool have_v6 = std::any_of(bind_addrs.begin(), bind_addrs.end(), [](const SocketAddr& a) { return a.is_v6(); });

    Socket::Init init;
    init.mapped_addrs = MappedAddrs{};
    std::shared_ptr<RemoteMapDriver> remote_driver;
    auto direct = support::async::watch<DirectAddrs>({});  // replaced below by the socket's own
    (void)direct;
    init.local_addrs_watch = transports->local_addrs_watch();
    init.home_relay_watch = home_relay;
    init.ip_bind_addrs = bind_addrs;
    init.dns_resolver = o.dns_resolver;
    init.relay_map = relay_map;
    init.address_lookup = lookup;
    init.address_lookup_user_data = o.address_lookup_user_data;
    init.configured_addrs = o.configured_addrs;
    init.tls_config = o.relay_tls_config;
    init.proxy_url = o.proxy_url;
    init.metrics = o.metrics;
    init.net_report_metrics = o.net_report_metrics;
    init.hooks = o.hooks;
    init.span = span;
    auto socket = std::make_shared<Socket>(std::move(init));
    socket->ipv6_reported = ipv6_reported;
    // The socket carries the tokens because `close` and the destructor reach them through
    // `socket_->shutdown`.
    socket->shutdown.at_close_start = at_close_start;
    socket->shutdown.at_endpoint_closed = at_endpoint_closed;
    // Comes after the socket is made, since the factory needs its mapped addresses and a
    // subscription to its direct addresses. Without a factory the driver handed to the actor is
    // null.
    if (o.make_remote_map) {
        auto [inboxes, driver] =
            o.make_remote_map(socket->mapped_addrs, socket->direct_addrs.subscribe(), endpoint_closed.child_token());
        socket->remote_inboxes = std::move(inboxes);
        remote_driver = std::move(driver);
    }

    quic::endpoint::EndpointConfig config;
    config.reset_key = taln::tls::Blake3HmacKey::generate();
    // The watch and the change sender must be taken before `transports` is moved into the QUIC
    // endpoint below; the actor needs both.
    auto local_watch = transports->local_addrs_watch();
    auto change_sender = transports->create_network_change_sender();
    auto runtime = std::make_shared<quic::asio::AsioRuntime>(
        o.executor, o.clock, quic::asio::RuntimeLabel{o.runtime_me, o.runtime_target});
    // From here the QUIC endpoint owns the transports, while the socket state stays shared with
    // the actor and the `EndpointInner`.
    auto created = quic::asio::Endpoint::create(
        config, o.server_config, std::make_unique<Transport>(std::move(*transports), socket), runtime);
    if (!created) co_return support::unexpected(support::Error(BindError::CreateQuicEndpoint, std::move(created).error()));
    auto endpoint = std::make_shared<quic::asio::Endpoint>(std::move(*created));

    // The runtime already serves the endpoint at this point, so both failure paths below close it
    // before returning the error.
    std::shared_ptr<netmon::Monitor> monitor;
    if (o.make_netmon) {
        auto m = co_await o.make_netmon();
        if (!m) {
            runtime->close();
            co_return support::unexpected(support::Error(BindError::CreateNetmonMonitor, std::move(m).error()));
        }
        monitor = std::move(*m);
    } else {
        auto m = co_await netmon::RtnetlinkMonitor::create(o.executor);
        if (!m) {
            runtime->close();
            co_return support::unexpected(support::Error(BindError::CreateNetmonMonitor, std::move(m).error()));
        }
        monitor = std::move(*m);
    }
    // Remains null when there is no factory and the relay map is empty or the TLS config or
    // resolver is missing; the actor is then given a null client.
    std::shared_ptr<NetReportClient> net_report;
    if (o.make_net_report) {
        net_report = o.make_net_report(relay_map, have_ip && have_v6);
    } else if (!relay_map.is_empty() && o.relay_tls_config && o.dns_resolver) {
        net_report::NetReportOptions report_options;
        // Address discovery runs over the IP transports: without one there is nothing to probe with.
        if (have_ip) report_options.qad = net_report::QadOptions{*endpoint, *o.relay_tls_config, true, have_v6};
        report_options.proxy_url = o.proxy_url;
        report_options.https_probes = o.https_probes;
        report_options.captive_portal_enabled = o.captive_portal_check;
        net_report = std::make_shared<ReportClient>(std::make_unique<net_report::Client>(
            *o.dns_resolver, relay_map, std::move(report_options), socket->net_report_metrics));
    }

    // The actor's own token, a child like those of the relay transport and the remote map: it is
    // cancelled when `close` has finished draining, or at once by the destructor.
    auto shutdown = endpoint_closed.child_token();
    // The actor runs inside its span, and so do the network-report runs it starts.
    auto actor_span = TSPAN_INFO("taln::socket", span, "actor");
    const auto actor_ex = support::async::in_span(o.executor, actor_span);
    ActorParts parts{.socket = socket,
                     .inbox = std::move(actor_rx),
                     .quic = std::make_shared<EndpointNotify>(endpoint),
                     .remote_map = remote_driver,
                     .netmon = monitor,
                     .net_report = net_report,
                     .portmapper = portmapper,
                     .local_addrs = std::move(local_watch),
                     .network_change_sender = std::move(change_sender),
                     .shutdown = shutdown,
                     .clock = o.clock,
                     .executor = actor_ex};
    Actor actor(std::move(parts));
    // Must run before the actor is moved into its task. It publishes the addresses known without a
    // report, so they are there before `bind` returns.
    actor.update_direct_addresses(nullptr);

    // Made only once nothing can return an error any more, so a failed bind never leaves an
    // `EndpointInner` whose destructor would complain about a missing `close`.
    auto inner = std::make_shared<EndpointInner>();
    inner->socket_ = socket;
    inner->actor_sender_ = std::move(actor_tx);
    inner->endpoint_ = endpoint;
    inner->runtime_ = runtime;
    inner->static_config_ = o.static_config;
    // Keeps the monitor and the port mapper alive as long as the `EndpointInner`, even after the
    // actor has ended and let go of its own references.
    inner->keep_ = std::make_shared<std::tuple<std::shared_ptr<netmon::Monitor>, std::shared_ptr<portmapper::Client>>>(
        monitor, portmapper);
    inner->actor_task_ = support::async::spawn(actor_ex, Actor::run(std::move(actor)));
    co_return inner;
}

// Closes in stages: mark the start, stop address lookup, let QUIC drain, stop the background work,
// then stop the runtime. A second call returns at once, even while the first is still draining, so
// its return does not mean the socket is closed; `closed` is set only at the very end.
asio::awaitable<void> EndpointInner::close() {
    ShutdownState& st = socket_->shutdown;
    if (st.closed.load(std::memory_order_acquire)) co_return;
    if (st.at_close_start.is_cancelled()) co_return;
    TLOG_TRACE("taln::socket", "socket closing...");
    st.at_close_start.cancel();
    socket_->address_lookup.clear();
    endpoint_->close(0, "");
    TLOG_TRACE("taln::socket", "wait_all_draining start");
    // Waits for QUIC to go idle before the next token is cancelled, so that the relay transport
    // and the actor are still running while the connections finish closing.
    co_await endpoint_->async_wait_idle();
    TLOG_TRACE("taln::socket", "wait_all_draining done");
    st.at_endpoint_closed.cancel();

    std::optional<support::async::TaskHandle<void>> task;
    {
        // The handle is moved out under the lock, so the lock is not held across the await below
        // and the destructor finds no task left. The `reset` is needed because a moved-from
        // optional still counts as holding a value.
        std::lock_guard lock(actor_task_m_);
        task = std::move(actor_task_);
        actor_task_.reset();
    }
    if (task) {
        // Index 0 is the task ending and index 1 the timer running out. The timer uses the
        // runtime's clock, so the runtime must not be closed before this wait.
        auto r = co_await support::async::select_biased(task->on_join(),
                                                        support::async::on_sleep(runtime_->clock(), kActorStopWait));
        if (r.index() == 0) {
            const auto& joined = std::get<0>(r);
            // The task ended in time, but not by running to its end; this is only logged and the
            // shutdown goes on.
            if (!joined.is_completed()) {
                TLOG_WARN("taln::socket", "unexpected error in task shutdown: {}", joined.to_string());
            }
            TLOG_TRACE("taln::socket", "tasks finished in time, shutdown complete");
        } else {
            task.reset();  // aborts
            TLOG_WARN("taln::socket", "tasks didn't finish in time, aborting");
        }
    }
    runtime_->close();
    co_await runtime_->join();
    // The release store pairs with the acquire loads at the top of `close` and in the destructor:
    // whoever reads true also sees the teardown done before it.
    st.closed.store(true, std::memory_order_release);
    TLOG_TRACE("taln::socket", "socket closed");
}

// Fallback for an endpoint dropped without a finished `close`. A destructor cannot await, so it
// does not drain QUIC, give the actor time to stop or join the runtime. An object never filled in
// by `bind` has no socket and is left alone.
EndpointInner::~EndpointInner() {
    if (!socket_) return;
    ShutdownState& st = socket_->shutdown;
    if (st.closed.load(std::memory_order_acquire)) return;
    TLOG_ERROR("taln::socket", "Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
    auto abort_span = TSPAN_INFO("taln::socket", socket_->span, "abort");
    auto entered = abort_span.enter();
    // If `close` had begun but not finished, the error above is logged and the teardown below is
    // skipped, since the start token is already cancelled.
    if (st.closed.load(std::memory_order_acquire) || st.at_close_start.is_cancelled()) return;
    TLOG_TRACE("taln::socket", "socket aborting...");
    st.at_close_start.cancel();
    socket_->address_lookup.clear();
    // Cancelled straight after the start token, with no draining between them as there is in
    // `close`.
    st.at_endpoint_closed.cancel();
    if (runtime_) runtime_->close();
    {
        std::lock_guard lock(actor_task_m_);
        // Dropping the handle aborts the actor if it is still running, instead of waiting for it
        // to notice its token.
        actor_task_.reset();
    }
    st.closed.store(true, std::memory_order_release);
    TLOG_TRACE("taln::socket", "socket closed");
}

}  // namespace taln::socket

// Binding and closing an endpoint's socket: `EndpointInner::bind` turns the bind options into bound
// transports, the shared `Socket`, the QUIC endpoint over them, the network monitor, the network-report
// client, the port-mapping client and the running socket actor; `close` takes them down in order.
//
//     auto inner = co_await EndpointInner::bind(std::move(options));   // Expected<shared_ptr<…>, Error>
//     co_await (*inner)->actor_sender().send(ActorMessage{...});
//     co_await (*inner)->close();        // drains QUIC, stops the actor (100 ms), joins the runtime
//     // dropping the last reference without close() aborts, with an ERROR line
#pragma once

#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "taln/netmon/netmon.hpp"
#include "taln/socket/actor.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/static_config.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/key.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quic::asio {
class Endpoint;
class AsioRuntime;
}  // namespace quic::asio

namespace taln::socket {

// The two built-in IP configurations: 0.0.0.0:0 (required) and [::]:0 (optional).
std::vector<TransportConfig> default_transport_configs();

struct BindOptions {
    boost::asio::any_io_executor executor;
    std::vector<TransportConfig> transports = default_transport_configs();
    // Present when a relay transport is wanted (at most one).
    std::optional<taln_relay::RelayMap> relay_map{};
    taln_base::SecretKey secret_key;
    std::shared_ptr<taln_dns::DnsResolver> dns_resolver{};
    std::optional<std::string> proxy_url{};
    // The TLS client configuration of relay connections and of QUIC address discovery. Without it bind
    // makes neither a relay transport nor a network report client of its own.
    std::optional<taln_relay::TlsClientConfig> relay_tls_config{};
    std::shared_ptr<const quic::endpoint::ServerConfig> server_config{};
    // The endpoint's QUIC configurations; kept by the bound endpoint for connecting and for new ALPN lists.
    std::shared_ptr<const StaticConfig> static_config{};
    // Kept by the socket, the one holder of the endpoint's hooks.
    endpoint::EndpointHooksList hooks{};
    std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
    // The network report's counters; fresh ones when none are given. The socket keeps them.
    std::shared_ptr<net_report::Metrics> net_report_metrics{};
    std::shared_ptr<address_lookup::Metrics> address_lookup_metrics{};
    std::optional<taln_dns::UserData> address_lookup_user_data{};
    std::set<SocketAddr> configured_addrs{};
    bool https_probes = true;
    bool captive_portal_check = true;
    bool port_mapping = true;
    // Which port-mapping protocols to try, and where, when port mapping is on.
    portmapper::Config port_mapping_config{};
    // The oldest relay protocol version relay connections offer, numbered from 0 (V1) to 2 (V3); bind
    // refuses a number above the newest version.
    std::uint8_t relay_min_version = 0;
    support::async::Clock clock{};
    // The address-lookup services the socket publishes to; a fresh set when absent.
    std::optional<address_lookup::AddressLookupServices> address_lookup{};
    // Names the tasks of the QUIC runtime in their "runtime" span: the endpoint's short id and the target.
    std::string runtime_me{};
    std::string runtime_target = "quic::asio";
    // The socket's span: parent of the actor's span and of the "abort" span. The span current at bind
    // when none is given.
    support::log::Span span{};

    // Seams for tests; each defaults to the real component.
    // Makes the relay transport of the Relay entry; it publishes its home relay into `home`.
    std::function<std::shared_ptr<relay_transport::RelayTransport>(
        const taln_relay::RelayMap&, relay_transport::HomeRelayWatch home,
        std::shared_ptr<std::atomic<bool>> ipv6_reported, support::async::CancellationToken)>
        make_relay_transport{};
    // Makes the network report client (`probe_v6`: an IPv6 transport is bound).
    std::function<std::shared_ptr<NetReportClient>(const taln_relay::RelayMap&, bool probe_v6)> make_net_report{};
    // Makes the remote map over the socket's shared parts; without it datagrams to remote endpoints drop.
    std::function<std::pair<std::shared_ptr<RemoteInboxes>, std::shared_ptr<RemoteMapDriver>>(
        const MappedAddrs&, support::async::WatchReceiver<DirectAddrs>, support::async::CancellationToken)>
        make_remote_map{};
    // The network monitor; the rtnetlink monitor when unset.
    std::function<boost::asio::awaitable<support::Expected<std::shared_ptr<netmon::Monitor>, support::Error>>()>
        make_netmon{};
};

class EndpointInner : public std::enable_shared_from_this<EndpointInner> {
public:
    static boost::asio::awaitable<support::Expected<std::shared_ptr<EndpointInner>, support::Error>> bind(
        BindOptions options);
    ~EndpointInner();

    boost::asio::awaitable<void> close();

    const std::shared_ptr<Socket>& socket() const { return socket_; }
    support::async::Sender<ActorMessage>& actor_sender() { return *actor_sender_; }
    const std::shared_ptr<quic::asio::Endpoint>& endpoint() const { return endpoint_; }
    const std::shared_ptr<quic::asio::AsioRuntime>& runtime() const { return runtime_; }
    // The QUIC configurations of the bind options; null when bind was given none.
    const std::shared_ptr<const StaticConfig>& static_config() const { return static_config_; }

    EndpointInner() = default;

private:
    std::shared_ptr<Socket> socket_;
    std::optional<support::async::Sender<ActorMessage>> actor_sender_;
    std::shared_ptr<quic::asio::Endpoint> endpoint_;
    std::shared_ptr<quic::asio::AsioRuntime> runtime_;
    std::shared_ptr<const StaticConfig> static_config_;
    std::mutex actor_task_m_;
    std::optional<support::async::TaskHandle<void>> actor_task_;
    std::shared_ptr<void> keep_;  // the monitor, port mapper and other parts the actor shares
};

}  // namespace taln::socket

// The state every task of a bound endpoint's socket shares (`Socket`), its shutdown state, the direct
// addresses it publishes, and the options bind takes.
//
// States: running -> closing (at_close_start cancelled) -> endpoint closed (at_endpoint_closed cancelled)
// -> closed (`closed` set). There is no way back.
//
//     auto addrs = socket->direct_addrs.subscribe();    // watch the endpoint's own direct addresses
//     socket->publish_my_addr();                        // hand them to the address-lookup services
#pragma once

#include "support/async/cancel.hpp"
#include "support/async/watch.hpp"
#include "support/log/log.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln/endpoint/hooks.hpp"
#include "taln/socket/mapped_addrs.hpp"
#include "taln/socket/metrics.hpp"
#include "taln/socket/remote_map_api.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/key.hpp"
#include "taln_dns/endpoint_info.hpp"
#include "taln_relay/relay_map.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace taln::net_report {
struct Report;
struct Metrics;
}
namespace taln_dns {
class DnsResolver;
}

namespace taln::socket {

struct ShutdownState {
    support::async::CancellationToken at_close_start;
    support::async::CancellationToken at_endpoint_closed;
    std::atomic<bool> closed{false};
};

enum class DirectAddrSource : std::uint8_t { Unknown, Local, Qad, Portmapped, Qad4LocalPort, Config };
std::string_view to_string(DirectAddrSource s);

// One direct address of the endpoint; ordered by address, then source.
struct DirectAddr {
    SocketAddr addr;
    DirectAddrSource typ = DirectAddrSource::Unknown;

    // "DirectAddr { addr: 1.2.3.4:5, typ: Local }".
    std::string debug_string() const;
    friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
    friend auto operator<=>(const DirectAddr&, const DirectAddr&) = default;
};
using DirectAddrs = std::set<DirectAddr>;
std::string debug_string(const DirectAddrs& addrs);

enum class UpdateReason : std::uint8_t { None, Periodic, PortmapUpdated, LinkChangeMajor, LinkChangeMinor, RelayMapChange };
std::string_view to_string(UpdateReason r);

// The latest network report with the reason of the run that produced it.
struct NetReportValue {
    std::shared_ptr<const net_report::Report> report;
    UpdateReason reason = UpdateReason::None;
    std::uint64_t generation = 0;  // distinguishes two runs with equal results
    friend bool operator==(const NetReportValue& a, const NetReportValue& b) {
        return a.generation == b.generation && a.reason == b.reason && a.report == b.report;
    }
};

// The shared socket state. Fields are set at bind and never replaced.
class Socket {
public:
    struct Init {
        std::shared_ptr<RemoteInboxes> remote_inboxes;
        MappedAddrs mapped_addrs;
        LocalAddrsWatch local_addrs_watch;
        relay_transport::HomeRelayWatch home_relay_watch;
        std::vector<SocketAddr> ip_bind_addrs;
        std::shared_ptr<taln_dns::DnsResolver> dns_resolver;
        taln_relay::RelayMap relay_map;
        address_lookup::AddressLookupServices address_lookup;
        std::optional<taln_dns::UserData> address_lookup_user_data;
        std::set<SocketAddr> configured_addrs;
        std::optional<taln_relay::TlsClientConfig> tls_config;
        std::optional<std::string> proxy_url;
        std::shared_ptr<metrics::Metrics> metrics;
        std::shared_ptr<net_report::Metrics> net_report_metrics;
        endpoint::EndpointHooksList hooks;
        support::log::Span span;
    };
    explicit Socket(Init init);

    std::shared_ptr<RemoteInboxes> remote_inboxes;
    ShutdownState shutdown;
    support::async::WatchSender<DirectAddrs> direct_addrs;
    support::async::WatchSender<NetReportValue> net_report;
    std::shared_ptr<std::atomic<bool>> ipv6_reported;
    MappedAddrs mapped_addrs;
    LocalAddrsWatch local_addrs_watch;
    relay_transport::HomeRelayWatch home_relay_watch;
    std::vector<SocketAddr> ip_bind_addrs;
    std::shared_ptr<taln_dns::DnsResolver> dns_resolver;
    taln_relay::RelayMap relay_map;
    address_lookup::AddressLookupServices address_lookup;
    std::optional<taln_dns::UserData> address_lookup_user_data;  // under user_data_lock
    mutable std::shared_mutex user_data_lock;
    std::set<SocketAddr> configured_addrs;  // under configured_lock
    mutable std::shared_mutex configured_lock;
    // The TLS client configuration of relay and HTTPS connections; none when bind was given none.
    std::optional<taln_relay::TlsClientConfig> tls_config;
    std::optional<std::string> proxy_url;
    std::shared_ptr<metrics::Metrics> metrics;
    // The network report's counters, the port-mapping ones counted by the socket actor.
    std::shared_ptr<net_report::Metrics> net_report_metrics;
    // The endpoint's connection hooks, consulted by connecting and by every finished handshake.
    endpoint::EndpointHooksList hooks;
    support::log::Span span;

    bool is_closed() const { return shutdown.closed.load(std::memory_order_acquire); }
    std::optional<RelayUrl> home_relay_url() const { return local_addrs_watch.home_relay_url(); }
    // The home relay and the state of its connection (shared with the relay transport).
    const relay_transport::HomeRelayWatch& home_relay_status() const { return home_relay_watch; }
    // Publishes the direct addresses and home relay to every address-lookup service; nothing when there
    // is nothing to say.
    void publish_my_addr();
};

}  // namespace taln::socket

/*
 * Builds the state that a bound endpoint's tasks share and hands the endpoint's own addresses to
 * the address-lookup services. The constructor takes over the Init fields and starts the watches
 * empty. Later, publish_my_addr reads the direct-address watch, the home relay and the user data
 * and sends them on as one record. The string functions give the text for logs and debug output.
 */
#include "taln/socket/socket.hpp"

#include <fmt/format.h>

#include <mutex>

#include "taln/net_report/net_report.hpp"

namespace taln::socket {

std::string_view to_string(DirectAddrSource s) {
    switch (s) {
    case DirectAddrSource::Unknown: return "Unknown";
    case DirectAddrSource::Local: return "Local";
    case DirectAddrSource::Qad: return "Qad";
    case DirectAddrSource::Portmapped: return "Portmapped";
    case DirectAddrSource::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrSource::Config: return "Config";
    }
    return "Unknown";
}

std::string_view to_string(UpdateReason r) {
    switch (r) {
    case UpdateReason::None: return "None";
    case UpdateReason::Periodic: return "Periodic";
    case UpdateReason::PortmapUpdated: return "PortmapUpdated";
    case UpdateReason::LinkChangeMajor: return "LinkChangeMajor";
    case UpdateReason::LinkChangeMinor: return "LinkChangeMinor";
    case UpdateReason::RelayMapChange: return "RelayMapChange";
    }
    return "None";
}

std::string DirectAddr::debug_string() const {
    return fmt::format("DirectAddr {{ addr: {}, typ: {} }}", addr.to_string(), to_string(typ));
}

// Entries come in set order, by address and then source, so equal sets print alike; an empty set
// gives {}.
std::string debug_string(const DirectAddrs& addrs) {
    std::string out = "{";
    bool first = true;
    for (const auto& a : addrs) {
        if (!first) out += ", ";
        first = false;
        out += a.debug_string();
    }
    return out + "}";
}

// Only the sending halves of the watches are kept; readers subscribe later. When Init brings no
// metrics, fresh counters are made, so neither metrics pointer is null after construction.
Socket::Socket(Init init)
    : remote_inboxes(std::move(init.remote_inboxes)),
      direct_addrs(support::async::watch<DirectAddrs>({}).first),
      net_report(support::async::watch<NetReportValue>({}).first),
      ipv6_reported(std::make_shared<std::atomic<bool>>(false)),
      mapped_addrs(std::move(init.mapped_addrs)),
      local_addrs_watch(std::move(init.local_addrs_watch)),
      home_relay_watch(std::move(init.home_relay_watch)),
      ip_bind_addrs(std::move(init.ip_bind_addrs)),
      dns_resolver(std::move(init.dns_resolver)),
      relay_map(std::move(init.relay_map)),
      address_lookup(std::move(init.address_lookup)),
      address_lookup_user_data(std::move(init.address_lookup_user_data)),
      configured_addrs(std::move(init.configured_addrs)),
      tls_config(std::move(init.tls_config)),
      proxy_url(std::move(init.proxy_url)),
      metrics(init.metrics ? std::move(init.metrics) : std::make_shared<metrics::Metrics>()),
      net_report_metrics(init.net_report_metrics ? std::move(init.net_report_metrics)
                                                 : std::make_shared<net_report::Metrics>()),
      hooks(std::move(init.hooks)),
      span(std::move(init.span)) {}

void Socket::publish_my_addr() {
    const auto relay = home_relay_url();
    const DirectAddrs addrs = direct_addrs.get();
    std::vector<taln_base::TransportAddr> list;
    list.reserve(addrs.size() + 1);
    for (const auto& a : addrs) list.emplace_back(a.addr);
    if (relay) list.emplace_back(*relay);
    std::optional<taln_dns::UserData> user_data;
    {
        // The shared lock covers just the copy and is released before publish, so a writer of the
        // user data does not wait for the lookup services.
        std::shared_lock lock(user_data_lock);
        user_data = address_lookup_user_data;
    }
    // User data alone is enough to publish: with no relay and no direct address, the services
    // still get a record with an empty address list.
    if (!relay && !user_data && addrs.empty()) return;
    address_lookup.publish(taln_dns::EndpointData(list, std::move(user_data)));
}

}  // namespace taln::socket

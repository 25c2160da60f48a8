// The discovery engine as the local-network lookup uses it, and the multicast DNS engine that serves it:
// the core of engine_core.hpp driven by a UDP socket on port 5353 (IPv4 group 224.0.0.251, joined on
// every interface that is up, multicast-capable and has an IPv4 address; the list is read again whenever
// the addresses to announce change) and a clock.
//
//     auto engine = start_mdns_engine({.service_name = "talnv1", .peer_name = name, .cadence = 700ms,
//                                      .callback = on_report, .executor = ex});
//     (*engine)->add_addrs(7000, ips);            // announced from then on
//     (*engine)->stop();                          // the goodbye is out when this returns
//
// The commands never wait and may be called from any thread. stop() sends the goodbye itself, on the
// calling thread (a few non-blocking sends), so it is out before the socket closes even when the
// engine's task never runs again; releasing the engine stops it the same way. The callback runs on the
// engine's own task, once for every new or changed report; it must not block.
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_mdns/engine_core.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace taln_mdns {

class DiscoveryEngine {
public:
    virtual ~DiscoveryEngine() = default;
    // Forget every address; with none left the endpoint is no longer announced.
    virtual void remove_all_addrs() = 0;
    // Announce the endpoint at these addresses with this port, beside those of other ports.
    virtual void add_addrs(std::uint16_t port, std::vector<IpAddr> ips) = 0;
    // Announce the attribute from now on, replacing one of the same key.
    virtual support::Expected<void, TxtAttrError> set_txt_attr(std::string_view key,
                                                               std::optional<std::string> value) = 0;
    virtual void remove_txt_attr(std::string_view key) = 0;
    // Says goodbye (every announced record with TTL 0) on every interface before it returns, and stops
    // announcing and listening; later commands do nothing.
    virtual void stop() = 0;
};

// (peer name, report)
using DiscoveryCallback = std::function<void(const std::string&, const PeerReport&)>;

struct EngineOptions {
    std::string service_name;
    std::string peer_name;
    Duration cadence = std::chrono::seconds(1);
    double scheduling_factor = 2.5;
    DiscoveryCallback callback;
    boost::asio::any_io_executor executor;
    support::async::Clock clock = support::async::Clock::system();
};

// Errors: the names cannot form multicast DNS names (MdnsNameError), or the socket cannot be opened,
// configured or bound (the system's error).
using EngineStarter =
    std::function<support::Expected<std::unique_ptr<DiscoveryEngine>, support::Error>(EngineOptions)>;

support::Expected<std::unique_ptr<DiscoveryEngine>, support::Error> start_mdns_engine(EngineOptions options);

}  // namespace taln_mdns

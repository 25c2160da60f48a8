// The port-mapping client: asks the router for a mapping of the socket's IPv4 port through UPnP-IGD
// (miniupnpc), PCP (RFC 6887 MAP) and NAT-PMP (libnatpmp), and publishes the router's external socket
// address. The blocking library calls run on a worker thread of the client's own.
//
//     auto client = create_client(true, ex);
//     client->update_local_port(bound_port);
//     client->procure_mapping();                    // works in the background
//     auto rx = client->watch_external_address();   // WatchReceiver<std::optional<SocketAddr>>
//     client->deactivate();                         // releases the mapping
//
// A disabled client (port mapping switched off) never maps and never reports an address.
#pragma once

#include "support/async/watch.hpp"
#include "taln_base/endpoint_addr.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <chrono>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace taln::portmapper {

using taln_base::IpAddr;
using taln_base::SocketAddr;

class Client {
public:
    virtual ~Client() = default;
    virtual support::async::WatchReceiver<std::optional<SocketAddr>> watch_external_address() = 0;
    std::optional<SocketAddr> external_address() { return watch_external_address().get(); }
    // The local port to map; 0 releases any mapping.
    virtual void update_local_port(std::uint16_t port) = 0;
    virtual void procure_mapping() = 0;
    virtual void deactivate() = 0;
};

struct Config {
    bool enable_upnp = true;
    bool enable_pcp = true;
    bool enable_nat_pmp = true;
    // The gateway to ask; the default route's gateway when unset.
    std::optional<IpAddr> gateway{};
    std::chrono::seconds lease{7200};
};

// PCP MAP for UDP: the 60-byte request, and the external address of a successful answer to it (the
// same nonce and internal port), else nothing.
std::vector<std::uint8_t> pcp_map_request(const IpAddr& client, std::uint16_t internal_port, std::uint32_t lifetime,
                                          const std::array<std::uint8_t, 12>& nonce);
std::optional<SocketAddr> pcp_map_response(std::span<const std::uint8_t> msg, const std::array<std::uint8_t, 12>& nonce,
                                           std::uint16_t internal_port);

// Enabled: all three protocols on, on a worker thread; disabled: the inert client. Dropping an enabled
// client never blocks: its worker finishes the library call it is in, releases the mapping and ends on
// its own; the process joins such workers at exit.
std::shared_ptr<Client> create_client(bool enabled, const boost::asio::any_io_executor& ex, Config config = {});

// Waits until the worker of every dropped client has ended. Never call it on an event loop.
void join_retired_workers();

}  // namespace taln::portmapper

// The relay transport as the socket drives it: sends, receives, home relay status and the relay local
// address, over one `relay_transport::RelayTransport`.
//
//     options.make_relay_transport = [&](const RelayMap& map, auto ipv6, auto token) {
//         return make_relay_link(ex, RelayTransportConfig{map, key, dns, tls}, ipv6, token);
//     };
#pragma once

#include "taln/relay_transport/relay_transport.hpp"
#include "taln/socket/transports.hpp"

#include <atomic>
#include <memory>

namespace taln::endpoint {

// Starts the relay transport; its relay map must not be empty. The socket's IPv6 flag replaces the
// config's own.
std::shared_ptr<socket::RelayLink> make_relay_link(const boost::asio::any_io_executor& executor,
                                                   relay_transport::RelayTransportConfig config,
                                                   std::shared_ptr<std::atomic<bool>> ipv6_reported,
                                                   const support::async::CancellationToken& token);

}  // namespace taln::endpoint

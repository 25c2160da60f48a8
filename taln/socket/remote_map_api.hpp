// What the socket needs of the remote map (the per-remote state actors), so that the socket can be built
// and tested without it. The remote map implements both interfaces; the socket's send path and its
// network-change notice use `RemoteInboxes` from any task, the socket actor drives `RemoteMapDriver`.
//
//     // send path: offer a datagram for a remote endpoint without waiting or starting an actor
//     switch (inboxes.offer_datagram(id, sender_copy, std::move(owned))) { case OfferOutcome::queued: ... }
//     // actor loop: forward resolve / add-connection requests, reap ended actors
//     co_await driver.send_to_actor(std::move(resolve_remote));
#pragma once

#include "support/async/oneshot.hpp"
#include "support/expected.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/endpoint_addr.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace quic::asio {
class Connection;
}
namespace taln::address_lookup {
class LookupFailed;
}
namespace taln::socket::remote_map {
class PathStateReceiver;
}

namespace taln::socket {

// Asks the remote's state actor to make sure it knows addresses of the remote, looking them up when it
// knows none. The reply is empty on success.
struct ResolveRemote {
    taln_base::EndpointAddr addr;
    support::async::OneshotSender<support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>>
        reply;
};

// Registers a connection whose handshake completed with the remote's state actor; the reply is the
// connection's path watch.
struct AddConnection {
    EndpointId remote;
    std::shared_ptr<quic::asio::Connection> connection;
    support::async::OneshotSender<std::shared_ptr<remote_map::PathStateReceiver>> reply;
};

enum class OfferOutcome : std::uint8_t { queued, no_actor, full, closed };

class RemoteInboxes {
public:
    virtual ~RemoteInboxes() = default;
    // Offers one datagram to the state actor of `dst` without waiting; starts no actor.
    virtual OfferOutcome offer_datagram(const EndpointId& dst, std::unique_ptr<TransportsSender> sender,
                                        OwnedTransmit transmit) = 0;
    // Offers the network-change notice to every actor without waiting; full or closed inboxes are skipped.
    virtual void offer_network_change(bool is_major) = 0;
};

class RemoteMapDriver {
public:
    virtual ~RemoteMapDriver() = default;
    // Delivers to the remote's actor, starting (or restarting) it as needed; completes once queued.
    virtual boost::asio::awaitable<void> send_to_actor(ResolveRemote msg) = 0;
    virtual boost::asio::awaitable<void> send_to_actor(AddConnection msg) = 0;
    // Completes once an ended actor has been removed, with its id. Cancelling it loses no restart.
    virtual boost::asio::awaitable<EndpointId> reap_finished_actor() = 0;
};

}  // namespace taln::socket

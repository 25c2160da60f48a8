// The remote map: one actor per remote endpoint, reached through its bounded inbox.
//
// Every outgoing connect sends `ResolveRemote` and every connection whose handshake completed sends
// `AddConnection` through the map (`send_to_actor`, which starts the remote's actor on first use); the
// datagram send path looks an inbox up (`inbox_of`) and offers `SendDatagram` without waiting. Only one
// task drives the map (starts, restarts, reaps actors); any task may look inboxes up.
//
//     auto map = std::make_shared<RemoteMap>(RemoteMap::Options{.executor = ex, .cancel = child_token});
//     co_await map->send_to_actor(ResolveRemote{remote_addr, std::move(reply)});   // the socket actor
//     map->offer_datagram(remote_id, std::move(sender), std::move(transmit));       // the send path
//     auto removed = co_await map->reap_finished_actor();     // one branch of the socket actor's loop
//
// An actor knows its remote's paths (addresses given by connects, or found by address lookup) and its
// connections. Until a path is selected, a datagram goes to every known path.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/asio/connection.hpp"
#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/notify.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/task.hpp"
#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/log/log.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln/socket/mapped_addrs.hpp"
#include "taln/socket/remote_map_api.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

namespace taln::socket::remote_map {

using taln_base::CustomAddr;
using taln_base::EndpointId;
using taln_base::RelayUrl;
using taln_base::SocketAddr;

// Capacity of one actor's inbox.
inline constexpr std::size_t kInboxCapacity = 16;

// One path of a connection as its watchers see it.
struct PathInfo {
    FourTuple addr;
    bool selected = false;
    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};
using PathList = std::vector<PathInfo>;

// The watch of one connection's paths, kept up to date by the remote's actor.
class PathStateReceiver {
public:
    explicit PathStateReceiver(support::async::WatchReceiver<PathList> rx) : rx_(std::move(rx)) {}
    PathList get() const { return rx_.get(); }
    support::async::WatchReceiver<PathList>& watch() { return rx_; }

private:
    support::async::WatchReceiver<PathList> rx_;
};

struct SendDatagram {
    std::unique_ptr<TransportsSender> sender;
    OwnedTransmit transmit;
};
struct NetworkChange {
    bool is_major = false;
};
using RemoteStateMessage = std::variant<SendDatagram, AddConnection, ResolveRemote, NetworkChange>;

// "SendDatagram(..)", "AddConnection(7)", "ResolveRemote(..)", "NetworkChange { is_major: true }".
std::string debug_string(const RemoteStateMessage& message);

using Inbox = support::async::Sender<RemoteStateMessage>;

// The inbox senders of the running actors; read by any task, changed only by the map's driver.
class Inboxes {
public:
    std::optional<Inbox> get(const EndpointId& id) const;
    void insert(const EndpointId& id, Inbox inbox);
    void remove(const EndpointId& id);
    std::vector<std::pair<EndpointId, Inbox>> entries() const;
    std::size_t size() const;

private:
    mutable std::shared_mutex mutex_;
    std::unordered_map<EndpointId, Inbox> map_;
};

// The QUIC-side address `addr` as the transport address it stands for: a plain IP (an IPv4-mapped
// IPv6 address given back as IPv4; flow label and scope id dropped), or the relay or custom path a
// mapped address is registered for. None, after an ERROR line, for an endpoint-id mapped address and
// for a relay or custom mapped address that no table knows.
std::optional<Addr> transport_addr_from_mapped(const SocketAddr& addr, const MappedAddrs& maps);

class RemoteMap final : public RemoteInboxes, public RemoteMapDriver {
public:
    struct Options {
        boost::asio::any_io_executor executor;
        MappedAddrs mapped_addrs;
        address_lookup::AddressLookupServices address_lookup;
        // The endpoint's own direct addresses; datagrams are never sent to them.
        std::optional<support::async::WatchReceiver<DirectAddrs>> local_addrs;
        // Every actor stops when it is cancelled.
        support::async::CancellationToken cancel;
        // Parent of every actor's span.
        support::log::Span span;
    };

    explicit RemoteMap(Options options);
    ~RemoteMap() override;
    RemoteMap(const RemoteMap&) = delete;
    RemoteMap& operator=(const RemoteMap&) = delete;

    const MappedAddrs& mapped_addrs() const { return mapped_addrs_; }
    // The running actor's inbox for `id`; never starts one.
    std::optional<Inbox> inbox_of(const EndpointId& id) const { return inboxes_->get(id); }

    // RemoteInboxes: offered without waiting; never starts an actor.
    OfferOutcome offer_datagram(const EndpointId& dst, std::unique_ptr<TransportsSender> sender,
                                OwnedTransmit transmit) override;
    void offer_network_change(bool is_major) override;

    // RemoteMapDriver: called from one task only.
    boost::asio::awaitable<void> send_to_actor(ResolveRemote msg) override;
    boost::asio::awaitable<void> send_to_actor(AddConnection msg) override;
    boost::asio::awaitable<EndpointId> reap_finished_actor() override;

    // Delivers `message` to the actor of `id`, starting it when there is none and restarting it when
    // its inbox has closed; waits while the inbox is full.
    boost::asio::awaitable<void> send_to_actor(EndpointId id, RemoteStateMessage message);

    // Actors running or ended and not yet reaped.
    std::size_t actor_count() const { return actors_.size(); }

private:
    using ActorResult = std::pair<EndpointId, std::vector<RemoteStateMessage>>;

    Inbox start_actor(const EndpointId& id, std::vector<RemoteStateMessage> queued);
    // The next actor that ended normally; logs and removes one that failed.
    boost::asio::awaitable<ActorResult> join_next_actor();
    // True when removed, false when restarted for its leftover messages.
    bool remove_or_restart_actor(const EndpointId& id, std::vector<RemoteStateMessage> leftover);

    boost::asio::any_io_executor ex_;
    MappedAddrs mapped_addrs_;
    address_lookup::AddressLookupServices address_lookup_;
    std::optional<support::async::WatchReceiver<DirectAddrs>> local_addrs_;
    support::async::CancellationToken cancel_;
    support::log::Span span_;
    std::shared_ptr<Inboxes> inboxes_;
    support::async::TaskSet<ActorResult> actors_;
    std::map<support::async::TaskId, EndpointId> actor_ids_;
    support::async::Notify started_;
};

}  // namespace taln::socket::remote_map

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
// An actor knows its remote's paths (addresses given by connects, found by address lookup, or opened by
// its connections), opens and selects the paths of its connections and starts hole punching; its
// decisions are RemoteState's (remote_state.hpp). Until a path is selected, a datagram goes to every
// known path.
#pragma once

#include <atomic>
#include <compare>
#include <functional>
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

#include "support/async/clock.hpp"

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
#include "taln/socket/remote_map/remote_state.hpp"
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

// Capacity of one actor's inbox, and of its datagram sends in flight.
inline constexpr std::size_t kInboxCapacity = 16;
inline constexpr std::size_t kSendTaskCapacity = 16;
// A datagram send gives up on the targets it has not reached by then.
inline constexpr support::async::Duration kDatagramSendTimeout = std::chrono::seconds(3);
// An actor with nothing to do ends after this long; its connections are checked this often.
inline constexpr support::async::Duration kActorIdleTimeout = std::chrono::seconds(60);
inline constexpr support::async::Duration kCheckConnectionsInterval = std::chrono::seconds(60);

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

// What a started actor gets: its remote, the messages to handle first (those a previous actor for the
// remote left behind), its inbox and the map's cancellation token.
struct ActorStart {
    EndpointId id;
    std::vector<RemoteStateMessage> queued;
    support::async::Receiver<RemoteStateMessage> inbox;
    support::async::CancellationToken cancel;
};
// How an actor ended: its remote and the messages still in its inbox.
using ActorEnd = std::pair<EndpointId, std::vector<RemoteStateMessage>>;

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
        support::async::Clock clock{};
        // The socket's counters; fresh ones when none are given.
        std::shared_ptr<metrics::Metrics> metrics{};
        // One for the whole endpoint; the biased-RTT selector when none is given.
        std::shared_ptr<const PathSelector> path_selector{};
        // Runs each actor in place of the remote-state actor; for tests of the map itself.
        std::function<boost::asio::awaitable<ActorEnd>(ActorStart)> actor{};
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
    // The tasks that forward the events of registered connections to their actors, over all actors.
    std::size_t forwarding_tasks() const;

private:
    using ActorResult = ActorEnd;

    Inbox start_actor(const EndpointId& id, std::vector<RemoteStateMessage> queued);
    // The next actor that ended; one that failed is logged and ends as if it had nothing left.
    boost::asio::awaitable<ActorResult> join_next_actor();
    // True when removed, false when restarted for its leftover messages.
    bool remove_or_restart_actor(const EndpointId& id, std::vector<RemoteStateMessage> leftover);

    boost::asio::any_io_executor ex_;
    MappedAddrs mapped_addrs_;
    address_lookup::AddressLookupServices address_lookup_;
    std::optional<support::async::WatchReceiver<DirectAddrs>> local_addrs_;
    support::async::CancellationToken cancel_;
    support::async::Clock clock_;
    std::shared_ptr<metrics::Metrics> metrics_;
    std::shared_ptr<const PathSelector> selector_;
    support::log::Span span_;
    std::function<boost::asio::awaitable<ActorEnd>(ActorStart)> actor_;
    std::shared_ptr<Inboxes> inboxes_;
    std::shared_ptr<std::atomic<std::size_t>> forwarding_tasks_;
    support::async::TaskSet<ActorResult> actors_;
    std::map<support::async::TaskId, EndpointId> actor_ids_;
    support::async::Notify started_;
};

}  // namespace taln::socket::remote_map

// The relay actor: the one task behind a relay transport. It keeps one connection actor per relay URL in
// use (active_relay.hpp), starts them on demand, routes every outgoing batch to the right one, tells
// them which relay is home, forwards network changes, removes ended ones and stops them all at the end.
//
//     RelayActor actor(config, recv_queue_tx, token);
//     spawn(ex, std::move(actor).run(std::move(inbox_rx), std::move(send_rx)));
//
// Events use the target `taln::socket::transports::relay::actor`.
#pragma once

#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln/relay_transport/active_relay.hpp"
#include "taln/relay_transport/relay_transport.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace taln::relay_transport {

// How long the actor waits for its relay connections at shutdown.
inline constexpr Duration RELAY_ACTOR_SHUTDOWN_TIMEOUT = std::chrono::seconds(3);

// The host's local IP addresses from the system's interface list.
std::vector<support::udp::IpAddr> system_local_ips();

class RelayActor {
public:
    // Connection actors are spawned on `executor`. `span` is the actor's task span ("relay-actor"): its
    // events carry it, and each connection actor's span ("active-relay") is its child.
    RelayActor(boost::asio::any_io_executor executor, RelayTransportConfig config,
               support::async::Sender<RelayRecvDatagram> recv_queue, support::async::CancellationToken cancel_token,
               support::log::Span span = {});

    // Runs until the token is cancelled or either channel is closed and drained, then stops every
    // connection actor (at most RELAY_ACTOR_SHUTDOWN_TIMEOUT).
    static boost::asio::awaitable<void> run(std::shared_ptr<RelayActor> self,
                                            support::async::Receiver<RelayActorMessage> inbox,
                                            support::async::Receiver<RelaySendItem> send_queue);

    // Steps of the run loop (public for tests that drive them).
    boost::asio::awaitable<void> handle_message(RelayActorMessage msg);
    boost::asio::awaitable<void> try_send_datagram(RelaySendItem item);
    // The handle of the relay's actor, starting one when there is none.
    ActiveRelayHandle active_relay_handle(const taln_base::RelayUrl& url);
    // The relay URLs with an entry, in map order.
    std::vector<taln_base::RelayUrl> active_relay_urls() const;

private:
    boost::asio::awaitable<void> on_network_change(const net_report::Report& report);
    boost::asio::awaitable<void> broadcast_home_relay(std::optional<taln_base::RelayUrl> new_home);
    boost::asio::awaitable<void> check_relay_connections();
    void reap_active_relays();
    void log_active_relay() const;
    boost::asio::awaitable<void> shutdown();

    boost::asio::any_io_executor executor_;
    RelayTransportConfig config_;
    support::async::Sender<RelayRecvDatagram> recv_queue_;
    support::async::CancellationToken cancel_token_;
    support::async::TaskSet<void> active_relay_tasks_;
    std::map<taln_base::RelayUrl, ActiveRelayHandle> active_relays_;
    support::log::Span span_;
};

}  // namespace taln::relay_transport

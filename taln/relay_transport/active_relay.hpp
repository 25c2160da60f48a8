// One relay server's connection actor: dials the relay, runs the connection (sending queued datagram
// batches, handing received ones to the transport, keep-alive pings, route queries), and after a
// failure dials again, at once when the failed connection had seen a pong and otherwise after a backoff
// wait. Ends on its token, a closed channel, or 60 s without outgoing datagrams unless it is the home
// relay. The relay actor (actor.hpp) starts one per relay URL and talks to it through three channels.
//
//     auto [handle, channels] = make_active_relay_channels();
//     tasks.spawn(ex, run_active_relay(ActiveRelayActor{url, builder, dialer, std::move(channels), ...}));
//     handle.inbox.try_send(SetHomeRelay{true});
//
// Events use the target `taln::socket::transports::relay::actor`.
#pragma once

#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/async/oneshot.hpp"
#include "support/log/log.hpp"
#include "support/udp/udp.hpp"
#include "taln/relay_transport/records.hpp"
#include "taln/relay_transport/relay_transport.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"
#include "taln_relay/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace taln::relay_transport {

// Dialing and backoff.
inline constexpr Duration UNDELIVERABLE_DATAGRAM_TIMEOUT = std::chrono::seconds(3);
inline constexpr Duration DIAL_TIMEOUT = std::chrono::seconds(10);
inline constexpr Duration BACKOFF_MIN = std::chrono::milliseconds(10);
inline constexpr Duration BACKOFF_MAX = std::chrono::seconds(16);
// The connected state.
inline constexpr Duration PING_INTERVAL = std::chrono::seconds(15);
inline constexpr Duration SEND_TIMEOUT = std::chrono::seconds(15);
inline constexpr std::size_t SEND_DATAGRAM_BATCH_SIZE = 20;
inline constexpr Duration CLOSE_TIMEOUT = std::chrono::seconds(1);
inline constexpr Duration DEFAULT_PING_TIMEOUT = std::chrono::seconds(5);
// Channel capacities.
inline constexpr std::size_t ACTIVE_RELAY_PRIO_INBOX_CAPACITY = 32;
inline constexpr std::size_t ACTIVE_RELAY_INBOX_CAPACITY = 64;
inline constexpr std::size_t ACTIVE_RELAY_DATAGRAM_QUEUE_CAPACITY = 64;

// Does this relay connection route that endpoint?
struct HasEndpointRoute {
    taln_base::PublicKey endpoint;
    support::async::OneshotSender<bool> reply;
};
struct SetHomeRelay {
    bool is_home = false;
};
struct CheckConnection {
    std::vector<support::udp::IpAddr> local_ips;
};
using ActiveRelayMessage = std::variant<SetHomeRelay, CheckConnection>;

// The relay actor's side of one connection actor's channels.
struct ActiveRelayHandle {
    support::async::Sender<HasEndpointRoute> prio_inbox;
    support::async::Sender<ActiveRelayMessage> inbox;
    support::async::Sender<RelaySendItem> datagrams_send_queue;
};

// The connection actor's side.
struct ActiveRelayChannels {
    support::async::Receiver<HasEndpointRoute> prio_inbox;
    support::async::Receiver<ActiveRelayMessage> inbox;
    support::async::Receiver<RelaySendItem> datagrams_send_queue;
};

std::pair<ActiveRelayHandle, ActiveRelayChannels> make_active_relay_channels();

// Backoff between failed attempts: 10 ms doubling to 16 s; each wait is the base plus up to the base
// again at random. Never runs out.
class Backoff {
public:
    // The next wait, with `random` drawn uniformly from [0, 1).
    Duration next_delay(double random);
    // The next wait with a fresh random draw.
    Duration next_delay();

private:
    std::optional<Duration> base_;
};

struct ActiveRelayActor {
    taln_base::RelayUrl url;
    taln_relay::ClientBuilder relay_client_builder;
    RelayDialer dialer;
    ActiveRelayChannels channels;
    support::async::Sender<RelayRecvDatagram> relay_datagram_recv_queue;
    HomeRelayWatch home_relay_watch;
    std::shared_ptr<RelayMetrics> metrics;
    support::async::CancellationToken stop_token;
    support::async::Clock clock;
    // The inactivity deadline; it survives phases and connections.
    support::async::Instant inactive_timeout;
    bool is_home_relay = false;
    // The span the actor's events carry now: its task's span ("active-relay", field `url`), or inside it
    // the span of the phase under way ("dialing", "connected", "tx").
    support::log::Span span{};
};

// The actor's task body; returns when the actor ends.
boost::asio::awaitable<void> run_active_relay(ActiveRelayActor actor);

}  // namespace taln::relay_transport

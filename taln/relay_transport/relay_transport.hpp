// The socket's transport for datagrams that travel through relay servers. The transport owns three
// bounded channels and the relay actor task (actor.hpp), which keeps one connection actor per relay URL
// in use (active_relay.hpp); those push received batches back into the transport's receive queue.
//
//     RelayTransport relay(ex, config, socket_token);         // starts the relay actor
//     auto sender = relay.sender();                            // one per socket sender
//     if (!*sender.try_send(dst, url, bytes, seg, ecn)) co_await sender.ready();   // back-pressure
//     auto n = relay.poll_recv(slots, sources);                // never waits; 0: nothing queued
//     if (n && *n == 0) co_await relay.readable();             // wakes once a batch waits
//     relay.send_actor_message(NetworkReport{report});         // never waits; dropped when full
//
// Dropping the transport aborts its relay actor (and with it every relay connection), even while the
// socket's token is live. Events use the target `taln::socket::transports::relay`.
#pragma once

#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/udp/udp.hpp"
#include "support/url/url.hpp"
#include "taln/relay_transport/records.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_relay/client.hpp"
#include "taln_relay/relay_map.hpp"
#include "taln_relay/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <vector>

namespace taln::relay_transport {

// Channel capacities, in items.
inline constexpr std::size_t RELAY_SEND_CHANNEL_CAPACITY = 256;
inline constexpr std::size_t RELAY_RECV_QUEUE_CAPACITY = 512;
inline constexpr std::size_t RELAY_ACTOR_INBOX_CAPACITY = 256;

// Opens one relay connection with the given settings (the relay client's connect, or a test's).
using RelayDialer = std::function<boost::asio::awaitable<support::Expected<taln_relay::Client, support::Error>>(
    const taln_relay::ClientBuilder&)>;
// The host's local IP addresses, read afresh at every call.
using LocalIpsFn = std::function<std::vector<support::udp::IpAddr>()>;

// Everything a relay transport needs from the socket.
struct RelayTransportConfig {
    taln_relay::RelayMap relay_map;
    taln_base::SecretKey secret_key;
    taln_dns::DnsResolver dns_resolver;
    // The relay TLS configuration (ca_client_config of the endpoint's TLS settings).
    taln_relay::TlsClientConfig tls_config;
    std::optional<support::url::Url> proxy_url{};
    taln_relay::ProtocolVersion relay_min_version = taln_relay::ProtocolVersion::V1;
    // The socket's shared home relay status.
    HomeRelayWatch home_relay{};
    // The socket's "IPv6 works" flag, read by the relay client when it orders address families.
    std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
    // The clock of every time limit, interval and backoff.
    support::async::Clock clock{};
    // Null: ClientBuilder::connect.
    RelayDialer dialer{};
    // Null: the system's interface list.
    LocalIpsFn local_ips{};
};

// Where a received datagram came from: the relay it came through and its sender.
struct RelayRecvSource {
    taln_base::RelayUrl url;
    taln_base::PublicKey src;
};

enum class RelayTransportError { ChannelClosed, ConnectionClosed };

// Takes the front of a received batch for a receive buffer of `buf_len` bytes: the whole batch without a
// segment size; else as many whole segments as fit (the chunk keeps the segment size only when it holds
// more than one). The rest stays in `batch`, without segment size once it is one segment at most. An
// empty chunk means not even one segment fits.
taln_relay::Datagrams take_chunk(taln_relay::Datagrams& batch, std::size_t buf_len);

// The sending side of a transport's datagram channel. Copies share the channel.
class RelaySender {
public:
    // Queues one batch without waiting: true when queued, false when the channel is full (then
    // `ready()` wakes once the relay actor took a batch). Error: ChannelClosed once the relay actor has
    // ended. The contents are copied.
    support::Expected<bool, support::Error> try_send(const taln_base::PublicKey& dest, const taln_base::RelayUrl& url,
                                                     std::span<const std::uint8_t> contents,
                                                     std::optional<std::uint16_t> segment_size,
                                                     std::optional<taln_relay::EcnCodepoint> ecn) const;
    // Completes once the channel has room or is closed. Cancellable.
    boost::asio::awaitable<void> ready() const;

private:
    friend class RelayTransport;
    explicit RelaySender(support::async::Sender<RelaySendItem> tx) : tx_(std::move(tx)) {}
    support::async::Sender<RelaySendItem> tx_;
};

// The far ends of a transport's three channels, as its relay actor holds them.
struct RelayActorEnds {
    support::async::Receiver<RelaySendItem> send_rx;
    support::async::Sender<RelayRecvDatagram> recv_tx;
    support::async::Receiver<RelayActorMessage> inbox_rx;
};

class RelayTransport {
public:
    // Creates the channels and spawns the relay actor on `executor` (span "relay-actor"); its token is a
    // child of `socket_token`. Cannot fail.
    RelayTransport(const boost::asio::any_io_executor& executor, RelayTransportConfig config,
                   const support::async::CancellationToken& socket_token);
    // A transport without a relay actor: the caller takes the actor's place through the returned ends
    // (tests of the socket above it).
    static std::pair<std::shared_ptr<RelayTransport>, RelayActorEnds> without_actor(
        HomeRelayWatch home, taln_base::PublicKey me, std::size_t send_capacity = RELAY_SEND_CHANNEL_CAPACITY);
    ~RelayTransport();
    RelayTransport(RelayTransport&&) noexcept;
    RelayTransport& operator=(RelayTransport&&) noexcept;

    // Moves received datagrams into `slots` (buffer in, len, stride, ecn and dst_ip out; `source` is
    // left alone) and the matching `sources`, never waiting. A batch of segments fills one slot with as
    // many whole segments as fit; the rest is kept for the next call. Returns the number of slots
    // filled; 0 when nothing is queued (await `readable()`), or when every batch seen was dropped (call
    // again). Error: ConnectionClosed once every relay connection and the relay actor are gone and the
    // queue is drained. `slots` and `sources` of different lengths are a programming error.
    support::Expected<std::size_t, support::Error> poll_recv(std::span<support::udp::RecvSlot> slots,
                                                             std::span<RelayRecvSource> sources);
    // Completes once a received batch waits for poll_recv (or the queue has closed). Cancellable.
    boost::asio::awaitable<void> readable();

    // A new sender on the datagram channel.
    RelaySender sender() const;
    // Offers a message to the relay actor without waiting; a full or closed inbox drops it (WARN).
    void send_actor_message(RelayActorMessage msg) const;

    // The socket's home relay status (shared).
    const HomeRelayWatch& home_relay() const;
    // This endpoint's id.
    const taln_base::PublicKey& my_endpoint_id() const;

    struct State;

private:
    RelayTransport() = default;
    std::unique_ptr<State> s_;
};

}  // namespace taln::relay_transport

template <>
struct support::ErrorCatalog<taln::relay_transport::RelayTransportError> {
    static constexpr std::string_view type_name = "RelayTransportError";
    static constexpr ErrorVariant variants[] = {
        {"ChannelClosed", "channel to actor is closed"},
        {"ConnectionClosed", "connection closed"},
    };
};

/*
 * Carries datagrams between the socket and the relay actor over bounded channels. The constructor
 * hands the far ends to a spawned actor and keeps the near ends in State; without_actor returns
 * the far ends to the caller instead. Outbound batches go through a RelaySender, which refuses
 * them when the channel is full so that the caller can await ready and try again. Inbound batches
 * pass through pending_item: poll_recv or readable moves one there, and poll_recv cuts it with
 * take_chunk to fit each receive buffer.
 */
#include "taln/relay_transport/relay_transport.hpp"
#include "taln/relay_transport/log_targets.hpp"

#include "support/log/log.hpp"
#include "taln/relay_transport/actor.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taln::relay_transport {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

std::optional<support::udp::Ecn> to_udp_ecn(std::optional<taln_relay::EcnCodepoint>) {
    // The relay path carries no IP header: the receiver sees no ECN marks.
    return std::nullopt;
}

}  // namespace

// Example: 3000 bytes in segments of 1200 and a buffer of 2500 give n = 2, so 2400 bytes leave as
// a chunk with segment size 1200. The remaining 600 bytes are at most one segment, lose their
// segment size and leave whole on the next call.
taln_relay::Datagrams take_chunk(taln_relay::Datagrams& d, std::size_t buf_len) {
    taln_relay::Datagrams chunk;
    chunk.ecn = d.ecn;
    if (!d.segment_size) {
        chunk.contents = d.contents;
        d.contents = taln_relay::Bytes();
        return chunk;
    }
    const std::size_t seg = *d.segment_size;
    // Rounds down because a segment split over two buffers would no longer be one datagram. A
    // buffer of 1000 for segments of 1200 gives n = 0 and an empty chunk, with the contents left
    // in d.
    const std::size_t n = buf_len / seg;
    chunk.contents = d.contents.split_to(std::min(n * seg, d.contents.size()));
    if (n > 1 && chunk.contents.size() > seg) chunk.segment_size = d.segment_size;
    if (d.contents.size() <= seg) d.segment_size.reset();
    return chunk;
}

struct RelayTransport::State {
    support::async::Receiver<RelayRecvDatagram> recv_queue;
    support::async::Sender<RelaySendItem> send_channel;
    // A batch taken from recv_queue but not yet handed out in full. It must be used up before the
    // queue is read again, or datagrams would change order. poll_recv and readable both write it
    // without a lock, so they must not run at the same time.
    std::optional<RelayRecvDatagram> pending_item;
    support::async::Sender<RelayActorMessage> actor_sender;
    std::optional<support::async::TaskHandle<void>> actor_task;
    HomeRelayWatch my_relay;
    taln_base::PublicKey my_endpoint_id;
};

RelayTransport::RelayTransport(const asio::any_io_executor& executor, RelayTransportConfig config,
                               const support::async::CancellationToken& socket_token) {
    auto [send_tx, send_rx] = support::async::channel<RelaySendItem>(RELAY_SEND_CHANNEL_CAPACITY);
    auto [recv_tx, recv_rx] = support::async::channel<RelayRecvDatagram>(RELAY_RECV_QUEUE_CAPACITY);
    auto [inbox_tx, inbox_rx] = support::async::channel<RelayActorMessage>(RELAY_ACTOR_INBOX_CAPACITY);
    // The key and the home watch are copied out first because config is moved into the actor
    // below.
    const taln_base::PublicKey me = config.secret_key.public_key();
    HomeRelayWatch home = config.home_relay;
    // The relay actor's task runs in this span; its parent is the span current here (the socket's bind).
    auto span = TSPAN_INFO(kRelayTransportTarget, "relay-actor");
    auto actor = std::make_shared<RelayActor>(executor, std::move(config), std::move(recv_tx),
                                              socket_token.child_token(), std::move(span));
    auto task = support::async::spawn(executor, RelayActor::run(std::move(actor), std::move(inbox_rx), std::move(send_rx)));
    s_ = std::make_unique<State>(State{std::move(recv_rx), std::move(send_tx), std::nullopt, std::move(inbox_tx),
                                       std::move(task), std::move(home), me});
}

std::pair<std::shared_ptr<RelayTransport>, RelayActorEnds> RelayTransport::without_actor(HomeRelayWatch home,
                                                                                        taln_base::PublicKey me,
                                                                                        std::size_t send_capacity) {
    auto [send_tx, send_rx] = support::async::channel<RelaySendItem>(send_capacity);
    auto [recv_tx, recv_rx] = support::async::channel<RelayRecvDatagram>(RELAY_RECV_QUEUE_CAPACITY);
    auto [inbox_tx, inbox_rx] = support::async::channel<RelayActorMessage>(RELAY_ACTOR_INBOX_CAPACITY);
    std::shared_ptr<RelayTransport> t(new RelayTransport());
    t->s_ = std::make_unique<State>(State{std::move(recv_rx), std::move(send_tx), std::nullopt, std::move(inbox_tx),
                                          std::nullopt, std::move(home), me});
    return {std::move(t), RelayActorEnds{std::move(send_rx), std::move(recv_tx), std::move(inbox_rx)}};
}

// Defined here because unique_ptr needs the complete State to delete it. A moved-from transport
// has no State, and the methods use s_ unchecked, so it may only be destroyed or assigned to.
RelayTransport::~RelayTransport() = default;
RelayTransport::RelayTransport(RelayTransport&&) noexcept = default;
RelayTransport& RelayTransport::operator=(RelayTransport&&) noexcept = default;

Expected<std::size_t, Error> RelayTransport::poll_recv(std::span<support::udp::RecvSlot> slots,
                                                       std::span<RelayRecvSource> sources) {
    if (slots.size() != sources.size()) throw std::invalid_argument("non matching bufs & recv_infos");
    State& s = *s_;
    std::size_t num_msgs = 0;
    // iter limits the rounds as well as the slots: with 4 slots a call makes at most 4 rounds,
    // even if dropped batches leave slots unfilled.
    for (std::size_t iter = 0; iter < slots.size() && num_msgs < slots.size(); ++iter) {
        if (!s.pending_item) {
            auto next = s.recv_queue.try_recv();
            if (!next) {
                if (next.error() == support::async::TryRecvError::Empty) break;
                // Slots already filled are reported first; the closed queue becomes an error on
                // the next call.
                if (num_msgs > 0) break;
                TLOG_ERROR(kRelayTransportTarget, "relay_recv_channel closed");
                return unexpected(Error(RelayTransportError::ConnectionClosed));
            }
            s.pending_item = std::move(*next);
        }
        RelayRecvDatagram& item = *s.pending_item;
        taln_relay::Datagrams& d = item.datagrams;
        if (d.contents.empty()) {
            s.pending_item.reset();
            continue;
        }
        support::udp::RecvSlot& slot = slots[num_msgs];
        const std::size_t buf_len = slot.buffer.size();

        taln_relay::Datagrams chunk = take_chunk(d, buf_len);
        // Copied before pending_item may be reset below: item and d refer into it and dangle
        // afterwards.
        const taln_base::RelayUrl url = item.url;
        const taln_base::PublicKey src = item.src;
        if (d.contents.empty()) s.pending_item.reset();

        // The batch was not empty, so no whole segment fits this buffer. The rest goes too, or it
        // would stay at the front and hold up the batches behind it.
        if (chunk.contents.empty()) {
            s.pending_item.reset();
            TLOG_WARN(kRelayTransportTarget, {{"quic_buf_len", buf_len}, {"segment_size", "None"}},
                      "dropping received datagram: segment_size too large");
            continue;
        }
        // Reached by a batch without a segment size, say 1500 bytes for a buffer of 1200:
        // take_chunk hands it out whole without looking at buf_len.
        if (chunk.contents.size() > buf_len) {
            TLOG_WARN(kRelayTransportTarget, {{"quic_buf_len", buf_len}, {"datagram_len", chunk.contents.size()}, {"segment_size", "None"}},
                      "dropping received datagram: QUIC buffer too small");
            continue;
        }
        std::memcpy(slot.buffer.data(), chunk.contents.data(), chunk.contents.size());
        slot.len = chunk.contents.size();
        // For a single datagram the stride equals the length, so splitting by stride yields
        // exactly one.
        slot.stride = chunk.segment_size ? *chunk.segment_size : chunk.contents.size();
        slot.ecn = to_udp_ecn(chunk.ecn);
        slot.dst_ip.reset();
        slot.truncated = false;
        sources[num_msgs] = RelayRecvSource{url, src};
        ++num_msgs;
    }
    return num_msgs;
}

// Waiting means taking a batch off the queue, so it is parked in pending_item for the next
// poll_recv.
asio::awaitable<void> RelayTransport::readable() {
    State& s = *s_;
    if (s.pending_item) co_return;
    auto next = co_await s.recv_queue.recv();
    // A closed queue is reported by the next poll_recv.
    if (next) s.pending_item = std::move(*next);
}

RelaySender RelayTransport::sender() const {
    return RelaySender(s_->send_channel);
}

void RelayTransport::send_actor_message(RelayActorMessage msg) const {
    auto sent = s_->actor_sender.try_send(std::move(msg));
    if (sent) return;
    if (sent.error().is_full()) {
        TLOG_WARN(kRelayTransportTarget, "dropping message for relay actor, channel is full");
    } else {
        TLOG_WARN(kRelayTransportTarget, "unable to send to relay actor, already closed");
    }
}

const HomeRelayWatch& RelayTransport::home_relay() const {
    return s_->my_relay;
}

const taln_base::PublicKey& RelayTransport::my_endpoint_id() const {
    return s_->my_endpoint_id;
}

Expected<bool, Error> RelaySender::try_send(const taln_base::PublicKey& dest, const taln_base::RelayUrl& url,
                                            std::span<const std::uint8_t> contents,
                                            std::optional<std::uint16_t> segment_size,
                                            std::optional<taln_relay::EcnCodepoint> ecn) const {
    // Checked before the payload is copied. The second check, after try_send, covers a channel
    // that closes in between.
    if (tx_.is_closed()) return unexpected(Error(RelayTransportError::ChannelClosed));
    taln_relay::Datagrams d;
    d.ecn = ecn;
    // A batch that holds one datagram carries no segment size.
    if (segment_size && *segment_size != 0 && contents.size() > *segment_size) d.segment_size = segment_size;
    d.contents = taln_relay::Bytes::copy_from(contents);
    auto sent = tx_.try_send(RelaySendItem{dest, url, std::move(d)});
    if (sent) return true;
    if (sent.error().is_closed()) return unexpected(Error(RelayTransportError::ChannelClosed));
    return false;
}

// Completion does not promise room: another sender may take the slot first, so callers retry
// try_send and wait again if it returns false.
asio::awaitable<void> RelaySender::ready() const {
    // Reserving a slot waits for room; giving it back at once leaves the room to the next try_send.
    auto permit = co_await tx_.reserve();
    (void)permit;
}

}  // namespace taln::relay_transport

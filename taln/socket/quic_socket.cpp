/*
 * Carries QUIC's datagrams to and from the socket's transports. On receive, the transports are
 * polled into the object's own slots, relay and custom sources are replaced by mapped addresses,
 * and the result is copied into QUIC's slots; when nothing is left to read, the call waits for a
 * transport to become readable. On send, a mapped destination is resolved back to its key, and the
 * datagram goes to a remote's inbox or straight to a transport. Both directions share the Socket
 * with its closed state, address maps and counters. A dropped send is logged but reported as
 * success, so QUIC sees it as ordinary packet loss.
 */
#include "taln/socket/quic_socket.hpp"

#include "support/async/hop_trace.hpp"
#include "support/async/notify.hpp"
#include "support/log/log.hpp"

#include <algorithm>

#include <boost/asio/defer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace taln::socket {

namespace asio = boost::asio;

namespace {

// Stands for relay and custom transports where QUIC needs an IPv6 local address.
SocketAddr placeholder_addr() {
    // Bytes 6 and 7 are zero, which is the endpoint-id subnet, so MultipathMappedAddr::from would
    // class this address as an endpoint id. It is a fixed value that is not registered in a map
    // here.
    taln_base::Ipv6Octets b{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    return SocketAddr::v6(b, kMappedAddrPort);
}

support::Error closed_error() {
    return support::Error::with_message(IoErrorKind::NotConnected, "connection closed");
}

// Rounds up because the last segment may be short: 3000 bytes in segments of 1200 make (3000 +
// 1199) / 1200 = 3. A missing or zero segment size means one datagram, which also keeps the
// division from being by zero.
std::size_t datagram_count(std::size_t len, std::optional<std::size_t> segment) {
    if (!segment || *segment == 0) return 1;
    return (len + *segment - 1) / *segment;
}

}  // namespace

Transport::Transport(Transports transports, std::shared_ptr<Socket> socket)
    : transports_(std::move(transports)), socket_(std::move(socket)) {
    // Asked of the member, because the parameter has been moved from by now. The orders hold plain
    // pointers and are not refreshed later, so the sources they name must live as long as this
    // object.
    orders_ = {transports_.poll_order(0), transports_.poll_order(1)};
}

Transport::~Transport() = default;

// Loops until a poll yields datagrams or reports the network down. The slots, the drained list and
// the counter are members used without a lock, so two receives must not overlap on one object. The
// caller's slots are indexed up to kRecvBatch, which therefore must not exceed recv_batch_size.
asio::awaitable<support::Expected<std::size_t, support::Error>> Transport::async_receive(
    std::span<quic::asio::RecvSlot, quic::asio::recv_batch_size> qslots) {
    for (;;) {
        // Tested again on each pass, so a receive that was waiting for a transport notices the
        // close once that wait ends.
        if (socket_->is_closed()) {
            // A closed socket never delivers again; the receive waits until it is cancelled.
            support::async::Notify never;
            co_await never.notified().wait();
        }
        // Counter values 0, 1, 2 pick the first order, the second, then the first again. It
        // advances on each pass of the loop, so a call that waits and retries switches order too.
        const auto& order = orders_[poll_recv_counter_++ % 2];
        live_.clear();
        for (RecvSource* src : order)
            if (std::find(drained_.begin(), drained_.end(), src) == drained_.end()) live_.push_back(src);
        // A socket without any transport fails every call, like one whose transports all fail.
        if (!live_.empty() || order.empty()) {
            // Only the slots the last poll filled are cleared again (a datagram or two of a batch of
            // 32, as a rule), and any whose buffer is not the caller's.
            for (std::size_t i = 0; i < kRecvBatch; ++i) {
                const auto& want = qslots[i].buffer;
                // After a poll that gave 2 datagrams, slots 0 and 1 are reset, and the rest are
                // skipped as long as the caller passes the same buffers.
                if (i >= dirty_ && slots_[i].buffer.data() == want.data() && slots_[i].buffer.size() == want.size())
                    continue;
                slots_[i] = RecvSlot{};
                slots_[i].buffer = want;
                recv_infos_[i] = RecvInfo{};
            }
            auto r = mux_.poll(live_, slots_, recv_infos_);
            // Without datagrams there is no count to go by, so all slots are taken as possibly
            // written and are cleared before the next poll.
            dirty_ = r.outcome == RecvMux::Outcome::datagrams ? std::min(r.n, kRecvBatch) : kRecvBatch;
            switch (r.outcome) {
            case RecvMux::Outcome::datagrams: {
                // A full batch may have left more behind, so that transport stays live. The source
                // index refers to live_, not to order, which still contains the drained
                // transports.
                if (r.n < kRecvBatch) drained_.push_back(live_[r.source]);
                // Has to come before the copy below: it rewrites sources to mapped addresses and
                // can set a length to zero, and QUIC must get those values.
                finish_recv(slots_, recv_infos_, r.n);
                for (std::size_t i = 0; i < r.n; ++i) {
                    auto& q = qslots[i];
                    const auto& s = slots_[i];
                    q.len = s.len;
                    q.stride = s.stride;
                    q.source = quic::asio::to_wire(s.source);
                    q.dst_ip = s.dst_ip ? std::optional(quic::asio::to_wire(*s.dst_ip)) : std::nullopt;
                    q.ecn = s.ecn ? std::optional(static_cast<std::uint8_t>(*s.ecn)) : std::nullopt;
                }
                co_return r.n;
            }
            case RecvMux::Outcome::network_down: co_return support::unexpected(std::move(*r.error));
            case RecvMux::Outcome::ready_empty:
                // Failures count only when every transport failed: all are polled next time.
                drained_.clear();
                // Goes back through the executor before retrying, so transports that keep failing
                // at once do not shut out other work on it.
                co_await asio::defer(co_await asio::this_coro::executor, asio::use_awaitable);
                continue;
            case RecvMux::Outcome::pending: break;
            }
        }
        // Every transport is empty: wait for any of them, then poll them all.
        drained_.clear();
        if (order.size() == 1) {
            // One transport (the usual case): its wait is awaited as is, with no task spawned for it.
            co_await order.front()->wait_readable();
            continue;
        }
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, order.front()->wait_readable(), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(order.size());
        // With the deferred token nothing starts here; the waits begin when the group is launched
        // below.
        for (RecvSource* src : order) ops.push_back(asio::co_spawn(ex, src->wait_readable(), asio::deferred));
        // The first wait to finish ends the group and cancels the others, so wait_readable has to
        // tolerate cancellation. Which one finished is not looked at, since the drained list is
        // empty again and the next pass polls all transports.
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    }
}

// Changes the slots in place. The loop is bounded by the slots, not by the infos, so infos must
// hold at least as many entries as are processed.
void Transport::finish_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos, std::size_t n) {
    auto& m = *socket_->metrics;
    for (std::size_t i = 0; i < n && i < slots.size(); ++i) {
        RecvSlot& s = slots[i];
        RecvInfo& info = infos[i];
        // The slot stays in the batch with length zero, so the caller's count is unchanged, and it
        // is left out of the counters.
        if (!info.remote) {
            // A transport that filled a slot without saying where it came from: nothing can answer it.
            s.len = 0;
            continue;
        }
        // The source's text is made only when a log line is written: this runs for every datagram.
        std::size_t count = 1;
        if (s.stride != 0) {
            // Rounds up for a short last datagram: 2500 bytes with a stride of 1200 give 3699 /
            // 1200 = 3. With a stride set but no bytes the count is 0.
            count = (s.len + s.stride - 1) / s.stride;
        } else if (s.len != 0) {
            // Without a stride the buffer cannot be split into datagrams, so its bytes are
            // discarded. It still counts as one received datagram, while the byte counters below
            // add 0.
            TLOG_WARN("taln::socket", {{"src", info.remote->debug_string()}, {"len", s.len}},
                      "received datagram with stride=0 but len>0");
            s.len = 0;
        }
        m.recv_datagrams.inc(count);
        // Equal length and stride mean a single datagram; a greater length means that several were
        // coalesced.
        if (s.len > s.stride) {
            TLOG_TRACE("taln::socket",
                       {{"src", info.remote->debug_string()}, {"len", s.len}, {"stride", s.stride}, {"datagram_count", count}},
                       "GRO datagram received");
            m.recv_gro_datagrams.inc();
        } else {
            TLOG_TRACE("taln::socket", {{"src", info.remote->debug_string()}, {"len", s.len}}, "datagram received");
        }
        switch (info.remote->kind()) {
        case Addr::Kind::Ip:
            (info.remote->ip()->is_v4() ? m.recv_data_ipv4 : m.recv_data_ipv6).inc(s.len);
            break;
        case Addr::Kind::Relay: {
            m.recv_data_relay.inc(s.len);
            // Registers the relay and endpoint pair on first sight, so a reply QUIC sends to this
            // address can be resolved by Sender::send through key_of.
            auto mapped = socket_->mapped_addrs.relay_addrs.get({*info.remote->relay_url(), *info.remote->relay_endpoint()});
            s.source = mapped.socket_addr();
            break;
        }
        case Addr::Kind::Custom: {
            m.recv_data_custom.inc(s.len);
            s.source = socket_->mapped_addrs.custom_addrs.get(*info.remote->custom()).socket_addr();
            // The local custom address reaches QUIC as a destination IP. When QUIC names it as the
            // source of a later transmit, Sender::send turns it back into the custom address.
            if (info.local) s.dst_ip = IpAddr::v6(socket_->mapped_addrs.custom_addrs.get(*info.local).octets());
            break;
        }
        }
    }
}

// Returns the first entry that is IPv6, because QUIC takes an IPv6 address here; relay and custom
// entries count as IPv6 through the placeholder. A list of IPv4 then IPv6 gives the second entry,
// and a list of IPv4 alone gives its first, converted to IPv6 with the port kept.
support::Expected<SocketAddr, support::Error> Transport::local_socket_addr() const {
    const auto list = socket_->local_addrs_watch.get();
    std::optional<SocketAddr> first;
    for (const auto& a : list) {
        const SocketAddr s = a.ip() ? *a.ip() : placeholder_addr();
        if (!first) first = s;
        if (s.is_v6()) return s;
    }
    if (first) return SocketAddr::from(IpAddr::v6(quic::asio::to_wire(first->ip())), first->port());
    // Reached when the watched list is empty: a relay or custom transport still gives QUIC an
    // address to report, and without one the call fails.
    if (!transports_.relay().empty() || !transports_.custom().empty()) return placeholder_addr();
    return support::unexpected(support::Error::with_message(IoErrorKind::Other, "no valid address available"));
}

quic::wire::SocketAddrV6 Transport::local_addr() const {
    auto a = local_socket_addr();
    // The interface leaves no room for an error here, so a failure becomes a default-constructed
    // address.
    if (!a) return quic::wire::SocketAddrV6{};
    return quic::asio::to_wire(*a);
}

bool Transport::may_fragment() const { return transports_.may_fragment(); }
std::size_t Transport::max_receive_segments() const { return transports_.max_receive_segments(); }
std::size_t Transport::max_transmit_segments() const {
    // The lower limit wins, so a batch fits both the transports and QUIC's own maximum. A
    // temporary sender is made just to read the transports' figure.
    return std::min(transports_.create_sender().max_transmit_segments(), quic::asio::max_segments_per_transmit);
}

std::unique_ptr<quic::asio::Sender> Transport::create_sender() const {
    return std::make_unique<Sender>(transports_.create_sender(), socket_);
}

// ---- Sender ----

support::Expected<quic::asio::SendStatus, support::Error> Sender::try_send(const quic::asio::Transmit& t) {
    Transmit u;
    u.destination = quic::asio::to_udp(t.destination);
    // ECN is a two-bit field of the IP header, so higher bits are masked off before the cast.
    u.ecn = static_cast<Ecn>(t.ecn & 0b11);
    u.contents = t.contents;
    u.segment_size = t.segment_size;
    if (t.src_ip) u.src_ip = quic::asio::to_udp(*t.src_ip);
    auto r = send(u);
    if (!r) return support::unexpected(std::move(r).error());
    return quic::asio::SendStatus::sent;
}

asio::awaitable<support::Expected<void, support::Error>> Sender::async_wait_writable() {
    // try_send never reports would_block.
    co_return support::Expected<void, support::Error>{};
}

support::Expected<void, support::Error> Sender::send(const Transmit& t) {
    if (socket_->is_closed()) return support::unexpected(closed_error());
    // An endpoint id names no path, so its case hands the datagram over and returns. The other
    // cases either return or set path, which is why it can be dereferenced after the switch.
    const auto mapped = MultipathMappedAddr::from(t.destination);
    std::optional<FourTuple> path;
    switch (mapped.kind()) {
    case MultipathMappedAddr::Kind::EndpointId: {
        TOLVANE_HOP("taln: transmit handed to the remote's actor");
        const std::string dst = mapped.endpoint_id()->debug_string();
        auto id = socket_->mapped_addrs.endpoint_addrs.key_of(*mapped.endpoint_id());
        if (!id) {
            TLOG_ERROR("taln::socket", {{"dst", dst}}, "unknown NodeIdMappedAddr, dropped transmit");
            return {};
        }
        const std::string dst_endpoint = id->short_form().to_string();
        if (t.src_ip) {
            TLOG_WARN("taln::socket", {{"dst", dst}, {"src_ip", t.src_ip->to_string()}, {"dst_endpoint", dst_endpoint}},
                      "oops, flub didn't think this would happen");
        }
        // The datagram may be handled after this call returns, so the bytes are copied into
        // storage the queued item owns. The other kinds pass the transmit itself to the transport
        // within this call.
        OwnedTransmit owned{std::make_shared<const std::vector<std::uint8_t>>(t.contents.begin(), t.contents.end()),
                            t.segment_size, t.ecn};
        // Stays no_actor when the socket has no inboxes, so that case is logged as a drop, like an
        // offer that was not queued.
        OfferOutcome outcome = OfferOutcome::no_actor;
        if (socket_->remote_inboxes) {
            outcome = socket_->remote_inboxes->offer_datagram(*id, std::make_unique<TransportsSender>(sender_),
                                                              std::move(owned));
        }
        if (outcome == OfferOutcome::queued) {
            TLOG_TRACE("taln::socket", {{"dst", dst}, {"dst_endpoint", dst_endpoint}}, "sent transmit");
        } else {
            TLOG_DEBUG("taln::socket", {{"dst", dst}, {"dst_endpoint", dst_endpoint}, {"msg", "SendDatagram(..)"}},
                       "RemoteStateActor inbox dropped message");
        }
        return {};
    }
    case MultipathMappedAddr::Kind::Relay: {
        auto key = socket_->mapped_addrs.relay_addrs.key_of(*mapped.relay());
        if (!key) {
            TLOG_ERROR("taln::socket", "unknown RelayMappedAddr, dropped transmit");
            return {};
        }
        path = FourTuple::relay(key->first, key->second);
        break;
    }
    case MultipathMappedAddr::Kind::Custom: {
        auto remote = socket_->mapped_addrs.custom_addrs.key_of(*mapped.custom());
        if (!remote) {
            TLOG_ERROR("taln::socket", "unknown CustomMappedAddr, dropped transmit");
            return {};
        }
        std::optional<CustomAddr> local;
        // Undoes the mapping that finish_recv applied to the local address. The port is there
        // because from takes a full socket address, and it plays no part in the result. A source
        // that is not a registered custom address leaves local empty, and the datagram is still
        // sent.
        if (t.src_ip && t.src_ip->is_v6()) {
            const auto src = MultipathMappedAddr::from(SocketAddr::v6(t.src_ip->v6_octets(), kMappedAddrPort));
            if (src.custom()) local = socket_->mapped_addrs.custom_addrs.key_of(*src.custom());
        }
        path = FourTuple::custom(std::move(*remote), std::move(local));
        break;
    }
    case MultipathMappedAddr::Kind::Ip:
        path = FourTuple::ip(canonical_addr(t.destination), t.src_ip);
        break;
    }
    // Neither an error nor would_block goes back to QUIC: the datagram is dropped and logged. That
    // is why async_wait_writable can complete at once.
    auto r = sender_.try_send(*path, t);
    // The destination's text is made only for a log line that is on: this runs for every transmit.
    if (!r) {
        TLOG_DEBUG("taln::socket::transports", {{"dst", path->to_string()}}, "dropped transmit: {}",
                   r.error().to_string());
    } else if (*r == SendStatus::would_block) {
        TLOG_TRACE("taln::socket::transports", {{"dst", path->to_string()}}, "transport pending, dropped transmit");
    } else {
        TLOG_TRACE("taln::socket::transports",
                   {{"dst", path->to_string()},
                    {"len", t.contents.size()},
                    {"datagram_count", datagram_count(t.contents.size(), t.segment_size)}},
                   "sent transmit");
    }
    return {};
}

}  // namespace taln::socket

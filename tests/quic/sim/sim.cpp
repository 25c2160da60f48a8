/*
 * Runs QUIC endpoints against each other over a simulated network in virtual time, so that a run
 * depends on its seed rather than on a real clock or socket. A datagram leaves a node through
 * Simulation::send, which rewrites its source for address translation and picks a link; the link
 * drops it or schedules Simulation::arrive, which reverses the translation and delivers it to the
 * node owning the destination. That node feeds its endpoint and connections, then services every
 * connection, whose output enters send again. Time advances only in run_until, which takes events
 * off one shared queue. Broken protocol rules are recorded as violations and the run goes on.
 */
#include "sim/sim.hpp"

#include <cstdlib>
#include <fstream>
#include <unordered_map>
#include <sstream>

#include "quic/wire/packet.hpp"

namespace quic::sim {

// Set while a guarded call into the endpoint or a connection is running; one flag per thread, so
// simulations on different threads do not disturb each other.
thread_local bool inside_transport = false;

namespace {

// The destructor clears the flag instead of restoring its earlier value, so guards must not be
// nested: an inner one would end the marking while the outer call is still running.
struct InTransport {
    InTransport() { inside_transport = true; }
    ~InTransport() { inside_transport = false; }
    InTransport(const InTransport&) = delete;
    InTransport& operator=(const InTransport&) = delete;
};

// Fractions of a microsecond are cut off. As the clock starts at 1,000 s, the first trace lines
// carry times from 1000000000 on.
std::int64_t micros(Instant t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

class SeededRandom final : public crypto::RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed) : rng_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        // One generator step per byte, of which the low eight bits are kept, so the sequence of
        // bytes does not depend on how callers split their requests.
        for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    }

private:
    std::mt19937_64 rng_;
};

// Whether a datagram carries a Handshake packet: the server has then validated the sender's address.
bool carries_handshake(std::span<const std::uint8_t> d, std::size_t cid_len) {
    std::size_t off = 0;
    // Walks the packets coalesced into the datagram. The step by h->length relies on it covering
    // the whole packet, header included; bytes that do not parse end the walk with false.
    while (off < d.size()) {
        auto h = wire::parse_header(d.subspan(off), cid_len);
        if (!h) return false;
        if (h->type == wire::PacketType::handshake) return true;
        // A short-header packet carries no length and runs to the end of the datagram, so nothing
        // can follow it.
        if (!h->is_long()) return false;
        off += h->length;
    }
    return false;
}

}  // namespace

std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(digits[x >> 4]);
        s.push_back(digits[x & 15]);
    }
    return s;
}

// ---- Link ----

bool Link::lose(const Datagram&) {
    // Two-state burst model: the state moves first, then the loss is drawn with the rate of the
    // new state. With p_bad_to_good at 0.25 a bad spell covers four datagrams on average.
    if (cfg_.burst_loss) {
        const auto& ge = *cfg_.burst_loss;
        if (bad_state_) {
            if (sim_.uniform() < ge.p_bad_to_good) bad_state_ = false;
        } else if (sim_.uniform() < ge.p_good_to_bad) {
            bad_state_ = true;
        }
        if (sim_.uniform() < (bad_state_ ? ge.loss_bad : ge.loss_good)) return true;
    }
    // Independent loss comes on top of the burst model: with loss_bad 0.5 and loss 0.1, a datagram
    // in the bad state is lost with 0.5 + 0.5 * 0.1 = 0.55. Testing for zero first means a link
    // without this loss consumes no random number.
    return cfg_.loss > 0 && sim_.uniform() < cfg_.loss;
}

void Link::send(Datagram d) {
    // Counts every datagram offered to the link, dropped ones included, so the index a drop_if
    // script sees does not shift with earlier losses.
    const std::uint64_t n = count_++;
    const auto drop = [&](const char* why) {
        if (!sim_.tracing()) return;
        sim_.trace("{\"t\":" + std::to_string(micros(sim_.now())) + ",\"ev\":\"drop\",\"link\":\"" + name_ +
                   "\",\"id\":" + std::to_string(d.id) + ",\"why\":\"" + why + "\"}");
    };
    if (cfg_.drop_if && cfg_.drop_if(n, d)) return drop("scripted");
    if (d.bytes.size() > cfg_.mtu) return drop("mtu");
    if (lose(d)) return drop("loss");
    const int copies = (cfg_.duplicate > 0 && sim_.uniform() < cfg_.duplicate) ? 2 : 1;
    // Each copy passes the queue, jitter and marking by itself, so a duplicate takes up bandwidth
    // again and may arrive before the first copy.
    for (int i = 0; i < copies; ++i) {
        const Instant now = sim_.now();
        Instant depart = now;
        if (cfg_.bandwidth_bps) {
            // Entries whose departure time has come have left the queue. What remains includes the
            // datagram now being transmitted, counted at its full size until it has departed.
            std::size_t queued = 0;
            std::erase_if(queued_, [&](const auto& q) { return q.first <= now; });
            for (const auto& q : queued_) queued += q.second;
            // A queue_bytes of zero means no limit.
            if (cfg_.queue_bytes && queued + d.bytes.size() > cfg_.queue_bytes) return drop("queue");
            // Transmission starts when the previous datagram is out. At 10 Mbit/s a 1,250-byte
            // datagram takes 1 ms, so three sent together on an idle link depart after 1, 2 and 3
            // ms.
            const Instant start = std::max(now, busy_until_);
            const auto tx =
                std::chrono::nanoseconds(d.bytes.size() * 8 * 1'000'000'000ull / cfg_.bandwidth_bps);
            busy_until_ = start + tx;
            depart = busy_until_;
            queued_.emplace_back(depart, d.bytes.size());
        }
        // The extra delay is added after the bottleneck and drawn per copy, so datagrams can
        // overtake each other when it exceeds their spacing.
        Duration extra{};
        if (cfg_.jitter.count() > 0)
            extra = Duration(
                static_cast<Duration::rep>(sim_.uniform() * static_cast<double>(cfg_.jitter.count())));
        if (cfg_.reorder > 0 && sim_.uniform() < cfg_.reorder) extra += cfg_.reorder_delay;
        Datagram copy = d;
        if (i == 1) copy.id = sim_.next_datagram_id();
        // Only datagrams already marked ECN-capable can get the congestion mark, 3; a value of 0
        // stays 0. Clearing comes last, so it also wipes a mark just set.
        if ((copy.ecn & 3) != 0 && cfg_.ce_mark > 0 && sim_.uniform() < cfg_.ce_mark) copy.ecn = 3;
        if (cfg_.clear_ecn) copy.ecn = 0;
        const Instant at = depart + cfg_.delay + extra;
        // Captures the simulation and not this link, so datagrams in flight still arrive after
        // Simulation::connect has replaced the link.
        sim_.schedule(at, [s = &sim_, c = std::move(copy)]() mutable { s->arrive(std::move(c)); });
    }
}

// ---- Node ----

// Watches one connection. Besides the trace it checks, independently of the connection's own code,
// that packet numbers rise and that the peer never sent stream data beyond the limits this side
// advertised (initial parameters, MAX_DATA, MAX_STREAM_DATA).
struct Node::Tracer final : conn::Tracer {
    Tracer(Simulation& s, std::string who, Side side) : sim(s), name(std::move(who)), side(side) {}

    // Must come before the first stream frame in either direction, because stream() copies a
    // stream's initial limit from here once, when it first sees the stream.
    void on_local_parameters(const wire::TransportParameters& p) override { local = p; }

    void on_frame_sent(conn::SpaceId, wire::PathId, const wire::Frame& f) override {
        // A limit counts from the moment it is sent, since the peer may use it as soon as it
        // arrives. Taking the maximum keeps a repeated older frame from lowering it.
        if (const auto* m = std::get_if<wire::MaxData>(&f)) {
            max_data = std::max(max_data, m->maximum);
        } else if (const auto* m = std::get_if<wire::MaxStreamData>(&f)) {
            auto& st = stream(m->stream_id);
            st.limit = std::max(st.limit, m->maximum);
        }
    }

    // A reset's final size uses up flow control just as data up to that offset would, so both go
    // through the same accounting.
    void on_frame_received(conn::SpaceId, wire::PathId, const wire::Frame& f) override {
        if (const auto* sf = std::get_if<wire::StreamFrame>(&f))
            received(sf->stream_id, sf->offset + sf->data.size());
        else if (const auto* r = std::get_if<wire::ResetStream>(&f))
            received(r->stream_id, r->final_size);
    }

    struct StreamTrack {
        std::uint64_t limit = 0, highest = 0;
    };

    // Bit 0 of a stream ID names the initiator (1 is the server) and bit 1 marks unidirectional
    // streams. On the server, ID 4 was opened by the client and starts with the bidi_remote limit,
    // while ID 5 is its own and starts with bidi_local.
    StreamTrack& stream(std::uint64_t id) {
        auto [it, fresh] = streams.try_emplace(id);
        if (fresh) {
            const bool ours = ((id & 1) != 0) == (side == Side::server);
            const bool uni = (id & 2) != 0;
            it->second.limit = uni ? local.initial_max_stream_data_uni
                                   : (ours ? local.initial_max_stream_data_bidi_local
                                           : local.initial_max_stream_data_bidi_remote);
        }
        return it->second;
    }

    // Counts the highest offset reached and not the bytes received, so retransmitted and
    // overlapping data cost nothing. Ranges 0 to 100 and then 50 to 150 add 100 and 50 to the
    // total, and a repeat of the first adds none.
    void received(std::uint64_t id, std::uint64_t end) {
        auto& st = stream(id);
        if (end > st.limit)
            sim.violation(name + ": stream " + std::to_string(id) + " data up to " + std::to_string(end) +
                          " beyond the advertised " + std::to_string(st.limit));
        if (end > st.highest) {
            total += end - st.highest;
            st.highest = end;
        }
        // max_data stays 0 until a MAX_DATA frame is sent; up to then the initial parameter is the
        // limit.
        if (total > std::max(max_data, local.initial_max_data))
            sim.violation(name + ": connection data " + std::to_string(total) + " beyond the advertised " +
                          std::to_string(std::max(max_data, local.initial_max_data)));
    }

    void on_packet_sent(conn::SpaceId sp, wire::PathId path, std::uint64_t pn, std::size_t bytes,
                        bool eliciting) override {
        // Empty for the first packet of a space and path, which may therefore have any number.
        // Gaps are accepted, but an equal or lower number is a violation. The check stands before
        // the tracing test so that it also works with tracing off.
        auto& last = last_pn[{static_cast<int>(sp), path}];
        if (last && pn <= *last)
            sim.violation(name + ": packet number " + std::to_string(pn) + " not above " +
                          std::to_string(*last) + " in " + conn::to_string(sp) + " of path " + std::to_string(path));
        last = pn;
        if (!sim.tracing()) return;
        sim.trace("{\"t\":" + std::to_string(micros(sim.now())) + ",\"ev\":\"pkt_sent\",\"conn\":\"" + name +
                  "\",\"space\":\"" + conn::to_string(sp) + "\",\"path\":" + std::to_string(path) +
                  ",\"pn\":" + std::to_string(pn) + ",\"len\":" + std::to_string(bytes) +
                  ",\"eliciting\":" + (eliciting ? "true" : "false") + "}");
    }
    void on_packet_received(conn::SpaceId sp, wire::PathId, std::uint64_t pn, std::size_t bytes) override {
        // Simulation::trace discards the line itself when tracing is off; returning here only
        // saves building the string for every packet.
        if (!sim.tracing()) return;
        sim.trace("{\"t\":" + std::to_string(micros(sim.now())) + ",\"ev\":\"pkt_recv\",\"conn\":\"" + name +
                  "\",\"space\":\"" + conn::to_string(sp) + "\",\"pn\":" + std::to_string(pn) +
                  ",\"len\":" + std::to_string(bytes) + "}");
    }
    void on_packet_lost(conn::SpaceId sp, wire::PathId, std::uint64_t pn) override {
        if (!sim.tracing()) return;
        sim.trace("{\"t\":" + std::to_string(micros(sim.now())) + ",\"ev\":\"pkt_lost\",\"conn\":\"" + name +
                  "\",\"space\":\"" + conn::to_string(sp) + "\",\"pn\":" + std::to_string(pn) + "}");
    }
    void on_state(conn::State s) override {
        sim.trace("{\"t\":" + std::to_string(micros(sim.now())) + ",\"ev\":\"state\",\"conn\":\"" + name +
                  "\",\"state\":\"" + conn::to_string(s) + "\"}");
    }
    void on_mtu_changed(wire::PathId, std::size_t mtu) override {
        sim.trace("{\"t\":" + std::to_string(micros(sim.now())) + ",\"ev\":\"mtu\",\"conn\":\"" + name +
                  "\",\"mtu\":" + std::to_string(mtu) + "}");
    }
    Simulation& sim;
    std::string name;
    Side side;
    std::map<std::pair<int, wire::PathId>, std::optional<std::uint64_t>> last_pn;  // per space and path
    wire::TransportParameters local;
    // max_data is the largest MAX_DATA sent, and total is the sum of the highest offsets over all
    // streams.
    std::uint64_t max_data = 0, total = 0;
    std::unordered_map<std::uint64_t, StreamTrack> streams;
};

// The configuration is copied into config_ before cfg is moved into the endpoint, which needs
// config_ to be declared ahead of endpoint_ in the class. restart() builds the next endpoint from
// that copy.
Node::Node(Simulation& sim, std::string name, SocketAddrV6 addr, endpoint::EndpointConfig cfg,
           std::shared_ptr<const endpoint::ServerConfig> server)
    : sim_(sim),
      name_(std::move(name)),
      addrs_{addr},
      config_(cfg),
      endpoint_(std::make_unique<endpoint::Endpoint>(std::move(cfg), std::move(server))) {}

// The new address keeps the port of the node's main address and differs only in the IP. It is then
// accepted on arrival and can be chosen by a transmit's source_ip.
void Node::add_interface(const std::array<std::uint8_t, 16>& ip) {
    SocketAddrV6 a = address();
    a.ip = ip;
    addrs_.push_back(a);
}

// Acts like a host losing its state: connections, stored events and held attempts go, and no
// connection is serviced here to say goodbye, while incoming_seen is kept. Timers already queued
// look up their handle when they fire and do nothing if it is gone.
void Node::restart(std::shared_ptr<const endpoint::ServerConfig> server,
                   std::optional<endpoint::EndpointConfig> config) {
    if (config) config_ = std::move(*config);
    if (!config_.random) config_.random = sim_.make_random();
    conns_.clear();
    events_.clear();
    held_.clear();
    endpoint_ = std::make_unique<endpoint::Endpoint>(config_, std::move(server));
}

void Node::accept(endpoint::Incoming in, std::size_t size) {
    auto acc = endpoint_->accept(sim_.now(), std::move(in));
    if (acc) {
        const auto h = acc->handle;
        adopt(h, std::move(acc->connection));
        // The first datagram does not pass through the Routed branch of deliver, so its size is
        // credited here. Without it the server's first reply would exceed three times zero bytes.
        conns_[h].rx_bytes = size;
        // A token proved the address: the amplification limit does not apply.
        conns_[h].peer_validated = !incoming_seen.empty() && incoming_seen.back().validated;
    } else {
        sim_.trace("{\"ev\":\"accept_failed\",\"why\":\"" + acc.error().message + "\"}");
    }
}

// The connection gets a plain pointer to the tracer, which the entry owns on the heap so that its
// address survives moving the entry into the map. The handle must not be in use, since emplace
// leaves an existing entry in place.
void Node::adopt(endpoint::ConnHandle h, std::unique_ptr<conn::Connection> c) {
    ConnEntry e;
    e.tracer = std::make_unique<Tracer>(sim_, name_ + "#" + std::to_string(h), c->side());
    c->set_tracer(e.tracer.get());
    e.conn = std::move(c);
    conns_.emplace(h, std::move(e));
}

support::Expected<endpoint::ConnHandle, endpoint::ConnectError> Node::connect(
    const endpoint::ClientConfig& cfg, const SocketAddrV6& remote, std::string_view server_name) {
    auto r = endpoint_->connect(sim_.now(), cfg, remote, server_name);
    if (!r) return support::unexpected(r.error());
    const auto h = r->handle;
    adopt(h, std::move(r->connection));
    // Sends the first flight at once; no event would otherwise be queued to do it.
    pump();
    return h;
}

conn::Connection* Node::connection(endpoint::ConnHandle h) {
    auto it = conns_.find(h);
    return it == conns_.end() ? nullptr : it->second.conn.get();
}

std::vector<endpoint::ConnHandle> Node::handles() const {
    std::vector<endpoint::ConnHandle> v;
    for (const auto& [h, e] : conns_) v.push_back(h);
    return v;
}

void Node::deliver(Datagram d) {
    if (sim_.tracing())
        sim_.trace("{\"t\":" + std::to_string(micros(sim_.now())) + ",\"ev\":\"deliver\",\"node\":\"" + name_ +
               "\",\"id\":" + std::to_string(d.id) + ",\"len\":" + std::to_string(d.bytes.size()) +
               ",\"ecn\":" + std::to_string(d.ecn) + "}");
    conn::RecvMeta meta;
    meta.remote = d.src;
    meta.local_ip = d.dst.ip;  // the interface it arrived on
    meta.ecn = d.ecn;
    const std::size_t size = d.bytes.size();
    // The 8 is the connection ID length that the parser needs for short headers, which do not
    // state it.
    const bool handshake = carries_handshake(d.bytes, 8);
    auto ev = [&] {
        InTransport in;
        return endpoint_->on_datagram(sim_.now(), meta, d.bytes, tx_);
    }();
    // The endpoint only names the connection, and the datagram is passed on here. The received
    // bytes must be credited before pump(), or the reply would be measured against the old
    // allowance. Validation, once gained, is kept.
    if (auto* r = std::get_if<endpoint::Routed>(&ev)) {
        auto it = conns_.find(r->handle);
        if (it != conns_.end()) {
            it->second.rx_bytes += size;
            it->second.peer_validated |= handshake;
            InTransport in;
            it->second.conn->on_datagram(sim_.now(), meta, d.bytes);
        }
    } else if (auto* in = std::get_if<endpoint::NewIncoming>(&ev)) {
        // Without a verdict callback every attempt is accepted, but accept_incoming set to false
        // overrides any verdict and ignores the attempt.
        const Verdict v = verdict ? verdict(in->incoming) : Verdict::accept;
        incoming_seen.push_back({in->incoming.validated, v, false});
        if (!accept_incoming || v == Verdict::ignore) {
            endpoint_->ignore(std::move(in->incoming));
        } else if (v == Verdict::hold) {
            held_.push_back(std::move(in->incoming));
        } else if (v == Verdict::accept) {
            accept(std::move(in->incoming), size);
        } else if (v == Verdict::refuse) {
            answer(endpoint_->refuse(sim_.now(), std::move(in->incoming), tx_));
        } else if (v == Verdict::retry) {
            auto r = endpoint_->retry(sim_.now(), std::move(in->incoming), tx_);
            if (r) {
                answer(*r);
            } else {
                // When the endpoint will not send a Retry it returns the attempt in the error, and
                // the attempt is accepted instead.
                incoming_seen.back().handed_back = true;
                accept(std::move(r.error().incoming), size);
            }
        }
    } else if (auto* resp = std::get_if<endpoint::Respond>(&ev)) {
        auto bytes = tx_.contents(resp->transmit.size);
        sim_.send(Datagram{
            address(), resp->transmit.destination, 0, {bytes.begin(), bytes.end()}, sim_.next_datagram_id()});
    }
    pump();
}

// The bytes are copied out because tx_ is shared by the endpoint and all connections of the node,
// and the next call to write into it may replace them.
void Node::answer(const std::optional<conn::Transmit>& t) {
    if (!t) return;
    auto bytes = tx_.contents(t->size);
    sim_.send(Datagram{address(), t->destination, 0, {bytes.begin(), bytes.end()}, sim_.next_datagram_id()});
}

// The list is taken out first, so the loop works on its own copy. Any verdict other than accept or
// refuse, including retry and hold, ignores the attempts.
void Node::decide_held(Verdict v) {
    auto held = std::move(held_);
    held_.clear();
    for (auto& in : held) {
        if (v == Verdict::accept) {
            // Read before the move, after which the datagram may no longer be there.
            const std::size_t size = in.datagram.size();
            accept(std::move(in), size);
        } else if (v == Verdict::refuse) {
            answer(endpoint_->refuse(sim_.now(), std::move(in), tx_));
        } else {
            endpoint_->ignore(std::move(in));
        }
    }
    pump();
}

void Node::send_batch(ConnEntry& e, const conn::Transmit& tx) {
    auto& c = *e.conn;
    const Instant now = sim_.now();
    // Splits a batch as segmentation offload would: 3,000 bytes in segments of 1,200 become
    // datagrams of 1,200, 1,200 and 600. Without a segment size the whole buffer is one datagram.
    const std::size_t seg = tx.segment_size.value_or(tx.size);
    if (tx.size > seg) ++multi_segment_batches;
    if (tx.segment_size && (seg == 0 || tx.size > seg * max_segments))
        sim_.violation(name_ + ": GSO batch of " + std::to_string(tx.size) + " bytes in segments of " +
                       std::to_string(seg));
    for (std::size_t off = 0; off < tx.size; off += seg) {
        const std::size_t len = std::min(seg, tx.size - off);
        auto bytes = tx_.contents(off + len).subspan(off);
        // A client must pad datagrams carrying an Initial packet to the protocol's minimum. The
        // header of the first packet in the datagram decides whether this applies.
        if (c.side() == Side::client && len < wire::min_initial_datagram) {
            auto first = wire::parse_header(bytes, 8);
            if (first && first->type == wire::PacketType::initial)
                sim_.violation(name_ + ": client datagram with an Initial packet of only " + std::to_string(len) +
                               " bytes");
        }
        // Until the client's address is validated a server may send at most three times what it
        // received: after 1,200 bytes, a total of 3,600 passes and 3,601 is a violation. Bytes
        // count when sent, even if the link then drops them.
        if (c.side() == Side::server && !e.peer_validated) {
            e.tx_bytes += len;
            if (e.tx_bytes > 3 * e.rx_bytes)
                sim_.violation(name_ + ": sent " + std::to_string(e.tx_bytes) +
                               " bytes to an unvalidated address after " + std::to_string(e.rx_bytes) +
                               " received");
        }
        ++sent_ecn[tx.ecn & 3];
        SocketAddrV6 src = address();
        // Picks the interface with the requested IP, port included; if none matches, the main
        // address stays.
        if (tx.source_ip)
            for (const auto& a : addrs_)
                if (a.ip == *tx.source_ip) src = a;
        Datagram d{src, tx.destination, tx.ecn, {bytes.begin(), bytes.end()}, sim_.next_datagram_id()};
        if (sim_.tracing())
            sim_.trace("{\"t\":" + std::to_string(micros(now)) + ",\"ev\":\"send\",\"node\":\"" + name_ +
                       "\",\"id\":" + std::to_string(d.id) + ",\"len\":" + std::to_string(len) + "}");
        sim_.send(std::move(d));
    }
}

void Node::service(endpoint::ConnHandle h, ConnEntry& e) {
    auto& c = *e.conn;
    const Instant now = sim_.now();
    // A connection that wants to send nothing before its next timeout may be left alone until then
    // (the driver's task sleeps on it): it must then indeed have nothing to send.
    const auto next = c.next_timeout();
    // Computed before on_timeout, because a timer that is due may rightly produce data. It applies
    // to the first poll only, as anything sent later can be caused by the events handled below.
    bool quiet = !c.wants_transmit() && (!next || *next > now);
    if (next && *next <= now) {
        InTransport in;
        c.on_timeout(now);
    }
    // Send, let the application react to what happened, and send what it produced, until quiet.
    for (int round = 0; round < 16; ++round) {
        for (int i = 0; i < 64; ++i) {
            // Taken before the poll, so that the check judges the state the connection was in when
            // asked and not one entered by sending.
            const conn::State before = c.state();
            auto tx = [&] {
                InTransport in;
                return c.poll_transmit(now, tx_, max_segments);
            }();
            if (tx && quiet)
                sim_.violation(name_ + ": datagram sent by a connection that wanted to send nothing before " +
                               (next ? std::to_string(micros(*next)) : std::string("its next step")));
            quiet = false;
            if (!tx) break;
            if (before == conn::State::draining || before == conn::State::drained)
                sim_.violation(name_ + ": datagram sent while " + conn::to_string(before));
            send_batch(e, *tx);
        }
        while (auto ev = c.poll_endpoint_event()) endpoint_->handle_event(h, *ev);
        bool any = false;
        while (auto ev = c.poll_event()) {
            any = true;
            // These three kinds are traced and stored for the tests; other events reach only
            // on_event.
            const bool app_level = std::holds_alternative<conn::HandshakeCompleted>(*ev) ||
                                   std::holds_alternative<conn::HandshakeConfirmed>(*ev) ||
                                   std::holds_alternative<conn::ConnectionLost>(*ev);
            if (app_level) {
                std::string what = std::visit(
                    [](const auto& x) -> std::string {
                        using T = std::decay_t<decltype(x)>;
                        if constexpr (std::is_same_v<T, conn::HandshakeCompleted>)
                            return "handshake_completed";
                        else if constexpr (std::is_same_v<T, conn::HandshakeConfirmed>)
                            return "handshake_confirmed";
                        else if constexpr (std::is_same_v<T, conn::ConnectionLost>)
                            return std::string("connection_lost:") + conn::to_string(x.error.kind) + ":" +
                                   std::to_string(x.error.code);
                        else
                            return "";
                    },
                    *ev);
                sim_.trace("{\"t\":" + std::to_string(micros(now)) + ",\"ev\":\"event\",\"conn\":\"" + name_ +
                           "#" + std::to_string(h) + "\",\"what\":\"" + what + "\"}");
                events_[h].push_back(*ev);
            }
            if (on_event) on_event(h, c, *ev);
        }
        // Without an event the application had no chance to write anything new, so another round
        // is pointless.
        if (!any) break;
    }
    // Queued events cannot be cancelled, so wake_at remembers the earliest one and a new one is
    // added only for an earlier timeout. With a wake-up at 100 ms and the timer moved to 150 ms,
    // the old event still fires at 100 and then schedules 150; moved to 60 ms, a second event is
    // queued at once.
    if (e.wake_at && *e.wake_at <= now) e.wake_at.reset();
    if (auto t = c.next_timeout(); t && (!e.wake_at || *t < *e.wake_at)) {
        e.wake_at = t;
        sim_.schedule(std::max(*t, now), [this, h] {
            // Looks the handle up again because the connection may be gone by the time the event
            // runs.
            auto it = conns_.find(h);
            if (it != conns_.end()) service(h, it->second);
        });
    }
}

// on_event callbacks run inside this loop, so they must not call restart() on this node, which
// would empty the map being walked.
void Node::pump() {
    for (auto& [h, e] : conns_) service(h, e);
}

// ---- Simulation ----

Simulation::Simulation(std::uint64_t seed) : seed_(seed), rng_(seed) {
    // Virtual time starts at an arbitrary non-zero instant so that no timer sits at the epoch.
    now_ = Instant(std::chrono::seconds(1000));
}

Simulation::~Simulation() = default;

// Each source gets its own generator, seeded by one draw, so the bytes one node consumes do not
// shift another's sequence. The order in which sources are created does matter.
std::shared_ptr<crypto::RandomSource> Simulation::make_random() {
    return std::make_shared<SeededRandom>(rng_());
}

Node& Simulation::add_node(std::string name, SocketAddrV6 addr,
                           std::shared_ptr<const endpoint::ServerConfig> server, endpoint::EndpointConfig cfg) {
    if (!cfg.random) cfg.random = make_random();
    // Nodes are held by pointer, so the returned reference stays valid when more are added.
    nodes_.push_back(std::make_unique<Node>(*this, std::move(name), addr, std::move(cfg), std::move(server)));
    return *nodes_.back();
}

// Each direction has its own link with separate queue, loss state and counter. Connecting the same
// pair again replaces both and starts these afresh.
void Simulation::connect(const SocketAddrV6& a, const SocketAddrV6& b, LinkConfig a_to_b, LinkConfig b_to_a) {
    links_[{a, b}] = std::make_unique<Link>(*this, std::move(a_to_b), a.to_string() + ">" + b.to_string());
    links_[{b, a}] = std::make_unique<Link>(*this, std::move(b_to_a), b.to_string() + ">" + a.to_string());
}

// An exact match on address and port wins over the fallback, which needs a link registered with
// port 0 at both ends.
Link* Simulation::link(const SocketAddrV6& from, const SocketAddrV6& to) {
    auto it = links_.find({from, to});
    if (it == links_.end()) {
        // A link between IPs carries every port.
        SocketAddrV6 a = from, b = to;
        a.port = b.port = 0;
        it = links_.find({a, b});
    }
    return it == links_.end() ? nullptr : it->second.get();
}

Nat& Simulation::add_nat(NatConfig cfg) {
    nats_.push_back(std::make_unique<Nat>(*this, cfg));
    return *nats_.back();
}

// ---- Nat ----

bool Nat::serves(const SocketAddrV6& internal) const {
    return std::find(hosts_.begin(), hosts_.end(), internal.ip) != hosts_.end();
}

// A timeout of zero means bindings do not expire. Only outbound() refreshes last_used, so incoming
// traffic alone does not keep a binding alive.
bool Nat::expired(const Binding& b) const {
    return cfg_.binding_timeout.count() > 0 && sim_.now() - b.last_used >= cfg_.binding_timeout;
}

// Reduces a peer to the part that matters for the given kind; peers with equal keys share a
// binding or a permission. Ports 443 and 444 of one host are the same key when address-dependent,
// but two keys when the port counts as well.
SocketAddrV6 Nat::key_of(NatKind kind, const SocketAddrV6& peer) {
    switch (kind) {
        case NatKind::endpoint_independent:
            return {};
        case NatKind::address_dependent:
            return SocketAddrV6{peer.ip, 0};
        case NatKind::address_and_port_dependent:
            return peer;
    }
    return peer;
}

SocketAddrV6 Nat::outbound(const SocketAddrV6& src, const SocketAddrV6& dst) {
    // Expired bindings go first, so a host that was silent too long gets a new external port
    // instead of its old one.
    std::erase_if(bindings_, [&](const Binding& b) { return expired(b); });
    const SocketAddrV6 key = key_of(cfg_.mapping, dst);
    Binding* b = nullptr;
    for (auto& x : bindings_)
        if (x.internal == src && x.key_dst == key) b = &x;
    if (!b) {
        Binding fresh;
        fresh.internal = src;
        fresh.key_dst = key;
        fresh.external = SocketAddrV6{cfg_.external_ip, static_cast<std::uint16_t>(cfg_.first_port + next_port_++)};
        bindings_.push_back(fresh);
        // Taken after push_back, which may move the bindings and would leave an earlier pointer
        // dangling.
        b = &bindings_.back();
        sim_.trace("{\"t\":" + std::to_string(micros(sim_.now())) + ",\"ev\":\"nat_binding\",\"internal\":\"" +
                   src.to_string() + "\",\"external\":\"" + b->external.to_string() + "\"}");
    }
    // Sending to a peer is what lets its replies in; inbound() tests the sender against this list
    // using the same filtering key.
    const SocketAddrV6 allow = key_of(cfg_.filtering, dst);
    if (std::find(b->permitted.begin(), b->permitted.end(), allow) == b->permitted.end()) b->permitted.push_back(allow);
    b->last_used = sim_.now();
    return b->external;
}

std::optional<SocketAddrV6> Nat::inbound(const SocketAddrV6& src, const SocketAddrV6& dst) {
    const SocketAddrV6 who = key_of(cfg_.filtering, src);
    for (const auto& b : bindings_) {
        // Expired bindings are skipped here because they are removed only when something is sent.
        // The first live binding for the address decides, also when it refuses the sender.
        if (b.external != dst || expired(b)) continue;
        if (std::find(b.permitted.begin(), b.permitted.end(), who) == b.permitted.end()) return std::nullopt;
        return b.internal;
    }
    return std::nullopt;
}

// The next outgoing datagram creates a binding with a new external port, which the peer sees as an
// address change. Until then, datagrams to the old address find no binding and are dropped.
void Nat::rebind(const SocketAddrV6& internal) {
    std::erase_if(bindings_, [&](const Binding& b) { return b.internal == internal; });
}

void Simulation::nat(const SocketAddrV6& internal, const SocketAddrV6& external) {
    // Removes the previous external address, which would otherwise still lead to this host.
    if (auto old = nat_out_.find(internal); old != nat_out_.end()) nat_in_.erase(old->second);
    nat_out_[internal] = external;
    nat_in_[external] = internal;
}

// The link is looked up after translation, so links must be registered under the external
// addresses. A fixed mapping applies first, and then at most one Nat, the first that serves the
// resulting source.
void Simulation::send(Datagram d) {
    if (auto n = nat_out_.find(d.src); n != nat_out_.end()) d.src = n->second;
    for (auto& nat : nats_)
        if (nat->serves(d.src)) {
            d.src = nat->outbound(d.src, d.dst);
            break;
        }
    Link* l = link(d.src, d.dst);
    if (!l) {
        trace("{\"t\":" + std::to_string(micros(now_)) + ",\"ev\":\"drop\",\"id\":" + std::to_string(d.id) +
              ",\"why\":\"no route\"}");
        return;
    }
    l->send(std::move(d));
}

void Simulation::arrive(Datagram d) {
    for (auto& r : relays_) {
        if (d.dst == r.front) {
            // A relay remembers only the latest sender to its front address, and whatever reaches
            // its back address is returned to that one.
            r.client = d.src;
            d.src = r.back;
            d.dst = r.target;
        } else if (d.dst == r.back) {
            d.src = r.front;
            d.dst = r.client;
        } else {
            continue;
        }
        // Goes through send again, so the relayed datagram crosses a second link with its own
        // delay and loss. Queuing it instead of calling send directly avoids recursion.
        schedule(now_, [this, d = std::move(d)]() mutable { send(std::move(d)); });
        return;
    }
    // Fixed translations are undone before the Nat objects are asked, mirroring the order in send.
    if (auto f = forwards_.find(d.dst); f != forwards_.end()) d.dst = f->second;
    if (auto n = nat_in_.find(d.dst); n != nat_in_.end()) d.dst = n->second;
    for (auto& nat : nats_) {
        if (!nat->owns(d.dst)) continue;
        auto inside = nat->inbound(d.src, d.dst);
        if (!inside) {
            trace("{\"t\":" + std::to_string(micros(now_)) + ",\"ev\":\"drop\",\"id\":" + std::to_string(d.id) +
                  ",\"why\":\"nat filter\"}");
            return;
        }
        d.dst = *inside;
        break;
    }
    for (auto& n : nodes_) {
        for (const auto& a : n->addresses())
            if (a == d.dst) {
                n->deliver(std::move(d));
                return;
            }
    }
    trace("{\"t\":" + std::to_string(micros(now_)) + ",\"ev\":\"drop\",\"id\":" + std::to_string(d.id) +
          ",\"why\":\"no host\"}");
}

void Simulation::schedule(Instant at, std::function<void()> fn) {
    // A priority queue does not keep equal elements in order; the sequence number lets events for
    // the same instant run in the order they were scheduled.
    queue_.push(Event{at, seq_++, std::move(fn)});
}

// The condition is tested before each event, so one that already holds runs nothing. With a limit
// of 30 s from 1,000 s, an event at exactly 1,030 s still runs, while a later one stays queued and
// the clock stops at 1,030 s.
bool Simulation::run_until(const std::function<bool()>& done, Duration limit) {
    const Instant end = now_ + limit;
    while (!done()) {
        if (queue_.empty() || queue_.top().at > end) {
            now_ = end;
            return false;
        }
        // Copied and popped before it runs, because the function may schedule events and so
        // rearrange the queue. The maximum below keeps the clock from going back for an event
        // scheduled in the past.
        Event ev = queue_.top();
        queue_.pop();
        now_ = std::max(now_, ev.at);
        ev.fn();
    }
    return true;
}

void Simulation::run_for(Duration d) {
    run_until([] { return false; }, d);
}

void Simulation::trace(std::string line) {
    if (!tracing_) return;
    trace_.push_back(std::move(line));
    while (trace_.size() > trace_limit) trace_.pop_front();
}

// Recorded even when tracing is off; the trace line only shows where in the sequence it happened.
void Simulation::violation(std::string what) {
    trace("{\"t\":" + std::to_string(micros(now_)) + ",\"ev\":\"violation\",\"what\":\"" + what + "\"}");
    violations_.push_back(std::move(what));
}

// Label and seed name the file, so a run can be repeated from it: label loss with seed 7 gives
// quic-sim-loss-7.jsonl. The same pair overwrites its earlier file, and an empty TMPDIR counts as
// unset.
std::string Simulation::write_trace(const std::string& label) const {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/quic-sim-" + label + "-" +
                       std::to_string(seed_) + ".jsonl";
    std::ofstream out(path);
    for (const auto& l : trace_) out << l << '\n';
    return path;
}

}  // namespace quic::sim

/*
 * Keeps the candidate addresses, rounds and probes of the NAT traversal extension, and builds the
 * connection's operations on them. configure() comes before negotiate(), which decides whether the
 * extension is active. On a client, start_nat_round() plans address pairs, opens paths and queues
 * REACH_OUT frames; on a server, on_frame() turns those into timed probes that send_nat_probe()
 * writes. Outgoing frames wait in queues that next_frame() peeks at, frame_sent() pops and
 * on_lost() refills. Events for the application pass through a bounded queue with a one-shot ready
 * signal.
 */
#include "quic/conn/nat_traversal.hpp"

#include <algorithm>

#include "quic/conn/connection.hpp"
#include "quic/crypto/packet_key.hpp"
#include "quic/wire/codepoints.hpp"
#include "quic/wire/packet.hpp"

namespace quic::conn {

using support::unexpected;

namespace {

constexpr std::size_t max_nat_events = 64;  // unread events; the oldest go first
// take_due_probe() counts down from this and drops the target after the last send.
constexpr std::uint32_t probes_per_target = 3;
constexpr std::size_t max_removed_kept = 256;  // withdrawn sequence numbers remembered
constexpr std::size_t probe_size = 60;         // the server's NAT-opening packets

NatTraversalError nat_error(NatTraversalError::Kind k) { return NatTraversalError{k, std::nullopt}; }

// IPv4 addresses are held in IPv6-mapped form, so being mapped or not tells the family.
bool same_family(const wire::SocketAddrV6& a, const wire::SocketAddrV6& b) {
    return a.is_v4_mapped() == b.is_v4_mapped();
}

}  // namespace

const char* to_string(NatTraversalError::Kind k) {
    using K = NatTraversalError::Kind;
    switch (k) {
        case K::no_path_established: return "no_path_established";
        case K::not_enough_addresses: return "not_enough_addresses";
        case K::too_many_addresses: return "too_many_addresses";
        case K::wrong_side: return "wrong_side";
        case K::not_negotiated: return "not_negotiated";
        case K::closed: return "closed";
    }
    return "?";
}

std::string describe(const NatTraversalError& e) {
    using K = NatTraversalError::Kind;
    switch (e.kind) {
        case K::no_path_established:
            return std::string("no path established: ") + (e.cause ? to_string(*e.cause) : "unknown");
        case K::not_enough_addresses: return "not enough addresses";
        case K::too_many_addresses: return "too many addresses";
        case K::wrong_side: return "not allowed for this side of the connection";
        case K::not_negotiated: return "NAT traversal not negotiated";
        case K::closed: return "connection closed";
    }
    return "?";
}

void NatTraversal::configure(Side side, std::uint64_t local_limit) {
    side_ = side;
    local_limit_ = local_limit;
}

// Reads the side and limit set by configure(), so it must run after it. A server leaves
// peer_limit_ at 0, since the limit bounds plan_round(), which is the client's work.
void NatTraversal::negotiate(std::optional<std::uint64_t> peer, bool multipath) {
    active_ = local_limit_ > 0 && peer.has_value() && multipath;
    if (active_ && side_ == Side::client) peer_limit_ = *peer;
}

// An address already present succeeds before the limit is checked, so repeating one at the limit
// is no error. An address removed and added again gets a new sequence number; the client ignores
// an ADD_ADDRESS whose number it remembers as withdrawn.
support::Expected<void, NatTraversalError> NatTraversal::add_local(const wire::SocketAddrV6& a) {
    for (const auto& l : locals_)
        if (l.address == a) return {};
    if (locals_.size() >= local_limit_) return unexpected(nat_error(NatTraversalError::Kind::too_many_addresses));
    locals_.push_back({next_seq_++, a});
    if (side_ == Side::server) adds_pending_.push_back(locals_.back().seq);
    return {};
}

support::Expected<void, NatTraversalError> NatTraversal::remove_local(const wire::SocketAddrV6& a) {
    for (auto it = locals_.begin(); it != locals_.end(); ++it) {
        if (it->address != a) continue;
        // The pending ADD_ADDRESS must go together with the entry, because next_frame() looks the
        // address up by its number. The withdrawal is queued even if the advertisement was still
        // waiting; a client that never saw the number just records it.
        if (side_ == Side::server) {
            std::erase(adds_pending_, it->seq);
            removes_pending_.push_back(it->seq);
        }
        locals_.erase(it);
        return {};
    }
    return {};
}

std::vector<wire::SocketAddrV6> NatTraversal::local_candidates() const {
    std::vector<wire::SocketAddrV6> out;
    for (const auto& l : locals_) out.push_back(l.address);
    std::sort(out.begin(), out.end());
    return out;
}

// One address may be advertised under several sequence numbers, so duplicates are dropped;
// std::unique needs the sort before it.
std::vector<wire::SocketAddrV6> NatTraversal::remote_candidates() const {
    std::vector<wire::SocketAddrV6> out;
    for (const auto& r : remotes_) out.push_back(r.address);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Pairs each remote address with the local ones of its family, in sorted order, until the peer's
// limit cuts the list. With a limit of 4, two remotes and three locals of one family, the first
// remote gets three pairs and the second gets one.
std::vector<NatTraversal::Pair> NatTraversal::plan_round() const {
    std::vector<Pair> pairs;
    const auto locals = local_candidates();
    for (const auto& remote : remote_candidates()) {
        // An address advertised twice is paired under its first sequence number.
        std::uint64_t seq = UINT64_MAX;
        for (const auto& r : remotes_)
            if (r.address == remote) seq = std::min(seq, r.seq);
        for (const auto& local : locals) {
            if (!same_family(remote, local)) continue;
            if (pairs.size() >= peer_limit_) return pairs;
            pairs.push_back({remote, seq, local});
        }
    }
    return pairs;
}

// The pending entries are indices into round_pairs_, so those of the previous round must be
// cleared when the pairs are replaced. The first round is number 1, which is newer than the 0 a
// server starts from.
void NatTraversal::start_round(std::vector<Pair> pairs) {
    ++round_;
    round_pairs_ = std::move(pairs);
    reach_pending_.clear();
    for (std::size_t i = 0; i < round_pairs_.size(); ++i) reach_pending_.push_back(i);
}

bool NatTraversal::has_remote_address(const wire::SocketAddrV6& a) const {
    for (const auto& r : remotes_)
        if (r.address == a) return true;
    return false;
}

// Frames that break the protocol are refused. Repeated, outdated or surplus ones are accepted and
// ignored, so that retransmission and reordering do not end the connection.
support::Expected<void, TransportError> NatTraversal::on_frame(Instant now, const wire::Frame& frame,
                                                               std::uint64_t type) {
    const auto refuse = [type](const char* why) {
        return unexpected(TransportError{wire::error::protocol_violation, type, why});
    };
    if (!active_) return refuse("NAT traversal frame without NAT traversal");
    if (const auto* f = std::get_if<wire::AddAddress>(&frame)) {
        if (side_ == Side::server) return refuse("ADD_ADDRESS from a client");
        for (const auto& r : remotes_)
            if (r.seq == f->sequence) return {};  // a repeat
        // Withdrawn already (the frames crossed), or beyond what we keep.
        if (std::find(removed_.begin(), removed_.end(), f->sequence) != removed_.end()) return {};
        // Our own limit also bounds how many advertisements we hold; one beyond it is dropped
        // without an event.
        if (remotes_.size() >= local_limit_) return {};
        const bool known = has_remote_address(f->address);
        remotes_.push_back({f->sequence, f->address});
        if (!known) push_event(NatRemoteAdded{f->address});
        return {};
    }
    if (const auto* f = std::get_if<wire::RemoveAddress>(&frame)) {
        if (side_ == Side::server) return refuse("REMOVE_ADDRESS from a client");
        // Recorded before the address is looked up, so that the number is remembered even when its
        // ADD_ADDRESS has yet to arrive.
        if (std::find(removed_.begin(), removed_.end(), f->sequence) == removed_.end()) {
            if (removed_.size() >= max_removed_kept) removed_.erase(removed_.begin());
            removed_.push_back(f->sequence);
        }
        for (auto it = remotes_.begin(); it != remotes_.end(); ++it) {
            if (it->seq != f->sequence) continue;
            const auto gone = it->address;
            remotes_.erase(it);
            // The address may still be advertised under another sequence number, and then the
            // application is told nothing.
            if (!has_remote_address(gone)) push_event(NatRemoteRemoved{gone});
            break;
        }
        return {};
    }
    if (const auto* f = std::get_if<wire::ReachOut>(&frame)) {
        if (side_ == Side::client) return refuse("REACH_OUT from a server");
        if (f->round < round_) return {};  // an older round
        if (f->round > round_) {
            // A newer round replaces the probes of the older ones.
            round_ = f->round;
            probes_.clear();
        }
        // The round was adopted above, before this check, so a frame paired with a withdrawn
        // address still ends the older round's probes.
        bool advertised = false;
        for (const auto& l : locals_) advertised |= l.seq == f->paired_with;
        if (!advertised) return {};  // paired with an address we withdrew
        for (const auto& p : probes_)
            if (p.target == f->address) return {};
        if (probes_.size() >= local_limit_) return {};
        // A start time of `now` makes the first probe due at once.
        probes_.push_back({f->address, probes_per_target, now});
        return {};
    }
    return refuse("not a NAT traversal frame");
}

// Peeks without removing anything, so a frame that does not fit in a packet stays queued.
// Withdrawals go before advertisements, and both before REACH_OUT.
std::optional<wire::Frame> NatTraversal::next_frame(recovery::SentFrame& track) const {
    using K = recovery::SentFrame::Kind;
    if (!scripted_.empty()) {
        track = {K::ping};  // not repeated when lost
        return scripted_.front();
    }
    if (!removes_pending_.empty()) {
        track = {K::remove_address, removes_pending_.front()};
        return wire::Frame{wire::RemoveAddress{removes_pending_.front()}};
    }
    if (!adds_pending_.empty()) {
        const std::uint64_t seq = adds_pending_.front();
        for (const auto& l : locals_)
            if (l.seq == seq) {
                track = {K::add_address, seq};
                return wire::Frame{wire::AddAddress{seq, l.address}};
            }
        return std::nullopt;  // cannot happen: removing an address drops its pending ADD_ADDRESS
    }
    if (!reach_pending_.empty()) {
        const std::size_t i = reach_pending_.front();
        const Pair& p = round_pairs_[i];
        // on_lost() gets these back as `a`, the round, and `b`, the index of the pair.
        track = {K::reach_out, round_, i};
        return wire::Frame{wire::ReachOut{round_, p.remote_seq, p.local}};
    }
    return std::nullopt;
}

// Must test the queues in the same order as next_frame(), and no queue may change between the two
// calls; otherwise the wrong entry is popped and a frame is lost or sent twice.
void NatTraversal::frame_sent() {
    if (!scripted_.empty())
        scripted_.erase(scripted_.begin());
    else if (!removes_pending_.empty())
        removes_pending_.erase(removes_pending_.begin());
    else if (!adds_pending_.empty())
        adds_pending_.erase(adds_pending_.begin());
    else if (!reach_pending_.empty())
        reach_pending_.erase(reach_pending_.begin());
}

void NatTraversal::on_lost(const recovery::SentFrame& f) {
    using K = recovery::SentFrame::Kind;
    // Several copies of one frame can be reported lost, so a value already waiting is not queued
    // again.
    const auto requeue = [](auto& v, auto x) {
        if (std::find(v.begin(), v.end(), x) == v.end()) v.push_back(x);
    };
    switch (f.kind) {
        case K::add_address:
            // An address withdrawn since then is no longer in locals_, so its advertisement is not
            // repeated.
            for (const auto& l : locals_)
                if (l.seq == f.a) requeue(adds_pending_, f.a);
            break;
        case K::remove_address:
            requeue(removes_pending_, f.a);
            break;
        case K::reach_out:
            // Only the current round is worth repeating.
            if (f.a == round_ && f.b < round_pairs_.size()) requeue(reach_pending_, static_cast<std::size_t>(f.b));
            break;
        default:
            break;
    }
}

std::optional<Instant> NatTraversal::next_probe_time() const {
    std::optional<Instant> t;
    for (const auto& p : probes_)
        if (!t || p.next < *t) t = p.next;
    return t;
}

// Picks the most overdue probe, so that no target starves another. With an interval of 100 ms, a
// target added at 0 and served on time is probed at 0, 100 and 200 ms, then erased.
std::optional<wire::SocketAddrV6> NatTraversal::take_due_probe(Instant now, Duration interval) {
    auto due = probes_.end();
    for (auto it = probes_.begin(); it != probes_.end(); ++it)
        if (it->next <= now && (due == probes_.end() || it->next < due->next)) due = it;
    if (due == probes_.end()) return std::nullopt;
    const wire::SocketAddrV6 target = due->target;
    if (--due->left == 0)
        probes_.erase(due);
    else
        due->next = now + interval;
    return target;
}

// When 64 events wait, a 65th pushes out the oldest and raises missed_ to 1. The ready signal is
// raised only if the reader had run out of events, so a burst wakes it once.
void NatTraversal::push_event(NatEvent e) {
    if (events_.size() >= max_nat_events) {
        events_.pop_front();
        ++missed_;
    }
    events_.push_back(std::move(e));
    if (want_events_) {
        want_events_ = false;
        ready_signal_ = true;
    }
}

std::optional<NatEvent> NatTraversal::poll_event() {
    // Reported ahead of the queue because the dropped events were older than those still in it.
    if (missed_) {
        const std::uint64_t n = missed_;
        missed_ = 0;
        return NatLagged{n};
    }
    if (events_.empty()) {
        want_events_ = true;
        return std::nullopt;
    }
    NatEvent e = std::move(events_.front());
    events_.pop_front();
    // Taking the last event already counts as waiting, so the reader need not poll an empty queue
    // to be signalled about the next one.
    if (events_.empty()) want_events_ = true;
    return e;
}

bool NatTraversal::take_ready_signal() {
    const bool r = ready_signal_;
    ready_signal_ = false;
    return r;
}

// ---- the connection's NAT-traversal operations ----

support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> Connection::nat_remote_candidates() const {
    using K = NatTraversalError::Kind;
    if (lost()) return unexpected(nat_error(K::closed));
    if (side_ == Side::server) return unexpected(nat_error(K::wrong_side));
    if (!nat_.active()) return unexpected(nat_error(K::not_negotiated));
    return nat_.remote_candidates();
}

// Unlike the remote candidates, this is open to both sides, since a server has local addresses to
// advertise.
support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> Connection::nat_local_candidates() const {
    using K = NatTraversalError::Kind;
    if (lost()) return unexpected(nat_error(K::closed));
    if (!nat_.active()) return unexpected(nat_error(K::not_negotiated));
    return nat_.local_candidates();
}

support::Expected<void, NatTraversalError> Connection::add_nat_local(const wire::SocketAddrV6& address) {
    using K = NatTraversalError::Kind;
    if (lost()) return unexpected(nat_error(K::closed));
    if (!nat_.active()) return unexpected(nat_error(K::not_negotiated));
    return nat_.add_local(address);
}

support::Expected<void, NatTraversalError> Connection::remove_nat_local(const wire::SocketAddrV6& address) {
    using K = NatTraversalError::Kind;
    if (lost()) return unexpected(nat_error(K::closed));
    if (!nat_.active()) return unexpected(nat_error(K::not_negotiated));
    return nat_.remove_local(address);
}

// Plans the pairs, opens a path to each distinct server address, and starts the round with the
// pairs whose path opened. Success returns those addresses sorted; some may have been refused
// without an error.
support::Expected<std::vector<wire::SocketAddrV6>, NatTraversalError> Connection::start_nat_round(Instant now) {
    using K = NatTraversalError::Kind;
    if (lost()) return unexpected(nat_error(K::closed));
    if (side_ == Side::server) return unexpected(nat_error(K::wrong_side));
    if (!nat_.active()) return unexpected(nat_error(K::not_negotiated));
    auto pairs = nat_.plan_round();
    if (pairs.empty()) return unexpected(nat_error(K::not_enough_addresses));
    // A path to each server address, as a backup until the application decides otherwise.
    std::vector<wire::SocketAddrV6> tried, opened;
    std::optional<OpenPathError> last_refusal;
    for (const auto& p : pairs) {
        // A remote address appears once per matching local address, but needs one path.
        if (std::find(tried.begin(), tried.end(), p.remote) != tried.end()) continue;
        tried.push_back(p.remote);
        auto r = open_path_ensure(now, NetworkPath{p.remote, std::nullopt}, PathStatus::backup);
        if (r)
            opened.push_back(p.remote);
        else
            last_refusal = r.error();
    }
    // Returning before start_round() leaves the round number and any queued REACH_OUT frames as
    // they were.
    if (opened.empty()) return unexpected(NatTraversalError{K::no_path_established, last_refusal});
    // Only the addresses with a path are worth the server's probes.
    std::erase_if(pairs, [&](const NatTraversal::Pair& p) {
        return std::find(opened.begin(), opened.end(), p.remote) == opened.end();
    });
    nat_.start_round(std::move(pairs));
    std::sort(opened.begin(), opened.end());
    return opened;
}

std::optional<NatEvent> Connection::poll_nat_event() { return nat_.poll_event(); }

void Connection::script_nat_frame(wire::Frame f) { nat_.script_frame(std::move(f)); }

// Server: a PADDING-only path-0 packet towards an address of the client's round. It opens our NAT
// for the client's new path; being probing-only, it moves no path (RFC 9000 §9.3). It goes with an
// unused CID when there is one, so that it cannot be linked to path 0.
std::optional<Transmit> Connection::send_nat_probe(Instant now, TxBuffer& buf, PathState* p0, Duration interval) {
    const auto due = nat_.next_probe_time();
    // Checked before take_due_probe(), so that a probe is not used up while the connection cannot
    // send it.
    if (state_ != State::established || !one_rtt_.seal || !due || *due > now) return std::nullopt;
    const auto target = nat_.take_due_probe(now, interval);
    const PeerCid* cid = cids_.spare(0);
    if (!cid) cid = cids_.active(0);
    // Without path 0 there is nothing to send it with: the probe is skipped, not kept due.
    if (!target || !p0 || !p0->usable() || !cid) return std::nullopt;
    // The packet takes its number from path 0's space, although it goes to another address.
    Space& s = p0->app;
    const std::uint64_t pn = s.next_pn;
    const std::size_t pn_len = wire::packet_number_length(pn, s.largest_acked);
    auto out = buf.space().first(probe_size);
    wire::Writer w(out);
    const std::size_t pn_offset = wire::write_short_header(w, cid->cid, one_rtt_.phase, pn, pn_len);
    const std::size_t header_len = w.written();
    // Leaves at least 4 payload bytes. Header protection samples 16 bytes starting 4 bytes after
    // the packet number begins, and this keeps the sample inside the packet even for a 1-byte
    // number.
    if (!w.ok() || header_len + crypto::aead_tag_len + 4 > out.size()) return std::nullopt;
    const std::size_t payload_len = out.size() - header_len - crypto::aead_tag_len;
    std::fill_n(out.data() + header_len, payload_len, std::uint8_t{0});  // PADDING
    // Sealing comes first: it authenticates the header in its plain form, and header protection
    // then takes its sample from the ciphertext.
    if (!one_rtt_.seal->seal(0, pn, out.first(header_len), out.subspan(header_len, payload_len),
                             out.data() + header_len + payload_len) ||
        !crypto::protect_header(*one_rtt_.seal_hp, out, pn_offset, pn_len)) {
        key_error_ = true;
        return std::nullopt;
    }
    // Advanced once the packet is complete, and before anything else is sent in this space,
    // because a packet number must not be used twice with the same key.
    ++s.next_pn;
    // Counted for path 0, so that the paths still add up to the connection.
    ++stats_.frame_tx.padding;
    ++p0->stats.sent_packets;
    ++stats_.udp_tx.datagrams;
    ++stats_.udp_tx.ios;
    stats_.udp_tx.bytes += out.size();
    ++p0->stats.udp_tx.datagrams;
    p0->stats.udp_tx.bytes += out.size();
    if (tracer_) tracer_->on_packet_sent(SpaceId::application, 0, pn, out.size(), false);
    Transmit t;
    // The destination is the probed address, while the source stays path 0's local address.
    t.destination = *target;
    t.source_ip = p0->local_ip;
    t.size = out.size();
    return t;
}

}  // namespace quic::conn

/*
 * Decides, for one remote endpoint, which network paths its connections open, which one is
 * selected for data and when a hole punching round starts. A new connection or an established path
 * goes through `on_path_opened`, which records it, and then `select_path`, which asks the selector
 * and brings the live connections in line with the choice. Nothing here waits: work for later is
 * left as a time in `scheduled_path_open` or `scheduled_holepunch`, and the matching `fire_`
 * method has to be called once that time comes. The methods share `connections`, `paths` and
 * `selected_path` without locking, so calls must not overlap.
 */
#include "taln/socket/remote_map/remote_state.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "quic/asio/socket.hpp"
#include "support/log/log.hpp"

namespace taln::socket::remote_map {

namespace {

constexpr const char* kTarget = "taln::socket::remote_map::remote_state";

std::string addrs_text(const std::set<SocketAddr>& addrs) {
    std::string out = "{";
    for (const auto& a : addrs) {
        // The opening brace already counts as one character, so a size above 1 means an address
        // was written and a separator is due. An empty set gives "{}".
        if (out.size() > 1) out += ", ";
        out += a.to_string();
    }
    return out + "}";
}

std::string hp_text(const HolepunchAttempt& hp) {
    return fmt::format("HolepunchAttempt {{ when: {}ns, local_candidates: {}, remote_candidates: {} }}",
                       hp.when.time_since_epoch().count(), addrs_text(hp.local_candidates),
                       addrs_text(hp.remote_candidates));
}

std::string ms_text(support::async::Duration d) {
    // The cast drops fractions of a millisecond: 1999 microseconds print as "1ms".
    return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Addresses that become equal in canonical form collapse into one entry. Candidate sets have to
// pass through here before they are compared, or two spellings of one address would count as a new
// candidate.
std::set<SocketAddr> canonical_set(const std::vector<SocketAddr>& addrs) {
    std::set<SocketAddr> out;
    for (const auto& a : addrs) out.insert(canonical_addr(a));
    return out;
}

bool subset(const std::set<SocketAddr>& a, const std::set<SocketAddr>& b) {
    // `std::includes` needs both ranges sorted by the same order, which `std::set` guarantees. An
    // empty `a` is a subset of anything, so having no candidates never counts as having new ones.
    return std::includes(b.begin(), b.end(), a.begin(), a.end());
}

// Scope ids only mean something for link-local and multicast addresses.
bool keeps_scope(const SocketAddr& a) {
    if (!a.is_v6()) return false;
    const auto& o = a.ipv6();
    // The mask keeps the top two bits of the second byte, so the first test covers fe80 to febf:
    // 0xbf & 0xc0 is 0x80 and matches, while 0xc0 & 0xc0 is 0xc0 and does not. A first byte of
    // 0xff is multicast.
    return (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) || o[0] == 0xff;
}

}  // namespace

// These two failures may pass with time, so `start_holepunch_round` schedules another try for
// them. After any other error it sets no timer, and the next round depends on some other trigger.
bool nat_retryable(const NatTraversalError& e) {
    return e.kind == NatTraversalError::Kind::no_path_established ||
           e.kind == NatTraversalError::Kind::not_enough_addresses;
}

std::optional<Addr> transport_addr_from_mapped(const SocketAddr& addr, const MappedAddrs& maps) {
    const auto mapped = MultipathMappedAddr::from(addr);
    switch (mapped.kind()) {
    case MultipathMappedAddr::Kind::EndpointId:
        TLOG_ERROR("taln::socket::remote_map",
                   "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
        return std::nullopt;
    case MultipathMappedAddr::Kind::Relay:
        if (auto key = maps.relay_addrs.key_of(*mapped.relay())) return Addr::relay(key->first, key->second);
        TLOG_ERROR("taln::socket::remote_map", "Failed to convert addr to transport addr: Unknown relay mapped addr");
        return std::nullopt;
    case MultipathMappedAddr::Kind::Custom:
        if (auto key = maps.custom_addrs.key_of(*mapped.custom())) return Addr::custom(*key);
        TLOG_ERROR("taln::socket::remote_map",
                   "Failed to convert addr to transport addr: Unknown custom mapped addr");
        return std::nullopt;
    // Plain IP addresses leave the switch and are returned below in canonical form, so they can be
    // compared with entries canonicalised elsewhere.
    case MultipathMappedAddr::Kind::Ip: break;
    }
    return Addr::ip(canonical_addr(*mapped.ip()));
}

RemoteState::RemoteState(Config config)
    : paths(config.remote, config.clock, config.metrics), config_(std::move(config)) {
    if (!config_.metrics) config_.metrics = std::make_shared<metrics::Metrics>();
    // With both defaults filled in, the other methods use `config_.metrics` and `config_.selector`
    // without a null check.
    if (!config_.selector) config_.selector = std::make_shared<BiasedRttPathSelector>();
}

std::set<SocketAddr> RemoteState::local_direct_socket_addrs() const {
    std::set<SocketAddr> out;
    for (const auto& d : local_direct_addrs) out.insert(d.addr);
    return out;
}

// ---- messages ------------------------------------------------------------------------------------

std::vector<FourTuple> RemoteState::datagram_targets() const {
    std::vector<FourTuple> targets;
    // A selected path is the sole target, even when others are known. It is returned with its
    // local address, if it has one, whereas the IP targets built further down name just the
    // remote.
    if (selected_path) {
        TLOG_TRACE(kTarget, {{"addr", selected_path->to_string()}}, "sending datagram to selected path");
        targets.push_back(*selected_path);
        return targets;
    }
    if (paths.empty()) {
        TLOG_TRACE(kTarget, {{"paths", "[]"}}, "sending datagram to all known paths");
        TLOG_WARN(kTarget, "Cannot send datagrams: No paths to remote endpoint known");
        return targets;
    }
    std::string listed = "[";
    for (const auto& [addr, st] : paths.entries()) {
        if (listed.size() > 1) listed += ", ";
        listed += addr.debug_string();
    }
    TLOG_TRACE(kTarget, {{"paths", listed + "]"}}, "sending datagram to all known paths");
    for (const auto& [addr, st] : paths.entries()) {
        switch (addr.kind()) {
        case Addr::Kind::Ip: {
            const auto& a = *addr.ip();
            // Exact match, flow label and scope included: only our very own socket is skipped.
            bool own = false;
            for (const auto& d : local_direct_addrs) own = own || d.addr == a;
            // The break leaves the switch, not the loop, so the remaining paths are still added.
            // If every known path is one of our own addresses, the result is empty without the
            // warning above.
            if (own) {
                TLOG_TRACE(kTarget, {{"sockaddr", a.to_string()}}, "not sending datagram to our own address");
                break;
            }
            targets.push_back(FourTuple::ip(a));
            break;
        }
        case Addr::Kind::Relay: targets.push_back(FourTuple::relay(*addr.relay_url(), *addr.relay_endpoint())); break;
        case Addr::Kind::Custom: targets.push_back(FourTuple::custom(*addr.custom())); break;
        }
    }
    return targets;
}

std::shared_ptr<PathStateReceiver> RemoteState::add_connection(std::shared_ptr<ConnHandle> conn) {
    auto [tx, rx] = path_watcher(conn);
    config_.metrics->num_conns_opened.inc();
    const ConnId id = conn->stable_id();
    // `emplace` does not replace an existing key, so an older entry with the same id has to go
    // first; otherwise the new handle and its watcher sender would be dropped.
    connections.erase(id);
    // The connection gets our direct addresses before `trigger_holepunching` below, so a round
    // started on it already has local candidates to offer.
    update_local_nat_candidates(*conn, local_direct_socket_addrs());
    auto [it, inserted] = connections.emplace(id, ConnectionState{conn, std::move(tx), {}, false});
    auto& state = it->second;
    // Path 0 is the one the handshake ran on. If it is still there it is recorded here directly,
    // without waiting for a path event.
    if (conn->network_path(0)) {
        auto first = on_path_opened(id, state, 0);
        // A client that connected directly also opens the known relay paths, so it has another
        // route if the direct one fails. `first` is empty when the path's address could not be
        // translated.
        if (first && first->kind() != FourTuple::Kind::Relay && conn->is_client()) {
            std::vector<FourTuple> relays;
            for (const auto& [addr, st] : paths.entries()) {
                if (addr.kind() == Addr::Kind::Relay) relays.push_back(FourTuple::relay(*addr.relay_url(), *addr.relay_endpoint()));
            }
            for (const auto& r : relays) open_path(id, state, r);
        }
    }
    trigger_holepunching();
    select_path();
    return rx;
}

bool RemoteState::resolve_remote(const std::set<taln_base::TransportAddr>& addrs, ResolveReply reply,
                                 bool lookup_running) {
    // The addresses are added before the emptiness test, so a request that brings its own
    // addresses is answered at once. With no path known, the reply is handed to `paths` to be
    // answered later.
    paths.add_addrs(addrs);
    if (!paths.empty()) {
        (void)reply.send(ResolveResult{});
    } else {
        paths.queue_resolve(std::move(reply));
    }
    // This does not depend on whether the reply was sent: known but unselected paths still give
    // true, so a lookup is asked for until a path is selected or a lookup is already running.
    return !selected_path && !lookup_running;
}

void RemoteState::network_change(bool is_major) {
    for (auto& [id, state] : connections) {
        if (!state.handle->alive()) continue;
        for (const auto& [path_id, path] : state.open_paths) {
            // An entry can outlive its path, because it stays in `open_paths` until the abandon
            // event is handled. Such entries are skipped instead of pinged.
            if (!state.handle->network_path(path_id)) continue;
            if (auto pinged = state.handle->ping_path(path_id); !pinged) {
                TLOG_WARN(kTarget, {{"err", pinged.error().chain_string()}, {"path_id", path_id}, {"addr", path.to_string()}},
                          "failed to ping path");
            }
        }
    }
    // Even a major change does not force a round: `trigger_holepunching` still holds back when the
    // candidates are unchanged and the interval has not passed.
    if (is_major) trigger_holepunching();
}

// ---- the path lifecycle --------------------------------------------------------------------------

void RemoteState::open_path(ConnId id, ConnectionState& state, const FourTuple& path) {
    auto& conn = *state.handle;
    // Opening paths is left to the client side. Callers such as `select_path` rely on this and
    // call it for both sides without checking.
    if (!conn.is_client()) return;
    // `select_path` calls this on every pass, so a path that is already open must be a no-op. A
    // path still being opened is not in this map yet, as `on_path_opened` adds it once it is
    // established.
    for (const auto& [pid, open] : state.open_paths) {
        if (open == path) return;
    }
    quic::conn::NetworkPath np;
    switch (path.kind()) {
    case FourTuple::Kind::Ip: {
        auto remote = path.ip_remote();
        if (remote.is_v6()) {
            // Rebuilt so that a meaningless scope id does not make one remote look like two.
            // 2001:db8::1 with scope 3 goes out with scope 0, while fe80::1 with scope 3 keeps it.
            remote = SocketAddr::v6(remote.ipv6(), remote.port(), 0, keeps_scope(remote) ? remote.scope_id() : 0);
        }
        np.remote = quic::asio::to_wire(remote);
        if (path.ip_local()) np.local_ip = quic::asio::to_wire(*path.ip_local());
        break;
    }
    case FourTuple::Kind::Relay:
        // A relay path has no socket address of its own, so the connection is given a mapped one.
        // `transport_addr_from_mapped` makes the reverse lookup in the same map when the path
        // opens.
        np.remote = quic::asio::to_wire(
            config_.mapped_addrs.relay_addrs.get(RelayAddrKey{path.relay_url(), path.endpoint_id()}).socket_addr());
        break;
    case FourTuple::Kind::Custom:
        np.remote = quic::asio::to_wire(config_.mapped_addrs.custom_addrs.get(path.custom_remote()).socket_addr());
        if (path.custom_local()) {
            np.local_ip = config_.mapped_addrs.custom_addrs.get(*path.custom_local()).octets();
        }
        break;
    }
    // The same rule as in `set_path_status`: the selected path is available and any other is
    // backup. Both places must agree, or a path would change status as soon as it opened.
    const auto status = selected_path && *selected_path == path ? quic::conn::PathStatus::available
                                                                : quic::conn::PathStatus::backup;
    auto r = conn.open_path_ensure(np, status);
    if (r) {
        TLOG_TRACE(kTarget, {{"conn_id", id}, {"path_id", *r}, {"path_status", quic::conn::to_string(status)}},
                   "opening new path");
        return;
    }
    using E = quic::conn::OpenPathError;
    // Both errors mean there is no room for another path at the moment, so the path is queued for
    // a retry. One timer serves the whole queue, and each new failure moves it to `kPathOpenRetry`
    // from now.
    if (r.error() == E::path_id_limit || r.error() == E::no_cid_at_peer) {
        scheduled_path_open = config_.clock.now() + kPathOpenRetry;
        // The queue holds paths, not connections, and the retry goes over all live connections.
        // Without this check, three connections failing on the same path would queue it three
        // times.
        if (std::find(pending_path_opens.begin(), pending_path_opens.end(), path) == pending_path_opens.end()) {
            pending_path_opens.push_back(path);
        }
        TLOG_TRACE(kTarget, {{"open_4tuple", path.to_string()}, {"ret", quic::conn::to_string(r.error())}},
                   "scheduling open_path");
        return;
    }
    TLOG_WARN(kTarget, {{"ret", quic::conn::to_string(r.error())}}, "Opening path failed");
}

void RemoteState::open_path_on_all_conns(const FourTuple& path) {
    for (auto& [id, state] : connections) {
        if (state.handle->alive()) open_path(id, state, path);
    }
}

std::optional<FourTuple> RemoteState::on_path_opened(ConnId id, ConnectionState& state, PathId path_id) {
    auto& conn = *state.handle;
    // The path may have closed since the event was sent, or its address may be unknown to the
    // maps. Either way nothing is recorded and the caller gets nullopt.
    auto np = conn.network_path(path_id);
    if (!np) return std::nullopt;
    auto addr = transport_addr_from_mapped(quic::asio::to_udp(np->remote), config_.mapped_addrs);
    if (!addr) return std::nullopt;
    FourTuple path;
    switch (addr->kind()) {
    case Addr::Kind::Ip: {
        std::optional<IpAddr> local;
        if (np->local_ip) local = quic::asio::to_udp(*np->local_ip).to_canonical();
        path = FourTuple::ip(*addr->ip(), local);
        break;
    }
    case Addr::Kind::Relay: path = FourTuple::relay(*addr->relay_url(), *addr->relay_endpoint()); break;
    case Addr::Kind::Custom: {
        std::optional<taln_base::CustomAddr> local;
        if (np->local_ip) {
            // For custom paths the local IP is itself a mapped address. The port is added just to
            // form a full socket address that can be classified; if the lookup fails, the path is
            // kept without a local side.
            const auto m = MultipathMappedAddr::from(SocketAddr::v6(*np->local_ip, kMappedAddrPort));
            if (m.custom()) local = config_.mapped_addrs.custom_addrs.key_of(*m.custom());
        }
        path = FourTuple::custom(*addr->custom(), local);
        break;
    }
    }
    TLOG_DEBUG("taln::_events::path::open",
               {{"remote", config_.remote.short_form().to_string()}, {"conn_id", id}, {"path_id", path_id},
                {"network_path", path.to_string()}},
               "path opened");
    auto& m = *config_.metrics;
    switch (path.kind()) {
    case FourTuple::Kind::Ip:
        m.paths_direct.inc();
        // Counts a connection once however many direct paths it opens: two direct paths add 2 to
        // `paths_direct` but 1 to `num_conns_direct`. The flag is not cleared when a direct path
        // goes away.
        if (!state.has_direct_path) {
            state.has_direct_path = true;
            m.num_conns_direct.inc();
        }
        break;
    case FourTuple::Kind::Relay: m.paths_relay.inc(); break;
    case FourTuple::Kind::Custom: m.paths_custom.inc(); break;
    }
    state.open_paths.insert_or_assign(path_id, path);
    if (conn.network_path(path_id)) state.path_state_sender.add_path(path_id, path);
    if (path.kind() == FourTuple::Kind::Relay && !conn.set_path_idle_timeout(path_id, kRelayPathIdleTimeout)) {
        TLOG_DEBUG(kTarget, {{"e", "path closed"}}, "failed to set relay path idle timeout");
    }
    set_path_status(id, conn, path_id, path);
    // `paths` is keyed by remote address alone, so the local side is dropped here. Opening two
    // paths that differ only in their local address records the same remote twice.
    paths.record_open_path(path.remote());
    return path;
}

void RemoteState::set_path_status(ConnId id, ConnHandle& conn, PathId path_id, const FourTuple& path) {
    const auto status = selected_path && *selected_path == path ? quic::conn::PathStatus::available
                                                                : quic::conn::PathStatus::backup;
    // The call returns the previous status, which lets the debug event below appear on real
    // changes only, although `select_path` sets the status again on every pass.
    auto prev = conn.set_path_status(path_id, status);
    if (!prev) {
        TLOG_WARN(kTarget,
                  {{"error", quic::conn::to_string(prev.error())}, {"network_path", path.to_string()},
                   {"status", quic::conn::to_string(status)}},
                  "set_status failed");
        return;
    }
    if (*prev != status) {
        TLOG_DEBUG("taln::_events::path::set_status",
                   {{"remote", config_.remote.short_form().to_string()}, {"conn_id", id}, {"path_id", path_id},
                    {"network_path", path.to_string()}, {"status", quic::conn::to_string(status)},
                    {"prev_status", quic::conn::to_string(*prev)}},
                   "path status set");
    }
}

void RemoteState::handle_path_event(ConnId id, const quic::conn::PathEvent& event) {
    auto span = TSPAN_INFO(kTarget, "handle_path_event", {{"conn_id", id}, {"event", event.index()}});
    auto entered = span.enter();
    // A lag notice names no path, so there is nothing to update, and it is handled before the
    // connection lookup.
    if (std::holds_alternative<quic::conn::PathLagged>(event)) {
        TLOG_WARN(kTarget, "missed a PathEvent, RemoteStateActor lagging");
        return;
    }
    auto it = connections.find(id);
    if (it == connections.end()) {
        TLOG_TRACE(kTarget, "event for removed connection");
        return;
    }
    auto& state = it->second;
    if (!state.handle->alive()) {
        TLOG_TRACE(kTarget, "event for closed connection");
        return;
    }
    TLOG_TRACE(kTarget, "path event");
    if (const auto* e = std::get_if<quic::conn::PathEstablished>(&event)) {
        if (!state.handle->network_path(e->id)) {
            TLOG_TRACE(kTarget, "path open event for unknown path");
            return;
        }
        (void)on_path_opened(id, state, e->id);
        select_path();
        return;
    }
    if (const auto* e = std::get_if<quic::conn::PathAbandoned>(&event)) {
        auto p = state.open_paths.find(e->id);
        if (p == state.open_paths.end()) {
            TLOG_DEBUG(kTarget, {{"id", e->id}}, "path not in path_id_map");
            return;
        }
        // Copied before the erase, which destroys the map entry that `p` points to; the path is
        // still needed for the checks and the log below.
        const FourTuple path = p->second;
        state.open_paths.erase(p);
        state.path_state_sender.remove_path(e->id);
        const Addr remote = path.remote();
        // A remote is marked abandoned only when this connection has no other path to it. If paths
        // 1 and 3 lead to the same address from different local ones, losing path 1 leaves it
        // unmarked, as path 3 still uses it.
        bool still_open = false;
        for (const auto& [pid, other] : state.open_paths) still_open = still_open || other.remote() == remote;
        if (!still_open) paths.mark_abandoned(remote);
        TLOG_DEBUG("taln::_events::path::abandoned",
                   {{"remote", config_.remote.short_form().to_string()}, {"conn_id", id}, {"path_id", e->id},
                    {"network_path", path.to_string()}, {"reason", quic::conn::to_string(e->reason)}},
                   "path abandoned");
        select_path();
        return;
    }
    if (const auto* e = std::get_if<quic::conn::PathDiscarded>(&event)) {
        TLOG_TRACE(kTarget, {{"id", e->id}, {"path_stats", e->stats.sent_packets}}, "path discarded");
    }
}

// ---- selection -----------------------------------------------------------------------------------

void RemoteState::select_path() {
    auto span = TSPAN_INFO(kTarget, "select_path");
    auto entered = span.enter();
    auto selection = config_.selector->select(connections, selected_path);
    // An empty selection does not clear the current path; that happens in
    // `handle_connection_close` when the last connection goes.
    if (!selection.path() || selection.path() == selected_path) {
        TLOG_TRACE(kTarget, {{"current_path", selected_path ? selected_path->to_string() : std::string("None")}},
                   "keeping current path");
    } else {
        const std::string prev = selected_path ? selected_path->to_string() : std::string("None");
        selected_path = selection.path();
        TLOG_DEBUG("taln::_events::path::selected",
                   {{"remote", config_.remote.short_form().to_string()},
                    {"network_path", selected_path->to_string()}, {"prev_network_path", prev}},
                   "path selected");
    }
    // From here on the code runs even when the choice did not change, so that a connection or path
    // added since the last pass also gets the selected path opened and its status set.
    if (!selected_path) return;
    const FourTuple selected = *selected_path;
    for (auto& [id, state] : connections) {
        auto& conn = *state.handle;
        if (!conn.alive()) continue;
        open_path(id, state, selected);
        std::size_t ip_paths = 0;
        for (const auto& [pid, path] : state.open_paths) ip_paths += path.kind() == FourTuple::Kind::Ip ? 1 : 0;
        for (const auto& [pid, path] : state.open_paths) {
            if (!conn.network_path(pid)) continue;
            // A client keeps one direct path: the others cost keep-alives and NAT bindings for nothing.
            if (conn.is_client() && path.kind() == FourTuple::Kind::Ip && path != selected && ip_paths >= 2) {
                TLOG_TRACE(kTarget, {{"path_fourtuple", path.to_string()}, {"conn_id", id}, {"path_id", pid}},
                           "closing direct path");
                // Closing does not touch `open_paths`: the entry is erased when `PathAbandoned` is
                // handled, so this loop's iterators stay valid.
                auto r = conn.close_path(pid);
                if (!r && r.error() == quic::conn::ClosePathError::not_negotiated) {
                    TLOG_ERROR(kTarget, "multipath not negotiated");
                } else if (!r && r.error() == quic::conn::ClosePathError::last_open_path) {
                    TLOG_ERROR(kTarget, "could not close last open path");
                }
                continue;
            }
            set_path_status(id, conn, pid, path);
        }
        state.path_state_sender.set_selected(selected_path);
    }
}

// ---- connections ---------------------------------------------------------------------------------

void RemoteState::handle_connection_close(ConnId id, const std::string& reason,
                                          const std::map<PathId, quic::conn::PathStats>& final_stats) {
    TLOG_DEBUG("taln::_events::conn::closed",
               {{"conn_id", id}, {"remote_id", config_.remote.short_form().to_string()}, {"reason", reason}},
               "connection closed");
    // A close for an unknown id is only logged, so a repeated one is not counted twice. The
    // watcher gets the final statistics before the erase destroys its sender.
    if (auto it = connections.find(id); it != connections.end()) {
        config_.metrics->num_conns_closed.inc();
        it->second.path_state_sender.close(final_stats);
        connections.erase(it);
    }
    // The selected path is shared by all connections and survives until the last one closes. After
    // the reset, `datagram_targets` goes back to returning every known path.
    if (connections.empty()) {
        TLOG_TRACE(kTarget, "last connection closed - clearing selected_path");
        selected_path.reset();
    }
}

void RemoteState::check_connections() {
    if (connections.empty()) return;
    bool all_good = true;
    for (const auto& [id, state] : connections) {
        if (!state.handle->alive()) {
            all_good = false;
            continue;
        }
        // The lowest round-trip time over the direct paths decides: 40 ms and 12 ms give 12 ms. A
        // connection with relay or custom paths alone has no value here and so counts as not good
        // enough, as does one that is no longer alive.
        std::optional<QuicDuration> best;
        for (const auto& [pid, path] : state.open_paths) {
            if (path.kind() != FourTuple::Kind::Ip) continue;
            auto stats = state.handle->path_stats(pid);
            if (!stats) continue;
            if (!best || stats->rtt < *best) best = stats->rtt;
        }
        if (!best || *best > kGoodEnoughRtt) all_good = false;
    }
    if (all_good) return;
    TLOG_DEBUG(kTarget, "connections are not good enough, triggering holepunching");
    trigger_holepunching();
}

void RemoteState::update_local_direct_address(const DirectAddrs& addrs) {
    // Stored before the loop because `local_direct_socket_addrs` reads this member. No round is
    // started here; the new addresses count as new candidates at the next `trigger_holepunching`.
    local_direct_addrs = addrs;
    const auto wanted = local_direct_socket_addrs();
    for (auto& [id, state] : connections) {
        if (state.handle->alive()) update_local_nat_candidates(*state.handle, wanted);
    }
}

void RemoteState::fire_scheduled_path_open() {
    TLOG_TRACE(kTarget, "triggering scheduled path_open");
    // The timer and the queue are emptied before the retries, because `open_path` may fail again
    // and fill both. Resetting them afterwards would lose those new entries, and looping over the
    // member itself would break when it grows.
    scheduled_path_open.reset();
    auto queued = std::move(pending_path_opens);
    pending_path_opens.clear();
    for (const auto& p : queued) open_path_on_all_conns(p);
}

void RemoteState::fire_scheduled_holepunch() {
    TLOG_TRACE(kTarget, "triggering scheduled holepunching");
    // Cleared first, since the call below may set a new time that must be kept.
    scheduled_holepunch.reset();
    trigger_holepunching();
}

// ---- hole punching -------------------------------------------------------------------------------

void RemoteState::trigger_holepunching() {
    if (connections.empty()) {
        TLOG_TRACE(kTarget, "not holepunching: no connections");
        return;
    }
    ConnHandle* chosen = nullptr;
    for (auto& [id, state] : connections) {  // ascending ConnId: the first live client wins
        if (state.handle->alive() && state.handle->is_client()) {
            chosen = state.handle.get();
            break;
        }
    }
    if (!chosen) {
        TLOG_TRACE(kTarget, "not holepunching: no client connection");
        return;
    }
    auto remote = chosen->remote_nat_candidates();
    if (!remote) {
        TLOG_WARN(kTarget, "failed to get nat candidate addresses: {}", quic::conn::describe(remote.error()));
        return;
    }
    const auto remote_candidates = canonical_set(*remote);
    const auto local_candidates = local_direct_socket_addrs();
    if (last_hp) {
        TLOG_TRACE(kTarget,
                   {{"last_hp", hp_text(*last_hp)}, {"local_candidates", addrs_text(local_candidates)},
                    {"remote_candidates", addrs_text(remote_candidates)}},
                   "candidates to holepunch?");
        const auto now = config_.clock.now();
        const auto due = last_hp->when + kHolepunchInterval;
        // The round is put off only if neither side has a new address and the interval is still
        // running. If the last round had remote candidates {A, B}, then {A} brings nothing new and
        // waits until `due`, while {A, C} starts a round at once because of C.
        if (subset(remote_candidates, last_hp->remote_candidates) &&
            subset(local_candidates, last_hp->local_candidates) && now < due) {
            TLOG_TRACE(kTarget, {{"scheduled_in", ms_text(due - now)}}, "not holepunching: no new addresses");
            scheduled_holepunch = due;
            return;
        }
    }
    start_holepunch_round(*chosen);
}

void RemoteState::start_holepunch_round(ConnHandle& conn) {
    auto span = TSPAN_INFO(kTarget, "do_holepunching");
    auto entered = span.enter();
    config_.metrics->holepunch_attempts.inc();
    const auto local_candidates = local_direct_socket_addrs();
    auto r = conn.initiate_nat_traversal_round();
    if (r) {
        auto remote_candidates = canonical_set(*r);
        TLOG_DEBUG("taln::_events::qnt::init",
                   {{"remote", config_.remote.short_form().to_string()},
                    {"local_candidates", addrs_text(local_candidates)},
                    {"remote_candidates", addrs_text(remote_candidates)}},
                   "nat traversal round started");
        // Written only on success, with the remote candidates the round itself returned. A failed
        // attempt leaves the previous record in place, so addresses it did not cover still count
        // as new next time.
        last_hp = HolepunchAttempt{config_.clock.now(), local_candidates, std::move(remote_candidates)};
        return;
    }
    TLOG_DEBUG(kTarget, "failed to initiate NAT traversal: {}", quic::conn::describe(r.error()));
    if (nat_retryable(r.error())) {
        scheduled_holepunch = config_.clock.now() + kHolepunchRetry;
        TLOG_TRACE(kTarget, {{"scheduled_in", ms_text(kHolepunchRetry)}}, "holepunching retry");
    }
}

// Makes the connection's candidate list match `wanted` by applying the difference. With {A, B}
// present and {B, C} wanted, C is added, A is removed and B is left alone. A failed step is logged
// and the rest go on; as the current list is read afresh on each call, a later call tries it
// again.
void RemoteState::update_local_nat_candidates(ConnHandle& conn, const std::set<SocketAddr>& wanted) {
    auto current = conn.local_nat_candidates();
    if (!current) {
        TLOG_WARN(kTarget, "failed to get local nat candidates: {}", quic::conn::describe(current.error()));
        return;
    }
    const std::set<SocketAddr> have(current->begin(), current->end());
    for (const auto& a : wanted) {
        if (have.count(a)) continue;
        if (auto r = conn.add_local_nat_candidate(a); !r) {
            TLOG_WARN(kTarget, "failed adding local addr: {}", quic::conn::describe(r.error()));
        }
    }
    for (const auto& a : have) {
        if (wanted.count(a)) continue;
        if (auto r = conn.remove_local_nat_candidate(a); !r) {
            TLOG_WARN(kTarget, "failed removing local addr: {}", quic::conn::describe(r.error()));
        }
    }
    TLOG_TRACE(kTarget, {{"direct_addrs", addrs_text(wanted)}}, "updated local QNT addresses");
}

}  // namespace taln::socket::remote_map

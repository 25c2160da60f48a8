/*
 * Builds a path's recovery parts from the transport settings, restarts them, and reports paths to
 * the application. The constructor and reset_estimates both go through congestion_config, so a
 * restarted controller gets the same initial window as a new one. Live estimates stay in rtt, cc
 * and pmtud until snapshot merges them with the stored counters. The Connection methods read the
 * paths_ table, while poll_path_event drains a separate event queue.
 */
#include "quic/conn/path.hpp"

#include <algorithm>

#include "quic/conn/connection.hpp"

namespace quic::conn {

const char* to_string(PathStatus s) { return s == PathStatus::available ? "available" : "backup"; }

recovery::CongestionConfig congestion_config(const TransportSettings& t) {
    recovery::CongestionConfig c;
    c.initial_window = t.initial_window;
    c.max_datagram_size = t.initial_mtu;
    return c;
}

recovery::PmtudConfig pmtud_config(const TransportSettings& t) {
    recovery::PmtudConfig c;
    c.enabled = t.mtu_discovery;
    // The larger value wins: min_mtu 1200 with initial_mtu 1400 gives a base of 1400.
    c.base = std::max(t.min_mtu, t.initial_mtu);
    c.upper = t.mtu_discovery_upper;
    c.raise_interval = t.mtu_discovery_interval;
    c.min_gain = t.mtu_discovery_min_gain;
    c.black_hole_wait = t.mtu_black_hole_wait;
    return c;
}

PathState::PathState(const TransportSettings& s, wire::PathId path_id)
    : id(path_id), rtt(s.initial_rtt), cc(congestion_config(s)), ecn(s.ecn), pmtud(pmtud_config(s)) {
    mtu = s.initial_mtu;
    stats.current_mtu = mtu;
}

PathStats PathState::snapshot() const {
    PathStats s = stats;
    s.rtt = rtt.smoothed();
    s.current_mtu = mtu;
    s.cwnd = cc.window();
    s.congestion_events = cc.congestion_events();
    s.black_holes = pmtud.black_holes();
    return s;
}

void PathState::reset_estimates(Instant now, const TransportSettings& s) {
    // Read before cc is replaced below, which drops the old controller's count.
    const std::uint64_t in_flight = cc.bytes_in_flight();
    auto c = congestion_config(s);
    // congestion_config put initial_mtu here; the path's mtu may differ from it by now.
    c.max_datagram_size = mtu;
    cc = recovery::Cubic(c);
    // Outstanding bytes are entered again as one send, so three packets of 1200 bytes become a
    // single 3600.
    if (in_flight) cc.on_packet_sent(now, static_cast<std::size_t>(in_flight));
    rtt = recovery::RttEstimator(s.initial_rtt);
    pto_count = 0;
}

const char* to_string(OpenPathError e) {
    switch (e) {
        case OpenPathError::not_negotiated: return "not_negotiated";
        case OpenPathError::server_side: return "server_side";
        case OpenPathError::path_id_limit: return "path_id_limit";
        case OpenPathError::no_cid_at_peer: return "no_cid_at_peer";
        case OpenPathError::validation_failed: return "validation_failed";
        case OpenPathError::invalid_remote: return "invalid_remote";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // about one missing above.
    return "?";
}

const char* to_string(ClosePathError e) {
    switch (e) {
        case ClosePathError::not_negotiated: return "not_negotiated";
        case ClosePathError::already_closed: return "already_closed";
        case ClosePathError::last_open_path: return "last_open_path";
    }
    return "?";
}

const char* to_string(AbandonReason r) {
    switch (r) {
        case AbandonReason::local: return "local";
        case AbandonReason::peer: return "peer";
        case AbandonReason::idle: return "idle";
        case AbandonReason::validation_failed: return "validation_failed";
        case AbandonReason::network_change: return "network_change";
    }
    return "?";
}

// ---- the connection's path table, as the application sees it ----

std::vector<wire::PathId> Connection::path_ids() const {
    std::vector<wire::PathId> ids;
    // Paths still validating are listed too.
    for (const auto& p : paths_)
        if (p->life != PathState::Life::abandoned) ids.push_back(p->id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::optional<PathEvent> Connection::poll_path_event() {
    // Missed events are reported once and ahead of queued ones: after 3 misses, one call returns
    // PathLagged{3} and the next goes on to the queue.
    if (path_events_missed_) {
        const std::uint64_t n = path_events_missed_;
        path_events_missed_ = 0;
        return PathLagged{n};
    }
    if (path_events_.empty()) {
        want_path_events_ = true;
        return std::nullopt;
    }
    PathEvent e = std::move(path_events_.front());
    path_events_.pop_front();
    // Taking the last event sets the flag at once, without waiting for another poll that finds
    // nothing.
    if (path_events_.empty()) want_path_events_ = true;
    return e;
}

std::vector<std::pair<wire::PathId, PathStats>> Connection::final_path_stats() const {
    auto out = discarded_stats_;
    // An entry can outlive its path's state, so discarded ones are skipped here.
    for (const auto& p : paths_)
        if (!p->discarded) out.emplace_back(p->id, p->snapshot());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

}  // namespace quic::conn

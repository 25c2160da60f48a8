#include "quic/conn/path.hpp"

#include <algorithm>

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
    const std::uint64_t in_flight = cc.bytes_in_flight();
    auto c = congestion_config(s);
    c.max_datagram_size = mtu;
    cc = recovery::Cubic(c);
    if (in_flight) cc.on_packet_sent(now, static_cast<std::size_t>(in_flight));
    rtt = recovery::RttEstimator(s.initial_rtt);
    pto_count = 0;
}

}  // namespace quic::conn

#include "core/engine/paths.hpp"

#include "taln/endpoint/connection.hpp"

#include <fmt/format.h>

namespace tolvane::engine {

namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string path_line(const PathRecord& p) {
    return fmt::format("{}{}{} local={} rtt={}ms tx={}B rx={}B", p.remote, p.relay ? " [relay]" : " [ip]",
                       p.selected ? " [selected]" : "", p.local, whole_ms(p.rtt), p.tx_bytes, p.rx_bytes);
}

std::string summarize_path_records(std::span<const PathRecord> paths) {
    if (paths.empty()) return "none";
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += "; ";
        out += path_line(p);
    }
    return out;
}

support::json::Value path_records_json(std::span<const PathRecord> paths) {
    auto out = support::json::Value::array();
    for (const auto& p : paths) {
        support::json::Value v = support::json::Value::object();
        v["local"] = p.local;
        v["relay"] = p.relay;
        v["remote"] = p.remote;
        v["rttMs"] = whole_ms(p.rtt);
        v["rxBytes"] = p.rx_bytes;
        v["rxDatagrams"] = p.rx_datagrams;
        v["selected"] = p.selected;
        v["txBytes"] = p.tx_bytes;
        v["txDatagrams"] = p.tx_datagrams;
        out.push_back(std::move(v));
    }
    return out;
}

std::vector<PathRecord> path_records(const taln::endpoint::Connection& conn) {
    using Kind = taln::socket::FourTuple::Kind;
    const auto list = conn.paths();
    std::vector<PathRecord> out;
    out.reserve(list.size());
    for (const auto& info : list) {
        PathRecord r;
        const auto& t = info.addr;
        switch (t.kind()) {
        case Kind::Ip:
            r.remote = "ip:" + t.ip_remote().to_string();
            r.local = t.ip_local() ? t.ip_local()->to_string() : std::string("unknown");
            break;
        case Kind::Relay:
            r.remote = "relay:" + t.relay_url().as_str();
            r.relay = true;
            r.local = "relay:" + t.relay_url().as_str();
            break;
        case Kind::Custom:
            r.remote = "custom:" + t.custom_remote().to_string();
            r.local = t.custom_local() ? "custom:" + t.custom_local()->debug_string() : std::string("custom");
            break;
        }
        r.selected = info.selected;
        out.push_back(std::move(r));
    }
    // The remote's path list carries no transport path ids; a single path is the connection's only one,
    // so its counters are the transport's.
    const auto ids = conn.inner().path_ids();
    if (out.size() == 1 && ids.size() == 1) {
        if (auto stats = conn.inner().path_stats(ids.front())) {
            out[0].rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(stats->rtt);
            out[0].tx_bytes = stats->udp_tx.bytes;
            out[0].rx_bytes = stats->udp_rx.bytes;
            out[0].tx_datagrams = stats->udp_tx.datagrams;
            out[0].rx_datagrams = stats->udp_rx.datagrams;
        }
    }
    return out;
}

}  // namespace tolvane::engine

/*
 * Unpacks a connection's path list into plain records and renders those as log text or as JSON.
 * Both forms read the same records, so a new field is filled in once, where the library's types
 * are unpacked, before either can show it. The watcher builds on the text form, comparing whole
 * summaries to decide what to log.
 */
#include "core/engine/paths.hpp"

#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln/endpoint/connection.hpp"

#include <fmt/format.h>

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's own delete and warns; the
// pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::engine {

namespace {

// Truncates rather than rounds, so 1,999,999 ns gives 1. A negative duration becomes 0, because
// the unsigned cast would otherwise wrap it to a huge number.
std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// The tag follows the relay flag alone, so a custom path also prints [ip] and is told apart by its
// "custom:" prefix.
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
        const auto& t = info.network_path();
        switch (t.kind()) {
        case Kind::Ip:
            r.remote = "ip:" + t.ip_remote().to_string();
            r.local = t.ip_local() ? t.ip_local()->to_string() : std::string("unknown");
            break;
        case Kind::Relay:
            r.remote = "relay:" + t.relay_url().as_str();
            r.relay = true;
            // A relay path is described by its relay's URL alone, so both ends get the same label.
            r.local = "relay:" + t.relay_url().as_str();
            break;
        case Kind::Custom:
            r.remote = "custom:" + t.custom_remote().to_string();
            r.local = t.custom_local() ? "custom:" + t.custom_local()->debug_string() : std::string("custom");
            break;
        }
        r.selected = info.is_selected();
        // Without stats the record keeps its zero defaults, so an RTT of 0 can mean "not measured"
        // as well as "under 1 ms".
        if (auto stats = info.stats()) {
            r.rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(stats->rtt);
            r.tx_bytes = stats->udp_tx.bytes;
            r.rx_bytes = stats->udp_rx.bytes;
            r.tx_datagrams = stats->udp_tx.datagrams;
            r.rx_datagrams = stats->udp_rx.datagrams;
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::string summarize_paths(const taln::endpoint::Connection& conn) {
    const auto records = path_records(conn);
    return summarize_path_records(records);
}

support::json::Value path_snapshot(const taln::endpoint::Connection& conn) {
    const auto records = path_records(conn);
    return path_records_json(records);
}

// Takes the label and connection by value because the coroutine outlives the call that starts it;
// references could dangle after the first suspension.
boost::asio::awaitable<void> watch_paths(std::string peer_label, taln::endpoint::Connection conn) {
    auto watch = conn.path_watch();
    if (!watch) co_return;
    // The stream ends when the connection's paths are closed with it.
    taln::socket::remote_map::PathListStream stream = watch->stream();
    // Starts empty, while a summary never is (no paths gives "none"), so the first pass always
    // logs.
    std::string last;
    for (;;) {
        std::string now = summarize_paths(conn);
        // Summaries include RTT and byte counts, so a wake-up logs even for unchanged paths if,
        // say, tx went from 100B to 200B.
        if (now != last) {
            TLOG_INFO("tolvane_daemon::diag", {{"peer", peer_label}, {"paths", now}}, "connection paths changed");
            last = std::move(now);
        }
        // The delivered list serves only as a wake-up and an end marker; the next pass reads the
        // paths afresh from the connection.
        std::optional<taln::socket::remote_map::PathList> next = co_await stream.next();
        if (!next) co_return;
    }
}

void watch_connection_paths(const boost::asio::any_io_executor& ex, std::string peer_label,
                            const taln::endpoint::Connection& conn) {
    support::async::spawn(ex, watch_paths(std::move(peer_label), conn)).detach();
}

}  // namespace tolvane::engine

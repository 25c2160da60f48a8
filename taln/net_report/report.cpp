/*
 * Gathers single probe results into a network report and picks the preferred relay. Report::update
 * takes one probe at a time, recording its latency per relay and probe kind and folding an
 * observed address into the fields of its family. When the probes are in,
 * add_report_history_and_set_preferred_relay compares the report with recent ones, chooses a relay
 * with some resistance to switching, and stores the result for the next call. The order matters:
 * the stored copy must already hold the final choice, since the next call reads it as the previous
 * relay.
 */
#include "taln/net_report/report.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/log/log.hpp"

#include <fmt/format.h>

namespace taln::net_report {

namespace {

std::string map_debug(const RelayLatencies::Map& m) {
    std::string out = "{";
    bool first = true;
    for (const auto& [relay, latency] : m) {
        out += first ? "" : ", ";
        out += fmt::format("{}: {}", relay.debug_string(), debug_duration(latency));
        first = false;
    }
    return out + "}";
}

// show runs only when there is a value, so it need not handle an absent one.
template <class T, class F>
std::string optional_debug(const std::optional<T>& v, F&& show) {
    return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string bool_debug(const std::optional<bool>& v) {
    return optional_debug(v, [](bool b) { return b ? "true" : "false"; });
}

std::string addr_debug(const std::optional<taln_base::SocketAddr>& v) {
    return optional_debug(v, [](const taln_base::SocketAddr& a) { return a.to_string(); });
}

// Folds one observed address of a QAD report of the family `v6` into the global address and the
// mapping flag of that family.
void store_observation(bool v6, const taln_base::SocketAddr& ipp, bool& udp, std::optional<taln_base::SocketAddr>& global,
                       std::optional<bool>& varies) {
    udp = true;
    // The first address seen stays in global for the life of the report; later ones are only
    // compared with it. One observation alone leaves varies unset, as there is nothing to compare
    // yet.
    if (!global) {
        global = ipp;
    } else if (*global != ipp) {
        varies = true;
        if (v6) {
            TLOG_WARN(kReportTarget, "IPv6 address detected by QAD varies by destination");
        } else {
            TLOG_WARN(kReportTarget, "IPv4 address detected by QAD varies by destination");
        }
    } else if (!varies) {
        // Tests whether the flag is unset, not whether it is false, so an earlier true is kept.
        // Observing A, A gives false, while A, B, A ends as true.
        varies = false;
    }
    if (v6) {
        TLOG_TRACE(kReportTarget, {{"self.global_v6", addr_debug(global)}, {"self.mapping_varies_by_dest_ipv6", bool_debug(varies)},
                             {"ipp", ipp.to_string()}},
                   "stored report");
    } else {
        TLOG_TRACE(kReportTarget, {{"self.global_v4", addr_debug(global)}, {"self.mapping_varies_by_dest_ipv4", bool_debug(varies)},
                             {"ipp", ipp.to_string()}},
                   "stored report");
    }
}

}  // namespace

// Keeps the minimum per relay and kind: 30ms, then 20ms, then 25ms leaves 20ms. try_emplace does
// not overwrite an existing entry, so the comparison sees the old value.
void RelayLatencies::record_latency(const taln_base::RelayUrl& relay, Duration latency, Probe kind) {
    Map& m = kind == Probe::Https ? https_ : kind == Probe::QadIpv4 ? ipv4_ : ipv6_;
    auto [it, inserted] = m.try_emplace(relay, latency);
    if (!inserted && latency < it->second) it->second = latency;
}

// Going through record_latency keeps the lower value where both sides know a relay, so the order
// of merging does not affect the latencies.
void RelayLatencies::merge_from(const RelayLatencies& other) {
    for (const auto& [relay, latency] : other.https_) record_latency(relay, latency, Probe::Https);
    for (const auto& [relay, latency] : other.ipv4_) record_latency(relay, latency, Probe::QadIpv4);
    for (const auto& [relay, latency] : other.ipv6_) record_latency(relay, latency, Probe::QadIpv6);
}

// The minimum over the three kinds, or nothing if the relay is in none of the maps.
std::optional<Duration> RelayLatencies::best_latency(const taln_base::RelayUrl& relay) const {
    std::optional<Duration> best;
    for (const Map* m : {&https_, &ipv4_, &ipv6_}) {
        if (auto it = m->find(relay); it != m->end() && (!best || it->second < *best)) best = it->second;
    }
    return best;
}

std::string RelayLatencies::debug_string() const {
    return fmt::format("RelayLatencies {{ ipv4: {}, ipv6: {}, https: {} }}", map_debug(ipv4_), map_debug(ipv6_),
                       map_debug(https_));
}

void Report::update(const ProbeReport& probe_report) {
    if (const auto* h = probe_report.https()) {
        relay_latency.record_latency(h->relay, h->latency, Probe::Https);
        return;
    }
    const QadProbeReport& q = *probe_report.qad();
    const Probe kind = probe_report.probe();
    // Recorded ahead of the family check, so a probe whose address is refused below still counts
    // for latency. Its refused address leaves the udp flag, the global address and the mapping
    // flag untouched.
    relay_latency.record_latency(q.relay, q.latency, kind);
    if (kind == Probe::QadIpv4) {
        if (q.addr.is_v4()) {
            store_observation(false, q.addr, udp_v4, global_v4, mapping_varies_by_dest_ipv4);
        } else {
            TLOG_WARN(kReportTarget, "received IPv6 address from IPv4 QAD: {}", q.addr.to_string());
        }
    } else {
        // Mapped IPv4 addresses have become plain IPv4 in qad.cpp by now, so they end in the
        // warning branch and not in global_v6.
        if (q.addr.is_v6()) {
            store_observation(true, q.addr, udp_v6, global_v6, mapping_varies_by_dest_ipv6);
        } else {
            TLOG_WARN(kReportTarget, "received IPv4 address from IPv6 QAD: {}", q.addr.to_string());
        }
    }
}

std::string Report::debug_string() const {
    return fmt::format(
        "Report {{ udp_v4: {}, udp_v6: {}, mapping_varies_by_dest_ipv4: {}, mapping_varies_by_dest_ipv6: {}, "
        "preferred_relay: {}, relay_latency: {}, global_v4: {}, global_v6: {}, captive_portal: {} }}",
        udp_v4, udp_v6, bool_debug(mapping_varies_by_dest_ipv4), bool_debug(mapping_varies_by_dest_ipv6),
        optional_debug(preferred_relay, [](const taln_base::RelayUrl& u) { return u.debug_string(); }),
        relay_latency.debug_string(), addr_debug(global_v4), addr_debug(global_v6), bool_debug(captive_portal));
}

// Expects report.preferred_relay to be empty on entry. If it were set, the walk below could not
// replace it, because best_any starts at zero and no measured latency is lower.
void add_report_history_and_set_preferred_relay(ReportHistory& history, Report& report, Instant now) {
    std::optional<taln_base::RelayUrl> prev_relay;
    if (history.last_report) {
        prev_relay = history.last_report->preferred_relay;
        // Fills in only a missing flag; a measured false is kept. As the stored report includes
        // what it inherited, a value can pass through several reports that did not measure it.
        if (!report.mapping_varies_by_dest_ipv4) {
            report.mapping_varies_by_dest_ipv4 = history.last_report->mapping_varies_by_dest_ipv4;
        }
        if (!report.mapping_varies_by_dest_ipv6) {
            report.mapping_varies_by_dest_ipv6 = history.last_report->mapping_varies_by_dest_ipv6;
        }
    }

    RelayLatencies best_recent;
    for (auto it = history.recent.begin(); it != history.recent.end();) {
        // An entry stamped later than now counts as age zero, so it is kept and no negative age
        // arises.
        const Duration age = it->first > now ? Duration::zero() : now - it->first;
        if (age > REPORT_HISTORY_MAX_AGE) {
            // erase returns the next entry, so the iterator is advanced by hand only in the other
            // branch. An entry exactly as old as the limit stays.
            it = history.recent.erase(it);
        } else {
            best_recent.merge_from(it->second.relay_latency);
            ++it;
        }
    }
    best_recent.merge_from(report.relay_latency);

    Duration best_any = Duration::zero();
    Duration prev_relay_latency = Duration::zero();
    // Only relays measured in this report can be chosen, but they are ranked by their best latency
    // over the whole recent history. On a tie the relay met first stays.
    report.relay_latency.for_each([&](const taln_base::RelayUrl& relay, Duration latency) {
        // The last map of the walk that holds the previous relay gives its latency.
        if (prev_relay && relay == *prev_relay) prev_relay_latency = latency;
        auto best = best_recent.best_latency(relay);
        if (!best) return;
        if (!report.preferred_relay || *best < best_any) {
            best_any = *best;
            report.preferred_relay = relay;
        }
    });

    // Keep the previous relay unless the new one is clearly better: at most two thirds of its latency.
    if (prev_relay && (!report.preferred_relay || *report.preferred_relay != *prev_relay) &&
        prev_relay_latency != Duration::zero()) {
        // The new relay's best recent latency is held against the previous relay's latency in this
        // report. With 90ms for the previous relay the threshold is 60ms: a best of 70ms keeps the
        // old relay, 60ms switches. A previous relay not measured this time has latency zero and
        // is not kept.
        const auto prev_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(prev_relay_latency);
        const auto threshold = (prev_ns / 3) * 2;
        if (best_any > threshold) report.preferred_relay = prev_relay;
    }

    // A report with the same instant is replaced, not added beside the old one.
    history.recent.insert_or_assign(now, report);
    history.last_report = report;
}

}  // namespace taln::net_report

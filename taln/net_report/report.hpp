// The network report: the relay latency table, how single probe results are folded into a report, and
// how a finished report is merged with the reports of the last five minutes to choose the preferred
// relay.
//
//     Report report;                                           // per run
//     report.update(ProbeReport::https({url, 40ms}));
//     report.update(ProbeReport::qad_ipv4({url, 30ms, addr}));
//     add_report_history_and_set_preferred_relay(history, report, clock.now());
//     report.preferred_relay;                                  // the relay to use as home
//
// Nothing here locks: a report and its history belong to one run at a time. Events use the target
// `taln::net_report::report`.
#pragma once

#include "support/async/clock.hpp"
#include "taln/net_report/records.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/relay_url.hpp"

#include <map>
#include <optional>
#include <string>

namespace taln::net_report {

using support::async::Instant;

// How long finished reports count for the choice of the preferred relay.
inline constexpr Duration REPORT_HISTORY_MAX_AGE = std::chrono::seconds(300);

// The best latency per relay and probe kind.
class RelayLatencies {
public:
    using Map = std::map<taln_base::RelayUrl, Duration>;

    // Keeps the smaller of the stored and the given latency (the stored one on a tie).
    void record_latency(const taln_base::RelayUrl& relay, Duration latency, Probe kind);
    // Records every entry of `other`: its HTTPS entries, then IPv4, then IPv6.
    void merge_from(const RelayLatencies& other);
    // The smallest latency of the relay over the three kinds.
    std::optional<Duration> best_latency(const taln_base::RelayUrl& relay) const;

    // Calls f(relay, latency) for every entry: HTTPS in key order, then IPv4, then IPv6.
    template <class F>
    void for_each(F&& f) const {
        for (const auto& [relay, latency] : https_) f(relay, latency);
        for (const auto& [relay, latency] : ipv4_) f(relay, latency);
        for (const auto& [relay, latency] : ipv6_) f(relay, latency);
    }

    bool is_empty() const { return ipv4_.empty() && ipv6_.empty() && https_.empty(); }
    const Map& ipv4() const { return ipv4_; }
    const Map& ipv6() const { return ipv6_; }
    const Map& https() const { return https_; }

    friend bool operator==(const RelayLatencies&, const RelayLatencies&) = default;
    // "RelayLatencies { ipv4: {...}, ipv6: {...}, https: {...} }".
    std::string debug_string() const;

private:
    Map ipv4_;
    Map ipv6_;
    Map https_;
};

// The result of one network report run.
struct Report {
    // An IPv4 QAD report carrying an IPv4 address arrived in this run.
    bool udp_v4 = false;
    bool udp_v6 = false;
    // Whether relays saw different public addresses or ports for the endpoint.
    std::optional<bool> mapping_varies_by_dest_ipv4{};
    std::optional<bool> mapping_varies_by_dest_ipv6{};
    std::optional<taln_base::RelayUrl> preferred_relay{};
    RelayLatencies relay_latency{};
    // The first public addresses a relay observed in this run.
    std::optional<taln_base::SocketAddr> global_v4{};
    std::optional<taln_base::SocketAddr> global_v6{};
    // The captive-portal check's outcome; absent when it did not run or gave no answer.
    std::optional<bool> captive_portal{};

    // Folds one probe result into the report.
    void update(const ProbeReport& probe_report);

    friend bool operator==(const Report&, const Report&) = default;
    // "Report { udp_v4: false, ... }", fields in declaration order.
    std::string debug_string() const;
};

// The history part of the network report client.
struct ReportHistory {
    explicit ReportHistory(Instant created) : last_full_at(created) {}

    // The most recent finished report; dropped at the start of every full run.
    std::optional<Report> last_report{};
    // Finished reports by the moment they were recorded.
    std::map<Instant, Report> recent{};
    // Start of the last full run.
    Instant last_full_at;
    // The next run must be full.
    bool full_pending = true;
};

// Completes a finished report: carries undecided mapping results over from the last report, chooses the
// preferred relay from the best latencies of the last five minutes with a hysteresis against the previous
// choice, drops history entries older than five minutes, and records the report (`now` is its key).
void add_report_history_and_set_preferred_relay(ReportHistory& history, Report& report, Instant now);

}  // namespace taln::net_report

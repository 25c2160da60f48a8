// The report generator: a short-lived actor, one per report, that plans HTTPS latency probes to the
// relays, runs each with a start delay and a 3 s deadline, runs the captive-portal check of a full
// report, and sends every outcome to the report client. The whole run is limited to 5 s.
//
//     auto [gen, rx] = reportgen::Client::spawn(ex, ReportgenArgs{...});
//     while (auto msg = co_await rx.recv()) handle(*msg);     // ProbeFinished; ends when the run ends
//     // dropping `gen` aborts the run and every probe
//
// Events and spans use the target `taln::net_report::reportgen`.
#pragma once

#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/task.hpp"
#include "taln/net_report/probes.hpp"
#include "taln/net_report/records.hpp"
#include "taln/net_report/report.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace taln::net_report {

// Limits of one generator run and of each planned probe (from its creation).
inline constexpr Duration REPORTGEN_TIMEOUT = std::chrono::seconds(5);
inline constexpr Duration PROBE_TIMEOUT = std::chrono::seconds(3);
// The results channel's capacity.
inline constexpr std::size_t REPORTGEN_CHANNEL_CAPACITY = 32;

// The planned probes of one kind.
struct ProbeSet {
    Probe proto = Probe::Https;
    std::vector<std::pair<Duration, std::shared_ptr<const taln_relay::RelayConfig>>> probes;

    // By kind, then pair by pair: delay, then the relay URL's text.
    friend bool operator<(const ProbeSet& a, const ProbeSet& b);
    friend bool operator==(const ProbeSet& a, const ProbeSet& b);
};

class ProbePlan {
public:
    // One HTTPS set per relay (delays 200, 300 and 400 ms) when `protocols` holds Https; else empty.
    static ProbePlan from_relay_map(const taln_relay::RelayMap& relay_map, const std::set<Probe>& protocols);

    // Adding a set equal to one present changes nothing.
    void add(ProbeSet set) { sets_.insert(std::move(set)); }
    const std::set<ProbeSet>& sets() const { return sets_; }
    bool empty() const { return sets_.empty(); }

    // "ProbePlan {\n    ProbeSet(\"Https\") {\n        200ms to https://r.example/,\n ..." (every line
    // ends in a line feed).
    std::string to_string() const;

private:
    std::set<ProbeSet> sets_;
};

namespace reportgen {

struct Args {
    // Absent in a full report: then the plan is made and the captive-portal check may run.
    std::optional<Report> last_report;
    taln_relay::RelayMap relay_map;
    std::set<Probe> protocols;
    bool captive_portal_enabled = false;
    IfStateDetails if_state;
    support::async::CancellationToken cancel_token;
    ProbeContext context;
    taln_dns::HttpTlsConfig tls_config;
};

// The generator's handle: owns its task and aborts it when dropped.
class Client {
public:
    static std::pair<Client, support::async::Receiver<ProbeFinished>> spawn(const boost::asio::any_io_executor& ex,
                                                                           Args args);
    // Aborts the run now.
    void stop() { task_.abort(); }

private:
    explicit Client(support::async::TaskHandle<void> task) : task_(std::move(task)) {}
    support::async::TaskHandle<void> task_;
};

// The plan a generator runs: the relay map's plan without a usable last report, else none.
ProbePlan choose_plan(const std::optional<Report>& last_report, const taln_relay::RelayMap& relay_map,
                      const std::set<Probe>& protocols);

}  // namespace reportgen
}  // namespace taln::net_report

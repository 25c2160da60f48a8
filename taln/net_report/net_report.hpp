// The network report client: measures which relays the endpoint reaches and how fast, which public
// addresses they see for it, and whether a captive portal sits in the way. One client per endpoint; one
// report at a time.
//
//     net_report::Client client(dns, relay_map, options, metrics);      // at bind
//     auto report = co_await run_report(client, if_state, is_major, token);   // 10 s limit; none on
//                                                                             // time-out or cancellation
//
// A run uses the report generator (HTTPS probes, captive portal; reportgen.hpp) and its own QUIC
// address-discovery phase, which reuses the connections kept from earlier runs (one per family) and
// opens new ones only where those give no answer. Events use the target `taln::net_report`.
#pragma once

#include "quic/asio/endpoint.hpp"
#include "support/async/cancel.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/probes.hpp"
#include "taln/net_report/qad.hpp"
#include "taln/net_report/records.hpp"
#include "taln/net_report/report.hpp"
#include "taln_dns/http_resolver.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_relay/quic_client.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace taln::net_report {

// Limit on one report run.
inline constexpr Duration REPORT_TIMEOUT = std::chrono::seconds(10);
// A run is full when the last full run lies more than this far back.
inline constexpr Duration FULL_REPORT_INTERVAL = std::chrono::seconds(300);
// Relays probed per family in the QAD phase, at most.
inline constexpr std::size_t MAX_QAD_RELAYS = 5;
// A QAD probe's deadline.
inline constexpr Duration QAD_PROBE_TIMEOUT = std::chrono::seconds(3);

// QUIC address discovery.
struct QadOptions {
    quic::asio::Endpoint endpoint;
    // The relay TLS configuration; the client sets the address-discovery ALPN itself.
    taln_relay::TlsClientConfig client_config;
    bool ipv4 = true;
    bool ipv6 = false;
};

struct NetReportOptions {
    // For the HTTPS probes and the captive-portal check.
    taln_dns::HttpTlsConfig tls_config{};
    // Absent: no QUIC address discovery at all.
    std::optional<QadOptions> qad{};
    std::optional<std::string> proxy_url{};
    bool https_probes = true;
    bool captive_portal_enabled = true;
};

// The network report's counters.
struct Metrics {
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> reports_full{0};
};

// How one address-discovery probe task of the QAD phase ended: nothing when its token was cancelled,
// TimedOut when its QAD_PROBE_TIMEOUT passed, else the probe's result.
using QadTaskOutcome = std::optional<
    support::Expected<support::Expected<QadProbeResult, support::Error>, support::async::TimedOut>>;

// One probe task of the QAD phase, in the span "QADv4" or "QADv6" (field `relay_url`). The observer of
// its connection runs under a child of `token`.
boost::asio::awaitable<QadTaskOutcome> qad_probe_task(bool v6, std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                      taln_relay::quic::QuicClient client, taln_dns::DnsResolver dns,
                                                      support::async::CancellationToken token);

// Logs how a probe task ended (in `span`) and gives the result of a successful probe. `ended` is nothing
// when the task set had nothing to give ("report canceled"); a probe cancelled through its token logs
// "probe canceled". A panicked task throws std::runtime_error("probe panicked: ...").
std::optional<QadProbeResult> take_qad_task_end(std::optional<support::async::JoinResult<QadTaskOutcome>> ended,
                                                const support::log::Span& span);

// Whether the report holds enough results to stop the run.
bool have_enough_reports(const IfStateDetails& if_state, bool do_full, std::size_t num_relays, const Report& report);

class Client {
public:
    // Creates the address-discovery client when `options.qad` is present; starts no task. Times are
    // taken on the resolver's clock.
    Client(taln_dns::DnsResolver dns_resolver, taln_relay::RelayMap relay_map, NetReportOptions options,
           std::shared_ptr<Metrics> metrics);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One report. Dropping it stops everything it started.
    boost::asio::awaitable<Report> get_report(IfStateDetails if_state, bool is_major,
                                              support::async::CancellationToken token);

    // The QAD phase: reports from kept connections, then new probes where needed.
    boost::asio::awaitable<std::vector<ProbeReport>> spawn_qad_probes(std::size_t num_wanted, IfStateDetails if_state,
                                                                      support::async::CancellationToken token,
                                                                      bool do_full);

    // Closes both kept address-discovery connections (code 1, "finished").
    void clear_qad_conns();
    // The relay URL kept for a family, if any.
    std::optional<taln_base::RelayUrl> qad_conn_url(bool ipv6) const;
    // The latest address the kept connection of a family observed after its first one, if any.
    std::optional<QadProbeReport> qad_conn_observed(bool ipv6) const;

    const ReportHistory& history() const;
    // The clock of every time limit (the resolver's).
    support::async::Clock clock() const;
    const std::set<Probe>& protocols() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The report task's run: `get_report` (given a child of `token`) within REPORT_TIMEOUT, raced against
// `token`; each wake-up looks at the report first, then the time-out, then the token. Nothing on time-out
// (WARN "net_report report timed out") or cancellation (TRACE "net_report cancelled"; a token cancelled
// before the start starts nothing). The socket's report task runs its client through this.
boost::asio::awaitable<std::optional<Report>> run_bounded_report(
    support::async::Clock clock, support::async::CancellationToken token,
    std::function<boost::asio::awaitable<Report>(support::async::CancellationToken)> get_report);

// run_bounded_report over `client`.
boost::asio::awaitable<std::optional<Report>> run_report(Client& client, IfStateDetails if_state, bool is_major,
                                                         support::async::CancellationToken token);

}  // namespace taln::net_report

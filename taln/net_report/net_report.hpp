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

// The network report's counters (the `net_report` group of the endpoint's metrics). The socket counts
// the two port-mapping ones: mappings asked for, and changes to an external address that is present.
struct Metrics {
    std::atomic<std::uint64_t> reports{0};
    std::atomic<std::uint64_t> reports_full{0};
    std::atomic<std::uint64_t> portmap_attempts{0};
    std::atomic<std::uint64_t> portmap_external_address_updated{0};
};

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

    const ReportHistory& history() const;
    // The clock of every time limit (the resolver's).
    support::async::Clock clock() const;
    const std::set<Probe>& protocols() const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

// The report task's run: get_report within REPORT_TIMEOUT, raced against `token`. Nothing on time-out
// (WARN "net_report report timed out") or cancellation (TRACE "net_report cancelled").
boost::asio::awaitable<std::optional<Report>> run_report(Client& client, IfStateDetails if_state, bool is_major,
                                                         support::async::CancellationToken token);

}  // namespace taln::net_report

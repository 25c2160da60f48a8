// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "taln/net_report/net_report.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/reportgen.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace taln::net_report {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::async::CancellationToken;

namespace {

// A QAD connection held over from one run to the next, with the URL of the relay it leads to. A
// later run can then read its latest address and round-trip time without connecting again.
struct KeptConn {
    taln_base::RelayUrl url;
    QadConn conn;
};

// Leaves the slot of a kept connection as it is; whoever closes a kept one must also reset its
// slot, as clear_qad_conns does.
void close_finished(quic::asio::Connection& conn) {
    conn.close(1, "finished");
}

const char* family_span_name(bool v6) { return v6 ? "QADv6" : "QADv4"; }

}  // namespace

// The layers of the outcome keep the endings apart: the outer optional is empty after
// cancellation, the Expected inside it holds TimedOut, and the innermost Expected holds the
// probe's own error or result. take_qad_task_end peels them in that order.
asio::awaitable<QadTaskOutcome> qad_probe_task(bool v6, std::shared_ptr<const taln_relay::RelayConfig> relay,
                                               taln_relay::quic::QuicClient client, taln_dns::DnsResolver dns,
                                               CancellationToken token) {
    // The span and the clock are taken first because `relay` and `dns` are moved into the probe
    // below.
    const auto span = TSPAN_INFO(kNetReportTarget, family_span_name(v6), {{"relay_url", relay->url.as_str()}});
    const support::async::Clock clock = dns.clock();
    // The observer of a kept connection lives under the probe's token.
    auto observer_token = token.child_token();
    auto probing = v6 ? run_probe_v6(std::move(relay), std::move(client), std::move(dns), std::move(observer_token), span)
                      : run_probe_v4(std::move(relay), std::move(client), std::move(dns), std::move(observer_token), span);
    auto bounded = support::async::timeout(clock, QAD_PROBE_TIMEOUT, std::move(probing));
    // The token stands first, so when cancellation and a finished probe are seen at the same
    // wake-up, cancellation wins and the result is dropped.
    auto r = co_await support::async::select_biased(token.on_cancelled(), support::async::on_await(std::move(bounded)));
    if (r.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(r));
}

// Peels the layers from the outside in, and the order matters because each check makes the next
// dereference valid. For a probe that ended with its own error, `ended` holds a value, `*outcome`
// is not a time-out, and `**outcome` carries the error that is logged.
std::optional<QadProbeResult> take_qad_task_end(std::optional<support::async::JoinResult<QadTaskOutcome>> ended,
                                                const support::log::Span& span) {
    if (!ended) {
        TLOG_TRACE(kNetReportTarget, span, "report canceled");
        return std::nullopt;
    }
    // The one ending that does not become an empty result: the exception passes through
    // spawn_qad_probes and get_report, which do not catch it. The other failures cost just their
    // own probe.
    if (ended->is_panicked()) throw std::runtime_error("probe panicked: " + ended->panic().message);
    if (ended->is_aborted()) {
        TLOG_WARN(kNetReportTarget, span, "probe failed: {}", ended->to_string());
        return std::nullopt;
    }
    auto& outcome = ended->value();
    if (!outcome) {
        TLOG_DEBUG(kNetReportTarget, span, "probe canceled");
        return std::nullopt;
    }
    if (!*outcome) {
        TLOG_DEBUG(kNetReportTarget, span, "probe timed out");
        return std::nullopt;
    }
    if (!**outcome) {
        TLOG_DEBUG(kNetReportTarget, span, "probe failed: {:#}", (*outcome)->error());
        return std::nullopt;
    }
    // Moves the live connection out to the caller, which must then either keep it in a slot or
    // close it.
    QadProbeResult result = std::move(**outcome).value();
    TLOG_DEBUG(kNetReportTarget, span, {{"r", result.report.debug_string()}}, "probe report");
    return result;
}

// What lasts from run to run. The constructor fills this struct by position, so adding or moving a
// field means changing the initializer there as well.
struct Client::State {
    taln_dns::HttpTlsConfig tls_config;
    std::optional<std::string> proxy_url;
    taln_dns::DnsResolver dns_resolver;
    // Empty when QAD was not asked for or its client could not be created; spawn_qad_probes then
    // returns no reports at once.
    std::optional<taln_relay::quic::QuicClient> qad_client;
    taln_relay::RelayMap relay_map;
    // Set up in the constructor and unchanged afterwards; every run hands it to the report
    // generator.
    std::set<Probe> protocols;
    ReportHistory history;
    // One slot per family. spawn_qad_probes fills an empty slot with the first successful probe's
    // connection, and empties it again once that connection has closed or a full run begins.
    std::optional<KeptConn> qad_v4;
    std::optional<KeptConn> qad_v6;
    std::shared_ptr<Metrics> metrics;
    bool captive_portal_enabled;
};

// HTTPS results for all relays are enough whatever the interface offers, which also makes an empty
// relay map enough at once (0 >= 0). Otherwise the address-discovery results decide, and with
// neither family present only the HTTPS rule can end the run early.
bool have_enough_reports(const IfStateDetails& if_state, bool do_full, std::size_t num_relays, const Report& report) {
    const std::size_t v4 = report.relay_latency.ipv4().size();
    const std::size_t v6 = report.relay_latency.ipv6().size();
    const std::size_t https = report.relay_latency.https().size();
    if (https >= num_relays) return true;
    if (if_state.have_v4 && if_state.have_v6) {
        // A full run on a dual-stack host needs three results with both families among them: 2 v4
        // and 1 v6 will do, 3 v4 and no v6 will not. A partial run needs one of each.
        if (do_full) return (v4 >= 2 && v6 >= 1) || (v6 >= 2 && v4 >= 1);
        return v4 >= 1 && v6 >= 1;
    }
    if (if_state.have_v4) return do_full ? v4 >= 2 : v4 >= 1;
    if (if_state.have_v6) return do_full ? v6 >= 2 : v6 >= 1;
    return false;
}

Client::Client(taln_dns::DnsResolver dns_resolver, taln_relay::RelayMap relay_map, NetReportOptions options,
               std::shared_ptr<Metrics> metrics)
    : s_(std::make_unique<State>(State{std::move(options.tls_config), std::move(options.proxy_url), dns_resolver,
                                       std::nullopt, std::move(relay_map), {}, ReportHistory(dns_resolver.clock().now()),
                                       std::nullopt, std::nullopt, std::move(metrics),
                                       options.captive_portal_enabled})) {
    // A failure to create the QUIC client is logged and not passed on, so the report client still
    // works with its other probes. The QAD kinds enter `protocols` only after success, so the set
    // does not list them without a client behind them.
    if (options.qad) {
        auto client = taln_relay::quic::QuicClient::create(options.qad->endpoint, options.qad->client_config);
        if (client) {
            s_->qad_client = std::move(*client);
            if (options.qad->ipv4) s_->protocols.insert(Probe::QadIpv4);
            if (options.qad->ipv6) s_->protocols.insert(Probe::QadIpv6);
        } else {
            TLOG_WARN(kNetReportTarget, "no QUIC address discovery: {:#}", client.error());
        }
    }
    if (options.https_probes) s_->protocols.insert(Probe::Https);
}

// Kept connections outlive the runs that opened them, so this is the last chance to close them
// with a proper code.
Client::~Client() {
    if (s_) clear_qad_conns();
}

support::async::Clock Client::clock() const {
    return s_->dns_resolver.clock();
}

const ReportHistory& Client::history() const {
    return s_->history;
}

const std::set<Probe>& Client::protocols() const {
    return s_->protocols;
}

std::optional<taln_base::RelayUrl> Client::qad_conn_url(bool ipv6) const {
    const auto& slot = ipv6 ? s_->qad_v6 : s_->qad_v4;
    if (!slot) return std::nullopt;
    return slot->url;
}

std::optional<QadProbeReport> Client::qad_conn_observed(bool ipv6) const {
    const auto& slot = ipv6 ? s_->qad_v6 : s_->qad_v4;
    if (!slot) return std::nullopt;
    return slot->conn.observer.get();
}

// Closes before the reset, since the reset gives up the handle. Empty slots are skipped, so a
// repeated call does nothing.
void Client::clear_qad_conns() {
    for (auto* slot : {&s_->qad_v4, &s_->qad_v6}) {
        if (*slot) close_finished((*slot)->conn.conn);
        slot->reset();
    }
}

// Works on the slots in State across suspension points, so two of these must not overlap on one
// client, and the client must outlive the awaitable. Returns whatever was gathered, also after a
// cancellation; failed probes are missing from the list.
asio::awaitable<std::vector<ProbeReport>> Client::spawn_qad_probes(std::size_t num_wanted, IfStateDetails if_state,
                                                                   CancellationToken token, bool do_full) {
    State& s = *s_;
    std::vector<ProbeReport> reports;
    if (!s.qad_client) co_return reports;
    // A full run measures afresh: with both slots empty, no report can come from an old connection
    // and probes start for each family the interface has.
    if (do_full) clear_qad_conns();
    // A connection that has already closed needs no further close. Emptying its slot lets a new
    // probe's connection take the place below.
    if (s.qad_v4) {
        if (auto why = s.qad_v4->conn.conn.close_reason()) {
            TLOG_TRACE(kNetReportTarget, {{"url", s.qad_v4->url.as_str()}}, "QAD v4 conn closed: {} {}", quic::conn::to_string(why->kind), why->reason);
            s.qad_v4.reset();
        }
    }
    if (s.qad_v6) {
        if (auto why_v6 = s.qad_v6->conn.conn.close_reason()) {
            TLOG_TRACE(kNetReportTarget, {{"url", s.qad_v6->url.as_str()}}, "QAD v6 conn closed: {} {}",
                       quic::conn::to_string(why_v6->kind), why_v6->reason);
            s.qad_v6.reset();
        }
    }
    bool have_v4_report = false;
    bool have_v6_report = false;
    for (bool v6 : {false, true}) {
        auto& kept = v6 ? s.qad_v6 : s.qad_v4;
        if (!kept) continue;
        auto latest = kept->conn.observer.get();
        // A kept connection without an observed address yet gives no report, so its family is
        // probed again, but it keeps its slot. Connections from those new probes are then closed
        // on arrival.
        if (!latest) continue;
        // The observed report carries the latency of the time it was made; the connection's
        // current round-trip time replaces it when there is one.
        if (auto rtt = kept->conn.conn.rtt()) latest->latency = std::chrono::duration_cast<Duration>(*rtt);
        reports.push_back(v6 ? ProbeReport::qad_ipv6(std::move(*latest)) : ProbeReport::qad_ipv4(std::move(*latest)));
        (v6 ? have_v6_report : have_v4_report) = true;
    }
    // Done when v4 answered and v6 answered exactly if the interface has it. A v6-only host does
    // not leave here, but with its v6 answer in hand it spawns no task below and the loop ends on
    // its first check.
    if (have_v4_report && have_v6_report == if_state.have_v6) co_return reports;

    TLOG_TRACE(kNetReportTarget, "spawning QAD probes");
    auto ex = co_await asio::this_coro::executor;
    // Separate children let this phase stop its own probes without cancelling the caller's token.
    const CancellationToken v4_token = token.child_token();
    const CancellationToken v6_token = token.child_token();
    support::async::TaskSet<QadTaskOutcome> v4_tasks, v6_tasks;
    auto configs = s.relay_map.configs_snapshot();
    // Caps the relays, not the tasks: with seven relays on a dual-stack host, the first five are
    // probed in both families, giving up to ten tasks.
    if (configs.size() > MAX_QAD_RELAYS) configs.resize(MAX_QAD_RELAYS);
    for (const auto& relay : configs) {
        if (if_state.have_v4 && !have_v4_report) {
            TLOG_TRACE(kNetReportTarget, {{"relay.url", relay->url.as_str()}}, "v4 QAD probe starting");
            v4_tasks.spawn(ex, qad_probe_task(false, relay, *s.qad_client, s.dns_resolver, v4_token.child_token()));
        }
        if (if_state.have_v6 && !have_v6_report) {
            TLOG_TRACE(kNetReportTarget, {{"relay.url", relay->url.as_str()}}, "v6 QAD probe starting");
            v6_tasks.spawn(ex, qad_probe_task(true, relay, *s.qad_client, s.dns_resolver, v6_token.child_token()));
        }
    }
    // True until the first task of the family has ended, in success or failure. A family that
    // started no task is not waited for.
    bool waiting_v4 = !v4_tasks.empty();
    bool waiting_v6 = !v6_tasks.empty();
    for (;;) {
        if (v4_tasks.empty() && v6_tasks.empty()) break;
        // Reports from kept connections count too. With three wanted and three v4 answers in, the
        // loop still waits while no v6 task has ended, so a fast family cannot shut out the other.
        if (reports.size() >= num_wanted && !waiting_v4 && !waiting_v6) {
            TLOG_DEBUG(kNetReportTarget, "enough probes: {}", reports.size());
            v4_token.cancel();
            v6_token.cancel();
            break;
        }
        auto r = co_await support::async::select_biased(token.on_cancelled(),
                                                        support::async::when(!v4_tasks.empty(), v4_tasks.on_join_next()),
                                                        support::async::when(!v6_tasks.empty(), v6_tasks.on_join_next()));
        if (r.index() == 0) {
            TLOG_TRACE(kNetReportTarget, "qad report cancelled");
            break;
        }
        const bool v6 = r.index() == 2;
        (v6 ? waiting_v6 : waiting_v4) = false;
        auto ended = v6 ? std::move(std::get<2>(r)) : std::move(std::get<1>(r));
        auto taken = take_qad_task_end(std::move(ended), TSPAN_INFO(kNetReportTarget, family_span_name(v6)));
        if (!taken) continue;
        // Passed without a move because the relay URL in the report is read again for the slot
        // below.
        reports.push_back(v6 ? ProbeReport::qad_ipv6(taken->report) : ProbeReport::qad_ipv4(taken->report));
        auto& slot = v6 ? s.qad_v6 : s.qad_v4;
        if (!slot) {
            slot = KeptConn{taken->report.relay, std::move(taken->conn)};
        } else {
            // The first connection of a family is the one kept.
            close_finished(taken->conn.conn);
        }
    }
    // After a cancellation or an early stop, tasks may still be running here; after a normal end
    // both sets are empty.
    v4_tasks.abort_all();
    v6_tasks.abort_all();
    co_return reports;
}

asio::awaitable<Report> Client::get_report(IfStateDetails if_state, bool is_major, CancellationToken token) {
    State& s = *s_;
    const support::async::Clock clock = s.dns_resolver.clock();
    const auto start = clock.now();
    // Clamped to zero in case the last full run lies ahead of the clock.
    const auto since_full = start > s.history.last_full_at ? start - s.history.last_full_at : Duration::zero();
    // The comparison is strict: a run exactly 300 s after the last full one is still partial
    // unless something else asks for a full one.
    bool do_full = is_major || s.history.full_pending || since_full > FULL_REPORT_INTERVAL;
    TLOG_DEBUG(kNetReportTarget, {{"do_full", do_full}}, "net_report starting");
    // If the last report found no UDP in either family and a captive portal in the way, little in
    // it is worth building on, so the run starts over as a full one. An unknown portal state does
    // not count as found.
    if (!do_full && s.history.last_report && !s.history.last_report->udp_v4 && !s.history.last_report->udp_v6 &&
        s.history.last_report->captive_portal == std::optional<bool>(true)) {
        do_full = true;
    }
    if (do_full) {
        // Cleared before the generator's arguments are built, so that a full run hands it no
        // earlier report. These changes come before the first suspension, so a run dropped later
        // has already used up the pending request.
        s.history.last_report.reset();
        s.history.full_pending = false;
        s.history.last_full_at = start;
        s.metrics->reports_full.fetch_add(1, std::memory_order_relaxed);
    }
    s.metrics->reports.fetch_add(1, std::memory_order_relaxed);
    const std::size_t num_relays = s.relay_map.len();
    Report report;

    auto ex = co_await asio::this_coro::executor;
    reportgen::Args args{s.history.last_report,
                         s.relay_map,
                         s.protocols,
                         s.captive_portal_enabled,
                         if_state,
                         token.child_token(),
                         ProbeContext{s.proxy_url, s.dns_resolver},
                         s.tls_config};
    // Started before the QAD phase so that both make progress together; its results are not read
    // until the loop below.
    auto spawned = reportgen::Client::spawn(ex, std::move(args));
    reportgen::Client generator = std::move(spawned.first);
    support::async::Receiver<ProbeFinished> results = std::move(spawned.second);

    // Asks for at most three reports: two relays make it 2, seven make it 3. Three is also what a
    // full dual-stack run needs in have_enough_reports.
    auto qad_phase = spawn_qad_probes(std::min<std::size_t>(num_relays, 3), if_state, token.child_token(), do_full);
    const std::vector<ProbeReport> qad_reports = co_await std::move(qad_phase);
    for (const auto& r : qad_reports) report.update(r);

    if (have_enough_reports(if_state, do_full, num_relays, report)) {
        TLOG_TRACE(kNetReportTarget, "have enough probe reports, aborting further probes");
        generator.stop();
    } else {
        std::optional<support::async::WatchReceiver<std::optional<QadProbeReport>>> obs_v4, obs_v6;
        if (s.qad_v4) obs_v4 = s.qad_v4->conn.observer;
        if (s.qad_v6) obs_v6 = s.qad_v6->conn.observer;
        // Marks the present values as seen, so the loop wakes for later changes and not for
        // addresses the QAD phase has dealt with.
        if (obs_v4) obs_v4->get_and_update();
        if (obs_v6) obs_v6->get_and_update();
        bool v4_open = obs_v4.has_value();
        bool v6_open = obs_v6.has_value();
        // A flag ends the loop because `break` inside the switch leaves only the switch.
        for (bool running = true; running;) {
            auto r = co_await support::async::select_biased(
                support::async::when(v4_open, obs_v4 ? obs_v4->on_changed() : support::async::detail::WatchChangedBranch({})),
                support::async::when(v6_open, obs_v6 ? obs_v6->on_changed() : support::async::detail::WatchChangedBranch({})),
                results.on_recv());
            switch (r.index()) {
                case 0:
                case 1: {
                    const bool v6 = r.index() == 1;
                    auto& changed = v6 ? std::get<1>(r) : std::get<0>(r);
                    // The observer has ended. Its branch is switched off, or it could keep winning
                    // over the results, which stand last in the select.
                    if (!changed) {
                        (v6 ? v6_open : v4_open) = false;
                        break;
                    }
                    auto value = (v6 ? obs_v6 : obs_v4)->get();
                    if (!value) break;
                    TLOG_TRACE(kNetReportTarget, {{"r", value->debug_string()}}, "new report from QAD {}", v6 ? "V6" : "V4");
                    // Address changes update the report but do not end the loop; that is left to
                    // the generator's messages.
                    report.update(v6 ? ProbeReport::qad_ipv6(std::move(*value)) : ProbeReport::qad_ipv4(std::move(*value)));
                    break;
                }
                default: {
                    auto& msg = std::get<2>(r);
                    // The generator has no more results, so the run ends with what it has, even if
                    // that is less than enough.
                    if (!msg) {
                        running = false;
                        break;
                    }
                    if (auto* cp = msg->as_captive_portal()) {
                        report.captive_portal = cp->found;
                        break;
                    }
                    const auto& outcome = msg->as_regular()->outcome;
                    // A failed probe is only logged; it adds nothing towards have_enough_reports.
                    if (!outcome) {
                        TLOG_TRACE(kNetReportTarget, "probe failed: {}", outcome.error().debug_alt_string());
                        break;
                    }
                    report.update(*outcome);
                    if (have_enough_reports(if_state, do_full, num_relays, report)) {
                        TLOG_TRACE(kNetReportTarget, "have enough probe reports, aborting further probes");
                        generator.stop();
                        running = false;
                    }
                    break;
                }
            }
        }
    }

    // Reached by early stops and full-length runs alike. A run dropped at a suspension point above
    // does not get here, so its report does not enter the history.
    add_report_history_and_set_preferred_relay(s.history, report, clock.now());
    TLOG_DEBUG(kNetReportTarget, {{"report", report.debug_string()}, {"duration", debug_duration(clock.now() - start)}},
               "net_report generated");
    // After an early stop this is the second call, so stop() has to accept being repeated.
    generator.stop();
    co_return report;
}

asio::awaitable<std::optional<Report>> run_bounded_report(
    support::async::Clock clock, CancellationToken token,
    std::function<asio::awaitable<Report>(CancellationToken)> get_report) {
    if (token.is_cancelled()) {
        TLOG_TRACE("taln::socket", "net_report cancelled");
        co_return std::nullopt;
    }
    // One select over all three, so that a report that is done wins over a time-out or a cancellation
    // seen at the same wake-up.
    const auto deadline = clock.now() + REPORT_TIMEOUT;
    auto reporting = get_report(token.child_token());
    auto r = co_await support::async::select_biased(support::async::on_await(std::move(reporting)),
                                                    support::async::on_sleep_until(clock, deadline),
                                                    token.on_cancelled());
    if (r.index() == 1) {
        TLOG_WARN("taln::socket", "net_report report timed out");
        co_return std::nullopt;
    }
    if (r.index() == 2) {
        TLOG_TRACE("taln::socket", "net_report cancelled");
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(r));
}

asio::awaitable<std::optional<Report>> run_report(Client& client, IfStateDetails if_state, bool is_major,
                                                  CancellationToken token) {
    Client* c = &client;
    // The lambda holds a plain pointer, so the client must outlive the returned awaitable. It
    // merely creates get_report's awaitable, which takes its other arguments by value.
    auto running = run_bounded_report(client.clock(), std::move(token), [c, if_state, is_major](CancellationToken t) {
        return c->get_report(if_state, is_major, std::move(t));
    });
    co_return co_await std::move(running);
}

}  // namespace taln::net_report

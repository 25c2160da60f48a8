/*
 * Plans latency probes for the relays, runs them side by side and passes their outcomes to the
 * receiver of a bounded channel. Client::spawn moves the arguments and the sending end into run,
 * which puts a cancel token and a five-second limit around inner_loop. That loop asks choose_plan
 * for a plan, spawns one probe_task per planned probe, adds the captive-portal check and forwards
 * results in the order the tasks finish. The task set lives in the loop's frame, so ending the
 * loop also ends the probes still running.
 */
#include "taln/net_report/reportgen.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/captive_portal.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <tuple>

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taln::net_report {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using reportgen::Args;

namespace {

// Start delays of one relay's three probes. The delay uses up part of the probe's three seconds,
// so the probe at 400 ms has about 2.6 s left for its answer.
constexpr Duration kHttpsDelays[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(300),
                                     std::chrono::milliseconds(400)};

// Compares the URL's text and not the pointer, so two configs with the same URL and delay count as
// equal. The string_view does not own that text, so a key is meant for one comparison and not for
// storing.
auto probe_key(const std::pair<Duration, std::shared_ptr<const taln_relay::RelayConfig>>& p) {
    return std::make_tuple(p.first, std::string_view(p.second->url.as_str()));
}

std::string outcome_debug(const ProbeFinished& f) {
    return f.debug_string();
}

// One planned probe: its delay counts against its deadline.
asio::awaitable<ProbeFinished> probe_task(Probe kind, Duration delay, std::shared_ptr<const taln_relay::RelayConfig> relay,
                                          taln_dns::HttpTlsConfig tls, ProbeContext context, support::async::Instant deadline,
                                          support::log::Span span) {
    // Taken before context is moved into run_probe below. It is the clock inner_loop computed the
    // deadline with, so the two can be compared.
    const support::async::Clock clock = context.dns_resolver.clock();
    auto probing = run_probe(kind, delay, std::move(relay), std::move(tls), std::move(context), span);
    auto bounded = support::async::timeout_at(clock, deadline, std::move(probing));
    auto result = co_await std::move(bounded);
    // A missing outer result means the deadline passed; a missing inner one means the probe itself
    // failed. Both go out as regular outcomes, so inner_loop counts failed probes down just like
    // successful ones.
    if (!result) co_return ProbeFinished::regular(support::unexpected(Error(ProbesError::Timeout)));
    if (!*result) {
        TLOG_DEBUG(kReportgenTarget, span, "probe failed: {:#}", result->error());
        co_return ProbeFinished::regular(support::unexpected(Error(ProbesError::ProbeFailure, std::move(*result).error())));
    }
    co_return ProbeFinished::regular(std::move(**result));
}

// The outcome of the send is dropped, so a failed send does not stop inner_loop from working
// through its remaining tasks.
asio::awaitable<void> send_result(support::async::Sender<ProbeFinished>* tx, ProbeFinished msg) {
    auto sending = tx->send(std::move(msg));
    (void)co_await std::move(sending);
}

// The three pointers refer to locals of run, which awaits this coroutine and so keeps them alive
// for as long as it runs.
asio::awaitable<void> inner_loop(Args* args, support::async::Sender<ProbeFinished>* tx, const support::log::Span* span) {
    TLOG_TRACE(kReportgenTarget, *span, "reportgen actor starting");
    auto ex = co_await asio::this_coro::executor;
    support::async::TaskSet<ProbeFinished> tasks;

    // spawn_probes_task
    TLOG_TRACE(kReportgenTarget, *span, {{"if_state", args->if_state.debug_string()}}, "local interface details");
    const ProbePlan plan = reportgen::choose_plan(args->last_report, args->relay_map, args->protocols);
    TLOG_TRACE(kReportgenTarget, *span, {{"plan", plan.to_string()}}, "probe plan");
    const support::async::Clock clock = args->context.dns_resolver.clock();
    for (const auto& set : plan.sets()) {
        // No structured bindings in coroutines: g++ 12 miscompiles them.
        for (const auto& probe : set.probes) {
            const auto deadline = clock.now() + PROBE_TIMEOUT;
            auto probe_span = TSPAN_INFO(kReportgenTarget, *span, "run-probe",
                                         {{"proto", net_report::to_string(set.proto)},
                                          {"delay", debug_duration(probe.first)},
                                          {"relay", probe.second->url.as_str()}});
            tasks.spawn(ex, probe_task(set.proto, probe.first, probe.second, args->tls_config, args->context, deadline,
                                       std::move(probe_span)));
        }
    }
    // Counted before the captive-portal check is prepared, so it covers just the planned probes:
    // two relays with three probes each start it at 6. It serves the log events; the loop below
    // ends by the task set, not by this number.
    std::size_t num_probes = tasks.size();
    // Receives whether a last report exists, not whether it is usable. A last report without
    // latencies therefore gets the full probe plan from choose_plan, yet counts as present here.
    prepare_captive_portal_task(tasks, ex, args->captive_portal_enabled, args->last_report.has_value(),
                                CaptivePortalCheck{args->tls_config, args->context.proxy_url, args->context.dns_resolver,
                                                   args->relay_map});

    // join_next yields nothing once the set is empty, which is the normal end of the loop.
    while (auto done = co_await tasks.join_next()) {
        TLOG_TRACE(kReportgenTarget, *span, {{"probe_result", done->is_completed() ? outcome_debug(done->value()) : done->to_string()},
                             {"num_probes", num_probes}},
                   "processing finished probe");
        if (done->is_completed()) {
            ProbeFinished msg = std::move(done->value());
            if (msg.as_regular()) {
                --num_probes;
                if (num_probes == 0) TLOG_TRACE(kReportgenTarget, *span, "all regular probes done");
            }
            auto sending = send_result(tx, std::move(msg));
            co_await std::move(sending);
        } else if (done->is_panicked()) {
            // A panic ends the whole loop: no message goes out for that task, and the results of
            // tasks still running are lost. The other join errors, below, are logged and the loop
            // goes on.
            TLOG_ERROR(kReportgenTarget, *span, "Task panicked {}", done->to_string());
            co_return;
        } else {
            TLOG_WARN(kReportgenTarget, *span, "probes task join error: {}", done->to_string());
        }
    }
}

asio::awaitable<void> run(Args args, support::async::Sender<ProbeFinished> tx) {
    const auto span = TSPAN_INFO(kReportgenTarget, "reportgen-actor");
    if (args.cancel_token.is_cancelled()) co_return;
    const support::async::Clock clock = args.context.dns_resolver.clock();
    auto looping = inner_loop(&args, &tx, &span);
    auto bounded = support::async::timeout(clock, REPORTGEN_TIMEOUT, std::move(looping));
    auto r = co_await select_biased(args.cancel_token.on_cancelled(), support::async::on_await(std::move(bounded)));
    if (r.index() == 0) co_return;
    // The value is missing when the time limit struck. A loop that stopped early on a panicked
    // task has still returned, so it is logged as finished too.
    if (std::get<1>(r)) {
        TLOG_TRACE(kReportgenTarget, span, "reportgen actor finished");
    } else {
        TLOG_DEBUG(kReportgenTarget, span, "reportgen timed out");
    }
}

}  // namespace

// The order std::set uses in ProbePlan. Sets made by from_relay_map all begin with the 200 ms
// probe, so among them the relay URL decides.
bool operator<(const ProbeSet& a, const ProbeSet& b) {
    if (a.proto != b.proto) return a.proto < b.proto;
    return std::lexicographical_compare(a.probes.begin(), a.probes.end(), b.probes.begin(), b.probes.end(),
                                        [](const auto& x, const auto& y) { return probe_key(x) < probe_key(y); });
}

// Derived from operator< so that equality agrees with what std::set treats as a duplicate.
bool operator==(const ProbeSet& a, const ProbeSet& b) {
    return !(a < b) && !(b < a);
}

ProbePlan ProbePlan::from_relay_map(const taln_relay::RelayMap& relay_map, const std::set<Probe>& protocols) {
    ProbePlan plan;
    for (const auto& relay : relay_map.configs_snapshot()) {
        ProbeSet set{Probe::Https, {}};
        for (Duration d : kHttpsDelays) set.probes.emplace_back(d, relay);
        if (protocols.contains(Probe::Https)) plan.add(std::move(set));
    }
    return plan;
}

std::string ProbePlan::to_string() const {
    std::string out = "ProbePlan {\n";
    for (const auto& set : sets_) {
        out += fmt::format("    ProbeSet(\"{}\") {{\n", net_report::to_string(set.proto));
        for (const auto& [delay, relay] : set.probes) {
            out += fmt::format("        {} to {},\n", debug_duration(delay), relay->url.as_str());
        }
        out += "    }\n";
    }
    out += "}\n";
    return out;
}

namespace reportgen {

// A last report without latencies is treated like a missing one, so the relays are probed again.
// With latencies present the plan is empty and inner_loop spawns no probe.
ProbePlan choose_plan(const std::optional<Report>& last_report, const taln_relay::RelayMap& relay_map,
                      const std::set<Probe>& protocols) {
    if (!last_report || last_report->relay_latency.is_empty()) return ProbePlan::from_relay_map(relay_map, protocols);
    return ProbePlan();
}

// The coroutine outlives this call, so run takes its arguments and the sender by value. The caller
// must keep the returned Client while it reads the receiver, because dropping it aborts the run.
std::pair<Client, support::async::Receiver<ProbeFinished>> Client::spawn(const asio::any_io_executor& ex, Args args) {
    auto channel = support::async::channel<ProbeFinished>(REPORTGEN_CHANNEL_CAPACITY);
    auto task = support::async::spawn(ex, run(std::move(args), std::move(channel.first)));
    return {Client(std::move(task)), std::move(channel.second)};
}

}  // namespace reportgen
}  // namespace taln::net_report

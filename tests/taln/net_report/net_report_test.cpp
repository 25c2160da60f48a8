// The report client, the report generator and the QUIC address-discovery probes: the probe plan's text,
// when a run has enough results, a generator that outlives its 5 s limit, QAD against the relay
// fixture's service, and a full report over two relays of which the faster one becomes the home relay.
#include "taln/net_report/net_report.hpp"
#include "taln/net_report/qad.hpp"
#include "taln/net_report/reportgen.hpp"
#include "taln/relay_transport/relay_transport.hpp"
#include "tests/taln/no_names.hpp"
#include "tests/taln_relay/loopback.hpp"

#include "quic/asio/endpoint.hpp"
#include "quic/asio/socket.hpp"
#include "support/udp/udp.hpp"
#include "tests/fixtures/relay_server/qad_server.hpp"
#include "support/async/clock.hpp"
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace taln::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::RelayServer;
using taln::test::NoNames;
using taln_base::RelayUrl;
using taln_relay::RelayConfig;
using taln_relay::RelayMap;
using taln_relay::RelayQuicConfig;

RelayUrl relay_url(std::string_view text) { return RelayUrl::from_str(text).value(); }

RelayMap map_of(std::vector<std::string> urls) {
    std::vector<RelayConfig> configs;
    for (const auto& u : urls) configs.push_back(RelayConfig{relay_url(u), RelayQuicConfig{}, std::nullopt});
    return RelayMap(std::move(configs));
}

TEST(ProbePlan, TextFormListsOneHttpsSetPerRelayInUrlOrder) {
    const RelayMap two = map_of({"https://b.relay.example/", "https://a.relay.example/"});
    EXPECT_EQ(ProbePlan::from_relay_map(two, {Probe::Https, Probe::QadIpv4}).to_string(),
              "ProbePlan {\n"
              "    ProbeSet(\"Https\") {\n"
              "        200ms to https://a.relay.example/,\n"
              "        300ms to https://a.relay.example/,\n"
              "        400ms to https://a.relay.example/,\n"
              "    }\n"
              "    ProbeSet(\"Https\") {\n"
              "        200ms to https://b.relay.example/,\n"
              "        300ms to https://b.relay.example/,\n"
              "        400ms to https://b.relay.example/,\n"
              "    }\n"
              "}\n");
    struct Case {
        const char* name;
        RelayMap map;
        std::set<Probe> protocols;
        std::optional<Report> last_report;
    };
    Report measured;
    measured.relay_latency.record_latency(relay_url("https://a.relay.example/"), 20ms, Probe::QadIpv6);
    const Case empty_cases[] = {
        {"no relays", RelayMap(), {Probe::Https}, std::nullopt},
        {"HTTPS probes off", two, {Probe::QadIpv4, Probe::QadIpv6}, std::nullopt},
        {"last report has a latency", two, {Probe::Https}, measured},
    };
    for (const auto& c : empty_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportgen::choose_plan(c.last_report, c.map, c.protocols).to_string(), "ProbePlan {\n}\n");
    }
    // A last report without any latency counts as no history.
    EXPECT_EQ(reportgen::choose_plan(Report{}, two, {Probe::Https}).sets().size(), 2u);
}

TEST(HaveEnoughReports, CountsPerFamilyAndOneMoreInAFullRun) {
    const auto a = relay_url("https://a.example/"), b = relay_url("https://b.example/");
    auto report = [&](int v4, int v6, int https) {
        Report r;
        const RelayUrl relays[] = {a, b};
        for (int i = 0; i < v4; ++i) r.relay_latency.record_latency(relays[i], 10ms, Probe::QadIpv4);
        for (int i = 0; i < v6; ++i) r.relay_latency.record_latency(relays[i], 10ms, Probe::QadIpv6);
        for (int i = 0; i < https; ++i) r.relay_latency.record_latency(relays[i], 10ms, Probe::Https);
        return r;
    };
    struct Case {
        bool have_v4, have_v6, full;
        int v4, v6, https;
        bool enough;
    };
    const Case cases[] = {
        {true, true, false, 1, 1, 0, true},   {true, true, false, 1, 0, 0, false},
        {true, true, true, 1, 1, 0, false},   {true, true, true, 2, 1, 0, true},
        {true, true, true, 1, 2, 0, true},    {true, false, false, 1, 0, 0, true},
        {true, false, true, 1, 0, 0, false},  {true, false, true, 2, 0, 0, true},
        {false, true, true, 0, 2, 0, true},   {false, false, false, 2, 2, 0, false},
        {false, false, false, 0, 0, 2, true},  // every relay answered HTTPS
        {true, true, true, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.have_v4 << c.have_v6 << c.full << " " << c.v4 << c.v6 << c.https);
        EXPECT_EQ(have_enough_reports({c.have_v4, c.have_v6}, c.full, 2, report(c.v4, c.v6, c.https)), c.enough);
    }
    // Without relays the HTTPS rule holds at once.
    EXPECT_TRUE(have_enough_reports({true, true}, true, 0, Report{}));
}

// When a run is full: the first run of a client, a major reason, or more than 300 s since the last full
// run (the clock restarts with every full run only). With no relays each run ends at once.
TEST(ReportRuns, FullRunsComeFirstOnMajorChangesAndAfterMoreThanFiveMinutes) {
    asio::io_context ctx;
    support::async::VirtualClock vc;
    NetReportOptions options;
    options.captive_portal_enabled = false;
    auto metrics = std::make_shared<Metrics>();
    const auto created = vc.now();
    Client client(taln_dns::DnsResolver(std::make_shared<NoNames>(), vc.clock()), RelayMap(), options, metrics);
    struct Step {
        std::chrono::seconds at;  // since the client was made
        bool major;
        bool full;
    };
    const Step steps[] = {
        {0s, false, true},     // the first run
        {100s, false, false},  //
        {300s, false, false},  // exactly 300 s after the last full run is not more
        {301s, false, true},   //
        {400s, true, true},    // a major change restarts the clock
        {650s, false, false},  // 250 s after that
        {701s, false, true},   // 301 s after that
        {702s, false, false},
    };
    std::uint64_t full_runs = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(::testing::Message() << step.at.count() << " s");
        support::log::Capture cap("taln::net_report=trace");
        vc.advance(ctx, created + step.at - vc.now());
        support::async::CancellationToken token;
        auto h = support::async::spawn(ctx.get_executor(), client.get_report(IfStateDetails{true, false}, step.major, token));
        ASSERT_TRUE(vc.run_until(ctx, [&] { return h.is_finished(); }, 1s));
        ASSERT_TRUE(h.try_join()->is_completed());
        full_runs += step.full ? 1 : 0;
        EXPECT_EQ(metrics->reports_full.load(), full_runs);
        auto starting = cap.find("net_report starting");
        ASSERT_TRUE(starting);
        EXPECT_EQ(starting->field("do_full"), step.full ? "true" : "false");
        EXPECT_TRUE(cap.find("have enough probe reports, aborting further probes"));
    }
    EXPECT_EQ(metrics->reports.load(), std::size(steps));
}

// How the QAD phase takes one probe task's end: each outcome has its own event in the family's span, a
// probe cancelled through its token and a set with nothing to give are told apart, and only a report
// is taken.
TEST(QadPhase, EachEndOfAProbeTaskIsLoggedForWhatItIs) {
    using End = support::async::JoinResult<QadTaskOutcome>;
    struct Case {
        const char* name;
        std::optional<End> end;
        support::log::Level level;
        std::string message;
    };
    std::vector<Case> cases;
    cases.push_back({"cancelled through its token", End(1, QadTaskOutcome()), support::log::Level::Debug, "probe canceled"});
    cases.push_back({"nothing in the set", std::nullopt, support::log::Level::Trace, "report canceled"});
    cases.push_back({"deadline passed", End(2, QadTaskOutcome(support::unexpected(support::async::TimedOut{}))),
                     support::log::Level::Debug, "probe timed out"});
    cases.push_back({"probe failed",
                     End(3, QadTaskOutcome(support::Expected<QadProbeResult, support::Error>(
                                support::unexpected(support::Error(QadProbeError::MissingHost))))),
                     support::log::Level::Debug, "probe failed: Missing host in relay URL"});
    cases.push_back({"task aborted", End(4, support::async::Aborted{}), support::log::Level::Warn, "probe failed: aborted"});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::log::Capture cap("taln::net_report=trace");
        const auto span = TSPAN_INFO("taln::net_report", "QADv4");
        EXPECT_FALSE(take_qad_task_end(std::move(c.end), span));
        ASSERT_EQ(cap.size(), 1u);
        const auto e = cap.events().front();
        EXPECT_EQ(e.message, c.message);
        EXPECT_EQ(e.level, c.level);
        EXPECT_TRUE(e.in_span("QADv4"));
    }
    EXPECT_THROW(take_qad_task_end(End(5, support::async::Panicked{"bug", nullptr}), {}), std::runtime_error);
}

// Twelve relays give 36 probes; nobody reads the results channel, so the generator blocks on its 33rd
// message until its 5 s limit ends it. The 32 results already sent are still delivered.
TEST(ReportGenerator, ARunPastFiveSecondsEndsAndKeepsTheResultsAlreadySent) {
    asio::io_context ctx;
    support::async::VirtualClock vc;
    support::log::Capture cap("taln::net_report::reportgen=debug");
    std::vector<std::string> urls;
    for (int i = 0; i < 12; ++i) urls.push_back(fmt::format("https://relay{:02}.invalid/", i));
    reportgen::Args args{std::nullopt,
                         map_of(urls),
                         {Probe::Https},
                         false,
                         IfStateDetails{true, false},
                         support::async::CancellationToken(),
                         ProbeContext{std::nullopt, taln_dns::DnsResolver(std::make_shared<NoNames>(), vc.clock())},
                         taln_dns::HttpTlsConfig{}};
    auto spawned = reportgen::Client::spawn(ctx.get_executor(), std::move(args));
    auto& rx = spawned.second;
    const auto start = vc.now();
    ASSERT_TRUE(vc.run_until(ctx, [&] { return cap.find("reportgen timed out").has_value(); }, 10s));
    EXPECT_EQ(vc.now() - start, REPORTGEN_TIMEOUT);
    EXPECT_FALSE(cap.find("reportgen actor finished"));
    std::size_t delivered = 0;
    for (;;) {
        auto msg = rx.try_recv();
        if (!msg) {
            ASSERT_EQ(msg.error(), support::async::TryRecvError::Disconnected);
            break;
        }
        ASSERT_TRUE(msg->as_regular());
        // Names that do not resolve: every probe failed or ran into its deadline.
        ASSERT_FALSE(msg->as_regular()->outcome);
        ++delivered;
    }
    EXPECT_EQ(delivered, REPORTGEN_CHANNEL_CAPACITY);
}

// QUIC address discovery against the relay fixture's service on loopback.
class QadProbe : public taln_relay::test::LoopbackTest {
protected:
    void SetUp() override {
        auto config = pki.server_config();
        config.qad_port = 0;
        relay.emplace(ex(), config);
        support::udp::BindOptions b;
        b.addr = *support::udp::SocketAddr::parse("127.0.0.1:0");
        auto socket = quic::asio::UdpSocket::bind(ex(), b);
        ASSERT_TRUE(socket);
        auto ep = quic::asio::Endpoint::create({}, nullptr, std::move(*socket), runtime);
        ASSERT_TRUE(ep);
        endpoint.emplace(std::move(*ep));
        client.emplace(taln_relay::quic::QuicClient::create(*endpoint, pki.client_config()).value());
    }
    // The client's endpoint and the relay's QUIC service are closed, then both runtimes' tasks joined while
    // the io_context still runs: they hold their endpoints and connections, which only their ends release.
    void TearDown() override {
        endpoint->close(0, "");
        runtime->close();
        fixtures::QadServer& qad = *relay->qad_server();
        qad.close();
        run(runtime->join());
        run(qad.join());
    }

    std::shared_ptr<const RelayConfig> relay_config(std::string host, std::optional<RelayQuicConfig> quic) const {
        return std::make_shared<const RelayConfig>(
            RelayConfig{relay_url(fmt::format("https://{}:{}/", host, relay->https_port())), quic, std::nullopt});
    }

    taln_relay::test::RelayPki pki;
    std::optional<RelayServer> relay;
    std::shared_ptr<quic::asio::AsioRuntime> runtime = std::make_shared<quic::asio::AsioRuntime>(ex());
    std::optional<quic::asio::Endpoint> endpoint;
    std::optional<taln_relay::quic::QuicClient> client;
    taln_dns::DnsResolver dns{std::make_shared<NoNames>()};
};

TEST_F(QadProbe, ReportsTheAddressTheRelayObserved) {
    support::async::CancellationToken token;
    auto r = run(run_probe_v4(relay_config("127.0.0.1", RelayQuicConfig{relay->qad_port()}), *client, dns, token));
    ASSERT_TRUE(r) << r.error().chain_string();
    const auto local = endpoint->local_addr();
    EXPECT_EQ(r->report.addr, *taln_base::SocketAddr::parse(local.to_string()));
    EXPECT_TRUE(r->report.addr.is_v4());
    EXPECT_EQ(r->report.relay, relay_url(fmt::format("https://127.0.0.1:{}/", relay->https_port())));
    // Nothing newer than the first report yet; the connection stays open while kept.
    EXPECT_FALSE(r->conn.observer.get().has_value());
    EXPECT_FALSE(r->conn.conn.close_reason().has_value());
    token.cancel();
    r->conn.conn.close(1, "finished");
}

TEST_F(QadProbe, ProbesThatCannotStartFailWithTheirReason) {
    struct Case {
        const char* name;
        bool v6;
        std::string host;
        std::optional<RelayQuicConfig> quic;
        std::string chain;
    };
    const Case cases[] = {
        {"no address-discovery settings", false, "127.0.0.1", std::nullopt,
         "Failed to resolve relay address: No port available for this protocol"},
        {"IPv6 probe of an IPv4 relay", true, "127.0.0.1", RelayQuicConfig{7842},
         "Failed to resolve relay address: No suitable relay address found for https://127.0.0.1:{}/ (AAAA)"},
        {"name that does not resolve", false, "relay.invalid", RelayQuicConfig{0},
         "Failed to resolve relay address: DNS lookup failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = relay_config(c.host, c.quic);
        support::async::CancellationToken token;
        auto r = c.v6 ? run(run_probe_v6(cfg, *client, dns, token)) : run(run_probe_v4(cfg, *client, dns, token));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(QadProbeError::GetRelayAddr));
        const std::string want = fmt::format(fmt::runtime(c.chain), relay->https_port());
        EXPECT_EQ(r.error().chain_string().substr(0, want.size()), want);
    }
    // Port 0 stands for the default port.
    auto resolved = run(resolve_relay_addr_ipv4(dns, relay_config("127.0.0.1", RelayQuicConfig{0})));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->port(), DEFAULT_QAD_PORT);
    EXPECT_EQ(canonical_addr(*taln_base::SocketAddr::parse("[::ffff:203.0.113.5]:40000")),
              *taln_base::SocketAddr::parse("203.0.113.5:40000"));
}

// A probe task ends early when its token is cancelled, told apart from the probe's own 3 s deadline. The
// relay's address-discovery port here swallows every packet.
TEST_F(QadProbe, AProbeTaskEndsCancelledOrTimedOut) {
    auto silent = support::udp::Socket::bind(ex(), {.addr = *support::udp::SocketAddr::parse("127.0.0.1:0")});
    ASSERT_TRUE(silent);
    const auto port = silent->local_addr().port();
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "deadline");
        support::log::Capture cap("taln::net_report=trace");
        support::async::CancellationToken token;
        const auto start = std::chrono::steady_clock::now();
        auto h = support::async::spawn(ex(), qad_probe_task(false, relay_config("127.0.0.1", RelayQuicConfig{port}), *client,
                                                            dns, token));
        run_until([] { return false; }, 100ms);
        if (cancel) token.cancel();
        ASSERT_TRUE(run_until([&] { return h.is_finished(); }, 5s));
        auto outcome = std::move(h.try_join()->value());
        const auto took = std::chrono::steady_clock::now() - start;
        if (cancel) {
            EXPECT_FALSE(outcome.has_value());
            EXPECT_LT(took, 1s);
        } else {
            ASSERT_TRUE(outcome.has_value());
            EXPECT_FALSE(*outcome) << "timed out";
            EXPECT_GE(took, QAD_PROBE_TIMEOUT);
        }
        auto resolved = cap.find("resolved relay server address");
        ASSERT_TRUE(resolved);
        EXPECT_TRUE(resolved->in_span("QADv4"));
        EXPECT_EQ(resolved->field("relay_url"), fmt::format("https://127.0.0.1:{}/", relay->https_port()));
    }
}

// The address-discovery connections a client keeps between runs: the first successful probe's per
// family; a later one is closed. A kept connection that has observed a newer address answers the next
// run without a new handshake, and a full run closes it before probing afresh.
TEST_F(QadProbe, KeptConnectionsAreReusedAndClosedByAFullRun) {
    const RelayUrl url = relay_url(relay->http_url());
    RelayMap map({RelayConfig{url, RelayQuicConfig{relay->qad_port()}, std::nullopt}});
    NetReportOptions options;
    options.captive_portal_enabled = false;
    options.https_probes = false;
    options.qad = QadOptions{*endpoint, pki.client_config(), true, false};
    auto metrics = std::make_shared<Metrics>();
    Client client(dns, map, options, metrics);
    fixtures::QadServer& qad = *relay->qad_server();
    const auto ours = *taln_base::SocketAddr::parse(endpoint->local_addr().to_string());
    support::async::CancellationToken token;
    auto report_run = [&](bool major) {
        auto r = run(run_report(client, IfStateDetails{true, false}, major, token), 15s);
        if (!r) throw std::runtime_error("no report");
        return *r;
    };

    // The first run probes and keeps its connection.
    EXPECT_EQ(report_run(false).global_v4, ours);
    EXPECT_EQ(qad.stats().handshakes.load(), 1);
    EXPECT_EQ(client.qad_conn_url(false), url);

    // Nothing newer observed: the next run probes again and closes the new connection.
    EXPECT_EQ(report_run(false).global_v4, ours);
    EXPECT_EQ(qad.stats().handshakes.load(), 2);
    EXPECT_TRUE(run_until([&] { return qad.stats().closed_finished.load() == 1; }));

    // The relay now sees us elsewhere: the kept connection answers, without a handshake.
    const auto moved = *taln_base::SocketAddr::parse("192.0.2.77:4242");
    qad.report_address(quic::asio::to_wire(*support::udp::SocketAddr::parse("192.0.2.77:4242")));
    ASSERT_TRUE(run_until([&] {
        auto seen = client.qad_conn_observed(false);
        return seen && seen->addr == moved;
    }));
    const Report third = report_run(false);
    EXPECT_EQ(third.global_v4, moved);
    EXPECT_EQ(qad.stats().handshakes.load(), 2);
    EXPECT_EQ(qad.stats().closed_finished.load(), 1);

    // A full run closes the kept connection first, then probes afresh.
    EXPECT_EQ(report_run(true).global_v4, ours);
    EXPECT_TRUE(run_until([&] { return qad.stats().closed_finished.load() == 2; }));
    EXPECT_EQ(qad.stats().handshakes.load(), 3);
    EXPECT_EQ(metrics->reports_full.load(), 2u);
    EXPECT_EQ(metrics->reports.load(), 4u);

    token.cancel();
    client.clear_qad_conns();
}

// A real run's events carry their spans: each QAD probe's "QADv4" with the relay's URL, the handling of
// its result a "QADv4" of its own, and each HTTPS probe "run-probe" (kind, delay, relay) inside the
// generator's "reportgen-actor".
TEST_F(QadProbe, ARunsEventsCarryTheirSpans) {
    const RelayUrl url = relay_url(relay->http_url());
    RelayMap map({RelayConfig{url, RelayQuicConfig{relay->qad_port()}, std::nullopt}});
    NetReportOptions options;
    options.captive_portal_enabled = false;
    options.qad = QadOptions{*endpoint, pki.client_config(), true, false};
    Client client(dns, map, options, std::make_shared<Metrics>());
    support::log::Capture cap("taln::net_report=trace");
    support::async::CancellationToken token;
    ASSERT_TRUE(run(run_report(client, IfStateDetails{true, false}, false, token), 15s));

    auto resolved = cap.find("resolved relay server address");
    ASSERT_TRUE(resolved);
    ASSERT_FALSE(resolved->spans.empty());
    EXPECT_EQ(resolved->spans.back().name, "QADv4");
    EXPECT_EQ(resolved->field("relay_url"), url.as_str());
    auto taken = cap.find("probe report");
    ASSERT_TRUE(taken);
    ASSERT_FALSE(taken->spans.empty());
    EXPECT_EQ(taken->spans.back().name, "QADv4");
    EXPECT_TRUE(taken->spans.back().fields.empty());

    std::vector<std::string> delays;
    for (const auto& e : cap.events()) {
        if (e.message != "starting probe") continue;
        ASSERT_GE(e.spans.size(), 2u);
        EXPECT_EQ(e.spans.back().name, "run-probe");
        EXPECT_EQ(e.spans[e.spans.size() - 2].name, "reportgen-actor");
        EXPECT_EQ(e.field("proto"), "Https");
        EXPECT_EQ(e.field("relay"), url.as_str());
        delays.push_back(e.field("delay").value_or(""));
    }
    // The first HTTPS answer may end the run before the later probes start.
    ASSERT_FALSE(delays.empty());
    EXPECT_EQ(delays.front(), "200ms");
    auto plan = cap.find("probe plan");
    ASSERT_TRUE(plan);
    EXPECT_TRUE(plan->in_span("reportgen-actor"));

    token.cancel();
    client.clear_qad_conns();
}

// Two relays on loopback, the second 150 ms slower to answer its latency probe: the report prefers the
// first (the relay transport tests show a report's preferred relay becoming the home relay).
TEST_F(QadProbe, TheFasterRelayIsPreferred) {
    RelayServer slow(ex(), pki.server_config());
    slow.answer_probe("/ping", RelayServer::ProbeAnswer{.status = 200, .body = "pong", .delay = 150ms});
    const RelayUrl fast_url = relay_url(relay->http_url());
    const RelayUrl slow_url = relay_url(slow.http_url());
    RelayMap map({RelayConfig{fast_url, RelayQuicConfig{relay->qad_port()}, std::nullopt},
                  RelayConfig{slow_url, std::nullopt, std::nullopt}});
    NetReportOptions options;
    options.captive_portal_enabled = false;
    options.qad = QadOptions{*endpoint, pki.client_config(), true, false};
    auto metrics = std::make_shared<Metrics>();
    Client client(dns, map, options, metrics);
    support::async::CancellationToken token;
    auto report = run(run_report(client, IfStateDetails{true, false}, false, token), 15s);
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->preferred_relay);
    EXPECT_EQ(*report->preferred_relay, fast_url);
    EXPECT_EQ(report->relay_latency.https().size(), 2u);
    EXPECT_LT(report->relay_latency.https().at(fast_url), report->relay_latency.https().at(slow_url));
    // The first run is full; QAD found our address through the relay that offers it.
    EXPECT_EQ(metrics->reports_full.load(), 1u);
    EXPECT_TRUE(report->udp_v4);
    EXPECT_EQ(report->global_v4, *taln_base::SocketAddr::parse(endpoint->local_addr().to_string()));
    EXPECT_EQ(client.qad_conn_url(false), fast_url);

    token.cancel();
    client.clear_qad_conns();
}

// A report client and two relay transports on one io_context: the report's preferred relay becomes the
// home relay of both transports, and datagrams then travel between them through it.
TEST_F(QadProbe, AReportsPreferredRelayCarriesDatagramsOfTransportsOnTheSameContext) {
    const RelayUrl url = relay_url(relay->http_url());
    RelayMap map({RelayConfig{url, RelayQuicConfig{relay->qad_port()}, std::nullopt}});
    NetReportOptions options;
    options.captive_portal_enabled = false;
    options.qad = QadOptions{*endpoint, pki.client_config(), true, false};
    Client client(dns, map, options, std::make_shared<Metrics>());
    support::async::CancellationToken socket_token;
    const auto a_key = taln_base::SecretKey::generate(), b_key = taln_base::SecretKey::generate();
    std::optional<relay_transport::RelayTransport> a, b;
    a.emplace(ex(), relay_transport::RelayTransportConfig{map, a_key, dns, pki.client_config()}, socket_token);
    b.emplace(ex(), relay_transport::RelayTransportConfig{map, b_key, dns, pki.client_config()}, socket_token);

    support::async::CancellationToken token;
    auto report = run(run_report(client, IfStateDetails{true, false}, false, token), 15s);
    ASSERT_TRUE(report);
    ASSERT_EQ(report->preferred_relay, url);
    a->send_actor_message(relay_transport::NetworkReport{*report});
    b->send_actor_message(relay_transport::NetworkReport{*report});
    auto connected = [&](const relay_transport::RelayTransport& t) {
        auto s = t.home_relay().get();
        return s && s->url == url && s->state == relay_transport::RelayState::connected();
    };
    ASSERT_TRUE(run_until([&] { return connected(*a) && connected(*b); }));

    // A second report run while the relays carry datagrams.
    auto again = support::async::spawn(ex(), run_report(client, IfStateDetails{true, false}, false, token));
    std::vector<std::uint8_t> buf(2048);
    std::array<support::udp::RecvSlot, 1> slots{};
    slots[0].buffer = buf;
    std::array<relay_transport::RelayRecvSource, 1> sources{relay_transport::RelayRecvSource{url, a_key.public_key()}};
    int received = 0;
    for (int i = 0; i < 100 && received < 20; ++i) {
        const std::string text = fmt::format("datagram {}", i);
        auto sent = a->sender().try_send(b_key.public_key(), url,
                                         {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                         std::nullopt, std::nullopt);
        ASSERT_TRUE(sent);
        run_until([] { return false; }, 20ms);
        for (;;) {
            auto n = b->poll_recv(slots, sources);
            ASSERT_TRUE(n);
            if (*n == 0) break;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 9), "datagram ");
            EXPECT_EQ(sources[0].src, a_key.public_key());
            ++received;
        }
    }
    EXPECT_GE(received, 20);
    ASSERT_TRUE(run_until([&] { return again.is_finished(); }, 15s));
    token.cancel();
    client.clear_qad_conns();
    socket_token.cancel();
    a.reset();
    b.reset();
    run_until([] { return false; }, 50ms);
}

}  // namespace
}  // namespace taln::net_report

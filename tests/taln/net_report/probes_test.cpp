// The HTTPS latency probe and the captive-portal check against the relay server fixture on loopback.
#include "tests/taln/no_names.hpp"
#include "fixtures/http/connect_proxy.hpp"
#include "fixtures/http/test_tls.hpp"
#include "fixtures/relay_server/relay_server.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/captive_portal.hpp"
#include "taln/net_report/net_report.hpp"
#include "taln/net_report/probes.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace taln::net_report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fixtures::RelayServer;
using support::async::Clock;
using taln_base::RelayUrl;
using ProbeAnswer = RelayServer::ProbeAnswer;

using taln::test::NoNames;

// A file that cannot be opened gives an empty string and no error, since inserting an unopened
// stream's buffer adds nothing. Callers have to know that the file exists.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

RelayUrl url(std::string_view text) { return RelayUrl::from_str(text).value(); }

// Runs the context in real time until the task has ended.
template <class T>
void drive(asio::io_context& ctx, const support::async::TaskHandle<T>& h, std::chrono::milliseconds limit = 15s) {
    // The limit runs on the steady clock from entry, and passing it throws. An exception also ends
    // callers that return a value, where gtest's fatal assertions, which need a void function,
    // cannot be used.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!h.is_finished()) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("did not finish in time");
        // A context that runs out of work stops itself, and a stopped one returns from its run
        // functions at once. Without the restart this loop would spin without running handlers
        // posted later.
        if (ctx.stopped()) ctx.restart();
        // Runs at most one handler and waits no more than 5 ms for it, so both checks above are
        // repeated even while nothing is ready.
        ctx.run_one_for(5ms);
    }
}

// Spawns the awaitable, drives the context until its task ends and moves the value out. A task
// that panicked or was aborted throws here, with the join result's text. An Expected holding an
// error is still a completed value and is returned for the test to inspect.
template <class T>
T run_real(asio::io_context& ctx, asio::awaitable<T> aw, std::chrono::milliseconds limit = 15s) {
    auto h = support::async::spawn(ctx.get_executor(), std::move(aw));
    drive(ctx, h, limit);
    auto r = h.try_join();
    if (!r || !r->is_completed()) throw std::runtime_error("did not complete: " + (r ? r->to_string() : ""));
    return std::move(*r).value();
}

// ---- HTTPS latency probe ----

class HttpsProbe : public ::testing::Test {
protected:
    // The order matters: the certificates come first, then the relay that serves them, then the
    // client setting that trusts their CA. A failed assertion in SetUp keeps gtest from running
    // the test body, so the tests can use the relay without checking it.
    void SetUp() override {
        pki = fixtures::make_test_pki();
        ASSERT_TRUE(pki) << "openssl could not make the test certificates";
        relay.emplace(ctx.get_executor(), fixtures::RelayServerConfig{.tls_cert_chain_pem = read_file(pki->server_cert),
                                                                      .tls_key_pem = read_file(pki->server_key)});
        // Trust in the relay's certificate rests on this setting: once it is reset, the same relay
        // URL makes the probe fail with HttpRequest.
        tls.extra_ca_file = pki->ca_cert.string();
    }

    // The relay's HTTPS URL with `path` ("/" or "/relay/").
    RelayUrl relay_url(std::string_view path = "/") const {
        return url(fmt::format("https://127.0.0.1:{}{}", relay->https_port(), path));
    }

    // Passes the fixture's tls as it is at the time of the call, so a test changes what the probe
    // trusts by changing that member first. With no proxy argument the probe gets an empty proxy
    // setting.
    support::Expected<HttpsProbeReport, support::Error> probe(RelayUrl u, std::optional<std::string> proxy = {}) {
        return run_real(ctx, run_https_probe(dns, std::move(u), std::move(proxy), tls));
    }

    // Declared first and therefore destroyed last: the relay works on this context's executor and
    // has to be gone before the context is.
    asio::io_context ctx;
    std::optional<fixtures::TestPki> pki;
    std::optional<RelayServer> relay;
    taln_dns::HttpTlsConfig tls;
    // The relay URLs used with this resolver hold IP literals, so it needs no names. The test of
    // an unresolvable host makes its own resolver on a virtual clock.
    taln_dns::DnsResolver dns{std::make_shared<NoNames>()};
};

// Success depends on the status and not on the body: an empty, unfinished or broken-off body still
// gives a latency. Each case also checks that "ping" is appended to the relay URL's path, so
// "/relay/" asks for "/relay/ping".
TEST_F(HttpsProbe, AnswersThatCountAsSuccess) {
    struct Case {
        std::string name;
        std::string relay_path;
        std::optional<ProbeAnswer> answer;  // for relay_path + "ping"; none: the fixture's own answer
        std::string requested;
    };
    // 16 KiB is twice the amount the probe may read, while the case announces 100 KiB and then
    // stalls. The probe can succeed only if it does without the rest of the body.
    const std::string big(16 * 1024, 'x');
    const std::vector<Case> cases = {
        {"root path", "/", std::nullopt, "/ping"},
        {"relay path", "/relay/", ProbeAnswer{.status = 200, .body = "pong"}, "/relay/ping"},
        {"204 without body", "/", ProbeAnswer{.status = 204}, "/ping"},
        // The body never ends: only the first 8 KiB or so may be read.
        {"endless body", "/", ProbeAnswer{.status = 200, .body = big, .content_length = 100 * 1024,
                                          .after = ProbeAnswer::After::Stall},
         "/ping"},
        {"body cut midway", "/", ProbeAnswer{.status = 200, .body = "abc", .content_length = 100 * 1024,
                                             .after = ProbeAnswer::After::Close},
         "/ping"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string(c.relay_path) + "ping";
        relay->answer_probe(path, c.answer);
        // The relay keeps its request list over all cases, so each case compares with the count
        // before it. Exactly one more request also shows that the probe does not repeat itself
        // after a body cut midway.
        const auto before = relay->requests().size();
        auto r = probe(relay_url(c.relay_path));
        ASSERT_TRUE(r) << r.error().chain_string();
        EXPECT_EQ(r->relay, relay_url(c.relay_path));
        EXPECT_GT(r->latency, 0ns);
        const auto requests = relay->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, c.requested);
        // An empty answer gives the path back to the relay's own handling, so a prepared answer
        // does not outlast its case.
        relay->answer_probe(path, std::nullopt);
    }
}

// The answer is held back for 300 ms, so a latency that left out the wait for the server would
// fall below the lower bound. The upper bound of 3 s leaves room for a slow machine.
TEST_F(HttpsProbe, LatencyEndsAtTheHead) {
    relay->answer_probe("/ping", ProbeAnswer{.status = 200, .body = "pong", .delay = 300ms});
    auto r = probe(relay_url());
    ASSERT_TRUE(r) << r.error().chain_string();
    EXPECT_GE(r->latency, 300ms);
    EXPECT_LT(r->latency, 3s);
}

TEST_F(HttpsProbe, Failures) {
    // Nothing listens on port 1 of loopback.
    struct Case {
        std::string name;
        RelayUrl relay;
        std::optional<std::string> proxy;
        MeasureHttpsLatencyError kind;
        std::string message;
    };
    // The order matters: the certificate case has to stay last, because it takes the CA out of the
    // shared tls setting and a later case would then fail for that reason. The first case gets its
    // 404 because no answer is prepared for "/missing/ping".
    const std::vector<Case> cases = {
        {"error status", relay_url("/missing/"), std::nullopt, MeasureHttpsLatencyError::InvalidResponse,
         "Error response from server 404 Not Found: Some(\"Not Found\")"},
        {"refused connection", url("https://127.0.0.1:1/"), std::nullopt, MeasureHttpsLatencyError::HttpRequest,
         "HTTP request failed"},
        {"proxy the client refuses", relay_url(), "socks5://127.0.0.1:1", MeasureHttpsLatencyError::CreateHttpClient,
         "Creating HTTP client failed"},
        {"untrusted certificate", url(fmt::format("https://127.0.0.1:{}/", relay->https_port())), std::nullopt,
         MeasureHttpsLatencyError::HttpRequest, "HTTP request failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.name == "untrusted certificate") tls.extra_ca_file.reset();
        auto r = probe(c.relay, c.proxy);
        ASSERT_FALSE(r);
        // The kind and the outer message are compared exactly, while the chain with the underlying
        // cause is only printed. A refused connection and an untrusted certificate therefore look
        // alike here: both are HttpRequest.
        EXPECT_TRUE(r.error().is(c.kind)) << r.error().chain_string();
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST_F(HttpsProbe, GoesThroughTheGivenProxyOnly) {
    fixtures::ConnectProxy proxy(ctx.get_executor());
    auto r = probe(relay_url(), fmt::format("http://127.0.0.1:{}", proxy.port()));
    ASSERT_TRUE(r) << r.error().chain_string();
    // One tunnel proves that the probe used the proxy. The count has to be still 1 after the
    // direct probe below, which runs while the environment names the same proxy.
    EXPECT_EQ(proxy.stats().tunnels.load(), 1);

    // Without a proxy setting the environment's proxy is not used either.
    ::setenv("https_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    ::setenv("HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
    // The variables are set for this probe alone and removed before its result is asserted,
    // because a failed assertion leaves the test at once and would otherwise leave them set for
    // later tests.
    auto direct = probe(relay_url());
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ASSERT_TRUE(direct) << direct.error().chain_string();
    EXPECT_EQ(proxy.stats().tunnels.load(), 1);
}

TEST_F(HttpsProbe, UnresolvableHostFailsTheRequest) {
    // Name resolution runs on a virtual clock: its staggered attempts cost no real time.
    support::async::VirtualClock vc;
    taln_dns::DnsResolver virtual_dns(std::make_shared<NoNames>(), vc.clock());
    // Spawned by hand because run_real only lets real time pass: it would never advance the
    // virtual clock that the resolver waits on.
    auto h = support::async::spawn(ctx.get_executor(),
                                   run_https_probe(virtual_dns, url("https://relay.invalid/"), std::nullopt, tls));
    ASSERT_TRUE(vc.run_until(ctx, [&] { return h.is_finished(); }, 30s));
    auto r = std::move(*h.try_join()).value();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(MeasureHttpsLatencyError::HttpRequest));
    EXPECT_EQ(r.error().to_string(), "HTTP request failed");
}

TEST_F(HttpsProbe, RunProbeWaitsItsDelayAndReportsEveryOutcome) {
    auto config = std::make_shared<const taln_relay::RelayConfig>(taln_relay::RelayConfig{relay_url(), {}, {}});
    {
        // Each block has a capture of its own, so the search for "delaying probe" sees the events
        // of one run only. With a zero delay that event must be missing; with 150 ms it must be
        // there.
        support::log::Capture cap("taln::net_report=trace");
        auto r = run_real(ctx, run_probe(Probe::Https, Duration::zero(), config, tls, ProbeContext{std::nullopt, dns}));
        ASSERT_TRUE(r) << r.error().chain_string();
        EXPECT_EQ(r->probe(), Probe::Https);
        EXPECT_FALSE(cap.find("delaying probe"));
        EXPECT_TRUE(cap.find("starting probe"));
        EXPECT_TRUE(cap.find("probe finished"));
    }
    {
        support::log::Capture cap("taln::net_report=trace");
        auto failing = std::make_shared<const taln_relay::RelayConfig>(
            taln_relay::RelayConfig{relay_url("/missing/"), {}, {}});
        const auto start = std::chrono::steady_clock::now();
        auto r = run_real(ctx, run_probe(Probe::Https, 150ms, failing, tls, ProbeContext{std::nullopt, dns}));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_string(),
                  "Failed to run HTTPS probe: Error response from server 404 Not Found: Some(\"Not Found\")");
        EXPECT_TRUE(cap.find("delaying probe"));
        auto finished = cap.find("probe finished");
        ASSERT_TRUE(finished);
        // The finishing event is logged for failures too, with the result's text in its "report"
        // field. A missing field becomes an empty string, which fails the comparison instead of
        // ending the test with an exception.
        EXPECT_NE(finished->field("report").value_or("").find("Err("), std::string::npos);
    }
    // Only HTTPS probes are planned; another kind is a programming error that ends its task as a panic.
    auto h = support::async::spawn(ctx.get_executor(),
                                   run_probe(Probe::QadIpv4, Duration::zero(), config, tls, ProbeContext{std::nullopt, dns}));
    // Uses drive and not run_real, which would throw for a task that did not complete; here the
    // panic is the expected end.
    drive(ctx, h);
    EXPECT_TRUE(h.try_join()->is_panicked());
}

// ---- captive-portal check ----

// A relay server listening on port 80 of a loopback address of its own (the check always asks port 80).
class CaptivePortal : public ::testing::Test {
protected:
    // Tries up to 20 random loopback addresses until port 80 can be bound on one. If the relay's
    // constructor throws, the optional stays empty and the loop goes on. If no attempt succeeds,
    // the tests are skipped and not failed.
    void SetUp() override {
        std::mt19937 rng{std::random_device{}()};
        for (int attempt = 0; attempt < 20 && !relay; ++attempt) {
            // The second number lies in 100 to 199 and the last two in 1 to 250: a remainder of 37
            // gives 127.137. Because the last number stays below 251, TaskOutcomes can use 251 as
            // a neighbour that is never the relay itself.
            address = fmt::format("127.{}.{}.{}", 100 + rng() % 100, rng() % 250 + 1, rng() % 250 + 1);
            try {
                fixtures::RelayServerConfig config;
                config.address = address;
                config.http_port = 80;
                relay.emplace(ctx.get_executor(), std::move(config));
            } catch (const std::exception& e) {
                bind_error = e.what();
            }
        }
        if (!relay) GTEST_SKIP() << "cannot listen on port 80 of loopback (needs root): " << bind_error;
    }

    // Builds the arguments of one check with default TLS settings. An empty list gives an empty
    // relay map, and without a proxy argument none is set.
    CaptivePortalCheck check(std::vector<std::string> relay_urls, std::optional<std::string> proxy = {}) const {
        std::vector<taln_relay::RelayConfig> configs;
        for (const auto& u : relay_urls) configs.push_back(taln_relay::RelayConfig{url(u), {}, {}});
        return CaptivePortalCheck{{}, std::move(proxy), dns, taln_relay::RelayMap(std::move(configs))};
    }

    // Calls the check itself, without the task's starting delay, so an error comes back with its
    // kind. run_task goes through the task, where an error only shows as an empty outcome and a
    // log event.
    support::Expected<bool, support::Error> run_check(const CaptivePortalCheck& c) {
        return run_real(ctx, check_captive_portal(c.dns_resolver, c.relay_map, c.tls_config, c.proxy_url));
    }

    // An empty result means that the check found nothing out, which differs from false, the
    // finding that there is no portal. Tests have to keep the two apart.
    std::optional<bool> run_task(const CaptivePortalCheck& c) {
        ProbeFinished finished = run_real(ctx, captive_portal_task(c));
        const auto* portal = finished.as_captive_portal();
        if (portal == nullptr) throw std::runtime_error("not a captive-portal message");
        return portal->found;
    }

    asio::io_context ctx;
    std::string address;
    std::string bind_error;
    std::optional<RelayServer> relay;
    taln_dns::DnsResolver dns{std::make_shared<NoNames>()};
};

TEST_F(CaptivePortal, AnswersTable) {
    struct Case {
        std::string name;
        std::optional<ProbeAnswer> answer;
        bool portal;
    };
    const std::string valid = "response ts_" + address;
    const std::vector<Case> cases = {
        {"the relay echoes the challenge", std::nullopt, false},
        {"204 without the answer header", ProbeAnswer{.status = 204}, true},
        {"answer for another host", ProbeAnswer{.status = 204, .headers = {{"x-taln-response", "response ts_other"}}},
         true},
        {"answer without its prefix", ProbeAnswer{.status = 204, .headers = {{"x-taln-response", "ts_" + address}}},
         true},
        {"answer in other letter case",
         ProbeAnswer{.status = 204, .headers = {{"x-taln-response", "RESPONSE TS_" + address}}}, true},
        {"200 with a valid answer", ProbeAnswer{.status = 200, .headers = {{"x-taln-response", valid}}}, true},
        {"redirect to a portal page", ProbeAnswer{.status = 302, .headers = {{"location", "http://127.0.0.1:1/"}}},
         true},
        {"header name in another case", ProbeAnswer{.status = 204, .headers = {{"X-Taln-Response", valid}}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay->answer_probe("/generate_204", c.answer);
        const auto before = relay->requests().size();
        // A port in the relay URL is not used: the check goes to port 80 of the host.
        auto r = run_check(check({fmt::format("https://{}:8443/some/path/", address)}));
        ASSERT_TRUE(r) << r.error().chain_string();
        EXPECT_EQ(*r, c.portal);
        const auto requests = relay->requests();
        // The one new request arrived at port 80 with the target "/generate_204", so the relay
        // URL's path is dropped along with its port.
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().target, "/generate_204");
        std::optional<std::string> challenge;
        for (const auto& [name, value] : requests.back().headers) {
            if (name == "x-taln-challenge") challenge = value;
        }
        // The challenge is made from the host alone, without the port. A missing header leaves the
        // optional empty, which fails this comparison.
        EXPECT_EQ(challenge, "ts_" + address);
    }
}

TEST_F(CaptivePortal, EmptyRelayMapIsNoPortalAndSendsNothing) {
    auto r = run_check(check({}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_TRUE(relay->requests().empty());
}

TEST_F(CaptivePortal, GoesThroughTheGivenProxy) {
    fixtures::ConnectProxy proxy(ctx.get_executor());
    auto r = run_check(check({fmt::format("https://{}/", address)}, fmt::format("http://127.0.0.1:{}", proxy.port())));
    ASSERT_TRUE(r) << r.error().chain_string();
    EXPECT_FALSE(*r);
    // The proxy may pass the request on as a forwarded request or through a tunnel. Either will
    // do, but the sum must be exactly one.
    EXPECT_EQ(proxy.stats().forwarded.load() + proxy.stats().tunnels.load(), 1);
}

TEST_F(CaptivePortal, TaskOutcomes) {
    // Another address of the same /24 with nothing on port 80 refuses the connection.
    const std::string refused_host = address.substr(0, address.rfind('.') + 1) +
                                     (address.ends_with(".251") ? "252" : "251");
    struct Case {
        std::string name;
        CaptivePortalCheck check;
        std::optional<bool> outcome;
        std::string event;
    };
    const std::vector<Case> cases = {
        {"no portal", check({fmt::format("http://{}/", address)}), false, "check started after 200ms"},
        {"refused connection", check({fmt::format("http://{}/", refused_host)}), std::nullopt,
         "check_captive_portal failed: "},
        {"proxy the client refuses", check({fmt::format("http://{}/", address)}, "socks5://127.0.0.1:1"),
         std::nullopt, "check_captive_portal error: Creating HTTP client failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::log::Capture cap("taln::net_report=trace");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run_task(c.check), c.outcome);
        // The delay comes before everything else in the task: even the case whose HTTP client
        // cannot be created takes at least this long.
        EXPECT_GE(std::chrono::steady_clock::now() - start, CAPTIVE_PORTAL_DELAY);
        auto event = cap.find(c.event);
        ASSERT_TRUE(event);
        EXPECT_TRUE(event->in_span("captive-portal"));
    }
    // Repeats the refused case without the task to see the error that the task only logs. It
    // counts as a connect failure, which the task reports as "failed", while the refused proxy
    // setting is reported as "error".
    auto refused = run_check(check({fmt::format("http://{}/", refused_host)}));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(CaptivePortalError::HttpRequest));
    EXPECT_TRUE(is_connect_failure(refused.error()));
}

TEST_F(CaptivePortal, NoAnswerWithinTheLimitGivesNoOutcome) {
    // The answer would come only after 5 s. A run that ends within 4 s has therefore given up by
    // its own limit and did not wait for the relay.
    relay->answer_probe("/generate_204", ProbeAnswer{.status = 204, .delay = 5s});
    support::log::Capture cap("taln::net_report=trace");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_task(check({fmt::format("http://{}/", address)})), std::nullopt);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, CAPTIVE_PORTAL_DELAY + CAPTIVE_PORTAL_TIMEOUT);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(cap.find("probe timed out"));
}

// A last report that saw a captive portal and no UDP at all makes the next run full (checking for the
// portal again), though its start event still shows it as incremental.
TEST_F(CaptivePortal, APortalSeenWithoutUdpMakesTheNextRunFull) {
    struct Case {
        const char* name;
        std::optional<ProbeAnswer> answer;
        bool portal;
        std::uint64_t full_runs;
    };
    const Case cases[] = {
        {"a portal answers", ProbeAnswer{.status = 200}, true, 2},
        {"no portal", std::nullopt, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        relay->answer_probe("/generate_204", c.answer);
        // No latency either: the run waits for the generator, captive-portal check included.
        relay->answer_probe("/ping", ProbeAnswer{.status = 500});
        NetReportOptions options;
        options.captive_portal_enabled = true;
        // Each case gets a new client and new counters. A client's first run is full, so the count
        // is 1 after it and reaches 2 only if the second run is full as well.
        auto metrics = std::make_shared<Metrics>();
        Client client(dns, taln_relay::RelayMap({taln_relay::RelayConfig{url(fmt::format("http://{}/", address)), {}, {}}}),
                      options, metrics);
        support::async::CancellationToken token;
        const auto first = run_real(ctx, run_report(client, IfStateDetails{true, false}, false, token));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->captive_portal, std::optional<bool>(c.portal));
        EXPECT_FALSE(first->udp_v4);
        // Marks where the second run's requests begin, so the first run's own portal check is not
        // counted below.
        const auto requests = relay->requests().size();

        // Opened after the first run, so the start event found below is the second run's.
        support::log::Capture cap("taln::net_report=debug");
        const auto second = run_real(ctx, run_report(client, IfStateDetails{true, false}, false, token));
        ASSERT_TRUE(second);
        EXPECT_EQ(metrics->reports_full.load(), c.full_runs);
        auto starting = cap.find("net_report starting");
        ASSERT_TRUE(starting);
        // The same in both cases: the event does not show the change to a full run, so the metrics
        // and the request count have to.
        EXPECT_EQ(starting->field("do_full"), "false");
        // Only a full run checks for a portal.
        std::size_t checks_in_second = 0;
        const auto all = relay->requests();
        for (std::size_t i = requests; i < all.size(); ++i) checks_in_second += all[i].target == "/generate_204" ? 1 : 0;
        EXPECT_EQ(checks_in_second, c.portal ? 1u : 0u);
    }
}

TEST_F(CaptivePortal, TaskIsAddedOnlyForAFullReportWithTheSwitchOn) {
    struct Case {
        bool enabled;
        bool have_last_report;
        bool added;
    };
    for (const Case& c : std::vector<Case>{{true, false, true}, {true, true, false}, {false, false, false}}) {
        support::async::TaskSet<ProbeFinished> tasks;
        // The second flag says that a last report is at hand, which makes the run incremental. The
        // return value and the size of the set must agree on whether a task was added.
        EXPECT_EQ(prepare_captive_portal_task(tasks, ctx.get_executor(), c.enabled, c.have_last_report,
                                              check({fmt::format("http://{}/", address)})),
                  c.added);
        EXPECT_EQ(tasks.size(), c.added ? 1u : 0u);
        if (!c.added) continue;
        // Two results are nested here: run_real checks its own task, and the next line checks that
        // the set had a task to give and that this one completed.
        auto joined = run_real(ctx, tasks.join_next());
        ASSERT_TRUE(joined && joined->is_completed());
        ASSERT_NE(joined->value().as_captive_portal(), nullptr);
        // The field is an optional, so an empty outcome would not equal false: the check must
        // really have reached the relay and found no portal.
        EXPECT_EQ(joined->value().as_captive_portal()->found, false);
    }
}

}  // namespace
}  // namespace taln::net_report

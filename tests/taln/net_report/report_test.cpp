// Probe records, the merge of probe results into a report, and the choice of the preferred relay over
// the recent history (virtual time).
#include "support/async/clock.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/records.hpp"
#include "taln/net_report/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace taln::net_report {
namespace {

using namespace std::chrono_literals;
using taln_base::RelayUrl;
using taln_base::SocketAddr;

// Checks how single probe results become a report and how a relay is then chosen from it. The
// helpers below build probe results from plain text, and the tests fold them into a Report with
// update(), which fills the address fields and the latency maps. The fixture goes one step
// further: it hands the finished report to the history, which sets the preferred relay in the
// report and remembers it as the last one. Later runs in a test therefore depend on earlier ones,
// and on how far the virtual clock was moved between them.
RelayUrl report_url(std::string_view text) { return RelayUrl::from_str(text).value(); }
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// The address family is not checked against the probe kind, which lets the observations table pair
// an IPv4 probe with an IPv6 address.
ProbeReport v4(std::string_view relay, Duration latency, std::string_view a) {
    return ProbeReport::qad_ipv4({report_url(relay), latency, addr(a)});
}
ProbeReport v6(std::string_view relay, Duration latency, std::string_view a) {
    return ProbeReport::qad_ipv6({report_url(relay), latency, addr(a)});
}
ProbeReport https(std::string_view relay, Duration latency) { return ProbeReport::https({report_url(relay), latency}); }

// Counts whole-message matches, not substrings, so the text has to equal the logged message
// exactly.
std::size_t count(const support::log::Capture& cap, std::string_view text) {
    auto events = cap.events();
    return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message == text; });
}

TEST(Records, ProbeKindsTextAndOrder) {
    EXPECT_EQ(to_string(Probe::Https), "Https");
    EXPECT_EQ(to_string(Probe::QadIpv4), "QadIpv4");
    EXPECT_EQ(to_string(Probe::QadIpv6), "QadIpv6");
    // The order HTTPS, IPv4, IPv6 is part of the contract.
    EXPECT_LT(Probe::Https, Probe::QadIpv4);
    EXPECT_LT(Probe::QadIpv4, Probe::QadIpv6);
    EXPECT_EQ(v6("https://a.example/", 1ms, "[::1]:1").probe(), Probe::QadIpv6);
    // qad() is null for an HTTPS result; the observations test relies on this to tell which
    // accessor holds the relay.
    EXPECT_EQ(https("https://a.example/", 1ms).qad(), nullptr);
}

TEST(Records, NewReportIsEmpty) {
    Report r;
    EXPECT_FALSE(r.udp_v4);
    EXPECT_FALSE(r.udp_v6);
    EXPECT_FALSE(r.mapping_varies_by_dest_ipv4 || r.mapping_varies_by_dest_ipv6 || r.preferred_relay ||
                 r.global_v4 || r.global_v6 || r.captive_portal);
    EXPECT_TRUE(r.relay_latency.is_empty());
    // Pins the field order and the spelling of unset values as None, so adding or renaming a field
    // of Report changes this text.
    EXPECT_EQ(r.debug_string(),
              "Report { udp_v4: false, udp_v6: false, mapping_varies_by_dest_ipv4: None, "
              "mapping_varies_by_dest_ipv6: None, preferred_relay: None, relay_latency: RelayLatencies { ipv4: {}, "
              "ipv6: {}, https: {} }, global_v4: None, global_v6: None, captive_portal: None }");
}

TEST(Records, ErrorTexts) {
    // Three kinds of error wrap a plain text cause. to_string() gives only the outermost text,
    // while chain_string() walks the causes inwards and joins them with a colon.
    support::Error failed(ProbesError::ProbeFailure,
                          support::Error(ProbeError::Https, support::Error(MeasureHttpsLatencyError::HttpRequest,
                                                                           support::Error("connection refused"))));
    EXPECT_EQ(failed.to_string(), "Probe failed");
    EXPECT_EQ(failed.chain_string(), "Probe failed: Failed to run HTTPS probe: HTTP request failed: connection refused");
    EXPECT_EQ(support::Error(ProbesError::Timeout).to_string(), "Probe timed out");
    EXPECT_EQ(support::Error(MeasureHttpsLatencyError::InvalidUrl).to_string(), "MeasureHttpsLatencyError::InvalidUrl");
    EXPECT_EQ(support::Error(CaptivePortalError::CreateHttpClient).to_string(), "Creating HTTP client failed");

    struct Case {
        std::uint16_t status;
        std::string message;
    };
    // The reason phrase shows up twice, once after the number and once as an optional. 299 has no
    // registered phrase, so it takes the placeholder and None.
    for (const Case& c : std::vector<Case>{
             {404, "Error response from server 404 Not Found: Some(\"Not Found\")"},
             {503, "Error response from server 503 Service Unavailable: Some(\"Service Unavailable\")"},
             {299, "Error response from server 299 <unknown status code>: None"},
         }) {
        auto e = invalid_response_error(c.status);
        EXPECT_EQ(e.to_string(), c.message);
        EXPECT_TRUE(e.is(MeasureHttpsLatencyError::InvalidResponse));
        EXPECT_EQ(e.source(), nullptr);
    }
}

TEST(Records, DurationDebugForms) {
    struct Case {
        Duration d;
        std::string text;
    };
    // The unit is the largest one that keeps the value at one or more, and the fraction drops its
    // trailing zeros: 1500us becomes 1.5ms, while 1s + 1ns needs all nine digits.
    for (const Case& c : std::vector<Case>{{0ns, "0ns"},
                                           {999ns, "999ns"},
                                           {12345ns, "12.345µs"},
                                           {200ms, "200ms"},
                                           {1500us, "1.5ms"},
                                           {1s, "1s"},
                                           {2500ms, "2.5s"},
                                           {1s + 1ns, "1.000000001s"}}) {
        EXPECT_EQ(debug_duration(c.d), c.text);
    }
}

TEST(RelayLatencies, KeepsTheMinimumPerKindAndWalksHttpsThenV4ThenV6) {
    RelayLatencies l;
    // 20 ms replaces 30 ms, and the later 25 ms must not raise it again.
    l.record_latency(report_url("https://b.example/"), 30ms, Probe::QadIpv4);
    l.record_latency(report_url("https://b.example/"), 20ms, Probe::QadIpv4);
    l.record_latency(report_url("https://b.example/"), 25ms, Probe::QadIpv4);
    l.record_latency(report_url("https://a.example/"), 50ms, Probe::Https);
    l.record_latency(report_url("https://a.example/"), 10ms, Probe::QadIpv6);
    EXPECT_EQ(l.ipv4().at(report_url("https://b.example/")), 20ms);
    // The best latency is taken across the kinds: a.example has 50 ms over HTTPS and 10 ms over
    // IPv6, so 10 ms. A relay with no entry gives no value rather than zero.
    EXPECT_EQ(l.best_latency(report_url("https://a.example/")), 10ms);
    EXPECT_EQ(l.best_latency(report_url("https://c.example/")), std::nullopt);

    std::vector<std::string> walk;
    // The walk goes map by map, so a relay measured by two kinds is visited twice, each time with
    // that map's own latency.
    l.for_each([&](const RelayUrl& u, Duration d) { walk.push_back(fmt::format("{} {}", u, debug_duration(d))); });
    EXPECT_EQ(walk, (std::vector<std::string>{"https://a.example/ 50ms", "https://b.example/ 20ms",
                                              "https://a.example/ 10ms"}));

    RelayLatencies other;
    other.record_latency(report_url("https://b.example/"), 5ms, Probe::QadIpv4);
    other.record_latency(report_url("https://a.example/"), 60ms, Probe::Https);
    // Merging keeps the minimum per kind as well: 5 ms beats the stored 20 ms, but 60 ms does not
    // displace 50 ms.
    l.merge_from(other);
    EXPECT_EQ(l.ipv4().at(report_url("https://b.example/")), 5ms);
    EXPECT_EQ(l.https().at(report_url("https://a.example/")), 50ms);
}

// Observations of one run, folded in order: what the report says afterwards and how often the
// "varies" warning was logged.
TEST(ReportUpdate, ObservationsTable) {
    struct Case {
        std::string name;
        std::vector<ProbeReport> reports;
        bool udp_v4, udp_v6;
        std::optional<std::string> global_v4, global_v6;
        std::optional<bool> varies_v4, varies_v6;
        std::size_t warnings;
    };
    const std::string a = "https://a.example/", b = "https://b.example/";
    // The first address seen stays the global one. In the second row port 6 differs from port 5,
    // which sets "varies" and logs once; the third result matches the first again, yet the flag
    // stays true. An address of the wrong family sets neither the UDP flag nor the global address.
    const std::vector<Case> cases = {
        {"same address from two relays", {v4(a, 1ms, "1.2.3.4:5"), v4(b, 1ms, "1.2.3.4:5")}, true, false,
         "1.2.3.4:5", std::nullopt, false, std::nullopt, 0},
        {"other port, then the first again",
         {v4(a, 1ms, "1.2.3.4:5"), v4(b, 1ms, "1.2.3.4:6"), v4(b, 1ms, "1.2.3.4:5")}, true, false, "1.2.3.4:5",
         std::nullopt, true, std::nullopt, 1},
        {"one observation decides nothing", {v4(a, 1ms, "1.2.3.4:5")}, true, false, "1.2.3.4:5", std::nullopt,
         std::nullopt, std::nullopt, 0},
        {"IPv6 differing only in scope id", {v6(a, 1ms, "[fe80::1%1]:5"), v6(b, 1ms, "[fe80::1%2]:5")}, false, true,
         std::nullopt, "[fe80::1%1]:5", std::nullopt, true, 1},
        {"IPv6 address from the IPv4 probe", {v4(a, 7ms, "[2001:db8::1]:5")}, false, false, std::nullopt,
         std::nullopt, std::nullopt, std::nullopt, 0},
        {"IPv4 address from the IPv6 probe", {v6(a, 7ms, "1.2.3.4:5")}, false, false, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, 0},
        {"HTTPS reports touch only latencies", {https(a, 3ms)}, false, false, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case and before the updates, so the count covers the warnings of this
        // case alone.
        support::log::Capture cap("taln::net_report::report=trace");
        Report r;
        for (const auto& p : c.reports) r.update(p);
        EXPECT_EQ(r.udp_v4, c.udp_v4);
        EXPECT_EQ(r.udp_v6, c.udp_v6);
        EXPECT_EQ(r.global_v4 ? std::optional(r.global_v4->to_string()) : std::nullopt, c.global_v4);
        EXPECT_EQ(r.global_v6 ? std::optional(r.global_v6->to_string()) : std::nullopt, c.global_v6);
        // Compared as optionals, because "not known" after one observation differs from false
        // after two equal ones.
        EXPECT_EQ(r.mapping_varies_by_dest_ipv4, c.varies_v4);
        EXPECT_EQ(r.mapping_varies_by_dest_ipv6, c.varies_v6);
        EXPECT_EQ(count(cap, "IPv4 address detected by QAD varies by destination") +
                      count(cap, "IPv6 address detected by QAD varies by destination"),
                  c.warnings);
        // Every result leaves its latency, whatever its address.
        for (const auto& p : c.reports) {
            const auto& relay = p.qad() ? p.qad()->relay : p.https()->relay;
            EXPECT_TRUE(r.relay_latency.best_latency(relay).has_value());
        }
    }
}

class PreferredRelay : public ::testing::Test {
protected:
    support::async::VirtualClock vc;
    // Has to stay below the clock, since members are initialised in declaration order and this one
    // reads the clock.
    ReportHistory history{vc.now()};

    // Finishes a run made of `reports` at the current virtual time.
    Report finish(const std::vector<ProbeReport>& reports) {
        Report r;
        for (const auto& p : reports) r.update(p);
        // Sets the preferred relay in r itself, so the returned report already carries the choice.
        add_report_history_and_set_preferred_relay(history, r, vc.now());
        return r;
    }
    static std::string preferred(const Report& r) { return r.preferred_relay ? r.preferred_relay->as_str() : "none"; }
};

// The tests compare these with the text the chosen relay gives back, so they must be written in
// exactly that form.
const std::string A = "https://a.example/";
const std::string B = "https://b.example/";
const std::string C = "https://c.example/";

TEST_F(PreferredRelay, HysteresisTable) {
    // The previous run chose A; then A measures `a_ms` this run (not at all for -1) and B's best of five
    // minutes is `b_ms`.
    struct Case {
        int a_ms;
        int b_ms;
        std::string expected;
    };
    // With A at 30 ms, B takes over at 20 ms, which is two thirds of 30, but not at 21 ms. If A
    // was not measured in this run, its earlier choice gives no protection and B wins with 25 ms.
    for (const Case& c : std::vector<Case>{{30, 25, A}, {30, 20, B}, {30, 21, A}, {-1, 25, B}}) {
        SCOPED_TRACE(fmt::format("a={}ms b={}ms", c.a_ms, c.b_ms));
        // A fresh history keeps the choice and latencies of the previous case out of this one.
        history = ReportHistory(vc.now());
        ASSERT_EQ(preferred(finish({https(A, 5ms)})), A);
        vc.jump(301s);  // the 5 ms of A leave the history
        std::vector<ProbeReport> run = {https(B, std::chrono::milliseconds(c.b_ms))};
        if (c.a_ms >= 0) run.push_back(https(A, std::chrono::milliseconds(c.a_ms)));
        EXPECT_EQ(preferred(finish(run)), c.expected);
    }
}

TEST_F(PreferredRelay, ThePreviousRelayCountsWithItsLastMapInTheWalk) {
    // IPv6 comes after HTTPS in the walk: A counts with 30 ms in the first case and 90 ms in the second.
    struct Case {
        Duration a_https, a_v6;
        std::string expected;
    };
    // In the first case A counts with 30 ms, and B's 25 ms is not enough of a gain to switch. In
    // the second A counts with 90 ms, so B wins, although A's smaller value is 30 ms there too.
    for (const Case& c : std::vector<Case>{{90ms, 30ms, A}, {30ms, 90ms, B}}) {
        history = ReportHistory(vc.now());
        ASSERT_EQ(preferred(finish({https(A, 1ms)})), A);
        vc.jump(301s);
        EXPECT_EQ(preferred(finish({https(A, c.a_https), v6(A, c.a_v6, "[2001:db8::1]:1"), https(B, 25ms)})), c.expected);
    }
}

TEST_F(PreferredRelay, FiveMinuteBestAndTiesAndAge) {
    // B was fast 300 s ago (still counts), C was fast 300.000000001 s ago (forgotten).
    finish({https(C, 1ms)});
    // This one nanosecond puts C and B on opposite sides of the age limit after the 300 s jump.
    vc.jump(1ns);
    finish({https(B, 2ms)});
    vc.jump(300s);
    history.last_report.reset();  // a full run: no previous relay
    Report r = finish({https(A, 10ms), https(B, 40ms), https(C, 10ms)});
    // B wins with its old 2 ms, not the 40 ms just measured. Had C's 1 ms still counted, C would
    // have won.
    EXPECT_EQ(preferred(r), B);
    EXPECT_EQ(history.recent.size(), 2u);  // C's old entry is gone, B's and this run's remain

    // Equal best latencies: the first met in the walk wins (HTTPS entries before IPv4 ones).
    history = ReportHistory(vc.now());
    // A is reported first, but the order of the reports does not matter: the HTTPS map is walked
    // before the IPv4 one, so B is met first.
    EXPECT_EQ(preferred(finish({v4(A, 10ms, "1.2.3.4:1"), https(B, 10ms)})), B);
}

TEST_F(PreferredRelay, CarriesOverMappingOnlyFromALastReportAndClearsTheChoiceWhenNothingWasMeasured) {
    // Two relays saw ports 1 and 2, so this run itself finds that the mapping varies.
    Report first = finish({v4(A, 10ms, "1.2.3.4:1"), v4(B, 10ms, "1.2.3.4:2")});
    EXPECT_EQ(first.mapping_varies_by_dest_ipv4, true);
    ASSERT_EQ(preferred(first), A);

    // A single observation cannot decide the mapping, so the true seen here comes from the last
    // report. The IPv6 value was unknown there and stays unknown.
    Report incremental = finish({v4(A, 10ms, "1.2.3.4:1")});
    EXPECT_EQ(incremental.mapping_varies_by_dest_ipv4, true);
    EXPECT_EQ(incremental.mapping_varies_by_dest_ipv6, std::nullopt);

    // Without a last report there is nothing to carry over, and the same single observation leaves
    // the mapping undecided.
    history.last_report.reset();
    Report full = finish({v4(A, 10ms, "1.2.3.4:1")});
    EXPECT_EQ(full.mapping_varies_by_dest_ipv4, std::nullopt);

    // A run without latencies ends with no preferred relay, although the first run chose A.
    Report empty = finish({});
    EXPECT_EQ(empty.preferred_relay, std::nullopt);
    ASSERT_TRUE(history.last_report.has_value());
    // Even an empty report replaces the last one, and it is stored in its final form, equal to
    // what the caller gets.
    EXPECT_EQ(*history.last_report, empty);
}

}  // namespace
}  // namespace taln::net_report

// The engine's rules without I/O: dial sets and their labels, backoff, bootstrap ranking, strikes, the
// online rule and list order, and path lines.
#include "core/engine/dial_rules.hpp"
#include "core/engine/paths.hpp"
#include "core/engine/peer_list.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace tolvane::engine;
using taln_base::EndpointAddr;
using taln_base::IpAddr;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

// Every seed byte is n, so a given n yields the same key in each run and two calls with
// rule_key(1) give equal ids.
taln_base::PublicKey rule_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// A "relay:" prefix selects the URL parser on the rest of the text; anything else must be ip:port,
// with IPv6 in brackets. Both results are dereferenced at once, so the text has to parse.
TransportAddr ta(std::string_view text) {
    if (text.substr(0, 6) == "relay:") return TransportAddr(*taln_base::RelayUrl::from_str(text.substr(6)));
    return TransportAddr(*SocketAddr::parse(text));
}

// The order of the texts does not matter: addrs() gives them back in its own order, relays before
// IP addresses in the cases below.
EndpointAddr addr_of(std::initializer_list<std::string_view> texts) {
    EndpointAddr a(rule_key(1));
    for (auto t : texts) a.insert(ta(t));
    return a;
}

std::vector<std::string> texts_of(const EndpointAddr& a) {
    std::vector<std::string> out;
    for (const auto& t : a.addrs()) out.push_back(t.to_string());
    return out;
}

TEST(DialRules, TrimmedSetsAndTheirLabels) {
    struct Case {
        std::vector<std::string_view> in;
        std::vector<std::string> trimmed;
        std::string label_of_trimmed;
    };
    // Relays, private and link-local addresses stay, while public ones go: the first row loses
    // both of its addresses and gets the id-only label. In a label a relay keeps its "relay:"
    // prefix, but an IP address loses "ip:".
    const Case cases[] = {
        {{"203.0.113.9:4000", "198.51.100.1:1"}, {}, "id-only (address lookup required)"},
        {{"10.0.0.5:7000", "relay:https://r.example/", "203.0.113.9:4000"},
         {"relay:https://r.example/", "ip:10.0.0.5:7000"},
         "relay:https://r.example/, 10.0.0.5:7000"},
        {{"[fe80::1%3]:4433", "[2001:db8::1]:1"}, {"ip:[fe80::1%3]:4433"}, "[fe80::1%3]:4433"},
    };
    for (const auto& c : cases) {
        EndpointAddr in(rule_key(1));
        for (auto t : c.in) in.insert(ta(t));
        auto trimmed = relay_and_local_addr(in);
        EXPECT_EQ(texts_of(trimmed), c.trimmed);
        EXPECT_EQ(endpoint_addr_label(trimmed), c.label_of_trimmed);
        EXPECT_EQ(trimmed.id(), in.id());
    }
    // A custom address is kept but never labelled.
    EndpointAddr custom(rule_key(1));
    custom.insert(TransportAddr(*taln_base::CustomAddr::from_str("1_00ff")));
    EXPECT_EQ(relay_and_local_addr(custom).addrs().size(), 1u);
    EXPECT_EQ(endpoint_addr_label(custom), "id-only (address lookup required)");
    // An id is cut to its first 16 characters; the ten-character one below comes back whole.
    EXPECT_EQ(short_endpoint_id(std::string(64, 'a')), std::string(16, 'a'));
    EXPECT_EQ(short_endpoint_id("0123456789"), "0123456789");
}

TEST(DialRules, BackoffDoublesToTenMinutesAndCountsDown) {
    DialBackoff b;
    // The same b goes through every call, so each failure builds on the one before. After 480 s
    // the next doubling would give 960 s, and the 600 s limit takes over.
    const std::uint64_t secs[] = {30, 60, 120, 240, 480, 600, 600, 600};
    for (std::uint64_t expected : secs) {
        EXPECT_EQ(advance_backoff(b, 1'000'000) / 1000, expected);
        // The division by 1000 above would hide a stray part of a second; this check is exact to
        // the millisecond.
        EXPECT_EQ(b.retry_at_ms, 1'000'000 + expected * 1000);
    }
    EXPECT_EQ(b.failures, 8u);
    // At its maximum the failure count stays put, since wrapping to 0 would bring back the 30 s
    // delay. The retry time is held at UINT64_MAX too: 600,000 ms added to a clock 5 ms short of
    // it would wrap to a moment long past.
    b.failures = 4'294'967'295u;
    EXPECT_EQ(advance_backoff(b, UINT64_MAX - 5), 600'000u);
    EXPECT_EQ(b.failures, 4'294'967'295u);
    EXPECT_EQ(b.retry_at_ms, UINT64_MAX);

    DialBackoff first{30'000, 1};
    // Seconds are rounded up, so 29,999 ms shows as 30 and the 999 ms of the next line as 1. At
    // the deadline itself there is no value rather than 0.
    EXPECT_EQ(backoff_remaining_secs(first, 1), 30u);       // 29,999 ms left
    EXPECT_EQ(backoff_remaining_secs(first, 29'001), 1u);
    EXPECT_EQ(backoff_remaining_secs(first, 30'000), std::nullopt);
}

TEST(DialRules, BootstrapRankAndAddress) {
    auto ip = [](std::string_view t) { return *IpAddr::parse(t); };
    struct Case {
        std::string_view candidate;
        std::vector<std::string_view> own;
        RankKey rank;
    };
    const Case cases[] = {
        {"::ffff:192.168.1.20", {"192.168.1.7"}, {0, 1}},
        {"fe80::1", {"fe80::2"}, {0, 3}},
        {"192.168.1.20", {"::ffff:192.168.1.7"}, {0, 1}},
        {"::ffff:192.168.1.20", {"2001:db8::1"}, {1, 1}},
        {"127.0.0.1", {}, {1, 2}},
        {"169.254.3.4", {"10.0.0.1"}, {1, 3}},
        {"::1", {"2001:db8::1"}, {1, 2}},
    };
    for (const auto& c : cases) {
        std::vector<IpAddr> own;
        for (auto o : c.own) own.push_back(ip(o));
        EXPECT_EQ(bootstrap_rank(ip(c.candidate), own), c.rank) << c.candidate;
    }

    std::vector<IpAddr> own = {ip("192.168.1.7"), ip("2001:db8::1")};
    auto stored = addr_of({"192.168.1.20:7000", "192.168.1.20:5000", "10.0.0.5:9000", "203.0.113.9:4000",
                           "relay:https://r1.example/", "relay:https://r2.example/", "relay:https://r3.example/"});
    EXPECT_EQ(texts_of(bootstrap_addr_from(stored, own)),
              (std::vector<std::string>{"relay:https://r1.example/", "relay:https://r2.example/",
                                        "ip:10.0.0.5:9000", "ip:192.168.1.20:5000"}));
    // Without own addresses the kind decides: ordinary, then loopback, then link-local.
    auto kinds = addr_of({"169.254.1.1:1", "127.0.0.1:2", "10.9.9.9:3"});
    EXPECT_EQ(texts_of(bootstrap_addr_from(kinds, {})), (std::vector<std::string>{"ip:10.9.9.9:3", "ip:127.0.0.1:2"}));
    // Ranked first in the own subnet even when it sorts later.
    auto subnet = addr_of({"10.0.0.5:1", "10.0.0.6:1", "192.168.1.30:1"});
    auto chosen = bootstrap_addr_from(subnet, own);
    EXPECT_EQ(texts_of(chosen), (std::vector<std::string>{"ip:10.0.0.5:1", "ip:192.168.1.30:1"}));
    EXPECT_TRUE(bootstrap_addr_from(EndpointAddr(rule_key(1)), own).addrs().empty());
}

TEST(DialRules, RelayOnlyObservationStrikesAndPauses) {
    // The pause doubles with each strike from 10 minutes; the fourth would be 80 minutes and is
    // cut to 60. The largest count checks that the doubling does not overflow.
    EXPECT_EQ(strike_pause_ms(1), 600'000u);
    EXPECT_EQ(strike_pause_ms(2), 1'200'000u);
    EXPECT_EQ(strike_pause_ms(3), 2'400'000u);
    EXPECT_EQ(strike_pause_ms(4), 3'600'000u);
    EXPECT_EQ(strike_pause_ms(5), 3'600'000u);
    EXPECT_EQ(strike_pause_ms(4'294'967'295u), 3'600'000u);
    // Exactly 120 s without use is not yet idle; one millisecond more is.
    EXPECT_FALSE(is_idle(0, 120'000));
    EXPECT_TRUE(is_idle(0, 120'001));
    // A plain unsigned 100 - 500 would wrap to a huge age and make the connection look idle.
    EXPECT_FALSE(is_idle(500, 100));  // activity ahead of now

    // Passes every 15 s over a relay-only connection last used at t=0.
    PunchGate g;
    const std::uint64_t t0 = 1'000'000;
    EXPECT_FALSE(observe_gate(g, false, true, t0, t0));  // observation begins
    EXPECT_EQ(g.relay_only_since_ms, t0);
    EXPECT_FALSE(observe_gate(g, false, true, t0, t0 + 15'000));
    // Both spans have reached 30 s here: relay-only since t0 and unused since t0. True tells the
    // caller that a strike was given.
    EXPECT_TRUE(observe_gate(g, false, true, t0, t0 + 30'000));  // the third pass
    // The strike sets the pause to strike_pause_ms(1) from now and puts the start of observation
    // back to 0, so watching has to begin afresh after the pause.
    EXPECT_EQ(g, (PunchGate{1, t0 + 30'000 + 600'000, 0}));
    // While paused nothing changes; a used connection never gets a strike.
    EXPECT_FALSE(observe_gate(g, false, true, t0, t0 + 60'000));
    EXPECT_EQ(g.strikes, 1u);
    PunchGate busy;
    // Forty passes, each 3 s after the last use: the relay-only time goes far beyond 30 s, but the
    // unused time does not.
    for (std::uint64_t t = t0; t < t0 + 600'000; t += 15'000) EXPECT_FALSE(observe_gate(busy, false, true, t - 3'000, t));
    // A direct path clears everything; a custom-only connection changes nothing.
    PunchGate three{3, t0, t0};
    EXPECT_FALSE(observe_gate(three, true, true, 0, t0 + 1));
    // The strikes go as well as the pause, so a later strike counts as the first again.
    EXPECT_EQ(three, PunchGate{});
    PunchGate custom{2, 0, 5};
    EXPECT_FALSE(observe_gate(custom, false, false, 0, t0));
    EXPECT_EQ(custom, (PunchGate{2, 0, 5}));
}

tolvane::store::PeerRow row(std::string id, std::string source, std::uint64_t last_seen, bool online,
                            std::uint64_t last_active = 0) {
    tolvane::store::PeerRow r;
    r.endpoint_id = std::move(id);
    r.source = std::move(source);
    r.last_seen = last_seen;
    r.online = online;
    r.last_active = last_active;
    return r;
}

TEST(PeerList, OnlineRuleAndOrder) {
    const std::uint64_t now = 1'000'000;
    struct Case {
        tolvane::store::PeerRow r;
        bool connected;
        bool online;
    };
    // An mdns peer is online if seen less than 60 s ago or if its row says online. A proxy peer
    // needs both, or else a live connection; a last_seen ahead of now counts as recent. A manual
    // peer is online even with last_seen 0, and the source is compared with case.
    const Case cases[] = {
        {row("a", "mdns", now - 59'999, false), false, true},
        {row("a", "mdns", now - 60'000, false), false, false},
        {row("a", "mdns", now - 600'000, true), false, true},
        {row("a", "proxy", now - 60'000, true), false, false},
        {row("a", "proxy", now - 60'000, true), true, true},
        {row("a", "proxy", now + 5, true), false, true},
        {row("a", "proxy", now - 1, false), false, false},
        {row("a", "manual", 0, false), false, true},
        {row("a", "Manual", 0, false), false, false},
    };
    for (const auto& c : cases) {
        std::set<std::string> connected;
        if (c.connected) connected.insert("a");
        EXPECT_EQ(peer_online(c.r, connected, now), c.online) << c.r.source << " " << c.r.last_seen;
    }
    std::vector<PeerView> peers = {
        peer_view(row("c", "proxy", 5, true, 1), false),
        peer_view(row("b", "proxy", 5, true, 1), false),
        peer_view(row("d", "proxy", 9, true, 1), true),
        peer_view(row("e", "proxy", 1, true, 7), true),
        peer_view(row("ab", "proxy", 5, true, 1), false),
    };
    sort_peers(peers);
    std::vector<std::string> order;
    for (const auto& p : peers) order.push_back(p.endpoint_id);
    // "e" comes before "d" though it was seen earlier, because last_active outweighs last_seen.
    // The last three are equal in both times and fall back to id order.
    EXPECT_EQ(order, (std::vector<std::string>{"e", "d", "ab", "b", "c"}));
    EXPECT_EQ(support::json::to_compact_string(tolvane::control::peer_view_to_json(peers[0])),
              R"({"endpointId":"e","firstSeen":0,"lastActive":7,"lastSeen":1,"online":true,"source":"proxy"})");
}

TEST(Paths, LinesAndRecords) {
    // The round trip of 1,999.9 ms must come out as 1999, cut and not rounded. The four differing
    // counters are bytes sent, bytes received, datagrams sent and datagrams received, so a swapped
    // pair would show.
    PathRecord relay{"relay:https://r.example/", true, true, "relay:https://r.example/",
                     std::chrono::nanoseconds(1'999'900'000), 10, 20, 1, 2};
    PathRecord direct{"ip:[2001:db8::1]:7", false, false, "unknown", std::chrono::milliseconds(3), 0, 0, 0, 0};
    EXPECT_EQ(path_line(relay), "relay:https://r.example/ [relay] [selected] local=relay:https://r.example/ rtt=1999ms tx=10B rx=20B");
    EXPECT_EQ(path_line(direct), "ip:[2001:db8::1]:7 [ip] local=unknown rtt=3ms tx=0B rx=0B");
    // An empty list still gives a readable word in text, whereas the JSON form below gives an
    // empty array.
    EXPECT_EQ(summarize_path_records({}), "none");
    std::vector<PathRecord> both = {relay, direct};
    EXPECT_EQ(summarize_path_records(both), path_line(relay) + "; " + path_line(direct));
    EXPECT_EQ(support::json::to_compact_string(path_records_json({})), "[]");
    std::vector<PathRecord> one = {relay};
    EXPECT_EQ(support::json::to_compact_string(path_records_json(one)),
              R"([{"local":"relay:https://r.example/","relay":true,"remote":"relay:https://r.example/","rttMs":1999,)"
              R"("rxBytes":20,"rxDatagrams":2,"selected":true,"txBytes":10,"txDatagrams":1}])");
}

}  // namespace

// The multicast DNS core in virtual time: cores joined by an in-memory multicast link.
#include "taln_mdns/engine_core.hpp"

#include "support/dns/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace taln_mdns {
namespace {

using namespace std::chrono_literals;
namespace dns = support::dns;

IpAddr engine_ip(std::string_view text) { return *IpAddr::parse(text); }

// Every datagram a core sends reaches every core on the link (itself included, as multicast loopback
// does), unless its sender is cut off.
struct Link {
    Instant now = Instant{} + 1h;
    std::vector<MdnsCore*> cores;
    std::vector<bool> cut;
    std::map<std::size_t, std::vector<std::pair<std::string, PeerReport>>> heard;  // by core index
    std::size_t datagrams = 0;

    void add(MdnsCore& c) {
        cores.push_back(&c);
        cut.push_back(false);
    }

    void deliver() {
        bool more = true;
        while (more) {
            more = false;
            for (std::size_t i = 0; i < cores.size(); ++i) {
                while (auto t = cores[i]->poll_transmit()) {
                    more = true;
                    ++datagrams;
                    if (cut[i]) continue;
                    for (auto* c : cores) c->handle_datagram(*t, kMdnsPort, now);
                }
            }
        }
        for (std::size_t i = 0; i < cores.size(); ++i) {
            while (auto e = cores[i]->poll_event()) heard[i].push_back(std::move(*e));
        }
    }

    // Runs every core until `until`, one deadline at a time.
    void run_for(Duration d) {
        const Instant end = now + d;
        for (;;) {
            for (auto* c : cores) {
                if (auto t = c->poll_timeout(); t && *t <= now) c->handle_timeout(now);
            }
            deliver();
            std::optional<Instant> next;
            for (auto* c : cores) {
                if (auto t = c->poll_timeout(); t && (!next || *t < *next)) next = *t;
            }
            if (!next || *next > end) break;
            now = std::max(now, *next);
        }
        now = end;
    }

    std::optional<PeerReport> last_report(std::size_t listener, std::string_view peer) const {
        auto it = heard.find(listener);
        if (it == heard.end()) return std::nullopt;
        for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) {
            if (r->first == peer) return r->second;
        }
        return std::nullopt;
    }
    std::size_t reports(std::size_t listener, std::string_view peer) const {
        auto it = heard.find(listener);
        if (it == heard.end()) return 0;
        return std::count_if(it->second.begin(), it->second.end(), [&](const auto& e) { return e.first == peer; });
    }
};

const std::string kPeerA(52, 'a');
const std::string kPeerB(52, 'b');

MdnsCore make_core(const std::string& peer, Instant now, Duration cadence = 700ms) {
    auto c = MdnsCore::create(CoreConfig{"talnv1", peer, cadence, 2.5}, now);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
}

struct TwoPeers : ::testing::Test {
    Link link;
    MdnsCore a = make_core(kPeerA, link.now);
    MdnsCore b = make_core(kPeerB, link.now);
    void SetUp() override {
        link.add(a);
        link.add(b);
    }
};

TEST_F(TwoPeers, APeerHearsTheAddressesPortByPortAndTheAttributes) {
    std::vector<IpAddr> v4{engine_ip("192.0.2.7"), engine_ip("192.0.2.8")};
    std::vector<IpAddr> v6{engine_ip("fe80::1")};
    a.add_addrs(7000, v4, link.now);
    a.add_addrs(7001, v6, link.now);
    ASSERT_TRUE(a.set_txt_attr("relay", "https://relay.test/", link.now));
    ASSERT_TRUE(a.set_txt_attr("flag", std::nullopt, link.now));
    link.run_for(3s);

    auto r = link.last_report(1, kPeerA);
    ASSERT_TRUE(r);
    using P = std::pair<IpAddr, std::uint16_t>;
    EXPECT_EQ(r->addrs, (std::vector<P>{{engine_ip("192.0.2.7"), 7000}, {engine_ip("192.0.2.8"), 7000}, {engine_ip("fe80::1"), 7001}}));
    EXPECT_EQ(r->txt, (TxtAttrs{{"flag", std::nullopt}, {"relay", "https://relay.test/"}}));
    // Its own announcement comes back to it as well; B announces nothing (no address).
    EXPECT_TRUE(link.last_report(0, kPeerA));
    EXPECT_FALSE(link.last_report(0, kPeerB));
    // Repeated queries and answers refresh the peer without reporting it again.
    EXPECT_EQ(link.reports(1, kPeerA), 1u);
}

TEST_F(TwoPeers, ChangesReachPeersAndRemovedRecordsSayGoodbye) {
    std::vector<IpAddr> first{engine_ip("192.0.2.7")};
    std::vector<IpAddr> second{engine_ip("192.0.2.9")};
    a.add_addrs(7000, first, link.now);
    a.add_addrs(7001, first, link.now);
    link.run_for(2s);
    // One burst of commands: forget everything, then one port with another address.
    a.remove_all_addrs(link.now);
    a.add_addrs(7002, second, link.now);
    link.run_for(200ms);  // well before any record would expire
    auto r = link.last_report(1, kPeerA);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, (std::vector<std::pair<IpAddr, std::uint16_t>>{{engine_ip("192.0.2.9"), 7002}}));

    // A attribute withdrawn disappears too.
    ASSERT_TRUE(a.set_txt_attr("user-data", "x", link.now));
    link.run_for(200ms);
    EXPECT_EQ(link.last_report(1, kPeerA)->txt.count("user-data"), 1u);
    a.remove_txt_attr("user-data", link.now);
    link.run_for(200ms);
    EXPECT_EQ(link.last_report(1, kPeerA)->txt.count("user-data"), 0u);
}

TEST_F(TwoPeers, AStoppedPeerIsReportedGoneAtOnceAndASilentOneAfterItsTtl) {
    std::vector<IpAddr> addrs{engine_ip("192.0.2.7")};
    a.add_addrs(7000, addrs, link.now);
    b.add_addrs(7000, addrs, link.now);
    link.run_for(2s);
    ASSERT_FALSE(link.last_report(1, kPeerA)->addrs.empty());
    ASSERT_FALSE(link.last_report(0, kPeerB)->addrs.empty());

    a.shutdown();
    link.run_for(10ms);
    EXPECT_TRUE(link.last_report(1, kPeerA)->addrs.empty());
    EXPECT_FALSE(a.poll_timeout());

    // B goes silent (it left the network without a goodbye); a third core watches it expire.
    MdnsCore c = make_core(std::string(52, 'c'), link.now);
    link.add(c);
    link.run_for(2s);
    ASSERT_FALSE(link.last_report(2, kPeerB)->addrs.empty());
    // B was last heard at most one cadence (700 ms) before it went silent; its records last 2 s.
    link.cut[1] = true;
    link.run_for(1s);
    EXPECT_FALSE(link.last_report(2, kPeerB)->addrs.empty());
    link.run_for(b.ttl_secs() * 1s - 1s + 1ms);
    EXPECT_TRUE(link.last_report(2, kPeerB)->addrs.empty());
}

TEST_F(TwoPeers, WithoutAddressesNothingIsAnnouncedOrAnswered) {
    ASSERT_TRUE(a.set_txt_attr("relay", "https://relay.test/", link.now));
    link.run_for(3s);
    EXPECT_FALSE(link.last_report(1, kPeerA));
    // Only queries went out: A's and B's, once per cadence.
    EXPECT_LE(link.datagrams, 2u * (3000 / 700 + 1));
}

TEST(MdnsCore, TxtAttributesAreCheckedForLength) {
    struct Case {
        std::string key;
        std::optional<std::string> value;
        std::optional<TxtAttrError> error;
    };
    const Case cases[] = {
        {"", "x", TxtAttrError::EmptyKey},
        {"relay", std::string(249, 'r'), std::nullopt},  // 5 + 1 + 249 = 255
        {"relay", std::string(250, 'r'), TxtAttrError::TooLong},
        {std::string(255, 'k'), std::nullopt, std::nullopt},
        {std::string(256, 'k'), std::nullopt, TxtAttrError::TooLong},
    };
    auto core = make_core(kPeerA, Instant{});
    for (const auto& c : cases) {
        auto r = core.set_txt_attr(c.key, c.value, Instant{});
        if (c.error) {
            ASSERT_FALSE(r) << c.key.size();
            EXPECT_EQ(r.error(), *c.error);
        } else {
            EXPECT_TRUE(r) << c.key.size();
        }
    }
    EXPECT_EQ(to_string(TxtAttrError::TooLong), "TooLong");
    EXPECT_EQ(to_string(TxtAttrError::EmptyKey), "EmptyKey");
}

TEST(MdnsCore, NamesThatCannotFormAreRefusedAndTheTtlFollowsTheCadence) {
    EXPECT_FALSE(MdnsCore::create(CoreConfig{"talnv1", std::string(64, 'a'), 700ms, 2.5}, Instant{}));
    EXPECT_FALSE(MdnsCore::create(CoreConfig{std::string(63, 's'), kPeerA, 700ms, 2.5}, Instant{}));
    EXPECT_FALSE(MdnsCore::create(CoreConfig{"talnv1", "", 700ms, 2.5}, Instant{}));
    EXPECT_EQ(make_core(kPeerA, Instant{}, 700ms).ttl_secs(), 2u);  // 1.75 s rounded up
    EXPECT_EQ(make_core(kPeerA, Instant{}, 0ms).ttl_secs(), 1u);
    EXPECT_EQ(make_core(kPeerA, Instant{}, 4s).ttl_secs(), 10u);
}

// Builds a response as some responder on the link would.
struct Forge {
    dns::Message m;
    Forge() {
        m.header.response = true;
        m.header.authoritative = true;
    }
    static dns::Name name(std::initializer_list<std::string_view> labels) { return *dns::Name::from_labels(labels); }
    Forge& srv(std::string_view peer, std::uint16_t port, std::string_view host, std::uint32_t ttl = 120) {
        dns::Record r;
        r.name = name({peer, "_talnv1", "_udp", "local"});
        r.ttl = ttl;
        r.data = dns::rdata::Srv{0, 0, port, name({host, "local"})};
        m.answers.push_back(r);
        return *this;
    }
    Forge& a(std::string_view host, std::array<std::uint8_t, 4> addr, std::uint32_t ttl = 120) {
        dns::Record r;
        r.name = name({host, "local"});
        r.ttl = ttl;
        r.data = dns::rdata::A{addr};
        m.answers.push_back(r);
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return *dns::encode(m); }
};

TEST(MdnsCore, HostileInputIsBounded) {
    Instant now = Instant{} + 1h;
    auto core = make_core(kPeerA, now);

    // Garbage, a response from another port, and a query are no reports.
    std::vector<std::uint8_t> junk{1, 2, 3, 4, 5};
    core.handle_datagram(junk, kMdnsPort, now);
    core.handle_datagram(Forge().srv("x", 1, "hx").a("hx", {10, 0, 0, 1}).bytes(), 5354, now);
    EXPECT_FALSE(core.poll_event());

    // One peer with many ports and many addresses per host.
    Forge many;
    for (std::uint16_t p = 1; p <= 40; ++p) many.srv("big", p, "hbig");
    for (std::uint8_t i = 1; i <= 100; ++i) many.a("hbig", {10, 0, 0, i});
    core.handle_datagram(many.bytes(), kMdnsPort, now);
    auto e = core.poll_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->second.addrs.size(), kMaxPortsPerPeer * kMaxAddrsPerHost);

    // The peer table is bounded; the least recently heard peer makes room and is reported gone.
    for (std::size_t i = 0; i < kMaxPeers + 5; ++i) {
        now += 1ms;
        std::string peer = "p" + std::to_string(i);
        core.handle_datagram(Forge().srv(peer, 1, "h" + peer).a("h" + peer, {10, 1, 0, 1}).bytes(), kMdnsPort, now);
    }
    EXPECT_EQ(core.peer_count(), kMaxPeers);
    std::vector<std::string> gone;
    while (auto ev = core.poll_event()) {
        if (ev->second.addrs.empty()) gone.push_back(ev->first);
    }
    EXPECT_EQ(gone, (std::vector<std::string>{"big", "p0", "p1", "p2", "p3", "p4"}));
}

TEST(MdnsCore, AGoodbyeForOneAddressRemovesOnlyThatAddress) {
    Instant now = Instant{} + 1h;
    auto core = make_core(kPeerA, now);
    core.handle_datagram(Forge().srv("x", 7, "hx").a("hx", {10, 0, 0, 1}).a("hx", {10, 0, 0, 2}).bytes(), kMdnsPort,
                         now);
    ASSERT_EQ(core.poll_event()->second.addrs.size(), 2u);
    core.handle_datagram(Forge().a("hx", {10, 0, 0, 1}, 0).bytes(), kMdnsPort, now);
    auto e = core.poll_event();
    ASSERT_TRUE(e);
    using P = std::pair<IpAddr, std::uint16_t>;
    EXPECT_EQ(e->second.addrs, (std::vector<P>{{engine_ip("10.0.0.2"), 7}}));
}

}  // namespace
}  // namespace taln_mdns

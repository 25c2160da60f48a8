// The multicast DNS core in virtual time: cores joined by an in-memory link, and queries and responses
// forged as other hosts on the link would send them.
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
using Pair = std::pair<IpAddr, std::uint16_t>;

const std::string kPeerA(52, 'a');
const std::string kPeerB(52, 'b');
const Instant kStart = Instant{} + 1h;

// The link's own interface (index 1, 10.0.0.0/24) as a core at 10.0.0.<n> sees it.
Interface link_iface(int n) { return Interface{1, false, {{engine_ip("10.0.0." + std::to_string(n)), 24}}}; }

MdnsCore make_core(const std::string& peer, Instant now, Duration cadence = 700ms, std::uint64_t seed = 1) {
    auto c = MdnsCore::create(CoreConfig{"talnv1", peer, cadence, 2.5, seed}, now);
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
}

dns::Message decode(const Transmit& t) {
    auto m = dns::decode(t.bytes);
    EXPECT_TRUE(m);
    return m ? *m : dns::Message{};
}

// Every multicast datagram a core sends reaches every core on the link (itself included, as multicast
// loopback does) unless its sender is cut off; a unicast one reaches the core with that address.
struct Link {
    struct Node {
        MdnsCore* core;
        IpAddr ip;
    };
    struct Sent {
        std::size_t from;
        Instant at;
        Transmit t;
    };
    Instant now = kStart;
    std::vector<Node> nodes;
    std::vector<bool> cut;
    std::map<std::size_t, std::vector<std::pair<std::string, PeerReport>>> heard;  // by core index
    std::vector<Sent> wire;

    std::size_t add(MdnsCore& c, int host) {
        c.set_interfaces({link_iface(host)}, now);
        nodes.push_back({&c, engine_ip("10.0.0." + std::to_string(host))});
        cut.push_back(false);
        return nodes.size() - 1;
    }

    void deliver() {
        bool more = true;
        while (more) {
            more = false;
            for (std::size_t i = 0; i < nodes.size(); ++i) {
                while (auto t = nodes[i].core->poll_transmit()) {
                    more = true;
                    wire.push_back({i, now, *t});
                    if (cut[i]) continue;
                    for (auto& n : nodes) {
                        if (t->unicast && t->unicast->first != n.ip) continue;
                        n.core->handle_datagram(t->bytes, Arrival{1, nodes[i].ip, kMdnsPort, !t->unicast}, now);
                    }
                }
            }
        }
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            while (auto e = nodes[i].core->poll_event()) heard[i].push_back(std::move(*e));
        }
    }

    // Runs every core for `d`, one deadline at a time.
    void run_for(Duration d) {
        const Instant end = now + d;
        for (;;) {
            for (auto& n : nodes) {
                if (auto t = n.core->poll_timeout(); t && *t <= now) n.core->handle_timeout(now);
            }
            deliver();
            std::optional<Instant> next;
            for (auto& n : nodes) {
                if (auto t = n.core->poll_timeout(); t && (!next || *t < *next)) next = *t;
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
    // Multicast datagrams of core `from` sent since `since`: (queries, responses).
    std::pair<int, int> multicast_from(std::size_t from, Instant since = Instant{}) const {
        int q = 0, r = 0;
        for (const auto& s : wire) {
            if (s.from != from || s.t.unicast || s.at < since) continue;
            (decode(s.t).header.response ? r : q) += 1;
        }
        return {q, r};
    }
};

struct TwoPeers : ::testing::Test {
    Link link;
    MdnsCore a = make_core(kPeerA, link.now, 700ms, 1);
    MdnsCore b = make_core(kPeerB, link.now, 700ms, 2);
    void SetUp() override {
        link.add(a, 1);
        link.add(b, 2);
    }
};

TEST_F(TwoPeers, APeerHearsTheAddressesPortByPortAndTheAttributes) {
    std::vector<IpAddr> v4{engine_ip("10.0.0.1"), engine_ip("10.0.0.11")};
    a.add_addrs(7000, v4, link.now);
    a.add_addrs(7001, std::vector<IpAddr>{engine_ip("10.0.0.1")}, link.now);
    ASSERT_TRUE(a.set_txt_attr("relay", "https://relay.test/", link.now));
    ASSERT_TRUE(a.set_txt_attr("flag", std::nullopt, link.now));
    link.run_for(3s);

    auto r = link.last_report(1, kPeerA);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, (std::vector<Pair>{{engine_ip("10.0.0.1"), 7000},
                                           {engine_ip("10.0.0.1"), 7001},
                                           {engine_ip("10.0.0.11"), 7000}}));
    EXPECT_EQ(r->txt, (TxtAttrs{{"flag", std::nullopt}, {"relay", "https://relay.test/"}}));
    // Its own announcement comes back to it as well; B announces nothing (no address).
    EXPECT_TRUE(link.last_report(0, kPeerA));
    EXPECT_FALSE(link.last_report(0, kPeerB));
    // Repeated queries and answers refresh the peer without reporting it again.
    EXPECT_EQ(link.reports(1, kPeerA), 1u);
}

TEST_F(TwoPeers, ANewcomerIsListedWithinASecondBothWays) {
    a.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.1")}, link.now);
    link.run_for(10s);
    // B arrives long after A's announcements: A hears B's announcement, B hears A's answer to its query.
    b.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.2")}, link.now);
    link.run_for(1s);
    EXPECT_TRUE(link.last_report(0, kPeerB));
    EXPECT_TRUE(link.last_report(1, kPeerA));
}

TEST_F(TwoPeers, ChangesReachPeersAndRemovedRecordsSayGoodbye) {
    std::vector<IpAddr> first{engine_ip("10.0.0.1")};
    std::vector<IpAddr> second{engine_ip("10.0.0.21")};
    a.add_addrs(7000, first, link.now);
    a.add_addrs(7001, first, link.now);
    link.run_for(2s);
    // One burst of commands: forget everything, then one port with another address.
    a.remove_all_addrs(link.now);
    a.add_addrs(7002, second, link.now);
    link.run_for(200ms);  // well before any record would expire
    auto r = link.last_report(1, kPeerA);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->addrs, (std::vector<Pair>{{engine_ip("10.0.0.21"), 7002}}));

    // An attribute withdrawn disappears too, also within a second of the last announcement.
    ASSERT_TRUE(a.set_txt_attr("user-data", "x", link.now));
    link.run_for(200ms);
    EXPECT_EQ(link.last_report(1, kPeerA)->txt.count("user-data"), 1u);
    a.remove_txt_attr("user-data", link.now);
    link.run_for(200ms);
    EXPECT_EQ(link.last_report(1, kPeerA)->txt.count("user-data"), 0u);
}

TEST_F(TwoPeers, AStoppedPeerIsReportedGoneAtOnceAndASilentOneAfterItsTtl) {
    a.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.1")}, link.now);
    b.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.2")}, link.now);
    link.run_for(2s);
    ASSERT_FALSE(link.last_report(1, kPeerA)->addrs.empty());
    ASSERT_FALSE(link.last_report(0, kPeerB)->addrs.empty());

    a.shutdown();
    link.run_for(10ms);
    EXPECT_TRUE(link.last_report(1, kPeerA)->addrs.empty());
    EXPECT_FALSE(a.poll_timeout());

    // B goes silent (it left the network without a goodbye); a third core watches it expire.
    MdnsCore c = make_core(std::string(52, 'c'), link.now, 700ms, 3);
    link.add(c, 3);
    link.run_for(2s);
    ASSERT_FALSE(link.last_report(2, kPeerB)->addrs.empty());
    link.cut[1] = true;
    link.run_for(b.ttl_secs() * 1s + 1ms);
    EXPECT_TRUE(link.last_report(2, kPeerB)->addrs.empty());
}

// Known answers, answers at most once a second and no answers to our own queries must still keep every
// peer refreshed before its 2 s records expire: over a long idle run nobody is ever reported gone.
TEST(MdnsCore, IdlePeersStayListedWhileTheLinkCarriesOnlyWhatItNeeds) {
    Link link;
    std::vector<MdnsCore> cores;
    cores.reserve(4);
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back(std::string(52, static_cast<char>('a' + i)));
        cores.push_back(make_core(names.back(), link.now, 700ms, 10 + i));
    }
    for (int i = 0; i < 4; ++i) {
        link.add(cores[i], i + 1);
        cores[i].add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0." + std::to_string(i + 1))}, link.now);
    }
    link.run_for(60s);
    for (std::size_t listener = 0; listener < 4; ++listener) {
        for (std::size_t peer = 0; peer < 4; ++peer) {
            if (peer == listener) continue;
            EXPECT_EQ(link.reports(listener, names[peer]), 1u) << listener << " hears " << peer;
            EXPECT_FALSE(link.last_report(listener, names[peer])->addrs.empty());
        }
    }
    // No record of a core is multicast twice within a second.
    std::map<std::pair<std::size_t, std::string>, Instant> last;
    for (const auto& s : link.wire) {
        auto m = decode(s.t);
        if (s.t.unicast || !m.header.response) continue;
        for (const auto* section : {&m.answers, &m.additionals}) {
            for (const auto& r : *section) {
                auto key = std::make_pair(s.from, r.name.to_string() + dns::to_string(r.type()));
                if (r.as<dns::rdata::A>()) key.second += std::to_string(r.as<dns::rdata::A>()->address[3]);
                if (auto it = last.find(key); it != last.end()) {
                    EXPECT_GE(s.at - it->second, 1s) << key.second;
                }
                last[key] = s.at;
            }
        }
    }
}

// Alone on a link, a core sends its announcement twice, a second apart, and otherwise only its queries:
// its own queries come back to it and are not answered.
TEST(MdnsCore, AloneItAnnouncesTwiceAndThenOnlyQueries) {
    Link link;
    MdnsCore a = make_core(kPeerA, link.now);
    link.add(a, 1);
    a.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.1")}, link.now);
    ASSERT_TRUE(a.set_txt_attr("relay", "https://relay.test/", link.now));
    link.run_for(900ms);
    EXPECT_EQ(link.multicast_from(0).second, 1);
    link.run_for(9100ms);
    auto [queries, responses] = link.multicast_from(0);
    EXPECT_EQ(responses, 2);
    EXPECT_EQ(queries, 15);  // at 0 and every 700 ms until 10 s
    // Each query lists our own PTR as a known answer.
    auto last_query = std::find_if(link.wire.rbegin(), link.wire.rend(), [](const Link::Sent& s) {
        return !decode(s.t).header.response;
    });
    auto q = decode(last_query->t);
    ASSERT_EQ(q.answers.size(), 1u);
    EXPECT_EQ(q.answers[0].as<dns::rdata::Ptr>()->name.labels()[0], kPeerA);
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

// ---- a core and a forged neighbour ---------------------------------------------------------------------

dns::Name name_of(std::initializer_list<std::string_view> labels) { return *dns::Name::from_labels(labels); }
dns::Name instance_of(std::string_view peer) { return name_of({peer, "_talnv1", "_udp", "local"}); }
const dns::Name kServiceType = name_of({"_talnv1", "_udp", "local"});

// Builds a message as some host on the link would.
struct Forge {
    dns::Message m;
    explicit Forge(bool response = true) {
        m.header.response = response;
        m.header.authoritative = response;
    }
    static dns::Record rec(dns::Name name, dns::Rdata data, std::uint32_t ttl, bool flush) {
        dns::Record r;
        r.name = std::move(name);
        r.ttl = ttl;
        r.cache_flush = flush;
        r.data = std::move(data);
        return r;
    }
    Forge& ptr(std::string_view peer, std::uint32_t ttl = 120) {
        m.answers.push_back(rec(kServiceType, dns::rdata::Ptr{instance_of(peer)}, ttl, false));
        return *this;
    }
    Forge& srv(std::string_view peer, std::uint16_t port, std::string_view host, std::uint32_t ttl = 120) {
        m.answers.push_back(rec(instance_of(peer), dns::rdata::Srv{0, 0, port, name_of({host, "local"})}, ttl, true));
        return *this;
    }
    Forge& txt(std::string_view peer, std::vector<std::string> strings, std::uint32_t ttl = 120) {
        m.answers.push_back(rec(instance_of(peer), dns::rdata::Txt{std::move(strings)}, ttl, true));
        return *this;
    }
    Forge& a(std::string_view host, std::array<std::uint8_t, 4> addr, std::uint32_t ttl = 120) {
        m.answers.push_back(rec(name_of({host, "local"}), dns::rdata::A{addr}, ttl, true));
        return *this;
    }
    Forge& question(dns::Name name, dns::Type type, bool unicast = false) {
        m.questions.push_back(dns::Question{std::move(name), type, dns::Class::IN, unicast});
        return *this;
    }
    std::vector<std::uint8_t> bytes() const { return *dns::encode(m); }
};

const Arrival kNeighbour{1, engine_ip("10.0.0.9"), kMdnsPort, true};

// A core at 10.0.0.1 announcing 10.0.0.1:7000, past its start-up announcements and first query.
struct Responder : ::testing::Test {
    Instant now = kStart;
    MdnsCore core = make_core(kPeerA, now, 700ms, 7);
    void SetUp() override {
        core.set_interfaces({link_iface(1)}, now);
        core.add_addrs(7000, std::vector<IpAddr>{engine_ip("10.0.0.1")}, now);
        advance(5s);
        drain();
    }
    // Runs the core's timers until `now + d`.
    void advance(Duration d) {
        const Instant end = now + d;
        while (auto t = core.poll_timeout()) {
            if (*t > end) break;
            now = std::max(now, *t);
            core.handle_timeout(now);
        }
        now = end;
    }
    std::vector<Transmit> drain() {
        std::vector<Transmit> out;
        while (auto t = core.poll_transmit()) out.push_back(std::move(*t));
        return out;
    }
    // The responses the core sends within `d` (its own queries left out), with when they went.
    std::vector<std::pair<Duration, Transmit>> responses_within(Duration d) {
        std::vector<std::pair<Duration, Transmit>> out;
        const Instant start = now;
        auto take = [&] {
            for (auto& t : drain()) {
                if (decode(t).header.response) out.emplace_back(now - start, std::move(t));
            }
        };
        take();
        const Instant end = now + d;
        while (auto t = core.poll_timeout()) {
            if (*t > end) break;
            now = std::max(now, *t);
            core.handle_timeout(now);
            take();
        }
        now = end;
        return out;
    }
    dns::Record own_ptr(std::uint32_t ttl) const {
        return Forge::rec(kServiceType, dns::rdata::Ptr{instance_of(kPeerA)}, ttl, false);
    }
};

TEST_F(Responder, AKnownAnswerWithHalfItsTtlLeftIsNotRepeated) {
    struct Case {
        std::optional<std::uint32_t> known_ttl;  // our PTR listed with this TTL
        std::string_view known_peer;
        bool answered;
    };
    // Our records carry TTL 2: a known answer of 1 s or more suppresses the answer.
    const Case cases[] = {
        {std::nullopt, kPeerA, true},
        {2, kPeerA, false},
        {1, kPeerA, false},
        {120, kPeerB, true},  // someone else's PTR is no reason to keep ours back
    };
    for (const auto& c : cases) {
        advance(2s);  // past the once-a-second limit of the previous case
        drain();
        Forge q(false);
        q.question(kServiceType, dns::Type::PTR);
        if (c.known_ttl) {
            q.m.answers.push_back(Forge::rec(kServiceType, dns::rdata::Ptr{instance_of(c.known_peer)}, *c.known_ttl, false));
        }
        core.handle_datagram(q.bytes(), kNeighbour, now);
        auto sent = responses_within(200ms);
        EXPECT_EQ(!sent.empty(), c.answered) << c.known_ttl.value_or(0) << " " << c.known_peer.substr(0, 1);
    }
}

TEST_F(Responder, SharedAnswersWaitARandomMomentUniqueOnesGoAtOnce) {
    std::vector<Duration> waits;
    for (int i = 0; i < 12; ++i) {
        advance(2s);
        drain();
        core.handle_datagram(Forge(false).question(kServiceType, dns::Type::PTR).bytes(), kNeighbour, now);
        auto sent = responses_within(300ms);
        ASSERT_EQ(sent.size(), 1u);
        waits.push_back(sent[0].first);
        // The PTR answers; the records that resolve it come along.
        auto m = decode(sent[0].second);
        EXPECT_EQ(m.answers.size(), 1u);
        EXPECT_EQ(m.additionals.size(), 3u);  // TXT, SRV, A
    }
    for (auto w : waits) {
        EXPECT_GE(w, 20ms);
        EXPECT_LE(w, 120ms);
    }
    EXPECT_GT(*std::max_element(waits.begin(), waits.end()) - *std::min_element(waits.begin(), waits.end()), 10ms);

    advance(2s);
    drain();
    core.handle_datagram(Forge(false).question(instance_of(kPeerA), dns::Type::SRV).bytes(), kNeighbour, now);
    auto sent = responses_within(300ms);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 0ms);

    // A truncated query: its known answers go on in the next packet, which is waited for.
    advance(2s);
    drain();
    Forge truncated(false);
    truncated.question(kServiceType, dns::Type::PTR);
    truncated.m.header.truncated = true;
    core.handle_datagram(truncated.bytes(), kNeighbour, now);
    advance(300ms);
    Forge rest(false);
    rest.m.answers.push_back(own_ptr(2));
    core.handle_datagram(rest.bytes(), kNeighbour, now);
    EXPECT_TRUE(responses_within(1s).empty());
}

TEST_F(Responder, ARecordIsMulticastAtMostOnceASecond) {
    advance(2s);
    drain();
    // Two queriers a few milliseconds apart, then a third 300 ms later: one answer, then one more only
    // once a second has passed since the first.
    core.handle_datagram(Forge(false).question(kServiceType, dns::Type::PTR).bytes(), kNeighbour, now);
    Arrival other = kNeighbour;
    other.source = engine_ip("10.0.0.10");
    core.handle_datagram(Forge(false).question(kServiceType, dns::Type::PTR).bytes(), other, now + 5ms);
    auto first = responses_within(300ms);
    ASSERT_EQ(first.size(), 1u);
    core.handle_datagram(Forge(false).question(kServiceType, dns::Type::PTR).bytes(), other, now);
    auto second = responses_within(2s);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GE(300ms + second[0].first - first[0].first, 1s);
}

TEST_F(Responder, UnicastQuestionsAndLegacyQueriesGetUnicastAnswers) {
    struct Case {
        std::string_view what;
        Arrival from;
        bool unicast_bit;
        std::optional<Pair> answered_to;  // none: no answer at all
    };
    const Case cases[] = {
        {"QU question", kNeighbour, true, Pair{engine_ip("10.0.0.9"), kMdnsPort}},
        {"query sent to our address", Arrival{1, engine_ip("10.0.0.9"), kMdnsPort, false}, false,
         Pair{engine_ip("10.0.0.9"), kMdnsPort}},
        {"legacy query", Arrival{1, engine_ip("10.0.0.9"), 40000, true}, false, Pair{engine_ip("10.0.0.9"), 40000}},
        {"QU from off the link", Arrival{1, engine_ip("192.0.2.9"), kMdnsPort, true}, true, std::nullopt},
        {"legacy from off the link", Arrival{1, engine_ip("192.0.2.9"), 40000, true}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        advance(2s);
        drain();
        Forge q(false);
        q.m.header.id = 0x4242;
        q.question(kServiceType, dns::Type::PTR, c.unicast_bit);
        core.handle_datagram(q.bytes(), c.from, now);
        auto sent = responses_within(500ms);
        if (!c.answered_to) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, 0ms);
        EXPECT_EQ(sent[0].second.unicast, c.answered_to);
        auto m = decode(sent[0].second);
        ASSERT_EQ(m.answers.size(), 1u);
        EXPECT_EQ(m.answers[0].as<dns::rdata::Ptr>()->name, instance_of(kPeerA));
        if (c.from.source_port != kMdnsPort) {
            // A conventional answer: the query's id and question, short TTLs, no cache-flush bits.
            EXPECT_EQ(m.header.id, 0x4242);
            EXPECT_EQ(m.questions, q.m.questions);
            for (const auto* section : {&m.answers, &m.additionals}) {
                for (const auto& r : *section) {
                    EXPECT_FALSE(r.cache_flush);
                    EXPECT_LE(r.ttl, kLegacyMaxTtl);
                }
            }
        } else {
            EXPECT_TRUE(m.questions.empty());
        }
    }
}

TEST_F(Responder, ServiceTypeEnumerationListsTheService) {
    advance(2s);
    drain();
    core.handle_datagram(Forge(false).question(name_of({"_services", "_dns-sd", "_udp", "local"}), dns::Type::PTR).bytes(),
                         kNeighbour, now);
    auto sent = responses_within(300ms);
    ASSERT_EQ(sent.size(), 1u);
    auto m = decode(sent[0].second);
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].as<dns::rdata::Ptr>()->name, kServiceType);
}

// Each interface gets the addresses a host on its link can reach; goodbyes go on each.
TEST(MdnsCore, EachInterfaceAnnouncesOnlyAddressesReachableOnItsLink) {
    Instant now = kStart;
    auto core = make_core(kPeerA, now);
    const Interface eth{2, false, {{engine_ip("10.0.0.1"), 24}, {engine_ip("fe80::1"), 64}, {engine_ip("2001:db8::1"), 64}}};
    const Interface wifi{3, false, {{engine_ip("172.16.0.1"), 16}, {engine_ip("fe80::3"), 64}}};
    const Interface lo{1, true, {{engine_ip("127.0.0.1"), 8}, {engine_ip("::1"), 128}}};
    core.set_interfaces({lo, eth, wifi}, now);
    std::vector<IpAddr> published;
    for (auto text : {"10.0.0.1", "10.0.0.77", "127.0.0.1", "::1", "fe80::1", "fe80::3", "fe80::9", "2001:db8::1",
                      "172.16.9.9", "192.0.2.7", "::ffff:10.0.0.5"}) {
        published.push_back(engine_ip(text));
    }
    core.add_addrs(7000, published, now);
    core.add_addrs(7001, std::vector<IpAddr>{engine_ip("192.0.2.7")}, now);  // reachable nowhere: no SRV
    now += 1s;
    core.handle_timeout(now);

    auto announced = [](const Transmit& t) {
        std::vector<std::string> addrs;
        int srvs = 0;
        for (const auto& r : decode(t).answers) {
            if (r.ttl == 0) continue;
            if (const auto* a = r.as<dns::rdata::A>()) addrs.push_back(IpAddr::v4(a->address).to_string());
            if (const auto* a = r.as<dns::rdata::Aaaa>()) addrs.push_back(IpAddr::v6(a->address).to_string());
            if (r.as<dns::rdata::Srv>()) ++srvs;
        }
        std::sort(addrs.begin(), addrs.end());
        return std::make_pair(srvs, addrs);
    };
    std::map<std::uint32_t, std::pair<int, std::vector<std::string>>> by_iface;
    while (auto t = core.poll_transmit()) {
        if (decode(*t).header.response) by_iface[t->ifindex] = announced(*t);
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(by_iface[1], std::make_pair(1, V{"127.0.0.1", "::1"}));
    EXPECT_EQ(by_iface[2], std::make_pair(1, V{"10.0.0.1", "10.0.0.5", "10.0.0.77", "2001:db8::1", "fe80::1"}));
    EXPECT_EQ(by_iface[3], std::make_pair(1, V{"172.16.9.9", "fe80::3"}));

    // Off goes the link of wifi's 172.16/16: a goodbye there for what it no longer reaches, and only there.
    core.set_interfaces({lo, eth, Interface{3, false, {{engine_ip("fe80::3"), 64}, {engine_ip("172.17.0.1"), 16}}}}, now);
    now += 1s;
    core.handle_timeout(now);
    std::map<std::uint32_t, int> goodbyes;
    while (auto t = core.poll_transmit()) {
        for (const auto& r : decode(*t).answers) goodbyes[t->ifindex] += r.ttl == 0 ? 1 : 0;
    }
    EXPECT_EQ(goodbyes[1], 0);
    EXPECT_EQ(goodbyes[2], 0);
    EXPECT_EQ(goodbyes[3], 1);  // the A record of 172.16.9.9

    // Stopping says goodbye for everything, on each interface.
    core.shutdown();
    std::map<std::uint32_t, std::size_t> final;
    while (auto t = core.poll_transmit()) {
        auto m = decode(*t);
        EXPECT_TRUE(std::all_of(m.answers.begin(), m.answers.end(), [](const auto& r) { return r.ttl == 0; }));
        final[t->ifindex] = m.answers.size();
    }
    EXPECT_EQ(final, (std::map<std::uint32_t, std::size_t>{{1, 5}, {2, 8}, {3, 4}}));
}

// ---- reading -------------------------------------------------------------------------------------------

struct Reader : ::testing::Test {
    Instant now = kStart;
    MdnsCore core = make_core(kPeerA, now);
    void SetUp() override { core.set_interfaces({link_iface(1)}, now); }
    void hear(const Forge& f) { core.handle_datagram(f.bytes(), kNeighbour, now); }
    std::vector<std::pair<std::string, PeerReport>> events() {
        std::vector<std::pair<std::string, PeerReport>> out;
        while (auto e = core.poll_event()) out.push_back(std::move(*e));
        return out;
    }
    // The questions of the queries the core sends until `now + d`.
    std::vector<dns::Question> questions_within(Duration d) {
        std::vector<dns::Question> out;
        const Instant end = now + d;
        for (;;) {
            while (auto t = core.poll_transmit()) {
                auto m = decode(*t);
                if (!m.header.response) out.insert(out.end(), m.questions.begin(), m.questions.end());
            }
            auto t = core.poll_timeout();
            if (!t || *t > end) break;
            now = std::max(now, *t);
            core.handle_timeout(now);
        }
        now = end;
        return out;
    }
};

TEST_F(Reader, RecordsArrivingOutOfOrderAreKeptAndMissingOnesAskedFor) {
    questions_within(100ms);  // the start-up query
    // The address comes before the SRV that names its host, and the TXT in a packet of its own.
    hear(Forge().a("hx", {10, 0, 0, 5}));
    EXPECT_TRUE(events().empty());
    hear(Forge().ptr("x").srv("x", 7000, "hx"));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.addrs, (std::vector<Pair>{{engine_ip("10.0.0.5"), 7000}}));

    // Only the PTR of another peer: its SRV and TXT are asked for soon, and again no sooner than a cadence.
    hear(Forge().ptr("y"));
    auto asked = questions_within(130ms);
    auto has = [](const std::vector<dns::Question>& qs, const dns::Name& n, dns::Type t) {
        return std::any_of(qs.begin(), qs.end(), [&](const dns::Question& q) { return q.name == n && q.type == t; });
    };
    EXPECT_TRUE(has(asked, instance_of("y"), dns::Type::SRV));
    EXPECT_TRUE(has(asked, instance_of("y"), dns::Type::TXT));
    EXPECT_TRUE(has(asked, instance_of("x"), dns::Type::TXT));
    EXPECT_FALSE(has(asked, instance_of("x"), dns::Type::SRV));
    EXPECT_FALSE(has(questions_within(400ms), instance_of("y"), dns::Type::SRV));
    // Its SRV without an address: the host's addresses are asked for.
    hear(Forge().ptr("y").srv("y", 7001, "hy").txt("y", {}));
    asked = questions_within(700ms);
    EXPECT_TRUE(has(asked, name_of({"hy", "local"}), dns::Type::A));
    EXPECT_TRUE(has(asked, name_of({"hy", "local"}), dns::Type::AAAA));
    EXPECT_FALSE(has(asked, instance_of("y"), dns::Type::SRV));
    hear(Forge().a("hy", {10, 0, 0, 6}));
    e = events();
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.back().first, "y");
    EXPECT_EQ(e.back().second.addrs, (std::vector<Pair>{{engine_ip("10.0.0.6"), 7001}}));
}

TEST_F(Reader, TxtKeysAreCaseInsensitiveAndTheFirstCounts) {
    hear(Forge().srv("x", 7, "hx").a("hx", {10, 0, 0, 5}).txt("x", {"Relay=https://first.test/", "relay=https://second.test/",
                                                                   "USER-DATA=hi", "Flag"}));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.txt, (TxtAttrs{{"flag", std::nullopt}, {"relay", "https://first.test/"}, {"user-data", "hi"}}));
}

TEST_F(Reader, HostileInputIsBounded) {
    // Garbage, a response from another port, and a unicast response from off the link are no reports.
    std::vector<std::uint8_t> junk{1, 2, 3, 4, 5};
    core.handle_datagram(junk, kNeighbour, now);
    const auto valid = Forge().srv("x", 1, "hx").a("hx", {10, 0, 0, 1}).bytes();
    core.handle_datagram(valid, Arrival{1, engine_ip("10.0.0.9"), 5354, true}, now);
    core.handle_datagram(valid, Arrival{1, engine_ip("192.0.2.9"), kMdnsPort, false}, now);
    core.handle_datagram(valid, Arrival{9, engine_ip("10.0.0.9"), kMdnsPort, true}, now);  // unknown interface
    EXPECT_TRUE(events().empty());

    // One peer with many ports and many addresses per host.
    Forge many;
    for (std::uint16_t p = 1; p <= 40; ++p) many.srv("big", p, "hbig");
    for (std::uint8_t i = 1; i <= 100; ++i) many.a("hbig", {10, 0, 0, i});
    hear(many);
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.addrs.size(), kMaxPortsPerPeer * kMaxAddrsPerHost);

    // The peer table is bounded; the least recently heard peer makes room and is reported gone.
    for (std::size_t i = 0; i < kMaxPeers + 5; ++i) {
        now += 1ms;
        std::string peer = "p" + std::to_string(i);
        hear(Forge().srv(peer, 1, "h" + peer).a("h" + peer, {10, 1, 0, 1}));
    }
    EXPECT_EQ(core.peer_count(), kMaxPeers);
    std::vector<std::string> gone;
    for (auto& ev : events()) {
        if (ev.second.addrs.empty()) gone.push_back(ev.first);
    }
    EXPECT_EQ(gone, (std::vector<std::string>{"big", "p0", "p1", "p2", "p3", "p4"}));

    // Addresses of hosts nobody names yet are kept, but not without bound.
    for (std::size_t i = 0; i < kMaxHosts + 10; ++i) {
        now += 1ms;
        hear(Forge().a("orphan" + std::to_string(i), {10, 2, 0, 1}));
    }
    EXPECT_EQ(core.host_count(), kMaxHosts);
}

TEST_F(Reader, AGoodbyeForOneAddressRemovesOnlyThatAddress) {
    hear(Forge().srv("x", 7, "hx").a("hx", {10, 0, 0, 1}).a("hx", {10, 0, 0, 2}));
    ASSERT_EQ(events().at(0).second.addrs.size(), 2u);
    hear(Forge().a("hx", {10, 0, 0, 1}, 0));
    auto e = events();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second.addrs, (std::vector<Pair>{{engine_ip("10.0.0.2"), 7}}));
}

}  // namespace
}  // namespace taln_mdns

// PMTU discovery against a path that carries datagrams up to `path_mtu` bytes of UDP payload and drops
// larger ones, in virtual time.
#include <gtest/gtest.h>

#include <vector>

#include "quic/recovery/pmtud.hpp"

namespace quic::recovery {
namespace {

using namespace std::chrono_literals;

struct Path {
    explicit Path(std::size_t mtu, PmtudConfig cfg = {}) : pm(cfg), path_mtu(mtu) {}

    // Sends the probes the search asks for; each is acknowledged or declared lost one RTT later.
    void run(Instant until) {
        while (now < until) {
            if (auto size = pm.probe_size(now)) {
                pm.on_probe_sent(now, *size);
                sizes.push_back(*size);
                gains.push_back(static_cast<std::ptrdiff_t>(*size) - static_cast<std::ptrdiff_t>(pm.current_mtu()));
                now += rtt;
                if (*size <= path_mtu)
                    pm.on_probe_acked(now, *size);
                else
                    pm.on_probe_lost(now, *size);
                continue;
            }
            const auto t = pm.next_timeout();
            now = t && *t <= until ? *t : until;
        }
    }
    // Starts the search and lets it settle.
    void settle() {
        pm.start(now);
        run(now + 30s);
    }

    // One round of data: a datagram of the current size and a small one, both ack-eliciting; a RTT
    // later whatever fits is acknowledged (first, as loss detection does) and the rest declared lost.
    bool data_round() {
        const Instant sent = now;
        const std::size_t big = pm.current_mtu();
        pm.on_packet_sent(sent, big);
        pm.on_packet_sent(sent, 80);
        now += rtt;
        pm.on_packet_acked(80, sent);
        if (big <= path_mtu) {
            pm.on_packet_acked(big, sent);
            return false;
        }
        return pm.on_packet_lost(now, big, sent);
    }

    Pmtud pm;
    std::size_t path_mtu;
    Instant now = Instant{} + 1000s;
    Duration rtt = 50ms;
    std::vector<std::size_t> sizes;     // probes sent
    std::vector<std::ptrdiff_t> gains;  // of each probe over the size confirmed when it was sent
};

TEST(Pmtud, SettlesJustBelowThePathLimit) {
    struct Case {
        std::size_t path_mtu;
        std::size_t low, high;  // the settled size lies in [low, high]
        std::size_t max_probes;
    };
    const Case cases[] = {
        {1452, 1452, 1452, 1},  // a 1,500-byte IPv6 path: the first probe settles it
        {1472, 1452, 1452, 1},  // IPv4: the upper bound caps the search
        {1400, 1381, 1400, 20},
        {1372, 1353, 1372, 20},
        {1300, 1281, 1300, 20},
        {1219, 1200, 1219, 20},  // less than the minimum gain above the base
        {1200, 1200, 1200, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path_mtu);
        Path p(c.path_mtu);
        EXPECT_EQ(p.pm.current_mtu(), 1200u);
        p.settle();
        EXPECT_EQ(p.pm.phase(), Pmtud::Phase::complete);
        EXPECT_GE(p.pm.current_mtu(), c.low);
        EXPECT_LE(p.pm.current_mtu(), c.high);
        EXPECT_LE(p.sizes.size(), c.max_probes);
        EXPECT_EQ(p.sizes.front(), 1452u);
        // Every size probed gains at least 20 bytes over what was confirmed before it; a failed size is
        // tried exactly three times.
        for (std::size_t s : p.sizes) EXPECT_LE(s, 1452u);
        for (std::ptrdiff_t g : p.gains) EXPECT_GE(g, 20);
        std::size_t failed = 0;
        for (std::size_t s : p.sizes) failed += s > c.path_mtu;
        EXPECT_EQ(failed % 3, 0u);
        EXPECT_EQ(p.pm.probes_sent(), p.sizes.size());
    }
}

TEST(Pmtud, AProbeSizeFailsOnlyAfterThreeLosses) {
    for (std::uint32_t losses : {1u, 2u, 3u}) {
        SCOPED_TRACE(losses);
        Path p(1452);
        p.pm.start(p.now);
        for (std::uint32_t i = 0; i < losses; ++i) {
            ASSERT_EQ(p.pm.probe_size(p.now), 1452u);
            p.pm.on_probe_sent(p.now, 1452);
            EXPECT_EQ(p.pm.probe_size(p.now), std::nullopt);  // one probe at a time
            p.pm.on_probe_lost(p.now, 1452);  // congestion, say
        }
        p.run(p.now + 10s);
        if (losses < 3)
            EXPECT_EQ(p.pm.current_mtu(), 1452u);
        else
            EXPECT_LT(p.pm.current_mtu(), 1452u);  // taken as too big: the search went on below
        EXPECT_EQ(p.pm.phase(), Pmtud::Phase::complete);
    }
}

TEST(Pmtud, UpperLimitFromThePeer) {
    Path p(1500);
    p.pm.set_upper_limit(1350);
    p.settle();
    EXPECT_EQ(p.pm.current_mtu(), 1350u);
    EXPECT_EQ(p.sizes, (std::vector<std::size_t>{1350}));

    Path q(1500);
    q.pm.set_upper_limit(1100);  // below the minimum: nothing to search
    q.settle();
    EXPECT_EQ(q.pm.current_mtu(), 1200u);
    EXPECT_TRUE(q.sizes.empty());
    EXPECT_EQ(q.pm.phase(), Pmtud::Phase::complete);
}

TEST(Pmtud, SearchesAgainAfterTheRaiseInterval) {
    Path p(1400);
    p.settle();
    const std::size_t settled = p.pm.current_mtu();
    ASSERT_LT(settled, 1400u);
    const Instant done = p.now - 30s + p.rtt * static_cast<int>(p.sizes.size());
    ASSERT_EQ(p.pm.next_timeout(), done + 600s);

    p.path_mtu = 1500;  // the route changed
    p.sizes.clear();
    p.run(done + 599s);
    EXPECT_TRUE(p.sizes.empty());
    p.run(done + 601s);
    EXPECT_EQ(p.pm.current_mtu(), 1452u);
    EXPECT_EQ(p.sizes, (std::vector<std::size_t>{1452}));

    // Settled at the upper bound, a raise has nothing to try.
    p.sizes.clear();
    p.run(p.now + 3600s);
    EXPECT_TRUE(p.sizes.empty());
    EXPECT_EQ(p.pm.current_mtu(), 1452u);
}

TEST(Pmtud, DetectsABlackHoleWhenThePathShrinks) {
    Path p(1500);
    p.settle();
    ASSERT_EQ(p.pm.current_mtu(), 1452u);
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(p.data_round());

    // The path now carries 1,300 bytes: large packets vanish while small ones get through.
    p.path_mtu = 1300;
    EXPECT_FALSE(p.data_round());
    EXPECT_FALSE(p.data_round());
    const Instant fell = p.now + p.rtt;
    EXPECT_TRUE(p.data_round());
    EXPECT_EQ(p.pm.current_mtu(), 1200u);
    EXPECT_EQ(p.pm.black_holes(), 1u);
    EXPECT_EQ(p.pm.phase(), Pmtud::Phase::black_hole_wait);
    EXPECT_FALSE(p.data_round());  // at the base nothing more is counted

    // Sixty seconds at the base, then the search finds the new limit.
    p.sizes.clear();
    p.run(fell + 59s);
    EXPECT_TRUE(p.sizes.empty());
    p.run(fell + 90s);
    EXPECT_EQ(p.pm.phase(), Pmtud::Phase::complete);
    EXPECT_GT(p.pm.current_mtu(), 1280u);
    EXPECT_LE(p.pm.current_mtu(), 1300u);
    EXPECT_EQ(p.pm.black_holes(), 1u);
}

TEST(Pmtud, DetectsABlackHoleFromRepeatedPtos) {
    // Only large packets in flight, so nothing at all is acknowledged and no loss is ever declared.
    Path p(1500);
    p.settle();
    p.path_mtu = 1280;
    p.pm.on_packet_sent(p.now, 1452);
    EXPECT_FALSE(p.pm.on_pto(p.now + 1s));
    EXPECT_FALSE(p.pm.on_pto(p.now + 3s));
    EXPECT_TRUE(p.pm.on_pto(p.now + 7s));
    EXPECT_EQ(p.pm.current_mtu(), 1200u);
    EXPECT_EQ(p.pm.black_holes(), 1u);
}

TEST(Pmtud, OrdinaryLossIsNoBlackHole) {
    // Each case starts settled at 1,452 with `t` the settling time; `ev` lists the events in order.
    struct Ev {
        enum Kind { sent, acked, lost, pto } kind;
        std::size_t size;
        Duration at;  // send time (sent, acked, lost) or event time (pto), after settling
    };
    struct Case {
        const char* name;
        std::vector<Ev> ev;
        bool fell;
    };
    const Case cases[] = {
        {"three large losses with a smaller packet acknowledged",
         {{Ev::acked, 80, 5ms}, {Ev::lost, 1452, 1ms}, {Ev::lost, 1452, 2ms}, {Ev::lost, 1452, 3ms}},
         true},
        {"burst loss before a newer large packet got through",
         {{Ev::acked, 1452, 20ms}, {Ev::lost, 1452, 1ms}, {Ev::lost, 1452, 2ms}, {Ev::lost, 1452, 3ms},
          {Ev::lost, 1452, 4ms}, {Ev::lost, 1452, 5ms}},
         false},
        {"a large packet acknowledged between the losses",
         {{Ev::lost, 1452, 1ms}, {Ev::lost, 1452, 2ms}, {Ev::acked, 1452, 3ms}, {Ev::lost, 1452, 4ms},
          {Ev::lost, 1452, 5ms}},
         false},
        {"losses at the base size", {{Ev::lost, 1200, 1ms}, {Ev::lost, 1000, 2ms}, {Ev::lost, 1200, 3ms}}, false},
        {"losses of packets sent before the size was confirmed",
         {{Ev::lost, 1452, -3ms}, {Ev::lost, 1452, -2ms}, {Ev::lost, 1452, -1ms}},
         false},
        {"PTOs with only small packets outstanding",
         {{Ev::sent, 300, 1ms}, {Ev::pto, 0, 1s}, {Ev::pto, 0, 2s}, {Ev::pto, 0, 4s}},
         false},
        {"PTOs interrupted by a large acknowledgement",
         {{Ev::sent, 1452, 1ms}, {Ev::pto, 0, 1s}, {Ev::pto, 0, 2s}, {Ev::acked, 1452, 1ms}, {Ev::sent, 1452, 3s},
          {Ev::pto, 0, 4s}, {Ev::pto, 0, 5s}},
         false},
        {"PTOs after the outstanding large packet was acknowledged",
         {{Ev::sent, 1452, 1ms}, {Ev::acked, 1452, 1ms}, {Ev::pto, 0, 1s}, {Ev::pto, 0, 2s}, {Ev::pto, 0, 4s}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Path p(1452);
        p.settle();
        ASSERT_EQ(p.pm.current_mtu(), 1452u);
        const Instant t = p.now - 30s + p.rtt;  // when 1,452 was confirmed
        bool fell = false;
        for (const auto& e : c.ev) {
            switch (e.kind) {
                case Ev::sent: p.pm.on_packet_sent(t + e.at, e.size); break;
                case Ev::acked: p.pm.on_packet_acked(e.size, t + e.at); break;
                case Ev::lost: fell |= p.pm.on_packet_lost(t + 1s, e.size, t + e.at); break;
                case Ev::pto: fell |= p.pm.on_pto(t + e.at); break;
            }
        }
        EXPECT_EQ(fell, c.fell);
        EXPECT_EQ(p.pm.current_mtu(), c.fell ? 1200u : 1452u);
    }
}

TEST(Pmtud, StaleProbeResultsAndRestart) {
    Path p(1500);
    p.pm.start(p.now);
    ASSERT_EQ(p.pm.probe_size(p.now), 1452u);
    p.pm.on_probe_sent(p.now, 1452);
    // A restart (new path) forgets the probe under way; its late acknowledgement changes nothing.
    p.pm.restart(p.now);
    EXPECT_FALSE(p.pm.on_probe_acked(p.now + 50ms, 1452));
    EXPECT_EQ(p.pm.current_mtu(), 1200u);
    EXPECT_EQ(p.pm.phase(), Pmtud::Phase::not_started);
    EXPECT_EQ(p.pm.probe_size(p.now), std::nullopt);
    p.settle();
    EXPECT_EQ(p.pm.current_mtu(), 1452u);

    PmtudConfig off;
    off.enabled = false;
    Path q(1500, off);
    q.settle();
    EXPECT_EQ(q.pm.phase(), Pmtud::Phase::disabled);
    EXPECT_TRUE(q.sizes.empty());
    EXPECT_EQ(q.pm.current_mtu(), 1200u);
}

}  // namespace
}  // namespace quic::recovery

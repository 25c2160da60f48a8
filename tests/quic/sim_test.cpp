// The simulator's link model, checked with plain datagrams between two nodes.
#include <gtest/gtest.h>

#include <regex>

#include "sim/sim.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;

// One datagram's arrival as the trace tells it: absolute virtual time in microseconds, the id
// given at sending, and the ECN codepoint it carried on arrival.
struct Delivery {
    std::int64_t t_us;
    std::uint64_t id;
    int ecn;
};

// Recovers arrivals from the trace text in trace order. The whole line must match, so a change in
// the field order or spelling of the "deliver" event leaves the result empty. It also needs
// tracing switched on.
std::vector<Delivery> deliveries(const Simulation& s) {
    static const std::regex re(
        R"re(\{"t":(\d+),"ev":"deliver","node":"b","id":(\d+),"len":\d+,"ecn":(\d+)\})re");
    std::vector<Delivery> out;
    std::smatch m;
    for (const auto& line : s.trace_lines())
        if (std::regex_match(line, m, re))
            out.push_back({std::stoll(m[1]), std::stoull(m[2]), std::stoi(m[3])});
    return out;
}

// Counts trace lines by their reason field alone, so drops on either direction of the link are
// included.
std::size_t drops(const Simulation& s, const std::string& why) {
    std::size_t n = 0;
    for (const auto& line : s.trace_lines())
        if (line.find("\"why\":\"" + why + "\"") != std::string::npos) ++n;
    return n;
}

// Sends `count` datagrams of `size` bytes from a to b at time zero over a link configured by `cfg`.
Simulation& run(Simulation& s, LinkConfig cfg, int count, std::size_t size, std::uint8_t ecn = 0) {
    const auto a = *SocketAddrV6::parse("10.1.0.1:1"), b = *SocketAddrV6::parse("10.1.0.2:1");
    s.add_node("a", a);
    s.add_node("b", b);
    s.connect(a, b, std::move(cfg), LinkConfig{});
    // All datagrams enter the link at the same virtual instant, so with limited bandwidth they
    // queue behind one another. Ids rise in sending order.
    for (int i = 0; i < count; ++i)
        s.send(Datagram{a, b, ecn, std::vector<std::uint8_t>(size, 0x55), s.next_datagram_id()});
    s.run_for(10s);
    return s;
}

TEST(SimLink, DelayBandwidthAndQueueShapeDelivery) {
    // The clock's starting value is read from a simulation, not assumed to be zero, and subtracted
    // from the traced times below.
    const auto start_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Simulation(1).now().time_since_epoch()).count();
    {
        Simulation s(1);
        LinkConfig l;
        l.delay = 30ms;
        l.bandwidth_bps = 1'000'000;  // a 1250-byte datagram takes 10 ms on the wire
        auto d = deliveries(run(s, l, 5, 1250));
        ASSERT_EQ(d.size(), 5u);
        // Each datagram waits for those before it: the first arrives after 10 + 30 = 40 ms, the
        // fifth after 50 + 30 = 80 ms.
        for (std::size_t i = 0; i < d.size(); ++i)
            EXPECT_EQ(d[i].t_us - start_us, 30'000 + 10'000 * static_cast<std::int64_t>(i + 1));
    }
    {
        Simulation s(1);
        LinkConfig l;
        l.bandwidth_bps = 1'000'000;
        l.queue_bytes = 3000;  // room for two datagrams waiting on the wire
        auto& r = run(s, l, 5, 1250);
        // Two datagrams take 2500 of the 3000 queue bytes; a third would need 3750.
        EXPECT_EQ(deliveries(r).size(), 2u);
        EXPECT_EQ(drops(r, "queue"), 3u);
    }
    {
        Simulation s(1);
        LinkConfig l;
        l.mtu = 1000;
        auto& r = run(s, l, 3, 1001);
        EXPECT_TRUE(deliveries(r).empty());
        EXPECT_EQ(drops(r, "mtu"), 3u);
    }
}

TEST(SimLink, RandomImpairmentsFollowTheirProbabilities) {
    {
        Simulation s(2);
        LinkConfig l;
        l.loss = 0.25;
        auto& r = run(s, l, 2000, 100);
        // The expected count is 2000 * 0.75, and one standard deviation is about 19, so 80 leaves
        // roughly four.
        EXPECT_NEAR(static_cast<double>(deliveries(r).size()), 1500.0, 80.0);
    }
    {
        Simulation s(3);
        LinkConfig l;
        l.duplicate = 1.0;
        auto d = deliveries(run(s, l, 10, 100));
        EXPECT_EQ(d.size(), 20u);
    }
    {
        // Burst loss: once bad, the link stays bad and loses everything.
        Simulation s(4);
        LinkConfig l;
        l.burst_loss = GilbertElliott{1.0, 0.0, 0.0, 1.0};
        auto& r = run(s, l, 50, 100);
        EXPECT_TRUE(deliveries(r).empty());
        EXPECT_EQ(drops(r, "loss"), 50u);
    }
    {
        Simulation s(5);
        LinkConfig l;
        l.reorder = 0.5;
        l.reorder_delay = 5ms;
        auto d = deliveries(run(s, l, 200, 100));
        ASSERT_EQ(d.size(), 200u);
        std::size_t out_of_order = 0;
        // A smaller id right after a larger one means a held-back datagram was overtaken.
        for (std::size_t i = 1; i < d.size(); ++i) out_of_order += d[i].id < d[i - 1].id;
        EXPECT_GT(out_of_order, 0u);
    }
    {
        Simulation s(6);
        LinkConfig l;
        l.ce_mark = 1.0;
        auto d = deliveries(run(s, l, 3, 100, /*ECT(0)*/ 2));
        ASSERT_EQ(d.size(), 3u);
        // Codepoint 3 is CE. Below, a datagram sent without ECT keeps 0 even at marking
        // probability 1.
        for (const auto& x : d) EXPECT_EQ(x.ecn, 3);
        Simulation plain(6);
        auto p = deliveries(run(plain, l, 3, 100, /*not ECT*/ 0));
        for (const auto& x : p) EXPECT_EQ(x.ecn, 0);
    }
}

}  // namespace
}  // namespace quic::sim

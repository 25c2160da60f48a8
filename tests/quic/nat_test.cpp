// The simulator's NATs: which external port each mapping kind gives a host for two destinations,
// which answers each filtering kind lets in, binding time-outs and rebinding.
#include <gtest/gtest.h>

#include "sim/sim.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddrV6 nat_addr(const char* text) { return *SocketAddrV6::parse(text); }

// The remotes differ from peer1 in one step each: peer1_other_port in the port alone, peer2 in the
// address. That is what lets the cases below tell address-dependent from
// address-and-port-dependent behaviour.
const SocketAddrV6 host = nat_addr("192.168.1.10:5000");
const SocketAddrV6 peer1 = nat_addr("203.0.113.1:443");
const SocketAddrV6 peer1_other_port = nat_addr("203.0.113.1:444");
const SocketAddrV6 peer2 = nat_addr("198.51.100.2:443");

NatConfig config(NatKind mapping, NatKind filtering) {
    NatConfig c;
    // Only the ip is taken, so the port 0 in the literal has no effect.
    c.external_ip = nat_addr("100.64.0.1:0").ip;
    c.mapping = mapping;
    c.filtering = filtering;
    return c;
}

TEST(SimNat, MappingKindsDecideWhenTheExternalPortChanges) {
    struct Case {
        NatKind mapping;
        bool same_for_other_port, same_for_other_ip;
    };
    const Case cases[] = {
        {NatKind::endpoint_independent, true, true},
        {NatKind::address_dependent, true, false},
        {NatKind::address_and_port_dependent, false, false},
    };
    for (const auto& c : cases) {
        Simulation sim(1);
        // Filtering plays no part here, since the test sends outbound only.
        Nat nat(sim, config(c.mapping, NatKind::endpoint_independent));
        nat.add_host(host.ip);
        // This first call sets the mapping that the later ones are compared with, so it has to
        // come before them. With address_dependent, peer1_other_port must give e1 again and peer2
        // something else.
        const auto e1 = nat.outbound(host, peer1);
        EXPECT_EQ(e1.ip, nat_addr("100.64.0.1:0").ip);
        EXPECT_EQ(nat.outbound(host, peer1), e1) << static_cast<int>(c.mapping);
        EXPECT_EQ(nat.outbound(host, peer1_other_port) == e1, c.same_for_other_port) << static_cast<int>(c.mapping);
        EXPECT_EQ(nat.outbound(host, peer2) == e1, c.same_for_other_ip) << static_cast<int>(c.mapping);
    }
}

TEST(SimNat, FilteringKindsDecideWhoMayAnswer) {
    struct Case {
        NatKind filtering;
        bool from_same_ip_other_port, from_other_ip;
    };
    const Case cases[] = {
        {NatKind::endpoint_independent, true, true},
        {NatKind::address_dependent, true, false},
        {NatKind::address_and_port_dependent, false, false},
    };
    for (const auto& c : cases) {
        Simulation sim(1);
        Nat nat(sim, config(NatKind::endpoint_independent, c.filtering));
        nat.add_host(host.ip);
        // Only peer1 is ever contacted, so an answer from either other remote gets in only if the
        // filter is looser than an exact match.
        const auto ext = nat.outbound(host, peer1);
        EXPECT_EQ(nat.inbound(peer1, ext), host) << static_cast<int>(c.filtering);
        EXPECT_EQ(nat.inbound(peer1_other_port, ext).has_value(), c.from_same_ip_other_port)
            << static_cast<int>(c.filtering);
        EXPECT_EQ(nat.inbound(peer2, ext).has_value(), c.from_other_ip) << static_cast<int>(c.filtering);
        // Nothing comes in on a port no binding holds.
        auto unused = ext;
        // ext is the only binding in this NAT, so the next port up has none, whatever the filter.
        ++unused.port;
        EXPECT_FALSE(nat.inbound(peer1, unused));
    }
}

TEST(SimNat, BindingsTimeOutWithoutOutboundTrafficAndRebindGivesANewPort) {
    Simulation sim(1);
    auto cfg = config(NatKind::endpoint_independent, NatKind::address_dependent);
    cfg.binding_timeout = 30s;
    Nat nat(sim, cfg);
    nat.add_host(host.ip);
    const auto ext = nat.outbound(host, peer1);
    sim.run_for(20s);
    // Inbound traffic does not keep the binding alive; outbound does.
    EXPECT_TRUE(nat.inbound(peer1, ext));
    // Now 31s since the last outbound packet but only 11s since the inbound one, so with a 30s
    // time-out the binding survives only if inbound traffic had refreshed it.
    sim.run_for(11s);
    EXPECT_FALSE(nat.inbound(peer1, ext));
    const auto again = nat.outbound(host, peer1);
    EXPECT_NE(again, ext);
    sim.run_for(20s);
    EXPECT_EQ(nat.outbound(host, peer1), again);
    // This ends 40s after the new binding was made but 20s after its last outbound use, so the
    // check below passes only if that use restarted the timer.
    sim.run_for(20s);
    EXPECT_TRUE(nat.inbound(peer1, again));

    // The binding still has 10s to run, so what fails next is due to the rebind and not to the
    // time-out.
    nat.rebind(host);
    EXPECT_FALSE(nat.inbound(peer1, again));
    EXPECT_NE(nat.outbound(host, peer1), again);
}

}  // namespace
}  // namespace quic::sim

// NAT traversal in the simulator. Client and server each sit behind a NAT and reach each other
// through a relay, as two peers do before they know better. A round gets them a direct path when
// their NATs keep one external port for every destination; behind NATs that map and filter by
// address and port no path is made and the round's errors come back. Also: the candidate sets, the
// limits, the refusals of each operation, and frames sent in the wrong direction.
#include <gtest/gtest.h>

#include "quic/wire/codepoints.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::NatTraversalError;
using Kind = conn::NatTraversalError::Kind;

SocketAddrV6 nt_addr(const char* text) { return *SocketAddrV6::parse(text); }

conn::TransportSettings nt_settings(std::uint64_t nat_limit = 32) {
    conn::TransportSettings s;
    s.max_path_id = 7;
    s.path_idle_timeout = 15s;
    s.path_keep_alive = 5s;
    s.keep_alive_interval = 5s;
    s.nat_traversal_limit = nat_limit;
    return s;
}

LinkConfig nt_link(Duration delay) {
    LinkConfig l;
    l.delay = delay;
    return l;
}

// Client 192.168.1.10 behind NAT 203.0.113.1, server 192.168.2.10 behind NAT 198.51.100.2, a relay
// at 100.100.0.1 and a direct link between the two NATs.
struct NatWorld {
    explicit NatWorld(std::uint64_t seed = 33) : sim(seed) {}

    Simulation sim;
    test::RawKey server_key = test::raw_key(1), client_key = test::raw_key(2);
    const SocketAddrV6 server_in = nt_addr("192.168.2.10:443");
    const SocketAddrV6 client_in = nt_addr("192.168.1.10:5000");
    const SocketAddrV6 relay_front = nt_addr("100.100.0.1:3478");
    const SocketAddrV6 relay_back = nt_addr("100.100.0.1:3479");
    Nat* nat_s = nullptr;
    Nat* nat_c = nullptr;
    SocketAddrV6 server_ext;  // the server's mapping towards the relay, which the relay dials
    Node* server = nullptr;
    Node* client = nullptr;
    conn::Connection* cc = nullptr;
    conn::Connection* sc = nullptr;

    void start(NatKind mapping, NatKind filtering, conn::TransportSettings client_settings = nt_settings(),
               conn::TransportSettings server_settings = nt_settings()) {
        NatConfig ns;
        ns.external_ip = nt_addr("198.51.100.2:0").ip;
        ns.mapping = mapping;
        ns.filtering = filtering;
        NatConfig nc = ns;
        nc.external_ip = nt_addr("203.0.113.1:0").ip;
        nat_s = &sim.add_nat(ns);
        nat_c = &sim.add_nat(nc);
        nat_s->add_host(server_in.ip);
        nat_c->add_host(client_in.ip);
        // The server registered with its relay earlier: its NAT has a binding towards it.
        server_ext = nat_s->outbound(server_in, relay_back);
        sim.relay(relay_front, relay_back, server_ext);

        auto cfg = std::make_shared<endpoint::ServerConfig>();
        cfg->crypto = test::raw_server(server_key, {"test/nat"});
        cfg->settings = server_settings;
        server = &sim.add_node("server", server_in, cfg);
        client = &sim.add_node("client", client_in);
        const SocketAddrV6 relay_ip{relay_front.ip, 0};
        sim.connect(SocketAddrV6{nc.external_ip, 0}, relay_ip, nt_link(15ms), nt_link(15ms));
        sim.connect(relay_ip, SocketAddrV6{ns.external_ip, 0}, nt_link(15ms), nt_link(15ms));
        sim.connect(SocketAddrV6{nc.external_ip, 0}, SocketAddrV6{ns.external_ip, 0}, nt_link(5ms), nt_link(5ms));

        endpoint::ClientConfig c;
        c.crypto = test::raw_client(client_key, server_key, {"test/nat"});
        c.settings = client_settings;
        auto h = client->connect(c, relay_front, "server.test");
        ASSERT_TRUE(h);
        cc = client->connection(*h);
        ASSERT_TRUE(sim.run_until(
            [&] {
                for (auto sh : server->handles()) sc = server->connection(sh);
                return cc->is_handshake_confirmed() && sc && sc->is_handshake_confirmed();
            },
            5s));
        sim.run_for(300ms);  // the CIDs for every path id arrive
    }

    // The client's address as the relay sees it: what address discovery would tell the client.
    SocketAddrV6 client_ext() { return nat_c->outbound(client_in, relay_front); }

    // The server advertises its relay-facing mapping, the client its own; the client hears of it.
    void exchange_candidates() {
        ASSERT_TRUE(sc->add_nat_local(server_ext));
        ASSERT_TRUE(cc->add_nat_local(client_ext()));
        server->pump();
        ASSERT_TRUE(sim.run_until([&] { return !nat_events().empty(); }, 1s));
    }

    std::vector<conn::NatEvent>& nat_events() {
        while (auto e = cc->poll_nat_event()) client_nat_events.push_back(*e);
        return client_nat_events;
    }

    std::vector<conn::PathEvent>& path_events(conn::Connection& c) {
        auto& v = seen[&c];
        while (auto e = c.poll_path_event()) v.push_back(*e);
        return v;
    }
    std::optional<wire::PathId> established(conn::Connection& c) {
        for (const auto& e : path_events(c))
            if (const auto* x = std::get_if<conn::PathEstablished>(&e)) return x->id;
        return std::nullopt;
    }
    std::optional<conn::PathAbandoned> abandoned(conn::Connection& c) {
        for (const auto& e : path_events(c))
            if (const auto* x = std::get_if<conn::PathAbandoned>(&e)) return *x;
        return std::nullopt;
    }

    std::vector<conn::NatEvent> client_nat_events;
    std::map<conn::Connection*, std::vector<conn::PathEvent>> seen;
};

struct NatTraversalSim : ::testing::Test {
    NatWorld w;
    void TearDown() override {
        for (const auto& v : w.sim.violations()) ADD_FAILURE() << "invariant violated: " << v;
        if (HasFailure()) {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            std::cerr << "simulation seed " << w.sim.seed() << ", trace in " << w.sim.write_trace(info->name())
                      << "\n";
        }
    }
};

TEST_F(NatTraversalSim, EndpointIndependentNatsGetADirectPathFromOneRound) {
    w.start(NatKind::endpoint_independent, NatKind::address_dependent);
    w.exchange_candidates();
    ASSERT_EQ(w.nat_events().size(), 1u);
    EXPECT_EQ(std::get<conn::NatRemoteAdded>(w.nat_events()[0]).address, w.server_ext);
    EXPECT_EQ(*w.cc->nat_remote_candidates(), std::vector<SocketAddrV6>{w.server_ext});

    const Instant round_at = w.sim.now();
    auto targets = w.cc->start_nat_round(round_at);
    ASSERT_TRUE(targets) << conn::describe(targets.error());
    EXPECT_EQ(*targets, std::vector<SocketAddrV6>{w.server_ext});
    w.client->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return w.established(*w.cc) && w.established(*w.sc); }, 2s));
    EXPECT_LE(w.sim.now() - round_at, 2s);
    const wire::PathId direct = *w.established(*w.cc);
    EXPECT_EQ(w.cc->network_path(direct)->remote, w.server_ext);
    EXPECT_EQ(*w.cc->path_status(direct), conn::PathStatus::backup);
    // Path 0 still goes through the relay: the server's probes did not move it.
    EXPECT_EQ(w.cc->remote_address(), w.relay_front);
    EXPECT_EQ(w.sc->remote_address().ip, w.relay_back.ip);

    // Data goes direct once the application prefers that path.
    ASSERT_TRUE(w.cc->set_path_status(direct, conn::PathStatus::available));
    ASSERT_TRUE(w.cc->set_path_status(0, conn::PathStatus::backup));
    const auto before = w.sc->path_stats(direct)->udp_rx.bytes;
    auto s = w.cc->open_uni();
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> data(100'000, 3);
    std::size_t off = 0;
    ASSERT_TRUE(w.sim.run_until(
        [&] {
            while (off < data.size()) {
                auto n = w.cc->write(*s, std::span(data).subspan(off));
                if (!n) break;
                off += *n;
            }
            w.client->pump();
            return off == data.size();
        },
        5s));
    w.sim.run_for(1s);
    EXPECT_GT(w.sc->path_stats(direct)->udp_rx.bytes - before, 100'000u);
}

TEST_F(NatTraversalSim, AddressAndPortDependentNatsGetNoPathAndTheRoundErrorsComeBack) {
    w.start(NatKind::address_and_port_dependent, NatKind::address_and_port_dependent);
    w.exchange_candidates();
    auto targets = w.cc->start_nat_round(w.sim.now());
    ASSERT_TRUE(targets) << conn::describe(targets.error());
    w.client->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return w.abandoned(*w.cc).has_value(); }, 10s));
    EXPECT_EQ(w.abandoned(*w.cc)->reason, conn::AbandonReason::validation_failed);
    EXPECT_FALSE(w.established(*w.cc));
    EXPECT_FALSE(w.established(*w.sc));
    // The server did reach out, to no avail.
    EXPECT_GE(w.sc->stats().frame_tx.padding, 3u);

    // The same addresses again: no path can be made, which the round says.
    auto again = w.cc->start_nat_round(w.sim.now());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), (NatTraversalError{Kind::no_path_established, conn::OpenPathError::validation_failed}));
    EXPECT_EQ(conn::describe(again.error()), "no path established: validation_failed");
    // The connection itself lives on through the relay.
    w.sim.run_for(10s);
    EXPECT_EQ(w.cc->state(), conn::State::established);
}

TEST_F(NatTraversalSim, CandidatesAndRefusals) {
    w.start(NatKind::endpoint_independent, NatKind::endpoint_independent);
    auto& cc = *w.cc;
    auto& sc = *w.sc;
    const auto round_error = [&](conn::Connection& c) -> std::optional<NatTraversalError> {
        auto r = c.start_nat_round(w.sim.now());
        if (r) return std::nullopt;
        return r.error();
    };
    // Nothing advertised yet.
    EXPECT_EQ(round_error(cc), (NatTraversalError{Kind::not_enough_addresses, {}}));
    // The server's addresses are IPv6 only, the client's IPv4 only: still no pair.
    const auto v6 = nt_addr("[2001:db8::7]:443");
    ASSERT_TRUE(sc.add_nat_local(v6));
    ASSERT_TRUE(cc.add_nat_local(w.client_ext()));
    w.server->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return !w.nat_events().empty(); }, 1s));
    EXPECT_EQ(round_error(cc), (NatTraversalError{Kind::not_enough_addresses, {}}));

    // Adding twice keeps one; the sets come back sorted.
    const auto a1 = nt_addr("198.51.100.2:7001"), a2 = nt_addr("198.51.100.2:7000");
    ASSERT_TRUE(sc.add_nat_local(a1));
    ASSERT_TRUE(sc.add_nat_local(a2));
    ASSERT_TRUE(sc.add_nat_local(a1));
    EXPECT_EQ(*sc.nat_local_candidates(), (std::vector<SocketAddrV6>{a2, a1, v6}));
    w.server->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return cc.nat_remote_candidates()->size() == 3; }, 1s));
    EXPECT_EQ(*cc.nat_remote_candidates(), (std::vector<SocketAddrV6>{a2, a1, v6}));

    // A withdrawn address goes from the client's set, with an event.
    ASSERT_TRUE(sc.remove_nat_local(a1));
    ASSERT_TRUE(sc.remove_nat_local(a1));  // no longer a candidate: nothing to do
    w.server->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return cc.nat_remote_candidates()->size() == 2; }, 1s));
    EXPECT_EQ(std::get<conn::NatRemoteRemoved>(w.nat_events().back()).address, a1);

    // The limit counts local candidates.
    for (std::uint16_t port = 1; sc.nat_local_candidates()->size() < 32; ++port)
        ASSERT_TRUE(sc.add_nat_local(SocketAddrV6{a1.ip, port}));
    EXPECT_EQ(sc.add_nat_local(nt_addr("198.51.100.9:1")).error().kind, Kind::too_many_addresses);

    // Server-side refusals, then everything once the connection is closed.
    EXPECT_EQ(round_error(sc), (NatTraversalError{Kind::wrong_side, {}}));
    EXPECT_EQ(sc.nat_remote_candidates().error().kind, Kind::wrong_side);
    cc.close(w.sim.now(), 0, "");
    EXPECT_EQ(round_error(cc), (NatTraversalError{Kind::closed, {}}));
    EXPECT_EQ(cc.nat_remote_candidates().error().kind, Kind::closed);
    EXPECT_EQ(cc.add_nat_local(a1).error().kind, Kind::closed);
}

TEST(NatTraversalLimits, ARoundPairsNoMoreThanTheServerTakes) {
    NatWorld w;
    // The server takes two pairs per round (and advertises two addresses); the client has two
    // addresses, which makes four pairs: only the first server address is worth a path.
    w.start(NatKind::endpoint_independent, NatKind::endpoint_independent, nt_settings(32), nt_settings(2));
    for (const char* a : {"198.51.100.2:7000", "198.51.100.2:7001"}) ASSERT_TRUE(w.sc->add_nat_local(nt_addr(a)));
    EXPECT_EQ(w.sc->add_nat_local(nt_addr("198.51.100.2:7002")).error().kind, Kind::too_many_addresses);
    ASSERT_TRUE(w.cc->add_nat_local(w.client_ext()));
    ASSERT_TRUE(w.cc->add_nat_local(nt_addr("203.0.113.1:6000")));
    w.server->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return w.cc->nat_remote_candidates()->size() == 2; }, 1s));
    auto targets = w.cc->start_nat_round(w.sim.now());
    ASSERT_TRUE(targets);
    EXPECT_EQ(*targets, std::vector<SocketAddrV6>{nt_addr("198.51.100.2:7000")});
}

TEST(NatTraversalLimits, AClientKeepsNoMoreRemoteCandidatesThanItsLimit) {
    NatWorld w;
    w.start(NatKind::endpoint_independent, NatKind::endpoint_independent, nt_settings(4), nt_settings(32));
    for (std::uint16_t port = 7000; port < 7006; ++port) ASSERT_TRUE(w.sc->add_nat_local(SocketAddrV6{w.server_ext.ip, port}));
    w.server->pump();
    w.sim.run_for(1s);
    EXPECT_EQ(w.cc->nat_remote_candidates()->size(), 4u);
    EXPECT_EQ(w.nat_events().size(), 4u);
}

// A reader that falls 64 events behind learns how many it missed, then gets the newest 64.
TEST(NatTraversalEvents, LaggedTellsHowManyWereDropped) {
    NatWorld w;
    w.start(NatKind::endpoint_independent, NatKind::endpoint_independent);
    const SocketAddrV6 a = nt_addr("198.51.100.2:7000");
    for (int i = 0; i < 40; ++i) {  // 80 events: added, removed, added...
        ASSERT_TRUE(w.sc->add_nat_local(a));
        w.server->pump();
        w.sim.run_for(50ms);
        ASSERT_TRUE(w.sc->remove_nat_local(a));
        w.server->pump();
        w.sim.run_for(50ms);
    }
    w.sim.run_for(1s);
    std::vector<conn::NatEvent> got;
    while (auto e = w.cc->poll_nat_event()) got.push_back(*e);
    ASSERT_EQ(got.size(), 65u);
    EXPECT_EQ(std::get<conn::NatLagged>(got.front()).missed, 16u);
    EXPECT_TRUE(std::holds_alternative<conn::NatRemoteRemoved>(got.back()));
}

// The server's advertisement and the client's REACH_OUT are lost on the relay at first: both are
// sent again, and the round still makes its path.
TEST(NatTraversalLoss, LostAdvertisementsAndReachOutsAreSentAgain) {
    NatWorld w;
    w.start(NatKind::endpoint_independent, NatKind::address_dependent);
    int drop_down = 2, drop_up = 2;
    w.sim.link(w.relay_back, w.server_ext)->config().drop_if = [&](std::uint64_t, const Datagram&) {
        return drop_up-- > 0;
    };
    w.sim.link(w.relay_front, w.client_ext())->config().drop_if = [&](std::uint64_t, const Datagram&) {
        return drop_down-- > 0;
    };
    ASSERT_TRUE(w.sc->add_nat_local(w.server_ext));
    ASSERT_TRUE(w.cc->add_nat_local(w.client_ext()));
    w.server->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return !w.nat_events().empty(); }, 5s));
    EXPECT_LT(drop_down, 0);  // the first copies were indeed lost
    drop_up = 2;
    auto round = w.cc->start_nat_round(w.sim.now());
    ASSERT_TRUE(round);
    w.client->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return w.established(*w.cc) && w.established(*w.sc); }, 10s));
    EXPECT_LT(drop_up, 0);
}

TEST(NatTraversalNegotiation, OffUnlessBothSidesAskAndMultipathIsOn) {
    struct Case {
        const char* what;
        conn::TransportSettings client, server;
    };
    conn::TransportSettings no_multipath = nt_settings();
    no_multipath.max_path_id.reset();
    const Case cases[] = {
        {"client without the parameter", nt_settings(0), nt_settings()},
        {"server without the parameter", nt_settings(), nt_settings(0)},
        {"no multipath", no_multipath, no_multipath},
    };
    for (const auto& c : cases) {
        NatWorld w;
        w.start(NatKind::endpoint_independent, NatKind::endpoint_independent, c.client, c.server);
        EXPECT_EQ(w.cc->start_nat_round(w.sim.now()).error().kind, Kind::not_negotiated) << c.what;
        EXPECT_EQ(w.sc->add_nat_local(w.server_ext).error().kind, Kind::not_negotiated) << c.what;
        EXPECT_EQ(w.cc->nat_local_candidates().error().kind, Kind::not_negotiated) << c.what;
    }
}

TEST(NatTraversalFrames, AFrameInTheWrongDirectionOrNotNegotiatedIsAProtocolViolation) {
    struct Case {
        const char* what;
        bool from_client;
        wire::Frame frame;
        std::uint64_t type;
        conn::TransportSettings client;
    };
    const auto a = nt_addr("203.0.113.1:4000");
    const Case cases[] = {
        {"ADD_ADDRESS from the client", true, wire::AddAddress{0, a}, wire::frame_type::add_address_v4, nt_settings()},
        {"REMOVE_ADDRESS from the client", true, wire::RemoveAddress{0}, wire::frame_type::remove_address,
         nt_settings()},
        {"REACH_OUT from the server", false, wire::ReachOut{1, 0, a}, wire::frame_type::reach_out_v4, nt_settings()},
        {"ADD_ADDRESS to a client that did not ask", false, wire::AddAddress{0, a}, wire::frame_type::add_address_v4,
         nt_settings(0)},
    };
    for (const auto& c : cases) {
        NatWorld w;
        w.start(NatKind::endpoint_independent, NatKind::endpoint_independent, c.client, nt_settings());
        conn::Connection& sender = c.from_client ? *w.cc : *w.sc;
        conn::Connection& receiver = c.from_client ? *w.sc : *w.cc;
        sender.script_nat_frame(c.frame);
        (c.from_client ? w.client : w.server)->pump();
        ASSERT_TRUE(w.sim.run_until([&] { return receiver.close_reason().has_value(); }, 2s)) << c.what;
        const auto& why = *receiver.close_reason();
        EXPECT_EQ(why.kind, conn::ConnectionError::Kind::transport_error) << c.what;
        EXPECT_EQ(why.code, wire::error::protocol_violation) << c.what;
        EXPECT_EQ(why.frame_type, c.type) << c.what;
    }
}

}  // namespace
}  // namespace quic::sim

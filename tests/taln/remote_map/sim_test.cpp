// Two peers behind NATs, connected through a relay in the QUIC simulator, each with its remote's state
// driving the connection as the actor would. Behind endpoint-independent NATs the connection moves to a
// direct path within 2 s and a transfer running across the switch arrives whole; when the direct link
// is cut it falls back to the relay inside the same connection without losing a byte. Behind
// address-and-port-dependent NATs it stays on the relay, retrying, and still works.
#include <gtest/gtest.h>

#include <cstdio>

#include "quic/asio/socket.hpp"
#include "sim/sim.hpp"
#include "support/log/log.hpp"
#include "taln/socket/remote_map/remote_state.hpp"
#include "test_support.hpp"

namespace taln::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using quic::sim::NatKind;
using quic::wire::SocketAddrV6;

// The parse result is dereferenced unchecked, so callers pass only literal addresses that are
// known to parse.
SocketAddrV6 sim_addr(const char* text) { return *SocketAddrV6::parse(text); }

// A simulator connection as the actor's connection handle. The relay's plain address stands for the
// relay-mapped address, as the socket's mapping does for real relay paths.
class SimConn final : public ConnHandle {
public:
    // The simulation, node and connection are kept as references and must outlive this handle.
    // Peers ensures that by declaring `sim` before the handles, since members are destroyed in
    // reverse order.
    SimConn(quic::sim::Simulation& sim, quic::sim::Node& node, quic::conn::Connection& c, std::uint64_t id,
            SocketAddrV6 relay_plain, SocketAddrV6 relay_mapped)
        : sim_(sim), node_(node), c_(c), id_(id), plain_(relay_plain), mapped_(relay_mapped) {}

    std::uint64_t stable_id() const override { return id_; }
    // A connection that is still closing counts as alive; only the drained state ends it.
    bool alive() const override { return c_.state() != quic::conn::State::drained; }
    bool is_client() const override { return c_.side() == quic::Side::client; }
    std::optional<quic::conn::PathStats> path_stats(PathId id) const override { return c_.path_stats(id); }
    // Translates on the way out: where the simulator reports the relay's plain address as the
    // remote, the remote state sees the mapped one and so recognises a relay path. Direct remotes
    // pass through unchanged, and an unknown path id stays empty.
    std::optional<quic::conn::NetworkPath> network_path(PathId id) const override {
        auto np = c_.network_path(id);
        if (np && np->remote == plain_) np->remote = mapped_;
        return np;
    }
    support::Expected<PathId, quic::conn::OpenPathError> open_path_ensure(quic::conn::NetworkPath path,
                                                                          quic::conn::PathStatus status) override {
        // The reverse of network_path(): the simulator can route only the plain address, so a
        // mapped remote is swapped back before the path is opened. Both directions must use the
        // same pair, or a path opened here would be reported back under another address.
        if (path.remote == mapped_) path.remote = plain_;
        auto r = c_.open_path_ensure(sim_.now(), path, status);
        node_.pump();
        return r;
    }
    support::Expected<quic::conn::PathStatus, quic::conn::ClosePathError> set_path_status(
        PathId id, quic::conn::PathStatus status) override {
        // Nothing is pumped here, unlike after opening a path; turn() pumps both nodes at the end
        // of each step.
        return c_.set_path_status(id, status);
    }
    bool set_path_idle_timeout(PathId id, std::optional<QuicDuration> t) override {
        return c_.set_path_idle_timeout(id, t);
    }
    support::Expected<void, support::Error> ping_path(PathId id) override {
        if (c_.ping_path(id)) return {};
        // The connection only answers yes or no, so the error is derived from its close reason.
        return support::unexpected(ping_failure(c_.close_reason()));
    }
    support::Expected<void, quic::conn::ClosePathError> close_path(PathId id) override {
        return c_.close_path(sim_.now(), id);
    }
    NatResult<std::vector<SocketAddr>> remote_nat_candidates() const override { return udp(c_.nat_remote_candidates()); }
    NatResult<std::vector<SocketAddr>> local_nat_candidates() const override { return udp(c_.nat_local_candidates()); }
    NatResult<void> add_local_nat_candidate(const SocketAddr& a) override {
        auto r = c_.add_nat_local(quic::asio::to_wire(a));
        node_.pump();
        return r;
    }
    NatResult<void> remove_local_nat_candidate(const SocketAddr& a) override {
        return c_.remove_nat_local(quic::asio::to_wire(a));
    }
    NatResult<std::vector<SocketAddr>> initiate_nat_traversal_round() override {
        auto r = udp(c_.start_nat_round(sim_.now()));
        node_.pump();
        return r;
    }

private:
    // Converts wire addresses to socket addresses one by one, in order and without removing
    // duplicates; an error passes through unchanged.
    static NatResult<std::vector<SocketAddr>> udp(support::Expected<std::vector<SocketAddrV6>, NatTraversalError> r) {
        if (!r) return support::unexpected(r.error());
        std::vector<SocketAddr> out;
        for (const auto& a : *r) out.push_back(quic::asio::to_udp(a));
        return out;
    }

    quic::sim::Simulation& sim_;
    quic::sim::Node& node_;
    quic::conn::Connection& c_;
    std::uint64_t id_;
    // Compared as whole addresses, port included, so another port on the relay's IP is not taken
    // for the relay path.
    SocketAddrV6 plain_, mapped_;
};

// Both peers use the same settings. The 2 s keep-alive fits three times into the 6 s path idle
// timeout, so a path that loses a single keep-alive survives, while one whose link is cut goes
// idle well inside the 30 s the fallback test waits.
quic::conn::TransportSettings peer_settings() {
    quic::conn::TransportSettings s;
    s.max_path_id = 7;
    s.path_idle_timeout = 6s;
    s.path_keep_alive = 2s;
    s.keep_alive_interval = 2s;
    s.nat_traversal_limit = 8;
    return s;
}

// Describes one direction of a link; everything but the delay keeps its default.
quic::sim::LinkConfig delay_link(quic::Duration d) {
    quic::sim::LinkConfig l;
    l.delay = d;
    return l;
}

// Client 192.168.1.10 behind 203.0.113.1, server 192.168.2.10 behind 198.51.100.2, the relay at
// 100.100.0.1 (30 ms each way), and a direct link of 5 ms between the NATs.
struct Peers {
    // Declared first so that it is destroyed last: the NAT, node and connection pointers below,
    // and the handles, all refer to objects obtained from it.
    quic::sim::Simulation sim{71};
    quic::test::RawKey server_key = quic::test::raw_key(1), client_key = quic::test::raw_key(2);
    const SocketAddrV6 server_in = sim_addr("192.168.2.10:443");
    const SocketAddrV6 client_in = sim_addr("192.168.1.10:5000");
    // The client dials the front port 3478, and the server is reached from the back port 3479.
    const SocketAddrV6 relay_front = sim_addr("100.100.0.1:3478");
    const SocketAddrV6 relay_back = sim_addr("100.100.0.1:3479");
    const SocketAddrV6 client_nat_ip = sim_addr("203.0.113.1:0");
    const SocketAddrV6 server_nat_ip = sim_addr("198.51.100.2:0");
    quic::sim::Nat* nat_c = nullptr;
    quic::sim::Nat* nat_s = nullptr;
    quic::sim::Node* server = nullptr;
    quic::sim::Node* client = nullptr;
    quic::conn::Connection* cc = nullptr;
    quic::conn::Connection* sc = nullptr;

    // A second clock beside the simulator's own. Only turn() moves it, by the same step as the
    // simulation, so the time start() spends on the handshake does not show in it and tests
    // compare differences only.
    support::async::VirtualClock vc;
    MappedAddrs client_maps, server_maps;
    std::unique_ptr<RemoteState> client_state, server_state;
    std::shared_ptr<SimConn> client_conn, server_conn;

    quic::stream::StreamId stream{};
    std::vector<std::uint8_t> sent_data, received;
    std::size_t written = 0;
    std::optional<quic::stream::StreamId> server_stream;

    // Builds the network, completes the handshake over the relay, then creates the remote states
    // and opens the stream. A failed ASSERT here returns from this function only, which is why
    // each test checks HasFatalFailure() right after the call.
    void start(NatKind kind) {
        quic::sim::NatConfig ns;
        ns.external_ip = server_nat_ip.ip;
        ns.mapping = kind;
        ns.filtering = kind;
        // Copied from the server's configuration, so both NATs map and filter alike and differ
        // only in their external IP.
        quic::sim::NatConfig nc = ns;
        nc.external_ip = client_nat_ip.ip;
        nat_s = &sim.add_nat(ns);
        nat_c = &sim.add_nat(nc);
        nat_s->add_host(server_in.ip);
        nat_c->add_host(client_in.ip);
        // The relay needs the server's external address to forward to, and the server sends
        // nothing before the client does, so its mapping is made by hand first. It is made towards
        // the back port because a NAT with address-and-port-dependent filtering lets in only the
        // endpoint the mapping was made for.
        const auto server_ext = nat_s->outbound(server_in, relay_back);
        sim.relay(relay_front, relay_back, server_ext);
        auto cfg = std::make_shared<quic::endpoint::ServerConfig>();
        cfg->crypto = quic::test::raw_server(server_key, {"test/paths"});
        cfg->settings = peer_settings();
        server = &sim.add_node("server", server_in, cfg);
        client = &sim.add_node("client", client_in);
        const SocketAddrV6 relay_ip{relay_front.ip, 0};
        // The relay route costs 30 + 30 = 60 ms one way against 5 ms on the direct link, so a
        // round trip drops from 120 ms to 10 ms after the switch.
        sim.connect(client_nat_ip, relay_ip, delay_link(30ms), delay_link(30ms));
        sim.connect(relay_ip, server_nat_ip, delay_link(30ms), delay_link(30ms));
        sim.connect(client_nat_ip, server_nat_ip, delay_link(5ms), delay_link(5ms));

        quic::endpoint::ClientConfig c;
        c.crypto = quic::test::raw_client(client_key, server_key, {"test/paths"});
        c.settings = peer_settings();
        auto h = client->connect(c, relay_front, "server.test");
        ASSERT_TRUE(h);
        cc = client->connection(*h);
        ASSERT_TRUE(sim.run_until(
            [&] {
                // The server's connection exists only once the client's first packet has arrived,
                // so its handles are searched again at each check until one turns up.
                for (auto sh : server->handles()) sc = server->connection(sh);
                return cc->is_handshake_confirmed() && sc && sc->is_handshake_confirmed();
            },
            5s));
        sim.run_for(300ms);

        // Each side knows the other's relay; each knows its own direct address (what address discovery
        // at the relay would tell it).
        const auto server_id = *taln_base::PublicKey::from_bytes(server_key.public_key);
        const auto client_id = *taln_base::PublicKey::from_bytes(client_key.public_key);
        const auto url = *taln_base::RelayUrl::from_str("https://relay.test/");
        // The mapped address belongs to a pair of relay URL and remote id, so each side asks its
        // own map for the other side's id. The URL is only a key here; the simulated relay is
        // reached by its plain address.
        const auto to_server = client_maps.relay_addrs.get({url, server_id}).socket_addr();
        const auto to_client = server_maps.relay_addrs.get({url, client_id}).socket_addr();
        client_state = std::make_unique<RemoteState>(
            RemoteState::Config{server_id, vc.clock(), std::make_shared<metrics::Metrics>(), client_maps, nullptr});
        server_state = std::make_unique<RemoteState>(
            RemoteState::Config{client_id, vc.clock(), std::make_shared<metrics::Metrics>(), server_maps, nullptr});
        // This is the external address the NAT uses towards the relay. With endpoint-independent
        // mapping the peer can reach the client there too; with port-dependent mapping it is good
        // for the relay alone, which is what keeps the second test off the direct path.
        client_state->local_direct_addrs = {DirectAddr{quic::asio::to_udp(nat_c->outbound(client_in, relay_front)),
                                                       DirectAddrSource::Qad}};
        server_state->local_direct_addrs = {DirectAddr{quic::asio::to_udp(server_ext), DirectAddrSource::Qad}};
        // Both handles use stable id 1, and turn() passes the same 1 with each path event; the two
        // must agree for the state to match an event to its connection.
        client_conn = std::make_shared<SimConn>(sim, *client, *cc, 1, relay_front, quic::asio::to_wire(to_server));
        // The server's plain relay address is read from path 0, the handshake path, so it is
        // whatever remote the server really sees.
        server_conn = std::make_shared<SimConn>(sim, *server, *sc, 1, sc->network_path(0)->remote,
                                                quic::asio::to_wire(to_client));
        server_state->add_connection(server_conn);
        client_state->add_connection(client_conn);

        sent_data.resize(3'000'000);
        // The period of 251 does not divide 256 or any other power of two, so blocks that are
        // swapped or shifted show up: byte 256 holds 5, not 0.
        for (std::size_t i = 0; i < sent_data.size(); ++i) sent_data[i] = static_cast<std::uint8_t>(i % 251);
        auto s = cc->open_uni();
        ASSERT_TRUE(s);
        stream = *s;
    }

    // One turn of both actors and the transfer, `step` of simulated time.
    void turn(quic::Duration step = 5ms) {
        sim.run_for(step);
        // The virtual clock follows the simulator by the same step before any timer below is
        // looked at.
        vc.jump(step);
        for (auto [state, conn] : {std::pair{client_state.get(), cc}, std::pair{server_state.get(), sc}}) {
            while (auto e = conn->poll_path_event()) state->handle_path_event(1, *e);
            // All waiting NAT events are drained first, so several candidates arriving in one turn
            // trigger hole punching once.
            bool nat = false;
            while (conn->poll_nat_event()) nat = true;
            if (nat) state->trigger_holepunching();
            // The state only records when it wants to be called again; acting on these two
            // deadlines is the driver's job, and without it no retry would ever run.
            if (state->scheduled_path_open && *state->scheduled_path_open <= vc.now()) state->fire_scheduled_path_open();
            if (state->scheduled_holepunch && *state->scheduled_holepunch <= vc.now()) state->fire_scheduled_holepunch();
        }
        while (written < sent_data.size()) {
            // At most 20,000 bytes go in per turn, so the 3,000,000 bytes need at least 150 turns,
            // or 750 ms at the default step. A refused write is tried again next turn from the
            // same offset.
            auto n = cc->write(stream, std::span(sent_data).subspan(written, std::min<std::size_t>(20'000, sent_data.size() - written)));
            if (!n) break;
            written += *n;
            // Reached once only, because the loop condition is false from then on.
            if (written == sent_data.size()) (void)cc->finish(stream);
            break;  // a steady trickle, so that the transfer spans the path changes
        }
        client->pump();
        // The stream can be accepted only after its first data arrives, so this is tried each turn
        // until it succeeds; reading then continues on the remembered id.
        if (!server_stream) server_stream = sc->accept_uni();
        if (server_stream) (void)sc->read_to_end(*server_stream, received, sent_data.size() + 1);
        server->pump();
    }

    // False both while the relay is selected and while no path is selected at all, so callers that
    // need the relay check the kind themselves.
    bool on_direct() const {
        return client_state->selected_path && client_state->selected_path->kind() == FourTuple::Kind::Ip;
    }
};

struct PathsSim : ::testing::Test {
    Peers p;
    // Runs after a failed ASSERT in the test body as well, so broken simulator invariants are
    // reported beside the failure they may explain.
    void TearDown() override {
        for (const auto& v : p.sim.violations()) ADD_FAILURE() << "invariant violated: " << v;
    }
};

TEST_F(PathsSim, EndpointIndependentNatsGoDirectAndFallBackToTheRelayWithoutLoss) {
    p.start(NatKind::endpoint_independent);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(p.client_state->selected_path);
    EXPECT_EQ(p.client_state->selected_path->kind(), FourTuple::Kind::Relay) << "every connection starts on the relay";

    // The loop allows 5 s although the limit is 2 s, so a slow switch still prints its duration
    // and fails on the time check instead of as a missing path.
    const auto connected = p.vc.now();
    while (!p.on_direct() && p.vc.now() - connected < 5s) p.turn();
    ASSERT_TRUE(p.on_direct());
    const auto took = p.vc.now() - connected;
    std::printf("relay connect to direct path: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LE(took, 2s);
    EXPECT_GT(p.written, 0u);
    EXPECT_LT(p.written, p.sent_data.size()) << "the transfer runs across the switch";
    // The server side selects the direct path as well once it sees it established, but never starts a round.
    const auto server_direct = [&] {
        return p.server_state->selected_path && p.server_state->selected_path->kind() == FourTuple::Kind::Ip;
    };
    // Allows the server up to 100 turns of 5 ms, 500 ms, to catch up with the client.
    for (int i = 0; i < 100 && !server_direct(); ++i) p.turn();
    EXPECT_TRUE(server_direct());
    EXPECT_EQ(p.server_state->last_hp, std::nullopt);

    // Cut the direct link: the path dies and the connection goes back to the relay.
    for (auto [a, b] : {std::pair{p.client_nat_ip, p.server_nat_ip}, std::pair{p.server_nat_ip, p.client_nat_ip}}) {
        // A link is configured per direction, so both must lose everything. The NATs and the relay
        // links stay as they are.
        p.sim.link(a, b)->config().loss = 1.0;
    }
    const auto cut = p.vc.now();
    while (p.on_direct() && p.vc.now() - cut < 30s) p.turn();
    EXPECT_FALSE(p.on_direct());
    std::printf("direct link cut to relay fallback: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(p.vc.now() - cut).count()));
    ASSERT_TRUE(p.client_state->selected_path);
    EXPECT_EQ(p.client_state->selected_path->kind(), FourTuple::Kind::Relay);

    while (p.received.size() < p.sent_data.size() && p.vc.now() - cut < 120s) p.turn(20ms);
    EXPECT_EQ(p.received.size(), p.sent_data.size());
    EXPECT_TRUE(p.received == p.sent_data) << "every byte arrives, in order";
    EXPECT_TRUE(p.client_conn->alive()) << "the same connection throughout";
}

TEST_F(PathsSim, PortDependentNatsStayOnTheRelayAndKeepRetrying) {
    // Installed before start() so that rounds logged while the connections are being added count
    // too.
    support::log::Capture cap("taln::socket::remote_map::remote_state=trace");
    p.start(NatKind::address_and_port_dependent);
    ASSERT_FALSE(HasFatalFailure());
    const auto connected = p.vc.now();
    // Runs until the transfer is complete and 12 s have passed, whichever is later, but never
    // beyond 120 s. The data alone could be through in 150 turns of 20 ms, 3 s, which would leave
    // little time for retries to show.
    while ((p.received.size() < p.sent_data.size() || p.vc.now() - connected < 12s) &&
           p.vc.now() - connected < 120s) {
        p.turn(20ms);
        EXPECT_FALSE(p.on_direct());
    }
    ASSERT_TRUE(p.client_state->selected_path);
    EXPECT_EQ(p.client_state->selected_path->kind(), FourTuple::Kind::Relay);
    EXPECT_EQ(p.received.size(), p.sent_data.size());
    EXPECT_TRUE(p.received == p.sent_data) << "the relay carries the whole transfer";
    std::size_t rounds = 0, retries = 0;
    for (const auto& e : cap.events()) {
        // Counted by exact message text, so a reworded log line would make these counts drop to
        // zero.
        rounds += e.message == "nat traversal round started" ? 1 : 0;
        retries += e.message == "holepunching retry" ? 1 : 0;
    }
    std::printf("port-dependent NATs: %zu rounds, %zu retry lines in %lld s\n", rounds, retries,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(p.vc.now() - connected).count()));
    EXPECT_GE(rounds + retries, 2u) << "hole punching is tried again while the connection lives";
}

}  // namespace
}  // namespace taln::socket::remote_map

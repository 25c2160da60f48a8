// Handshakes through the deterministic simulator. Each test names its seed; on failure the seed is
// printed and the trace written to a file.
#include <gtest/gtest.h>

#include "quic/wire/codepoints.hpp"
#include "quic/wire/packet.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::ConnectionError;
using endpoint::ConnHandle;

const std::string alpn = "tolvane.dev/taln/0";

SocketAddrV6 addr(const char* text) { return *SocketAddrV6::parse(text); }

LinkConfig clean() { return LinkConfig{}; }

LinkConfig hostile() {
    LinkConfig l;
    l.delay = 20ms;
    l.jitter = 5ms;
    l.loss = 0.10;
    l.reorder = 0.10;
    l.duplicate = 0.05;
    return l;
}

// Two endpoints that both accept connections, joined by one link.
struct World {
    Simulation sim;
    test::RawKey ka = test::raw_key(11), kb = test::raw_key(22);
    Node* a = nullptr;
    Node* b = nullptr;

    World(std::uint64_t seed, LinkConfig ab, LinkConfig ba) : sim(seed) {
        a = &sim.add_node("a", addr("10.0.0.1:4433"), server_config(ka));
        b = &sim.add_node("b", addr("10.0.0.2:4433"), server_config(kb));
        sim.connect(a->address(), b->address(), std::move(ab), std::move(ba));
    }

    static std::shared_ptr<const endpoint::ServerConfig> server_config(const test::RawKey& k,
                                                                       std::vector<std::string> alpns = {
                                                                           alpn}) {
        auto s = std::make_shared<endpoint::ServerConfig>();
        s->crypto = test::raw_server(k, std::move(alpns));
        return s;
    }

    static endpoint::ClientConfig client_config(const test::RawKey& own, const test::RawKey& expected,
                                                std::vector<std::string> alpns = {alpn}) {
        endpoint::ClientConfig c;
        c.crypto = test::raw_client(own, expected, std::move(alpns));
        return c;
    }

    // The single connection a server node accepted.
    conn::Connection* accepted(Node& n, ConnHandle not_this = 0) {
        for (auto h : n.handles())
            if (h != not_this && n.connection(h)->side() == Side::server) return n.connection(h);
        return nullptr;
    }
};

// Owns the world of a test; prints the seed and keeps the trace of any failing run.
class SimTest : public testing::Test {
protected:
    World& make(std::uint64_t seed, LinkConfig ab, LinkConfig ba) {
        report();
        world_ = std::make_unique<World>(seed, std::move(ab), std::move(ba));
        return *world_;
    }
    void TearDown() override { report(); }

private:
    void report() {
        if (!world_ || reported_) return;
        for (const auto& v : world_->sim.violations()) ADD_FAILURE() << "invariant violated: " << v;
        if (HasFailure()) {
            reported_ = true;
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            std::cerr << "simulation seed " << world_->sim.seed() << ", trace in "
                      << world_->sim.write_trace(std::string(info->name())) << "\n";
        }
    }
    std::unique_ptr<World> world_;
    bool reported_ = false;
};

bool done(conn::Connection* c) { return c && (c->is_handshake_confirmed() || c->close_reason()); }

std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST_F(SimTest, CleanHandshakeThenCloseDrainsBothSides) {
    World& w = make(1, clean(), clean());
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    ASSERT_TRUE(h);
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 5s));
    auto* server = w.accepted(*w.b);
    ASSERT_TRUE(server->is_handshake_confirmed());
    ASSERT_TRUE(client->is_handshake_confirmed());
    EXPECT_EQ(text(client->alpn()), alpn);
    EXPECT_EQ(text(server->alpn()), alpn);
    EXPECT_EQ(client->peer_identity().certificates.at(0), w.kb.spki);
    EXPECT_EQ(server->peer_identity().certificates.at(0), w.ka.spki);
    EXPECT_EQ(client->server_name(), "b.taln.invalid");
    // 1 RTT of 20 ms for the handshake plus the HANDSHAKE_DONE flight.
    ASSERT_TRUE(client->rtt());
    EXPECT_NEAR((std::chrono::duration<double, std::milli>(*client->rtt()).count()), 20.0, 2.0);
    EXPECT_EQ(client->stats().path.lost_packets, 0u);

    client->close(w.sim.now(), 0x42, "bye");
    w.a->pump();
    ASSERT_TRUE(w.sim.run_until([&] { return server->close_reason().has_value(); }, 1s));
    EXPECT_EQ(server->close_reason()->kind, ConnectionError::Kind::application_closed);
    EXPECT_EQ(server->close_reason()->code, 0x42u);
    EXPECT_EQ(server->close_reason()->reason, "bye");
    EXPECT_EQ(client->close_reason()->kind, ConnectionError::Kind::locally_closed);
    w.sim.run_for(5s);
    EXPECT_EQ(client->state(), conn::State::drained);
    EXPECT_EQ(server->state(), conn::State::drained);
    EXPECT_EQ(w.a->endpoint().route_count(), 0u);
    EXPECT_EQ(w.b->endpoint().route_count(), 0u);
}

// At 10% loss with reordering and duplication, each node dials the other at the same time; both
// handshakes finish with the right ALPN and the right keys, over many seeds.
TEST_F(SimTest, RawKeyHandshakesCompleteBothWaysOnAHostileNetwork) {
    for (std::uint64_t seed = 100; seed < 140; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        World& w = make(seed, hostile(), hostile());
        auto ha = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
        auto hb = w.b->connect(World::client_config(w.kb, w.ka), w.a->address(), "a.taln.invalid");
        ASSERT_TRUE(ha && hb);
        auto* ab = w.a->connection(*ha);
        auto* ba = w.b->connection(*hb);
        ASSERT_TRUE(w.sim.run_until(
            [&] {
                return done(ab) && done(ba) && done(w.accepted(*w.a, *ha)) && done(w.accepted(*w.b, *hb));
            },
            60s));
        for (auto* c : {ab, ba, w.accepted(*w.a, *ha), w.accepted(*w.b, *hb)}) {
            ASSERT_FALSE(c->close_reason())
                << conn::to_string(c->close_reason()->kind) << " " << c->close_reason()->reason;
            EXPECT_TRUE(c->is_handshake_confirmed());
            EXPECT_EQ(text(c->alpn()), alpn);
        }
        EXPECT_EQ(ab->peer_identity().certificates.at(0), w.kb.spki);
        EXPECT_EQ(ba->peer_identity().certificates.at(0), w.ka.spki);
        EXPECT_EQ(w.accepted(*w.b, *hb)->peer_identity().certificates.at(0), w.ka.spki);
        EXPECT_EQ(w.accepted(*w.a, *ha)->peer_identity().certificates.at(0), w.kb.spki);
        if (HasFailure()) return;  // the fixture reports this seed
    }
}

TEST_F(SimTest, WrongServerKeyFailsWithCryptoError) {
    for (std::uint64_t seed : {7u, 8u, 9u}) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        World& w = make(seed, hostile(), hostile());
        const auto stranger = test::raw_key(33);
        auto h = w.a->connect(World::client_config(w.ka, stranger), w.b->address(), "b.taln.invalid");
        ASSERT_TRUE(h);
        auto* client = w.a->connection(*h);
        ASSERT_TRUE(w.sim.run_until(
            [&] { return client->close_reason() && w.accepted(*w.b) && w.accepted(*w.b)->close_reason(); },
            60s));
        const auto crypto_error = wire::error::crypto_error(tls::alert::unknown_ca);
        EXPECT_EQ(client->close_reason()->kind, ConnectionError::Kind::transport_error);
        EXPECT_EQ(client->close_reason()->code, crypto_error);
        EXPECT_FALSE(client->is_handshake_complete());
        auto* server = w.accepted(*w.b);
        EXPECT_EQ(server->close_reason()->kind, ConnectionError::Kind::connection_closed);
        EXPECT_EQ(server->close_reason()->code, crypto_error);
        if (HasFailure()) return;
    }
}

TEST_F(SimTest, NoCommonAlpnIsRefusedByTheServer) {
    World& w = make(3, clean(), clean());
    auto h = w.a->connect(World::client_config(w.ka, w.kb, {"other/1"}), w.b->address(), "b.taln.invalid");
    ASSERT_TRUE(h);
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return client->close_reason().has_value(); }, 5s));
    EXPECT_EQ(client->close_reason()->kind, ConnectionError::Kind::connection_closed);
    EXPECT_EQ(client->close_reason()->code, wire::error::crypto_error(tls::alert::no_application_protocol));
}

TEST_F(SimTest, SilentPeerTimesOutAfterTheIdleTimeout) {
    World& w = make(4, clean(), clean());
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 5s));
    w.sim.run_for(1s);  // let the last acknowledgements settle
    // Cut the link both ways.
    w.sim.link(w.a->address(), w.b->address())->config().loss = 1.0;
    w.sim.link(w.b->address(), w.a->address())->config().loss = 1.0;
    const Instant cut = w.sim.now();
    auto* server = w.accepted(*w.b);
    ASSERT_TRUE(w.sim.run_until([&] { return client->close_reason() && server->close_reason(); }, 120s));
    for (auto* c : {client, server}) {
        EXPECT_EQ(c->close_reason()->kind, ConnectionError::Kind::timed_out);
        EXPECT_EQ(c->state(), conn::State::drained);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(w.sim.now() - cut);
    EXPECT_GE(waited, 28s);  // idle since the last packet received before the cut
    EXPECT_LE(waited, 31s);
}

TEST_F(SimTest, ServerWithoutValidationStaysWithinThreeTimesWhatItReceived) {
    // The server never hears from the client again after the first flight, and the client hears
    // nothing: the server must stop at 3x the bytes it received (checked on every send).
    World& w = make(5, clean(), clean());
    w.sim.link(w.b->address(), w.a->address())->config().loss = 1.0;
    w.sim.link(w.a->address(), w.b->address())->config().drop_if = [](std::uint64_t n, const Datagram&) {
        return n > 0;
    };
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    ASSERT_TRUE(h);
    w.sim.run_for(20s);
    auto* server = w.accepted(*w.b);
    ASSERT_NE(server, nullptr);
    EXPECT_GT(server->stats().udp_tx.bytes, 0u);
    EXPECT_LE(server->stats().udp_tx.bytes, 3 * server->stats().udp_rx.bytes);
}

TEST_F(SimTest, AmplificationLimitedServerIsUnblockedByClientProbes) {
    // Every server datagram but the first is lost once, so the server soon needs more budget; the
    // client's probes must keep it going until the handshake completes.
    World& w = make(6, clean(), clean());
    w.sim.link(w.b->address(), w.a->address())->config().drop_if = [](std::uint64_t n, const Datagram&) {
        return n >= 1 && n <= 3;
    };
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 30s));
    EXPECT_FALSE(client->close_reason());
    EXPECT_TRUE(w.accepted(*w.b)->is_handshake_confirmed());
}

TEST_F(SimTest, KeyUpdatesInBothDirectionsKeepTheConnectionWorking) {
    World& w = make(12, clean(), clean());
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 5s));
    auto* server = w.accepted(*w.b);
    w.sim.run_for(1s);

    const auto exchange = [&] {
        client->ping();
        server->ping();
        w.a->pump();
        w.b->pump();
        w.sim.run_for(500ms);
    };
    exchange();  // both sides have 1-RTT packets acknowledged in phase 0
    ASSERT_TRUE(client->initiate_key_update(w.sim.now()));
    EXPECT_FALSE(client->initiate_key_update(w.sim.now()));  // not before the first is acknowledged
    exchange();
    EXPECT_EQ(client->key_phase_count(), 1u);
    EXPECT_EQ(server->key_phase_count(), 1u);                // the server followed
    EXPECT_FALSE(server->initiate_key_update(w.sim.now()));  // none of its new-phase packets acknowledged yet
    exchange();
    ASSERT_TRUE(server->initiate_key_update(w.sim.now()));
    exchange();
    EXPECT_EQ(client->key_phase_count(), 2u);
    EXPECT_EQ(server->key_phase_count(), 2u);
    EXPECT_FALSE(client->close_reason());
    EXPECT_FALSE(server->close_reason());
    const auto rx_before = server->stats().frame_rx.ping;
    exchange();
    EXPECT_GT(server->stats().frame_rx.ping, rx_before);
}

// A peer may still lack the keys after next for a while: a new update waits 3 PTO after the one
// before was acknowledged (RFC 9001 §6.5).
TEST_F(SimTest, KeyUpdatesWaitThreePtoAfterThePreviousOneIsAcknowledged) {
    World& w = make(15, clean(), clean());
    auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 5s));
    const auto ping = [&](Duration d) {
        client->ping();
        w.a->pump();
        w.sim.run_for(d);
    };
    ping(1s);
    ASSERT_TRUE(client->initiate_key_update(w.sim.now()));
    ping(60ms);  // the first packet of the new phase is acknowledged within a round trip
    EXPECT_EQ(w.accepted(*w.b)->key_phase_count(), 1u);
    EXPECT_FALSE(client->initiate_key_update(w.sim.now()));
    ping(1s);
    EXPECT_TRUE(client->initiate_key_update(w.sim.now()));
    ping(1s);
    EXPECT_EQ(w.accepted(*w.b)->key_phase_count(), 2u);
    EXPECT_FALSE(client->close_reason());
}

TEST_F(SimTest, ConnectionIdsAreIssuedUpToThePeersLimit) {
    World& w = make(14, clean(), clean());
    endpoint::ClientConfig cc = World::client_config(w.ka, w.kb);
    cc.settings.active_connection_id_limit = 2;  // the client stores at most 2 server CIDs
    auto h = w.a->connect(cc, w.b->address(), "b.taln.invalid");
    auto* client = w.a->connection(*h);
    ASSERT_TRUE(w.sim.run_until([&] { return done(client) && done(w.accepted(*w.b)); }, 5s));
    w.sim.run_for(1s);
    auto* server = w.accepted(*w.b);
    EXPECT_EQ(client->stats().frame_rx.new_connection_id, 1u);
    EXPECT_EQ(server->stats().frame_rx.new_connection_id, 3u);  // our own limit is 4
    // Every issued CID routes: the client's 4, the server's 2 plus the client's original DCID.
    EXPECT_EQ(w.a->endpoint().route_count(), 4u);
    EXPECT_EQ(w.b->endpoint().route_count(), 3u);
    EXPECT_FALSE(client->close_reason());
    EXPECT_FALSE(server->close_reason());
}

TEST_F(SimTest, SameSeedGivesTheSameTrace) {
    const auto run = [](std::uint64_t seed) {
        World w(seed, hostile(), hostile());
        auto h = w.a->connect(World::client_config(w.ka, w.kb), w.b->address(), "b.taln.invalid");
        auto* c = w.a->connection(*h);
        w.sim.run_until([&] { return done(c) && done(w.accepted(*w.b)); }, 60s);
        w.sim.run_for(2s);
        return w.sim.trace_lines();
    };
    const auto first = run(77);
    EXPECT_GT(first.size(), 20u);
    EXPECT_EQ(first, run(77));
    EXPECT_NE(first, run(78));
}

TEST(Endpoint, AnswersUnknownVersionsWithVersionNegotiation) {
    auto server = World::server_config(test::raw_key(1));
    endpoint::Endpoint ep(endpoint::EndpointConfig{}, server);
    conn::TxBuffer tx(2048);
    conn::RecvMeta meta;
    meta.remote = addr("192.0.2.1:5000");

    std::vector<std::uint8_t> initial(1200, 0);
    wire::Writer w(initial);
    w.u8(0xc0);
    w.u32(0x1a2a3a4a);  // a version we do not speak
    w.u8(8);
    w.bytes(test::from_hex("0102030405060708"));
    w.u8(2);
    w.bytes(test::from_hex("aabb"));
    auto ev = ep.on_datagram(Instant{}, meta, initial, tx);
    auto* resp = std::get_if<endpoint::Respond>(&ev);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->transmit.destination, meta.remote);
    auto h = wire::parse_header(tx.contents(resp->transmit.size), 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, wire::PacketType::version_negotiation);
    EXPECT_EQ(test::to_hex(h->dcid_bytes), "aabb");
    EXPECT_EQ(test::to_hex(h->scid_bytes), "0102030405060708");
    EXPECT_EQ(test::to_hex(h->versions), "00000001");

    // Too small to be a client's first datagram: no answer at all.
    std::vector<std::uint8_t> small(initial.begin(), initial.begin() + 1199);
    EXPECT_TRUE(std::holds_alternative<endpoint::Dropped>(ep.on_datagram(Instant{}, meta, small, tx)));
    // A v1 Initial with a DCID shorter than 8 bytes is dropped too.
    std::vector<std::uint8_t> short_dcid(1200, 0);
    wire::Writer w2(short_dcid);
    auto layout =
        wire::write_long_header(w2, wire::PacketType::initial, wire::version_1,
                                wire::ConnectionId(test::from_hex("0102")), wire::ConnectionId(), {}, 0, 1);
    wire::patch_varint2(short_dcid.data() + layout.length_offset, 1200 - layout.pn_offset);
    EXPECT_TRUE(std::holds_alternative<endpoint::Dropped>(ep.on_datagram(Instant{}, meta, short_dcid, tx)));
}

TEST_F(SimTest, ClientGivesUpOnVersionNegotiationWithoutItsVersion) {
    World& w = make(13, clean(), clean());
    // A third node stands in for a server of another version: it answers the first Initial with VN.
    auto h = w.a->connect(World::client_config(w.ka, w.kb), addr("10.0.0.9:4433"), "b.taln.invalid");
    ASSERT_TRUE(h);
    auto* client = w.a->connection(*h);
    // Take the client's Initial out of the air and answer it by hand.
    LinkConfig to_nowhere;
    std::vector<std::uint8_t> first;
    to_nowhere.drop_if = [&](std::uint64_t, const Datagram& d) {
        if (first.empty()) first = d.bytes;
        return true;
    };
    w.sim.connect(w.a->address(), addr("10.0.0.9:4433"), to_nowhere, clean());
    client->ping();  // nothing to send before keys; the PTO re-sends the Initial
    w.sim.run_for(2s);
    ASSERT_FALSE(first.empty());
    auto hdr = wire::parse_header(first, 8);
    ASSERT_TRUE(hdr);
    std::vector<std::uint8_t> vn(64);
    const std::uint32_t versions[] = {0xff00001d};
    vn.resize(wire::write_version_negotiation(vn, hdr->dcid_bytes, hdr->scid_bytes, versions, 1));
    w.a->deliver(Datagram{addr("10.0.0.9:4433"), w.a->address(), 0, vn, 999});
    ASSERT_TRUE(client->close_reason());
    EXPECT_EQ(client->close_reason()->kind, ConnectionError::Kind::version_mismatch);
    EXPECT_EQ(client->state(), conn::State::drained);
}

}  // namespace
}  // namespace quic::sim

// Multipath in the simulator: a client with two interfaces (links A and B) and a server with one.
// Paths open, validate on their own link, switch status, fail validation, die with their link and
// are abandoned by the idle rule while a transfer goes on; path ids and CIDs run out and come back;
// events overflow into Lagged; a server's failed validation after a migration returns path 0 home.
#include <gtest/gtest.h>

#include "quic/wire/codepoints.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"
#include "transfer_support.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::AbandonReason;
using conn::ClosePathError;
using conn::NetworkPath;
using conn::OpenPathError;
using conn::PathEvent;
using conn::PathStatus;
using endpoint::ConnHandle;

const std::string alpn = "test/mp";

SocketAddrV6 addr(const char* text) { return *SocketAddrV6::parse(text); }

LinkConfig link(Duration delay) {
    LinkConfig l;
    l.delay = delay;
    return l;
}

// Drops everything while `cut` is set.
LinkConfig cuttable(Duration delay, std::shared_ptr<bool> cut) {
    LinkConfig l = link(delay);
    l.drop_if = [cut](std::uint64_t, const Datagram&) { return *cut; };
    return l;
}

conn::TransportSettings multipath_settings(std::uint32_t max_path_id = 7) {
    conn::TransportSettings s;
    s.max_path_id = max_path_id;
    s.path_idle_timeout = 15s;
    s.path_keep_alive = 5s;
    s.keep_alive_interval = 5s;
    return s;
}

struct MultipathTest : ::testing::Test {
    Simulation sim{21};
    test::RawKey server_key = test::raw_key(1), client_key = test::raw_key(2);
    const SocketAddrV6 server_addr = addr("10.9.0.1:443");
    const SocketAddrV6 client_a = addr("10.1.0.2:5000");
    const SocketAddrV6 client_b = addr("10.2.0.2:5000");
    // Each direction of each link can be cut on its own.
    std::shared_ptr<bool> a_up = std::make_shared<bool>(false), a_down = std::make_shared<bool>(false);
    std::shared_ptr<bool> b_up = std::make_shared<bool>(false), b_down = std::make_shared<bool>(false);
    Node* server = nullptr;
    Node* client = nullptr;
    conn::Connection* cc = nullptr;  // client side
    conn::Connection* sc = nullptr;  // server side

    void start(conn::TransportSettings client_settings = multipath_settings(),
               conn::TransportSettings server_settings = multipath_settings()) {
        auto cfg = std::make_shared<endpoint::ServerConfig>();
        cfg->crypto = test::raw_server(server_key, {alpn});
        cfg->settings = server_settings;
        server = &sim.add_node("server", server_addr, cfg);
        client = &sim.add_node("client", client_a);
        client->add_interface(client_b.ip);
        sim.connect(client_a, server_addr, cuttable(10ms, a_up), cuttable(10ms, a_down));
        sim.connect(client_b, server_addr, cuttable(25ms, b_up), cuttable(25ms, b_down));
        endpoint::ClientConfig c;
        c.crypto = test::raw_client(client_key, server_key, {alpn});
        c.settings = client_settings;
        auto h = client->connect(c, server_addr, "server.test");
        ASSERT_TRUE(h);
        cc = client->connection(*h);
        ASSERT_TRUE(sim.run_until(
            [&] {
                for (auto sh : server->handles()) sc = server->connection(sh);
                return cc->is_handshake_confirmed() && sc && sc->is_handshake_confirmed();
            },
            5s));
        sim.run_for(200ms);  // the CIDs for every path id arrive
    }

    void TearDown() override {
        for (const auto& v : sim.violations()) ADD_FAILURE() << "invariant violated: " << v;
        if (HasFailure()) {
            const auto* info = testing::UnitTest::GetInstance()->current_test_info();
            std::cerr << "simulation seed " << sim.seed() << ", trace in " << sim.write_trace(info->name()) << "\n";
        }
    }

    // Every path event of one side so far, oldest first.
    std::vector<PathEvent>& events(conn::Connection& c) {
        auto& v = seen[&c];
        while (auto e = c.poll_path_event()) v.push_back(*e);
        return v;
    }
    template <class T>
    std::vector<T> events_of(conn::Connection& c) {
        std::vector<T> out;
        for (const auto& e : events(c))
            if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
        return out;
    }
    bool established(conn::Connection& c, wire::PathId id) {
        for (const auto& e : events_of<conn::PathEstablished>(c))
            if (e.id == id) return true;
        return false;
    }
    std::optional<conn::PathAbandoned> abandoned(conn::Connection& c, wire::PathId id) {
        for (const auto& e : events_of<conn::PathAbandoned>(c))
            if (e.id == id) return e;
        return std::nullopt;
    }

    wire::PathId open_b(PathStatus status = PathStatus::available) {
        auto id = cc->open_path_ensure(sim.now(), NetworkPath{server_addr, client_b.ip}, status);
        EXPECT_TRUE(id) << (id ? "" : conn::to_string(id.error()));
        return id ? *id : 0;
    }

    std::map<conn::Connection*, std::vector<PathEvent>> seen;
};

TEST_F(MultipathTest, PathOpensOnItsOwnLinkAndStatusesSwitch) {
    start();
    ASSERT_TRUE(cc->multipath_negotiated());
    // The server's answers on link A are lost: the new path validates only if each PATH_RESPONSE
    // leaves on the path its PATH_CHALLENGE came on.
    *a_down = true;
    const auto id = open_b(PathStatus::backup);
    EXPECT_EQ(id, 1u);
    // The same network path again is the same path.
    EXPECT_EQ(*cc->open_path_ensure(sim.now(), NetworkPath{server_addr, client_b.ip}, PathStatus::backup), id);
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id) && established(*sc, id); }, 5s));
    *a_down = false;
    EXPECT_EQ(cc->path_ids(), (std::vector<wire::PathId>{0, 1}));
    EXPECT_EQ(cc->network_path(id)->local_ip, client_b.ip);
    // The backup status reached the server when the path opened.
    ASSERT_TRUE(sim.run_until([&] { return !events_of<conn::PathRemoteStatus>(*sc).empty(); }, 2s));
    EXPECT_EQ(events_of<conn::PathRemoteStatus>(*sc).back().status, PathStatus::backup);

    // Data goes on the available path while it lasts; then the statuses swap and so does the data.
    const auto bytes_on = [&](wire::PathId p) { return cc->path_stats(p)->udp_tx.bytes; };
    const auto send_burst = [&] {
        auto s = cc->open_uni();
        ASSERT_TRUE(s);
        std::vector<std::uint8_t> data(200'000, 7);
        std::size_t off = 0;
        ASSERT_TRUE(sim.run_until(
            [&] {
                while (off < data.size()) {
                    auto w = cc->write(*s, std::span(data).subspan(off));
                    if (!w) break;
                    off += *w;
                }
                client->pump();
                return off == data.size();
            },
            10s));
        ASSERT_TRUE(cc->finish(*s));
        sim.run_for(1s);
    };
    auto before0 = bytes_on(0), before1 = bytes_on(1);
    send_burst();
    EXPECT_GT(bytes_on(0) - before0, 200'000u);
    EXPECT_LT(bytes_on(1) - before1, 20'000u);

    EXPECT_EQ(*cc->set_path_status(0, PathStatus::backup), PathStatus::available);
    EXPECT_EQ(*cc->set_path_status(id, PathStatus::available), PathStatus::backup);
    before0 = bytes_on(0), before1 = bytes_on(1);
    send_burst();
    EXPECT_LT(bytes_on(0) - before0, 20'000u);
    EXPECT_GT(bytes_on(1) - before1, 200'000u);
    ASSERT_TRUE(sim.run_until(
        [&] {
            const auto st = events_of<conn::PathRemoteStatus>(*sc);
            return st.size() >= 3 && st.back().status == PathStatus::available;
        },
        2s));

    // Per-path counters add up to the connection's totals, on both sides.
    for (conn::Connection* c : {cc, sc}) {
        conn::UdpStats tx, rx;
        for (auto p : c->path_ids()) {
            const auto st = *c->path_stats(p);
            tx.datagrams += st.udp_tx.datagrams;
            tx.bytes += st.udp_tx.bytes;
            rx.datagrams += st.udp_rx.datagrams;
            rx.bytes += st.udp_rx.bytes;
        }
        const auto total = c->stats();
        EXPECT_EQ(tx.datagrams, total.udp_tx.datagrams);
        EXPECT_EQ(tx.bytes, total.udp_tx.bytes);
        EXPECT_EQ(rx.datagrams, total.udp_rx.datagrams);
        EXPECT_EQ(rx.bytes, total.udp_rx.bytes);
    }
}

TEST_F(MultipathTest, CutLinkIsAbandonedByTheIdleRuleAndTheTransferGoesOn) {
    start();
    const auto id = open_b(PathStatus::backup);
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id); }, 5s));

    Sender tx;
    Receiver rx;
    client->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
    };
    server->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamOpened>(&ev))
            rx.accept_all(c, e->dir);
        else if (auto* e = std::get_if<stream::StreamReadable>(&ev))
            rx.pump(c, e->id);
    };
    rx.accept_all(*sc, Dir::uni);
    auto s = cc->open_uni();
    ASSERT_TRUE(s);
    const std::uint64_t size = 64ull << 20;
    tx.add(*s, 9, size);
    tx.pump(*cc, *s);
    client->pump();
    ASSERT_TRUE(sim.run_until([&] { return !rx.streams.empty() && rx.streams.begin()->second.bytes > (4u << 20); },
                              60s));
    const Instant cut_at = sim.now();
    *a_up = *a_down = true;
    ASSERT_TRUE(sim.run_until([&] { return abandoned(*cc, 0).has_value(); }, 60s));
    EXPECT_EQ(abandoned(*cc, 0)->reason, AbandonReason::idle);
    EXPECT_GE(sim.now() - cut_at, 15s);
    EXPECT_LT(sim.now() - cut_at, 20s);
    ASSERT_TRUE(sim.run_until([&] { return rx.complete == 1; }, 1200s)) << rx.streams.begin()->second.bytes;
    EXPECT_EQ(*rx.streams.begin()->second.result, tx.streams.begin()->second.result);
    EXPECT_EQ(*rx.streams.begin()->second.result, pattern_digest(9, size));
    // Path 0's state goes 3 PTO after it was abandoned, with its final counters.
    ASSERT_TRUE(sim.run_until([&] { return !events_of<conn::PathDiscarded>(*cc).empty(); }, 30s));
    EXPECT_EQ(events_of<conn::PathDiscarded>(*cc).front().id, 0u);
    EXPECT_GT(events_of<conn::PathDiscarded>(*cc).front().stats.udp_tx.bytes, 4u << 20);
    EXPECT_EQ(cc->path_ids(), (std::vector<wire::PathId>{id}));
    // Gone for every per-path query; its final counters are listed once.
    EXPECT_FALSE(cc->path_stats(0));
    EXPECT_FALSE(cc->network_path(0));
    EXPECT_FALSE(cc->ping_path(0));
    const auto finals = cc->final_path_stats();
    EXPECT_EQ(std::count_if(finals.begin(), finals.end(), [](const auto& p) { return p.first == 0; }), 1);
}

// With the link of path 0 cut mid-transfer, its data in flight goes on path 1 as soon as path 0 is
// taken for dead (3 PTO), long before the idle rule abandons it: the receiver is not held up by the
// hole that data leaves in the stream.
TEST_F(MultipathTest, DeadPathHandsItsDataInFlightToTheOtherPath) {
    start();
    const auto id = open_b(PathStatus::backup);
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id); }, 5s));
    Sender tx;
    Receiver rx;
    client->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamWritable>(&ev)) tx.pump(c, e->id);
    };
    server->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (auto* e = std::get_if<stream::StreamOpened>(&ev))
            rx.accept_all(c, e->dir);
        else if (auto* e = std::get_if<stream::StreamReadable>(&ev))
            rx.pump(c, e->id);
    };
    rx.accept_all(*sc, Dir::uni);
    auto s = cc->open_uni();
    ASSERT_TRUE(s);
    const std::uint64_t size = 32ull << 20;
    tx.add(*s, 4, size);
    tx.pump(*cc, *s);
    client->pump();
    const auto received = [&] { return rx.streams.empty() ? 0 : rx.streams.begin()->second.bytes; };
    ASSERT_TRUE(sim.run_until([&] { return received() > (4u << 20); }, 60s));
    const Instant cut_at = sim.now();
    const auto at_cut = received();
    *a_up = *a_down = true;
    ASSERT_TRUE(sim.run_until([&] { return received() > at_cut + (4u << 20); }, 14s));
    EXPECT_LT(sim.now() - cut_at, 3s);
    EXPECT_FALSE(abandoned(*cc, 0));  // the idle rule has not spoken yet
    ASSERT_TRUE(sim.run_until([&] { return rx.complete == 1; }, 600s));
    EXPECT_EQ(*rx.streams.begin()->second.result, pattern_digest(4, size));
}

TEST_F(MultipathTest, PathIdsAndConnectionIdsRunOutAndComeBack) {
    // The server allows path ids up to 1 only.
    start(multipath_settings(7), multipath_settings(1));
    const auto id = open_b();
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id); }, 5s));
    const SocketAddrV6 other = addr("10.9.0.7:443");
    auto refused = cc->open_path_ensure(sim.now(), NetworkPath{other, client_a.ip}, PathStatus::available);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OpenPathError::path_id_limit);

    // Closing path 1 spends its id; once its state is gone the server allows one more.
    ASSERT_TRUE(cc->close_path(sim.now(), id));
    EXPECT_EQ(cc->close_path(sim.now(), id).error(), ClosePathError::already_closed);
    ASSERT_TRUE(sim.run_until([&] { return abandoned(*sc, id).has_value(); }, 2s));
    EXPECT_EQ(abandoned(*sc, id)->reason, AbandonReason::peer);
    EXPECT_EQ(abandoned(*sc, id)->code, wire::error::application_abandon_path);
    EXPECT_EQ(abandoned(*cc, id)->reason, AbandonReason::local);
    ASSERT_TRUE(sim.run_until(
        [&] {
            return static_cast<bool>(
                cc->open_path_ensure(sim.now(), NetworkPath{server_addr, client_b.ip}, PathStatus::available));
        },
        10s));
    EXPECT_EQ(cc->path_ids(), (std::vector<wire::PathId>{0, 2}));
}

TEST_F(MultipathTest, NoConnectionIdAtPeerUntilItsConnectionIdsArrive) {
    // Right at confirmation the server's CIDs for path 1 are still on their way: its first 1-RTT
    // packets carry HANDSHAKE_DONE and the CIDs of the other path ids first.
    Simulation& s = sim;
    std::optional<OpenPathError> first;
    bool tried = false;
    auto cfg = std::make_shared<endpoint::ServerConfig>();
    cfg->crypto = test::raw_server(server_key, {alpn});
    cfg->settings = multipath_settings();
    server = &s.add_node("server", server_addr, cfg);
    client = &s.add_node("client", client_a);
    client->add_interface(client_b.ip);
    s.connect(client_a, server_addr, link(10ms), link(10ms));
    s.connect(client_b, server_addr, link(10ms), link(10ms));
    client->on_event = [&](ConnHandle, conn::Connection& c, const conn::Event& ev) {
        if (std::holds_alternative<conn::HandshakeConfirmed>(ev) && !tried) {
            tried = true;
            auto r = c.open_path_ensure(s.now(), NetworkPath{server_addr, client_b.ip}, PathStatus::available);
            if (!r) first = r.error();
        }
    };
    endpoint::ClientConfig c;
    c.crypto = test::raw_client(client_key, server_key, {alpn});
    c.settings = multipath_settings();
    auto h = client->connect(c, server_addr, "server.test");
    ASSERT_TRUE(h);
    cc = client->connection(*h);
    ASSERT_TRUE(s.run_until([&] { return tried; }, 5s));
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, OpenPathError::no_cid_at_peer);
    ASSERT_TRUE(s.run_until(
        [&] {
            return static_cast<bool>(
                cc->open_path_ensure(s.now(), NetworkPath{server_addr, client_b.ip}, PathStatus::available));
        },
        2s));
    ASSERT_TRUE(s.run_until([&] { return established(*cc, 1); }, 5s));
}

TEST_F(MultipathTest, RefusalsOfPathOperations) {
    start();
    // Table of refusals; each names the operation and what it must return.
    struct Case {
        const char* what;
        std::function<std::optional<std::string>()> run;
        std::string expected;
    };
    const auto open_err = [&](conn::Connection& c, NetworkPath p) -> std::optional<std::string> {
        auto r = c.open_path_ensure(sim.now(), p, PathStatus::available);
        if (r) return std::nullopt;
        return std::string(conn::to_string(r.error()));
    };
    const auto close_err = [&](wire::PathId id) -> std::optional<std::string> {
        auto r = cc->close_path(sim.now(), id);
        if (r) return std::nullopt;
        return std::string(conn::to_string(r.error()));
    };
    const std::vector<Case> cases{
        {"the only path", [&] { return close_err(0); }, "last_open_path"},
        {"a path never opened", [&] { return close_err(5); }, "already_closed"},
        {"server opens", [&] { return open_err(*sc, NetworkPath{client_b, std::nullopt}); }, "server_side"},
        {"port 0", [&] { return open_err(*cc, NetworkPath{addr("10.9.0.1:0"), client_b.ip}); }, "invalid_remote"},
        {"unspecified", [&] { return open_err(*cc, NetworkPath{addr("0.0.0.0:443"), client_b.ip}); },
         "invalid_remote"},
        {"multicast", [&] { return open_err(*cc, NetworkPath{addr("224.0.0.9:443"), client_b.ip}); },
         "invalid_remote"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run().value_or("ok"), c.expected) << c.what;
    // While path 1 only validates, path 0 is still the last open path.
    open_b();
    EXPECT_EQ(close_err(0).value_or("ok"), "last_open_path");
}

TEST(MultipathNegotiation, OneSideWithoutTheParameterLeavesMultipathOff) {
    Simulation sim(5);
    auto key_s = test::raw_key(1), key_c = test::raw_key(2);
    auto cfg = std::make_shared<endpoint::ServerConfig>();
    cfg->crypto = test::raw_server(key_s, {alpn});
    cfg->settings = multipath_settings();
    auto& server = sim.add_node("server", addr("10.9.0.1:443"), cfg);
    auto& client = sim.add_node("client", addr("10.1.0.2:5000"));
    sim.connect(client.address(), server.address(), link(10ms), link(10ms));
    endpoint::ClientConfig c;
    c.crypto = test::raw_client(key_c, key_s, {alpn});  // no max_path_id
    auto h = client.connect(c, server.address(), "server.test");
    ASSERT_TRUE(h);
    auto* cc = client.connection(*h);
    ASSERT_TRUE(sim.run_until([&] { return cc->is_handshake_confirmed(); }, 5s));
    EXPECT_FALSE(cc->multipath_negotiated());
    auto r = cc->open_path_ensure(sim.now(), NetworkPath{server.address(), std::nullopt}, PathStatus::available);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpenPathError::not_negotiated);
    EXPECT_EQ(cc->close_path(sim.now(), 0).error(), ClosePathError::not_negotiated);
}

TEST_F(MultipathTest, ValidationGivesUpAfterThreePtoAndNetworkChangeAbandons) {
    start();
    // Link B is dead from the start: the new path never validates.
    *b_up = *b_down = true;
    const Instant opened = sim.now();
    const auto id = open_b();
    ASSERT_TRUE(sim.run_until([&] { return abandoned(*cc, id).has_value(); }, 30s));
    EXPECT_EQ(abandoned(*cc, id)->reason, AbandonReason::validation_failed);
    EXPECT_GE(sim.now() - opened, 6 * 333ms);
    EXPECT_FALSE(cc->path_validation_pending());

    // That network path is refused from now on, until the network changes.
    auto again = cc->open_path_ensure(sim.now(), NetworkPath{server_addr, client_b.ip}, PathStatus::available);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), OpenPathError::validation_failed);
    struct EveryPathSurvives final : conn::NetworkChangeHint {
        bool can_survive(const wire::SocketAddrV6&, const std::optional<conn::IpAddr>&) const override { return true; }
    } link_b_back;
    *b_up = *b_down = false;
    cc->on_network_change(sim.now(), &link_b_back);

    // A network change that kills a path with another one open abandons it at once.
    const auto id2 = open_b();
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id2); }, 5s));
    struct OnlyLinkA final : conn::NetworkChangeHint {
        std::array<std::uint8_t, 16> a;
        bool can_survive(const wire::SocketAddrV6&, const std::optional<conn::IpAddr>& local) const override {
            return !local || *local == a;
        }
    } hint;
    hint.a = client_a.ip;
    cc->on_network_change(sim.now(), &hint);
    ASSERT_TRUE(abandoned(*cc, id2));
    EXPECT_EQ(abandoned(*cc, id2)->reason, AbandonReason::network_change);
    // The server hears of it.
    ASSERT_TRUE(sim.run_until([&] { return abandoned(*sc, id2).has_value(); }, 2s));

    // With one path left, the change re-validates it; when the link is dead the challenge stops
    // after three PTO instead of going on forever.
    *a_up = *a_down = true;
    cc->on_network_change(sim.now(), nullptr);
    EXPECT_TRUE(cc->path_validation_pending());
    ASSERT_TRUE(sim.run_until([&] { return !cc->path_validation_pending(); }, 10s));
    const auto challenges = cc->stats().frame_tx.path_challenge;
    sim.run_for(5s);
    EXPECT_EQ(cc->stats().frame_tx.path_challenge, challenges);
}

TEST_F(MultipathTest, LaggedTellsHowManyEventsWereDropped) {
    start();
    const auto id = open_b();
    ASSERT_TRUE(sim.run_until([&] { return established(*cc, id); }, 5s));
    // The server reads nothing while the client changes its status 80 times.
    for (int i = 0; i < 80; ++i) {
        ASSERT_TRUE(cc->set_path_status(id, i % 2 ? PathStatus::available : PathStatus::backup));
        client->pump();
        sim.run_for(50ms);
    }
    sim.run_for(1s);
    std::vector<PathEvent> got;
    while (auto e = sc->poll_path_event()) got.push_back(*e);
    ASSERT_FALSE(got.empty());
    const auto* lag = std::get_if<conn::PathLagged>(&got.front());
    ASSERT_NE(lag, nullptr);
    EXPECT_EQ(got.size(), 65u);  // Lagged, then the 64 newest
    // Established on the server plus 80 statuses were raised.
    EXPECT_EQ(lag->missed + 64, 81u);
    const auto* last = std::get_if<conn::PathRemoteStatus>(&got.back());
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->status, PathStatus::available);
}

// A server that follows path 0 to a new client address which never answers its challenge returns to
// the old address, where its data still arrives.
TEST_F(MultipathTest, FailedValidationReturnsPathZeroToItsOldAddress) {
    start(conn::TransportSettings{}, conn::TransportSettings{});
    EXPECT_FALSE(cc->multipath_negotiated());
    const SocketAddrV6 spoofed = addr("10.66.0.9:999");
    sim.connect(spoofed, server_addr, link(5ms), link(5ms));  // no host there to answer
    // The client's next packet reaches the server only from the spoofed address; then nothing from
    // the client gets through for 5 s.
    bool spoof = true;
    Instant silent_until{};
    sim.link(client_a, server_addr)->config().drop_if = [&](std::uint64_t, const Datagram& d) {
        if (spoof) {
            spoof = false;
            Datagram copy = d;
            copy.src = spoofed;
            sim.schedule(sim.now(), [&sim = sim, copy]() mutable { sim.send(std::move(copy)); });
            silent_until = sim.now() + 5s;
            return true;
        }
        return sim.now() < silent_until;
    };
    cc->ping();
    client->pump();
    ASSERT_TRUE(sim.run_until([&] { return sc->remote_address() == spoofed; }, 1s));
    ASSERT_TRUE(sc->path_validation_pending());
    // Three PTO of the new address's fresh estimates (initial RTT 333 ms), and no less than 6 x 333 ms.
    const Instant migrated = sim.now();
    ASSERT_TRUE(sim.run_until([&] { return !sc->path_validation_pending(); }, 4500ms));
    EXPECT_GE(sim.now() - migrated, 6 * 333ms);
    EXPECT_EQ(sc->remote_address(), client_a);
    // Still inside the client's silence: the server's data reaches the client at its old address.
    ASSERT_LT(sim.now(), silent_until);
    auto s = sc->open_uni();
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> data(3000, 5);
    ASSERT_TRUE(sc->write(*s, data));
    ASSERT_TRUE(sc->finish(*s));
    server->pump();
    std::optional<StreamId> got;
    ASSERT_TRUE(sim.run_until([&] { return (got = cc->accept_uni()).has_value(); }, 200ms));
    EXPECT_LT(sim.now(), silent_until);
}

}  // namespace
}  // namespace quic::sim

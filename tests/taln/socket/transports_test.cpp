// The socket's transports: fair receive across transports with the "network down" rule, source
// translation of relay datagrams, routing of outgoing datagrams by destination kind, IP sender choice,
// and the local address QUIC is given.
#include "taln/socket/quic_socket.hpp"
#include "taln/socket/transports.hpp"

#include "support/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"

#include <deque>
#include <map>

namespace {

using namespace taln::socket;
using namespace taln::socket::test;
using taln_base::PublicKey;

// ---- receive ----

TEST(SocketReceive, PollingOrderFlipsOnEveryCall) {
    // Both custom transports write their names to this one log when polled, so it records the
    // order of the polls as they happened, apart from the order poll_order hands out.
    std::vector<std::string> log;
    TestRelay r1(key(91));
    TestRelay r2(key(92));
    auto c1 = std::make_shared<FakeCustom>("custom1", &log);
    auto c2 = std::make_shared<FakeCustom>("custom2", &log);
    boost::asio::io_context ctx;
    // Port 0 lets the system pick a free port, so the test does not depend on a fixed one. The IP
    // transport has nothing to receive and stays pending throughout.
    auto ip = IpTransports::bind(ctx.get_executor(), {ip::Config::v4_any(0, true, false)},
                                 std::make_shared<metrics::Metrics>());
    ASSERT_TRUE(ip);
    Transports t(std::move(*ip), {r1.transport, r2.transport}, {c1, c2});
    RecvMux mux;
    std::vector<std::array<std::uint8_t, 1500>> bufs(kRecvBatch);
    std::array<RecvSlot, kRecvBatch> slots{};
    for (std::size_t i = 0; i < kRecvBatch; ++i) slots[i].buffer = bufs[i];
    std::array<RecvInfo, kRecvBatch> infos{};

    // Nothing anywhere: every transport is polled, in the call's order.
    const std::vector<std::vector<std::string>> want = {
        {"CustomTransport", "CustomTransport", "RelayTransport", "RelayTransport", "IpTransport(v4)"},
        {"IpTransport(v4)", "RelayTransport", "RelayTransport", "CustomTransport", "CustomTransport"},
    };
    // Call 0 gives custom2, custom1, the two relays, then IP; call 1 gives the exact reverse. The
    // relays share one debug name, so their own flip is checked further down by which datagram
    // comes out first.
    for (std::uint64_t call = 0; call < 2; ++call) {
        log.clear();
        auto order = t.poll_order(call);
        std::vector<std::string> names;
        for (auto* src : order) names.push_back(src->debug_name());
        EXPECT_EQ(names, want[call]) << "call " << call;
        // With no transport ready, the walk goes through the entire order and reports pending. The
        // log then shows that both custom transports were really polled, in the order given.
        auto r = mux.poll(order, slots, infos);
        EXPECT_EQ(r.outcome, RecvMux::Outcome::pending);
        EXPECT_EQ(log, (call == 0 ? std::vector<std::string>{"custom2", "custom1"}
                                  : std::vector<std::string>{"custom1", "custom2"}));
    }
    // Both relays hold a datagram: even calls take the second relay's first, odd calls the first's.
    const auto u = relay_url("https://relay.example/");
    // The two payloads differ in length, 1 byte from the first relay and 2 from the second, so the
    // length as well as the endpoint key tells which relay was read. On call 0 the second relay is
    // ahead, so key(12) and length 2 are expected; on call 1 key(11) and length 1.
    for (std::uint64_t call = 0; call < 2; ++call) {
        r1.receive(u, key(11), {1});
        r2.receive(u, key(12), {2, 2});
        auto r = mux.poll(t.poll_order(call), slots, infos);
        EXPECT_EQ(r.outcome, RecvMux::Outcome::datagrams);
        ASSERT_EQ(r.n, 1u);
        EXPECT_EQ(infos[0].remote, Addr::relay(u, call == 0 ? key(12) : key(11))) << "call " << call;
        EXPECT_EQ(slots[0].len, call == 0 ? 2u : 1u);
        // The first poll stopped at the relay that delivered, which left the other's datagram
        // queued. Polling again with the same call number keeps the same order, finds the first
        // relay empty and goes on to the second. Nothing is lost by stopping early, it only
        // arrives one poll later.
        auto rest = mux.poll(t.poll_order(call), slots, infos);
        ASSERT_EQ(rest.n, 1u);
        EXPECT_EQ(infos[0].remote, Addr::relay(u, call == 0 ? key(11) : key(12))) << "call " << call;
    }
}

// A total failure is a call in which no transport did anything but fail. The first seven in a row
// are reported as ready with nothing, and the eighth ends the endpoint. An empty list of
// transports counts as a total failure too, so it comes to the same end.
TEST(SocketReceive, EightCallsInARowWithEveryTransportFailingEndTheEndpoint) {
    support::log::Capture cap("taln::socket::transports=debug");
    auto fail = [] { return RecvPoll::failed(support::Error("boom")); };
    std::array<RecvSlot, kRecvBatch> slots{};
    std::array<RecvInfo, kRecvBatch> infos{};

    struct Case {
        std::string name;
        std::size_t transports;
    };
    for (const Case& c : {Case{"two failing transports", 2}, Case{"no transports at all", 0}}) {
        std::vector<std::unique_ptr<FakeSource>> srcs;
        std::vector<RecvSource*> order;
        for (std::size_t i = 0; i < c.transports; ++i) {
            srcs.push_back(std::make_unique<FakeSource>("t" + std::to_string(i), nullptr));
            // One scripted failure is used up per call. With fewer than eight, a source would run
            // out and report pending, which breaks the series of total failures.
            for (int k = 0; k < 8; ++k) srcs.back()->script.push_back(fail());
            order.push_back(srcs.back().get());
        }
        // The count lives in the mux, so each case needs a new one; a shared mux would start the
        // second case with the first one's failures.
        RecvMux mux;
        for (int call = 1; call <= 7; ++call) {
            auto r = mux.poll(order, slots, infos);
            EXPECT_EQ(r.outcome, RecvMux::Outcome::ready_empty) << c.name << " call " << call;
        }
        auto r = mux.poll(order, slots, infos);
        ASSERT_EQ(r.outcome, RecvMux::Outcome::network_down) << c.name;
        EXPECT_TRUE(r.error->is(IoErrorKind::NetworkDown));
        EXPECT_EQ(r.error->to_string(), "All transports failed to receive");
        // Caused by the system's error the QUIC driver reads to shut the endpoint down.
        ASSERT_TRUE(r.error->source() && r.error->source()->error_code());
        // The message is for people, while the nested system error is what the driver acts on, so
        // both levels of the error are checked.
        EXPECT_EQ(r.error->source()->error_code()->value(), ENETDOWN);
    }
    std::vector<std::string> remaining;
    for (const auto& e : cap.events()) {
        // The opening parenthesis in the prefix keeps out the final shutdown message, which starts
        // with the same words but continues with a full stop.
        if (e.message.starts_with("All transports failed to receive (")) remaining.push_back(e.message);
    }
    // Two cases of eight calls each give 16 messages. The count left is logged after the failure
    // is taken off: 7 on the first call and 0 on the eighth, which is index 7 and still belongs to
    // the first case.
    ASSERT_EQ(remaining.size(), 16u);
    EXPECT_EQ(remaining.front(), "All transports failed to receive (7 remaining)");
    EXPECT_EQ(remaining[7], "All transports failed to receive (0 remaining)");
    EXPECT_TRUE(cap.find("All transports failed to receive. QUIC endpoint will be shutdown."));
    auto err = cap.find("recv error: boom");
    ASSERT_TRUE(err);
    // The error event names the transport it came from, which is how one failing transport can be
    // told from the others in the log.
    EXPECT_EQ(err->field("transport"), "t0");
}

TEST(SocketReceive, OneCallThatIsNotATotalFailureResetsTheCount) {
    FakeSource a("a", nullptr), b("b", nullptr);
    std::vector<RecvSource*> order{&a, &b};
    std::array<RecvSlot, kRecvBatch> slots{};
    std::array<RecvInfo, kRecvBatch> infos{};
    RecvMux mux;
    auto fail_both = [&] {
        a.script.push_back(RecvPoll::failed(support::Error("x")));
        b.script.push_back(RecvPoll::failed(support::Error("y")));
    };
    // Seven total failures stop one short of the limit, so the next call decides whether the
    // series goes on or is broken.
    for (int i = 0; i < 7; ++i) {
        fail_both();
        EXPECT_EQ(mux.poll(order, slots, infos).outcome, RecvMux::Outcome::ready_empty);
    }
    // One transport fails, the other is merely pending: no total failure.
    a.script.push_back(RecvPoll::failed(support::Error("x")));
    // Nothing is scripted for b, so it reports pending. A single pending transport is enough to
    // set the count back from 7 to 0.
    EXPECT_EQ(mux.poll(order, slots, infos).outcome, RecvMux::Outcome::pending);
    EXPECT_EQ(mux.consecutive_total_failures(), 0u);
    // Seven more failures stay below the limit only because of the reset. Had the count stayed at
    // 7, the first turn of this loop would already be the eighth failure and report network_down.
    for (int i = 0; i < 7; ++i) {
        fail_both();
        EXPECT_NE(mux.poll(order, slots, infos).outcome, RecvMux::Outcome::network_down) << i;
    }
    // A transport ready with 0 datagrams while the other is pending: ready with 0.
    a.script.push_back(RecvPoll::ready(0));
    EXPECT_EQ(mux.poll(order, slots, infos).outcome, RecvMux::Outcome::ready_empty);
    // Datagrams stop the walk at the first transport that delivers them.
    a.script.push_back(RecvPoll::ready(3));
    b.script.push_back(RecvPoll::ready(1));
    auto r = mux.poll(order, slots, infos);
    EXPECT_EQ(r.outcome, RecvMux::Outcome::datagrams);
    EXPECT_EQ(r.n, 3u);
    // The entry scripted for b is still there, which proves that b was not polled once a had
    // delivered its 3 datagrams.
    EXPECT_EQ(b.script.size(), 1u);
}

// finish_recv is called directly on hand-filled slots, with no transport behind them. It turns the
// transport's own address of each datagram into a socket address QUIC can use, blanks slots it
// can't split, and updates the metrics.
TEST(SocketReceive, RelayAndMalformedSlotsAreTranslatedAndCounted) {
    support::log::Capture cap("taln::socket=trace");
    auto socket = make_socket();
    Transport transport(Transports(), socket);
    const auto u = relay_url("https://relay.example/");
    const auto e = key(7);

    std::array<RecvSlot, 3> slots{};
    std::array<RecvInfo, 3> infos{};
    // A relay datagram, a second one from the same relay and endpoint, and a slot with stride 0.
    for (auto& s : slots) {
        // len is the number of bytes in the slot and stride the size of one datagram in it. Equal
        // values mean a single datagram.
        s.len = 1200;
        s.stride = 1200;
    }
    slots[1].len = 3000;  // three coalesced datagrams of 1200 bytes
    // A stride of 0 with bytes present gives no way to split the slot into datagrams. The slot is
    // kept in the batch but its length becomes 0, so QUIC finds nothing to read in it.
    slots[2].stride = 0;
    infos[0].remote = Addr::relay(u, e);
    infos[1].remote = Addr::relay(u, e);
    infos[2].remote = Addr::ip(sa("192.0.2.7:4000"));
    transport.finish_recv(slots, infos, 3);

    // The pair of relay URL and endpoint is the key of the mapping. Asking for it after the
    // receive gives the address finish_recv assigned, and both relay slots share it because their
    // pairs are equal.
    const auto mapped = socket->mapped_addrs.relay_addrs.get({u, e}).socket_addr();
    EXPECT_EQ(slots[0].source, mapped);
    EXPECT_EQ(slots[1].source, mapped);
    EXPECT_EQ(mapped.port(), kMappedAddrPort);
    EXPECT_EQ(slots[2].len, 0u);
    EXPECT_TRUE(cap.find("received datagram with stride=0 but len>0"));
    // The slot of 3000 bytes with stride 1200 counts as 3, since 3000 / 1200 is rounded up and the
    // last datagram has 600 bytes. The slot with stride 0 still counts as 1, although its length
    // was set to 0.
    EXPECT_EQ(socket->metrics->recv_datagrams.get(), 1u + 3u + 1u);
    EXPECT_EQ(socket->metrics->recv_gro_datagrams.get(), 1u);
    // Relay bytes are 1200 + 3000 = 4200. The third slot came from an IP address and adds nothing
    // here.
    EXPECT_EQ(socket->metrics->recv_data_relay.get(), 4200u);
}

// A batch that leaves slots unused took all its transport had: the socket's next receive waits before
// polling that transport again (no empty poll per wake-up), yet still polls the others first; a full
// batch is followed by another poll at once. Failures of the others alone are never a total failure.
TEST(SocketReceive, ATransportThatLeftSlotsUnusedIsPolledAgainOnlyAfterAWait) {
    const auto R = [](std::size_t n) { return RecvPoll::ready(n); };
    const auto F = [] { return RecvPoll::failed(support::Error("boom")); };
    const std::size_t full = kRecvBatch;
    struct Case {
        std::string name;
        std::vector<std::deque<RecvPoll>> scripts;  // custom1, custom2, ...
        std::vector<std::size_t> got;               // per receive
        std::vector<std::string> polls;             // in order
        std::size_t waits;
    };
    // In the fourth case c1 leaves slots unused in receive 2, so receive 4 goes to c2 although c1
    // is ahead in its order; c2 then delivers 1 and is held back as well, so receive 5 starts with
    // both held back. In the last case receive 1 polls c2, which fails, then c1. Receive 2 polls
    // c2 without c1, then goes round again with c2 and c1, and gets c1's datagram without a wait.
    const std::vector<Case> cases = {
        {"one transport, partial batches", {{R(1), R(2)}}, {1, 2}, {"c1", "c1"}, 1},
        {"one transport, a full batch", {{R(full), R(1)}}, {full, 1}, {"c1", "c1"}, 0},
        {"one transport, empty at first", {{RecvPoll::pending(), R(3)}}, {3}, {"c1", "c1"}, 1},
        // Calls alternate between the orders (c2, c1) and (c1, c2).
        {"a drained transport waits while the other delivers",
         {{R(1), R(1)}, {R(full), R(full), R(1)}},
         {full, 1, full, 1, 1},
         {"c2", "c1", "c2", "c2", "c1"},
         2},
        {"failures of the others alone",
         {{R(1), R(1)}, {F(), F(), F(), F(), F(), F(), F(), F(), F()}},
         {1, 1},
         {"c2", "c1", "c2", "c2", "c1"},
         0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> log;
        std::vector<std::shared_ptr<CustomEndpoint>> customs;
        for (std::size_t i = 0; i < c.scripts.size(); ++i) {
            auto t = std::make_shared<FakeCustom>("c" + std::to_string(i + 1), &log);
            t->source.script = c.scripts[i];
            customs.push_back(t);
        }
        // One Transport serves all receives of a case, because the knowledge of which transports
        // left slots unused, and the alternation of the order, must carry over from one receive to
        // the next.
        Transport transport(Transports(IpTransports{}, {}, customs), make_socket());
        std::vector<std::array<std::uint8_t, 64>> bufs(quic::asio::recv_batch_size);
        std::array<quic::asio::RecvSlot, quic::asio::recv_batch_size> slots{};
        for (std::size_t i = 0; i < slots.size(); ++i) slots[i].buffer = bufs[i];

        boost::asio::io_context ctx;
        std::vector<std::size_t> got;
        for (std::size_t k = 0; k < c.got.size(); ++k) {
            std::optional<support::Expected<std::size_t, support::Error>> r;
            // The result stays empty if the coroutine throws or does not finish, so the check
            // after the run catches both. The inner Expected then tells a receive error from a
            // count.
            boost::asio::co_spawn(ctx, transport.async_receive(slots), [&](std::exception_ptr e, auto v) {
                if (!e) r.emplace(std::move(v));
            });
            ctx.run();
            // run() leaves the context stopped once it is out of work, and without restart() the
            // next receive's run() would return at once without doing anything.
            ctx.restart();
            ASSERT_TRUE(r) << c.name << ": receive " << k << " did not finish";
            ASSERT_TRUE(*r) << c.name << ": " << r->error().to_string();
            got.push_back(**r);
        }
        std::vector<std::string> polls;
        std::size_t waits = 0;
        for (const auto& e : log) {
            // Waits and polls share the log. Entries that start with "wait " are counted, while
            // the rest are plain transport names, kept in order to compare with the expected
            // polls.
            if (e.starts_with("wait "))
                ++waits;
            else
                polls.push_back(e);
        }
        EXPECT_EQ(got, c.got) << c.name;
        EXPECT_EQ(polls, c.polls) << c.name;
        EXPECT_EQ(waits, c.waits) << c.name;
    }
}

// ---- send ----

TEST(SocketSend, RoutesByDestinationKindAndReportsUndeliverableAsSent) {
    // QUIC addresses everything by socket address, so the sender finds the real kind of
    // destination from the address itself. A datagram that can't be delivered is logged and
    // reported as sent, since QUIC treats it like a loss on the network and recovers by itself; an
    // error is kept for a closed socket.
    support::log::Capture cap("taln::socket=trace");
    auto inboxes = std::make_shared<FakeInboxes>();
    TestRelay relay(key(90), 1);
    auto socket = make_socket({}, inboxes);
    Transport transport(Transports(IpTransports{}, {relay.transport}, {}), socket);
    auto quic_sender = transport.create_sender();
    // The factory returns the general QUIC sender type, and the test needs the concrete one to
    // call send with a Transmit. The reference form of dynamic_cast throws if the type is another,
    // so a mismatch can't go unnoticed.
    auto& tx = dynamic_cast<Sender&>(*quic_sender);
    const std::vector<std::uint8_t> payload(100, 0xab);
    auto send_to = [&](const SocketAddr& dst) {
        Transmit t;
        t.destination = dst;
        t.contents = payload;
        return tx.send(t);
    };

    // Known endpoint: handed to its state actor.
    const auto e = key(3);
    // The mapped address comes from the same table the sender looks in, which is what makes this
    // destination known. The unknown addresses further down have the same form but were not handed
    // out by a table.
    const auto mapped_e = socket->mapped_addrs.endpoint_addrs.get(e).socket_addr();
    EXPECT_TRUE(send_to(mapped_e));
    ASSERT_EQ(inboxes->got.size(), 1u);
    EXPECT_EQ(inboxes->got[0].first, e);
    EXPECT_EQ(inboxes->got[0].second, 100u);
    // No actor for it: dropped, still "sent".
    inboxes->accept = false;
    EXPECT_TRUE(send_to(mapped_e));
    EXPECT_TRUE(cap.find("RemoteStateActor inbox dropped message"));

    // Registered relay path: queued on the relay sender with the pair it stands for.
    const auto u = relay_url("https://relay.example/");
    const auto mapped_r = socket->mapped_addrs.relay_addrs.get({u, e}).socket_addr();
    EXPECT_TRUE(send_to(mapped_r));
    ASSERT_EQ(relay.sent().size(), 1u);
    EXPECT_EQ(relay.sent()[0].url, u);
    EXPECT_EQ(relay.sent()[0].dest_endpoint, e);
    EXPECT_EQ(relay.sent()[0].datagrams.contents.size(), payload.size());
    EXPECT_FALSE(relay.sent()[0].datagrams.segment_size) << "one datagram carries no segment size";
    // A full relay queue (one batch waits, none taken) costs the datagram, not QUIC's progress.
    EXPECT_TRUE(send_to(mapped_r));
    // This check shows that the message is not in the log yet, so the one found after the next
    // send must come from that send. The earlier batch was already taken out, which leaves room
    // for this one, and the following one finds the queue full.
    EXPECT_FALSE(cap.find("transport pending, dropped transmit"));
    EXPECT_TRUE(send_to(mapped_r));
    EXPECT_TRUE(cap.find("transport pending, dropped transmit"));
    relay.end_actor();
    EXPECT_TRUE(send_to(mapped_r));
    // A closed channel is told apart from a full one by its log message, but for QUIC the outcome
    // is the same: the send succeeds and the datagram is gone.
    EXPECT_TRUE(cap.find("dropped transmit: channel to actor is closed"));

    struct Unknown {
        std::string dst;
        std::string log;
    };
    // The fourth group of the address selects the table: 0 for endpoints, 1 for relay paths and 3
    // for custom ones. An address in one of these ranges without an entry is dropped with the
    // message of its own kind, and does not fall through to the IP transports.
    for (const Unknown& c : {Unknown{"[fd15:70a:510b:0:1:2:3:4]:12345", "unknown NodeIdMappedAddr, dropped transmit"},
                             Unknown{"[fd15:70a:510b:1:1:2:3:4]:12345", "unknown RelayMappedAddr, dropped transmit"},
                             Unknown{"[fd15:70a:510b:3:1:2:3:4]:12345", "unknown CustomMappedAddr, dropped transmit"}}) {
        EXPECT_TRUE(send_to(sa(c.dst))) << c.dst;
        EXPECT_TRUE(cap.find(c.log)) << c.dst;
    }
    // Subnet 2 is no mapped kind: a plain IPv6 destination, for which no IP transport exists here.
    EXPECT_TRUE(send_to(sa("[fd15:70a:510b:2::1]:12345")));
    auto none = cap.find("no valid transport available");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->field("network_path"), "Ip([fd15:70a:510b:2::1]:12345)");

    // Closed: the only failure.
    socket->shutdown.closed = true;
    // The same address was reported as sent a moment ago, though its actor refused the datagram.
    // Now the closed state turns the call into an error, so it takes precedence over the routing
    // result.
    auto closed = send_to(mapped_e);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is(IoErrorKind::NotConnected));
    EXPECT_EQ(closed.error().to_string(), "connection closed");
}

// The choice uses the configured networks, default indexes, scope and local IP. No datagram is
// sent, so all four senders can come from one loopback socket and differ in their configuration
// alone.
TEST(SocketSend, IpSenderChoiceFollowsNetworksDefaultsAndLocalIp) {
    boost::asio::io_context ctx;
    auto sock = support::udp::Socket::bind(ctx.get_executor(), {.addr = sa("127.0.0.1:0")});
    ASSERT_TRUE(sock);
    auto metrics = std::make_shared<metrics::Metrics>();
    auto cfg = [](std::string_view net, std::uint8_t prefix, bool is_default, std::uint32_t scope = 0) {
        ip::Config c;
        c.net_addr = ipa(net);
        c.v6 = c.net_addr.is_v6();
        c.prefix_len = prefix;
        c.is_default = is_default;
        c.scope_id = scope;
        return c;
    };
    std::vector<IpSender> v4{IpSender(cfg("10.1.0.5", 16, false), sock->create_sender(), metrics),
                             IpSender(cfg("0.0.0.0", 0, true), sock->create_sender(), metrics)};
    // The second IPv6 sender has scope 3, and its network 2001:db9::/32 does not contain fe80::1.
    // The link-local case can therefore match it by scope and by nothing else.
    std::vector<IpSender> v6{IpSender(cfg("2001:db8::", 32, false), sock->create_sender(), metrics),
                             IpSender(cfg("2001:db9::", 32, false, 3), sock->create_sender(), metrics)};
    struct Case {
        std::string remote;
        std::optional<std::string> local;
        int want;  // index into v4 (0..1) or v6 (10..11); -1: none
    };
    const std::vector<Case> cases = {
        {"10.1.2.3:1", std::nullopt, 0},
        {"192.0.2.1:1", std::nullopt, 1},            // no network fits: the default
        {"10.1.2.3:1", "10.1.0.5", 0},               // bound exactly to the local IP
        {"192.0.2.1:1", "10.9.9.9", 1},              // only the wildcard matches the local IP
        {"[2001:db8::7]:1", std::nullopt, 10},
        {"[fe80::1%3]:1", std::nullopt, 11},         // link-local with the transport's scope
        {"[fe80::1%4]:1", std::nullopt, -1},         // other scope, no IPv6 default
        {"192.0.2.1:1", "2001:db8::1", -1},          // IPv6 local IP never takes the IPv4 default
    };
    for (const auto& c : cases) {
        std::optional<IpAddr> local;
        if (c.local) local = ipa(*c.local);
        IpSender* got = choose_ip_sender(v4, v6, std::optional<std::size_t>(1), std::nullopt, sa(c.remote), local);
        // The returned pointer is turned into an index by comparing addresses with the list
        // elements. It stays at -1 when no sender was chosen, and IPv6 entries start at 10 so that
        // the two lists can't be confused.
        int idx = -1;
        for (std::size_t i = 0; i < v4.size(); ++i) {
            if (got == &v4[i]) idx = static_cast<int>(i);
        }
        for (std::size_t i = 0; i < v6.size(); ++i) {
            if (got == &v6[i]) idx = 10 + static_cast<int>(i);
        }
        EXPECT_EQ(idx, c.want) << c.remote << " from " << c.local.value_or("-");
    }
}

TEST(SocketSend, PrefixOrderAndDefaultsAtBind) {
    boost::asio::io_context ctx;
    auto cfg = [](std::string_view net, std::uint8_t prefix, bool is_default) {
        ip::Config c = ip::Config::v4_any(0, true, is_default);
        c.net_addr = ipa(net);
        c.prefix_len = prefix;
        return c;
    };
    // Bind addresses on loopback stand in for 10.0.0.0/8 and 10.1.0.0/16: the longer prefix comes first.
    auto wide = cfg("127.0.0.1", 8, false);
    auto narrow = cfg("127.0.0.1", 16, false);
    // Both configurations use port 0 on the same address, so each gets a port of its own and they
    // don't collide. The wide network is listed first on purpose: finding /16 at index 0 shows
    // that bind sorts by prefix length and doesn't keep the list order.
    auto t = IpTransports::bind(ctx.get_executor(), {wide, narrow}, std::make_shared<metrics::Metrics>());
    ASSERT_TRUE(t);
    ASSERT_EQ(t->v4.size(), 2u);
    EXPECT_EQ(t->v4[0]->config().prefix_len, 16);
    // Neither configuration is marked as default, so the index stays empty and no entry is
    // promoted to fill it.
    EXPECT_FALSE(t->default_v4_index);

    auto two_defaults = IpTransports::bind(ctx.get_executor(), {cfg("127.0.0.1", 8, true), cfg("127.0.0.1", 16, true)},
                                           std::make_shared<metrics::Metrics>());
    ASSERT_FALSE(two_defaults);
    EXPECT_EQ(two_defaults.error().to_string(), "can only have a single IPv4 default transport");

    // A required configuration on a port in use fails; the same one not required is skipped.
    auto taken = t->v4[0]->local_addr().port();
    auto busy = cfg("127.0.0.1", 32, false);
    busy.port = taken;
    EXPECT_FALSE(IpTransports::bind(ctx.get_executor(), {busy}, std::make_shared<metrics::Metrics>()));
    busy.is_required = false;
    // The capture starts after the required attempt has failed, so the message found below belongs
    // to the attempt that was skipped.
    support::log::Capture cap("taln::socket=debug");
    auto skipped = IpTransports::bind(ctx.get_executor(), {busy}, std::make_shared<metrics::Metrics>());
    // Skipping is still a success: the caller gets a valid set of transports that may be empty,
    // and has to allow for that.
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->v4.empty());
    EXPECT_TRUE(cap.find("ignoring non required bind failure: "));
}

// Each configuration is logged as it is tried, in list order with its address; one that is not required
// and fails is logged with its cause and as ignored, and binding goes on with the next.
TEST(SocketBindLog, EachConfigurationIsLoggedInOrder) {
    boost::asio::io_context ctx;
    auto first = ip::Config::v4_any(0, true, false);
    first.net_addr = ipa("127.0.0.1");
    first.prefix_len = 32;
    // This first bind holds a port for the whole test, so the configuration in the middle of the
    // list is sure to fail.
    auto held = IpTransports::bind(ctx.get_executor(), {first}, std::make_shared<metrics::Metrics>());
    ASSERT_TRUE(held);
    auto busy = first;
    busy.port = held->v4[0]->local_addr().port();
    busy.is_required = false;
    auto last = first;

    // Capturing starts after the port is held, so the events of that first bind don't mix with the
    // seven expected below: two for each configuration that binds and three for the one that
    // fails.
    support::log::Capture cap("taln::socket=debug");
    auto t = IpTransports::bind(ctx.get_executor(), {first, busy, last}, std::make_shared<metrics::Metrics>());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->v4.size(), 2u);
    const std::string busy_addr = "127.0.0.1:" + std::to_string(busy.port);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"binding", "127.0.0.1:0"},         {"successfully bound", "127.0.0.1:0"},
        {"binding", busy_addr},             {"failed to bind: ", busy_addr},
        {"ignoring non required bind failure: ", ""},
        {"binding", "127.0.0.1:0"},         {"successfully bound", "127.0.0.1:0"},
    };
    const auto events = cap.events_for("taln::socket::transports::ip");
    ASSERT_EQ(events.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(events[i].message.starts_with(want[i].first)) << events[i].message;
        // An empty address in the expected list means that the addr field is not compared, as for
        // the line that says the failure is ignored.
        if (!want[i].second.empty()) {
            EXPECT_EQ(events[i].field("addr"), want[i].second);
        }
    }
    // The addr field repeats the configured port 0, while local_addr carries the port the system
    // assigned, so the two must differ.
    EXPECT_TRUE(events[1].field("local_addr") != std::optional<std::string>("127.0.0.1:0"));
}

TEST(SocketLocalAddr, PrefersIpv6ThenMappedIpv4ThenThePlaceholder) {
    auto w = [](std::vector<std::string> ips, bool relay_home) {
        std::vector<support::async::WatchReceiver<SocketAddr>> rx;
        // Only the receiver half is kept and the sender is gone at once. The watch must go on
        // giving its last value after that, and the home relay below depends on the same behaviour
        // when its local watch ends.
        for (const auto& s : ips) rx.push_back(support::async::watch(sa(s)).second);
        std::vector<RelayHomeAddr> relay;
        if (relay_home) {
            taln::relay_transport::HomeRelayWatch home;
            home.set(taln::relay_transport::RelayStatus{relay_url("https://r.example/"),
                                                        taln::relay_transport::RelayState::connected()});
            relay.push_back(RelayHomeAddr{home.subscribe(), key(1)});
        }
        return LocalAddrsWatch(std::move(rx), {}, std::move(relay));
    };
    struct Case {
        std::vector<std::string> ips;
        bool relay_transport;
        bool relay_home;
        std::string want;
    };
    // An IPv6 address wins whatever its position in the list. A lone IPv4 address is given in its
    // IPv6-mapped form when there is no relay, but gives way to the placeholder in the case with a
    // relay transport and a home relay. A relay transport without any IP address also yields the
    // placeholder, and with neither there is no address to give.
    const std::vector<Case> cases = {
        {{"0.0.0.0:5000", "[::]:5001"}, false, false, "[::]:5001"},
        {{"0.0.0.0:5000"}, false, false, "[::ffff:0.0.0.0]:5000"},
        {{"0.0.0.0:5000"}, true, true, "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345"},
        {{}, true, false, "[fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345"},
        {{}, false, false, "error"},
    };
    for (const auto& c : cases) {
        TestRelay test_relay;
        std::vector<std::shared_ptr<taln::relay_transport::RelayTransport>> relays;
        if (c.relay_transport) relays.push_back(test_relay.transport);
        Transport t(Transports(IpTransports{}, relays, {}), make_socket(w(c.ips, c.relay_home)));
        auto got = t.local_socket_addr();
        // The text "error" is not an address; it marks the case in which local_socket_addr is
        // expected to fail.
        EXPECT_EQ(got ? got->to_string() : "error", c.want);
    }
}

TEST(SocketPaths, DisplayForms) {
    const auto e = key(9);
    const auto u = relay_url("https://relay.example/");
    EXPECT_EQ(FourTuple::ip(sa("1.2.3.4:5")).to_string(), "Ip(1.2.3.4:5)");
    // The local IP is optional and, when present, is printed before the arrow, so the form reads
    // from local to remote. Without it the path looks the same as a plain address.
    EXPECT_EQ(FourTuple::ip(sa("1.2.3.4:5"), ipa("10.0.0.1")).to_string(), "Ip(10.0.0.1->1.2.3.4:5)");
    EXPECT_EQ(FourTuple::relay(u, e).to_string(), "Relay(https://relay.example/, " + e.short_form().to_string() + ")");
    EXPECT_EQ(FourTuple::relay(u, e).remote(), Addr::relay(u, e));
    EXPECT_EQ(Addr::ip(sa("[::1]:7")).debug_string(), "Ip([::1]:7)");
}

}  // namespace

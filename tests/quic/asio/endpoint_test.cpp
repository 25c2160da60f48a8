// The driver's endpoint and connection lifecycle: handshakes over loopback UDP and over the in-memory
// network, closing, handle lifetimes, errors and cancellation.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fixture.hpp"
#include "quic/wire/codepoints.hpp"
#include "support/async/time.hpp"

namespace quic::asio::test {
namespace {

using conn::ConnectionError;
using EK = ConnectionError::Kind;

// Both ends run in one coroutine, so the order matters: connect() returns a pending attempt
// without suspending, the server then accepts it, and only after that are the two handshake waits
// awaited, one after the other.
TEST(DriverEndpoint, HandshakeOverLoopbackGivesAlpnIdentityAndSides) {
    Harness h;
    Pair p = make_pair(h);
    // The closure is a temporary that lives to the end of this full expression, and run() returns
    // normally only once the coroutine has ended, so the by-reference captures stay valid across
    // its suspensions.
    h.run([&]() -> net::awaitable<void> {
        auto connecting = p.client->connect(p.client_config, p.server_addr, "server").value();
        EXPECT_EQ(connecting.side(), Side::client);
        auto in = co_await p.server->async_accept();
        // The gtest ASSERT_ macros expand to a plain return, which a coroutine may not contain, so
        // checks that must stop the test use the CO_ form here.
        CO_ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->remote_address(), p.client->local_addr());
        auto accepting = in->accept().value();
        // The server may learn the ALPN before its handshake completes.
        auto data = co_await accepting.async_handshake_data();
        CO_ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->alpn, "test/1");
        auto c = (co_await connecting.async_wait()).value();
        auto s = (co_await accepting.async_wait()).value();
        EXPECT_EQ(c.side(), Side::client);
        EXPECT_EQ(s.side(), Side::server);
        EXPECT_EQ(c.handshake_data().alpn, "test/1");
        EXPECT_EQ(s.handshake_data().alpn, "test/1");
        EXPECT_EQ(c.remote_address(), p.server_addr);
        EXPECT_EQ(c.peer_identity().kind, tls::PeerIdentity::Kind::raw_public_key);
        CO_ASSERT_TRUE(s.peer_identity().certificates.size() == 1u);
        // raw_key(2) is the key make_pair() gives the client; changing the number there breaks
        // this comparison.
        EXPECT_EQ(s.peer_identity().certificates[0], quic::test::raw_key(2).spki);
        EXPECT_FALSE(c.close_reason());
        EXPECT_EQ(p.client->connection_count(), 1u);
        EXPECT_EQ(p.server->connection_count(), 1u);
    }());
}

// Each row gets its own harness and endpoint pair, so no state passes from one verdict to the
// next. The client's result is compared with `completes`, and for the failing rows the kind of
// error tells a refusal from silence.
TEST(DriverEndpoint, VerdictsOnIncomingAttempts) {
    enum class Verdict { drop, refuse, retry_then_accept, retry_twice, ignore };
    struct Case {
        const char* name;
        Verdict verdict;
        bool completes;
    };
    const Case cases[] = {
        {"dropped without a verdict", Verdict::drop, false},
        {"refused", Verdict::refuse, false},
        {"retry, then accept", Verdict::retry_then_accept, true},
        {"retry on a validated address hands it back", Verdict::retry_twice, true},
        {"ignored", Verdict::ignore, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Virtual time lets the ignored attempt run into its time limit without a real wait.
        Harness h(Harness::Mode::virtual_time);
        PairOptions o;
        o.memory = true;
        o.token_key = quic::test::token_key(4);
        Pair p = make_pair(h, o);
        h.run([&]() -> net::awaitable<void> {
            auto connecting = p.client->connect(p.client_config, p.server_addr, "server").value();
            auto in = co_await p.server->async_accept();
            CO_ASSERT_TRUE(in.has_value());
            EXPECT_FALSE(in->remote_address_validated());
            // Filled just by the two retry verdicts, which are also the two rows with `completes`
            // set, so the dereference after the client's wait has a value to work on.
            std::optional<Connecting> accepting;
            switch (c.verdict) {
                // Destroying the attempt without a verdict must look to the client exactly like
                // refuse(); both rows end in the last branch below.
                case Verdict::drop: in.reset(); break;
                case Verdict::refuse: in->refuse(); break;
                case Verdict::ignore: in->ignore(); break;
                case Verdict::retry_then_accept:
                case Verdict::retry_twice: {
                    // A retry uses up the first attempt. The client tries again, and the server
                    // sees that as a new incoming attempt, this time with its address validated.
                    CO_ASSERT_TRUE(in->retry().has_value());
                    auto again = co_await p.server->async_accept();
                    CO_ASSERT_TRUE(again.has_value());
                    EXPECT_TRUE(again->remote_address_validated());
                    Incoming attempt = std::move(*again);
                    if (c.verdict == Verdict::retry_twice) {
                        // The address is already validated, so a second retry fails, and its error
                        // carries the attempt itself. Moving it back out is what still allows
                        // accept() below.
                        auto r = attempt.retry();
                        CO_ASSERT_TRUE(!r.has_value());
                        EXPECT_TRUE(r.error().remote_address_validated());
                        attempt = std::move(r.error());
                    }
                    accepting.emplace(attempt.accept().value());
                    break;
                }
            }
            auto result = co_await connecting.async_wait();
            EXPECT_EQ(result.has_value(), c.completes);
            if (c.completes) {
                auto s = co_await accepting->async_wait();
                EXPECT_TRUE(s.has_value());
            } else if (c.verdict == Verdict::ignore) {
                CO_ASSERT_TRUE(!result.has_value());
                // Nothing answers an ignored attempt, so the client ends by its own limit.
                // HandshakeWithASilentPeerTimesOut puts that between 30 and 32 s, which fits in
                // the 60 s of virtual time given to run().
                EXPECT_EQ(result.error().kind, EK::timed_out);
            } else {
                CO_ASSERT_TRUE(!result.has_value());
                EXPECT_EQ(result.error().kind, EK::connection_closed);
                EXPECT_EQ(result.error().code, wire::error::connection_refused);
            }
        }(), 60s);
    }
}

TEST(DriverEndpoint, ApplicationCloseReachesThePeerWithCodeAndReason) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        c.close(7, "bye");
        c.close(8, "again");  // a second close does nothing
        // The closing handle sees the reason at once, before any other step of the connection.
        EXPECT_TRUE(c.close_reason().has_value());
        // Waiting on the peer's side first proves that the close crossed the network; the code and
        // reason checked next are those of the first close, 7 and "bye", not of the second.
        const ConnectionError theirs = co_await s.async_closed();
        // A close that arrived from the peer reads the same as the waiter's result.
        EXPECT_EQ(s.close_reason(), std::optional<ConnectionError>(theirs));
        EXPECT_EQ(theirs.kind, EK::application_closed);
        EXPECT_EQ(theirs.code, 7u);
        EXPECT_EQ(theirs.reason, "bye");
        // Already closed: completes at once, with our own view.
        const ConnectionError ours = co_await c.async_closed();
        // The two sides report the same code under different kinds: locally_closed for the one
        // that called close(), application_closed for the one that was told.
        EXPECT_EQ(ours.kind, EK::locally_closed);
        EXPECT_EQ(ours.code, 7u);
        CO_ASSERT_TRUE(c.close_reason().has_value());
        EXPECT_EQ(*c.close_reason(), ours);
        // Asking again after the close still completes and gives the same error, now with per-path
        // counters. Path 0 carried the handshake, so its received datagram count can't be zero.
        auto stats = co_await s.async_closed_with_stats();
        EXPECT_EQ(stats.error, theirs);
        CO_ASSERT_TRUE(!stats.paths.empty());
        EXPECT_EQ(stats.paths[0].first, 0u);
        EXPECT_GT(stats.paths[0].second.udp_rx.datagrams, 0u);
    }());
}

// Path handles and the path-event broadcast: a subscriber that reads nothing while 70 events pass
// gets Lagged{6} and then the 64 newest; the sequence ends when the connection closes.
TEST(DriverEndpoint, PathHandlesAndPathEventsWithLagged) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    o.client_settings.max_path_id = 7;
    o.server_settings.max_path_id = 7;
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        CO_ASSERT_TRUE(c.multipath_negotiated());
        // Both subscriptions are taken before any status change, so they miss the same events. One
        // is later read with try_recv() and the other with recv(), to check the lag report through
        // both calls.
        auto slow = s.path_events();
        auto reader = s.path_events();
        // The network path of path 0 is path 0; it cannot be closed while it is the only one.
        const auto same = c.open_path_ensure({p.server_addr, std::nullopt}, conn::PathStatus::available);
        CO_ASSERT_TRUE(same.has_value());
        EXPECT_EQ(*same, 0u);
        const auto last = c.close_path(0);
        CO_ASSERT_TRUE(!last.has_value());
        EXPECT_EQ(last.error(), conn::ClosePathError::last_open_path);
        // Only the client may open paths; the server's request fails even though the address is
        // the client's real one.
        const auto server_open = s.open_path_ensure({p.client->local_addr(), std::nullopt}, conn::PathStatus::available);
        CO_ASSERT_TRUE(!server_open.has_value());
        EXPECT_EQ(server_open.error(), conn::OpenPathError::server_side);
        // Id 5 is within the limit of 7 but was never opened. Making a handle for it is allowed;
        // the error comes from using it, and its stats are empty.
        const auto gone = c.path(5).set_status(conn::PathStatus::backup);
        CO_ASSERT_TRUE(!gone.has_value());
        EXPECT_EQ(gone.error(), conn::ClosePathError::already_closed);
        EXPECT_FALSE(c.path(5).stats());
        EXPECT_TRUE(c.path(0).stats());
        EXPECT_EQ(c.path_ids(), std::vector<wire::PathId>{0});
        // Even steps set backup and odd steps available, so every step is a real change and the
        // last one, i = 69, leaves the path available. Each sleep suspends this coroutine so that
        // the change can travel to the server; 70 steps of 50 ms take 3.5 s of virtual time.
        for (int i = 0; i < 70; ++i) {
            const auto next = i % 2 ? conn::PathStatus::available : conn::PathStatus::backup;
            EXPECT_TRUE(c.path(0).set_status(next));
            co_await support::async::sleep(h.clock().clock(), 50ms);
        }
        EXPECT_EQ(c.path(0).status(), conn::PathStatus::available);
        auto first = co_await reader.recv();
        CO_ASSERT_TRUE(first.is_lagged());
        EXPECT_EQ(first.lagged(), 6u);
        std::size_t values = 0;
        // The first result is the lag report, 70 - 64 = 6 lost events, and the 64 kept events
        // follow, which makes the 65 results counted below.
        while (auto r = slow.try_recv()) {
            if (values == 0) {
                CO_ASSERT_TRUE(r->is_lagged());
                EXPECT_EQ(r->lagged(), 6u);
            } else {
                CO_ASSERT_TRUE(r->is_value());
                CO_ASSERT_TRUE(std::holds_alternative<conn::PathRemoteStatus>(r->value()));
            }
            ++values;
        }
        EXPECT_EQ(values, 65u);
        c.close(0, "");
        (void)co_await s.async_closed();
        // This subscriber has taken only its lag report, so kept events are still queued ahead of
        // the end and must be drained first. If the end never came, run() would report a timeout.
        for (;;) {
            auto r = co_await reader.recv();
            if (r.is_closed()) break;
        }
        // A subscription made after the close ends at once instead of waiting for events that
        // can't come.
        EXPECT_TRUE((co_await s.path_events().recv()).is_closed());
    }());
}

// NAT traversal through the driver: the server's advertisement reaches a nat_events() subscriber
// and the client's candidate list; a round starts on the client and is refused on the server; the
// event sequence ends when the connection closes.
TEST(DriverEndpoint, NatTraversalCallsAndEvents) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    // Both sides get the same limits, since path ids and NAT traversal are settled between the two
    // peers.
    for (auto* st : {&o.client_settings, &o.server_settings}) {
        st->max_path_id = 7;
        st->nat_traversal_limit = 32;
    }
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto events = c.nat_events();
        // These are candidates only: no port of the memory network is bound to either address, so
        // deliver() discards whatever is sent to them.
        const auto there = *wire::SocketAddrV6::parse("10.200.0.1:4433");
        const auto here = *wire::SocketAddrV6::parse("10.100.0.1:5000");
        CO_ASSERT_TRUE(s.add_nat_local(there).has_value());
        // Waiting for the event first makes sure the advertisement has arrived before the client's
        // candidate list is read.
        auto e = co_await events.recv();
        CO_ASSERT_TRUE(e.is_value());
        CO_ASSERT_TRUE(std::holds_alternative<conn::NatRemoteAdded>(e.value()));
        EXPECT_EQ(std::get<conn::NatRemoteAdded>(e.value()).address, there);
        EXPECT_EQ(*c.nat_remote_candidates(), std::vector<wire::SocketAddrV6>{there});
        EXPECT_EQ(*s.nat_local_candidates(), std::vector<wire::SocketAddrV6>{there});
        EXPECT_EQ(s.start_nat_round().error().kind, conn::NatTraversalError::Kind::wrong_side);
        // The client knows one remote candidate but has no local one yet. Adding `here` is the
        // only change before the same call succeeds, and the round then returns the remote
        // addresses it covers.
        EXPECT_EQ(c.start_nat_round().error().kind, conn::NatTraversalError::Kind::not_enough_addresses);
        CO_ASSERT_TRUE(c.add_nat_local(here).has_value());
        const auto round = c.start_nat_round();
        CO_ASSERT_TRUE(round.has_value());
        EXPECT_EQ(*round, std::vector<wire::SocketAddrV6>{there});
        c.close(0, "");
        (void)co_await s.async_closed();
        // Other events may be queued before the end, so they are skipped until the closed result
        // arrives.
        for (;;) {
            auto r = co_await events.recv();
            if (r.is_closed()) break;
        }
        EXPECT_EQ(c.add_nat_local(here).error().kind, conn::NatTraversalError::Kind::closed);
    }());
}

// The connection is closed here by handle lifetime alone; nothing calls close(). The scopes decide
// when each user handle goes away, so moving a declaration out of its block changes what is
// tested.
TEST(DriverEndpoint, TheLastUserHandleClosesAndWeakHandlesDoNotKeepItOpen) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        WeakConnection weak = c.weak();
        {
            // An upgraded handle counts as a user handle, so it has to be gone before the last one
            // is dropped below.
            auto copy = weak.upgrade();
            CO_ASSERT_TRUE(copy.has_value());
            EXPECT_TRUE(*copy == c);
        }
        {
            // The move leaves `c` without the connection, so the two handles of this block are the
            // last on the client side, and the closing brace drops both.
            Connection moved = std::move(c);  // copies and moves share the connection
            Connection copy = moved;
        }
        EXPECT_FALSE(weak.upgrade().has_value());
        const ConnectionError e = co_await s.async_closed();
        // The peer sees the implicit close as an ordinary application close with code 0 and an
        // empty reason.
        EXPECT_EQ(e.kind, EK::application_closed);
        EXPECT_EQ(e.code, 0u);
        EXPECT_EQ(e.reason, "");
    }());
}

TEST(DriverEndpoint, EndpointCloseClosesConnectionsEndsAcceptAndGoesIdle) {
    Harness h;
    Pair p = make_pair(h);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        // `c` and `s` stay in scope for the whole test, so the close that the client sees comes
        // from the endpoint. Dropping the last handle would have given code 0 instead of 42.
        p.server->close(42, "shutting down");
        // With the endpoint closed, accept completes with no value rather than waiting for an
        // attempt.
        auto next = co_await p.server->async_accept();
        EXPECT_FALSE(next.has_value());
        const ConnectionError e = co_await c.async_closed();
        EXPECT_EQ(e.kind, EK::application_closed);
        EXPECT_EQ(e.code, 42u);
        EXPECT_EQ(e.reason, "shutting down");
        // The connection leaves the endpoint some time after the close, so the count is compared
        // with zero only after this wait.
        co_await p.server->async_wait_idle();
        EXPECT_EQ(p.server->connection_count(), 0u);
        auto again = p.server->connect(p.client_config, p.client->local_addr(), "client");
        CO_ASSERT_TRUE(!again);
        EXPECT_EQ(again.error().kind, ConnectError::Kind::endpoint_closed);
    }());
}

// No coroutine is needed: connect() checks its arguments before it starts anything and returns the
// error directly.
TEST(DriverEndpoint, ConnectRefusesBadArguments) {
    Harness h;
    Pair p = make_pair(h);
    struct Case {
        const char* name;
        wire::SocketAddrV6 remote;
        std::string server_name;
        ConnectError::Kind kind;
    };
    const Case cases[] = {
        {"port 0", wire::SocketAddrV6::from_v4({127, 0, 0, 1}, 0), "server",
         ConnectError::Kind::invalid_remote_address},
        {"unspecified", wire::SocketAddrV6{{}, 443}, "server", ConnectError::Kind::invalid_remote_address},
        {"empty name", p.server_addr, "", ConnectError::Kind::invalid_server_name},
    };
    for (const auto& c : cases) {
        auto r = p.client->connect(p.client_config, c.remote, c.server_name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    // The configuration is valid in itself but holds server-side crypto, which a client can't use.
    ClientConfig server_side;
    server_side.crypto = quic::test::raw_server(quic::test::raw_key(3), {"test/1"});
    auto r = p.client->connect(server_side, p.server_addr, "server");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ConnectError::Kind::wrong_side);
    // None of the refused calls may leave a connection behind in the endpoint.
    EXPECT_EQ(p.client->connection_count(), 0u);
}

// A server that never answers: the handshake ends with the idle time limit, in virtual time.
TEST(DriverEndpoint, HandshakeWithASilentPeerTimesOut) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    Pair p = make_pair(h, o);
    // The filter returns true to drop, here for both directions. It is set before connect(), so
    // not even the first datagram gets through.
    p.net->set_filter([](auto&, auto&) { return true; });
    const auto start = h.clock().now();
    h.run([&]() -> net::awaitable<void> {
        auto connecting = p.client->connect(p.client_config, p.server_addr, "server").value();
        auto r = co_await connecting.async_wait();
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().kind, EK::timed_out);
        // The time spent going idle is part of the measured span, which is why the upper bound
        // leaves 2 s above the 30 s limit.
        co_await p.client->async_wait_idle();
    }(), 5min);
    const auto took = h.clock().now() - start;
    EXPECT_GE(took, 30s);
    EXPECT_LT(took, 32s);
}

// Cancelling the wait for a handshake abandons it: the connection closes and leaves the endpoint.
TEST(DriverEndpoint, CancellingConnectingAbandonsTheAttempt) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    Pair p = make_pair(h, o);
    p.net->set_filter([](auto&, auto&) { return true; });
    const auto start = h.clock().now();
    h.run([&]() -> net::awaitable<void> {
        auto connecting = p.client->connect(p.client_config, p.server_addr, "server").value();
        // Only the wait is cancelled. `connecting` itself stays in scope, so the connection must
        // go away because of the cancellation and not because its handle was destroyed.
        auto r = co_await support::async::timeout(h.runtime()->clock(), 2s, connecting.async_wait());
        EXPECT_FALSE(r.has_value());  // timed out, so the wait was cancelled
        co_await p.client->async_wait_idle();
        EXPECT_EQ(p.client->connection_count(), 0u);
    }(), 5min);
    // Gone long before the 30 s handshake limit would have ended it.
    EXPECT_LT(h.clock().now() - start, 10s);
}

TEST(DriverEndpoint, AcceptWaitIsCancellableAndTakesNothing) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        // No client has connected yet, so the accept can only end by the 1 s limit. If the
        // cancelled waiter stayed registered and took the next attempt, connect_pair() would hang.
        auto r = co_await support::async::timeout(h.runtime()->clock(), 1s, p.server->async_accept());
        EXPECT_FALSE(r.has_value());
        // The cancelled accept took nothing: the next one gets the attempt.
        auto [c, s] = co_await connect_pair(p);
        EXPECT_EQ(s.side(), Side::server);
    }(), 5min);
}

// A receive error that says the network is down stops the endpoint and closes its connections.
TEST(DriverEndpoint, NetworkDownClosesConnectionsLocally) {
    Harness h(Harness::Mode::virtual_time);
    PairOptions o;
    o.memory = true;
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        // The client's next receive fails with this errno. Nothing on the client calls close(),
        // yet its connection must report locally_closed, since the reason did not come from the
        // peer.
        p.net->fail_receive(p.client->local_addr(), ENETDOWN);
        const ConnectionError e = co_await c.async_closed();
        EXPECT_EQ(e.kind, EK::locally_closed);
        co_await p.client->async_wait_idle();
    }(), 5min);
}

TEST(DriverEndpoint, ObservedAddressesArriveInOrderAndEndAtClose) {
    Harness h;
    PairOptions o;
    // The roles are one-way: the server sends reports and the client takes them, so only the
    // client's sequence is read.
    o.server_settings.address_discovery = conn::AddressDiscovery::provide;
    o.client_settings.address_discovery = conn::AddressDiscovery::receive;
    Pair p = make_pair(h, o);
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        // The server reports the address it sees, which over loopback is the client's own.
        auto first = co_await c.async_next_observed_address();
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->address, p.client->local_addr());
        EXPECT_EQ(first->sequence, 0u);
        // The reader waits until the server's close arrives: then the sequence ends, for good.
        s.close(0, "done");
        auto end = co_await c.async_next_observed_address();
        EXPECT_FALSE(end.has_value());
        EXPECT_TRUE(c.close_reason().has_value());
        auto again = co_await c.async_next_observed_address();
        EXPECT_FALSE(again.has_value());
    }());
}

}  // namespace
}  // namespace quic::asio::test

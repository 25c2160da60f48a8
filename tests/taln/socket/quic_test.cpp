// A bound socket end to end: the bind and close sequences, the abort of an endpoint dropped without
// close, and QUIC running through the socket's IP transport on loopback with batched sends and
// coalesced receives.
#include "taln/socket/bind.hpp"

#include "asio/fixture.hpp"
#include "fakes.hpp"
#include "quic/asio/connection.hpp"
#include "quic/asio/endpoint.hpp"
#include "quic/asio/stream.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/errors.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace taln::socket;
using namespace taln::socket::test;
using quic::asio::test::Harness;
namespace net = boost::asio;

// Options for an endpoint that stays on loopback, with port mapping off and a fixed network state
// in place of the machine's own. Without a server config the endpoint is used only to connect or
// to be closed.
BindOptions loopback_options(net::any_io_executor ex, std::shared_ptr<const quic::endpoint::ServerConfig> server = nullptr) {
    BindOptions o{.executor = ex, .secret_key = taln_base::SecretKey::generate()};
    TransportConfig v4;
    // Port 0 lets the system pick a free port, so several endpoints can be bound at once; tests
    // read the real port from local_addrs_watch.
    v4.ip = ip::Config::v4_any(0, true, true);
    v4.ip.net_addr = ipa("127.0.0.1");
    v4.ip.prefix_len = 8;
    v4.user_set = true;
    o.transports = {v4};
    o.port_mapping = false;
    o.server_config = std::move(server);
    // The lambda captures nothing, so its coroutine does not depend on the closure staying alive
    // inside the options.
    o.make_netmon = []() -> net::awaitable<support::Expected<std::shared_ptr<netmon::Monitor>, support::Error>> {
        // Holds both ends of the watch, so the sender lives as long as the monitor and the state
        // it publishes stays at network(true).
        struct Quiet : netmon::Monitor {
            std::pair<support::async::WatchSender<netmon::State>, support::async::WatchReceiver<netmon::State>> w =
                support::async::watch(network(true));
            support::async::WatchReceiver<netmon::State> interface_state() override { return w.second; }
            net::awaitable<void> network_change() override { co_return; }
        };
        co_return std::shared_ptr<netmon::Monitor>(std::make_shared<Quiet>());
    };
    return o;
}

// Reduces the log to the lines that mark shutdown progress, in the order captured. Messages
// starting with "socket " count only at trace level, while the "wait_all_draining" and "tasks "
// lines count at any level. The exact target comparison leaves out events from nested targets.
std::vector<std::string> trace_messages(const support::log::Capture& cap, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& e : cap.events_for(target)) {
        if (e.target == target && e.level == support::log::Level::Trace && e.message.starts_with("socket ")) {
            out.push_back(e.message);
        } else if (e.target == target && (e.message.starts_with("wait_all_draining") || e.message.starts_with("tasks "))) {
            out.push_back(e.message);
        }
    }
    return out;
}

TEST(SocketBind, CloseRunsItsStepsInOrderOnceAndDropAfterCloseIsSilent) {
    Harness h;
    support::log::Capture cap("taln::socket=trace");
    std::shared_ptr<EndpointInner> inner;
    h.run([&]() -> net::awaitable<void> {
        auto bound = co_await EndpointInner::bind(loopback_options(h.executor()));
        CO_ASSERT_TRUE(bound);
        // Kept outside the coroutine so that the endpoint outlives the run and is destroyed only
        // at the reset below.
        inner = *bound;
        co_await inner->close();
        co_await inner->close();  // returns at once, logs nothing
    }());
    EXPECT_TRUE(inner->socket()->is_closed());
    // The whole list is compared, so a step repeated by the second close would fail here as much
    // as a missing or misplaced one.
    EXPECT_EQ(trace_messages(cap, "taln::socket"),
              (std::vector<std::string>{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                        "tasks finished in time, shutdown complete", "socket closed"}));
    // Cleared so that the search below sees only what the drop itself logs.
    cap.clear();
    inner.reset();
    EXPECT_FALSE(cap.find("Endpoint dropped without calling"));
}

TEST(SocketBind, DroppingWithoutCloseAborts) {
    Harness h;
    support::log::Capture cap("taln::socket=trace");
    std::shared_ptr<Socket> socket;
    h.run([&]() -> net::awaitable<void> {
        auto bound = co_await EndpointInner::bind(loopback_options(h.executor()));
        CO_ASSERT_TRUE(bound);
        // Only the socket is kept, not the endpoint, so its state can still be inspected after the
        // endpoint has been destroyed.
        socket = (*bound)->socket();
    }());
    // The coroutine's frame held the only reference: the endpoint is gone now.
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->is_closed());
    auto err = cap.find("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->level, support::log::Level::Error);
    auto aborting = cap.find("socket aborting...");
    ASSERT_TRUE(aborting);
    EXPECT_TRUE(aborting->in_span("abort"));
    // The abort path must cancel this token too, since no close ran to do it.
    EXPECT_TRUE(socket->shutdown.at_endpoint_closed.is_cancelled());
}

TEST(SocketBind, RefusesTwoRelayConfigurationsAndReportsBindFailures) {
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        auto o = loopback_options(h.executor());
        TransportConfig relay;
        relay.kind = TransportConfig::Kind::Relay;
        // One relay configuration is pushed twice; bind reports the conflict as an error value.
        o.transports.push_back(relay);
        o.transports.push_back(relay);
        auto two = co_await EndpointInner::bind(std::move(o));
        CO_ASSERT_TRUE(!two);
        EXPECT_TRUE(two.error().is(taln::BindError::InvalidTransportConfig));

        auto busy = co_await EndpointInner::bind(loopback_options(h.executor()));
        CO_ASSERT_TRUE(busy);
        auto o2 = loopback_options(h.executor());
        o2.transports[0].ip.port = (*busy)->socket()->local_addrs_watch.get()[0].ip()->port();
        auto taken = co_await EndpointInner::bind(std::move(o2));
        CO_ASSERT_TRUE(!taken);
        EXPECT_TRUE(taken.error().is(taln::BindError::Sockets));
        EXPECT_EQ(taken.error().to_string(), "Failed to bind sockets");
        // An endpoint dropped without close would abort and log an error.
        co_await (*busy)->close();
    }());
}

// A socket left without any transport (its only IP configuration is optional and cannot be bound, and
// there is no relay): its receive fails with "network down" on the eighth call, and the QUIC endpoint
// over it shuts down instead of waiting for ever.
TEST(SocketBind, ASocketWithoutTransportsEndsTheQuicEndpoint) {
    Harness h;
    support::log::Capture cap("quic::asio=warn,taln::socket=warn");
    h.run([&]() -> net::awaitable<void> {
        auto o = loopback_options(h.executor());
        o.transports[0].ip.net_addr = ipa("192.0.2.1");  // not an address of this machine
        o.transports[0].ip.prefix_len = 32;
        // With the requirement lifted, an address that cannot be bound no longer fails the whole
        // bind; the socket comes up with no IP transport.
        o.transports[0].ip.is_required = false;
        auto bound = co_await EndpointInner::bind(std::move(o));
        CO_ASSERT_TRUE(bound);
        auto inner = *bound;
        EXPECT_TRUE(inner->socket()->ip_bind_addrs.empty());
        // The failure shows up in the log some time after bind has succeeded, so it is polled for:
        // 500 rounds of 10 ms, about 5 seconds at most, ending as soon as the message appears.
        for (int i = 0; i < 500 && !cap.find("network down; closing every connection"); ++i) {
            co_await support::async::sleep(support::async::Clock{}, std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(cap.find("All transports failed to receive. QUIC endpoint will be shutdown."));
        auto down = cap.find("network down; closing every connection");
        CO_ASSERT_TRUE(down);
        EXPECT_NE(down->message.find("All transports failed to receive"), std::string::npos) << down->message;
        // Close must still complete when the QUIC endpoint underneath has already ended by itself.
        co_await inner->close();
    }());
}

// Sends 4 MiB from client to server over one stream, then uses the socket counters to show that
// the data really took the IPv4 path and arrived in coalesced receives.
TEST(SocketBind, QuicRunsThroughTheIpTransportWithBatchedSendsAndReceives) {
    Harness h(Harness::Mode::threads, 2);
    const auto server_key = quic::test::raw_key(1);
    const auto client_key = quic::test::raw_key(2);
    auto sc = std::make_shared<quic::endpoint::ServerConfig>();
    sc->crypto = quic::test::raw_server(server_key, {"test/1"});
    quic::endpoint::ClientConfig cc;
    // The client is given the server's key to expect, and both sides must offer the same protocol
    // name, "test/1", for the handshake to succeed.
    cc.crypto = quic::test::raw_client(client_key, server_key, {"test/1"});
    const std::size_t size = 4 << 20;
    const auto body = quic::asio::test::pattern(size, 7);
    std::shared_ptr<EndpointInner> server, client;
    h.run(
        [&]() -> net::awaitable<void> {
            auto s = co_await EndpointInner::bind(loopback_options(h.executor(), sc));
            auto c = co_await EndpointInner::bind(loopback_options(h.executor()));
            CO_ASSERT_TRUE(s && c);
            // Held outside the coroutine because the metrics are read after the run, when both
            // endpoints are already closed.
            server = *s;
            client = *c;
            const auto port = server->socket()->local_addrs_watch.get()[0].ip()->port();
            auto connecting =
                client->endpoint()->connect(cc, quic::wire::SocketAddrV6::from_v4({127, 0, 0, 1}, port), "server");
            CO_ASSERT_TRUE(connecting);
            // The server has to accept before the client's connection is awaited: the handshake
            // needs the server's answer and could not finish otherwise.
            auto in = co_await server->endpoint()->async_accept();
            CO_ASSERT_TRUE(in);
            auto accepting = in->accept();
            CO_ASSERT_TRUE(accepting);
            auto cconn = co_await connecting->async_wait();
            auto sconn = co_await accepting->async_wait();
            CO_ASSERT_TRUE(cconn && sconn);
            // The server reads while the client writes: flow control allows no other order.
            auto reader = support::async::spawn(
                h.executor(), [](quic::asio::Connection conn, std::size_t limit) -> net::awaitable<std::vector<std::uint8_t>> {
                    // conn and limit are parameters, so the coroutine frame owns them. Captures
                    // would live in the closure, which is destroyed at the end of the spawn
                    // statement while the coroutine runs on.
                    auto peer = co_await conn.async_accept_bi();
                    if (!peer) co_return std::vector<std::uint8_t>{};
                    // The limit is one byte above the body size, so the full body fits. A failed
                    // accept or read gives an empty vector, which then fails the comparison with
                    // body.
                    auto got = co_await peer->second.async_read_to_end(limit);
                    co_return got ? std::move(*got) : std::vector<std::uint8_t>{};
                }(*sconn, size + 1));
            auto streams = co_await cconn->async_open_bi();
            CO_ASSERT_TRUE(streams);
            auto& [tx, rx] = *streams;
            auto wrote = co_await tx.async_write_all(body);
            CO_ASSERT_TRUE(wrote);
            (void)tx.finish();
            // The reader returns only at the end of the stream, so the join has to come after
            // finish().
            auto got = co_await reader.join();
            CO_ASSERT_TRUE(got.is_completed());
            EXPECT_TRUE(got.value() == body);
            co_await client->close();
            co_await server->close();
        }(),
        std::chrono::seconds(60));
    const auto& sm = *server->socket()->metrics;
    const auto& cm = *client->socket()->metrics;
    // Strictly more than the body, because packet headers and encryption overhead are counted on
    // top of the 4194304 payload bytes.
    EXPECT_GT(sm.recv_data_ipv4.get(), size);
    EXPECT_GT(cm.send_ipv4.get(), size);
    // 4194304 / 1500 is 2796, a lower bound for datagrams carrying at most 1500 bytes each. It
    // shows that coalesced receives are counted by datagram and not by receive call.
    EXPECT_GT(sm.recv_datagrams.get(), size / 1500);
    // Loopback carries segmentation offload: the sender's batches arrive coalesced.
    EXPECT_GT(sm.recv_gro_datagrams.get(), 0u) << "no coalesced receive seen";
}

}  // namespace

// The QUIC address-discovery client against the test relay's address-discovery service on loopback:
// the observed address, what the client allows the relay, refused handshakes and addresses, and (in
// virtual time) the time limits of a relay that never answers.
#include "taln_relay/quic_client.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <list>
#include <optional>
#include <string>

#include "loopback.hpp"
#include "quic/asio/endpoint.hpp"
#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "tests/fixtures/relay_server/qad_server.hpp"

namespace taln_relay::test {
namespace {

using namespace std::chrono_literals;
using quic::QuicClient;

::quic::wire::SocketAddrV6 sock_addr(const char* text) { return *::quic::wire::SocketAddrV6::parse(text); }

// A QUIC endpoint (client only) on a loopback port, driven by `runtime`.
::quic::asio::Endpoint client_endpoint(asio::any_io_executor ex, std::shared_ptr<::quic::asio::AsioRuntime> rt) {
    support::udp::BindOptions b;
    b.addr = *support::udp::SocketAddr::parse("127.0.0.1:0");
    auto socket = ::quic::asio::UdpSocket::bind(ex, b);
    if (!socket) throw std::runtime_error("bind: " + socket.error().to_string());
    auto ep = ::quic::asio::Endpoint::create({}, nullptr, std::move(*socket), std::move(rt));
    if (!ep) throw std::runtime_error("endpoint: " + ep.error().to_string());
    return std::move(*ep);
}

struct QuicClientTest : LoopbackTest {
    RelayPki pki;
    std::shared_ptr<::quic::asio::AsioRuntime> runtime = std::make_shared<::quic::asio::AsioRuntime>(ex());
    std::optional<::quic::asio::Endpoint> endpoint;

    // Relay servers live until the test's end, so that their tasks are joined while the loop still runs.
    std::list<fixtures::QadServer> servers;

    void SetUp() override { endpoint = client_endpoint(ex(), runtime); }
    void TearDown() override {
        endpoint->close(0, "");
        runtime->close();
        for (auto& server : servers) server.close();
        run(runtime->join());
        for (auto& server : servers) run(server.join());
    }

    fixtures::QadServer& serve(fixtures::QadServerConfig config) {
        return servers.emplace_back(ex(), std::move(config));
    }

    fixtures::QadServerConfig server_config(const TestCert& leaf) const {
        fixtures::QadServerConfig c;
        c.cert_chain_pem = leaf.pem;
        c.key_pem = key_pem(leaf);
        return c;
    }

    QuicClient client() { return QuicClient::create(*endpoint, pki.client_config()).value(); }

    support::Expected<::quic::asio::Connection, support::Error> connect(const QuicClient& c,
                                                                        ::quic::wire::SocketAddrV6 to,
                                                                        std::string host) {
        return run(c.connect_to_relay(to, std::move(host)));
    }
};

TEST_F(QuicClientTest, RelayReportsTheClientsAddressOverTheQadProtocol) {
    fixtures::QadServer& relay = serve(server_config(pki.leaf));
    const QuicClient qc = client();
    auto conn = connect(qc, relay.address(), "localhost");
    ASSERT_TRUE(conn) << conn.error().chain_string();
    EXPECT_EQ(conn->handshake_data().alpn, "/taln-qad/0");
    EXPECT_EQ(conn->peer_identity().kind, ::quic::tls::PeerIdentity::Kind::x509);

    auto observed = run(conn->async_next_observed_address());
    ASSERT_TRUE(observed);
    EXPECT_EQ(observed->address, endpoint->local_addr());

    // The relay may neither open streams nor send datagrams to this client.
    ASSERT_TRUE(run_until([&] { return relay.stats().stream_refused + relay.stats().stream_opened > 0; }));
    EXPECT_EQ(relay.stats().handshakes, 1);
    EXPECT_EQ(relay.stats().datagram_refused, 1);
    EXPECT_EQ(relay.stats().stream_refused, 1);
    EXPECT_EQ(relay.stats().stream_opened, 0);

    // The caller owns the connection; a second probe over the same client works the same way.
    conn->close(0, "probe done");
    auto second = connect(qc, relay.address(), "localhost");
    ASSERT_TRUE(second) << second.error().chain_string();
    EXPECT_TRUE(run(second->async_next_observed_address()).has_value());
    second->close(0, "");
}

TEST_F(QuicClientTest, RefusedHandshakesAreConnectionErrors) {
    const TestCert other_ca = make_ca("Other Root");
    const TestCert stranger = make_leaf(&other_ca, LeafOptions{{"localhost"}, {"127.0.0.1"}});
    struct Case {
        const char* name;
        const TestCert* leaf;
        std::vector<std::string> server_alpn;
        std::string host;
    };
    const Case cases[] = {
        {"the relay speaks another ALPN", &pki.leaf, {"/other/0"}, "localhost"},
        {"certificate for another name", &pki.leaf, {"/taln-qad/0"}, "relay.elsewhere"},
        {"certificate from an unknown authority", &stranger, {"/taln-qad/0"}, "localhost"},
    };
    const QuicClient qc = client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = server_config(*c.leaf);
        cfg.alpn = c.server_alpn;
        fixtures::QadServer& relay = serve(cfg);
        auto conn = connect(qc, relay.address(), c.host);
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().is(quic::Error::Connection)) << conn.error().chain_string();
        EXPECT_EQ(conn.error().to_string(), "Error::Connection");
        EXPECT_NE(conn.error().source(), nullptr);
        EXPECT_EQ(relay.stats().handshakes, 0);
    }
}

TEST_F(QuicClientTest, UnusableAddressOrClosedEndpointIsAConnectErrorWithoutTraffic) {
    fixtures::QadServer& relay = serve(server_config(pki.leaf));
    const QuicClient qc = client();
    for (const char* to : {"0.0.0.0:7842", "[::]:7842", "127.0.0.1:0"}) {
        SCOPED_TRACE(to);
        auto conn = connect(qc, sock_addr(to), "localhost");
        ASSERT_FALSE(conn);
        EXPECT_TRUE(conn.error().is(quic::Error::Connect)) << conn.error().chain_string();
        EXPECT_EQ(conn.error().to_string(), "Error::Connect");
        EXPECT_NE(conn.error().source(), nullptr);
    }
    endpoint->close(0, "");
    auto conn = connect(qc, relay.address(), "localhost");
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(quic::Error::Connect)) << conn.error().chain_string();
    EXPECT_EQ(endpoint->connection_count(), 0u);
    EXPECT_EQ(relay.stats().handshakes, 0);
}

TEST(QuicClientErrors, EachVariantHasItsFixedMessage) {
    EXPECT_EQ(support::Error(quic::Error::NoObservedAddr).to_string(), "Error::NoObservedAddr");
    EXPECT_EQ(support::Error(quic::Error::NoObservedAddr).source(), nullptr);
}

// A relay that swallows every datagram, in virtual time: the Initial is repeated after a probe
// time-out derived from the 111 ms initial RTT estimate, and the attempt ends at the 35 s idle limit.
TEST(QuicClientSilentRelay, RetransmitsEarlyAndGivesUpAfterTheIdleTimeout) {
    asio::io_context ctx;
    support::async::VirtualClock vc;
    auto rt = std::make_shared<::quic::asio::AsioRuntime>(ctx.get_executor(), vc.clock());
    auto endpoint = client_endpoint(ctx.get_executor(), rt);
    asio::ip::udp::socket silent(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    silent.non_blocking(true);
    const auto to = sock_addr(("127.0.0.1:" + std::to_string(silent.local_endpoint().port())).c_str());
    // Loopback delivery is immediate, so what the client sent is readable as soon as it was sent.
    const auto drain = [&] {
        int n = 0;
        std::array<std::uint8_t, 2048> buf;
        boost::system::error_code ec;
        while (silent.receive(asio::buffer(buf), 0, ec) > 0 && !ec) ++n;
        return n;
    };

    RelayPki pki;
    const QuicClient qc = QuicClient::create(endpoint, pki.client_config()).value();
    const auto start = vc.now();
    std::string host = "localhost";
    auto task = support::async::spawn(ctx.get_executor(), qc.connect_to_relay(to, host));
    vc.advance(ctx, 300ms);
    EXPECT_EQ(drain(), 1);  // the first Initial only
    vc.advance(ctx, 100ms);
    // Repeated after about 333 ms (3 x 111 ms); the transport's default estimate would wait ~1 s.
    EXPECT_GE(drain(), 1);
    ASSERT_TRUE(vc.run_until(ctx, [&] { return task.is_finished(); }, 60s));
    const auto took = vc.now() - start;
    EXPECT_GE(took, 35s);
    EXPECT_LT(took, 36s);
    auto r = std::move(*task.try_join());
    ASSERT_TRUE(r.is_completed());
    auto conn = std::move(r).value();
    ASSERT_FALSE(conn);
    EXPECT_TRUE(conn.error().is(quic::Error::Connection));
    EXPECT_NE(conn.error().chain_string().find("timed_out"), std::string::npos) << conn.error().chain_string();

    endpoint.close(0, "");
    rt->close();
    auto joined = support::async::spawn(ctx.get_executor(), rt->join());
    vc.run_until(ctx, [&] { return joined.is_finished(); }, 10s);
}

}  // namespace
}  // namespace taln_relay::test

// A socket bound with a relay map of two relay fixtures on loopback, the one that sorts first in the map
// slower to answer its latency probe: the network report, not the map's order, picks the home relay; the
// home relay comes up promptly after bind; and QUIC address discovery through the socket's own QUIC
// endpoint reports the address the fixture saw as a direct address.
#include "fixture.hpp"

#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/net_report.hpp"
#include "taln/socket/bind.hpp"
#include "taln_dns/resolver.hpp"
#include "tests/fixtures/relay_server/relay_server.hpp"
#include "tests/taln_relay/loopback.hpp"

namespace taln::endpoint::test {
namespace {

using namespace std::chrono_literals;

TEST(SocketNetReport, ReportPicksTheFasterRelayAndQadAddsTheObservedAddress) {
    Harness h;
    taln_relay::test::RelayPki pki;
    auto config = pki.server_config();
    config.qad_port = 0;
    fixtures::RelayServer a(h.executor(), config);
    fixtures::RelayServer b(h.executor(), config);
    auto url_of = [](const fixtures::RelayServer& r) {
        return *taln_base::RelayUrl::from_str(fmt::format("https://127.0.0.1:{}/", r.https_port()));
    };
    // The relay that sorts first in the map answers 300 ms late: a "first in the map" choice would pick it.
    const bool a_first = url_of(a).as_str() < url_of(b).as_str();
    fixtures::RelayServer& slow = a_first ? a : b;
    fixtures::RelayServer& fast = a_first ? b : a;
    slow.answer_probe("/ping", fixtures::RelayServer::ProbeAnswer{.status = 200, .body = "pong", .delay = 300ms});
    taln_relay::RelayMap map({taln_relay::RelayConfig{url_of(slow), taln_relay::RelayQuicConfig{slow.qad_port()}, std::nullopt},
                              taln_relay::RelayConfig{url_of(fast), taln_relay::RelayQuicConfig{fast.qad_port()}, std::nullopt}});
    ASSERT_EQ(map.urls().front(), url_of(slow));

    h.run([&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        socket::BindOptions o{.executor = ex, .secret_key = taln_base::SecretKey::generate()};
        socket::TransportConfig v4;
        v4.ip = socket::ip::Config::v4_any(0, true, false);
        socket::TransportConfig relay;
        relay.kind = socket::TransportConfig::Kind::Relay;
        o.transports.clear();
        o.transports.push_back(v4);
        o.transports.push_back(relay);
        o.relay_map = map;
        o.dns_resolver = std::make_shared<taln_dns::DnsResolver>(taln_dns::Builder{}.build(ex));
        o.relay_tls_config = pki.client_config();
        o.port_mapping = false;
        o.captive_portal_check = false;
        const auto started = std::chrono::steady_clock::now();
        auto bound = co_await socket::EndpointInner::bind(std::move(o));
        EXPECT_TRUE(bound);
        if (!bound) co_return;
        auto inner = *bound;
        auto& sock = *inner->socket();

        auto connected = [&] {
            auto s = sock.home_relay_status().get();
            return s && s->state.kind() == relay_transport::RelayState::Kind::Connected;
        };
        while (!connected() && std::chrono::steady_clock::now() - started < 10s) {
            co_await support::async::sleep(support::async::Clock{}, 10ms);
        }
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(connected());
        EXPECT_LT(took, 2500ms) << "the home relay took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        auto home = sock.home_relay_status().get();
        if (home) {
            EXPECT_EQ(home->url, url_of(fast));
        }

        // The fixture saw our IPv4 transport's port from 127.0.0.1.
        std::uint16_t port = 0;
        for (const auto& l : sock.local_addrs_watch.get()) {
            if (l.ip() && l.ip()->is_v4()) port = l.ip()->port();
        }
        const socket::DirectAddr want{*socket::SocketAddr::parse(fmt::format("127.0.0.1:{}", port)),
                                      socket::DirectAddrSource::Qad};
        auto has_qad = [&] { return sock.direct_addrs.get().contains(want); };
        while (!has_qad() && std::chrono::steady_clock::now() - started < 10s) {
            co_await support::async::sleep(support::async::Clock{}, 10ms);
        }
        EXPECT_TRUE(has_qad()) << socket::debug_string(sock.direct_addrs.get());
        // The report was counted in the socket's own network-report metrics.
        EXPECT_GE(sock.net_report_metrics->reports.load(), 1u);
        co_await inner->close();
    }());
}

// Address discovery runs over the IP transports: a socket with the relay transport alone starts no probe
// (beside one with an IP transport, whose report does).
TEST(SocketNetReport, NoAddressDiscoveryWithoutAnIpTransport) {
    taln_relay::test::RelayPki pki;
    for (const bool with_ip : {true, false}) {
        SCOPED_TRACE(with_ip ? "IPv4 and relay" : "relay only");
        support::log::Capture cap("taln=trace");
        Harness h;
        auto config = pki.server_config();
        config.qad_port = 0;
        fixtures::RelayServer relay(h.executor(), config);
        const auto url = *taln_base::RelayUrl::from_str(fmt::format("https://127.0.0.1:{}/", relay.https_port()));
        taln_relay::RelayMap map({taln_relay::RelayConfig{url, taln_relay::RelayQuicConfig{relay.qad_port()}, std::nullopt}});
        h.run([&]() -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            socket::BindOptions o{.executor = ex, .secret_key = taln_base::SecretKey::generate()};
            o.transports.clear();
            if (with_ip) {
                socket::TransportConfig v4;
                v4.ip = socket::ip::Config::v4_any(0, true, false);
                o.transports.push_back(v4);
            }
            socket::TransportConfig relay_transport;
            relay_transport.kind = socket::TransportConfig::Kind::Relay;
            o.transports.push_back(relay_transport);
            o.relay_map = map;
            o.dns_resolver = std::make_shared<taln_dns::DnsResolver>(taln_dns::Builder{}.build(ex));
            o.relay_tls_config = pki.client_config();
            o.port_mapping = false;
            o.captive_portal_check = false;
            auto bound = co_await socket::EndpointInner::bind(std::move(o));
            CO_ASSERT_TRUE(bound);
            auto inner = *bound;
            const auto started = std::chrono::steady_clock::now();
            while (inner->socket()->net_report_metrics->reports.load() == 0 &&
                   std::chrono::steady_clock::now() - started < 10s) {
                co_await support::async::sleep(support::async::Clock{}, 10ms);
            }
            EXPECT_GE(inner->socket()->net_report_metrics->reports.load(), 1u);
            co_await inner->close();
        }());
        bool probed = false;
        for (const auto& e : cap.events()) probed = probed || e.in_span("QADv4") || e.in_span("QADv6");
        EXPECT_EQ(probed, with_ip);
    }
}

}  // namespace
}  // namespace taln::endpoint::test

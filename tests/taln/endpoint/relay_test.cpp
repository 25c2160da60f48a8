// Endpoints whose relay map names the relay fixture on loopback: the home relay comes up and shows in
// the address, and two endpoints that know only each other's relay reach each other through it.
#include "fixture.hpp"

#include "support/async/time.hpp"
#include "taln/socket/socket.hpp"
#include "tests/fixtures/relay_server/relay_server.hpp"


namespace taln::endpoint::test {
namespace {

using namespace std::chrono_literals;

// Waits (10 s at most) until the endpoint's address carries a relay URL; the URLs it carries.
net::awaitable<std::vector<taln_base::RelayUrl>> relay_urls_of(const Endpoint& ep) {
    auto watch = ep.watch_addr();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (watch.get().relay_urls().empty() && std::chrono::steady_clock::now() < end) {
        auto r = co_await support::async::timeout(support::async::Clock{}, 200ms, watch.changed());
        (void)r;
    }
    co_return watch.get().relay_urls();
}

TEST(RelayPath, TheNamedRelayBecomesHomeAndEntersTheAddress) {
    Harness h;
    fixtures::RelayServer relay(h.executor());
    RelayEnv env(relay.http_url());
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto urls = co_await relay_urls_of(ep);
        EXPECT_EQ(urls.size(), 1u);
        if (!urls.empty()) {
            EXPECT_EQ(urls[0].as_str(), relay.http_url());
            auto status = ep.socket()->home_relay_status().get();
            EXPECT_TRUE(status);
            if (status) {
                EXPECT_EQ(status->state.kind(), relay_transport::RelayState::Kind::Connected);
                EXPECT_EQ(status->url, urls[0]);
            }
        }
        EXPECT_GE(relay.stats().upgrades.load(), 1);
        co_await ep.close();
    }());
}

TEST(RelayPath, ConnectByIdWithOnlyTheRelayKnownEchoesOneMebibyte) {
    Harness h;
    fixtures::RelayServer relay(h.executor());
    RelayEnv env(relay.http_url());
    h.run(
        [&]() -> net::awaitable<void> {
            auto server = co_await bind_local(2, alpns("echo/1"));
            auto client = co_await bind_local(1);
            auto server_relays = co_await relay_urls_of(server);
            EXPECT_FALSE(server_relays.empty());
            EXPECT_FALSE((co_await relay_urls_of(client)).empty());
            if (!server_relays.empty()) {
                EndpointAddr target(server.id());
                target.insert(taln_base::TransportAddr(server_relays[0]));
                auto ex = co_await net::this_coro::executor;
                auto accepted = support::async::spawn(ex, accept_and_echo(server));
                auto connecting = co_await client.connect(target, "echo/1");
                EXPECT_TRUE(connecting) << connecting.error().chain_string();
                if (connecting) {
                    auto conn = co_await connecting->wait();
                    EXPECT_TRUE(conn) << conn.error().chain_string();
                    if (conn) co_await expect_mebibyte_echoed(*conn, 7);
                }
                (void)co_await support::async::timeout(support::async::Clock{}, 5s, accepted.join());
                EXPECT_GT(relay.stats().datagrams.load(), 0);
            }
            co_await client.close();
            co_await server.close();
        }(),
        60s);
}

}  // namespace
}  // namespace taln::endpoint::test

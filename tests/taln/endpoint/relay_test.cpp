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
        // The 200 ms limit wakes the loop even when the address never changes, so the 10 s
        // deadline is looked at again. The result is dropped because the loop condition reads the
        // watch afresh.
        auto r = co_await support::async::timeout(support::async::Clock{}, 200ms, watch.changed());
        (void)r;
    }
    // Running out of time is not an error here: the list is then empty, so callers check that
    // before taking element 0.
    co_return watch.get().relay_urls();
}

// The order of the locals matters: the relay must be up before its URL is known, and the variable
// must be set before bind_local reads it. Destruction runs backwards, so the relay goes before the
// harness whose executor it was given.
TEST(RelayPath, TheNamedRelayBecomesHomeAndEntersTheAddress) {
    Harness h;
    fixtures::RelayServer relay(h.executor());
    RelayEnv env(relay.http_url());
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        auto urls = co_await relay_urls_of(ep);
        EXPECT_EQ(urls.size(), 1u);
        // A failing ASSERT_* uses a plain return, which a coroutine does not allow, so
        // expectations are followed by an if wherever the value is used afterwards.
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

// The payload crosses twice, once each way, and the relay's own datagram counter is the evidence
// that it carried traffic.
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
            // The client's home relay is awaited too, so that neither side is still coming up when
            // the dial starts.
            EXPECT_FALSE((co_await relay_urls_of(client)).empty());
            if (!server_relays.empty()) {
                EndpointAddr target(server.id());
                // Unlike addr_of, this leaves out the bound IP address, so the relay URL is the
                // one path the target names.
                target.insert(taln_base::TransportAddr(server_relays[0]));
                auto ex = co_await net::this_coro::executor;
                // The server side has to run beside the dial: the client's wait needs a server
                // that accepts, and accepting first in this coroutine would wait for a client that
                // has not dialled yet.
                auto accepted = support::async::spawn(ex, accept_and_echo(server));
                auto connecting = co_await client.connect(target, "echo/1");
                EXPECT_TRUE(connecting) << connecting.error().chain_string();
                if (connecting) {
                    auto conn = co_await connecting->wait();
                    EXPECT_TRUE(conn) << conn.error().chain_string();
                    if (conn) co_await expect_mebibyte_echoed(*conn, 7);
                }
                (void)co_await support::async::timeout(support::async::Clock{}, 5s, accepted.join());
                // A count above zero shows that some datagrams took the relay, not that all of
                // them did.
                EXPECT_GT(relay.stats().datagrams.load(), 0);
            }
            co_await client.close();
            co_await server.close();
        }(),
        60s);
}

// A Minimal endpoint on 127.0.0.1 whose relay connections offer versions from `min_version` up.
net::awaitable<support::Expected<Endpoint, support::Error>> bind_with_min_version(std::uint8_t min_version) {
    auto ex = co_await net::this_coro::executor;
    // A bind error is handed back to the caller, where bind_local would throw, because one test
    // expects the bind to fail.
    co_return co_await with_env_relays(Builder::empty()
                                           .preset(Minimal{})
                                           .secret_key(key(1))
                                           .port_mapping(false)
                                           .relay_min_version(min_version)
                                           .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0")))
        .bind(ex);
}

// Waits (10 s at most) for the home relay to be connected, or disconnected with a failure.
net::awaitable<relay_transport::HomeRelayWatch::Value> settled_home_relay(const Endpoint& ep) {
    auto watch = ep.socket()->home_relay_status().subscribe();
    const auto end = std::chrono::steady_clock::now() + 10s;
    // An empty value, or Disconnected without a recorded failure, keeps the loop waiting: the
    // refusal case needs the failure itself to inspect.
    auto settled = [](const relay_transport::HomeRelayWatch::Value& v) {
        return v && (v->state.kind() == relay_transport::RelayState::Kind::Connected ||
                     (v->state.kind() == relay_transport::RelayState::Kind::Disconnected && v->state.last_failure()));
    };
    while (!settled(watch.get()) && std::chrono::steady_clock::now() < end) {
        auto r = co_await support::async::timeout(support::async::Clock{}, 200ms, watch.changed());
        (void)r;
    }
    // After the deadline this may still be an unsettled or empty value, so the caller checks both
    // presence and state.
    co_return watch.get();
}

// The two version fields count differently: relay_speaks and connected_as start at 1, min_version
// at 0, so a min_version of 2 means V3.
struct MinVersionCase {
    std::string what;
    std::vector<int> relay_speaks;
    std::uint8_t min_version;
    int connected_as;  // the version the relay sees; 0: no common version
};

// Both references must outlive the coroutine; they do because the caller's loop keeps them alive
// across the run call.
net::awaitable<void> run_min_version_case(const MinVersionCase& c, fixtures::RelayServer& relay) {
    auto ep = co_await bind_with_min_version(c.min_version);
    EXPECT_TRUE(ep) << ep.error().chain_string();
    if (!ep) co_return;
    auto status = co_await settled_home_relay(*ep);
    EXPECT_TRUE(status);
    if (status && c.connected_as != 0) {
        EXPECT_EQ(status->state.kind(), relay_transport::RelayState::Kind::Connected) << status->debug_string();
        // The relay looks the client up by its public key, so this key must stay the one
        // bind_with_min_version uses.
        EXPECT_EQ(relay.version_of(key(1).public_key().to_string()), c.connected_as);
    }
    if (status && c.connected_as == 0) {
        EXPECT_EQ(status->state.kind(), relay_transport::RelayState::Kind::Disconnected) << status->debug_string();
        const auto& failure = status->state.last_failure();
        EXPECT_TRUE(failure);
        if (failure) {
            EXPECT_EQ(failure->kind.kind, relay_transport::RelayFailureKind::Kind::NoCommonProtocolVersion);
            // The error names the versions offered: those from the minimum up.
            EXPECT_NE(failure->error.chain_string().find(
                          "Relay server supports none of the offered protocol versions: taln-relay-v3"),
                      std::string::npos)
                << failure->error.chain_string();
            // This search must find nothing: with a minimum of 2 the offer starts at V3, and a
            // mention of v2 would mean the minimum had not shortened it.
            EXPECT_EQ(failure->error.chain_string().find("taln-relay-v2"), std::string::npos);
        }
        EXPECT_EQ(relay.stats().upgrades.load(), 0);
    }
    co_await ep->close();
}

TEST(RelayPath, TheMinimumRelayVersionReachesTheRelayClient) {
    // In the first row minimum 0 leaves V1 in the offer, so a relay speaking {1} settles on 1. In
    // the last row the offer is V3 alone, which shares nothing with {1, 2}, hence 0.
    const std::vector<MinVersionCase> cases = {
        {"every version offered: an old relay is spoken to in its version", {1}, 0, 1},
        {"minimum V3 against a relay speaking V3", {3}, 2, 3},
        {"minimum V3 against a relay speaking V1 and V2", {1, 2}, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Harness, relay and variable are rebuilt for each case, so the upgrade counter starts
        // afresh; the last case expects it to be 0.
        Harness h;
        fixtures::RelayServerConfig config;
        config.versions = c.relay_speaks;
        fixtures::RelayServer relay(h.executor(), config);
        RelayEnv env(relay.http_url());
        h.run(run_min_version_case(c, relay), 30s);
    }
}

TEST(RelayPath, AMinimumVersionPastTheNewestIsRefusedAtBind) {
    EXPECT_EQ(Builder::empty().relay_min_version_value(), 0);
    // Bind fails before any relay is dialled, so the relay named needs no server.
    RelayEnv env("http://127.0.0.1:9/");
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        // The newest version is number 2, so 3 is the lowest value that must be refused.
        auto ep = co_await bind_with_min_version(3);
        EXPECT_FALSE(ep);
        if (!ep) {
            // The variant is checked on the outer error, while the text with the numbers is
            // searched for in the whole chain.
            EXPECT_TRUE(ep.error().is(BindError::InvalidTransportConfig)) << ep.error().chain_string();
            EXPECT_NE(ep.error().chain_string().find("relay_min_version 3 is above the newest relay protocol version (2)"),
                      std::string::npos)
                << ep.error().chain_string();
        }
    }());
}

}  // namespace
}  // namespace taln::endpoint::test

// The discovery switch over real multicast DNS, in a network namespace of the test's own whose
// loopback interface carries multicast: announcements are taken in as "mdns" peers only while the
// switch is on, and a peer taken in stays listed after it is switched off.
#include "loopback.hpp"

#include "taln_mdns/address_lookup.hpp"
#include "tests/taln_mdns/fake_endpoint.hpp"

namespace tolvane::engine::test {
namespace {

std::shared_ptr<taln_mdns::MdnsAddressLookup> mdns_for(net::any_io_executor ex, std::uint8_t n) {
    taln_mdns::MdnsAddressLookupBuilder builder;
    builder.interval = 100ms;
    auto built = builder.build(taln_mdns::test::FakeEndpoint(ex, support::async::Clock::system(), node_key(n)));
    if (!built) throw std::runtime_error("mdns: " + built.error().chain_string());
    return std::shared_ptr<taln_mdns::MdnsAddressLookup>(std::move(*built));
}

// An endpoint of the namespace that only announces itself.
std::shared_ptr<taln_mdns::MdnsAddressLookup> announcer(net::any_io_executor ex, std::uint8_t n, std::uint16_t port) {
    auto lookup = mdns_for(std::move(ex), n);
    lookup->publish(taln_dns::EndpointData({taln_base::TransportAddr(taln_base::SocketAddr::v4({127, 0, 0, 1}, port))}));
    return lookup;
}

net::awaitable<bool> listed(Engine& engine, const taln_base::PublicKey& peer) {
    for (const auto& p : co_await engine.list_peers()) {
        if (p.endpoint_id == peer.to_string() && p.source == "mdns") co_return true;
    }
    co_return false;
}

net::awaitable<bool> eventually_listed(Engine& engine, const taln_base::PublicKey& peer, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (co_await listed(engine, peer)) co_return true;
        co_await support::async::sleep({}, 100ms);
    }
    co_return false;
}

net::awaitable<void> switch_over_mdns() {
    auto ex = co_await net::this_coro::executor;
    auto node = co_await make_node(30, EngineOptions{});
    node.engine->spawn_background(mdns_for(ex, 30));
    const auto a = node_key(31).public_key();
    const auto c = node_key(32).public_key();
    const auto d = node_key(33).public_key();

    // Off (as created): D's announcements are dropped. The service reports a peer when it appears or
    // changes, so each phase brings a peer of its own.
    auto d_lookup = announcer(ex, 33, 4003);
    EXPECT_FALSE(co_await eventually_listed(*node.engine, d, 2s));

    // On: A comes in with the address it announces.
    co_await node.engine->discovery_task();
    auto a_lookup = announcer(ex, 31, 4001);
    EXPECT_TRUE(co_await eventually_listed(*node.engine, a, 10s));
    auto stored = co_await node.engine->stored_addr(a);
    EXPECT_TRUE(stored.addrs().count(taln_base::TransportAddr(taln_base::SocketAddr::v4({127, 0, 0, 1}, 4001))));

    // Off again: C's announcements are not taken in, and A stays listed.
    node.engine->stop_discovery();
    auto c_lookup = announcer(ex, 32, 4002);
    EXPECT_FALSE(co_await eventually_listed(*node.engine, c, 2s));
    EXPECT_TRUE(co_await listed(*node.engine, a));
    a_lookup.reset();
    c_lookup.reset();
    d_lookup.reset();
    co_await close_node(node);
}

TEST(EngineDiscovery, TheSwitchDecidesWhetherAnnouncedPeersAreTakenIn) {
    if (auto why = netns_unavailable()) {
        SKIP_OR_FAIL_ON_CI(*why);
    }
    // Only `lo`, multicast-capable and with the multicast route on it.
    TestNetns netns("tlv-engine", {"ip link set lo multicast on", "ip route add 224.0.0.0/4 dev lo"});
    ASSERT_TRUE(netns.ok()) << "could not set up the test network namespace";
    std::atomic<bool> entered{false};
    Loop loop([&] { entered = netns.enter(); });
    loop.run([]() -> net::awaitable<void> { co_return; }());
    ASSERT_TRUE(entered.load());
    loop.run(switch_over_mdns(), 60s);
}

}  // namespace
}  // namespace tolvane::engine::test

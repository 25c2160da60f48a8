// The relay-only strike sweep end to end: two engines whose only way to each other is the relay fixture
// (the test's network namespace drops every UDP datagram it receives, so no direct path can open). A
// connection dialled with NAT traversal that stays relay-only is watched, struck and closed by the sweep;
// the dial after that goes without NAT traversal, and the sweep leaves it alone while the pause runs.
#include "loopback.hpp"

#include "support/log/log.hpp"
#include "tests/fixtures/relay_server/relay_server.hpp"

namespace tolvane::engine::test {
namespace {

net::awaitable<bool> home_relay_within(const taln::endpoint::Endpoint& endpoint, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (!endpoint.addr().relay_urls().empty()) co_return true;
        co_await support::async::sleep({}, 50ms);
    }
    co_return false;
}

net::awaitable<std::optional<PooledView>> pooled_entry(Engine& engine, std::string key) {
    auto views = co_await engine.pool_snapshot();
    for (auto& view : views) {
        if (view.key == key) co_return std::optional<PooledView>(std::move(view));
    }
    co_return std::nullopt;
}

bool relay_paths_only(const support::json::Value& paths) {
    if (!paths.is_array() || paths.empty()) return false;
    for (const auto& path : paths) {
        if (!path["relay"].get<bool>()) return false;
    }
    return true;
}

net::awaitable<void> strike_relay_only(TestWall wall) {
    auto ex = co_await net::this_coro::executor;
    fixtures::RelayServer relay(ex, fixtures::RelayServerConfig{});
    auto url = taln_base::RelayUrl::from_str(relay.http_url());
    EXPECT_TRUE(url);
    if (!url) co_return;
    auto a = co_await make_node(40, options_at(wall), true, *url);
    auto b = co_await make_node(41, options_at(wall), true, *url);
    EXPECT_TRUE(co_await home_relay_within(a.endpoint, 20s));
    EXPECT_TRUE(co_await home_relay_within(b.endpoint, 20s));
    const std::string key = b.id().to_string();

    // A knows B by its relay alone; the exchange then gives A B's local address too, which stays dark.
    taln_base::EndpointAddr b_addr(b.id());
    b_addr.insert(taln_base::TransportAddr(*url));
    (void)co_await a.store.remember_addr(key, b_addr);
    auto events = a.engine->subscribe_events();
    auto conn = co_await a.engine->connection(b.id());
    EXPECT_TRUE(conn) << conn.error().chain_string();
    if (!conn) co_return;
    auto entry = co_await pooled_entry(*a.engine, key);
    EXPECT_TRUE(entry && entry->nat_traversal);
    EXPECT_TRUE(entry && relay_paths_only(entry->paths)) << (entry ? entry->paths.dump() : "not pooled");
    if (!entry || !entry->nat_traversal) co_return;

    // The first pass only starts watching; 15 s on it is too early; 30 s on, and 30 s unused, B is struck.
    const std::uint64_t first_pass = wall.ms->load();
    co_await a.engine->sweep_once();
    auto gates = co_await a.engine->gates_snapshot();
    EXPECT_EQ(gates[key].relay_only_since_ms, first_pass);
    wall.advance(15'000);
    co_await a.engine->sweep_once();
    EXPECT_EQ(co_await a.engine->pool_size(), 1u);
    EXPECT_FALSE(conn->inner().close_reason().has_value());
    wall.advance(15'000);
    co_await a.engine->sweep_once();

    EXPECT_EQ(co_await a.engine->pool_size(), 0u);
    auto why = conn->inner().close_reason();
    EXPECT_TRUE(why && why->reason == kCloseNoDirectPath);
    if (!why) co_return;
    auto got = co_await events.recv();
    EXPECT_TRUE(got.is_value());
    if (got.is_value()) {
        EXPECT_EQ(support::json::to_compact_string(got.value()),
                  fmt::format(R"({{"endpointId":"{}","reason":"relay-only","type":"peer_disconnected"}})", key));
    }
    gates = co_await a.engine->gates_snapshot();
    EXPECT_EQ(gates[key].strikes, 1u);
    EXPECT_EQ(gates[key].paused_until_ms, wall.ms->load() + 600'000);
    EXPECT_EQ(gates[key].relay_only_since_ms, 0u);

    // While paused, the next dial goes without NAT traversal, and the sweep does not watch it.
    auto again = co_await a.engine->connection(b.id());
    EXPECT_TRUE(again) << again.error().chain_string();
    entry = co_await pooled_entry(*a.engine, key);
    EXPECT_TRUE(entry && !entry->nat_traversal);
    wall.advance(60'000);
    co_await a.engine->sweep_once();
    wall.advance(40'000);
    co_await a.engine->sweep_once();
    EXPECT_EQ(co_await a.engine->pool_size(), 1u);
    gates = co_await a.engine->gates_snapshot();
    EXPECT_EQ(gates[key].strikes, 1u);
    EXPECT_EQ(gates[key].relay_only_since_ms, 0u);

    co_await close_node(a);
    co_await close_node(b);
}

TEST(EngineSweep, StrikesAndClosesAConnectionThatStaysRelayOnly) {
    if (auto why = netns_unavailable()) {
        SKIP_OR_FAIL_ON_CI(*why);
    }
    // Every UDP datagram is dropped on arrival: the relay (over TCP) is the only way between the nodes.
    TestNetns netns("tlv-strike", {"nft add table inet strike",
                                   "nft add chain inet strike in '{ type filter hook input priority 0; }'",
                                   "nft add rule inet strike in meta l4proto udp drop"});
    ASSERT_TRUE(netns.ok()) << "could not set up the test network namespace (ip, nft)";
    std::atomic<bool> entered{false};
    support::log::Capture cap("tolvane_daemon::diag=info");
    Loop loop([&] { entered = netns.enter(); });
    loop.run([]() -> net::awaitable<void> { co_return; }());
    ASSERT_TRUE(entered.load());
    loop.run(strike_relay_only(TestWall{}), 120s);
    if (HasFailure()) {
        for (const auto& e : cap.events()) {
            std::string fields;
            for (const auto& f : e.fields) fields += " " + f.key + "=" + f.value;
            ADD_FAILURE() << e.message << fields;
        }
    }
    auto line = cap.find("peer stayed relay-only; NAT traversal paused");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->field("strikes"), "1");
    EXPECT_EQ(line->field("pause_secs"), "600");
}

}  // namespace
}  // namespace tolvane::engine::test

// The peer registry over a real peer store, the discovery switch's events, and what an exchange record
// leaves behind.
#include "loopback.hpp"

#include "support/codec/codec.hpp"

#include <algorithm>
#include <cctype>

namespace tolvane::engine::test {
namespace {

std::vector<support::json::Value> drain(control::EventReceiver& rx) {
    std::vector<support::json::Value> out;
    while (auto got = rx.try_recv()) {
        if (got->is_value()) out.push_back(got->value());
    }
    return out;
}

std::vector<std::string> compact(const std::vector<support::json::Value>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(support::json::to_compact_string(v));
    return out;
}

net::awaitable<void> registry(TestWall wall) {
    auto node = co_await make_node(20, options_at(wall));
    auto& engine = *node.engine;
    auto events = engine.subscribe_events();
    const auto p1 = node_key(21).public_key();
    const auto p2 = node_key(22).public_key();
    const std::string k1 = p1.to_string();
    const std::string k2 = p2.to_string();

    // A new peer is announced once; a second sighting only refreshes it; this endpoint is never stored.
    co_await engine.upsert_peer(p1, "mdns", std::nullopt);
    co_await engine.upsert_peer(p1, "mdns", std::nullopt);
    co_await engine.upsert_peer(node.id(), "mdns", std::nullopt);
    auto found = compact(drain(events));
    EXPECT_EQ(found.size(), 1u);
    if (!found.empty()) {
        EXPECT_EQ(found[0], fmt::format(R"({{"peer":{{"endpointId":"{}","firstSeen":{},"lastActive":0,"lastSeen":{},)"
                                        R"("online":true,"source":"mdns"}},"type":"peer_found"}})",
                                        k1, wall.ms->load(), wall.ms->load()));
    }
    auto own_row = co_await node.store.get(node.id().to_string());
    EXPECT_TRUE(own_row && !*own_row);

    // Pinning a known peer keeps its first sighting and announces nothing.
    const std::uint64_t first_seen = wall.ms->load();
    wall.advance(1000);
    EXPECT_TRUE(co_await engine.add_manual_peer(p1));
    EXPECT_FALSE(co_await engine.add_manual_peer(node.id()));
    EXPECT_TRUE(drain(events).empty());
    auto row = co_await node.store.get(k1);
    EXPECT_TRUE(row && *row && (*row)->source == "manual" && (*row)->first_seen == first_seen);

    // A store row for this endpoint itself is never listed; a quiet "proxy" peer is offline and last.
    (void)co_await node.store.upsert(node.id().to_string(), "proxy", std::nullopt, wall.ms->load());
    (void)co_await node.store.upsert(k2, "proxy", std::nullopt, wall.ms->load());
    (void)co_await node.store.set_online(k2, false);
    auto listed = co_await engine.list_peers();
    EXPECT_EQ(listed.size(), 2u);
    if (listed.size() == 2) {
        EXPECT_EQ(listed[0].endpoint_id, k1);
        EXPECT_TRUE(listed[0].online);
        EXPECT_EQ(listed[1].endpoint_id, k2);
        EXPECT_FALSE(listed[1].online);
    }

    // Only a pinned peer is removed.
    EXPECT_FALSE(co_await engine.remove_manual_peer(p2));
    EXPECT_TRUE(co_await engine.remove_manual_peer(p1));
    EXPECT_FALSE(co_await engine.remove_manual_peer(p1));
    EXPECT_EQ(compact(drain(events)),
              std::vector<std::string>{fmt::format(R"({{"endpointId":"{}","type":"peer_removed"}})", k1)});

    // Labels: a full key text needs no store; prefixes must name one stored peer.
    const auto unknown = node_key(23).public_key();
    std::string upper_k2 = k2;
    std::transform(upper_k2.begin(), upper_k2.end(), upper_k2.begin(), [](unsigned char c) { return std::toupper(c); });
    std::string upper_unknown = unknown.to_string();
    std::transform(upper_unknown.begin(), upper_unknown.end(), upper_unknown.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    (void)co_await node.store.upsert(k1, "mdns", std::nullopt, wall.ms->load());
    const std::string shared_prefix =
        k1.substr(0, static_cast<std::size_t>(std::mismatch(k1.begin(), k1.end(), k2.begin()).first - k1.begin()));
    struct Case {
        std::string label;
        std::optional<taln_base::PublicKey> expected;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt},
        {unknown.to_string(), unknown},
        {support::codec::base32_encode(unknown.as_bytes()), unknown},
        {upper_unknown, std::nullopt},
        {upper_k2, p2},
        {k2.substr(0, 12), p2},
        {shared_prefix, std::nullopt},
        {"zz", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = co_await engine.resolve_label(c.label);
        EXPECT_EQ(got, c.expected) << "label '" << c.label << "'";
    }
    // A label that resolved a moment ago names nothing once its peer is gone.
    (void)co_await node.store.remove(k2);
    EXPECT_FALSE(co_await engine.resolve_label(k2.substr(0, 12)));
    EXPECT_FALSE(co_await engine.resolve_label(upper_k2));

    // With the store gone every operation answers neutrally.
    (void)co_await node.store.shutdown();
    EXPECT_TRUE((co_await engine.list_peers()).empty());
    EXPECT_FALSE(co_await engine.resolve_label(k2.substr(0, 12)));
    EXPECT_TRUE(co_await engine.add_manual_peer(p2));
    EXPECT_FALSE(co_await engine.remove_manual_peer(p2));
    node.acceptor.abort();
    co_await node.endpoint.close();
}

TEST(EngineRegistry, PeersEnterArePinnedListedResolvedAndRemoved) {
    support::log::Capture cap("tolvane_daemon::engine=warn");
    Loop loop;
    loop.run(registry(TestWall{}));
    EXPECT_TRUE(cap.find("list peers: database worker stopped"));
}

net::awaitable<void> switch_and_records(TestWall wall) {
    auto node = co_await make_node(24, options_at(wall));
    auto& engine = *node.engine;
    engine.stop_discovery();  // nobody listens yet: lost
    auto one = engine.subscribe_events();
    auto two = engine.subscribe_events();
    co_await engine.discovery_task();
    EXPECT_TRUE(engine.discovery());
    engine.stop_discovery();
    engine.stop_discovery();
    EXPECT_FALSE(engine.discovery());
    const std::vector<std::string> expected = {R"({"discovery":true,"type":"discovery_state"})",
                                               R"({"discovery":false,"type":"discovery_state"})",
                                               R"({"discovery":false,"type":"discovery_state"})"};
    EXPECT_EQ(compact(drain(one)), expected);
    EXPECT_EQ(compact(drain(two)), expected);

    // This endpoint's own record leaves nothing behind.
    shared::ExchangeInfo own;
    own.relay = {"https://r.example"};
    co_await engine.record_peer_exchange(node.id(), own);
    EXPECT_EQ(co_await engine.policy_count(), 0u);

    // A peer with public addresses only: a policy, nothing stored.
    const auto peer = node_key(25).public_key();
    shared::ExchangeInfo only_public;
    only_public.endpoint_id = peer.to_string();
    only_public.public_addrs = {*taln_base::SocketAddr::parse("203.0.113.5:1")};
    co_await engine.record_peer_exchange(peer, only_public);
    auto policy = co_await engine.policy_of(peer.to_string());
    EXPECT_TRUE(policy && policy->expires_ms == policy->created_ms + 600'000 && policy->created_ms == wall.ms->load());
    EXPECT_TRUE((co_await engine.stored_addr(peer)).addrs().empty());

    // Relays gain their "/", mapped local addresses are stored as IPv4, bad relay texts are skipped.
    shared::ExchangeInfo reachable = only_public;
    reachable.relay = {"https://r.example", "not a url"};
    reachable.lan = {*taln_base::SocketAddr::parse("[::ffff:192.168.1.9]:7")};
    co_await engine.record_peer_exchange(peer, reachable);
    auto stored = co_await engine.stored_addr(peer);
    std::vector<std::string> texts;
    for (const auto& a : stored.addrs()) texts.push_back(a.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"relay:https://r.example/", "ip:192.168.1.9:7"}));
    co_await close_node(node);
}

TEST(EngineDiscovery, TheSwitchAnnouncesEveryChangeAndRecordsKeepTheirRules) {
    Loop loop;
    loop.run(switch_and_records(TestWall{}));
}

}  // namespace
}  // namespace tolvane::engine::test

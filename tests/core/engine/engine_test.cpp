// Two engines on loopback: dialling by endpoint id with the address exchange and the cached policy,
// one dial for concurrent callers, the backoff schedule, the sweep's idle rule, and peer requests.
#include "loopback.hpp"

#include "support/log/log.hpp"

namespace tolvane::engine::test {
namespace {

std::string key_of(const Node& n) { return n.id().to_string(); }

net::awaitable<void> dial_exchange_and_reuse(TestWall wall) {
    auto a = co_await make_node(1, options_at(wall));
    auto b = co_await make_node(2, options_at(wall));
    // A knows where B is; the engine finds the rest by the exchange.
    (void)co_await a.store.remember_addr(key_of(b), b.direct_addr());

    auto first = co_await a.engine->connection(b.id());
    EXPECT_TRUE(first) << first.error().chain_string();
    if (!first) co_return;
    EXPECT_EQ(b.served->exchanges.load(), 1);
    EXPECT_EQ(first->remote_id(), b.id());

    // Both sides keep each other's record as a policy for ten minutes.
    auto a_policy = co_await a.engine->policy_of(key_of(b));
    EXPECT_TRUE(a_policy);
    if (a_policy) {
        EXPECT_EQ(a_policy->peer_info.endpoint_id, key_of(b));
        EXPECT_EQ(a_policy->expires_ms, a_policy->created_ms + 600'000);
    }
    auto b_policy = co_await b.engine->policy_of(key_of(a));
    EXPECT_TRUE(b_policy);
    // The answering side remembered where A can be reached.
    auto a_seen_by_b = co_await b.engine->stored_addr(a.id());
    EXPECT_FALSE(a_seen_by_b.addrs().empty());

    // A pool hit hands out the same connection without dialling.
    auto again = co_await a.engine->connection(b.id());
    EXPECT_TRUE(again && again->inner() == first->inner());
    EXPECT_EQ(co_await a.engine->pool_size(), 1u);

    // A stale connection is closed; the next call dials from the cached policy, with no new exchange.
    co_await a.engine->mark_stale(key_of(b));
    EXPECT_TRUE(first->inner().close_reason().has_value());
    auto cached = co_await a.engine->connection(b.id());
    EXPECT_TRUE(cached) << cached.error().chain_string();
    if (cached) {
        EXPECT_FALSE(cached->inner() == first->inner());
    }
    EXPECT_EQ(b.served->exchanges.load(), 1);

    // An expired policy is not used: the engine bootstraps and exchanges again.
    co_await a.engine->mark_stale(key_of(b));
    wall.advance(600'000);
    auto fresh = co_await a.engine->connection(b.id());
    EXPECT_TRUE(fresh);
    EXPECT_EQ(b.served->exchanges.load(), 2);

    co_await close_node(a);
    co_await close_node(b);
}

TEST(EngineDial, ReachesAPeerByIdExchangesAddressesAndDialsFromTheCachedPolicy) {
    support::log::Capture cap("tolvane_daemon=info");
    Loop loop;
    loop.run(dial_exchange_and_reuse(TestWall{}));
    EXPECT_TRUE(cap.find("dialing peer with exchanged addresses"));
    EXPECT_TRUE(cap.find("dialing peer with cached policy"));
}

net::awaitable<void> concurrent_callers(TestWall wall) {
    auto a = co_await make_node(3, options_at(wall));
    auto b = co_await make_node(4, options_at(wall));
    (void)co_await a.store.remember_addr(key_of(b), b.direct_addr());
    auto ex = co_await net::this_coro::executor;
    auto one = support::async::spawn(ex, a.engine->connection(b.id()));
    auto two = support::async::spawn(ex, a.engine->connection(b.id()));
    auto r1 = co_await one.join();
    auto r2 = co_await two.join();
    EXPECT_TRUE(r1.is_completed() && r2.is_completed());
    if (r1.is_completed() && r2.is_completed()) {
        auto& c1 = r1.value();
        auto& c2 = r2.value();
        EXPECT_TRUE(c1 && c2);
        if (c1 && c2) {
            EXPECT_TRUE(c1->inner() == c2->inner());
        }
    }
    EXPECT_EQ(b.served->exchanges.load(), 1);

    // Two callers for a peer that cannot be reached: one bootstrap; the other is told to wait 30 s.
    const auto nobody = node_key(99).public_key();
    auto f1 = support::async::spawn(ex, a.engine->connection(nobody));
    auto f2 = support::async::spawn(ex, a.engine->connection(nobody));
    auto e1 = co_await f1.join();
    auto e2 = co_await f2.join();
    EXPECT_TRUE(e1.is_completed() && e2.is_completed());
    if (e1.is_completed() && e2.is_completed()) {
        EXPECT_FALSE(e1.value());
        EXPECT_FALSE(e2.value());
        if (!e2.value()) {
            EXPECT_EQ(e2.value().error().to_string(), "peer dial backing off for 30s");
        }
    }
    auto backoff = co_await a.engine->backoff_of(nobody.to_string());
    EXPECT_TRUE(backoff && backoff->failures == 1u);
    co_await close_node(a);
    co_await close_node(b);
}

TEST(EnginePool, ConcurrentCallersShareOneDial) {
    Loop loop;
    loop.run(concurrent_callers(TestWall{}));
}

net::awaitable<void> backoff_schedule(TestWall wall) {
    auto a = co_await make_node(5, options_at(wall));
    auto b = co_await make_node(6, options_at(wall));
    const std::string key = key_of(b);
    // B cannot be reached until A learns its address.
    const std::uint64_t waits[] = {30, 60, 120, 240, 480, 600, 600};
    for (std::size_t i = 0; i < std::size(waits); ++i) {
        auto failed = co_await a.engine->connection(b.id());
        EXPECT_FALSE(failed);
        if (failed) co_return;
        EXPECT_NE(failed.error().to_string().find("connect"), std::string::npos) << failed.error().chain_string();
        auto refused = co_await a.engine->connection(b.id());
        EXPECT_FALSE(refused);
        if (!refused) {
            EXPECT_EQ(refused.error().to_string(), fmt::format("peer dial backing off for {}s", waits[i]));
        }
        auto backoff = co_await a.engine->backoff_of(key);
        EXPECT_TRUE(backoff && backoff->failures == i + 1);
        if (!backoff) co_return;
        EXPECT_EQ(backoff->retry_at_ms - wall.ms->load(), waits[i] * 1000);
        // One millisecond short of the wait rounds up to a whole second.
        wall.advance(waits[i] * 1000 - 1);
        auto almost = co_await a.engine->connection(b.id());
        if (!almost) {
            EXPECT_EQ(almost.error().to_string(), "peer dial backing off for 1s");
        }
        wall.advance(1);
    }
    // Once reachable, the next dial at the retry time succeeds and clears the backoff.
    (void)co_await a.store.remember_addr(key, b.direct_addr());
    auto connected = co_await a.engine->connection(b.id());
    EXPECT_TRUE(connected) << connected.error().chain_string();
    EXPECT_FALSE(co_await a.engine->backoff_of(key));
    co_await close_node(a);
    co_await close_node(b);
}

TEST(EngineBackoff, AFailedPeerWaitsThirtySecondsDoublingToTenMinutes) {
    support::log::Capture cap("tolvane_daemon::diag=info");
    Loop loop;
    loop.run(backoff_schedule(TestWall{}));
    auto e = cap.find("peer dial failed; backing off");
    EXPECT_TRUE(e);
    if (e) {
        EXPECT_EQ(e->field("retry_in_secs"), "30");
    }
}

net::awaitable<void> sweep_idle(TestWall wall) {
    auto a = co_await make_node(7, options_at(wall));
    auto b = co_await make_node(8, options_at(wall));
    (void)co_await a.store.remember_addr(key_of(b), b.direct_addr());
    auto events = a.engine->subscribe_events();
    auto conn = co_await a.engine->connection(b.id());
    EXPECT_TRUE(conn);
    if (!conn) co_return;

    // An open stream holds the connection: a quiet pass does not retire it.
    auto stream = co_await a.engine->open_stream(b.id());
    EXPECT_TRUE(stream);
    wall.advance(120'001);
    co_await a.engine->sweep_once();
    EXPECT_EQ(co_await a.engine->pool_size(), 1u);
    stream = support::unexpected(support::Error("released"));

    co_await a.engine->sweep_once();
    EXPECT_EQ(co_await a.engine->pool_size(), 0u);
    auto why = conn->inner().close_reason();
    EXPECT_TRUE(why && why->reason == "idle");
    auto got = co_await events.recv();
    EXPECT_TRUE(got.is_value());
    if (got.is_value()) {
        EXPECT_EQ(support::json::to_compact_string(got.value()),
                  fmt::format(R"({{"endpointId":"{}","reason":"idle","type":"peer_disconnected"}})", key_of(b)));
    }
    // The store keeps the connection's last use.
    auto row = co_await a.store.get(key_of(b));
    EXPECT_TRUE(row && *row && (*row)->last_active == wall.ms->load() - 120'001);
    co_await close_node(a);
    co_await close_node(b);
}

TEST(EngineSweep, RetiresAQuietConnectionButNotOneInUse) {
    Loop loop;
    loop.run(sweep_idle(TestWall{}));
}

net::awaitable<void> large_bodies(TestWall wall) {
    auto a = co_await make_node(9, options_at(wall));
    auto b = co_await make_node(10, options_at(wall));
    (void)co_await a.store.remember_addr(key_of(b), b.direct_addr());
    constexpr std::uint64_t kDown = 64ull << 20;
    constexpr std::uint64_t kUp = 16ull << 20;
    auto path = fmt::format("/big?n={}", kDown);
    auto response = co_await a.engine->peer_http_request(b.id(), "POST", path, {}, kUp,
                                                          std::make_unique<PatternBody>(kUp));
    EXPECT_TRUE(response) << response.error().chain_string();
    if (!response) co_return;
    EXPECT_EQ(response->status, 200);
    std::uint64_t at = 0;
    bool exact = true;
    for (;;) {
        auto chunk = co_await response->body->next();
        EXPECT_TRUE(chunk);
        if (!chunk || !*chunk) break;
        for (char c : **chunk) exact = exact && c == pattern_byte(at++);
    }
    EXPECT_EQ(at, kDown);
    EXPECT_TRUE(exact);
    for (int i = 0; i < 100 && b.served->upload_bytes.load() != kUp; ++i) co_await support::async::sleep({}, 20ms);
    EXPECT_EQ(b.served->upload_bytes.load(), kUp);
    EXPECT_TRUE(b.served->upload_exact.load());

    auto missing = co_await a.engine->fetch_peer_manifest_bytes(b.id());
    EXPECT_FALSE(missing);
    if (!missing) {
        EXPECT_EQ(missing.error().to_string(), "the peer answered HTTP 404 for /manifest.json");
    }
    co_await close_node(a);
    co_await close_node(b);
}

TEST(EngineRequest, StreamsA64MiBResponseWhileTheRequestBodyUploads) {
    Loop loop;
    loop.run(large_bodies(TestWall{}), 180s);
}

}  // namespace
}  // namespace tolvane::engine::test

// What keeps pooled connections and their watchers in order, on engines over loopback: the sweep goes on
// after a failed pass, a WebSocket tunnel's keep-alive refreshes whatever entry is pooled under its
// peer's key, the path watcher logs changes only and ends with its connection, a pinned peer's removal
// closes its connection as stale, and the manifest fetch's size limit.
#include "loopback.hpp"

#include "core/gateway/gateway.hpp"
#include "support/log/log.hpp"

#include <boost/system/system_error.hpp>

namespace tolvane::engine::test {
namespace upkeep {
namespace {

// Waits in real time for a condition that the loop thread brings about.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10'000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A wall clock whose next reading can be made to fail, as a pass's work can.
struct FailingWall {
    std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<bool>> fail_next = std::make_shared<std::atomic<bool>>(false);
    store::WallClock clock() const {
        return [readings = readings, fail_next = fail_next]() -> std::uint64_t {
            readings->fetch_add(1);
            if (fail_next->exchange(false)) {
                throw boost::system::system_error(make_error_code(boost::system::errc::io_error), "wall clock");
            }
            return store::system_wall_ms();
        };
    }
};

TEST(EngineSweep, OnlyItsOwnCancellationEndsTheSweep) {
    support::log::Capture cap("tolvane_daemon::engine=error");
    Loop loop;
    support::async::VirtualClock vc;
    FailingWall wall;
    EngineOptions options;
    options.clock = vc.clock();
    options.wall_ms = wall.clock();
    auto node = loop.run(make_node(70, options));
    auto sweep = support::async::spawn(loop.executor(), Engine::sweep_unpunchable(node.engine));
    ASSERT_TRUE(eventually([&] { return vc.pending_timers() == 1; }));

    // A pass that fails with a system error costs that pass only.
    wall.fail_next->store(true);
    vc.jump(15s);
    ASSERT_TRUE(eventually([&] { return !wall.fail_next->load() && vc.pending_timers() == 1; }));
    EXPECT_TRUE(cap.find("sweep pass failed: wall clock"));
    const int before = wall.readings->load();
    vc.jump(15s);
    EXPECT_TRUE(eventually([&] { return wall.readings->load() > before; })) << "no pass after the failed one";
    EXPECT_FALSE(sweep.is_finished());

    sweep.abort();
    ASSERT_TRUE(eventually([&] { return sweep.is_finished(); }));
    auto ended = sweep.try_join();
    EXPECT_TRUE(ended && ended->is_aborted()) << (ended ? ended->to_string() : "no result");
    loop.run(close_node(node));
}

// The wall clock and the engine's clock of a test, moved by hand.
struct Times {
    support::async::VirtualClock vc;
    TestWall wall;
    EngineOptions options() const {
        EngineOptions o = options_at(wall);
        o.clock = vc.clock();
        return o;
    }
};

std::uint64_t last_active(Loop& loop, Engine& engine, const std::string& key) {
    for (const auto& entry : loop.run(engine.pool_snapshot())) {
        if (entry.key == key) return entry.last_active_ms;
    }
    return 0;
}

TEST(GatewayKeepAlive, RefreshesTheEntryPooledUnderTheKeyEveryThirtySeconds) {
    Loop loop;
    Times times;
    auto a = loop.run(make_node(71, times.options()));
    auto b = loop.run(make_node(72, times.options()));
    const std::string key = b.id().to_string();
    (void)loop.run(a.store.remember_addr(key, b.direct_addr()));
    ASSERT_TRUE(loop.run(a.engine->connection(b.id())));
    const std::uint64_t opened = last_active(loop, *a.engine, key);

    auto keepalive = support::async::spawn(loop.executor(), gateway::pool_keepalive(a.engine, key));
    ASSERT_TRUE(eventually([&] { return times.vc.pending_timers() == 1; }));
    times.wall.advance(1'000);
    times.vc.jump(29s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(last_active(loop, *a.engine, key), opened) << "nothing before 30 s";
    times.vc.jump(1s);
    EXPECT_TRUE(eventually([&] { return last_active(loop, *a.engine, key) == times.wall.ms->load(); }));

    // The pooled connection is replaced: the next refresh lands on the new entry.
    loop.run(a.engine->mark_stale(key));
    ASSERT_TRUE(loop.run(a.engine->connection(b.id())));
    times.wall.advance(1'000);
    ASSERT_NE(last_active(loop, *a.engine, key), times.wall.ms->load());
    times.vc.jump(30s);
    EXPECT_TRUE(eventually([&] { return last_active(loop, *a.engine, key) == times.wall.ms->load(); }))
        << "the replacing entry was not refreshed";

    // No entry: a refresh does nothing, and the keep-alive goes on.
    loop.run(a.engine->mark_stale(key));
    times.vc.jump(30s);
    ASSERT_TRUE(eventually([&] { return times.vc.pending_timers() == 1; }));
    EXPECT_EQ(loop.run(a.engine->pool_size()), 0u);
    ASSERT_TRUE(loop.run(a.engine->connection(b.id())));
    times.wall.advance(1'000);
    times.vc.jump(30s);
    EXPECT_TRUE(eventually([&] { return last_active(loop, *a.engine, key) == times.wall.ms->load(); }));

    // Once it is stopped, nothing is refreshed.
    keepalive.abort();
    ASSERT_TRUE(eventually([&] { return keepalive.is_finished(); }));
    const std::uint64_t kept = last_active(loop, *a.engine, key);
    times.wall.advance(1'000);
    times.vc.jump(30s);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(last_active(loop, *a.engine, key), kept);
    loop.run(close_node(a));
    loop.run(close_node(b));
}

std::vector<support::log::CapturedEvent> lines_for(const support::log::Capture& cap, const std::string& peer) {
    std::vector<support::log::CapturedEvent> out;
    for (auto& e : cap.events()) {
        if (e.message == "connection paths changed" && e.field("peer") == peer) out.push_back(std::move(e));
    }
    return out;
}

TEST(EnginePaths, TheWatcherLogsChangesOnlyAndEndsWithItsConnection) {
    support::log::Capture cap("tolvane_daemon::diag=info");
    Loop loop;
    TestWall wall;
    auto a = loop.run(make_node(73, options_at(wall)));
    auto b = loop.run(make_node(74, options_at(wall)));
    (void)loop.run(a.store.remember_addr(b.id().to_string(), b.direct_addr()));
    auto conn = loop.run(a.engine->connection(b.id()));
    ASSERT_TRUE(conn);
    auto watcher = support::async::spawn(loop.executor(), watch_paths("watched", *conn));
    ASSERT_TRUE(eventually([&] { return !lines_for(cap, "watched").empty(); }));
    const auto first = lines_for(cap, "watched").front();
    EXPECT_TRUE(first.field("paths").value_or("").starts_with("ip:127.0.0.1:")) << first.field("paths").value_or("");
    std::this_thread::sleep_for(200ms);
    const std::size_t settled = lines_for(cap, "watched").size();

    // Traffic moves the counters of the path, not the path list: no line of its own.
    for (int i = 0; i < 5; ++i) {
        auto answer = loop.run(a.engine->fetch_peer_manifest_bytes(b.id()));
        EXPECT_FALSE(answer);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(lines_for(cap, "watched").size(), settled);
    EXPECT_FALSE(watcher.is_finished());

    // The peer goes away: the watcher ends with the connection.
    loop.run(close_node(b));
    EXPECT_TRUE(eventually([&] { return watcher.is_finished(); })) << "the watcher outlived its connection";
    loop.run(close_node(a));
}

TEST(EngineManifest, TakesAManifestUpToTheLimitAndNoByteMore) {
    Loop loop;
    TestWall wall;
    auto a = loop.run(make_node(75, options_at(wall)));
    auto b = loop.run(make_node(76, options_at(wall)));
    (void)loop.run(a.store.remember_addr(b.id().to_string(), b.direct_addr()));
    const std::string document = R"({"workspaces":[{"workhash":"c0ffee00d1","title":"site"}]})";
    constexpr std::size_t kLimit = 262'144;
    struct Case {
        std::size_t size;
        std::string outcome;
    };
    const Case cases[] = {
        {kLimit, "c0ffee00d1 site"},
        {kLimit + 1, "the peer manifest is larger than 262144 bytes"},
    };
    for (const Case& c : cases) {
        // Blanks after the document keep it valid JSON at any size.
        b.served->answer_manifest_with(document + std::string(c.size - document.size(), ' '));
        auto got = loop.run(a.engine->peer_http_request(b.id()));
        std::string outcome;
        if (!got) {
            outcome = got.error().chain_string();
        } else {
            for (const auto& w : *got) outcome += w.workhash + " " + w.title.value_or("");
        }
        EXPECT_EQ(outcome, c.outcome) << c.size;
    }
    loop.run(close_node(a));
    loop.run(close_node(b));
}

TEST(EngineRegistry, RemovingAPinnedPeerClosesItsConnectionAsStale) {
    Loop loop;
    TestWall wall;
    auto a = loop.run(make_node(77, options_at(wall)));
    auto b = loop.run(make_node(78, options_at(wall)));
    (void)loop.run(a.store.remember_addr(b.id().to_string(), b.direct_addr()));
    EXPECT_TRUE(loop.run(a.engine->add_manual_peer(b.id())));
    auto conn = loop.run(a.engine->connection(b.id()));
    ASSERT_TRUE(conn);
    EXPECT_TRUE(loop.run(a.engine->remove_manual_peer(b.id())));
    auto why = conn->inner().close_reason();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->reason, "stale");
    EXPECT_EQ(loop.run(a.engine->pool_size()), 0u);
    auto row = loop.run(a.store.get(b.id().to_string()));
    EXPECT_TRUE(row && !*row) << "the pinned row is gone";
    loop.run(close_node(a));
    loop.run(close_node(b));
}

}  // namespace
}  // namespace upkeep
}  // namespace tolvane::engine::test

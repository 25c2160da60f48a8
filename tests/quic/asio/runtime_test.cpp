// The runtime's tasks: numbered in spawn order, refused after close, cancelled at close, and never run
// once close() has returned, even when spawn and close race.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "quic/asio/runtime.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"


// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace quic::asio {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;

struct Threads {
    net::io_context ctx;
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work{ctx.get_executor()};
    std::vector<std::thread> threads;
    explicit Threads(int n) {
        for (int i = 0; i < n; ++i) threads.emplace_back([this] { ctx.run(); });
    }
    ~Threads() {
        work.reset();
        ctx.stop();
        for (auto& t : threads) t.join();
    }
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Runtime, NumbersTasksAndRefusesThemAfterClose) {
    support::log::Capture cap("taln::runtime=trace");
    Threads t(1);
    auto rt = std::make_shared<AsioRuntime>(t.ctx.get_executor(), support::async::Clock{},
                                            RuntimeLabel{"ab12cd34ef", "taln::runtime"});
    std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i) rt->spawn([](std::atomic<int>& r) -> net::awaitable<void> {
        ++r;
        co_return;
    }(ran));
    ASSERT_TRUE(wait_for([&] { return ran.load() == 3; }));
    EXPECT_EQ(rt->task_counter(), 3u);
    EXPECT_NE(rt->debug_string().find("id: ab12cd34ef"), std::string::npos) << rt->debug_string();
    EXPECT_NE(rt->debug_string().find("task_counter: 3"), std::string::npos) << rt->debug_string();

    rt->close();
    rt->spawn([](std::atomic<int>& r) -> net::awaitable<void> {
        ++r;
        co_return;
    }(ran));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(rt->task_counter(), 3u) << "a refused task takes no number";
    auto refused = cap.find("runtime closed, dropping spawned task");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->level, support::log::Level::Debug);
    EXPECT_EQ(refused->field("me"), "ab12cd34ef");
}

TEST(Runtime, CloseEndsARunningTaskAtItsNextWakeUp) {
    Threads t(1);
    auto rt = std::make_shared<AsioRuntime>(t.ctx.get_executor());
    std::atomic<bool> started{false}, finished{false};
    rt->spawn([](std::atomic<bool>& s, std::atomic<bool>& f) -> net::awaitable<void> {
        s = true;
        co_await support::async::sleep(support::async::Clock{}, 60s);
        f = true;
    }(started, finished));
    ASSERT_TRUE(wait_for([&] { return started.load(); }));
    rt->close();
    ASSERT_TRUE(wait_for([&] { return rt->task_count() == 0 || rt->task_count() == 1; }));
    std::atomic<bool> joined{false};
    auto h = support::async::spawn(t.ctx.get_executor(), [](std::shared_ptr<AsioRuntime> r, std::atomic<bool>& j) -> net::awaitable<void> {
        co_await r->join();
        j = true;
    }(rt, joined));
    ASSERT_TRUE(wait_for([&] { return joined.load(); }));
    EXPECT_FALSE(finished.load());
}

// A spawn racing a close: a task that has not begun when close() returns never runs. The executor
// runs nothing until close() has returned, so every task that runs at all would be a late one. (Once
// running, a task ends only at its next suspension point; that case is the test above.)
TEST(Runtime, NoTaskRunsAfterCloseReturnedEvenWhenSpawnRaces) {
    std::atomic<int> ran{0};
    for (int round = 0; round < 300; ++round) {
        net::io_context ctx;
        auto rt = std::make_shared<AsioRuntime>(ctx.get_executor());
        std::atomic<bool> go{false};
        std::thread spawner([&] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                rt->spawn([](std::atomic<int>& r) -> net::awaitable<void> {
                    ++r;
                    co_return;
                }(ran));
            }
        });
        go = true;
        std::this_thread::yield();
        rt->close();
        spawner.join();
        bool joined = false;
        support::async::spawn(ctx.get_executor(), [](std::shared_ptr<AsioRuntime> r, bool& j) -> net::awaitable<void> {
            co_await r->join();
            j = true;
        }(rt, joined)).detach();
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { ctx.run(); });
        for (auto& th : threads) th.join();
        ASSERT_TRUE(joined);
        ASSERT_EQ(rt->task_count(), 0u);
    }
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace quic::asio

#include "support/async/channel.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace support::async::test {
namespace {

using Tasks = VirtualFixture;

// How a task of a set ended, by the way its body behaves.
enum class Body { Returns, Throws, ThrowsNonStd, Aborted };

struct SetCase {
    const char* name;
    Body body;
    const char* want;  // JoinResult::to_string()
};

class TaskSetEnds : public VirtualFixture, public ::testing::WithParamInterface<SetCase> {};

asio::awaitable<int> body_of(Body b, Clock clock) {
    switch (b) {
    case Body::Returns: co_await clock.sleep(1s); co_return 7;
    case Body::Throws: co_await clock.sleep(1s); throw std::runtime_error("boom");
    case Body::ThrowsNonStd: co_await clock.sleep(1s); throw 42;
    case Body::Aborted: co_await clock.sleep(24h); co_return 0;
    }
    co_return 0;
}

TEST_P(TaskSetEnds, ReportsEachEnd) {
    const SetCase& c = GetParam();
    TaskSet<int> set;
    auto id = set.spawn(ex(), body_of(c.body, clock));
    EXPECT_EQ(set.size(), 1u);
    if (c.body == Body::Aborted) {
        settle();
        set.abort(id);
    }
    auto r = value([](TaskSet<int>& set) -> asio::awaitable<std::optional<JoinResult<int>>> {
        co_return co_await set.join_next();
    }(set), 1h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id(), id);
    EXPECT_EQ(r->to_string(), c.want);
    if (r->is_completed()) {
        EXPECT_EQ(r->value(), 7);
    }
    if (r->is_panicked()) {
        EXPECT_TRUE(r->panic().error);
    }
    EXPECT_EQ(set.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(TaskSet, TaskSetEnds,
                         ::testing::Values(SetCase{"completes", Body::Returns, "completed"},
                                           SetCase{"std_exception", Body::Throws, "panicked: boom"},
                                           SetCase{"other_exception", Body::ThrowsNonStd, "panicked: unknown exception"},
                                           SetCase{"aborted", Body::Aborted, "aborted"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tasks, JoinNextYieldsInFinishOrderAndNothingWhenEmpty) {
    TaskSet<int> set;
    std::map<TaskId, int> ids;
    for (int d : {3, 1, 2}) {
        ids[set.spawn(ex(), [](Clock c, int d) -> asio::awaitable<int> {
            co_await c.sleep(std::chrono::seconds(d));
            co_return d;
        }(clock, d))] = d;
    }
    auto order = value([](TaskSet<int>& set) -> asio::awaitable<std::vector<int>> {
        std::vector<int> order;
        while (auto r = co_await set.join_next()) order.push_back(r->value());
        co_return order;
    }(set));
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// A panicking task must not take the io_context (or the process) down, and other tasks go on.
TEST(TaskThreads, PanicNeverEscapesRun) {
    asio::io_context ctx;
    TaskSet<void> set;
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i) {
        set.spawn(ctx.get_executor(), [](int i, std::atomic<int>& finished) -> asio::awaitable<void> {
            co_await yield();
            if (i % 2) throw std::logic_error("odd");
            ++finished;
        }(i, finished));
    }
    EXPECT_NO_THROW(run_threads(ctx, 4));
    EXPECT_EQ(finished.load(), 4);
    int panics = 0;
    while (auto r = set.try_join_next()) panics += r->is_panicked();
    EXPECT_EQ(panics, 4);
}

TEST_F(Tasks, HandleAbortsOnDestructionAndDetachLetsRun) {
    bool aborted_ran_to_end = false;
    bool detached_ran_to_end = false;
    auto body = [](Clock c, bool& flag) -> asio::awaitable<void> {
        co_await c.sleep(10s);
        flag = true;
    };
    {
        auto h = spawn(ex(), body(clock, aborted_ran_to_end));
        auto d = spawn(ex(), body(clock, detached_ran_to_end));
        settle();
        d.detach();
    }
    vc.advance(ctx, 1min);
    EXPECT_FALSE(aborted_ran_to_end);
    EXPECT_TRUE(detached_ran_to_end);
    EXPECT_EQ(vc.pending_timers(), 0u);
}

TEST_F(Tasks, AbortBeforeFirstRunNeverRuns) {
    bool ran = false;
    auto h = spawn(ex(), [](bool& ran) -> asio::awaitable<void> {
        ran = true;
        co_return;
    }(ran));
    h.abort();
    settle();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(h.try_join()->is_aborted());
}

// Abort reaches a task at every kind of suspension point: kit operations and plain Asio operations.
TEST(TaskThreads, AbortInterruptsAsioAndKitWaits) {
    asio::io_context ctx;
    auto [tx, rx] = channel<int>(1);
    auto timer_task = spawn(ctx.get_executor(), []() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await t.async_wait(asio::use_awaitable);
    }());
    auto recv_task = spawn(ctx.get_executor(), [](Receiver<int> rx) -> asio::awaitable<void> {
        co_await rx.recv();
    }(std::move(rx)));
    auto sleep_task = spawn(ctx.get_executor(), []() -> asio::awaitable<void> {
        co_await Clock::system().sleep(std::chrono::hours(1));
    }());
    std::thread runner([&] { ctx.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    timer_task.abort();  // from a plain thread
    recv_task.abort();
    sleep_task.abort();
    runner.join();  // returns only when nothing waits any more
    EXPECT_TRUE(timer_task.try_join()->is_aborted());
    EXPECT_TRUE(recv_task.try_join()->is_aborted());
    EXPECT_TRUE(sleep_task.try_join()->is_aborted());
}

// Voluntary context switches of one thread of this process so far.
long voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
    return -1;
}

// A runtime of four threads, for tests of where work runs.
struct Pool {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
    std::mutex m;
    std::vector<pid_t> tids;
    std::vector<std::thread> threads;
    Pool() {
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([this] {
                {
                    std::lock_guard lock(m);
                    tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
                }
                ctx.run();
            });
        }
        while (true) {
            std::lock_guard lock(m);
            if (tids.size() == threads.size()) break;
        }
    }
    ~Pool() {
        work.reset();
        ctx.stop();
        for (auto& t : threads) t.join();
    }
    long switches() {
        long n = 0;
        for (pid_t t : tids) n += voluntary_switches(t);
        return n;
    }
};

asio::awaitable<void> ping(UnboundedSender<int> tx, UnboundedReceiver<int>& rx, int rounds, std::set<std::thread::id>& seen,
                           std::promise<void>& done) {
    for (int i = 0; i < rounds; ++i) {
        (void)tx.send(i);
        co_await rx.recv();
        seen.insert(std::this_thread::get_id());
    }
    done.set_value();
}

// Answers until its sender goes.
asio::awaitable<void> pong(UnboundedReceiver<int>& rx, UnboundedSender<int> tx, std::set<std::thread::id>& seen,
                           std::promise<void>& done) {
    while (auto v = co_await rx.recv()) {
        seen.insert(std::this_thread::get_id());
        (void)tx.send(*v);
    }
    done.set_value();
}

// How the two coroutines of a chain are started: as tasks on the io_context, or each on a strand of its
// own over a type-erased executor (as an HTTP connection's handlers run).
struct ChainCase {
    const char* name;
    bool tasks;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class HandOffs : public ::testing::TestWithParam<ChainCase> {};

// A chain of hand-offs (wake-ups between two tasks, the kit's periodic yields) goes on on the thread
// that runs it: the idle threads of the runtime are not woken for it. Work handed out as independent
// (posted) still runs on several threads at once.
TEST_P(HandOffs, StayOnTheirThreadWhilePostedWorkSpreads) {
    Pool pool;
    const bool tasks = GetParam().tasks;
    auto [a_tx, a_rx] = unbounded_channel<int>();
    auto [b_tx, b_rx] = unbounded_channel<int>();
    std::set<std::thread::id> seen;  // written by the chain only, one step at a time
    std::promise<void> done, answered;
    TaskHandle<void> ping_task, pong_task;
    const long before = pool.switches();
    // Both tasks start from a thread of the runtime, as a request's tasks do.
    asio::post(pool.ctx, [&] {
        const asio::any_io_executor io = pool.ctx.get_executor();
        // Ping holds the only sender to pong, so pong ends after ping.
        if (tasks) {
            pong_task = spawn(io, pong(a_rx, std::move(b_tx), seen, answered));
            ping_task = spawn(io, ping(std::move(a_tx), b_rx, 3000, seen, done));
        } else {
            asio::co_spawn(asio::make_strand(io), pong(a_rx, std::move(b_tx), seen, answered), asio::detached);
            asio::co_spawn(asio::make_strand(io), ping(std::move(a_tx), b_rx, 3000, seen, done), asio::detached);
        }
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const long during = pool.switches() - before;
    EXPECT_EQ(seen.size(), 1u);
    // 6,000 wake-ups and about fifty yields; the thread that runs the chain and the one the start was
    // posted to may sleep a few times.
    EXPECT_LT(during, 30) << "idle threads were woken for a chain of continuations";
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    // Three posted jobs that each wait until all three run: only possible on three threads.
    std::atomic<int> running{0};
    std::atomic<int> met{0};
    std::promise<void> posted;
    asio::post(pool.ctx, [&] {
        for (int i = 0; i < 3; ++i) {
            asio::post(pool.ctx, [&] {
                ++running;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (running.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                if (running.load() == 3) ++met;
            });
        }
        posted.set_value();
    });
    posted.get_future().wait();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (met.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(met.load(), 3);
}

INSTANTIATE_TEST_SUITE_P(TaskThreads, HandOffs,
                         ::testing::Values(ChainCase{"tasks", true}, ChainCase{"strands_over_any_executor", false}),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

// A task stuck in a loop of operations that never have to wait still yields, so abort reaches it.
TEST_F(Tasks, AbortReachesBusyLoop) {
    auto [tx, rx] = unbounded_channel<int>();
    std::atomic<long> spins{0};
    auto h = spawn(ex(), [](UnboundedReceiver<int>& rx, UnboundedSender<int> tx,
                            std::atomic<long>& spins) -> asio::awaitable<void> {
        for (;;) {
            (void)tx.send(1);
            co_await rx.recv();
            ++spins;
        }
    }(rx, tx, spins));
    asio::post(ctx, [&] { h.abort(); });
    ctx.run_for(std::chrono::seconds(2));
    ASSERT_TRUE(h.is_finished());
    EXPECT_TRUE(h.try_join()->is_aborted());
}

TEST_F(Tasks, SetAbortsAllOnDestructionAndShutdownCollectsPanics) {
    int ended = 0;
    {
        TaskSet<void> set;
        for (int i = 0; i < 3; ++i) {
            set.spawn(ex(), [](Clock c, int& ended) -> asio::awaitable<void> {
                co_await c.sleep(1h);
                ++ended;
            }(clock, ended));
        }
        settle();
    }
    vc.advance(ctx, 2h);
    EXPECT_EQ(ended, 0);

    TaskSet<void> set;
    set.spawn(ex(), [](Clock c) -> asio::awaitable<void> { co_await c.sleep(1h); }(clock));
    set.spawn(ex(), []() -> asio::awaitable<void> {
        co_await yield();
        throw std::runtime_error("late");
    }());
    settle();
    auto panics = value(set.shutdown());
    ASSERT_EQ(panics.size(), 1u);
    EXPECT_EQ(panics[0].message, "late");
    EXPECT_TRUE(set.empty());
}

TEST_F(Tasks, CancelledJoinLeavesResult) {
    auto h = spawn(ex(), [](Clock c) -> asio::awaitable<int> {
        co_await c.sleep(10s);
        co_return 5;
    }(clock));
    auto r = value(timeout(clock, 1s, h.join()));
    EXPECT_FALSE(r.has_value());
    auto r2 = value(h.join());
    ASSERT_TRUE(r2.is_completed());
    EXPECT_EQ(r2.value(), 5);
}

}  // namespace
}  // namespace support::async::test

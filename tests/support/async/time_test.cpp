#include "support/async/channel.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support::async::test {
namespace {

using Time = VirtualFixture;

// A 10 s interval whose owner is busy for 35 s right after its second tick.
struct TickCase {
    const char* name;
    MissedTickBehavior missed;
    std::vector<int> scheduled;  // seconds after start, as returned by tick()
    std::vector<int> observed;   // seconds after start, when tick() returned
};

class IntervalMissedTicks : public VirtualFixture, public ::testing::WithParamInterface<TickCase> {};

TEST_P(IntervalMissedTicks, FollowBehaviour) {
    const TickCase& c = GetParam();
    const Instant start = clock.now();
    auto secs = [&](Instant t) { return int(std::chrono::duration_cast<std::chrono::seconds>(t - start).count()); };
    auto [scheduled, observed] = value([&]() -> asio::awaitable<std::pair<std::vector<int>, std::vector<int>>> {
        Interval iv(clock, 10s, c.missed);
        std::vector<int> scheduled, observed;
        for (std::size_t i = 0; i < c.scheduled.size(); ++i) {
            Instant at = co_await iv.tick();
            scheduled.push_back(secs(at));
            observed.push_back(secs(clock.now()));
            if (i == 1) co_await clock.sleep(35s);
        }
        co_return std::pair{scheduled, observed};
    }());
    EXPECT_EQ(scheduled, c.scheduled);
    EXPECT_EQ(observed, c.observed);
}

INSTANTIATE_TEST_SUITE_P(Interval, IntervalMissedTicks,
                         ::testing::Values(TickCase{"burst", MissedTickBehavior::Burst, {0, 10, 20, 30, 40, 50, 60},
                                                    {0, 10, 45, 45, 45, 50, 60}},
                                           TickCase{"delay", MissedTickBehavior::Delay, {0, 10, 20, 55, 65},
                                                    {0, 10, 45, 55, 65}},
                                           TickCase{"skip", MissedTickBehavior::Skip, {0, 10, 20, 50, 60},
                                                    {0, 10, 45, 50, 60}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Time, SixtySecondIntervalRunsInVirtualTime) {
    const auto real_start = std::chrono::steady_clock::now();
    int ticks = 0;
    auto h = spawn(ex(), [](Clock c, int& ticks) -> asio::awaitable<void> {
        Interval iv(c, 60s);
        for (;;) {
            co_await iv.tick();
            ++ticks;
        }
    }(clock, ticks));
    vc.advance(ctx, 1h);
    EXPECT_EQ(ticks, 61);  // at 0, 60, ..., 3600 s
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

TEST_F(Time, EqualDeadlinesFireInArmingOrder) {
    std::vector<int> order;
    const Instant at = clock.now() + 5s;
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn(ex(), [](Clock c, Instant at, int i, std::vector<int>& order) -> asio::awaitable<void> {
            co_await c.sleep_until(at);
            order.push_back(i);
        }(clock, at, i, order)));
        settle();
    }
    EXPECT_EQ(vc.next_deadline(), at);
    vc.advance(ctx, 5s);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Time, TimeoutReturnsValueOrTimedOut) {
    auto work = [](Clock c, Duration d) -> asio::awaitable<int> {
        co_await c.sleep(d);
        co_return 9;
    };
    struct Case {
        Duration work, limit;
        bool timed_out;
    };
    for (const Case& k : {Case{1s, 2s, false}, Case{3s, 2s, true}, Case{2s, 2s, false}}) {
        const Instant start = clock.now();
        auto r = value(timeout(clock, k.limit, work(clock, k.work)));
        EXPECT_EQ(!r.has_value(), k.timed_out);
        if (r) {
            EXPECT_EQ(*r, 9);
        }
        EXPECT_EQ(clock.now() - start, std::min(k.work, k.limit));
        EXPECT_EQ(vc.pending_timers(), 0u);  // the loser's timer is gone
    }
    auto v = value(timeout(clock, 1s, clock.sleep(5s)));
    EXPECT_FALSE(v.has_value());
}

TEST_F(Time, TimerFiresOnceAndCanBeRearmed) {
    Timer t(clock);
    auto fired = value([&]() -> asio::awaitable<std::vector<Duration>> {
        std::vector<Duration> at;
        const Instant start = clock.now();
        t.reset_after(100ms);
        at.push_back(co_await t.wait() - start);
        EXPECT_FALSE(t.is_armed());
        // Disarmed: never ready.
        auto r = co_await select_biased(t.on_elapsed(), on_sleep(clock, 1s));
        EXPECT_EQ(r.index(), 1u);
        t.reset_at(start + 5s);
        at.push_back(co_await t.wait() - start);
        co_return at;
    }());
    EXPECT_EQ(fired, (std::vector<Duration>{100ms, 5s}));
}

// Under the system clock: sleeps really wait, and a timer branch that lost a select leaves no pending
// wait behind (io_context::run returns at once).
TEST(SystemTime, SleepWaitsAndLosingTimerIsCancelled) {
    asio::io_context ctx;
    Clock clock = Clock::system();
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    const auto start = std::chrono::steady_clock::now();
    auto h = spawn(ctx.get_executor(), [](Clock c, Receiver<int>& rx) -> asio::awaitable<std::size_t> {
        co_await c.sleep(20ms);
        auto r = co_await select_biased(on_sleep(c, 1h), rx.on_recv());
        co_return r.index();
    }(clock, rx));
    ctx.run();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 20ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(h.try_join()->value(), 1u);
}

// A wake-up target that counts its wakes and the order they came in.
struct Recorder final : detail::WakeTarget {
    Recorder(std::mutex& m, std::vector<int>& order, int name) : m(m), order(order), name(name) {}
    void wake() noexcept override {
        std::lock_guard lock(m);
        order.push_back(name);
    }
    std::mutex& m;
    std::vector<int>& order;
    int name;
};

// Limits set and taken back, as a request's are, queue nothing while an earlier timer of the same
// io_context is armed (a connection's, in a daemon): no system wait of their own to start, cancel and
// complete.
TEST(SystemTimeQueue, LimitsTakenBackQueueNoCompletion) {
    asio::io_context ctx;
    const asio::any_io_executor ex = asio::make_strand(ctx.get_executor());
    const Clock clock = Clock::system();
    std::mutex m;
    std::vector<int> order;
    Recorder far(m, order, 0), limit_target(m, order, 1);
    detail::TimerSlot keeper;
    ASSERT_FALSE(keeper.arm(clock, clock.now() + 10s, ex, far));
    for (int i = 0; i < 1000; ++i) {
        detail::TimerSlot limit;
        ASSERT_FALSE(limit.arm(clock, clock.now() + 30s, ex, limit_target));
    }
    EXPECT_EQ(ctx.poll(), 0u) << "each limit left a completion to run";
    keeper.disarm();
    ctx.restart();
    ctx.run();  // the last slot gone, nothing keeps run() busy
    EXPECT_TRUE(order.empty());
}

// Slots of one io_context fire in the order of their deadlines, whatever order they were armed and
// taken back in (the earliest among them), on an io_context that two threads run.
TEST(SystemTimeQueue, SlotsFireInDeadlineOrder) {
    asio::io_context ctx;
    auto work = asio::make_work_guard(ctx);
    const asio::any_io_executor ex = asio::make_strand(ctx.get_executor());
    const Clock clock = Clock::system();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::unique_ptr<Recorder>> targets;
    std::vector<std::unique_ptr<detail::TimerSlot>> slots;
    const auto start = clock.now();
    // Deadlines 40 ms apart, armed out of order; 0 (the earliest) and 5 are taken back.
    const std::vector<int> arming = {4, 0, 7, 2, 5, 1, 6, 3};
    for (int k : arming) {
        targets.push_back(std::make_unique<Recorder>(m, order, k));
        slots.push_back(std::make_unique<detail::TimerSlot>());
        ASSERT_FALSE(slots.back()->arm(clock, start + 100ms + k * 40ms, ex, *targets.back()));
    }
    slots[1]->disarm();
    slots[4]->disarm();
    std::thread first([&] { ctx.run(); });
    std::thread second([&] { ctx.run(); });
    for (;;) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard lock(m);
        if (order.size() >= 6 || clock.now() - start > 20s) break;
    }
    work.reset();
    slots.clear();
    ctx.stop();
    first.join();
    second.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 6, 7}));
}

// An io_context that goes away with slots still armed takes its timer with it; the slots, gone later,
// find nothing to take back.
TEST(SystemTimeQueue, ArmedSlotsOutliveTheirIoContext) {
    std::mutex m;
    std::vector<int> order;
    Recorder target(m, order, 0);
    detail::TimerSlot early, late;
    {
        asio::io_context ctx;
        const asio::any_io_executor ex = asio::make_strand(ctx.get_executor());
        ASSERT_FALSE(early.arm(Clock::system(), Clock::system().now() + 1h, ex, target));
        ASSERT_FALSE(late.arm(Clock::system(), Clock::system().now() + 2h, ex, target));
    }
    early.disarm();
    EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace support::async::test

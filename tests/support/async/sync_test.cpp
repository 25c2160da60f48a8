/*
 * Checks the fairness and cancellation rules of the coroutine mutex, reader-writer lock and
 * semaphore. Tasks append to a shared log as they get in, so the log's order is the order of
 * admission. settle() fixes the queue order, and vc.advance() lets holders sleep out their time.
 * Semaphore accounting without waiting is driven by small step tables, and the last test drops
 * virtual time to run the mutex on four real threads.
 */
#include "support/async/sync.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <string>

namespace support::async::test {
namespace {

using Sync = VirtualFixture;

// Each task takes the lock, records its name, holds the lock for a while.
asio::awaitable<void> locker(Mutex& m, Clock c, std::string name, std::vector<std::string>& log) {
    // The guard lives until the coroutine's frame is unwound, so the lock is released after the
    // sleep, or earlier if the task is aborted during it.
    auto g = co_await m.lock();
    log.push_back(name);
    co_await c.sleep(1s);
}

TEST_F(Sync, MutexIsFifoAndTryLockNeverJumpsTheQueue) {
    Mutex m;
    std::vector<std::string> log;
    auto first = m.try_lock();
    ASSERT_TRUE(first);
    EXPECT_FALSE(m.try_lock());
    std::vector<TaskHandle<void>> tasks;
    for (const char* n : {"a", "b", "c"}) {
        tasks.push_back(spawn(ex(), locker(m, clock, n, log)));
        settle();  // queue in this order
    }
    first->unlock();
    EXPECT_FALSE(m.try_lock());  // handed to "a" directly, even before it ran
    // Three holders at 1 s each need 3 s; the rest is slack.
    vc.advance(ctx, 10s);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(m.is_locked());
}

// A waiter cancelled while waiting, or at the moment the lock is handed to it, takes nothing: the lock
// goes on to the next waiter and is not leaked. A cancel that arrives after the waiter has resumed with
// the lock does not undo the lock.
TEST_F(Sync, CancelledLockTakesNothing) {
    enum Order { AbortSettleUnlock, AbortUnlock, UnlockSettleAbort };
    struct Case {
        const char* name;
        Order order;
        std::vector<std::string> want;
    };
    for (const Case& c : {Case{"cancelled while waiting", AbortSettleUnlock, {"next"}},
                          Case{"cancelled as the lock is handed over", AbortUnlock, {"next"}},
                          Case{"cancelled after taking the lock", UnlockSettleAbort, {"victim", "next"}}}) {
        SCOPED_TRACE(c.name);
        Mutex m;
        std::vector<std::string> log;
        auto held = m.try_lock();
        auto victim = spawn(ex(), locker(m, clock, "victim", log));
        auto next = spawn(ex(), locker(m, clock, "next", log));
        settle();
        switch (c.order) {
        case AbortSettleUnlock: victim.abort(); settle(); held->unlock(); break;
        // No settle() between the two calls: the victim has not run again when the lock is
        // released, so the abort and the handover meet in the same wake-up.
        case AbortUnlock: victim.abort(); held->unlock(); break;
        // Here the victim resumes, logs its name and is sleeping with the lock when the abort
        // comes. It still ends as aborted, and unwinding its guard lets "next" in.
        case UnlockSettleAbort: held->unlock(); settle(); victim.abort(); break;
        }
        vc.advance(ctx, 10s);
        EXPECT_TRUE(victim.try_join()->is_aborted());
        EXPECT_TRUE(next.try_join()->is_completed());
        EXPECT_EQ(log, c.want);
        EXPECT_FALSE(m.is_locked());
    }
}

TEST_F(Sync, RwLockWaitingWriterStopsNewReaders) {
    RwLock rw;
    std::vector<std::string> log;
    auto reader = [](RwLock& rw, Clock c, std::string n, std::vector<std::string>& log) -> asio::awaitable<void> {
        auto g = co_await rw.read();
        log.push_back(n + "+");
        co_await c.sleep(2s);
        log.push_back(n + "-");
    };
    auto writer = [](RwLock& rw, Clock c, std::vector<std::string>& log) -> asio::awaitable<void> {
        auto g = co_await rw.write();
        log.push_back("w+");
        co_await c.sleep(1s);
        log.push_back("w-");
    };
    auto r1 = spawn(ex(), reader(rw, clock, "r1", log));
    auto r2 = spawn(ex(), reader(rw, clock, "r2", log));
    settle();
    auto w = spawn(ex(), writer(rw, clock, log));
    settle();
    EXPECT_FALSE(rw.try_read());  // a writer waits: no new reader may enter
    auto r3 = spawn(ex(), reader(rw, clock, "r3", log));
    // The readers leave at 2 s, the writer holds from 2 s to 3 s, and r3 reads from 3 s to 5 s.
    // Had r3 joined the first readers, "r3+" would come before "w+".
    vc.advance(ctx, 10s);
    EXPECT_EQ(log, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+", "r3-"}));
    EXPECT_TRUE(rw.try_write());
}

enum class SemOp { TryAcquire, Add, Close, ReleaseLast };
struct SemStep {
    SemOp op;
    // Permits to take or add; Close and ReleaseLast ignore it.
    std::size_t n;
    const char* want;  // "ok", "none", "closed" for TryAcquire; ignored otherwise
};
struct SemCase {
    const char* name;
    std::size_t permits;
    std::vector<SemStep> steps;
    std::size_t available_at_end;
};

class SemaphoreScript : public ::testing::TestWithParam<SemCase> {};

TEST_P(SemaphoreScript, Runs) {
    const SemCase& c = GetParam();
    Semaphore sem(c.permits);
    // Used as a stack: ReleaseLast destroys the newest permit, which returns its count. A script
    // may release only after a successful acquire that is still held, since pop_back() on an empty
    // vector is undefined. Declared after the semaphore, so remaining permits are destroyed first.
    std::vector<Permit> held;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SemStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (s.op) {
        case SemOp::TryAcquire: {
            auto r = sem.try_acquire(s.n);
            std::string got = r ? "ok" : r.error() == TryAcquireError::Closed ? "closed" : "none";
            EXPECT_EQ(got, s.want);
            if (r) {
                EXPECT_EQ(r->count(), s.n);
                held.push_back(std::move(*r));
            }
            break;
        }
        case SemOp::Add: sem.add_permits(s.n); break;
        case SemOp::Close: sem.close(); break;
        case SemOp::ReleaseLast: held.pop_back(); break;
        }
    }
    // Read while permits left in held are still out, so they do not count as available.
    EXPECT_EQ(sem.available_permits(), c.available_at_end);
}

// In the first case 3 - 2 leaves 1, the second request for 2 takes nothing, the request for 1
// leaves 0, and two releases restore 3. In the last, closing refuses new requests, yet the permit
// already out still returns its count: 1 + 1 = 2.
INSTANTIATE_TEST_SUITE_P(
    Semaphore, SemaphoreScript,
    ::testing::Values(
        SemCase{"take_and_give_back", 3,
                {{SemOp::TryAcquire, 2, "ok"}, {SemOp::TryAcquire, 2, "none"}, {SemOp::TryAcquire, 1, "ok"},
                 {SemOp::ReleaseLast, 0, ""}, {SemOp::ReleaseLast, 0, ""}},
                3},
        SemCase{"add_permits", 0, {{SemOp::TryAcquire, 1, "none"}, {SemOp::Add, 2, ""}, {SemOp::TryAcquire, 2, "ok"}}, 0},
        SemCase{"close_keeps_held_permits_valid", 2,
                {{SemOp::TryAcquire, 1, "ok"}, {SemOp::Close, 0, ""}, {SemOp::TryAcquire, 1, "closed"},
                 {SemOp::ReleaseLast, 0, ""}},
                2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sync, SemaphoreLargeAcquireIsNotStarvedAndCloseFailsWaiters) {
    Semaphore sem(2);
    std::vector<std::string> log;
    auto acquirer = [](Semaphore& sem, std::size_t n, std::string name,
                       std::vector<std::string>& log) -> asio::awaitable<void> {
        // The permit is held until the coroutine ends, right after logging. That is how "small"
        // gets its turn once "big" has taken both permits.
        auto p = co_await sem.acquire(n);
        log.push_back(name + (p ? "" : " closed"));
    };
    auto hold = sem.try_acquire(1);
    auto big = spawn(ex(), acquirer(sem, 2, "big", log));
    settle();
    EXPECT_FALSE(sem.try_acquire(1));  // one is free, but "big" came first
    auto small = spawn(ex(), acquirer(sem, 1, "small", log));
    settle();
    EXPECT_TRUE(log.empty());
    hold->release();
    settle();
    EXPECT_EQ(log, (std::vector<std::string>{"big", "small"}));

    // Five permits are more than the semaphore has, so only the close can end this wait.
    auto waiting = spawn(ex(), acquirer(sem, 5, "late", log));
    settle();
    sem.close();
    settle();
    EXPECT_EQ(log.back(), "late closed");
}

TEST(SyncThreads, MutexStressOnFourThreads) {
    asio::io_context ctx;
    Mutex m;
    long counter = 0;  // protected by m only
    std::vector<TaskHandle<void>> tasks;
    for (int t = 0; t < 8; ++t) {
        tasks.push_back(spawn(ctx.get_executor(), [](Mutex& m, long& counter) -> asio::awaitable<void> {
            for (int i = 0; i < 1000; ++i) {
                auto g = co_await m.lock();
                long v = counter;
                // Splits the read from the write and may resume on another thread. If the mutex
                // let a second task in meanwhile, both would store the same v + 1 and the total
                // would fall short of 8 * 1000.
                if (i % 16 == 0) co_await yield();  // hold the lock across a suspension now and then
                counter = v + 1;
            }
        }(m, counter)));
    }
    run_threads(ctx, 4);
    EXPECT_EQ(counter, 8000);
    EXPECT_FALSE(m.is_locked());
}

}  // namespace
}  // namespace support::async::test

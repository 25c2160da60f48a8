#include "support/async/deadline.hpp"
#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>

namespace support::async::test {
namespace {

using Deadline = VirtualFixture;

struct Outcome {
    bool cancelled = false;  // the operation ended with operation_aborted
    bool expired = false;
    Duration elapsed{};      // virtual time until the operation ended
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// An operation that ends only when cancelled, or at once, bounded by a limit: the limit cancels it at
// its instant, a result that comes first wins, and a limit already past starts nothing. Nothing throws.
TEST_F(Deadline, BoundsOneOperationWithoutASecondCoroutine) {
    struct Case {
        std::string name;
        Duration limit;
        bool completes_at_once;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {"the limit passes first", 5s, false, {true, true, 5s}},
        {"the operation ends first", 5s, true, {false, false, 0s}},
        {"the limit is already past", -1s, false, {false, true, 0s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = value([&]() -> asio::awaitable<Outcome> {
            const Instant start = clock.now();
            Outcome out;
            // Expired at once, or never: only a cancellation ends the latter.
            asio::steady_timer op(co_await asio::this_coro::executor,
                                  c.completes_at_once ? std::chrono::steady_clock::now()
                                                      : std::chrono::steady_clock::time_point::max());
            {
                CancelAt limit(clock, start + c.limit, co_await asio::this_coro::executor,
                               co_await asio::this_coro::cancellation_state);
                if (!limit.expired()) {
                    EXPECT_EQ(vc.pending_timers(), 1u);
                    EXPECT_EQ(vc.next_deadline(), start + c.limit);
                    auto [ec] = co_await op.async_wait(
                        asio::bind_cancellation_slot(limit.slot(), asio::as_tuple(asio::use_awaitable)));
                    out.cancelled = ec == asio::error::operation_aborted;
                }
                out.expired = limit.expired();
            }
            EXPECT_EQ(vc.pending_timers(), 0u) << "the limit leaves no timer behind";
            out.elapsed = clock.now() - start;
            co_return out;
        }());
        EXPECT_EQ(got, c.expected);
    }
}

// Aborting the task that waits under a limit cancels the operation at once, not at the limit.
TEST_F(Deadline, PassesTheTasksOwnCancellationOn) {
    bool ended = false;
    // Named: the coroutine refers to its captures after this statement.
    auto body = [&]() -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
        CancelAt limit(clock, clock.now() + 1h, co_await asio::this_coro::executor,
                       co_await asio::this_coro::cancellation_state);
        auto [ec] = co_await never.async_wait(asio::bind_cancellation_slot(limit.slot(), asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(ec, asio::error::operation_aborted);
        EXPECT_FALSE(limit.expired());
        ended = true;
    };
    auto h = spawn(ex(), body());
    settle();
    const Instant before = clock.now();
    h.abort();
    ASSERT_TRUE(vc.run_until(ctx, [&] { return h.is_finished(); }, 1min));
    EXPECT_TRUE(ended);
    EXPECT_EQ(clock.now(), before);
}

// Under the system clock a timer re-armed while its earlier wait is still pending fires at the new
// deadline, later or earlier, and a timer that goes away leaves no wait to keep run() busy.
TEST(SystemTimeRearm, ATimerFiresAtItsLatestDeadline) {
    struct Case {
        std::string name;
        Duration first;
        Duration second;
    };
    const std::vector<Case> cases = {
        {"moved later", 30ms, 120ms},
        {"moved earlier", 1h, 40ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context ctx;
        const Clock clock = Clock::system();
        Duration waited{};
        auto body = [&]() -> asio::awaitable<void> {
            Timer timer(clock);
            Notify ready;
            ready.notify_one();
            timer.reset_after(c.first);
            // The notification wins: the timer's wait is left pending from here on.
            auto r = co_await select_biased(ready.notified(), timer.on_elapsed());
            EXPECT_EQ(r.index(), 0u);
            const auto start = std::chrono::steady_clock::now();
            timer.reset_after(c.second);
            (void)co_await timer.wait();
            waited = std::chrono::steady_clock::now() - start;
            // A fresh deadline far away: the timer goes away with the task, its wait with it.
            timer.reset_after(1h);
            auto again = co_await select_biased(timer.on_elapsed(), ready.notified(), on_sleep(clock, 1ms));
            EXPECT_EQ(again.index(), 2u);
        };
        auto h = spawn(ctx.get_executor(), body());
        const auto started = std::chrono::steady_clock::now();
        ctx.run();
        EXPECT_TRUE(h.is_finished());
        EXPECT_GE(waited, c.second);
        EXPECT_LT(waited, c.second + 2s);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "no wait kept run() busy";
    }
}

}  // namespace
}  // namespace support::async::test

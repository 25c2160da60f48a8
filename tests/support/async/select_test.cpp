/*
 * Exercises select over the kit's awaitable sources: which branch wins, what happens to the
 * losers, and what an abort leaves behind. Results are identified by variant index, which is the
 * branch's position in the argument list. Tests usually start a select, settle() so that it is
 * waiting, trigger a source or abort the task, and settle() again before looking at the outcome.
 * Virtual time makes the hour-long sleeps finish at once, and lets the tests check that losing
 * branches leave no timer behind.
 */
#include "support/async/broadcast.hpp"
#include "support/async/cancel.hpp"
#include "support/async/channel.hpp"
#include "support/async/notify.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/async/watch.hpp"

#include "support/async/harness.hpp"

#include <functional>
#include <map>
#include <string>

namespace support::async::test {
namespace {

using Select = VirtualFixture;

// Three channels; `ready` says which hold an item. The winner is the first ready one from `start`.
struct OrderCase {
    const char* name;
    std::array<bool, 3> ready;
    std::size_t start;  // 0 is select_biased
    std::size_t want;
};

class SelectOrder : public VirtualFixture, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(SelectOrder, TakesFirstReadyFromStart) {
    const OrderCase& c = GetParam();
    std::vector<std::pair<Sender<int>, Receiver<int>>> chans;
    for (int i = 0; i < 3; ++i) {
        chans.push_back(channel<int>(4));
        if (c.ready[i]) {
            ASSERT_TRUE(chans[i].first.try_send(10 + i).has_value());
        }
    }
    auto& [tx0, rx0] = chans[0];
    auto& [tx1, rx1] = chans[1];
    auto& [tx2, rx2] = chans[2];
    // The lambda may capture by reference here because value() drives the coroutine to its end
    // before the temporary closure is destroyed. Tasks started with spawn() outlive that
    // expression and get their state as parameters instead.
    auto r = value([&]() -> asio::awaitable<std::variant<std::optional<int>, std::optional<int>, std::optional<int>>> {
        if (c.start == 0) {
            co_return co_await select_biased(rx0.on_recv(), rx1.on_recv(), rx2.on_recv());
        }
        co_return co_await select_from(c.start, rx0.on_recv(), rx1.on_recv(), rx2.on_recv());
    }());
    EXPECT_EQ(r.index(), c.want);
    std::visit([&](const std::optional<int>& v) { EXPECT_EQ(v, std::optional<int>(10 + int(c.want))); }, r);
    // Branches that did not win keep their items.
    for (std::size_t i = 0; i < 3; ++i) {
        bool left = chans[i].second.try_recv().has_value();
        EXPECT_EQ(left, c.ready[i] && i != c.want) << "channel " << i;
    }
}

// The start rotates the order of checking, not the result index. In rotated_wraps the check begins
// at 2, finds it empty, wraps to 0 and reports index 0; in rotated_from_1_to_2 channel 1 is empty,
// so 2 wins before 0 is considered.
INSTANTIATE_TEST_SUITE_P(
    Select, SelectOrder,
    ::testing::Values(OrderCase{"biased_all", {true, true, true}, 0, 0},
                      OrderCase{"biased_last", {false, false, true}, 0, 2},
                      OrderCase{"biased_skips_empty", {false, true, true}, 0, 1},
                      OrderCase{"rotated_from_1", {true, true, true}, 1, 1},
                      OrderCase{"rotated_wraps", {true, false, false}, 2, 0},
                      OrderCase{"rotated_from_2_skips", {true, true, false}, 2, 0},
                      OrderCase{"rotated_from_1_to_2", {true, false, true}, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Select, RandomStartReachesEveryBranchAndLosesNothing) {
    auto [tx0, rx0] = unbounded_channel<int>();
    auto [tx1, rx1] = unbounded_channel<int>();
    auto [tx2, rx2] = unbounded_channel<int>();
    constexpr int kEach = 200;
    for (int i = 0; i < kEach; ++i) {
        (void)tx0.send(i);
        (void)tx1.send(1000 + i);
        (void)tx2.send(2000 + i);
    }
    auto got = value([&]() -> asio::awaitable<std::array<std::vector<int>, 3>> {
        std::array<std::vector<int>, 3> got;
        std::array<int, 3> first_wins{};
        // 600 rounds drain all three channels exactly. In the first 200 no channel can be empty:
        // even one that won each earlier round still has an item at n = 199. Wins counted there
        // therefore reflect the random start, about 67 per branch, far above the bound of 10.
        for (int n = 0; n < 3 * kEach; ++n) {
            auto r = co_await select_random(rx0.on_recv(), rx1.on_recv(), rx2.on_recv());
            std::visit([&](std::optional<int>& v) { got[r.index()].push_back(*v); }, r);
            if (n < kEach) ++first_wins[r.index()];
        }
        // While all three were ready, each branch won sometimes.
        for (int w : first_wins) EXPECT_GT(w, 10);
        co_return got;
    }());
    for (int c = 0; c < 3; ++c) {
        ASSERT_EQ(got[c].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i) EXPECT_EQ(got[c][i], c * 1000 + i);
    }
}

// Every kind of source wakes a waiting select, and only its own branch wins.
class SelectSources : public VirtualFixture {
protected:
    std::pair<Sender<int>, Receiver<int>> chan = channel<int>(1);
    std::pair<OneshotSender<int>, OneshotReceiver<int>> once = oneshot<int>();
    std::pair<BroadcastSender<int>, BroadcastReceiver<int>> bcast = broadcast<int>(4);
    std::pair<WatchSender<int>, WatchReceiver<int>> w = watch<int>(0);
    Notify notify;
    CancellationToken token;
    Interval interval{clock, clock.now() + 1h, 1h};
    TaskSet<int> set;
    std::pair<Sender<int>, Receiver<int>> never = channel<int>(1);

    // The argument order here fixes the indices used by the trigger table, so a branch added or
    // moved must be matched there. The 2 h deadline is computed when the task first runs, not when
    // it is spawned.
    asio::awaitable<std::size_t> run_select() {
        auto r = co_await select_biased(chan.second.on_recv(),                   // 0
                                        once.second.on_recv(),                   // 1
                                        bcast.second.on_recv(),                  // 2
                                        w.second.on_changed(),                   // 3
                                        notify.notified(),                       // 4
                                        token.on_cancelled(),                    // 5
                                        on_sleep_until(clock, clock.now() + 2h), // 6
                                        interval.on_tick(),                      // 7
                                        set.on_join_next(),                      // 8
                                        when(false, never.second.on_recv()));    // 9
        co_return r.index();
    }
};

TEST_F(SelectSources, EachSourceWakesItsBranch) {
    // The lambdas reach the sources through the fixture, so they act on whatever objects the
    // current round has assigned. Entry 6 makes both timers due at once, and the sleep wins
    // because it is listed before the interval.
    std::vector<std::pair<std::size_t, std::function<void()>>> triggers = {
        {0, [&] { ASSERT_TRUE(chan.first.try_send(1).has_value()); }},
        {1, [&] { ASSERT_TRUE(once.first.send(1).has_value()); }},
        {2, [&] { ASSERT_TRUE(bcast.first.send(1).has_value()); }},
        {3, [&] { w.first.send(1); }},
        {4, [&] { notify.notify_waiters(); }},
        {5, [&] { token.cancel(); }},
        {6, [&] { vc.jump(2h); }},  // the interval's tick (1 h) falls first only with advance()
        {7, [&] { vc.jump(1h); }},
        {8, [&] { set.spawn(ex(), []() -> asio::awaitable<int> { co_return 1; }()); }},
        {9, [&] { ASSERT_TRUE(never.first.try_send(1).has_value()); }},
    };
    for (auto& [want, trigger] : triggers) {
        SCOPED_TRACE("source " + std::to_string(want));
        if (want == 9) continue;  // disabled: checked below together with another source
        // Fresh sources for each round.
        chan = channel<int>(1);
        once = oneshot<int>();
        bcast = broadcast<int>(4);
        w = watch<int>(0);
        token = CancellationToken();
        interval = Interval(clock, clock.now() + 1h, 1h);
        auto h = spawn(ex(), run_select());
        settle();
        // Proves that no branch was ready beforehand, so the win below can only come from the
        // trigger. The watch's initial value, for one, must not count as a change.
        ASSERT_FALSE(h.is_finished());
        trigger();
        settle();
        ASSERT_TRUE(h.is_finished());
        auto r = h.try_join();
        ASSERT_TRUE(r->is_completed()) << r->to_string();
        EXPECT_EQ(r->value(), want);
        while (set.try_join_next()) {
        }
    }
    // A disabled branch never wins, even when ready.
    token = CancellationToken();
    interval = Interval(clock, clock.now() + 1h, 1h);
    chan = channel<int>(1);
    once = oneshot<int>();
    bcast = broadcast<int>(4);
    w = watch<int>(0);
    auto h = spawn(ex(), run_select());
    settle();
    // Puts an item in the disabled branch's channel while the select waits. It must stay waiting,
    // and the cancellation that follows then wins with index 5, showing that the select was still
    // alive.
    triggers[9].second();
    settle();
    EXPECT_FALSE(h.is_finished());
    token.cancel();
    settle();
    EXPECT_EQ(h.try_join()->value(), 5u);
}

TEST_F(Select, LosingAwaitBranchIsCancelledBeforeSelectReturns) {
    struct Ended {
        bool& flag;
        ~Ended() { flag = true; }
    };
    bool child_ended = false;
    bool ended_before_return = false;
    auto [tx, rx] = channel<int>(1);
    value([&]() -> asio::awaitable<void> {
        auto slow = [](Clock c, bool& flag) -> asio::awaitable<int> {
            Ended e{flag};
            co_await c.sleep(1h);
            co_return 1;
        };
        auto r = co_await select_biased(on_await(slow(clock, child_ended)), on_sleep(clock, 1s));
        // Copied right after the select returns: checking child_ended only after value() could not
        // tell whether the child ended before or after that point.
        ended_before_return = child_ended;
        EXPECT_EQ(r.index(), 1u);
    }());
    EXPECT_TRUE(ended_before_return);
    // The losing child's 1 h sleep must be withdrawn as well, not just left to expire.
    EXPECT_EQ(vc.pending_timers(), 0u);
}

// Aborting a select's task stops and awaits its on_await children before the task ends: a child may
// hold pointers into the frames the abort unwinds.
TEST_F(Select, AbortedSelectStopsItsAwaitChildrenBeforeTheTaskEnds) {
    struct ChildEnd {
        bool& flag;
        ~ChildEnd() { flag = true; }
    };
    bool child_ended = false;
    auto h = spawn(ex(), [](Clock c, bool& flag) -> asio::awaitable<void> {
        auto slow = [](Clock c, bool& flag) -> asio::awaitable<int> {
            ChildEnd e{flag};
            co_await c.sleep(1h);
            co_return 1;
        };
        co_await select_biased(on_await(slow(c, flag)), on_sleep(c, 2h));
    }(clock, child_ended));
    // The child has to be inside its sleep before the abort; otherwise its ChildEnd might never be
    // constructed and the flag would stay false.
    settle();
    h.abort();
    settle();
    ASSERT_TRUE(h.is_finished());
    EXPECT_TRUE(h.try_join()->is_aborted());
    EXPECT_TRUE(child_ended);
}

TEST_F(Select, AwaitBranchExceptionPropagatesAndAllDisabledIsAnError) {
    auto r = run([&]() -> asio::awaitable<void> {
        auto failing = []() -> asio::awaitable<int> {
            // Suspends once, so the exception comes out of a resumed child rather than straight
            // from its start.
            co_await yield();
            throw std::runtime_error("inner");
        };
        co_await select_biased(on_await(failing()), on_sleep(clock, 1h));
    }());
    ASSERT_TRUE(r.is_panicked());
    EXPECT_EQ(r.panic().message, "inner");

    auto [tx, rx] = channel<int>(1);
    // With its one branch disabled this select could never complete, so it must throw instead of
    // waiting forever. run() is used because value() would turn the panic into an exception in the
    // test.
    auto r2 = run([&]() -> asio::awaitable<void> { co_await select_biased(when(false, rx.on_recv())); }());
    ASSERT_TRUE(r2.is_panicked());
}

// An aborted select takes nothing from any branch: items stay queued, a notify_one permit handed to it
// goes to the next waiter.
TEST_F(Select, AbortedSelectTakesNothing) {
    auto [tx, rx] = channel<int>(1);
    Notify notify;
    auto h = spawn(ex(), [](Receiver<int>& rx, Notify& notify) -> asio::awaitable<void> {
        co_await select_biased(rx.on_recv(), notify.notified());
    }(rx, notify));
    // The select must be registered with both sources before the abort, or neither the item nor
    // the permit would be offered to it.
    settle();
    h.abort();
    ASSERT_TRUE(tx.try_send(1).has_value());  // both wake the select before the abort lands
    notify.notify_one();
    settle();
    EXPECT_TRUE(h.try_join()->is_aborted());
    EXPECT_EQ(rx.try_recv().value(), 1);
    // If the permit had vanished with the aborted task, this wait would reach run()'s virtual time
    // limit and throw.
    value(notify.wait());  // the permit was passed on, not lost
}

}  // namespace
}  // namespace support::async::test

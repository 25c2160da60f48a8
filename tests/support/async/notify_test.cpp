/*
 * Pins down which waiters a Notify wakes and when a permit outlives the call that made it. Tasks
 * run on the fixture's single-threaded context, and settle() between steps fixes who is already
 * waiting when a notification comes.
 */
#include "support/async/notify.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

namespace support::async::test {
namespace {

using NotifyTest = VirtualFixture;

// The Notified is made by the caller and passed by value, so its place relative to
// notify_waiters() is set at the spawn line, not when the coroutine first runs.
asio::awaitable<void> wait_and_count(Notified n, int& count) {
    co_await n.wait();
    ++count;
}

TEST_F(NotifyTest, NotifyWaitersWakesOnlyThoseMadeBefore) {
    Notify n;
    int count = 0;
    auto made_before_awaited_after = n.notified();
    auto a = spawn(ex(), wait_and_count(n.notified(), count));
    auto b = spawn(ex(), wait_and_count(n.notified(), count));
    settle();
    n.notify_waiters();
    auto late = spawn(ex(), wait_and_count(n.notified(), count));  // made after: no stored permit
    settle();
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(late.is_finished());
    // Created before the call, awaited only now: completes.
    value(made_before_awaited_after.wait());
    n.notify_waiters();
    settle();
    EXPECT_EQ(count, 3);
}

TEST_F(NotifyTest, NotifyOneWakesInOrderOrStoresOnePermit) {
    Notify n;
    n.notify_one();
    n.notify_one();  // a single permit is stored, not two
    value(n.wait());
    auto r = value(timeout(clock, 1s, n.wait()));
    EXPECT_FALSE(r.has_value());

    std::vector<int> order;
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(spawn(ex(), [](const Notify& n, int i, std::vector<int>& order) -> asio::awaitable<void> {
            co_await n.wait();
            order.push_back(i);
        }(n, i, order)));
        // Queues task i before i + 1 is spawned; the two later notifications then wake 0 and 1,
        // and task 2 stays waiting.
        settle();
    }
    n.notify_one();
    settle();
    n.notify_one();
    settle();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace support::async::test

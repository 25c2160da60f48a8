#include "support/async/channel.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace support::async::test {
namespace {

// ---- bounded channel, non-waiting operations, as scripts

enum class Op { TrySend, TryRecv, CloseRx, DropRx, DropTx, CloneTx };
enum class Want { Ok, Full, Closed, Empty, Disconnected };

struct Step {
    Op op;
    int arg;    // value to send / value expected from a receive
    Want want;
};

struct Script {
    const char* name;
    std::size_t capacity;
    std::vector<Step> steps;
};

class BoundedScript : public ::testing::TestWithParam<Script> {};

TEST_P(BoundedScript, Runs) {
    const Script& s = GetParam();
    auto [tx0, rx0] = channel<std::unique_ptr<int>>(s.capacity);
    std::vector<std::optional<Sender<std::unique_ptr<int>>>> txs;
    txs.emplace_back(std::move(tx0));
    std::optional<Receiver<std::unique_ptr<int>>> rx(std::move(rx0));
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& st = s.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (st.op) {
        case Op::TrySend: {
            auto r = txs.front()->try_send(std::make_unique<int>(st.arg));
            if (st.want == Want::Ok) {
                EXPECT_TRUE(r.has_value());
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().is_full(), st.want == Want::Full);
                EXPECT_EQ(r.error().is_closed(), st.want == Want::Closed);
                ASSERT_TRUE(r.error().value);
                EXPECT_EQ(*r.error().value, st.arg);  // handed back intact
            }
            break;
        }
        case Op::TryRecv: {
            auto r = rx->try_recv();
            if (st.want == Want::Ok) {
                ASSERT_TRUE(r.has_value());
                EXPECT_EQ(**r, st.arg);
            } else {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error(), st.want == Want::Empty ? TryRecvError::Empty : TryRecvError::Disconnected);
            }
            break;
        }
        case Op::CloseRx: rx->close(); break;
        case Op::DropRx: rx.reset(); break;
        case Op::DropTx: txs.pop_back(); break;
        case Op::CloneTx: txs.emplace_back(*txs.front()); break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channel, BoundedScript,
    ::testing::Values(
        Script{"full_hands_value_back", 2,
               {{Op::TrySend, 1, Want::Ok}, {Op::TrySend, 2, Want::Ok}, {Op::TrySend, 3, Want::Full},
                {Op::TryRecv, 1, Want::Ok}, {Op::TrySend, 4, Want::Ok}, {Op::TrySend, 5, Want::Full},
                {Op::TryRecv, 2, Want::Ok}, {Op::TryRecv, 4, Want::Ok}, {Op::TryRecv, 0, Want::Empty}}},
        Script{"close_then_drain", 3,
               {{Op::TrySend, 1, Want::Ok}, {Op::TrySend, 2, Want::Ok}, {Op::CloseRx, 0, Want::Ok},
                {Op::TrySend, 3, Want::Closed}, {Op::TryRecv, 1, Want::Ok}, {Op::TryRecv, 2, Want::Ok},
                {Op::TryRecv, 0, Want::Disconnected}}},
        Script{"closed_beats_full", 1,
               {{Op::TrySend, 1, Want::Ok}, {Op::CloseRx, 0, Want::Ok}, {Op::TrySend, 2, Want::Closed}}},
        Script{"receiver_gone", 2, {{Op::TrySend, 1, Want::Ok}, {Op::DropRx, 0, Want::Ok},
                                    {Op::TrySend, 2, Want::Closed}}},
        Script{"last_sender_gone_after_drain", 4,
               {{Op::CloneTx, 0, Want::Ok}, {Op::TrySend, 7, Want::Ok}, {Op::DropTx, 0, Want::Ok},
                {Op::TryRecv, 7, Want::Ok}, {Op::TryRecv, 0, Want::Empty}, {Op::TrySend, 8, Want::Ok},
                {Op::DropTx, 0, Want::Ok}, {Op::TryRecv, 8, Want::Ok}, {Op::TryRecv, 0, Want::Disconnected}}},
        Script{"queued_items_survive_last_sender", 4,
               {{Op::TrySend, 1, Want::Ok}, {Op::TrySend, 2, Want::Ok}, {Op::DropTx, 0, Want::Ok},
                {Op::TryRecv, 1, Want::Ok}, {Op::TryRecv, 2, Want::Ok}, {Op::TryRecv, 0, Want::Disconnected}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Channel, SenderCopiesAreCounted) {
    auto [tx, rx] = channel<int>(4);
    {
        auto copy = tx;
        Sender<int> moved(std::move(tx));
        EXPECT_FALSE(rx.is_closed());
        EXPECT_TRUE(copy.try_send(1).has_value());
    }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Disconnected);
}

// ---- waiting operations

using ChannelAsync = VirtualFixture;

TEST_F(ChannelAsync, SendWaitsForRoomInOrderAndRecvEndsAfterDrain) {
    auto [tx, rx] = channel<int>(1);
    std::vector<int> got;
    auto producer = [](Sender<int> tx, int base) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto r = co_await tx.send(base + i);
            EXPECT_TRUE(r.has_value());
        }
    };
    auto consumer = [&](Receiver<int> rx) -> asio::awaitable<void> {
        co_await clock.sleep(1s);  // let both producers block on the full channel
        while (auto v = co_await rx.recv()) got.push_back(*v);
    };
    auto p1 = spawn(ex(), producer(tx, 0));
    auto p2 = spawn(ex(), producer(std::move(tx), 100));
    auto c = spawn(ex(), consumer(std::move(rx)));
    ASSERT_TRUE(vc.run_until(ctx, [&] { return c.is_finished(); }, 1min));
    std::vector<int> a, b;
    for (int v : got) (v < 100 ? a : b).push_back(v);
    EXPECT_EQ(a, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(b, (std::vector<int>{100, 101, 102}));
}

TEST_F(ChannelAsync, WaitingSenderSeesReceiverGoAndGetsValueBack) {
    auto [tx, rx0] = channel<std::string>(1);
    auto rx = std::make_unique<Receiver<std::string>>(std::move(rx0));
    ASSERT_TRUE(tx.try_send("first").has_value());
    auto h = spawn(ex(), [](Sender<std::string> tx) -> asio::awaitable<std::string> {
        auto r = co_await tx.send("second");
        co_return r ? std::string("sent") : r.error().value;
    }(tx));
    settle();
    EXPECT_FALSE(h.is_finished());
    rx.reset();
    settle();
    auto r = h.try_join();
    ASSERT_TRUE(r && r->is_completed());
    EXPECT_EQ(r->value(), "second");
}

TEST_F(ChannelAsync, RecvManyTakesUpToLimitThenReportsClose) {
    auto [tx, rx] = channel<int>(10);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
    auto counts = value([](Receiver<int> rx, Sender<int> tx) -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<int> out;
        std::vector<std::size_t> counts;
        counts.push_back(co_await rx.recv_many(out, 3));
        counts.push_back(co_await rx.recv_many(out, 3));
        { auto drop = std::move(tx); }
        counts.push_back(co_await rx.recv_many(out, 3));
        EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 3, 4}));
        co_return counts;
    }(std::move(rx), std::move(tx)));
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2, 0}));
}

// A receive that is cancelled while waiting, or that loses a race in a select or a timeout, must leave
// every item in the channel.
TEST_F(ChannelAsync, CancelledRecvLosesNoItem) {
    auto [tx, rx] = channel<int>(8);
    auto waiting = spawn(ex(), [](Receiver<int>& rx) -> asio::awaitable<void> { co_await rx.recv(); }(rx));
    settle();
    waiting.abort();
    settle();
    ASSERT_TRUE(waiting.try_join()->is_aborted());

    // Timed out while empty; then the item arrives exactly as a second timeout expires.
    auto r1 = value(timeout(clock, 1s, rx.recv()));
    EXPECT_FALSE(r1.has_value());
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto r2 = value(timeout(clock, 0s, rx.recv()));
    ASSERT_TRUE(r2.has_value());
    EXPECT_EQ(**r2, 1);

    // Aborting a task whose recv was woken but has not run yet keeps the item.
    auto racing = spawn(ex(), [](Receiver<int>& rx) -> asio::awaitable<std::optional<int>> {
        co_return co_await rx.recv();
    }(rx));
    settle();
    ASSERT_TRUE(tx.try_send(2).has_value());  // wakes the task (completion posted, not run)
    racing.abort();
    settle();
    auto rr = racing.try_join();
    ASSERT_TRUE(rr);
    if (rr->is_aborted()) {
        EXPECT_EQ(rx.try_recv().value(), 2);
    } else {
        EXPECT_EQ(rr->value(), 2);
    }
}

// Asio's own per-operation cancellation (here through its awaitable operators) reaches kit operations.
TEST_F(ChannelAsync, AsioOperatorsCancelRecvWithoutLoss) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [tx, rx] = channel<int>(4);
    auto first = value([](Receiver<int>& rx, Clock c) -> asio::awaitable<std::size_t> {
        auto r = co_await (rx.recv() || c.sleep(1s));
        co_return r.index();
    }(rx, clock));
    EXPECT_EQ(first, 1u);
    ASSERT_TRUE(tx.try_send(5).has_value());
    EXPECT_EQ(rx.try_recv().value(), 5);
}

TEST_F(ChannelAsync, CancelledSendDoesNotEnqueueAndReserveIsCancellationSafe) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(1).has_value());
    auto blocked = spawn(ex(), [](Sender<int> tx) -> asio::awaitable<void> { co_await tx.send(2); }(tx));
    auto r = value(timeout(clock, 1s, tx.reserve()));
    EXPECT_FALSE(r.has_value());
    blocked.abort();
    settle();
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // the aborted send left nothing
    // The slot freed above is free again: neither the aborted send nor the timed-out reserve kept it.
    EXPECT_TRUE(tx.try_send(3).has_value());
    EXPECT_TRUE(tx.try_send(4).error().is_full());
}

// ---- plain threads

TEST(ChannelThreads, UnboundedFromPlainThreadsToBlockingReceiver) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    auto [tx, rx] = unbounded_channel<int>();
    std::vector<int> got;
    std::thread consumer([&rx = rx, &got] {
        while (auto v = rx.recv_blocking()) got.push_back(*v);
    });
    {
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([t, tx = tx] {
                for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(tx.send(t * kPerThread + i).has_value());
            });
        }
        for (auto& p : producers) p.join();
        auto drop = std::move(tx);
    }
    consumer.join();
    ASSERT_EQ(got.size(), std::size_t(kThreads * kPerThread));
    // Per producer, order is kept; overall, nothing lost or duplicated.
    std::vector<int> last(kThreads, -1);
    for (int v : got) {
        int t = v / kPerThread;
        EXPECT_GT(v, last[t]);
        last[t] = v;
    }
    std::set<int> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size());
}

// A coroutine waiting on a channel fed only by plain threads keeps io_context::run() going (the wait
// counts as outstanding work) until the channel closes.
TEST(ChannelThreads, PlainThreadsFeedWaitingCoroutine) {
    asio::io_context ctx;
    auto [tx, rx] = unbounded_channel<int>();
    long sum = 0;
    auto consumer = spawn(ctx.get_executor(), [](UnboundedReceiver<int> rx, long& sum) -> asio::awaitable<void> {
        while (auto v = co_await rx.recv()) sum += *v;
    }(std::move(rx), sum));
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        producers.emplace_back([tx = tx] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            for (int i = 1; i <= 1000; ++i) (void)tx.send(i);
        });
    }
    { auto drop = std::move(tx); }
    std::thread runner([&] { ctx.run(); });
    for (auto& p : producers) p.join();
    runner.join();
    EXPECT_TRUE(consumer.is_finished());
    EXPECT_EQ(sum, 4 * 500500L);
}

TEST(ChannelThreads, BoundedStressOnFourThreads) {
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 5000;
    asio::io_context ctx;
    auto [tx, rx] = channel<int>(8);
    std::vector<int> got;
    std::vector<TaskHandle<void>> tasks;
    for (int p = 0; p < kProducers; ++p) {
        tasks.push_back(spawn(ctx.get_executor(), [](Sender<int> tx, int p) -> asio::awaitable<void> {
            for (int i = 0; i < kPerProducer; ++i) {
                auto r = co_await tx.send(p * kPerProducer + i);
                EXPECT_TRUE(r.has_value());
            }
        }(tx, p)));
    }
    { auto drop = std::move(tx); }
    tasks.push_back(spawn(ctx.get_executor(), [](Receiver<int> rx, std::vector<int>& got) -> asio::awaitable<void> {
        std::vector<int> batch;
        while (co_await rx.recv_many(batch, 16) > 0) {
        }
        got = std::move(batch);
    }(std::move(rx), got)));
    run_threads(ctx, 4);
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
    ASSERT_EQ(got.size(), std::size_t(kProducers * kPerProducer));
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(got[i], i);
}

// ---- a context that shuts down

// Sets a flag when the frame holding it is destroyed.
struct Sentinel {
    std::shared_ptr<std::atomic<bool>> gone;
    ~Sentinel() {
        if (gone) gone->store(true);
    }
};

// The context goes away while a task waits for a receive and the channel's last sender sits in work
// queued on a strand. Shutting down the strands destroys that work: dropping the sender wakes the
// waiter under the channel's lock, and the waiter's strand, already shut down, destroys what is posted
// to it at once. The waiting frame must still be destroyed, without the thread deadlocking on the
// channel's lock when the frame unlinks itself.
TEST(ChannelShutdown, LastSenderDroppedByTheShutdownFreesTheWaiterWithoutDeadlock) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread owner([gone, finished] {
        {
            asio::io_context ctx;
            // A first wait outside any strand: the kit's waits are then known to the context before its
            // strands are, and the strands shut down first.
            auto [tx0, rx0] = channel<int>(1);
            asio::co_spawn(
                ctx, [](Receiver<int> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx0)),
                asio::detached);
            ctx.poll();
            auto [tx, rx] = channel<int>(1);
            // On a strand, as every task is.
            spawn(asio::make_strand(ctx.get_executor()), [](Receiver<int> rx, Sentinel s) -> asio::awaitable<void> {
                (void)co_await rx.recv();
                (void)s;
            }(std::move(rx), Sentinel{gone})).detach();
            ctx.poll();
            asio::post(asio::make_strand(ctx.get_executor()), [tx = std::move(tx)] { (void)tx; });
        }
        finished->store(true);
    });
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!finished->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    if (!finished->load()) {
        owner.detach();
        FAIL() << "destroying the context deadlocked";
    }
    owner.join();
    EXPECT_TRUE(gone->load());
}

}  // namespace
}  // namespace support::async::test

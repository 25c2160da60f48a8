/*
 * Checks how single-value and fan-out channels deliver, and what each side sees once the other is
 * gone. Most cases run coroutines under virtual time, where settle() parks a receiver before the
 * send; one uses a real thread and a blocking receive. The lag cases run from a table: a slow
 * receiver and one that keeps up share a sender, and the slow one's reads are written as strings
 * to compare with the expected list.
 */
#include "support/async/broadcast.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <string>
#include <thread>

namespace support::async::test {
namespace {

using Oneshot = VirtualFixture;

TEST_F(Oneshot, ValueSenderDroppedAndReceiverGone) {
    {
        auto [tx, rx] = oneshot<std::string>();
        auto h = spawn(ex(), [](OneshotReceiver<std::string> rx) -> asio::awaitable<std::string> {
            auto r = co_await rx.recv();
            co_return r ? *r : "dropped";
        }(std::move(rx)));
        // Lets the receiver suspend first, so the send has to wake a waiting task rather than
        // leave a value for a later receive.
        settle();
        ASSERT_TRUE(tx.send("v").has_value());
        settle();
        EXPECT_EQ(h.try_join()->value(), "v");
    }
    {
        auto [tx, rx] = oneshot<int>();
        EXPECT_EQ(rx.try_recv().error(), OneshotTryError::Empty);
        { auto drop = std::move(tx); }
        EXPECT_EQ(rx.try_recv().error(), OneshotTryError::SenderDropped);
        EXPECT_FALSE(value(rx.recv()).has_value());
    }
    {
        auto [tx, rx] = oneshot<int>();
        { auto drop = std::move(rx); }
        EXPECT_TRUE(tx.is_closed());
        auto r = tx.send(5);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), 5);  // handed back
    }
    {
        // A timed-out receive keeps the value for the next one.
        auto [tx, rx] = oneshot<int>();
        EXPECT_FALSE(value(timeout(clock, 1s, rx.recv())).has_value());
        ASSERT_TRUE(tx.send(8).has_value());
        EXPECT_EQ(*value(rx.recv()), 8);
    }
}

TEST(OneshotThreads, BlockingReceiveOnPlainThread) {
    for (bool send : {true, false}) {
        auto [tx, rx] = oneshot<int>();
        // The thread's closure owns the sender. With send == false it is destroyed unused when the
        // thread ends, and that is what lets recv_blocking() return empty.
        std::thread t([tx = std::move(tx), send]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (send) (void)tx.send(3);
        });
        auto r = rx.recv_blocking();
        t.join();
        EXPECT_EQ(r.has_value(), send);
        if (r) {
            EXPECT_EQ(*r, 3);
        }
    }
}

// A receiver that falls behind gets one Lagged{n} notice, then the oldest retained value.
struct LagCase {
    const char* name;
    std::size_t capacity;
    int sent;                   // values 0..sent-1 sent before the receiver reads
    std::vector<std::string> want;  // what it reads: "v<k>", "lag<n>", "closed"
};

class BroadcastLag : public VirtualFixture, public ::testing::WithParamInterface<LagCase> {};

TEST_P(BroadcastLag, NoticesThenContinues) {
    const LagCase& c = GetParam();
    auto [tx0, rx] = broadcast<int>(c.capacity);
    // Held by pointer so that the sender can be destroyed before the slow receiver reads; with a
    // live sender the read loop would wait after the last value and never see the close.
    auto tx = std::make_unique<BroadcastSender<int>>(std::move(tx0));
    auto keep_up = tx->subscribe();
    for (int i = 0; i < c.sent; ++i) {
        ASSERT_EQ(tx->send(i).value(), 2u);
        // The second receiver reads as values come and never lags.
        EXPECT_EQ(keep_up.try_recv()->value(), i);
    }
    tx.reset();
    auto got = value([](BroadcastReceiver<int>& rx) -> asio::awaitable<std::vector<std::string>> {
        std::vector<std::string> got;
        for (;;) {
            auto r = co_await rx.recv();
            if (r.is_closed()) break;
            got.push_back(r.is_lagged() ? "lag" + std::to_string(r.lagged()) : "v" + std::to_string(r.value()));
        }
        got.push_back("closed");
        co_return got;
    }(rx));
    EXPECT_EQ(got, c.want);
}

// With capacity 2 and 7 values sent, only 5 and 6 are retained: the receiver missed 0 to 4, reads
// "lag5", then both values, then the close. At capacity 3 with 3 sent nothing is overwritten, so
// no notice comes.
INSTANTIATE_TEST_SUITE_P(
    Broadcast, BroadcastLag,
    ::testing::Values(LagCase{"within_capacity", 3, 3, {"v0", "v1", "v2", "closed"}},
                      LagCase{"one_missed", 3, 4, {"lag1", "v1", "v2", "v3", "closed"}},
                      LagCase{"many_missed", 2, 7, {"lag5", "v5", "v6", "closed"}},
                      LagCase{"nothing_sent", 2, 0, {"closed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Oneshot, BroadcastWakesEveryWaitingReceiverAndNeedsOne) {
    auto [tx, rx] = broadcast<int>(4);
    auto rx2 = rx.resubscribe();
    // Takes the receiver by value so the task's frame owns it. Both receivers are gone once the
    // readers end, which the failing send below depends on.
    auto reader = [](BroadcastReceiver<int> rx) -> asio::awaitable<int> { co_return (co_await rx.recv()).value(); };
    auto h1 = spawn(ex(), reader(std::move(rx)));
    auto h2 = spawn(ex(), reader(std::move(rx2)));
    settle();
    ASSERT_EQ(tx.send(9).value(), 2u);
    settle();
    EXPECT_EQ(h1.try_join()->value(), 9);
    EXPECT_EQ(h2.try_join()->value(), 9);
    // No receiver left: the send fails and hands the value back.
    auto r = tx.send(10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 10);
}

}  // namespace
}  // namespace support::async::test

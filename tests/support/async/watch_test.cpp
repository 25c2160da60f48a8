/*
 * Exercises the watch channel, which keeps one current value with a version, and the joined forms
 * that wait on several channels at once. The tests follow one pattern: spawn a coroutine that
 * awaits changed(), call settle() so it reaches its wait, publish from the test body, settle()
 * again and compare what the coroutine recorded. Skipping a settle() would check results before
 * the watcher has had its turn. Falsy results of changed() mark the end of the publishers, which
 * is what stops the watcher loops.
 */
#include "support/async/time.hpp"
#include "support/async/watch.hpp"

#include "support/async/harness.hpp"

#include <string>

namespace support::async::test {
namespace {

using Watch = VirtualFixture;

enum class Pub { Send, SendIfModified, SendModify };
struct PubStep {
    Pub how;
    int value;
    // Added to the counters as 0 or 1, so a step accounts for at most one wake and one version.
    bool publishes;  // expected: watchers see a new version and waiting ones wake
};

struct PubCase {
    const char* name;
    std::vector<PubStep> steps;
};

class WatchPublish : public VirtualFixture, public ::testing::WithParamInterface<PubCase> {};

TEST_P(WatchPublish, WakesOnlyOnChange) {
    auto [tx, rx] = watch<int>(1);
    int wakes = 0;
    // The receiver is a coroutine parameter, not a capture: the lambda object dies at the end of
    // this statement, while parameters live on in the coroutine frame. The watcher waits on its
    // own copy, leaving the outer rx free for reading version and value.
    auto watcher = spawn(ex(), [](WatchReceiver<int> rx, int& wakes) -> asio::awaitable<void> {
        while (co_await rx.changed()) ++wakes;
    }(rx, wakes));
    settle();
    std::uint64_t version = rx.version();
    int expected_wakes = 0;
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const PubStep& s = GetParam().steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        bool published = false;
        switch (s.how) {
        case Pub::Send: published = tx.send(s.value); break;
        case Pub::SendIfModified:
            published = tx.send_if_modified([&](int& v) {
                if (v == s.value) return false;
                v = s.value;
                return true;
            });
            break;
        case Pub::SendModify:
            // The callback reports nothing back, so published is set by hand below; for this case
            // the wake and version checks carry the proof.
            tx.send_modify([&](int& v) { v = s.value; });
            published = true;
            break;
        }
        settle();
        EXPECT_EQ(published, s.publishes);
        // For send_equal_is_silent, which starts at 1 and sends 1, 2, 2, 3, the expected count
        // runs 0, 1, 1, 2.
        expected_wakes += s.publishes;
        version += s.publishes;
        EXPECT_EQ(wakes, expected_wakes);
        EXPECT_EQ(rx.version(), version);
        EXPECT_EQ(rx.get(), s.value);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Watch, WatchPublish,
    ::testing::Values(PubCase{"send_equal_is_silent",
                              {{Pub::Send, 1, false}, {Pub::Send, 2, true}, {Pub::Send, 2, false}, {Pub::Send, 3, true}}},
                      PubCase{"send_if_modified", {{Pub::SendIfModified, 1, false}, {Pub::SendIfModified, 5, true}}},
                      PubCase{"send_modify_always_wakes", {{Pub::SendModify, 1, true}, {Pub::SendModify, 1, true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Watch, PublisherGoneAfterLastChangeIsSeen) {
    auto [tx0, rx] = watch<std::string>("a");
    // Held by pointer so that reset() can destroy the sender in mid-test; a structured binding
    // would live to the end of the scope.
    auto tx = std::make_unique<WatchSender<std::string>>(std::move(tx0));
    tx->send("b");
    tx.reset();
    EXPECT_TRUE(rx.is_closed());
    auto r1 = value(rx.changed());  // the unseen "b" first
    EXPECT_TRUE(r1.has_value());
    auto r2 = value(rx.changed());
    EXPECT_FALSE(r2.has_value());
    EXPECT_EQ(rx.get(), "b");  // the last value stays readable
    EXPECT_EQ(*rx.borrow(), "b");

    // A watcher already waiting learns it too.
    auto [tx2, rx2] = watch<int>(0);
    auto h = spawn(ex(), [](WatchReceiver<int> rx) -> asio::awaitable<bool> {
        co_return (co_await rx.changed()).has_value();
    }(rx2));
    settle();
    { auto drop = std::move(tx2); }
    settle();
    // Here the wait itself succeeded in finishing; false is the task's own result, meaning
    // changed() came back empty.
    EXPECT_FALSE(h.try_join()->value());
}

TEST_F(Watch, CancelledChangedMarksNothingSeen) {
    auto [tx, rx] = watch<int>(0);
    // The limit expires because nothing is sent, so changed() is dropped while waiting.
    auto r = value(timeout(clock, 1s, rx.changed()));
    EXPECT_FALSE(r.has_value());
    tx.send(4);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.get_and_update(), 4);
    EXPECT_FALSE(rx.has_changed());
    // A copy has seen what the original has seen; a new subscriber has seen the current value.
    auto copy = rx;
    // Both receivers exist before 5 is sent and have seen 4, so 5 is new to both.
    auto fresh = tx.subscribe();
    tx.send(5);
    EXPECT_TRUE(copy.has_changed());
    EXPECT_TRUE(fresh.has_changed());
    // The three are rx, copy and fresh.
    EXPECT_EQ(tx.receiver_count(), 3u);
}

TEST_F(Watch, JoinedWatchWakesOnEitherAndEndsWhenAllPublishersGo) {
    auto [ta0, ra] = watch<int>(1);
    auto [tb0, rb] = watch<std::string>("x");
    auto ta = std::make_unique<WatchSender<int>>(std::move(ta0));
    auto tb = std::make_unique<WatchSender<std::string>>(std::move(tb0));
    auto joined = join_watch(ra, rb);
    EXPECT_EQ(joined.get(), std::make_tuple(1, std::string("x")));

    std::vector<std::tuple<int, std::string>> seen;
    bool gone = false;
    auto h = spawn(ex(), [](JoinedWatch<int, std::string>& j, auto& seen, bool& gone) -> asio::awaitable<void> {
        while (co_await j.changed()) seen.push_back(j.get());
        gone = true;
    }(joined, seen, gone));
    settle();
    ta->send(2);
    settle();
    tb->send("y");
    settle();
    tb->send("y");  // equal: no wake
    settle();
    tb.reset();     // one publisher gone: the joined watcher goes on
    settle();
    EXPECT_FALSE(gone);
    ta->send(3);
    settle();
    ta.reset();
    settle();
    EXPECT_TRUE(gone);
    // Entries pair the changed value with the other channel's current one; the repeated "y" and
    // the loss of tb add none.
    EXPECT_EQ(seen, (std::vector<std::tuple<int, std::string>>{{2, "x"}, {2, "y"}, {3, "y"}}));
}

TEST_F(Watch, JoinedWatchListOfOneType) {
    auto [t1, r1] = watch<int>(1);
    auto [t2, r2] = watch<int>(2);
    JoinedWatchList<int> list({r1, r2});
    EXPECT_EQ(list.get(), (std::vector<int>{1, 2}));
    auto h = spawn(ex(), [](JoinedWatchList<int>& l) -> asio::awaitable<std::vector<int>> {
        co_await l.changed();
        co_return l.get();
    }(list));
    settle();
    // The initial values 1 and 2 count as seen, so the first changed() still waits.
    EXPECT_FALSE(h.is_finished());
    t2.send(20);
    settle();
    // Values keep the order of the receivers given to the list, so only the second position
    // changes.
    EXPECT_EQ(h.try_join()->value(), (std::vector<int>{1, 20}));
}

}  // namespace
}  // namespace support::async::test

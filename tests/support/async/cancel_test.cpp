/*
 * Checks that cancelling a token reaches its descendants but not its parent or siblings, whether
 * they are polled, awaited or still being created. The tree tests run table cases on one thread,
 * the coroutine test suspends waiters and cancels through a guard's destructor, and the last test
 * races cancellation against child creation on real threads.
 */
#include "support/async/cancel.hpp"
#include "support/async/time.hpp"

#include "support/async/harness.hpp"

#include <array>
#include <string>
#include <thread>

namespace support::async::test {
namespace {

// Tree: root -> a -> a1, root -> b. Nodes by index: 0 root, 1 a, 2 a1, 3 b.
struct TreeCase {
    const char* name;
    int cancel;                  // node to cancel
    bool drop_a;                 // drop every handle of `a` first
    std::array<bool, 4> expect;  // which nodes end up cancelled
};

class TokenTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TokenTree, CancelsDownwardsOnly) {
    const TreeCase& c = GetParam();
    CancellationToken root;
    // Optional, so that this handle can be dropped while the rest of the tree lives on.
    std::optional<CancellationToken> a = root.child_token();
    CancellationToken a1 = a->child_token();
    CancellationToken b = root.child_token();
    std::array<CancellationToken, 4> nodes{root, *a, a1, b};
    // This copy is a handle too. A case that drops node 1 must not target it, or the copy would
    // keep it alive.
    CancellationToken target = nodes[c.cancel];
    if (c.drop_a) {
        a.reset();
        // The array holds a second handle to a, so resetting the optional alone would not drop
        // them all. Node 2 must still be cancelled through root afterwards.
        nodes[1] = CancellationToken();  // unrelated token in its slot
    }
    target.cancel();
    for (int i = 0; i < 4; ++i) {
        if (c.drop_a && i == 1) continue;
        EXPECT_EQ(nodes[i].is_cancelled(), c.expect[i]) << "node " << i;
    }
    // A child made now is cancelled exactly when its parent is.
    for (int i = 0; i < 4; ++i) {
        if (c.drop_a && i == 1) continue;
        EXPECT_EQ(nodes[i].child_token().is_cancelled(), c.expect[i]) << "new child of node " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Cancel, TokenTree,
                         ::testing::Values(TreeCase{"root", 0, false, {true, true, true, true}},
                                           TreeCase{"middle", 1, false, {false, true, true, false}},
                                           TreeCase{"leaf", 2, false, {false, false, true, false}},
                                           TreeCase{"sibling", 3, false, {false, false, false, true}},
                                           TreeCase{"root_after_middle_dropped", 0, true, {true, false, true, true}}),
                         [](const auto& info) { return std::string(info.param.name); });

using CancelAsync = VirtualFixture;

TEST_F(CancelAsync, AwaitersWakeOnAncestorCancelAndDropGuard) {
    CancellationToken root;
    auto child = root.child_token();
    int woken = 0;
    // The lambda captures nothing and takes the token by value, so the coroutine frame owns what
    // it needs after the lambda object is gone.
    auto waiter = [](CancellationToken t, int& woken) -> asio::awaitable<void> {
        co_await t.cancelled();
        ++woken;
    };
    auto h1 = spawn(ex(), waiter(child, woken));
    auto h2 = spawn(ex(), waiter(child.child_token(), woken));
    // Lets both waiters suspend first; otherwise they could find the token already cancelled and
    // never test the wake-up.
    settle();
    EXPECT_EQ(woken, 0);
    {
        DropGuard guard(root);
        DropGuard disarmed(CancellationToken{});
        CancellationToken kept = disarmed.disarm();
        // The duty to cancel moves along with the guard. Nothing may fire until the closing brace,
        // where moved cancels root and wakes the waiters on its child and grandchild.
        DropGuard moved(std::move(guard));
        settle();
        EXPECT_EQ(woken, 0);
        EXPECT_FALSE(kept.is_cancelled());
    }
    settle();
    EXPECT_EQ(woken, 2);
    EXPECT_TRUE(root.is_cancelled());
    // Already cancelled: completes at once.
    value(child.cancelled());
}

TEST(CancelThreads, ConcurrentCancelAndChildCreation) {
    // Repeated because each round interleaves the threads differently.
    for (int round = 0; round < 10; ++round) {
        CancellationToken root;
        std::vector<CancellationToken> children[4];
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // The middle token is a temporary that dies at once, so the grandchild must stay
                // reachable from root without it. Each thread fills only its own vector, which
                // needs no lock.
                for (int i = 0; i < 200; ++i) children[t].push_back(root.child_token().child_token());
            });
        }
        // May run before, between or after the creations: a grandchild is either reached by the
        // cancel or born cancelled.
        threads.emplace_back([&] { root.cancel(); });
        for (auto& th : threads) th.join();
        for (auto& list : children) {
            for (auto& c : list) ASSERT_TRUE(c.is_cancelled());
        }
    }
}

}  // namespace
}  // namespace support::async::test

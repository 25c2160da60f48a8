// When a finished operation's handler runs. A receipt on the endpoint's receive task finishes reads and
// accepts of other tasks: their handlers run at once in that turn when they belong to another strand of
// the same loop, and otherwise (the finishing strand itself, another loop's strand, a caller that may
// hold locks of its own) in a later turn of their own executor.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "quic/asio/ops.hpp"

namespace quic::asio::detail {
namespace {

namespace net = boost::asio;
using IoStrand = net::strand<net::io_context::executor_type>;

class ReadyHub final : public Hub {
public:
    explicit ReadyHub(net::any_io_executor ex) : ex_(std::move(ex)) {}
    net::any_io_executor executor() const override { return ex_; }
    bool ready = false;  // under m

private:
    net::any_io_executor ex_;
};

// Waits until the hub is ready; gives 7.
struct WaitReady {
    using result_type = int;
    ReadyHub* hub;
    bool attempt(std::optional<int>& out) {
        if (!hub->ready) return false;
        out.emplace(7);
        return true;
    }
    void cancelled(std::optional<int>& out) { out.emplace(0); }
};

TEST(DriverCompletions, AReceiptRunsAnotherStrandsHandlerOfItsLoopAtOnce) {
    enum class Target { other_strand, finishing_strand, other_loop };
    struct Case {
        std::string name;
        Target target;
        bool here;  // delivered by a lock-free caller that lets handlers run in its turn
        bool at_once;
    };
    const std::vector<Case> cases = {
        {"another strand of the loop, from a receipt", Target::other_strand, true, true},
        {"another strand of the loop, from any other step", Target::other_strand, false, false},
        {"the finishing strand itself", Target::finishing_strand, true, false},
        {"a strand of another loop", Target::other_loop, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net::io_context loop(1), other(1);
        const IoStrand receiving(loop.get_executor());
        const IoStrand waiting = c.target == Target::other_loop ? IoStrand(other.get_executor())
                                 : c.target == Target::finishing_strand ? receiving
                                                                         : IoStrand(loop.get_executor());
        auto hub = std::make_shared<ReadyHub>(loop.get_executor());
        std::optional<int> got;
        int runs = 0;
        async_run(hub, 1, WaitReady{hub.get()}, net::bind_executor(waiting, [&](boost::system::error_code ec, int v) {
                      EXPECT_FALSE(ec);
                      EXPECT_TRUE(waiting.running_in_this_thread());
                      got = v;
                      ++runs;
                  }));
        EXPECT_FALSE(got) << "nothing is ready yet";
        std::optional<bool> ran_before_return;
        net::post(receiving, [&] {
            {
                Completions done(c.here);
                std::lock_guard lock(hub->m);
                hub->ready = true;
                hub->wake(1, done);
            }
            ran_before_return = got.has_value();
        });
        loop.run();
        other.run();
        ASSERT_TRUE(ran_before_return.has_value());
        EXPECT_EQ(*ran_before_return, c.at_once);
        EXPECT_EQ(got, std::optional<int>(7));
        EXPECT_EQ(runs, 1);
    }
}

}  // namespace
}  // namespace quic::asio::detail

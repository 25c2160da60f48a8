// Tasks inside a log span: what they log carries the span after every suspension, on whichever thread
// resumes them, and so does what the tasks they spawn log; the threads keep no span once a task has
// run; an empty span leaves the executor as it was.
#include "support/async/span_executor.hpp"

#include "support/async/harness.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"

#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace support::async::test {
namespace {

asio::awaitable<void> hop_and_log(int task, int steps) {
    for (int step = 0; step < steps; ++step) {
        TLOG_INFO("span_test", {{"task", task}}, "step");
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

asio::awaitable<void> log_and_spawn(int task) {
    co_await hop_and_log(task, 20);
    auto child = spawn(co_await asio::this_coro::executor, hop_and_log(100 + task, 3));
    (void)co_await child.join();
}

TEST(InSpan, TasksLogInsideTheSpanAfterEverySuspensionOnAnyThread) {
    log::Capture cap("span_test=trace");
    asio::io_context ctx;
    auto span = TSPAN_INFO("span_test", "outer", {{"k", "v"}});
    ASSERT_TRUE(span);
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 4; ++i) {
        tasks.push_back(spawn(in_span(ctx.get_executor(), span), log_and_spawn(i)));
        // Plain tasks on the same threads: they must not see the span.
        tasks.push_back(spawn(ctx.get_executor(), hop_and_log(-1, 20)));
    }
    run_threads(ctx, 4);
    std::size_t inside = 0, plain = 0;
    for (const auto& e : cap.events()) {
        if (e.message != "step") continue;
        if (e.fields.front().value == "-1") {
            ++plain;
            EXPECT_TRUE(e.spans.empty()) << "a plain task saw " << e.spans.front().name;
        } else {
            ++inside;
            ASSERT_EQ(e.spans.size(), 1u) << "task " << e.fields.front().value;
            EXPECT_EQ(e.spans[0].name, "outer");
            EXPECT_EQ(e.field("k"), "v");
        }
    }
    EXPECT_EQ(inside, 4u * (20 + 3));
    EXPECT_EQ(plain, 4u * 20);
}

TEST(InSpan, AnEmptySpanGivesTheExecutorBack) {
    asio::io_context ctx;
    const asio::any_io_executor ex = ctx.get_executor();
    EXPECT_TRUE(in_span(ex, log::Span()) == ex);
    log::Capture cap("span_test=trace");
    auto span = TSPAN_INFO("span_test", "outer");
    EXPECT_FALSE(in_span(ex, span) == ex);
    EXPECT_TRUE(in_span(ex, span) == in_span(ex, span)) << "the same span over the same executor";
}

}  // namespace
}  // namespace support::async::test

/*
 * Runs the driver's coroutines as a set of tasks that can be refused, cancelled and waited for
 * together. spawn() numbers an accepted task, wraps it in run_task() and adds it to the task set
 * under the spawn mutex. close() takes the same mutex to set the closed flag, cancel the token and
 * abort the set, after which join() drains what is left. Ended tasks are collected by a later
 * spawn() or by join(), and both log one that panicked.
 */
#include "quic/asio/runtime.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "support/async/span_executor.hpp"
#include "support/log/log.hpp"

namespace quic::asio {

namespace log = support::log;

AsioRuntime::AsioRuntime(boost::asio::any_io_executor ex, support::async::Clock clock, RuntimeLabel label)
    : ex_(std::move(ex)), clock_(std::move(clock)), label_(std::move(label)) {}

// Cancels without waiting for the tasks to end; an owner that must know they have ended calls
// close() and awaits join() first.
AsioRuntime::~AsioRuntime() {
    cancel_.cancel();
    tasks_.abort_all();
}

void AsioRuntime::reap() {
    // Finished tasks wait in the set until collected; collect them so a long-lived runtime stays small.
    while (auto r = tasks_.try_join_next()) {
        if (r->is_panicked()) TLOG_ERROR("quic::asio", "transport task {}", r->to_string());
    }
}

namespace {

// Runs `task` unless the runtime was closed before it got to run.
boost::asio::awaitable<void> run_task(boost::asio::awaitable<void> task, support::async::CancellationToken cancel) {
    // The token is looked at only once, here; a task already past this line is stopped by
    // abort_all() instead.
    if (cancel.is_cancelled()) co_return;
    co_await std::move(task);
}

}  // namespace

void AsioRuntime::spawn(boost::asio::awaitable<void> task) {
    std::unique_lock lock(spawn_mutex_);
    if (is_closed()) {
        lock.unlock();
        if (log::enabled(log::Level::Debug, label_.target)) {
            log::emit(log::Level::Debug, label_.target, nullptr, {{"me", label_.me}},
                      "runtime closed, dropping spawned task");
        }
        return;  // `task` is destroyed unrun
    }
    // Counted under the lock and after the closed check, so a refused spawn uses up no number.
    const std::uint64_t id = task_counter_.fetch_add(1, std::memory_order_acq_rel);
    log::Span span;
    if (log::enabled(log::Level::Trace, label_.target)) {
        span = log::Span::open(log::Level::Trace, label_.target, "runtime", {{"me", label_.me}, {"task_id", id}});
    }
    reap();
    // The task runs inside its span: whatever it logs carries the runtime's label and the task number.
    tasks_.spawn(support::async::in_span(ex_, std::move(span)), run_task(std::move(task), cancel_));
}

support::async::Timer AsioRuntime::make_timer(Instant deadline) const {
    support::async::Timer t(clock_);
    t.reset_at(deadline);
    return t;
}

support::Expected<std::unique_ptr<DatagramSocket>, support::Error> AsioRuntime::wrap_udp(int) {
    return support::unexpected(support::Error::from_errno(EOPNOTSUPP));
}

void AsioRuntime::close() {
    std::lock_guard lock(spawn_mutex_);
    closed_.store(true, std::memory_order_release);
    cancel_.cancel();
    tasks_.abort_all();
}

boost::asio::awaitable<void> AsioRuntime::join() {
    while (auto r = co_await tasks_.join_next()) {
        if (r->is_panicked()) TLOG_ERROR("quic::asio", "transport task {}", r->to_string());
    }
}

std::size_t AsioRuntime::task_count() const { return tasks_.size(); }

std::string AsioRuntime::debug_string() const {
    return fmt::format("Runtime {{ id: {}, tasks: {}{}, cancel: {}, task_counter: {} }}", label_.me,
                       tasks_.size(), is_closed() ? " (closed)" : "", cancel_.is_cancelled() ? "cancelled" : "live",
                       task_counter());
}

}  // namespace quic::asio

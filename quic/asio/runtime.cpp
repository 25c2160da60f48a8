#include "quic/asio/runtime.hpp"

#include <cerrno>

#include "support/log/log.hpp"

namespace quic::asio {

AsioRuntime::AsioRuntime(boost::asio::any_io_executor ex, support::async::Clock clock)
    : ex_(std::move(ex)), clock_(std::move(clock)) {}

AsioRuntime::~AsioRuntime() { tasks_.abort_all(); }

void AsioRuntime::reap() {
    // Finished tasks wait in the set until collected; collect them so a long-lived runtime stays small.
    while (auto r = tasks_.try_join_next()) {
        if (r->is_panicked()) TLOG_ERROR("quic::asio", "transport task {}", r->to_string());
    }
}

void AsioRuntime::spawn(boost::asio::awaitable<void> task) {
    if (is_closed()) {
        TLOG_DEBUG("quic::asio", "runtime closed, dropping spawned task");
        return;
    }
    reap();
    tasks_.spawn(ex_, std::move(task));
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
    closed_.store(true, std::memory_order_release);
    tasks_.abort_all();
}

boost::asio::awaitable<void> AsioRuntime::join() {
    while (auto r = co_await tasks_.join_next()) {
        if (r->is_panicked()) TLOG_ERROR("quic::asio", "transport task {}", r->to_string());
    }
}

std::size_t AsioRuntime::task_count() const { return tasks_.size(); }

}  // namespace quic::asio

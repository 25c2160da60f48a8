// Posting a completion without heap traffic: for include by implementation files of the kit and the
// driver only (it brings in Asio).
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "support/async/recycle.hpp"

namespace support::async::detail {

// Queues `f` on `ex` (never run inline), its operation block taken from the per-thread recycler. A
// task's executor, a strand over an io_context, is queued on as such: through the type-erased executor
// every post would also allocate a function wrapper from Asio's small per-thread cache, which operations
// of other sizes keep evicting.
//
// A wake-up handed over from a thread that runs the io_context is a continuation of what that thread is
// doing: it is deferred, so the same thread takes it up once its current handler returns, rather than
// waking an idle thread (an eventfd write, an epoll wake-up and a context switch) to run it. From any
// other thread it is posted as usual. Other executors (a strand over a type-erased executor) are
// deferred to as well, through the type erasure.
template <class F>
void post_recycled(const boost::asio::any_io_executor& ex, F&& f) {
    using IoExecutor = boost::asio::io_context::executor_type;
    auto h = boost::asio::bind_allocator(RecycleAllocator<void>(), std::forward<F>(f));
    if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) {
        boost::asio::defer(*s, std::move(h));
    } else if (const auto* io = ex.target<IoExecutor>()) {
        boost::asio::defer(*io, std::move(h));
    } else {
        boost::asio::defer(ex, std::move(h));
    }
}

// The io_context executor under a task's executor, for completions that may run on any thread.
inline std::optional<boost::asio::io_context::executor_type> io_executor_of(const boost::asio::any_io_executor& ex) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (const auto* s = ex.target<boost::asio::strand<IoExecutor>>()) return s->get_inner_executor();
    if (const auto* io = ex.target<IoExecutor>()) return *io;
    return std::nullopt;
}

}  // namespace support::async::detail

// Helpers for the kit's tests: run coroutines on an io_context, under virtual or real time.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace support::async::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// A single-threaded io_context under a virtual clock.
struct VirtualFixture : ::testing::Test {
    asio::io_context ctx;
    VirtualClock vc;
    Clock clock = vc.clock();

    asio::any_io_executor ex() { return ctx.get_executor(); }

    // Runs `aw` as a task until it ends (auto-advancing virtual time); returns how it ended.
    template <class T>
    JoinResult<T> run(asio::awaitable<T> aw, Duration limit = 24h) {
        auto h = spawn(ex(), std::move(aw));
        if (!vc.run_until(ctx, [&] { return h.is_finished(); }, limit)) {
            throw std::runtime_error("task did not finish within the virtual time limit");
        }
        return std::move(*h.try_join());
    }

    // As run() but expects completion and returns the value.
    template <class T>
    T value(asio::awaitable<T> aw, Duration limit = 24h) {
        auto r = run(std::move(aw), limit);
        if (r.is_panicked()) throw std::runtime_error("task panicked: " + r.panic().message);
        if (!r.is_completed()) throw std::runtime_error("task did not complete: " + r.to_string());
        if constexpr (!std::is_void_v<T>) return std::move(r).value();
    }

    void settle() { vc.run_ready(ctx); }
};

// Runs ctx.run() on n threads until it runs out of work.
inline void run_threads(asio::io_context& ctx, int n) {
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back([&] { ctx.run(); });
    for (auto& t : threads) t.join();
}

// Yields to the executor once.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace support::async::test

// Runs coroutines to completion on a small thread pool for the HTTP tests.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace http_test {

class Pool {
public:
    explicit Pool(int threads = 4) : guard_(io_.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context& io() { return io_; }
    boost::asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the awaitable made by `f` and returns its result (fails the test on a hang).
    template <class F>
    auto run(F f, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto fut = boost::asio::co_spawn(io_, std::move(f), boost::asio::use_future);
        if (fut.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("test coroutine did not finish in time");
        }
        return fut.get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

}  // namespace http_test

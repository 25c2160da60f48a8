/*
 * Returns a sleep function that starts a fresh timer for each call on the awaiting coroutine's own
 * executor and suspends until it expires.
 */
#include "support/http/timing.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace support::http {

SleepFn steady_sleep() {
    return [](std::chrono::nanoseconds duration) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        timer.expires_after(duration);
        co_await timer.async_wait(boost::asio::use_awaitable);
    };
}

}  // namespace support::http

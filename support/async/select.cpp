/*
 * Supports the select templates: starts a child coroutine, waits for its end despite cancellation,
 * and draws a random start index.
 */
#include "support/async/select.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <random>

namespace asio = boost::asio;

namespace support::async::detail {

asio::awaitable<void> wait_uncancellable(std::mutex& m, WaitList& list, const bool& done) {
    // The caller may itself be cancelled; cleaning up must still wait.
    const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
        AsyncEvent ev;
        Waiter w;
        w.target = &ev;
        {
            std::lock_guard lock(m);
            // Tested under the same lock as the linking below, so a completion that sets done
            // under m cannot slip in between and leave this waiter asleep.
            if (done) break;
            list.push_back(w);
        }
        co_await ev.wait();
        std::lock_guard lock(m);
        list.remove(w);
    }
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
}

std::size_t random_index(std::size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    // Needs n of at least 1, as n - 1 would wrap for 0.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

void launch_child(const asio::any_io_executor& ex, asio::cancellation_signal& signal, std::shared_ptr<void> keep,
                  asio::awaitable<void> body) {
    // The completion handler owns keep, so what it points to lives until the child ends. The
    // exception is dropped here; run_child stores its awaitable's exception in the state.
    asio::co_spawn(ex, std::move(body),
                   asio::bind_cancellation_slot(signal.slot(), [keep = std::move(keep)](std::exception_ptr) {}));
}

}  // namespace support::async::detail

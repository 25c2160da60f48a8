// Selects: wait for the first of several sources and take exactly one value.
//
//     auto r = co_await select_random(            // random start, then rotating order
//         shutdown.on_cancelled(),                 // 0: std::monostate
//         when(!inbox_closed, inbox.on_recv()),    // 1: std::optional<Msg>; skipped while disabled
//         re_stun.on_tick(),                       // 2: Instant
//         on_sleep_until(clock, deadline),         // 3: std::monostate
//         on_await(lookup(host)));                 // 4: any awaitable's value
//     switch (r.index()) {
//     case 0: co_return;
//     case 1: if (auto& msg = std::get<1>(r)) handle(*msg); else inbox_closed = true; break;
//     ...
//     }
//
// The result is a std::variant whose index is the winning branch's position (types may repeat).
// select_biased checks the branches in the order given and takes the first that is ready;
// select_random starts at a random branch and goes round; select_from(start, ...) starts at `start`.
//
// Branches of the kit's sources (on_recv, on_changed, on_cancelled, on_join_next, on_tick, notified(),
// sleeps, ...) are cancellation-safe: a select takes from one branch only, and a branch that did not win
// keeps its item. on_await(aw) runs `aw` as a child coroutine on the select's executor; when another
// branch wins it is cancelled and awaited before the select returns, and a value it may have produced
// at that moment is dropped — use it for operations whose result can be lost (or that are themselves
// cancellation-safe). A select is itself cancellable (it throws operation_aborted). Every branch
// disabled by when() is a programming error: std::logic_error.
//
// Like all kit operations, run selects from a task (spawn), whose strand keeps the select and its
// on_await children on one thread at a time.
#pragma once

#include "support/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace support::async {

// A branch that takes part only when `enabled` is true.
template <class B>
class When {
public:
    using value_type = typename B::value_type;
    When(bool enabled, B b) : enabled_(enabled), b_(std::move(b)) {}

    bool enabled() const noexcept { return enabled_; }
    std::optional<value_type> try_take() {
        if (!enabled_) return std::nullopt;
        return b_.try_take();
    }
    bool arm(detail::Waiter& w) { return enabled_ && b_.arm(w); }
    void disarm(detail::Waiter& w) noexcept {
        if (enabled_) b_.disarm(w);
    }
    void start(const boost::asio::any_io_executor& ex)
        requires requires(B& b) { b.start(ex); }
    {
        if (enabled_) b_.start(ex);
    }
    boost::asio::awaitable<void> stop()
        requires requires(B& b) { b.stop(); }
    {
        if (enabled_) co_await b_.stop();
    }

private:
    bool enabled_;
    B b_;
};

template <class B>
When<B> when(bool enabled, B b) {
    return When<B>(enabled, std::move(b));
}

namespace detail {

// Waits, ignoring cancellation, until `done` holds; for cleaning up after a cancelled select.
boost::asio::awaitable<void> wait_uncancellable(std::mutex& m, WaitList& list, const bool& done);

std::size_t random_index(std::size_t n);

template <class T>
struct AwaitState {
    using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::mutex m;
    bool done = false;
    std::optional<value_type> value;
    std::exception_ptr error;
    WaitList waiters;
    boost::asio::cancellation_signal signal;
};

// Starts `body` on `ex` with `signal` as its cancellation slot, keeping `keep` alive until it ends.
void launch_child(const boost::asio::any_io_executor& ex, boost::asio::cancellation_signal& signal,
                  std::shared_ptr<void> keep, boost::asio::awaitable<void> body);

template <class T>
boost::asio::awaitable<void> run_child(std::shared_ptr<AwaitState<T>> st, boost::asio::awaitable<T> aw) {
    std::optional<typename AwaitState<T>::value_type> v;
    std::exception_ptr err;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
            v.emplace();
        } else {
            v.emplace(co_await std::move(aw));
        }
    } catch (...) {
        err = std::current_exception();
    }
    std::lock_guard lock(st->m);
    st->value = std::move(v);
    st->error = err;
    st->done = true;
    st->waiters.wake_all();
}

}  // namespace detail

// Branch running any awaitable; value T (std::monostate for void). An exception it throws is rethrown
// by the select when the branch is taken.
template <class T>
class AwaitBranch {
public:
    using value_type = typename detail::AwaitState<T>::value_type;
    explicit AwaitBranch(boost::asio::awaitable<T> aw)
        : st_(std::make_shared<detail::AwaitState<T>>()), aw_(std::move(aw)) {}
    AwaitBranch(AwaitBranch&&) noexcept = default;

    void start(const boost::asio::any_io_executor& ex) {
        if (started_) return;
        started_ = true;
        detail::launch_child(ex, st_->signal, st_, detail::run_child<T>(st_, std::move(aw_)));
    }
    std::optional<value_type> try_take() {
        std::lock_guard lock(st_->m);
        if (!st_->done || taken_) return std::nullopt;
        taken_ = true;
        if (st_->error) std::rethrow_exception(st_->error);
        return std::move(st_->value);
    }
    bool arm(detail::Waiter& w) {
        std::lock_guard lock(st_->m);
        if (st_->done && !taken_) return true;
        st_->waiters.push_back(w);
        return false;
    }
    void disarm(detail::Waiter& w) noexcept {
        std::lock_guard lock(st_->m);
        st_->waiters.remove(w);
    }
    // Cancels the child if it still runs and waits for its end.
    boost::asio::awaitable<void> stop() {
        if (!started_) co_return;
        bool done;
        {
            std::lock_guard lock(st_->m);
            done = st_->done;
        }
        if (!done) st_->signal.emit(boost::asio::cancellation_type::terminal);
        co_await detail::wait_uncancellable(st_->m, st_->waiters, st_->done);
    }

private:
    std::shared_ptr<detail::AwaitState<T>> st_;
    boost::asio::awaitable<T> aw_;
    bool started_ = false;
    bool taken_ = false;
};

template <class T>
AwaitBranch<T> on_await(boost::asio::awaitable<T> aw) {
    return AwaitBranch<T>(std::move(aw));
}

namespace detail {

template <class B>
bool branch_enabled(const B& b) {
    if constexpr (requires { b.enabled(); }) {
        return b.enabled();
    } else {
        return true;
    }
}

template <class Tuple, std::size_t N>
struct DisarmAll {
    Tuple& t;
    std::array<Waiter, N>& ws;
    std::size_t armed = 0;  // branches 0..armed-1 were armed
    ~DisarmAll() {
        [this]<std::size_t... I>(std::index_sequence<I...>) {
            ((I < armed ? std::get<I>(t).disarm(ws[I]) : void()), ...);
        }(std::make_index_sequence<N>());
    }
};

template <class B>
inline constexpr bool has_stop_v = requires(B& b) { b.stop(); };

template <std::size_t I, class Tuple>
boost::asio::awaitable<void> stop_all(Tuple& t) {
    if constexpr (I < std::tuple_size_v<Tuple>) {
        auto& b = std::get<I>(t);
        if constexpr (requires { b.stop(); }) co_await b.stop();
        co_await stop_all<I + 1>(t);
    }
}

template <class... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_impl(std::size_t start,
                                                                             std::tuple<Bs...> t) {
    using Result = std::variant<typename Bs::value_type...>;
    constexpr std::size_t N = sizeof...(Bs);
    static_assert(N > 0, "select needs at least one branch");
    constexpr auto seq = std::make_index_sequence<N>();

    bool any_enabled = std::apply([](const auto&... b) { return (branch_enabled(b) || ...); }, t);
    if (!any_enabled) throw std::logic_error("select: every branch is disabled");

    co_await checkpoint();
    auto ex = co_await boost::asio::this_coro::executor;
    std::apply(
        [&](auto&... b) {
            (
                [&] {
                    if constexpr (requires { b.start(ex); }) b.start(ex);
                }(),
                ...);
        },
        t);

    std::optional<Result> result;
    std::exception_ptr error;
    try {
        for (;;) {
            for (std::size_t k = 0; k < N && !result; ++k) {
                const std::size_t i = (start + k) % N;
                [&]<std::size_t... I>(std::index_sequence<I...>) {
                    (
                        [&] {
                            if (I != i) return;
                            if (auto v = std::get<I>(t).try_take()) {
                                result.emplace(std::in_place_index<I>, std::move(*v));
                            }
                        }(),
                        ...);
                }(seq);
            }
            if (result) break;

            AsyncEvent ev;
            std::array<Waiter, N> ws;
            for (auto& w : ws) w.target = &ev;
            DisarmAll<std::tuple<Bs...>, N> guard{t, ws};
            bool ready = false;
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (
                    [&] {
                        if (ready) return;
                        ++guard.armed;
                        if (std::get<I>(t).arm(ws[I])) ready = true;
                    }(),
                    ...);
            }(seq);
            if (!ready) co_await wait_or_throw(ev);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // Children of on_await branches must not outlive the select, even when the select itself was
    // cancelled: a cancelled frame's co_await throws at once, so cancellation is kept from throwing
    // while they are stopped and awaited.
    if constexpr ((has_stop_v<Bs> || ...)) {
        const bool throwing = co_await boost::asio::this_coro::throw_if_cancelled();
        co_await boost::asio::this_coro::throw_if_cancelled(false);
        co_await stop_all<0>(t);
        co_await boost::asio::this_coro::throw_if_cancelled(throwing);
    }
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
}

}  // namespace detail

// Checks branches from `start` round to start - 1 and takes the first ready one.
template <class... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_from(std::size_t start, Bs... bs) {
    return detail::select_impl<Bs...>(start % sizeof...(Bs), std::tuple<Bs...>(std::move(bs)...));
}

// Checks branches in the order given.
template <class... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_biased(Bs... bs) {
    return detail::select_impl<Bs...>(0, std::tuple<Bs...>(std::move(bs)...));
}

// Starts at a branch drawn uniformly at random, then goes round, so no branch is preferred.
template <class... Bs>
boost::asio::awaitable<std::variant<typename Bs::value_type...>> select_random(Bs... bs) {
    return detail::select_impl<Bs...>(detail::random_index(sizeof...(Bs)),
                                      std::tuple<Bs...>(std::move(bs)...));
}

}  // namespace support::async

// A time limit on one Asio operation, without a second coroutine: the operation is awaited directly
// with the limit's cancellation slot, and the clock's wake-up emits a terminal cancellation on the
// awaiting coroutine's executor.
//
//     CancelAt limit(clock, deadline, co_await this_coro::executor, co_await this_coro::cancellation_state);
//     if (limit.expired()) ...                       // already past: do not start the operation
//     auto [ec, n] = co_await op(buf, bind_cancellation_slot(limit.slot(), as_tuple(use_awaitable)));
//     if (!ec) ...                                   // a result wins, even one that raced the deadline
//     else if (limit.expired()) ...                  // cancelled by the deadline
//     else ...                                       // cancelled from outside, or failed
//
// `with_deadline` does that for one operation: it gives the operation's (error, result...) tuple, or
// nothing when the deadline passed first.
//
// Against a select with on_await and a sleep branch, this spares a child coroutine, the select's
// wake-ups and the hops between them, and a losing branch never throws. Meant for operations whose
// cancellation loses nothing (the kit's own, the QUIC streams'). A cancellation of the awaiting
// coroutine is passed on to the operation while the limit lives.
//
// For implementation files only (it brings in Asio). Owned by one coroutine; not thread-safe.
#pragma once

#include "support/async/clock.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace support::async {

class CancelAt {
public:
    // `ex` is the awaiting coroutine's executor (its strand), where the cancellation is emitted;
    // `parent` its cancellation state, whose cancellation is passed on.
    CancelAt(const Clock& clock, Instant deadline, const boost::asio::any_io_executor& ex,
             boost::asio::cancellation_state parent);
    ~CancelAt();
    CancelAt(const CancelAt&) = delete;
    CancelAt& operator=(const CancelAt&) = delete;

    // The slot to bind the operation to.
    boost::asio::cancellation_slot slot();
    // Whether the deadline has passed (and the operation, if it was waiting, was cancelled).
    bool expired() const noexcept;

private:
    struct State;
    std::shared_ptr<State> st_;
    detail::TimerSlot timer_;
    boost::asio::cancellation_slot parent_;
};

// The completion token `with_deadline` starts its operation with.
using DeadlineToken = decltype(boost::asio::bind_cancellation_slot(
    std::declval<boost::asio::cancellation_slot>(), boost::asio::as_tuple(boost::asio::use_awaitable)));

// `start(token)` (which initiates one operation with `token`) bounded by `deadline`: the operation's
// (error, result...) tuple, or nothing when the deadline passed before or during it (a result that
// raced the deadline wins).
template <class Start>
boost::asio::awaitable<std::optional<typename std::invoke_result_t<Start&, DeadlineToken>::value_type>>
with_deadline(const Clock& clock, Instant deadline, Start start) {
    CancelAt limit(clock, deadline, co_await boost::asio::this_coro::executor,
                   co_await boost::asio::this_coro::cancellation_state);
    if (limit.expired()) co_return std::nullopt;
    auto result = co_await start(
        boost::asio::bind_cancellation_slot(limit.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (std::get<0>(result) && limit.expired()) co_return std::nullopt;
    co_return std::optional(std::move(result));
}

}  // namespace support::async

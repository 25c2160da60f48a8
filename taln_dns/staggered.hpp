// Staggered lookups: several delayed attempts of one lookup, run concurrently; the first success wins.
//
//     auto r = co_await race_staggered<std::vector<address_v4>>(clock, LOOKUP_STAGGER_DELAYS_MS,
//         [resolver, host] { return resolver.lookup_ipv4_with_timeout(host, LOOKUP_ATTEMPT_TIMEOUT); });
//     if (!r) log(r.error().to_error());   // "no calls succeeded: [...]" with every attempt's message
//
// The delay list gets a 0 in front (the first attempt starts at once); every other delay is spread by
// `add_jitter`. All attempts are created together and wait their delay from that moment; the first
// success drops the rest (a waiting attempt never starts its lookup). Attempts run as tasks on the
// caller's executor; cancelling the caller cancels them all.
//
// Keep the attempt function free of coroutine lambdas with captures (a g++ 12 fault): let a plain lambda
// return the awaitable of a function or member that owns what it needs.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace taln_dns {

// The delays, after the first attempt at once, of every staggered lookup of the library.
inline constexpr std::array<std::uint64_t, 6> LOOKUP_STAGGER_DELAYS_MS = {200, 300, 600, 1000, 2000, 3000};
// The time-out of each attempt of a staggered lookup.
inline constexpr support::async::Duration LOOKUP_ATTEMPT_TIMEOUT = std::chrono::seconds(3);

// Whole milliseconds that cannot overflow for any 64-bit delay.
using JitterMillis = std::chrono::duration<std::uint64_t, std::milli>;

// A uniformly random delay in [d - d/5, d - d/5 + 2d/5) milliseconds (about d ± 20 %); 0 for 0. Where
// the spread is 0 (1 and 2 ms) the result is the lower bound, d itself. Never overflows.
JitterMillis add_jitter(std::uint64_t delay_ms);
// The same with the random draw given.
JitterMillis add_jitter_with(std::uint64_t delay_ms, std::uint64_t random);

// The catalogue entry of the error value made from a StaggeredError (its message is made at run time).
enum class StaggeredFailure { NoCallsSucceeded };

// Every attempt failed: their errors, in the order the attempts failed.
struct StaggeredError {
    std::vector<support::Error> errors;

    // "no calls succeeded: [{}]", the messages of all errors written one after the other.
    std::string to_string() const;
    // The error value (type StaggeredError) with that message.
    support::Error to_error(std::source_location where = std::source_location::current()) const;
};

// One attempt of a staggered lookup.
template <class T>
using StaggeredAttempt = std::function<boost::asio::awaitable<support::Expected<T, support::Error>>()>;

namespace detail {

// Converts a jitter result into a clock duration, saturating far beyond any real delay.
support::async::Duration to_clock_duration(JitterMillis d);

support::Error attempt_panicked(const std::string& message);

template <class T>
boost::asio::awaitable<support::Expected<T, support::Error>> staggered_attempt(
    support::async::Clock clock, support::async::Instant start_at, std::shared_ptr<const StaggeredAttempt<T>> fn) {
    co_await clock.sleep_until(start_at);
    auto attempt = (*fn)();
    co_return co_await std::move(attempt);
}

template <class T>
boost::asio::awaitable<support::Expected<T, StaggeredError>> race_staggered_impl(
    support::async::Clock clock, std::vector<std::uint64_t> delays_ms, std::shared_ptr<const StaggeredAttempt<T>> fn) {
    auto ex = co_await boost::asio::this_coro::executor;
    const support::async::Instant start = clock.now();
    support::async::TaskSet<support::Expected<T, support::Error>> attempts;
    attempts.spawn(ex, detail::staggered_attempt<T>(clock, start, fn));
    for (std::uint64_t d : delays_ms) {
        attempts.spawn(ex, detail::staggered_attempt<T>(clock, start + detail::to_clock_duration(add_jitter(d)), fn));
    }
    StaggeredError failed;
    failed.errors.reserve(delays_ms.size() + 1);
    while (auto done = co_await attempts.join_next()) {
        if (done->is_completed()) {
            auto& result = done->value();
            if (result) co_return std::move(*result);
            failed.errors.push_back(std::move(result).error());
        } else if (done->is_panicked()) {
            failed.errors.push_back(detail::attempt_panicked(done->panic().message));
        }
    }
    co_return support::unexpected(std::move(failed));
}

}  // namespace detail

// Runs the attempts of `attempt` at 0 and at each of `delays_ms` (jittered), all measured from the call;
// the first success is the result, else every error in the order of failure. The delays are copied.
template <class T>
boost::asio::awaitable<support::Expected<T, StaggeredError>> race_staggered(support::async::Clock clock,
                                                                           std::span<const std::uint64_t> delays_ms,
                                                                           StaggeredAttempt<T> attempt) {
    return detail::race_staggered_impl<T>(std::move(clock),
                                          std::vector<std::uint64_t>(delays_ms.begin(), delays_ms.end()),
                                          std::make_shared<const StaggeredAttempt<T>>(std::move(attempt)));
}

}  // namespace taln_dns

template <>
struct support::ErrorCatalog<taln_dns::StaggeredFailure> {
    static constexpr std::string_view type_name = "StaggeredError";
    static constexpr ErrorVariant variants[] = {{"", "no calls succeeded: []"}};
};

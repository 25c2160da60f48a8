// Timers on a Clock: sleep, one-shot Timer, Interval, and timeout().
//
//     co_await sleep(clock, 2s);
//     Interval tick(clock, 60s);                         // first tick at once, then every 60 s
//     for (;;) { Instant at = co_await tick.tick(); ... }
//     Timer pending(clock); pending.reset_after(100ms);  // one-shot, re-armable
//     auto r = co_await timeout(clock, 10s, get_report()); // Expected<Report, TimedOut>
//     select_random(tick.on_tick(), pending.on_elapsed(), on_sleep_until(clock, t), ...);
//
// Missed ticks (the owner was busy past a tick's time by more than kLateTickTolerance):
//   Burst — ticks keep their schedule; the missed ones come back to back until caught up;
//   Delay — the next tick comes one period after the late tick;
//   Skip  — missed ticks are dropped; the next tick is the next one on the original schedule.
// All waits here are cancellable and take nothing when cancelled (a tick stays due).
#pragma once

#include "support/async/clock.hpp"
#include "support/async/select.hpp"
#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

namespace support::async {

struct TimedOut {};

inline constexpr Duration kLateTickTolerance = std::chrono::milliseconds(5);

inline boost::asio::awaitable<void> sleep(const Clock& clock, Duration d) { return clock.sleep(d); }
inline boost::asio::awaitable<void> sleep_until(const Clock& clock, Instant t) { return clock.sleep_until(t); }

// Branch ready once the clock reaches a deadline; value std::monostate.
class SleepBranch {
public:
    using value_type = std::monostate;
    SleepBranch(Clock clock, Instant deadline) : clock_(std::move(clock)), deadline_(deadline) {}
    SleepBranch(SleepBranch&&) noexcept = default;

    void start(const boost::asio::any_io_executor& ex) { ex_ = ex; }
    std::optional<std::monostate> try_take();
    bool arm(detail::Waiter& w);
    void disarm(detail::Waiter& w) noexcept;

private:
    Clock clock_;
    Instant deadline_;
    boost::asio::any_io_executor ex_;
    detail::TimerSlot slot_;
};

inline SleepBranch on_sleep_until(const Clock& clock, Instant deadline) { return SleepBranch(clock, deadline); }
inline SleepBranch on_sleep(const Clock& clock, Duration d) { return SleepBranch(clock, clock.now() + d); }

// A one-shot timer that can be re-armed; owned by one task (not thread-safe).
class Timer {
public:
    class Branch;

    explicit Timer(Clock clock = Clock::system()) : clock_(std::move(clock)) {}

    void reset_at(Instant deadline) { deadline_ = deadline; }
    void reset_after(Duration d) { deadline_ = clock_.now() + d; }
    // Disarms: wait() then waits until the next reset (or cancellation).
    void disarm() noexcept { deadline_.reset(); }
    bool is_armed() const noexcept { return deadline_.has_value(); }
    std::optional<Instant> deadline() const noexcept { return deadline_; }

    // Completes at the deadline and disarms the timer; returns the deadline.
    boost::asio::awaitable<Instant> wait();
    // Branch; value Instant (the deadline). Never ready while disarmed.
    Branch on_elapsed();

private:
    Clock clock_;
    std::optional<Instant> deadline_;
    // Armed by one branch at a time; kept across waits, so re-arming reuses its OS timer.
    detail::TimerSlot slot_;
};

class Timer::Branch {
public:
    using value_type = Instant;
    explicit Branch(Timer* t) : t_(t) {}
    Branch(Branch&&) noexcept = default;
    void start(const boost::asio::any_io_executor& ex) { ex_ = ex; }
    std::optional<Instant> try_take();
    bool arm(detail::Waiter& w);
    void disarm(detail::Waiter& w) noexcept;

private:
    Timer* t_;
    boost::asio::any_io_executor ex_;
    detail::TimerSlot* armed_ = nullptr;  // the timer's slot, or own_ when another branch holds it
    detail::TimerSlot own_;
};

enum class MissedTickBehavior { Burst, Delay, Skip };

// Periodic ticks; owned by one task (not thread-safe).
class Interval {
public:
    class Branch;

    // The first tick is due at once.
    Interval(Clock clock, Duration period, MissedTickBehavior missed = MissedTickBehavior::Burst);
    // The first tick is due at `first`.
    Interval(Clock clock, Instant first, Duration period, MissedTickBehavior missed = MissedTickBehavior::Burst);

    // Waits for the next tick; returns the instant it was scheduled for.
    boost::asio::awaitable<Instant> tick();
    // Takes a tick that is due, without waiting.
    std::optional<Instant> try_tick();
    // The next tick is due one period from now.
    void reset();
    Instant next_tick() const noexcept { return next_; }
    Duration period() const noexcept { return period_; }
    const Clock& clock() const noexcept { return clock_; }

    // Branch; value Instant (the tick's scheduled instant).
    Branch on_tick();

private:
    Clock clock_;
    Duration period_;
    MissedTickBehavior missed_;
    Instant next_;
    detail::TimerSlot slot_;  // as Timer's
};

class Interval::Branch {
public:
    using value_type = Instant;
    explicit Branch(Interval* i) : i_(i) {}
    Branch(Branch&&) noexcept = default;
    void start(const boost::asio::any_io_executor& ex) { ex_ = ex; }
    std::optional<Instant> try_take() { return i_->try_tick(); }
    bool arm(detail::Waiter& w);
    void disarm(detail::Waiter& w) noexcept;

private:
    Interval* i_;
    boost::asio::any_io_executor ex_;
    detail::TimerSlot* armed_ = nullptr;
    detail::TimerSlot own_;
};

// Runs `op` with a time limit. Returns its value, or TimedOut once `deadline` passes first (op is then
// cancelled and awaited). An exception from op propagates. If op finishes exactly at the deadline, its
// value wins.
template <class T>
boost::asio::awaitable<Expected<T, TimedOut>> timeout_at(Clock clock, Instant deadline,
                                                         boost::asio::awaitable<T> op) {
    auto r = co_await select_biased(on_await(std::move(op)), on_sleep_until(clock, deadline));
    if (r.index() == 1) co_return unexpected(TimedOut{});
    if constexpr (std::is_void_v<T>) {
        co_return Expected<void, TimedOut>();
    } else {
        co_return std::get<0>(std::move(r));
    }
}

template <class T>
boost::asio::awaitable<Expected<T, TimedOut>> timeout(Clock clock, Duration limit, boost::asio::awaitable<T> op) {
    Instant deadline = clock.now() + limit;
    return timeout_at(std::move(clock), deadline, std::move(op));
}

}  // namespace support::async

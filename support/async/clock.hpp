// Time for the whole system: `Instant`, `Duration`, the `Clock` handle and the `VirtualClock` tests own.
//
// Every timer of the kit (sleep, timeout, Interval, Timer, select's sleep branches) waits through a
// `Clock`. Components take a `Clock` (default `Clock::system()`, the steady clock); tests hand them
// `VirtualClock::clock()` and drive the io_context with the virtual clock's drivers, so that a 60 s
// behaviour runs in milliseconds, deterministically on a single-threaded io_context.
//
//     VirtualClock vc;
//     Interval tick(vc.clock(), 60s);
//     auto task = spawn(ctx.get_executor(), loop(tick));
//     vc.advance(ctx, 5min);                     // steps 60 s at a time, running handlers in between
//     vc.run_until(ctx, [&] { return done; }, 1h); // runs; when idle, jumps to the next deadline
//
// Coroutines waiting on a virtual clock count as outstanding work, so io_context::run() would block:
// drive virtual time with the drivers below, which poll.
#pragma once

#include "support/async/wait.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class io_context;
}

namespace support::async {

using Duration = std::chrono::steady_clock::duration;
using Instant = std::chrono::steady_clock::time_point;

namespace detail {
struct VirtualClockState;
struct SystemTimer;
struct LoopTimers;
class TimerSlot;
}  // namespace detail

// A cheap, copyable handle on a source of time: the steady clock or a virtual clock.
class Clock {
public:
    // The steady clock (same as Clock::system()).
    Clock() = default;
    static Clock system() { return Clock(); }

    Instant now() const;
    bool is_virtual() const { return virtual_ != nullptr; }

    // Suspends until now() >= deadline. Cancellable: throws operation_aborted when cancelled.
    boost::asio::awaitable<void> sleep_until(Instant deadline) const;
    boost::asio::awaitable<void> sleep(Duration d) const;

    friend bool operator==(const Clock& a, const Clock& b) { return a.virtual_ == b.virtual_; }

private:
    friend class VirtualClock;
    friend class detail::TimerSlot;
    explicit Clock(std::shared_ptr<detail::VirtualClockState> v) : virtual_(std::move(v)) {}

    std::shared_ptr<detail::VirtualClockState> virtual_;
};

// A clock whose time moves only when told. Time starts at a fixed instant, so runs repeat exactly.
// Thread-safe; the drivers expect a single-threaded io_context that no other thread runs.
class VirtualClock {
public:
    VirtualClock();

    Clock clock() const { return Clock(state_); }
    Instant now() const;

    // The earliest deadline a timer waits for, if any.
    std::optional<Instant> next_deadline() const;
    std::size_t pending_timers() const;

    // Sets the time to now() + d, waking every timer due by then, without running handlers.
    void jump(Duration d);

    // Runs every handler that is ready (io_context::poll until nothing is left). Returns how many ran.
    std::size_t run_ready(boost::asio::io_context& ctx) const;

    // Moves time forward by d, one deadline at a time: runs ready handlers, jumps to the next deadline
    // within reach, wakes its timers, runs ready handlers again, and so on; ends at the old now() + d.
    void advance(boost::asio::io_context& ctx, Duration d);

    // Runs ready handlers until pred() holds; when nothing is ready, jumps to the next deadline. Gives
    // up (returns false, time at now() + limit) when the next deadline lies beyond now() + limit or no
    // timer is left.
    bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& pred, Duration limit);

private:
    void set_time(Instant t);

    std::shared_ptr<detail::VirtualClockState> state_;
};

namespace detail {

// One pending wake-up of a WakeTarget at a deadline on a clock; the building block of every timer.
// On the system clock, the slots armed from one io_context's executors share one operating-system
// timer (see LoopTimers in clock.cpp): arming a slot whose deadline is not the earliest, and disarming
// any, costs no system call and queues no completion, so a limit set and taken back per request, or a
// timer re-armed at every turn of a loop, costs neither. Slots armed from other executors keep an
// operating-system timer of their own from one arm to the next.
class TimerSlot {
public:
    TimerSlot() = default;
    // Only an unarmed slot may be moved or copied (a branch is moved before a select arms it; a Timer
    // or Interval may be copied); the new slot is unarmed and has no timer yet.
    TimerSlot(TimerSlot&&) noexcept {}
    TimerSlot(const TimerSlot&) noexcept {}
    TimerSlot& operator=(TimerSlot&&) noexcept;
    TimerSlot& operator=(const TimerSlot&) noexcept;
    ~TimerSlot();

    // Arms the wake. Returns true, arming nothing, when the deadline has already passed.
    bool arm(const Clock& clock, Instant deadline, const boost::asio::any_io_executor& ex,
             WakeTarget& target);
    // After it returns no wake from this slot is in flight. Idempotent. An operating-system wait may
    // stay pending until its expiry, for the next arm to reuse; going away ends it at once.
    void disarm() noexcept;
    bool is_armed() const noexcept { return armed_; }

private:
    friend struct LoopTimers;
    static constexpr std::size_t kNotQueued = static_cast<std::size_t>(-1);

    // Disarms and ends the operating-system wait.
    void release() noexcept;

    std::shared_ptr<VirtualClockState> vclock_;
    Instant vdeadline_{};
    std::uint64_t vseq_ = 0;
    std::shared_ptr<SystemTimer> sys_;
    // In the queue of the io_context's timers: the queue, and this slot's place in it (under its lock).
    std::shared_ptr<LoopTimers> loop_;
    WakeTarget* ltarget_ = nullptr;
    Instant ldeadline_{};
    std::uint64_t lseq_ = 0;
    std::size_t lindex_ = kNotQueued;
    bool armed_ = false;
};

}  // namespace detail
}  // namespace support::async

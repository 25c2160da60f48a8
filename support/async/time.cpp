/*
 * Turns clock deadlines into branches that a coroutine awaits alone or in a select. A branch gets
 * its executor from start(), is polled with try_take(), and is armed on a timer slot that wakes
 * the waiter. Timer and Interval branches reach their owner through a raw pointer, so the owner
 * must outlive them and stay in place. A wait changes the owner's schedule only in try_take(), so
 * an abandoned one consumes nothing.
 */
#include "support/async/time.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace support::async {

// ---- SleepBranch

std::optional<std::monostate> SleepBranch::try_take() {
    if (clock_.now() >= deadline_) return std::monostate{};
    return std::nullopt;
}

bool SleepBranch::arm(detail::Waiter& w) {
    return slot_.arm(clock_, deadline_, ex_, *w.target);
}

void SleepBranch::disarm(detail::Waiter&) noexcept {
    slot_.disarm();
}

// ---- Timer

boost::asio::awaitable<Instant> Timer::wait() {
    auto b = on_elapsed();
    b.start(co_await boost::asio::this_coro::executor);
    co_return co_await detail::await_branch(b);
}

Timer::Branch Timer::on_elapsed() {
    return Branch(this);
}

std::optional<Instant> Timer::Branch::try_take() {
    if (!t_->deadline_ || t_->clock_.now() < *t_->deadline_) return std::nullopt;
    Instant at = *t_->deadline_;
    t_->deadline_.reset();
    return at;
}

namespace {
// The owner's slot unless another branch of the same owner has it armed.
detail::TimerSlot& pick_slot(detail::TimerSlot& owner, detail::TimerSlot& own) {
    // Keeps a second branch of one owner from re-arming the slot that the first is waiting on.
    return owner.is_armed() ? own : owner;
}
}  // namespace

bool Timer::Branch::arm(detail::Waiter& w) {
    if (!t_->deadline_) return false;  // disarmed: never ready
    armed_ = &pick_slot(t_->slot_, own_);
    return armed_->arm(t_->clock_, *t_->deadline_, ex_, *w.target);
}

void Timer::Branch::disarm(detail::Waiter&) noexcept {
    // Releases the slot chosen in arm(), which may not be the owner's; a repeated call does
    // nothing.
    if (armed_) std::exchange(armed_, nullptr)->disarm();
}

// ---- Interval

Interval::Interval(Clock clock, Duration period, MissedTickBehavior missed)
    : clock_(std::move(clock)), period_(period), missed_(missed), next_(clock_.now()) {}

Interval::Interval(Clock clock, Instant first, Duration period, MissedTickBehavior missed)
    : clock_(std::move(clock)), period_(period), missed_(missed), next_(first) {}

std::optional<Instant> Interval::try_tick() {
    const Instant now = clock_.now();
    if (now < next_) return std::nullopt;
    const Instant due = next_;
    const bool late = now - due > kLateTickTolerance;
    // With a 60 s period, a tick due at 0 s but taken at 150 s puts the next at 60 s under Burst,
    // 210 s under Delay and 180 s under Skip (150 / 60 = 2, plus 1). A zero period must stop here,
    // or Skip would divide by zero.
    if (!late || missed_ == MissedTickBehavior::Burst || period_.count() <= 0) {
        next_ = due + period_;
    } else if (missed_ == MissedTickBehavior::Delay) {
        next_ = now + period_;
    } else {
        // Skip: the first instant of the original schedule that lies after now.
        next_ = due + period_ * ((now - due) / period_ + 1);
    }
    return due;
}

void Interval::reset() {
    next_ = clock_.now() + period_;
}

boost::asio::awaitable<Instant> Interval::tick() {
    auto b = on_tick();
    b.start(co_await boost::asio::this_coro::executor);
    co_return co_await detail::await_branch(b);
}

Interval::Branch Interval::on_tick() {
    return Branch(this);
}

bool Interval::Branch::arm(detail::Waiter& w) {
    armed_ = &pick_slot(i_->slot_, own_);
    return armed_->arm(i_->clock_, i_->next_, ex_, *w.target);
}

void Interval::Branch::disarm(detail::Waiter&) noexcept {
    if (armed_) std::exchange(armed_, nullptr)->disarm();
}

}  // namespace support::async

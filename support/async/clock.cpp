#include "support/async/clock.hpp"

#include "support/async/post.hpp"
#include "support/async/recycle.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <utility>

namespace asio = boost::asio;

namespace support::async {

namespace detail {

struct VirtualClockState {
    mutable std::mutex m;
    Instant now;
    std::uint64_t next_seq = 0;
    // Ordered by deadline, then by arming order, so equal deadlines fire in a repeatable order.
    std::map<std::pair<Instant, std::uint64_t>, WakeTarget*> timers;

    // Wakes every timer due at `now`; caller holds m.
    void fire_due() {
        while (!timers.empty() && timers.begin()->first.first <= now) {
            WakeTarget* t = timers.begin()->second;
            timers.erase(timers.begin());
            t->wake();
        }
    }
};

struct SystemTimer {
    explicit SystemTimer(const asio::any_io_executor& ex) : timer(ex) {}
    std::mutex m;
    WakeTarget* target = nullptr;  // under m
    // Under m: counts arms, so that the completion of a wait an earlier arm left behind (cancelled, or
    // already queued when the timer was re-armed) wakes nobody.
    std::uint64_t generation = 0;
    asio::steady_timer timer;
};

TimerSlot& TimerSlot::operator=(TimerSlot&&) noexcept {
    disarm();
    sys_.reset();
    return *this;
}

TimerSlot& TimerSlot::operator=(const TimerSlot&) noexcept {
    disarm();
    sys_.reset();
    return *this;
}

bool TimerSlot::arm(const Clock& clock, Instant deadline, const asio::any_io_executor& ex,
                    WakeTarget& target) {
    disarm();
    if (clock.virtual_) {
        auto& st = *clock.virtual_;
        std::lock_guard lock(st.m);
        if (deadline <= st.now) return true;
        vclock_ = clock.virtual_;
        vdeadline_ = deadline;
        vseq_ = st.next_seq++;
        st.timers.emplace(std::make_pair(deadline, vseq_), &target);
        armed_ = true;
        return false;
    }
    if (deadline <= std::chrono::steady_clock::now()) return true;
    if (!sys_ || sys_->timer.get_executor() != ex) sys_ = std::make_shared<SystemTimer>(ex);
    std::uint64_t generation;
    {
        std::lock_guard lock(sys_->m);
        generation = ++sys_->generation;
        sys_->target = &target;
    }
    // Setting the expiry cancels a wait still pending from an earlier arm.
    sys_->timer.expires_at(deadline);
    auto fired = asio::bind_allocator(RecycleAllocator<void>(), [t = sys_, generation](const boost::system::error_code&) {
        std::lock_guard lock(t->m);
        if (t->generation == generation && t->target) {
            t->target->wake();
            t->target = nullptr;
        }
    });
    // The completion only wakes (thread-safe, under t->m): it runs straight on the io_context's thread
    // rather than being dispatched through the task's strand.
    if (auto io = io_executor_of(ex))
        sys_->timer.async_wait(asio::bind_executor(*io, std::move(fired)));
    else
        sys_->timer.async_wait(std::move(fired));
    armed_ = true;
    return false;
}

void TimerSlot::disarm() noexcept {
    if (!armed_) return;
    armed_ = false;
    if (vclock_) {
        std::lock_guard lock(vclock_->m);
        vclock_->timers.erase(std::make_pair(vdeadline_, vseq_));
        vclock_.reset();
    }
    if (sys_) {
        bool pending;
        {
            std::lock_guard lock(sys_->m);
            pending = sys_->target != nullptr;
            sys_->target = nullptr;
        }
        // A pending wait keeps the io_context busy: cancel it so run() can return.
        if (pending) sys_->timer.cancel();
    }
}

}  // namespace detail

// ---- Clock

Instant Clock::now() const {
    if (virtual_) {
        std::lock_guard lock(virtual_->m);
        return virtual_->now;
    }
    return std::chrono::steady_clock::now();
}

asio::awaitable<void> Clock::sleep_until(Instant deadline) const {
    co_await detail::checkpoint();
    detail::AsyncEvent ev;
    detail::TimerSlot slot;
    if (slot.arm(*this, deadline, co_await asio::this_coro::executor, ev)) co_return;
    co_await detail::wait_or_throw(ev);
}

asio::awaitable<void> Clock::sleep(Duration d) const {
    co_await sleep_until(now() + d);
}

// ---- VirtualClock

namespace {
// Virtual time starts here rather than at the epoch so that `now() - d` stays meaningful.
constexpr Duration kVirtualStart = std::chrono::hours(24);
}  // namespace

VirtualClock::VirtualClock() : state_(std::make_shared<detail::VirtualClockState>()) {
    state_->now = Instant(kVirtualStart);
}

Instant VirtualClock::now() const {
    std::lock_guard lock(state_->m);
    return state_->now;
}

std::optional<Instant> VirtualClock::next_deadline() const {
    std::lock_guard lock(state_->m);
    if (state_->timers.empty()) return std::nullopt;
    return state_->timers.begin()->first.first;
}

std::size_t VirtualClock::pending_timers() const {
    std::lock_guard lock(state_->m);
    return state_->timers.size();
}

void VirtualClock::set_time(Instant t) {
    std::lock_guard lock(state_->m);
    if (t > state_->now) state_->now = t;
    state_->fire_due();
}

void VirtualClock::jump(Duration d) {
    set_time(now() + d);
}

std::size_t VirtualClock::run_ready(asio::io_context& ctx) const {
    std::size_t n = 0;
    for (;;) {
        ctx.restart();
        std::size_t ran = ctx.poll();
        if (ran == 0) return n;
        n += ran;
    }
}

void VirtualClock::advance(asio::io_context& ctx, Duration d) {
    const Instant end = now() + d;
    run_ready(ctx);
    for (;;) {
        auto next = next_deadline();
        if (!next || *next > end) break;
        set_time(*next);
        run_ready(ctx);
    }
    set_time(end);
    run_ready(ctx);
}

bool VirtualClock::run_until(asio::io_context& ctx, const std::function<bool()>& pred, Duration limit) {
    const Instant end = now() + limit;
    for (;;) {
        run_ready(ctx);
        if (pred()) return true;
        auto next = next_deadline();
        if (!next || *next > end) break;
        set_time(*next);
    }
    set_time(end);
    run_ready(ctx);
    return pred();
}

}  // namespace support::async

#include "support/async/clock.hpp"

#include "support/async/hop_trace.hpp"
#include "support/async/post.hpp"
#include "support/async/recycle.hpp"

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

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
    // Everything below, the timer included, under m: the owner arms from its task, the wait's
    // completion re-waits from the io_context's thread.
    std::mutex m;
    WakeTarget* target = nullptr;  // the armed wake-up, if any
    Instant want{};                // its deadline
    bool waiting = false;          // an operating-system wait is pending
    Instant wait_expiry{};         // for that expiry
    // Counts waits, so that the completion of a wait a later expires_at superseded does nothing.
    std::uint64_t wait_seq = 0;
    asio::steady_timer timer;
    std::optional<asio::io_context::executor_type> io;  // where completions run, when known
};

namespace {

void start_wait(const std::shared_ptr<SystemTimer>& t, Instant expiry);

// The completion of an operating-system wait: wakes the armed target once its deadline is reached,
// waits on when the deadline moved later meanwhile, and otherwise just ends.
void on_wait_done(const std::shared_ptr<SystemTimer>& t, std::uint64_t seq) {
    std::lock_guard lock(t->m);
    if (seq != t->wait_seq) return;
    t->waiting = false;
    if (!t->target) return;
    if (std::chrono::steady_clock::now() >= t->want) {
        TOLVANE_HOP("timer: fires");
        std::exchange(t->target, nullptr)->wake();
        return;
    }
    start_wait(t, t->want);
}

// Under t->m.
void start_wait(const std::shared_ptr<SystemTimer>& t, Instant expiry) {
    // Setting the expiry cancels a wait still pending; its completion sees a stale count.
    TOLVANE_HOP("timer: a system wait starts");
    t->timer.expires_at(expiry);
    const std::uint64_t seq = ++t->wait_seq;
    t->waiting = true;
    t->wait_expiry = expiry;
    auto done = asio::bind_allocator(RecycleAllocator<void>(),
                                     [t, seq](const boost::system::error_code&) { on_wait_done(t, seq); });
    // The completion only wakes or re-waits (thread-safe, under t->m): it runs straight on the
    // io_context's thread rather than being dispatched through the task's strand.
    if (t->io)
        t->timer.async_wait(asio::bind_executor(*t->io, std::move(done)));
    else
        t->timer.async_wait(std::move(done));
}

void loop_wait_done(const std::shared_ptr<LoopTimers>& t, std::uint64_t seq);

}  // namespace

// The system-clock slots armed from one io_context's executors: a heap of them by deadline (then by
// arming order), and one steady_timer waiting for the earliest. An earlier deadline moves the wait
// forward. A slot that goes leaves the wait where it is: it ends early, finds nothing due and waits on
// for the new earliest. Only the last slot to go ends it at once, so that no wait keeps the
// io_context's run() busy. Everything below under m; the wait's completion runs straight on the
// io_context's thread and only wakes targets or waits again.
struct LoopTimers : std::enable_shared_from_this<LoopTimers> {
    explicit LoopTimers(asio::io_context& ctx) : context(&ctx), io(ctx.get_executor()) { timer.emplace(ctx); }

    std::mutex m;
    asio::io_context* const context;
    const asio::io_context::executor_type io;
    std::optional<asio::steady_timer> timer;  // gone once the io_context shuts down
    std::atomic<bool> open{true};             // cleared, under m, when it shuts down
    std::vector<TimerSlot*> heap;
    std::uint64_t next_seq = 0;
    bool waiting = false;  // an operating-system wait is pending
    Instant wait_expiry{};
    // Counts waits, so that the completion of a wait that a later one superseded does nothing.
    std::uint64_t wait_seq = 0;

    static bool before(const TimerSlot* a, const TimerSlot* b) {
        return a->ldeadline_ < b->ldeadline_ || (a->ldeadline_ == b->ldeadline_ && a->lseq_ < b->lseq_);
    }
    void place(std::size_t i, TimerSlot* s) {
        heap[i] = s;
        s->lindex_ = i;
    }
    void sift_up(std::size_t i) {
        TimerSlot* s = heap[i];
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!before(s, heap[parent])) break;
            place(i, heap[parent]);
            i = parent;
        }
        place(i, s);
    }
    void sift_down(std::size_t i) {
        TimerSlot* s = heap[i];
        for (;;) {
            std::size_t child = 2 * i + 1;
            if (child >= heap.size()) break;
            if (child + 1 < heap.size() && before(heap[child + 1], heap[child])) ++child;
            if (!before(heap[child], s)) break;
            place(i, heap[child]);
            i = child;
        }
        place(i, s);
    }

    void push(TimerSlot& s) {
        heap.push_back(&s);
        place(heap.size() - 1, &s);
        sift_up(heap.size() - 1);
        if (heap.front() == &s && (!waiting || wait_expiry > s.ldeadline_)) start_wait(s.ldeadline_);
    }
    void remove_at(std::size_t i) {
        heap[i]->lindex_ = TimerSlot::kNotQueued;
        TimerSlot* last = heap.back();
        heap.pop_back();
        if (i < heap.size()) {
            place(i, last);
            sift_down(i);
            sift_up(last->lindex_);
        }
    }
    void remove(TimerSlot& s) {
        remove_at(s.lindex_);
        if (heap.empty() && waiting) {
            waiting = false;
            ++wait_seq;
            TOLVANE_HOP("timer: a system wait is cancelled");
            timer->cancel();
        }
    }
    void start_wait(Instant expiry) {
        // Setting the expiry cancels a wait still pending; its completion sees a stale count.
        TOLVANE_HOP("timer: a system wait starts");
        timer->expires_at(expiry);
        const std::uint64_t seq = ++wait_seq;
        waiting = true;
        wait_expiry = expiry;
        timer->async_wait(asio::bind_allocator(
            RecycleAllocator<void>(),
            asio::bind_executor(io, [t = shared_from_this(), seq](const boost::system::error_code&) {
                loop_wait_done(t, seq);
            })));
    }
    // The io_context shuts down: the slots still queued are never woken, and the timer goes.
    void close() {
        std::lock_guard lock(m);
        open.store(false, std::memory_order_relaxed);
        for (TimerSlot* s : heap) s->lindex_ = TimerSlot::kNotQueued;
        heap.clear();
        waiting = false;
        ++wait_seq;
        timer.reset();
    }
    // Wakes every slot that is due, then waits for the next.
    void fire(std::uint64_t seq) {
        if (seq != wait_seq) return;
        waiting = false;
        const auto now = std::chrono::steady_clock::now();
        while (!heap.empty() && heap.front()->ldeadline_ <= now) {
            TimerSlot* s = heap.front();
            remove_at(0);
            TOLVANE_HOP("timer: fires");
            std::exchange(s->ltarget_, nullptr)->wake();
        }
        if (!heap.empty()) start_wait(heap.front()->ldeadline_);
    }
};

namespace {

void loop_wait_done(const std::shared_ptr<LoopTimers>& t, std::uint64_t seq) {
    std::lock_guard lock(t->m);
    if (t->open.load(std::memory_order_relaxed)) t->fire(seq);
}

// Holds an io_context's LoopTimers. Shut down before the io_context's scheduler and reactor (it is
// made after them): its slots stay armed but are never woken, and its timer goes while the reactor can
// still take the timer's pending wait back.
class LoopTimersService final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;
    explicit LoopTimersService(asio::io_context& ctx) : service(ctx), timers(std::make_shared<LoopTimers>(ctx)) {}
    void shutdown() override { timers->close(); }
    const std::shared_ptr<LoopTimers> timers;
};

// The io_context's timers; the last one this thread looked up is remembered, as a loop's thread arms
// on its own io_context nearly every time.
std::shared_ptr<LoopTimers> loop_timers_of(asio::io_context& ctx) {
    thread_local std::weak_ptr<LoopTimers> last;
    if (auto t = last.lock(); t && t->context == &ctx && t->open.load(std::memory_order_relaxed)) return t;
    auto t = asio::use_service<LoopTimersService>(ctx).timers;
    last = t;
    return t;
}

// Ends a pending wait at once, so that the io_context is not kept busy by a slot that goes away.
void end_wait(SystemTimer& t) noexcept {
    std::lock_guard lock(t.m);
    t.target = nullptr;
    if (!t.waiting) return;
    t.waiting = false;
    ++t.wait_seq;
    TOLVANE_HOP("timer: a system wait is cancelled");
    t.timer.cancel();
}

}  // namespace

TimerSlot& TimerSlot::operator=(TimerSlot&&) noexcept {
    release();
    return *this;
}

TimerSlot& TimerSlot::operator=(const TimerSlot&) noexcept {
    release();
    return *this;
}

TimerSlot::~TimerSlot() { release(); }

void TimerSlot::release() noexcept {
    disarm();
    if (sys_) end_wait(*sys_);
    sys_.reset();
    loop_.reset();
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
    if (const auto io = io_executor_of(ex)) {
        asio::io_context& ctx = io->context();
        if (!loop_ || loop_->context != &ctx || !loop_->open.load(std::memory_order_relaxed)) loop_ = loop_timers_of(ctx);
        std::lock_guard lock(loop_->m);
        if (loop_->open.load(std::memory_order_relaxed)) {
            ltarget_ = &target;
            ldeadline_ = deadline;
            lseq_ = loop_->next_seq++;
            loop_->push(*this);
            armed_ = true;
            return false;
        }
        // The io_context has shut down: nothing will run there any more; armed, the slot never fires.
        armed_ = true;
        return false;
    }
    if (!sys_ || sys_->timer.get_executor() != ex) {
        if (sys_) end_wait(*sys_);
        sys_ = std::make_shared<SystemTimer>(ex);
        sys_->io = io_executor_of(ex);
    }
    {
        std::lock_guard lock(sys_->m);
        sys_->target = &target;
        sys_->want = deadline;
        // A wait still pending from an earlier arm that ends no later than this deadline is kept: it
        // waits on when it ends early. Re-arming a timer at every turn of a loop, as the connection
        // tasks do, then costs no system call and no cancelled completion most of the time.
        if (!sys_->waiting || sys_->wait_expiry > deadline) start_wait(sys_, deadline);
    }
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
    if (loop_) {
        // No wake from this slot is in flight once the lock is released.
        std::lock_guard lock(loop_->m);
        if (lindex_ != kNotQueued) loop_->remove(*this);
        ltarget_ = nullptr;
    }
    if (sys_) {
        // The operating-system wait is left to end by itself (or to be reused by the next arm); only
        // the wake-up is taken back. No wake from this slot is in flight once the lock is released.
        std::lock_guard lock(sys_->m);
        sys_->target = nullptr;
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

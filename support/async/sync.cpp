/*
 * Builds each lock from one FIFO permit queue: Mutex is a semaphore of one permit, RwLock one of
 * kMaxReaders. A waiting acquire goes through PermitWait, which takes permits at once or links a
 * Waiter; a later release subtracts the permits for that waiter, then wakes it. disarm moves the
 * grant into held_, where try_take collects it. PermitQueue does no locking, so its callers hold
 * the mutex beside it.
 */
#include "support/async/sync.hpp"

#include <mutex>

namespace support::async {

namespace detail {

bool PermitQueue::try_take(std::size_t n) noexcept {
    if (!can_take(n)) return false;
    available -= n;
    return true;
}

// Stops at the first waiter that does not fit, even if a later one would: with 3 available and
// wants of 2, 4 and 1, the first is served and the last stays behind the 4.
void PermitQueue::grant() noexcept {
    while (Waiter* w = waiters.front()) {
        if (w->want > available) break;
        available -= w->want;
        waiters.remove(*w);
        w->granted = true;
        w->target->wake();
    }
}

void PermitQueue::release(std::size_t n) noexcept {
    available += n;
    if (!closed) grant();
}

void PermitQueue::close() noexcept {
    closed = true;
    waiters.wake_all();
}

void PermitQueue::leave(Waiter& w) noexcept {
    if (!w.linked) return;
    // Only the front waiter holds others back: when a want of 4 leaves with 2 available, a want of
    // 1 behind it may now fit.
    bool was_front = waiters.front() == &w;
    waiters.remove(w);
    if (was_front && !closed) grant();
}

PermitWait::~PermitWait() {
    // A grant that was never collected, as after a cancelled wait, goes back to the queue for the
    // next waiter.
    if (held_) {
        std::lock_guard lock(*m_);
        q_->release(n_);
    }
}

std::optional<bool> PermitWait::try_take() {
    // These permits were subtracted when granted. Testing this before closed lets a grant that
    // came ahead of close() still succeed.
    if (held_) {
        held_ = false;
        return true;
    }
    std::lock_guard lock(*m_);
    if (q_->closed) return false;
    if (q_->try_take(n_)) return true;
    return std::nullopt;
}

bool PermitWait::arm(Waiter& w) {
    std::lock_guard lock(*m_);
    // Testing and linking under one lock leaves no gap in which a release could go unnoticed.
    if (held_ || q_->closed || q_->can_take(n_)) return true;
    w.want = n_;
    w.granted = false;
    q_->waiters.push_back(w);
    return false;
}

void PermitWait::disarm(Waiter& w) noexcept {
    std::lock_guard lock(*m_);
    if (w.linked) {
        q_->leave(w);
    } else if (w.granted) {
        w.granted = false;
        held_ = true;
    }
}

}  // namespace detail

// ---- Permit

Permit& Permit::operator=(Permit&& o) noexcept {
    if (this != &o) {
        release();
        s_ = std::move(o.s_);
        n_ = o.n_;
        o.n_ = 0;
    }
    return *this;
}

void Permit::release() noexcept {
    if (s_ && n_ != 0) {
        std::lock_guard lock(s_->m);
        s_->q.release(n_);
    }
    n_ = 0;
    s_.reset();
}

void Permit::forget() noexcept {
    n_ = 0;
    s_.reset();
}

// ---- Semaphore

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<detail::SemState>()) {
    s_->q.available = permits;
}

boost::asio::awaitable<Expected<Permit, SemaphoreClosed>> Semaphore::acquire(std::size_t n) {
    detail::PermitWait wait(s_, s_->m, s_->q, n);
    if (!co_await detail::await_branch(wait)) co_return unexpected(SemaphoreClosed{});
    // The permits are already subtracted, so the Permit only adopts them.
    co_return Permit(s_, n);
}

Expected<Permit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
    std::lock_guard lock(s_->m);
    // Tested first because try_take returns false for a closed queue too.
    if (s_->q.closed) return unexpected(TryAcquireError::Closed);
    if (!s_->q.try_take(n)) return unexpected(TryAcquireError::NoPermits);
    return Permit(s_, n);
}

void Semaphore::add_permits(std::size_t n) {
    std::lock_guard lock(s_->m);
    s_->q.release(n);
}

void Semaphore::close() {
    std::lock_guard lock(s_->m);
    s_->q.close();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(s_->m);
    return s_->q.closed;
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(s_->m);
    return s_->q.available;
}

// ---- Mutex

Mutex::Mutex() : sem_(1) {}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
    // The mutex's semaphore is never closed.
    auto permit = co_await sem_.acquire(1);
    co_return MutexGuard(std::move(*permit));
}

std::optional<MutexGuard> Mutex::try_lock() {
    auto permit = sem_.try_acquire(1);
    if (!permit) return std::nullopt;
    return MutexGuard(std::move(*permit));
}

bool Mutex::is_locked() const {
    return sem_.available_permits() == 0;
}

// ---- RwLock

namespace {
// A writer takes every permit; readers take one each.
constexpr std::size_t kMaxReaders = std::size_t{1} << 30;
}  // namespace

RwLock::RwLock() : sem_(kMaxReaders) {}

boost::asio::awaitable<RwLockReadGuard> RwLock::read() {
    auto permit = co_await sem_.acquire(1);
    co_return RwLockReadGuard(std::move(*permit));
}

boost::asio::awaitable<RwLockWriteGuard> RwLock::write() {
    // One active reader leaves kMaxReaders - 1 available, so the writer queues until that permit
    // returns.
    auto permit = co_await sem_.acquire(kMaxReaders);
    co_return RwLockWriteGuard(std::move(*permit));
}

std::optional<RwLockReadGuard> RwLock::try_read() {
    auto permit = sem_.try_acquire(1);
    if (!permit) return std::nullopt;
    return RwLockReadGuard(std::move(*permit));
}

std::optional<RwLockWriteGuard> RwLock::try_write() {
    auto permit = sem_.try_acquire(kMaxReaders);
    if (!permit) return std::nullopt;
    return RwLockWriteGuard(std::move(*permit));
}

}  // namespace support::async

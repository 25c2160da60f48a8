// Asynchronous locks and permits: Semaphore (with RAII Permit), Mutex, RwLock.
//
// All are fair (FIFO): a waiter is served before anyone who came later, so a writer of an RwLock is
// never starved by a stream of readers, and a large acquire is not starved by small ones. A waiting
// operation that is cancelled takes nothing (if the lock or permits were handed to it at that moment,
// they are passed on). Guards and permits share the primitive's state, so they may outlive the object
// that made them and may move to another task or thread; dropping them releases.
//
//     Mutex m;
//     { auto guard = co_await m.lock(); ... }          // never hold across long waits if avoidable
//     if (auto g = m.try_lock()) { ... }               // non-waiting
//     Semaphore sem(4);
//     auto permit = co_await sem.acquire();            // Expected<Permit, SemaphoreClosed>
#pragma once

#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

namespace support::async {

namespace detail {

// FIFO permit accounting, used under its owner's lock.
struct PermitQueue {
    std::size_t available = 0;
    bool closed = false;
    WaitList waiters;

    // Takes n permits when nobody is queued and enough are free.
    bool try_take(std::size_t n) noexcept;
    bool can_take(std::size_t n) const noexcept {
        return !closed && waiters.empty() && available >= n;
    }
    // Adds permits and hands them to queued waiters in order (each is granted and woken).
    void release(std::size_t n) noexcept;
    void close() noexcept;
    // A waiter stops waiting: unlinks it; when it was first, later waiters may now be served.
    void leave(Waiter& w) noexcept;

private:
    void grant() noexcept;
};

struct SemState {
    std::mutex m;
    PermitQueue q;
};

// Branch waiting for n permits of a PermitQueue guarded by `m`. Value: true when the permits were
// taken (the caller owns them now), false when the queue is closed. `keep` keeps the owner alive.
class PermitWait {
public:
    using value_type = bool;
    PermitWait(std::shared_ptr<void> keep, std::mutex& m, PermitQueue& q, std::size_t n)
        : keep_(std::move(keep)), m_(&m), q_(&q), n_(n) {}
    PermitWait(PermitWait&& o) noexcept
        : keep_(std::move(o.keep_)), m_(o.m_), q_(o.q_), n_(o.n_), held_(o.held_) {
        o.held_ = false;
    }
    PermitWait(const PermitWait&) = delete;
    ~PermitWait();

    std::optional<bool> try_take();
    bool arm(Waiter& w);
    void disarm(Waiter& w) noexcept;

private:
    std::shared_ptr<void> keep_;
    std::mutex* m_;
    PermitQueue* q_;
    std::size_t n_;
    bool held_ = false;
};

}  // namespace detail

struct SemaphoreClosed {};
enum class TryAcquireError { NoPermits, Closed };

// Permits taken from a Semaphore; given back when destroyed.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)), n_(o.n_) { o.n_ = 0; }
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const noexcept { return n_; }
    // Gives the permits back now.
    void release() noexcept;
    // Drops the permits without giving them back (the semaphore shrinks).
    void forget() noexcept;

private:
    friend class Semaphore;
    Permit(std::shared_ptr<detail::SemState> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<detail::SemState> s_;
    std::size_t n_ = 0;
};

class Semaphore {
public:
    explicit Semaphore(std::size_t permits);

    // Waits (FIFO) for n permits. Fails once the semaphore is closed. Cancellable, takes nothing then.
    boost::asio::awaitable<Expected<Permit, SemaphoreClosed>> acquire(std::size_t n = 1);
    // Takes n permits if they are free and nobody is queued before us.
    Expected<Permit, TryAcquireError> try_acquire(std::size_t n = 1);

    void add_permits(std::size_t n);
    // Every waiting and later acquire fails; permits already held stay valid.
    void close();
    bool is_closed() const;
    std::size_t available_permits() const;

private:
    std::shared_ptr<detail::SemState> s_;
};

class MutexGuard {
public:
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&&) noexcept = default;
    // Releases the lock before the guard goes away.
    void unlock() noexcept { p_.release(); }
    bool owns_lock() const noexcept { return p_.count() != 0; }

private:
    friend class Mutex;
    explicit MutexGuard(Permit p) : p_(std::move(p)) {}
    Permit p_;
};

// An asynchronous mutex: lock() waits in FIFO order, try_lock() never waits.
class Mutex {
public:
    Mutex();
    boost::asio::awaitable<MutexGuard> lock();
    std::optional<MutexGuard> try_lock();
    bool is_locked() const;

private:
    Semaphore sem_;
};

class RwLockReadGuard {
public:
    RwLockReadGuard(RwLockReadGuard&&) noexcept = default;
    RwLockReadGuard& operator=(RwLockReadGuard&&) noexcept = default;
    void unlock() noexcept { p_.release(); }

private:
    friend class RwLock;
    explicit RwLockReadGuard(Permit p) : p_(std::move(p)) {}
    Permit p_;
};

class RwLockWriteGuard {
public:
    RwLockWriteGuard(RwLockWriteGuard&&) noexcept = default;
    RwLockWriteGuard& operator=(RwLockWriteGuard&&) noexcept = default;
    void unlock() noexcept { p_.release(); }

private:
    friend class RwLock;
    explicit RwLockWriteGuard(Permit p) : p_(std::move(p)) {}
    Permit p_;
};

// Many readers or one writer. FIFO: a waiting writer stops later readers from entering.
class RwLock {
public:
    RwLock();
    boost::asio::awaitable<RwLockReadGuard> read();
    boost::asio::awaitable<RwLockWriteGuard> write();
    std::optional<RwLockReadGuard> try_read();
    std::optional<RwLockWriteGuard> try_write();

private:
    Semaphore sem_;
};

}  // namespace support::async

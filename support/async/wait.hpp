// The waiting machinery under every primitive of the kit. Not for direct use outside support/async.
//
// A primitive keeps its state behind one std::mutex and a list of `Waiter` nodes. A node belongs to
// whoever waits (a coroutine frame, a select, a blocked thread) and points at a `WakeTarget`. To wake a
// node the primitive unlinks it under its lock and calls `target->wake()`, still under the lock. A wake
// never runs user code: an async wake posts the completion to the waiter's executor, a thread wake
// notifies a condition variable. Because wakes happen under the primitive's lock, a waiter that has
// unlinked its node (again under that lock) knows no wake on that node is still in flight, and may free
// it.
//
// Waiting is "wake and retry": a woken coroutine looks at the primitive again. Primitives that hand
// something over to a waiter (a lock, permits) set `Waiter::granted` under the lock instead, and the
// waiter gives the grant back if it no longer wants it (it was cancelled).
//
// Cancellation rule of the kit: once the awaiting coroutine's cancellation state says "cancelled", a
// kit operation consumes nothing: it gives back any grant and throws operation_aborted.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace support::async::detail {

class WakeTarget {
public:
    // Called under the lock of the list the waiter was in; must not block or run user code.
    virtual void wake() noexcept = 0;

protected:
    ~WakeTarget() = default;
};

struct Waiter {
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    WakeTarget* target = nullptr;
    bool linked = false;
    // Set by a hand-off primitive when it gave the waiter what it asked for.
    bool granted = false;
    // What the waiter asks for (permits, a reader or a writer slot); primitive specific.
    std::size_t want = 0;
};

// Intrusive FIFO list of waiters; the owner's lock protects it.
class WaitList {
public:
    bool empty() const noexcept { return head_ == nullptr; }
    Waiter* front() const noexcept { return head_; }
    void push_back(Waiter& w) noexcept;
    void remove(Waiter& w) noexcept;
    // Unlinks the first waiter and wakes it. Returns false when the list was empty.
    bool wake_one() noexcept;
    void wake_all() noexcept;

private:
    Waiter* head_ = nullptr;
    Waiter* tail_ = nullptr;
};

class WaitService;

// A one-shot event a coroutine can await. Woken by any thread; the completion runs on the awaiting
// coroutine's executor. Outstanding work is counted while a coroutine waits, as for Asio's own
// operations. If the execution context shuts down while a coroutine waits, the suspended coroutine is
// destroyed with it (no leak).
class AsyncEvent final : public WakeTarget {
public:
    AsyncEvent() = default;
    AsyncEvent(const AsyncEvent&) = delete;
    AsyncEvent& operator=(const AsyncEvent&) = delete;
    ~AsyncEvent();

    void wake() noexcept override;

    // Suspends until woken. Any per-operation cancellation also wakes it; returns true in that case.
    // At most one wait at a time; call reset() before waiting again.
    boost::asio::awaitable<bool> wait();
    void reset() noexcept;
    bool is_woken() const noexcept { return state_.load(std::memory_order_acquire) == fired; }

private:
    friend class WaitService;
    struct CancelHandler;
    struct HandlerBox;
    template <class H>
    struct HandlerImpl;

    void arm(HandlerBox* box, WaitService* service);
    void complete() noexcept;

    static constexpr int idle = 0;
    static constexpr int armed = 1;
    static constexpr int fired = 2;
    std::atomic<int> state_{idle};
    std::atomic<bool> cancelled_{false};
    HandlerBox* handler_ = nullptr;  // the waiting coroutine's completion handler, while armed
    WaitService* service_ = nullptr;
    AsyncEvent* svc_prev_ = nullptr;
    AsyncEvent* svc_next_ = nullptr;
};

// A one-shot event a plain thread can block on.
class ThreadEvent final : public WakeTarget {
public:
    void wake() noexcept override;
    void wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool woken_ = false;
};

[[noreturn]] void throw_aborted();

// Start of every kit operation: throws operation_aborted when the awaiting coroutine has been
// cancelled, and now and then yields to the executor so that a loop whose operations never need to
// wait still lets other work (and a pending abort) run.
boost::asio::awaitable<void> checkpoint();

// True when the awaiting coroutine's cancellation state says cancelled.
boost::asio::awaitable<bool> cancel_requested();

// Waits on `ev` after the caller has linked its node(s); returns normally when woken, throws
// operation_aborted when cancelled (after which the caller's RAII unlinks and gives back grants).
boost::asio::awaitable<void> wait_or_throw(AsyncEvent& ev);

// Branches: every waitable source of the kit offers a branch type with
//     using value_type = V;
//     std::optional<V> try_take();            // takes a ready value without waiting
//     bool arm(Waiter& w);                    // links w; returns true (linking nothing) when ready now
//     void disarm(Waiter& w) noexcept;        // unlinks w; keeps a grant it got for a later try_take
// and gives back, when destroyed, any grant it holds but did not hand out. Selects use branches; the
// plain operations of each primitive await their own branch with await_branch().

template <class B>
struct DisarmOnExit {
    B& branch;
    Waiter& waiter;
    ~DisarmOnExit() { branch.disarm(waiter); }
};

template <class B>
boost::asio::awaitable<typename B::value_type> await_branch(B& branch) {
    co_await checkpoint();
    for (;;) {
        if (auto v = branch.try_take()) co_return std::move(*v);
        AsyncEvent ev;
        Waiter w;
        w.target = &ev;
        DisarmOnExit<B> guard{branch, w};
        if (branch.arm(w)) continue;
        co_await wait_or_throw(ev);
    }
}

}  // namespace support::async::detail

// Multi-producer, single-consumer channels: bounded (`channel<T>(capacity)`) and unbounded
// (`unbounded_channel<T>()`).
//
//     auto [tx, rx] = channel<Msg>(256);
//     co_await tx.send(msg);                      // waits for room; Expected<void, SendError<Msg>>
//     if (auto r = tx.try_send(msg); !r) { r.error().is_full(); std::move(r.error().value); }
//     while (auto m = co_await rx.recv()) { ... } // std::nullopt once closed and drained
//
// Senders are copyable and counted; the receiver is move-only. Closing:
//   - the receiver's close() (or its destruction) closes the channel for senders: sends fail from then
//     on and hand the value back; items already queued stay for recv() to drain (destruction drops them);
//   - when the last sender goes, recv() returns what is queued, then std::nullopt.
// One receiver means one reader at a time: do not run two receive operations on it concurrently.
//
// Cancellation: a cancelled recv()/recv_many() takes nothing (the item stays queued). A cancelled
// send() does not enqueue, and the value it was given is destroyed with the operation; where the value
// must survive cancellation (a send inside a select or under a timeout), first `co_await reserve()` a
// slot (cancellation-safe) and then send through the SendPermit, which cannot fail for lack of room.
//
// Plain threads: every send of an unbounded channel and try_send of a bounded one never waits and may be
// called from any thread; recv_blocking() serves a receiver owned by a plain worker thread.
#pragma once

#include "support/async/sync.hpp"
#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace support::async {

// The channel is closed; the value is handed back.
template <class T>
struct SendError {
    T value;
};

enum class TrySendErrorKind { Full, Closed };

// try_send failed: full (bounded only) or closed; the value is handed back.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
    bool is_full() const noexcept { return kind == TrySendErrorKind::Full; }
    bool is_closed() const noexcept { return kind == TrySendErrorKind::Closed; }
};

// Empty: nothing queued yet. Disconnected: nothing queued and nothing will come (closed).
enum class TryRecvError { Empty, Disconnected };

// The channel is closed (reserve on a closed channel).
struct ChannelClosed {};

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : bounded(capacity != 0) { slots.available = capacity; }

    std::mutex m;
    std::deque<T> queue;
    const bool bounded;
    // Bounded: free slots; a slot is taken by a send (or reserve) and given back by the receive.
    PermitQueue slots;
    WaitList receivers;
    std::size_t senders = 1;
    bool rx_closed = false;

    bool drained_and_closed() const { return queue.empty() && (senders == 0 || rx_closed); }

    // Caller holds m and has a slot (bounded) or needs none.
    void push_locked(T&& v) {
        queue.push_back(std::move(v));
        receivers.wake_all();
    }

    void close_rx_locked() {
        rx_closed = true;
        slots.close();
    }

    std::optional<T> pop_locked() {
        if (queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue.front()));
        queue.pop_front();
        if (bounded) slots.release(1);
        return v;
    }

    void add_sender() {
        std::lock_guard lock(m);
        ++senders;
    }

    void drop_sender() {
        std::lock_guard lock(m);
        if (--senders == 0) receivers.wake_all();
    }
};

// Receiver side shared by both channel kinds.
template <class T>
class ReceiverBase {
public:
    // Select branch for one item; value std::optional<T> (std::nullopt: closed and drained).
    class RecvBranch {
    public:
        using value_type = std::optional<T>;
        explicit RecvBranch(ChannelState<T>* s) : s_(s) {}
        std::optional<value_type> try_take() {
            std::lock_guard lock(s_->m);
            if (auto v = s_->pop_locked()) return value_type(std::move(v));
            if (s_->drained_and_closed()) return value_type();
            return std::nullopt;
        }
        bool arm(Waiter& w) {
            std::lock_guard lock(s_->m);
            if (!s_->queue.empty() || s_->drained_and_closed()) return true;
            s_->receivers.push_back(w);
            return false;
        }
        void disarm(Waiter& w) noexcept {
            std::lock_guard lock(s_->m);
            s_->receivers.remove(w);
        }

    private:
        ChannelState<T>* s_;
    };

    ReceiverBase(ReceiverBase&&) noexcept = default;
    ReceiverBase& operator=(ReceiverBase&& o) noexcept {
        if (this != &o) {
            shut();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    ~ReceiverBase() { shut(); }

    // The next item, or std::nullopt once the channel is closed and drained. Cancellable.
    boost::asio::awaitable<std::optional<T>> recv() {
        RecvBranch b(s_.get());
        co_return co_await await_branch(b);
    }

    // Waits for at least one item, then moves up to `limit` queued items to the end of `out`.
    // Returns how many were moved; 0 only when the channel is closed and drained (or limit is 0).
    boost::asio::awaitable<std::size_t> recv_many(std::vector<T>& out, std::size_t limit) {
        if (limit == 0) co_return 0;
        ReadyBranch b{s_.get(), &out, limit};
        co_return co_await await_branch(b);
    }

    Expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(s_->m);
        if (auto v = s_->pop_locked()) return std::move(*v);
        if (s_->drained_and_closed()) return unexpected(TryRecvError::Disconnected);
        return unexpected(TryRecvError::Empty);
    }

    // Blocks the calling (plain) thread until an item comes or the channel is closed and drained.
    // Never call it on an event loop thread.
    std::optional<T> recv_blocking() {
        std::unique_lock lock(s_->m);
        for (;;) {
            if (auto v = s_->pop_locked()) return v;
            if (s_->drained_and_closed()) return std::nullopt;
            ThreadEvent ev;
            Waiter w;
            w.target = &ev;
            s_->receivers.push_back(w);
            lock.unlock();
            ev.wait();
            lock.lock();
            s_->receivers.remove(w);
        }
    }

    // Closes the channel for senders; queued items can still be received.
    void close() {
        std::lock_guard lock(s_->m);
        s_->close_rx_locked();
    }

    std::size_t size() const {
        std::lock_guard lock(s_->m);
        return s_->queue.size();
    }
    // True once closed (either side) — items may still be queued.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->rx_closed || s_->senders == 0;
    }

    RecvBranch on_recv() { return RecvBranch(s_.get()); }

protected:
    explicit ReceiverBase(std::shared_ptr<ChannelState<T>> s) : s_(std::move(s)) {}

private:
    struct ReadyBranch {
        using value_type = std::size_t;
        ChannelState<T>* s;
        std::vector<T>* out;
        std::size_t limit;
        std::optional<std::size_t> try_take() {
            std::lock_guard lock(s->m);
            std::size_t n = 0;
            while (n < limit && !s->queue.empty()) {
                out->push_back(std::move(*s->pop_locked()));
                ++n;
            }
            if (n > 0 || s->drained_and_closed()) return n;
            return std::nullopt;
        }
        bool arm(Waiter& w) { return RecvBranch(s).arm(w); }
        void disarm(Waiter& w) noexcept { RecvBranch(s).disarm(w); }
    };

    void shut() {
        if (!s_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(s_->m);
            s_->close_rx_locked();
            dropped.swap(s_->queue);
        }
        // Queued items are destroyed outside the lock: their destructors may do anything.
    }

    std::shared_ptr<ChannelState<T>> s_;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
class UnboundedReceiver;

// A slot reserved in a bounded channel; send() fills it and cannot fail for lack of room. Dropping an
// unused permit frees the slot.
template <class T>
class SendPermit {
public:
    SendPermit(SendPermit&& o) noexcept : s_(std::move(o.s_)) {}
    SendPermit& operator=(SendPermit&& o) noexcept {
        if (this != &o) {
            give_back();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    SendPermit(const SendPermit&) = delete;
    ~SendPermit() { give_back(); }

    // Fails only when the receiver closed meanwhile; the value is then handed back.
    Expected<void, SendError<T>> send(T value) {
        auto s = std::move(s_);
        std::lock_guard lock(s->m);
        if (s->rx_closed) {
            s->slots.release(1);
            return unexpected(SendError<T>{std::move(value)});
        }
        s->push_locked(std::move(value));
        return {};
    }

private:
    friend class Sender<T>;
    explicit SendPermit(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    void give_back() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        s->slots.release(1);
    }
    std::shared_ptr<detail::ChannelState<T>> s_;
};

// Sending half of a bounded channel. Copyable; the channel closes for the receiver when the last copy
// goes.
template <class T>
class Sender {
public:
    Sender(const Sender& o) : s_(o.s_) { s_->add_sender(); }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~Sender() {
        if (s_) s_->drop_sender();
    }

    // Never waits: enqueues, or fails with Full or Closed and hands the value back.
    Expected<void, TrySendError<T>> try_send(T value) const {
        std::lock_guard lock(s_->m);
        if (s_->rx_closed) return unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
        if (!s_->slots.try_take(1)) {
            return unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
        }
        s_->push_locked(std::move(value));
        return {};
    }

    // Waits (FIFO among senders) for room, then enqueues. Fails, handing the value back, when the
    // channel is or becomes closed. Cancelled: nothing is enqueued and the value is destroyed (see
    // reserve()).
    boost::asio::awaitable<Expected<void, SendError<T>>> send(T value) const {
        auto permit = co_await reserve();
        if (!permit) co_return unexpected(SendError<T>{std::move(value)});
        co_return permit->send(std::move(value));
    }

    // Waits for a free slot and reserves it. Cancellation-safe: a cancelled reserve holds nothing.
    boost::asio::awaitable<Expected<SendPermit<T>, ChannelClosed>> reserve() const {
        detail::PermitWait wait(s_, s_->m, s_->slots, 1);
        if (!co_await detail::await_branch(wait)) co_return unexpected(ChannelClosed{});
        co_return SendPermit<T>(s_);
    }

    // True once the receiver closed or went away.
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->rx_closed;
    }
    std::size_t capacity() const { return capacity_; }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    Sender(std::shared_ptr<detail::ChannelState<T>> s, std::size_t cap) : s_(std::move(s)), capacity_(cap) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
    std::size_t capacity_ = 0;
};

template <class T>
class Receiver : public detail::ReceiverBase<T> {
private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
    using detail::ReceiverBase<T>::ReceiverBase;
};

// A bounded channel holding at most `capacity` (>= 1) items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    if (capacity == 0) capacity = 1;
    auto s = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(s, capacity), Receiver<T>(s)};
}

// Sending half of an unbounded channel: send never waits and may be called from any thread.
template <class T>
class UnboundedSender {
public:
    UnboundedSender(const UnboundedSender& o) : s_(o.s_) { s_->add_sender(); }
    UnboundedSender(UnboundedSender&& o) noexcept = default;
    UnboundedSender& operator=(UnboundedSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~UnboundedSender() {
        if (s_) s_->drop_sender();
    }

    // Enqueues, or fails when the receiver is closed or gone, handing the value back.
    Expected<void, SendError<T>> send(T value) const {
        std::lock_guard lock(s_->m);
        if (s_->rx_closed) return unexpected(SendError<T>{std::move(value)});
        s_->push_locked(std::move(value));
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->rx_closed;
    }

private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
    explicit UnboundedSender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class UnboundedReceiver : public detail::ReceiverBase<T> {
private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_channel();
    using detail::ReceiverBase<T>::ReceiverBase;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto s = std::make_shared<detail::ChannelState<T>>(0);
    return {UnboundedSender<T>(s), UnboundedReceiver<T>(s)};
}

}  // namespace support::async

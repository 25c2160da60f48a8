// A broadcast channel: every receiver sees every value sent after it subscribed, up to a fixed
// capacity of retained values.
//
//     auto [tx, rx] = broadcast<Event>(16);
//     tx.send(ev);                                  // Expected<std::size_t, SendError<Event>>
//     auto r = co_await rx.recv();                  // BroadcastResult<Event>
//     if (r.is_value()) use(r.value());
//     else if (r.is_lagged()) log(r.lagged());      // missed N values; next recv gives the oldest kept
//     else /* closed: every sender is gone and everything was read */;
//
// A receiver that falls more than `capacity` values behind gets one Lagged{n} notice with the number of
// values it missed, then continues from the oldest value still retained. Values are copied to each
// receiver (T must be copyable). Senders are copyable and counted; subscribe() makes a receiver that
// starts with the next value sent. A cancelled recv takes nothing.
#pragma once

#include "support/async/channel.hpp"
#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace support::async {

// The receiver missed `n` values.
struct Lagged {
    std::uint64_t n;
    friend bool operator==(const Lagged&, const Lagged&) = default;
};

struct BroadcastClosed {
    friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};

template <class T>
class BroadcastResult {
public:
    BroadcastResult(T v) : v_(std::in_place_index<0>, std::move(v)) {}
    BroadcastResult(Lagged l) : v_(l) {}
    BroadcastResult(BroadcastClosed c) : v_(c) {}

    bool is_value() const noexcept { return v_.index() == 0; }
    bool is_lagged() const noexcept { return v_.index() == 1; }
    bool is_closed() const noexcept { return v_.index() == 2; }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    // Number of values missed (is_lagged() only).
    std::uint64_t lagged() const { return std::get<1>(v_).n; }

private:
    std::variant<T, Lagged, BroadcastClosed> v_;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    std::mutex m;
    const std::size_t capacity;
    std::deque<T> buffer;       // retained values, oldest first
    std::uint64_t head_seq = 0;  // sequence number of buffer.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitList waiters;

    std::uint64_t tail_seq() const { return head_seq + buffer.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
public:
    BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
        std::lock_guard lock(s_->m);
        ++s_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(BroadcastSender o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }
    ~BroadcastSender() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        if (--s->senders == 0) s->waiters.wake_all();
    }

    // Sends to every current receiver; returns how many there are. Fails (value back) when there is
    // none. The oldest retained value is dropped when the buffer is full.
    Expected<std::size_t, SendError<T>> send(T value) {
        std::optional<T> evicted;
        std::lock_guard lock(s_->m);
        if (s_->receivers == 0) return unexpected(SendError<T>{std::move(value)});
        s_->buffer.push_back(std::move(value));
        if (s_->buffer.size() > s_->capacity) {
            evicted.emplace(std::move(s_->buffer.front()));
            s_->buffer.pop_front();
            ++s_->head_seq;
        }
        s_->waiters.wake_all();
        return s_->receivers;
    }

    // A new receiver that sees values sent from now on.
    BroadcastReceiver<T> subscribe() const;

    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
public:
    // Select branch; value BroadcastResult<T>.
    class RecvBranch {
    public:
        using value_type = BroadcastResult<T>;
        explicit RecvBranch(BroadcastReceiver* r) : r_(r) {}
        std::optional<value_type> try_take() {
            auto& s = *r_->s_;
            std::lock_guard lock(s.m);
            if (r_->next_ < s.head_seq) {
                std::uint64_t missed = s.head_seq - r_->next_;
                r_->next_ = s.head_seq;
                return value_type(Lagged{missed});
            }
            if (r_->next_ < s.tail_seq()) {
                value_type v(T(s.buffer[r_->next_ - s.head_seq]));
                ++r_->next_;
                return v;
            }
            if (s.senders == 0) return value_type(BroadcastClosed{});
            return std::nullopt;
        }
        bool arm(detail::Waiter& w) {
            auto& s = *r_->s_;
            std::lock_guard lock(s.m);
            if (r_->next_ < s.tail_seq() || s.senders == 0) return true;
            s.waiters.push_back(w);
            return false;
        }
        void disarm(detail::Waiter& w) noexcept {
            std::lock_guard lock(r_->s_->m);
            r_->s_->waiters.remove(w);
        }

    private:
        BroadcastReceiver* r_;
    };

    BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
            next_ = o.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { drop(); }

    // The next value, a Lagged notice, or closed (every sender gone and everything read). Cancellable.
    boost::asio::awaitable<BroadcastResult<T>> recv() {
        RecvBranch b(this);
        co_return co_await detail::await_branch(b);
    }

    // As recv() but never waits: std::nullopt when nothing is ready.
    std::optional<BroadcastResult<T>> try_recv() { return RecvBranch(this).try_take(); }

    // A new receiver that starts with the next value sent.
    BroadcastReceiver resubscribe() const { return BroadcastReceiver(s_); }

    RecvBranch on_recv() { return RecvBranch(this); }

private:
    friend class BroadcastSender<T>;
    template <class U>
    friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
        next_ = s_->tail_seq();
    }
    void drop() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        --s->receivers;
    }

    std::shared_ptr<detail::BroadcastState<T>> s_;
    std::uint64_t next_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
    return BroadcastReceiver<T>(s_);
}

// A broadcast channel retaining at most `capacity` (>= 1) values.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
    auto s = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
    BroadcastSender<T> tx(s);
    BroadcastReceiver<T> rx(std::move(s));
    return {std::move(tx), std::move(rx)};
}

}  // namespace support::async

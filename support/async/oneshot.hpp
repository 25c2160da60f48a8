// One value, sent once: `oneshot<T>()`.
//
//     auto [tx, rx] = oneshot<Reply>();
//     tx.send(reply);                         // Expected<void, T>: fails (value back) if rx is gone
//     auto r = co_await rx.recv();            // Expected<T, SenderDropped>
//
// Dropping the sender without sending makes the receiver see SenderDropped. The receiver works from a
// coroutine (recv, on_recv) or a plain thread (recv_blocking). A cancelled recv takes nothing.
#pragma once

#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace support::async {

// The sender went away without sending (or the value was already taken).
struct SenderDropped {};

enum class OneshotTryError { Empty, SenderDropped };

namespace detail {

template <class T>
struct OneshotState {
    std::mutex m;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
public:
    OneshotSender(OneshotSender&& o) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    OneshotSender(const OneshotSender&) = delete;
    ~OneshotSender() { drop(); }

    // Delivers the value; fails, handing it back, when the receiver is gone. Consumes the sender.
    Expected<void, T> send(T value) {
        auto s = std::move(s_);
        if (!s) return unexpected(std::move(value));
        std::lock_guard lock(s->m);
        s->sender_gone = true;
        if (s->receiver_gone) return unexpected(std::move(value));
        s->value.emplace(std::move(value));
        s->waiters.wake_all();
        return {};
    }

    // True once the receiver is gone (a send would fail).
    bool is_closed() const {
        if (!s_) return true;
        std::lock_guard lock(s_->m);
        return s_->receiver_gone;
    }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    void drop() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        s->sender_gone = true;
        s->waiters.wake_all();
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
public:
    // Select branch; value Expected<T, SenderDropped>.
    class RecvBranch {
    public:
        using value_type = Expected<T, SenderDropped>;
        explicit RecvBranch(detail::OneshotState<T>* s) : s_(s) {}
        std::optional<value_type> try_take() {
            std::lock_guard lock(s_->m);
            std::optional<value_type> out;
            if (s_->value) {
                out.emplace(std::move(*s_->value));
                s_->value.reset();
            } else if (s_->sender_gone) {
                out.emplace(unexpected(SenderDropped{}));
            }
            return out;
        }
        bool arm(detail::Waiter& w) {
            std::lock_guard lock(s_->m);
            if (s_->value || s_->sender_gone) return true;
            s_->waiters.push_back(w);
            return false;
        }
        void disarm(detail::Waiter& w) noexcept {
            std::lock_guard lock(s_->m);
            s_->waiters.remove(w);
        }

    private:
        detail::OneshotState<T>* s_;
    };

    OneshotReceiver(OneshotReceiver&& o) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    OneshotReceiver(const OneshotReceiver&) = delete;
    ~OneshotReceiver() { drop(); }

    // The value, or SenderDropped. Cancellable; a cancelled recv leaves the value in place.
    boost::asio::awaitable<Expected<T, SenderDropped>> recv() {
        RecvBranch b(s_.get());
        co_return co_await detail::await_branch(b);
    }

    Expected<T, OneshotTryError> try_recv() {
        RecvBranch b(s_.get());
        auto v = b.try_take();
        if (!v) return unexpected(OneshotTryError::Empty);
        if (!*v) return unexpected(OneshotTryError::SenderDropped);
        return std::move(**v);
    }

    // Blocks a plain thread until the value comes or the sender is gone.
    Expected<T, SenderDropped> recv_blocking() {
        RecvBranch b(s_.get());
        for (;;) {
            if (auto v = b.try_take()) return std::move(*v);
            detail::ThreadEvent ev;
            detail::Waiter w;
            w.target = &ev;
            if (!b.arm(w)) ev.wait();
            b.disarm(w);
        }
    }

    // Refuses the value from now on (the sender's send fails); a value already sent can still be taken.
    void close() {
        std::lock_guard lock(s_->m);
        s_->receiver_gone = true;
    }

    RecvBranch on_recv() { return RecvBranch(s_.get()); }

private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
    void drop() {
        if (!s_) return;
        std::optional<T> dropped;
        auto s = std::move(s_);
        std::lock_guard lock(s->m);
        s->receiver_gone = true;
        dropped.swap(s->value);
    }
    std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace support::async

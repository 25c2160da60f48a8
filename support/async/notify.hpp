// Notify: wake tasks that wait for "something happened".
//
//     Notify n;
//     auto waiting = n.notified();   // captures the moment: a later notify_waiters() completes it,
//     ...                            // even if it is awaited only after that call
//     co_await waiting.wait();
//     n.notify_waiters();            // wakes every Notified made before this call; stores nothing
//     n.notify_one();                // wakes the longest waiting Notified, or stores one permit that
//                                    // the next Notified to wait takes
//
// A Notified is also a select branch (value std::monostate). A cancelled wait takes nothing: a permit
// handed to it by notify_one() is passed on. Notify is thread-safe; Notified objects keep its state
// alive.
#pragma once

#include "support/async/wait.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace support::async {

namespace detail {
struct NotifyState;
}

class Notified {
public:
    using value_type = std::monostate;
    Notified(Notified&& o) noexcept : s_(std::move(o.s_)), gen_(o.gen_), held_(o.held_) { o.held_ = false; }
    Notified(const Notified&) = delete;
    Notified& operator=(const Notified&) = delete;
    ~Notified();

    // Completes once notified. Cancellable.
    boost::asio::awaitable<void> wait();

    std::optional<std::monostate> try_take();
    bool arm(detail::Waiter& w);
    void disarm(detail::Waiter& w) noexcept;

private:
    friend class Notify;
    Notified(std::shared_ptr<detail::NotifyState> s, std::uint64_t gen) : s_(std::move(s)), gen_(gen) {}
    std::shared_ptr<detail::NotifyState> s_;
    std::uint64_t gen_;
    bool held_ = false;  // a notify_one() permit handed to us and not used yet
};

class Notify {
public:
    Notify();
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // A waiter that completes on the next notify_waiters() (made after this call), or on a
    // notify_one() that picks it or left a permit.
    Notified notified() const;
    // Same as notified().wait().
    boost::asio::awaitable<void> wait() const;

    void notify_waiters();
    void notify_one();

private:
    std::shared_ptr<detail::NotifyState> s_;
};

}  // namespace support::async

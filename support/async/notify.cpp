/*
 * Wakes waiting tasks through one mutex-guarded state shared by a Notify and its Notified objects.
 * A generation counter releases whatever was created before a notify_waiters, while notify_one
 * grants to the front waiter or stores a permit.
 */
#include "support/async/notify.hpp"

#include <mutex>

namespace support::async {

namespace detail {

struct NotifyState {
    std::mutex m;
    std::uint64_t generation = 0;
    bool permit = false;
    WaitList waiters;

    // Caller holds m.
    void notify_one_locked() {
        if (Waiter* w = waiters.front()) {
            waiters.remove(*w);
            w->granted = true;
            w->target->wake();
        } else {
            // A flag, not a count: two calls with nobody waiting leave one permit.
            permit = true;
        }
    }
};

}  // namespace detail

Notify::Notify() : s_(std::make_shared<detail::NotifyState>()) {}

Notified Notify::notified() const {
    std::lock_guard lock(s_->m);
    return Notified(s_, s_->generation);
}

boost::asio::awaitable<void> Notify::wait() const {
    auto n = notified();
    co_await n.wait();
}

void Notify::notify_waiters() {
    std::lock_guard lock(s_->m);
    ++s_->generation;
    s_->waiters.wake_all();
}

void Notify::notify_one() {
    std::lock_guard lock(s_->m);
    s_->notify_one_locked();
}

Notified::~Notified() {
    if (held_ && s_) {
        std::lock_guard lock(s_->m);
        s_->notify_one_locked();
    }
}

boost::asio::awaitable<void> Notified::wait() {
    co_await detail::await_branch(*this);
}

std::optional<std::monostate> Notified::try_take() {
    if (held_) {
        held_ = false;
        return std::monostate{};
    }
    std::lock_guard lock(s_->m);
    // Checked before the permit, so a Notified made at generation 3 completes at 4 and leaves a
    // stored permit for another.
    if (s_->generation != gen_) return std::monostate{};
    if (s_->permit) {
        s_->permit = false;
        return std::monostate{};
    }
    return std::nullopt;
}

bool Notified::arm(detail::Waiter& w) {
    std::lock_guard lock(s_->m);
    if (held_ || s_->generation != gen_ || s_->permit) return true;
    w.granted = false;
    s_->waiters.push_back(w);
    return false;
}

void Notified::disarm(detail::Waiter& w) noexcept {
    std::lock_guard lock(s_->m);
    if (w.linked) {
        s_->waiters.remove(w);
    } else if (w.granted) {
        // notify_one has already unlinked this waiter, so its grant moves to held_, where try_take
        // uses it or the destructor passes it on.
        w.granted = false;
        held_ = true;
    }
}

}  // namespace support::async

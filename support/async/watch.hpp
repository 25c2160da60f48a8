// Watch values: one publisher, any number of watchers of the latest value.
//
//     auto [tx, rx] = watch<Addrs>({});
//     tx.send(new_addrs);                       // wakes watchers only when the value differs
//     tx.send_if_modified([](Addrs& a) { return a.insert(x).second; });
//     auto copy = rx.get();                     // or: { auto ref = rx.borrow(); use(*ref); }
//     while (co_await rx.changed()) { auto v = rx.get(); ... }   // ends with PublisherGone
//     auto both = join_watch(rx_a, rx_b);       // wakes when either changes; get() -> tuple
//
// A watcher remembers the version it has seen: changed() completes when a newer version exists (at once
// if one was published since) and marks it seen. When the publisher is gone, changed() reports
// PublisherGone once no unseen version is left; the last value stays readable. borrow() holds a read
// lock on the value: keep it short, never across co_await, and never send while holding it.
// Watchers are copyable (a copy has seen what the original has seen). A cancelled changed() marks
// nothing seen.
#pragma once

#include "support/async/wait.hpp"
#include "support/expected.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace support::async {

struct PublisherGone {};

namespace detail {

// The part of a watch value that does not depend on its type.
struct WatchCore {
    std::mutex m;
    std::atomic<std::uint64_t> version{0};  // changed under the value lock and m
    bool sender_gone = false;
    std::size_t receivers = 0;
    WaitList waiters;

    void publish_locked() {  // caller holds the value lock exclusively
        std::lock_guard lock(m);
        version.fetch_add(1, std::memory_order_acq_rel);
        waiters.wake_all();
    }
};

struct WatchView {
    WatchCore* core;
    std::uint64_t* seen;
};

// Branch: a newer version than seen exists (marks it seen), or PublisherGone.
class WatchChangedBranch {
public:
    using value_type = Expected<void, PublisherGone>;
    explicit WatchChangedBranch(WatchView v) : v_(v) {}
    std::optional<value_type> try_take();
    bool arm(Waiter& w);
    void disarm(Waiter& w) noexcept;

private:
    WatchView v_;
};

// Branch over several watch values: some value has a version not seen yet (marks all seen), or every
// publisher is gone and nothing is unseen.
class JoinedChangedBranch {
public:
    using value_type = Expected<void, PublisherGone>;
    explicit JoinedChangedBranch(std::vector<WatchView> views)
        : views_(std::move(views)), nodes_(views_.size()) {}
    JoinedChangedBranch(JoinedChangedBranch&&) = default;
    std::optional<value_type> try_take();
    bool arm(Waiter& w);
    void disarm(Waiter& w) noexcept;

private:
    std::vector<WatchView> views_;
    std::vector<Waiter> nodes_;
};

template <class T>
struct WatchState : WatchCore {
    explicit WatchState(T v) : value(std::move(v)) {}
    mutable std::shared_mutex value_m;
    T value;
};

}  // namespace detail

// Read access to a watch value, holding its read lock.
template <class T>
class WatchRef {
public:
    const T& operator*() const noexcept { return *v_; }
    const T* operator->() const noexcept { return v_; }

private:
    template <class>
    friend class WatchReceiver;
    template <class>
    friend class WatchSender;
    WatchRef(std::shared_lock<std::shared_mutex> l, const T* v) : lock_(std::move(l)), v_(v) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* v_;
};

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            drop();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    WatchSender(const WatchSender&) = delete;
    ~WatchSender() { drop(); }

    // Publishes `v` unless it equals the current value. Returns true when it was published.
    bool send(T v) {
        std::unique_lock lock(s_->value_m);
        if (s_->value == v) return false;
        s_->value = std::move(v);
        s_->publish_locked();
        return true;
    }

    // Lets f change the value in place, then publishes (always wakes watchers).
    template <class F>
    void send_modify(F&& f) {
        std::unique_lock lock(s_->value_m);
        std::forward<F>(f)(s_->value);
        s_->publish_locked();
    }

    // Lets f change the value in place; publishes only when f returns true.
    template <class F>
    bool send_if_modified(F&& f) {
        std::unique_lock lock(s_->value_m);
        if (!std::forward<F>(f)(s_->value)) return false;
        s_->publish_locked();
        return true;
    }

    WatchRef<T> borrow() const {
        return WatchRef<T>(std::shared_lock(s_->value_m), &s_->value);
    }
    T get() const {
        std::shared_lock lock(s_->value_m);
        return s_->value;
    }
    // A new watcher that has seen the current value.
    WatchReceiver<T> subscribe() const;
    std::size_t receiver_count() const {
        std::lock_guard lock(s_->m);
        return s_->receivers;
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
    void drop() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        s->sender_gone = true;
        s->waiters.wake_all();
    }
    std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : s_(o.s_), seen_(o.seen_) { add(); }
    WatchReceiver(WatchReceiver&& o) noexcept : s_(std::move(o.s_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(s_, o.s_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        auto s = std::move(s_);
        if (!s) return;
        std::lock_guard lock(s->m);
        --s->receivers;
    }

    WatchRef<T> borrow() const {
        return WatchRef<T>(std::shared_lock(s_->value_m), &s_->value);
    }
    // Borrows and marks the current version seen.
    WatchRef<T> borrow_and_update() {
        std::shared_lock lock(s_->value_m);
        seen_ = s_->version.load(std::memory_order_acquire);
        return WatchRef<T>(std::move(lock), &s_->value);
    }
    T get() const {
        std::shared_lock lock(s_->value_m);
        return s_->value;
    }
    // Copies and marks the current version seen.
    T get_and_update() {
        std::shared_lock lock(s_->value_m);
        seen_ = s_->version.load(std::memory_order_acquire);
        return s_->value;
    }

    // True when a version newer than the one seen exists.
    bool has_changed() const { return s_->version.load(std::memory_order_acquire) != seen_; }
    std::uint64_t version() const { return s_->version.load(std::memory_order_acquire); }
    std::uint64_t seen_version() const noexcept { return seen_; }
    bool is_closed() const {
        std::lock_guard lock(s_->m);
        return s_->sender_gone;
    }

    // Waits for a version not seen yet and marks it seen; PublisherGone when none will come.
    boost::asio::awaitable<Expected<void, PublisherGone>> changed() {
        detail::WatchChangedBranch b(view());
        co_return co_await detail::await_branch(b);
    }

    detail::WatchChangedBranch on_changed() { return detail::WatchChangedBranch(view()); }

    detail::WatchView view() { return detail::WatchView{s_.get(), &seen_}; }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
        std::shared_lock lock(s_->value_m);
        seen_ = s_->version.load(std::memory_order_acquire);
        add();
    }
    void add() {
        std::lock_guard lock(s_->m);
        ++s_->receivers;
    }
    std::shared_ptr<detail::WatchState<T>> s_;
    std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    return WatchReceiver<T>(s_);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> rx(s);
    return {WatchSender<T>(std::move(s)), std::move(rx)};
}

// Several watch values joined into one watcher: changed() wakes when any of them changes.
template <class... Ts>
class JoinedWatch {
public:
    explicit JoinedWatch(WatchReceiver<Ts>... rx) : rx_(std::move(rx)...) {}

    std::tuple<Ts...> get() const {
        return std::apply([](const auto&... r) { return std::tuple<Ts...>(r.get()...); }, rx_);
    }
    // Waits until some value has a version not seen yet, then marks every value seen. PublisherGone
    // once every publisher is gone and nothing is unseen.
    boost::asio::awaitable<Expected<void, PublisherGone>> changed() {
        auto b = on_changed();
        co_return co_await detail::await_branch(b);
    }
    detail::JoinedChangedBranch on_changed() {
        return detail::JoinedChangedBranch(
            std::apply([](auto&... r) { return std::vector<detail::WatchView>{r.view()...}; }, rx_));
    }
    std::tuple<WatchReceiver<Ts>...>& receivers() noexcept { return rx_; }

private:
    std::tuple<WatchReceiver<Ts>...> rx_;
};

template <class... Ts>
JoinedWatch<Ts...> join_watch(WatchReceiver<Ts>... rx) {
    return JoinedWatch<Ts...>(std::move(rx)...);
}

// Any number of watch values of one type joined into one watcher of the list of their values.
template <class T>
class JoinedWatchList {
public:
    explicit JoinedWatchList(std::vector<WatchReceiver<T>> rx) : rx_(std::move(rx)) {}

    std::vector<T> get() const {
        std::vector<T> out;
        out.reserve(rx_.size());
        for (const auto& r : rx_) out.push_back(r.get());
        return out;
    }
    boost::asio::awaitable<Expected<void, PublisherGone>> changed() {
        auto b = on_changed();
        co_return co_await detail::await_branch(b);
    }
    detail::JoinedChangedBranch on_changed() {
        std::vector<detail::WatchView> views;
        views.reserve(rx_.size());
        for (auto& r : rx_) views.push_back(r.view());
        return detail::JoinedChangedBranch(std::move(views));
    }

private:
    std::vector<WatchReceiver<T>> rx_;
};

}  // namespace support::async

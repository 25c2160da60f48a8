/*
 * Implements the type-independent half of waiting for watch values, one at a time or several
 * joined. await_branch() calls try_take(), then arm(), then suspends, and disarm() runs at the end
 * of each round before it looks again. Readiness means that the published version differs from the
 * watcher's seen counter. It is compared under the same mutex a publisher holds to raise the
 * version and wake waiters, so no publish can slip between the check and the linking.
 */
#include "support/async/watch.hpp"

namespace support::async::detail {

std::optional<WatchChangedBranch::value_type> WatchChangedBranch::try_take() {
    std::lock_guard lock(v_.core->m);
    std::uint64_t version = v_.core->version.load(std::memory_order_acquire);
    if (version != *v_.seen) {
        *v_.seen = version;
        return value_type();
    }
    // Tested after the version, so a last value published before the publisher went away is
    // reported first.
    if (v_.core->sender_gone) return value_type(unexpected(PublisherGone{}));
    return std::nullopt;
}

bool WatchChangedBranch::arm(Waiter& w) {
    std::lock_guard lock(v_.core->m);
    if (v_.core->version.load(std::memory_order_acquire) != *v_.seen || v_.core->sender_gone) return true;
    v_.core->waiters.push_back(w);
    return false;
}

void WatchChangedBranch::disarm(Waiter& w) noexcept {
    std::lock_guard lock(v_.core->m);
    v_.core->waiters.remove(w);
}

std::optional<JoinedChangedBranch::value_type> JoinedChangedBranch::try_take() {
    bool changed = false;
    bool all_gone = true;
    for (auto& v : views_) {
        std::lock_guard lock(v.core->m);
        if (v.core->version.load(std::memory_order_acquire) != *v.seen) changed = true;
        if (!v.core->sender_gone) all_gone = false;
    }
    if (changed) {
        // This pass rereads each version, so a publish that lands between the two passes is marked
        // seen too and folded into this one report.
        for (auto& v : views_) {
            std::lock_guard lock(v.core->m);
            *v.seen = v.core->version.load(std::memory_order_acquire);
        }
        return value_type();
    }
    // With no views at all this holds from the start, so an empty join reports PublisherGone at
    // once.
    if (all_gone) return value_type(unexpected(PublisherGone{}));
    return std::nullopt;
}

bool JoinedChangedBranch::arm(Waiter& w) {
    bool all_gone = true;
    bool ready = false;
    for (std::size_t i = 0; i < views_.size() && !ready; ++i) {
        auto& v = views_[i];
        std::lock_guard lock(v.core->m);
        if (v.core->version.load(std::memory_order_acquire) != *v.seen) {
            ready = true;
        } else if (!v.core->sender_gone) {
            // A value whose publisher is gone will not change again: nothing to wait for there.
            all_gone = false;
            nodes_[i].target = w.target;
            v.core->waiters.push_back(nodes_[i]);
        }
    }
    if (ready || all_gone) {
        // Earlier rounds of the loop may have linked nodes, and returning true promises that none
        // stays linked.
        disarm(w);
        return true;
    }
    return false;
}

void JoinedChangedBranch::disarm(Waiter&) noexcept {
    for (std::size_t i = 0; i < views_.size(); ++i) {
        // A node without a target was never linked. The target is not cleared afterwards, so
        // remove() can also be handed a node that is already unlinked, for instance when arm() has
        // disarmed before the caller's guard does.
        if (!nodes_[i].target) continue;
        std::lock_guard lock(views_[i].core->m);
        views_[i].core->waiters.remove(nodes_[i]);
    }
}

}  // namespace support::async::detail


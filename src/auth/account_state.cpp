/*
 * Renders, copies and updates the account state, with every slot method here taking the state
 * mutex while debug_string takes none and so needs a state no other thread is changing.
 */
#include "src/auth/account_state.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvane::auth {

namespace {

std::string optional_text(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({:?})", *value) : "None";
}

}  // namespace

std::string debug_string(const AccountState& state) {
    std::string user = "None";
    if (state.user) {
        user = fmt::format("Some(AccountUser {{ email: {}, id: {:?}, name: {:?} }})", optional_text(state.user->email),
                           state.user->id, state.user->name);
    }
    return fmt::format(
        "AccountState {{ token: {}, pending_email: {}, user: {}, revision: {}, restoring: {} }}",
        state.token ? "Some(<redacted>)" : "None", optional_text(state.pending_email), user, state.revision,
        state.restoring);
}

AccountSlot::AccountSlot(std::function<void()> request_tray_refresh)
    : request_tray_refresh_(std::move(request_tray_refresh)) {}

AccountState AccountSlot::copy() const {
    std::lock_guard lock(mutex_);
    return state_;
}

nlohmann::json AccountSlot::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_.user ? state_.user->to_json() : nlohmann::json(nullptr);
}

void AccountSlot::notify_changed() {
    {
        std::lock_guard lock(mutex_);
        ++state_.revision;
    }
    // Called after the hold ends because std::mutex is not recursive: a refresh that reads
    // snapshot() on this thread would otherwise deadlock. Calling an empty function would throw.
    if (request_tray_refresh_) request_tray_refresh_();
}

}  // namespace tolvane::auth

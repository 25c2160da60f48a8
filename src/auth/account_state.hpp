// The account slot of the application state: what the running desktop knows of the signed-in account,
// behind its own mutex, and `account_lock`, which serialises the operations that change the account.
//
// Lock order: `account_lock` first, then the state mutex. The state mutex is held only to copy fields
// out or to update them, never across a network request, a keychain call, a daemon request or another
// lock of the application state. Readers that do not take `account_lock` (the tray, the profile
// action, the session routes) answer at once and see each field either before or after an update.
//
// Invariants kept by the writers: `user` is never present while `token` is absent (a path that clears
// `token` clears `user` in the same hold), and `revision` only grows.
#pragma once

#include "src/auth/account_user.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace tolvane::auth {

struct AccountState {
    // The session token in use; never shown, logged or handed out (see `debug_string`).
    std::optional<std::string> token;
    // The lower-cased e-mail of the last code request the service accepted, and when it was accepted
    // (monotonic; read only while `pending_email` is present).
    std::optional<std::string> pending_email;
    std::chrono::steady_clock::time_point code_requested_at{};
    std::optional<AccountUser> user;
    std::uint64_t revision = 0;
    // True while a restore started at start-up or after a daemon restart has not finished.
    bool restoring = false;
};

// The debug form, with the token redacted: AccountState { token: Some(<redacted>), ... }.
std::string debug_string(const AccountState& state);

class AccountSlot {
public:
    // `request_tray_refresh` asks the tray to rebuild its menu and returns at once.
    explicit AccountSlot(std::function<void()> request_tray_refresh = {});
    AccountSlot(const AccountSlot&) = delete;
    AccountSlot& operator=(const AccountSlot&) = delete;

    // Held for the whole of one account operation (sign-in step, account action, sign-out, restore
    // worker, identity refresh pass), network requests and keychain calls included.
    std::mutex& account_lock() { return account_lock_; }

    // Runs `f(AccountState&)` under the state mutex and returns its result. Keep `f` short: copy
    // out or update fields, nothing else.
    template <class F>
    auto with_state(F&& f) -> std::invoke_result_t<F, AccountState&> {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(state_);
    }
    // A copy of every field.
    AccountState copy() const;

    // `account_snapshot`: the signed-in user's JSON object, or null. Takes only the state mutex.
    nlohmann::json snapshot() const;

    // `notify_account_changed`: adds 1 to `revision` under the state mutex, then, after releasing it,
    // asks the tray to rebuild its menu.
    void notify_changed();

private:
    std::mutex account_lock_;
    mutable std::mutex mutex_;
    AccountState state_;
    std::function<void()> request_tray_refresh_;
};

}  // namespace tolvane::auth

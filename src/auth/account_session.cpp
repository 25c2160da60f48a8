/*
 * Restores, renews and ends the signed-in session, keeping the keychain, the account state and the
 * daemon's identity in step. A restore runs on a detached worker, while one long-lived thread
 * renews the identity at each tick of the timer. Restore, renewal and sign-out take the account
 * lock first, so they do not interleave, and hold the state's mutex only to copy or set fields.
 * Listeners are notified after that mutex is released.
 */
#include "src/auth/account_session.hpp"

#include "src/daemon_client/daemon_client.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

namespace tolvane::auth {

using Json = nlohmann::json;
using support::Expected;
using support::unexpected;

namespace {

class IntervalTimer final : public RefreshTimer {
public:
    explicit IntervalTimer(std::chrono::milliseconds interval) : interval_(interval) {}
    bool wait() override {
        std::unique_lock lock(mutex_);
        // wait_for returns the predicate's value, so a full interval gives true and a stop gives
        // false. The predicate also absorbs spurious wake-ups and makes a wait begun after the
        // stop return at once.
        return !cv_.wait_for(lock, interval_, [this] { return stopped_; });
    }
    void stop() override {
        {
            // Setting the flag under the mutex keeps a waiter from missing the notification
            // between its check of the flag and its sleep.
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        cv_.notify_all();
    }

private:
    std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

}  // namespace

std::unique_ptr<RefreshTimer> make_interval_timer(std::chrono::milliseconds interval) {
    return std::make_unique<IntervalTimer>(interval);
}

EndpointIdSource daemon_endpoint_id(std::weak_ptr<app_state::AppState> state) {
    return [state = std::move(state)]() -> std::optional<std::string> {
        // The weak pointer keeps this source from prolonging the state's life; a state already
        // gone reads as no running daemon.
        auto locked = state.lock();
        if (!locked) return std::nullopt;
        auto ready = app_state::daemon_ready(*locked);
        if (!ready) return std::nullopt;
        return ready->endpoint_id;
    };
}

AccountServices::AccountServices(Options options) : options_(std::move(options)) {
    // The renewal loop and the destructor use the timer without a null check and rely on this
    // default.
    if (!options_.refresh_timer) options_.refresh_timer = make_interval_timer();
}

std::shared_ptr<AccountServices> AccountServices::create(Options options) {
    // std::make_shared cannot reach the private constructor. The object must be owned by a
    // shared_ptr because the restore calls shared_from_this.
    return std::shared_ptr<AccountServices>(new AccountServices(std::move(options)));
}

AccountServices::~AccountServices() {
    // Must come before the join, which would otherwise wait for a loop that nothing ends.
    options_.refresh_timer->stop();
    if (identity_thread_.joinable()) {
        if (identity_thread_.get_id() == std::this_thread::get_id()) {
            identity_thread_.detach();
        } else {
            identity_thread_.join();
        }
    }
}

void AccountServices::log(std::string_view line) const {
    if (options_.hooks.log) options_.hooks.log(line);
}

void AccountServices::restore_account() {
    // Set before the worker exists, so account actions are refused from this call on and not only
    // once the thread gets to run.
    state().account.with_state([](AccountState& s) { s.restoring = true; });

    // The exchange lets only the first caller create the thread. It captures plain `this`, because
    // a shared pointer held by the loop would keep the destructor, which stops the loop, from ever
    // running.
    if (!identity_started_.exchange(true)) {
        try {
            identity_thread_ = std::thread([this] { refresh_loop(); });
        } catch (const std::system_error&) {
            // No renewal in this process; the flag stays set.
        }
    }

    {
        std::lock_guard lock(workers_mutex_);
        // Counted before the thread starts, so a wait_for_restores right after this call cannot
        // see zero too early. The failure path below takes the count back.
        ++running_workers_;
    }
    try {
        // The worker is detached, so its own shared pointer is what keeps the services alive until
        // it ends.
        std::thread([self = shared_from_this()] { self->restore_worker(); }).detach();
    } catch (const std::system_error&) {
        // No restore this time: leave nothing marked as running.
        state().account.with_state([](AccountState& s) { s.restoring = false; });
        std::lock_guard lock(workers_mutex_);
        --running_workers_;
        workers_done_.notify_all();
        log("failed to start the account restore");
    }
}

void AccountServices::restore_worker() {
    try {
        std::lock_guard account(state().account.account_lock());
        try {
            auto restored = restore_session();
            if (!restored) log(restored.error());
        } catch (const std::exception& e) {
            log(std::string("account restore failed: ") + e.what());
        } catch (...) {
        }
        state().account.with_state([](AccountState& s) { s.restoring = false; });
    } catch (...) {
        // Nothing escapes the thread; the flag must not stay set.
        state().account.with_state([](AccountState& s) { s.restoring = false; });
    }
    std::lock_guard lock(workers_mutex_);
    --running_workers_;
    workers_done_.notify_all();
}

bool AccountServices::wait_for_restores(std::chrono::milliseconds timeout) {
    std::unique_lock lock(workers_mutex_);
    return workers_done_.wait_for(lock, timeout, [this] { return running_workers_ == 0; });
}

Expected<Json, std::string> AccountServices::restore_session() {
    auto entry = keychain().entry();
    if (!entry) return unexpected(std::move(entry).error());
    auto stored = read_session_token(**entry);
    if (!stored) return unexpected(std::move(stored).error());
    // Nothing stored is a normal outcome: the result is null and the account state is left as it
    // was.
    if (!*stored) return Json(nullptr);
    const std::string token = std::move(**stored);

    auto me = client().account_request("GET", "/auth/me", token, std::nullopt);
    if (!me) {
        // Only the exact session-expired text discards the stored token. Being offline or a 500
        // leaves keychain and state alone, so a later restore can try again.
        if (me.error() != account_error::session_expired) return unexpected(std::move(me).error());
        // The keychain goes first: if the removal fails, the state still holds what it had.
        auto removed = remove_expired_session_token(**entry);
        if (!removed) return unexpected(std::move(removed).error());
        state().account.with_state([](AccountState& s) {
            s.user.reset();
            s.token.reset();
        });
        clear_daemon_identity();
        state().account.notify_changed();
        return unexpected(std::string(account_error::session_expired));
    }

    Json user_value = nullptr;
    if (me->is_object()) {
        if (auto it = me->find("user"); it != me->end()) user_value = *it;
    }
    auto user = parse_account_user(user_value);
    if (!user) return unexpected(std::move(user).error());

    // The state is filled only after registration succeeds, so a device that belongs to another
    // account does not appear signed in here.
    auto registered = client().register_device(token, *user);
    if (!registered) return unexpected(std::move(registered).error());

    push_gateway_identity(token);

    const bool changed = state().account.with_state([&](AccountState& s) {
        // Compared as JSON, so any difference in the serialized user counts as a change. The token
        // is replaced in either case, but listeners hear only of a different user.
        const bool differs = !s.user || s.user->to_json() != user->to_json();
        s.token = token;
        s.user = *user;
        return differs;
    });
    if (changed) state().account.notify_changed();
    return user->to_json();
}

// The outer optional says whether a daemon was there and the inner result whether it accepted. An
// absent identity is passed on as it is and clears the daemon's.
std::optional<Expected<void, std::string>> AccountServices::put_identity(const std::optional<std::string>& identity) {
    auto slot = state().daemon.lock();
    if (!slot->has_value()) return std::nullopt;
    return daemon_client::put_daemon_identity(**slot, identity);
}

void AccountServices::push_gateway_identity(const std::string& token) {
    // A failed fetch clears the daemon's identity rather than leaving a stale one.
    auto identity = client().fetch_gateway_identity(token);
    auto sent = put_identity(identity);
    if (sent && !*sent) log("gateway identity: " + sent->error());
}

void AccountServices::clear_daemon_identity() { (void)put_identity(std::nullopt); }

// The name has 16 characters and is cut to "tolvane-identit", since a longer one would be rejected
// whole. Each round waits before it renews. An exception from a pass is logged and the loop goes
// on; one thrown by the timer ends it.
void AccountServices::refresh_loop() {
    // The system keeps 15 bytes of a thread's name.
    pthread_setname_np(pthread_self(), std::string(identity_thread_name.substr(0, 15)).c_str());
    try {
        while (options_.refresh_timer->wait()) {
            try {
                refresh_pass();
            } catch (const std::exception& e) {
                log(std::string("gateway identity: ") + e.what());
            }
        }
    } catch (...) {
        // Nothing escapes the thread; the renewal ends.
    }
}

void AccountServices::refresh_pass() {
    std::lock_guard account(state().account.account_lock());
    // Read under the account lock, so a sign-out cannot slip in between this copy and the put
    // below and have its cleared identity filled again.
    auto token = state().account.with_state([](AccountState& s) { return s.token; });
    if (!token) return;
    // Unlike the push, a failed fetch keeps the identity the daemon has.
    auto identity = client().fetch_gateway_identity(*token);
    if (!identity) return;
    auto sent = put_identity(identity);
    if (sent && !*sent) log("gateway identity: " + sent->error());
}

Expected<void, std::string> AccountServices::sign_out() {
    std::lock_guard account(state().account.account_lock());
    return sign_out_locked();
}

Expected<void, std::string> AccountServices::sign_out_locked() {
    // Goes from the remote end inwards: service, keychain, state. A failing step returns before
    // the later ones, so the user stays signed in and can retry.
    auto token = state().account.with_state([](AccountState& s) { return s.token; });
    if (token) {
        auto endpoint = client().local_endpoint_id();
        if (!endpoint) return unexpected(std::move(endpoint).error());
        auto removed = client().account_request("DELETE", "/endpoints/" + *endpoint, *token, std::nullopt);
        // An expired session does not block the sign-out. A device already removed does not
        // either, because account_request turns a 404 on DELETE into success; a retry after a
        // keychain failure therefore gets past this step.
        if (!removed && removed.error() != account_error::session_expired) return unexpected(std::move(removed).error());
    }

    auto entry = keychain().entry();
    if (!entry) return unexpected(std::move(entry).error());
    auto deleted = remove_session_token(**entry);
    if (!deleted) return unexpected(std::move(deleted).error());

    state().account.with_state([](AccountState& s) {
        s.user.reset();
        s.token.reset();
        // An expired session found by the restore leaves the pending e-mail in place; only the
        // sign-out drops it.
        s.pending_email.reset();
    });
    clear_daemon_identity();
    state().account.notify_changed();
    return {};
}

void AccountServices::tray_sign_out_worker() {
    try {
        Expected<void, std::string> outcome;
        try {
            // The account lock is released when this returns, so an open error box does not hold
            // up other account operations.
            outcome = sign_out();
        } catch (const std::exception& e) {
            outcome = unexpected(std::string(e.what()));
        }
        if (outcome) return;
        log(outcome.error());
        if (options_.hooks.show_sign_out_error) options_.hooks.show_sign_out_error(outcome.error());
    } catch (...) {
        // Runs on a thread of its own: nothing may escape it.
    }
}

}  // namespace tolvane::auth

// Keeping the signed-in session alive and handing it to the daemon: the restore at start-up and after
// each daemon restart, the gateway identity push and its renewal thread "tolvane-identity", the sign-out
// and the handling of an expired session.
//
// Every operation here but `restore_account` blocks its thread (account service, keychain, daemon) and
// runs on a worker thread or the blocking pool, never on the main thread. Lock order: `account_lock`,
// then either the account state's mutex or the daemon slot's mutex, never both at once; the daemon slot's
// mutex is held across the loopback request, the account state's never across anything slow.
#pragma once

#include "src/app_state/app_state.hpp"
#include "src/auth/account_client.hpp"
#include "src/auth/keychain.hpp"
#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::auth {

// How often the daemon's gateway identity is renewed; the first renewal also waits this long.
inline constexpr std::chrono::seconds identity_refresh_interval{240};
inline constexpr std::string_view identity_thread_name = "tolvane-identity";
// The host log category of everything here.
inline constexpr std::string_view account_log_category = "account";

// The pause between two identity renewals. `wait` blocks for one interval and answers false once
// `stop` was called (then at once); `stop` may come from any thread.
class RefreshTimer {
public:
    virtual ~RefreshTimer() = default;
    virtual bool wait() = 0;
    virtual void stop() = 0;
};

// Waits `interval` on the steady clock.
std::unique_ptr<RefreshTimer> make_interval_timer(std::chrono::milliseconds interval = identity_refresh_interval);

// What the account operations need of the rest of the desktop.
struct AccountHooks {
    // Writes one line to the host log under "account".
    std::function<void(std::string_view)> log;
    // Shows the blocking "Could not sign out" message box with the error text; returns once it closed.
    std::function<void(std::string_view)> show_sign_out_error;
};

// Reads the running daemon's endpoint id under the daemon slot's mutex.
EndpointIdSource daemon_endpoint_id(std::weak_ptr<app_state::AppState> state);

class AccountServices : public std::enable_shared_from_this<AccountServices> {
public:
    struct Options {
        std::shared_ptr<app_state::AppState> state;
        std::shared_ptr<Keychain> keychain;
        std::shared_ptr<const AccountClient> client;
        AccountHooks hooks;
        // The renewal pause; none: `identity_refresh_interval`.
        std::unique_ptr<RefreshTimer> refresh_timer;
    };

    static std::shared_ptr<AccountServices> create(Options options);
    // Stops the renewal thread and waits for it (the process's services live until it exits).
    ~AccountServices();
    AccountServices(const AccountServices&) = delete;
    AccountServices& operator=(const AccountServices&) = delete;

    // Marks a restore as running, starts "tolvane-identity" once per services object, starts one restore
    // worker, and returns at once. Only takes the account state's mutex briefly: any thread may call it.
    void restore_account();

    // The restore itself; the caller holds `account_lock`. The user's JSON, null when no session is
    // stored, or an error text.
    support::Expected<nlohmann::json, std::string> restore_session();

    // Fetches the gateway identity for the token and hands it (or null) to the running daemon.
    void push_gateway_identity(const std::string& token);
    // Sets the running daemon's identity to null; the result is not looked at.
    void clear_daemon_identity();

    // Takes `account_lock` and signs out.
    support::Expected<void, std::string> sign_out();
    // The sign-out; the caller holds `account_lock`. Unregisters this device (needs the daemon when a
    // token is stored), removes the keychain item, clears the state and the daemon's identity.
    support::Expected<void, std::string> sign_out_locked();
    // The tray's Sign out: `sign_out`, and on failure a host log line and the error message box.
    void tray_sign_out_worker();

    // Waits until no restore worker runs; false when `timeout` passed first.
    bool wait_for_restores(std::chrono::milliseconds timeout);

    app_state::AppState& state() { return *options_.state; }
    const AccountClient& client() const { return *options_.client; }
    Keychain& keychain() { return *options_.keychain; }
    void log(std::string_view line) const;

private:
    explicit AccountServices(Options options);
    void restore_worker();
    void refresh_loop();
    void refresh_pass();
    // Runs `put_daemon_identity` while holding the daemon slot's lock; none when no daemon runs.
    std::optional<support::Expected<void, std::string>> put_identity(const std::optional<std::string>& identity);

    Options options_;
    std::atomic<bool> identity_started_{false};
    std::thread identity_thread_;
    std::mutex workers_mutex_;
    std::condition_variable workers_done_;
    std::size_t running_workers_ = 0;
};

}  // namespace tolvane::auth

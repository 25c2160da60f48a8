// The desktop's one shared state, `AppState`: a record of independently locked fields, each owned by one
// area and read by others. The setup step creates it and registers it with the desktop kit's state
// registry once; every area then reaches it through the kit (the application handle), from any thread.
//
// Every field has its own lock, so areas that use different fields never wait for each other. Take one
// field's lock at a time and release it before taking the next; the database lock is held for exactly
// one transaction; the daemon slot's readers hold its lock for as long as they use the handle (daemon
// requests included). `quitting` is atomic; `events` sends and subscribes without any lock here.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/tray_action.hpp"
#include "src/auth/account_state.hpp"
#include "src/db/db.hpp"
#include "src/services/events.hpp"
#include "src/services/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvane::daemon_client {
class DaemonApiClient;
}  // namespace tolvane::daemon_client

namespace tolvane::app_state {

// A value behind its own mutex.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs `f(T&)` under the lock and returns its result. Keep `f` to one short step.
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(value_);
    }

    // The value under the lock until the returned object goes; for readers that keep it across one
    // longer step (a daemon request).
    class Locked {
    public:
        T& operator*() { return *value_; }
        T* operator->() { return value_; }

    private:
        friend class Guarded;
        Locked(std::mutex& m, T& value) : lock_(m), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };
    Locked lock() { return Locked(mutex_, value_); }

    // A copy taken under the lock.
    T copy() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    T value_{};
};

// Where the built-in API listens and the control token it demands; unchanged once stored.
struct BuiltinInfo {
    std::string url;    // "http://127.0.0.1:{port}"
    std::string token;  // 64 lower-case hex digits; never logged or shown
    std::uint16_t port = 0;

    bool operator==(const BuiltinInfo&) const = default;
};

// What the daemon reported when it became ready; both listeners are on 127.0.0.1.
struct DaemonReady {
    std::string endpoint_id;  // 64 lower-case hex digits
    std::uint16_t api_port = 0;
    std::uint16_t gateway_port = 0;

    bool operator==(const DaemonReady&) const = default;
};

// The only sender of a daemon's stop signal (made by the daemon host). `stop` asks the daemon to end;
// releasing the sender does too.
class DaemonStopSender {
public:
    virtual ~DaemonStopSender() = default;
    virtual void stop() = 0;
};

// The host thread of a daemon, with the flag it sets as its last step. Detached, not joined, when its
// owner releases it without joining.
class DaemonThread {
public:
    DaemonThread() = default;
    DaemonThread(std::thread thread, std::shared_ptr<std::atomic<bool>> ended)
        : thread_(std::move(thread)), ended_(std::move(ended)) {}
    DaemonThread(DaemonThread&&) noexcept = default;
    DaemonThread& operator=(DaemonThread&& other) noexcept {
        if (this != &other) {
            release();
            thread_ = std::move(other.thread_);
            ended_ = std::move(other.ended_);
        }
        return *this;
    }
    ~DaemonThread() { release(); }

    bool joinable() const { return thread_.joinable(); }
    // True once the thread has done everything but return.
    bool ended() const { return !ended_ || ended_->load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Lets the thread run on alone; answers its flag, for whoever must know when it has ended.
    std::shared_ptr<std::atomic<bool>> detach() {
        if (thread_.joinable()) thread_.detach();
        return ended_;
    }

private:
    void release() {
        if (thread_.joinable()) thread_.detach();
    }
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> ended_;
};

// The handle of the running embedded daemon. Releasing it releases the stop sender, which stops the
// daemon, and detaches the thread; nobody waits for it.
struct DaemonHandle {
    DaemonReady ready;
    // The loopback HTTP client of the daemon API client, built once per handle (see
    // src/daemon_client); requests through a handle without one fail.
    std::shared_ptr<daemon_client::DaemonApiClient> client{};
    std::unique_ptr<DaemonStopSender> stop{};
    // The host thread "tolvane-daemon".
    DaemonThread thread{};
};

// The newest host log lines kept in memory.
inline constexpr std::size_t host_log_capacity = 2000;

class AppState {
public:
    // `db` is the database the setup step opened; `request_tray_refresh` asks the tray to rebuild its
    // menu and returns at once (the account code calls it).
    AppState(db::Database db, std::function<void()> request_tray_refresh);
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The sign-in state: signed out, nothing pending at creation.
    auth::AccountSlot account;
    // Every database transaction holds this lock for its length; not re-entrant.
    services::SharedDatabase db;
    // The daemon slot; empty while no daemon runs.
    Guarded<std::optional<DaemonHandle>> daemon;
    // Empty until the setup step has started the built-in API.
    Guarded<std::optional<BuiltinInfo>> builtin;
    // The service processes that were started, by service id.
    services::ServiceRuntimeTable processes;
    // Desktop events, 512 deep; no receiver is kept here, so subscribers are the event streams alone.
    services::BuiltinEventSender events;
    // The newest `host_log_capacity` host log lines, oldest first.
    Guarded<std::deque<std::string>> host_log_lines;
    // The actions of the menus put on the tray during the last 65 generations, by menu item id.
    Guarded<std::unordered_map<std::string, TrayAction>> tray_actions;
    // The signature of the menu on the tray; none until a menu was put on it.
    Guarded<std::optional<std::string>> tray_signature;
    // Set when the user quits and by `stop_all_services`; exit requests then go through.
    std::atomic<bool> quitting{false};
};

// Registers the state with the kit. False, keeping the first object, when one is registered already.
bool register_app_state(desktop_kit::Kit& kit, std::shared_ptr<AppState> state);

// The registered state. Looking it up before the setup step registered it is a programming error:
// throws std::logic_error.
AppState& app_state(const desktop_kit::Kit& kit);
// The registered state, or null.
std::shared_ptr<AppState> try_app_state(const desktop_kit::Kit& kit);

// Copies taken under the field's lock, released at once.
std::optional<BuiltinInfo> builtin_info(AppState& state);
std::optional<DaemonReady> daemon_ready(AppState& state);
std::vector<std::string> host_log_snapshot(AppState& state);

}  // namespace tolvane::app_state

#include "src/tray/refresh.hpp"

#include "src/host_log/host_log.hpp"
#include "src/tray/menu.hpp"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <system_error>
#include <thread>

namespace tolvane::tray {
namespace {

// At least one refresh was requested after the last build began.
std::atomic<bool> refresh_pending{false};
// A worker exists (or is being started) and will look at `refresh_pending` again before it ends.
std::atomic<bool> refresh_running{false};

void wait_while_menu_open(desktop_kit::Kit& kit) {
    // A question that cannot reach the main thread answers no, so the build goes ahead.
    while (kit.tray_menu_open(tray_id)) std::this_thread::sleep_for(menu_open_poll_interval);
}

void start_worker(desktop_kit::Kit& kit) {
    // The worker is detached: its hold keeps the kit (and the state registered with it) whole until the
    // worker has ended.
    auto hold = kit.hold();
    if (!hold) {
        refresh_running.exchange(false);
        return;
    }
    try {
        std::thread([hold = std::move(*hold)] {
            pthread_setname_np(pthread_self(), refresh_thread_name);
            tray_refresh_worker(hold.kit());
        }).detach();
    } catch (const std::system_error&) {
        // Dropped without a message; the next request tries again.
        refresh_running.exchange(false);
    }
}

}  // namespace

void request_tray_refresh(desktop_kit::Kit& kit) {
    // Pending first, running second: a worker that is ending reads pending after clearing running.
    refresh_pending.exchange(true);
    if (refresh_running.exchange(true)) return;
    start_worker(kit);
}

void tray_refresh_worker(desktop_kit::Kit& kit) {
    try {
        while (true) {
            do {
                wait_while_menu_open(kit);
                refresh_pending.exchange(false);
                build_tray_menu(kit);
            } while (refresh_pending.load());
            refresh_running.exchange(false);
            if (!refresh_pending.load()) return;
            // A request came between the last build and clearing `refresh_running`: take the role back,
            // unless its requester has started a new worker meanwhile.
            if (refresh_running.exchange(true)) return;
        }
    } catch (const std::exception& e) {
        refresh_running.exchange(false);
        host_log::host_log(kit, log_category, std::string("tray refresh failed: ") + e.what());
    } catch (...) {
        refresh_running.exchange(false);
    }
}

bool tray_refresh_running() { return refresh_running.load(); }

}  // namespace tolvane::tray

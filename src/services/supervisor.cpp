/*
 * Runs the background loop that keeps the service table and the stored records in step with the
 * real processes. Each pass scans the table under its lock and only collects what it finds into
 * small lists. The lists are then worked off with the lock released, since marking, database
 * writes, route syncs, events and starts may take time or take the table lock themselves. Entries
 * may change between the two stages, so each later step looks its entry up again by id instead of
 * keeping a reference.
 */
#include "src/services/supervisor.hpp"

#include "src/db/db.hpp"
#include "src/services/events.hpp"

#include <pthread.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tolvane::services {

namespace {

constexpr std::string_view supervisor_category = "service";

// A service that accepted a probe, with the port it was probed on, copied so that it stays valid
// after the table lock is gone.
struct Ready {
    std::string id;
    std::uint16_t port;
};
struct Ended {
    std::string id;
    std::string reason;
};
// A restart whose wait has run out. The attempt number identifies the schedule it was taken from,
// so a later schedule for the same service is not mistaken for it.
struct Due {
    std::string id;
    std::uint32_t attempt;
};

// Silently drops the message when the host has no log function.
void log(ServiceHost& host, const std::string& message) {
    if (host.log) host.log(supervisor_category, message);
}

}  // namespace

// Attempt 0 is treated like attempt 1, so the wait is at least one second whatever the counter
// holds.
std::chrono::seconds restart_backoff(std::uint32_t attempt) {
    switch (attempt) {
        case 0:
        case 1: return std::chrono::seconds(1);
        case 2: return std::chrono::seconds(2);
        case 3: return std::chrono::seconds(4);
        case 4: return std::chrono::seconds(8);
        default: return std::chrono::seconds(15);
    }
}

Supervisor::Supervisor(ServiceHost& host) : host_(host), last_sync_(host.clock.now()) {}

void Supervisor::pass() {
    try {
        run_pass();
    } catch (const std::exception& e) {
        // Formatting or logging the message can throw too, and that must not escape and end the
        // supervisor thread.
        try {
            log(host_, fmt::format("supervisor pass failed: {}", e.what()));
        } catch (...) {
        }
    } catch (...) {
    }
}

void Supervisor::run_pass() {
    host_.clock.sleep_for(supervisor_period);

    // Only this periodic sync moves `last_sync_`; the syncs sent for ended services further down
    // do not postpone it.
    if (host_.clock.now() - last_sync_ >= periodic_route_sync_interval) {
        last_sync_ = host_.clock.now();
        if (host_.sync_routes) host_.sync_routes();
    }

    std::vector<Ready> ready;
    std::vector<Ended> ended;
    {
        // The probes run under the table lock, as each lasts at most the probe time-out.
        auto table = host_.processes.lock();
        for (auto& [id, entry] : *table) {
            if (entry.status == status::starting && host_.port_accepts && host_.port_accepts(entry.port)) {
                // An entry that has just answered is not checked for an exit in this pass. If its
                // process has ended as well, a later scan finds that.
                ready.push_back({id, entry.port});
                continue;
            }
            if (!entry.child) continue;
            std::optional<std::string> reason;
            // An exit status the child already holds is used as it is; only without one is the
            // process asked, and without blocking.
            if (const auto& known = entry.child->exit_status()) {
                reason = known->reason();
            } else {
                auto waited = entry.child->try_wait();
                if (!waited) {
                    // A failed wait counts as an end, with the error as its reason, so the entry
                    // does not stay with a process that can no longer be observed.
                    reason = fmt::format("wait failed: {}", waited.error());
                } else if (*waited) {
                    reason = (*waited)->reason();
                }
            }
            // No reason means the process still runs, so its handles must be left open.
            if (!reason) continue;
            entry.child->close_stdin();
            entry.child->close_outputs();
            entry.child.reset();
            entry.pid = 0;
            ended.push_back({id, std::move(*reason)});
        }
    }

    for (const auto& r : ready) mark_service_running(host_, r.id, r.port);

    for (const auto& e : ended) {
        auto record = load_service_record(host_.database, e.id);
        if (!record) continue;  // a deleted service keeps its entry, without a process
        // Three conditions must hold for a restart: the host is not shutting down, the service is
        // enabled, and it has automatic restart switched on. Otherwise the end is final and the
        // entry becomes stopped.
        const bool restart = !host_.shutting_down.load() && record->enabled && record->auto_restart;
        std::uint32_t attempt = 0;
        {
            auto table = host_.processes.lock();
            if (auto it = table->find(e.id); it != table->end()) {
                auto& entry = it->second;
                entry.child.reset();
                entry.pid = 0;
                if (restart) {
                    entry.status = std::string(status::restarting);
                    entry.attempt = next_attempt(entry.attempt);
                    // The wait follows from the attempt number just stored: 3 gives a restart time
                    // 4 s from now.
                    entry.restart_at = host_.clock.now() + restart_backoff(entry.attempt);
                } else {
                    entry.status = std::string(status::stopped);
                    entry.restart_at.reset();
                }
                attempt = entry.attempt;
            }
        }
        log(host_, fmt::format("service {} exited ({})", e.id, e.reason));
        const std::string_view word = restart ? status::restarting : status::stopped;
        // The table entry is already updated here, and the status is stored before routes are
        // synced and the event goes out.
        host_.database.with([&](db::Database& d) {
            (void)db::set_service_status(d, e.id, word, "", host_.wall_clock);
        });
        if (host_.sync_routes) host_.sync_routes();
        if (host_.publish) {
            if (restart) {
                host_.publish(event::service_restarting, service_restarting_data(e.id, attempt, e.reason));
            } else {
                host_.publish(event::service_exited, service_exited_data(e.id, e.reason));
            }
        }
        if (host_.request_tray_refresh) host_.request_tray_refresh();
    }

    std::vector<Due> due;
    {
        const auto now = host_.clock.now();
        auto table = host_.processes.lock();
        for (const auto& [id, entry] : *table) {
            if (entry.status == status::restarting && entry.restart_at && *entry.restart_at <= now) {
                due.push_back({id, entry.attempt});
            }
        }
    }
    for (const auto& d : due) {
        {
            const auto now = host_.clock.now();
            auto table = host_.processes.lock();
            auto it = table->find(d.id);
            // Starting the services earlier in the list takes time, in which this one may have
            // been stopped, removed or scheduled anew. Any such change cancels this start.
            if (it == table->end() || it->second.status != status::restarting || it->second.attempt != d.attempt ||
                !it->second.restart_at || *it->second.restart_at > now) {
                continue;
            }
        }
        auto record = load_service_record(host_.database, d.id);
        if (!record) continue;
        std::uint16_t port = record->port;
        {
            auto table = host_.processes.lock();
            // The live entry's port wins over the stored one, which serves only when the entry has
            // gone.
            if (auto it = table->find(d.id); it != table->end()) port = it->second.port;
        }
        // A host without a start function yields an ordinary failure, so it passes through the
        // same log and back-off path as a failed start.
        auto started = host_.start_service ? host_.start_service(*record, port, d.attempt)
                                           : support::Expected<void, Failure>(
                                                 support::unexpected(Failure("service start unavailable")));
        if (started) continue;
        log(host_, fmt::format("auto-restart failed for {}: {}", d.id, started.error()));
        auto table = host_.processes.lock();
        if (auto it = table->find(d.id); it != table->end()) {
            auto& entry = it->second;
            // A failed start is scheduled again with the next attempt number, so retries go on at
            // growing intervals up to 15 s.
            entry.status = std::string(status::restarting);
            entry.attempt = next_attempt(entry.attempt);
            entry.restart_at = host_.clock.now() + restart_backoff(entry.attempt);
        }
    }
}

void supervise_services(ServiceHost& host) {
    // Linux keeps at most 15 bytes of a thread's name.
    const std::string name = std::string(supervisor_thread_name).substr(0, 15);
    // The cut to 15 bytes gives "tolvane-supervi"; the call refuses a longer name instead of
    // shortening it.
    pthread_setname_np(pthread_self(), name.c_str());
    Supervisor supervisor(host);
    for (;;) supervisor.pass();
}

}  // namespace tolvane::services

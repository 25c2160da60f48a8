/*
 * Starts, stops, restarts and restores services by keeping three things in step: the stored
 * record, the runtime table and the process group. A launch stores the record, calls the host's
 * start hook and may then wait until the port accepts connections, at which point
 * `mark_service_running` announces the service. Stopping takes the table entry out before the
 * group is ended and the record updated. Restart combines both, and the tray functions wrap these
 * calls so that exceptions end in the log. A restart takes `restart_lock` before `launch_lock`;
 * code that holds `launch_lock` must not call `launch_service` again.
 */
#include "src/services/lifecycle.hpp"

#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/services/service_process.hpp"
#include "src/services/events.hpp"
#include "src/services/service_state.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace tolvane::services {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view category = "service";

// At most one restart runs in the whole application.
std::mutex restart_lock;
// A launch decides from the stored record and the runtime table whether to start, and then starts: two
// launches of one service (a start request and the start-up restore) must not both find it stopped.
std::mutex launch_lock;

// This and the three helpers below let a host leave out hooks: an empty one is skipped, where
// calling an empty `std::function` would throw.
void log(ServiceHost& host, std::string_view message, std::string_view cat = category) {
    if (host.log) host.log(cat, message);
}
void publish(ServiceHost& host, std::string_view type, const nlohmann::json& data) {
    if (host.publish) host.publish(type, data);
}
void refresh_tray(ServiceHost& host) {
    if (host.request_tray_refresh) host.request_tray_refresh();
}
void sync_routes(ServiceHost& host) {
    if (host.sync_routes) host.sync_routes();
}

std::string log_tail(ServiceHost& host, std::string_view id) {
    return tail_log(host.logs_dir, id, failure_log_lines);
}

bool is_directory(const std::string& path) {
    std::error_code ec;
    // With the error code overload a path that cannot be examined counts as no directory instead
    // of throwing.
    return fs::is_directory(path, ec);
}

// Runs the body and turns whatever it throws into a log line. The inner try blocks are needed
// because formatting or the log hook can throw too, and that must not get out of the handler.
template <class F>
void guarded(ServiceHost& host, std::string_view what, F&& body) {
    try {
        std::forward<F>(body)();
    } catch (const std::exception& e) {
        try {
            log(host, fmt::format("{}: {}", what, e.what()));
        } catch (...) {
        }
    } catch (...) {
        try {
            log(host, fmt::format("{}: unknown error", what));
        } catch (...) {
        }
    }
}

}  // namespace

// A failed read gives the default settings, so a launch goes on without the stored ones.
db::DesktopSettings settings_or_default(ServiceHost& host) {
    auto settings = host.database.with([](db::Database& d) { return db::read_settings(d); });
    return settings ? std::move(*settings) : db::DesktopSettings{};
}

bool probe_loopback_port(std::uint16_t port, std::chrono::milliseconds timeout) {
    if (port == 0) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, static_cast<int>(timeout.count()));
        } while (n < 0 && errno == EINTR);
        // A refused connection makes the socket ready as well, so readiness alone proves nothing;
        // SO_ERROR is 0 only when the connection was made.
        if (n == 1) {
            int error = 0;
            socklen_t len = sizeof error;
            connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
        }
    }
    ::close(fd);
    return connected;
}

nlohmann::json host_service_state(ServiceHost& host, const db::ServiceRecord& record) {
    return service_state(host.processes, host.database, host.logs_dir, record);
}

// Finds or creates the record for a workspace and worktree, stores it and starts the process. A
// live service is returned untouched when neither command nor port is given; giving either one
// makes it stop and start anew. With `wait` the call also covers the time until the service is
// ready.
support::Expected<nlohmann::json, Failure> launch_service(ServiceHost& host, std::string_view workspace_id,
                                                          std::optional<std::string_view> worktree,
                                                          std::optional<std::string_view> command,
                                                          std::optional<std::uint16_t> port, bool wait) {
    // A given 0 counts as no port.
    const std::uint16_t given_port = port.value_or(0);
    bool command_given = command && !support::text::trim(*command).empty();
    // Only the fixed template is accepted, compared without surrounding blanks. A blank command
    // counts as not given, whereas the template spelled out counts as given and so restarts a live
    // service.
    if (command_given && support::text::trim(*command) != service_command_template) {
        return support::unexpected(Failure(fixed_command_failure));
    }
    // Held from the lookup until the start hook has returned, including the stop of a live
    // service, which can take about 20 s. The start hook must therefore not launch a service on
    // this thread.
    std::unique_lock launching(launch_lock);

    db::Workspace workspace;
    {
        auto read = host.database.with([&](db::Database& d) { return db::read_workspace(d, workspace_id); });
        if (!read) return support::unexpected(read.error().to_string());
        if (!*read) return support::unexpected(Failure("workspace not found"));
        workspace = std::move(**read);
    }
    // The workspace root is the default, also when the given worktree is blank.
    std::string tree = workspace.root;
    if (worktree) {
        std::string expanded = util::expand_home(*worktree);
        if (!support::text::trim(expanded).empty()) tree = std::move(expanded);
    }
    // Checked before anything is stopped or stored, so a wrong path leaves a live service and its
    // record as they were.
    if (!is_directory(tree)) return support::unexpected(fmt::format("worktree directory does not exist: {}", tree));
    std::optional<db::ServiceRecord> found;
    {
        auto lookup = host.database.with([&](db::Database& d) { return db::find_service(d, workspace_id, tree); });
        if (!lookup) return support::unexpected(lookup.error().to_string());
        found = std::move(*lookup);
    }
    db::DesktopSettings settings = settings_or_default(host);

    if (found) {
        auto live = host.processes.snapshot(found->id);
        if (live && (live->status == status::starting || live->status == status::running)) {
            if (!command_given && given_port == 0) return host_service_state(host, *found);
            // The service stays enabled, since it is about to be started again; the stop also ends
            // the group, which frees its port for the new process.
            stop_service_process(host, found->id, true);
        }
    }

    db::ServiceRecord record;
    if (found) {
        record = std::move(*found);
        // An existing record keeps its id and its port unless another is given: with 42010 stored
        // and no port given, 42010 is asked for again.
        if (given_port != 0) record.port = given_port;
    } else {
        record.id = host.new_service_id ? host.new_service_id() : util::new_uuid('s');
        record.workspace_id = std::string(workspace_id);
        record.worktree = tree;
        record.port = given_port != 0 ? given_port : workspace.port;
        record.exposed = true;
        record.last_status = std::string(status::stopped);
    }
    // These fields are set on new and existing records alike, so a launch enables a stopped
    // service again and picks up the current auto-restart setting.
    record.command = std::string(service_command_template);
    record.enabled = true;
    record.auto_restart = settings.auto_restart;
    record.updated_at = host.wall_clock();
    {
        // Stored before the start, so the start finds a record to work with. If the hook is
        // missing below, the launch fails but the record stays stored as enabled.
        auto stored = host.database.with([&](db::Database& d) { return db::upsert_service(d, record); });
        if (!stored) return support::unexpected(stored.error().to_string());
    }

    if (!host.start_service) return support::unexpected(Failure("service start unavailable"));
    if (auto started = host.start_service(record, record.port, 0); !started) {
        return support::unexpected(std::move(started.error()));
    }
    // Released before the wait, so that a slow service does not hold up the launch of others.
    launching.unlock();
    if (wait) {
        if (auto ready = wait_service_ready(host, record.id, launch_ready_limit); !ready) {
            return support::unexpected(std::move(ready.error()));
        }
    }
    // The start and the wait may have changed the stored status, so the record is read again; if
    // that fails, the copy at hand is used.
    if (auto latest = load_service_record(host.database, record.id)) record = std::move(*latest);
    return host_service_state(host, record);
}

// Polls the runtime table until the service runs, ends or the limit is reached. Success also
// covers a reached limit and a service that vanished while the desktop quits, so a caller that
// needs a running service must check the status itself, as `wait_workspace_ready` does.
support::Expected<void, Failure> wait_service_ready(ServiceHost& host, std::string_view id,
                                                    std::chrono::seconds limit) {
    const auto deadline = host.clock.now() + limit;
    for (;;) {
        // The flag is read before the table: `stop_all_services` sets it before taking the
        // entries, yet an entry may still vanish between these two reads.
        bool quitting = host.shutting_down.load();
        auto live = host.processes.snapshot(id);
        if (!live) {
            if (quitting) return {};
            return support::unexpected(fmt::format("service process exited\n{}", log_tail(host, id)));
        }
        if (live->status == status::stopped) {
            if (quitting) return {};
            return support::unexpected(fmt::format("service failed to start\n{}", log_tail(host, id)));
        }
        if (live->status == status::running) return {};
        // The port is tried before the deadline is tested, so even a limit of 0 gets one attempt.
        if (host.port_accepts && host.port_accepts(live->port)) {
            mark_service_running(host, id, live->port);
            return {};
        }
        // The caller reads the status itself once the time is up.
        if (host.clock.now() >= deadline) return {};
        host.clock.sleep_for(ready_probe_interval);
    }
}

support::Expected<void, Failure> wait_workspace_ready(ServiceHost& host, const nlohmann::json& state) {
    auto it = state.is_object() ? state.find("id") : state.end();
    // The object test comes first, because the iterator may only be dereferenced for an object
    // that has the key.
    if (!state.is_object() || it == state.end() || !it->is_string()) {
        return support::unexpected(Failure("Service id unavailable"));
    }
    const std::string id = it->get<std::string>();
    if (auto ready = wait_service_ready(host, id, workspace_ready_limit); !ready) return ready;
    // The wait also succeeds when its time runs out, so the status is read once more; here a
    // service still starting is a failure.
    auto live = host.processes.snapshot(id);
    if (!live || live->status != status::running) {
        return support::unexpected(fmt::format("{}\n{}", not_ready_failure, log_tail(host, id)));
    }
    return {};
}

// Moves a service from starting to running and announces it. The check and the change happen under
// one table lock, so of several callers that see the port open only one gets past it, and the log
// line, route sync and event come once. A service that was stopped meanwhile is not brought back.
void mark_service_running(ServiceHost& host, std::string_view id, std::uint16_t port) {
    const std::string url = loopback_url(port);
    {
        auto table = host.processes.lock();
        auto it = table->find(id);
        if (it == table->end() || it->second.status != status::starting) return;
        it->second.status = std::string(status::running);
        // The service came up, so its attempt count begins again at 0.
        it->second.attempt = 0;
    }
    // The table lock was released with the block above; the database and the hooks are used
    // without it.
    host.database.with([&](db::Database& d) {
        (void)db::set_service_status(d, id, status::running, url, host.wall_clock);
    });
    log(host, fmt::format("{} running {}", id, url));
    sync_routes(host);
    refresh_tray(host);
    publish(host, event::service_ready, service_ready_data(id, url));
}

// Ends the process if there is one and marks the service stopped. With `keep_enabled` false the
// record is disabled too, so `restore_enabled_services` passes over it.
void stop_service_process(ServiceHost& host, std::string_view id, bool keep_enabled) {
    // Removing the entry first means that a concurrent `wait_service_ready` finds nothing and
    // gives up, and that a second stop does not signal the same group. The record and the event
    // below are handled even without an entry.
    if (auto entry = host.processes.remove(id)) {
        end_process_group(entry->process_group(), entry->child ? &*entry->child : nullptr, host.clock);
        log(host, fmt::format("{} stopped", id));
    }
    host.database.with([&](db::Database& d) {
        if (!keep_enabled) (void)db::set_service_enabled(d, id, false, host.wall_clock);
        (void)db::set_service_status(d, id, status::stopped, "", host.wall_clock);
    });
    sync_routes(host);
    refresh_tray(host);
    publish(host, event::service_stopped, service_stopped_data(id));
}

support::Expected<nlohmann::json, Failure> stop_service(ServiceHost& host, std::string_view id) {
    auto record = load_service_record(host.database, id);
    if (!record) return support::unexpected(Failure("service not found"));
    stop_service_process(host, id, false);
    // Read again to show the stopped status; the earlier copy serves if the record is gone by now.
    if (auto latest = load_service_record(host.database, id)) record = std::move(latest);
    return host_service_state(host, *record);
}

// Stops the service and launches it on its recorded port, waiting until it is ready.
support::Expected<nlohmann::json, Failure> restart_service(ServiceHost& host, std::string_view id) {
    auto record = load_service_record(host.database, id);
    if (!record) return support::unexpected(Failure("service not found"));
    // Not waiting for the lock means that a second request, even for another service, returns the
    // present state without restarting anything. The lock is held through the launch and its wait.
    std::unique_lock lock(restart_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        log(host, fmt::format("restart already in progress for {}", id));
        return host_service_state(host, *record);
    }
    stop_service_process(host, id, true);
    // A stored port of 0 is passed as no port. Any other is passed explicitly, which makes the
    // launch replace a process that another request started after the stop.
    std::optional<std::uint16_t> port;
    if (record->port != 0) port = record->port;
    return launch_service(host, record->workspace_id, record->worktree, std::nullopt, port, true);
}

// Ends the groups one after another, so stubborn ones add up their waits. The records are not
// touched: services stay enabled and can be restored at the next start.
void stop_all_services(ServiceHost& host) {
    // Set before the table is emptied, so that waits which then miss their entry can tell quitting
    // from a crash.
    host.shutting_down.store(true);
    auto all = host.processes.take_all();
    for (auto& [id, entry] : all) {
        end_process_group(entry.process_group(), entry.child ? &*entry.child : nullptr, host.clock);
    }
}

// Launches the enabled services one by one after a delay, without waiting for readiness, and then
// starts name lookups for history entries. A service that fails is logged and the loop goes on.
void restore_enabled_services(ServiceHost& host) {
    guarded(host, "failed to restore services", [&] {
        host.clock.sleep_for(restore_delay);
        auto records = host.database.with([](db::Database& d) {
            auto list = db::list_services(d);
            // A failed listing is treated as an empty one.
            return list ? std::move(*list) : std::vector<db::ServiceRecord>();
        });
        for (const auto& record : records) {
            if (!record.enabled) continue;
            // The skipped record stays enabled, so it is tried again at a later restore once the
            // directory is back.
            if (!is_directory(record.worktree)) {
                log(host, fmt::format("skipping enabled service {}: directory does not exist", record.worktree));
                continue;
            }
            // No port: the record's own is used, and a service that a request started meanwhile stays
            // as it is rather than being stopped and started again under its waiting caller.
            auto launched =
                launch_service(host, record.workspace_id, record.worktree, std::nullopt, std::nullopt, false);
            if (!launched) log(host, fmt::format("failed to restore service: {}", launched.error()));
        }
        refresh_tray(host);

        // Both hooks are needed for the lookups; the return leaves only this lambda, after the
        // services and the tray are done.
        if (!host.default_remote_label || !host.spawn_name_lookup) return;
        auto history = host.database.with([](db::Database& d) {
            auto list = db::list_history(d);
            return list ? std::move(*list) : std::vector<db::HistoryRecord>();
        });
        for (const auto& entry : history) {
            if (entry.endpoint.empty() || entry.workhash.empty()) continue;
            // Only entries that still carry the default label are looked up; one with a different
            // label is left alone.
            if (entry.label != host.default_remote_label(entry.endpoint, entry.workhash)) continue;
            host.spawn_name_lookup(entry.endpoint, entry.workhash);
        }
    });
}

namespace {

void tray_failure(ServiceHost& host, std::string_view action, std::string_view failure,
                  std::optional<std::string_view> id) {
    if (host.tray_failure) host.tray_failure(action, failure, id);
}

}  // namespace

void tray_start_service(ServiceHost& host, const std::string& workspace_id, const std::string& worktree) {
    guarded(host, "failed to start service", [&] {
        auto launched = launch_service(host, workspace_id, worktree, std::nullopt, std::nullopt, true);
        // No id is passed, because a failed launch returns only the failure and not the record it
        // worked on.
        if (!launched) tray_failure(host, "failed to start service", launched.error(), std::nullopt);
    });
    // Guarded separately, so the tray is refreshed even when the launch threw.
    guarded(host, "tray refresh", [&] { refresh_tray(host); });
}

// Unlike `tray_start_service`, this does not wait for readiness and reports a failure only in the
// log, under "tray". A process that ends after a successful start is not reported here.
void tray_autostart_service(ServiceHost& host, const std::string& workspace_id, const std::string& worktree) {
    guarded(host, "failed to start service", [&] {
        auto launched = launch_service(host, workspace_id, worktree, std::nullopt, std::nullopt, false);
        if (!launched) log(host, fmt::format("failed to start service: {}", launched.error()), "tray");
    });
    guarded(host, "tray refresh", [&] { refresh_tray(host); });
}

void tray_stop_service(ServiceHost& host, const std::string& service_id) {
    guarded(host, "failed to stop service", [&] {
        auto stopped = stop_service(host, service_id);
        // The id is known here and goes along with the failure report.
        if (!stopped) tray_failure(host, "failed to stop service", stopped.error(), service_id);
    });
    guarded(host, "tray refresh", [&] { refresh_tray(host); });
}

// When another restart is under way, `restart_service` returns a state and not a failure, so
// nothing is reported to the tray.
void tray_restart_service(ServiceHost& host, const std::string& service_id) {
    guarded(host, "failed to restart service", [&] {
        auto restarted = restart_service(host, service_id);
        if (!restarted) tray_failure(host, "failed to restart service", restarted.error(), service_id);
    });
    guarded(host, "tray refresh", [&] { refresh_tray(host); });
}

}  // namespace tolvane::services

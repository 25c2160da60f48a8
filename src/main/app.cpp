/*
 * Brings the desktop application up, carries out its tray menu and first-run page actions, and
 * takes it down again. `setup` registers the shared objects on the `Kit`: first the application
 * state, then the history, service host and account services built over it, and only then starts
 * the built-in API and the embedded daemon that use them. Later calls find those objects through
 * the `Kit`, so they depend on `setup` having got that far. Slow tray actions move to detached
 * workers that hold the `Kit`. Shutdown runs through `quit` and `run_event_handler`, which share
 * the `quitting` flag.
 */
#include "src/main/app.hpp"

#include "src/api/context.hpp"
#include "src/api/server.hpp"
#include "src/app_context.hpp"
#include "src/app_state/app_state.hpp"
#include "src/auth/account_kit.hpp"
#include "src/auth/account_session.hpp"
#include "src/auth/keychain.hpp"
#include "src/auth/sign_in_routes.hpp"
#include "src/autostart/autostart.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/daemon_host/daemon_host.hpp"
#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/deeplink/intake.hpp"
#include "src/dialogs/dialogs.hpp"
#include "src/history/history.hpp"
#include "src/history/names.hpp"
#include "src/host_log/host_log.hpp"
#include "src/main/single_instance.hpp"
#include "src/page_commands/service_log.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "src/services/app_host.hpp"
#include "src/services/app_wiring.hpp"
#include "src/services/events.hpp"
#include "src/services/route_sync.hpp"
#include "src/services/supervisor.hpp"
#include "src/tray/labels.hpp"
#include "src/tray/menu.hpp"
#include "src/tray/refresh.hpp"
#include "src/util/util.hpp"
#include "src/windows.hpp"
#include "src/workspace_setup/worktrees.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <thread>

namespace tolvane::app {

namespace asio = boost::asio;
using support::unexpected;
namespace act = app_state::tray_action;

// Two pools keep waiting work away from network work: `setup` runs the built-in server on `io` and
// gives the API context the executor of `blocking`, which `run_blocking` also uses. Destroying an
// asio pool stops and joins it, so whoever drops the last pointer waits for the tasks then
// running, those of `blocking` first because members go in reverse order.
class AppRuntime {
public:
    // `hardware_concurrency` may return 0 when the count is unknown, so the lower bound matters: 0
    // or 1 gives two `io` threads, 8 gives eight. The blocking pool has 16 threads whatever the
    // machine, because its tasks mostly wait instead of computing.
    AppRuntime() : io(std::max(2u, std::thread::hardware_concurrency())), blocking(16) {}
    asio::thread_pool io;
    asio::thread_pool blocking;
};

std::shared_ptr<AppRuntime> make_app_runtime() { return std::make_shared<AppRuntime>(); }

// Returns at once. The task waits in the queue while all 16 threads are busy, and the same queue
// serves the API context, so long tasks from either side delay the other. An exception leaving a
// pool thread would end the process, hence the catch-all around the task.
void run_blocking(AppRuntime& runtime, std::function<void()> work) {
    asio::post(runtime.blocking, [work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // A task's own answer reports its failure; nothing escapes the pool.
        }
    });
}

namespace {

void log(desktop_kit::Kit& kit, std::string_view category, std::string_view message) {
    host_log::host_log(kit, category, message);
}

// The visit history's view of the running desktop.
class AppHistoryHost final : public history::HistoryHost {
public:
    explicit AppHistoryHost(desktop_kit::Kit& kit) : kit_(kit) {}
    // The state is looked up on each call and not stored, so this object needs only the `Kit` at
    // construction. `use` runs inside a single `with`, so the steps it takes on the database are
    // not split by another thread's.
    void with_database(const std::function<void(db::Database&)>& use) override {
        app_state::app_state(kit_).db.with([&](db::Database& d) { use(d); });
    }
    void host_log(std::string_view category, std::string_view message) override { log(kit_, category, message); }
    void request_tray_refresh() override { tray::request_tray_refresh(kit_); }
    db::Millis now_ms() override { return util::now_millis(); }
    std::string workdir_hash(std::string_view path) override { return util::workdir_hash(path); }
    std::string display_label(std::string_view path) override { return tray::display_label(path); }
    support::Expected<std::string, std::string> gateway_base_url() override { return tray::gateway_base_url(kit_); }
    support::Expected<nlohmann::json, std::string> launch_service(std::string_view workspace_id,
                                                                  std::string_view worktree) override {
        return services::launch_service(service_host(kit_), workspace_id, worktree, std::nullopt, std::nullopt, true);
    }
    support::Expected<void, std::string> wait_workspace_ready(const nlohmann::json& view) override {
        return services::wait_workspace_ready(service_host(kit_), view);
    }
    support::Expected<void, std::string> open_with_system(std::string_view target) override {
        return util::open_with_system(target);
    }

private:
    desktop_kit::Kit& kit_;
};

// Gives the shared handle a type of its own, since the `Kit` finds managed state by type.
struct HistorySlot {
    history::AppHandle handle;
};

// Null until `setup` has registered the slot, so callers test the handle before using it.
history::AppHandle history_handle(desktop_kit::Kit& kit) {
    auto slot = kit.try_state<HistorySlot>();
    return slot ? slot->handle : nullptr;
}

// Runs `work` on a detached worker that holds the kit; nothing happens once the kit is going away.
void spawn_worker(desktop_kit::Kit& kit, std::function<void(desktop_kit::Kit&)> work) {
    // The hold is taken on the calling thread and moved into the worker, so the `Kit` outlives the
    // work even though nobody joins the thread. Taking it inside the thread would leave a gap in
    // which the `Kit` could go away.
    auto hold = kit.hold();
    if (!hold) return;
    try {
        std::thread([hold = std::move(*hold), work = std::move(work)] {
            // An exception leaving a detached thread would terminate the process, so failures end
            // here: standard exceptions are logged, others are dropped.
            try {
                work(hold.kit());
            } catch (const std::exception& e) {
                log(hold.kit(), "tray", std::string("tray action failed: ") + e.what());
            } catch (...) {
            }
        }).detach();
    } catch (const std::system_error& e) {
        log(kit, "tray", std::string("cannot start a worker: ") + e.what());
    }
}

// Accepts a whole decimal number that fits 16 bits, with one optional leading plus, which
// `from_chars` itself does not take. "+8080" gives 8080; "8080x" stops before the end, "70000" is
// out of range and "-1" does not parse, so these count as not set. "0" is accepted and leaves the
// choice of port to the system.
std::optional<std::uint16_t> builtin_port_from_env() {
    const char* raw = std::getenv("TOLVANE_BUILTIN_PORT");
    if (!raw) return std::nullopt;
    std::string_view text(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

// Returns a listening socket that the caller owns and must close. Binding to the loopback address
// keeps it unreachable from other machines. Port 0 makes the system pick a free port, which the
// caller reads back with `getsockname`.
support::Expected<int, std::string> bind_loopback(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(std::system_category().message(errno));
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 128) != 0) {
        // `close` may overwrite `errno`, so the reason is saved first.
        int error = errno;
        close(fd);
        return unexpected(std::system_category().message(error));
    }
    return fd;
}

// Step 1: the database, its tables, the status reset and the path normalisation.
support::Expected<db::Database, std::string> prepare_database() {
    auto opened = db::open_database(util::data_dir());
    if (!opened) return unexpected(std::string(opened.error().message()));
    auto& database = *opened;
    {
        auto txn = database.begin_write();
        if (!txn) return unexpected(std::string("begin service status reset"));
        auto table = txn->open_table(db::table::services);
        if (!table) return unexpected(std::string("open services table"));
        // Changed rows are collected first and written after the inner scope has ended the cursor,
        // so the table is not modified while it is being walked. Reset and commit share one
        // transaction: an error on the way returns before the commit.
        std::vector<std::pair<std::string, std::string>> changed;
        {
            auto cursor = table->iter();
            if (!cursor) return unexpected(std::string("iterate services"));
            while (true) {
                auto row = cursor->next();
                if (!row) return unexpected(std::string("read service row"));
                if (!*row) break;
                auto record = db::ServiceRecord::deserialize((*row)->value);
                // A service recorded as running belongs to an earlier run of the application, so
                // each other status becomes "stopped". A row that does not deserialize is skipped
                // and keeps its bytes, so one bad record does not prevent the start.
                if (!record || record->last_status == "stopped") continue;
                record->last_status = "stopped";
                auto bytes = record->serialize();
                if (!bytes) return unexpected(std::string("reset service status"));
                changed.emplace_back(std::string(record->id), std::move(*bytes));
            }
        }
        for (const auto& [id, bytes] : changed) {
            if (!table->put(id, bytes)) return unexpected(std::string("reset service status"));
        }
        if (!txn->commit()) return unexpected(std::string("commit service status reset"));
    }
    auto workspaces = db::list_workspaces(database);
    if (!workspaces) return unexpected(std::string(workspaces.error().message()));
    auto services = db::list_services(database);
    if (!services) return unexpected(std::string(services.error().message()));
    // Only roots that the stripping changes are written back, each by its own call. If one write
    // fails, the start fails but earlier rows stay converted, and the next start passes over them
    // because they compare equal.
    for (auto& w : *workspaces) {
        auto root = util::strip_verbatim_prefix(w.root);
        if (root == w.root) continue;
        w.root = root;
        if (!db::write_workspace(database, w)) return unexpected(std::string("normalize workspace root"));
    }
    for (auto& s : *services) {
        auto tree = util::strip_verbatim_prefix(s.worktree);
        if (tree == s.worktree) continue;
        s.worktree = tree;
        if (!db::write_service(database, s)) return unexpected(std::string("normalize service worktree"));
    }
    // `database` is a reference into `opened`, so a plain return would not move from it; the
    // explicit move hands the open database to the caller.
    return std::move(database);
}

// Counting a failed read as present errs towards leaving the user's choice alone: `setup` turns
// launch at login on only when a setting is known to be missing.
bool setting_present(app_state::AppState& state, std::string_view name) {
    return state.db.with([&](db::Database& d) {
        auto present = db::has_setting(d, name);
        return !present || *present;  // a failed read counts as present
    });
}

// The result is dropped on purpose, so use it only where a lost write may go unnoticed;
// `onboarding_task` writes its setting directly because it has to report a failure.
void write_setting(app_state::AppState& state, std::string_view name, std::string_view value) {
    state.db.with([&](db::Database& d) { (void)db::write_setting(d, name, value); });
}

// The callback may be empty, in which case nothing happens, but the service host itself must
// already be registered.
void sync_routes(desktop_kit::Kit& kit) {
    if (auto& host = service_host(kit); host.sync_routes) host.sync_routes();
}

// Repeats for a replacement daemon what `setup` does after the first start: runtime file, routes
// and account, with a tray refresh where `setup` builds the menu. It is registered only after the
// service host and account services exist, because it reaches for both.
void after_daemon_restart(desktop_kit::Kit& kit) {
    runtime_file::write_runtime_file(kit);
    sync_routes(kit);
    if (auto account = auth::account_services(kit)) account->restore_account();
    tray::request_tray_refresh(kit);
}

// Cuts off the first character of a new id, the place of the prefix letter passed in, and returns
// the rest; `setup` joins two of these into the API token.
std::string token_half() {
    auto id = util::new_uuid('x');
    return id.substr(1);
}

}  // namespace

// Requires that `setup` has registered the host. Code that may run earlier or after a failed
// start, such as `quit` and the exit event, asks `try_state` first.
services::ServiceHost& service_host(desktop_kit::Kit& kit) { return kit.state<services::ServiceHost>(); }

// At most one window exists per label. Page, title and size count only when the window is created;
// one that is already open keeps its own and is just brought forward.
support::Expected<void, std::string> open_or_focus_window(desktop_kit::Kit& kit, std::string_view label,
                                                          std::string_view page, std::string_view title,
                                                          double width, double height) {
    if (!kit.has_window(label)) {
        desktop_kit::WindowSpec spec;
        spec.label = std::string(label);
        spec.page = std::string(page);
        spec.title = std::string(title);
        spec.inner_size = {width, height};
        spec.min_inner_size = desktop_kit::Size{640, 620};
        auto opened = kit.open_window(std::move(spec));
        if (!opened) return unexpected(opened.error());
    }
    // A new window passes through these steps as well. Restoring comes before showing and
    // focusing, because a window that is still minimized would not come into view. The first
    // failing step ends the sequence and its error is returned.
    if (auto r = kit.unminimize_window(label); !r) return unexpected(r.error());
    if (auto r = kit.show_window(label); !r) return unexpected(r.error());
    if (auto r = kit.focus_window(label); !r) return unexpected(r.error());
    return {};
}

namespace {

support::Expected<void, std::string> open_fixed(desktop_kit::Kit& kit, const desktop::AppWindow& window) {
    return open_or_focus_window(kit, window.label, window.page, window.title, window.inner_size.width,
                                window.inner_size.height);
}

}  // namespace

// Runs once, and the order of the steps matters. A database that cannot be prepared, a listener
// that cannot be set up or a welcome window that does not open makes it return an error. A daemon
// that does not start or a refused launch-at-login change is only logged, and the application goes
// on without it.
support::Expected<void, std::string> setup(desktop_kit::Kit& kit, const std::shared_ptr<AppRuntime>& runtime) {
    // 1. The database (the program holds the data folder's lock already).
    auto database = prepare_database();
    if (!database) return unexpected("failed to open desktop database: " + database.error());

    // 2 to 4. The launch-at-login settings' presence, the events, the shared state.
    auto state = std::make_shared<app_state::AppState>(std::move(*database), [&kit] { tray::request_tray_refresh(kit); });
    // Both answers are taken now because step 10 writes the autostart setting itself; asked later,
    // a first run could no longer be told from a later one.
    const bool autostart_present = setting_present(*state, db::setting::autostart);
    const bool default_present = setting_present(*state, db::setting::autostart_default_v1);
    app_state::register_app_state(kit, state);
    auto& registered = app_state::app_state(kit);

    // The areas' own services, over the registered state.
    auto history = std::make_shared<AppHistoryHost>(kit);
    kit.manage(std::make_shared<HistorySlot>(HistorySlot{history}));
    auto wiring = services::app_service_wiring(kit);
    // These hooks are filled in before the wiring is moved into the service host below. The lookup
    // hook copies the `history` pointer, so the history host lives at least as long as the wiring
    // that calls it.
    wiring.default_remote_label = [](std::string_view endpoint, std::string_view hash) {
        return history::history_label(std::nullopt, endpoint, hash);
    };
    wiring.spawn_name_lookup = [history](std::string_view endpoint, std::string_view hash) {
        history::spawn_name_lookup(history, endpoint, hash);
    };
    // Registered by its own type: the built-in API's service routes find it there too.
    kit.manage(std::make_shared<services::ServiceHost>(services::app_service_host(kit, std::move(wiring))));
    {
        auth::AccountServices::Options options;
        options.state = state;
        options.keychain = auth::make_secret_service_keychain(std::string("dev.tolvane.desktop"));
        auth::AccountClientOptions client_options;
        client_options.base_url = "https://" + std::string(desktop::web_domain);
        options.client = std::make_shared<const auth::AccountClient>(std::move(client_options),
                                                                     auth::daemon_endpoint_id(state));
        options.hooks = auth::kit_account_hooks(kit);
        auth::register_account_services(kit, auth::AccountServices::create(std::move(options)));
    }
    daemon_host::register_after_restart(kit, after_daemon_restart);

    // 5. No Dock: the desktop kit shows no application menu; windows come and go, the tray stays.

    // 6. The built-in API.
    int listener = -1;
    {
        // A requested port that is taken does not stop the start: the second attempt lets the
        // system choose. With 8080 requested but in use, the API comes up on some other free port,
        // so readers must take the port from the announcement and not from the variable.
        auto bound = bind_loopback(builtin_port_from_env().value_or(0));
        if (!bound) bound = bind_loopback(0);
        if (!bound) {
            std::string error = "failed to bind built-in port: " + bound.error();
            log(kit, "builtin", "failed to start built-in API: " + error);
            return unexpected(error);
        }
        listener = *bound;
    }
    // `F_SETFL` replaces the whole set of status flags, so the current ones are read and the new
    // one is added. Until the server takes the listener, each failing path has to close it.
    if (fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
        std::string error = "failed to set built-in nonblocking mode: " + std::system_category().message(errno);
        log(kit, "builtin", "failed to start built-in API: " + error);
        close(listener);
        return unexpected(error);
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The port has to be asked of the socket, as it was bound to 0 unless the environment named
    // one. The answer is in network byte order, hence the `ntohs` below.
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::string error = "failed to read built-in port: " + std::system_category().message(errno);
        log(kit, "builtin", "failed to start built-in API: " + error);
        close(listener);
        return unexpected(error);
    }
    const std::uint16_t port = ntohs(addr.sin_port);
    const std::string token = token_half() + token_half();
    api::ApiHooks hooks;
    // The hook keeps a plain reference, so the API context must not call it after the `Kit` is
    // gone.
    hooks.request_tray_refresh = [&kit] { tray::request_tray_refresh(kit); };
    hooks.history = history;
    auto ctx = std::make_shared<api::ApiContext>(kit, runtime->blocking.get_executor(), std::move(hooks));
    api::run_builtin_server(runtime->io.get_executor(), listener, api::builtin_router(ctx));
    const std::string url = "http://127.0.0.1:" + std::to_string(port);

    // 7. Announce it.
    log(kit, "builtin", "built-in API: " + url);
    // The token goes into the shared state only; the log line and the ready line carry just the
    // URL, and should stay that way.
    registered.builtin.with([&](std::optional<app_state::BuiltinInfo>& slot) {
        slot = app_state::BuiltinInfo{url, token, port};
    });
    // Standard output is fully buffered when it is a pipe, so without the flush a parent process
    // waiting for this line might not see it until much later.
    std::printf("TOLVANE_BUILTIN_READY %s\n", url.c_str());
    std::fflush(stdout);

    // 8. The embedded daemon.
    daemon_host::HostSettings host_settings;
    host_settings.gateway_routes = [](desktop_kit::Kit& k, daemon_host::GatewayPortSource port) {
        return auth::sign_in_routes(k, std::move(port));
    };
    daemon_host::register_host_settings(kit, host_settings);
    // The log line reads fields of the handle, so it comes before the handle is moved into the
    // state. Routes are synchronized after the slot is filled, so that code looking there finds
    // the running daemon. Without a daemon both steps are left out.
    auto daemon = daemon_host::start_embedded_daemon(kit, host_settings);
    if (daemon) {
        log(kit, "daemon",
            "daemon started: endpoint=" + util::shorten(daemon->ready.endpoint_id, 12) +
                " gateway=http://127.0.0.1:" + std::to_string(daemon->ready.gateway_port));
        registered.daemon.with([&](std::optional<app_state::DaemonHandle>& slot) { slot = std::move(*daemon); });
        sync_routes(kit);
    } else {
        log(kit, "daemon", "failed to start daemon: " + daemon.error());
    }

    // 9 and 10. Launch at login: the first-run default, then the system's actual state.
    if (!autostart_present || !default_present) {
        auto enabled = autostart::set_launch_at_login(kit, true);
        if (enabled) write_setting(registered, db::setting::autostart_default_v1, "true");
        else log(kit, autostart::log_category, enabled.error());
    }
    // What the system reports replaces the stored value, so a change made outside the application
    // shows up here. If the state cannot be read, the stored value stays.
    if (auto login = kit.try_state<autostart::LaunchAtLogin>()) {
        if (auto on = login->is_enabled()) write_setting(registered, db::setting::autostart, *on ? "true" : "false");
    }

    // 11 to 13.
    runtime_file::write_runtime_file(kit);
    auth::restore_account(kit);
    tray::build_tray_menu(kit);

    // 14 and 15. Deep links of the start, then later ones.
    deeplink::start_deep_link_intake(deeplink::LinkApp{&kit, history});

    // 16. First run.
    const bool onboarded = registered.db.with([](db::Database& d) {
        auto present = db::has_setting(d, db::setting::onboarding_v1);
        return present && *present;
    });
    if (!onboarded) {
        if (auto opened = open_fixed(kit, desktop::welcome_window); !opened) return unexpected(opened.error());
    }

    // 17 and 18. Supervision, and the one-time restore.
    try {
        // The hold is taken before the thread starts, so the kit cannot begin to go away in between.
        if (auto hold = kit.hold()) {
            std::thread([hold = std::move(*hold)] { services::supervise_services(service_host(hold.kit())); })
                .detach();
        }
    } catch (const std::system_error&) {
        // The application runs without service supervision.
    }
    // Starting this thread is treated as essential: if the system cannot create it the process
    // aborts, whereas supervision above may be missing. If no hold is given, the `Kit` is already
    // going away and nothing is restored.
    try {
        if (auto hold = kit.hold()) {
            std::thread([hold = std::move(*hold)] { services::restore_enabled_services(service_host(hold.kit())); })
                .detach();
        }
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return {};
}

// Decides whether a request to exit is granted, then does the last cleanup on the final event. A
// granted request only logs; services and daemon are stopped when `Exit` arrives.
void run_event_handler(desktop_kit::Kit& kit, desktop_kit::RunEvent& event) {
    if (auto* request = std::get_if<desktop_kit::ExitRequested>(&event)) {
        auto state = app_state::try_app_state(kit);
        const bool quitting = state && state->quitting.load();
        // The test is whether a code is present, not its value. Closing the last window gives no
        // code and is refused while `quitting` is false; `kit.exit(0)` carries code 0 and passes.
        // The flag also lets a request without a code through once `quit` has begun.
        if (!quitting && !request->code()) {
            request->prevent_exit();
            log(kit, lifecycle_category, "all windows closed; continuing in the tray");
            return;
        }
        std::string code = request->code() ? "Some(" + std::to_string(*request->code()) + ")" : "None";
        log(kit, lifecycle_category,
            "exit requested code=" + code + " windows=" + std::to_string(kit.window_labels().size()));
    } else if (std::holds_alternative<desktop_kit::Exit>(event)) {
        log(kit, lifecycle_category, "exit");
        // A start that failed early may have no service host, hence the check. After `quit` the
        // services have been told to stop already, so this call can be the second one.
        if (kit.try_state<services::ServiceHost>()) services::stop_all_services(service_host(kit));
        // Stopped, not left behind: it withdraws its records from the local network as it goes.
        daemon_host::stop_daemon_at_exit(kit);
    }
}

// The flag is set before anything is stopped, so that an exit request arriving meanwhile is not
// turned back into the tray.
void quit(desktop_kit::Kit& kit, std::string_view reason) {
    log(kit, lifecycle_category, reason);
    if (auto state = app_state::try_app_state(kit)) state->quitting.exchange(true);
    if (kit.try_state<services::ServiceHost>()) services::stop_all_services(service_host(kit));
    kit.exit(0);
}

// Runs on the main thread, so branches that may wait hand their work to `spawn_worker`, while
// opening windows and short database steps happen in place. Workers copy what they need from the
// action, since the reference ends with this call. The chain has no final `else`: a new action
// type without a branch compiles and does nothing.
void handle_tray_action(desktop_kit::Kit& kit, const app_state::TrayAction& action) {
    auto& state = app_state::app_state(kit);
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, act::SignIn>) {
                if (auto r = open_fixed(kit, desktop::login_window); !r) log(kit, "account", r.error());
            } else if constexpr (std::is_same_v<A, act::SignOut>) {
                spawn_worker(kit, [](desktop_kit::Kit& k) {
                    if (auto account = auth::account_services(k)) account->tray_sign_out_worker();
                });
            } else if constexpr (std::is_same_v<A, act::ShowAbout>) {
                if (auto r = open_fixed(kit, desktop::about_window); !r) log(kit, "window", r.error());
            } else if constexpr (std::is_same_v<A, act::ShowWelcome>) {
                if (auto r = open_fixed(kit, desktop::welcome_window); !r) log(kit, "window", r.error());
            } else if constexpr (std::is_same_v<A, act::AddWorkspace>) {
                if (auto r = open_fixed(kit, desktop::workspace_setup_window); !r) log(kit, "window", r.error());
            } else if constexpr (std::is_same_v<A, act::DeleteWorkspace>) {
                // The question box needs the main thread's loop: the removal runs on a worker.
                spawn_worker(kit, [id = a.workspace_id](desktop_kit::Kit& k) {
                    auto& s = app_state::app_state(k);
                    // The workspace is read again because the menu may be out of date; if it is
                    // gone, nothing is asked. The lock is released before the question, so the
                    // database stays usable while the box is open. Services are stopped before the
                    // record is removed, while they can still be matched to it.
                    auto workspace = s.db.with([&](db::Database& d) { return db::read_workspace(d, id); });
                    if (!workspace || !*workspace) return;
                    if (!dialogs::confirm_delete_workspace(k, (*workspace)->name)) return;
                    auto services = s.db.with([](db::Database& d) { return db::list_services(d); });
                    if (services) {
                        for (const auto& service : *services) {
                            if (service.workspace_id == id) (void)services::stop_service(service_host(k), service.id);
                        }
                    }
                    auto removed = s.db.with([&](db::Database& d) { return db::remove_workspace(d, id); });
                    if (removed) log(k, "workspace", "removed workspace " + (*workspace)->name);
                    tray::request_tray_refresh(k);
                });
            } else if constexpr (std::is_same_v<A, act::StartService>) {
                spawn_worker(kit, [a](desktop_kit::Kit& k) {
                    services::tray_start_service(service_host(k), a.workspace_id, a.worktree);
                });
            } else if constexpr (std::is_same_v<A, act::StopService>) {
                spawn_worker(kit, [a](desktop_kit::Kit& k) { services::tray_stop_service(service_host(k), a.service_id); });
            } else if constexpr (std::is_same_v<A, act::RestartService>) {
                spawn_worker(kit,
                             [a](desktop_kit::Kit& k) { services::tray_restart_service(service_host(k), a.service_id); });
            } else if constexpr (std::is_same_v<A, act::ShowServiceLog>) {
                if (auto r = page_commands::open_service_log_window(kit, a.service_id); !r) {
                    log(kit, "tray", "Failed to open service log: " + r.error());
                }
            } else if constexpr (std::is_same_v<A, act::OpenUrl>) {
                // The opener waits for its program: on a worker, not the main thread.
                spawn_worker(kit, [a](desktop_kit::Kit& k) {
                    if (auto r = util::open_with_system(a.url); !r) log(k, "tray", "failed to open: " + r.error());
                });
            } else if constexpr (std::is_same_v<A, act::VisitWorkspace>) {
                spawn_worker(kit, [a](desktop_kit::Kit& k) {
                    // A visit enters the history only if the opener succeeded.
                    if (auto r = util::open_with_system(a.url); !r) {
                        log(k, "tray", "failed to open: " + r.error());
                        return;
                    }
                    if (auto h = history_handle(k)) history::record_local_visit(h, a.workspace_id, a.worktree, a.url);
                });
            } else if constexpr (std::is_same_v<A, act::OpenHistory>) {
                // The action carries just a key, so the entry is looked up in the current list,
                // and a key that has vanished since the menu was built does nothing. The worker
                // gets a copy because the list dies with this branch.
                auto list = state.db.with([](db::Database& d) { return db::list_history(d); });
                if (!list) return;
                for (const auto& entry : *list) {
                    if (entry.key != a.key) continue;
                    spawn_worker(kit, [entry](desktop_kit::Kit& k) {
                        if (auto h = history_handle(k)) history::open_history_entry(h, entry);
                        tray::request_tray_refresh(k);
                    });
                    break;
                }
            } else if constexpr (std::is_same_v<A, act::ClearHistory>) {
                auto cleared = state.db.with([](db::Database& d) { return db::clear_history(d); });
                if (cleared) {
                    log(kit, "history", "cleared workspace history");
                    tray::request_tray_refresh(kit);
                } else {
                    log(kit, "history", "failed to clear history: " + cleared.error().to_string());
                }
            } else if constexpr (std::is_same_v<A, act::SetAutoStart>) {
                // Settings, lookup and store under one hold of the database lock.
                state.db.with([&](db::Database& d) {
                    auto settings = db::read_settings(d);
                    auto found = db::find_service(d, a.workspace_id, a.worktree);
                    db::ServiceRecord record;
                    if (found && *found) {
                        record = **found;
                    } else {
                        record.id = util::new_uuid('s');
                        record.workspace_id = a.workspace_id;
                        record.worktree = a.worktree;
                        record.command = settings ? settings->default_command : std::string("npm run daemon");
                        record.port = 0;
                        record.exposed = true;
                        record.auto_restart = true;
                        record.last_status = "stopped";
                        record.last_url = "";
                    }
                    // `a.enabled` is the state the menu showed, and the click asks for its
                    // opposite: true stores false. The same reading applies below, where true
                    // takes the disabling path and false starts the service on a worker.
                    record.enabled = !a.enabled;
                    record.updated_at = util::now_millis();
                    (void)db::upsert_service(d, record);
                });
                if (a.enabled) {
                    log(kit, "service", "disabled auto-start with the app (the current process keeps running)");
                    tray::request_tray_refresh(kit);
                } else {
                    spawn_worker(kit, [a](desktop_kit::Kit& k) {
                        services::tray_autostart_service(service_host(k), a.workspace_id, a.worktree);
                    });
                }
            } else if constexpr (std::is_same_v<A, act::ToggleAutostart>) {
                // The stored setting is only a fallback, true if unreadable, and the system's own
                // answer overrides it. With true stored but the entry removed in the system,
                // `current` becomes false and the click enables it again, which matches what the
                // user sees there.
                bool current = state.db.with([](db::Database& d) {
                    auto settings = db::read_settings(d);
                    return settings ? settings->autostart : true;
                });
                if (auto login = kit.try_state<autostart::LaunchAtLogin>()) {
                    if (auto on = login->is_enabled()) current = *on;
                }
                auto switched = autostart::set_launch_at_login(kit, !current);
                if (switched) {
                    log(kit, autostart::log_category, current ? "disabled launch at login" : "enabled launch at login");
                    tray::request_tray_refresh(kit);
                } else {
                    log(kit, autostart::log_category, switched.error());
                }
            } else if constexpr (std::is_same_v<A, act::CopyEndpointId>) {
                auto id = tray::current_endpoint_id(kit);
                // This `return` leaves the visitor only, which here also ends the action.
                if (id.empty()) {
                    log(kit, "tray", "Endpoint ID is unavailable: the embedded daemon is not running");
                    return;
                }
                if (auto r = kit.write_clipboard_text(id); r) {
                    log(kit, "tray", "Copied Endpoint ID " + util::shorten(id, 12));
                } else {
                    log(kit, "tray", "failed to copy Endpoint ID: " + r.error());
                }
            } else if constexpr (std::is_same_v<A, act::CopyDeepLink>) {
                auto id = tray::local_endpoint_id(kit);
                if (!id) {
                    log(kit, "tray", "cannot copy deep link: " + id.error());
                    return;
                }
                std::string lower = *id;
                // `tolower` is undefined for negative values, so a plain `char` is converted to
                // unsigned first.
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The link has the form /s/{endpoint id}/{folder hash}/, so it carries a hash in
                // place of the local path.
                std::string link = "https://" + std::string(desktop::web_domain) + "/s/" + lower + "/" +
                                   util::workdir_hash(a.worktree) + "/";
                if (auto r = kit.write_clipboard_text(link); r) log(kit, "tray", "Copied deep link " + link);
                else log(kit, "tray", "failed to copy deep link: " + r.error());
            } else if constexpr (std::is_same_v<A, act::RestartDaemon>) {
                spawn_worker(kit, [](desktop_kit::Kit& k) {
                    daemon_host::restart_daemon_from_tray(k);
                    tray::request_tray_refresh(k);
                });
            } else if constexpr (std::is_same_v<A, act::OpenWorkspace>) {
                spawn_worker(kit, [a](desktop_kit::Kit& k) {
                    if (auto r = util::open_with_system(a.root); !r) log(k, "tray", "failed to open folder: " + r.error());
                });
            } else if constexpr (std::is_same_v<A, act::Quit>) {
                quit(kit, "quit requested from tray");
            }
        },
        action);
}

// Carries out one step of the first-run page. Success with nothing to report is a JSON null, as is
// a cancelled folder choice; "initialize" returns what the service launch gave. An action other
// than the three named below falls through to "initialize".
support::Expected<nlohmann::json, std::string> onboarding_task(desktop_kit::Kit& kit, const std::string& window_label,
                                                               std::string_view action,
                                                               const std::optional<std::string>& path) {
    auto& state = app_state::app_state(kit);
    if (action == "setup") {
        if (auto r = open_fixed(kit, desktop::workspace_setup_window); !r) return unexpected(r.error());
        return nlohmann::json(nullptr);
    }
    if (action == "dismiss") {
        // The setting is stored before the window closes, so if the write fails the page is still
        // there to show the error.
        auto written = state.db.with([](db::Database& d) { return db::write_setting(d, db::setting::onboarding_v1, "true"); });
        if (!written) return unexpected(written.error().to_string());
        if (auto r = kit.close_window(window_label); !r) return unexpected(r.error());
        return nlohmann::json(nullptr);
    }
    if (action == "chooseDirectory") {
        auto chosen = kit.pick_folder();
        // The picker has two layers of result: an error is reported, while an empty choice means
        // the user cancelled and becomes null.
        if (!chosen) return unexpected(chosen.error());
        if (!*chosen) return nlohmann::json(nullptr);
        std::error_code ec;
        auto canonical = std::filesystem::canonical(**chosen, ec);
        if (ec) return unexpected(ec.message());
        return nlohmann::json(util::strip_verbatim_prefix(canonical.string()));
    }
    // "initialize"
    if (!path || util::expand_home(*path).empty()) return unexpected(std::string("Choose a directory first"));
    const std::string expanded = util::expand_home(*path);
    std::error_code ec;
    auto canonical = std::filesystem::canonical(expanded, ec);
    if (ec) return unexpected("directory does not exist: " + expanded + " (" + ec.message() + ")");
    std::string root = util::strip_verbatim_prefix(canonical.string());
    // Inside a Git work tree the top folder becomes the workspace root, so choosing /srv/demo/src
    // registers /srv/demo. Elsewhere the chosen folder itself stays the root.
    if (auto top = workspace_setup::git_toplevel(root)) root = *top;

    // Looking up by the resolved root lets a repeated run reuse the workspace, for example after a
    // failed launch, and not register the same folder twice.
    auto found = state.db.with([&](db::Database& d) { return db::find_workspace_by_root(d, root); });
    if (!found) return unexpected(found.error().to_string());
    db::Workspace workspace;
    if (*found) {
        workspace = **found;
    } else {
        workspace.id = util::new_uuid('w');
        // The last path component names the workspace: /srv/demo gives "demo". For the path / that
        // component is empty, so the root itself serves as the name.
        auto name = std::filesystem::path(root).filename().string();
        workspace.name = name.empty() ? root : name;
        workspace.root = root;
        workspace.created_at = util::now_millis();
        auto registered = state.db.with([&](db::Database& d) { return db::register_workspace_root(d, workspace); });
        if (!registered) return unexpected(registered.error().to_string());
        auto& host = service_host(kit);
        if (host.publish) host.publish("workspace.added", nlohmann::json{{"id", workspace.id}});
    }
    // The launch result is kept but checked only after the log window has been opened, so that a
    // failed launch still shows the user the service's log. No worktree is passed, and the record
    // is then looked up under the workspace root.
    auto launched = services::launch_service(service_host(kit), workspace.id, std::nullopt, std::nullopt, std::nullopt,
                                             false);
    tray::request_tray_refresh(kit);
    auto service = state.db.with([&](db::Database& d) { return db::find_service(d, workspace.id, workspace.root); });
    if (!service) return unexpected(service.error().to_string());
    if (*service) {
        if (auto r = page_commands::open_service_log_window(kit, (*service)->id); !r) return unexpected(r.error());
    }
    if (!launched) return unexpected(launched.error());
    // Onboarding counts as done only after a successful launch; an earlier error leaves the
    // setting unwritten, so the welcome window returns at the next start.
    auto written = state.db.with([](db::Database& d) { return db::write_setting(d, db::setting::onboarding_v1, "true"); });
    if (!written) return unexpected(written.error().to_string());
    return std::move(*launched);
}

}  // namespace tolvane::app

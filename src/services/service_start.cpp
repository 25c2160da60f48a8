/*
 * Carries out one start from the table entry of the previous process to the entry of the new one.
 * The sequence is fixed: the old process ends before a port is chosen, the port is stored before
 * the environment is built from it, and the workspace is prepared before the spawn. A step that
 * fails returns its Failure at once and undoes nothing, so a port already stored stays in the
 * record. The runtime table is locked only for short lookups and updates, while start_lock is held
 * for the whole start.
 */
#include "src/services/service_start.hpp"

#include "src/db/db.hpp"
#include "src/services/child_process.hpp"
#include "src/services/runtime.hpp"
#include "src/util/util.hpp"
#include "src/workspace_setup/prepare.hpp"

#include <fmt/format.h>

#include <exception>
#include <mutex>
#include <set>
#include <utility>

namespace tolvane::services {
namespace {

// One start at a time: the port choice of one start must not race with another's.
std::mutex start_lock;

void host_log(ServiceHost& host, std::string_view message) {
    if (host.log) host.log("service", message);
}

StartValues read_values(const StartEnvironment& env) {
    return env.values ? env.values() : StartValues{};
}

// The member pointer picks which port is used, so one function serves both the API and the gateway
// URL. Without daemon details the result is empty, which the variables treat as unknown.
std::string daemon_url(const std::optional<StartDaemonDetails>& daemon, std::uint16_t StartDaemonDetails::*port) {
    return daemon ? loopback_url(daemon.value().*port) : std::string();
}

// Ends the process of an earlier start still in the table; an entry without a process stays.
void drop_superseded(ServiceHost& host, const std::string& id) {
    // The entry is moved out under the table lock and its process ended after the lock is
    // released, because the stop can take a while and other users of the table should not wait for
    // it.
    std::optional<ServiceRuntime> superseded;
    {
        auto table = host.processes.lock();
        auto it = table->find(id);
        if (it != table->end() && it->second.child) {
            superseded = std::move(it->second);
            table->erase(it);
        }
    }
    if (!superseded) return;
    end_process_group(superseded->child->pid(), &*superseded->child, host.clock);
    host_log(host, fmt::format("{} dropped a superseded process", id));
}

std::set<std::uint16_t> other_service_ports(ServiceHost& host, const std::string& id) {
    std::set<std::uint16_t> ports;
    auto table = host.processes.lock();
    for (const auto& [key, entry] : *table) {
        // Only running and starting services reserve their port. The service's own entry is left
        // out, so a restart can ask for the port it had before.
        if (key != id && (entry.status == status::running || entry.status == status::starting)) {
            ports.insert(entry.port);
        }
    }
    return ports;
}

support::Expected<void, Failure> start_locked(ServiceHost& host, const StartEnvironment& env,
                                              const db::ServiceRecord& record, std::uint16_t wanted_port,
                                              std::uint32_t attempt) {
    const std::string& id = record.id;
    // Must come before the port choice: the earlier process may still be listening on the wanted
    // port.
    drop_superseded(host, id);

    db::DesktopSettings settings = settings_or_default(host);
    const std::string_view command_template = service_command_template;

    // This first reading only feeds the expected command of the port request. The variables are
    // built from a second reading, taken after the port choice.
    StartValues first = read_values(env);
    std::string first_endpoint = first.daemon ? first.daemon->endpoint_id : std::string();
    std::string first_gateway = daemon_url(first.daemon, &StartDaemonDetails::gateway_port);

    // `expected_command` is expanded with the wanted port because the final one is not known yet.
    // The current template holds no placeholder, so the result is "npm run daemon" for every port.
    service_port::PortRequest request{
        .wanted = wanted_port,
        .taken = other_service_ports(host, id),
        .base_port = settings.base_port,
        .service_id = id,
        .worktree = record.worktree,
        .command_template = std::string(command_template),
        .expected_command = expand_command_template(command_template, record, first.builtin_url,
                                                    first_endpoint, first_gateway, wanted_port),
    };
    service_port::PortSelectionHooks hooks = env.port_hooks;
    // `hooks` is a copy, so setting log and clock here leaves the caller's StartEnvironment
    // unchanged. Both refer to `host`, which outlives the selection call.
    hooks.log = [&host](const std::string& line) { host_log(host, line); };
    hooks.clock = &host.clock;
    auto chosen = service_port::select_service_port(request, std::move(hooks));
    if (!chosen) return support::unexpected(chosen.error());
    const std::uint16_t port = *chosen;

    // The row is read again so that the upsert changes nothing but the port; writing the caller's
    // `record` could bring back older field values. If the record cannot be loaded, the start ends
    // here instead of inserting it anew.
    auto stored = load_service_record(host.database, id);
    if (!stored) return support::unexpected(Failure("service not found"));
    stored->port = port;
    auto upserted = host.database.with([&](db::Database& d) { return db::upsert_service(d, *stored); });
    if (!upserted) return support::unexpected(upserted.error().to_string());

    StartValues values = read_values(env);
    ServiceVariableInputs inputs;
    inputs.port = port;
    inputs.service_id = id;
    inputs.workspace_id = record.workspace_id;
    inputs.worktree = record.worktree;
    inputs.workdir_hash = util::workdir_hash(record.worktree);
    inputs.builtin_url = values.builtin_url;
    inputs.endpoint_id = values.daemon ? values.daemon->endpoint_id : std::string();
    inputs.daemon_api_url = daemon_url(values.daemon, &StartDaemonDetails::api_port);
    inputs.gateway_url = daemon_url(values.daemon, &StartDaemonDetails::gateway_port);
    inputs.service_command = expand_command_template(command_template, record, inputs.builtin_url,
                                                     inputs.endpoint_id, inputs.gateway_url, port);
    EnvironmentVariables variables = service_variables(inputs);

    // The log is opened here for the preparation and a second time by service_environment, so a
    // start that gets that far leaves two headers: the preparing label, then the command line.
    // Appending keeps both parts in order.
    auto log_file = open_log_file(service_log_path(host.logs_dir, id), preparing_log_label, host.wall_clock);
    if (!log_file) return support::unexpected(log_file.error());

    auto prepared = workspace_setup::prepare_workspace(record.worktree);
    if (!prepared) {
        log_file->write(fmt::format("Workspace preparation failed: {}\n", prepared.error()));
        (void)host.database.with([&](db::Database& d) {
            // The preparation error is what the caller gets; the result of this status write is
            // ignored so that it cannot replace that error.
            return db::set_service_status(d, id, status::error, "", host.wall_clock);
        });
        log_file->close();
        return support::unexpected(prepared.error());
    }
    log_file->write(fmt::format("{}\nInstalling dependencies: npm i (every start); then npm run daemon\n",
                                *prepared));
    // Checked after the preparation. The one result decides both the log line and the command
    // line, so the two agree.
    bool skills_missing = workspace_setup::workspace_skills_missing(record.worktree);
    if (skills_missing) {
        log_file->write("Initializing workspace skills: tolvane-ui-skill + tolvane-login-skill\n");
    }
    std::string command_line = workspace_setup::service_command_line(skills_missing);

    auto desc = service_environment(record.worktree, command_line, variables, id, host.logs_dir,
                                    env.process_env, host.wall_clock);
    if (!desc) return support::unexpected(desc.error());
    // Copied now because the description is moved into spawn_service, and the host log line below
    // still needs the text.
    std::string shown_command = desc->command_line;

    auto child = spawn_service(std::move(*desc));
    if (!child) return support::unexpected(child.error());
    // Read before the child is moved into the table.
    const std::uint32_t pid = child->pid();

    (void)host.database.with([&](db::Database& d) { return db::set_service_enabled(d, id, true, host.wall_clock); });
    (void)host.database.with([&](db::Database& d) {
        // The record is marked enabled and starting only once the process exists. A failed write
        // is ignored, since the process is already running and must still be entered in the table
        // below.
        return db::set_service_status(d, id, status::starting, "", host.wall_clock);
    });
    {
        auto table = host.processes.lock();
        // Assigning matters when an entry without a process is still there: drop_superseded leaves
        // such entries, and a plain insert would keep the old one and lose the new child. The
        // block ends the table lock before the host's callbacks run.
        table->insert_or_assign(id, starting_entry(std::move(*child), port, attempt));
    }

    host_log(host, fmt::format("{} starting pid={} port={}: {}", record.worktree, pid, port, shown_command));
    if (host.request_tray_refresh) host.request_tray_refresh();
    log_file->close();
    return {};
}

}  // namespace

support::Expected<void, Failure> start_service(ServiceHost& host, const StartEnvironment& env,
                                               const db::ServiceRecord& record, std::uint16_t wanted_port,
                                               std::uint32_t attempt) {
    std::lock_guard lock(start_lock);
    // Exceptions from any step become an ordinary Failure, so callers have a single error path;
    // the guard releases start_lock either way.
    try {
        return start_locked(host, env, record, wanted_port, attempt);
    } catch (const std::exception& e) {
        return support::unexpected(Failure(fmt::format("failed to start service: {}", e.what())));
    }
}

}  // namespace tolvane::services

/*
 * Turns requests about workspace services into lifecycle calls and database work, and answers with
 * JSON. Each handler first passes the local-control guard, then packs copies of its inputs into a
 * work item and awaits it on the blocking pool, where the answer is built. Handlers that take a
 * body read it before the guard, so a body error is answered first. The database is entered
 * through short `with` calls, and the lifecycle is called outside them. The lifecycle host is
 * looked up inside the work item, so a missing one fails that request alone.
 */
#include "src/api/service_routes.hpp"

#include "src/api/guard.hpp"
#include "src/db/settings.hpp"
#include "src/services/lifecycle.hpp"
#include "src/services/service_state.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace tolvane::api {

namespace {

// The lifecycle's host; the set-up step registers it with the kit before the server answers. A lookup
// without it throws, which the blocking pool answers as a failed task.
services::ServiceHost& service_host(ApiContext& ctx) { return ctx.kit.state<services::ServiceHost>(); }

// Gives start, stop, restart, read and change one answer shape, with the state object under
// "service".
Response service_answer(Json state) {
    Json answer = Json::object();
    answer["service"] = std::move(state);
    return json_ok(std::move(answer));
}

// A lifecycle failure is answered as 400 with its own error, whatever its cause; a success carries
// the state object the lifecycle gave back.
Response lifecycle_answer(support::Expected<Json, services::Failure> result) {
    if (!result) return json_error(400, std::move(result).error());
    return service_answer(std::move(*result));
}

// The id a stop or restart names, or the error answer.
std::variant<std::string, Response> resolve_service_id(ApiContext& ctx, const ServiceTarget& target) {
    // An explicit id wins over worktree and workspace and is not looked up here, so an unknown one
    // is left for the lifecycle call to report.
    if (target.id) return *target.id;
    auto& database = ctx.state().db;
    std::optional<std::string> found;
    if (target.worktree) {
        // The home shorthand is expanded before the lookup, because the path is compared with the
        // worktree as the record holds it.
        const std::string path = util::expand_home(*target.worktree);
        auto record =
            database.with([&](db::Database& db) { return db::find_service(db, target.workspace_id, path); });
        // The outer test is for the read, the inner one for a match. A failed read therefore ends
        // like a missing record, in the 404 below.
        if (record && *record) found = (*record)->id;
    } else {
        auto list = database.with([](db::Database& db) { return db::list_services(db); });
        if (list) {
            // With only a workspace to go by, the first of its records in list order is taken. If
            // the list holds records of workspaces A, B, B and the target names B, the second
            // record is chosen and the third is never looked at.
            for (const auto& record : *list) {
                if (record.workspace_id == target.workspace_id) {
                    found = record.id;
                    break;
                }
            }
        }
    }
    if (!found) return json_error_static(404, "service not found");
    return std::move(*found);
}

// Builds the list from the live views, which join the database records with the process table, and
// moves each view into the array instead of copying it.
Response service_list_answer(ApiContext& ctx) {
    auto& state = ctx.state();
    Json services = Json::array();
    for (auto& view : services::service_views(state.processes, state.db, util::logs_dir())) {
        services.push_back(std::move(view));
    }
    Json answer = Json::object();
    answer["services"] = std::move(services);
    return json_ok(std::move(answer));
}

// Reads one record and adds its live state. The read has three outcomes: an error gives 500, an
// empty optional gives 404, and a record is unwrapped twice (result, then optional) for the state
// builder.
Response view_answer(ApiContext& ctx, const std::string& id) {
    auto& state = ctx.state();
    auto record = state.db.with([&](db::Database& db) { return db::read_service(db, id); });
    if (!record) return json_error(500, record.error().to_string());
    if (!*record) return json_error_static(404, "service not found");
    return service_answer(services::service_state(state.processes, state.db, util::logs_dir(), **record));
}

Response start_answer(ApiContext& ctx, const ServiceStart& start) {
    auto& host = service_host(ctx);
    // These views point into `start`, which the work item owns, so they stay valid until the
    // launch returns. An absent field stays empty, leaving the choice of a default to the
    // lifecycle.
    std::optional<std::string_view> worktree, command;
    if (start.worktree) worktree = *start.worktree;
    if (start.command) command = *start.command;
    return lifecycle_answer(
        services::launch_service(host, start.workspace_id, worktree, command, start.port, start.wait));
}

Response stop_or_restart_answer(ApiContext& ctx, const ServiceTarget& target, bool restart) {
    auto resolved = resolve_service_id(ctx, target);
    // A target that cannot be resolved is answered before the host is looked up, so it gives 404
    // even when no host is registered.
    if (auto* refusal = std::get_if<Response>(&resolved)) return std::move(*refusal);
    const auto& id = std::get<std::string>(resolved);
    auto& host = service_host(ctx);
    return lifecycle_answer(restart ? services::restart_service(host, id) : services::stop_service(host, id));
}

// Applies a partial change in three stages: merge and store the record, bring the process in line
// with it, then answer with a fresh view. The record is looked up before the patch is checked, so
// an unknown id gives 404 even with an unusable body.
Response service_patch_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto& state = ctx.state();
    auto read = state.db.with([&](db::Database& db) { return db::read_service(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    if (!*read) return json_error_static(404, "service not found");
    auto patch = read_service_patch(body);
    if (!patch) return json_error(400, std::move(patch).error());

    db::ServiceRecord record = std::move(**read);
    // The command is not taken from the patch: each change stores the default command, whatever
    // the record held before.
    record.command = std::string(db::default_service_command);
    bool port_changed = false;
    if (patch->port) {
        // Compared before the assignment below overwrites the old port. Sending the port the
        // record already has, such as 3000 over 3000, is no change and causes no restart.
        port_changed = *patch->port != record.port;
        record.port = *patch->port;
    }
    if (patch->auto_restart) record.auto_restart = *patch->auto_restart;
    if (patch->exposed) record.exposed = *patch->exposed;
    // Kept as an optional because three cases matter further down: true starts, false stops, and
    // absent leaves the process alone unless its port changed.
    const auto enabled = patch->enabled;
    if (enabled) record.enabled = *enabled;
    record.updated_at = util::now_millis();
    // Stored before any lifecycle step, so the new values stay in the database even when that step
    // fails and the request is answered with 400.
    auto written = state.db.with([&](db::Database& db) { return db::upsert_service(db, record); });
    if (!written) return json_error(500, written.error().to_string());

    // Asked before the steps below, since they change the very state it reports.
    const bool active = service_is_active(services::service_views(state.processes, state.db, util::logs_dir()), id);
    auto& host = service_host(ctx);
    // Stays empty when nothing has to happen to the process, for example when the patch holds only
    // `exposed`; an empty step counts as success.
    std::optional<support::Expected<Json, services::Failure>> step;
    if (enabled && *enabled) {
        // An explicit `enabled: true` launches even if the service already looks active, using the
        // port just merged. The port change needs no separate restart in this branch.
        step = services::launch_service(host, record.workspace_id, record.worktree, db::default_service_command,
                                        record.port, true);
    } else if (enabled) {
        step = services::stop_service(host, id);
    } else if (active && port_changed) {
        // A running process keeps its old port until it is restarted. An inactive service is
        // skipped here, so changing its port does not start it.
        step = services::restart_service(host, id);
    }
    if (step && !*step) return json_error(400, std::move(*step).error());

    // Reached only when no step failed. Both hooks are optional, hence the tests before the calls;
    // they run after the record and the process have settled.
    if (host.sync_routes) host.sync_routes();
    if (ctx.hooks.request_tray_refresh) ctx.hooks.request_tray_refresh();
    // Read again rather than built from `record`, so the answer shows the state after the
    // lifecycle step.
    return view_answer(ctx, id);
}

// Stops first and removes second, while the record is still there for the stop to work with. The
// answer holds only the id, as no record is left to show.
Response service_delete_answer(ApiContext& ctx, const std::string& id) {
    // The removal goes on whatever the stop gives, a missing host or record included.
    try {
        (void)services::stop_service(service_host(ctx), id);
    } catch (const std::exception&) {
    }
    auto removed = ctx.state().db.with([&](db::Database& db) { return db::remove_service(db, id); });
    if (!removed) return json_error(500, removed.error().to_string());
    if (ctx.hooks.request_tray_refresh) ctx.hooks.request_tray_refresh();
    Json answer = Json::object();
    answer["id"] = id;
    return json_ok(std::move(answer));
}

}  // namespace

// Scans views of the shape the service list returns. A view without a string "id" and a string
// "status" is passed over rather than treated as an error, and an empty list gives false.
bool service_is_active(const std::vector<Json>& states, std::string_view id) {
    for (const auto& state : states) {
        const Json* state_id = member(state, "id");
        const Json* status = member(state, "status");
        if (!state_id || !status || !state_id->is_string() || !status->is_string()) continue;
        if (state_id->get_ref<const std::string&>() != id) continue;
        const auto& word = status->get_ref<const std::string&>();
        // A "starting" service counts as active too, so a port change that arrives during start-up
        // still leads to a restart.
        if (word == services::status::starting || word == services::status::running) return true;
    }
    return false;
}

boost::asio::awaitable<Response> get_services(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // `work` is a named local of the coroutine, so it lives in the coroutine frame until the
    // awaited pool run has finished.
    BlockingWork work = [ctx] { return service_list_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_service_start(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // Field errors are found here, before the pool is used, so a refused start costs no blocking
    // thread.
    auto start = read_service_start(*body);
    if (!start) co_return json_error(400, std::move(start).error());
    BlockingWork work = [ctx, start = std::move(*start)] { return start_answer(*ctx, start); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_service_stop(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto target = read_service_target(*body);
    if (!target) co_return json_error(400, std::move(target).error());
    // Stop and restart share one helper; the last argument is what tells them apart, false for
    // stop and true for restart.
    BlockingWork work = [ctx, target = std::move(*target)] { return stop_or_restart_answer(*ctx, target, false); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_service_restart(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto target = read_service_target(*body);
    if (!target) co_return json_error(400, std::move(target).error());
    BlockingWork work = [ctx, target = std::move(*target)] { return stop_or_restart_answer(*ctx, target, true); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_service(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The path parameter is copied into a string of its own, so the work does not depend on the
    // request while it runs on another thread.
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return view_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> patch_service(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The raw body goes along unchecked, because the helper interprets it only after it has found
    // the record.
    BlockingWork work = [ctx, id = std::string(request.param("id")), input = std::move(*body)] {
        return service_patch_answer(*ctx, id, input);
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_service(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return service_delete_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_service_logs(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // Read from the query on the server's side, before the pool run. Without a usable "lines" the
    // count is 200, and the upper limit is 5000.
    const std::size_t lines =
        line_count(support::http::query_map(request), "lines", default_service_log_lines, max_service_log_lines);
    BlockingWork work = [id = std::string(request.param("id")), lines] {
        Json answer = Json::object();
        answer["id"] = id;
        // Reports the number of lines asked for after the limits, not how many the log held: a log
        // of 10 lines read with the default still answers 200 here.
        answer["lines"] = lines;
        answer["log"] = services::tail_log(util::logs_dir(), id, lines);
        return json_ok(std::move(answer));
    };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

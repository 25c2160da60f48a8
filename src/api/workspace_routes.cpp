/*
 * Lists, adds, changes and removes workspaces. Handlers pass the local-control guard and do the
 * rest on the blocking pool. Answers prefer the workspace views, which join records with live
 * process state, and a single workspace is found by searching those views. Adding and removing
 * finish their database work first, then refresh the tray and publish an event, so whoever reacts
 * to the event finds the change already stored. Removing a workspace also stops its services
 * beforehand.
 */
#include "src/api/workspace_routes.hpp"

#include "src/api/guard.hpp"
#include "src/services/events.hpp"
#include "src/services/lifecycle.hpp"
#include "src/services/workspace_views.hpp"
#include "src/util/util.hpp"
#include "src/workspace_setup/roots.hpp"
#include "support/http/extract.hpp"

namespace tolvane::api {

namespace {

// Builds all views and picks one by id, so the cost grows with the number of workspaces. Gives
// JSON null when none matches, which callers test with `is_null`.
Json find_view(ApiContext& ctx, std::string_view id) {
    auto& state = ctx.state();
    for (auto& view : services::workspace_views(state.processes, state.db, util::logs_dir())) {
        const Json* view_id = member(view, "id");
        // The view is moved out of the list being walked; that is fine because the function
        // returns at once and the list is dropped.
        if (view_id && view_id->is_string() && view_id->get_ref<const std::string&>() == id) return std::move(view);
    }
    return Json(nullptr);
}

// The stand-by shape for a workspace the views leave out. It holds the stored fields only, without
// live state.
Json workspace_json(const db::Workspace& workspace) {
    Json out = Json::object();
    out["createdAt"] = workspace.created_at;
    out["id"] = workspace.id;
    out["name"] = workspace.name;
    out["port"] = workspace.port;
    out["root"] = workspace.root;
    return out;
}

// The view, or the plain record when the views do not show it.
Json view_or_record(ApiContext& ctx, const db::Workspace& workspace) {
    Json view = find_view(ctx, workspace.id);
    return view.is_null() ? workspace_json(workspace) : std::move(view);
}

// Also serves as the answer to a change, where a missing workspace turns into the 404 here.
Response single_answer(ApiContext& ctx, std::string_view id) {
    Json view = find_view(ctx, id);
    if (view.is_null()) return json_error_static(404, "workspace not found");
    Json answer = Json::object();
    answer["workspace"] = std::move(view);
    return json_ok(std::move(answer));
}

// A desktop event, after the caller's database work is done and its locks are released.
void publish(ApiContext& ctx, std::string_view type, std::string_view id) {
    Json data = Json::object();
    data["id"] = std::string(id);
    // The emitter keeps a bare pointer to the kit, so it must not outlive `ctx`; here it is a
    // local handed over for this publish.
    services::WindowEmitter windows = [kit = &ctx.kit](std::string event, Json payload) {
        kit->emit_to_all(std::move(event), std::move(payload));
    };
    services::publish_builtin_event(ctx.state().events, windows, ctx.hooks.wall_clock, type, data);
}

Response workspace_list_answer(ApiContext& ctx) {
    auto& state = ctx.state();
    Json list = Json::array();
    for (auto& view : services::workspace_views(state.processes, state.db, util::logs_dir())) {
        list.push_back(std::move(view));
    }
    Json answer = Json::object();
    answer["workspaces"] = std::move(list);
    return json_ok(std::move(answer));
}

Response workspace_add_answer(ApiContext& ctx, const WorkspaceInput& input) {
    // The given path is turned into a workspace root first, and the search and the new record both
    // use that root. Two paths that resolve to the same root therefore lead to one workspace.
    auto root = workspace_setup::workspace_root(input.path);
    if (!root) return json_error(400, std::move(root).error());

    auto& database = ctx.state().db;
    auto found = database.with([&](db::Database& db) { return db::find_workspace_by_root(db, *root); });
    if (!found) return json_error(500, found.error().to_string());
    // Adding a known root is not an error: the present workspace comes back with "existing" set to
    // true. Name and port from the request are ignored, and no event is published.
    if (*found) {
        Json answer = Json::object();
        answer["existing"] = true;
        answer["workspace"] = view_or_record(ctx, **found);
        return json_ok(std::move(answer));
    }

    db::Workspace workspace;
    workspace.id = util::new_uuid('w');
    // Without a name in the request, one is derived from the resolved root, not from the path as
    // it was typed.
    workspace.name = input.name.value_or(workspace_setup::default_workspace_name(*root));
    workspace.root = *root;
    // A request without a port stores 0.
    workspace.port = input.port.value_or(0);
    workspace.created_at = ctx.hooks.wall_clock();
    auto stored = database.with([&](db::Database& db) { return db::register_workspace_root(db, workspace); });
    if (!stored) return json_error(500, stored.error().to_string());

    refresh_tray(ctx);
    publish(ctx, services::event::workspace_added, workspace.id);
    Json answer = Json::object();
    // Falls back to the record just stored, so a successful add answers with a workspace even if
    // the views do not list it yet.
    answer["workspace"] = view_or_record(ctx, workspace);
    return json_ok(std::move(answer));
}

Response workspace_patch_answer(ApiContext& ctx, const std::string& id, const WorkspacePatch& patch) {
    const auto& name = patch.name;
    const auto& port = patch.port;
    auto& database = ctx.state().db;
    // Read, merge and write happen inside one `with` call, so no other database user can change
    // the record between the read and the write.
    auto outcome = database.with([&](db::Database& db) -> support::Expected<void, std::string> {
        auto read = db::read_workspace(db, id);
        if (!read) return support::unexpected(read.error().to_string());
        // A missing record counts as success here and nothing is written. The 404 comes from
        // `single_answer` below, which looks for the id again.
        if (!*read) return {};
        db::Workspace workspace = std::move(**read);
        if (name) workspace.name = *name;
        if (port) workspace.port = *port;
        auto written = db::write_workspace(db, workspace);
        if (!written) return support::unexpected(written.error().to_string());
        return {};
    });
    if (!outcome) return json_error(500, std::move(outcome).error());
    refresh_tray(ctx);
    // Called after the `with` call has ended, since building the views goes to the database
    // itself.
    return single_answer(ctx, id);
}

// Runs in three steps: collect the ids of the workspace's services, stop each of them, then remove
// the workspace. The services must be found first, while their records still name the workspace.
Response workspace_delete_answer(ApiContext& ctx, const std::string& id) {
    auto& database = ctx.state().db;
    std::vector<std::string> ids;
    auto list = database.with([](db::Database& db) { return db::list_services(db); });
    // If the services cannot be listed, none are stopped and the removal still goes on.
    if (list) {
        for (const auto& record : *list) {
            if (record.workspace_id == id) ids.push_back(record.id);
        }
    }
    // A service that cannot be stopped does not keep its workspace.
    for (const auto& service_id : ids) {
        // The try sits inside the loop, so a throw for one service does not keep the next ones
        // from being stopped. The host lookup is inside it too, so a missing host does not block
        // the removal.
        try {
            (void)services::stop_service(ctx.kit.state<services::ServiceHost>(), service_id);
        } catch (const std::exception&) {
        }
    }
    auto removed = database.with([&](db::Database& db) { return db::remove_workspace(db, id); });
    // A failed removal returns before the event, so no removal is announced that did not take
    // place. Services stopped above stay stopped.
    if (!removed) return json_error(500, removed.error().to_string());
    refresh_tray(ctx);
    publish(ctx, services::event::workspace_removed, id);
    Json answer = Json::object();
    answer["id"] = id;
    return json_ok(std::move(answer));
}

}  // namespace

boost::asio::awaitable<Response> get_workspaces(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return workspace_list_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_workspace(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // A refused body is answered with 400 here, before any path or database work.
    auto input = read_workspace_post(*body);
    if (!input) co_return json_error(400, std::move(input).error());
    BlockingWork work = [ctx, input = std::move(*input)] { return workspace_add_answer(*ctx, input); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_workspace(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return single_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> patch_workspace(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The patch is read while the closure is made, on the server's side, and has no error answer
    // of its own. Fields it leaves empty simply keep their stored values.
    BlockingWork work = [ctx, id = std::string(request.param("id")), patch = read_workspace_patch(*body)] {
        return workspace_patch_answer(*ctx, id, patch);
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_workspace(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The id is copied from the request, since stopping several services can keep this work on the
    // pool for a while.
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return workspace_delete_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

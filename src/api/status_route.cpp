/*
 * Collects the desktop's state into one JSON object for the status route. The handler checks the
 * local-control guard and runs the gathering on the blocking pool. Sources that can fail are
 * replaced by a default, null or an empty array, so one broken source does not hide the others.
 * The parts are read one after another, not as one snapshot, so they can differ slightly in time.
 */
#include "src/api/status_route.hpp"

#include "src/api/exposure_views.hpp"
#include "src/api/guard.hpp"
#include "src/api/history_routes.hpp"
#include "src/api/menu_routes.hpp"
#include "src/api/runtime_routes.hpp"
#include "src/api/settings_routes.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "src/services/service_state.hpp"
#include "src/services/workspace_views.hpp"
#include "src/util/util.hpp"

#include <unistd.h>

namespace tolvane::api {

namespace {

// Takes the list by value so that a caller's temporary can be moved through, element by element,
// without copying the JSON.
Json json_array(std::vector<Json> values) {
    Json array = Json::array();
    for (auto& value : values) array.push_back(std::move(value));
    return array;
}

}  // namespace

Json desktop_status(app_state::AppState& state) {
    // Each read under its own short hold of the database lock; a failure shows as the default.
    auto settings = state.db.with([](db::Database& database) { return db::read_settings(database); });
    // The results are kept as they come, errors included; each is tested where its part of the
    // answer is written.
    auto menu = state.db.with([](db::Database& database) { return db::list_menu_items(database); });
    auto history = state.db.with([](db::Database& database) { return db::list_history(database); });
    auto builtin = app_state::builtin_info(state);
    auto daemon = app_state::daemon_ready(state);
    const auto logs_dir = util::logs_dir();

    Json status = Json::object();
    status["pid"] = static_cast<std::int64_t>(::getpid());
    status["builtinUrl"] = builtin ? Json(builtin->url) : Json(nullptr);
    status["runtime"] = read_runtime_description();
    status["daemon"] = daemon ? runtime_file::daemon_summary(*daemon) : Json(nullptr);
    // A failed read shows default-constructed settings, so a client cannot tell them from stored
    // defaults.
    status["settings"] = settings_json(settings ? *settings : db::DesktopSettings{});
    status["workspaces"] = json_array(services::workspace_views(state.processes, state.db, logs_dir));
    status["services"] = json_array(services::service_views(state.processes, state.db, logs_dir));
    status["exposures"] = json_array(exposure_views(state));
    status["menu"] = menu ? menu_items_json(*menu) : Json::array();
    Json entries = Json::array();
    // A failed read leaves `entries` an empty array, so "history" is present in either case.
    if (history) {
        for (const auto& entry : *history) entries.push_back(history_entry_json(entry));
    }
    status["history"] = std::move(entries);
    Json logs = Json::array();
    for (auto& line : app_state::host_log_snapshot(state)) logs.push_back(std::move(line));
    status["logs"] = std::move(logs);
    return status;
}

boost::asio::awaitable<Response> get_status(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // Database reads, a file read and git runs: on the blocking pool, not the server's threads.
    BlockingWork work = [ctx] { return json_ok(desktop_status(ctx->state())); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

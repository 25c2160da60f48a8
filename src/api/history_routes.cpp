/*
 * Answers the visit-history requests by reading or clearing the database and, for a reopen,
 * starting a separate thread. Each handler passes the local-control guard before it hands its
 * database work to run_blocking and awaits the answer. A reopen looks the entry up by key and
 * answers once the thread has started, so success means that the opening began, not that it
 * worked. Clearing and reopening also refresh the tray; listing does not.
 */
#include "src/api/history_routes.hpp"

#include "src/api/guard.hpp"
#include "support/http/extract.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>

namespace tolvane::api {

namespace {

// The body of the thread that reopens an entry; nothing of it reaches the caller.
void open_entry(std::shared_ptr<ApiContext> ctx, db::HistoryRecord entry) noexcept {
    // An exception leaving a thread's function ends the process, so both steps catch everything.
    // The tray has its own try block so that it is refreshed even when the opening threw.
    try {
        history::open_history_entry(ctx->hooks.history, entry);
    } catch (...) {
        // open_history_entry reports its failures to the host log; anything else ends here.
    }
    try {
        refresh_tray(*ctx);
    } catch (...) {
    }
}

Response list_history_answer(ApiContext& ctx) {
    auto list = ctx.state().db.with([](db::Database& database) { return db::list_history(database); });
    if (!list) return json_error(500, list.error().to_string());
    Json items = Json::array();
    for (const auto& entry : *list) items.push_back(history_entry_json(entry));
    Json answer = Json::object();
    answer["items"] = std::move(items);
    return json_ok(std::move(answer));
}

Response clear_history_answer(ApiContext& ctx) {
    auto cleared = ctx.state().db.with([](db::Database& database) { return db::clear_history(database); });
    if (!cleared) return json_error(500, cleared.error().to_string());
    // Reached only after a successful clear; a database error returns above with the tray
    // untouched.
    refresh_tray(ctx);
    return json_ok();
}

Response open_history_answer(const std::shared_ptr<ApiContext>& ctx, const std::string& key) {
    auto list = ctx->state().db.with([](db::Database& database) { return db::list_history(database); });
    if (!list) return json_error(500, list.error().to_string());
    // Points into list, so list must stay alive and unchanged while it is used. The loop runs on
    // after a match, so the last of several equal keys would win.
    const db::HistoryRecord* found = nullptr;
    for (const auto& entry : *list) {
        if (entry.key == key) found = &entry;
    }
    if (!found) return json_error_static(404, "history entry not found");
    // Checked before the thread starts, because a failure inside the detached thread can no longer
    // change the answer.
    if (!ctx->hooks.history) return json_error_static(500, "failed to open history entry: history is not available");
    try {
        // The thread gets its own copies of the context pointer and the record, so it can run on
        // after list and this call are gone.
        std::thread(open_entry, ctx, *found).detach();
    } catch (const std::system_error& e) {
        return json_error(500, fmt::format("failed to start the history thread: {}", e.what()));
    }
    Json answer = Json::object();
    answer["key"] = key;
    return json_ok(std::move(answer));
}

}  // namespace

Json history_entry_json(const db::HistoryRecord& entry) {
    Json view = Json::object();
    view["endpoint"] = entry.endpoint;
    view["key"] = entry.key;
    view["label"] = entry.label;
    view["url"] = entry.url;
    view["visitedAt"] = entry.visited_at;
    view["workhash"] = entry.workhash;
    view["workspaceId"] = entry.workspace_id;
    view["worktree"] = entry.worktree;
    return view;
}

boost::asio::awaitable<Response> get_history(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return list_history_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_history(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return clear_history_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_history_open(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto key = read_history_key(*body);
    if (!key) co_return json_error(400, std::move(key).error());
    // The work owns the key and shares the context, so it does not lean on the parsed body while
    // it runs.
    BlockingWork work = [ctx, key = std::move(*key)] { return open_history_answer(ctx, key); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

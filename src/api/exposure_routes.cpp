/*
 * Serves the routes that list, store, read, change and delete exposure records. The handlers check
 * local control and then hand the synchronous work to run_blocking, so database calls stay off the
 * server threads. Both writing helpers read the stored record first, merge the body into a full
 * record and write that back. After a successful write or removal the routes are synced through
 * resync_routes before the answer is built.
 */
#include "src/api/exposure_routes.hpp"

#include "src/api/exposure_views.hpp"
#include "src/api/guard.hpp"
#include "src/services/lifecycle.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"


namespace tolvane::api {

namespace {

// Readiness is asked for when the answer is built, so after a write it shows the daemon's state
// following the route sync.
Response exposure_answer(ApiContext& ctx, const db::ExposureRecord& record) {
    Json answer = Json::object();
    answer["exposure"] = exposure_view(record, app_state::daemon_ready(ctx.state()));
    return json_ok(std::move(answer));
}

// Creates the exposure or updates the one with the same id. Input errors give 400 and database
// errors 500, and nothing is written unless both the id and the change were accepted.
Response post_answer(ApiContext& ctx, const Json& body) {
    auto id = read_exposure_id(body);
    if (!id) return json_error(400, std::move(id).error());

    auto& database = ctx.state().db;
    auto read = database.with([&](db::Database& db) { return db::read_exposure(db, *id); });
    if (!read) return json_error(500, read.error().to_string());
    const std::optional<db::ExposureRecord>& stored = *read;

    // The stored record has to be read before the body is judged, because the last argument is
    // true only when there is none. The base fallback below depends on this: it dereferences the
    // stored record, so a new exposure without a base must already have been refused here.
    auto change = read_exposure_change(body, false, !stored);
    if (!change) return json_error(400, std::move(change).error());

    // Read once, so all the times in the record agree. An exposure first posted at 1000 and again
    // at 5000 keeps created_at 1000 and gets 5000 for updated_at and last_seen_at.
    const db::Millis now = ctx.hooks.wall_clock();
    db::ExposureRecord record;
    record.id = *id;
    record.title = change->title ? *change->title
                                 : exposure_title(nullptr, stored ? stored->title : default_exposure_title);
    record.base = change->base ? std::move(*change->base) : stored->base;
    // Derived from the prefix and the id alone, so posting the same id again gives the same hash
    // whatever the title or base.
    record.workdir_hash = util::workdir_hash(std::string(exposure_hash_prefix) + *id);
    record.enabled = change->enabled ? *change->enabled : (stored ? stored->enabled : false);
    record.policy = change->policy ? std::move(*change->policy) : (stored ? stored->policy : Json::object());
    record.created_at = stored ? stored->created_at : now;
    record.updated_at = now;
    record.last_seen_at = now;
    auto written = database.with([&](db::Database& db) { return db::write_exposure(db, record); });
    if (!written) return json_error(500, written.error().to_string());

    resync_routes(ctx);
    return exposure_answer(ctx, record);
}

Response get_answer(ApiContext& ctx, const std::string& id) {
    auto read = ctx.state().db.with([&](db::Database& db) { return db::read_exposure(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    if (!*read) return json_error_static(404, "exposure not found");
    return exposure_answer(ctx, **read);
}

// Changes an existing exposure only; an unknown id gives 404 before the body is looked at. The
// stored record is the starting point, so the id, hash and creation time stay as they were. A body
// of {"enabled": false} changes that flag and the two times, and leaves title, base and policy
// alone.
Response exposure_patch_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto& database = ctx.state().db;
    auto read = database.with([&](db::Database& db) { return db::read_exposure(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    if (!*read) return json_error_static(404, "exposure not found");
    db::ExposureRecord record = std::move(**read);

    auto change = read_exposure_change(body, true, false);
    if (!change) return json_error(400, std::move(change).error());
    if (change->base) record.base = std::move(*change->base);
    if (change->enabled) record.enabled = *change->enabled;
    if (change->policy) record.policy = std::move(*change->policy);
    // A title that is not a usable text keeps the stored one, shortened.
    if (member(body, "title")) record.title = change->title ? *change->title : exposure_title(nullptr, record.title);
    const db::Millis now = ctx.hooks.wall_clock();
    record.updated_at = now;
    record.last_seen_at = now;
    auto written = database.with([&](db::Database& db) { return db::write_exposure(db, record); });
    if (!written) return json_error(500, written.error().to_string());

    resync_routes(ctx);
    return exposure_answer(ctx, record);
}

// There is no lookup first, so unlike reading and patching this has no 404 of its own. Only a
// failed removal stops it; otherwise the routes are synced and the requested id is echoed back.
Response exposure_delete_answer(ApiContext& ctx, const std::string& id) {
    auto removed = ctx.state().db.with([&](db::Database& db) { return db::remove_exposure(db, id); });
    if (!removed) return json_error(500, removed.error().to_string());
    resync_routes(ctx);
    Json answer = Json::object();
    answer["id"] = id;
    return json_ok(std::move(answer));
}

}  // namespace

// Best effort: with no service host registered, or no sync callback set on it, nothing happens,
// and a standard exception is swallowed. The helpers above call it after their database change has
// succeeded, so a failed sync must not turn a stored change into an error answer.
void resync_routes(ApiContext& ctx) {
    try {
        auto host = ctx.kit.try_state<services::ServiceHost>();
        if (host && host->sync_routes) host->sync_routes();
    } catch (const std::exception&) {
    }
}

boost::asio::awaitable<Response> get_exposures(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] {
        Json list = Json::array();
        for (auto& view : exposure_views(ctx->state())) list.push_back(std::move(view));
        Json answer = Json::object();
        answer["exposures"] = std::move(list);
        return json_ok(std::move(answer));
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_exposure(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, input = std::move(*body)] { return post_answer(*ctx, input); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_exposure(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return get_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> patch_exposure(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The id and body are owned by the work, since it runs on a pool thread and must not reach
    // back into the request.
    BlockingWork work = [ctx, id = std::string(request.param("id")), input = std::move(*body)] {
        return exposure_patch_answer(*ctx, id, input);
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_exposure(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return exposure_delete_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

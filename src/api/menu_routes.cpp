/*
 * Answers the tray menu's HTTP routes from entries kept in the database. The route handlers at the
 * end check for local control, turn the request into plain values and pass a job to
 * `run_blocking`; the answer functions above them do the database work inside that job and build
 * the response. Each job captures the context handle and its own input by value, so it does not
 * lean on the request. A change refreshes the tray only after its database work has succeeded.
 */
#include "src/api/menu_routes.hpp"

#include "src/api/guard.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"

#include <limits>
#include <optional>

namespace tolvane::api {

namespace {

// A hook set in the context takes the place of the system opener; `util::open_with_system` is
// reached only without one. The error text of either goes back to the caller unchanged.
support::Expected<void, std::string> open_target(const ApiContext& ctx, std::string_view target) {
    if (ctx.hooks.open_with_system) return ctx.hooks.open_with_system(target);
    return util::open_with_system(target);
}

// The whole menu in menu order; a failed read counts as an empty menu.
std::vector<db::MenuRecord> read_menu(ApiContext& ctx) {
    auto list = ctx.state().db.with([](db::Database& database) { return db::list_menu_items(database); });
    if (!list) return {};
    return std::move(*list);
}

// Searches the whole menu for an exact id. Since a failed read counts as an empty menu, none means
// either an unknown id or a read that failed.
std::optional<db::MenuRecord> find_item(ApiContext& ctx, std::string_view id) {
    for (auto& item : read_menu(ctx)) {
        // Moving out is fine here: the list is a temporary that lives just as long as the loop.
        if (item.id == id) return std::move(item);
    }
    return std::nullopt;
}

Response menu_answer(ApiContext& ctx) {
    Json answer = Json::object();
    answer["items"] = menu_items_json(read_menu(ctx));
    return json_ok(std::move(answer));
}

// Creates an entry or rewrites the stored one with the same id. Label and url come from the post
// in both cases; position, enabled state and creation time fall back to the stored entry. A posted
// id that is not found is kept for the new entry.
Response upsert_item(ApiContext& ctx, const MenuEntryInput& entry) {
    std::optional<db::MenuRecord> existing;
    if (entry.id) existing = find_item(ctx, *entry.id);

    std::int64_t position = 0;
    if (entry.position) {
        position = *entry.position;
    } else if (existing) {
        position = existing->position;
    } else {
        // A new entry without a position goes to the end: stored positions 0, 1 and 5 give 6, and
        // an empty menu gives 0.
        std::optional<std::int64_t> largest;
        for (const auto& item : read_menu(ctx)) {
            if (!largest || item.position > *largest) largest = item.position;
        }
        // Adding 1 to the largest 64-bit value would be signed overflow, which is undefined, so
        // the new entry then shares that position.
        if (largest) position = *largest == std::numeric_limits<std::int64_t>::max() ? *largest : *largest + 1;
    }

    db::MenuRecord item;
    // A generated id has its first character replaced by "menu"; a posted id is used as it stands.
    item.id = entry.id ? *entry.id : "menu" + util::new_uuid('m').substr(1);
    item.label = entry.label;
    item.url = entry.url;
    item.position = position;
    // The posted value wins, then the stored one; a new entry starts enabled.
    item.enabled = entry.enabled.value_or(existing ? existing->enabled : true);
    item.created_at = existing ? existing->created_at : ctx.hooks.wall_clock();

    auto written = ctx.state().db.with([&](db::Database& database) { return db::write_menu_item(database, item); });
    if (!written) return json_error(500, written.error().to_string());
    refresh_tray(ctx);
    Json answer = Json::object();
    answer["item"] = menu_item_json(item);
    return json_ok(std::move(answer));
}

// Gives each listed entry its index in `ids` as position. Entries not listed keep their old
// position, so a full reordering needs every id. For an id listed twice the later index stays, as
// it is written last.
Response reorder_items(ApiContext& ctx, const std::vector<std::string>& ids) {
    // One hold of the lock for the whole renumbering: no other database work interleaves with it.
    auto failure = ctx.state().db.with([&](db::Database& database) -> std::optional<std::string> {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            auto item = db::read_menu_item(database, ids[i]);
            if (!item) return item.error().to_string();
            // The outer result tells of a failed read and ends the loop; an empty inner one is an
            // unknown id and is skipped. Its index stays unused: with "a", "x", "b" and no entry
            // "x", "a" gets 0 and "b" gets 2.
            if (!*item) continue;
            (*item)->position = static_cast<std::int64_t>(i);
            auto written = db::write_menu_item(database, **item);
            if (!written) return written.error().to_string();
        }
        return std::nullopt;
    });
    if (failure) return json_error(500, std::move(*failure));
    refresh_tray(ctx);
    // The list is read again, so the answer shows the menu as stored and not as the request
    // described it.
    return menu_answer(ctx);
}

Response get_item_answer(ApiContext& ctx, const std::string& id) {
    auto item = find_item(ctx, id);
    if (!item) return json_error_static(404, "menu item not found");
    Json answer = Json::object();
    answer["item"] = menu_item_json(*item);
    return json_ok(std::move(answer));
}

// The answer repeats the requested id without looking the entry up first; only an error from the
// delete call itself gives a 500.
Response delete_item_answer(ApiContext& ctx, const std::string& id) {
    auto removed = ctx.state().db.with([&](db::Database& database) { return db::delete_menu_item(database, id); });
    if (!removed) return json_error(500, removed.error().to_string());
    refresh_tray(ctx);
    Json answer = Json::object();
    answer["id"] = id;
    return json_ok(std::move(answer));
}

// The request supplies just the id; what gets opened is the url stored with the entry. An id that
// is not found gives 404, a failed opening 400 with the opener's text.
Response click_item_answer(ApiContext& ctx, const std::string& id) {
    auto item = find_item(ctx, id);
    if (!item) return json_error_static(404, "menu item not found");
    auto opened = open_target(ctx, item->url);
    if (!opened) return json_error(400, std::move(opened).error());
    Json answer = Json::object();
    answer["opened"] = item->url;
    return json_ok(std::move(answer));
}

}  // namespace

// The one place where record fields get their JSON names; the list, single entry and update
// answers all go through it.
Json menu_item_json(const db::MenuRecord& item) {
    Json view = Json::object();
    view["createdAt"] = item.created_at;
    view["enabled"] = item.enabled;
    view["id"] = item.id;
    view["label"] = item.label;
    view["position"] = item.position;
    view["url"] = item.url;
    return view;
}

// Keeps the order of `items`. Starting from an array makes an empty menu `[]` and not `null`.
Json menu_items_json(const std::vector<db::MenuRecord>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(menu_item_json(item));
    return list;
}

boost::asio::awaitable<Response> get_menu(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return menu_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

// The order of the checks decides the answer: an unreadable body first, then the local control
// refusal, then the 400 for a faulty member. The database is not touched until all three have
// passed.
boost::asio::awaitable<Response> post_menu(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto entry = read_menu_entry(*body);
    if (!entry) co_return json_error(400, std::move(entry).error());
    BlockingWork work = [ctx, entry = std::move(*entry)] { return upsert_item(*ctx, entry); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_menu_reorder(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto ids = read_menu_order(*body);
    if (!ids) co_return json_error(400, std::move(ids).error());
    // The ids move into the job, which outlives this statement; `reorder_items` then sees them by
    // reference inside it.
    BlockingWork work = [ctx, ids = std::move(*ids)] { return reorder_items(*ctx, ids); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_menu_item(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return get_item_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_menu_item(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return delete_item_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_menu_click(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The opening happens in the same job as the lookup, so neither runs in the coroutine itself.
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return click_item_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

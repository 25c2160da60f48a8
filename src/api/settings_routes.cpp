/*
 * Reads and changes the desktop's settings, switches launch at login, and opens a target with the
 * system. Handlers pass the local-control guard and then run their blocking part on the pool.
 * Launch at login lives in two places, the system facility and the settings table; the system is
 * switched first and the table is written only after that succeeds, so the stored value does not
 * run ahead of the real one. Both the settings change and the autostart switch use the same two
 * helpers in that order.
 */
#include "src/api/settings_routes.hpp"

#include "src/api/guard.hpp"
#include "src/autostart/autostart.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"

#include <fmt/format.h>


namespace tolvane::api {

namespace {

// Writes the single autostart setting as the text "true" or "false", leaving the other settings
// untouched. Call it only after `apply_launch_at_login` has succeeded.
void store_autostart(ApiContext& ctx, bool enabled) {
    // The switch already happened; a failed note of it is not the caller's failure.
    ctx.state().db.with([&](db::Database& database) {
        (void)db::write_setting(database, db::setting::autostart, enabled ? "true" : "false");
    });
}

Response settings_answer(ApiContext& ctx) {
    auto settings = ctx.state().db.with([](db::Database& database) { return db::read_settings(database); });
    if (!settings) return json_error(500, settings.error().to_string());
    Json answer = Json::object();
    answer["settings"] = settings_json(*settings);
    return json_ok(std::move(answer));
}

// Merges the given fields over the stored settings, so absent fields keep their values. The
// settings are read before the patch is checked: a database failure gives 500 even if the body is
// unusable too.
Response patch_settings_answer(ApiContext& ctx, const Json& body) {
    auto& state = ctx.state();
    auto read = state.db.with([](db::Database& database) { return db::read_settings(database); });
    if (!read) return json_error(500, read.error().to_string());
    auto patch = read_settings_patch(body);
    if (!patch) return json_error(400, std::move(patch).error());

    db::DesktopSettings settings = *read;
    if (patch->auto_restart) settings.auto_restart = *patch->auto_restart;
    if (patch->base_port) settings.base_port = *patch->base_port;
    if (patch->open_browser) settings.open_browser = *patch->open_browser;
    // At this point `settings` still holds the old autostart value, since the switch has not been
    // tried. The other fields are stored even if the switch below is then refused.
    auto written = state.db.with([&](db::Database& database) { return db::write_settings(database, settings); });
    if (!written) return json_error(500, written.error().to_string());

    // This tests whether the field was sent, not its value, so `autostart: false` enters the
    // branch and switches launch at login off.
    if (auto autostart = patch->autostart) {
        if (auto refusal = apply_launch_at_login(ctx, *autostart)) return std::move(*refusal);
        // Updates the local copy as well, because the answer is built from it and not from a
        // second read.
        settings.autostart = *autostart;
        store_autostart(ctx, *autostart);
    }
    // Comes last so the tray is refreshed after both writes; a refused autostart switch returns
    // before reaching it.
    refresh_tray(ctx);
    Json answer = Json::object();
    answer["restartRequired"] = false;
    answer["settings"] = settings_json(settings);
    return json_ok(std::move(answer));
}

// Reports two values that can differ: "configured" is what the settings store, "enabled" is what
// the system facility says now. Neither failure becomes an error answer.
Response autostart_answer(ApiContext& ctx) {
    bool enabled = false;
    if (auto launcher = ctx.kit.try_state<autostart::LaunchAtLogin>()) {
        auto query = launcher->is_enabled();
        // A missing facility and a failed query both read as not enabled.
        enabled = query && *query;
    }
    auto settings = ctx.state().db.with([](db::Database& database) { return db::read_settings(database); });
    Json answer = Json::object();
    // When the settings cannot be read, "configured" falls back to true.
    answer["configured"] = settings ? settings->autostart : true;
    answer["enabled"] = enabled;
    return json_ok(std::move(answer));
}

// A refused switch returns at once, leaving the stored setting and the tray as they were.
Response switch_autostart_answer(ApiContext& ctx, bool enabled) {
    if (auto refusal = apply_launch_at_login(ctx, enabled)) return std::move(*refusal);
    store_autostart(ctx, enabled);
    refresh_tray(ctx);
    Json answer = Json::object();
    answer["enabled"] = enabled;
    return json_ok(std::move(answer));
}

Response open_answer(ApiContext& ctx, const std::string& target) {
    // A hook, when set, replaces the system call entirely, and its failure is answered the same
    // way, as 400 with its text.
    auto opened = ctx.hooks.open_with_system ? ctx.hooks.open_with_system(target) : util::open_with_system(target);
    if (!opened) return json_error(400, std::move(opened).error());
    Json answer = Json::object();
    answer["opened"] = target;
    return json_ok(std::move(answer));
}

}  // namespace

Json settings_json(const db::DesktopSettings& settings) {
    Json view = Json::object();
    view["autoRestart"] = settings.auto_restart;
    view["autostart"] = settings.autostart;
    view["basePort"] = settings.base_port;
    // This one is a constant and not a stored setting, so a settings change cannot alter it.
    view["defaultCommand"] = std::string(db::default_service_command);
    view["openBrowser"] = settings.open_browser;
    return view;
}

// The result is inverted compared with the other helpers: a value means failure and is the answer
// to send, so callers return it as it is.
std::optional<Response> apply_launch_at_login(ApiContext& ctx, bool enabled) {
    auto launcher = ctx.kit.try_state<autostart::LaunchAtLogin>();
    // The lookup used here gives an empty result instead of throwing, which lets a missing
    // facility get its own message.
    if (!launcher) return json_error_static(500, "failed to set launch at login: launch at login is not available");
    auto switched = enabled ? launcher->enable() : launcher->disable();
    if (!switched) return json_error(500, fmt::format("failed to set launch at login: {}", switched.error()));
    return std::nullopt;
}

boost::asio::awaitable<Response> get_settings(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return settings_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> patch_settings(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The body is interpreted inside the work, after the settings have been read, and not here.
    BlockingWork work = [ctx, input = std::move(*body)] { return patch_settings_answer(*ctx, input); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> get_autostart(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] { return autostart_answer(*ctx); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_autostart(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    // The switch is parsed into a plain bool before the pool run, so the work needs nothing more
    // from the body.
    auto enabled = read_autostart_switch(*body);
    if (!enabled) co_return json_error(400, std::move(enabled).error());
    BlockingWork work = [ctx, on = *enabled] { return switch_autostart_answer(*ctx, on); };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> post_open(Request& request) {
    auto body = co_await support::http::json_body(request);
    if (!body) co_return std::move(body).error();
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    auto target = read_open_target(*body);
    if (!target) co_return json_error(400, std::move(target).error());
    // Opening runs on the pool because handing a target to the system may block.
    BlockingWork work = [ctx, target = std::move(*target)] { return open_answer(*ctx, target); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

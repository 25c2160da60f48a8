#include "src/api/exposure_routes.hpp"

#include "src/api/exposure_views.hpp"
#include "src/api/guard.hpp"
#include "src/services/lifecycle.hpp"
#include "src/util/util.hpp"
#include "support/http/extract.hpp"
#include "support/json/json.hpp"
#include "support/text/text.hpp"
#include "support/url/url.hpp"

#include <arpa/inet.h>

#include <array>

namespace tolvane::api {

namespace {

constexpr std::string_view invalid_base = "invalid exposure base URL";
constexpr std::string_view scheme_refusal = "exposure base must use http or https";
constexpr std::string_view loopback_refusal = "exposure base must be a loopback URL (127.0.0.1 or localhost)";
constexpr std::string_view query_refusal = "exposure base must not contain a query or fragment";
constexpr std::string_view policy_refusal = "policy must be a JSON object no larger than 64 KiB";
constexpr std::string_view enabled_refusal = "enabled must be a boolean";

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool parsed_host_is_loopback(const support::url::Url& url) {
    if (auto v4 = url.ipv4()) return (*v4 >> 24) == 127;
    if (auto v6 = url.ipv6()) return *v6 == support::url::Ipv6Pieces{0, 0, 0, 0, 0, 0, 0, 1};
    if (auto domain = url.domain()) return ascii_iequals(*domain, "localhost");
    return false;
}

// The host as the daemon takes it from a base when it connects: after "://", up to the first "/", then
// up to the first ":" (a bracketed IPv6 literal up to its "]"). Only literal spellings count.
bool connect_host_is_loopback(std::string_view base) {
    auto scheme_end = base.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::string_view authority = base.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find('/'));
    std::string_view host;
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::array<unsigned char, 16> bytes{};
        if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) return false;
        std::array<unsigned char, 16> loopback{};
        loopback[15] = 1;
        return bytes == loopback;
    }
    host = authority.substr(0, authority.find(':'));
    if (ascii_iequals(host, "localhost")) return true;
    std::array<unsigned char, 4> v4{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), v4.data()) == 1 && v4[0] == 127;
}

Response exposure_answer(ApiContext& ctx, const db::ExposureRecord& record) {
    Json answer = Json::object();
    answer["exposure"] = exposure_view(record, app_state::daemon_ready(ctx.state()));
    return json_ok(std::move(answer));
}

bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > max_exposure_id_bytes) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Response post_answer(ApiContext& ctx, const Json& body) {
    const std::string* id_text = text_member(body, "id");
    const std::string id = id_text ? trimmed(*id_text) : std::string();
    if (id.empty()) return json_error_static(400, "missing exposure id");
    if (!valid_id(id)) {
        return json_error_static(400, "exposure id must contain only letters, digits, '.', '_' or '-' (max 128)");
    }

    auto& database = ctx.state().db;
    auto read = database.with([&](db::Database& db) { return db::read_exposure(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    const std::optional<db::ExposureRecord>& stored = *read;

    std::string base;
    if (const std::string* text = text_member(body, "base")) {
        auto checked = validate_exposure_base(*text);
        if (!checked) return json_error(400, std::move(checked).error());
        base = std::move(*checked);
    } else if (stored) {
        base = stored->base;
    } else {
        return json_error_static(400, "missing exposure base");
    }

    const Json* enabled = member(body, "enabled");
    if (enabled && !enabled->is_boolean()) return json_error_static(400, enabled_refusal);
    const Json* policy = member(body, "policy");
    if (policy && !valid_exposure_policy(*policy)) return json_error_static(400, policy_refusal);

    const db::Millis now = ctx.hooks.wall_clock();
    db::ExposureRecord record;
    record.id = id;
    record.title = exposure_title(member(body, "title"), stored ? stored->title : default_exposure_title);
    record.base = std::move(base);
    record.workdir_hash = util::workdir_hash(std::string(exposure_hash_prefix) + id);
    record.enabled = enabled ? enabled->get<bool>() : (stored ? stored->enabled : false);
    record.policy = policy ? *policy : (stored ? stored->policy : Json::object());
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

Response patch_answer(ApiContext& ctx, const std::string& id, const Json& body) {
    auto& database = ctx.state().db;
    auto read = database.with([&](db::Database& db) { return db::read_exposure(db, id); });
    if (!read) return json_error(500, read.error().to_string());
    if (!*read) return json_error_static(404, "exposure not found");
    db::ExposureRecord record = std::move(**read);

    if (const Json* base = member(body, "base")) {
        if (!base->is_string()) return json_error_static(400, "base must be a string");
        auto checked = validate_exposure_base(base->get_ref<const std::string&>());
        if (!checked) return json_error(400, std::move(checked).error());
        record.base = std::move(*checked);
    }
    if (const Json* enabled = member(body, "enabled")) {
        if (!enabled->is_boolean()) return json_error_static(400, enabled_refusal);
        record.enabled = enabled->get<bool>();
    }
    if (const Json* policy = member(body, "policy")) {
        if (!valid_exposure_policy(*policy)) return json_error_static(400, policy_refusal);
        record.policy = *policy;
    }
    if (const Json* title = member(body, "title")) record.title = exposure_title(title, record.title);
    const db::Millis now = ctx.hooks.wall_clock();
    record.updated_at = now;
    record.last_seen_at = now;
    auto written = database.with([&](db::Database& db) { return db::write_exposure(db, record); });
    if (!written) return json_error(500, written.error().to_string());

    resync_routes(ctx);
    return exposure_answer(ctx, record);
}

Response delete_answer(ApiContext& ctx, const std::string& id) {
    auto removed = ctx.state().db.with([&](db::Database& db) { return db::remove_exposure(db, id); });
    if (!removed) return json_error(500, removed.error().to_string());
    resync_routes(ctx);
    Json answer = Json::object();
    answer["id"] = id;
    return json_ok(std::move(answer));
}

}  // namespace

support::Expected<std::string, std::string> validate_exposure_base(std::string_view text) {
    std::string_view base = support::text::trim(text);
    while (base.ends_with('/')) base.remove_suffix(1);
    auto url = support::url::Url::parse(base);
    if (!url) return support::unexpected(std::string(invalid_base));
    if (url->scheme() != "http" && url->scheme() != "https") return support::unexpected(std::string(scheme_refusal));
    if (!parsed_host_is_loopback(*url) || !connect_host_is_loopback(base)) {
        return support::unexpected(std::string(loopback_refusal));
    }
    if (url->query() || url->fragment()) return support::unexpected(std::string(query_refusal));
    return std::string(base);
}

bool valid_exposure_policy(const Json& value) {
    if (!value.is_object()) return false;
    try {
        return support::json::to_compact_string(value).size() <= max_exposure_policy_bytes;
    } catch (const std::exception&) {
        return false;
    }
}

std::string exposure_title(const Json* value, std::string_view fallback) {
    std::string title;
    if (value && value->is_string()) title = trimmed(value->get_ref<const std::string&>());
    if (title.empty()) title = std::string(fallback);
    return util::shorten(title, max_exposure_title_chars);
}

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
    BlockingWork work = [ctx, id = std::string(request.param("id")), input = std::move(*body)] {
        return patch_answer(*ctx, id, input);
    };
    co_return co_await run_blocking(*ctx, work);
}

boost::asio::awaitable<Response> delete_exposure(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx, id = std::string(request.param("id"))] { return delete_answer(*ctx, id); };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace tolvane::api

/*
 * Turns stored exposure records into the JSON shown to local tools, joined with what the running
 * daemon reports. The listing reads the records first and the daemon once, then builds its views
 * from that single reading, so the entries of one answer agree on endpoint and gateway. Without a
 * daemon the endpoint, gatewayUrl and externalUrl members stay present as empty strings.
 */
#include "src/api/exposure_views.hpp"

#include "src/db/db.hpp"

#include <fmt/format.h>

namespace tolvane::api {

Json exposure_view(const db::ExposureRecord& record, const std::optional<app_state::DaemonReady>& daemon) {
    std::string endpoint = daemon ? daemon->endpoint_id : std::string();
    std::string gateway_url = daemon ? fmt::format("http://127.0.0.1:{}", daemon->gateway_port) : std::string();
    std::string external_url;
    if (!endpoint.empty()) {
        std::string_view base = gateway_url;
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        std::string lowered = endpoint;
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        external_url = fmt::format("{}/{}/{}", base, lowered, record.workdir_hash);
    }
    Json view = Json::object();
    view["base"] = record.base;
    view["createdAt"] = record.created_at;
    view["enabled"] = record.enabled;
    view["endpoint"] = std::move(endpoint);
    view["externalUrl"] = std::move(external_url);
    view["gatewayUrl"] = std::move(gateway_url);
    view["id"] = record.id;
    view["lastSeenAt"] = record.last_seen_at;
    view["policy"] = record.policy;
    view["title"] = record.title;
    view["updatedAt"] = record.updated_at;
    view["workdirHash"] = record.workdir_hash;
    return view;
}

std::vector<Json> exposure_views(app_state::AppState& state) {
    auto list = state.db.with([](db::Database& database) { return db::list_exposures(database); });
    std::vector<Json> views;
    if (!list) return views;
    auto daemon = app_state::daemon_ready(state);
    views.reserve(list->size());
    for (const auto& record : *list) views.push_back(exposure_view(record, daemon));
    return views;
}

}  // namespace tolvane::api

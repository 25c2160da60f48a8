/*
 * Turns a JSON body into a list of cleaned external routes, and such routes back into JSON. Each
 * array element is first decoded, from an object or a positional array, and then normalized; an
 * element that fails either step is dropped while the rest are kept. Field lookup reports absent,
 * null and wrongly typed values separately, so that required and optional fields can judge them
 * differently. No state is kept between calls.
 */
#include "core/control/external_route.hpp"

#include "support/text/text.hpp"

#include <array>
#include <string_view>

namespace tolvane::control {

namespace {

using support::json::Value;

// Absent and Null are both fine for an optional field, while a required one accepts Text alone;
// Bad fails either kind.
enum class Read { Absent, Null, Text, Bad };

// Finds a field that may be given under several keys; a field given under two of them is refused.
Read find_field(const Value& object, std::initializer_list<std::string_view> keys, std::string& out) {
    const Value* found = nullptr;
    for (std::string_view key : keys) {
        auto it = object.find(key);
        if (it == object.end()) continue;
        // Presence alone counts, so {"service_id": null, "serviceId": "a"} is refused even though
        // one of the two is null.
        if (found) return Read::Bad;
        found = &*it;
    }
    if (!found) return Read::Absent;
    if (found->is_null()) return Read::Null;
    if (!found->is_string()) return Read::Bad;
    out = found->get_ref<const std::string&>();
    return Read::Text;
}

bool read_required(Read r) {
    return r == Read::Text;
}

// Optional fields: a string or null/absent.
bool read_optional(Read r, std::string& text, std::optional<std::string>& out) {
    if (r == Read::Bad) return false;
    // Absent and Null leave the target untouched, which is nullopt for a fresh route. The move
    // leaves text unspecified, so the caller clears it before using it again.
    if (r == Read::Text) out = std::move(text);
    return true;
}

bool element_optional(const Value& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
}

}  // namespace

// Accepts named keys or the positional form [workdir, base, service_id, worktree]. Only types are
// checked here; unknown object keys are ignored, and trimming and content checks are left to
// normalize_route.
std::optional<ExternalRoute> read_external_route(const Value& value) {
    ExternalRoute route;
    if (value.is_object()) {
        if (!read_required(find_field(value, {"workdir", "hash", "workdirHash"}, route.workdir)))
            return std::nullopt;
        if (!read_required(find_field(value, {"base"}, route.base))) return std::nullopt;
        std::string text;
        if (!read_optional(find_field(value, {"service_id", "serviceId"}, text), text, route.service_id)) {
            return std::nullopt;
        }
        text.clear();
        if (!read_optional(find_field(value, {"worktree"}, text), text, route.worktree)) return std::nullopt;
        return route;
    }
    if (value.is_array()) {
        // The last two positions may be left out or null. The size check also keeps the indexing
        // below within bounds.
        if (value.size() < 2 || value.size() > 4) return std::nullopt;
        if (!value[0].is_string() || !value[1].is_string()) return std::nullopt;
        route.workdir = value[0].get_ref<const std::string&>();
        route.base = value[1].get_ref<const std::string&>();
        if (value.size() > 2 && !element_optional(value[2], route.service_id)) return std::nullopt;
        if (value.size() > 3 && !element_optional(value[3], route.worktree)) return std::nullopt;
        return route;
    }
    return std::nullopt;
}

std::optional<ExternalRoute> normalize_route(ExternalRoute route) {
    std::string workdir(support::text::trim(route.workdir));
    // The minimum applies to the trimmed text in bytes, so surrounding blanks cannot make up the
    // length.
    if (workdir.size() < kMinWorkdirBytes) return std::nullopt;
    support::text::make_ascii_lower(workdir);
    std::string_view base = support::text::trim(route.base);
    // The scheme is checked before the slashes go, so "http://" alone passes (stored as "http:"; the
    // gateway answers such a route as an invalid local route).
    if (!base.starts_with("http://") && !base.starts_with("https://")) return std::nullopt;
    // Blanks and slashes come off together until neither is left, so that the stored base reads
    // back unchanged (" https://h /" would otherwise keep a blank before the removed slash).
    while (base.ends_with('/') || base != support::text::trim(base)) {
        base = support::text::trim(base);
        while (base.ends_with('/')) base.remove_suffix(1);
    }
    route.workdir = std::move(workdir);
    // The view still points into route.base, so a separate string is built before the assignment
    // replaces that storage.
    route.base = std::string(base);
    return route;
}

std::vector<ExternalRoute> routes_from_body(const Value& body) {
    // The body may be the array itself or an object holding it under "routes". Anything else, such
    // as {"routes": null}, gives an empty list, which a caller cannot tell from an empty array.
    const Value* candidate = &body;
    if (body.is_object()) {
        auto it = body.find("routes");
        if (it != body.end()) candidate = &*it;
    }
    std::vector<ExternalRoute> routes;
    if (!candidate->is_array()) return routes;
    routes.reserve(candidate->size());
    for (const Value& element : *candidate) {
        auto read = read_external_route(element);
        if (!read) continue;
        auto stored = normalize_route(std::move(*read));
        if (stored) routes.push_back(std::move(*stored));
    }
    return routes;
}

Value route_to_json(const ExternalRoute& route) {
    Value out = Value::object();
    out["base"] = route.base;
    // An unset optional is written as null rather than left out, and read_external_route takes
    // that null back as unset.
    out["service_id"] = route.service_id ? Value(*route.service_id) : Value(nullptr);
    out["workdir"] = route.workdir;
    out["worktree"] = route.worktree ? Value(*route.worktree) : Value(nullptr);
    return out;
}

Value routes_to_json(std::span<const ExternalRoute> routes) {
    Value out = Value::array();
    for (const ExternalRoute& route : routes) out.push_back(route_to_json(route));
    return out;
}

}  // namespace tolvane::control

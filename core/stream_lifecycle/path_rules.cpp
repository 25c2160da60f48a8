/*
 * Decides whether a peer's request path may go on to a local service, and to which one. The path
 * is first checked and split as plain text by `check_remote_path`, and only a path that passes
 * reaches `look_up`, which finds the route for its workdir segment. The three entry points below
 * share these two steps and differ in where the route list comes from and in what happens when its
 * lock is taken. Between the steps the workdir segment is still a view into the caller's path, so
 * that text must stay alive until the lookup is done.
 */
#include "core/stream_lifecycle/path_rules.hpp"

#include "core/control/control.hpp"
#include "core/shared/framing.hpp"
#include "support/text/text.hpp"

namespace tolvane::stream_lifecycle {
namespace {

constexpr std::size_t kMinEndpointPrefix = 8;
constexpr std::size_t kMinWorkdirPrefix = 4;

support::Unexpected<RouteRefusal> refuse(std::uint16_t status, std::string message) {
    return support::unexpected(RouteRefusal{status, std::move(message)});
}

// ASCII case is ignored without lowered copies: this runs on every peer request.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (support::text::ascii_lower(a[i]) != support::text::ascii_lower(b[i])) return false;
    }
    return true;
}

// Whether the path holds "..", "\\" or an encoded dot or slash ("%2e", "%2f", any case), in one pass.
bool has_bad_sequence(std::string_view path) {
    // The bounds tests let a lone "." or a cut-off "%2" at the end pass. Two dots are refused
    // wherever they stand, so a name such as "a..b" is refused as well.
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\') return true;
        if (c == '.' && i + 1 < path.size() && path[i + 1] == '.') return true;
        if (c == '%' && i + 2 < path.size() && path[i + 1] == '2') {
            const char x = support::text::ascii_lower(path[i + 2]);
            if (x == 'e' || x == 'f') return true;
        }
    }
    return false;
}

// Matches the root itself or something below it: with the root "built-in", "built-in/x" matches
// and "built-ins" does not. The root must have the same form as the path, with or without the
// leading "/".
bool is_built_in(std::string_view path, std::string_view root) {
    return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

support::Expected<RouteTarget, RouteRefusal> look_up(std::span<const control::ExternalRoute> routes, PathMatch match) {
    const auto* route = tolvane::shared::find_route(routes, match.workdir_segment);
    if (route == nullptr) return refuse(404, "workdir not found: " + std::string(match.workdir_segment));
    // `workdir_segment` views the request path and not `remote_path`, so moving the latter leaves
    // it intact. The target owns its strings and stays valid when the route list changes.
    return RouteTarget{route->base, std::move(match.remote_path), std::string(match.workdir_segment)};
}

}  // namespace

// With an own id that starts with "abcdef12", the path "/abcdef12/9f3c/api/x" gives the workdir
// segment "9f3c" and the service path "/api/x". Without a third segment the service path is "/".
support::Expected<PathMatch, RouteRefusal> check_remote_path(std::string_view path, std::string_view own_id) {
    // Encoded dots and slashes are refused too: a service could decode them into a traversal.
    if (has_bad_sequence(path)) return refuse(400, "path contains an invalid segment");
    // Extra slashes are dropped at the front only. In "/abcdef12//x" the workdir segment comes out
    // empty and fails the length check below.
    std::string_view trimmed = path;
    while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
    if (trimmed.empty() || is_built_in(trimmed, "built-in")) {
        return refuse(403, "external taln requests must use /<endpointId>/<workdir>/**; /built-in is local-only");
    }

    std::string_view endpoint_segment = trimmed;
    std::string_view workdir_segment;
    std::string_view rest;
    if (auto slash = trimmed.find('/'); slash != std::string_view::npos) {
        endpoint_segment = trimmed.substr(0, slash);
        workdir_segment = trimmed.substr(slash + 1);
        if (auto second = workdir_segment.find('/'); second != std::string_view::npos) {
            rest = workdir_segment.substr(second + 1);
            workdir_segment = workdir_segment.substr(0, second);
        }
    }

    // The length comes first because an empty segment would match the start of any id.
    if (endpoint_segment.size() < kMinEndpointPrefix) {
        return refuse(404, "endpointId prefix must be at least 8 characters");
    }
    if (own_id.size() < endpoint_segment.size() ||
        !equal_ignoring_case(own_id.substr(0, endpoint_segment.size()), endpoint_segment)) {
        return refuse(404, "endpointId prefix does not belong to this host");
    }
    if (workdir_segment.size() < kMinWorkdirPrefix) {
        return refuse(404, "workdir hash prefix must be at least 4 characters");
    }
    std::string remote_path = "/";
    remote_path += rest;
    // The second test is for the service's own path, which has its leading "/" by now:
    // "/abcdef12/9f3c/built-in/x" ends here.
    if (is_built_in(remote_path, "/built-in")) {
        return refuse(403, "/built-in cannot be accessed through external taln");
    }
    return PathMatch{workdir_segment, std::move(remote_path)};
}

support::Expected<RouteTarget, RouteRefusal> resolve_remote_request(std::span<const control::ExternalRoute> routes,
                                                                    std::string_view own_id,
                                                                    std::string_view path) {
    auto match = check_remote_path(path, own_id);
    if (!match) return support::unexpected(std::move(match.error()));
    return look_up(routes, std::move(*match));
}

// An empty optional means only that the lock was taken. A path that breaks the rules gets its
// refusal even then, because the checks need no lock.
std::optional<support::Expected<RouteTarget, RouteRefusal>> route_remote_request_now(control::App& app,
                                                                                    std::string_view path) {
    const std::string own_id = app.engine()->endpoint_id_text();
    auto match = check_remote_path(path, own_id);
    if (!match) return support::Expected<RouteTarget, RouteRefusal>(support::unexpected(std::move(match.error())));
    auto guard = app.routes_lock().try_read();
    if (!guard) return std::nullopt;
    return look_up(app.routes(), std::move(*match));
}

boost::asio::awaitable<support::Expected<RouteTarget, RouteRefusal>> route_remote_request(control::App& app,
                                                                                          std::string path) {
    // `path` is taken by value so that the coroutine owns the text `match` points into while it
    // waits for the lock.
    std::string own_id = app.engine()->endpoint_id_text();
    auto match = check_remote_path(path, own_id);
    if (!match) co_return support::unexpected(std::move(match.error()));
    // The read lock is held for the lookup and the copy of the base only. It is free as a rule: taken
    // at once, without the coroutines of a wait.
    auto guard = app.routes_lock().try_read();
    if (!guard) guard.emplace(co_await app.routes_lock().read());
    auto target = look_up(app.routes(), std::move(*match));
    // The target holds its own copies by now, so nothing refers to the route list after the
    // unlock.
    guard->unlock();
    co_return target;
}

}  // namespace tolvane::stream_lifecycle

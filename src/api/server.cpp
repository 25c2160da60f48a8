/*
 * Binds the built-in API's handlers to their methods and paths and serves them on a listener
 * socket the caller already holds. One route table feeds the router and answers whether a route is
 * served, which in turn filters the index and the advertised features. A caller first builds the
 * router with the shared context, then passes it to `run_builtin_server`, which adopts the socket,
 * starts serving on the executor and returns the server handle.
 */
#include "src/api/server.hpp"

#include "src/api/account_routes.hpp"
#include "src/api/answers.hpp"
#include "src/api/daemon_routes.hpp"
#include "src/api/events.hpp"
#include "src/api/exposure_routes.hpp"
#include "src/api/history_routes.hpp"
#include "src/api/menu_routes.hpp"
#include "src/api/runtime_routes.hpp"
#include "src/api/service_routes.hpp"
#include "src/api/settings_routes.hpp"
#include "src/api/status_route.hpp"
#include "src/api/workspace_routes.hpp"
#include "src/api/worktree_routes.hpp"

#include <boost/asio/co_spawn.hpp>

#include <unistd.h>

#include <cstdio>

namespace tolvane::api {

namespace {

using HandlerFn = boost::asio::awaitable<Response> (*)(Request&);

// Answers three patterns: "/", "/built-in" and "/built-in/". Like the health and index handlers it
// makes no local control check, and its answer holds only constants.
boost::asio::awaitable<Response> builtin_root(Request&) {
    Json body = Json::object();
    body["hint"] = std::string(root_hint);
    body["protocol"] = protocol_version;
    body["service"] = std::string(service_name);
    co_return json_ok(std::move(body));
}

// Shows only that the server answers requests; it asks neither the database nor the daemon.
boost::asio::awaitable<Response> builtin_health(Request&) {
    Json body = Json::object();
    body["service"] = std::string(service_name);
    co_return json_ok(std::move(body));
}

// Lists the index lines whose routes are in the table, so the index does not name a route that the
// router lacks.
boost::asio::awaitable<Response> builtin_index(Request&) {
    Json routes = Json::array();
    for (auto line : registered_index_lines()) routes.push_back(std::string(line));
    Json body = Json::object();
    body["routes"] = std::move(routes);
    body["service"] = std::string(service_name);
    co_return json_ok(std::move(body));
}

// Set as the router's fallback in `builtin_router`, not listed in the table, so `is_served` knows
// nothing of it.
boost::asio::awaitable<Response> builtin_not_found(Request&) { co_return json_error_static(404, "not found"); }

// String views on literals and a plain function pointer let the table be a compile-time constant.
// A handler can therefore carry no state of its own and must get the context from the request.
struct RouteEntry {
    std::string_view method;
    std::string_view pattern;
    HandlerFn handler;
};

// The route table.
constexpr RouteEntry routes[] = {
    {"GET", "/", builtin_root},
    {"GET", "/health", builtin_health},
    {"GET", "/built-in", builtin_root},
    {"GET", "/built-in/", builtin_root},
    {"GET", "/built-in/health", builtin_health},
    {"GET", "/built-in/v1", builtin_index},
    {"GET", "/built-in/v1/capabilities", get_capabilities},
    {"GET", "/built-in/v1/status", get_status},
    {"GET", "/built-in/v1/runtime", get_runtime},
    {"GET", "/built-in/v1/account/session", get_account_session},
    {"POST", "/built-in/v1/account/request", post_account_request},
    {"GET", "/built-in/v1/logs", get_logs},
    {"GET", "/built-in/v1/settings", get_settings},
    {"PATCH", "/built-in/v1/settings", patch_settings},
    {"GET", "/built-in/v1/autostart", get_autostart},
    {"POST", "/built-in/v1/autostart", post_autostart},
    {"POST", "/built-in/v1/daemon/restart", post_daemon_restart},
    {"GET", "/built-in/v1/daemon/status", get_daemon_status},
    {"GET", "/built-in/v1/daemon/health", get_daemon_health},
    {"GET", "/built-in/v1/daemon/peers", get_daemon_peers},
    {"GET", "/built-in/v1/peers/:label/manifest", get_peer_manifest},
    {"PUT", "/built-in/v1/peers/:label", put_peer},
    {"DELETE", "/built-in/v1/peers/:label", delete_peer},
    {"GET", "/built-in/v1/peers", get_peers},
    {"GET", "/built-in/v1/workspaces", get_workspaces},
    {"POST", "/built-in/v1/workspaces", post_workspace},
    {"GET", "/built-in/v1/workspaces/:id", get_workspace},
    {"PATCH", "/built-in/v1/workspaces/:id", patch_workspace},
    {"DELETE", "/built-in/v1/workspaces/:id", delete_workspace},
    {"GET", "/built-in/v1/workspaces/:id/worktrees", get_worktrees},
    {"POST", "/built-in/v1/workspaces/:id/worktrees", post_worktree},
    {"POST", "/built-in/v1/workspaces/:id/worktrees/remove", post_worktree_remove},
    {"POST", "/built-in/v1/workspaces/:id/worktrees/suggest", post_worktree_suggest},
    {"GET", "/built-in/v1/menu", get_menu},
    {"POST", "/built-in/v1/menu", post_menu},
    {"POST", "/built-in/v1/menu/reorder", post_menu_reorder},
    {"GET", "/built-in/v1/menu/:id", get_menu_item},
    {"DELETE", "/built-in/v1/menu/:id", delete_menu_item},
    {"POST", "/built-in/v1/menu/:id/click", post_menu_click},
    {"GET", "/built-in/v1/history", get_history},
    {"DELETE", "/built-in/v1/history", delete_history},
    {"POST", "/built-in/v1/history/open", post_history_open},
    {"GET", "/built-in/v1/services", get_services},
    {"POST", "/built-in/v1/services/start", post_service_start},
    {"POST", "/built-in/v1/services/stop", post_service_stop},
    {"POST", "/built-in/v1/services/restart", post_service_restart},
    {"GET", "/built-in/v1/services/:id", get_service},
    {"PATCH", "/built-in/v1/services/:id", patch_service},
    {"DELETE", "/built-in/v1/services/:id", delete_service},
    {"GET", "/built-in/v1/services/:id/logs", get_service_logs},
    {"GET", "/built-in/v1/exposures", get_exposures},
    {"POST", "/built-in/v1/exposures", post_exposure},
    {"GET", "/built-in/v1/exposures/:id", get_exposure},
    {"PATCH", "/built-in/v1/exposures/:id", patch_exposure},
    {"DELETE", "/built-in/v1/exposures/:id", delete_exposure},
    {"GET", "/built-in/v1/events", get_builtin_events},
    {"POST", "/built-in/v1/events", post_builtin_event},
    {"POST", "/built-in/v1/broadcast", post_builtin_event},
    {"POST", "/built-in/v1/open", post_open},
};

// Takes the pointer by value so that the coroutine holds a share of the server for as long as it
// runs. Failures returned as a value are reported here; thrown ones reach the completion handler
// in `run_builtin_server`.
boost::asio::awaitable<void> serve(std::shared_ptr<support::http::Server> server) {
    auto served = co_await server->serve();
    if (!served) std::fprintf(stderr, "[builtin] server exited: %s\n", served.error().chain_string().c_str());
}

}  // namespace

// Compares with the registered pattern, not with a request path: "GET" with
// "/built-in/v1/menu/:id" is true, with "/built-in/v1/menu/42" false. Both texts must match
// exactly, including upper and lower case.
bool is_served(std::string_view method, std::string_view pattern) {
    for (const auto& entry : routes) {
        if (entry.method == method && entry.pattern == pattern) return true;
    }
    return false;
}

// Keeps the order of `route_index`, not that of the route table. A new route shows up in the index
// only when it has an entry in both.
std::vector<std::string_view> registered_index_lines() {
    std::vector<std::string_view> lines;
    for (const auto& line : route_index) {
        if (is_served(line.method, line.pattern)) lines.push_back(line.text);
    }
    return lines;
}

// Registers the whole table, then the fallback, then the context that handlers fetch with
// `request.state<ApiContext>()`.
support::http::Router builtin_router(std::shared_ptr<ApiContext> ctx) {
    support::http::Router router;
    for (const auto& entry : routes) router.route(entry.method, entry.pattern, entry.handler);
    router.fallback(builtin_not_found);
    router.with_state(std::move(ctx));
    return router;
}

// Takes charge of `listener_fd`: on success the server has adopted it, on failure it is closed
// here, so the caller must not close it in either case. A null result means that nothing is being
// served, and the reason has been printed.
std::shared_ptr<support::http::Server> run_builtin_server(boost::asio::any_io_executor executor, int listener_fd,
                                                          support::http::Router router,
                                                          support::http::ServerOptions options) {
    auto adopted = support::http::Server::adopt(executor, listener_fd, std::move(router), std::move(options));
    if (!adopted) {
        // The system's error, without the context line that repeats what this line says.
        const support::Error& error = adopted.error();
        // An error without a source has no deeper cause to show, so its own text is printed.
        const std::string cause = error.source() ? error.source()->chain_string() : error.to_string();
        std::fprintf(stderr, "[builtin] failed to take over listener: %s\n", cause.c_str());
        ::close(listener_fd);
        return nullptr;
    }
    auto server = *adopted;
    // Serving goes on independently of this function, which does not wait for it. The completion
    // handler is the last place where an exception from `serve` can be seen; without the report it
    // would vanish silently. A null pointer means that the coroutine ended without throwing.
    boost::asio::co_spawn(executor, serve(server), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
            // An `exception_ptr` gives no access to its message, so it is thrown again and caught
            // by type. The catch-all keeps other types from escaping into the executor's thread.
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[builtin] server exited: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[builtin] server exited: unknown failure\n");
        }
    });
    // The caller shares ownership with the running coroutine, so dropping this handle does not
    // destroy a server that is still serving.
    return server;
}

}  // namespace tolvane::api

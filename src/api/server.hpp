// The built-in API's server and route table. It listens on 127.0.0.1 only, serves HTTP/1.1 with JSON
// answers, and runs on the desktop's multi-threaded async runtime until the process exits.
#pragma once

#include "src/api/context.hpp"
#include "support/http/router.hpp"
#include "support/http/server.hpp"

#include <array>
#include <memory>
#include <string_view>
#include <vector>

namespace tolvane::api {

inline constexpr std::string_view service_name = "tolvane-builtin";
inline constexpr int protocol_version = 1;
inline constexpr std::string_view root_hint =
    "All desktop operations are exposed under /built-in/v1; management routes are local-only.";

// One line of the route index of GET /built-in/v1 (a fixed text), with one route it names: the line is
// listed once that route is registered, so the index never names routes this build does not serve.
struct IndexLine {
    std::string_view text;
    std::string_view method;
    std::string_view pattern;
};

inline constexpr std::array<IndexLine, 16> route_index = {{
    {"GET /built-in/v1/capabilities", "GET", "/built-in/v1/capabilities"},
    {"GET /built-in/v1/status", "GET", "/built-in/v1/status"},
    {"GET /built-in/v1/settings  PATCH /built-in/v1/settings", "GET", "/built-in/v1/settings"},
    {"GET|POST /built-in/v1/autostart", "GET", "/built-in/v1/autostart"},
    {"POST /built-in/v1/daemon/restart", "POST", "/built-in/v1/daemon/restart"},
    {"GET /built-in/v1/peers", "GET", "/built-in/v1/peers"},
    {"GET|POST /built-in/v1/workspaces  GET|PATCH|DELETE /built-in/v1/workspaces/:id", "GET",
     "/built-in/v1/workspaces"},
    {"GET|POST /built-in/v1/workspaces/:id/worktrees", "GET", "/built-in/v1/workspaces/:id/worktrees"},
    {"POST /built-in/v1/workspaces/:id/worktrees/{remove,suggest}", "POST",
     "/built-in/v1/workspaces/:id/worktrees/remove"},
    {"GET /built-in/v1/services  POST /built-in/v1/services/{start,stop,restart}", "GET", "/built-in/v1/services"},
    {"GET|PATCH|DELETE /built-in/v1/services/:id  GET /built-in/v1/services/:id/logs", "GET",
     "/built-in/v1/services/:id"},
    {"GET|POST /built-in/v1/exposures  GET|PATCH|DELETE /built-in/v1/exposures/:id", "GET",
     "/built-in/v1/exposures"},
    {"GET|POST /built-in/v1/menu  GET|DELETE /built-in/v1/menu/:id  POST /built-in/v1/menu/{reorder,:id/click}",
     "GET", "/built-in/v1/menu"},
    {"GET|DELETE /built-in/v1/history  POST /built-in/v1/history/open", "GET", "/built-in/v1/history"},
    {"GET /built-in/v1/events (SSE)  POST /built-in/v1/events  POST /built-in/v1/broadcast", "GET",
     "/built-in/v1/events"},
    {"POST /built-in/v1/open", "POST", "/built-in/v1/open"},
}};

// Whether the route table has `method` on exactly `pattern`.
bool is_served(std::string_view method, std::string_view pattern);

// The index lines whose route is registered, in index order.
std::vector<std::string_view> registered_index_lines();

// The route table with `ctx` as every handler's shared state and the not-found answer as fallback.
support::http::Router builtin_router(std::shared_ptr<ApiContext> ctx);

// Takes over the bound, listening loopback socket `listener_fd` and serves the route table on
// `executor` until the server is shut down. When the listener cannot be taken over, writes
// "[builtin] failed to take over listener: {}" to standard error, closes it and gives null; when the
// serving loop fails, writes "[builtin] server exited: {}". The server is shared with the serving
// task, which holds it until it ends.
std::shared_ptr<support::http::Server> run_builtin_server(boost::asio::any_io_executor executor, int listener_fd,
                                                          support::http::Router router,
                                                          support::http::ServerOptions options = {});

}  // namespace tolvane::api

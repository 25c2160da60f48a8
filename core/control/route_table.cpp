/*
 * Handlers that show and replace the route list and set the identity token and the broadcast flag.
 * The list and the flag are kept in the App, while the token goes to the engine. Replacing the
 * list also gives the engine a manifest and local routes built from that same list.
 */
#include "core/control/route_table.hpp"

#include "core/control/control.hpp"
#include "core/manifest/manifest.hpp"
#include "support/text/text.hpp"

namespace tolvane::control {

namespace http = support::http;
namespace json = support::json;
using json::Value;

namespace {

boost::asio::awaitable<http::Response> get_routes(http::Request& request) {
    auto app = request.state<App>();
    std::vector<ExternalRoute> routes;
    {
        // The shared lock covers only the copy; the JSON is built after the block has released it.
        auto shared = co_await app->routes_lock().read();
        routes = app->routes();
    }
    Value answer = Value::object();
    answer["routes"] = routes_to_json(routes);
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> put_routes(http::Request& request) {
    auto app = request.state<App>();
    auto body = co_await http::json_body(request);
    if (!body) co_return std::move(body).error();
    std::vector<ExternalRoute> routes = routes_from_body(*body);
    // Held until the handler returns, so two PUTs cannot interleave and leave the stored list from
    // one beside the manifest of the other. It is taken after the body has been read, so a slow
    // sender does not hold up other updates.
    auto updating = co_await app->routes_update().lock();
    {
        auto exclusive = co_await app->routes_lock().write();
        app->routes() = routes;
    }
    // The route list's lock is released before the engine's locks are taken (lock order: routes first).
    Value manifest = manifest::manifest_value(routes, app->engine()->endpoint_id_text());
    co_await app->engine()->set_manifest(manifest);
    std::vector<LocalRoute> local;
    local.reserve(routes.size());
    // The engine's local routes carry just the workdir and the base; the service id and worktree
    // are left out.
    for (const auto& route : routes) local.push_back({route.workdir, route.base});
    co_await app->engine()->set_local_routes(local);

    Value event = Value::object();
    event["count"] = routes.size();
    event["type"] = "routes";
    app->publish(std::move(event));

    Value answer = Value::object();
    answer["ok"] = true;
    // Returns the list as stored, so the client can see what was dropped: of three routes sent,
    // one with a 3-byte workdir, two come back.
    answer["routes"] = routes_to_json(routes);
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> put_identity(http::Request& request) {
    auto app = request.state<App>();
    auto body = co_await http::json_body_as<IdentityBody>(request, decode_identity_body);
    if (!body) co_return std::move(body).error();
    std::optional<std::string> token;
    if (body->token) {
        // The view points into `body`, so the token is copied to a string. White space alone
        // counts as no token, like null or an absent field.
        std::string_view trimmed = support::text::trim(*body->token);
        if (!trimmed.empty()) token = std::string(trimmed);
    }
    // The answer tells whether a token is set and does not repeat the token itself.
    const bool held = token.has_value();
    co_await app->engine()->set_identity(token);
    Value answer = Value::object();
    answer["identity"] = held;
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> put_broadcast(http::Request& request) {
    auto app = request.state<App>();
    auto body = co_await http::json_body_as<BroadcastBody>(request, decode_broadcast_body);
    if (!body) co_return std::move(body).error();
    const bool mdns = body->mdns;
    app->broadcast().exchange(mdns);
    Value event = Value::object();
    event["mdns"] = mdns;
    event["type"] = "broadcast";
    app->publish(std::move(event));
    Value answer = Value::object();
    answer["mdns"] = mdns;
    co_return json_ok(answer);
}

}  // namespace

void register_route_table(http::Router& router) {
    const std::string prefix(kControlPrefix);
    router.get(prefix + "/routes", get_routes)
        .put(prefix + "/routes", put_routes)
        .put(prefix + "/identity", put_identity)
        .put(prefix + "/broadcast", put_broadcast);
}

}  // namespace tolvane::control

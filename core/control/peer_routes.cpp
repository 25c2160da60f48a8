/*
 * Handlers that switch serving and discovery on or off and that list, pin, unpin and query peers.
 * Each takes the App from the request's state, acts on the App's service flag or on its engine,
 * and answers in JSON. The handlers under a peer label first pass it through `resolve`, then work
 * with the resulting key and its text form. Changes to the service switch and to pins are
 * published as events before the answer is returned; the discovery handlers publish none.
 */
#include "core/control/peer_routes.hpp"

#include "core/control/control.hpp"
#include "support/async/time.hpp"
#include "support/http/extract.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::control {

namespace http = support::http;
using support::json::Value;

namespace {

// Shared by both service routes. The flag is stored before the event goes out, so a subscriber
// reacting to the event does not find this request's change still pending. The old value from
// `exchange` is dropped, so a second stop in a row publishes another event with `service` false.
boost::asio::awaitable<http::Response> set_service(http::Request& request, bool on) {
    auto app = request.state<App>();
    app->service().exchange(on);
    Value event = Value::object();
    event["service"] = on;
    event["type"] = "service";
    app->publish(std::move(event));
    Value answer = Value::object();
    answer["service"] = on;
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> service_stop(http::Request& request) {
    co_return co_await set_service(request, false);
}

boost::asio::awaitable<http::Response> service_start(http::Request& request) {
    co_return co_await set_service(request, true);
}

boost::asio::awaitable<http::Response> discovery_stop(http::Request& request) {
    auto app = request.state<App>();
    // Unlike the start route, this awaits nothing before it answers.
    app->engine()->stop_discovery();
    Value answer = Value::object();
    answer["discovery"] = false;
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> discovery_start(http::Request& request) {
    auto app = request.state<App>();
    co_await app->engine()->discovery_task();
    Value answer = Value::object();
    answer["discovery"] = true;
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> list_peers(http::Request& request) {
    auto app = request.state<App>();
    const std::vector<PeerView> views = co_await app->engine()->list_peers();
    // The engine never lists itself; a row under this endpoint's id is dropped here all the same.
    const std::string own = app->engine()->endpoint_id_text();
    // Starting from an array keeps the answer's shape when no peer is known: `peers` is then an
    // empty list, not null.
    Value peers = Value::array();
    for (const auto& view : views) {
        if (view.endpoint_id != own) peers.push_back(peer_view_to_json(view));
    }
    Value answer = Value::object();
    answer["peers"] = std::move(peers);
    co_return json_ok(answer);
}

// The label of the path, trimmed of white space, resolved by the engine.
boost::asio::awaitable<std::optional<taln_base::PublicKey>> resolve(App& app, const http::Request& request) {
    // The trimmed text gets a string of its own, which lives in the coroutine frame while
    // `resolve_label` is awaited.
    const std::string label(support::text::trim(request.param("label")));
    // A label of white space alone ends here as none, without asking the engine. Callers choose
    // the error for none: InvalidPeer when pinning, PeerNotFound when unpinning or fetching a
    // manifest.
    if (label.empty()) co_return std::nullopt;
    co_return co_await app.engine()->resolve_label(label);
}

boost::asio::awaitable<http::Response> pin_peer(http::Request& request) {
    auto app = request.state<App>();
    const std::optional<taln_base::PublicKey> peer = co_await resolve(*app, request);
    if (!peer) co_return control_error(ControlErrorCode::InvalidPeer);
    const std::string id = peer->to_string();
    // Compared after resolving, so it does not matter which label led to this endpoint's own key;
    // the engine is not asked to add it.
    if (id == app->engine()->endpoint_id_text()) co_return control_error(ControlErrorCode::OwnEndpoint);
    const bool pinned = co_await app->engine()->add_manual_peer(*peer);
    // The engine can still refuse the key; that gets the same error code as the check above, and
    // no event is published.
    if (!pinned) co_return control_error(ControlErrorCode::OwnEndpoint);
    Value event = Value::object();
    event["endpointId"] = id;
    event["type"] = "peer_pinned";
    app->publish(std::move(event));
    Value answer = Value::object();
    answer["endpointId"] = id;
    answer["ok"] = true;
    co_return json_ok(answer);
}

boost::asio::awaitable<http::Response> unpin_peer(http::Request& request) {
    auto app = request.state<App>();
    const std::optional<taln_base::PublicKey> peer = co_await resolve(*app, request);
    if (!peer) co_return control_error(ControlErrorCode::PeerNotFound);
    const std::string id = peer->to_string();
    // A peer that was not removed is no error here: `removed` is then false in both the event and
    // the answer, while `ok` stays true.
    const bool removed = co_await app->engine()->remove_manual_peer(*peer);
    Value event = Value::object();
    event["endpointId"] = id;
    event["removed"] = removed;
    event["type"] = "peer_unpinned";
    app->publish(std::move(event));
    Value answer = Value::object();
    answer["endpointId"] = id;
    answer["ok"] = true;
    answer["removed"] = removed;
    co_return json_ok(answer);
}

using Workspaces = std::vector<manifest::ManifestWorkspace>;
using Fetched = support::Expected<Workspaces, support::Error>;

// Fetches a peer's workspaces under a time limit. Once the label resolves, a failed or late fetch
// is still answered with `ok` true; `online` false, an `error` text and an empty `workspaces` list
// tell the client what happened.
boost::asio::awaitable<http::Response> peer_manifest(http::Request& request) {
    auto app = request.state<App>();
    const std::optional<taln_base::PublicKey> peer = co_await resolve(*app, request);
    if (!peer) co_return control_error(ControlErrorCode::PeerNotFound);
    const std::string id = peer->to_string();

    // Past the deadline the fetch is dropped, and the stream with it.
    auto fetch = app->engine()->peer_http_request(*peer);
    auto timed = support::async::timeout(app->clock(), kManifestFetchLimit, std::move(fetch));
    // Two results are nested: the outer one is empty when the deadline passed, the inner one when
    // the fetch itself failed. The outer must be tested before the inner is touched.
    support::Expected<Fetched, support::async::TimedOut> outcome = co_await std::move(timed);

    Value answer = Value::object();
    answer["endpointId"] = id;
    answer["ok"] = true;
    Value workspaces = Value::array();
    if (outcome && *outcome) {
        for (const auto& workspace : **outcome) workspaces.push_back(manifest::workspace_to_json(workspace));
        answer["online"] = true;
    } else {
        answer["online"] = false;
        if (outcome) {
            answer["error"] = outcome->error().chain_string();
        } else {
            // No inner result exists on this branch, so the text is made from the limit: with 8
            // seconds it reads "the peer did not answer within 8s".
            answer["error"] = fmt::format("the peer did not answer within {}s", kManifestFetchLimit.count());
        }
    }
    answer["workspaces"] = std::move(workspaces);
    co_return json_ok(answer);
}

}  // namespace

// The path parameter must keep the name "label", because `resolve` looks it up by that name.
void register_peer_routes(http::Router& router) {
    const std::string prefix(kControlPrefix);
    router.post(prefix + "/service/start", service_start)
        .post(prefix + "/service/stop", service_stop)
        .post(prefix + "/discovery/start", discovery_start)
        .post(prefix + "/discovery/stop", discovery_stop)
        .get(prefix + "/peers", list_peers)
        .put(prefix + "/peers/:label", pin_peer)
        .del(prefix + "/peers/:label", unpin_peer)
        .get(prefix + "/peers/:label/manifest", peer_manifest);
}

}  // namespace tolvane::control

/*
 * Passes API requests on to the embedded daemon and restarts it on demand. A route describes its
 * daemon call in a Relay; relay_route checks local control, runs relay_daemon_request on the
 * blocking pool and lets the shape function rebuild the daemon's answer for the client. Failures
 * from the daemon side come back as text and are answered with 400. The restart takes the same way
 * through the pool but leaves the work to the daemon host.
 */
#include "src/api/daemon_routes.hpp"

#include "src/api/guard.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/daemon_host/daemon_host.hpp"
#include "src/runtime_file/runtime_file.hpp"
#include "support/text/text.hpp"

#include <utility>

namespace tolvane::api {

namespace {

Json in_daemon_member(Json answer) {
    Json out = Json::object();
    out["daemon"] = std::move(answer);
    return out;
}

// The answer's member `key`, when the answer is an object that has it; else `fallback`.
Json field_or(const Json& answer, std::string_view key, Json fallback) {
    if (const Json* value = member(answer, key)) return *value;
    return fallback;
}

Json peers_shape(Json answer) {
    Json out = Json::object();
    out["peers"] = field_or(answer, "peers", Json::array());
    return out;
}

Json pinned_shape(Json answer) {
    Json out = Json::object();
    out["endpointId"] = field_or(answer, "endpointId", nullptr);
    return out;
}

Json removed_shape(Json answer) {
    Json out = Json::object();
    out["endpointId"] = field_or(answer, "endpointId", nullptr);
    out["removed"] = field_or(answer, "removed", false);
    return out;
}

// Members the daemon left out get a default and members not named here are dropped. An answer of
// {"online": true} becomes endpointId null, error null, online true and an empty workspaces array.
Json manifest_shape(Json answer) {
    Json out = Json::object();
    out["endpointId"] = field_or(answer, "endpointId", nullptr);
    out["error"] = field_or(answer, "error", nullptr);
    out["online"] = field_or(answer, "online", false);
    out["workspaces"] = field_or(answer, "workspaces", Json::array());
    return out;
}

// One relayed route, filled by position in the handlers below. The views point at string literals,
// so copies stay valid on the pool thread. The shape pointer has no default and is called
// unchecked, so every route must give one.
struct Relay {
    std::string_view method;
    std::string_view suffix;
    bool labelled = false;
    Json (*shape)(Json);
};

// The relay is taken by value because the callers are plain functions that return this awaitable:
// their temporary Relay is gone before the coroutine body starts, and a reference would dangle.
boost::asio::awaitable<Response> relay_route(Request& request, Relay relay) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    std::optional<std::string> label;
    if (relay.labelled) label = std::string(request.param("label"));
    BlockingWork work = [ctx, relay, label] {
        // The view refers to the string captured by the work, which outlives the call. An empty
        // label is still passed on as a label; only an unlabelled route passes none.
        std::optional<std::string_view> given;
        if (label) given = *label;
        auto answer = relay_daemon_request(ctx->state(), relay.method, relay.suffix, given);
        if (!answer) return json_error(400, std::move(answer).error());
        return json_ok(relay.shape(std::move(*answer)));
    };
    co_return co_await run_blocking(*ctx, work);
}

}  // namespace

support::Expected<Json, std::string> relay_daemon_request(app_state::AppState& state, std::string_view method,
                                                          std::string_view suffix,
                                                          std::optional<std::string_view> label) {
    // Held across the whole request: relays, route syncs and restarts wait for each other.
    auto slot = state.daemon.lock();
    if (!*slot) return support::unexpected(std::string(daemon_not_ready));
    std::string path = std::string(daemon_client::control_prefix);
    if (label) {
        auto normalized = normalize_endpoint_label(*label);
        if (!normalized) return support::unexpected(std::move(normalized).error());
        // For "/peers/{}/manifest" the hole is at 7: "/peers/" goes before the label and the text
        // from 9, "/manifest", after it. With no hole the first append takes the whole suffix, and
        // the label is checked but not used.
        const auto hole = suffix.find("{}");
        path.append(suffix.substr(0, hole));
        if (hole != std::string_view::npos) {
            path.append(*normalized);
            path.append(suffix.substr(hole + 2));
        }
    } else {
        path.append(suffix);
    }
    // The second dereference relies on the check at the top, and the lock is still held, so the
    // handle cannot be swapped out in between.
    return daemon_client::daemon_request(**slot, method, path, std::nullopt);
}

support::Expected<Json, std::string> restart_daemon(ApiContext& ctx) {
    // The host's restart, the tray's too: it logs, stops and joins the old daemon, starts the new one,
    // stores it and then brings the runtime file, the route list, the account's identity and the tray
    // up to date.
    auto restarted = daemon_host::restart_daemon(ctx.kit);
    if (!restarted) return support::unexpected(std::move(restarted).error());
    Json answer = in_daemon_member(runtime_file::daemon_summary(*restarted));
    // The returned object carries ok by itself; json_ok in the route only writes the same value
    // again.
    answer["ok"] = true;
    return answer;
}

boost::asio::awaitable<Response> get_daemon_health(Request& request) {
    return relay_route(request, {"GET", "/health", false, in_daemon_member});
}

boost::asio::awaitable<Response> get_daemon_status(Request& request) {
    return relay_route(request, {"GET", "/status", false, in_daemon_member});
}

boost::asio::awaitable<Response> get_daemon_peers(Request& request) {
    return relay_route(request, {"GET", "/peers", false, in_daemon_member});
}

boost::asio::awaitable<Response> post_daemon_restart(Request& request) {
    auto ctx = request.state<ApiContext>();
    if (auto refusal = require_local_control(ctx->state(), request.headers())) co_return std::move(*refusal);
    BlockingWork work = [ctx] {
        auto answer = restart_daemon(*ctx);
        if (!answer) return json_error(400, std::move(answer).error());
        return json_ok(std::move(*answer));
    };
    co_return co_await run_blocking(*ctx, work);
}

// Asks the daemon for the same path as get_daemon_peers, but answers the list directly under peers
// instead of the whole answer under daemon.
boost::asio::awaitable<Response> get_peers(Request& request) {
    return relay_route(request, {"GET", "/peers", false, peers_shape});
}

boost::asio::awaitable<Response> put_peer(Request& request) {
    return relay_route(request, {"PUT", "/peers/{}", true, pinned_shape});
}

boost::asio::awaitable<Response> delete_peer(Request& request) {
    return relay_route(request, {"DELETE", "/peers/{}", true, removed_shape});
}

boost::asio::awaitable<Response> get_peer_manifest(Request& request) {
    return relay_route(request, {"GET", "/peers/{}/manifest", true, manifest_shape});
}

}  // namespace tolvane::api

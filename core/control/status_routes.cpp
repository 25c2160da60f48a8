/*
 * Reports the daemon's state as JSON without changing it. The status handler gathers switches,
 * counters and container sizes one after another, so its figures are not a single snapshot. The
 * connections handler copies the pool, the policies and the punch gates, then joins them by
 * endpoint id. The cached policies keep what the peer reported, and whether to punch is worked out
 * anew for each answer.
 */
#include "core/control/status_routes.hpp"

#include "core/control/control.hpp"
#include "core/manifest/manifest.hpp"
#include "support/http/extract.hpp"

#include <chrono>
#include <optional>
#include <vector>

namespace tolvane::control {

namespace http = support::http;
using support::json::Value;

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count; cast directly, -1 would become
    // 18446744073709551615 and every punch gate would look expired.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

Value addr_texts(const std::vector<shared::SocketAddr>& addrs) {
    Value out = Value::array();
    for (const auto& addr : addrs) out.push_back(addr.to_string());
    return out;
}

Value text_list(const std::vector<std::string>& texts) {
    Value out = Value::array();
    for (const auto& text : texts) out.push_back(text);
    return out;
}

}  // namespace

Value policy_to_json(const shared::PeerPolicy& policy, const shared::ExchangeInfo& local, bool nat_traversal) {
    // The dial rule, decided now: no punching where both ends share an external address.
    const bool same = shared::same_external(local, policy.peer_info);
    Value out = Value::object();
    out["createdMs"] = policy.created_ms;
    out["expiresMs"] = policy.expires_ms;
    out["external"] = text_list(policy.peer_info.external);
    out["lan"] = addr_texts(policy.peer_info.lan);
    // This is the flag from the peer's own info; `punch` below is decided from the `nat_traversal`
    // parameter, this endpoint's switch.
    out["natTraversal"] = policy.peer_info.nat_traversal;
    out["public"] = addr_texts(policy.peer_info.public_addrs);
    out["punch"] = !same && nat_traversal;
    out["sameExternal"] = same;
    return out;
}

namespace {

// Awaits nothing, so it can answer even while the store or the engine's locks are busy.
boost::asio::awaitable<http::Response> health(http::Request& request) {
    auto app = request.state<App>();
    Value answer = Value::object();
    answer["endpointId"] = app->engine()->endpoint_id_text();
    answer["ok"] = true;
    answer["version"] = manifest::kDaemonVersion;
    co_return http::json_response(200, answer);
}

boost::asio::awaitable<http::Response> status(http::Request& request) {
    auto app = request.state<App>();
    const auto& engine = app->engine();
    Value answer = Value::object();
    answer["endpointId"] = engine->endpoint_id_text();
    answer["service"] = app->service().load();
    answer["discovery"] = engine->discovery();
    Value broadcast = Value::object();
    broadcast["mdns"] = app->broadcast().load();
    answer["broadcast"] = broadcast;
    answer["gatewayPort"] = engine->gateway_port();
    answer["network"] = engine->advertised_addrs();

    const auto& metrics = engine->socket_metrics();
    // One reading of the pair, so that "active" is never computed from two moments.
    const std::uint64_t opened = metrics.num_conns_opened.get();
    const std::uint64_t closed = metrics.num_conns_closed.get();

    // The store's worker being gone or failing counts as no rows; no lock is held meanwhile.
    std::uint64_t peers = 0;
    {
        const store::Store peer_store = engine->store();
        auto counted = co_await peer_store.count();
        if (counted) peers = *counted;
    }
    std::size_t pooled = 0;
    {
        // The block lets go of the pool as soon as its size is known, before the policies are
        // awaited below.
        auto pool = co_await engine->pooled_connections();
        pooled = pool.size();
    }
    Value resources = Value::object();
    resources["holepunchAttempts"] = metrics.holepunch_attempts.get();
    resources["idleTimeoutSecs"] = kIdleTimeoutSecs;
    resources["pathsDirect"] = metrics.paths_direct.get();
    resources["pathsRelay"] = metrics.paths_relay.get();
    resources["peers"] = peers;
    resources["pooledConnections"] = pooled;
    resources["relayHomeChanges"] = metrics.relay_home_change.get();
    resources["sendIpv4Bytes"] = metrics.send_ipv4.get();
    resources["sendIpv6Bytes"] = metrics.send_ipv6.get();
    resources["sendRelayBytes"] = metrics.send_relay.get();
    // `closed` is read after `opened` and may have run ahead. With 10 opened and 4 closed the
    // result is 6; with 10 and 11 it is 0, where an unsigned subtraction would wrap to a huge
    // number.
    resources["transportConnectionsActive"] = closed < opened ? opened - closed : 0;
    resources["transportConnectionsClosed"] = closed;
    resources["transportConnectionsDirect"] = metrics.num_conns_direct.get();
    resources["transportConnectionsOpened"] = opened;
    {
        auto policies = co_await engine->policies();
        resources["peerPolicies"] = policies.size();
    }
    // Comes from the counter that `run_daemon` installs in the App, which counts the live tasks on
    // its executor.
    resources["runtimeTasks"] = app->runtime_tasks();
    answer["resources"] = resources;
    co_return http::json_response(200, answer);
}

boost::asio::awaitable<http::Response> connections(http::Request& request) {
    auto app = request.state<App>();
    const auto& engine = app->engine();
    // Each map is copied under its own lock, one at a time; paths and JSON come after every lock is gone.
    std::vector<PooledConnection> pool = co_await engine->pooled_connections();
    std::map<std::string, shared::PeerPolicy> policies = co_await engine->policies();
    std::map<std::string, std::uint64_t> gates = co_await engine->punch_gates();
    const shared::ExchangeInfo local = engine->local_exchange_info();
    const bool nat_traversal = engine->nat_traversal();
    // Read once, so that all connections in the answer are judged against the same moment.
    const std::uint64_t now = now_ms();

    Value list = Value::array();
    // The pool decides what is listed: a policy or gate for a peer without a pooled connection
    // does not show up.
    for (const auto& pooled : pool) {
        Value element = Value::object();
        element["endpointId"] = pooled.endpoint_id;
        Value paths = Value::array();
        // The snapshot function may be unset, and calling it then would throw; such a connection
        // gets an empty `paths` list.
        if (pooled.path_snapshot) {
            for (auto& path : pooled.path_snapshot()) paths.push_back(std::move(path));
        }
        element["paths"] = std::move(paths);
        // A short form for display, the first 16 characters; a shorter id is taken whole. Lookups
        // below use the full id.
        element["peer"] = pooled.endpoint_id.substr(0, 16);
        const auto policy = policies.find(pooled.endpoint_id);
        // The copies are made at different moments and a peer may have no cached policy, so a
        // missing entry is normal and shown as null.
        if (policy == policies.end()) {
            element["policy"] = nullptr;
        } else {
            element["policy"] = policy_to_json(policy->second, local, nat_traversal);
        }
        const auto gate = gates.find(pooled.endpoint_id);
        // A gate holds the time in milliseconds until which punching is paused. With `now` at
        // 5000, a gate of 8000 gives true, while a gate of 5000 or no gate at all gives false.
        element["punchPaused"] = gate != gates.end() && gate->second > now;
        list.push_back(std::move(element));
    }
    Value answer = Value::object();
    answer["connections"] = std::move(list);
    co_return http::json_response(200, answer);
}

}  // namespace

void register_status_routes(http::Router& router) {
    const std::string prefix(kControlPrefix);
    router.get(prefix + "/health", health).get(prefix + "/status", status).get(prefix + "/connections", connections);
}

}  // namespace tolvane::control

// The daemon's control API frame: the state `App` that every control route receives, the local-only
// guard in front of the whole control router, the error answer, and the event stream GET "/events".
//
// Control routes live under kControlPrefix, behind `local_only_guard`, with `App` as router state:
//
//     auto app = std::make_shared<App>(engine, max_streams);
//     auto router = control_router(app);       // every control route, the guard, the fallback
//     auto server = support::http::Server::bind(ex, "127.0.0.1", 0, std::move(router));
#pragma once

#include "core/control/external_route.hpp"
#include "core/manifest/manifest.hpp"
#include "core/shared/exchange.hpp"
#include "core/store/store.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/clock.hpp"
#include "support/async/sync.hpp"
#include "support/http/router.hpp"
#include "support/http/sse.hpp"
#include "support/json/json.hpp"
#include "taln/socket/metrics.hpp"
#include "taln_base/key.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::control {

inline constexpr std::string_view kControlPrefix = "/built-in/v1/daemon";
// Slots of each event broadcast channel (the engine's and App's).
inline constexpr std::size_t kEventChannelCapacity = 512;
// Requests forwarded from peers carry it; the control API refuses them.
inline constexpr std::string_view kPeerRequestHeader = "x-tolvane-endpoint-id";
inline constexpr std::string_view kLocalOnlyText = "control API is local-only";

using EventSender = support::async::BroadcastSender<support::json::Value>;
using EventReceiver = support::async::BroadcastReceiver<support::json::Value>;

// A local route as the engine keeps it for the loopback gateway.
struct LocalRoute {
    std::string workdir;
    std::string base;
    friend bool operator==(const LocalRoute&, const LocalRoute&) = default;
};

// A stored peer as it is listed: the stored row without its address, with `online` decided at listing
// time by the engine's online rule (never the stored flag unchanged).
struct PeerView {
    std::string endpoint_id;
    std::string source;
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t last_active = 0;
    bool online = false;
    friend bool operator==(const PeerView&, const PeerView&) = default;
};

// {"endpointId", "firstSeen", "lastActive", "lastSeen", "online", "source"}.
support::json::Value peer_view_to_json(const PeerView& view);

// One pooled connection as the control API copies it under the pool's lock: the peer's id and a handle
// on the connection whose paths are read later, after every lock is released.
struct PooledConnection {
    std::string endpoint_id;
    // The connection's current paths, one object each: {"local", "relay", "remote", "rttMs", "rxBytes",
    // "rxDatagrams", "selected", "txBytes", "txDatagrams"}.
    std::function<std::vector<support::json::Value>()> path_snapshot;
};

// What the control routes need of the peer connection engine; the engine implements it. Map reads take
// the shared side of the map's lock, copy, and release it before returning: no lock outlives a call.
// Setters take the engine's own lock for the swap alone. Arguments are references (to a local of the
// awaiting caller) so that no temporary lives inside a co_await expression.
class ControlEngine {
public:
    virtual ~ControlEngine() = default;

    // This endpoint's id: 64 lower-case hex digits.
    virtual std::string endpoint_id_text() const = 0;
    // A new reader of the engine's event channel; it receives every value published after the call.
    virtual EventReceiver subscribe_events() = 0;
    // Replaces the manifest served on the loopback gateway's "/manifest.json".
    virtual boost::asio::awaitable<void> set_manifest(const support::json::Value& manifest) = 0;
    // Replaces the local route list that the loopback gateway reads.
    virtual boost::asio::awaitable<void> set_local_routes(const std::vector<LocalRoute>& routes) = 0;
    // Replaces the identity token sent to peers; none clears it.
    virtual boost::asio::awaitable<void> set_identity(const std::optional<std::string>& token) = 0;

    // The local discovery switch: read it; switch it on (publishes {"discovery": true, "type":
    // "discovery_state"}); switch it off (the same with false). Neither fails.
    virtual bool discovery() const = 0;
    virtual boost::asio::awaitable<void> discovery_task() = 0;
    virtual void stop_discovery() = 0;
    // Whether dials may use NAT traversal (fixed at start).
    virtual bool nat_traversal() const = 0;

    // The loopback gateway's bound port: stored once by the run function before it reports ready.
    virtual std::uint16_t gateway_port() const = 0;
    virtual void set_gateway_port(std::uint16_t port) = 0;

    // {"direct": [socket address texts], "relay": [relay URL texts]} of the endpoint's current address.
    virtual support::json::Value advertised_addrs() const = 0;
    // This endpoint's address-exchange record (its `external` list decides "sameExternal").
    virtual shared::ExchangeInfo local_exchange_info() const = 0;
    // The endpoint socket's counters, cumulative since the endpoint was bound.
    virtual const taln::socket::metrics::Metrics& socket_metrics() const = 0;
    // The peer database handle (the status route counts its rows).
    virtual store::Store store() const = 0;

    // Copies of the engine's maps, each taken under the shared side of its lock: the connection pool, the
    // cached dial policies, and the punch gates (the time NAT traversal to a peer is paused until, ms since
    // the UNIX epoch), all keyed by endpoint id text.
    virtual boost::asio::awaitable<std::vector<PooledConnection>> pooled_connections() = 0;
    virtual boost::asio::awaitable<std::map<std::string, shared::PeerPolicy>> policies() = 0;
    virtual boost::asio::awaitable<std::map<std::string, std::uint64_t>> punch_gates() = 0;

    // The stored peers in list order (online first, then lastActive, lastSeen larger first, then id);
    // never fails: a failing store gives an empty list and a warning.
    virtual boost::asio::awaitable<std::vector<PeerView>> list_peers() = 0;
    // A label (already trimmed) as an endpoint id: a full key text names that endpoint; other texts are
    // looked up, lower-cased, as a prefix of a stored id. None when nothing (or more than one) matches.
    virtual boost::asio::awaitable<std::optional<taln_base::PublicKey>> resolve_label(const std::string& label) = 0;
    // Pins the peer (source "manual"); false only for this endpoint's own id. Store failures are logged.
    virtual boost::asio::awaitable<bool> add_manual_peer(const taln_base::PublicKey& peer) = 0;
    // Unpins a peer pinned by hand: drops its pooled connection ("stale"), removes its row and publishes
    // {"endpointId", "type": "peer_removed"}; true when it was removed.
    virtual boost::asio::awaitable<bool> remove_manual_peer(const taln_base::PublicKey& peer) = 0;
    // The peer's workspaces from its "/manifest.json", over a pooled or newly dialled connection. Errors
    // carry their causes ("the peer answered HTTP 404 for /manifest.json", ...). Dropping the operation
    // abandons the stream.
    virtual boost::asio::awaitable<support::Expected<std::vector<manifest::ManifestWorkspace>, support::Error>>
    peer_http_request(const taln_base::PublicKey& peer) = 0;
};

// The control state: one per daemon run, shared by the control router, the protocol handler and the
// run function.
class App {
public:
    // Makes the event channel of App; its first receiver is returned by take_first_receiver. Control
    // requests must carry `control_token` as a bearer token; with an empty token every one is refused.
    App(std::shared_ptr<ControlEngine> engine, std::size_t max_streams, std::string control_token = {});

    const std::shared_ptr<ControlEngine>& engine() const { return engine_; }
    const std::string& control_token() const { return control_token_; }
    support::async::Semaphore& stream_limit() { return stream_limit_; }

    // Publishes on App's event channel; nobody listening is not an error.
    void publish(support::json::Value event);
    // Whether a value published now has a reader: a receiver beside the channel's first one, which is
    // kept unread for the channel's life (in App, or by the run function). Lets a frequent event be
    // left unbuilt when nobody follows.
    bool has_event_readers() const { return events_.receiver_count() > 1; }
    // The channel's first receiving end, which the run function keeps unread (once; then empty).
    std::optional<EventReceiver> take_first_receiver();
    // A reader of App's event channel (the channel's values are otherwise never read).
    EventReceiver subscribe_app_events() const { return events_.subscribe(); }

    // The route list: the lock is taken shared to read, exclusively for the swap only.
    support::async::RwLock& routes_lock() { return routes_lock_; }
    std::vector<ExternalRoute>& routes() { return routes_; }
    // Held by PUT "/routes" across its swaps (route list, engine manifest, engine local routes), so that
    // two updates cannot interleave and leave the engine's copies from another list than App's.
    support::async::Mutex& routes_update() { return routes_update_; }

    std::atomic<bool>& service() { return service_; }
    std::atomic<bool>& broadcast() { return broadcast_; }

    // The number of tasks alive on the daemon's runtime ("runtimeTasks" of "/status"); set by the run
    // function before serving. Unset: 0.
    void set_runtime_task_counter(std::function<std::uint64_t()> counter) { runtime_tasks_ = std::move(counter); }
    std::uint64_t runtime_tasks() const { return runtime_tasks_ ? runtime_tasks_() : 0; }

    // The clock of the routes' own deadlines (the manifest fetch), replaceable by tests.
    support::async::Clock& clock() { return clock_; }

    // Timing of "/events" (keep-alive interval and its clock), replaceable by tests.
    support::http::SseOptions& event_stream_options() { return sse_; }

private:
    using Channel = std::pair<EventSender, EventReceiver>;
    App(std::shared_ptr<ControlEngine> engine, std::size_t max_streams, std::string control_token, Channel channel);

    std::shared_ptr<ControlEngine> engine_;
    std::string control_token_;
    support::async::Semaphore stream_limit_;
    EventSender events_;
    std::optional<EventReceiver> first_receiver_;
    support::async::RwLock routes_lock_;
    std::vector<ExternalRoute> routes_;
    support::async::Mutex routes_update_;
    std::atomic<bool> service_{true};
    std::atomic<bool> broadcast_{true};
    std::function<std::uint64_t()> runtime_tasks_;
    support::async::Clock clock_ = support::async::Clock::system();
    support::http::SseOptions sse_;
};

enum class ControlErrorCode { InvalidPeer, OwnEndpoint, PeerNotFound };

// {"error": code, "message": message, "ok": false} under `status`, "application/json".
support::http::Response control_error(std::uint16_t status, std::string_view code, std::string_view message);
// The answer of one of the control API's error codes, with its status and message.
support::http::Response control_error(ControlErrorCode code);
// `value` under 200, "application/json": the answer of a control route that succeeded.
support::http::Response json_ok(const support::json::Value& value);

// Refuses (403, plain text "control API is local-only") a request that carries kPeerRequestHeader, a Host
// that is not a loopback literal or "localhost", or an Origin whose host is not one of those; then (401,
// `control_error` "unauthorized") one whose Authorization is not "Bearer {control_token}", compared over
// every byte. An empty `control_token` refuses every request.
support::http::Layer local_only_guard(std::string control_token);

// Whether an Authorization header value is "Bearer " (scheme in any letter case) followed by exactly
// `token`. The time taken does not depend on where the two texts first differ.
bool bearer_matches(std::optional<std::string_view> authorization, std::string_view token);

// Whether a Host header value (host, optional ":port") names this machine's loopback interface.
bool is_loopback_host(std::string_view host);
// Whether an Origin header value ("scheme://host[:port]") names the loopback interface.
bool is_loopback_origin(std::string_view origin);

// GET "/events": the engine's event channel as server-sent events (state: App).
boost::asio::awaitable<support::http::Response> events_route(support::http::Request& request);
// The event stream of a reader: one "data" line per value, "{}" for values missed by falling behind.
support::http::SseNext event_source(std::shared_ptr<EventReceiver> reader);

// The control router: every control route under kControlPrefix and an empty 404 for unknown paths, all
// behind local_only_guard with the token of `app`, with `app` as state.
support::http::Router control_router(std::shared_ptr<App> app);

}  // namespace tolvane::control

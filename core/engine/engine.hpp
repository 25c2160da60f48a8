// The peer connection engine: the one owner of this daemon's connections to peers. It turns an endpoint
// id (or a label naming one) into a live QUIC connection: a pool of one connection per peer, one dial per
// peer at a time, backoff after failed dials, cached dial policies from the address exchange, the
// bootstrap dial followed by the optimised re-dial, the relay-only strike sweep, and the peer registry
// over the peer store. It also sends single HTTP/1.1 requests to peers (`peer_http_request`).
//
//     auto engine = co_await Engine::start(store, secret, /*nat_traversal=*/true);   // waits for a relay
//     auto conn = co_await (*engine)->connection(peer_id);     // pooled, or dialled with backoff
//     auto resp = co_await (*engine)->peer_http_request(peer_id, "GET", "/manifest.json", {}, 0, body);
//     (*engine)->stop_discovery();
//
// The inbound side answers "/.tolvane/addr" with `shared::answer_exchange(stream, headers, leftover,
// remote_id, engine->exchange_answerer())`, which records the requester through `record_peer_exchange`.
// `open_stream` gives a `PeerStream` (core/engine/peer_stream.hpp) whose hold keeps the sweep off the
// connection while a body or tunnel uses it.
//
// An `Engine` lives in a shared handle; its background tasks (the sweep, the discovery events, one path
// watcher per connection) each hold one, and end with the runtime that runs them. Every per-peer map
// has its own asynchronous lock, held for one lookup, insertion or removal and never across a dial, a
// stream, a store request or an event.
#pragma once

#include "core/control/control.hpp"
#include "core/engine/dial_rules.hpp"
#include "core/engine/paths.hpp"
#include "core/engine/peer_list.hpp"
#include "core/manifest/manifest.hpp"
#include "core/shared/exchange.hpp"
#include "core/shared/framing.hpp"
#include "core/store/store.hpp"
#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/message.hpp"
#include "support/json/json.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taln::endpoint {
class Connection;
class Endpoint;
struct QuicTransportConfig;
}  // namespace taln::endpoint
namespace taln_mdns {
class MdnsAddressLookup;
}
namespace support::http {
class Client;
}

namespace tolvane::engine {

using taln_base::EndpointAddr;
using taln_base::PublicKey;
using Connection = taln::endpoint::Connection;

inline constexpr std::size_t kEventCapacity = 512;
inline constexpr std::uint64_t kStallTimeoutMs = 20'000;
inline constexpr std::uint64_t kResponseTimeoutMs = 120'000;
inline constexpr std::chrono::seconds kDialTimeout{4};
inline constexpr std::chrono::seconds kExchangeAnswerTimeout{5};
inline constexpr std::uint64_t kTouchIntervalMs = 30'000;
inline constexpr std::string_view kMdnsServiceName = "talnv1";
inline constexpr std::chrono::milliseconds kMdnsInterval{700};
// Application error code of every close the engine makes, and its reasons.
inline constexpr std::uint64_t kCloseCode = 0;
inline constexpr std::string_view kCloseStale = "stale";
inline constexpr std::string_view kCloseReplaced = "replaced";
inline constexpr std::string_view kCloseIdle = "idle";
inline constexpr std::string_view kCloseNoDirectPath = "no direct path";

// The daemon's QUIC settings: the endpoint library's defaults with 256 concurrent bidirectional streams
// and a 4 MiB stream receive window, with or without NAT traversal.
std::shared_ptr<const taln::endpoint::QuicTransportConfig> transport_config();
std::shared_ptr<const taln::endpoint::QuicTransportConfig> transport_config_no_qnt();

// What tests replace; the daemon uses the defaults.
struct EngineOptions {
    // Times every limited wait (dial, exchange answer, response heads, the sweep's period).
    support::async::Clock clock = support::async::Clock::system();
    // Stored and compared times (backoff, policies, gates, activity): milliseconds since the epoch.
    store::WallClock wall_ms = store::system_wall_ms;
    // `start` only: the address the endpoint binds (default: the library's wildcard binds).
    std::optional<taln_base::SocketAddr> bind_addr;
    // `start` only: whether to wait for a home relay before returning.
    bool wait_for_home_relay = true;
    // `start` only: the mDNS announcement interval.
    std::chrono::milliseconds mdns_interval = kMdnsInterval;
    // `start` only: whether the endpoint asks the router for a port mapping (tests on loopback do not).
    bool port_mapping = true;
};

// A pooled connection as the control routes list it.
struct PooledView {
    std::string key;
    std::uint64_t last_active_ms = 0;
    bool nat_traversal = false;
    bool closed = false;
    support::json::Value paths;  // path_snapshot
    // Handles of bodies and tunnels still in flight on the connection.
    std::uint64_t in_flight = 0;
};

// The response of a peer to `peer_http_request`: its head, and a body that streams as it arrives.
struct PeerResponse {
    std::uint16_t status = 0;
    shared::HeaderList headers;
    std::unique_ptr<support::http::BodySource> body;
};

// The send and receive halves of a new stream on a peer connection, with the pooled entry's activity
// cell and an in-flight hold that keeps the sweep from retiring the connection while it lives.
struct PeerStream;

class Engine final : public control::ControlEngine, public std::enable_shared_from_this<Engine> {
public:
    struct Private;

    // Builds and binds the endpoint (the default preset, the peer ALPN, the daemon's QUIC settings, the
    // given secret key or a new one), adds mDNS discovery to it, waits until a home relay is connected,
    // and starts the sweep and the discovery-events task. Errors: "bind taln endpoint" over the bind
    // error; mDNS's build error unchanged; "Endpoint is closed".
    static boost::asio::awaitable<support::Expected<std::shared_ptr<Engine>, support::Error>> start(
        store::Store store, std::optional<std::array<std::uint8_t, 32>> secret_key, bool nat_traversal,
        EngineOptions options = {});
    // The engine over a bound endpoint, without background tasks (`start` spawns them).
    static std::shared_ptr<Engine> create(boost::asio::any_io_executor executor, taln::endpoint::Endpoint endpoint,
                                          store::Store store, bool nat_traversal, EngineOptions options = {});
    // Spawns the sweep and, given a discovery service, the discovery-events task, on the engine's
    // executor.
    void spawn_background(std::shared_ptr<taln_mdns::MdnsAddressLookup> discovery);

    Engine(boost::asio::any_io_executor executor, taln::endpoint::Endpoint endpoint, store::Store store,
           bool nat_traversal, EngineOptions options);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- settings, events, shared state ----
    const taln::endpoint::Endpoint& endpoint() const;
    store::Store store() const override;
    const PublicKey& id() const;
    bool nat_traversal() const override { return nat_traversal_; }
    std::uint64_t stall_timeout_ms() const { return kStallTimeoutMs; }
    std::uint64_t response_timeout_ms() const { return kResponseTimeoutMs; }
    std::uint64_t now_ms() const;
    const support::async::Clock& clock() const;
    // The loopback HTTP client for this machine's services (idle connections pooled per host).
    const std::shared_ptr<support::http::Client>& http() const;
    std::uint16_t gateway_port() const override { return gateway_port_.load(); }
    void set_gateway_port(std::uint16_t port) override { gateway_port_.store(port); }
    const taln::socket::metrics::Metrics& socket_metrics() const override;

    std::string endpoint_id_text() const override;
    control::EventReceiver subscribe_events() override;
    // Sends to every current subscriber; dropped when there is none.
    void emit(support::json::Value event);
    // Replaces the manifest ("engine_lock").
    boost::asio::awaitable<void> set_manifest(const support::json::Value& manifest) override;
    boost::asio::awaitable<support::json::Value> manifest();
    boost::asio::awaitable<void> set_local_routes(const std::vector<control::LocalRoute>& routes) override;
    boost::asio::awaitable<std::vector<control::LocalRoute>> local_routes();
    boost::asio::awaitable<void> set_identity(const std::optional<std::string>& token) override;
    boost::asio::awaitable<std::optional<std::string>> identity();
    // The identity without a wait: false, leaving `out` alone, when its lock is taken (then `identity`).
    bool identity_now(std::optional<std::string>& out);

    // ---- dial ----
    // Connects within 4 s, with NAT traversal when asked, allowed by the setting and not paused for the
    // peer; otherwise with relay and local addresses only. Gives the connection and the applied flag.
    // Errors: "connect timeout", "connect: {cause}".
    boost::asio::awaitable<support::Expected<std::pair<Connection, bool>, support::Error>> dial_peer(
        PublicKey peer, EndpointAddr addr, bool punch);
    // The peer's stored address; its id with no addresses when nothing usable is stored.
    boost::asio::awaitable<EndpointAddr> stored_addr(PublicKey peer);

    // ---- pool and backoff ----
    // A pooled open connection, or one dial (cached policy, else bootstrap) under the peer's dial lock.
    // Errors: "peer dial backing off for {}s", or the bootstrap's error.
    boost::asio::awaitable<support::Expected<Connection, support::Error>> connection(PublicKey peer);
    // Drops the pooled connection of `key` and closes it with "stale".
    boost::asio::awaitable<void> mark_stale(std::string key);
    // Marks the pooled entry used now; tells the store at most every 30 s. `key` must outlive the wait.
    boost::asio::awaitable<void> touch_pooled(const std::string& key);
    // Marks the entry pooled under `key` now used, whichever connection it holds; nothing when there is
    // none. Tells the store nothing.
    boost::asio::awaitable<void> refresh_pooled(std::string key);
    boost::asio::awaitable<void> record_dial_failure(std::string key);
    boost::asio::awaitable<std::optional<DialBackoff>> backoff_of(std::string key);
    boost::asio::awaitable<std::vector<PooledView>> pool_snapshot();
    boost::asio::awaitable<std::vector<control::PooledConnection>> pooled_connections() override;
    boost::asio::awaitable<std::size_t> pool_size();

    // ---- address exchange and policies ----
    shared::ExchangeInfo local_exchange_info() const override;
    shared::DialPolicy decide_policy(PublicKey peer, const shared::ExchangeInfo& info) const;
    support::json::Value advertised_addrs() const override;
    // Records a peer's exchange record: its relays and local addresses into the store, and a policy for
    // ten minutes. Does nothing for this endpoint's own id. The inbound "/.tolvane/addr" handler calls
    // it with the connection's remote id.
    boost::asio::awaitable<void> record_peer_exchange(PublicKey peer, shared::ExchangeInfo info);
    // The answering side's hook for `shared::answer_exchange`: records under the remote id text (nothing
    // when it is no endpoint id) and answers with this endpoint's record.
    shared::ExchangeAnswerer exchange_answerer();
    boost::asio::awaitable<std::optional<shared::PeerPolicy>> policy_of(std::string key);
    boost::asio::awaitable<std::map<std::string, shared::PeerPolicy>> policies() override;
    boost::asio::awaitable<std::size_t> policy_count();

    // ---- bootstrap ----
    boost::asio::awaitable<EndpointAddr> bootstrap_addr(PublicKey peer);
    boost::asio::awaitable<support::Expected<std::pair<Connection, bool>, support::Error>> bootstrap_and_optimize(
        PublicKey peer);

    // ---- punch gates and the sweep ----
    boost::asio::awaitable<std::map<std::string, PunchGate>> gates_snapshot();
    // Each gated peer's pause end (ms since the epoch).
    boost::asio::awaitable<std::map<std::string, std::uint64_t>> punch_gates() override;
    boost::asio::awaitable<bool> punch_paused(std::string key);
    // One pass of the sweep at the engine's current time.
    boost::asio::awaitable<void> sweep_once();
    // Every 15 s, for ever.
    static boost::asio::awaitable<void> sweep_unpunchable(std::shared_ptr<Engine> engine);

    // ---- registry ----
    boost::asio::awaitable<std::vector<PeerView>> list_peers() override;
    boost::asio::awaitable<void> upsert_peer(PublicKey peer, std::string source,
                                             std::optional<EndpointAddr> addr);
    boost::asio::awaitable<void> set_peer_online(PublicKey peer, bool online);
    boost::asio::awaitable<bool> add_manual_peer(const PublicKey& peer) override;
    boost::asio::awaitable<bool> remove_manual_peer(const PublicKey& peer) override;
    boost::asio::awaitable<std::optional<PublicKey>> resolve_label(const std::string& label) override;
    boost::asio::awaitable<std::uint64_t> store_count();

    // ---- peer requests ----
    // A new stream on the peer's connection; a failed open marks the connection stale and tries once
    // more on a new one. Errors: those of `connection`, or "open stream" over the stream's error.
    boost::asio::awaitable<support::Expected<std::unique_ptr<PeerStream>, support::Error>> open_stream(
        PublicKey peer);
    // One HTTP/1.1 request on a new stream; the body is written by a task of its own while the head is
    // awaited. Errors: "write request: {}", "timed out waiting for response head", "empty response",
    // "read response head: {}", "no response head", or those of `open_stream`.
    boost::asio::awaitable<support::Expected<PeerResponse, support::Error>> peer_http_request(
        PublicKey peer, std::string method, std::string path, shared::HeaderList headers,
        std::optional<std::uint64_t> content_length, std::unique_ptr<support::http::BodySource> body);
    // The peer's "/manifest.json", up to 256 KiB, as raw bytes.
    boost::asio::awaitable<support::Expected<std::string, support::Error>> fetch_peer_manifest_bytes(
        PublicKey peer);
    // The peer's workspaces from its manifest ("fetch_peer_manifest").
    boost::asio::awaitable<support::Expected<std::vector<manifest::ManifestWorkspace>, support::Error>>
    peer_http_request(const PublicKey& peer) override;

    // ---- local discovery switch ----
    bool discovery() const override { return discovery_.load(); }
    boost::asio::awaitable<void> discovery_task() override;
    void stop_discovery() override;
    // The discovery-events task body: announcements become "mdns" peers while the switch is on.
    static boost::asio::awaitable<void> run_discovery_events(std::shared_ptr<Engine> engine,
                                                             std::shared_ptr<taln_mdns::MdnsAddressLookup> lookup);

    // ---- paths ----
    // Logs the connection's path summary whenever it changes, until the connection is gone.
    void watch_connection_paths(PublicKey peer, const Connection& conn);

private:
    bool nat_traversal_;
    std::atomic<bool> discovery_{false};
    std::atomic<std::uint16_t> gateway_port_{0};
    std::unique_ptr<Private> p_;
};

}  // namespace tolvane::engine

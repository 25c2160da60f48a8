/*
 * Binds the network endpoint and keeps one pooled connection per peer, over which HTTP-style
 * requests travel on separate bidirectional streams. A request goes from peer_http_request to
 * open_stream, which takes a pooled connection or has connection() dial one, either with a cached
 * policy or by a bootstrap dial, an address exchange and a better second dial. The state sits in
 * Engine::Private, with separate locks for the pool, gates, backoff, policies and other tables;
 * code that holds one must let go before calling a helper that takes the same one. Two background
 * tasks hold the Engine by shared_ptr: a periodic sweep that retires idle or relay-only
 * connections, and a reader that turns mDNS events into store rows. start() must bind before it
 * takes the mDNS handle, and create the Engine before it spawns these tasks.
 */
#include "core/engine/engine.hpp"

#include "core/engine/paths.hpp"
#include "core/engine/peer_stream.hpp"
#include "core/stream_lifecycle/body_stream.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/deadline.hpp"
#include "support/http/client.hpp"
#include "support/async/sync.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/endpoint/state.hpp"
#include "taln/socket/socket.hpp"
#include "taln_mdns/address_lookup.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::engine {

namespace net = boost::asio;
using support::Error;
using support::unexpected;
using support::async::RwLock;
using taln_base::IpAddr;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

namespace {

constexpr std::size_t kExchangeAnswerLimit = shared::kExchangeBodyLimit;
constexpr std::size_t kHeadReadPiece = 8192;
// The read loop tests this after appending a piece of up to 8192 bytes, so the buffer can end
// somewhat above the limit; it marks where reading stops, not a hard size.
constexpr std::size_t kHeadLimit = 65536;
constexpr std::size_t kManifestLimit = 262144;
constexpr auto kSweepPeriod = std::chrono::seconds(15);


std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool same_key(const PublicKey& a, const PublicKey& b) {
    // Constant time: the comparison does not tell how many leading bytes agree.
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < PublicKey::length; ++i) diff |= a.as_bytes()[i] ^ b.as_bytes()[i];
    return diff == 0;
}

support::json::Value event(std::string_view type) {
    support::json::Value v = support::json::Value::object();
    v["type"] = type;
    return v;
}

// An address-lookup service handed to the endpoint that forwards to the shared mDNS service, so that
// the engine keeps a handle of the same service for its discovery events. The endpoint drops it when it
// closes: the service stops then (its goodbye goes out), although the engine's handle lives on.
class SharedMdns final : public taln::address_lookup::AddressLookup {
public:
    explicit SharedMdns(std::shared_ptr<taln_mdns::MdnsAddressLookup> inner) : inner_(std::move(inner)) {}
    ~SharedMdns() override { inner_->stop(); }
    std::string debug_string() const override { return inner_->debug_string(); }
    void publish(const taln::address_lookup::EndpointData& data) override { inner_->publish(data); }
    taln::address_lookup::BoxedItemStream resolve(const taln::address_lookup::EndpointId& id) override {
        return inner_->resolve(id);
    }

private:
    std::shared_ptr<taln_mdns::MdnsAddressLookup> inner_;
};

// Builds the mDNS service when the endpoint binds, and keeps a handle of it for the engine.
class MdnsSlot final : public taln::address_lookup::AddressLookupBuilder {
public:
    explicit MdnsSlot(std::chrono::milliseconds interval) : interval_(interval) {}
    support::Expected<taln::address_lookup::BoxedAddressLookup, Error> into_address_lookup(
        const taln::address_lookup::BoundEndpoint& endpoint) && override {
        // The error or the finished service is stored in the slot under the mutex, because the
        // builder itself is consumed by the bind and start() has no other way to get at either.
        taln_mdns::MdnsAddressLookupBuilder builder;
        builder.service_name = std::string(kMdnsServiceName);
        builder.interval = interval_;
        builder.advertise = true;
        auto built = builder.build(endpoint);
        if (!built) {
            std::lock_guard lock(m_);
            failure_ = built.error();
            return unexpected(built.error());
        }
        // The service gets two owners from here: the SharedMdns wrapper given to the endpoint, and
        // the slot until take() hands its share to the engine.
        std::shared_ptr<taln_mdns::MdnsAddressLookup> shared(std::move(*built));
        {
            std::lock_guard lock(m_);
            lookup_ = shared;
        }
        return std::make_unique<SharedMdns>(std::move(shared));
    }
    std::shared_ptr<taln_mdns::MdnsAddressLookup> take() {
        std::lock_guard lock(m_);
        // Moves the handle out, so a second call gives null. start() reads null after a successful
        // bind as an endpoint that is already closed.
        return std::move(lookup_);
    }
    // The service's own build error, when building it failed the bind.
    std::optional<Error> failure() {
        std::lock_guard lock(m_);
        return failure_;
    }

private:
    std::chrono::milliseconds interval_;
    std::mutex m_;
    std::shared_ptr<taln_mdns::MdnsAddressLookup> lookup_;
    std::optional<Error> failure_;
};

// Until the endpoint reports its home relay's status, its address carrying a relay URL is the sign
// that a home relay is up.
net::awaitable<void> wait_for_home_relay(const taln::endpoint::Endpoint& endpoint, support::async::Clock clock) {
    auto watch = endpoint.watch_addr();
    for (;;) {
        // The current address is looked at before the first wait, so an endpoint that already has
        // a relay URL returns at once instead of waiting for a further change.
        auto addr = watch.get();
        if (!addr.relay_urls().empty()) co_return;
        auto changed = co_await watch.changed();
        if (!changed) {
            // The endpoint shut down: the start never completes.
            for (;;) co_await support::async::sleep(clock, std::chrono::hours(24));
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// State

struct Pooled {
    Connection conn;
    // A shared atomic cell, also held by the streams opened on this connection, so they can record
    // activity without taking the pool lock.
    Cell last_active;
    // When the store was last told of activity. It is a plain number, so it changes under the
    // pool's write lock, unlike the two cells.
    std::uint64_t touched_ms = 0;
    // Whether NAT traversal was really applied to this dial, not merely asked for; the sweep
    // observes gates just for entries where this is true.
    bool nat_traversal = false;
    // While this is above zero the sweep neither retires the entry as idle nor lets it be struck
    // as relay-only.
    Cell in_flight;
};

struct Engine::Private {
    taln::endpoint::Endpoint endpoint;
    store::Store store;
    EngineOptions options;
    net::any_io_executor executor;
    std::string id_text;

    // This lock guards the map declared right after it, and the pairs below follow the same
    // pattern. Where two tables are needed, the methods here take the locks one after the other
    // and copy data across, so no lock order has to be kept between tables.
    RwLock gates_lock;
    std::unordered_map<std::string, PunchGate> gates;
    RwLock backoff_lock;
    std::unordered_map<std::string, DialBackoff> backoff;
    RwLock manifest_lock;
    support::json::Value manifest;
    RwLock routes_lock;
    std::vector<control::LocalRoute> local_routes;
    RwLock pool_lock;
    std::unordered_map<std::string, Pooled> pool;
    RwLock policies_lock;
    std::unordered_map<std::string, shared::PeerPolicy> policies;
    RwLock identity_lock;
    std::optional<std::string> identity;
    support::async::Mutex dial_locks_lock;
    // One mutex per peer, held while that peer is being dialled. The shared_ptr lets connection()
    // keep the mutex after releasing the lock on this map.
    std::unordered_map<std::string, std::shared_ptr<support::async::Mutex>> dial_locks;
    control::EventSender events;
    // Zeros, for an endpoint without a socket.
    taln::socket::metrics::Metrics unbound_metrics;
    std::shared_ptr<support::http::Client> http;
    // Parsed keys by their text: decoding a key is a curve-point check, and the gateway resolves the
    // same few labels on every request. Only the parse is kept; which peer a label names is looked up
    // anew each time, so a removed or re-labelled peer is unreachable at once.
    std::mutex parsed_keys_lock;
    std::unordered_map<std::string, PublicKey> parsed_keys;

    Private(taln::endpoint::Endpoint ep, store::Store st, EngineOptions opts, control::EventSender ev)
        : endpoint(std::move(ep)), store(std::move(st)), options(std::move(opts)), events(std::move(ev)) {}
};

std::shared_ptr<const taln::endpoint::QuicTransportConfig> transport_config() {
    auto c = taln::endpoint::QuicTransportConfig::default_config();
    c.settings.max_streams_bidi = 256;
    c.settings.stream_receive_window = 4 * 1024 * 1024;
    return std::make_shared<const taln::endpoint::QuicTransportConfig>(std::move(c));
}

std::shared_ptr<const taln::endpoint::QuicTransportConfig> transport_config_no_qnt() {
    // Copies the settings of transport_config(), so the two variants differ in the traversal
    // address count alone and a change to stream limits reaches both.
    auto c = *transport_config();
    c.max_nat_traversal_addresses = 0;
    return std::make_shared<const taln::endpoint::QuicTransportConfig>(std::move(c));
}

Engine::Engine(net::any_io_executor executor, taln::endpoint::Endpoint endpoint, store::Store store,
               bool nat_traversal, EngineOptions options)
    : nat_traversal_(nat_traversal) {
    // now_ms() and send_body() call this function without a check, so it must be filled before the
    // options move into Private.
    if (!options.wall_ms) options.wall_ms = store::system_wall_ms;
    auto channel = support::async::broadcast<support::json::Value>(kEventCapacity);
    // The receiving side that comes with the channel goes at once: events nobody follows are lost.
    p_ = std::make_unique<Private>(std::move(endpoint), std::move(store), std::move(options), std::move(channel.first));
    // The HTTP client receives a copy of the executor; the move into p_ has to stay after it.
    // Likewise the id text is read from p_->endpoint, because the parameter has been moved from by
    // then.
    p_->http = std::make_shared<support::http::Client>(executor);
    p_->executor = std::move(executor);
    p_->id_text = p_->endpoint.id().to_string();
    // A valid manifest with no workspaces stands here until set_manifest() replaces the whole
    // document, so manifest() has an answer from the start.
    p_->manifest = support::json::Value::object();
    p_->manifest["version"] = "0.1.4";
    p_->manifest["endpointId"] = p_->id_text;
    p_->manifest["workspaces"] = support::json::Value::array();
}

Engine::~Engine() = default;

std::shared_ptr<Engine> Engine::create(net::any_io_executor executor, taln::endpoint::Endpoint endpoint,
                                       store::Store store, bool nat_traversal, EngineOptions options) {
    return std::make_shared<Engine>(std::move(executor), std::move(endpoint), std::move(store), nat_traversal,
                                    std::move(options));
}

void Engine::spawn_background(std::shared_ptr<taln_mdns::MdnsAddressLookup> discovery) {
    auto ex = p_->executor;
    // shared_from_this() works only on an Engine already owned by a shared_ptr, which create()
    // provides; calling this from the constructor would throw. The sweep task loops without end
    // and holds its own reference, so the Engine lives at least as long as that task.
    support::async::spawn(ex, sweep_unpunchable(shared_from_this())).detach();
    if (discovery) support::async::spawn(ex, run_discovery_events(shared_from_this(), std::move(discovery))).detach();
}

net::awaitable<support::Expected<std::shared_ptr<Engine>, Error>> Engine::start(
    store::Store store, std::optional<std::array<std::uint8_t, 32>> secret_key, bool nat_traversal,
    EngineOptions options) {
    auto ex = co_await net::this_coro::executor;
    // This is the endpoint's default transport. dial_peer() still passes a config with each dial,
    // as a paused gate can turn traversal off for one peer while the endpoint has it on.
    auto config = nat_traversal ? transport_config() : transport_config_no_qnt();
    // Held by shared_ptr both here and in the builder, so the slot can still be asked for its
    // handle or its error after the bind has used up the builder.
    auto mdns = std::make_shared<MdnsSlot>(options.mdns_interval);
    std::vector<std::string> alpns;
    alpns.emplace_back(shared::kPeerAlpn);
    auto builder = taln::endpoint::Builder::empty()
                       .preset(taln::endpoint::Ovrel{})
                       .alpns(std::move(alpns))
                       .transport_config(*config)
                       .clock(options.clock)
                       .port_mapping(options.port_mapping)
                       .add_address_lookup(mdns);
    if (secret_key) builder = std::move(builder).secret_key(taln_base::SecretKey::from_bytes(*secret_key));
    if (options.bind_addr) builder = std::move(builder).bind_addr(*options.bind_addr);
    auto bound = co_await std::move(builder).bind(ex);
    if (!bound) {
        // The slot's error comes first because it names the real cause; the bind error is the
        // fallback, with context added, when the mDNS service was not what failed.
        if (auto mdns_error = mdns->failure()) co_return unexpected(*mdns_error);
        co_return unexpected(bound.error().context("bind taln endpoint"));
    }
    auto endpoint = std::move(*bound);
    auto discovery = mdns->take();
    if (!discovery) {
        co_await endpoint.close();
        co_return unexpected(Error("Endpoint is closed"));
    }
    // Has to come before create(), which moves the options away. With this option set, start()
    // gives back no engine until a relay URL shows up in the endpoint's address.
    if (options.wait_for_home_relay) co_await wait_for_home_relay(endpoint, options.clock);
    auto engine = create(ex, endpoint, std::move(store), nat_traversal, std::move(options));
    engine->spawn_background(std::move(discovery));
    co_return engine;
}

const taln::endpoint::Endpoint& Engine::endpoint() const { return p_->endpoint; }
store::Store Engine::store() const { return p_->store; }

const taln::socket::metrics::Metrics& Engine::socket_metrics() const {
    // The bound socket's own counters, shared with its transports and remote-state actors.
    const auto& socket = p_->endpoint.socket();
    if (socket && socket->metrics) return *socket->metrics;
    return p_->unbound_metrics;
}
const PublicKey& Engine::id() const { return p_->endpoint.id(); }
// Wall-clock milliseconds, which can step backwards. Ages taken with saturating_sub then come out
// as 0 rather than as a huge number. Sleeps and deadlines use clock() instead.
std::uint64_t Engine::now_ms() const { return p_->options.wall_ms(); }
const support::async::Clock& Engine::clock() const { return p_->options.clock; }
const std::shared_ptr<support::http::Client>& Engine::http() const { return p_->http; }
std::string Engine::endpoint_id_text() const { return p_->id_text; }
control::EventReceiver Engine::subscribe_events() { return p_->events.subscribe(); }
void Engine::emit(support::json::Value value) { (void)p_->events.send(std::move(value)); }

net::awaitable<void> Engine::set_manifest(const support::json::Value& manifest) {
    auto guard = co_await p_->manifest_lock.write();
    p_->manifest = manifest;
}

net::awaitable<support::json::Value> Engine::manifest() {
    auto guard = co_await p_->manifest_lock.read();
    co_return p_->manifest;
}

net::awaitable<void> Engine::set_local_routes(const std::vector<control::LocalRoute>& routes) {
    auto guard = co_await p_->routes_lock.write();
    p_->local_routes = routes;
}

net::awaitable<std::vector<control::LocalRoute>> Engine::local_routes() {
    auto guard = co_await p_->routes_lock.read();
    co_return p_->local_routes;
}

net::awaitable<void> Engine::set_identity(const std::optional<std::string>& token) {
    auto guard = co_await p_->identity_lock.write();
    // An empty token is stored as no token at all, so identity() yields a value only when there is
    // text in it.
    if (token && !token->empty()) {
        p_->identity = token;
    } else {
        p_->identity.reset();
    }
}

bool Engine::identity_now(std::optional<std::string>& out) {
    // Never waits. False means the lock could not be had and `out` was left untouched; it does not
    // mean that no identity is set, which is reported as true with an empty optional.
    auto guard = p_->identity_lock.try_read();
    if (!guard) return false;
    out = p_->identity;
    return true;
}

net::awaitable<std::optional<std::string>> Engine::identity() {
    // Free as a rule: taken at once, without the coroutines of a wait.
    auto guard = p_->identity_lock.try_read();
    if (!guard) guard.emplace(co_await p_->identity_lock.read());
    co_return p_->identity;
}

// ---------------------------------------------------------------------------------------------------------
// Dial

net::awaitable<support::Expected<std::pair<Connection, bool>, Error>> Engine::dial_peer(PublicKey peer,
                                                                                         EndpointAddr addr,
                                                                                         bool punch) {
    const std::string key = peer.to_string();
    // Traversal needs three things: the caller asks for it, the engine has it enabled, and the
    // peer's gate is not paused. The outcome is returned beside the connection and ends up in
    // Pooled::nat_traversal, so the sweep judges a connection by what was actually done.
    bool applied = punch && nat_traversal_;
    if (applied) {
        auto guard = co_await p_->gates_lock.read();
        auto it = p_->gates.find(key);
        if (it != p_->gates.end() && it->second.paused_until_ms > now_ms()) applied = false;
    }
    // Without traversal the peer's non-local IP addresses are left out, so the dial rests on
    // relays, custom addresses and the local network. The target and the transport config have to
    // follow the same flag.
    EndpointAddr target = applied ? std::move(addr) : relay_and_local_addr(addr);
    auto config = applied ? transport_config() : transport_config_no_qnt();
    TLOG_INFO("tolvane_daemon::diag",
              {{"peer", short_endpoint_id(key)}, {"punch", applied}, {"addresses", endpoint_addr_label(target)}},
              "dialing peer");
    // The lambda captures nothing and takes all it needs by value: a coroutine's parameters are
    // kept in its frame, whereas captures would stay in the lambda object.
    auto attempt = [](taln::endpoint::Endpoint ep, EndpointAddr target,
                      taln::endpoint::ConnectOptions opts) -> net::awaitable<support::Expected<Connection, Error>> {
        std::string alpn(shared::kPeerAlpn);
        auto connecting = co_await ep.connect_with_opts(std::move(target), std::move(alpn), std::move(opts));
        if (!connecting) co_return unexpected(Error("connect: " + connecting.error().to_string()));
        auto conn = co_await connecting->wait();
        if (!conn) co_return unexpected(Error("connect: " + conn.error().to_string()));
        co_return std::move(*conn);
    };
    taln::endpoint::ConnectOptions opts;
    opts.transport_config = *config;
    auto run = attempt(p_->endpoint, std::move(target), std::move(opts));
    // One deadline covers both steps, the connect call and the wait for the connection. The outer
    // result is empty on timeout, the inner one carries the dial's own error, hence the two checks
    // below.
    auto bounded = co_await support::async::timeout(p_->options.clock, kDialTimeout, std::move(run));
    if (!bounded) co_return unexpected(Error("connect timeout"));
    if (!*bounded) co_return unexpected(bounded->error());
    co_return std::pair<Connection, bool>(std::move(**bounded), applied);
}

net::awaitable<EndpointAddr> Engine::stored_addr(PublicKey peer) {
    std::string key = peer.to_string();
    auto stored = co_await p_->store.stored_addr(std::move(key));
    // A store error, a missing row and JSON that does not parse all end in the bare id below, so
    // callers get a usable address object in every case and test addrs() for emptiness if they
    // care.
    if (stored && *stored) {
        // The address's own reader: the object form or the [id, addrs] array form.
        auto addr = taln_base::endpoint_addr_from_json(support::json::to_compact_string(**stored));
        if (addr) co_return std::move(*addr);
    }
    co_return EndpointAddr(peer);
}

// ---------------------------------------------------------------------------------------------------------
// Pool and backoff

namespace {

std::optional<Connection> open_entry(const std::unordered_map<std::string, Pooled>& pool, const std::string& key) {
    auto it = pool.find(key);
    // A closed connection counts as absent but its entry is left in place; the sweep removes it
    // later, or connection() overwrites it after a new dial.
    if (it == pool.end() || it->second.conn.inner().close_reason()) return std::nullopt;
    return it->second.conn;
}

}  // namespace

net::awaitable<support::Expected<Connection, Error>> Engine::connection(PublicKey peer) {
    const std::string key = peer.to_string();
    auto pooled = [&]() -> net::awaitable<std::optional<Connection>> {
        std::optional<Connection> found;
        {
            // The pool's lock is free as a rule: taken at once, without the coroutines of a wait.
            auto guard = p_->pool_lock.try_read();
            if (!guard) guard.emplace(co_await p_->pool_lock.read());
            found = open_entry(p_->pool, key);
        }
        // The read guard ended with the block above. touch_pooled() takes the same lock for
        // writing, so calling it with the guard still held would wait on itself.
        if (found) co_await touch_pooled(key);
        co_return found;
    };
    if (auto hit = co_await pooled()) co_return std::move(*hit);
    const std::string short_id = short_endpoint_id(key);

    std::shared_ptr<support::async::Mutex> dial_lock;
    {
        // The map's lock is held just long enough to find or make the peer's mutex, so a slow dial
        // to one peer does not block callers that want another.
        auto guard = co_await p_->dial_locks_lock.lock();
        auto& slot = p_->dial_locks[key];
        if (!slot) slot = std::make_shared<support::async::Mutex>();
        dial_lock = slot;
    }
    // Held until this function returns, so callers for the same peer queue here and a single dial
    // runs at a time.
    auto dialing = co_await dial_lock->lock();
    // Second look after the wait: if the caller ahead succeeded, its connection is in the pool by
    // now and is shared instead of dialling again.
    if (auto hit = co_await pooled()) co_return std::move(*hit);

    {
        // Checked after both pool lookups, so backoff blocks new dials but not the use of an open
        // connection. With 12 001 ms left the caller is told 13s.
        auto guard = co_await p_->backoff_lock.read();
        auto it = p_->backoff.find(key);
        if (it != p_->backoff.end()) {
            if (auto wait = backoff_remaining_secs(it->second, now_ms())) {
                co_return unexpected(Error(fmt::format("peer dial backing off for {}s", *wait)));
            }
        }
    }

    const std::uint64_t policy_clock = now_ms();
    std::optional<shared::PeerPolicy> cached;
    {
        auto guard = co_await p_->policies_lock.read();
        auto it = p_->policies.find(key);
        // The policy is copied out, so the guard is gone before the dial, which can last up to
        // kDialTimeout. An expired entry is passed over like a missing one.
        if (it != p_->policies.end() && it->second.fresh(policy_clock)) cached = it->second;
    }
    std::optional<std::pair<Connection, bool>> made;
    if (cached) {
        // Only the peer's exchanged addresses come from the cache. The decision is made afresh
        // against our current addresses, so moving to another network changes the outcome without
        // a new exchange.
        auto policy = decide_policy(peer, cached->peer_info);
        TLOG_INFO("tolvane_daemon::diag",
                  {{"peer", short_id}, {"same_external", policy.same_external}, {"punch", policy.punch},
                   {"addresses", endpoint_addr_label(policy.dial_addr)}},
                  "dialing peer with cached policy");
        auto dialed = co_await dial_peer(peer, std::move(policy.dial_addr), policy.punch);
        if (dialed) {
            made = std::move(*dialed);
        } else {
            TLOG_INFO("tolvane_daemon::diag", {{"peer", short_id}}, "cached policy dial failed ({}); re-bootstrapping",
                      dialed.error().chain_string());
            // A failed cached dial drops the policy and goes on to the bootstrap within the same
            // call. It does not count as a dial failure; only a failed bootstrap below raises the
            // backoff.
            auto guard = co_await p_->policies_lock.write();
            p_->policies.erase(key);
        }
    }
    if (!made) {
        auto boot = co_await bootstrap_and_optimize(peer);
        if (!boot) {
            co_await record_dial_failure(key);
            co_return unexpected(boot.error());
        }
        made = std::move(*boot);
    }
    Connection conn = made->first;
    {
        auto guard = co_await p_->backoff_lock.write();
        // Any success erases the record, so the next failure counts as the first again and waits
        // 30 s.
        p_->backoff.erase(key);
    }
    // Remember the local-network address the connection runs on.
    {
        // Looks for the path in use. A relayed connection, or one over a non-local IP, leaves the
        // stored address unchanged.
        const auto paths = conn.paths();
        std::optional<taln::socket::FourTuple> selected;
        for (const auto& path : paths) {
            if (path.is_selected()) selected = path.network_path();
        }
        if (selected && selected->kind() == taln::socket::FourTuple::Kind::Ip &&
            shared::is_local_ip(selected->ip_remote().ip())) {
            const SocketAddr connected = selected->ip_remote();
            EndpointAddr stored = co_await stored_addr(peer);
            EndpointAddr kept(stored.id());
            for (const auto& a : stored.addrs()) {
                if (const SocketAddr* ip = a.ip(); ip && ip->ip() == connected.ip()) continue;
                kept.insert(a);
            }
            kept.insert(TransportAddr(shared::canonical_addr(connected)));
            // A failed write is only logged: the connection is up, and the caller should not lose
            // it over a hint for a later dial.
            auto remembered = co_await p_->store.remember_addr(key, std::move(kept));
            if (!remembered) TLOG_WARN("tolvane_daemon::engine", "remember address: {}", remembered.error().to_string());
        }
    }
    TLOG_INFO("tolvane_daemon::diag", {{"peer", short_id}, {"paths", summarize_paths(conn)}}, "connected to peer");
    watch_connection_paths(peer, conn);
    const std::uint64_t t = now_ms();
    {
        auto guard = co_await p_->pool_lock.write();
        // Replaces a closed entry that may still sit under this key. The cells are new, so streams
        // of the old connection keep counting on their own cells and cannot make this entry look
        // busy. touched_ms starts at t because the store is told right below. The peer's dial lock
        // is still held, so the next caller in the queue finds this entry.
        p_->pool.insert_or_assign(key, Pooled{conn, std::make_shared<std::atomic<std::uint64_t>>(t), t, made->second,
                                              std::make_shared<std::atomic<std::uint64_t>>(0)});
    }
    (void)co_await p_->store.mark_active(key, t);
    co_return conn;
}

net::awaitable<void> Engine::touch_pooled(const std::string& key) {
    const std::uint64_t now = now_ms();
    bool tell = false;
    {
        auto guard = p_->pool_lock.try_write();
        // The write lock is needed for touched_ms; the activity cell alone could be set under a
        // read lock, as open_stream() does.
        if (!guard) guard.emplace(co_await p_->pool_lock.write());
        auto it = p_->pool.find(key);
        if (it != p_->pool.end()) {
            it->second.last_active->store(now);
            // Limits how often the store is told: the cell moves on every call, the store write
            // happens at most once per kTouchIntervalMs and connection. The interval is tested
            // under the lock, so of two callers arriving together one does the write.
            if (saturating_sub(now, it->second.touched_ms) >= kTouchIntervalMs) {
                it->second.touched_ms = now;
                tell = true;
            }
        }
    }
    // Runs after the guard is gone, so a slow store does not hold up the pool.
    if (tell) (void)co_await p_->store.mark_active(key, now);
}

net::awaitable<void> Engine::mark_stale(std::string key) {
    auto guard = co_await p_->pool_lock.write();
    auto it = p_->pool.find(key);
    // Nothing pooled means nothing to do, so calling this twice for one peer is harmless. The
    // close affects the whole connection, including other requests that are running on it.
    if (it == p_->pool.end()) co_return;
    it->second.conn.close(kCloseCode, kCloseStale);
    p_->pool.erase(it);
}

net::awaitable<void> Engine::record_dial_failure(std::string key) {
    auto guard = co_await p_->backoff_lock.write();
    // Creates a zeroed record on the first failure; advance_backoff() then raises it to 1 and sets
    // a 30 s wait. connection() erases the record on success.
    auto& entry = p_->backoff[key];
    const std::uint64_t delay = advance_backoff(entry, now_ms());
    TLOG_INFO("tolvane_daemon::diag",
              {{"peer", short_endpoint_id(key)}, {"failures", entry.failures}, {"retry_in_secs", delay / 1000}},
              "peer dial failed; backing off");
}

net::awaitable<std::optional<DialBackoff>> Engine::backoff_of(std::string key) {
    auto guard = co_await p_->backoff_lock.read();
    auto it = p_->backoff.find(key);
    if (it == p_->backoff.end()) co_return std::nullopt;
    co_return it->second;
}

net::awaitable<std::vector<PooledView>> Engine::pool_snapshot() {
    std::vector<std::pair<std::string, Pooled>> copy;
    {
        auto guard = co_await p_->pool_lock.read();
        // Entries are copied under the lock and examined after it. The copied cells are shared
        // with the pool, so the loads below still see current values.
        copy.assign(p_->pool.begin(), p_->pool.end());
    }
    std::vector<PooledView> out;
    for (auto& [key, entry] : copy) {
        out.push_back(PooledView{key, entry.last_active->load(), entry.nat_traversal,
                                 entry.conn.inner().close_reason().has_value(), path_snapshot(entry.conn),
                                 entry.in_flight->load()});
    }
    co_return out;
}

net::awaitable<std::vector<control::PooledConnection>> Engine::pooled_connections() {
    std::vector<control::PooledConnection> out;
    auto guard = co_await p_->pool_lock.read();
    for (const auto& [key, entry] : p_->pool) {
        // The callback holds its own copy of the connection and reads the paths when it is called,
        // by which time this lock has been released and the entry may have left the pool.
        out.push_back(control::PooledConnection{key, [conn = entry.conn] {
                                                    auto paths = path_snapshot(conn);
                                                    return std::vector<support::json::Value>(paths.begin(), paths.end());
                                                }});
    }
    co_return out;
}

net::awaitable<std::size_t> Engine::pool_size() {
    auto guard = co_await p_->pool_lock.read();
    co_return p_->pool.size();
}

// ---------------------------------------------------------------------------------------------------------
// Address exchange and policies

shared::ExchangeInfo Engine::local_exchange_info() const {
    // Read from the endpoint on each call, so exchanges and policy decisions follow address
    // changes without any cache to refresh.
    const EndpointAddr addr = p_->endpoint.addr();
    std::vector<std::string> relays;
    for (const auto& url : addr.relay_urls()) relays.push_back(url.as_str());
    const auto direct = addr.ip_addrs();
    return shared::local_exchange_info(p_->id_text, relays, direct);
}

shared::DialPolicy Engine::decide_policy(PublicKey peer, const shared::ExchangeInfo& info) const {
    return shared::decide_policy(local_exchange_info(), peer, info, nat_traversal_);
}

support::json::Value Engine::advertised_addrs() const {
    const EndpointAddr addr = p_->endpoint.addr();
    std::vector<std::string> relays;
    for (const auto& url : addr.relay_urls()) relays.push_back(url.as_str());
    const auto direct = addr.ip_addrs();
    return shared::advertised_addrs(relays, direct);
}

net::awaitable<void> Engine::record_peer_exchange(PublicKey peer, shared::ExchangeInfo info) {
    // Our own key is ignored, so the engine never stores or caches itself as a peer.
    if (same_key(peer, id())) co_return;
    const std::string key = peer.to_string();
    EndpointAddr addr(peer);
    for (const auto& text : info.relay) {
        auto url = taln_base::RelayUrl::from_str(text);
        // A relay text that does not parse is skipped and the rest of the exchange is still used.
        if (url) addr.insert(TransportAddr(std::move(*url)));
    }
    for (const auto& a : info.lan) addr.insert(TransportAddr(shared::canonical_addr(a)));
    // With no usable relay or local address the stored one is left alone; the policy below is
    // cached even then.
    if (!addr.addrs().empty()) {
        auto remembered = co_await p_->store.remember_addr(key, std::move(addr));
        if (!remembered) {
            TLOG_WARN("tolvane_daemon::engine", "remember exchanged address {}: {}", key, remembered.error().to_string());
        }
    }
    // The expiry is the creation time plus the lifetime, held at the maximum on overflow. `info`
    // is moved only here because the loops above still read from it.
    const std::uint64_t created = now_ms();
    auto guard = co_await p_->policies_lock.write();
    p_->policies.insert_or_assign(
        key, shared::PeerPolicy{std::move(info), created, saturating_add(created, shared::kPeerPolicyTtlMs)});
}

shared::ExchangeAnswerer Engine::exchange_answerer() {
    // The answerer holds the Engine weakly so that it does not keep it alive. Each callback locks
    // the reference for the length of its own work; once the Engine is gone, recording does
    // nothing and local_info gives an empty ExchangeInfo.
    std::weak_ptr<Engine> weak = weak_from_this();
    shared::ExchangeAnswerer answerer;
    answerer.record = [weak](const shared::ExchangeInfo& info, std::string_view remote_id) -> net::awaitable<void> {
        auto engine = weak.lock();
        if (!engine) co_return;
        auto peer = PublicKey::from_str(remote_id);
        if (!peer) co_return;
        co_await engine->record_peer_exchange(*peer, info);
    };
    answerer.local_info = [weak]() {
        auto engine = weak.lock();
        return engine ? engine->local_exchange_info() : shared::ExchangeInfo{};
    };
    answerer.clock = p_->options.clock;
    return answerer;
}

net::awaitable<std::optional<shared::PeerPolicy>> Engine::policy_of(std::string key) {
    auto guard = co_await p_->policies_lock.read();
    auto it = p_->policies.find(key);
    if (it == p_->policies.end()) co_return std::nullopt;
    co_return it->second;
}

net::awaitable<std::map<std::string, shared::PeerPolicy>> Engine::policies() {
    auto guard = co_await p_->policies_lock.read();
    co_return std::map<std::string, shared::PeerPolicy>(p_->policies.begin(), p_->policies.end());
}

net::awaitable<std::size_t> Engine::policy_count() {
    auto guard = co_await p_->policies_lock.read();
    co_return p_->policies.size();
}

// ---------------------------------------------------------------------------------------------------------
// Bootstrap

net::awaitable<EndpointAddr> Engine::bootstrap_addr(PublicKey peer) {
    EndpointAddr stored = co_await stored_addr(peer);
    if (stored.addrs().empty()) co_return EndpointAddr(peer);
    // Our own IPs serve as the measure for ranking: stored local addresses that share a network
    // with one of them are tried first.
    std::vector<IpAddr> own;
    for (const auto& a : p_->endpoint.addr().ip_addrs()) own.push_back(a.ip());
    co_return bootstrap_addr_from(stored, own);
}

namespace {

// The requesting side of the address exchange on a bootstrap connection.
net::awaitable<support::Expected<shared::ExchangeInfo, Error>> exchange_addresses(Connection conn,
                                                                                  std::string peer_text,
                                                                                  shared::ExchangeInfo mine,
                                                                                  support::async::Clock clock) {
    // Serialised before a stream is opened, so a failure here leaves nothing to clean up on the
    // connection.
    auto body = mine.serialize();
    if (!body) co_return unexpected(body.error().context("serialize exchange"));
    auto opened = co_await conn.inner().async_open_bi();
    if (!opened) co_return unexpected(taln::endpoint::connection_error(opened.error()).context("open exchange stream"));
    auto& [send, recv] = *opened;
    // The exact Content-Length tells the other side where the JSON ends, and Connection: close
    // fits a stream that carries a single request. The text must outlive the write, which works on
    // a view of it; being a local of the coroutine, it does.
    const std::string head = fmt::format(
        "POST {} HTTP/1.1\r\nHost: tolvane\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n",
        shared::kExchangePath, body->size());
    auto wrote = co_await send.async_write_all(bytes_of(head));
    if (!wrote) co_return unexpected(Error(wrote.error().message()).context("write exchange head"));
    wrote = co_await send.async_write_all(bytes_of(*body));
    if (!wrote) co_return unexpected(Error(wrote.error().message()).context("write exchange body"));
    (void)send.finish();
    // The deadline covers reading the answer, not opening the stream or writing to it. The size
    // limit bounds what a peer can make us hold in memory.
    auto read = co_await support::async::timeout(clock, kExchangeAnswerTimeout, recv.async_read_to_end(kExchangeAnswerLimit));
    if (!read) co_return unexpected(Error("address exchange timeout"));
    if (!*read) co_return unexpected(Error((*read).error().message()).context("read exchange response"));
    const std::string answer((**read).begin(), (**read).end());
    auto parsed = shared::parse_http_response(answer);
    if (!parsed) co_return unexpected(parsed.error());
    if (parsed->status != 200) co_return unexpected(Error(fmt::format("address exchange returned {}", parsed->status)));
    auto info = shared::ExchangeInfo::deserialize(parsed->body);
    if (!info) co_return unexpected(info.error().context("parse exchange response"));
    if (info->version != 1) {
        co_return unexpected(Error(fmt::format("unsupported address exchange version {}", info->version)));
    }
    // The answer must name the peer that was dialled. Without this check the addresses of one
    // endpoint could be remembered and cached under the key of another.
    if (info->endpoint_id != peer_text) co_return unexpected(Error("address exchange peer id mismatch"));
    co_return std::move(*info);
}

}  // namespace

net::awaitable<support::Expected<std::pair<Connection, bool>, Error>> Engine::bootstrap_and_optimize(
    PublicKey peer) {
    const std::string key = peer.to_string();
    const std::string short_id = short_endpoint_id(key);
    EndpointAddr boot_addr = co_await bootstrap_addr(peer);
    // The first dial goes without traversal, to at most two relays and two local addresses. Its
    // purpose is to reach the peer at all, so that addresses can be exchanged. Its error goes back
    // to connection(), which records it for the backoff.
    auto boot = co_await dial_peer(peer, std::move(boot_addr), false);
    if (!boot) co_return unexpected(boot.error());
    Connection bootstrap = boot->first;
    shared::ExchangeInfo mine = local_exchange_info();
    auto exchanged = co_await exchange_addresses(bootstrap, key, std::move(mine), p_->options.clock);
    if (!exchanged) {
        TLOG_INFO("tolvane_daemon::diag", {{"peer", short_id}},
                  "address exchange unavailable ({}); falling back to a legacy dial", exchanged.error().chain_string());
        // Without an exchange there is no policy, so every stored address is tried with traversal
        // allowed. If that fails too, the working bootstrap connection is kept.
        EndpointAddr whole = co_await stored_addr(peer);
        auto legacy = co_await dial_peer(peer, std::move(whole), true);
        if (legacy) {
            // The bootstrap is closed only once its replacement is up; closing it earlier could
            // leave the caller with no connection at all.
            bootstrap.close(kCloseCode, kCloseReplaced);
            co_return std::move(*legacy);
        }
        // False tells the pool that no traversal was used, so the sweep will not strike this
        // connection for staying on a relay.
        co_return std::pair<Connection, bool>(bootstrap, false);
    }
    // Done before the second dial, so the peer's addresses are remembered even if that dial fails,
    // and connection() can go straight to the policy next time while it is fresh.
    co_await record_peer_exchange(peer, *exchanged);
    auto policy = decide_policy(peer, *exchanged);
    TLOG_INFO("tolvane_daemon::diag",
              {{"peer", short_id}, {"same_external", policy.same_external}, {"punch", policy.punch},
               {"addresses", endpoint_addr_label(policy.dial_addr)}},
              "dialing peer with exchanged addresses");
    auto optimized = co_await dial_peer(peer, std::move(policy.dial_addr), policy.punch);
    if (optimized) {
        bootstrap.close(kCloseCode, kCloseReplaced);
        co_return std::move(*optimized);
    }
    TLOG_WARN("tolvane_daemon::diag", {{"peer", short_id}}, "optimized dial failed, keeping bootstrap: {}",
              optimized.error().chain_string());
    co_return std::pair<Connection, bool>(bootstrap, false);
}

// ---------------------------------------------------------------------------------------------------------
// Punch gates and the sweep

net::awaitable<std::map<std::string, PunchGate>> Engine::gates_snapshot() {
    auto guard = co_await p_->gates_lock.read();
    co_return std::map<std::string, PunchGate>(p_->gates.begin(), p_->gates.end());
}

net::awaitable<std::map<std::string, std::uint64_t>> Engine::punch_gates() {
    auto guard = co_await p_->gates_lock.read();
    std::map<std::string, std::uint64_t> out;
    // Gives the raw stamp for every known gate, including 0 and times already past. A caller has
    // to compare it with the current time, as punch_paused() does.
    for (const auto& [key, gate] : p_->gates) out.emplace(key, gate.paused_until_ms);
    co_return out;
}

net::awaitable<bool> Engine::punch_paused(std::string key) {
    auto guard = co_await p_->gates_lock.read();
    auto it = p_->gates.find(key);
    co_return it != p_->gates.end() && it->second.paused_until_ms > now_ms();
}

net::awaitable<void> Engine::sweep_once() {
    // One time stamp serves the whole pass, so all entries are judged alike however long the store
    // calls in between take.
    const std::uint64_t now = now_ms();
    struct Retired {
        std::string key;
        Connection conn;
        std::uint64_t last_active;
    };
    // Entries leave the pool under the lock but are closed and reported after it, since the store
    // calls wait and would otherwise stall every request.
    std::vector<Retired> retired;
    {
        auto guard = co_await p_->pool_lock.write();
        for (auto it = p_->pool.begin(); it != p_->pool.end();) {
            const bool closed = it->second.conn.inner().close_reason().has_value();
            const std::uint64_t last = it->second.last_active->load();
            // A connection that carries a body or a tunnel is in use, however quiet it looks.
            const bool busy = it->second.in_flight->load() > 0;
            // A closed connection goes even with work in flight, because that work cannot finish
            // on it. An open one needs to be both free and unused for more than 120 s; with a pass
            // about every 15 s it usually goes within some 135 s of its last use.
            if (closed || (!busy && is_idle(last, now))) {
                retired.push_back(Retired{it->first, it->second.conn, last});
                // erase() gives the next position; advancing the old iterator after the erase
                // would be invalid.
                it = p_->pool.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& r : retired) {
        r.conn.close(kCloseCode, kCloseIdle);
        (void)co_await p_->store.sweep_store_request(r.key, r.last_active);
        auto e = event("peer_disconnected");
        e["endpointId"] = r.key;
        e["reason"] = kCloseIdle;
        emit(std::move(e));
    }

    struct Seen {
        std::string key;
        bool has_direct = false;
        bool has_relay = false;
        std::uint64_t last_active = 0;
    };
    // A snapshot of what the gates need. It lets the pool lock end before the gates lock is taken,
    // so the two are not held together.
    std::vector<Seen> seen;
    {
        auto guard = co_await p_->pool_lock.read();
        for (const auto& [key, entry] : p_->pool) {
            // Connections made without traversal say nothing about whether a direct path can be
            // had, and busy ones must not be cut, so neither reaches the gates.
            if (!entry.nat_traversal || entry.conn.inner().close_reason() || entry.in_flight->load() > 0) continue;
            Seen s{key};
            // Both flags can be set for one connection. observe_gate() looks at the direct path
            // first, so an additional relay path does no harm.
            for (const auto& path : entry.conn.paths()) {
                if (path.network_path().kind() == taln::socket::FourTuple::Kind::Ip) s.has_direct = true;
                if (path.network_path().kind() == taln::socket::FourTuple::Kind::Relay) s.has_relay = true;
            }
            s.last_active = entry.last_active->load();
            seen.push_back(std::move(s));
        }
    }
    struct Struck {
        std::string key;
        std::uint32_t strikes;
        std::uint64_t paused_until;
    };
    std::vector<Struck> struck;
    {
        auto guard = co_await p_->gates_lock.write();
        for (const auto& s : seen) {
            // The first sighting makes a zeroed gate. With passes at 0, 15 and 30 s, the first
            // starts the observation and the third is the earliest that can strike, provided the
            // connection has been quiet for 10 s.
            auto& gate = p_->gates[s.key];
            if (observe_gate(gate, s.has_direct, s.has_relay, s.last_active, now)) {
                struck.push_back(Struck{s.key, gate.strikes, gate.paused_until_ms});
            }
        }
    }
    for (const auto& s : struck) {
        std::optional<Connection> conn;
        {
            auto guard = co_await p_->pool_lock.write();
            // Looked up again because the lock was free in between and the entry may be gone. In
            // that case there is no close and no event, though the strike stays counted in the
            // gate.
            auto it = p_->pool.find(s.key);
            if (it != p_->pool.end()) {
                conn = it->second.conn;
                p_->pool.erase(it);
            }
        }
        if (!conn) continue;
        // The close makes the next request dial again, and dial_peer() then finds the gate paused
        // and goes without traversal.
        conn->close(kCloseCode, kCloseNoDirectPath);
        (void)co_await p_->store.sweep_store_request(s.key, now);
        TLOG_INFO("tolvane_daemon::diag",
                  {{"peer", short_endpoint_id(s.key)}, {"strikes", s.strikes},
                   {"pause_secs", saturating_sub(s.paused_until, now) / 1000}},
                  "peer stayed relay-only; NAT traversal paused");
        auto e = event("peer_disconnected");
        e["endpointId"] = s.key;
        e["reason"] = "relay-only";
        emit(std::move(e));
    }
}

net::awaitable<void> Engine::sweep_unpunchable(std::shared_ptr<Engine> engine) {
    for (;;) {
        // Sleeps before working, so the first pass comes one period after the start. The period
        // runs between passes and does not include the time a pass takes.
        co_await support::async::sleep(engine->p_->options.clock, kSweepPeriod);
        try {
            co_await engine->sweep_once();
        } catch (const boost::system::system_error&) {
            throw;  // cancellation ends the task
        } catch (const std::exception& e) {
            TLOG_ERROR("tolvane_daemon::engine", "sweep pass failed: {}", e.what());
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Registry

net::awaitable<std::vector<PeerView>> Engine::list_peers() {
    const std::uint64_t now = now_ms();
    std::set<std::string> connected;
    {
        auto guard = co_await p_->pool_lock.read();
        // The keys are copied out first, so the store is not queried with the pool locked. Closed
        // entries not yet swept count as connected here.
        for (const auto& [key, entry] : p_->pool) connected.insert(key);
    }
    auto rows = co_await p_->store.list();
    if (!rows) {
        // A store failure yields an empty list, so a caller cannot tell it from having no peers
        // except by the log.
        TLOG_WARN("tolvane_daemon::engine", "list peers: {}", rows.error().to_string());
        co_return std::vector<PeerView>{};
    }
    std::vector<PeerView> out;
    for (const auto& row : *rows) {
        // Our own row, should the store hold one, is left out of the list.
        if (row.endpoint_id == p_->id_text) continue;
        out.push_back(peer_view(row, peer_online(row, connected, now)));
    }
    sort_peers(out);
    co_return out;
}

net::awaitable<void> Engine::upsert_peer(PublicKey peer, std::string source, std::optional<EndpointAddr> addr) {
    if (same_key(peer, id())) co_return;
    const std::string key = peer.to_string();
    const std::uint64_t now = now_ms();
    auto up = co_await p_->store.upsert(key, std::move(source), std::move(addr), now);
    if (!up) {
        TLOG_WARN("tolvane_daemon::engine", "upsert peer {}: {}", key, up.error().to_string());
        co_return;
    }
    // The event goes out only when the row is new; repeated sightings update the store silently.
    // The empty set passed to peer_online() means its answer rests on the row and the time,
    // without looking at the pool.
    if (up->created) {
        auto e = event("peer_found");
        e["peer"] = control::peer_view_to_json(peer_view(up->row, peer_online(up->row, {}, now)));
        emit(std::move(e));
    }
}

net::awaitable<void> Engine::set_peer_online(PublicKey peer, bool online) {
    if (same_key(peer, id())) co_return;
    const std::string key = peer.to_string();
    auto r = co_await p_->store.set_online(key, online);
    if (!r) TLOG_WARN("tolvane_daemon::engine", "mark peer {} online={}: {}", key, online, r.error().to_string());
}

net::awaitable<bool> Engine::add_manual_peer(const PublicKey& peer) {
    if (same_key(peer, id())) co_return false;
    std::string manual(store::kSourceManual);
    // The upsert makes sure a row exists; set_source() then marks it manual even if the peer was
    // already known from discovery. remove_manual_peer() depends on that mark.
    co_await upsert_peer(peer, manual, std::nullopt);
    const std::string key = peer.to_string();
    auto r = co_await p_->store.set_source(key, std::move(manual));
    if (!r) TLOG_WARN("tolvane_daemon::engine", "mark peer {} manual: {}", key, r.error().to_string());
    // True says that the key was not our own. Store failures are only logged, so this is no proof
    // that the row was written.
    co_return true;
}

net::awaitable<bool> Engine::remove_manual_peer(const PublicKey& peer) {
    const std::string key = peer.to_string();
    auto row = co_await p_->store.get(key);
    if (!row) {
        TLOG_WARN("tolvane_daemon::engine", "look up peer {}: {}", key, row.error().to_string());
        co_return false;
    }
    // Only rows marked manual may be removed this way; unknown peers and those from another source
    // give false and stay untouched.
    if (!*row || (*row)->source != store::kSourceManual) co_return false;
    // The connection is closed before the row is deleted, so a removed peer does not stay in use
    // through the pool.
    co_await mark_stale(key);
    auto removed = co_await p_->store.remove(key);
    if (!removed) {
        TLOG_WARN("tolvane_daemon::engine", "remove peer {}: {}", key, removed.error().to_string());
        co_return false;
    }
    auto e = event("peer_removed");
    e["endpointId"] = key;
    emit(std::move(e));
    co_return true;
}

namespace {
constexpr std::size_t kParsedKeysKept = 256;

std::optional<PublicKey> parse_key_cached(Engine::Private& p, const std::string& text) {
    {
        std::lock_guard lock(p.parsed_keys_lock);
        if (auto it = p.parsed_keys.find(text); it != p.parsed_keys.end()) return it->second;
    }
    // Decoding runs without the lock, so two callers may decode the same text at once; emplace()
    // then keeps the entry already there and both get an equal key. Text that fails to parse is
    // not cached.
    auto key = PublicKey::from_str(text);
    if (!key) return std::nullopt;
    std::lock_guard lock(p.parsed_keys_lock);
    // A full map is started afresh: a daemon talks to far fewer peers than this.
    if (p.parsed_keys.size() >= kParsedKeysKept) p.parsed_keys.clear();
    p.parsed_keys.emplace(text, *key);
    return *key;
}
}  // namespace

net::awaitable<std::optional<PublicKey>> Engine::resolve_label(const std::string& label) {
    if (label.empty()) co_return std::nullopt;
    // Only lower-case hex counts as a full key here. The same 64 digits in upper case go to the
    // store lookup below, which works on the lowered text.
    const bool full_hex = label.size() == 64 && std::all_of(label.begin(), label.end(), [](char c) {
                              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                          });
    if (full_hex || label.size() == 52) {
        // A label that parses as a complete key is used directly, without asking the store. A
        // 52-character label that does not parse is still tried as a prefix.
        if (auto key = parse_key_cached(*p_, label)) co_return *key;
    }
    std::string lower(label);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = co_await p_->store.resolve_prefix(std::move(lower));
    if (!found) {
        // The lowered text was moved into the store call, so it is built again for the log line.
        lower = label;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        TLOG_WARN("tolvane_daemon::engine", "resolve label {}: {}", lower, found.error().to_string());
        co_return std::nullopt;
    }
    if (!*found) co_return std::nullopt;
    auto key = parse_key_cached(*p_, **found);
    if (!key) co_return std::nullopt;
    co_return *key;
}

net::awaitable<std::uint64_t> Engine::store_count() {
    auto n = co_await p_->store.count();
    // A failed count is reported as 0 and not logged.
    co_return n ? *n : 0;
}

// ---------------------------------------------------------------------------------------------------------
// Local discovery

net::awaitable<void> Engine::discovery_task() {
    // Sets the flag that run_discovery_events() checks; the mDNS service itself is neither started
    // nor stopped here. The event is sent even if the flag was already set, and the coroutine ends
    // without waiting.
    discovery_.exchange(true);
    auto e = event("discovery_state");
    e["discovery"] = true;
    emit(std::move(e));
    co_return;
}

void Engine::stop_discovery() {
    // The service goes on running and its events are still read, but they are thrown away until
    // the flag is set again.
    discovery_.exchange(false);
    auto e = event("discovery_state");
    e["discovery"] = false;
    emit(std::move(e));
}

net::awaitable<void> Engine::run_discovery_events(std::shared_ptr<Engine> engine,
                                                  std::shared_ptr<taln_mdns::MdnsAddressLookup> lookup) {
    auto events = co_await lookup->subscribe();
    for (;;) {
        auto next = co_await events.recv();
        if (!next) break;
        // Tested per event after receiving it, so the subscription keeps draining while discovery
        // is off. Peers announced in that time are dropped here and not replayed when it is
        // switched on.
        if (!engine->discovery()) continue;
        if (auto* found = std::get_if<taln_mdns::Discovered>(&*next)) {
            auto addr = found->endpoint_info.to_endpoint_addr();
            std::string source(store::kSourceMdns);
            co_await engine->upsert_peer(found->endpoint_info.endpoint_id, std::move(source), std::move(addr));
        } else if (auto* gone = std::get_if<taln_mdns::Expired>(&*next)) {
            // An expired announcement marks the peer offline but removes nothing: the row, its
            // addresses and any pooled connection stay.
            co_await engine->set_peer_online(gone->endpoint_id, false);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Peer requests

net::awaitable<support::Expected<std::unique_ptr<PeerStream>, Error>> Engine::open_stream(PublicKey peer) {
    const std::string key = peer.to_string();
    // Two rounds at most. A pooled connection may be dead without having noticed, so the first
    // failure to open a stream drops it and the second round dials afresh; a second failure goes
    // to the caller.
    for (int attempt = 0;; ++attempt) {
        // A pooled open connection, with its entry's cells, from one look at the pool: what
        // connection() would give for it, without its coroutines and a second look for the cells.
        std::optional<Connection> conn;
        Cell activity;
        Cell in_flight;
        bool tell_due = false;
        {
            auto guard = p_->pool_lock.try_read();
            if (!guard) guard.emplace(co_await p_->pool_lock.read());
            if (auto it = p_->pool.find(key); it != p_->pool.end() && !it->second.conn.inner().close_reason()) {
                conn.emplace(it->second.conn);
                activity = it->second.last_active;
                in_flight = it->second.in_flight;
                // The entry is marked used here (an atomic cell); the store's own mark, every 30 s, is
                // left to touch_pooled under the write lock.
                const std::uint64_t now = now_ms();
                activity->store(now);
                // Only read here, under a lock that may be shared. touch_pooled() tests the
                // interval again under the write lock, so several callers seeing it due still lead
                // to one store write.
                tell_due = saturating_sub(now, it->second.touched_ms) >= kTouchIntervalMs;
            }
        }
        if (conn) {
            // Called after the read guard has ended, since touch_pooled() needs the write lock on
            // the same pool.
            if (tell_due) co_await touch_pooled(key);
        } else {
            auto made = co_await connection(peer);
            if (!made) co_return unexpected(made.error());
            conn.emplace(std::move(*made));
            auto guard = p_->pool_lock.try_read();
            if (!guard) guard.emplace(co_await p_->pool_lock.read());
            auto it = p_->pool.find(key);
            // The cells are taken only if the pool still holds this very connection. Another
            // caller may have replaced it since connection() returned, and counting on the wrong
            // entry would shield one connection from the sweep and expose the other.
            if (it != p_->pool.end() && it->second.conn.inner() == conn->inner()) {
                activity = it->second.last_active;
                in_flight = it->second.in_flight;
            }
        }
        // With no pool entry the stream gets a cell of its own, so later code can store into it
        // without a null check; the sweep does not see it.
        if (!activity) activity = std::make_shared<std::atomic<std::uint64_t>>(now_ms());
        auto opened = co_await conn->inner().async_open_bi();
        if (opened) {
            // The in-flight hold and a handle of the connection travel with the stream, so the
            // pool entry counts as busy for as long as the stream or the body made from it keeps
            // the hold.
            co_return std::unique_ptr<PeerStream>(new PeerStream{std::move(opened->first), std::move(opened->second),
                                                                 std::move(activity), InFlight(std::move(in_flight)),
                                                                 std::move(*conn)});
        }
        auto error = taln::endpoint::connection_error(opened.error()).context("open stream");
        if (attempt > 0) co_return unexpected(error);
        co_await mark_stale(key);
    }
}

namespace {

// Writes a request body after its head, then finishes the stream; a failed write or body resets it.
net::awaitable<void> send_body(std::shared_ptr<quic::asio::SendStream> send,
                               std::unique_ptr<support::http::BodySource> body, Cell activity, Cell progress,
                               std::shared_ptr<std::atomic<bool>> sent, bool has_body, store::WallClock wall) {
    // A null body skips the loop and finishes the stream right away. That is the case of a request
    // with no declared length and no body.
    while (body) {
        auto chunk = co_await body->next();
        if (!chunk) {
            (void)send->reset(0);
            co_return;
        }
        // An empty optional is the regular end of the body, unlike the error above, which resets
        // the stream so that the peer cannot take a cut-off body for a complete one.
        if (!*chunk) break;
        auto wrote = co_await send->async_write_all(bytes_of(**chunk));
        if (!wrote) {
            (void)send->reset(0);
            co_return;
        }
        // Two stamps for two readers: activity keeps the sweep from seeing an idle connection,
        // progress lets the loop waiting for the response head measure how long the exchange has
        // stood still.
        activity->store(wall());
        progress->store(wall());
    }
    (void)send->finish();
    progress->store(wall());
    // Set after the finish and only for a request with a body. It moves the waiting side from the
    // stall limit to the response limit.
    if (has_body) sent->store(true);
}

// The response body: the bytes read past the head, then the stream, with the stream's hold.
class HeldBody final : public support::http::BodySource {
public:
    HeldBody(std::unique_ptr<support::http::BodySource> inner, InFlight hold, Connection conn)
        : inner_(std::move(inner)), hold_(std::move(hold)), conn_(std::move(conn)) {}
    net::awaitable<support::Expected<std::optional<std::string>, Error>> next() override {
        auto item = co_await inner_->next();
        // The hold ends with the last piece or an error, not when the object is destroyed, so a
        // reader that keeps a finished body around does not keep the connection marked as busy.
        if (!item || !*item) hold_ = InFlight();
        co_return item;
    }
    std::optional<std::string> take_ready() override { return inner_->take_ready(); }
    void recycle(std::string spent) override { inner_->recycle(std::move(spent)); }

private:
    std::unique_ptr<support::http::BodySource> inner_;
    InFlight hold_;
    Connection conn_;
};

// Counts datagram bytes for the whole connection, not for one stream. A rising number therefore
// shows that the peer is alive even when this request gets nothing.
std::uint64_t received_bytes(const Connection& conn) { return conn.inner().stats().udp_rx.bytes; }

}  // namespace

net::awaitable<support::Expected<PeerResponse, Error>> Engine::peer_http_request(
    PublicKey peer, std::string method, std::string path, shared::HeaderList headers,
    std::optional<std::uint64_t> content_length, std::unique_ptr<support::http::BodySource> body) {
    const std::string head = shared::build_http_request(method, path, headers, content_length);
    // A request declared empty ends with its head: head and end leave together, with no upload task.
    const bool empty_body = content_length && *content_length == 0;
    std::unique_ptr<PeerStream> stream;
    // The head is written at most twice, each time on a new stream. Repeating is possible because
    // the body has not been touched yet; once the upload has started there is no retry.
    for (int attempt = 0; !stream; ++attempt) {
        auto opened = co_await open_stream(peer);
        if (!opened) co_return unexpected(opened.error());
        (*opened)->activity->store(now_ms());
        auto wrote = empty_body ? co_await (*opened)->send.async_write_all_and_finish(bytes_of(head))
                                : co_await (*opened)->send.async_write_all(bytes_of(head));
        if (wrote) {
            stream = std::move(*opened);
        } else if (attempt > 0) {
            co_return unexpected(Error("write request: " + wrote.error().message()));
        } else {
            // Drops the pooled connection, so that the second round's open_stream() has to dial
            // instead of getting the same one back.
            co_await mark_stale(peer.to_string());
        }
    }
    // With a declared length the length decides; without one the method does. A POST of unknown
    // length counts as having a body, a GET of unknown length does not, and then uploaded() stays
    // false and the stall limit applies throughout.
    const bool has_body = content_length ? *content_length != 0 : !(method == "GET" || method == "HEAD");
    // What the request shares with its upload task, made only when there is one: a request that ended
    // with its head keeps its send half, progress and upload state here.
    std::uint64_t head_progress = now_ms();
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    std::shared_ptr<std::atomic<bool>> body_sent;
    std::shared_ptr<quic::asio::SendStream> shared_send;
    std::optional<support::async::TaskHandle<void>> uploader;
    if (!empty_body) {
        // The cells are shared_ptrs because the upload task can outlive this coroutine: once the
        // head has arrived it is detached and goes on writing.
        progress = std::make_shared<std::atomic<std::uint64_t>>(head_progress);
        body_sent = std::make_shared<std::atomic<bool>>(false);
        shared_send = std::make_shared<quic::asio::SendStream>(std::move(stream->send));
        // On the caller's loop, with the rest of the request's work.
        uploader.emplace(support::async::spawn(co_await net::this_coro::executor,
                                               send_body(shared_send, std::move(body), stream->activity, progress,
                                                         body_sent, has_body, p_->options.wall_ms)));
    }
    // When there is an upload task, stream->send has been moved from, so all later resets must go
    // through this pointer.
    quic::asio::SendStream* const send = shared_send ? shared_send.get() : &stream->send;
    const auto last_progress = [&] { return progress ? progress->load() : head_progress; };
    const auto uploaded = [&] { return body_sent && body_sent->load(); };
    // Baseline for the timeout below: if this number has not moved by then, nothing at all has
    // come from the peer since the request was sent.
    const std::uint64_t received_before = received_bytes(stream->conn);

    // Ends this request's stream alone; the connection goes only when it has itself gone quiet.
    auto give_up = [&](Error error, bool stale) -> net::awaitable<support::Expected<PeerResponse, Error>> {
        // The upload is aborted before the stream is reset, so the task does not go on writing to
        // a stream that has been given up.
        if (uploader) uploader->abort();
        (void)send->reset(0);
        (void)stream->recv.stop(0);
        if (stale) co_await mark_stale(peer.to_string());
        co_return unexpected(std::move(error));
    };

    // Each read brings a string of just the bytes it took: no 8 KiB array on this coroutine frame, no
    // zero-filling, and the first piece becomes the buffer without a copy.
    std::string buffer;
    for (;;) {
        // Before the upload is complete the limit is about standing still, as each written chunk
        // renews the stamp; afterwards it is the time the peer gets to answer.
        const std::uint64_t limit = uploaded() ? kResponseTimeoutMs : kStallTimeoutMs;
        const std::uint64_t idle = saturating_sub(now_ms(), last_progress());
        // Waits for what is left of the limit: if the limit were 30 000 ms and the last progress
        // 12 000 ms ago, the wait would be 18 000 ms. The floor of 1 ms keeps the deadline from
        // lying in the past.
        const std::uint64_t wait = std::max<std::uint64_t>(1, saturating_sub(limit, idle));
        // The read is bounded without a second coroutine; a read that loses to the limit takes nothing.
        std::optional<support::Expected<quic::stream::ReadResult, quic::stream::StreamError>> read;
        const auto& clock = p_->options.clock;
        std::string piece;
        auto bounded = co_await support::async::with_deadline(
            clock, clock.now() + std::chrono::milliseconds(wait),
            [&](auto token) { return stream->recv.async_read_string(piece, kHeadReadPiece, std::move(token)); });
        if (bounded) {
            auto& [ec, got] = *bounded;
            // Cancelled from outside: ends the request as an awaited read would have.
            if (ec) throw boost::system::system_error(ec);
            read.emplace(std::move(got));
        }
        if (!read) {
            // The upload may have ended during the wait: it decides the limit from now on.
            const std::uint64_t current = uploaded() ? kResponseTimeoutMs : kStallTimeoutMs;
            // The wait was based on the progress known when it began. If the upload has moved on
            // since, the age is below the limit again and the loop goes round with a new wait
            // instead of failing.
            if (saturating_sub(now_ms(), last_progress()) >= current) {
                // Quiet means that no bytes came in on the connection since the request, or that
                // it is closed. Only then is the pooled connection dropped; otherwise the peer is
                // just slow with this answer, and the other streams keep running.
                const bool quiet = received_bytes(stream->conn) == received_before ||
                                   stream->conn.inner().close_reason().has_value();
                Error timed_out("timed out waiting for response head");
                co_return co_await give_up(std::move(timed_out), quiet);
            }
            continue;
        }
        if (!*read) {
            Error failed("read response head: " + read->error().message());
            co_return co_await give_up(std::move(failed), true);
        }
        if ((*read)->end) {
            // An end before any byte drops the connection as stale. An end after some bytes leaves
            // the loop, and the search below decides whether the head is complete.
            if (buffer.empty()) {
                Error empty("empty response");
                co_return co_await give_up(std::move(empty), true);
            }
            break;
        }
        if (progress)
            progress->store(now_ms());
        else
            head_progress = now_ms();
        if (buffer.empty())
            buffer = std::move(piece);
        else
            buffer.append(piece);
        // Searches the whole buffer, not just the new piece, because the blank line may be split,
        // with one CR LF at the end of a piece and the other at the start of the next.
        if (buffer.find("\r\n\r\n") != std::string::npos || buffer.size() >= kHeadLimit) break;
    }
    const auto end = buffer.find("\r\n\r\n");
    // Reached when the stream ended early or the size limit was hit without a blank line. The
    // connection stays pooled, since the peer did answer and only this stream is of no use.
    if (end == std::string::npos) {
        if (uploader) uploader->abort();
        (void)send->reset(0);
        co_return unexpected(Error("no response head"));
    }
    auto parsed = shared::parse_head(std::string_view(buffer).substr(0, end));
    // An error status while the body is still going out means the rest is of no use, so the upload
    // stops here. Below 400 it continues, and the response can be read while the request is still
    // being sent.
    if (parsed.status >= 400 && uploader && !uploader->is_finished()) {
        uploader->abort();
        (void)send->reset(0);
    }
    stream->activity->store(now_ms());
    // From here nobody waits for the upload task. It ends by itself through the body's end, a
    // failed write or the abort above.
    if (uploader) uploader->detach();
    PeerResponse response;
    response.status = parsed.status;
    response.headers = std::move(parsed.headers);
    // The bytes past the head become the body's first piece in the buffer they came in.
    buffer.erase(0, end + 4);
    auto inner = stream_lifecycle::peer_response_body(std::move(buffer), std::move(stream->recv), stream->activity);
    // The body takes over the hold and the connection handle, so the sweep sees the connection as
    // busy until the response has been read or dropped, long after this function has returned.
    response.body = std::make_unique<HeldBody>(std::move(inner), std::move(stream->hold), std::move(stream->conn));
    co_return response;
}

net::awaitable<support::Expected<std::string, Error>> Engine::fetch_peer_manifest_bytes(PublicKey peer) {
    // A declared length of 0 sends head and end together and starts no upload task, which is why a
    // null body is fine here.
    auto response = co_await peer_http_request(peer, "GET", "/manifest.json", {}, 0, nullptr);
    if (!response) co_return unexpected(response.error());
    if (response->status != 200) {
        co_return unexpected(Error(fmt::format("the peer answered HTTP {} for /manifest.json", response->status)));
    }
    std::string document;
    for (;;) {
        auto chunk = co_await response->body->next();
        if (!chunk) co_return unexpected(chunk.error());
        if (!*chunk) break;
        document += **chunk;
        // Tested after each piece is added, so memory can pass the limit by one piece before the
        // fetch is refused. Returning early destroys the response and with it the hold on the
        // connection.
        if (document.size() > kManifestLimit) {
            co_return unexpected(Error(fmt::format("the peer manifest is larger than {} bytes", kManifestLimit)));
        }
    }
    co_return document;
}

net::awaitable<support::Expected<std::vector<manifest::ManifestWorkspace>, Error>> Engine::peer_http_request(
    const PublicKey& peer) {
    // Despite the shared name, this overload sends no request of the caller's choosing: it fetches
    // the peer's manifest and gives the workspaces parsed from it.
    auto document = co_await fetch_peer_manifest_bytes(peer);
    if (!document) co_return unexpected(document.error());
    co_return manifest::parse_workspaces(*document);
}

// ---------------------------------------------------------------------------------------------------------
// Paths

std::uint64_t runtime_tasks(const taln::endpoint::Endpoint& endpoint) {
    const auto& state = endpoint.state();
    // Each step can be null, for instance on an endpoint without a runtime, and counts as 0 tasks.
    if (!state || !state->inner || !state->inner->runtime()) return 0;
    return state->inner->runtime()->task_count();
}

std::string summarize_paths(const Connection& conn) {
    const auto records = path_records(conn);
    return summarize_path_records(records);
}

support::json::Value path_snapshot(const Connection& conn) {
    const auto records = path_records(conn);
    return path_records_json(records);
}

namespace {

net::awaitable<void> watch_paths(std::string peer_label, Connection conn) {
    auto watch = conn.path_watch();
    if (!watch) co_return;
    // The stream ends when the connection's paths are closed with it.
    taln::socket::remote_map::PathListStream stream = watch->stream();
    std::string last;
    for (;;) {
        // The summary is taken before the first wait, so the initial paths are logged too.
        // Comparing with the last text keeps changes that do not show in the summary out of the
        // log.
        std::string now = summarize_paths(conn);
        if (now != last) {
            TLOG_INFO("tolvane_daemon::diag", {{"peer", peer_label}, {"paths", now}}, "connection paths changed");
            last = std::move(now);
        }
        std::optional<taln::socket::remote_map::PathList> next = co_await stream.next();
        if (!next) co_return;
    }
}

}  // namespace

void Engine::watch_connection_paths(PublicKey peer, const Connection& conn) {
    auto ex = p_->executor;
    // The task gets its own label and its own copy of the connection, so it depends on neither the
    // Engine nor the pool entry, and it ends when the path stream does.
    support::async::spawn(ex, watch_paths(short_endpoint_id(peer.to_string()), conn)).detach();
}

}  // namespace tolvane::engine

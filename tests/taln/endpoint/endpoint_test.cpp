// The endpoint: builder defaults and presets, connect's checks in their order, handshakes on loopback
// with their events, hooks, close and the drop without close.
#include "fixture.hpp"

#include <algorithm>
#include <map>
#include <cstdlib>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "quic/conn/error.hpp"
#include "support/async/time.hpp"
#include "taln/endpoint/state.hpp"

namespace taln::endpoint::test {
namespace {

using namespace std::chrono_literals;

// Reads the builder's getters without binding, so no harness is needed. An empty builder already
// plans two sockets, of which the IPv4 wildcard is marked required and the IPv6 one is not, while
// relays, crypto provider and address lookups start out absent.
TEST(Builder, DefaultsAndRelayChoices) {
    auto b = Builder::empty();
    // ASSERT rather than EXPECT, because entries 0 and 1 are indexed right below.
    ASSERT_EQ(b.ip_configs().size(), 2u);
    EXPECT_EQ(b.ip_configs()[0].addr, taln_base::SocketAddr::v4({0, 0, 0, 0}, 0));
    EXPECT_TRUE(b.ip_configs()[0].is_required);
    EXPECT_TRUE(b.ip_configs()[1].addr.is_v6());
    EXPECT_FALSE(b.ip_configs()[1].is_required);
    EXPECT_FALSE(b.relay_map());
    EXPECT_FALSE(b.provider());
    EXPECT_EQ(b.address_lookup_count(), 0u);
    EXPECT_TRUE(b.port_mapping_enabled());

    const auto& q = b.quic_config();
    EXPECT_EQ(q.settings.keep_alive_interval, std::optional<quic::Duration>(5s));
    EXPECT_EQ(q.per_path_idle_timeout, std::optional<std::chrono::milliseconds>(15s));
    EXPECT_EQ(q.per_path_keep_alive_interval, std::optional<std::chrono::milliseconds>(5s));
    EXPECT_EQ(q.max_concurrent_multipath_paths, 8u);
    EXPECT_EQ(q.max_nat_traversal_addresses, 32u);
    EXPECT_TRUE(q.settings.server_address_change);
    EXPECT_EQ(q.settings.idle_timeout, 30s);
    EXPECT_EQ(q.settings.initial_rtt, 333ms);
    // The QUIC transport gets the multipath and NAT-traversal settings too (8 paths: 7 is the largest id).
    const auto t = q.quic_settings();
    EXPECT_EQ(t.max_path_id, std::optional<std::uint32_t>(7));
    EXPECT_EQ(t.path_idle_timeout, std::optional<quic::Duration>(15s));
    EXPECT_EQ(t.path_keep_alive, std::optional<quic::Duration>(5s));
    EXPECT_EQ(t.nat_traversal_limit, 32u);

    struct Case {
        std::string what;
        std::vector<RelayChoice> choices;
        std::optional<std::size_t> relays;  // none: no relay configuration
    };
    // One relay, so the custom row expects a count of 1. It has to stand before the table, whose
    // last row passes it on.
    taln_relay::RelayMap custom({relays::default_eu_relay()});
    // The choices of a row are applied one after another to the same builder, and the last one
    // wins: production (4 relays) followed by staging (2) gives 2, not 6, and a disabled at the
    // end takes the map away again.
    const std::vector<Case> cases = {
        {"default", {RelayChoice::production()}, 4},
        {"default then staging keeps one, the staging map", {RelayChoice::production(), RelayChoice::staging()}, 2},
        {"then disabled", {RelayChoice::production(), RelayChoice::staging(), RelayChoice::disabled()}, std::nullopt},
        {"custom on a builder without relays", {RelayChoice::custom_map(custom)}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto x = Builder::empty();
        for (const auto& choice : c.choices) x = std::move(x).relay_mode(choice);
        // Compares presence before the count. For the disabled row both sides are empty and the
        // size check is skipped; on a mismatch the ASSERT ends the test before an absent map could
        // be dereferenced.
        ASSERT_EQ(x.relay_map().has_value(), c.relays.has_value());
        if (c.relays) {
            EXPECT_EQ(x.relay_map()->urls().size(), *c.relays);
        }
        // A relay choice leaves the IP side alone: the two default sockets are still planned.
        EXPECT_EQ(x.ip_configs().size(), 2u);
    }
}

TEST(Builder, DefaultRelaysAreFullyQualifiedWithAddressDiscovery) {
    for (const auto& map : {relays::default_relay_map(), relays::staging_relay_map()}) {
        for (const auto& config : map.configs_snapshot()) {
            const std::string& url = config->url.as_str();
            EXPECT_EQ(url.substr(0, 8), "https://") << url;
            EXPECT_EQ(url.substr(url.size() - 2), "./") << url;
            // Has to hold before the port is read through the pointer-like member on the next
            // line.
            ASSERT_TRUE(config->quic);
            EXPECT_EQ(config->quic->port, 7842);
            EXPECT_FALSE(config->auth_token);
        }
    }
}

// Works on the real process environment, since that is what from_env reads. The previous setting
// is therefore noted first and put back after the loop.
TEST(Builder, RelaysFromTheEnvironmentGetAddressDiscovery) {
    const char* saved = std::getenv(kEnvRelayUrls);
    // Copied because a later setenv may invalidate the pointer getenv returned. From here on
    // `saved` serves as a null check alone, telling a variable that was set from one that was not.
    const std::string previous = saved ? saved : "";
    struct Case {
        const char* value;
        std::vector<std::string> urls;
    };
    // The last row shows the parsing: the value is split at commas, the empty piece and "not a
    // url" are dropped, and two relays remain. The second row shows that a URL without a path
    // comes back with a trailing slash.
    const Case cases[] = {
        {"", {}},
        {"http://10.99.0.1:3340", {"http://10.99.0.1:3340/"}},
        {"http://b.test,,not a url,https://a.test/", {"http://b.test/", "https://a.test/"}},
    };
    for (const auto& c : cases) {
        ::setenv(kEnvRelayUrls, c.value, 1);
        auto map = relays::from_env();
        // A row without urls expects no map at all, which callers can tell apart from a map with
        // no relays in it.
        if (c.urls.empty()) {
            EXPECT_FALSE(map) << c.value;
            continue;
        }
        ASSERT_TRUE(map) << c.value;
        std::vector<std::string> urls;
        for (const auto& config : map->configs_snapshot()) {
            urls.push_back(config->url.as_str());
            // Without the address-discovery port two endpoints behind NATs never learn their public
            // addresses and cannot leave the relay.
            ASSERT_TRUE(config->quic) << config->url.as_str();
            EXPECT_EQ(config->quic->port, 7842);
        }
        // Both lists are sorted, so the comparison is about which relays came through and not
        // about the order of the snapshot.
        std::sort(urls.begin(), urls.end());
        auto want = c.urls;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(urls, want) << c.value;
    }
    // A variable that was unset before is unset again, not left behind with a value, as later
    // tests in this process read the same environment.
    if (saved) {
        ::setenv(kEnvRelayUrls, previous.c_str(), 1);
    } else {
        ::unsetenv(kEnvRelayUrls);
    }
}

// Covers two effects of the preset: which relay map it picks under the environment switch, and
// that the lookups it brings are added to those already there.
TEST(Builder, OvrelFollowsTheStagingSwitchAndAppendsItsLookups) {
    struct Case {
        const char* env;  // null: unset
        std::size_t relays;
    };
    for (const auto& c : {Case{nullptr, 4}, Case{"", 4}, Case{"1", 2}}) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env) {
            ::setenv("TALN_FORCE_STAGING_RELAYS", c.env, 1);
        } else {
            ::unsetenv("TALN_FORCE_STAGING_RELAYS");
        }
        // The variable has to be set or cleared before this line: the relay map is inspected
        // straight after the preset, with no bind in between, so the choice must have been made by
        // then.
        auto b = Builder::empty().preset(Ovrel{});
        ASSERT_TRUE(b.relay_map());
        EXPECT_EQ(b.relay_map()->urls().size(), c.relays);
        EXPECT_TRUE(b.provider());
        EXPECT_EQ(b.address_lookup_count(), 3u);
    }
    ::unsetenv("TALN_FORCE_STAGING_RELAYS");
    // Lookups add up and are not merged: two applications of the preset with three services each
    // give 6.
    EXPECT_EQ(Builder::empty().preset(Ovrel{}).preset(Ovrel{}).address_lookup_count(), 6u);
}

TEST(Builder, BindNeedsACryptoProvider) {
    Harness h;
    h.run([]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        // No preset and no crypto_provider call, so the builder has none. A valid loopback address
        // is given to keep the address from being the cause of the failure.
        auto none = co_await Builder::empty().bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0")).bind(ex);
        EXPECT_FALSE(none);
        if (!none) {
            EXPECT_TRUE(none.error().is(BindError::InvalidCryptoProvider)) << none.error().chain_string();
        }
        // The counterpart that does bind: the id must be the public half of the secret key used,
        // and the address on offer must contain the one the socket really got.
        auto ep = co_await bind_local(1);
        EXPECT_EQ(ep.id(), key(1).public_key());
        EXPECT_TRUE(ep.addr().addrs().count(taln_base::TransportAddr(ep.bound_addr())));
        co_await ep.close();
    }());
}

// Counts calls and answers as told.
class RecordingHook final : public EndpointHooks {
public:
    // Both answers are fixed here and handed out again on later calls, so a test knows in advance
    // what the hook will say and has to look at the counters to learn whether it was asked.
    RecordingHook(BeforeConnectOutcome before, AfterHandshakeOutcome after) : before_(before), after_(std::move(after)) {}
    std::string fmt() const override { return "RecordingHook"; }
    net::awaitable<BeforeConnectOutcome> before_connect(const EndpointAddr&, std::string_view) override {
        // Runs when the coroutine is awaited, not when it is created, so the counter stands for
        // hooks that were really asked.
        ++before_calls;
        co_return before_;
    }
    net::awaitable<AfterHandshakeOutcome> after_handshake(const Connection&) override {
        ++after_calls;
        // Returns a copy and keeps the member, so a further connection would get the same code and
        // reason.
        co_return after_;
    }
    // Atomic, so a test can read the counters whichever thread ran the hook.
    std::atomic<int> before_calls{0}, after_calls{0};

private:
    BeforeConnectOutcome before_;
    AfterHandshakeOutcome after_;
};

// One row of the connect checks: `hook` is the answer before_connect gives, `closed` and `self`
// set up the endpoint and the target, and `hook_calls` is how often before_connect must have been
// asked by the time the error comes back.
struct ConnectCase {
    std::string what;
    BeforeConnectOutcome hook;
    bool closed;
    bool self;
    std::string alpn;
    ConnectWithOptsError expected;
    int hook_calls;
};

// Several rows break more than one rule at once, so the error that comes out shows which check
// runs first. The first row is closed, rejected and dialling itself, yet yields EndpointClosed
// with 0 hook calls; the second is rejected and dialling itself and yields LocallyRejected. The
// empty-ALPN row also has no address, which puts the ALPN check ahead of the lookup.
std::vector<ConnectCase> connect_cases() {
    return {
        {"closed endpoint, before any hook", BeforeConnectOutcome::Reject, true, true, "", ConnectWithOptsError::EndpointClosed, 0},
        {"a rejecting hook wins over the own id", BeforeConnectOutcome::Reject, false, true, "a", ConnectWithOptsError::LocallyRejected, 1},
        {"own id", BeforeConnectOutcome::Accept, false, true, "a", ConnectWithOptsError::SelfConnect, 1},
        {"empty ALPN", BeforeConnectOutcome::Accept, false, false, "", ConnectWithOptsError::InvalidAlpn, 1},
        {"no address and no lookup", BeforeConnectOutcome::Accept, false, false, "a", ConnectWithOptsError::NoAddress, 1},
    };
}

// Takes the case by value, so the coroutine frame owns its strings and does not depend on the
// caller's loop variable.
net::awaitable<void> run_connect_case(ConnectCase c) {
    // Kept as a shared pointer next to the list that goes into the endpoint, as the counter is
    // read from this same object at the end.
    auto hook = std::make_shared<RecordingHook>(c.hook, AfterHandshakeOutcome::accept());
    EndpointHooksList hooks;
    hooks.push(hook);
    auto ep = co_await bind_local(1, {}, hooks);
    if (c.closed) co_await ep.close();
    // Holds an id and no transport address. For key(2) no endpoint is bound here, so a dial that
    // passes the other checks has nothing to go on.
    EndpointAddr remote(c.self ? ep.id() : key(2).public_key());
    auto r = co_await ep.connect(remote, c.alpn);
    // The ASSERT macros of GoogleTest contain a plain return, which a coroutine may not have.
    // Hence EXPECT followed by an if before the error is touched.
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_TRUE(r.error().is(c.expected)) << r.error().chain_string();
        if (c.expected == ConnectWithOptsError::NoAddress) {
            // NoAddress wraps the lookup's own error. The source is checked for presence first and
            // its text afterwards, so the reason is known to survive as the cause.
            EXPECT_TRUE(r.error().source());
            if (r.error().source()) {
                EXPECT_EQ(r.error().source()->to_string(), "No address lookup configured");
            }
        }
    }
    EXPECT_EQ(hook->before_calls.load(), c.hook_calls);
    // For the closed row this is a second close, which an endpoint has to accept.
    co_await ep.close();
}

TEST(Connect, ChecksRunInOrder) {
    for (const auto& c : connect_cases()) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.run(run_connect_case(c));
    }
}

// One connection from a client to a server that echoes one stream; both ends' results.
struct Handshake {
    support::Expected<Connection, support::Error> client = support::unexpected(support::Error("not run"));
    support::Expected<Connection, support::Error> server = support::unexpected(support::Error("not run"));
};

// Runs both ends of one connection: the server's accept goes into a task of its own, the client
// dials and waits here, and the task is joined last. If connect itself fails, the client's error
// is returned and `server` stays at "not run".
net::awaitable<Handshake> handshake(Endpoint& client, Endpoint& server, EndpointAddr target, std::string alpn) {
    Handshake out;
    auto ex = co_await net::this_coro::executor;
    // Spawned before the dial because the two ends need each other to make progress; awaiting them
    // one after the other would block. The lambda captures nothing and takes the endpoint by
    // value, since the closure is gone at the end of this statement while its coroutine runs on.
    auto accepted = support::async::spawn(ex, [](Endpoint server) -> net::awaitable<support::Expected<Connection, support::Error>> {
        auto in = co_await server.accept();
        if (!in) co_return support::unexpected(support::Error("no attempt"));
        auto accepting = std::move(*in).accept();
        if (!accepting) co_return support::unexpected(accepting.error());
        co_return co_await accepting->wait();
    }(server));
    auto connecting = co_await client.connect(std::move(target), std::move(alpn));
    if (!connecting) {
        out.client = support::unexpected(connecting.error());
        co_return out;
    }
    out.client = co_await connecting->wait();
    // Bounded, because a failed client handshake may leave the server side without a result.
    auto r = co_await support::async::timeout(support::async::Clock{}, 5s, accepted.join());
    // Two layers have to succeed: the join within 5 s, and the task running to completion. What is
    // moved out is the Expected itself, so it may still hold the server's handshake error.
    if (r && r->is_completed()) out.server = std::move(r->value());
    co_return out;
}

// Full loopback check for one address family: handshake, identities on both ends, one echoed
// stream, paths, metrics and the two connected events captured by the caller.
net::awaitable<void> dial_and_echo(bool v6, const support::log::Capture& cap) {
    auto server = co_await bind_local(2, alpns("echo/1"), {}, v6);
    auto client = co_await bind_local(1, {}, {}, v6);
    auto hs = co_await handshake(client, server, addr_of(server), "echo/1");
    EXPECT_TRUE(hs.client) << hs.client.error().chain_string();
    EXPECT_TRUE(hs.server) << hs.server.error().chain_string();
    if (hs.client && hs.server) {
        EXPECT_EQ(hs.client->remote_id(), server.id());
        EXPECT_EQ(hs.server->remote_id(), client.id());
        EXPECT_EQ(hs.client->alpn(), "echo/1");
        auto ex = co_await net::this_coro::executor;
        // The echo has to run alongside round_trip, which waits for the reply in this coroutine.
        // Nobody needs its result, so it is detached.
        support::async::spawn(ex, echo_one(*hs.server)).detach();
        auto reply = co_await round_trip(*hs.client, "hello");
        EXPECT_EQ(reply, "hello");
        EXPECT_FALSE(hs.client->paths().empty());
        // The path stream starts with the list the connection has now.
        auto stream = hs.client->paths_stream();
        auto first = co_await stream.next();
        EXPECT_TRUE(first);
        if (first) {
            EXPECT_EQ(first->size(), hs.client->paths().size());
        }
        // Each side's remote map counted the connection into its socket's metrics.
        EXPECT_EQ(client.socket()->metrics->num_conns_opened.get(), 1u);
        EXPECT_EQ(server.socket()->metrics->num_conns_opened.get(), 1u);
    }
    std::vector<std::string> sides;
    for (const auto& e : cap.events_for("taln::_events::conn::connected")) sides.push_back(e.field("side").value_or(""));
    // The two ends log in either order; sorting puts Client before Server for the checks below.
    std::sort(sides.begin(), sides.end());
    EXPECT_EQ(sides.size(), 2u);
    if (sides.size() == 2) {
        EXPECT_EQ(sides[0], "Client");
        EXPECT_EQ(sides[1], "Server");
    }
    co_await client.close();
    co_await server.close();
}

TEST(Connect, ByIdOnLoopbackBothFamilies) {
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        // Declared before the harness, so it is listening before the endpoints start and is
        // destroyed after the harness.
        support::log::Capture cap("taln::_events=debug");
        Harness h;
        h.run(dial_and_echo(v6, cap));
    }
}

// The hooks sit on the client (`on_server` false) or on the server: either way the first rejection
// closes the connection with its code and reason, and the second hook is never asked.
net::awaitable<void> after_handshake_rejection(bool on_server) {
    auto first = std::make_shared<RecordingHook>(BeforeConnectOutcome::Accept, AfterHandshakeOutcome::reject(7, "abc"));
    auto second = std::make_shared<RecordingHook>(BeforeConnectOutcome::Accept, AfterHandshakeOutcome::accept());
    EndpointHooksList hooks;
    hooks.push(first);
    hooks.push(second);
    EXPECT_EQ(hooks.debug_string(), "EndpointHooksList { inner: [RecordingHook, RecordingHook] }");
    // One of the two lists stays empty, so a rejection can be traced to the side under test.
    EndpointHooksList server_hooks, client_hooks;
    if (on_server) {
        server_hooks = hooks;
    } else {
        client_hooks = hooks;
    }
    auto server = co_await bind_local(2, alpns("x/1"), server_hooks);
    auto client = co_await bind_local(1, {}, client_hooks);
    auto hs = co_await handshake(client, server, addr_of(server), "x/1");
    // References into `hs` that let the checks below read the same for both directions.
    auto& rejecting = on_server ? hs.server : hs.client;
    auto& peer = on_server ? hs.client : hs.server;
    EXPECT_FALSE(rejecting);
    if (!rejecting) {
        EXPECT_TRUE(rejecting.error().is(ConnectingError::LocallyRejected)) << rejecting.error().chain_string();
    }
    EXPECT_EQ(first->after_calls.load(), 1);
    EXPECT_EQ(second->after_calls.load(), 0);
    // before_connect belongs to the dialling side. On the client the first hook accepts, so the
    // walk goes on and the second is asked once; on the server neither is asked. The rejection
    // stops the walk in after_handshake alone.
    EXPECT_EQ(second->before_calls.load(), on_server ? 0 : 1);
    // The peer is expected to have finished its own handshake and to learn of the rejection
    // through the close that follows. Waiting for that close yields the 7 and "abc" given to
    // reject above.
    if (peer) {
        auto why = co_await peer->inner().async_closed();
        EXPECT_EQ(why.kind, quic::conn::ConnectionError::Kind::application_closed);
        EXPECT_EQ(why.code, 7u);
        EXPECT_EQ(why.reason, "abc");
    } else {
        ADD_FAILURE() << "peer side: " << peer.error().chain_string();
    }
    co_await client.close();
    co_await server.close();
}

// A close from the server that reaches a client still connecting ends its attempt as soon as it arrives:
// the client's draining period (three probe time-outs, some 3 s at first) does not delay the caller.
TEST(Connect, APeersCloseEndsTheAttemptAtOnce) {
    class Echo final : public protocol::ProtocolHandler {
    public:
        net::awaitable<support::Expected<void, support::Error>> accept(Connection conn) override {
            co_await echo_one(conn);
            co_return support::Expected<void, support::Error>{};
        }
    };
    struct Case {
        std::string what;
        std::string alpn;  // the client's
        bool reject = false;
        std::string error;  // in the error's chain
    };
    const std::vector<Case> cases = {
        {"the server offers no such ALPN", "b/1", false, "No common application protocol"},
        {"the server refuses the attempt", "a/1", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.run([](const Case& c) -> net::awaitable<void> {
            auto server = co_await bind_local(1);
            auto builder = protocol::RouterBuilder(server).accept("a/1", std::make_shared<Echo>());
            // The filter turns the attempt away before the handler sees it, although the client
            // offers the right ALPN in that row. Without the filter the refusal has to come from
            // the ALPN mismatch.
            if (c.reject) {
                builder = std::move(builder).incoming_filter(
                    [](const Incoming&) { return protocol::IncomingFilterOutcome::Reject; });
            }
            // Must be running before the client dials, as it is the router that takes the incoming
            // attempts.
            auto router = std::move(builder).spawn();
            auto client = co_await bind_local(2);
            auto target = addr_of(server);
            auto connecting = co_await client.connect(target, c.alpn);
            // Starting the attempt succeeds in both rows; the peer's refusal shows up in wait().
            CO_ASSERT_TRUE(connecting);
            // Taken after connect, so the limit below covers the wait for the handshake and not
            // the dial's own checks. One second is well under the draining period of some 3 s, so
            // a caller held up by it would fail the test.
            const auto started = std::chrono::steady_clock::now();
            auto conn = co_await connecting->wait();
            const auto took = std::chrono::steady_clock::now() - started;
            EXPECT_FALSE(conn);
            if (!conn) {
                EXPECT_TRUE(conn.error().is(ConnectingError::ConnectionError)) << conn.error().chain_string();
                EXPECT_NE(conn.error().chain_string().find(c.error), std::string::npos) << conn.error().chain_string();
            }
            EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            co_await client.close();
            co_await router.shutdown();
        }(c));
    }
}

TEST(Hooks, AfterHandshakeRejectionClosesWithTheHooksCodeAndStopsTheWalk) {
    for (bool on_server : {false, true}) {
        SCOPED_TRACE(on_server ? "server hooks" : "client hooks");
        Harness h;
        h.run(after_handshake_rejection(on_server));
    }
}

// The two halves sit in scopes of their own, each with its own capture, so the log lines of the
// orderly close cannot be mistaken for those of the abort.
TEST(Endpoint, CloseRunsInOrderAndADropWithoutCloseAborts) {
    {
        support::log::Capture cap("taln::socket=trace");
        Harness h;
        h.run([]() -> net::awaitable<void> {
            auto ep = co_await bind_local(1);
            co_await ep.close();
            EXPECT_TRUE(ep.is_closed());
            co_await ep.close();  // returns at once
        }());
        // The socket's bind and actor lines interleave; the close lines come in this order.
        const std::vector<std::string> sequence{"socket closing...", "wait_all_draining start", "wait_all_draining done",
                                                "tasks finished in time, shutdown complete", "socket closed"};
        // Keeps just the lines named in `sequence`, in the order they were logged. Comparing for
        // equality checks the order and also that none appears twice, so the second close must not
        // run the shutdown again.
        std::vector<std::string> seen;
        for (const auto& e : cap.events_for("taln::socket")) {
            if (std::find(sequence.begin(), sequence.end(), e.message) != sequence.end()) seen.push_back(e.message);
        }
        EXPECT_EQ(seen, sequence);
    }
    {
        support::log::Capture cap("taln::socket=trace");
        Harness h;
        // The returned endpoint is discarded at once, which drops its handle with no close call
        // before it.
        h.run([]() -> net::awaitable<void> { (void)co_await bind_local(1); }());
        auto e = cap.find("Endpoint dropped without calling `Endpoint::close`. Aborting ungracefully.");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->level, support::log::Level::Error);
        auto aborting = cap.find("socket aborting...");
        ASSERT_TRUE(aborting);
        EXPECT_TRUE(aborting->in_span("abort"));
    }
}

// Bound to the wildcard, the endpoint's address holds its direct addresses (an interface address, or
// loopback on a machine without one, with the port of its family's socket), never the wildcard itself;
// it follows the direct addresses as they change.
TEST(Endpoint, AWildcardBindOffersItsDirectAddressesAndFollowsThem) {
    Harness h;
    h.run([]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        // Without a bind_addr call the two default wildcard sockets are used, each with a port
        // chosen by the system.
        auto bound = co_await Builder::empty().preset(Minimal{}).secret_key(key(1)).port_mapping(false).bind(ex);
        CO_ASSERT_TRUE(bound);
        auto ep = *bound;
        // The IPv4 and IPv6 sockets have different ports, so an offered address has to be compared
        // with the port of its own family.
        std::map<bool, std::uint16_t> port_of;  // by IPv6-ness
        for (const auto& l : ep.socket()->local_addrs_watch.get()) {
            if (l.ip()) port_of[l.ip()->is_v6()] = l.ip()->port();
        }
        const auto addr = ep.addr();
        EXPECT_FALSE(addr.ip_addrs().empty()) << "a wildcard bind offers no address";
        for (const auto& a : addr.ip_addrs()) {
            EXPECT_FALSE(a.ip().is_unspecified()) << a.to_string();
            // For a family with no socket the lookup inserts 0, which no usable address carries,
            // so such an address fails the comparison.
            EXPECT_EQ(a.port(), port_of[a.is_v6()]) << a.to_string();
        }
        EXPECT_EQ(addr.ip_addrs().size(), ep.socket()->direct_addrs.get().size());

        // A direct address more (one configured, entered at the next recomputation) reaches the watch.
        auto watch = ep.watch_addr();
        // The watch begins at the value addr() just gave, so the configured address found later
        // must have come in as an update.
        EXPECT_EQ(watch.get_and_update(), addr);
        const auto configured = *taln_base::SocketAddr::parse("203.0.113.5:4444");
        {
            // The scope releases the lock before the co_await below. Holding it across the
            // suspension could block whoever recomputes the addresses and needs the same set.
            std::unique_lock lock(ep.socket()->configured_lock);
            ep.socket()->configured_addrs.insert(configured);
        }
        // Inserting into the set does not by itself change what the endpoint offers; this message
        // asks the socket's actor to recompute.
        socket::ActorMessage refresh{socket::ActorMessage::DirectAddrRefresh{}};
        CO_ASSERT_TRUE(co_await ep.state()->actor_sender->send(std::move(refresh)));
        const taln_base::TransportAddr wanted(configured);
        // Waits up to 50 times 100 ms, about 5 s. An unrelated change can wake the wait too, so
        // the set is looked at again on each round instead of trusting a single change.
        for (int i = 0; i < 50 && !watch.get().addrs().count(wanted); ++i) {
            (void)co_await support::async::timeout(support::async::Clock{}, 100ms, watch.changed());
        }
        EXPECT_TRUE(watch.get().addrs().count(wanted));
        EXPECT_TRUE(ep.addr().addrs().count(wanted));
        co_await ep.close();
    }());
}

// TALN_RELAY_URLS replaces the relays of a mode that uses relays, and switches none on when relays are
// disabled.
TEST(Builder, TheEnvironmentsRelaysReplaceOnlyRelaysThatAreOn) {
    RelayEnv env("http://127.0.0.1:9/");
    struct Case {
        std::string what;
        std::optional<RelayChoice> mode;
        std::vector<std::string> relays;
    };
    const std::vector<Case> cases = {
        {"relays disabled", std::nullopt, {}},
        {"the default relays", RelayChoice::production(), {"http://127.0.0.1:9/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h;
        h.run([](const Case& c) -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            auto b = Builder::empty().preset(Minimal{}).port_mapping(false).bind_addr(
                *taln_base::SocketAddr::parse("127.0.0.1:0"));
            // Without a mode the builder keeps having no relays, which is the "relays disabled"
            // row.
            if (c.mode) b = std::move(b).relay_mode(*c.mode);
            auto ep = co_await std::move(b).bind(ex);
            CO_ASSERT_TRUE(ep);
            std::vector<std::string> urls;
            // Read from the bound socket, where the result of bind is in force. For the default
            // relays the four built-in ones must be gone and the one from the environment left
            // alone in their place.
            for (const auto& u : ep->socket()->relay_map.urls()) urls.push_back(u.as_str());
            EXPECT_EQ(urls, c.relays);
            co_await ep->close();
        }(c));
    }
}

// The TLS configuration of relay and HTTPS connections is made with the endpoint's crypto provider, and
// trust roots that make none fail bind with InvalidCaRootConfig.
TEST(Builder, RelayTlsUsesTheProviderAndBadRootsFailBind) {
    using tls::CipherSuite;
    struct Case {
        std::string what;
        std::shared_ptr<const tls::CryptoProvider> provider;
        int min_version;
    };
    // The lowest protocol version follows from the provider's suites: the default one permits TLS
    // 1.2, while a provider holding nothing but TLS 1.3 suites must raise the minimum to 1.3.
    const std::vector<Case> cases = {
        {"the default provider", tls::CryptoProvider::default_provider(), TLS1_2_VERSION},
        {"TLS 1.3 suites only",
         std::make_shared<const tls::CryptoProvider>(tls::CryptoProvider{
             {CipherSuite::Tls13Aes128GcmSha256, CipherSuite::Tls13Chacha20Poly1305Sha256}, {tls::KxGroup::X25519}}),
         TLS1_3_VERSION},
    };
    Harness h;
    h.run([&]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        auto local = *taln_base::SocketAddr::parse("127.0.0.1:0");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto ep = co_await Builder::empty().crypto_provider(c.provider).port_mapping(false).bind_addr(local).bind(ex);
            CO_ASSERT_TRUE(ep);
            const auto& relay_tls = ep->socket()->tls_config;
            CO_ASSERT_TRUE(relay_tls);
            EXPECT_EQ(SSL_CTX_get_min_proto_version(relay_tls->native_handle()), c.min_version);
            co_await ep->close();
        }
        // Minimal brings a crypto provider, so bind gets past that check and fails on the trust
        // roots, given here as an empty set.
        auto refused = co_await Builder::empty()
                           .preset(Minimal{})
                           .port_mapping(false)
                           .bind_addr(local)
                           .ca_roots(taln_relay::CaTlsConfig::only({}))
                           .bind(ex);
        CO_ASSERT_TRUE(!refused);
        EXPECT_TRUE(refused.error().is(BindError::InvalidCaRootConfig)) << refused.error().chain_string();
        EXPECT_EQ(refused.error().to_string(), "Invalid CA root configuration");
    }());
}

// The socket's events carry the spans of a real bind: the transports and the actor's first timer are made
// inside "endpoint" with the endpoint's short id, the socket actor runs inside "actor" below it (after its
// suspensions too), and an endpoint dropped without close is torn down inside "abort" below the socket's
// span.
TEST(Spans, BindTheSocketActorAndTheAbortRunInsideTheEndpointsSpan) {
    support::log::Capture cap("taln=trace");
    Harness h;
    std::string id;
    // The endpoint is deliberately left unclosed, as the last row needs the abort. Its short id is
    // stored outside the coroutine because the events are examined after the run.
    h.run([&]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1);
        id = ep.id().short_form().to_string();
        // Gives the socket's actor time for its first tick before the endpoint is dropped; without
        // it the "tick: re_stun " line might not be there.
        co_await support::async::sleep(support::async::Clock{}, 100ms);
    }());
    // Lists the span names from the outermost inwards, so {"endpoint", "actor"} means the actor's
    // span lies inside the endpoint's.
    auto names = [](const support::log::CapturedEvent& e) {
        std::vector<std::string> out;
        for (const auto& s : e.spans) out.push_back(s.name);
        return out;
    };
    using Names = std::vector<std::string>;
    struct Case {
        std::string message;
        Names spans;
    };
    const std::vector<Case> cases = {
        {"successfully bound", {"endpoint"}},
        {"scheduling periodic_stun to run immediately and in ", {"endpoint"}},
        {"tick: re_stun ", {"endpoint", "actor"}},
        {"socket aborting...", {"endpoint", "abort"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto e = cap.find(c.message);
        ASSERT_TRUE(e);
        EXPECT_EQ(names(*e), c.spans);
        // front() on an empty list would be undefined, and the EXPECT above does not stop the
        // test.
        ASSERT_FALSE(e->spans.empty());
        // The outermost span carries the id as its sole field, which ties the event to this
        // endpoint.
        EXPECT_EQ(e->spans.front().fields, (std::vector<support::log::Field>{{"id", id}}));
    }
}

TEST(Endpoint, SetAlpnsOnAClosedEndpointOnlyWarns) {
    support::log::Capture cap("taln::endpoint=warn");
    Harness h;
    h.run([]() -> net::awaitable<void> {
        auto ep = co_await bind_local(1, alpns("a/1"));
        co_await ep.close();
        // The call gives no result to check, so the captured warning is the evidence that it was
        // ignored.
        ep.set_alpns(alpns("b/1"));
    }());
    EXPECT_TRUE(cap.find("Attempting to set ALPNs for a closed endpoint. Ignoring."));
}

}  // namespace
}  // namespace taln::endpoint::test

// The token, status, switch and peer routes of the control API, served on loopback over a fake engine
// (with a real in-memory peer store); the manifest deadline runs in virtual time.
#include "control_fixture.hpp"

#include "core/control/peer_routes.hpp"
#include "core/control/status_routes.hpp"
#include "support/async/clock.hpp"
#include "taln_base/key.hpp"

#include <gtest/gtest.h>

namespace {

using namespace control_test;
using namespace std::chrono_literals;
using support::json::Value;
namespace http = support::http;
using tolvane::control::App;

// Used where a few members matter. The other tests compare the raw body text, which also fixes the
// order of the keys and the absence of spaces.
Value parsed(const Reply& reply) { return Value::parse(reply.body); }

// A valid endpoint id text (the public key of a fixed secret).
std::string peer_id(std::uint8_t seed) {
    // All 32 secret bytes equal the seed, so a seed gives the same id text on each call. Tests can
    // call this again instead of keeping the result, and they rely on different seeds giving
    // different ids.
    std::array<std::uint8_t, 32> bytes{};
    bytes.fill(seed);
    return taln_base::SecretKey::from_bytes(bytes).public_key().to_string();
}

// What a control request could change: compared before and after each refused one.
std::string state_of(ServedControl& served) {
    // The request is finished before the lock is taken. A handler that needed the engine's mutex
    // would otherwise wait for this thread while this thread waits for its reply.
    const Reply routes = served.send("GET", "/routes");
    std::lock_guard lock(served.engine->m);
    // An absent identity is written as "-". The three flags become digits: service and broadcast
    // on with discovery off read "110". Pinned and manual peers count by size only, so the text
    // changes when an entry is added or removed, not when one replaces another.
    return routes.body + "|" + support::json::to_compact_string(served.engine->manifest) + "|" +
           served.engine->identity.value_or("-") + "|" + std::to_string(served.app->service().load()) +
           std::to_string(served.app->broadcast().load()) + std::to_string(served.engine->discovery_on.load()) +
           "|" + std::to_string(served.engine->pinned.size()) + "|" + std::to_string(served.engine->manual.size());
}

// Each refused request answers its status and text and leaves every piece of state as it was.
TEST(ControlBadInput, IsRefusedAndChangesNothing) {
    ServedControl served;
    const std::string manual = peer_id(3);
    // Gives the refused DELETE under this label something to lose: a removal would take the last
    // number of the snapshot from 1 to 0.
    served.engine->manual.insert(manual);
    // With a route stored, a refused PUT of an empty list would be seen clearing it. The setup
    // must succeed, or the comparisons below would prove less.
    ASSERT_EQ(served.send_json("PUT", "/routes", R"({"routes":[{"workdir":"abcd","base":"http://127.0.0.1:1"}]})")
                  .status,
              200);
    // Taken once, after the setup. All cases compare with this same text, so a change left behind
    // by one case also fails those after it.
    const std::string before = state_of(served);
    const std::string json = "Content-Type: application/json\r\n";
    // The foreign Host case names the server's real port, so the host name is the one thing wrong
    // with it.
    const std::string port = std::to_string(served.port());
    // `headers` holds raw lines, each ended by CRLF. A header given here takes the place of the
    // one that the fixture sends by itself: cases without an `Authorization` line get past the
    // token check, and an empty `Authorization:` counts as no token.
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        std::string headers;
        std::string body;
        int status;
        std::string text;  // the start of the answer's body
    };
    // The answers tell the stages apart: 415 for a missing content type, 400 for text that is not
    // JSON, 422 for JSON of the wrong shape. The huge body is 2,097,153 blanks, one byte more than
    // 2 MiB; it answers 413 and not the 400 of malformed JSON, so size is judged before content.
    // The same unknown label is a 400 when pinning but a 404 when unpinning. The own id is 64
    // times `e`, the id that the fake engine reports.
    const Case cases[] = {
        {"no token", "PUT", "/routes", json + "Authorization:\r\n", R"({"routes":[]})", 401,
         R"({"error":"unauthorized","message":"A valid control token is required.","ok":false})"},
        {"wrong token", "POST", "/service/stop", "Authorization: Bearer " + std::string(64, '0') + "\r\n", "", 401,
         R"({"error":"unauthorized")"},
        {"token one digit short", "DELETE", "/peers/" + manual,
         "Authorization: Bearer " + std::string(kToken.substr(1)) + "\r\n", "", 401, R"({"error":"unauthorized")"},
        {"token with a byte more", "PUT", "/identity",
         json + "Authorization: Bearer " + std::string(kToken) + "0\r\n", R"({"token":"x"})", 401,
         R"({"error":"unauthorized")"},
        {"token under another scheme", "POST", "/discovery/start",
         "Authorization: Basic " + std::string(kToken) + "\r\n", "", 401, R"({"error":"unauthorized")"},
        {"malformed JSON", "PUT", "/routes", json, "{\"routes\":[", 400, "Failed to parse the request body as JSON: "},
        {"wrong type", "PUT", "/broadcast", json, R"({"mdns":"no"})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"wrong type in identity", "PUT", "/identity", json, R"({"token":5})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {"no JSON content type", "PUT", "/identity", "", R"({"token":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"huge body", "PUT", "/routes", json, std::string(2 * 1024 * 1024 + 1, ' '), 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"unknown label to pin", "PUT", "/peers/zz", "", "", 400,
         R"({"error":"invalid_peer","message":"That endpoint id is not valid.","ok":false})"},
        {"unknown label to unpin", "DELETE", "/peers/zz", "", "", 404, R"({"error":"peer_not_found")"},
        {"label that is not UTF-8", "DELETE", "/peers/%FF", "", "", 400, "Invalid URL: Invalid UTF-8 in `label`"},
        {"own id to pin", "PUT", "/peers/" + std::string(64, 'e'), "", "", 400,
         R"({"error":"own_endpoint","message":"That is this endpoint's own id.","ok":false})"},
        {"foreign Host", "POST", "/service/stop", "Host: attacker.example:" + port + "\r\n", "", 403,
         "control API is local-only"},
        {"foreign Origin", "PUT", "/broadcast", json + "Origin: http://attacker.example\r\n", R"({"mdns":false})", 403,
         "control API is local-only"},
        {"peer header", "PUT", "/identity", json + "x-tolvane-endpoint-id: " + manual + "\r\n", R"({"token":null})",
         403, "control API is local-only"},
    };
    for (const Case& c : cases) {
        // Names the case in a failure message; the checks below are EXPECTs, so the remaining
        // cases still run.
        SCOPED_TRACE(c.name);
        const Reply reply = served.send(c.method, c.path, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
        // The snapshot itself sends a GET with the right token, so this also shows that the server
        // goes on answering after the refusal.
        EXPECT_EQ(state_of(served), before);
    }
    // The comparisons prove only that the size did not move. This proves that it is zero, so
    // neither PUT under `/peers` got as far as pinning.
    EXPECT_TRUE(served.engine->pinned.empty());
}

// Calls the comparison directly first, where odd header values are easy to give, then checks over
// HTTP what a refusal looks like.
TEST(ControlToken, AcceptsOnlyTheExactBearerToken) {
    using tolvane::control::bearer_matches;
    const std::string token(kToken);
    EXPECT_TRUE(bearer_matches("Bearer " + token, token));
    // The scheme word may be in lower case; what follows it has to match exactly.
    EXPECT_TRUE(bearer_matches("bearer " + token, token));
    // `nullopt` stands for a request without the header.
    EXPECT_FALSE(bearer_matches(std::nullopt, token));
    // Nothing is trimmed: the value has to be the scheme, one blank and the token, so a blank at
    // the end or a second one in the middle is a mismatch.
    EXPECT_FALSE(bearer_matches("Bearer " + token + " ", token));
    EXPECT_FALSE(bearer_matches("Bearer  " + token, token));
    // The bare token without a scheme does not count either.
    EXPECT_FALSE(bearer_matches(token, token));
    // Without a token of its own the daemon accepts none, the empty one included.
    EXPECT_FALSE(bearer_matches("Bearer ", ""));
    // An unknown path is refused before it is looked up; with the token it is the router's empty 404.
    ServedControl served;
    const Reply refused = served.send("GET", "/nowhere", "Authorization: Bearer x\r\n");
    EXPECT_EQ(refused.status, 401);
    // A 401 answer has to name the scheme that the client should use.
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Bearer");
    // No headers are given here, so the fixture's own valid token is sent.
    EXPECT_EQ(served.send("GET", "/nowhere").status, 404);
}

// Sets each source of the status answer by hand, compares the whole text once, then pushes two of
// the values past their normal range.
TEST(ControlStatus, ReportsSwitchesCountersAndResources) {
    ServedControl served;
    const Reply health = served.send("GET", "/health");
    EXPECT_EQ(health.body, R"({"endpointId":")" + std::string(64, 'e') + R"(","ok":true,"version":"0.1.4"})");

    auto& engine = *served.engine;
    engine.set_gateway_port(25424);
    // This object appears unchanged under `network` in the answer, with the order of the direct
    // addresses kept.
    engine.advertised = Value{{"direct", {"192.168.1.2:7000", "[fe80::1]:7000"}}, {"relay", {"https://r.test/"}}};
    // The seven counters from here to `send_relay` get the different values 3 to 9, so two of them
    // swapped in the answer would show.
    engine.metrics.holepunch_attempts.inc(3);
    engine.metrics.paths_direct.inc(4);
    engine.metrics.paths_relay.inc(5);
    engine.metrics.relay_home_change.inc(6);
    engine.metrics.send_ipv4.inc(7);
    engine.metrics.send_ipv6.inc(8);
    engine.metrics.send_relay.inc(9);
    engine.metrics.num_conns_direct.inc(1);
    // The answer's count of active connections has no counter set here; it is derived as 5 opened
    // less 2 closed, which gives 3. The direct count of 1 is reported separately.
    engine.metrics.num_conns_opened.inc(5);
    engine.metrics.num_conns_closed.inc(2);
    // The number of runtime tasks comes from a callback; a constant one makes the exact text below
    // possible.
    served.app->set_runtime_task_counter([] { return 11; });
    {
        // Two rows in the real store; the pool and the policy map hold one peer each.
        asio::io_context io;
        // Store calls are coroutines, so a context of their own runs them on this thread.
        // `io.run()` returns once the coroutine has ended, which puts both rows in place before
        // the status is asked for.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // `store()` returns a `Store` by value. Rows written through this copy are counted
                // by the status route, so the copies share one database.
                const auto store = engine.store();
                (void)co_await store.upsert(peer_id(1), "mdns", std::nullopt, 1);
                (void)co_await store.upsert(peer_id(2), "manual", std::nullopt, 1);
            },
            asio::detached);
        io.run();
        // The empty second member is the function that lists a connection's paths. Status needs
        // just the number of connections, so none is given.
        engine.pool.push_back({peer_id(1), {}});
        engine.policy_map[peer_id(1)] = {};
    }
    const Reply status = served.send("GET", "/status");
    EXPECT_EQ(status.status, 200);
    // Compared as one text, so an added, renamed or missing member fails here. `peers` is 2 from
    // the store's rows, while `pooledConnections` and `peerPolicies` are 1 each from the engine's
    // own containers.
    EXPECT_EQ(status.body,
              R"({"broadcast":{"mdns":true},"discovery":false,"endpointId":")" + std::string(64, 'e') +
                  R"(","gatewayPort":25424,"network":{"direct":["192.168.1.2:7000","[fe80::1]:7000"],)"
                  R"("relay":["https://r.test/"]},"resources":{"holepunchAttempts":3,"idleTimeoutSecs":120,)"
                  R"("pathsDirect":4,"pathsRelay":5,"peerPolicies":1,"peers":2,"pooledConnections":1,)"
                  R"("relayHomeChanges":6,"runtimeTasks":11,"sendIpv4Bytes":7,"sendIpv6Bytes":8,)"
                  R"("sendRelayBytes":9,"transportConnectionsActive":3,"transportConnectionsClosed":2,)"
                  R"("transportConnectionsDirect":1,"transportConnectionsOpened":5},"service":true})");

    // More closed than opened never wraps; a stopped store counts no rows and the route still answers.
    engine.metrics.num_conns_closed.inc(10);
    {
        asio::io_context io;
        // The shutdown goes through a temporary copy of the store and still reaches the database
        // that the status route asks.
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { (void)co_await engine.store().shutdown(); }, asio::detached);
        io.run();
    }
    const Value later = parsed(served.send("GET", "/status"));
    // Closed is now 2 + 10 = 12 against 5 opened. The difference of -7 is reported as 0; unsigned
    // arithmetic would have made it a huge number.
    EXPECT_EQ(later["resources"]["transportConnectionsActive"], 0);
    // The two rows were written before the shutdown, so the 0 comes from the failed count and not
    // from an empty table.
    EXPECT_EQ(later["resources"]["peers"], 0);
    const Reply still = served.send("GET", "/health");
    EXPECT_EQ(still.status, 200);
}

// Joins three engine views by endpoint id: the pool decides which entries are listed, while
// policies and punch gates add to them where they have the same id.
TEST(ControlConnections, ListsPathsPolicyAndPunchGate) {
    ServedControl served;
    EXPECT_EQ(served.send("GET", "/connections").body, R"({"connections":[]})");

    auto& engine = *served.engine;
    const std::string same = peer_id(1);
    const std::string other = peer_id(2);
    // The second address here is also the one external address of the policy below. One match is
    // enough for `sameExternal`, whatever its position in the list.
    engine.local_info.external = {"203.0.113.9:4000", "198.51.100.1:5000"};
    tolvane::shared::PeerPolicy policy;
    policy.created_ms = 10;
    policy.expires_ms = 20;
    policy.peer_info.external = {"198.51.100.1:5000"};
    policy.peer_info.lan = {*taln_base::SocketAddr::parse("192.168.1.9:7000")};
    policy.peer_info.public_addrs = {*taln_base::SocketAddr::parse("[2001:db8::1]:7001")};
    policy.peer_info.nat_traversal = true;
    engine.policy_map[same] = policy;
    // Differs from the first policy only in having no external address, so the different `punch`
    // results come from that alone; NAT traversal stays on in both.
    tolvane::shared::PeerPolicy apart = policy;
    apart.peer_info.external.clear();
    engine.policy_map[other] = apart;
    const auto now = tolvane::control::now_ms();
    // A gate is a time in milliseconds until which punching is paused. This one lies 60 seconds
    // ahead, ample room for the request to be answered while it is still closed.
    engine.gates[same] = now + 60'000;
    // Already in the past, so an entry in the map does not by itself mean paused.
    engine.gates[other] = now - 1;
    // The paths come from a function, called when the connection is listed; its values go into
    // `paths` as they are.
    engine.pool.push_back({same, [] { return std::vector<Value>{Value{{"remote", "ip:192.168.1.9:7000"}}}; }});
    engine.pool.push_back({other, {}});
    // Shorter than the 16 characters that `peer` shows of an id, and without policy or gate: the
    // id has to come out whole, the policy as null and the pause as false.
    engine.pool.push_back({"abc", {}});

    const Value list = parsed(served.send("GET", "/connections"))["connections"];
    // The entries are indexed below in the order of the pool, so a shorter list has to end the
    // test here.
    ASSERT_EQ(list.size(), 3U);
    // A shared external address means no punching, NAT traversal on or not.
    EXPECT_EQ(support::json::to_compact_string(list[0]),
              R"({"endpointId":")" + same + R"(","paths":[{"remote":"ip:192.168.1.9:7000"}],"peer":")" +
                  same.substr(0, 16) +
                  R"(","policy":{"createdMs":10,"expiresMs":20,"external":["198.51.100.1:5000"],)"
                  R"("lan":["192.168.1.9:7000"],"natTraversal":true,"public":["[2001:db8::1]:7001"],)"
                  R"("punch":false,"sameExternal":true},"punchPaused":true})");
    EXPECT_EQ(list[1]["policy"]["sameExternal"], false);
    // With no external address in common and NAT traversal on, punching is allowed.
    EXPECT_EQ(list[1]["policy"]["punch"], true);
    EXPECT_EQ(list[1]["punchPaused"], false);
    EXPECT_EQ(list[2]["peer"], "abc");
    EXPECT_TRUE(list[2]["policy"].is_null());
    EXPECT_EQ(list[2]["punchPaused"], false);
}

TEST(ControlSwitches, SetTheirFlagEveryTimeAndPublish) {
    ServedControl served;
    // Both subscriptions are taken before the first request, so that the events of all the
    // switches can be drained and compared at the end.
    auto app_events = served.app->subscribe_app_events();
    auto engine_events = served.engine->subscribe_events();
    // The second stop finds the service already stopped. It answers the same and publishes again,
    // which is why the list below holds two equal events.
    for (int i = 0; i < 2; ++i) {
        const Reply stop = served.send("POST", "/service/stop");
        EXPECT_EQ(stop.body, R"({"service":false})");
        EXPECT_FALSE(served.app->service());
    }
    EXPECT_EQ(served.send("POST", "/service/start").body, R"({"service":true})");
    EXPECT_TRUE(served.app->service());
    EXPECT_EQ(served.send("POST", "/discovery/start").body, R"({"discovery":true})");
    // Asked right after the start was answered, so the flag has to be set by then and not at some
    // later moment.
    EXPECT_EQ(parsed(served.send("GET", "/status"))["discovery"], true);
    EXPECT_EQ(served.send("POST", "/discovery/stop").body, R"({"discovery":false})");
    EXPECT_EQ(parsed(served.send("GET", "/status"))["discovery"], false);

    std::vector<std::string> seen;
    // `try_recv` does not wait; an empty queue ends the loop. An item that holds no value is
    // skipped, and an event lost that way would show as a gap in the comparison.
    while (auto v = app_events.try_recv()) {
        if (v->is_value()) seen.push_back(support::json::to_compact_string(v->value()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"service":false,"type":"service"})",
                                              R"({"service":false,"type":"service"})",
                                              R"({"service":true,"type":"service"})"}));
    seen.clear();
    // Discovery changes are published by the engine and service changes by App, so each channel
    // has to hold its own kind alone.
    while (auto v = engine_events.try_recv()) {
        if (v->is_value()) seen.push_back(support::json::to_compact_string(v->value()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"discovery":true,"type":"discovery_state"})",
                                              R"({"discovery":false,"type":"discovery_state"})"}));
}

TEST(ControlPeers, ListsTheEnginesViewsWithoutThisEndpoint) {
    ServedControl served;
    EXPECT_EQ(served.send("GET", "/peers").body, R"({"peers":[]})");
    // The middle entry carries the engine's own id and has to be left out, with the others staying
    // in order. The numbers are first seen, last seen and last active; in the answer the keys are
    // sorted, so the 3 of `lastActive` comes before the 2 of `lastSeen`.
    served.engine->peers = {{peer_id(1), "mdns", 1, 2, 3, true}, {std::string(64, 'e'), "proxy", 1, 1, 1, true},
                            {peer_id(2), "manual", 4, 5, 0, false}};
    EXPECT_EQ(served.send("GET", "/peers").body,
              R"({"peers":[{"endpointId":")" + peer_id(1) +
                  R"(","firstSeen":1,"lastActive":3,"lastSeen":2,"online":true,"source":"mdns"},{"endpointId":")" +
                  peer_id(2) + R"(","firstSeen":4,"lastActive":0,"lastSeen":5,"online":false,"source":"manual"}]})");
}

TEST(ControlPeers, PinAndUnpinByTrimmedLabel) {
    ServedControl served;
    auto app_events = served.app->subscribe_app_events();
    auto engine_events = served.engine->subscribe_events();
    const std::string id = peer_id(7);

    // Blanks around a complete id (here a tab and an ideographic space) are trimmed away.
    const Reply pin = served.send("PUT", "/peers/%09" + id + "%E3%80%80");
    // The answer carries the bare id, so the path segment was percent-decoded first and trimmed
    // afterwards: `%E3%80%80` is the three-byte UTF-8 form of one blank.
    EXPECT_EQ(pin.body, R"({"endpointId":")" + id + R"(","ok":true})");
    EXPECT_EQ(served.engine->pinned, std::vector<std::string>{id});
    // The engine was asked for the trimmed text, not for the segment as it was sent.
    EXPECT_EQ(served.engine->resolved_labels.back(), id);

    // A known short label resolves through the engine.
    served.engine->labels.emplace("ab12", *taln_base::PublicKey::from_str(id));
    // Not pinned by hand: nothing removed.
    EXPECT_EQ(served.send("DELETE", "/peers/ab12").body, R"({"endpointId":")" + id + R"(","ok":true,"removed":false})");
    // Inserted directly rather than by a request, so no second `peer_pinned` event appears below.
    served.engine->manual.insert(id);
    EXPECT_EQ(served.send("DELETE", "/peers/ab12").body, R"({"endpointId":")" + id + R"(","ok":true,"removed":true})");

    std::vector<std::string> seen;
    while (auto v = app_events.try_recv()) {
        if (v->is_value()) seen.push_back(support::json::to_compact_string(v->value()));
    }
    // App publishes an unpin even when nothing was removed, and tells the two apart by `removed`.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        R"({"endpointId":")" + id + R"(","type":"peer_pinned"})",
                        R"({"endpointId":")" + id + R"(","removed":false,"type":"peer_unpinned"})",
                        R"({"endpointId":")" + id + R"(","removed":true,"type":"peer_unpinned"})"}));
    seen.clear();
    while (auto v = engine_events.try_recv()) {
        if (v->is_value()) seen.push_back(support::json::to_compact_string(v->value()));
    }
    // The engine publishes the removal itself, so of the two DELETE requests only the second
    // leaves an event here.
    EXPECT_EQ(seen, std::vector<std::string>{R"({"endpointId":")" + id + R"(","type":"peer_removed"})"});
}

TEST(ControlPeers, ManifestAnswersWorkspacesOrTheFailure) {
    ServedControl served;
    const std::string id = peer_id(9);
    using Workspaces = std::vector<tolvane::manifest::ManifestWorkspace>;
    // The second workspace has no title; its key is left out of the answer rather than written as
    // null.
    served.engine->manifest_result = Workspaces{{"c0ffee", std::string("Shop")}, {"abcd", std::nullopt}};
    EXPECT_EQ(served.send("GET", "/peers/" + id + "/manifest").body,
              R"({"endpointId":")" + id +
                  R"(","ok":true,"online":true,"workspaces":[{"title":"Shop","workhash":"c0ffee"},{"workhash":"abcd"}]})");

    // The context goes in front of the cause, joined by a colon. The failed fetch is reported as
    // `online` false with `ok` still true, since the request itself was handled.
    served.engine->manifest_result = support::unexpected(
        support::Error("the peer answered HTTP 404 for /manifest.json").context("fetch peer manifest"));
    EXPECT_EQ(served.send("GET", "/peers/" + id + "/manifest").body,
              R"({"endpointId":")" + id +
                  R"(","error":"fetch peer manifest: the peer answered HTTP 404 for /manifest.json","ok":true,)"
                  R"("online":false,"workspaces":[]})");
    // A label that resolves to no peer is an error of the request and answers 404, unlike a known
    // peer that cannot be reached.
    EXPECT_EQ(served.send("GET", "/peers/zz/manifest").status, 404);
}

// A peer that stays silent: the answer comes at 8 s of virtual time, with the deadline's text.
TEST(ControlPeers, ManifestOfASilentPeerEndsAtTheDeadline) {
    // Builds the app and router by hand, without a socket, so that the handler runs on this
    // context and its timer can follow the virtual clock.
    asio::io_context ctx;
    support::async::VirtualClock vc;
    // No `manifest_result` is set, which leaves the fetch pending; the deadline alone can end it.
    auto engine = std::make_shared<FakeEngine>();
    auto app = std::make_shared<App>(engine, 8, std::string(kToken));
    // Has to happen before the request is handled: a deadline on the real clock would take eight
    // real seconds and leave virtual time out of the measurement.
    app->clock() = vc.clock();
    const auto router = std::make_shared<http::Router>(tolvane::control::control_router(app));
    const std::string id = peer_id(4);
    std::optional<http::Response> answer;
    const auto start = vc.now();
    support::async::Instant answered{};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // Without the fixture the request has to bring the route prefix, a local Host and the
            // token itself, or it would be refused before it reached the manifest route.
            http::Request request = http::Request::make(
                "GET", std::string(tolvane::control::kControlPrefix) + "/peers/" + id + "/manifest",
                http::Headers{{"Host", "127.0.0.1"}, {"Authorization", "Bearer " + std::string(kToken)}});
            answer = co_await router->handle(request);
            // Nothing suspends between these two assignments, so the time is set by the time the
            // loop below sees the answer.
            answered = vc.now();
        },
        asio::detached);
    // The minute lies well beyond the expected 8 s. The assertion also guards the use of `answer`
    // below, which would otherwise be empty.
    ASSERT_TRUE(vc.run_until(ctx, [&] { return answer.has_value(); }, 1min));
    // Virtual time moves only as the test drives it, so the duration can be compared exactly,
    // without a tolerance.
    EXPECT_EQ(answered - start, 8s);
    EXPECT_EQ(std::get<std::string>(answer->body()),
              R"({"endpointId":")" + id +
                  R"(","error":"the peer did not answer within 8s","ok":true,"online":false,"workspaces":[]})");
}

}  // namespace

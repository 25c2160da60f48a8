// Endpoint services in the simulator: the verdicts on incoming attempts, Retry and NEW_TOKEN tokens,
// stateless reset after a restart, a server answering from another address than the one dialled,
// server-configuration swaps, and raw-key and X.509 connections side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quic/wire/codepoints.hpp"
#include "sim/sim.hpp"
#include "test_support.hpp"

namespace quic::sim {
namespace {

using namespace std::chrono_literals;
using conn::ConnectionError;
using endpoint::ConnHandle;

// The server and raw-key client configurations below both offer this protocol, so a failed
// handshake in these tests has some other cause than ALPN.
const std::string alpn = "tolvane.dev/taln/0";
// The timing bounds below are built from this value: a round trip is 2 * one_way = 20 ms, and the
// few milliseconds added to it are slack.
constexpr Duration one_way = 10ms;

// Dereferences the parse result unchecked, so pass only literals that are known to parse.
SocketAddrV6 addr(const char* text) { return *SocketAddrV6::parse(text); }

LinkConfig link(Duration delay = one_way) {
    LinkConfig l;
    l.delay = delay;
    return l;
}

// Returns the error of the first ConnectionLost event of h. An empty result only means no loss has
// been recorded so far, so run the simulation far enough before relying on it.
std::optional<ConnectionError> lost(Node& n, ConnHandle h) {
    for (const auto& e : n.events(h))
        if (const auto* l = std::get_if<conn::ConnectionLost>(&e)) return l->error;
    return std::nullopt;
}

// Looks through the recorded events, so it stays true even if the connection is lost later. Tests
// that need a live connection therefore check lost() as well.
bool completed(Node& n, ConnHandle h) {
    for (const auto& e : n.events(h))
        if (std::holds_alternative<conn::HandshakeCompleted>(e)) return true;
    return false;
}

// Different n give different tokens, so the value that take() returns shows which insert it came
// from.
std::vector<std::uint8_t> tok(std::uint8_t n) { return {n, n, n}; }

TEST(TokenStore, KeepsTheNewestTwoTokensOfTheMostRecent256Servers) {
    conn::TokenStore store;
    // Three tokens for one server: the oldest goes; the newest is spent first, each only once.
    for (std::uint8_t n = 1; n <= 3; ++n) store.insert("a", tok(n));
    // After inserting 1, 2 and 3 the store holds 2 and 3, and take() hands them out newest first.
    EXPECT_EQ(store.take("a"), tok(3));
    EXPECT_EQ(store.take("a"), tok(2));
    EXPECT_EQ(store.take("a"), std::nullopt);
    // Taking the last token also removes the server's entry, so spent servers do not count towards
    // the limit of 256.
    EXPECT_EQ(store.server_count(), 0u);

    // 257 servers: the least recently used one goes; a later insert counts as a use.
    for (int i = 0; i < 256; ++i) store.insert("s" + std::to_string(i), tok(1));
    // The entry for s0 exists already, so this changes its age but not the count, which stays at
    // 256.
    store.insert("s0", tok(2));  // s0 is now the most recent, s1 the least
    // The 257th server pushes out exactly one entry. That is s1, because the insert above moved s0
    // to the recent end.
    store.insert("s256", tok(1));
    EXPECT_EQ(store.server_count(), 256u);
    EXPECT_EQ(store.take("s1"), std::nullopt);
    EXPECT_EQ(store.take("s0"), tok(2));
    // s2 was next in line after s1, so finding it shows that only one server was dropped.
    EXPECT_EQ(store.take("s2"), tok(1));
    store.insert("x", {});  // an empty token is no token
    EXPECT_EQ(store.take("x"), std::nullopt);
}

// One server and one client on a 20 ms round trip; the server seals tokens and signs reset tokens.
struct Services : ::testing::Test {
    // Some tests build their own Simulation from this one's seed, so the seed printed on a failure
    // covers them too.
    Simulation sim{7};
    test::RawKey server_key = test::raw_key(1), client_key = test::raw_key(2);
    // client_config() hands this pointer to each connection. Assigning a fresh store therefore
    // affects later dials only, not the connections that already hold the old one.
    std::shared_ptr<conn::TokenStore> tokens = std::make_shared<conn::TokenStore>();
    Node* server = nullptr;
    Node* client = nullptr;

    void SetUp() override {
        endpoint::EndpointConfig ec;
        // The restart test uses key number 9 again to play a server that kept its reset key.
        ec.reset_key = test::hmac_key(9);
        server = &sim.add_node("server", addr("10.0.0.2:443"), server_config(server_key), ec);
        client = &sim.add_node("client", addr("10.0.0.1:5000"));
        // The two links are the two directions, each with a delay of one_way.
        sim.connect(client->address(), server->address(), link(), link());
    }

    void TearDown() override {
        if (HasFailure()) ADD_FAILURE() << "seed " << sim.seed() << ", trace " << sim.write_trace("services");
        // The message after << is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        EXPECT_TRUE(sim.violations().empty()) << sim.violations().front();
    }

    static std::shared_ptr<const endpoint::ServerConfig> server_config(const test::RawKey& k,
                                                                       std::string proto = alpn) {
        auto s = std::make_shared<endpoint::ServerConfig>();
        s->crypto = test::raw_server(k, {std::move(proto)});
        // Each configuration built here has the same token key, so a swap between two of them
        // changes the server's raw key but not the key for tokens.
        s->token_key = test::token_key(5);
        return s;
    }

    // The expected key is the only server key the client accepts.
    // ConfigSwapChangesOnlyNewHandshakes shows what a wrong one leads to.
    endpoint::ClientConfig client_config(const test::RawKey& expected) const {
        endpoint::ClientConfig c;
        c.crypto = test::raw_client(client_key, expected, {alpn});
        c.token_store = tokens;
        return c;
    }

    // The name "server.test" matters beyond TLS: the token store files tokens under it, and
    // NewTokenExpiresAndMustBeIntact looks them up by it. A failed connect is recorded with EXPECT
    // and gives handle 0, because ASSERT cannot be used in a function that returns a value.
    ConnHandle dial(Node& from, const SocketAddrV6& to, const test::RawKey& expected) {
        auto h = from.connect(client_config(expected), to, "server.test");
        EXPECT_TRUE(h);
        return h ? *h : 0;
    }

    // Runs until the connection completes its handshake or is lost.
    void settle(Node& n, ConnHandle h, Duration limit = 60s) {
        // The limit is virtual time. The default of 60 s lies well beyond the handshake limit of
        // 30 s, so even an ignored attempt ends in a loss before this gives up.
        sim.run_until([&] { return completed(n, h) || lost(n, h); }, limit);
    }
};

TEST_F(Services, EachVerdictAsTheClientSeesIt) {
    using V = Verdict;
    // One row holds what the server decides, what the client then sees, and the attempts the
    // server should have recorded.
    struct Case {
        const char* name;
        // The verdict for an attempt, by whether its address is validated.
        V unvalidated, validated;
        bool completes;
        // Empty means that the connection must not be lost.
        std::optional<ConnectionError::Kind> error;
        std::uint64_t code;
        // What the server saw: validated flag and handed-back flag per attempt.
        std::vector<std::pair<bool, bool>> seen;
    };
    // With Retry the server sees two attempts: the first without a validated address, the second
    // validated by the token it just sent. A second retry verdict cannot ask for more proof, so
    // that attempt is handed back and then accepted, which is why the row still completes.
    const std::vector<Case> cases = {
        {"accept", V::accept, V::accept, true, {}, 0, {{false, false}}},
        {"refuse", V::refuse, V::refuse, false, ConnectionError::Kind::connection_closed,
         wire::error::connection_refused, {{false, false}}},
        {"retry, then accept the validated attempt", V::retry, V::accept, true, {}, 0,
         {{false, false}, {true, false}}},
        {"retry twice: the validated attempt comes back", V::retry, V::retry, true, {}, 0,
         {{false, false}, {true, true}}},
        {"ignore", V::ignore, V::ignore, false, ConnectionError::Kind::timed_out, 0, {{false, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server->incoming_seen.clear();
        // Captures the row by reference. The rows live in the vector for the whole test, so a
        // packet that arrives while a case is being drained still finds valid data.
        server->verdict = [&](const endpoint::Incoming& in) { return in.validated ? c.validated : c.unvalidated; };
        // A fresh store each time, so no NEW_TOKEN from an earlier case validates the address.
        tokens = std::make_shared<conn::TokenStore>();
        // Virtual time runs on across the cases, so the limits below are measured from here and
        // not from zero.
        const Instant start = sim.now();
        const auto h = dial(*client, server->address(), server_key);
        settle(*client, h);
        EXPECT_EQ(completed(*client, h), c.completes);
        const auto e = lost(*client, h);
        // The assertion on e has to come first, since the next lines dereference it.
        if (c.error) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind, *c.error);
            EXPECT_EQ(e->code, c.code);
        } else {
            EXPECT_FALSE(e) << e->reason;
        }
        if (c.error == ConnectionError::Kind::timed_out) {
            // Handshake time limit = idle timeout.
            EXPECT_GE(sim.now() - start, 30s);
            EXPECT_LT(sim.now() - start, 35s);
        } else if (c.error) {
            // The bound works out as 2 * 2 * 10 ms + 5 ms = 45 ms, far below the 30 s of a
            // timeout. It separates an answer from the server from a client that merely gave up.
            EXPECT_LT(sim.now() - start, 2 * 2 * one_way + 5ms) << "one round trip";
        }
        std::vector<std::pair<bool, bool>> seen;
        for (const auto& s : server->incoming_seen) seen.emplace_back(s.validated, s.handed_back);
        if (c.unvalidated == V::ignore) {
            // The client repeats its Initial until it gives up; each repeat is a new attempt.
            ASSERT_FALSE(seen.empty());
            // Collapses neighbouring equal pairs. However often the Initial was repeated, a run of
            // {false, false} becomes the single pair the row expects.
            seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
        }
        EXPECT_EQ(seen, c.seen);
        if (c.completes) {
            // Ends the connection before the next case. The pump() after a direct call on a
            // connection lets the node act on it.
            client->connection(h)->close(sim.now(), 0, "");
            client->pump();
        }
        // Lets late packets and closing state drain, so they cannot show up in the next case's
        // incoming_seen.
        sim.run_for(5s);
    }
}

TEST_F(Services, RepeatsOfAnAttemptAwaitingItsVerdictWaitWithIt) {
    using V = Verdict;
    struct Case {
        V verdict;
        bool completes;
        std::optional<ConnectionError::Kind> error;
    };
    const std::vector<Case> cases = {
        {V::accept, true, {}},
        {V::refuse, false, ConnectionError::Kind::connection_closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.verdict));
        server->incoming_seen.clear();
        // With hold the attempt gets no answer until decide_held() is called below.
        server->verdict = [](const endpoint::Incoming&) { return V::hold; };
        const auto h = dial(*client, server->address(), server_key);
        // The client repeats its Initial on its probe timer while the verdict is slow.
        sim.run_for(4s);
        // Several probe timeouts fit into 4 s, yet the server asks for one verdict only: the
        // repeats join the waiting attempt.
        EXPECT_EQ(server->incoming_seen.size(), 1u);
        EXPECT_EQ(server->endpoint().waiting_attempt_count(), 1u);
        server->decide_held(c.verdict);
        settle(*client, h);
        EXPECT_EQ(completed(*client, h), c.completes);
        const auto e = lost(*client, h);
        // Both branches have to be optionals for the conditional to have one type. An empty one
        // compares equal to a row that expects no error.
        EXPECT_EQ(e ? std::optional(e->kind) : std::nullopt, c.error);
        // Deciding must take the attempt out of the waiting list, whichever verdict it gets.
        EXPECT_EQ(server->endpoint().waiting_attempt_count(), 0u);
        if (c.completes) {
            client->connection(h)->close(sim.now(), 0, "");
            client->pump();
        }
        sim.run_for(5s);
    }

    // Ignored, the attempt leaves nothing behind: the client's next repeat is an attempt again.
    server->incoming_seen.clear();
    (void)dial(*client, server->address(), server_key);
    // Long enough for the first Initial to arrive and be held. The verdict function is still the
    // one from the loop, which answers hold.
    sim.run_for(500ms);
    server->decide_held(V::ignore);
    EXPECT_EQ(server->endpoint().waiting_attempt_count(), 0u);
    sim.run_for(3s);
    // One entry from before the ignore and one after it. The client repeats more than once in 3 s,
    // but the second attempt is held as well, so the later repeats join it and the count stops at
    // 2.
    EXPECT_EQ(server->incoming_seen.size(), 2u);
}

TEST_F(Services, NewTokenValidatesTheNextConnectionFromTheSameAddressOnly) {
    // A validated flag on the first attempt now saves a Retry, so the number of attempts shows
    // whether a token was accepted.
    server->verdict = [](const endpoint::Incoming& in) { return in.validated ? Verdict::accept : Verdict::retry; };
    const auto first = dial(*client, server->address(), server_key);
    settle(*client, first);
    ASSERT_TRUE(completed(*client, first));
    // NEW_TOKEN follows handshake confirmation.
    sim.run_until([&] { return tokens->server_count() == 1; }, 2s);
    ASSERT_EQ(tokens->server_count(), 1u);
    ASSERT_EQ(server->incoming_seen.size(), 2u) << "the first connection went through a Retry";

    server->incoming_seen.clear();
    // Same node and same store, so this dial presents the token that the first connection brought.
    const auto second = dial(*client, server->address(), server_key);
    settle(*client, second);
    EXPECT_TRUE(completed(*client, second));
    ASSERT_EQ(server->incoming_seen.size(), 1u) << "the stored token spares the Retry";
    EXPECT_TRUE(server->incoming_seen[0].validated);

    // The token binds the client's IP: the same token from another host is no proof.
    sim.run_until([&] { return tokens->server_count() == 1; }, 2s);
    // A token can be spent only once, so the second dial used up the first one. What is stored now
    // came from the second connection.
    ASSERT_EQ(tokens->server_count(), 1u);
    // The new host gets its own links but uses the same store through client_config(), so it
    // presents a token issued to 10.0.0.1.
    Node& other = sim.add_node("other", addr("10.0.0.3:5000"));
    sim.connect(other.address(), server->address(), link(), link());
    server->incoming_seen.clear();
    const auto third = dial(other, server->address(), server_key);
    settle(other, third);
    EXPECT_TRUE(completed(other, third));
    // A foreign token does not fail the connection. The attempt merely counts as unvalidated, goes
    // through a Retry, and comes back validated from its real address.
    ASSERT_EQ(server->incoming_seen.size(), 2u);
    EXPECT_FALSE(server->incoming_seen[0].validated);
    EXPECT_TRUE(server->incoming_seen[1].validated);
}

TEST_F(Services, NewTokenExpiresAndMustBeIntact) {
    struct Case {
        const char* name;
        Duration later;
        bool tamper;
        bool validated;
    };
    // The second and third rows lie on either side of new_token_lifetime. The last row uses no
    // delay, so only the changed bit can be the reason for its result.
    const Case cases[] = {
        {"an hour later", std::chrono::hours(1), false, true},
        {"a minute short of 14 days", endpoint::new_token_lifetime - 1min, false, true},
        {"after 14 days", endpoint::new_token_lifetime + 1s, false, false},
        {"one bit flipped", 0s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each row with an empty store, so the first dial cannot use the token left by the
        // row before.
        tokens = std::make_shared<conn::TokenStore>();
        // No verdict function is needed, since this test reads only the validated flag.
        server->verdict = nullptr;
        const auto first = dial(*client, server->address(), server_key);
        settle(*client, first);
        ASSERT_TRUE(completed(*client, first));
        sim.run_until([&] { return tokens->server_count() == 1; }, 2s);
        // The first connection must be over before time jumps, or its own timers would play a part
        // in the long wait.
        client->connection(first)->close(sim.now(), 0, "");
        client->pump();
        sim.run_for(2s);
        // take() removes the token, so it can be altered and put back as the only one for this
        // server.
        auto token = tokens->take("server.test");
        ASSERT_TRUE(token);
        // Flips the lowest bit of the middle byte and keeps the length, so nothing but the content
        // tells the token from a good one.
        if (c.tamper) (*token)[token->size() / 2] ^= 0x01;
        tokens->insert("server.test", std::move(*token));
        // Idle virtual time passes only through an event.
        sim.schedule(sim.now() + c.later, [] {});
        sim.run_for(c.later);
        server->incoming_seen.clear();
        const auto second = dial(*client, server->address(), server_key);
        settle(*client, second);
        // A token that is too old or damaged costs only the validation. The connection itself
        // still completes in each row.
        EXPECT_TRUE(completed(*client, second));
        ASSERT_FALSE(server->incoming_seen.empty());
        // Entry 0 is the attempt that carried the stored token.
        EXPECT_EQ(server->incoming_seen[0].validated, c.validated);
        client->connection(second)->close(sim.now(), 0, "");
        client->pump();
        sim.run_for(2s);
    }
}

TEST_F(Services, RestartedServerResetsTheClientWithinOneRoundTrip) {
    struct Case {
        const char* name;
        std::uint8_t reset_key;
        bool reset;
    };
    for (const Case c : {Case{"same HMAC key", 9, true}, Case{"another HMAC key", 10, false}}) {
        SCOPED_TRACE(c.name);
        // Each case has its own simulation, because a restart leaves the two ends with different
        // state. The same seed keeps the cases comparable.
        Simulation s(sim.seed());
        endpoint::EndpointConfig first;
        // The client learns its reset tokens under this key during the handshake. The restarted
        // server has to derive the same ones to be believed.
        first.reset_key = test::hmac_key(9);
        Node& srv = s.add_node("server", addr("10.0.0.2:443"), server_config(server_key), first);
        Node& cli = s.add_node("client", addr("10.0.0.1:5000"));
        s.connect(cli.address(), srv.address(), link(), link());
        auto h = cli.connect(client_config(server_key), srv.address(), "server.test");
        ASSERT_TRUE(h);
        s.run_until([&] { return completed(cli, *h); }, 5s);
        // Lets the rest of the handshake traffic finish, so the ping below is the first thing the
        // restarted server hears.
        s.run_for(1s);
        ASSERT_TRUE(completed(cli, *h));
        endpoint::EndpointConfig restarted;
        restarted.reset_key = test::hmac_key(c.reset_key);
        restarted.random = s.make_random();
        // The new endpoint knows nothing of the old connection, while the client still takes it to
        // be alive.
        srv.restart(server_config(server_key), restarted);
        const Instant sent = s.now();
        // The client notices nothing until it sends. The ping reaches a server that does not know
        // the connection and so can answer only with a stateless reset.
        cli.connection(*h)->ping();
        cli.pump();
        // With the same key this stops as soon as the reset arrives. With another key it runs for
        // the full 2 s, which gives a wrongly accepted reset time to show.
        s.run_until([&] { return lost(cli, *h).has_value(); }, 2s);
        const auto e = lost(cli, *h);
        if (c.reset) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->kind, ConnectionError::Kind::reset);
            // 2 * 10 ms + 1 ms = 21 ms: the ping goes out, the reset comes back, and no timer is
            // involved.
            EXPECT_LE(s.now() - sent, 2 * one_way + 1ms);
        } else {
            EXPECT_FALSE(e) << "a reset the client cannot verify must not end it";
        }
    }
}

TEST_F(Services, DialAnsweredFromAnotherAddress) {
    struct Case {
        const char* name;
        bool setting;
        bool completes;
    };
    for (const Case c : {Case{"setting on", true, true}, Case{"setting off", false, false}}) {
        SCOPED_TRACE(c.name);
        Simulation s(sim.seed());
        // No node has this address. It exists only through the link and the forwarding rule below.
        const SocketAddrV6 dialled = addr("10.0.0.20:443");
        Node& srv = s.add_node("server", addr("10.0.0.2:443"), server_config(server_key));
        Node& cli = s.add_node("client", addr("10.0.0.1:5000"));
        // The dialled address forwards to the server, which answers from its own.
        s.connect(cli.address(), dialled, link(), link());
        // The replies travel between the client and the server's own address, so that pair needs
        // links too.
        s.connect(cli.address(), srv.address(), link(), link());
        s.forward(dialled, srv.address());
        auto cfg = client_config(server_key);
        // The only difference between the two cases.
        cfg.settings.server_address_change = c.setting;
        auto h = cli.connect(cfg, dialled, "server.test");
        ASSERT_TRUE(h);
        const Instant start = s.now();
        s.run_until([&] { return completed(cli, *h) || lost(cli, *h); }, 60s);
        EXPECT_EQ(completed(cli, *h), c.completes);
        if (c.completes) {
            EXPECT_EQ(cli.connection(*h)->remote_address(), srv.address());
            // After confirmation path 0 stays at the server's address; data keeps flowing.
            s.run_for(1s);
            auto id = cli.connection(*h)->open_bi();
            ASSERT_TRUE(id);
            const std::uint8_t byte = 7;
            ASSERT_TRUE(cli.connection(*h)->write(*id, {&byte, 1}));
            cli.pump();
            s.run_for(1s);
            EXPECT_FALSE(lost(cli, *h));
            EXPECT_TRUE(cli.connection(*h)->is_handshake_confirmed());
        } else {
            const auto e = lost(cli, *h);
            ASSERT_TRUE(e);
            // With the setting off, the replies from the other address do not move the handshake
            // on, so the client ends as if nobody had answered.
            EXPECT_EQ(e->kind, ConnectionError::Kind::timed_out);
            EXPECT_GE(s.now() - start, 30s);
        }
    }
}

TEST_F(Services, ConfigSwapChangesOnlyNewHandshakes) {
    // A slow link keeps the first handshake under way while the configuration changes.
    Simulation s(sim.seed());
    // Key 3 differs from the server key 1 and the client key 2, so each client below can accept
    // only one of the two server configurations.
    const test::RawKey new_key = test::raw_key(3);
    Node& srv = s.add_node("server", addr("10.0.0.2:443"), server_config(server_key));
    Node& cli = s.add_node("client", addr("10.0.0.1:5000"));
    s.connect(cli.address(), srv.address(), link(200ms), link(200ms));
    auto old_dial = cli.connect(client_config(server_key), srv.address(), "server.test");
    ASSERT_TRUE(old_dial);
    // Stops when the first Initial has crossed the 200 ms link. The handshake still needs packets
    // in both directions, so it is certain to be incomplete here.
    s.run_until([&] { return !srv.handles().empty(); }, 1s);
    ASSERT_EQ(srv.handles().size(), 1u);
    ASSERT_FALSE(srv.connection(srv.handles()[0])->is_handshake_complete());
    srv.endpoint().set_server_config(server_config(new_key));

    auto new_dial = cli.connect(client_config(new_key), srv.address(), "server.test");
    // This client still expects the old key, but it arrives after the swap and is shown the new
    // one.
    auto stale_dial = cli.connect(client_config(server_key), srv.address(), "server.test");
    ASSERT_TRUE(new_dial && stale_dial);
    s.run_until([&] {
        // Waits until each of the three dials has ended one way or the other, since they do not
        // finish together.
        for (auto h : {*old_dial, *new_dial, *stale_dial})
            if (!completed(cli, h) && !lost(cli, h)) return false;
        return true;
    }, 30s);
    EXPECT_TRUE(completed(cli, *old_dial)) << "the handshake under way keeps the old key";
    EXPECT_TRUE(completed(cli, *new_dial)) << "a new handshake gets the new key";
    EXPECT_FALSE(completed(cli, *stale_dial));
    const auto e = lost(cli, *stale_dial);
    ASSERT_TRUE(e);
    // QUIC carries a TLS alert as a connection error, adding the alert number to a base. Here the
    // client rejects the server's key as unknown.
    EXPECT_EQ(e->code, wire::error::crypto_error_base + tls::alert::unknown_ca);
}

TEST_F(Services, RawKeyAndX509ConnectionsAtOnceOnOneEndpoint) {
    // One client endpoint holds a raw-key connection to a peer and an X.509 one to a relay-like server.
    const auto cert = test::self_signed("relay.test");
    // The relay's server side: an X.509 certificate in place of a raw key, its own ALPN, and no
    // client certificate, as the client settings below have none to show.
    tls::GnutlsSettings ss;
    ss.raw_public_keys = false;
    ss.credential = tls::X509Credential{cert.cert_pem, cert.key_pem};
    ss.alpn = {"/taln-qad/0"};
    ss.require_client_auth = false;
    auto x509_server = tls::GnutlsConfig::create(Side::server, ss);
    ASSERT_TRUE(x509_server);
    auto relay_cfg = std::make_shared<endpoint::ServerConfig>();
    relay_cfg->crypto = *x509_server;
    Node& relay = sim.add_node("relay", addr("10.0.0.3:443"), relay_cfg);
    sim.connect(client->address(), relay.address(), link(), link());

    tls::GnutlsSettings cs;
    cs.raw_public_keys = false;
    cs.alpn = {"/taln-qad/0"};
    // The certificate is self-signed, so it serves as its own trust root.
    cs.trust_roots_pem = {cert.cert_pem};
    cs.send_server_name = true;
    auto x509_client = tls::GnutlsConfig::create(Side::client, cs);
    ASSERT_TRUE(x509_client);
    endpoint::ClientConfig relay_client;
    relay_client.crypto = *x509_client;

    const auto peer = dial(*client, server->address(), server_key);
    // Calls connect() directly, because dial() always uses the raw-key configuration.
    auto to_relay = client->connect(relay_client, relay.address(), "relay.test");
    ASSERT_TRUE(to_relay);
    sim.run_until([&] { return completed(*client, peer) && completed(*client, *to_relay); }, 5s);
    ASSERT_TRUE(completed(*client, peer));
    ASSERT_TRUE(completed(*client, *to_relay));
    EXPECT_EQ(client->connection(peer)->peer_identity().kind, tls::PeerIdentity::Kind::raw_public_key);
    // For a raw key the first entry of certificates holds the bare public key (SPKI). For X.509,
    // checked below, it is the whole certificate in DER.
    EXPECT_EQ(client->connection(peer)->peer_identity().certificates.at(0), server_key.spki);
    EXPECT_EQ(client->connection(*to_relay)->peer_identity().kind, tls::PeerIdentity::Kind::x509);
    EXPECT_EQ(client->connection(*to_relay)->peer_identity().certificates.at(0), cert.cert_der);

    // Both carry data at the same time.
    std::vector<std::uint8_t> payload(64 * 1024, 0x5a);
    std::map<ConnHandle, std::size_t> received;
    // Each node remembers the streams it has accepted, because accept_bi() reports a stream once
    // while its data may arrive over many events.
    std::map<Node*, std::vector<stream::StreamId>> streams;
    // Reads whatever arrived on every stream the peer opened, after any event.
    const auto reader = [&](Node& n) {
        // The pointer to the node is copied into the callback. Capturing the parameter n by
        // reference would leave it depending on a call to reader() that has already returned.
        n.on_event = [&, node = &n](ConnHandle, conn::Connection& c, const conn::Event&) {
            while (auto id = c.accept_bi()) streams[node].push_back(*id);
            std::array<std::uint8_t, 4096> buf;
            for (auto id : streams[node]) {
                // Reads each stream until nothing is left, since one event may stand for more than
                // one buffer of data.
                for (;;) {
                    auto r = c.read(id, buf);
                    if (!r || r->bytes == 0) break;
                    // 1 stands for the raw-key server and 2 for the relay. They are labels for
                    // this map and not connection handles.
                    received[node == server ? 1 : 2] += r->bytes;
                }
            }
        };
    };
    reader(*server);
    reader(relay);
    for (auto h : {peer, *to_relay}) {
        auto* c = client->connection(h);
        auto id = c->open_bi();
        ASSERT_TRUE(id);
        std::size_t off = 0;
        while (off < payload.size()) {
            auto w = c->write(*id, std::span(payload).subspan(off));
            // A refused write leaves the loop, and the assertion below then reports how far it
            // got. No simulated time passes here, so the whole 64 KiB has to be accepted at once.
            if (!w) break;
            off += *w;
        }
        ASSERT_EQ(off, payload.size());
        ASSERT_TRUE(c->finish(*id));
    }
    client->pump();
    // Indexing the map creates a missing count as 0, so the condition may run before the first
    // byte has arrived.
    sim.run_until([&] { return received[1] == payload.size() && received[2] == payload.size(); }, 10s);
    EXPECT_EQ(received[1], payload.size());
    EXPECT_EQ(received[2], payload.size());
    EXPECT_FALSE(lost(*client, peer));
    EXPECT_FALSE(lost(*client, *to_relay));
}

// A hint that gives the same answer for any path, so that each case can choose the outcome.
struct FixedHint final : conn::NetworkChangeHint {
    explicit FixedHint(bool s) : survives(s) {}
    bool can_survive(const SocketAddrV6&, const std::optional<conn::IpAddr>&) const override { return survives; }
    bool survives;
};

TEST_F(Services, NetworkChangeValidatesAPathThatMayNotSurvive) {
    struct Case {
        const char* name;
        std::optional<bool> hint;  // none: no hint at all
        bool revalidated;
    };
    for (const Case c : {Case{"path survives", true, false}, Case{"path may be gone", false, true},
                         Case{"no hint", std::nullopt, true}}) {
        SCOPED_TRACE(c.name);
        const auto h = dial(*client, server->address(), server_key);
        settle(*client, h);
        ASSERT_TRUE(completed(*client, h));
        // Grow the window and measure the RTT with some data.
        auto* conn = client->connection(h);
        auto id = conn->open_uni();
        ASSERT_TRUE(id);
        // 200,000 bytes are many times the starting window of 12,000, so sending them has to make
        // the window grow.
        std::vector<std::uint8_t> data(200'000, 1);
        std::size_t off = 0;
        while (off < data.size()) {
            auto w = conn->write(*id, std::span(data).subspan(off));
            // This time each write must succeed, though it may still take only a part of what it
            // is offered.
            ASSERT_TRUE(w);
            off += *w;
        }
        ASSERT_TRUE(conn->finish(*id));
        client->pump();
        sim.run_for(2s);
        const auto before = *conn->path_stats(0);
        ASSERT_GT(before.cwnd, 12'000u);
        ASSERT_TRUE(conn->rtt().has_value());
        // The counter covers the whole life of the connection, so the check below uses the
        // difference from this value.
        const auto challenges = conn->stats().frame_tx.path_challenge;

        std::optional<FixedHint> hint;
        if (c.hint) hint.emplace(*c.hint);
        // A null pointer stands for no hint, which must be treated like a path that may be gone.
        conn->on_network_change(sim.now(), hint ? &*hint : nullptr);
        EXPECT_EQ(conn->path_validation_pending(), c.revalidated);
        if (c.revalidated) {
            EXPECT_EQ(conn->path_stats(0)->cwnd, 12'000u) << "the window starts over";
            EXPECT_FALSE(conn->rtt().has_value()) << "so does the RTT estimate";
        } else {
            // A path that survives keeps its grown window, since nothing about it has changed.
            EXPECT_EQ(conn->path_stats(0)->cwnd, before.cwnd);
        }
        client->pump();
        sim.run_for(1s);
        EXPECT_FALSE(conn->path_validation_pending()) << "the server answered";
        // One challenge settles the question. More would mean repeats, and any at all on a
        // surviving path would be needless.
        EXPECT_EQ(conn->stats().frame_tx.path_challenge - challenges, c.revalidated ? 1u : 0u);
        EXPECT_TRUE(conn->rtt().has_value());
        EXPECT_FALSE(lost(*client, h));
        conn->close(sim.now(), 0, "");
        client->pump();
        sim.run_for(2s);
    }
}

}  // namespace
}  // namespace quic::sim

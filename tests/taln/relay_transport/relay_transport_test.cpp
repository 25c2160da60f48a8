// Two relay transports (endpoints A and B) against relay server fixtures on loopback, in real time:
// datagrams both ways through the home relay, a relay restart (backoff, then reconnect), a relay that
// sends garbage (one reconnect, other relays untouched), and how received batches fill receive buffers.
#include "tests/taln/no_names.hpp"
#include "taln/relay_transport/relay_transport.hpp"

#include "support/async/clock.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln_dns/resolver.hpp"
#include "tests/taln_relay/loopback.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace taln::relay_transport {
namespace {

using namespace std::chrono_literals;
using fixtures::RelayServer;
using support::Error;
using support::Expected;
using taln_base::RelayUrl;
using taln_relay::test::LoopbackTest;
using taln_relay::test::RelayPki;

using taln::test::NoNames;

struct Received {
    RelayUrl url;
    taln_base::PublicKey src;
    std::string data;
};

// Waits for the next datagram of a transport.
boost::asio::awaitable<Received> recv_one(RelayTransport* t) {
    std::vector<std::uint8_t> buf(2048);
    std::array<support::udp::RecvSlot, 1> slots{};
    slots[0].buffer = buf;
    std::array<RelayRecvSource, 1> sources{
        RelayRecvSource{RelayUrl::from_str("http://x/").value(), taln_base::SecretKey::generate().public_key()}};
    for (;;) {
        auto n = t->poll_recv(slots, sources);
        if (!n) throw std::runtime_error(n.error().to_string());
        if (*n == 1) {
            co_return Received{sources[0].url, sources[0].src,
                               std::string(reinterpret_cast<const char*>(buf.data()), slots[0].len)};
        }
        co_await t->readable();
    }
}

struct Endpoint {
    taln_base::SecretKey key = taln_base::SecretKey::generate();
    std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
    std::optional<RelayTransport> transport;
    taln_base::PublicKey id() const { return key.public_key(); }
};

class RelayTransportLoopback : public LoopbackTest {
protected:
    void SetUp() override {
        r1.emplace(ex());
        r2.emplace(ex());
        url1 = RelayUrl::from_str(r1->http_url()).value();
        url2 = RelayUrl::from_str(r2->http_url()).value();
        map = taln_relay::RelayMap({taln_relay::RelayConfig{url1, std::nullopt, std::nullopt},
                                    taln_relay::RelayConfig{url2, std::nullopt, std::nullopt}});
        start(a);
        start(b);
    }
    void TearDown() override {
        socket_token.cancel();
        a.transport.reset();
        b.transport.reset();
        run_until([] { return false; }, 50ms);
    }

    void start(Endpoint& e, LocalIpsFn local_ips = nullptr) {
        RelayTransportConfig c{map, e.key, dns, pki.client_config()};
        c.metrics = e.metrics;
        c.local_ips = std::move(local_ips);
        e.transport.emplace(ex(), std::move(c), socket_token);
    }

    void set_home(Endpoint& e, const RelayUrl& url) {
        net_report::Report report;
        report.preferred_relay = url;
        e.transport->send_actor_message(NetworkReport{report});
    }

    bool connected(const Endpoint& e, const RelayUrl& url) {
        auto s = e.transport->home_relay().get();
        return s && s->url == url && s->state == RelayState::connected();
    }

    void send(Endpoint& from, const Endpoint& to, const RelayUrl& via, const std::string& text) {
        auto r = from.transport->sender().try_send(
            to.id(), via, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, std::nullopt, std::nullopt);
        ASSERT_TRUE(r && *r);
    }

    Received receive(Endpoint& e) { return run(recv_one(&*e.transport), 5s); }

    // A sends to B through `via` until B receives it (the first datagrams may find B not yet there).
    void expect_flow(Endpoint& from, Endpoint& to, const RelayUrl& via, const std::string& text) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            send(from, to, via, text);
            auto h = support::async::spawn(ex(), recv_one(&*to.transport));
            if (run_until([&] { return h.is_finished(); }, 200ms)) {
                auto got = std::move(*h.try_join()).value();
                EXPECT_EQ(got.data, text);
                EXPECT_EQ(got.src, from.id());
                EXPECT_EQ(got.url, via);
                return;
            }
        }
        ADD_FAILURE() << "no datagram arrived through " << via.as_str();
    }

    RelayPki pki;
    std::optional<RelayServer> r1, r2;
    RelayUrl url1 = RelayUrl::from_str("http://unset/").value();
    RelayUrl url2 = url1;
    taln_relay::RelayMap map;
    taln_dns::DnsResolver dns{std::make_shared<NoNames>()};
    support::async::CancellationToken socket_token;
    Endpoint a, b;
};

TEST_F(RelayTransportLoopback, DatagramsTravelBothWaysThroughTheHomeRelay) {
    set_home(a, url1);
    set_home(b, url1);
    ASSERT_TRUE(run_until([&] { return connected(a, url1) && connected(b, url1); }));
    expect_flow(a, b, url1, "hello from A");
    expect_flow(b, a, url1, "hello from B");
    EXPECT_EQ(a.metrics->relay_home_change.get(), 1u);
    EXPECT_GE(a.metrics->send_relay.get(), std::string("hello from A").size());
    // Nothing went to the other relay.
    EXPECT_EQ(r2->stats().upgrades.load(), 0);
}

TEST_F(RelayTransportLoopback, ARestartedRelayIsRedialledWithBackoffAndCarriesDatagramsAgain) {
    set_home(a, url1);
    set_home(b, url1);
    ASSERT_TRUE(run_until([&] { return connected(a, url1) && connected(b, url1); }));
    expect_flow(a, b, url1, "before");

    support::log::Capture cap("taln::socket::transports::relay::actor=debug");
    const auto port = r1->http_port();
    r1.reset();
    ASSERT_TRUE(run_until([&] {
        auto s = a.transport->home_relay().get();
        return s && s->state.kind() == RelayState::Kind::Disconnected &&
               s->state.last_failure()->error.is(RelayConnectionError::Dial);
    }));
    // The lost connection had seen a pong: the first redial comes at once, later ones back off.
    run_until([] { return false; }, 400ms);
    std::vector<std::string> waits;
    for (const auto& e : cap.events()) {
        if (e.message.starts_with("retry in ")) waits.push_back(e.message.substr(9));
    }
    EXPECT_GE(waits.size(), 6u);  // both endpoints, at least three waits each within 400 ms
    EXPECT_TRUE(cap.find("Lost connection to relay server"));

    fixtures::RelayServerConfig again;
    again.http_port = port;
    r1.emplace(ex(), again);
    ASSERT_TRUE(run_until([&] { return connected(a, url1) && connected(b, url1); }, 20s));
    expect_flow(a, b, url1, "after");
    expect_flow(b, a, url1, "after, back");
}

// Garbage from one relay costs that relay's connection one redial; the other relay's traffic goes on.
TEST_F(RelayTransportLoopback, GarbageFromARelayCostsOneReconnectOfThatRelayOnly) {
    struct Case {
        const char* name;
        bool pings_answered;  // a pong makes the connection established: redial at once
    };
    for (const Case c : {Case{"after a pong", true}, Case{"before any pong", false}}) {
        SCOPED_TRACE(c.name);
        TearDown();
        socket_token = support::async::CancellationToken();
        r1.reset();
        r2.reset();
        SetUp();
        r1->ignore_pings(!c.pings_answered);
        set_home(a, url1);
        set_home(b, url2);
        ASSERT_TRUE(run_until([&] { return connected(a, url1) && connected(b, url2); }));
        expect_flow(a, b, url2, "via r2");
        expect_flow(b, a, url2, "back via r2");
        if (c.pings_answered) {
            ASSERT_TRUE(run_until([&] { return r1->stats().pings.load() >= 1; }));
        }
        const int r1_upgrades = r1->stats().upgrades.load();
        const int r2_upgrades = r2->stats().upgrades.load();
        const auto a_success = a.metrics->relay_conns_success.get();

        support::log::Capture cap("taln::socket::transports::relay::actor=debug");
        ASSERT_TRUE(r1->send_frame(a.id().to_string(), {0x3f, 0x01, 0x02}));
        ASSERT_TRUE(run_until([&] { return r1->stats().upgrades.load() == r1_upgrades + 1; }));
        ASSERT_TRUE(run_until([&] { return connected(a, url1); }));
        EXPECT_TRUE(cap.find(c.pings_answered ? "Lost connection to relay server: Client stream read failed"
                                              : "Failed to handshake with relay server: Client stream read failed"));
        EXPECT_EQ(cap.find("retry in").has_value(), !c.pings_answered);

        // Meanwhile and afterwards, r2 carries A's datagrams without a new connection.
        expect_flow(a, b, url2, "still via r2");
        expect_flow(b, a, url2, "back via r2 again");
        run_until([] { return false; }, 300ms);
        EXPECT_EQ(r1->stats().upgrades.load(), r1_upgrades + 1);
        EXPECT_EQ(r2->stats().upgrades.load(), r2_upgrades);
        EXPECT_EQ(a.metrics->relay_conns_success.get(), a_success + 1);
    }
}

// A link change makes the relay actor ask every connection whether its local IP is still one of the
// host's: a connection whose IP is gone is replaced by a new one, one whose IP remains stays.
TEST_F(RelayTransportLoopback, ALinkChangeReplacesOnlyAConnectionWhoseLocalIpIsGone) {
    struct Case {
        const char* name;
        std::vector<std::string> host_ips;  // what the host has after the change
        bool reconnects;
    };
    for (const Case& c : {Case{"its IP remains", {"10.9.9.9", "127.0.0.1"}, false},
                          Case{"its IP is gone", {"10.9.9.9"}, true}}) {
        SCOPED_TRACE(c.name);
        std::vector<support::udp::IpAddr> host{*support::udp::IpAddr::parse("127.0.0.1")};
        a.transport.reset();
        start(a, [&host] { return host; });
        set_home(a, url1);
        ASSERT_TRUE(run_until([&] { return connected(a, url1); }));
        ASSERT_TRUE(run_until([&] { return r1->stats().pings.load() >= 1; }));  // established: no backoff
        const int upgrades = r1->stats().upgrades.load();

        support::log::Capture cap("taln::socket::transports::relay=debug");
        host.clear();
        for (const auto& ip : c.host_ips) host.push_back(*support::udp::IpAddr::parse(ip));
        a.transport->send_actor_message(LinkChanged{});
        if (c.reconnects) {
            ASSERT_TRUE(run_until([&] { return r1->stats().upgrades.load() == upgrades + 1; }));
            bool named = false;
            for (const auto& e : cap.events()) named = named || e.message.find("Local IP no longer valid") != std::string::npos;
            EXPECT_TRUE(named) << "the reconnect names its cause";
            EXPECT_TRUE(run_until([&] { return connected(a, url1); }));
        } else {
            run_until([] { return false; }, 500ms);
            EXPECT_EQ(r1->stats().upgrades.load(), upgrades);
            EXPECT_TRUE(connected(a, url1));
        }
    }
}

// The spans of a real run, outermost first, as "a>b>c".
std::string span_path(const support::log::CapturedEvent& e) {
    std::string out;
    for (const auto& s : e.spans) out += (out.empty() ? "" : ">") + s.name;
    return out;
}

// A real run's events carry their spans: the relay actor's "relay-actor", each connection actor's
// "active-relay" with its URL, and within it the phase under way.
TEST_F(RelayTransportLoopback, EventsCarryTheRelaySpans) {
    support::log::Capture cap("taln::socket::transports::relay=trace,taln_relay::ping_tracker=debug,taln::_events::relay=debug");
    a.transport.reset();
    start(a);
    set_home(a, url1);
    ASSERT_TRUE(run_until([&] { return connected(a, url1); }));
    ASSERT_TRUE(run_until([&] { return cap.find("Pong received from relay server").has_value(); }));
    struct Case {
        const char* message;
        const char* spans;
        bool has_url;
    };
    const Case cases[] = {
        {"Adding relay connection", "relay-actor", true},
        {"Actor loop: connecting to relay.", "relay-actor>active-relay>dialing", true},
        {"Actor loop: connected to relay", "relay-actor>active-relay>connected", true},
        {"Sending ping to relay server.", "relay-actor>active-relay>connected", true},
        {"Pong received from relay server", "relay-actor>active-relay>connected", true},
        {"1 active relay conns: relay-", "relay-actor", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto e = cap.find(c.message);
        ASSERT_TRUE(e);
        EXPECT_EQ(span_path(*e), c.spans);
        EXPECT_EQ(e->field("url"), c.has_url ? std::optional<std::string>(url1.as_str()) : std::nullopt);
    }
    auto connected_event = cap.events_for("taln::_events::relay::connected");
    ASSERT_EQ(connected_event.size(), 1u);
    EXPECT_EQ(span_path(connected_event[0]), "relay-actor>active-relay>connected");
    EXPECT_EQ(connected_event[0].field("home_relay"), "true");
}

// A batch naming a relay that A has no connection to goes through a connection that already routes its
// destination (one that received datagrams from it); only when none does is the named relay dialled.
TEST_F(RelayTransportLoopback, ABatchTakesAConnectionThatAlreadyRoutesItsDestination) {
    set_home(a, url2);
    set_home(b, url2);
    ASSERT_TRUE(run_until([&] { return connected(a, url2) && connected(b, url2); }));
    expect_flow(b, a, url2, "B is seen on r2");
    const int r1_upgrades = r1->stats().upgrades.load();

    support::log::Capture cap("taln::socket::transports::relay::actor=debug");
    send(a, b, url1, "named r1, routed by r2");
    const Received got = receive(b);
    EXPECT_EQ(got.data, "named r1, routed by r2");
    EXPECT_EQ(got.url, url2);
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(r1->stats().upgrades.load(), r1_upgrades);
    EXPECT_FALSE(cap.find("Adding relay connection"));

    // A destination no connection routes: the named relay gets a connection of its own.
    Endpoint c;
    send(a, c, url1, "nobody routes C");
    ASSERT_TRUE(run_until([&] { return r1->stats().upgrades.load() == r1_upgrades + 1; }));
    auto added = cap.find("Adding relay connection");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->field("url"), url1.as_str());
}

// While a relay cannot be reached its connection actor takes no batches; once its queue holds 64, the
// relay actor drops every further batch and counts its datagrams.
TEST_F(RelayTransportLoopback, BatchesForAnUnreachableRelayAreDroppedAtAFullQueueAndCounted) {
    r1->refuse_upgrades(503);
    set_home(a, url1);
    ASSERT_TRUE(run_until([&] { return a.metrics->relay_conns_failed.get() >= 1; }));
    support::log::Capture cap("taln::socket::transports::relay::actor=trace");
    // 100 batches of three datagrams (the last one shorter).
    const std::vector<std::uint8_t> three(250, 7);
    for (int i = 0; i < 100; ++i) {
        auto sent = a.transport->sender().try_send(b.id(), url1, three, 100, std::nullopt);
        ASSERT_TRUE(sent && *sent);
    }
    ASSERT_TRUE(run_until([&] { return a.metrics->send_relay_queue_full.get() == 36 * 3; }));
    run_until([] { return false; }, 300ms);
    EXPECT_EQ(a.metrics->send_relay_queue_full.get(), 36u * 3);
    auto dropped = cap.find("Dropped datagram(s): ActiveRelayActor send queue full.");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->field("url"), url1.as_str());
    EXPECT_EQ(r1->stats().upgrades.load(), 0);
}

// A report without a preferred relay takes the home relay away: the status is cleared and the relay's
// connection is told it is no longer home; nothing counts as a change of home relay.
TEST_F(RelayTransportLoopback, AReportWithoutAPreferredRelayClearsTheHomeRelay) {
    set_home(a, url1);
    ASSERT_TRUE(run_until([&] { return connected(a, url1); }));
    support::log::Capture cap("taln::_events::relay=debug,taln::socket::transports::relay::actor=info");
    a.transport->send_actor_message(NetworkReport{net_report::Report{}});
    ASSERT_TRUE(run_until([&] { return !a.transport->home_relay().get().has_value(); }));
    ASSERT_TRUE(run_until([&] { return !cap.events_for("taln::_events::relay::home_changed").empty(); }));
    run_until([] { return false; }, 100ms);
    const auto events = cap.events_for("taln::_events::relay::home_changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("url"), url1.as_str());
    EXPECT_EQ(events[0].field("home_relay"), "false");
    EXPECT_FALSE(cap.find("home is now relay"));
    EXPECT_EQ(a.metrics->relay_home_change.get(), 1u);
    // The connection stays while it is in use.
    EXPECT_EQ(r1->stats().upgrades.load(), 1);
}

// When the home relay's connection actor ends (here: a fault in its dialing), the relay actor starts a
// new one for it at once, which connects.
TEST_F(RelayTransportLoopback, TheHomeRelaysActorIsStartedAgainWhenItEnds) {
    int dials = 0;
    a.transport.reset();
    RelayTransportConfig c{map, a.key, dns, pki.client_config()};
    c.metrics = a.metrics;
    c.dialer = [&dials](const taln_relay::ClientBuilder& builder) {
        if (dials++ == 0) throw std::logic_error("fault in the first dial");
        return builder.connect();
    };
    support::log::Capture cap("taln::socket::transports::relay::actor=debug");
    a.transport.emplace(ex(), std::move(c), socket_token);
    set_home(a, url1);
    ASSERT_TRUE(run_until([&] { return connected(a, url1); }));
    EXPECT_EQ(dials, 2);
    auto panicked = cap.find("ActiveRelayActor task panicked: ");
    ASSERT_TRUE(panicked);
    EXPECT_NE(panicked->message.find("fault in the first dial"), std::string::npos);
    EXPECT_EQ(a.metrics->relay_conns_success.get(), 1u);
    set_home(b, url1);
    ASSERT_TRUE(run_until([&] { return connected(b, url1); }));
    expect_flow(a, b, url1, "after the restart");
}

// The relay actor waits at most 3 s for its connection actors when it stops; one that does not end by
// then is left behind with a warning.
TEST(RelayActorShutdown, WaitsAtMostThreeSecondsForItsConnections) {
    struct Case {
        const char* name;
        bool dial_ignores_cancellation;
        std::optional<support::async::Duration> warned_after;
    };
    const Case cases[] = {
        {"a dial that stops when told", false, std::nullopt},
        {"a dial that does not stop", true, std::chrono::seconds(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context ctx;
        support::async::VirtualClock vc;
        RelayPki pki;
        const auto url = RelayUrl::from_str("http://127.0.0.1:9/").value();
        RelayTransportConfig config{taln_relay::RelayMap({taln_relay::RelayConfig{url, std::nullopt, std::nullopt}}),
                                    taln_base::SecretKey::generate(),
                                    taln_dns::DnsResolver(std::make_shared<NoNames>(), vc.clock()),
                                    pki.client_config()};
        config.clock = vc.clock();
        bool dialing = false;
        const bool stubborn = c.dial_ignores_cancellation;
        config.dialer = [&dialing, stubborn, clock = vc.clock()](const taln_relay::ClientBuilder&)
            -> boost::asio::awaitable<Expected<taln_relay::Client, Error>> {
            return [](bool* dialing, bool stubborn, support::async::Clock clock)
                       -> boost::asio::awaitable<Expected<taln_relay::Client, Error>> {
                if (stubborn) {
                    co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
                }
                *dialing = true;
                co_await clock.sleep(std::chrono::seconds(5));
                co_return support::unexpected(Error("no relay here"));
            }(&dialing, stubborn, clock);
        };
        support::log::Capture cap("taln::socket::transports::relay::actor=debug");
        support::async::CancellationToken socket_token;
        std::optional<RelayTransport> transport;
        transport.emplace(ctx.get_executor(), std::move(config), socket_token);
        net_report::Report report;
        report.preferred_relay = url;
        transport->send_actor_message(NetworkReport{report});
        ASSERT_TRUE(vc.run_until(ctx, [&] { return dialing; }, std::chrono::seconds(1)));

        cap.clear();
        const auto stop = vc.now();
        socket_token.cancel();
        if (c.warned_after) {
            ASSERT_TRUE(vc.run_until(
                ctx, [&] { return cap.find("Failed to shut down all ActiveRelayActors").has_value(); },
                std::chrono::seconds(4)));
            EXPECT_EQ(vc.now() - stop, *c.warned_after);
        } else {
            ASSERT_TRUE(vc.run_until(ctx, [&] { return cap.find("1 active relay conns").has_value(); },
                                     std::chrono::seconds(1)));
            EXPECT_EQ(vc.now(), stop);
            vc.run_until(ctx, [] { return false; }, std::chrono::seconds(4));
            EXPECT_FALSE(cap.find("Failed to shut down all ActiveRelayActors"));
        }
        EXPECT_TRUE(cap.find("shutting down"));
        // The stubborn dial ends after its 5 s; then nothing is left running.
        vc.run_until(ctx, [] { return false; }, std::chrono::seconds(10));
        transport.reset();
        vc.run_until(ctx, [] { return false; }, std::chrono::seconds(1));
    }
}

TEST(RelayReceiveSplitting, BatchesFillBuffersWithWholeSegments) {
    struct Case {
        const char* name;
        std::size_t contents;
        std::optional<std::uint16_t> segment_size;
        std::size_t buf_len;
        // Per call of take_chunk: chunk length and its segment size (nullopt: none).
        std::vector<std::pair<std::size_t, std::optional<std::uint16_t>>> chunks;
    };
    const Case cases[] = {
        {"all segments fit", 3000, 1200, 4000, {{3000, 1200}}},
        {"rest kept without segment size", 3000, 1200, 2500, {{2400, 1200}, {600, std::nullopt}}},
        {"one segment per buffer", 2400, 1200, 1300, {{1200, std::nullopt}, {1200, std::nullopt}}},
        {"segment larger than the buffer", 3000, 1500, 1200, {{0, std::nullopt}}},
        {"single datagram", 1400, std::nullopt, 1200, {{1400, std::nullopt}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        taln_relay::Datagrams batch;
        batch.segment_size = c.segment_size;
        batch.contents = taln_relay::Bytes::from_vector(std::vector<std::uint8_t>(c.contents, 7));
        for (const auto& [len, seg] : c.chunks) {
            auto chunk = take_chunk(batch, c.buf_len);
            EXPECT_EQ(chunk.contents.size(), len);
            EXPECT_EQ(chunk.segment_size, seg);
            if (len == 0) break;
        }
        if (c.chunks.back().first != 0) {
            EXPECT_TRUE(batch.contents.empty());
        }
    }
}

}  // namespace
}  // namespace taln::relay_transport

// Two relay transports (endpoints A and B) against relay server fixtures on loopback, in real time:
// datagrams both ways through the home relay, a relay restart (backoff, then reconnect), a relay that
// sends garbage (one reconnect, other relays untouched), and how received batches fill receive buffers.
#include "tests/taln/no_names.hpp"
#include "taln/relay_transport/relay_transport.hpp"

#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln_dns/resolver.hpp"
#include "tests/taln_relay/loopback.hpp"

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

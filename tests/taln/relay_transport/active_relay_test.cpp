// One relay's connection actor in virtual time: the backoff between failed dials, the dial time-out, the
// idle clean-up of a relay that is not home, and the connected state over an in-memory WebSocket (first
// ping, missing pong before and after the connection was established, batched sends).
#include "taln/relay_transport/active_relay.hpp"

#include "support/async/clock.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/async/oneshot.hpp"
#include "support/log/log.hpp"
#include "taln_relay/conn.hpp"
#include "taln_relay/ping_tracker.hpp"
#include "tests/taln_relay/fake_ws.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace taln::relay_transport {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::Error;
using support::Expected;
using support::async::Instant;
using taln_relay::test::FakeWsScript;

taln_base::RelayUrl relay_url() { return taln_base::RelayUrl::from_str("http://127.0.0.1:3340/").value(); }

struct Harness {
    asio::io_context ctx;
    support::async::VirtualClock vc;
    taln_base::RelayUrl url = relay_url();
    std::optional<ActiveRelayHandle> handle;
    std::optional<support::async::Receiver<RelayRecvDatagram>> received;
    HomeRelayWatch home;
    std::shared_ptr<RelayMetrics> metrics = std::make_shared<RelayMetrics>();
    support::async::CancellationToken token;
    std::vector<Instant> dials;
    // Connections handed out by the dialer, in order; failures once they run out.
    std::vector<FakeWsScript> scripts;
    bool hang = false;
    support::async::TaskHandle<void> task;

    static asio::awaitable<Expected<taln_relay::Client, Error>> dial(Harness* h) {
        h->dials.push_back(h->vc.now());
        if (h->hang) co_await h->vc.clock().sleep(24h);
        const std::size_t n = h->dials.size() - 1;
        if (n >= h->scripts.size()) co_return support::unexpected(Error("connection refused"));
        taln_relay::Conn conn(h->scripts[n].transport(), taln_relay::KeyCache(8), taln_relay::ProtocolVersion::V3);
        co_return taln_relay::Client{std::move(conn), *taln_base::SocketAddr::parse("127.0.0.1:50000")};
    }

    void start(bool is_home = false) {
        auto [h, channels] = make_active_relay_channels();
        auto [rtx, rrx] = support::async::channel<RelayRecvDatagram>(512);
        handle = std::move(h);
        received = std::move(rrx);
        taln_relay::ClientBuilder builder(url, taln_base::SecretKey::generate(), nullptr);
        ActiveRelayActor actor{url,
                               std::move(builder),
                               [this](const taln_relay::ClientBuilder&) { return dial(this); },
                               std::move(channels),
                               std::move(rtx),
                               home,
                               metrics,
                               token.child_token(),
                               vc.clock(),
                               vc.now() + RELAY_INACTIVE_CLEANUP_TIME,
                               false};
        if (is_home) home.set(RelayStatus{url, RelayState::connecting()});
        task = support::async::spawn(ctx.get_executor(), run_active_relay(std::move(actor)));
        if (is_home) (void)handle->inbox.try_send(SetHomeRelay{true});
    }

    bool run_until(const std::function<bool()>& pred, support::async::Duration limit) {
        return vc.run_until(ctx, pred, limit);
    }

    ~Harness() {
        token.cancel();
        vc.run_until(ctx, [&] { return task.is_finished(); }, 10s);
    }
};

// The ping frames written to the fake relay, as 8-byte payloads.
std::vector<std::vector<std::uint8_t>> pings_written(const FakeWsScript& s) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& b : s.written(taln_relay::WsMessageKind::Binary)) {
        if (b.size() == 9 && b[0] == static_cast<std::uint8_t>(taln_relay::FrameType::Ping)) {
            out.emplace_back(b.span().begin() + 1, b.span().end());
        }
    }
    return out;
}

// Frames written to the fake relay of one type, without their type byte.
std::vector<std::vector<std::uint8_t>> frames_written(const FakeWsScript& s, taln_relay::FrameType type) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& b : s.written(taln_relay::WsMessageKind::Binary)) {
        if (!b.empty() && b[0] == static_cast<std::uint8_t>(type)) out.emplace_back(b.span().begin() + 1, b.span().end());
    }
    return out;
}

// A frame from the fake relay: its type, then `body`.
void relay_frame(const FakeWsScript& s, taln_relay::FrameType type, std::vector<std::uint8_t> body) {
    body.insert(body.begin(), static_cast<std::uint8_t>(type));
    s.binary(std::move(body));
}

void answer_pong(const FakeWsScript& s, const std::vector<std::uint8_t>& payload) {
    relay_frame(s, taln_relay::FrameType::Pong, payload);
}

std::vector<std::uint8_t> key_bytes(const taln_base::PublicKey& k) {
    return {k.as_bytes().begin(), k.as_bytes().end()};
}

// A datagram that `from` sent through the relay.
void datagram_from(const FakeWsScript& s, const taln_base::PublicKey& from, std::string_view text) {
    auto body = key_bytes(from);
    body.push_back(0);  // no ECN
    body.insert(body.end(), text.begin(), text.end());
    relay_frame(s, taln_relay::FrameType::RelayToClientDatagram, std::move(body));
}

// The actor's answer to a route query for `who`.
bool routes(Harness& h, const taln_base::PublicKey& who) {
    auto [tx, rx] = support::async::oneshot<bool>();
    EXPECT_TRUE(h.handle->prio_inbox.try_send(HasEndpointRoute{who, std::move(tx)}));
    h.run_until([] { return false; }, 1ms);
    auto answer = rx.try_recv();
    EXPECT_TRUE(answer) << "no answer";
    return answer && *answer;
}

std::vector<std::uint8_t> payload(std::uint8_t first) { return {first, 2, 3, 4, 5, 6, 7, 8}; }

TEST(RelayBackoff, WaitsDoubleFromTenMillisecondsAndStopAtSixteenSeconds) {
    struct Case {
        double random;
        std::vector<std::chrono::milliseconds> expected;
    };
    const Case cases[] = {
        {0.0, {10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2560ms, 5120ms, 10240ms, 16s, 16s}},
        {0.5, {15ms, 30ms, 60ms, 120ms, 240ms, 480ms, 960ms, 1920ms, 3840ms, 7680ms, 15360ms, 24s, 24s}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.random);
        Backoff b;
        for (auto want : c.expected) EXPECT_EQ(b.next_delay(c.random), want);
    }
    // The jitter never reaches twice the base.
    Backoff b;
    EXPECT_LT(b.next_delay(0.9999999999), 20ms);
}

TEST(RelayDialing, FailedDialsBackOffAndAnIdleRelayEndsAfterSixtySeconds) {
    Harness h;
    h.start();
    ASSERT_TRUE(h.run_until([&] { return h.task.is_finished(); }, 5min));
    ASSERT_GE(h.dials.size(), 12u);
    auto base = std::chrono::duration_cast<support::async::Duration>(10ms);
    for (std::size_t i = 1; i < h.dials.size(); ++i) {
        const auto gap = h.dials[i] - h.dials[i - 1];
        EXPECT_GE(gap, base) << "wait " << i;
        EXPECT_LT(gap, 2 * base) << "wait " << i;
        base = std::min<support::async::Duration>(base * 2, 16s);
    }
    // Ended by inactivity, 60 s after start, never while a dial or wait was due before that.
    EXPECT_GE(h.vc.now() - h.dials.front(), 60s);
    EXPECT_LT(h.vc.now() - h.dials.front(), 61s);
    EXPECT_EQ(h.metrics->relay_conns_failed.get(), h.dials.size());
    EXPECT_EQ(h.metrics->relay_conns_success.get(), 0u);
    // A relay that is not home leaves the home relay status alone.
    EXPECT_FALSE(h.home.get().has_value());
}

TEST(RelayDialing, TheHomeRelayKeepsDialingAndShowsTheFailure) {
    Harness h;
    h.start(/*is_home=*/true);
    EXPECT_FALSE(h.run_until([&] { return h.task.is_finished(); }, 3min));
    auto status = h.home.get();
    ASSERT_TRUE(status);
    // Between attempts: Disconnected with the failure, or Connecting while an attempt runs.
    if (status->state.kind() == RelayState::Kind::Disconnected) {
        ASSERT_TRUE(status->state.last_failure());
        EXPECT_EQ(status->state.last_failure()->kind.kind, RelayFailureKind::Kind::Other);
        EXPECT_EQ(status->state.last_failure()->error.chain_string(),
                  "Failed to connect to relay server: unable to connect: connection refused");
    }
    // No longer home: the inactivity deadline has long passed, so it ends at once.
    ASSERT_TRUE(h.handle->inbox.try_send(SetHomeRelay{false}));
    ASSERT_TRUE(h.run_until([&] { return h.task.is_finished(); }, 100ms));
}

TEST(RelayDialing, AHangingDialEndsAfterTenSeconds) {
    Harness h;
    h.hang = true;
    h.start(/*is_home=*/true);
    ASSERT_TRUE(h.run_until([&] { return h.metrics->relay_conns_failed.get() == 1; }, 11s));
    EXPECT_EQ(h.vc.now() - h.dials.front(), 10s);
    auto status = h.home.get();
    ASSERT_TRUE(status);
    ASSERT_EQ(status->state.kind(), RelayState::Kind::Disconnected);
    EXPECT_EQ(status->state.last_failure()->error.chain_string(),
              "Failed to connect to relay server: timeout (>10s) trying to establish a connection");
}

TEST(RelayDialing, RouteQueriesAreAnsweredNoWhileDialing) {
    Harness h;
    h.hang = true;
    h.start();
    h.run_until([] { return false; }, 1s);
    auto [tx, rx] = support::async::oneshot<bool>();
    ASSERT_TRUE(h.handle->prio_inbox.try_send(HasEndpointRoute{taln_base::SecretKey::generate().public_key(), std::move(tx)}));
    h.run_until([] { return false; }, 10ms);
    auto answer = rx.try_recv();
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
}

// What decides the wait before the next dial: whether the failed connection ever saw a pong.
TEST(RelayConnected, AMissingPongEndsTheConnectionAndTheNextDialWaitsOnlyBeforeAnyPong) {
    struct Case {
        const char* name;
        bool answer_first_ping;
        const char* error;
        bool immediate_redial;
    };
    const Case cases[] = {
        {"no pong ever", false, "Failed to handshake with relay server: Ping timeout", false},
        {"pong, then silence", true, "Lost connection to relay server: Ping timeout", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        support::log::Capture cap("taln::socket::transports::relay::actor=debug");
        Harness h;
        h.scripts.resize(2);
        h.start(/*is_home=*/true);
        // The first thing written is a ping, at once.
        ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[0]).empty(); }, 1ms));
        EXPECT_EQ(h.home.get()->state, RelayState::connected());
        if (c.answer_first_ping) {
            answer_pong(h.scripts[0], pings_written(h.scripts[0]).front());
            // The next ping, 15 s later, goes unanswered.
            ASSERT_TRUE(h.run_until([&] { return pings_written(h.scripts[0]).size() == 2; }, 16s));
        }
        const Instant last_ping = h.vc.now();
        ASSERT_TRUE(h.run_until([&] { return h.dials.size() == 2; }, 10s));
        const auto waited = h.vc.now() - last_ping;
        if (c.immediate_redial) {
            // After a measured round trip (0 in virtual time) a ping waits its shortest time-out.
            EXPECT_EQ(waited, taln_relay::kPingMinTimeout);
        } else {
            EXPECT_GE(waited, 5s + 10ms);
            EXPECT_LT(waited, 5s + 20ms);
        }
        EXPECT_EQ(h.metrics->relay_conns_closed.get(), 1u);
        EXPECT_TRUE(cap.find(c.error)) << "no event " << c.error;
        EXPECT_EQ(cap.find("retry in").has_value(), !c.immediate_redial);
        // The new connection starts with a ping of its own.
        ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[1]).empty(); }, 1ms));
    }
}

TEST(RelayConnected, QueuedBatchesGoOutTwentyPerWriteAfterThePing) {
    Harness h;
    h.scripts.resize(1);
    h.start(/*is_home=*/true);
    ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[0]).empty(); }, 1ms));
    const auto dst = taln_base::SecretKey::generate().public_key();
    for (int i = 0; i < 25; ++i) {
        taln_relay::Datagrams d;
        d.contents = taln_relay::Bytes::from_vector(std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(h.handle->datagrams_send_queue.try_send(RelaySendItem{dst, h.url, std::move(d)}));
    }
    const auto flushes_before = h.scripts[0].state().reads_at_flush.size();
    ASSERT_TRUE(h.run_until([&] { return h.scripts[0].written(taln_relay::WsMessageKind::Binary).size() == 26; }, 1s));
    // Two more flushes: one of 20 datagram frames, one of 5.
    EXPECT_EQ(h.scripts[0].state().reads_at_flush.size() - flushes_before, 2u);
    EXPECT_EQ(h.metrics->send_relay.get(), 2500u);
    // A route query answers from the senders seen on this connection, not from destinations.
    EXPECT_FALSE(routes(h, dst));
    const auto sender = taln_base::SecretKey::generate().public_key();
    datagram_from(h.scripts[0], sender, "hi");
    h.run_until([] { return false; }, 1ms);
    EXPECT_TRUE(routes(h, sender));
    EXPECT_FALSE(routes(h, dst));
    // Until the relay reports the sender gone.
    relay_frame(h.scripts[0], taln_relay::FrameType::EndpointGone, key_bytes(sender));
    h.run_until([] { return false; }, 1ms);
    EXPECT_FALSE(routes(h, sender));
}

// A send that does not finish within 15 s ends the connection; meanwhile route queries are answered,
// and the relay's messages are applied: of two pings only the latest is answered, once the send is over.
TEST(RelayConnected, ASendIsBoundedAndOnlyTheLatestPingIsAnswered) {
    struct Case {
        const char* name;
        bool release_after_pings;
    };
    for (const Case c : {Case{"the write goes through", true}, Case{"the write never goes through", false}}) {
        SCOPED_TRACE(c.name);
        support::log::Capture cap("taln::socket::transports::relay::actor=debug");
        Harness h;
        h.scripts.resize(2);
        h.start(/*is_home=*/true);
        FakeWsScript& relay = h.scripts[0];
        ASSERT_TRUE(h.run_until([&] { return !pings_written(relay).empty(); }, 1ms));
        answer_pong(relay, pings_written(relay).front());
        h.run_until([] { return false; }, 1ms);

        const auto sender = taln_base::SecretKey::generate().public_key();
        datagram_from(relay, sender, "seen");
        h.run_until([] { return false; }, 1ms);
        relay.hold_flush();
        taln_relay::Datagrams d;
        d.contents = taln_relay::Bytes::from_vector(std::vector<std::uint8_t>(10, 1));
        ASSERT_TRUE(h.handle->datagrams_send_queue.try_send(RelaySendItem{sender, h.url, std::move(d)}));
        h.run_until([] { return false; }, 1s);
        const Instant sending_since = h.vc.now() - 1s;
        relay_frame(relay, taln_relay::FrameType::Ping, payload(1));
        relay_frame(relay, taln_relay::FrameType::Ping, payload(2));
        const std::uint8_t healthy = 0;
        relay_frame(relay, taln_relay::FrameType::Status, {healthy});
        h.run_until([] { return false; }, 1s);
        EXPECT_TRUE(routes(h, sender)) << "route queries are served during a send";
        EXPECT_TRUE(frames_written(relay, taln_relay::FrameType::Pong).empty());
        // What arrives during the send is handled inside its span.
        auto status = cap.find("Relay server reports: ");
        ASSERT_TRUE(status);
        ASSERT_GE(status->spans.size(), 2u);
        EXPECT_EQ(status->spans.back().name, "tx");
        EXPECT_EQ(status->spans[status->spans.size() - 2].name, "connected");

        if (c.release_after_pings) {
            relay.release_flush();
            ASSERT_TRUE(h.run_until([&] { return !frames_written(relay, taln_relay::FrameType::Pong).empty(); }, 1ms));
            h.run_until([] { return false; }, 1s);
            EXPECT_EQ(frames_written(relay, taln_relay::FrameType::Pong), (std::vector<std::vector<std::uint8_t>>{payload(2)}));
            EXPECT_EQ(h.dials.size(), 1u);
            continue;
        }
        ASSERT_TRUE(h.run_until([&] { return h.dials.size() == 2; }, 20s));
        EXPECT_EQ(h.vc.now() - sending_since, SEND_TIMEOUT);
        EXPECT_TRUE(cap.find("Lost connection to relay server: Send timeout"));
        EXPECT_TRUE(frames_written(relay, taln_relay::FrameType::Pong).empty());
    }
}

TEST(RelayConnected, RateLimitingIsCountedOncePerConnection) {
    support::log::Capture cap("taln::socket::transports::relay::actor=warn");
    Harness h;
    h.scripts.resize(2);
    h.start(/*is_home=*/true);
    ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[0]).empty(); }, 1ms));
    const std::uint8_t rate_limited = 2;
    relay_frame(h.scripts[0], taln_relay::FrameType::Status, {rate_limited});
    relay_frame(h.scripts[0], taln_relay::FrameType::Status, {rate_limited});
    h.run_until([] { return false; }, 1ms);
    EXPECT_EQ(h.metrics->relay_conns_ratelimited.get(), 1u);
    std::size_t warnings = 0;
    for (const auto& e : cap.events()) warnings += e.message.starts_with("The relay is rate-limiting this endpoint") ? 1 : 0;
    EXPECT_EQ(warnings, 2u);

    // The next connection counts again.
    h.scripts[0].end();
    ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[1]).empty(); }, 1s));
    relay_frame(h.scripts[1], taln_relay::FrameType::Status, {rate_limited});
    h.run_until([] { return false; }, 1ms);
    EXPECT_EQ(h.metrics->relay_conns_ratelimited.get(), 2u);
}

// An orderly end closes the send half, waiting at most 1 s for the relay to answer the close.
TEST(RelayConnected, ClosingWaitsAtMostOneSecond) {
    struct Case {
        const char* name;
        bool relay_answers;
        support::async::Duration took;
    };
    for (const Case c : {Case{"the relay answers the close", true, {}}, Case{"the relay stays silent", false, CLOSE_TIMEOUT}}) {
        SCOPED_TRACE(c.name);
        support::log::Capture cap("taln::socket::transports::relay::actor=debug");
        Harness h;
        h.scripts.resize(1);
        h.start(/*is_home=*/true);
        ASSERT_TRUE(h.run_until([&] { return !pings_written(h.scripts[0]).empty(); }, 1ms));
        const Instant stop = h.vc.now();
        h.token.cancel();
        if (c.relay_answers) h.scripts[0].close();
        ASSERT_TRUE(h.run_until([&] { return h.task.is_finished(); }, 5s));
        EXPECT_EQ(h.vc.now() - stop, c.took);
        EXPECT_TRUE(h.scripts[0].state().close_sent);
        EXPECT_EQ(cap.find("Relay server did not close within 1s.").has_value(), !c.relay_answers);
        EXPECT_TRUE(cap.find("Shutdown."));
        EXPECT_FALSE(cap.find("Lost connection")) << "an orderly end is no failure";
        EXPECT_EQ(h.metrics->relay_conns_closed.get(), 1u);
    }
}

}  // namespace
}  // namespace taln::relay_transport

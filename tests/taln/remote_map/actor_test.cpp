// The remote-state actor's loop in virtual time: the idle end, and datagram send tasks with their limit
// of 16 and their 3 s deadline.
#include <gtest/gtest.h>

#include "../../quic/asio/fixture.hpp"
#include "quic/asio/socket.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/socket/remote_map/remote_map.hpp"

// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace taln::socket::remote_map {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using quic::asio::test::Harness;

// Filling all 32 seed bytes with n makes the key a pure function of the number, so an expectation
// can call this again with the same n and compare the result with the id the map returns.
taln_base::PublicKey actor_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// A relay transport whose queue is always full: one batch waits in it and no relay actor ever takes it.
struct StuckRelay {
    std::shared_ptr<taln::relay_transport::RelayTransport> transport;
    // Holds the receiving side that a relay actor would work from. Nothing here reads from it, so
    // whatever enters the queue stays there.
    std::optional<taln::relay_transport::RelayActorEnds> ends;
    StuckRelay() {
        auto made = taln::relay_transport::RelayTransport::without_actor({}, actor_key(9), 1);
        transport = std::move(made.first);
        ends.emplace(std::move(made.second));
        const std::uint8_t filler = 0;
        // Takes up the single slot given above. Were this send to fail, the first real datagram
        // would find room and its send task would finish instead of hanging until the deadline.
        EXPECT_TRUE(transport->sender().try_send(actor_key(9), *RelayUrl::from_str("https://relay.test/"),
                                                 std::span<const std::uint8_t>(&filler, 1), std::nullopt, std::nullopt));
    }
};

using Answer = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;

// Sends a resolve request with a one-shot reply channel and waits for the answer. A dropped reply
// and a failed lookup both come back as false, so callers can't tell them apart.
net::awaitable<bool> ask_resolve(RemoteMap& map, taln_base::EndpointAddr remote) {
    auto [tx, rx] = support::async::oneshot<Answer>();
    ResolveRemote message{std::move(remote), std::move(tx)};
    co_await map.send_to_actor(std::move(message));
    auto r = co_await rx.recv();
    co_return r && *r;
}

TEST(RemoteStateActor, EndsSixtySecondsAfterItLastHadWork) {
    support::log::Capture cap("taln::socket::remote_map=trace");
    Harness h(Harness::Mode::virtual_time);
    auto clock = h.clock().clock();
    // The clock and the log are parameters, not captures: a coroutine keeps its parameters in its
    // own frame, while captures stay behind in the closure object.
    h.run([](support::async::Clock clock, const support::log::Capture& cap) -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, clock, nullptr, nullptr});
        taln_base::EndpointAddr remote(actor_key(1));
        remote.insert(taln_base::TransportAddr(*SocketAddr::parse("192.0.2.1:5000")));
        // Read before the resolve starts the actor, so the elapsed time below covers the actor's
        // whole life. The exact comparison with 60 s relies on virtual time.
        const auto started = clock.now();
        EXPECT_TRUE(co_await ask_resolve(map, remote));
        // The 5 min limit turns an actor that never ends into a failed expectation instead of an
        // endless wait.
        auto reaped = co_await support::async::timeout(clock, 5min, map.reap_finished_actor());
        EXPECT_TRUE(reaped);
        // EXPECT macros carry on after a failure, and ASSERT macros can't be used in a coroutine
        // because they expand to a plain return, so the dereference needs its own guard.
        if (reaped) {
            EXPECT_EQ(*reaped, actor_key(1));
        }
        // The check ran once at the start; the end came 60 s after the start, not before.
        EXPECT_EQ(clock.now() - started, 60s);
        EXPECT_FALSE(map.inbox_of(actor_key(1)));
        auto idle = cap.find("idle timeout expired and still idle: terminate actor");
        auto terminating = cap.find("actor terminating");
        EXPECT_TRUE(idle && terminating);
        cancel.cancel();
    }(clock, cap), 10min);
}

// In all 18 datagrams are offered: 16 fill the limit, the 17th is dropped, and the 18th is taken
// once the first 16 have given up. That leaves one drop and 17 timeouts.
TEST(RemoteStateActor, SendTasksAreLimitedToSixteenAndGiveUpAfterThreeSeconds) {
    support::log::Capture cap("taln::socket::remote_map=debug");
    Harness h(Harness::Mode::virtual_time);
    auto clock = h.clock().clock();
    h.run([](support::async::Clock clock, const support::log::Capture& cap) -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        StuckRelay stuck;
        // The stuck relay is the only transport, so no datagram can leave by another way and end
        // its task early.
        Transports transports(IpTransports{}, {stuck.transport}, {});
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, clock, nullptr, nullptr});
        taln_base::EndpointAddr remote(actor_key(2));
        remote.insert(taln_base::TransportAddr(*taln_base::RelayUrl::from_str("https://relay.test/")));
        // Gives the actor its one path, the relay URL. It has to come before the offers, since a
        // remote with no known path gets its datagrams dropped without a send task.
        EXPECT_TRUE(co_await ask_resolve(map, remote));

        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'x'});
        auto offer = [&]() {
            return map.offer_datagram(actor_key(2), std::make_unique<TransportsSender>(transports.create_sender()),
                                      OwnedTransmit{data});
        };
        // Counts over everything captured so far, so the numbers expected below are running
        // totals, not the events since the last check.
        auto count = [&](std::string_view message) {
            std::size_t n = 0;
            for (const auto& e : cap.events()) n += e.message == message ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 16; ++i) EXPECT_EQ(offer(), OfferOutcome::queued);
        // The offers above never suspend, so this sleep is what lets the actor take them from its
        // inbox and start their tasks.
        co_await support::async::sleep(clock, 1ms);
        EXPECT_EQ(count("dropping datagram: send task limit reached"), 0u);
        // The outcome tells only that the inbox took the message. The actor applies the task limit
        // later, so the drop shows up in the log and not here.
        EXPECT_EQ(offer(), OfferOutcome::queued);
        co_await support::async::sleep(clock, 1ms);
        EXPECT_EQ(count("dropping datagram: send task limit reached"), 1u);

        // The deadline counts from each task's first run: all 16 give up 3 s later, and there is room again.
        co_await support::async::sleep(clock, 3s);
        // The sleeps add up to 1 ms + 1 ms + 3 s = 3.002 s, just past the deadline of tasks that
        // started right after the offers.
        EXPECT_EQ(count("Datagram send timed out"), 16u) << "the 17th was dropped, not queued";
        EXPECT_EQ(offer(), OfferOutcome::queued);
        co_await support::async::sleep(clock, 1ms);
        // Still one drop, so the 18th datagram got a task; its own timeout then raises the total
        // from 16 to 17.
        EXPECT_EQ(count("dropping datagram: send task limit reached"), 1u);
        co_await support::async::sleep(clock, 3s);
        EXPECT_EQ(count("Datagram send timed out"), 17u);
        cancel.cancel();
    }(clock, cap));
}

// A real connection registered with its remote's actor: the watch shows the handshake path, selected,
// and closes when the connection does.
TEST(RemoteStateActor, WatchesARealConnectionUntilItCloses) {
    Harness h;
    h.run([](Harness& h) -> net::awaitable<void> {
        quic::asio::test::PairOptions o;
        o.server_settings.max_path_id = 3;
        o.client_settings.max_path_id = 3;
        auto pair = quic::asio::test::make_pair(h, o);
        auto [client, server] = co_await quic::asio::test::connect_pair(pair);
        auto ex = co_await net::this_coro::executor;
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, {}, nullptr, nullptr});
        // The map gets a shared copy of the handle while the test keeps `client`. Both stand for
        // the same connection, so closing `client` below is seen by the actor.
        auto conn = std::make_shared<quic::asio::Connection>(client);
        auto [tx, rx] = support::async::oneshot<std::shared_ptr<PathStateReceiver>>();
        AddConnection add{actor_key(3), conn, std::move(tx)};
        co_await map.send_to_actor(std::move(add));
        auto watch = co_await rx.recv();
        EXPECT_TRUE(watch && *watch);
        if (!watch || !*watch) co_return;
        // Read straight after the reply with no wait between, so the path must already be listed
        // when the receiver is handed out.
        auto list = (*watch)->snapshot();
        EXPECT_EQ(list.size(), 1u);
        if (list.size() == 1) {
            EXPECT_EQ(list[0].network_path(), FourTuple::ip(quic::asio::to_udp(pair.server_addr)));
            EXPECT_TRUE(list[0].is_selected());
            EXPECT_TRUE(list[0].rtt());
        }
        auto stream = (*watch)->stream();
        // The first item arrives without any change on the connection; taking it here leaves the
        // next call waiting for the close.
        auto first = co_await stream.next();
        EXPECT_TRUE(first);
        client.close(0, "bye");
        // Two layers: the outer value is missing if 5 s pass, the inner one if the stream has
        // ended. Only an answer in time that holds no item passes.
        auto end = co_await support::async::timeout(support::async::Clock{}, 5s, stream.next());
        EXPECT_TRUE(end && !*end) << "the stream ends when the connection closes";
        EXPECT_TRUE((*watch)->snapshot().closed());
        cancel.cancel();
    }(h));
}

// A connection registered twice under its id: the second registration replaces the first, whose event
// forwarders stop, and once the connection closed no forwarder is left and the close was handled once.
TEST(RemoteStateActor, ARegistrationReplacedOrClosedLeavesNoForwarders) {
    support::log::Capture cap("taln::_events::conn::closed=debug");
    Harness h;
    h.run([](Harness& h, const support::log::Capture& cap) -> net::awaitable<void> {
        auto pair = quic::asio::test::make_pair(h, quic::asio::test::PairOptions{});
        auto [client, server] = co_await quic::asio::test::connect_pair(pair);
        auto ex = co_await net::this_coro::executor;
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, {}, nullptr, nullptr});
        auto conn = std::make_shared<quic::asio::Connection>(client);
        // Each round waits for its reply before the next begins, so the second registration always
        // meets a finished first one.
        for (int i = 0; i < 2; ++i) {
            auto [tx, rx] = support::async::oneshot<std::shared_ptr<PathStateReceiver>>();
            AddConnection add{actor_key(4), conn, std::move(tx)};
            co_await map.send_to_actor(std::move(add));
            auto watch = co_await rx.recv();
            EXPECT_TRUE(watch && *watch);
        }
        // One registration accounts for three forwarders; had the first set stayed alive, the
        // count would be 6.
        EXPECT_EQ(map.forwarding_tasks(), 3u) << "the first registration's forwarders were replaced";
        client.close(0, "bye");
        const auto closed = [&cap] { return cap.events_for("taln::_events::conn::closed").size(); };
        // Polls for at most 500 × 10 ms = 5 s and stops once the close is logged and the
        // forwarders are gone, whichever happens first. If time runs out, the expectations below
        // report it.
        for (int i = 0; i < 500 && (closed() == 0 || map.forwarding_tasks() != 0); ++i) {
            co_await support::async::sleep(support::async::Clock{}, std::chrono::milliseconds(10));
        }
        // Long enough for a second close, if one were still on its way.
        co_await support::async::sleep(support::async::Clock{}, std::chrono::milliseconds(200));
        // Zero would mean the close was never handled, two that the replaced registration reported
        // it as well.
        EXPECT_EQ(closed(), 1u);
        EXPECT_EQ(map.forwarding_tasks(), 0u);
        cancel.cancel();
    }(h, cap));
}

}  // namespace
}  // namespace taln::socket::remote_map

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

taln_base::PublicKey actor_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// A relay transport whose queue is always full: every send waits for room that never comes.
struct StuckCounters {
    std::atomic<int> attempts{0};
};

class StuckSender final : public RelaySender {
public:
    StuckSender(support::async::Clock clock, std::shared_ptr<StuckCounters> n) : clock_(std::move(clock)), n_(std::move(n)) {}
    support::Expected<SendStatus, support::Error> try_send(const RelayUrl&, const EndpointId&, const Transmit&) override {
        ++n_->attempts;
        return SendStatus::would_block;
    }
    net::awaitable<void> async_wait_writable() override { co_await clock_.sleep(24h); }
    std::unique_ptr<RelaySender> clone() const override { return std::make_unique<StuckSender>(clock_, n_); }

private:
    support::async::Clock clock_;
    std::shared_ptr<StuckCounters> n_;
};

class StuckRelay final : public RelayLink {
public:
    StuckRelay(support::async::Clock clock, std::shared_ptr<StuckCounters> n) : clock_(std::move(clock)), n_(std::move(n)) {}
    RecvPoll poll_recv(std::span<RecvSlot>, std::span<RecvInfo>) override { return RecvPoll::pending(); }
    net::awaitable<void> wait_readable() override { co_await clock_.sleep(24h); }
    std::unique_ptr<RelaySender> create_sender() override { return std::make_unique<StuckSender>(clock_, n_); }
    support::async::WatchReceiver<std::optional<Addr>> watch_local_addr() override { return addr_.subscribe(); }
    support::async::WatchReceiver<std::optional<RelayStatus>> watch_home_relay_status() override {
        return status_.subscribe();
    }
    void send_network_notice(RelayNetworkNotice) override {}
    void send_report(const net_report::Report&) override {}

private:
    support::async::Clock clock_;
    std::shared_ptr<StuckCounters> n_;
    support::async::WatchSender<std::optional<Addr>> addr_ = support::async::watch<std::optional<Addr>>({}).first;
    support::async::WatchSender<std::optional<RelayStatus>> status_ =
        support::async::watch<std::optional<RelayStatus>>({}).first;
};

using Answer = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;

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
    h.run([](support::async::Clock clock, const support::log::Capture& cap) -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, clock, nullptr, nullptr});
        taln_base::EndpointAddr remote(actor_key(1));
        remote.insert(taln_base::TransportAddr(*SocketAddr::parse("192.0.2.1:5000")));
        const auto started = clock.now();
        EXPECT_TRUE(co_await ask_resolve(map, remote));
        auto reaped = co_await support::async::timeout(clock, 5min, map.reap_finished_actor());
        EXPECT_TRUE(reaped);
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

TEST(RemoteStateActor, SendTasksAreLimitedToSixteenAndGiveUpAfterThreeSeconds) {
    support::log::Capture cap("taln::socket::remote_map=debug");
    Harness h(Harness::Mode::virtual_time);
    auto clock = h.clock().clock();
    h.run([](support::async::Clock clock, const support::log::Capture& cap) -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        auto counters = std::make_shared<StuckCounters>();
        Transports transports(IpTransports{}, {std::make_shared<StuckRelay>(clock, counters)}, {});
        support::async::CancellationToken cancel;
        RemoteMap map(RemoteMap::Options{ex, {}, {}, std::nullopt, cancel, {}, clock, nullptr, nullptr});
        taln_base::EndpointAddr remote(actor_key(2));
        remote.insert(taln_base::TransportAddr(*taln_base::RelayUrl::from_str("https://relay.test/")));
        EXPECT_TRUE(co_await ask_resolve(map, remote));

        auto data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'x'});
        auto offer = [&]() {
            return map.offer_datagram(actor_key(2), std::make_unique<TransportsSender>(transports.create_sender()),
                                      OwnedTransmit{data});
        };
        for (int i = 0; i < 16; ++i) EXPECT_EQ(offer(), OfferOutcome::queued);
        co_await support::async::sleep(clock, 1ms);
        EXPECT_EQ(counters->attempts.load(), 16);
        EXPECT_FALSE(cap.find("dropping datagram: send task limit reached"));
        EXPECT_EQ(offer(), OfferOutcome::queued);
        co_await support::async::sleep(clock, 1ms);
        EXPECT_TRUE(cap.find("dropping datagram: send task limit reached"));
        EXPECT_EQ(counters->attempts.load(), 16) << "the 17th is dropped, not queued";

        // The deadline counts from each task's first run: all 16 give up 3 s later, and there is room again.
        co_await support::async::sleep(clock, 3s);
        std::size_t timed_out = 0;
        for (const auto& e : cap.events()) timed_out += e.message == "Datagram send timed out" ? 1 : 0;
        EXPECT_EQ(timed_out, 16u);
        EXPECT_EQ(offer(), OfferOutcome::queued);
        co_await support::async::sleep(clock, 1ms);
        EXPECT_EQ(counters->attempts.load(), 17);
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
        auto conn = std::make_shared<quic::asio::Connection>(client);
        auto [tx, rx] = support::async::oneshot<std::shared_ptr<PathStateReceiver>>();
        AddConnection add{actor_key(3), conn, std::move(tx)};
        co_await map.send_to_actor(std::move(add));
        auto watch = co_await rx.recv();
        EXPECT_TRUE(watch && *watch);
        if (!watch || !*watch) co_return;
        auto list = (*watch)->snapshot();
        EXPECT_EQ(list.size(), 1u);
        if (list.size() == 1) {
            EXPECT_EQ(list[0].network_path(), FourTuple::ip(quic::asio::to_udp(pair.server_addr)));
            EXPECT_TRUE(list[0].is_selected());
            EXPECT_TRUE(list[0].rtt());
        }
        auto stream = (*watch)->stream();
        auto first = co_await stream.next();
        EXPECT_TRUE(first);
        client.close(0, "bye");
        auto end = co_await support::async::timeout(support::async::Clock{}, 5s, stream.next());
        EXPECT_TRUE(end && !*end) << "the stream ends when the connection closes";
        EXPECT_TRUE((*watch)->snapshot().closed());
        cancel.cancel();
    }(h));
}

}  // namespace
}  // namespace taln::socket::remote_map

// Rebinding: the port is kept (or a new one reported), waiting callers and existing senders go on, and
// senders on other threads survive rebinds.
#include "support/udp/fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <netinet/in.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace support::udp::test {
namespace {

// Bind seam: fails binds to a non-zero port (EADDRINUSE), or every bind (EADDRNOTAVAIL), when armed.
std::atomic<int> g_refuse{0};  // 0: off, 1: fixed ports, 2: everything
constexpr int kRefuseFixedPorts = 1;
constexpr int kRefuseAll = 2;

// Stands in for bind(2) through BindOptions::bind_fn and keeps its contract: -1 with errno set on
// refusal, otherwise the result of the real call.
int refusing_bind(int fd, const sockaddr* sa, unsigned int len) {
    const int mode = g_refuse.load();
    if (mode != 0) {
        // The port is still in network byte order. It is compared with zero alone, which reads the
        // same in either order.
        const std::uint16_t port = sa->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(sa)->sin_port
                                                            : reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port;
        if (mode == kRefuseAll || port != 0) {
            // The two modes report different errors, so a test can tell which refusal reached the
            // result.
            errno = mode == kRefuseAll ? EADDRNOTAVAIL : EADDRINUSE;
            return -1;
        }
    }
    return ::bind(fd, sa, len);
}

struct RebindTest : UdpTest {
    // A failed ASSERT leaves the test body early. Resetting here keeps an armed refusal from
    // leaking into the next test.
    ~RebindTest() override { g_refuse = 0; }
};

TEST_F(RebindTest, KeepsThePortAndAWaitingReceiveGoesOn) {
    auto rx = bind("127.0.0.1:0");
    const SocketAddr before = rx.local_addr();
    auto rx_sender = rx.create_sender();  // made before the rebind
    RecvBatch batch;

    // The optional tells "not finished yet" apart from "finished with an error", which the inner
    // Expected carries.
    std::optional<Expected<std::size_t, Error>> received;
    bool done = false;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            received.emplace(co_await rx.async_receive(batch.slots()));
            done = true;
        },
        asio::detached);
    drive(done, 20ms);  // the receive is now waiting on the old socket
    // The rest of the test means something only if the receive is still pending when the rebind
    // happens.
    ASSERT_FALSE(done);

    auto r = rx.rebind();
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->local, before);
    EXPECT_FALSE(r->port_error);
    EXPECT_EQ(rx.local_addr(), before);

    PlainSocket peer(addr("127.0.0.1:0"));
    const auto bytes = pattern(33, 5);
    peer.send_to(before, bytes);
    // No second receive is started. The one begun before the rebind has to complete with a
    // datagram sent after it.
    ASSERT_TRUE(drive(done, 1000ms));
    ASSERT_TRUE(received);
    ASSERT_TRUE(*received);
    ASSERT_EQ(**received, 1u);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), batch[0].buffer.begin()));

    // The sender made before the rebind sends from the new socket, on the same port.
    const auto back = pattern(12, 6);
    ASSERT_TRUE(rx_sender.try_send({.destination = peer.local(), .contents = back}));
    auto got = peer.receive(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], back);
}

TEST_F(RebindTest, FallsBackToANewPortWhenTheOldOneIsTaken) {
    // The first bind passes because the seam is not armed yet. It is armed just around rebind(),
    // so the sockets made later bind normally.
    auto rx = bind("127.0.0.1:0", {.bind_fn = &refusing_bind});
    const SocketAddr before = rx.local_addr();
    g_refuse = kRefuseFixedPorts;
    auto r = rx.rebind();
    g_refuse = 0;
    ASSERT_TRUE(r) << r.error().to_string();
    // The rebind succeeds and still carries an error: the attempt on the old port got EADDRINUSE,
    // and the one on port 0 was let through. port_error reports the first, while `local` holds the
    // address now in use.
    ASSERT_TRUE(r->port_error);
    EXPECT_EQ(r->port_error->error_code(), std::error_code(EADDRINUSE, std::system_category()));
    EXPECT_EQ(r->local.ip(), before.ip());
    EXPECT_NE(r->local.port(), before.port());
    EXPECT_NE(r->local.port(), 0);
    EXPECT_EQ(rx.local_addr(), r->local);

    PlainSocket peer(addr("127.0.0.1:0"));
    const auto bytes = pattern(21, 7);
    peer.send_to(r->local, bytes);
    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, 1));
    EXPECT_EQ(got.at(0).bytes, bytes);
}

TEST_F(RebindTest, AFailedRebindLeavesTheOldSocketInPlace) {
    auto rx = bind("127.0.0.1:0", {.bind_fn = &refusing_bind});
    const SocketAddr before = rx.local_addr();
    // Refusing port 0 as well removes the fallback, so rebind() itself must fail and pass on
    // EADDRNOTAVAIL.
    g_refuse = kRefuseAll;
    auto r = rx.rebind();
    g_refuse = 0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error_code(), std::error_code(EADDRNOTAVAIL, std::system_category()));
    EXPECT_EQ(rx.local_addr(), before);

    PlainSocket peer(addr("127.0.0.1:0"));
    const auto bytes = pattern(9, 8);
    // An unchanged local_addr() alone would not show that the old socket still works, so a
    // datagram is sent to it and received.
    peer.send_to(before, bytes);
    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, 1));
    EXPECT_EQ(got.at(0).bytes, bytes);
}

// One receiving task on an I/O thread, senders on three threads, and rebinds of both sockets from the
// test thread: no send fails, and every sender's closing marker arrives.
TEST_F(RebindTest, SendersOnOtherThreadsSurviveRebinds) {
    constexpr int kSenders = 3;
    constexpr int kRebinds = 5;
    auto rx = bind("127.0.0.1:0", {.recv_buffer_size = 1 << 20});
    auto tx_sock = bind("127.0.0.1:0");
    const SocketAddr dst = rx.local_addr();

    // Indexed by the sender number that travels in the first payload byte, 0 to 2. The receiver
    // sets an entry and the matching sender polls it to know when to stop.
    std::atomic<bool> markers[kSenders] = {};
    std::atomic<int> received{0};
    std::atomic<bool> receiver_failed{false};
    std::atomic<bool> receiver_done{false};
    RecvBatch batch;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            int seen = 0;
            while (seen < kSenders) {
                auto n = co_await rx.async_receive(batch.slots());
                if (!n) {
                    receiver_failed = true;
                    break;
                }
                for (std::size_t i = 0; i < *n; ++i) {
                    ++received;
                    const auto& s = batch[i];
                    // A closing marker is two bytes with ff in the second. exchange returns the
                    // earlier value, so repeated markers from one sender raise `seen` once and the
                    // loop ends after all three have been heard.
                    if (s.len == 2 && s.buffer[1] == 0xff && !markers[s.buffer[0]].exchange(true)) ++seen;
                }
            }
            receiver_done = true;
        },
        asio::detached);
    // The guard keeps run() from returning if the context is briefly without work. From here the
    // context belongs to the I/O thread, so the fixture's drive() and run() must not be used on it
    // in this test.
    auto guard = asio::make_work_guard(ctx);
    std::thread io([&] { ctx.run(); });

    std::atomic<bool> stop{false};
    std::atomic<int> send_errors{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k) {
        // `k` is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        senders.emplace_back([&, k] {
            Sender s = tx_sock.create_sender();
            std::uint8_t payload[2] = {static_cast<std::uint8_t>(k), 0};
            Transmit t{.destination = dst, .contents = payload};
            while (!stop) {
                if (!s.try_send(t)) ++send_errors;
                std::this_thread::sleep_for(20us);
            }
            // The same Transmit is sent again after this change, so the test relies on its
            // contents referring to `payload` rather than holding a copy.
            payload[1] = 0xff;
            // UDP may drop a datagram, so the marker is repeated every millisecond until the
            // receiver confirms it, at most 500 times.
            for (int i = 0; i < 500 && !markers[k]; ++i) {
                if (!s.try_send(t)) ++send_errors;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    for (int i = 0; i < kRebinds; ++i) {
        std::this_thread::sleep_for(3ms);
        auto a = tx_sock.rebind();
        auto b = rx.rebind();
        // Both sockets must keep their ports. The senders go on using `dst`, so a receiver that
        // moved to a new port would no longer hear them.
        EXPECT_TRUE(a && !a->port_error);
        EXPECT_TRUE(b && !b->port_error);
    }
    // The order matters: the senders finish their markers and are joined, the receiver gets up to
    // about half a second to see them, and then the context is stopped. The I/O thread is joined
    // before the checks because its coroutine uses the locals above.
    stop = true;
    for (auto& t : senders) t.join();
    for (int i = 0; i < 500 && !receiver_done; ++i) std::this_thread::sleep_for(1ms);
    guard.reset();
    ctx.stop();
    io.join();

    EXPECT_EQ(send_errors.load(), 0);
    EXPECT_FALSE(receiver_failed.load());
    EXPECT_TRUE(receiver_done.load());
    // One marker from each sender gives 3, so at least one further datagram must have arrived.
    EXPECT_GT(received.load(), kSenders);
    EXPECT_EQ(rx.local_addr(), dst);
}

}  // namespace
}  // namespace support::udp::test

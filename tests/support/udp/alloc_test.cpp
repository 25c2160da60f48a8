// The data path allocates nothing per datagram: heap allocations are counted over a warmed-up exchange
// that goes through waits, batches, segmentation and coalescing.
#include "support/udp/fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// The counter is constant-initialized, so it is ready before any static initializer allocates
// through operator new.
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole test program; the default array form forwards here
// and is counted too. A request for zero bytes is raised to one because malloc(0) may return null,
// which new must not do.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both delete forms have to release it with
// free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace support::udp::test {
namespace {

TEST_F(UdpTest, SendingAndReceivingAllocateNothingPerDatagram) {
    constexpr long kRounds = 600;
    constexpr long kWarmUp = 100;
    auto rx = bind("127.0.0.1:0", {.recv_buffer_size = 1 << 20});
    auto tx_sock = bind("127.0.0.1:0");
    auto tx = tx_sock.create_sender();
    const auto single = pattern(1200, 1);
    const auto segments = pattern(10 * 1200, 2);
    std::vector<Transmit> batch_of_four(4, Transmit{.destination = rx.local_addr(), .contents = single});
    RecvBatch batch;

    long received = 0;
    long at_warm_up = -1;
    bool done = false;
    // A round sends one single datagram, one segmented send of 12000 / 1200 = 10, and a batch of
    // four. That is 15 per round and 9000 in all, and a lost datagram leaves the receiver waiting
    // until the deadline.
    const long expected = kRounds * (1 + 10 + 4);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            while (received < expected) {
                auto n = co_await rx.async_receive(batch.slots());
                if (!n) break;
                for (std::size_t i = 0; i < *n; ++i) received += static_cast<long>(batch[i].datagrams());
            }
            done = true;
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            for (long round = 0; round < kRounds; ++round) {
                // Rounds 0 to 99 may allocate while buffers and caches fill. The snapshot is taken
                // before round 100 sends anything, so the remaining 500 rounds are measured whole.
                if (round == kWarmUp) at_warm_up = g_allocations.load();
                // Let the receiver drain and wait again.
                co_await asio::post(ctx, asio::use_awaitable);
                (void)tx.try_send({.destination = rx.local_addr(), .contents = single});
                (void)tx.try_send({.destination = rx.local_addr(), .contents = segments, .segment_size = 1200});
                (void)tx.try_send_batch(batch_of_four);
            }
        },
        asio::detached);
    ASSERT_TRUE(drive(done, 2000ms));
    EXPECT_EQ(received, expected);
    // The difference covers the whole program since the snapshot, including the event loop and the
    // receiving coroutine, so a single allocation anywhere in that span fails the test.
    EXPECT_EQ(g_allocations.load() - at_warm_up, 0);
}

}  // namespace
}  // namespace support::udp::test

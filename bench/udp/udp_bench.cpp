// Loopback throughput of the UDP socket: 64 datagrams of 1200 bytes per round, sent
//   gso     as one transmit with a segment size (UDP_SEGMENT; the receiver coalesces with UDP_GRO),
//   batch   as 64 transmits in one sendmmsg call,
//   single  as 64 calls of one datagram each,
// and drained by the receiving socket after every round. Bytes per second count received bytes.
#include "support/udp/udp.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <vector>

namespace {

using namespace support::udp;

constexpr std::size_t kSegment = 1200;
constexpr std::size_t kSegments = 64;

enum class Mode { gso, batch, single };

void run(benchmark::State& state, Mode mode) {
    boost::asio::io_context ctx;
    // Port 0 lets the kernel pick a free port, which local_addr reads back below. The larger
    // receive buffer is requested because a whole round, 64 * 1200 = 76800 bytes, is sent before
    // the drain loop runs.
    auto rx = Socket::bind(ctx.get_executor(),
                           {.addr = *SocketAddr::parse("127.0.0.1:0"), .recv_buffer_size = 4 << 20});
    auto tx_sock = Socket::bind(ctx.get_executor(), {.addr = *SocketAddr::parse("127.0.0.1:0")});
    if (!rx || !tx_sock) {
        state.SkipWithError("cannot bind loopback sockets");
        return;
    }
    // Only the gso mode depends on offload, so the other two still run where a transmit is limited
    // to one segment.
    if (mode == Mode::gso && tx_sock->max_transmit_segments() == 1) {
        state.SkipWithError("no segmentation offload on this kernel");
        return;
    }
    Sender tx = tx_sock->create_sender();
    const SocketAddr dst = rx->local_addr();
    std::vector<std::uint8_t> contents(kSegment * kSegments, 0x5a);
    std::vector<Transmit> transmits;
    for (std::size_t i = 0; i < kSegments; ++i) {
        // Each element views its own slice, so i = 2 covers bytes 2400 to 3599. The vector behind
        // the slices must outlive them and must not be resized.
        transmits.push_back({.destination = dst, .contents = std::span(contents).subspan(i * kSegment, kSegment)});
    }
    const Transmit whole{.destination = dst, .contents = contents, .segment_size = kSegment};
    RecvBatch batch;

    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t slots = 0;
    std::uint64_t send_calls = 0;
    for (auto _ : state) {
        switch (mode) {
            case Mode::gso:
                // A successful call counts as all 64 datagrams and a failed one as none, while
                // send_calls rises either way.
                if (tx.try_send(whole)) sent += kSegments;
                ++send_calls;
                break;
            case Mode::batch:
                if (auto n = tx.try_send_batch(transmits)) sent += *n;
                ++send_calls;
                break;
            case Mode::single:
                for (const auto& t : transmits) {
                    if (tx.try_send(t)) ++sent;
                    ++send_calls;
                }
                break;
        }
        // Draining is inside the timed loop, so the cost of receiving is part of the result. It
        // ends at the first failed or empty receive; a datagram that arrives later is counted in
        // the next round, if there is one.
        for (;;) {
            auto n = rx->try_receive(batch.slots());
            if (!n || *n == 0) break;
            for (std::size_t i = 0; i < *n; ++i) {
                // One slot can hold several coalesced datagrams, so the two are counted apart.
                received += batch[i].datagrams();
                ++slots;
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(received * kSegment));
    state.counters["datagrams_per_send"] = send_calls ? static_cast<double>(sent) / send_calls : 0;
    state.counters["datagrams_per_slot"] = slots ? static_cast<double>(received) / slots : 0;
    // With 640 sent and 608 received this is 1 - 0.95 = 0.05. Refused sends are not in sent, so
    // they lower datagrams_per_send instead.
    state.counters["lost"] = sent ? 1.0 - static_cast<double>(received) / sent : 0;
}

void BM_LoopbackGso(benchmark::State& state) { run(state, Mode::gso); }
void BM_LoopbackBatch(benchmark::State& state) { run(state, Mode::batch); }
void BM_LoopbackSingle(benchmark::State& state) { run(state, Mode::single); }

BENCHMARK(BM_LoopbackGso)->MinTime(0.5);
BENCHMARK(BM_LoopbackBatch)->MinTime(0.5);
BENCHMARK(BM_LoopbackSingle)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();

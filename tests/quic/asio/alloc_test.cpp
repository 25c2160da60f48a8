// Heap allocations on the bulk-transfer path: after a warm-up, moving 256 MiB over loopback must take
// at most one allocation per 1,000 packets (both directions' packets, both endpoints' allocations).
// This program replaces malloc and its kin with counting forwards to glibc, so it runs alone.
#include <gtest/gtest.h>

#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "fixture.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVANE_ALLOC_COUNTING 0
#else
#define TOLVANE_ALLOC_COUNTING 1
#endif

namespace {
std::atomic<bool> alloc_counting{false};
std::atomic<std::uint64_t> alloc_count{0};

// With TOLVANE_ALLOC_TRACE set, the call stacks of the first counted allocations are kept and printed
// at the end, grouped, to show where a regression allocates.
constexpr std::size_t trace_depth = 20;
constexpr std::size_t trace_capacity = 8192;
struct Stack {
    void* frames[trace_depth];
    int depth;
};
bool alloc_tracing = false;
Stack traces[trace_capacity];
std::atomic<std::size_t> trace_count{0};
thread_local bool in_trace = false;

inline void note_allocation() {
    if (!alloc_counting.load(std::memory_order_relaxed)) return;
    alloc_count.fetch_add(1, std::memory_order_relaxed);
    if (!alloc_tracing || in_trace) return;
    const std::size_t i = trace_count.fetch_add(1, std::memory_order_relaxed);
    if (i >= trace_capacity) return;
    in_trace = true;
    traces[i].depth = ::backtrace(traces[i].frames, trace_depth);
    in_trace = false;
}

void print_traces() {
    const std::size_t n = std::min(trace_count.load(), trace_capacity);
    std::map<std::vector<void*>, std::size_t> groups;
    for (std::size_t i = 0; i < n; ++i)
        ++groups[std::vector<void*>(traces[i].frames, traces[i].frames + traces[i].depth)];
    std::vector<std::pair<std::size_t, std::vector<void*>>> sorted;
    for (auto& [k, v] : groups) sorted.emplace_back(v, k);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [count, frames] : sorted) {
        std::cout << "---- " << count << " allocations\n";
        char** names = ::backtrace_symbols(frames.data(), static_cast<int>(frames.size()));
        for (std::size_t i = 0; i < frames.size(); ++i) std::cout << "  " << names[i] << "\n";
        std::free(names);
    }
}
}  // namespace

#if TOLVANE_ALLOC_COUNTING
// operator new and the C++ library allocate through malloc, so these see every allocation.
extern "C" {
void* __libc_malloc(std::size_t n);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t n);
void* __libc_memalign(std::size_t align, std::size_t n);

void* malloc(std::size_t n) {
    note_allocation();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t size) {
    note_allocation();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t n) {
    note_allocation();
    return __libc_realloc(p, n);
}
void* memalign(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) {
    note_allocation();
    return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) {
    note_allocation();
    void* p = __libc_memalign(align, n);
    if (!p) return 12;  // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace quic::asio::test {
namespace {

constexpr std::uint64_t warm_up = 16 * 1024 * 1024;
constexpr std::uint64_t measured = 256 * 1024 * 1024;
constexpr std::size_t io_size = 1024 * 1024;

struct AllocFigures {
    std::uint64_t allocations = 0;
    std::uint64_t packets = 0;
    std::uint64_t received = 0;
};

std::uint64_t packets_sent(const Connection& a, const Connection& b) {
    return a.stats().path.sent_packets + b.stats().path.sent_packets;
}

// Per-packet work must not allocate: neither in the transport core nor in the driver's task wake-ups
// (executors, handlers, coroutine frames and timers are reused), nor per read or write.
TEST(DriverAllocations, BulkTransferAllocatesAtMostOncePerThousandPackets) {
    if (!TOLVANE_ALLOC_COUNTING) GTEST_SKIP() << "allocation counts are meaningless under a sanitizer";
    if (std::getenv("TOLVANE_ALLOC_TRACE")) {
        void* warm[4];
        (void)::backtrace(warm, 4);  // loads the unwinder before counting starts
        alloc_tracing = true;
    }
    Harness h;
    Pair p = make_pair(h);
    AllocFigures f;
    h.run([&]() -> net::awaitable<void> {
        auto [c, s] = co_await connect_pair(p);
        auto ex = co_await net::this_coro::executor;
        support::async::TaskSet<void> writer;
        writer.spawn(ex, [](Connection c) -> net::awaitable<void> {
            auto tx = (co_await c.async_open_uni()).value();
            const std::vector<std::uint8_t> chunk(io_size, 0x5a);
            for (std::uint64_t sent = 0; sent < warm_up + measured; sent += io_size) {
                auto w = co_await tx.async_write_all(chunk);
                if (!w) co_return;
            }
            (void)tx.finish();
        }(c));
        auto rx = co_await s.async_accept_uni();
        CO_ASSERT_TRUE(rx.has_value());
        std::vector<std::uint8_t> buf(io_size);
        std::uint64_t packets_at_start = 0;
        for (;;) {
            auto r = co_await rx->async_read(buf);
            if (!r || r->end) break;
            f.received += r->bytes;
            if (f.received >= warm_up && !alloc_counting.load()) {
                packets_at_start = packets_sent(c, s);
                alloc_count.store(0);
                alloc_counting.store(true);
            }
            if (f.received >= warm_up + measured && alloc_counting.load()) {
                alloc_counting.store(false);
                f.allocations = alloc_count.load();
                f.packets = packets_sent(c, s) - packets_at_start;
            }
        }
        alloc_counting.store(false);
        c.close(0, "done");
        co_await writer.shutdown();
    }(), 120s);
    ASSERT_EQ(f.received, warm_up + measured);
    ASSERT_GT(f.packets, measured / 1500);
    EXPECT_LE(f.allocations, f.packets / 1000)
        << f.allocations << " allocations over " << f.packets << " packets";
    std::cout << "[ allocs ] " << f.allocations << " allocations over " << f.packets << " packets\n";
    if (alloc_tracing) print_traces();
}

}  // namespace
}  // namespace quic::asio::test

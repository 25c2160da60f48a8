/*
 * Collects timestamped marks from several threads into one preallocated array, compiled in only
 * when TOLVANE_HOP_TRACE is nonzero. Starting sizes the array and turns recording on, each mark
 * claims its own slot through an atomic counter, and stopping returns a copy sorted by time.
 */
#include "support/async/hop_trace.hpp"

#if defined(TOLVANE_HOP_TRACE) && TOLVANE_HOP_TRACE

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

namespace support::async::hop_trace {

namespace {

std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_next{0};
std::size_t g_capacity = 0;
std::unique_ptr<Mark[]> g_marks;

}  // namespace

int this_thread_id() noexcept {
    thread_local const int id = static_cast<int>(::syscall(SYS_gettid));
    return id;
}

void mark(const char* point) noexcept {
    if (!g_recording.load(std::memory_order_acquire)) return;
    const std::size_t i = g_next.fetch_add(1, std::memory_order_relaxed);
    if (i >= g_capacity) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    g_marks[i] = Mark{std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), this_thread_id(), point};
}

void start(std::size_t capacity) {
    g_marks = std::make_unique<Mark[]>(capacity);
    g_capacity = capacity;
    g_next.store(0, std::memory_order_relaxed);
    // Stored last, with release, so that a mark whose acquire load sees true also sees the new
    // array and capacity.
    g_recording.store(true, std::memory_order_release);
}

std::vector<Mark> stop() {
    g_recording.store(false, std::memory_order_release);
    // The counter also counts dropped marks: with capacity 4 and 6 marks it reads 6, and 4 are
    // copied.
    const std::size_t n = std::min(g_next.load(std::memory_order_acquire), g_capacity);
    std::vector<Mark> out(g_marks.get(), g_marks.get() + n);
    // A mark taken just before the stop may still be written: order by time, not by slot.
    std::stable_sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) { return a.ns < b.ns; });
    return out;
}

}  // namespace support::async::hop_trace

#endif

/*
 * Counts the CPUs the calling thread may run on, falling back to the hardware thread count.
 */
#include "support/async/threads.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace support::async {

unsigned runtime_thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    // Reached when the mask can't be read; hardware_concurrency() may return 0 for unknown, hence
    // the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace support::async

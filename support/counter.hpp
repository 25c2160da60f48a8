// An unsigned 64-bit counter that only grows, added to atomically from any thread without a lock: the
// unit of every metrics record.
#pragma once

#include <atomic>
#include <cstdint>

namespace support {

class Counter {
public:
    void inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t get() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

}  // namespace support

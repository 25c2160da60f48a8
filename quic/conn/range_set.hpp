// A set of u64 values kept as sorted, disjoint, non-adjacent half-open intervals. Used for received
// packet numbers and CRYPTO offsets; it grows only when the peer's pattern creates new gaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quic::conn {

struct Interval {
    std::uint64_t start = 0, end = 0;  // [start, end)
    friend bool operator==(const Interval&, const Interval&) = default;
};

class RangeSet {
public:
    // Adds [start, end); returns true if any value was new.
    bool insert(std::uint64_t start, std::uint64_t end);
    void remove(std::uint64_t start, std::uint64_t end);
    bool contains(std::uint64_t v) const;
    bool empty() const { return v_.empty(); }
    std::size_t size() const { return v_.size(); }
    void clear() { v_.clear(); }
    const Interval& front() const { return v_.front(); }
    const Interval& back() const { return v_.back(); }
    const Interval& operator[](std::size_t i) const { return v_[i]; }
    // Drops the lowest intervals until at most `n` remain.
    void keep_highest(std::size_t n);
    auto begin() const { return v_.begin(); }
    auto end() const { return v_.end(); }

private:
    std::vector<Interval> v_;
};

}  // namespace quic::conn

#include "quic/conn/range_set.hpp"

#include <algorithm>

namespace quic::conn {

bool RangeSet::insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return false;
    // Fast path: appending at or after the highest interval, the common case for packet numbers.
    if (v_.empty() || start > v_.back().end) {
        v_.push_back({start, end});
        return true;
    }
    if (start >= v_.back().start) {
        if (end <= v_.back().end) return false;
        v_.back().end = end;
        return true;
    }
    // First interval whose end reaches start (touching counts, so neighbours merge).
    auto it = std::lower_bound(v_.begin(), v_.end(), start,
                               [](const Interval& i, std::uint64_t s) { return i.end < s; });
    if (it != v_.end() && it->start <= start && it->end >= end) return false;
    auto last = it;
    std::uint64_t new_start = start, new_end = end;
    while (last != v_.end() && last->start <= end) {
        new_start = std::min(new_start, last->start);
        new_end = std::max(new_end, last->end);
        ++last;
    }
    if (it == last) {
        v_.insert(it, {start, end});
    } else {
        *it = {new_start, new_end};
        v_.erase(it + 1, last);
    }
    return true;
}

void RangeSet::remove(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    // First interval that ends after `start`; everything before it is untouched.
    auto it = std::lower_bound(v_.begin(), v_.end(), start,
                               [](const Interval& i, std::uint64_t s) { return i.end <= s; });
    if (it == v_.end() || it->start >= end) return;
    if (it->start < start && it->end > end) {
        // Removing from the middle splits one interval in two.
        const Interval tail{end, it->end};
        it->end = start;
        v_.insert(it + 1, tail);
        return;
    }
    if (it->start < start) {
        it->end = start;
        ++it;
    }
    auto last = it;
    while (last != v_.end() && last->end <= end) ++last;
    if (last != v_.end() && last->start < end) last->start = end;
    v_.erase(it, last);
}

bool RangeSet::contains(std::uint64_t v) const {
    auto it = std::upper_bound(v_.begin(), v_.end(), v,
                               [](std::uint64_t x, const Interval& i) { return x < i.start; });
    if (it == v_.begin()) return false;
    --it;
    return v < it->end;
}

void RangeSet::keep_highest(std::size_t n) {
    if (v_.size() > n) v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(v_.size() - n));
}

}  // namespace quic::conn

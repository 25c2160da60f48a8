// The stream-related frames of each sent 1-RTT packet, by packet number, kept beside the sent ring
// until the packet is acknowledged or lost. Both rings only grow to their working size: sending does
// not allocate.
#pragma once

#include <cstdint>

#include "quic/stream/buffers.hpp"
#include "quic/stream/stream_set.hpp"

namespace quic::conn {

class SentLog {
public:
    // A frame of the packet being built.
    void add(const stream::FrameRecord& r) {
        records_.push_back(r);
        ++open_;
        ++next_;
    }
    // The packet being built went out as `pn`.
    void commit(std::uint64_t pn) {
        if (open_ == 0) return;
        entries_.push_back({pn, next_ - open_, open_, false});
        open_ = 0;
    }
    // The packet being built was not sent: forget its frames.
    void abort() {
        while (open_ > 0) {
            records_.pop_back();
            --next_;
            --open_;
        }
    }
    // Calls fn(record) for each frame of packet `pn`, once; later calls for `pn` do nothing.
    template <class F>
    void settle(std::uint64_t pn, F&& fn) {
        std::size_t lo = 0, hi = entries_.size();
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (entries_[mid].pn < pn)
                lo = mid + 1;
            else
                hi = mid;
        }
        if (lo == entries_.size() || entries_[lo].pn != pn || entries_[lo].settled) return;
        Entry& e = entries_[lo];
        e.settled = true;
        for (std::uint32_t i = 0; i < e.count; ++i) fn(records_[static_cast<std::size_t>(e.first - base_ + i)]);
        while (!entries_.empty() && entries_.front().settled) {
            for (std::uint32_t i = 0; i < entries_.front().count; ++i) records_.pop_front();
            base_ += entries_.front().count;
            entries_.pop_front();
        }
    }
    void clear() {
        entries_.clear();
        records_.clear();
        base_ = next_ = open_ = 0;
    }
    std::size_t pending_packets() const { return entries_.size(); }

private:
    struct Entry {
        std::uint64_t pn = 0;
        std::uint64_t first = 0;  // absolute index of its first record
        std::uint32_t count = 0;
        bool settled = false;
    };
    stream::Ring<Entry> entries_;
    stream::Ring<stream::FrameRecord> records_;
    std::uint64_t base_ = 0;  // absolute index of records_[0]
    std::uint64_t next_ = 0;  // absolute index of the next record
    std::uint32_t open_ = 0;  // records of the packet being built
};

}  // namespace quic::conn

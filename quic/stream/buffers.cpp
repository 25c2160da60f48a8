/*
 * Stores stream bytes in fixed-size chunks borrowed from a shared pool. SendBuffer takes written
 * data, hands out ranges to send, lost ones first, and returns chunks once everything in them is
 * acknowledged. RecvBuffer places incoming ranges at their stream offset in any order and releases
 * the contiguous part to the reader. In both, first_chunk_offset_ is the stream offset of the
 * front chunk, and indexes and positions are computed from it.
 */
#include "quic/stream/buffers.hpp"

#include <algorithm>

namespace quic::stream {

// ---- ChunkPool ----

ChunkPool::~ChunkPool() {
    // Only idle chunks are freed here. Chunks on loan come back through give(), which the buffers'
    // destructors call, so the pool must outlive them.
    for (auto* c : free_) delete[] c;
}

std::uint8_t* ChunkPool::take() {
    ++in_use_;
    // The memory is not initialised, and a reused chunk still holds its old bytes; callers must
    // read only what they wrote.
    if (free_.empty()) return new std::uint8_t[chunk_size];
    auto* c = free_.back();
    free_.pop_back();
    return c;
}

void ChunkPool::give(std::uint8_t* chunk) {
    // RecvBuffer keeps null entries for gaps and returns them like any other chunk.
    if (!chunk) return;
    --in_use_;
    if (free_.size() < max_free_)
        free_.push_back(chunk);
    else
        delete[] chunk;
}

void ChunkPool::trim(std::size_t keep) {
    while (free_.size() > keep) {
        delete[] free_.back();
        free_.pop_back();
    }
}

// ---- SendBuffer ----

SendBuffer::~SendBuffer() {
    while (!chunks_.empty()) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
    }
}

void SendBuffer::write(std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const std::uint64_t end = first_chunk_offset_ + chunks_.size() * chunk_size;
        // written_ reaches the end of the last chunk only when that chunk is full, or when there
        // is none yet. Otherwise the tail still has room and is filled first.
        if (written_ == end) chunks_.push_back(pool_->take());
        const std::size_t pos = static_cast<std::size_t>(written_ - first_chunk_offset_) % chunk_size;
        const std::size_t n = std::min(data.size(), chunk_size - pos);
        std::memcpy(chunks_.back() + pos, data.data(), n);
        written_ += n;
        data = data.subspan(n);
    }
}

bool SendBuffer::next_range(std::size_t max_len, std::uint64_t& offset, std::size_t& len) {
    if (max_len == 0) return false;
    if (!lost_.empty()) {
        const conn::Interval iv = lost_.front();
        offset = iv.start;
        len = static_cast<std::size_t>(std::min<std::uint64_t>(iv.end - iv.start, max_len));
        // A range handed out is no longer lost; it returns only through on_lost(). With [100, 400)
        // lost and max_len 120, the caller gets 100..219 and [220, 400) remains.
        lost_.remove(offset, offset + len);
        return true;
    }
    if (unsent_ >= written_) return false;
    offset = unsent_;
    len = static_cast<std::size_t>(std::min<std::uint64_t>(written_ - unsent_, max_len));
    unsent_ += len;
    return true;
}

void SendBuffer::copy(std::uint64_t offset, std::size_t len, std::uint8_t* out) const {
    // The range must still be held: not below first_chunk_offset_ and not past written_, or the
    // chunk index is out of bounds.
    std::uint64_t rel = offset - first_chunk_offset_;
    while (len > 0) {
        const std::size_t idx = static_cast<std::size_t>(rel / chunk_size);
        const std::size_t pos = static_cast<std::size_t>(rel % chunk_size);
        const std::size_t n = std::min(len, chunk_size - pos);
        std::memcpy(out, chunks_[idx] + pos, n);
        out += n;
        len -= n;
        rel += n;
    }
}

void SendBuffer::on_acked(std::uint64_t offset, std::size_t len) {
    std::uint64_t start = std::max(offset, acked_floor_);
    const std::uint64_t end = offset + len;
    if (start >= end) return;
    lost_.remove(start, end);
    acked_.insert(start, end);
    // Acknowledgements beyond a gap wait in acked_. With the floor at 0, an ack of [100, 200)
    // leaves it there; one of [0, 50) then moves it to 50.
    if (acked_.front().start <= acked_floor_) {
        acked_floor_ = acked_.front().end;
        acked_.remove(acked_.front().start, acked_floor_);
    }
    // A chunk goes back only when its last byte is below the floor, since any earlier byte may
    // need resending.
    while (!chunks_.empty() && first_chunk_offset_ + chunk_size <= acked_floor_) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
        first_chunk_offset_ += chunk_size;
    }
}

void SendBuffer::on_lost(std::uint64_t offset, std::size_t len) {
    const std::uint64_t start = std::max(offset, acked_floor_);
    const std::uint64_t end = std::min<std::uint64_t>(offset + len, unsent_);
    // Without chunks there is nothing to copy from, as after abandon(), so late loss reports are
    // dropped.
    if (start >= end || chunks_.empty()) return;
    lost_.insert(start, end);
    // Parts acknowledged through another copy need no resending.
    for (const auto& a : acked_) {
        // The early exit relies on acked_ being iterated in ascending order.
        if (a.start >= end) break;
        if (a.end > start) lost_.remove(std::max(a.start, start), std::min(a.end, end));
    }
}

void SendBuffer::abandon() {
    lost_.clear();
    // With no lost ranges and nothing unsent, next_range() finds no more work.
    unsent_ = written_;
    while (!chunks_.empty()) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
        first_chunk_offset_ += chunk_size;
    }
}

// ---- RecvBuffer ----

RecvBuffer::~RecvBuffer() {
    while (!chunks_.empty()) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
    }
}

void RecvBuffer::insert(std::uint64_t offset, std::span<const std::uint8_t> data) {
    if (discarded_) return;
    const std::uint64_t end = offset + data.size();
    // A pure duplicate of data already read ends here.
    if (end <= read_) return;
    if (offset < read_) {
        // Cuts off the part already read: with read_ at 50, 20 bytes at offset 40 shrink to the
        // last 10, placed at 50.
        data = data.subspan(static_cast<std::size_t>(read_ - offset));
        offset = read_;
    }
    if (chunks_.empty()) first_chunk_offset_ = read_ - read_ % chunk_size;
    // Uses the last byte, not the end, so data that stops exactly on a chunk boundary adds no
    // extra chunk.
    const std::size_t last = static_cast<std::size_t>((end - 1 - first_chunk_offset_) / chunk_size);
    while (chunks_.size() <= last) chunks_.push_back(nullptr);
    std::uint64_t rel = offset - first_chunk_offset_;
    while (!data.empty()) {
        const std::size_t idx = static_cast<std::size_t>(rel / chunk_size);
        const std::size_t pos = static_cast<std::size_t>(rel % chunk_size);
        const std::size_t n = std::min(data.size(), chunk_size - pos);
        auto& chunk = chunks_[idx];
        // Memory is taken only for chunks that receive bytes; a gap costs just a null entry.
        if (!chunk) chunk = pool_->take();
        std::memcpy(chunk + pos, data.data(), n);
        data = data.subspan(n);
        rel += n;
    }
    received_.insert(offset, end);
}

std::size_t RecvBuffer::readable() const {
    // A first range that starts after read_ means the next byte is still missing.
    if (received_.empty() || received_.front().start > read_) return 0;
    return static_cast<std::size_t>(received_.front().end - read_);
}

// Passes n bytes to `take` in pieces that each lie within one chunk. n must not exceed readable(),
// or a null chunk could be reached. The pointers are good only during the call, because finished
// chunks go back to the pool afterwards.
template <class Take>
void RecvBuffer::consume_readable(std::size_t n, Take&& take) {
    std::uint64_t rel = read_ - first_chunk_offset_;
    std::size_t done = 0;
    while (done < n) {
        const std::size_t idx = static_cast<std::size_t>(rel / chunk_size);
        const std::size_t pos = static_cast<std::size_t>(rel % chunk_size);
        const std::size_t k = std::min(n - done, chunk_size - pos);
        take(chunks_[idx] + pos, k);
        done += k;
        rel += k;
    }
    received_.remove(read_, read_ + n);
    read_ += n;
    // A partly read chunk stays, as its remaining bytes are still to be read or received.
    while (!chunks_.empty() && first_chunk_offset_ + chunk_size <= read_) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
        first_chunk_offset_ += chunk_size;
    }
}

std::size_t RecvBuffer::read(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(readable(), out.size());
    std::uint8_t* to = out.data();
    consume_readable(n, [&](const std::uint8_t* from, std::size_t k) {
        std::memcpy(to, from, k);
        to += k;
    });
    return n;
}

std::size_t RecvBuffer::read_append(std::string& out, std::size_t max) {
    const std::size_t n = std::min(readable(), max);
    if (n == 0) return 0;
    // Reserving the total up front avoids repeated growth when the data spans several chunks.
    out.reserve(out.size() + n);
    consume_readable(n, [&](const std::uint8_t* from, std::size_t k) {
        out.append(reinterpret_cast<const char*>(from), k);
    });
    return n;
}

void RecvBuffer::discard() {
    // The flag makes insert() ignore data that arrives later, and clearing received_ makes
    // readable() return 0.
    discarded_ = true;
    received_.clear();
    while (!chunks_.empty()) {
        pool_->give(chunks_.front());
        chunks_.pop_front();
    }
}

}  // namespace quic::stream

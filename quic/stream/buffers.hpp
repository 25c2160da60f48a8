// Stream data storage: fixed-size chunks from a per-connection pool, a send buffer that keeps every
// byte until the peer acknowledges it (lost ranges are re-sent from here, so sent packets only record
// ranges), and a receive buffer that reassembles out-of-order data within the flow-control window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quic/conn/range_set.hpp"

namespace quic::stream {

constexpr std::size_t chunk_size = 4096;

// A FIFO over a power-of-two vector that grows by doubling and never shrinks, so steady traffic
// does not allocate.
template <class T>
class Ring {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    const T& operator[](std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    T& front() { return (*this)[0]; }
    T& back() { return (*this)[count_ - 1]; }
    void push_back(const T& v) {
        if (count_ == buf_.size()) grow();
        buf_[(head_ + count_) & (buf_.size() - 1)] = v;
        ++count_;
    }
    void push_back(T&& v) {
        if (count_ == buf_.size()) grow();
        buf_[(head_ + count_) & (buf_.size() - 1)] = std::move(v);
        ++count_;
    }
    // Appends the slot after the back and returns it as it was left (a vector keeps its capacity).
    T& push_back_slot() {
        if (count_ == buf_.size()) grow();
        ++count_;
        return back();
    }
    void pop_back() { --count_; }
    void pop_front() {
        head_ = (head_ + 1) & (buf_.size() - 1);
        --count_;
    }
    void clear() { head_ = count_ = 0; }

private:
    void grow() {
        std::vector<T> bigger(buf_.empty() ? 8 : buf_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move((*this)[i]);
        buf_.swap(bigger);
        head_ = 0;
    }
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

// Chunks of `chunk_size` bytes, recycled through a free list of bounded length.
class ChunkPool {
public:
    explicit ChunkPool(std::size_t max_free = 2048) : max_free_(max_free) {}
    ~ChunkPool();
    ChunkPool(const ChunkPool&) = delete;
    ChunkPool& operator=(const ChunkPool&) = delete;

    std::uint8_t* take();
    void give(std::uint8_t* chunk);
    std::size_t in_use() const { return in_use_; }
    std::size_t free_count() const { return free_.size(); }
    // Frees all but `keep` spare chunks; for a connection gone quiet.
    void trim(std::size_t keep);

private:
    std::vector<std::uint8_t*> free_;
    std::size_t max_free_;
    std::size_t in_use_ = 0;
};

// The bytes of one send half from the lowest unacknowledged offset to the end of what was written.
// New data goes out in order from `unsent()`; lost ranges are queued again and take precedence.
class SendBuffer {
public:
    explicit SendBuffer(ChunkPool& pool) : pool_(&pool) {}
    SendBuffer(const SendBuffer&) = delete;
    SendBuffer& operator=(const SendBuffer&) = delete;
    ~SendBuffer();

    void write(std::span<const std::uint8_t> data);
    std::uint64_t written() const { return written_; }
    std::uint64_t unsent() const { return unsent_; }
    std::uint64_t acked_floor() const { return acked_floor_; }
    // Bytes held: written but not yet acknowledged below the lowest gap.
    std::uint64_t held() const { return written_ - acked_floor_; }
    bool has_lost() const { return !lost_.empty(); }
    bool has_unsent() const { return unsent_ < written_; }
    std::uint64_t next_lost_offset() const { return lost_.front().start; }

    // The next range to send, at most `max_len` bytes: the first lost range, else new data. Marks it
    // sent. False when there is nothing to send.
    bool next_range(std::size_t max_len, std::uint64_t& offset, std::size_t& len);
    // Copies [offset, offset + len) out of the chunks; the range must be held.
    void copy(std::uint64_t offset, std::size_t len, std::uint8_t* out) const;
    // Returns fully acknowledged chunks to the pool.
    void on_acked(std::uint64_t offset, std::size_t len);
    void on_lost(std::uint64_t offset, std::size_t len);
    bool all_acked() const { return acked_floor_ == written_; }
    // Unsent and lost bytes are given up (a reset); acknowledged state is kept.
    void abandon();

private:
    ChunkPool* pool_;
    std::uint64_t first_chunk_offset_ = 0;  // offset of chunks_[0]
    Ring<std::uint8_t*> chunks_;
    std::uint64_t written_ = 0;
    std::uint64_t unsent_ = 0;
    std::uint64_t acked_floor_ = 0;  // everything below is acknowledged
    conn::RangeSet acked_;           // acknowledged ranges above acked_floor_
    conn::RangeSet lost_;            // to send again
};

// Received bytes of one receive half from the read offset on; gaps are filled as frames arrive.
class RecvBuffer {
public:
    explicit RecvBuffer(ChunkPool& pool) : pool_(&pool) {}
    RecvBuffer(const RecvBuffer&) = delete;
    RecvBuffer& operator=(const RecvBuffer&) = delete;
    ~RecvBuffer();

    // Stores the part of [offset, offset + data.size()) not yet read. The caller has checked flow control.
    void insert(std::uint64_t offset, std::span<const std::uint8_t> data);
    // Contiguous bytes ready at the read offset.
    std::size_t readable() const;
    // Copies up to out.size() readable bytes and advances the read offset.
    std::size_t read(std::span<std::uint8_t> out);
    // Appends up to `max` readable bytes to `out` and advances the read offset. The string grows by
    // the bytes copied only: nothing is zero-filled ahead of them.
    std::size_t read_append(std::string& out, std::size_t max);
    std::uint64_t read_offset() const { return read_; }
    // Drops everything buffered; later inserts are ignored (the application stopped reading).
    void discard();

private:
    // Passes the next `n` readable bytes to `take(pointer, length)` piece by piece, then advances.
    template <class Take>
    void consume_readable(std::size_t n, Take&& take);

    ChunkPool* pool_;
    std::uint64_t first_chunk_offset_ = 0;  // offset of chunks_[0]
    Ring<std::uint8_t*> chunks_;  // null where nothing arrived yet
    std::uint64_t read_ = 0;
    conn::RangeSet received_;  // at or above read_
    bool discarded_ = false;
};

}  // namespace quic::stream

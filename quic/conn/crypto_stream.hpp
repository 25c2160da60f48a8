// CRYPTO streams of one encryption level: the send side keeps handshake bytes until acknowledged and
// re-sends lost ranges; the receive side reassembles within a bounded buffer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quic/conn/range_set.hpp"
#include "quic/types.hpp"
#include "support/expected.hpp"

namespace quic::conn {

class CryptoSendStream {
public:
    void append(std::span<const std::uint8_t> data) { data_.insert(data_.end(), data.begin(), data.end()); }
    // Lost ranges first, then new bytes; false when nothing is waiting.
    bool has_pending() const { return !retransmit_.empty() || sent_ < data_.size(); }
    // The next chunk of at most `max_len` bytes to send; marks it as sent.
    bool next_chunk(std::size_t max_len, std::uint64_t& offset, std::span<const std::uint8_t>& data);
    void on_acked(std::uint64_t offset, std::uint64_t len) {
        acked_.insert(offset, offset + len);
        retransmit_.remove(offset, offset + len);
    }
    void on_lost(std::uint64_t offset, std::uint64_t len);
    // A probe re-sends everything not yet acknowledged.
    void requeue_unacked();
    bool all_acked() const;
    std::uint64_t offset() const { return data_.size(); }
    void clear();

private:
    std::vector<std::uint8_t> data_;
    std::uint64_t sent_ = 0;
    RangeSet acked_;
    RangeSet retransmit_;
};

class CryptoRecvStream {
public:
    explicit CryptoRecvStream(std::size_t capacity = 16384) : capacity_(capacity) {}
    // Stores a CRYPTO frame's bytes; data beyond the buffer is CRYPTO_BUFFER_EXCEEDED.
    support::Expected<void, TransportError> on_frame(std::uint64_t offset,
                                                     std::span<const std::uint8_t> data);
    // Contiguous bytes ready for TLS, then `consume` what was taken.
    std::span<const std::uint8_t> readable() const;
    void consume(std::size_t n);
    void clear();

private:
    std::size_t capacity_;
    std::uint64_t delivered_ = 0;    // absolute offset of buf_[0]
    std::vector<std::uint8_t> buf_;  // allocated at the first frame
    RangeSet received_;              // absolute offsets at or above delivered_
};

}  // namespace quic::conn

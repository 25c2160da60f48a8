/*
 * Tracks CRYPTO bytes as ranges of absolute stream offsets in both directions. Sending hands out
 * lost ranges before new bytes, and a reported loss is first reduced by what has been
 * acknowledged. Receiving copies frames into a window that starts at the delivered offset;
 * readable() exposes its contiguous front and consume() then slides the window forward.
 */
#include "quic/conn/crypto_stream.hpp"

#include <algorithm>
#include <cstring>

#include "quic/wire/codepoints.hpp"

namespace quic::conn {

// The returned span points into data_, so it must be used before append() or clear() can move or
// free those bytes.
bool CryptoSendStream::next_chunk(std::size_t max_len, std::uint64_t& offset,
                                  std::span<const std::uint8_t>& data) {
    if (max_len == 0) return false;
    if (!retransmit_.empty()) {
        const Interval r = retransmit_.front();
        const std::uint64_t len = std::min<std::uint64_t>(r.end - r.start, max_len);
        offset = r.start;
        data = {data_.data() + r.start, static_cast<std::size_t>(len)};
        retransmit_.remove(r.start, r.start + len);
        return true;
    }
    if (sent_ >= data_.size()) return false;
    const std::uint64_t len = std::min<std::uint64_t>(data_.size() - sent_, max_len);
    offset = sent_;
    data = {data_.data() + sent_, static_cast<std::size_t>(len)};
    sent_ += len;
    return true;
}

// Walks the acknowledged ranges in order and queues the gaps between them. With [10, 20)
// acknowledged, losing [0, 30) queues [0, 10) and [20, 30).
void CryptoSendStream::on_lost(std::uint64_t offset, std::uint64_t len) {
    // Re-send only the parts not acknowledged by another copy.
    std::uint64_t pos = offset;
    const std::uint64_t end = offset + len;
    for (const auto& a : acked_) {
        if (a.end <= pos) continue;
        if (a.start >= end) break;
        if (a.start > pos) retransmit_.insert(pos, a.start);
        pos = std::max(pos, a.end);
        if (pos >= end) return;
    }
    if (pos < end) retransmit_.insert(pos, end);
}

// Stops at sent_, because next_chunk() reaches the later bytes anyway.
void CryptoSendStream::requeue_unacked() { on_lost(0, sent_); }

bool CryptoSendStream::all_acked() const {
    if (data_.empty()) return true;
    return acked_.size() == 1 && acked_.front().start == 0 && acked_.front().end >= data_.size();
}

void CryptoSendStream::clear() {
    std::vector<std::uint8_t>().swap(data_);
    sent_ = 0;
    acked_.clear();
    retransmit_.clear();
}

support::Expected<void, TransportError> CryptoRecvStream::on_frame(std::uint64_t offset,
                                                                   std::span<const std::uint8_t> data) {
    const std::uint64_t end = offset + data.size();
    if (end <= delivered_) return {};  // a duplicate of what TLS already has
    if (end - delivered_ > capacity_)
        return support::unexpected(TransportError{wire::error::crypto_buffer_exceeded,
                                                  wire::frame_type::crypto, "CRYPTO data beyond buffer"});
    if (buf_.empty()) buf_.resize(capacity_);
    // Skips the part already delivered: with delivered_ at 100, a frame for [90, 120) has its last
    // 20 bytes copied to the front of the buffer.
    std::uint64_t start = std::max(offset, delivered_);
    std::memcpy(buf_.data() + (start - delivered_), data.data() + (start - offset),
                static_cast<std::size_t>(end - start));
    received_.insert(start, end);
    return {};
}

std::span<const std::uint8_t> CryptoRecvStream::readable() const {
    if (received_.empty() || received_.front().start != delivered_) return {};
    return {buf_.data(), static_cast<std::size_t>(received_.front().end - delivered_)};
}

// `n` must not exceed the size readable() returned, or held - n would wrap.
void CryptoRecvStream::consume(std::size_t n) {
    if (n == 0) return;
    const std::size_t held =
        received_.empty() ? 0 : static_cast<std::size_t>(received_.back().end - delivered_);
    // Bytes held beyond a gap move as well, so that buf_[0] stays the byte at delivered_.
    std::memmove(buf_.data(), buf_.data() + n, held - n);
    received_.remove(delivered_, delivered_ + n);
    delivered_ += n;
    // TLS has everything: an idle connection keeps no reassembly buffer (the next frame allocates one).
    if (received_.empty()) std::vector<std::uint8_t>().swap(buf_);
}

void CryptoRecvStream::clear() {
    std::vector<std::uint8_t>().swap(buf_);
    received_.clear();
}

}  // namespace quic::conn

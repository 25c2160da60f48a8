// Packets in flight of one packet-number space, oldest first, in a ring that grows by doubling and
// never shrinks: sending a packet does not allocate once the ring has reached its working size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quic/types.hpp"

namespace quic::recovery {

// What a packet carried that must be repeated if it is lost.
struct SentFrame {
    enum class Kind : std::uint8_t {
        crypto,
        handshake_done,
        ping,
        new_connection_id,     // a: path id, b: sequence number
        retire_connection_id,  // a: path id, b: sequence number
        new_token,
        path_challenge,    // a: path id
        observed_address,  // a: its sequence number
        path_abandon,      // a: path id
        path_status,       // a: path id, b: status sequence number
        max_path_id,
        add_address,     // a: its sequence number
        remove_address,  // a: the sequence number removed
        reach_out,       // a: round, b: the pair's index in the round
    };
    Kind kind = Kind::ping;
    std::uint64_t a = 0;  // crypto offset, path id, or sequence number
    std::uint64_t b = 0;  // crypto length, or sequence number
};

struct SentPacket {
    static constexpr std::size_t max_frames = 6;
    std::uint64_t pn = 0;
    Instant time_sent{};
    std::uint16_t size = 0;
    bool ack_eliciting = false;
    bool acked = false;  // tombstone until it reaches the front
    bool key_phase = false;
    // For congestion control: counted in bytes in flight (ack-eliciting or padded), a PMTU probe
    // (its loss is no congestion signal), and the ECN codepoint its datagram carried (recovery::Ecn).
    bool in_flight = false;
    bool pmtu_probe = false;
    std::uint8_t ecn = 0;
    std::uint8_t frame_count = 0;
    std::array<SentFrame, max_frames> frames{};

    bool add(const SentFrame& f) {
        if (frame_count == max_frames) return false;
        frames[frame_count++] = f;
        return true;
    }
};

class SentRing {
public:
    SentRing() : buf_(16) {}

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    SentPacket& at(std::size_t i) { return buf_[(head_ + i) & (buf_.size() - 1)]; }
    const SentPacket& at(std::size_t i) const { return buf_[(head_ + i) & (buf_.size() - 1)]; }

    // Packet numbers only grow, so pushing at the back keeps the ring sorted.
    SentPacket& push(const SentPacket& p) {
        if (count_ == buf_.size()) grow();
        SentPacket& slot = buf_[(head_ + count_) & (buf_.size() - 1)];
        slot = p;
        ++count_;
        return slot;
    }

    // Index of the first packet with pn >= `pn`.
    std::size_t lower_bound(std::uint64_t pn) const {
        std::size_t lo = 0, hi = count_;
        while (lo < hi) {
            const std::size_t mid = (lo + hi) / 2;
            if (at(mid).pn < pn)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    // Drops acknowledged or removed packets from the front.
    void pop_settled() {
        while (count_ && at(0).acked) {
            head_ = (head_ + 1) & (buf_.size() - 1);
            --count_;
        }
    }

    void clear() { head_ = count_ = 0; }

private:
    void grow() {
        std::vector<SentPacket> bigger(buf_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) bigger[i] = at(i);
        buf_.swap(bigger);
        head_ = 0;
    }

    std::vector<SentPacket> buf_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace quic::recovery

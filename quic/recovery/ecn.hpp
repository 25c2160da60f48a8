// ECN on one path (RFC 9000 §13.4, RFC 9002 §7.1): which codepoint to mark, validation of the peer's
// ACK_ECN counts, and the ECN-CE increases that count as congestion events.
//
// Validation: the first `testing_packets` ack-eliciting packets of a path go out with ECT(0)
// ("testing"); then marking pauses ("unknown") until an ACK with valid counts acknowledges a marked
// packet ("capable", marking resumes). Missing counts, counts that fall behind the newly acknowledged
// marked packets, counts above what was sent, or the loss of every marked test packet end in
// "failed": nothing is marked any more and CE counts are no longer acted on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/wire/frame.hpp"

namespace quic::recovery {

// The two ECN bits of the IP header (TOS / traffic class).
enum class Ecn : std::uint8_t { not_ect = 0b00, ect1 = 0b01, ect0 = 0b10, ce = 0b11 };

// Counts a received packet's ECN bits into the counts its packet-number space reports in ACK_ECN.
inline void count_received_ecn(wire::EcnCounts& counts, std::uint8_t ip_ecn_bits) {
    switch (static_cast<Ecn>(ip_ecn_bits & 0b11)) {
        case Ecn::ect0: ++counts.ect0; break;
        case Ecn::ect1: ++counts.ect1; break;
        case Ecn::ce: ++counts.ce; break;
        case Ecn::not_ect: break;
    }
}

constexpr std::uint32_t ecn_testing_packets = 10;
constexpr std::size_t ecn_spaces = 3;  // Initial, Handshake, application data

struct EcnAckResult {
    bool congestion = false;         // the CE count rose: a congestion event (cause ecn_ce)
    bool validation_failed = false;  // this ACK made validation fail
};

class EcnState {
public:
    enum class Phase : std::uint8_t { testing, unknown, capable, failed };

    // `enabled` false: never mark (the socket cannot set the bits); counts are still checked harmlessly.
    explicit EcnState(bool enabled = true) : enabled_(enabled), phase_(enabled ? Phase::testing : Phase::failed) {}

    Phase phase() const { return phase_; }
    // The codepoint for the next datagram on this path.
    Ecn mark() const { return phase_ == Phase::testing || phase_ == Phase::capable ? Ecn::ect0 : Ecn::not_ect; }

    // Every QUIC packet sent on the path, ACK-only ones included, with the codepoint of its datagram
    // and its packet-number space (0 Initial, 1 Handshake, 2 application). Store `mark` in SentPacket::ecn.
    void on_packet_sent(std::size_t space, Ecn mark, bool ack_eliciting);

    // One ACK frame of `space`: `counts` as received (nullopt for a plain ACK), the numbers of newly
    // acknowledged packets by their sent mark, and whether the ACK raised the largest acknowledged.
    // An ACK that does not raise it is not used at all (reordered ACKs carry stale counts).
    EcnAckResult on_ack(std::size_t space, const std::optional<wire::EcnCounts>& counts,
                        std::uint64_t newly_acked_ect0, std::uint64_t newly_acked_ect1, bool largest_advanced);

    // `count` ack-eliciting packets sent with an ECT mark were declared lost.
    void on_marked_lost(std::uint64_t count);

    // A new path or a re-validated one: test again from scratch (stays off when not enabled).
    void restart();

private:
    void fail() { phase_ = Phase::failed; }

    bool enabled_;
    Phase phase_;
    std::uint32_t test_marked_ = 0;      // ack-eliciting marked packets sent while testing
    std::uint64_t marked_outcome_lost_ = 0;
    std::array<wire::EcnCounts, ecn_spaces> sent_{};  // packets sent with each mark, per space
    std::array<wire::EcnCounts, ecn_spaces> peer_{};  // counts of the last ACK used, per space
};

}  // namespace quic::recovery

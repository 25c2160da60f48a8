#include "quic/recovery/ecn.hpp"

namespace quic::recovery {

void EcnState::on_packet_sent(std::size_t space, Ecn mark, bool ack_eliciting) {
    if (space >= ecn_spaces) return;
    auto& sent = sent_[space];
    switch (mark) {
        case Ecn::ect0: ++sent.ect0; break;
        case Ecn::ect1: ++sent.ect1; break;
        case Ecn::ce:
        case Ecn::not_ect: return;
    }
    if (phase_ == Phase::testing && ack_eliciting && ++test_marked_ >= ecn_testing_packets)
        phase_ = Phase::unknown;
}

EcnAckResult EcnState::on_ack(std::size_t space, const std::optional<wire::EcnCounts>& counts,
                              std::uint64_t newly_acked_ect0, std::uint64_t newly_acked_ect1,
                              bool largest_advanced) {
    EcnAckResult r;
    if (space >= ecn_spaces || !largest_advanced || phase_ == Phase::failed) return r;
    const std::uint64_t newly_marked = newly_acked_ect0 + newly_acked_ect1;
    if (!counts) {
        // A marked packet acknowledged without counts: the bits were cleared on the way, or the
        // peer does not report them.
        if (newly_marked > 0) {
            fail();
            r.validation_failed = true;
        }
        return r;
    }
    auto& prev = peer_[space];
    const auto& sent = sent_[space];
    const wire::EcnCounts& c = *counts;
    const bool valid = c.ect0 >= prev.ect0 && c.ect1 >= prev.ect1 && c.ce >= prev.ce &&
                       c.ect0 <= sent.ect0 && c.ect1 <= sent.ect1 &&
                       (c.ect0 - prev.ect0) + (c.ce - prev.ce) >= newly_acked_ect0 &&
                       (c.ect1 - prev.ect1) + (c.ce - prev.ce) >= newly_acked_ect1;
    if (!valid) {
        fail();
        r.validation_failed = true;
        return r;
    }
    r.congestion = c.ce > prev.ce;
    prev = c;
    if (newly_marked > 0 && (phase_ == Phase::testing || phase_ == Phase::unknown)) phase_ = Phase::capable;
    return r;
}

void EcnState::on_marked_lost(std::uint64_t count) {
    marked_outcome_lost_ += count;
    // Every marked test packet lost (an acknowledged one would have made the path capable): marking is
    // likely what gets them dropped.
    if (phase_ == Phase::unknown && marked_outcome_lost_ >= test_marked_)
        fail();
}

void EcnState::restart() {
    // Counts are per packet-number space and keep growing across paths of a single-path connection;
    // what was sent and reported so far stays the baseline.
    phase_ = enabled_ ? Phase::testing : Phase::failed;
    test_marked_ = 0;
    marked_outcome_lost_ = 0;
}

}  // namespace quic::recovery

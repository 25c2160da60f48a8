#include <gtest/gtest.h>

#include "quic/recovery/ecn.hpp"

namespace quic::recovery {
namespace {

constexpr std::size_t app = 2;

// Sends `n` ack-eliciting packets in the application space with whatever the state says to mark.
std::uint64_t send(EcnState& e, std::uint32_t n) {
    std::uint64_t marked = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const Ecn m = e.mark();
        marked += m == Ecn::ect0;
        e.on_packet_sent(app, m, true);
    }
    return marked;
}

TEST(Ecn, MarksTheTestPacketsThenWaitsForValidation) {
    EcnState e;
    EXPECT_EQ(send(e, ecn_testing_packets), ecn_testing_packets);
    EXPECT_EQ(e.phase(), EcnState::Phase::unknown);
    EXPECT_EQ(e.mark(), Ecn::not_ect);
    // ACK-only packets are marked too, but do not use up the test.
    EcnState f;
    for (int i = 0; i < 20; ++i) f.on_packet_sent(app, f.mark(), false);
    EXPECT_EQ(f.phase(), EcnState::Phase::testing);

    // Valid counts for marked packets: capable, marking resumes.
    auto r = e.on_ack(app, wire::EcnCounts{4, 0, 0}, 4, 0, true);
    EXPECT_FALSE(r.validation_failed);
    EXPECT_EQ(e.phase(), EcnState::Phase::capable);
    EXPECT_EQ(e.mark(), Ecn::ect0);

    // Disabled: never marks, not even after a restart.
    EcnState off(false);
    EXPECT_EQ(off.mark(), Ecn::not_ect);
    off.restart();
    EXPECT_EQ(off.mark(), Ecn::not_ect);
}

TEST(Ecn, ValidationOfAckCounts) {
    struct Case {
        const char* name;
        std::optional<wire::EcnCounts> counts;
        std::uint64_t acked_ect0, acked_ect1;
        bool largest_advanced;
        EcnState::Phase phase;
        bool congestion;
    };
    using P = EcnState::Phase;
    // Ten ECT(0) packets were sent; the previous ACK reported {ect0 2, ce 0} for two of them.
    const Case cases[] = {
        {"counts match", wire::EcnCounts{6, 0, 0}, 4, 0, true, P::capable, false},
        {"counts ahead (lost ACKs)", wire::EcnCounts{8, 0, 0}, 4, 0, true, P::capable, false},
        {"CE covers the shortfall", wire::EcnCounts{4, 0, 2}, 4, 0, true, P::capable, true},
        {"bits cleared on the path", wire::EcnCounts{3, 0, 0}, 4, 0, true, P::failed, false},
        {"no counts for marked packets", std::nullopt, 4, 0, true, P::failed, false},
        {"no counts, nothing marked acked", std::nullopt, 0, 0, true, P::unknown, false},
        {"remarked to ECT(1)", wire::EcnCounts{6, 1, 0}, 4, 0, true, P::failed, false},
        {"more ECT(0) than sent", wire::EcnCounts{11, 0, 0}, 4, 0, true, P::failed, false},
        {"count went down", wire::EcnCounts{1, 0, 5}, 4, 0, true, P::failed, false},
        {"reordered ACK is not used", wire::EcnCounts{0, 0, 0}, 4, 0, false, P::unknown, false},
        {"reordered ACK with CE is not used", wire::EcnCounts{2, 0, 9}, 1, 0, false, P::unknown, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EcnState e;
        send(e, 10);
        ASSERT_FALSE(e.on_ack(app, wire::EcnCounts{2, 0, 0}, 0, 0, true).validation_failed);
        ASSERT_EQ(e.phase(), P::unknown);
        const auto r = e.on_ack(app, c.counts, c.acked_ect0, c.acked_ect1, c.largest_advanced);
        EXPECT_EQ(e.phase(), c.phase);
        EXPECT_EQ(r.validation_failed, c.phase == P::failed);
        EXPECT_EQ(r.congestion, c.congestion);
    }
}

TEST(Ecn, CeIncreasesAreCongestionOnlyWhileEcnIsInUse) {
    EcnState e;
    send(e, 30);
    ASSERT_EQ(e.phase(), EcnState::Phase::unknown);
    ASSERT_EQ(e.on_ack(app, wire::EcnCounts{5, 0, 0}, 5, 0, true).congestion, false);
    ASSERT_EQ(e.phase(), EcnState::Phase::capable);
    send(e, 20);
    EXPECT_TRUE(e.on_ack(app, wire::EcnCounts{6, 0, 1}, 2, 0, true).congestion);
    // The same CE count again is no new signal.
    EXPECT_FALSE(e.on_ack(app, wire::EcnCounts{8, 0, 1}, 2, 0, true).congestion);
    EXPECT_TRUE(e.on_ack(app, wire::EcnCounts{8, 0, 3}, 2, 0, true).congestion);

    // Counts are kept per packet-number space: CE in the Handshake space is compared with its own.
    e.on_packet_sent(1, Ecn::ect0, true);
    EXPECT_TRUE(e.on_ack(1, wire::EcnCounts{0, 0, 1}, 1, 0, true).congestion);

    // After a validation failure CE counts are ignored.
    EXPECT_TRUE(e.on_ack(app, std::nullopt, 1, 0, true).validation_failed);
    EXPECT_EQ(e.mark(), Ecn::not_ect);
    EXPECT_FALSE(e.on_ack(app, wire::EcnCounts{9, 0, 9}, 1, 0, true).congestion);
}

TEST(Ecn, LossOfEveryMarkedTestPacketDisablesMarking) {
    struct Case {
        const char* name;
        std::uint64_t lost;
        bool one_acked;
        EcnState::Phase phase;
    };
    using P = EcnState::Phase;
    const Case cases[] = {
        {"all ten lost", 10, false, P::failed},
        {"nine lost", 9, false, P::unknown},
        {"ten lost, one acknowledged earlier", 10, true, P::capable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EcnState e;
        send(e, 10);
        if (c.one_acked) e.on_ack(app, wire::EcnCounts{1, 0, 0}, 1, 0, true);
        for (std::uint64_t i = 0; i < c.lost; ++i) e.on_marked_lost(1);
        EXPECT_EQ(e.phase(), c.phase);
    }
    // A new path tests again.
    EcnState e;
    send(e, 10);
    e.on_marked_lost(10);
    ASSERT_EQ(e.phase(), P::failed);
    e.restart();
    EXPECT_EQ(e.phase(), P::testing);
    EXPECT_EQ(e.mark(), Ecn::ect0);
}

TEST(Ecn, ReceivedMarksAreCounted) {
    wire::EcnCounts c;
    for (std::uint8_t tos : {0x00, 0x02, 0x01, 0x03, 0xfe, 0xb9, 0x02}) count_received_ecn(c, tos);
    // Only the low two bits count: 0xfe is ECT(0), 0xb9 is ECT(1).
    EXPECT_EQ(c, (wire::EcnCounts{3, 2, 1}));
}

}  // namespace
}  // namespace quic::recovery

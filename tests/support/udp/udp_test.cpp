// Loopback tests of the UDP socket: addresses, metadata, batching, offloads, errors, cancellation.
#include <boost/asio/steady_timer.hpp>
#include "support/udp/fixture.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/system/system_error.hpp>

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace support::udp::test {
namespace {

// Segmented contents: `count - 1` segments of `segment` bytes and a last one of `last` bytes, each
// starting with its index.
std::vector<std::uint8_t> segmented(std::size_t segment, std::size_t count, std::size_t last) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto p = pattern(i + 1 == count ? last : segment, static_cast<std::uint8_t>(i));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

bool kernel_has_gso() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int v = 0;
    socklen_t len = sizeof v;
    const bool ok = ::getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &v, &len) == 0;
    ::close(fd);
    return ok;
}

TEST(SocketAddrTest, ParsesAndFormatsItsTextForms) {
    struct Case {
        const char* text;
        const char* formatted;  // nullptr: rejected
    };
    const Case cases[] = {
        {"127.0.0.1:80", "127.0.0.1:80"},
        {"[::1]:443", "[::1]:443"},
        {"[fe80::1%3]:5", "[fe80::1%3]:5"},
        {"[::ffff:1.2.3.4]:7", "[::ffff:1.2.3.4]:7"},
        {"0.0.0.0:65535", "0.0.0.0:65535"},
        {"1.2.3.4", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},
        {"1.2.3.4:8x", nullptr},
        {"[::1]", nullptr},
        {"[::1]:", nullptr},
        {"::1:80", nullptr},
        {"[1.2.3.4]:5", nullptr},
        {"[fe80::1%]:5", nullptr},
        {"256.0.0.1:5", nullptr},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.text);
        if (c.formatted == nullptr) {
            EXPECT_FALSE(a) << c.text;
        } else {
            ASSERT_TRUE(a) << c.text;
            EXPECT_EQ(a->to_string(), c.formatted);
        }
    }
}

// Each case sends four datagrams, one per ECN codepoint, with a source IP, to a destination IP that is
// not the receiver's bound address, so the packet-info paths show in both directions.
struct RoundTripCase {
    const char* name;
    const char* receiver;
    bool receiver_v6_only;
    const char* sender;
    bool sender_v6_only;
    const char* dst_ip;
    const char* src_ip;
    const char* seen_source;  // as the receiver reports it
    const char* seen_dst;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public UdpTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(RoundTrip, CarriesContentsEcnAndAddresses) {
    const auto& c = GetParam();
    auto rx = bind(c.receiver, {.v6_only = c.receiver_v6_only});
    auto tx_sock = bind(c.sender, {.v6_only = c.sender_v6_only});
    auto tx = tx_sock.create_sender();
    const SocketAddr dst = with_ip(rx.local_addr(), c.dst_ip);

    const Ecn ecns[] = {Ecn::ect0, Ecn::ect1, Ecn::ce, Ecn::not_ect};
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<Transmit> transmits;
    for (std::size_t i = 0; i < 4; ++i) payloads.push_back(pattern(100 + i, static_cast<std::uint8_t>(i)));
    for (std::size_t i = 0; i < 4; ++i) {
        transmits.push_back({.destination = dst, .ecn = ecns[i], .contents = payloads[i], .src_ip = ip(c.src_ip)});
    }
    auto sent = tx.try_send_batch(transmits);
    ASSERT_TRUE(sent) << sent.error().to_string();
    ASSERT_EQ(*sent, 4u);

    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, 4));
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].bytes, payloads[i]);
        EXPECT_EQ(got[i].source.ip(), ip(c.seen_source));
        EXPECT_EQ(got[i].source.port(), tx_sock.local_addr().port());
        EXPECT_EQ(got[i].dst_ip, ip(c.seen_dst));
        EXPECT_EQ(got[i].ecn, ecns[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, RoundTrip,
    ::testing::Values(
        RoundTripCase{"ipv4", "0.0.0.0:0", true, "0.0.0.0:0", true, "127.0.0.3", "127.0.0.2", "127.0.0.2",
                      "127.0.0.3"},
        RoundTripCase{"ipv6", "[::]:0", true, "[::]:0", true, "::1", "::1", "::1", "::1"},
        RoundTripCase{"ipv4_peer_on_dual_stack", "[::]:0", false, "0.0.0.0:0", true, "127.0.0.3", "127.0.0.2",
                      "127.0.0.2", "127.0.0.3"},
        RoundTripCase{"ipv6_peer_on_dual_stack", "[::]:0", false, "[::]:0", true, "::1", "::1", "::1", "::1"},
        RoundTripCase{"dual_stack_sender_to_mapped", "0.0.0.0:0", true, "[::]:0", false, "::ffff:127.0.0.3",
                      "::ffff:127.0.0.2", "127.0.0.2", "127.0.0.3"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpTest, ReportsItsBoundAddressAndCapabilities) {
    auto s = bind("127.0.0.1:0");
    EXPECT_EQ(s.local_addr().ip(), ip("127.0.0.1"));
    EXPECT_NE(s.local_addr().port(), 0);
    // Don't-fragment is always available on Linux.
    EXPECT_FALSE(s.may_fragment());
    const std::size_t segments = kernel_has_gso() ? kMaxGsoSegments : 1;
    EXPECT_EQ(s.max_transmit_segments(), segments);
    EXPECT_EQ(s.create_sender().max_transmit_segments(), segments);
    EXPECT_GE(s.max_receive_segments(), 1u);
}

// Which binds succeed next to an IPv4 socket on port P.
TEST_F(UdpTest, BindFollowsDualStackRules) {
    auto v4 = bind("0.0.0.0:0");
    const auto port = std::to_string(v4.local_addr().port());
    struct Case {
        std::string addr;
        bool v6_only;
        int error;  // 0: binds
    };
    const Case cases[] = {
        {"[::]:" + port, true, 0},
        {"[::]:" + port, false, EADDRINUSE},
        {"127.0.0.1:" + port, true, EADDRINUSE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr + (c.v6_only ? " v6-only" : " dual-stack"));
        auto s = Socket::bind(ctx.get_executor(), {.addr = addr(c.addr), .v6_only = c.v6_only});
        if (c.error == 0) {
            ASSERT_TRUE(s) << s.error().to_string();
            EXPECT_EQ(s->local_addr(), addr(c.addr));
        } else {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error().error_code(), std::error_code(c.error, std::system_category()));
            EXPECT_EQ(s.error().to_string(), std::strerror(c.error));
        }
    }
}

// A plain receiver sees what is on the wire: one datagram per segment, whatever the offload does.
struct SegmentCase {
    const char* name;
    const char* family;
    std::size_t segment;
    std::size_t count;
    std::size_t last;
};

void PrintTo(const SegmentCase& c, std::ostream* os) { *os << c.name; }

class SegmentedSend : public UdpTest, public ::testing::WithParamInterface<SegmentCase> {};

TEST_P(SegmentedSend, ArrivesAsSeparateDatagrams) {
    const auto& c = GetParam();
    PlainSocket rx(addr(std::string(c.family) + ":0"));
    auto tx_sock = bind(std::string(c.family) + ":0");
    auto tx = tx_sock.create_sender();
    const auto contents = segmented(c.segment, c.count, c.last);
    auto st = tx.try_send({.destination = rx.local(), .contents = contents, .segment_size = c.segment});
    ASSERT_TRUE(st) << st.error().to_string();
    ASSERT_EQ(*st, SendStatus::sent);
    auto got = rx.receive(c.count);
    EXPECT_EQ(got, segments_of(contents, c.segment));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, SegmentedSend,
    ::testing::Values(SegmentCase{"ten_v4", "127.0.0.1", 1000, 10, 500},
                      SegmentCase{"ten_v6", "[::1]", 1000, 10, 500},
                      // More than one offload message can carry: split over several.
                      SegmentCase{"max_v4", "127.0.0.1", 1452, 64, 1452},
                      SegmentCase{"max_v6", "[::1]", 1200, 64, 77},
                      // A segment size at or above the contents is one plain datagram.
                      SegmentCase{"single", "127.0.0.1", 1500, 1, 900}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpTest, SegmentedSendIsReceivedWholeEitherCoalescedOrNot) {
    auto rx = bind("127.0.0.1:0");
    auto tx_sock = bind("127.0.0.1:0");
    auto tx = tx_sock.create_sender();
    const auto contents = segmented(1000, 10, 500);
    ASSERT_TRUE(tx.try_send({.destination = rx.local_addr(), .contents = contents, .segment_size = 1000}));
    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, 10));
    std::vector<std::vector<std::uint8_t>> bytes;
    for (auto& d : got) bytes.push_back(d.bytes);
    EXPECT_EQ(bytes, segments_of(contents, 1000));
}

TEST_F(UdpTest, ReceiveOffloadCoalescesSegmentsIntoOneSlot) {
    auto rx = bind("127.0.0.1:0");
    auto tx_sock = bind("127.0.0.1:0");
    if (rx.max_receive_segments() == 1) GTEST_SKIP() << "kernel has no UDP_GRO";
    if (tx_sock.max_transmit_segments() == 1) GTEST_SKIP() << "kernel has no UDP_SEGMENT";
    auto tx = tx_sock.create_sender();
    const auto contents = segmented(1000, 10, 500);
    ASSERT_TRUE(tx.try_send({.destination = rx.local_addr(), .contents = contents, .segment_size = 1000}));
    RecvBatch batch;
    auto n = run(rx.async_receive(batch.slots()));
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 1u);
    EXPECT_EQ(batch[0].len, 9500u);
    EXPECT_EQ(batch[0].stride, 1000u);
    EXPECT_EQ(batch[0].datagrams(), 10u);
    EXPECT_TRUE(std::equal(contents.begin(), contents.end(), batch[0].buffer.begin()));
}

TEST_F(UdpTest, ReceivesABurstOf32InOneCall) {
    auto rx = bind("127.0.0.1:0", {.recv_buffer_size = 1 << 20});
    auto tx_sock = bind("127.0.0.1:0");
    auto tx = tx_sock.create_sender();
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<Transmit> transmits;
    for (std::size_t i = 0; i < 40; ++i) payloads.push_back(pattern(60 + i * 13, static_cast<std::uint8_t>(i)));
    for (auto& p : payloads) transmits.push_back({.destination = rx.local_addr(), .contents = p});
    auto sent = tx.try_send_batch(transmits);
    ASSERT_TRUE(sent);
    ASSERT_EQ(*sent, 40u);

    RecvBatch batch;
    ASSERT_TRUE(run(rx.async_wait_readable()));
    auto first = rx.try_receive(batch.slots());
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, kBatchSize);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        ASSERT_EQ(batch[i].len, payloads[i].size()) << i;
        EXPECT_EQ(batch[i].stride, batch[i].len);
        EXPECT_TRUE(std::equal(payloads[i].begin(), payloads[i].end(), batch[i].buffer.begin())) << i;
    }
    auto second = rx.try_receive(batch.slots());
    ASSERT_TRUE(second);
    ASSERT_EQ(*second, 8u);
    EXPECT_TRUE(std::equal(payloads[39].begin(), payloads[39].end(), batch[7].buffer.begin()));
    auto empty = rx.try_receive(batch.slots());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
}

// A wait looks at the socket as it is, not at what arrives later: datagrams whose arrival the reactor
// saw while nobody waited (it keeps no record of that for a later wait) still end the next wait at once,
// and a receive that finds them takes them without waiting.
TEST_F(UdpTest, WaitsSeeDatagramsThatArrivedWhileNobodyWaited) {
    for (const bool receive : {false, true}) {
        SCOPED_TRACE(receive ? "receive" : "wait");
        auto rx = bind("127.0.0.1:0");
        RecvBatch batch;
        // Empties the socket and leaves it idle, as a receive loop does before it waits.
        ASSERT_EQ(*rx.try_receive(batch.slots()), 0u);
        PlainSocket peer(addr("127.0.0.1:0"));
        const auto bytes = pattern(33, 9);
        peer.send_to(rx.local_addr(), bytes);
        // The reactor runs for a while with the datagram waiting and no operation on the socket.
        asio::steady_timer idle(ctx, 30ms);
        bool idled = false;
        idle.async_wait([&](boost::system::error_code) { idled = true; });
        ASSERT_TRUE(drive(idled, 1000ms));
        if (receive) {
            auto got = run(receive_datagrams(rx, batch, 1), 200ms);
            EXPECT_EQ(got.at(0).bytes, bytes);
        } else {
            ASSERT_TRUE(run(rx.async_wait_readable(), 200ms));
            auto n = rx.try_receive(batch.slots());
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 1u);
        }
    }
}

// A read wait costs no system call once a receive has found the socket empty: it then relies on the
// reactor's record of readiness edges. Every order of receive, wait and arrival must still end the wait:
// a batch that left datagrams behind, a wait that ended with nothing read after it, a datagram that came
// while the wait was queued, and one that came between the emptying receive and the wait before the
// reactor looked (after an earlier wait had cleared the record).
TEST_F(UdpTest, ReadWaitsEndForEveryDatagramWhateverTheOrder) {
    enum class Order { batch_left_some, wait_without_read, arrives_while_queued, arrives_before_wait };
    struct Case {
        const char* name;
        Order order;
    };
    const Case cases[] = {
        {"a full batch left datagrams behind", Order::batch_left_some},
        {"a wait ended and nothing was read", Order::wait_without_read},
        {"the datagram came while the wait was queued", Order::arrives_while_queued},
        {"the datagram came between the emptying receive and the wait", Order::arrives_before_wait},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rx = bind("127.0.0.1:0", {.recv_buffer_size = 1 << 20});
        PlainSocket peer(addr("127.0.0.1:0"));
        RecvBatch batch;
        const auto one = pattern(21, 3);
        // Empties the socket, queues a wait and sends once the wait is queued; a wait may end early on an
        // edge the reactor saw before, and is then started again after another look.
        const auto send_to_queued_wait = [&] {
            for (int attempt = 0;; ++attempt) {
                ASSERT_LT(attempt, 5);
                ASSERT_EQ(*rx.try_receive(batch.slots()), 0u);
                bool done = false;
                asio::co_spawn(ctx, rx.async_wait_readable(), [&](std::exception_ptr, auto) { done = true; });
                drive(done, 20ms);
                if (done) continue;
                peer.send_to(rx.local_addr(), one);
                ASSERT_TRUE(drive(done, 500ms));
                return;
            }
        };
        // One full cycle first, so that a wait the reactor ended has cleared its record, as in a running
        // receive loop.
        send_to_queued_wait();
        ASSERT_EQ(*rx.try_receive(batch.slots()), 1u);

        std::size_t expect = 1;
        switch (c.order) {
        case Order::batch_left_some: {
            for (std::size_t i = 0; i < 40; ++i) peer.send_to(rx.local_addr(), pattern(30, static_cast<std::uint8_t>(i)));
            // Let the reactor see the arrivals and settle before anything waits.
            asio::steady_timer idle(ctx, 20ms);
            bool idled = false;
            idle.async_wait([&](boost::system::error_code) { idled = true; });
            ASSERT_TRUE(drive(idled, 1000ms));
            ASSERT_EQ(*rx.try_receive(batch.slots()), kBatchSize);
            expect = 40 - kBatchSize;
            break;
        }
        case Order::wait_without_read:
            peer.send_to(rx.local_addr(), one);
            ASSERT_TRUE(run(rx.async_wait_readable(), 500ms));
            break;
        case Order::arrives_while_queued:
            send_to_queued_wait();
            break;
        case Order::arrives_before_wait:
            peer.send_to(rx.local_addr(), one);
            break;
        }
        ASSERT_TRUE(run(rx.async_wait_readable(), 500ms));
        auto n = rx.try_receive(batch.slots());
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, expect);
    }
}

// A receive loop keeps delivering through many rounds in which it empties the socket and waits, with
// datagrams arriving before, during and after each wait starts.
TEST_F(UdpTest, ReceiveLoopKeepsDeliveringAfterEmptyingTheSocket) {
    auto rx = bind("127.0.0.1:0");
    PlainSocket peer(addr("127.0.0.1:0"));
    RecvBatch batch;
    std::size_t received = 0;
    std::size_t sent = 0;
    for (std::size_t round = 0; round < 200; ++round) {
        // Some rounds send before the receive starts, the rest once it waits.
        const bool early = round % 3 == 0;
        const std::size_t burst = 1 + round % 4;
        if (early) {
            for (std::size_t i = 0; i < burst; ++i) peer.send_to(rx.local_addr(), pattern(40, static_cast<std::uint8_t>(round)));
            sent += burst;
        }
        bool done = false;
        std::optional<Expected<std::size_t, Error>> got;
        asio::co_spawn(
            ctx, [&]() -> asio::awaitable<void> { got.emplace(co_await rx.async_receive(batch.slots())); },
            [&](std::exception_ptr) { done = true; });
        if (!early) {
            drive(done, 1ms);
            for (std::size_t i = 0; i < burst; ++i) peer.send_to(rx.local_addr(), pattern(40, static_cast<std::uint8_t>(round)));
            sent += burst;
        }
        ASSERT_TRUE(drive(done, 1000ms)) << "round " << round;
        ASSERT_TRUE(got && *got) << "round " << round;
        received += **got;
        // Whatever the call did not take is still there for a call without waiting.
        while (received < sent) {
            auto more = rx.try_receive(batch.slots());
            ASSERT_TRUE(more);
            if (*more == 0) break;
            received += *more;
        }
        ASSERT_EQ(received, sent) << "round " << round;
    }
}

// Slots too small for what arrived keep only whole datagrams; the next datagram is unaffected.
TEST_F(UdpTest, TruncatedSlotsKeepOnlyWholeDatagrams) {
    auto rx = bind("127.0.0.1:0");
    auto tx_sock = bind("127.0.0.1:0");
    auto tx = tx_sock.create_sender();
    const bool coalescing = rx.max_receive_segments() > 1 && tx_sock.max_transmit_segments() > 1;
    struct Case {
        std::size_t buffer;
        std::vector<std::uint8_t> contents;
        std::optional<std::size_t> segment;
        std::size_t len;
        std::size_t stride;
        bool needs_coalescing;
    };
    const Case cases[] = {
        {100, pattern(150, 1), std::nullopt, 0, 0, false},
        {450, segmented(100, 10, 100), 100, 400, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffer);
        if (c.needs_coalescing && !coalescing) continue;
        RecvBatch batch(c.buffer);
        ASSERT_TRUE(tx.try_send({.destination = rx.local_addr(), .contents = c.contents, .segment_size = c.segment}));
        auto n = run(rx.async_receive(batch.slots()));
        ASSERT_TRUE(n);
        ASSERT_EQ(*n, 1u);
        EXPECT_TRUE(batch[0].truncated);
        EXPECT_EQ(batch[0].len, c.len);
        EXPECT_EQ(batch[0].stride, c.stride);
        EXPECT_TRUE(std::equal(c.contents.begin(), c.contents.begin() + c.len, batch[0].buffer.begin()));

        const auto next = pattern(40, 9);
        ASSERT_TRUE(tx.try_send({.destination = rx.local_addr(), .contents = next}));
        n = run(rx.async_receive(batch.slots()));
        ASSERT_TRUE(n);
        EXPECT_FALSE(batch[0].truncated);
        EXPECT_EQ(batch[0].len, 40u);
    }
}

// A send error concerns one transmit: the socket goes on working.
TEST_F(UdpTest, SendErrorsAreReportedPerTransmit) {
    auto rx4 = bind("127.0.0.1:0");
    auto rx6 = bind("[::1]:0");
    struct Case {
        const char* name;
        const char* sender;
        SocketAddr destination;
        std::size_t size;
        std::optional<IpAddr> src_ip;
        int error;
        SocketAddr good_destination;
    };
    const Case cases[] = {
        {"too long", "127.0.0.1:0", rx4.local_addr(), 70000, std::nullopt, EMSGSIZE, rx4.local_addr()},
        {"IPv6 destination on an IPv4 socket", "127.0.0.1:0", rx6.local_addr(), 10, std::nullopt, EAFNOSUPPORT,
         rx4.local_addr()},
        {"IPv4 destination on a v6-only socket", "[::1]:0", rx4.local_addr(), 10, std::nullopt, ENETUNREACH,
         rx6.local_addr()},
        {"source IP of the other family", "127.0.0.1:0", rx4.local_addr(), 10, ip("::1"), EINVAL,
         rx4.local_addr()},
    };
    RecvBatch batch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto tx_sock = bind(c.sender);
        auto tx = tx_sock.create_sender();
        const auto bad = pattern(c.size, 1);
        auto r = tx.try_send({.destination = c.destination, .contents = bad, .src_ip = c.src_ip});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error_code(), std::error_code(c.error, std::system_category()));
        EXPECT_EQ(r.error().to_string(), std::strerror(c.error));

        const auto good = pattern(20, 2);
        auto ok = tx.try_send({.destination = c.good_destination, .contents = good});
        ASSERT_TRUE(ok) << ok.error().to_string();
        auto& rx = c.good_destination == rx4.local_addr() ? rx4 : rx6;
        auto got = run(receive_datagrams(rx, batch, 1));
        EXPECT_EQ(got.at(0).bytes, good);
    }
}

// In a batch, transmits before a failing one go out; the failing one is reported when it comes first.
TEST_F(UdpTest, BatchStopsAtAFailingTransmit) {
    auto rx = bind("127.0.0.1:0");
    auto tx_sock = bind("127.0.0.1:0");
    auto tx = tx_sock.create_sender();
    const auto a = pattern(30, 1);
    const auto big = pattern(70000, 2);
    const auto b = pattern(40, 3);
    const Transmit ts[] = {{.destination = rx.local_addr(), .contents = a},
                           {.destination = rx.local_addr(), .contents = big},
                           {.destination = rx.local_addr(), .contents = b}};
    auto first = tx.try_send_batch(ts);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1u);
    auto second = tx.try_send_batch(std::span(ts).subspan(1));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().error_code(), std::error_code(EMSGSIZE, std::system_category()));
    auto third = tx.try_send_batch(std::span(ts).subspan(2));
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, 1u);

    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, 2));
    EXPECT_EQ(got.at(0).bytes, a);
    EXPECT_EQ(got.at(1).bytes, b);
}

// Cancelling a waiting receive throws operation_aborted and takes nothing off the socket.
TEST_F(UdpTest, CancelledReceiveConsumesNothing) {
    auto rx = bind("127.0.0.1:0");
    RecvBatch batch;
    std::exception_ptr err;
    bool done = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(ctx, rx.async_receive(batch.slots()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto) {
                       err = e;
                       done = true;
                   }));
    drive(done, 20ms);
    ASSERT_FALSE(done);
    cancel.emit(asio::cancellation_type::terminal);
    ASSERT_TRUE(drive(done, 1000ms));
    ASSERT_TRUE(err);
    try {
        std::rethrow_exception(err);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }

    PlainSocket peer(addr("127.0.0.1:0"));
    const auto bytes = pattern(10, 4);
    peer.send_to(rx.local_addr(), bytes);
    auto got = run(receive_datagrams(rx, batch, 1));
    EXPECT_EQ(got.at(0).bytes, bytes);
    EXPECT_EQ(got.at(0).source, peer.local());
}

}  // namespace
}  // namespace support::udp::test

// The send path under pressure: a full send buffer, a route without segmentation offload, and segments
// that went out in part before the buffer filled.
#include "ci_gate.hpp"
#include "support/udp/fixture.hpp"

#include <fcntl.h>
#include <netinet/udp.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace support::udp::test {
namespace {

std::vector<std::uint8_t> tagged_segments(std::size_t segment, std::size_t count, std::uint8_t tag) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto p = pattern(segment, static_cast<std::uint8_t>(tag + i));
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// sendmmsg seam: refuses segmentation offload with EIO when asked, and can pass a budget of messages
// before failing one call with EAGAIN, as a send buffer that fills up would.
struct FakeSend {
    std::atomic<bool> eio_on_segments{false};
    std::atomic<int> segmented_messages{0};  // messages that asked for offload
    std::atomic<int> budget{-1};             // messages before one EAGAIN; -1: no limit
};
FakeSend g_fake;

bool asks_segmentation(mmsghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
        if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_SEGMENT) return true;
    }
    return false;
}

int fake_sendmmsg(int fd, mmsghdr* msgs, unsigned int n, int flags) {
    for (unsigned i = 0; i < n; ++i) {
        if (asks_segmentation(msgs[i])) ++g_fake.segmented_messages;
    }
    if (n > 0 && asks_segmentation(msgs[0]) && g_fake.eio_on_segments) {
        errno = EIO;
        return -1;
    }
    const int budget = g_fake.budget.load();
    if (budget == 0) {
        g_fake.budget = -1;
        errno = EAGAIN;
        return -1;
    }
    if (budget > 0) {
        n = std::min<unsigned>(n, static_cast<unsigned>(budget));
        g_fake.budget = budget - static_cast<int>(n);
    }
    return ::sendmmsg(fd, msgs, n, flags);
}

struct SendPathTest : UdpTest {
    SendPathTest() {
        g_fake.eio_on_segments = false;
        g_fake.segmented_messages = 0;
        g_fake.budget = -1;
    }
};

TEST_F(SendPathTest, FallsBackToSingleSegmentsWhenTheRouteRefusesOffload) {
    PlainSocket rx(addr("127.0.0.1:0"));
    auto tx_sock = bind("127.0.0.1:0", {.sendmmsg_fn = &fake_sendmmsg});
    if (tx_sock.max_transmit_segments() == 1) GTEST_SKIP() << "kernel has no UDP_SEGMENT";
    auto tx = tx_sock.create_sender();
    auto other = tx_sock.create_sender();
    g_fake.eio_on_segments = true;

    const auto first = tagged_segments(1000, 10, 0);
    auto st = tx.try_send({.destination = rx.local(), .contents = first, .segment_size = 1000});
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(*st, SendStatus::sent);
    EXPECT_EQ(rx.receive(10), segments_of(first, 1000));
    EXPECT_EQ(g_fake.segmented_messages.load(), 1);
    EXPECT_EQ(tx_sock.max_transmit_segments(), 1u);
    EXPECT_EQ(tx.max_transmit_segments(), 1u);
    EXPECT_EQ(other.max_transmit_segments(), 1u);

    // For good: no sender asks for offload again.
    const auto second = tagged_segments(700, 5, 50);
    ASSERT_TRUE(other.try_send({.destination = rx.local(), .contents = second, .segment_size = 700}));
    EXPECT_EQ(rx.receive(5), segments_of(second, 700));
    EXPECT_EQ(g_fake.segmented_messages.load(), 1);
}

// Segments that went out before the buffer filled are not sent again when the caller retries.
TEST_F(SendPathTest, RetryAfterWouldBlockResumesWhereTheSendStopped) {
    PlainSocket rx(addr("127.0.0.1:0"));
    auto tx_sock = bind("127.0.0.1:0", {.sendmmsg_fn = &fake_sendmmsg});
    auto tx = tx_sock.create_sender();
    g_fake.eio_on_segments = true;  // one message per segment, as without offload
    g_fake.budget = 12;

    const auto a = tagged_segments(500, 10, 0);
    const auto b = tagged_segments(400, 3, 100);
    const Transmit ts[] = {{.destination = rx.local(), .contents = a, .segment_size = 500},
                           {.destination = rx.local(), .contents = b, .segment_size = 400}};
    // All of `a` and two segments of `b` go, then the buffer is full.
    auto r = tx.try_send_batch(ts);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 1u);
    auto st = tx.try_send(ts[1]);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, SendStatus::sent);

    auto expected = segments_of(a, 500);
    for (auto& s : segments_of(b, 400)) expected.push_back(s);
    EXPECT_EQ(rx.receive(expected.size()), expected);
}

// A network namespace of this thread with its loopback set up by `setup` (ip/tc commands), for what
// plain loopback cannot show. Left again when it goes out of scope.
class PrivateLoopback {
public:
    explicit PrivateLoopback(const std::string& setup) {
        original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) {
            why_ = std::string("cannot open own network namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        const std::string cmd = "PATH=/usr/sbin:/sbin:$PATH; " + setup + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            why_ = "cannot set up loopback with ip/tc (iproute2): " + setup;
            return;
        }
        ok_ = true;
    }
    PrivateLoopback(const PrivateLoopback&) = delete;
    PrivateLoopback& operator=(const PrivateLoopback&) = delete;
    ~PrivateLoopback() {
        if (entered_) ::setns(original_, CLONE_NEWNET);
        if (original_ >= 0) ::close(original_);
    }
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    int original_ = -1;
    bool entered_ = false;
    bool ok_ = false;
    std::string why_;
};

// Loopback alone hands send buffers back at once; a token bucket makes datagrams wait in the queue, so
// the sender's buffer fills.
TEST_F(SendPathTest, WouldBlockOnAFullSendBufferThenWritableAgain) {
    PrivateLoopback ns("ip link set lo up && tc qdisc add dev lo root tbf rate 8mbit burst 1600 limit 400000");
    if (!ns.ok()) SKIP_OR_FAIL_ON_CI(ns.why());
    auto rx = bind("127.0.0.1:0");
    auto tx_sock = bind("127.0.0.1:0", {.send_buffer_size = 4096});
    auto tx = tx_sock.create_sender();
    const auto payload = pattern(1200, 3);
    const Transmit t{.destination = rx.local_addr(), .contents = payload};

    int sent = 0;
    bool blocked = false;
    for (int i = 0; i < 1000 && !blocked; ++i) {
        auto st = tx.try_send(t);
        ASSERT_TRUE(st) << st.error().to_string();
        if (*st == SendStatus::would_block) {
            blocked = true;
        } else {
            ++sent;
        }
    }
    ASSERT_TRUE(blocked) << "sent " << sent << " datagrams without filling the buffer";
    ASSERT_GT(sent, 0);

    auto w = run(tx.async_wait_writable(), 2000ms);
    ASSERT_TRUE(w) << w.error().to_string();
    auto st = tx.try_send(t);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, SendStatus::sent);

    // Everything that was taken arrives.
    RecvBatch batch;
    auto got = run(receive_datagrams(rx, batch, static_cast<std::size_t>(sent) + 1), 2000ms);
    for (auto& d : got) EXPECT_EQ(d.bytes, payload);
}

// Don't-fragment is set: a datagram above the link MTU is refused, not fragmented, on both families.
TEST_F(SendPathTest, DatagramsAboveTheMtuAreRefusedNotFragmented) {
    PrivateLoopback ns("ip link set lo mtu 1300 up");
    if (!ns.ok()) SKIP_OR_FAIL_ON_CI(ns.why());
    for (const char* family : {"127.0.0.1", "[::1]"}) {
        SCOPED_TRACE(family);
        PlainSocket rx(addr(std::string(family) + ":0"));
        auto tx_sock = bind(std::string(family) + ":0");
        EXPECT_FALSE(tx_sock.may_fragment());
        auto tx = tx_sock.create_sender();
        const auto big = pattern(1400, 1);
        auto r = tx.try_send({.destination = rx.local(), .contents = big});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().error_code(), std::error_code(EMSGSIZE, std::system_category()));
        const auto fits = pattern(1200, 2);
        ASSERT_TRUE(tx.try_send({.destination = rx.local(), .contents = fits}));
        EXPECT_EQ(rx.receive(1), std::vector<std::vector<std::uint8_t>>{fits});
    }
}

}  // namespace
}  // namespace support::udp::test

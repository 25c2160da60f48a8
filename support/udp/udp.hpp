// A batched, rebinding UDP socket for Linux.
//
//     auto sock = Socket::bind(ex, {.addr = *SocketAddr::parse("0.0.0.0:0")});
//     RecvBatch batch;                                        // 32 reusable 64 KiB buffers
//     auto n = co_await sock->async_receive(batch.slots());  // n slots filled, or an error
//     Sender tx = sock->create_sender();
//     auto st = tx.try_send({.destination = peer, .contents = bytes, .segment_size = 1200});
//     if (st && *st == SendStatus::would_block) co_await tx.async_wait_writable();
//     sock->rebind();                                         // after a network change
//
// Receiving reads up to 32 datagrams per system call (recvmmsg) straight into the caller's buffers, with
// UDP generic receive offload when the kernel has it: one slot may then carry several datagrams of
// `stride` bytes (the last one may be shorter). Sending hands one transmit, or a batch of them, to one
// sendmmsg call; a transmit with a segment size becomes one UDP_SEGMENT message per at most 64 segments
// and 65,487 bytes. When the route cannot offload segmentation (the kernel answers EIO), the socket sends
// segments one by one from then on and reports max_transmit_segments() == 1. Sending and receiving
// allocate nothing per datagram.
//
// Addresses: an IPv4 peer is always reported as a plain IPv4 address, also when it reached a dual-stack
// IPv6 socket as an IPv4-mapped address; sends accept plain IPv4 and IPv4-mapped destinations alike and
// convert them to the socket's family. Don't-fragment is set (path MTU probing mode), so datagrams larger
// than the interface MTU fail with "Message too long" instead of being fragmented; may_fragment() says
// whether the kernel accepted that setting.
//
// Threads: one receiving task at a time, plus any number of Senders, each used by one task at a time, on
// any threads; rebind() and the queries may run concurrently with both. A rebind never breaks a waiting
// receive or writability wait, nor a Sender: they go on on the new socket. A rebind waits for system calls
// in flight on other threads (microseconds) and, while the old port is still held by a process being
// forked, up to 0.2 ms more; datagrams that arrive while it swaps sockets are lost, as on any UDP path.
// Errors carry the operating system's text
// (Error::error_code() holds the errno). Cancelling an awaiting coroutine (terminal cancellation) ends the
// wait with boost::system::system_error(operation_aborted) and consumes no datagram.
//
// The Socket (and its Senders) must be destroyed before the executor's execution context.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/net/addr.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct mmsghdr;
struct sockaddr;

namespace support::udp {

// Datagram slots one receive call fills at most.
inline constexpr std::size_t kBatchSize = 32;
// Segments one UDP_SEGMENT message may carry (the kernel's limit on older kernels).
inline constexpr std::size_t kMaxGsoSegments = 64;
// Receive offload coalesces at most this many datagrams into one slot.
inline constexpr std::size_t kMaxGroSegments = 64;
// A buffer of this size holds any datagram and any coalesced slot.
inline constexpr std::size_t kRecvBufferSize = 65536;

// The two ECN bits of the IP header.
enum class Ecn : std::uint8_t { not_ect = 0b00, ect1 = 0b01, ect0 = 0b10, ce = 0b11 };

using IpAddr = support::net::IpAddr;
using SocketAddr = support::net::SocketAddr;

// Test seams: stand in for sendmmsg(2) and bind(2).
using SendmmsgFn = int (*)(int fd, ::mmsghdr* msgs, unsigned int count, int flags);
using BindFn = int (*)(int fd, const ::sockaddr* addr, unsigned int len);

struct BindOptions {
    // Address and port to bind; port 0 lets the system choose. The family of `addr` is the socket's.
    SocketAddr addr{};
    // IPv6 sockets only: false makes a dual-stack socket that also carries IPv4.
    bool v6_only = true;
    // SO_SNDBUF / SO_RCVBUF in bytes (the kernel doubles them); the system default when unset.
    std::optional<int> send_buffer_size{};
    std::optional<int> recv_buffer_size{};
    SendmmsgFn sendmmsg_fn = nullptr;
    BindFn bind_fn = nullptr;
};

// One receive buffer with what was received into it. The buffer belongs to the caller and is reused.
struct RecvSlot {
    std::span<std::uint8_t> buffer{};
    std::size_t len = 0;     // bytes received
    std::size_t stride = 0;  // size of each coalesced datagram; equals len for a single datagram
    SocketAddr source{};
    std::optional<IpAddr> dst_ip{};  // the local address the datagram was sent to, when known
    std::optional<Ecn> ecn{};      // when the system reported the IP header's ECN bits
    // The buffer was too small: `len` covers only the whole datagrams that fit (0 for a single one).
    bool truncated = false;

    // Number of datagrams in the slot.
    std::size_t datagrams() const { return stride == 0 ? 1 : (len + stride - 1) / stride; }
};

// kBatchSize slots over buffers allocated once.
class RecvBatch {
public:
    explicit RecvBatch(std::size_t buffer_size = kRecvBufferSize);
    std::span<RecvSlot> slots() { return slots_; }
    RecvSlot& operator[](std::size_t i) { return slots_[i]; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::array<RecvSlot, kBatchSize> slots_{};
};

struct Transmit {
    SocketAddr destination{};
    Ecn ecn = Ecn::not_ect;
    std::span<const std::uint8_t> contents{};
    // When set, `contents` are datagrams of this size, the last one possibly shorter.
    std::optional<std::size_t> segment_size{};
    // The local address to send from (IP_PKTINFO / IPV6_PKTINFO).
    std::optional<IpAddr> src_ip{};
};

enum class SendStatus : std::uint8_t { sent, would_block };

struct RebindResult {
    SocketAddr local{};
    // Set when the old port could not be bound again and the system chose a new one: why.
    std::optional<Error> port_error{};
};

namespace detail {
struct State;
struct Generation;
}  // namespace detail

// A sending handle. Not for two tasks at once; make one per sending task.
class Sender {
public:
    // Sends one transmit without waiting. `sent` means handed to the system (the network may still lose
    // it); `would_block` means the send buffer is full: await async_wait_writable() and try again with
    // the same transmit. An error concerns this transmit only; the socket stays usable.
    Expected<SendStatus, Error> try_send(const Transmit& t);
    // Sends transmits from the front, as many as the system takes, in one call where possible. Returns how
    // many were sent; 0 means the send buffer is full. An error concerns transmits[0] (those before it in
    // an earlier call were sent): drop it and go on with the rest.
    Expected<std::size_t, Error> try_send_batch(std::span<const Transmit> transmits);
    // Completes when the socket may take more data; may complete early (then try_send tells).
    boost::asio::awaitable<Expected<void, Error>> async_wait_writable();

    std::size_t max_transmit_segments() const;

private:
    friend class Socket;
    explicit Sender(std::shared_ptr<detail::State> s);
    std::shared_ptr<detail::Generation> current();

    std::shared_ptr<detail::State> s_;
    std::shared_ptr<detail::Generation> gen_;
    // Progress through a transmit whose segments went out only in part (segment-by-segment sending).
    struct Partial {
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        SocketAddr destination;
        std::size_t sent = 0;
    } partial_;
};

class Socket {
public:
    static Expected<Socket, Error> bind(const boost::asio::any_io_executor& ex, const BindOptions& options);

    Socket(Socket&&) noexcept;
    Socket& operator=(Socket&&) noexcept;
    ~Socket();

    SocketAddr local_addr() const;

    // Closes the socket and binds a new one to the same address and its current port (also when the
    // system chose that port); when the port is taken meanwhile, to a port the system chooses, which the
    // result reports. On failure the old socket stays in place.
    Expected<RebindResult, Error> rebind();

    // Receives into the slots without waiting: how many were filled, 0 when nothing is waiting.
    Expected<std::size_t, Error> try_receive(std::span<RecvSlot> slots);
    // Waits for datagrams and receives them: at least one slot is filled.
    boost::asio::awaitable<Expected<std::size_t, Error>> async_receive(std::span<RecvSlot> slots);
    // Completes when datagrams may be waiting; may complete early (then try_receive returns 0). After a
    // receive that found the socket empty it makes no system call; otherwise it completes at once.
    boost::asio::awaitable<Expected<void, Error>> async_wait_readable();

    Sender create_sender() const;

    // Whether the system may fragment outgoing datagrams (don't-fragment could not be set).
    bool may_fragment() const;
    // Datagrams one slot may carry: kMaxGroSegments with receive offload, else 1.
    std::size_t max_receive_segments() const;
    // Segments one transmit may carry: kMaxGsoSegments with segmentation offload, else 1.
    std::size_t max_transmit_segments() const;

private:
    explicit Socket(std::shared_ptr<detail::State> s);
    std::shared_ptr<detail::State> s_;
};

}  // namespace support::udp

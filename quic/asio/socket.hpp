// The datagram socket the driver runs on, and its implementation over our batched UDP socket.
//
// The endpoint library plugs in its own socket (one that multiplexes relay paths) through the same
// interface, so the driver only ever sees `DatagramSocket` and `Sender`:
//
//     auto sock = UdpSocket::bind(ex, {.addr = *support::udp::SocketAddr::parse("127.0.0.1:0")});
//     std::array<RecvSlot, recv_batch_size> slots;            // buffers are the caller's
//     auto n = co_await (*sock)->async_receive(slots);        // slots filled, or an error
//     auto tx = (*sock)->create_sender();                     // one per sending task
//     if (auto st = tx->try_send(t); st && *st == SendStatus::would_block) co_await tx->async_wait_writable();
//
// Addresses are IPv6 throughout; IPv4 peers appear IPv4-mapped. A received slot may hold several
// datagrams of `stride` bytes (receive offload); a transmit with a segment size holds several of that
// size, the last possibly shorter. `would_block` is the only "try again" answer; an error concerns one
// transmit, which the driver then treats as lost.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/wire/address.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/udp/udp.hpp"

namespace quic::asio {

using IpAddr = std::array<std::uint8_t, 16>;

// Slots one receive fills at most.
inline constexpr std::size_t recv_batch_size = 32;
// Size of each receive buffer: any datagram, and any coalesced slot.
inline constexpr std::size_t recv_buffer_size = 65536;
// Segments one transmit may carry at most.
inline constexpr std::size_t max_segments_per_transmit = 64;

struct RecvSlot {
    std::span<std::uint8_t> buffer;  // the caller's, recv_buffer_size bytes
    std::size_t len = 0;
    std::size_t stride = 0;  // size of each coalesced datagram; equals len for a single one
    wire::SocketAddrV6 source;
    std::optional<IpAddr> dst_ip;     // the local address it was sent to (IPv4-mapped for IPv4)
    std::optional<std::uint8_t> ecn;  // the two ECN bits, when known
};

struct Transmit {
    wire::SocketAddrV6 destination;
    std::uint8_t ecn = 0;
    std::span<const std::uint8_t> contents;
    std::optional<std::size_t> segment_size;
    std::optional<IpAddr> src_ip;
};

enum class SendStatus : std::uint8_t { sent, would_block };

class Sender {
public:
    virtual ~Sender() = default;
    // `sent` means handed on (it may still be lost); `would_block`: await writability, retry the same.
    virtual support::Expected<SendStatus, support::Error> try_send(const Transmit& t) = 0;
    // Completes when sending may succeed again; may complete early.
    virtual boost::asio::awaitable<support::Expected<void, support::Error>> async_wait_writable() = 0;
};

class DatagramSocket {
public:
    virtual ~DatagramSocket() = default;
    // Waits for datagrams and fills at least one slot. Cancellable; a cancelled receive takes nothing.
    virtual boost::asio::awaitable<support::Expected<std::size_t, support::Error>> async_receive(
        std::span<RecvSlot, recv_batch_size> slots) = 0;
    virtual wire::SocketAddrV6 local_addr() const = 0;
    virtual bool may_fragment() const = 0;
    virtual std::size_t max_receive_segments() const = 0;
    virtual std::size_t max_transmit_segments() const = 0;  // 1..max_segments_per_transmit
    virtual std::unique_ptr<Sender> create_sender() const = 0;
};

// Conversions between the UDP socket's addresses and the transport's.
wire::SocketAddrV6 to_wire(const support::udp::SocketAddr& a);
IpAddr to_wire(const support::udp::IpAddr& ip);
support::udp::SocketAddr to_udp(const wire::SocketAddrV6& a);
support::udp::IpAddr to_udp(const IpAddr& ip);

// A DatagramSocket over support::udp::Socket (recvmmsg with GRO, sendmmsg with UDP_SEGMENT).
class UdpSocket final : public DatagramSocket {
public:
    static support::Expected<std::unique_ptr<UdpSocket>, support::Error> bind(
        const boost::asio::any_io_executor& ex, const support::udp::BindOptions& options);
    explicit UdpSocket(support::udp::Socket socket);

    boost::asio::awaitable<support::Expected<std::size_t, support::Error>> async_receive(
        std::span<RecvSlot, recv_batch_size> slots) override;
    wire::SocketAddrV6 local_addr() const override;
    bool may_fragment() const override;
    std::size_t max_receive_segments() const override;
    std::size_t max_transmit_segments() const override;
    std::unique_ptr<Sender> create_sender() const override;

    // The socket itself, for rebind() after a network change.
    support::udp::Socket& socket() { return socket_; }

private:
    support::udp::Socket socket_;
    std::array<support::udp::RecvSlot, recv_batch_size> slots_{};
};

}  // namespace quic::asio

/*
 * Adapts the batched UDP socket to the driver's DatagramSocket and Sender interfaces. Addresses
 * change form at this boundary: to_wire() maps IPv4 into IPv6, and to_udp() turns mapped addresses
 * back into plain IPv4. A receive lends the caller's buffers to the socket's own slot array,
 * awaits a batch and copies the lengths, addresses and ECN bits back.
 */
#include "quic/asio/socket.hpp"

#include <algorithm>

namespace quic::asio {

namespace udp = support::udp;

wire::SocketAddrV6 to_wire(const udp::SocketAddr& a) {
    if (a.is_v4()) return wire::SocketAddrV6::from_v4(a.ipv4(), a.port());
    return wire::SocketAddrV6{a.ipv6(), a.port()};
}

IpAddr to_wire(const udp::IpAddr& ip) {
    if (!ip.is_v4()) return ip.v6_octets();
    return wire::SocketAddrV6::from_v4(ip.v4_octets(), 0).ip;
}

udp::IpAddr to_udp(const IpAddr& ip) {
    // The port is only a filler: the address type is borrowed for its IPv4-mapped test.
    const wire::SocketAddrV6 a{ip, 0};
    if (a.is_v4_mapped()) return udp::IpAddr::v4(a.v4());
    return udp::IpAddr::v6(ip);
}

udp::SocketAddr to_udp(const wire::SocketAddrV6& a) {
    return udp::SocketAddr::from(to_udp(a.ip), a.port);
}

namespace {

class UdpSender final : public Sender {
public:
    explicit UdpSender(udp::Sender s) : s_(std::move(s)) {}

    support::Expected<SendStatus, support::Error> try_send(const Transmit& t) override {
        udp::Transmit u;
        u.destination = to_udp(t.destination);
        // Keeps the two ECN bits and drops the rest, so 0b0110 is sent as 0b10.
        u.ecn = static_cast<udp::Ecn>(t.ecn & 0b11);
        u.contents = t.contents;
        u.segment_size = t.segment_size;
        if (t.src_ip) u.src_ip = to_udp(*t.src_ip);
        auto r = s_.try_send(u);
        if (!r) return support::unexpected(std::move(r).error());
        return *r == udp::SendStatus::sent ? SendStatus::sent : SendStatus::would_block;
    }

    boost::asio::awaitable<support::Expected<void, support::Error>> async_wait_writable() override {
        return s_.async_wait_writable();
    }

private:
    udp::Sender s_;
};

}  // namespace

support::Expected<std::unique_ptr<UdpSocket>, support::Error> UdpSocket::bind(
    const boost::asio::any_io_executor& ex, const udp::BindOptions& options) {
    auto s = udp::Socket::bind(ex, options);
    if (!s) return support::unexpected(std::move(s).error());
    return std::make_unique<UdpSocket>(std::move(*s));
}

UdpSocket::UdpSocket(udp::Socket socket) : socket_(std::move(socket)) {}

boost::asio::awaitable<support::Expected<std::size_t, support::Error>> UdpSocket::async_receive(
    std::span<RecvSlot, recv_batch_size> slots) {
    // One receiving task at a time (the endpoint's), so the socket's own slot array can be reused.
    for (std::size_t i = 0; i < slots.size(); ++i) {
        slots_[i].buffer = slots[i].buffer;
        slots_[i].len = 0;
    }
    auto n = co_await socket_.async_receive(slots_);
    // From here only the first *n slots are written; the later ones keep their old fields, so the
    // caller must read no further than the returned count.
    if (!n) co_return n;
    for (std::size_t i = 0; i < *n; ++i) {
        const udp::RecvSlot& u = slots_[i];
        RecvSlot& s = slots[i];
        s.len = u.len;
        // A stride of 0 means a single datagram: len 1200 with stride 0 gives 1200, while len 3000
        // with stride 1200 stays 1200, for datagrams of 1200, 1200 and 600 bytes.
        s.stride = u.stride == 0 ? u.len : u.stride;
        s.source = to_wire(u.source);
        // The caller may reuse its slots, so a value from an earlier batch must not survive when
        // this one brings none.
        s.dst_ip.reset();
        if (u.dst_ip) s.dst_ip = to_wire(*u.dst_ip);
        s.ecn.reset();
        if (u.ecn) s.ecn = static_cast<std::uint8_t>(*u.ecn);
    }
    co_return n;
}

wire::SocketAddrV6 UdpSocket::local_addr() const { return to_wire(socket_.local_addr()); }
bool UdpSocket::may_fragment() const { return socket_.may_fragment(); }
std::size_t UdpSocket::max_receive_segments() const { return socket_.max_receive_segments(); }
std::size_t UdpSocket::max_transmit_segments() const {
    // Keeps the range the interface promises: 0 becomes 1, and 128 becomes 64.
    return std::clamp<std::size_t>(socket_.max_transmit_segments(), 1, max_segments_per_transmit);
}
std::unique_ptr<Sender> UdpSocket::create_sender() const {
    return std::make_unique<UdpSender>(socket_.create_sender());
}

}  // namespace quic::asio

// The socket as the QUIC transport sees it: `Transport` (a quic::asio::DatagramSocket) receives from all
// transports fairly and translates relay and custom sources into mapped addresses; its `Sender` routes
// each datagram by the kind of its destination. Once the socket is closed, receiving waits forever and
// sending fails with "connection closed".
#pragma once

#include "quic/asio/socket.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/transports.hpp"

#include <array>
#include <memory>
#include <vector>

namespace taln::socket {

class Transport final : public quic::asio::DatagramSocket {
public:
    Transport(Transports transports, std::shared_ptr<Socket> socket);
    ~Transport() override;

    boost::asio::awaitable<support::Expected<std::size_t, support::Error>> async_receive(
        std::span<quic::asio::RecvSlot, quic::asio::recv_batch_size> slots) override;
    quic::wire::SocketAddrV6 local_addr() const override;
    bool may_fragment() const override;
    std::size_t max_receive_segments() const override;
    std::size_t max_transmit_segments() const override;
    std::unique_ptr<quic::asio::Sender> create_sender() const override;

    // The socket address QUIC reports as its own, or "no valid address available".
    support::Expected<SocketAddr, support::Error> local_socket_addr() const;
    // Fills the slots' source and destination and the counters for `n` received slots.
    void finish_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos, std::size_t n);

private:
    Transports transports_;
    std::shared_ptr<Socket> socket_;
    RecvMux mux_;
    std::uint64_t poll_recv_counter_ = 0;
    // The two polling orders, alternated per call.
    std::array<std::vector<RecvSource*>, 2> orders_;
    // Transports whose last batch left slots unused, so they had nothing more then: they are polled
    // again only after a wait (a wait ends at once for data already there).
    std::vector<RecvSource*> drained_;
    std::vector<RecvSource*> live_;  // this call's order without the drained ones
    std::array<RecvInfo, kRecvBatch> recv_infos_{};
    std::array<RecvSlot, kRecvBatch> slots_{};
    // Slots the last poll may have written to; the rest are still as cleared.
    std::size_t dirty_ = kRecvBatch;
};

// Routes one transmit from QUIC. Never reports would_block; only a closed socket fails.
class Sender final : public quic::asio::Sender {
public:
    Sender(TransportsSender sender, std::shared_ptr<Socket> socket)
        : sender_(std::move(sender)), socket_(std::move(socket)) {}
    support::Expected<quic::asio::SendStatus, support::Error> try_send(const quic::asio::Transmit& t) override;
    boost::asio::awaitable<support::Expected<void, support::Error>> async_wait_writable() override;
    // The same on the socket's own address type.
    support::Expected<void, support::Error> send(const Transmit& t);

private:
    TransportsSender sender_;
    std::shared_ptr<Socket> socket_;
};

}  // namespace taln::socket

// A connection from the moment the QUIC transport has it until the application holds an established
// `Connection`: incoming attempts (`Incoming`), server and client handshakes (`Accepting`, `Connecting`),
// and the handshake completion that learns the remote endpoint id from its raw public key, registers the
// connection with the remote's state and runs the after-handshake hooks.
//
//     while (auto in = co_await endpoint.accept()) {
//         auto accepting = in->accept();                       // Expected<Accepting, Error>
//         auto alpn = co_await accepting->alpn();              // AlpnError
//         auto conn = co_await accepting->wait();              // Expected<Connection, ConnectingError>
//     }
//
// Every type holds a copy of the endpoint handle. `Connection` copies share the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quic/asio/endpoint.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/socket/remote_map/conn_handle.hpp"
#include "taln/socket/remote_map/remote_map.hpp"
#include "taln/socket/transports.hpp"

namespace taln::endpoint {

// An established connection to a remote endpoint.
class Connection {
public:
    Connection(quic::asio::Connection inner, EndpointId remote_id, std::string alpn,
               std::shared_ptr<socket::remote_map::PathStateReceiver> paths)
        : inner_(std::move(inner)), remote_id_(remote_id), alpn_(std::move(alpn)), paths_(std::move(paths)) {}

    const EndpointId& remote_id() const { return remote_id_; }
    const std::string& alpn() const { return alpn_; }
    // Streams, datagrams, close and statistics.
    quic::asio::Connection& inner() { return inner_; }
    const quic::asio::Connection& inner() const { return inner_; }
    std::uint64_t stable_id() const { return inner_.stable_id(); }
    void close(std::uint64_t code, std::string_view reason) { inner_.close(code, reason); }
    // The connection's network paths as the remote's state knows them now.
    socket::remote_map::PathList paths() const;
    // The connection's path lists as they change: first the current one, then one per change (several
    // changes between two reads give one list); ends once the remote's state closed the watch. Without a
    // watch, one empty closed list and the end.
    socket::remote_map::PathListStream paths_stream() const;
    const std::shared_ptr<socket::remote_map::PathStateReceiver>& path_watch() const { return paths_; }

private:
    quic::asio::Connection inner_;
    EndpointId remote_id_;
    std::string alpn_;
    std::shared_ptr<socket::remote_map::PathStateReceiver> paths_;
};

// A server handshake in progress.
class Accepting {
public:
    Accepting(quic::asio::Connecting pending, Endpoint endpoint)
        : pending_(std::move(pending)), endpoint_(std::move(endpoint)) {}

    // The negotiated ALPN, as soon as the handshake has it: AlpnError otherwise.
    boost::asio::awaitable<support::Expected<std::string, support::Error>> alpn();
    // The established connection, or a ConnectingError.
    boost::asio::awaitable<support::Expected<Connection, support::Error>> wait();

    const Endpoint& endpoint() const { return endpoint_; }

private:
    quic::asio::Connecting pending_;
    Endpoint endpoint_;
};

// A client handshake in progress, to the endpoint id that was dialled.
class Connecting {
public:
    Connecting(quic::asio::Connecting pending, Endpoint endpoint, EndpointId remote)
        : pending_(std::move(pending)), endpoint_(std::move(endpoint)), remote_(remote) {}

    // The established connection, or a ConnectingError.
    boost::asio::awaitable<support::Expected<Connection, support::Error>> wait();
    const EndpointId& remote_id() const { return remote_; }

private:
    quic::asio::Connecting pending_;
    Endpoint endpoint_;
    EndpointId remote_;
};

// A connection attempt the transport received and nobody has answered yet; one that is destroyed
// unanswered is refused.
class Incoming {
public:
    Incoming(quic::asio::Incoming inner, Endpoint endpoint)
        : inner_(std::move(inner)), endpoint_(std::move(endpoint)) {}

    // Where the attempt came from; an address no table knows is logged and given back as an IP address.
    socket::Addr remote_addr() const;
    bool remote_address_validated() const { return inner_.remote_address_validated(); }

    // Starts the server side of the handshake.
    support::Expected<Accepting, support::Error> accept() &&;
    // Answers with CONNECTION_REFUSED.
    void refuse() && { inner_.refuse(); }
    // Answers with a Retry; gives the attempt back when no Retry can be sent.
    support::Expected<void, Incoming> retry() &&;
    // Drops the attempt without an answer.
    void ignore() && { inner_.ignore(); }

private:
    quic::asio::Incoming inner_;
    Endpoint endpoint_;
};

// The transport's connection error as an error value ("closed by peer: 7 (bye)", ...).
using socket::remote_map::connection_error;

}  // namespace taln::endpoint

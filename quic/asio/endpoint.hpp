// The driver's endpoint: a socket, the sans-I/O endpoint and connections, run as tasks of a Runtime.
//
//     auto rt = std::make_shared<AsioRuntime>(ex);
//     auto ep = Endpoint::create({}, server_config, *UdpSocket::bind(ex, opts), rt).value();
//     // client
//     auto connecting = ep.connect(client_config, remote, "example.org").value();
//     auto conn = (co_await connecting.async_wait()).value();
//     // server
//     while (auto in = co_await ep.async_accept()) {
//         auto c = in->accept();                      // Expected<Connecting, ConnectionError>
//         ...
//     }
//     ep.close(0, "");  co_await ep.async_wait_idle();
//
// Tasks: one receive task per endpoint takes up to 32 slots per call, splits coalesced slots into
// datagrams and hands each to its connection; one task per connection waits for its timer or a
// wake-up, then sends what the connection has to send (several datagrams per call where the socket
// can). All of them are started through the Runtime. The receive task ends once the endpoint is closed
// and idle, or once no Endpoint handle and no connection is left, or when the network goes down.
//
// Asynchronous operations follow stream.hpp (completion tokens, void(error_code, R), cancellation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/use_awaitable.hpp>

#include "quic/asio/connection.hpp"
#include "quic/asio/ops.hpp"
#include "quic/asio/runtime.hpp"
#include "quic/asio/socket.hpp"
#include "quic/endpoint/endpoint.hpp"

namespace quic::asio {

using endpoint::ClientConfig;
using endpoint::EndpointConfig;
using endpoint::ServerConfig;

struct ConnectError {
    enum class Kind : std::uint8_t {
        endpoint_closed,
        invalid_remote_address,
        invalid_server_name,
        wrong_side,  // the client configuration is not a client's
        tls,         // the TLS session could not be created
    };
    Kind kind = Kind::endpoint_closed;
    std::string message;
};
const char* to_string(ConnectError::Kind k);

class Connecting;
class Incoming;
class Endpoint;

namespace detail {

struct EndpointShared;
class EndpointUser;

struct AcceptStep {
    using result_type = std::optional<Incoming>;
    std::shared_ptr<EndpointShared> ep;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

struct IdleStep {
    using result_type = bool;  // always true
    std::shared_ptr<EndpointShared> ep;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(false); }
};

struct HandshakeStep {
    using result_type = support::Expected<Connection, ConnectionError>;
    std::shared_ptr<ConnRef> ref;
    bool attempt(std::optional<result_type>& out);
    // Abandons the attempt.
    void cancelled(std::optional<result_type>& out);
};

struct HandshakeDataStep {
    using result_type = support::Expected<HandshakeData, ConnectionError>;
    std::shared_ptr<ConnShared> s;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

std::shared_ptr<Hub> hub_of(const std::shared_ptr<EndpointShared>& ep);
std::shared_ptr<Hub> hub_of(const std::shared_ptr<ConnShared>& s);

}  // namespace detail

// A client Initial that no connection owns yet, waiting for a verdict. Each verdict takes the attempt;
// one that gets none before it is destroyed (or assigned over) is refused.
class Incoming {
public:
    Incoming(std::shared_ptr<detail::EndpointShared> ep, endpoint::Incoming in);
    Incoming(Incoming&&) noexcept;
    Incoming& operator=(Incoming&&) noexcept;
    ~Incoming();

    const wire::SocketAddrV6& remote_address() const;
    std::optional<IpAddr> local_ip() const;
    // Whether the client proved its address with a valid token of ours (from a Retry or NEW_TOKEN).
    bool remote_address_validated() const;

    // Starts the handshake.
    support::Expected<Connecting, ConnectionError> accept();
    // Answers with CONNECTION_REFUSED.
    void refuse();
    // Answers with a Retry, so the client proves its address with the token it carries back. An attempt
    // whose address is already validated, or an endpoint without a token key, gives the attempt back.
    support::Expected<void, Incoming> retry();
    // Drops the attempt without an answer.
    void ignore();

private:
    std::shared_ptr<detail::EndpointShared> ep_;
    std::unique_ptr<endpoint::Incoming> in_;
};

// A handshake in progress. Dropping it, or cancelling async_wait, abandons the attempt.
class Connecting {
public:
    explicit Connecting(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}

    // The established connection (R: Expected<Connection, ConnectionError>).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait(Token&& token = {}) {
        return detail::async_run(hub(), key(), detail::HandshakeStep{ref_}, std::forward<Token>(token));
    }
    // The ALPN, as soon as it is known (a server learns it before the handshake completes).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_handshake_data(Token&& token = {}) {
        return detail::async_run(hub(), key(), detail::HandshakeDataStep{shared()},
                                 std::forward<Token>(token));
    }
    wire::SocketAddrV6 remote_address() const;
    Side side() const;
    std::uint64_t stable_id() const;

private:
    std::shared_ptr<detail::Hub> hub() const;
    std::uint64_t key() const;
    const std::shared_ptr<detail::ConnShared>& shared() const { return ref_->shared(); }

    std::shared_ptr<detail::ConnRef> ref_;
};

class Endpoint {
public:
    // Starts the endpoint's receive task on `runtime`. Fails without a socket or a runtime.
    static support::Expected<Endpoint, support::Error> create(EndpointConfig config,
                                                             std::shared_ptr<const ServerConfig> server,
                                                             std::unique_ptr<DatagramSocket> socket,
                                                             std::shared_ptr<Runtime> runtime);

    support::Expected<Connecting, ConnectError> connect(const ClientConfig& config,
                                                        const wire::SocketAddrV6& remote,
                                                        std::string_view server_name);
    // The next incoming attempt; R is std::optional<Incoming>, nullopt once the endpoint is closed.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_accept(Token&& token = {}) {
        return detail::async_run(hub(), 0, detail::AcceptStep{shared()}, std::forward<Token>(token));
    }
    // Replaces the server configuration for new handshakes; null stops accepting. Connections and
    // handshakes under way keep the configuration they started with.
    void set_server_config(std::shared_ptr<const ServerConfig> server);
    // Closes every connection with the code and reason and stops accepting; never waits.
    void close(std::uint64_t code, std::string_view reason);
    // The network changed: each connection checks its path against the hint (null: no path is
    // expected to survive) and validates again what may not have.
    void network_changed(const conn::NetworkChangeHint* hint);
    // Completes once no connection is left (R is bool, true).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_wait_idle(Token&& token = {}) {
        return detail::async_run(hub(), 1, detail::IdleStep{shared()}, std::forward<Token>(token));
    }

    wire::SocketAddrV6 local_addr() const;
    std::size_t connection_count() const;
    const std::shared_ptr<Runtime>& runtime() const;

private:
    explicit Endpoint(std::shared_ptr<detail::EndpointUser> user) : user_(std::move(user)) {}
    std::shared_ptr<detail::Hub> hub() const;
    const std::shared_ptr<detail::EndpointShared>& shared() const;

    std::shared_ptr<detail::EndpointUser> user_;
};

}  // namespace quic::asio

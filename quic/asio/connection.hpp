// Connection handles of the driver.
//
//     Connection conn = ...;                               // from Connecting::async_wait
//     auto [tx, rx] = (co_await conn.async_open_bi()).value();
//     auto s = co_await conn.async_accept_uni();           // Expected<RecvStream, ConnectionError>
//     conn.send_datagram(bytes);
//     conn.close(0, "bye");
//     ConnectionError why = co_await conn.async_closed();
//
// `Connection` is a strong handle: copies share the connection, and when the last user handle goes
// (connections, their streams and Connecting alike) the connection closes with close(0, ""). A
// `WeakConnection` never keeps it open; upgrade() gives a Connection while it is still held.
//
// Every handle call is one step under the connection's lock, followed by a wake-up of its task, so
// handles may be used from any thread. Asynchronous operations follow stream.hpp: a completion token
// (use_awaitable by default), signature void(boost::system::error_code, R), operation_aborted after
// cancellation; the handler runs on its associated executor, never under the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/use_awaitable.hpp>

#include "quic/asio/ops.hpp"
#include "quic/asio/stream.hpp"
#include "quic/conn/connection.hpp"

namespace quic::asio {

using conn::ConnectionError;

struct HandshakeData {
    std::string alpn;         // empty while not yet negotiated
    std::string server_name;  // client: the name dialled; server: the client's SNI, if any
};

// What closed_with_stats() reports: why, and the last counters of each path.
struct ClosedStats {
    ConnectionError error;
    std::vector<std::pair<wire::PathId, conn::PathStats>> paths;
};

class Connection;

namespace detail {

struct ConnShared;

// A user's reference to a connection; the last one to go closes the connection.
class ConnRef {
public:
    explicit ConnRef(std::shared_ptr<ConnShared> s) : s_(std::move(s)) {}
    ConnRef(const ConnRef&) = delete;
    ConnRef& operator=(const ConnRef&) = delete;
    ~ConnRef();
    const std::shared_ptr<ConnShared>& shared() const { return s_; }

private:
    std::shared_ptr<ConnShared> s_;
};

struct ClosedStep {
    using result_type = ConnectionError;
    std::shared_ptr<ConnShared> s;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(); }
};

struct ClosedStatsStep {
    using result_type = ClosedStats;
    std::shared_ptr<ConnShared> s;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(); }
};

struct OpenBiStep {
    using result_type = support::Expected<std::pair<SendStream, RecvStream>, ConnectionError>;
    std::shared_ptr<ConnRef> ref;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

struct OpenUniStep {
    using result_type = support::Expected<SendStream, ConnectionError>;
    std::shared_ptr<ConnRef> ref;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

struct AcceptBiStep {
    using result_type = support::Expected<std::pair<SendStream, RecvStream>, ConnectionError>;
    std::shared_ptr<ConnRef> ref;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

struct AcceptUniStep {
    using result_type = support::Expected<RecvStream, ConnectionError>;
    std::shared_ptr<ConnRef> ref;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out);
};

struct DatagramStep {
    using result_type = support::Expected<std::vector<std::uint8_t>, stream::DatagramError>;
    std::shared_ptr<ConnShared> s;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(); }
};

// The next report of our address; nullopt once the connection is closed and none is left.
struct ObservedStep {
    using result_type = std::optional<conn::ObservedAddress>;
    std::shared_ptr<ConnShared> s;
    bool attempt(std::optional<result_type>& out);
    void cancelled(std::optional<result_type>& out) { out.emplace(); }
};

std::uint64_t connection_key(int which);

}  // namespace detail

class WeakConnection;

class Connection {
public:
    explicit Connection(std::shared_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}

    HandshakeData handshake_data() const;
    tls::PeerIdentity peer_identity() const;
    Side side() const;
    std::uint64_t stable_id() const;
    wire::SocketAddrV6 remote_address() const;
    std::optional<Duration> rtt() const;
    conn::ConnectionStats stats() const;
    std::optional<conn::PathStats> path_stats(wire::PathId id) const;

    // Closes with an application error code and reason; a second call does nothing. Never waits.
    void close(std::uint64_t code, std::string_view reason);
    std::optional<ConnectionError> close_reason() const;
    // Completes with the reason once the connection is closed (at once if it already is).
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_closed(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(0), detail::ClosedStep{shared()},
                                 std::forward<Token>(token));
    }
    // As async_closed, with the last counters of every path.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_closed_with_stats(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(0), detail::ClosedStatsStep{shared()},
                                 std::forward<Token>(token));
    }
    WeakConnection weak() const;

    // Starts a 1-RTT key update; false while one is not allowed (handshake not confirmed, or the
    // previous update not yet acknowledged).
    bool initiate_key_update();

    // Streams. Opening waits while the peer's stream limit is reached.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_open_bi(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(4), detail::OpenBiStep{ref_},
                                 std::forward<Token>(token));
    }
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_open_uni(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(5), detail::OpenUniStep{ref_},
                                 std::forward<Token>(token));
    }
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_accept_bi(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(2), detail::AcceptBiStep{ref_},
                                 std::forward<Token>(token));
    }
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_accept_uni(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(3), detail::AcceptUniStep{ref_},
                                 std::forward<Token>(token));
    }

    // DATAGRAM frames (RFC 9221). A full send buffer drops its oldest datagram.
    support::Expected<void, stream::DatagramError> send_datagram(std::span<const std::uint8_t> data);
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_read_datagram(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(6), detail::DatagramStep{shared()},
                                 std::forward<Token>(token));
    }
    std::optional<std::size_t> max_datagram_size() const;

    // Address discovery (receive role): the reports of our address, in order and each sequence
    // number once; every report goes to one caller. Completes with nullopt once the connection is
    // closed and every report has been taken: the sequence has ended.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_next_observed_address(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(7), detail::ObservedStep{shared()},
                                 std::forward<Token>(token));
    }

    // Connections are equal when they are handles of the same connection.
    friend bool operator==(const Connection& a, const Connection& b) { return a.ref_ == b.ref_; }

private:
    friend class WeakConnection;
    std::shared_ptr<detail::Hub> hub() const;
    const std::shared_ptr<detail::ConnShared>& shared() const { return ref_->shared(); }

    std::shared_ptr<detail::ConnRef> ref_;
};

class WeakConnection {
public:
    WeakConnection() = default;
    // The connection, while some user handle still holds it.
    std::optional<Connection> upgrade() const;

private:
    friend class Connection;
    explicit WeakConnection(std::weak_ptr<detail::ConnRef> ref) : ref_(std::move(ref)) {}
    std::weak_ptr<detail::ConnRef> ref_;
};

}  // namespace quic::asio

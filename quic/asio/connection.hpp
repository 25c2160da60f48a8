// Connection handles of the driver.
//
//     Connection conn = ...;                               // from Connecting::async_wait
//     auto [tx, rx] = (co_await conn.async_open_bi()).value();
//     auto s = co_await conn.async_accept_uni();           // Expected<RecvStream, ConnectionError>
//     conn.send_datagram(bytes);
//     conn.close(0, "bye");
//     ConnectionError why = co_await conn.async_closed();
//
// NAT traversal rides on multipath: a client learns the server's addresses (nat_events(),
// nat_remote_candidates()), adds its own (add_nat_local) and starts rounds (start_nat_round); each
// round's paths arrive as path events.
//
// Multipath (both sides configured with TransportSettings::max_path_id). Only a client opens paths;
// a path is usable once PathEstablished arrives. Subscribe to path events before acting, so that
// none is missed:
//
//     auto events = conn.path_events();                  // subscribe first
//     auto id = conn.open_path_ensure({remote, local_ip}, conn::PathStatus::backup);
//     if (!id) { /* path_id_limit and no_cid_at_peer are worth a retry later */ }
//     for (;;) {
//         auto e = co_await events.recv();               // PathEvent, Lagged{n}, or closed
//         if (e.is_closed()) break;                      // the connection is closed
//         ...                                            // PathEstablished{*id}, PathAbandoned{*id, reason}...
//     }
//     conn.path(*id).set_status(conn::PathStatus::available);
//     conn.close_path(*id);                              // PATH_ABANDON; PathDiscarded 3 PTO later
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
#include "support/async/broadcast.hpp"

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

// One path of a connection. The handle names the path by id; once the path is closed its calls
// report that (nullopt, `already_closed`, false).
class PathHandle {
public:
    PathHandle(std::weak_ptr<detail::ConnShared> s, wire::PathId id) : s_(std::move(s)), id_(id) {}
    wire::PathId id() const { return id_; }
    std::optional<conn::NetworkPath> network_path() const;
    // nullopt once the path is abandoned.
    std::optional<conn::PathStatus> status() const;
    // Our status for the path, sent to the peer; the previous status, or `already_closed`.
    support::Expected<conn::PathStatus, conn::ClosePathError> set_status(conn::PathStatus status);
    // The per-path idle rule for this path (none: the connection's setting); false once it is gone.
    bool set_idle_timeout(std::optional<Duration> timeout);
    // A PING on this path; false once it is closed.
    bool ping();
    std::optional<conn::PathStats> stats() const;

private:
    std::weak_ptr<detail::ConnShared> s_;
    wire::PathId id_;
};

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
    // Address discovery (provide role), for tests: report `address` to the peer instead of the address
    // its packets come from (nullopt: the real one again); see conn::Connection::script_observed_address.
    void script_observed_address(std::optional<wire::SocketAddrV6> address);

    // Address discovery (receive role): the reports of our address, in order and each sequence
    // number once; every report goes to one caller. Completes with nullopt once the connection is
    // closed and every report has been taken: the sequence has ended.
    template <class Token = boost::asio::use_awaitable_t<>>
    auto async_next_observed_address(Token&& token = {}) {
        return detail::async_run(hub(), detail::connection_key(7), detail::ObservedStep{shared()},
                                 std::forward<Token>(token));
    }

    // ---- Multipath ----
    bool multipath_negotiated() const;
    // The path to `path` (the existing one for an equal network path), validated before use. Never
    // waits. Errors: not_negotiated, server_side, path_id_limit and no_cid_at_peer (both retryable),
    // validation_failed (that network path failed before; refused until the network changes),
    // invalid_remote.
    support::Expected<wire::PathId, conn::OpenPathError> open_path_ensure(conn::NetworkPath path,
                                                                          conn::PathStatus status);
    PathHandle path(wire::PathId id) const;
    // Open and validating paths.
    std::vector<wire::PathId> path_ids() const;
    // Abandons a path (PATH_ABANDON with APPLICATION_ABANDON_PATH): not_negotiated, already_closed,
    // last_open_path.
    support::Expected<void, conn::ClosePathError> close_path(wire::PathId id);
    // Path events from now on (PathEstablished, PathAbandoned, PathDiscarded, PathRemoteStatus,
    // PathObservedAddress) on a bounded broadcast: a receiver more than 64 events behind gets Lagged{n}.
    // The sequence ends (closed) when the connection closes.
    support::async::BroadcastReceiver<conn::PathEvent> path_events() const;

    // ---- NAT traversal (both sides configured with TransportSettings::nat_traversal_limit and
    // multipath). The calls and their errors are those of conn::Connection; none waits. ----
    support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> nat_remote_candidates() const;
    support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> nat_local_candidates() const;
    support::Expected<void, conn::NatTraversalError> add_nat_local(const wire::SocketAddrV6& address);
    support::Expected<void, conn::NatTraversalError> remove_nat_local(const wire::SocketAddrV6& address);
    // Client only: a round; the server addresses that got a path, which PathEstablished follows when
    // the NATs let it through.
    support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> start_nat_round();
    // NAT-traversal events from now on (NatRemoteAdded, NatRemoteRemoved) on a bounded broadcast, as
    // path_events(); the sequence ends when the connection closes.
    support::async::BroadcastReceiver<conn::NatEvent> nat_events() const;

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

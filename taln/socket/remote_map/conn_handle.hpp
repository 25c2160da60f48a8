// What a remote-state actor needs of one QUIC connection: its identity and side, per-path statistics and
// addresses, the multipath operations and the NAT-traversal operations. The actor holds connections only
// through this interface, so that its decisions run against fakes in virtual time; `make_conn_handle`
// wraps a live quic::asio connection without keeping it open.
//
//     auto h = make_conn_handle(conn);          // a weak handle: alive() turns false once conn is gone
//     if (h->alive() && h->is_client()) h->open_path_ensure(path, quic::conn::PathStatus::backup);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/conn/connection.hpp"
#include "quic/conn/nat_traversal.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/net/addr.hpp"

namespace quic::asio {
class Connection;
}

namespace taln::socket::remote_map {

using PathId = quic::wire::PathId;
using QuicDuration = quic::Duration;

using NatTraversalError = quic::conn::NatTraversalError;

// Only these two clear up by themselves; the others stay until the connection changes.
bool nat_retryable(const NatTraversalError& e);

template <class T>
using NatResult = support::Expected<T, NatTraversalError>;

class ConnHandle {
public:
    virtual ~ConnHandle() = default;

    // Stable for the connection's life; the key it is registered under.
    virtual std::uint64_t stable_id() const = 0;
    // False once the connection has gone; every other call then fails or answers nothing.
    virtual bool alive() const = 0;
    virtual bool is_client() const = 0;

    virtual std::optional<quic::conn::PathStats> path_stats(PathId id) const = 0;
    // None for a path the connection does not know (any more).
    virtual std::optional<quic::conn::NetworkPath> network_path(PathId id) const = 0;
    virtual support::Expected<PathId, quic::conn::OpenPathError> open_path_ensure(quic::conn::NetworkPath path,
                                                                                  quic::conn::PathStatus status) = 0;
    virtual support::Expected<quic::conn::PathStatus, quic::conn::ClosePathError> set_path_status(
        PathId id, quic::conn::PathStatus status) = 0;
    virtual bool set_path_idle_timeout(PathId id, std::optional<QuicDuration> timeout) = 0;
    // Queues a PING on the path; why it could not be (`ping_failure`) otherwise.
    virtual support::Expected<void, support::Error> ping_path(PathId id) = 0;
    virtual support::Expected<void, quic::conn::ClosePathError> close_path(PathId id) = 0;

    // NAT traversal: the remote's candidates, our advertised ones, and a round (client side only).
    virtual NatResult<std::vector<support::net::SocketAddr>> remote_nat_candidates() const = 0;
    virtual NatResult<std::vector<support::net::SocketAddr>> local_nat_candidates() const = 0;
    virtual NatResult<void> add_local_nat_candidate(const support::net::SocketAddr& addr) = 0;
    virtual NatResult<void> remove_local_nat_candidate(const support::net::SocketAddr& addr) = 0;
    virtual NatResult<std::vector<support::net::SocketAddr>> initiate_nat_traversal_round() = 0;
};

// A weak handle on a live connection.
std::shared_ptr<ConnHandle> make_conn_handle(const quic::asio::Connection& conn);

// The transport's connection error as an error value ("closed by peer: 7 (bye)", "timed out", ...).
support::Error connection_error(const quic::conn::ConnectionError& error);
// Why a PING could not be queued on a path of a connection that has `close_reason` (none while it is
// open): the connection's own error once it is lost, else "path closed".
support::Error ping_failure(const std::optional<quic::conn::ConnectionError>& close_reason);

}  // namespace taln::socket::remote_map

/*
 * Adapts a live quic::asio connection to the ConnHandle interface and turns transport errors into
 * error values. The handle keeps a weak reference, plus the id and side copied at construction, so
 * those two can still be read after the connection is gone. The remaining methods upgrade the weak
 * reference, hold the connection only until they return, and report a failed upgrade in their own
 * return type. Candidate lists pass from wire form to socket addresses on the way out, and single
 * candidates take the opposite way in.
 */
#include "taln/socket/remote_map/conn_handle.hpp"

#include <fmt/format.h>

#include "quic/asio/connection.hpp"
#include "quic/asio/socket.hpp"

namespace taln::socket::remote_map {

namespace {

// Over quic::asio: every call upgrades the weak handle first, so the actor never keeps a connection
// open.
class AsioConnHandle final : public ConnHandle {
public:
    // Copies the id and side now, because the weak reference could not supply them once the
    // connection has gone.
    explicit AsioConnHandle(const quic::asio::Connection& conn)
        : weak_(conn.weak()), id_(conn.stable_id()), client_(conn.side() == quic::Side::client) {}

    std::uint64_t stable_id() const override { return id_; }
    bool alive() const override {
        auto c = weak_.upgrade();
        // False in two cases: the upgrade fails, or the connection object still exists but already
        // has a close reason. The other methods test only the upgrade, so in the second case they
        // still reach the connection.
        return c && !c->close_reason();
    }
    bool is_client() const override { return client_; }

    std::optional<quic::conn::PathStats> path_stats(PathId id) const override {
        auto c = weak_.upgrade();
        if (!c) return std::nullopt;
        return c->path_stats(id);
    }
    std::optional<quic::conn::NetworkPath> network_path(PathId id) const override {
        auto c = weak_.upgrade();
        if (!c) return std::nullopt;
        return c->path(id).network_path();
    }
    support::Expected<PathId, quic::conn::OpenPathError> open_path_ensure(quic::conn::NetworkPath path,
                                                                          quic::conn::PathStatus status) override {
        auto c = weak_.upgrade();
        // A dropped connection comes back as not_negotiated, so this code alone does not tell the
        // caller that the connection is gone; alive() does.
        if (!c) return support::unexpected(quic::conn::OpenPathError::not_negotiated);
        return c->open_path_ensure(std::move(path), status);
    }
    support::Expected<quic::conn::PathStatus, quic::conn::ClosePathError> set_path_status(
        PathId id, quic::conn::PathStatus status) override {
        auto c = weak_.upgrade();
        // Setting a status on a dropped connection uses the same answer as close_path does,
        // already_closed.
        if (!c) return support::unexpected(quic::conn::ClosePathError::already_closed);
        return c->path(id).set_status(status);
    }
    bool set_path_idle_timeout(PathId id, std::optional<QuicDuration> timeout) override {
        auto c = weak_.upgrade();
        // False covers both a dropped connection and a timeout that was not accepted.
        return c && c->path(id).set_idle_timeout(timeout);
    }
    support::Expected<void, support::Error> ping_path(PathId id) override {
        auto c = weak_.upgrade();
        if (!c) return support::unexpected(support::Error("connection dropped"));
        if (c->path(id).ping()) return {};
        // The close reason is read after the ping has failed: if the connection has closed, its
        // own error is returned, otherwise the failure is put down to the path.
        return support::unexpected(ping_failure(c->close_reason()));
    }
    support::Expected<void, quic::conn::ClosePathError> close_path(PathId id) override {
        auto c = weak_.upgrade();
        if (!c) return support::unexpected(quic::conn::ClosePathError::already_closed);
        return c->close_path(id);
    }

    NatResult<std::vector<support::net::SocketAddr>> remote_nat_candidates() const override {
        auto c = weak_.upgrade();
        if (!c) return closed();
        return addrs(c->nat_remote_candidates());
    }
    NatResult<std::vector<support::net::SocketAddr>> local_nat_candidates() const override {
        auto c = weak_.upgrade();
        if (!c) return closed();
        return addrs(c->nat_local_candidates());
    }
    NatResult<void> add_local_nat_candidate(const support::net::SocketAddr& addr) override {
        auto c = weak_.upgrade();
        // Built in place because closed() returns the list type, which does not fit
        // NatResult<void>.
        if (!c) return support::unexpected(NatTraversalError{NatTraversalError::Kind::closed, std::nullopt});
        return c->add_nat_local(quic::asio::to_wire(addr));
    }
    NatResult<void> remove_local_nat_candidate(const support::net::SocketAddr& addr) override {
        auto c = weak_.upgrade();
        if (!c) return support::unexpected(NatTraversalError{NatTraversalError::Kind::closed, std::nullopt});
        return c->remove_nat_local(quic::asio::to_wire(addr));
    }
    NatResult<std::vector<support::net::SocketAddr>> initiate_nat_traversal_round() override {
        auto c = weak_.upgrade();
        if (!c) return closed();
        return addrs(c->start_nat_round());
    }

private:
    // The shared answer of the three list-returning NAT methods when the upgrade fails.
    static NatResult<std::vector<support::net::SocketAddr>> closed() {
        return support::unexpected(NatTraversalError{NatTraversalError::Kind::closed, std::nullopt});
    }
    // Passes an error through unchanged; otherwise converts the addresses one for one in the same
    // order, so an empty list stays a success.
    static NatResult<std::vector<support::net::SocketAddr>> addrs(
        support::Expected<std::vector<quic::wire::SocketAddrV6>, NatTraversalError> r) {
        if (!r) return support::unexpected(r.error());
        std::vector<support::net::SocketAddr> out;
        out.reserve(r->size());
        for (const auto& a : *r) out.push_back(quic::asio::to_udp(a));
        return out;
    }

    quic::asio::WeakConnection weak_;
    std::uint64_t id_;
    bool client_;
};

}  // namespace

std::shared_ptr<ConnHandle> make_conn_handle(const quic::asio::Connection& conn) {
    return std::make_shared<AsioConnHandle>(conn);
}

// Application codes are printed in decimal and transport codes in hex: code 10 without a reason
// gives "aborted by peer: error 0xa", and with reason "x" it gives "aborted by peer: error 0xa:
// x". The application form keeps its parentheses even when the reason is empty.
support::Error connection_error(const quic::conn::ConnectionError& e) {
    using K = quic::conn::ConnectionError::Kind;
    switch (e.kind) {
    case K::application_closed:
        return support::Error(fmt::format("closed by peer: {} ({})", e.code, e.reason));
    case K::connection_closed:
        return support::Error(fmt::format("aborted by peer: error {:#x}{}", e.code, e.reason.empty() ? "" : ": " + e.reason));
    case K::transport_error:
        return support::Error(fmt::format("the handshake or transport failed: error {:#x}{}", e.code,
                                          e.reason.empty() ? "" : ": " + e.reason));
    case K::locally_closed: return support::Error("closed");
    case K::timed_out: return support::Error("timed out");
    case K::reset: return support::Error("reset by peer");
    case K::version_mismatch: return support::Error("the peer doesn't implement any supported version");
    case K::cids_exhausted: return support::Error("connection IDs exhausted");
    }
    // Reached only by a kind that has no case above; a new kind falls back to its generic name
    // here.
    return support::Error(quic::conn::to_string(e.kind));
}

support::Error ping_failure(const std::optional<quic::conn::ConnectionError>& close_reason) {
    if (close_reason) return connection_error(*close_reason);
    return support::Error("path closed");
}

}  // namespace taln::socket::remote_map

/*
 * Implements the connection handles as thin calls into the protocol object held by ConnShared. The
 * handles read protocol state through inspect() and change it through locked_step(); the event
 * subscriptions take the mutex themselves. Ownership has two levels: copies of a Connection share
 * one ConnRef, whose destructor closes the connection, while a PathHandle refers weakly to the
 * ConnShared and reports failure once that is gone.
 */
#include "quic/asio/connection.hpp"

#include "quic/asio/driver.hpp"

namespace quic::asio {

namespace detail {

ConnRef::~ConnRef() {
    // The last user handle: close as the application would with code 0. A second close does nothing.
    s_->locked_step([this](conn::Connection& c) { c.close(s_->now(), 0, ""); });
}

// The result shares ownership with the connection's ConnShared, not with the ConnRef, so holding a
// hub does not put off the close that the last user handle triggers.
std::shared_ptr<Hub> hub_of(const ConnRef& ref) { return ref.shared(); }

std::uint64_t connection_key(int which) { return static_cast<std::uint64_t>(which); }

// False means not closed yet and leaves `out` empty. The step holds the ConnShared rather than a
// ConnRef, so waiting for the close does not by itself keep the connection open.
bool ClosedStep::attempt(std::optional<result_type>& out) {
    if (!s->conn->close_reason()) return false;
    out.emplace(*s->conn->close_reason());
    return true;
}

// The counters are read only after a close reason exists, so the result pairs the reason with the
// final figures of the paths and not with a snapshot of a live connection.
bool ClosedStatsStep::attempt(std::optional<result_type>& out) {
    if (!s->conn->close_reason()) return false;
    ClosedStats r;
    r.error = *s->conn->close_reason();
    r.paths = s->conn->final_path_stats();
    out.emplace(std::move(r));
    return true;
}

}  // namespace detail

std::shared_ptr<detail::Hub> Connection::hub() const { return ref_->shared(); }

HandshakeData Connection::handshake_data() const {
    return shared()->inspect([](const conn::Connection& c) {
        // Both names are copied into strings within the step, so the result stays valid whatever
        // happens to the connection afterwards.
        HandshakeData d;
        d.alpn.assign(c.alpn().begin(), c.alpn().end());
        d.server_name = std::string(c.server_name());
        return d;
    });
}

tls::PeerIdentity Connection::peer_identity() const {
    return shared()->inspect([](const conn::Connection& c) { return c.peer_identity(); });
}

// Read straight from the shared block, as is stable_id(), without a step on the protocol object.
Side Connection::side() const { return shared()->side; }

std::uint64_t Connection::stable_id() const { return shared()->stable_id; }

wire::SocketAddrV6 Connection::remote_address() const {
    return shared()->inspect([](const conn::Connection& c) { return c.remote_address(); });
}

std::optional<Duration> Connection::rtt() const {
    return shared()->inspect([](const conn::Connection& c) { return c.rtt(); });
}

conn::ConnectionStats Connection::stats() const {
    return shared()->inspect([](const conn::Connection& c) { return c.stats(); });
}

std::optional<conn::PathStats> Connection::path_stats(wire::PathId id) const {
    return shared()->inspect([id](const conn::Connection& c) { return c.path_stats(id); });
}

// The clock is read inside the step, so time spent waiting for the lock is already counted in the
// moment passed to the protocol. The other calls that take a time do the same.
void Connection::close(std::uint64_t code, std::string_view reason) {
    auto& s = shared();
    s->locked_step([&](conn::Connection& c) { c.close(s->now(), code, reason); });
}

std::optional<ConnectionError> Connection::close_reason() const {
    // Every step that closes the connection settles before it unlocks, so a clear flag means open.
    if (!shared()->closed_seen.load(std::memory_order_acquire)) return std::nullopt;
    // The flag only tells that a reason exists; the reason itself is copied out under the lock.
    return shared()->inspect([](const conn::Connection& c) { return c.close_reason(); });
}

void Connection::script_observed_address(std::optional<wire::SocketAddrV6> address) {
    auto& s = shared();
    s->locked_step([&](conn::Connection& c) { c.script_observed_address(s->now(), address); });
}

// Made from the ConnRef, not the ConnShared: an upgrade must fail once the last user handle is
// gone, even if something else still holds the shared block.
WeakConnection Connection::weak() const { return WeakConnection(ref_); }

bool Connection::initiate_key_update() {
    auto& s = shared();
    return s->locked_step([&](conn::Connection& c) { return c.initiate_key_update(s->now()); });
}

bool Connection::multipath_negotiated() const {
    return shared()->inspect([](const conn::Connection& c) { return c.multipath_negotiated(); });
}

support::Expected<wire::PathId, conn::OpenPathError> Connection::open_path_ensure(conn::NetworkPath path,
                                                                                  conn::PathStatus status) {
    auto& s = shared();
    return s->locked_step([&](conn::Connection& c) { return c.open_path_ensure(s->now(), path, status); });
}

// The id is not checked here. An unknown or closed path shows up only in what the handle's own
// calls return.
PathHandle Connection::path(wire::PathId id) const { return PathHandle(shared(), id); }

std::vector<wire::PathId> Connection::path_ids() const {
    return shared()->inspect([](const conn::Connection& c) { return c.path_ids(); });
}

support::Expected<void, conn::ClosePathError> Connection::close_path(wire::PathId id) {
    auto& s = shared();
    return s->locked_step([&](conn::Connection& c) { return c.close_path(s->now(), id); });
}

support::async::BroadcastReceiver<conn::PathEvent> Connection::path_events() const {
    auto& s = shared();
    // Held over both the test and the subscription, so the broadcast cannot be taken away between
    // the two by a close under the same lock.
    std::lock_guard lock(s->m);
    if (s->path_events) return s->path_events->subscribe();
    // Closed already: a sequence that has ended.
    return support::async::broadcast<conn::PathEvent>(1).second;
}

support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> Connection::nat_remote_candidates()
    const {
    return shared()->inspect([](const conn::Connection& c) { return c.nat_remote_candidates(); });
}

support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> Connection::nat_local_candidates()
    const {
    return shared()->inspect([](const conn::Connection& c) { return c.nat_local_candidates(); });
}

support::Expected<void, conn::NatTraversalError> Connection::add_nat_local(const wire::SocketAddrV6& address) {
    return shared()->locked_step([&](conn::Connection& c) { return c.add_nat_local(address); });
}

support::Expected<void, conn::NatTraversalError> Connection::remove_nat_local(const wire::SocketAddrV6& address) {
    return shared()->locked_step([&](conn::Connection& c) { return c.remove_nat_local(address); });
}

support::Expected<std::vector<wire::SocketAddrV6>, conn::NatTraversalError> Connection::start_nat_round() {
    // Returns a list like the candidate getters, yet goes through locked_step() because it starts
    // a round and so changes the connection.
    auto& s = shared();
    return s->locked_step([&](conn::Connection& c) { return c.start_nat_round(s->now()); });
}

support::async::BroadcastReceiver<conn::NatEvent> Connection::nat_events() const {
    auto& s = shared();
    std::lock_guard lock(s->m);
    if (s->nat_events) return s->nat_events->subscribe();
    // The other half of the pair dies with this statement, which leaves the caller a receiver
    // whose sequence has ended, so a receive loop finishes instead of waiting.
    return support::async::broadcast<conn::NatEvent>(1).second;
}

// The lock() holds the shared block for the length of the call only. An empty result can mean that
// the block is gone or that the protocol has no such path; the caller cannot tell which.
std::optional<conn::NetworkPath> PathHandle::network_path() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->inspect([&](const conn::Connection& c) { return c.network_path(id_); });
}

std::optional<conn::PathStatus> PathHandle::status() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->inspect([&](const conn::Connection& c) { return c.path_status(id_); });
}

// A connection that no longer exists is reported as already_closed, so callers handle it in the
// same branch as a closed path.
support::Expected<conn::PathStatus, conn::ClosePathError> PathHandle::set_status(conn::PathStatus status) {
    auto s = s_.lock();
    if (!s) return support::unexpected(conn::ClosePathError::already_closed);
    return s->locked_step([&](conn::Connection& c) { return c.set_path_status(id_, status); });
}

bool PathHandle::set_idle_timeout(std::optional<Duration> timeout) {
    auto s = s_.lock();
    if (!s) return false;
    return s->locked_step([&](conn::Connection& c) { return c.set_path_idle_timeout(id_, timeout); });
}

bool PathHandle::ping() {
    auto s = s_.lock();
    if (!s) return false;
    return s->locked_step([&](conn::Connection& c) { return c.ping_path(id_); });
}

// The same lookup as Connection::path_stats(), except that a vanished connection also gives
// nullopt.
std::optional<conn::PathStats> PathHandle::stats() const {
    auto s = s_.lock();
    if (!s) return std::nullopt;
    return s->inspect([&](const conn::Connection& c) { return c.path_stats(id_); });
}

// lock() either gains a share of the existing ConnRef or fails, in one atomic step. The new
// Connection therefore compares equal to the other handles and, like them, holds off the close
// until it is destroyed.
std::optional<Connection> WeakConnection::upgrade() const {
    if (auto r = ref_.lock()) return Connection(std::move(r));
    return std::nullopt;
}

}  // namespace quic::asio

/*
 * Carries out what an application asks of a QUIC endpoint: starting its receive task, opening
 * client connections and deciding on clients that knock. Handles share one EndpointShared, whose
 * mutex is held here around the incoming queue, the connection map, the closed flag and calls into
 * the core. The step structs are the retryable bodies of asynchronous operations: the hub calls
 * attempt() under its lock at the start and again on a wake-up until it fills `out`, or calls
 * cancelled() instead. A server-side attempt passes from the queue through AcceptStep to Incoming,
 * then accept() turns it into a Connecting, whose wait yields the Connection; connect() joins that
 * path at Connecting.
 */
#include "quic/asio/endpoint.hpp"

#include "quic/asio/driver.hpp"
#include "quic/wire/codepoints.hpp"
#include "support/log/log.hpp"

namespace quic::asio {

const char* to_string(ConnectError::Kind k) {
    switch (k) {
        case ConnectError::Kind::endpoint_closed: return "endpoint closed";
        case ConnectError::Kind::invalid_remote_address: return "invalid remote address";
        case ConnectError::Kind::invalid_server_name: return "invalid server name";
        case ConnectError::Kind::wrong_side: return "not a client configuration";
        case ConnectError::Kind::tls: return "TLS session";
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return "unknown";
}

namespace detail {

// An application's Endpoint handle; when the last one goes, the endpoint runs on only while it has
// connections.
class EndpointUser {
public:
    explicit EndpointUser(std::shared_ptr<EndpointShared> ep) : ep_(std::move(ep)) {
        std::lock_guard lock(ep_->m);
        ++ep_->users;
    }
    EndpointUser(const EndpointUser&) = delete;
    EndpointUser& operator=(const EndpointUser&) = delete;
    ~EndpointUser() {
        // Declared before the lock, so it is destroyed after the mutex is released: operations
        // finished by check_idle() must not be delivered while it is held.
        Completions done;
        std::lock_guard lock(ep_->m);
        --ep_->users;
        ep_->check_idle(done);
    }
    const std::shared_ptr<EndpointShared>& shared() const { return ep_; }

private:
    std::shared_ptr<EndpointShared> ep_;
};

std::shared_ptr<Hub> hub_of(const std::shared_ptr<EndpointShared>& ep) { return ep; }
std::shared_ptr<Hub> hub_of(const std::shared_ptr<ConnShared>& s) { return s; }

// The queue is looked at before the closed flag, so attempts still queued on a closed endpoint are
// handed out before the end is reported.
bool AcceptStep::attempt(std::optional<result_type>& out) {
    if (!ep->incoming.empty()) {
        out.emplace(Incoming(ep, std::move(ep->incoming.front())));
        ep->incoming.pop_front();
        return true;
    }
    if (!ep->closed) return false;
    // Two optionals are nested here: this fills the outer one, so the operation completes, with an
    // empty inner one, which ends the caller's accept loop. Leaving `out` itself empty would mean
    // no result yet.
    out.emplace(std::nullopt);
    return true;
}

void AcceptStep::cancelled(std::optional<result_type>& out) { out.emplace(std::nullopt); }

// Looks only at the connection map, so an open endpoint that has no connections completes the wait
// at once.
bool IdleStep::attempt(std::optional<result_type>& out) {
    if (!ep->conns.empty()) return false;
    out.emplace(true);
    return true;
}

bool HandshakeStep::attempt(std::optional<result_type>& out) {
    const conn::Connection& c = *ref->shared()->conn;
    // Tested before completion, so a connection that finished its handshake and has since closed
    // yields its close reason, not a Connection.
    if (c.close_reason()) {
        out.emplace(support::unexpected(*c.close_reason()));
        return true;
    }
    if (!c.is_handshake_complete()) return false;
    out.emplace(Connection(ref));
    return true;
}

void HandshakeStep::cancelled(std::optional<result_type>& out) {
    // Abandoning the attempt: the peer learns it from an application close with code 0.
    auto& s = ref->shared();
    s->conn->close(s->now(), 0, "");
    // Reads the reason that the close() above has just recorded, so the two lines cannot be
    // swapped.
    out.emplace(support::unexpected(*s->conn->close_reason()));
}

bool HandshakeDataStep::attempt(std::optional<result_type>& out) {
    const conn::Connection& c = *s->conn;
    // An empty ALPN is ambiguous until the handshake completes: not known yet, or none agreed.
    // With "h3" known mid-handshake the block is skipped and the data returned, even if the
    // connection has closed since; with an empty ALPN after completion, the data carries an empty
    // string.
    if (c.alpn().empty() && !c.is_handshake_complete()) {
        if (!c.close_reason()) return false;
        out.emplace(support::unexpected(*c.close_reason()));
        return true;
    }
    HandshakeData d;
    d.alpn.assign(c.alpn().begin(), c.alpn().end());
    d.server_name = std::string(c.server_name());
    out.emplace(std::move(d));
    return true;
}

// Gives up only this query: unlike HandshakeStep, it leaves the connection running.
void HandshakeDataStep::cancelled(std::optional<result_type>& out) {
    out.emplace(support::unexpected(ConnectionError{}));
}

}  // namespace detail

// ---- Incoming ----

Incoming::Incoming(std::shared_ptr<detail::EndpointShared> ep, endpoint::Incoming in)
    : ep_(std::move(ep)), in_(std::make_unique<endpoint::Incoming>(std::move(in))) {}
// Moving nulls the source's in_, so destroying the source refuses nothing.
Incoming::Incoming(Incoming&&) noexcept = default;

Incoming& Incoming::operator=(Incoming&& other) noexcept {
    if (this != &other) {
        // The attempt held so far still needs its answer before it is overwritten. Without the
        // self-assignment test, this would refuse the very attempt being kept.
        refuse();
        ep_ = std::move(other.ep_);
        in_ = std::move(other.in_);
    }
    return *this;
}

Incoming::~Incoming() { refuse(); }

// Call only while the attempt is held: a verdict or a move leaves in_ null. The reference points
// into the attempt and ends with it.
const wire::SocketAddrV6& Incoming::remote_address() const { return in_->meta.remote; }

bool Incoming::remote_address_validated() const { return in_ && in_->validated; }

void Incoming::refuse() {
    if (!in_ || !ep_) return;
    // Emptying in_ marks the verdict as given, so a later call, including the destructor's,
    // returns at the top.
    auto in = std::move(in_);
    try {
        std::lock_guard lock(ep_->m);
        if (ep_->closed) {
            ep_->core.ignore(std::move(*in));  // a closed endpoint answers nothing
            return;
        }
        if (auto t = ep_->core.refuse(ep_->runtime->now(), std::move(*in), ep_->verdict_tx)) ep_->send_answer(*t);
    } catch (const std::exception& e) {
        // Also runs from the destructor: nothing may escape.
        TLOG_DEBUG("quic::asio", "refusing an attempt failed: {}", e.what());
    }
}

support::Expected<void, Incoming> Incoming::retry() {
    if (!in_) return {};
    auto in = std::move(in_);
    std::lock_guard lock(ep_->m);
    if (ep_->closed) {
        ep_->core.ignore(std::move(*in));
        return {};
    }
    auto r = ep_->core.retry(ep_->runtime->now(), std::move(*in), ep_->verdict_tx);
    // The attempt goes back in a fresh Incoming that still needs a verdict. The moved-from
    // temporary dies with the mutex held, which works because its refuse() sees a null in_ and
    // returns before locking.
    if (!r) return support::unexpected(Incoming(ep_, std::move(r.error().incoming)));
    ep_->send_answer(*r);
    return {};
}

std::optional<IpAddr> Incoming::local_ip() const { return in_->meta.local_ip; }

support::Expected<Connecting, ConnectionError> Incoming::accept() {
    if (!in_)
        return support::unexpected(ConnectionError{ConnectionError::Kind::locally_closed, 0, 0, "no attempt"});
    auto in = std::move(in_);
    // Holds a placeholder error so that the result can outlive the locked block; the core's answer
    // replaces it.
    support::Expected<endpoint::NewConnection, endpoint::AcceptError> nc =
        support::unexpected(endpoint::AcceptError{endpoint::AcceptError::Kind::no_server_config, ""});
    {
        std::lock_guard lock(ep_->m);
        if (ep_->closed) {
            ep_->core.ignore(std::move(*in));
            return support::unexpected(
                ConnectionError{ConnectionError::Kind::locally_closed, 0, 0, "endpoint closed"});
        }
        nc = ep_->core.accept(ep_->runtime->now(), std::move(*in));
    }
    if (!nc)
        return support::unexpected(ConnectionError{ConnectionError::Kind::transport_error,
                                                   wire::error::internal_error, 0, nc.error().message});
    // Runs after the endpoint mutex has been released, as in connect().
    auto s = ep_->adopt(std::move(*nc));
    // The Initial was processed inside accept: deliver its events and let the task answer.
    s->locked_step([](conn::Connection&) {});
    return Connecting(std::make_shared<detail::ConnRef>(std::move(s)));
}

void Incoming::ignore() {
    if (!in_ || !ep_) return;
    auto in = std::move(in_);
    std::lock_guard lock(ep_->m);
    // No closed test is needed, as a closed endpoint drops attempts in the same way.
    ep_->core.ignore(std::move(*in));
}

// ---- Connecting ----

std::shared_ptr<detail::Hub> Connecting::hub() const { return ref_->shared(); }
// Both waits on a Connecting queue under this one key, so a single wake-up retries both.
std::uint64_t Connecting::key() const { return detail::key_handshake; }

wire::SocketAddrV6 Connecting::remote_address() const {
    return shared()->inspect([](const conn::Connection& c) { return c.remote_address(); });
}
Side Connecting::side() const { return shared()->side; }
std::uint64_t Connecting::stable_id() const { return shared()->stable_id; }

// ---- Endpoint ----

support::Expected<Endpoint, support::Error> Endpoint::create(EndpointConfig config,
                                                             std::shared_ptr<const ServerConfig> server,
                                                             std::unique_ptr<DatagramSocket> socket,
                                                             std::shared_ptr<Runtime> runtime) {
    if (!socket || !runtime) return support::unexpected(support::Error("a socket and a runtime are required"));
    auto ep = std::make_shared<detail::EndpointShared>(std::move(config), std::move(server), std::move(socket),
                                                       std::move(runtime));
    // The handle is counted before the task starts; otherwise the task could find no handle and no
    // connection, which is its condition for ending. Copies of the Endpoint share this one user,
    // so the count drops when the last copy goes.
    auto user = std::make_shared<detail::EndpointUser>(ep);
    ep->runtime->spawn(detail::run_endpoint(ep));
    return Endpoint(std::move(user));
}

const std::shared_ptr<detail::EndpointShared>& Endpoint::shared() const { return user_->shared(); }
std::shared_ptr<detail::Hub> Endpoint::hub() const { return user_->shared(); }

support::Expected<Connecting, ConnectError> Endpoint::connect(const ClientConfig& config,
                                                              const wire::SocketAddrV6& remote,
                                                              std::string_view server_name) {
    auto& ep = shared();
    support::Expected<endpoint::NewConnection, endpoint::ConnectError> nc =
        support::unexpected(endpoint::ConnectError{endpoint::ConnectError::Kind::tls, ""});
    {
        std::lock_guard lock(ep->m);
        if (ep->closed)
            return support::unexpected(ConnectError{ConnectError::Kind::endpoint_closed, "endpoint closed"});
        nc = ep->core.connect(ep->runtime->now(), config, remote, server_name);
    }
    if (!nc) {
        ConnectError e;
        e.message = nc.error().message;
        // Translates the core's kinds to the public ones. A kind added to the core but not here
        // would keep the member's default and be reported as endpoint_closed.
        switch (nc.error().kind) {
            case endpoint::ConnectError::Kind::invalid_remote_address:
                e.kind = ConnectError::Kind::invalid_remote_address;
                break;
            case endpoint::ConnectError::Kind::invalid_server_name:
                e.kind = ConnectError::Kind::invalid_server_name;
                break;
            case endpoint::ConnectError::Kind::wrong_side: e.kind = ConnectError::Kind::wrong_side; break;
            case endpoint::ConnectError::Kind::tls: e.kind = ConnectError::Kind::tls; break;
        }
        return support::unexpected(std::move(e));
    }
    auto s = ep->adopt(std::move(*nc));
    return Connecting(std::make_shared<detail::ConnRef>(std::move(s)));
}

void Endpoint::set_server_config(std::shared_ptr<const ServerConfig> server) {
    auto& ep = shared();
    std::lock_guard lock(ep->m);
    // Must come before the move below, which leaves `server` null. A closed endpoint stays
    // non-accepting whatever configuration it is given.
    ep->accepting = server != nullptr && !ep->closed;
    ep->core.set_server_config(std::move(server));
}

void Endpoint::close(std::uint64_t code, std::string_view reason) { shared()->close_all(code, reason); }

void Endpoint::network_changed(const conn::NetworkChangeHint* hint) {
    auto& ep = shared();
    std::vector<std::shared_ptr<detail::ConnShared>> list;
    {
        std::lock_guard lock(ep->m);
        // Copies the pointers so that the connections are stepped without the endpoint mutex; the
        // copies keep them alive even if the map drops them meanwhile. A connection added after
        // this copy is not told by this call.
        for (auto& [h, s] : ep->conns) list.push_back(s);
    }
    for (auto& s : list) s->locked_step([&](conn::Connection& c) { c.on_network_change(s->now(), hint); });
}

wire::SocketAddrV6 Endpoint::local_addr() const { return shared()->socket->local_addr(); }

std::size_t Endpoint::connection_count() const {
    auto& ep = shared();
    std::lock_guard lock(ep->m);
    return ep->conns.size();
}

const std::shared_ptr<Runtime>& Endpoint::runtime() const { return shared()->runtime; }

}  // namespace quic::asio

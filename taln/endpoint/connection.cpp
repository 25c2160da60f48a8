/*
 * Turns QUIC attempts and handshakes into `Connection` values tied to a remote endpoint id. The
 * waits of `Accepting` and `Connecting` both end in complete(), whose order is fixed: handshake
 * result, identity and ALPN check, registration with the remote's state, then the after-handshake
 * hook. A failure at one of these steps gives an error and no `Connection`. `Incoming` passes its
 * attempt and endpoint handle on to `Accepting`, or wraps them again when a Retry fails.
 */
#include "taln/endpoint/connection.hpp"

#include <fmt/format.h>

#include "support/log/log.hpp"
#include "support/text/text.hpp"
#include "taln/endpoint/state.hpp"
#include "taln/tls/verifier.hpp"

namespace taln::endpoint {

namespace log = support::log;
using support::unexpected;

socket::remote_map::PathList Connection::paths() const {
    if (!paths_) return {};
    return paths_->get();
}

socket::remote_map::PathListStream Connection::paths_stream() const {
    if (paths_) return paths_->stream();
    // A connection without a watch gets a private state that is marked closed before the stream is
    // made, so a reader is not left waiting for changes that nobody would send.
    auto none = std::make_shared<socket::remote_map::detail::PathWatchShared>();
    none->closed = true;
    return socket::remote_map::PathListStream(std::move(none));
}

namespace {

enum class Failure { RemoteId, Alpn };

// What a completed handshake established: the remote's endpoint id and the ALPN.
struct Established {
    EndpointId remote_id;
    std::string alpn;
};

// The identity is checked before the ALPN, so a connection that lacks both is reported as
// RemoteId.
support::Expected<Established, Failure> check_handshake(const quic::asio::Connection& conn) {
    const auto identity = conn.peer_identity();
    using Kind = quic::tls::PeerIdentity::Kind;
    if (identity.kind == Kind::none || identity.certificates.empty()) {
        TLOG_WARN("taln::endpoint::connection", "no peer certificate found");
        return unexpected(Failure::RemoteId);
    }
    if (identity.kind != Kind::raw_public_key) {
        TLOG_WARN("taln::endpoint::connection", "invalid peer certificate: {}", "X509");
        return unexpected(Failure::RemoteId);
    }
    // The remote's id is the key in this one entry; with two entries there would be no single id
    // to hand out.
    if (identity.certificates.size() != 1) {
        TLOG_WARN("taln::endpoint::connection", "expected a single peer certificate, but {} found",
                  identity.certificates.size());
        return unexpected(Failure::RemoteId);
    }
    // Two conversions can fail here without a log line: the entry must hold an ed25519 key, and
    // its bytes must then form a valid `PublicKey`.
    const auto key_bytes = tls::ed25519_key_of(identity.certificates.front());
    if (!key_bytes) return unexpected(Failure::RemoteId);
    auto key = taln_base::PublicKey::from_bytes(*key_bytes);
    if (!key) return unexpected(Failure::RemoteId);
    auto data = conn.handshake_data();
    if (data.alpn.empty()) return unexpected(Failure::Alpn);
    return Established{*key, std::move(data.alpn)};
}

// The handshake completion and the finishing step: Connection, or a ConnectingError.
boost::asio::awaitable<support::Expected<Connection, support::Error>> complete(
    support::Expected<quic::asio::Connection, quic::conn::ConnectionError> handshake, const Endpoint& endpoint) {
    if (!handshake) {
        co_return unexpected(support::Error(ConnectingError::ConnectionError, connection_error(handshake.error())));
    }
    quic::asio::Connection conn = std::move(*handshake);
    auto established = check_handshake(conn);
    if (!established) {
        // If the connection has closed in the meantime, its close reason explains the missing
        // identity or ALPN better, so it is reported instead of an authentication error.
        if (auto reason = conn.close_reason()) {
            co_return unexpected(support::Error(ConnectingError::ConnectionError, connection_error(*reason)));
        }
        support::Error auth = established.error() == Failure::RemoteId
                                  ? support::Error(AuthenticationError::RemoteId,
                                                   support::Error(RemoteEndpointIdError::NoRemoteId))
                                  : support::Error(AuthenticationError::NoAlpn);
        co_return unexpected(support::Error(ConnectingError::HandshakeFailure, std::move(auth)));
    }
    TLOG_DEBUG("taln::_events::conn::connected",
               {{"conn_id", conn.stable_id()},
                {"side", conn.side() == quic::Side::client ? "Client" : "Server"},
                {"remote_id", established->remote_id.short_form().to_string()},
                {"alpn", support::text::decode_utf8_lossy(established->alpn)}},
               "connected");

    // `endpoint` refers to a member of the caller's `Accepting` or `Connecting`, so that object
    // must stay alive until this coroutine has finished.
    auto& state = *endpoint.state();
    // Registration comes before the hook, so that the hook gets a connection that already has its
    // path watch.
    auto paths = co_await state.register_connection(established->remote_id, conn);
    if (!paths) co_return unexpected(paths.error());
    Connection connection(conn, established->remote_id, std::move(established->alpn), std::move(*paths));
    auto outcome = co_await state.hooks().after_handshake(connection);
    // By now the QUIC handshake is complete and the connection is registered, so a rejection has
    // to close it with the hook's code and reason; the local caller sees just LocallyRejected.
    if (outcome.kind == AfterHandshakeOutcome::Kind::Reject) {
        connection.close(outcome.error_code, outcome.reason);
        co_return unexpected(support::Error(ConnectingError::LocallyRejected));
    }
    co_return connection;
}

}  // namespace

boost::asio::awaitable<support::Expected<std::string, support::Error>> Accepting::alpn() {
    // Reads from the pending handshake without consuming it, so wait() can still be called
    // afterwards.
    auto data = co_await pending_.async_handshake_data();
    if (!data) co_return unexpected(support::Error(AlpnError::ConnectionError, connection_error(data.error())));
    if (data->alpn.empty()) co_return unexpected(support::Error(AlpnError::Unavailable));
    co_return std::move(data->alpn);
}

boost::asio::awaitable<support::Expected<Connection, support::Error>> Accepting::wait() {
    auto handshake = co_await pending_.async_wait();
    co_return co_await complete(std::move(handshake), endpoint_);
}

boost::asio::awaitable<support::Expected<Connection, support::Error>> Connecting::wait() {
    auto handshake = co_await pending_.async_wait();
    co_return co_await complete(std::move(handshake), endpoint_);
}

socket::Addr Incoming::remote_addr() const {
    const auto& remote = inner_.remote_address();
    const auto addr = SocketAddr::v6(remote.ip, remote.port);
    // QUIC knows a remote by a mapped IPv6 address; the endpoint's tables turn it back into the
    // transport address it stands for.
    if (auto a = socket::remote_map::transport_addr_from_mapped(addr, endpoint_.state()->mapped_addrs)) return *a;
    TLOG_ERROR("taln::endpoint::connection", {{"mapped_addr", addr.to_string()}},
               "Incoming::remote_addr: invalid mapped address");
    return socket::Addr::ip(addr);
}

support::Expected<Accepting, support::Error> Incoming::accept() && {
    auto pending = inner_.accept();
    // Unlike retry(), a failure here does not give the attempt back to the caller.
    if (!pending) return unexpected(connection_error(pending.error()));
    return Accepting(std::move(*pending), std::move(endpoint_));
}

support::Expected<void, Incoming> Incoming::retry() && {
    auto r = inner_.retry();
    if (r) return {};
    // The error value is the unanswered attempt itself; it is joined with the endpoint handle
    // again, so the caller can still accept or refuse it.
    return unexpected(Incoming(std::move(r.error()), std::move(endpoint_)));
}

}  // namespace taln::endpoint

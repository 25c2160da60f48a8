// What the relay transport, the relay actor and the per-relay connection actors pass between them: the
// datagram batches, the messages of their channels, the published status of the home relay, the record
// of a failed connection, the relay connection errors and the counters they add to.
//
//     HomeRelayWatch home;                                   // one per socket, shared by every copy
//     home.set(RelayStatus{url, RelayState::connecting()});  // the relay actor, when the home relay changes
//     home.set_status(url, RelayState::connected());          // a relay's actor: only its own URL counts
//     auto rx = home.subscribe();                             // the socket: co_await rx.changed()
//
// Errors are `support::Error` values of the catalogues below. Sources: RelayConnectionError::Dial a
// DialError; Handshake and Established a RunError; DialError::Connect the relay client's ConnectError;
// RunError::ClientStreamRead / ClientStreamWrite the relay client's RecvError / SendError.
#pragma once

#include "support/async/clock.hpp"
#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/udp/udp.hpp"
#include "taln/net_report/report.hpp"
#include "taln/socket/metrics.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"
#include "taln_relay/frame.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace taln::relay_transport {

using support::async::Duration;

// A relay connection actor that is not the home relay ends once this long passed without outgoing
// datagrams.
inline constexpr Duration RELAY_INACTIVE_CLEANUP_TIME = std::chrono::seconds(60);

// One outgoing datagram batch for one destination.
struct RelaySendItem {
    taln_base::PublicKey dest_endpoint;
    taln_base::RelayUrl url;
    taln_relay::Datagrams datagrams;
};

// One received datagram batch.
struct RelayRecvDatagram {
    taln_base::RelayUrl url;
    taln_base::PublicKey src;
    taln_relay::Datagrams datagrams;
};

// Messages of the socket to a relay actor.
struct SocketsRebound {};
struct NetworkReport {
    // Only `preferred_relay` is read.
    net_report::Report report;
};
struct LinkChanged {};
using RelayActorMessage = std::variant<SocketsRebound, NetworkReport, LinkChanged>;

// Why a relay connection failed, as far as a user can act on it.
struct RelayFailureKind {
    enum class Kind { AuthDenied, NoCommonProtocolVersion, Other };
    Kind kind = Kind::Other;
    // The server's reason (AuthDenied only).
    std::string reason;

    friend bool operator==(const RelayFailureKind&, const RelayFailureKind&) = default;
    // "AuthDenied { reason: \"...\" }", "NoCommonProtocolVersion", "Other".
    std::string debug_string() const;
};

// A failed relay connection attempt; shared and immutable once made.
struct RelayConnectionFailure {
    RelayFailureKind kind;
    // The RelayConnectionError.
    support::Error error;

    // Classifies a RelayConnectionError.
    static std::shared_ptr<const RelayConnectionFailure> make(support::Error relay_connection_error);
};

// The state of the home relay's connection.
class RelayState {
public:
    enum class Kind { Connecting, Connected, Disconnected };

    static RelayState connecting() { return RelayState(Kind::Connecting, nullptr); }
    static RelayState connected() { return RelayState(Kind::Connected, nullptr); }
    static RelayState disconnected(std::shared_ptr<const RelayConnectionFailure> last_failure) {
        return RelayState(Kind::Disconnected, std::move(last_failure));
    }

    Kind kind() const { return kind_; }
    // Disconnected only; may be null.
    const std::shared_ptr<const RelayConnectionFailure>& last_failure() const { return failure_; }

    // Disconnected states are equal when they share one failure record (or both have none).
    friend bool operator==(const RelayState&, const RelayState&) = default;
    std::string debug_string() const;

private:
    RelayState(Kind k, std::shared_ptr<const RelayConnectionFailure> f) : kind_(k), failure_(std::move(f)) {}
    Kind kind_;
    std::shared_ptr<const RelayConnectionFailure> failure_;
};

// The status of one relay.
struct RelayStatus {
    taln_base::RelayUrl url;
    RelayState state;

    friend bool operator==(const RelayStatus&, const RelayStatus&) = default;
    std::string debug_string() const;
};

// The socket's published home relay status: nothing, or the home relay with its state. A shared handle:
// copies publish into one value. Watchers wake only when a value differs from the current one.
class HomeRelayWatch {
public:
    using Value = std::optional<RelayStatus>;

    // Holds nothing.
    HomeRelayWatch();

    Value get() const;
    support::async::WatchReceiver<Value> subscribe() const;

    // Replaces the value (the relay actor, when the home relay changes).
    void set(Value value) const;
    // Sets (url, state) when the watch holds a status of this very URL; otherwise does nothing.
    void set_status(const taln_base::RelayUrl& url, RelayState state) const;

    // "HomeRelayWatch { inner: ... }".
    std::string debug_string() const;

private:
    std::shared_ptr<support::async::WatchSender<Value>> tx_;
};

// The counters relay connections add to: the socket's metrics group.
using RelayMetrics = socket::metrics::Metrics;

enum class RelayConnectionError { Dial, Handshake, Established };
enum class DialError { Connect, Timeout };
enum class RunError {
    SendTimeout,
    PingTimeout,
    LocalIpInvalid,
    LocalAddrMissing,
    StreamClosedServer,
    ClientStreamRead,
    ClientStreamWrite,
};

// DialError::Timeout: "timeout (>10s) trying to establish a connection".
support::Error dial_timeout_error(Duration timeout, std::source_location where = std::source_location::current());

}  // namespace taln::relay_transport

template <>
struct support::ErrorCatalog<taln::relay_transport::RelayConnectionError> {
    static constexpr std::string_view type_name = "RelayConnectionError";
    static constexpr ErrorVariant variants[] = {
        {"Dial", "Failed to connect to relay server"},
        {"Handshake", "Failed to handshake with relay server"},
        {"Established", "Lost connection to relay server"},
    };
};

template <>
struct support::ErrorCatalog<taln::relay_transport::DialError> {
    static constexpr std::string_view type_name = "DialError";
    static constexpr ErrorVariant variants[] = {
        {"Connect", "unable to connect"},
        {"Timeout", "timeout trying to establish a connection"},
    };
};

template <>
struct support::ErrorCatalog<taln::relay_transport::RunError> {
    static constexpr std::string_view type_name = "RunError";
    static constexpr ErrorVariant variants[] = {
        {"SendTimeout", "Send timeout"},
        {"PingTimeout", "Ping timeout"},
        {"LocalIpInvalid", "Local IP no longer valid"},
        {"LocalAddrMissing", "No local address"},
        {"StreamClosedServer", "Stream closed by server."},
        {"ClientStreamRead", "Client stream read failed"},
        {"ClientStreamWrite", "Client stream write failed"},
    };
};

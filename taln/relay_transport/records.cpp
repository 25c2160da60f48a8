/*
 * Turns relay connection errors into records a user can act on, and holds the published status of
 * the home relay. A failure is classified once, when its record is made, and then shared by
 * pointer through the disconnected state. States reach the watch by two paths: one replaces the
 * whole value, the other changes the state only while the URL still matches. The rest renders
 * these values as text for logs.
 */
#include "taln/relay_transport/records.hpp"

#include "taln/net_report/records.hpp"
#include "taln_relay/client.hpp"
#include "taln_relay/handshake.hpp"

#include <fmt/format.h>

namespace taln::relay_transport {

std::string RelayFailureKind::debug_string() const {
    switch (kind) {
        case Kind::AuthDenied: return fmt::format("AuthDenied {{ reason: {:?} }}", reason);
        case Kind::NoCommonProtocolVersion: return "NoCommonProtocolVersion";
        case Kind::Other: return "Other";
    }
    // Reached only if the enum holds a value outside its named ones.
    return "Other";
}

// Follows the chain of sources: Dial, then DialError::Connect, then the client's own error. A dial
// timeout, or a failure after dialing, stays Other. Each source is checked before it is followed,
// since an error may have none.
std::shared_ptr<const RelayConnectionFailure> RelayConnectionFailure::make(support::Error e) {
    RelayFailureKind kind;
    if (e.is(RelayConnectionError::Dial) && e.source() && e.source()->is(DialError::Connect) &&
        e.source()->source()) {
        const support::Error& connect = *e.source()->source();
        if (connect.is(taln_relay::ConnectError::NoCommonProtocolVersion)) {
            kind.kind = RelayFailureKind::Kind::NoCommonProtocolVersion;
        } else if (connect.is(taln_relay::ConnectError::Handshake) && connect.source() &&
                   connect.source()->is(taln_relay::handshake::Error::ServerDeniedAuth)) {
            kind.kind = RelayFailureKind::Kind::AuthDenied;
            // A denial without a readable reason is still AuthDenied, with an empty reason.
            kind.reason = taln_relay::handshake::denied_reason(*connect.source()).value_or("");
        }
    }
    // The error is moved only now, because the classification above reads it through references.
    return std::make_shared<const RelayConnectionFailure>(RelayConnectionFailure{std::move(kind), std::move(e)});
}

std::string RelayState::debug_string() const {
    switch (kind_) {
        case Kind::Connecting: return "Connecting";
        case Kind::Connected: return "Connected";
        case Kind::Disconnected:
            if (!failure_) return "Disconnected { last_failure: None }";
            return fmt::format("Disconnected {{ last_failure: Some(RelayConnectionFailure {{ kind: {}, error: {} }}) }}",
                               failure_->kind.debug_string(), failure_->error.to_string());
    }
    return "";
}

std::string RelayStatus::debug_string() const {
    return fmt::format("RelayStatus {{ url: {}, state: {} }}", url.debug_string(), state.debug_string());
}

// The sender sits behind a shared_ptr, so copies of the watch publish into the same value.
HomeRelayWatch::HomeRelayWatch() {
    auto [tx, rx] = support::async::watch<Value>(std::nullopt);
    tx_ = std::make_shared<support::async::WatchSender<Value>>(std::move(tx));
}

HomeRelayWatch::Value HomeRelayWatch::get() const {
    return tx_->get();
}

support::async::WatchReceiver<HomeRelayWatch::Value> HomeRelayWatch::subscribe() const {
    return tx_->subscribe();
}

void HomeRelayWatch::set(Value value) const {
    tx_->send(std::move(value));
}

// If the home moved from A to B, a late "connected" from A finds B's URL and changes nothing.
// Returning false, also for an equal state, leaves the watchers asleep.
void HomeRelayWatch::set_status(const taln_base::RelayUrl& url, RelayState state) const {
    tx_->send_if_modified([&](Value& v) {
        if (!v || v->url != url || v->state == state) return false;
        v->state = std::move(state);
        return true;
    });
}

std::string HomeRelayWatch::debug_string() const {
    auto v = get();
    return fmt::format("HomeRelayWatch {{ inner: {} }}", v ? fmt::format("Some({})", v->debug_string()) : "None");
}

// The location is passed on, so by default the error names the caller's line rather than this
// function.
support::Error dial_timeout_error(Duration timeout, std::source_location where) {
    return support::Error::with_message(
        DialError::Timeout,
        fmt::format("timeout (>{}) trying to establish a connection", net_report::debug_duration(timeout)),
        std::nullopt, where);
}

}  // namespace taln::relay_transport

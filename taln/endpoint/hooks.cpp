/*
 * Runs the application's hooks one after another and turns their answers into a single verdict,
 * with defaults that accept whatever a hook does not override.
 */
#include "taln/endpoint/hooks.hpp"

#include "taln/endpoint/connection.hpp"

namespace taln::endpoint {

boost::asio::awaitable<BeforeConnectOutcome> EndpointHooks::before_connect(const taln_base::EndpointAddr&,
                                                                           std::string_view) {
    co_return BeforeConnectOutcome::Accept;
}

boost::asio::awaitable<AfterHandshakeOutcome> EndpointHooks::after_handshake(const Connection&) {
    co_return AfterHandshakeOutcome::accept();
}

boost::asio::awaitable<BeforeConnectOutcome> EndpointHooksList::before_connect(
    const taln_base::EndpointAddr& remote, std::string_view alpn) const {
    // Each hook is awaited before the next begins, and inner_ must not change meanwhile: a push
    // during a suspended walk could reallocate the vector under the loop.
    for (const auto& hook : inner_) {
        if (co_await hook->before_connect(remote, alpn) == BeforeConnectOutcome::Reject)
            co_return BeforeConnectOutcome::Reject;
    }
    co_return BeforeConnectOutcome::Accept;
}

boost::asio::awaitable<AfterHandshakeOutcome> EndpointHooksList::after_handshake(const Connection& connection) const {
    for (const auto& hook : inner_) {
        auto outcome = co_await hook->after_handshake(connection);
        // The rejecting hook's outcome is returned whole, so its error code and reason reach the
        // caller.
        if (outcome.kind == AfterHandshakeOutcome::Kind::Reject) co_return outcome;
    }
    co_return AfterHandshakeOutcome::accept();
}

std::string EndpointHooksList::debug_string() const {
    std::string out = "EndpointHooksList { inner: [";
    for (std::size_t i = 0; i < inner_.size(); ++i) {
        if (i > 0) out += ", ";
        out += inner_[i]->fmt();
    }
    return out + "] }";
}

}  // namespace taln::endpoint

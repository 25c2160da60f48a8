// The protocol router: the server side of an endpoint. Register one handler per ALPN, then spawn; the
// router offers those ALPNs, takes every incoming attempt, and runs one task per attempt that completes
// the handshake and hands the connection to the handler of its ALPN.
//
//     class Echo : public ProtocolHandler {
//         awaitable<Expected<void, Error>> accept(Connection conn) override { ... }
//     };
//     Router router = RouterBuilder(endpoint).accept("echo/1", std::make_shared<Echo>()).spawn();
//     ...
//     co_await router.shutdown();     // or close the endpoint; dropping the last Router aborts it
//
// Shutdown (router token cancelled, endpoint closed, or a connection task panicked): every handler's
// stop(), concurrently; then the connection tasks are cancelled, the endpoint closed, and what is left
// aborted and reaped. Log events carry the target taln::protocol.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "support/async/cancel.hpp"
#include "support/async/task.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/endpoint.hpp"

namespace taln::protocol {

using endpoint::Accepting;
using endpoint::Connection;
using endpoint::Endpoint;
using endpoint::Incoming;

// A protocol: its handler serves every connection of its ALPN, concurrently.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::string debug_string() const { return "ProtocolHandler"; }
    // Completes the handshake. Default: waits for it; a ConnectingError becomes AcceptError::Connecting.
    virtual boost::asio::awaitable<support::Expected<Connection, support::Error>> finish_accepting(
        Accepting accepting);
    // Serves the connection for as long as the handler wants; AcceptError on failure.
    virtual boost::asio::awaitable<support::Expected<void, support::Error>> accept(Connection connection) = 0;
    // Called once at shutdown, before the connection tasks are cancelled. Must complete.
    virtual boost::asio::awaitable<void> stop();
};

// The registered handlers: one per distinct ALPN, the ALPNs in registration order (repeats kept).
class ProtocolMap {
public:
    // Appends `alpn` to the list and stores the handler, replacing (and releasing) an earlier one.
    void insert(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
    std::shared_ptr<ProtocolHandler> get(const std::string& alpn) const;
    const std::vector<std::string>& alpns() const { return alpns_; }
    std::vector<std::shared_ptr<ProtocolHandler>> handlers() const;

private:
    std::vector<std::string> alpns_;
    std::unordered_map<std::string, std::shared_ptr<ProtocolHandler>> handlers_;
};

enum class IncomingFilterOutcome : std::uint8_t { Accept, Retry, Reject, Ignore };
// Runs on the accept loop for every attempt: must return at once.
using IncomingFilter = std::function<IncomingFilterOutcome(const Incoming&)>;

class Router;

class RouterBuilder {
public:
    explicit RouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    RouterBuilder accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) &&;
    RouterBuilder incoming_filter(IncomingFilter filter) &&;
    const ProtocolMap& protocols() const { return protocols_; }

    // Starts the accept loop on the endpoint's executor.
    Router spawn() &&;

private:
    Endpoint endpoint_;
    ProtocolMap protocols_;
    std::optional<IncomingFilter> filter_;
};

class Router {
public:
    const Endpoint& endpoint() const { return endpoint_; }
    // Cancelled once the router has stopped (or been aborted).
    const support::async::CancellationToken& token() const { return token_; }
    bool is_shutdown() const { return token_.is_cancelled() && loop_finished(); }
    // Starts the orderly shutdown and waits until the loop has ended.
    boost::asio::awaitable<void> shutdown() const;

    struct Loop;

private:
    friend class RouterBuilder;
    Router(Endpoint endpoint, std::shared_ptr<Loop> loop, support::async::CancellationToken token)
        : endpoint_(std::move(endpoint)), loop_(std::move(loop)), token_(std::move(token)) {}
    bool loop_finished() const;

    Endpoint endpoint_;
    std::shared_ptr<Loop> loop_;  // the last copy aborts the loop
    support::async::CancellationToken token_;
};

}  // namespace taln::protocol

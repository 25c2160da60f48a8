// The HTTP/1.1 server: keep-alive connections on a bound or adopted TCP listener, each served by a
// coroutine on its own strand of the given (possibly multi-threaded) executor, requests routed through
// a `Router`. Shutdown stops accepting, lets each connection finish its current exchange, ends event
// streams, and bounds the drain.
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/router.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace support::http {

// Longest wait for open connections after shutdown; then they are closed.
inline constexpr std::chrono::seconds kDrainTimeout{5};
// Largest request head accepted (431 beyond).
inline constexpr std::size_t kMaxRequestHead = 64 * 1024;
// How long an unread request body is still read and dropped after the answer, so that the client sees
// the answer rather than a reset.
inline constexpr std::chrono::seconds kLingerTime{2};

// Bounds on what one client may hold: a client that opens connections and sends half a request, or
// nothing at all, is closed in time, and connections it leaves idle give way to newcomers.
// A request head must arrive whole within this from the connection's start or its first byte.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// A request body may pause this long between two reads.
inline constexpr std::chrono::seconds kBodyTimeout{30};
// A kept-alive connection may wait this long for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Connections open at once per server. At the cap a newcomer takes the place of the connection that
// has been idle longest (waiting for a request head, its first or its next); only when every one is
// inside a request is the newcomer answered 503 and closed.
inline constexpr std::size_t kMaxConnections = 256;

struct ServerOptions {
    support::async::Duration drain_timeout = kDrainTimeout;
    support::async::Duration head_timeout = kHeadTimeout;
    support::async::Duration body_timeout = kBodyTimeout;
    support::async::Duration idle_timeout = kIdleTimeout;
    std::size_t max_connections = kMaxConnections;
    // When set, a request body must arrive whole within this from the end of its head, however steadily
    // it trickles; past it the server answers 408 and closes the connection. For servers whose bodies
    // are small; none by default (uploads may take as long as they need).
    std::optional<support::async::Duration> body_deadline;
    // The accept back-off, the drain bound and the time-outs are waited on this clock.
    support::async::Clock clock = support::async::Clock::system();
};

class Server {
public:
    // Binds `address`:`port` (port 0: any free port).
    static Expected<std::shared_ptr<Server>, Error> bind(asio::any_io_executor executor, const std::string& address,
                                                         std::uint16_t port, Router router,
                                                         ServerOptions options = {});
    // Takes over a listening TCP socket (its descriptor now belongs to the server).
    static Expected<std::shared_ptr<Server>, Error> adopt(asio::any_io_executor executor, int listener_fd,
                                                          Router router, ServerOptions options = {});

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;

    // Accepts and serves until `shutdown`, then drains and returns. Fails when accepting fails for a
    // reason other than a passing shortage (descriptors, memory) or an aborted connection.
    asio::awaitable<Expected<void, Error>> serve();

    // Starts the shutdown; `serve` returns once the drain has ended. Callable from any thread, any time.
    void shutdown();

    // Connections currently open (tests and diagnostics).
    std::size_t connection_count() const;

    struct Impl;

private:
    explicit Server(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace support::http

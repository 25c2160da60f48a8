// The WebSocket client connection under a relay connection, as the relay protocol sees it: whole
// messages in, binary messages queued out and written on flush, a Close handshake, and a shutdown of the
// stream below.
//
// The connect procedure implements this over its WebSocket client on the TCP/TLS stream; the handshake
// (handshake.hpp) and the framed connection (conn.hpp) use only this interface, so tests drive them with
// an in-memory fake.
//
// Contract for implementations:
//   - read() yields one complete message. WebSocket pings are answered automatically: the implementation
//     queues the Pong itself (written by the next flush) and may report the Ping as a message, which
//     tells its user to flush. A received Close is reported as a message of kind Close (the reply Close
//     is queued automatically); the end of the underlying stream is std::nullopt.
//   - queue_binary() and queue_close() never wait. Messages are written in queue order by flush(); a
//     message queued while a flush runs is written by that flush or the next one. After a Close was sent
//     or received, queue_binary() fails (the "already closed" error).
//   - One read() and one flush() (or shutdown()) may be outstanding at the same time; they are started
//     from one strand (see Conn::split).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_relay/bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

namespace taln_relay {

enum class WsMessageKind : std::uint8_t { Binary, Text, Ping, Pong, Close };

struct WsMessage {
    WsMessageKind kind;
    Bytes payload;
};

// The status code of the Close frame a client sends when it ends a relay connection.
inline constexpr std::uint16_t kWsCloseNormal = 1000;

class WsTransport {
public:
    virtual ~WsTransport() = default;

    // The next message; std::nullopt at the end of the stream; an error on a WebSocket or transport failure.
    virtual boost::asio::awaitable<support::Expected<std::optional<WsMessage>, support::Error>> read() = 0;

    // Queues one binary message (one final frame).
    virtual support::Expected<void, support::Error> queue_binary(Bytes payload) = 0;
    // Queues a Close frame with this status code and an empty reason.
    virtual support::Expected<void, support::Error> queue_close(std::uint16_t code) = 0;
    // Whether a Close was sent (queued) or received.
    virtual bool is_closed() const = 0;

    // Writes everything queued.
    virtual boost::asio::awaitable<support::Expected<void, support::Error>> flush() = 0;
    // Shuts the stream below down (for TLS: close notification, then the TCP write side).
    virtual boost::asio::awaitable<support::Expected<void, support::Error>> shutdown() = 0;
};

}  // namespace taln_relay

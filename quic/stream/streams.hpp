// Streams and datagrams as the application sees them: stream numbers, the results and errors of the
// stream calls on `quic::conn::Connection`, and the events that tell a driver when to retry.
//
// The calls never block. A call that cannot make progress now fails with `StreamError::Kind::blocked`
// and changes nothing; the matching event below says when trying again is worthwhile. In particular a
// read that fails consumes nothing, so a cancelled read loses no byte, and a write reports exactly how
// many bytes it took, so a cancelled write loses none either.
//
// Lifetime: a stream's state stays in the connection until both halves are over (all data read or reset
// on the receive half; FIN acknowledged, reset or stopped on the send half) and the application has
// released each half it holds (`release_send`, `release_recv`). Releasing is the drop of a handle: an
// unfinished send half is finished (FIN), an unread receive half is stopped with code 0. Streams the
// peer opened count against its limit until then; MAX_STREAMS is renewed as they go.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/types.hpp"

namespace quic::stream {

enum class Dir : std::uint8_t { bi, uni };

// A stream's number on the wire (RFC 9000 §2.1): bit 0 is the side that opened it, bit 1 set for
// unidirectional streams, the rest the stream's index among those of its kind.
struct StreamId {
    std::uint64_t value = 0;

    static constexpr StreamId make(Side initiator, Dir dir, std::uint64_t index) {
        return StreamId{(index << 2) | (dir == Dir::uni ? 2u : 0u) | (initiator == Side::server ? 1u : 0u)};
    }
    constexpr Side initiator() const { return (value & 1) ? Side::server : Side::client; }
    constexpr Dir dir() const { return (value & 2) ? Dir::uni : Dir::bi; }
    constexpr std::uint64_t index() const { return value >> 2; }

    friend constexpr auto operator<=>(StreamId, StreamId) = default;
};

struct StreamError {
    enum class Kind : std::uint8_t {
        blocked,            // nothing possible now; wait for the stream's event. Never shown to users.
        reset_by_peer,      // read: the peer reset its send half with `code`
        stopped_by_peer,    // write, finish: the peer sent STOP_SENDING with `code`
        connection_lost,    // the connection is closed; Connection::close_reason() says why
        closed_stream,      // the half is unknown, not ours to use, already over, or released
        zero_rtt_rejected,  // opened in 0-RTT data that the server refused
        too_long,           // read_to_end: the stream holds more than the limit
    };
    Kind kind = Kind::closed_stream;
    std::uint64_t code = 0;  // reset_by_peer, stopped_by_peer

    // The error text the application sees: "stream reset by peer: error 7", "stream stopped by peer:
    // error 7", "connection lost", "closed stream", "0-RTT rejected", "stream too long", "blocked".
    std::string message() const;

    friend bool operator==(const StreamError&, const StreamError&) = default;
};

// The outcome of a successful read: `bytes` >= 1 copied, or the end of the stream (`end`, no bytes).
// After the end has been reported once, further reads fail with closed_stream.
struct ReadResult {
    std::size_t bytes = 0;
    bool end = false;
};

// Where a send half stands, for SendStream::stopped() and for waiting until a finish was delivered.
enum class SendStatus : std::uint8_t {
    sending,   // open, or finished with data or the FIN not yet acknowledged
    finished,  // FIN and every byte acknowledged by the peer
    reset,     // we reset it
    stopped,   // the peer sent STOP_SENDING (`code`); we answered with RESET_STREAM
};
struct SendState {
    SendStatus status = SendStatus::sending;
    std::uint64_t code = 0;
};

struct DatagramError {
    enum class Kind : std::uint8_t {
        unsupported_by_peer,  // the peer did not offer max_datagram_frame_size
        disabled,             // we offer no datagram send buffer
        too_large,            // above max_datagram_size()
        connection_lost,
    };
    Kind kind = Kind::disabled;
    const char* message() const;
};

// ---- Events (delivered through Connection::poll_event) ----
// Each is raised when the state changes so that a call which failed with `blocked` may now succeed
// or fail for good; a driver wakes the waiters of that stream (or direction) and lets them retry.

struct StreamOpened {  // accept_bi/accept_uni have a stream the peer opened
    Dir dir;
};
struct StreamAvailable {  // open_bi/open_uni may succeed again: the peer raised its limit
    Dir dir;
};
struct StreamReadable {  // read no longer blocks: data, the end, or a reset arrived
    StreamId id;
};
struct StreamWritable {  // write no longer blocks: credit or buffer room arrived, or it now fails
    StreamId id;
};
struct StreamStopped {  // the peer sent STOP_SENDING on our send half
    StreamId id;
    std::uint64_t code = 0;
};
struct StreamFinished {  // FIN and all data of our send half acknowledged
    StreamId id;
};
struct DatagramReceived {};  // read_datagram has something

}  // namespace quic::stream

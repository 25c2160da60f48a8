// The framed relay connection: encodes `ClientToRelayMsg` into relay frames and decodes received frames
// into `RelayToClientMsg`, over the WebSocket of an authenticated relay connection.
//
//     auto conn = co_await Conn::create(std::move(ws), key_cache, version, secret_key, bound_url);
//     auto [stream, sink] = std::move(*conn).split(co_await asio::this_coro::executor);
//     sink.start_send(to_relay::Ping{tracker.new_ping()});   // queues; error:
//     ExceedsMaxPacketSize/StreamError co_await sink.flush();                                 // writes
//     everything queued auto r = co_await select_biased(stop.on_cancelled(), stream.on_next(), ...); co_await
//     sink.close();                                 // Close 1000, drain, shut down
//
// The receive half is fed by a reader task (started by `split` on the given executor) that reads one
// message ahead at most kReadAheadMessages times, so `next()` and `on_next()` are cancellation-safe: a
// message is never lost when a select picks another branch. The reader flushes the WebSocket client's
// automatic pongs before it reads again. A bad frame or a text message gives one error item and reading
// goes on; a failed read of the WebSocket gives one error item and ends the stream (the transport does
// not recover from it); the relay's Close or the end of the stream ends it.
//
// Both halves share the connection; writes (the sender's frames, the reader's automatic replies) are
// serialised by a lock held only while the WebSocket flushes. Use both halves from the task whose
// executor was given to `split`, so that the WebSocket client is only ever touched from one strand.
// Dropping both halves stops the reader and drops the WebSocket.
#pragma once

#include "support/async/channel.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln_base/key.hpp"
#include "taln_relay/frame.hpp"
#include "taln_relay/key_cache.hpp"
#include "taln_relay/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace taln_relay {

// Messages decoded ahead of the receiver at most.
inline constexpr std::size_t kReadAheadMessages = 4;

// One item of the receive half: a message, or a RecvError (Protocol for a bad frame, StreamError for a
// WebSocket failure or a text message).
using RecvItem = support::Expected<RelayToClientMsg, support::Error>;

namespace detail {
struct ConnState;
struct ConnOwner;
}  // namespace detail

class ClientStream;
class ClientSink;

class Conn {
public:
    // Runs the client side of the handshake over `ws` (handshake.hpp) and returns the connection.
    // `canonical_relay_url` is given for protocol version 3. Errors: handshake::Error.
    static boost::asio::awaitable<support::Expected<Conn, support::Error>> create(
        std::unique_ptr<WsTransport> ws, KeyCache key_cache, ProtocolVersion version,
        const taln_base::SecretKey& secret_key, std::optional<std::string_view> canonical_relay_url);

    // A connection whose handshake is already done.
    Conn(std::unique_ptr<WsTransport> ws, KeyCache key_cache, ProtocolVersion version);

    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;
    ~Conn();

    ProtocolVersion version() const;

    // The receive and send halves; starts the reader task on `ex` (the executor of the task that will use
    // the halves).
    std::pair<ClientStream, ClientSink> split(const boost::asio::any_io_executor& ex) &&;

private:
    std::shared_ptr<detail::ConnState> state_;
};

class ClientStream {
public:
    ClientStream(ClientStream&&) noexcept = default;
    ClientStream& operator=(ClientStream&&) noexcept = default;
    ~ClientStream();

    // The next item; std::nullopt once the relay closed the connection or the stream ended. Cancellable
    // (a cancelled call takes nothing).
    boost::asio::awaitable<std::optional<RecvItem>> next();
    // The same as a select branch; value std::optional<RecvItem>.
    typename support::async::Receiver<RecvItem>::RecvBranch on_next();

private:
    friend class Conn;
    ClientStream(std::shared_ptr<detail::ConnOwner> owner, support::async::Receiver<RecvItem> rx);

    std::shared_ptr<detail::ConnOwner> owner_;
    support::async::Receiver<RecvItem> rx_;
};

class ClientSink {
public:
    ClientSink(ClientSink&&) noexcept = default;
    ClientSink& operator=(ClientSink&&) noexcept = default;
    ~ClientSink();

    // Encodes one message into one frame and queues it; never waits. Errors: SendError::ExceedsMaxPacketSize
    // (nothing queued; the connection stays usable), SendError::StreamError once a Close was sent or
    // received.
    support::Expected<void, support::Error> start_send(const ClientToRelayMsg& msg);
    // Writes everything queued. Error: SendError::StreamError.
    boost::asio::awaitable<support::Expected<void, support::Error>> flush();
    // start_send, then flush.
    boost::asio::awaitable<support::Expected<void, support::Error>> send(const ClientToRelayMsg& msg);
    // Queues a Close (1000) unless one was sent or received, flushes, discards incoming messages until the
    // stream ends, flushes again and shuts the stream down. Error: SendError::StreamError with the first
    // flush or shutdown failure. The receive half then ends.
    boost::asio::awaitable<support::Expected<void, support::Error>> close();

private:
    friend class Conn;
    explicit ClientSink(std::shared_ptr<detail::ConnOwner> owner);

    std::shared_ptr<detail::ConnOwner> owner_;
};

}  // namespace taln_relay

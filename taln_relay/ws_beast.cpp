/*
 * Upgrades a relay connection to a WebSocket and then carries messages over it behind WsTransport.
 * websocket_upgrade puts a BeastWs on the heap and upgrade runs the handshake on it; the caller
 * receives the transport on success, and on failure it dies with the coroutine. Under Beast,
 * ErasedRelayStream picks TLS or the bare proxy stream for an operation and wraps its handler in
 * an ErasedHandler. Outgoing messages wait in a queue until flush writes them in order, while
 * flags set by read and the queueing methods decide what may still be queued or written.
 */
#include "taln_relay/ws_beast.hpp"

#include "taln_relay/client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <vector>

namespace taln_relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using support::Error;
using support::unexpected;

// Tearing down a ProxyStream is left to WsTransport::shutdown(), which also ends a TLS link to a proxy
// properly; closing the WebSocket only completes its close handshake.
void teardown(beast::role_type, ProxyStream&, boost::system::error_code& ec) {
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, ProxyStream& stream, Handler&& handler) {
    // The handler's own executor wins and the stream's is the fallback. It is looked up before the
    // next line moves the handler. Posting, instead of calling the handler here, keeps it from
    // running inside the initiating call, which Asio's rules for asynchronous operations forbid.
    auto ex = asio::get_associated_executor(handler, stream.get_executor());
    asio::post(ex, asio::append(std::forward<Handler>(handler), boost::system::error_code()));
}

// Beast closes the socket at the bottom when one of its own time-outs fires.
void beast_close_socket(ProxyStream& stream) {
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
}

namespace {

// A completion handler of one type for every handler Beast passes down. It keeps the handler's executor
// and cancellation slot in the forms Asio's own operations work with.
template <class Signature>
class ErasedHandler;

template <class... Args>
class ErasedHandler<void(Args...)> {
public:
    using executor_type = asio::any_io_executor;
    using cancellation_slot_type = asio::cancellation_slot;

    template <class Handler>
    ErasedHandler(Handler&& handler, const asio::any_io_executor& fallback)
        : executor_(asio::get_associated_executor(handler, fallback)),
          slot_(asio::get_associated_cancellation_slot(handler)), handler_(std::forward<Handler>(handler)) {}

    executor_type get_executor() const noexcept { return executor_; }
    cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }

    void operator()(Args... args) { std::move(handler_)(std::move(args)...); }

private:
    // Declaration order matters: members are initialised from top to bottom, so executor_ and
    // slot_ are read from the handler before handler_ moves it away.
    asio::any_io_executor executor_;
    asio::cancellation_slot slot_;
    asio::any_completion_handler<void(Args...)> handler_;
};

using IoHandler = ErasedHandler<void(boost::system::error_code, std::size_t)>;
using TeardownHandler = ErasedHandler<void(boost::system::error_code)>;

// The relay stream, TLS or not, as one stream type with type-erased handlers: Beast's WebSocket code
// and the TLS and TCP operations under it are compiled once each, not once per layer combination and
// handler. Buffer sequences are copied as they are, so reads and writes see the same buffers as before.
class ErasedRelayStream {
public:
    using executor_type = asio::any_io_executor;

    explicit ErasedRelayStream(RelayStream stream) : stream_(std::move(stream)) {}
    ErasedRelayStream(ErasedRelayStream&&) noexcept = default;
    ErasedRelayStream& operator=(ErasedRelayStream&&) noexcept = default;

    executor_type get_executor() { return stream_.proxy_stream().get_executor(); }
    RelayStream& relay() { return stream_; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        // async_initiate turns the token into a concrete handler and passes it to the lambda. The
        // list of buffers is gone once the lambda returns, so the operation below has to keep its
        // own copy of the sequence; the bytes it points at must stay valid until completion.
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) {
                std::vector<asio::mutable_buffer> list(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
                start_read(list, IoHandler(std::move(handler), get_executor()));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                std::vector<asio::const_buffer> list(asio::buffer_sequence_begin(b), asio::buffer_sequence_end(b));
                start_write(list, IoHandler(std::move(handler), get_executor()));
            },
            token, buffers);
    }

    void start_read(const std::vector<asio::mutable_buffer>& buffers, IoHandler handler) {
        // tls_stream() is null for a link without TLS; the bytes then go straight to the proxy
        // stream.
        if (auto* tls = stream_.tls_stream()) {
            tls->async_read_some(buffers, std::move(handler));
        } else {
            stream_.proxy_stream().async_read_some(buffers, std::move(handler));
        }
    }

    void start_write(const std::vector<asio::const_buffer>& buffers, IoHandler handler) {
        if (auto* tls = stream_.tls_stream()) {
            tls->async_write_some(buffers, std::move(handler));
        } else {
            stream_.proxy_stream().async_write_some(buffers, std::move(handler));
        }
    }

    // Beast's own teardown of each layer: a TLS shutdown for TLS, then the ProxyStream's (nothing).
    void start_teardown(beast::role_type role, TeardownHandler handler) {
        if (auto* tls = stream_.tls_stream()) {
            beast::async_teardown(role, *tls, std::move(handler));
        } else {
            // The qualified name picks the ProxyStream overload above and turns off
            // argument-dependent lookup, which would also bring in Beast's own templates through
            // role_type.
            taln_relay::async_teardown(role, stream_.proxy_stream(), std::move(handler));
        }
    }

private:
    RelayStream stream_;
};

template <class Handler>
void async_teardown(beast::role_type role, ErasedRelayStream& stream, Handler&& handler) {
    stream.start_teardown(role, TeardownHandler(std::forward<Handler>(handler), stream.get_executor()));
}

void beast_close_socket(ErasedRelayStream& stream) {
    beast_close_socket(stream.relay().proxy_stream());
}

constexpr std::string_view kClosedText = "Trying to work with closed connection";

// Adds the relay's headers to the upgrade request.
struct AddHeaders {
    std::vector<std::pair<std::string, std::string>> headers;
    void operator()(websocket::request_type& req) const {
        // insert leaves an existing field of the same name in place, where set would replace it,
        // so a name listed twice is sent twice.
        for (const auto& [name, value] : headers) req.insert(name, value);
    }
};

class BeastWs final : public WsTransport {
public:
    explicit BeastWs(RelayStream stream) : ws_(std::move(stream)) {}

    websocket::stream<ErasedRelayStream>& ws() { return ws_; }

    // Returns one message per call. When the relay closes, the call that notices returns a Close
    // message and later calls return an empty optional; after a failure the error is likewise
    // returned once and then the empty optional.
    asio::awaitable<support::Expected<std::optional<WsMessage>, Error>> read() override {
        if (ended_) co_return std::optional<WsMessage>();
        std::vector<std::uint8_t> data;
        auto buffer = asio::dynamic_buffer(data, kWsMaxIncomingPayload);
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec == websocket::error::closed) {
            // Beast has answered the Close already.
            close_received_ = true;
            ended_ = true;
            co_return std::optional<WsMessage>(WsMessage{WsMessageKind::Close, Bytes()});
        }
        if (ec) {
            ended_ = true;
            co_return unexpected(Error::from_error_code(ec));
        }
        WsMessageKind kind = ws_.got_text() ? WsMessageKind::Text : WsMessageKind::Binary;
        co_return std::optional<WsMessage>(WsMessage{kind, Bytes::from_vector(std::move(data))});
    }

    support::Expected<void, Error> queue_binary(Bytes payload) override {
        if (is_closed()) return unexpected(Error(std::string(kClosedText)));
        queue_.push_back(Outgoing{false, 0, std::move(payload)});
        return {};
    }

    // close_sent_ is set when the Close is queued, not when it is written, so queue_binary refuses
    // at once and nothing can line up behind the Close. Queueing stays allowed after the relay's
    // own Close; flush then drops the item.
    support::Expected<void, Error> queue_close(std::uint16_t code) override {
        if (close_sent_) return unexpected(Error(std::string(kClosedText)));
        close_sent_ = true;
        queue_.push_back(Outgoing{true, code, Bytes()});
        return {};
    }

    bool is_closed() const override { return close_sent_ || close_received_; }

    // Writes until the queue is empty, including items queued while a write is suspended. Beast
    // allows one write at a time, so a second flush must not start before the first ends.
    asio::awaitable<support::Expected<void, Error>> flush() override {
        while (!queue_.empty()) {
            // The item is moved into the coroutine frame before any suspension: its payload must
            // outlive the write, and the queue may grow meanwhile. On failure this item is gone
            // and the ones behind it stay queued.
            Outgoing item = std::move(queue_.front());
            queue_.pop_front();
            boost::system::error_code ec;
            if (item.close) {
                if (close_received_) continue;  // the relay's Close was answered already
                const websocket::close_reason reason(item.code);
                // async_close completes after the relay's answering Close and the teardown, so
                // flush can stay suspended here for a while.
                auto [cec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
                ec = cec;
            } else {
                ws_.binary(true);
                auto [wec, n] = co_await ws_.async_write(asio::buffer(item.payload.data(), item.payload.size()),
                                                         asio::as_tuple(asio::use_awaitable));
                (void)n;
                ec = wec;
            }
            if (ec) co_return unexpected(Error::from_error_code(ec));
        }
        co_return support::Expected<void, Error>();
    }

    asio::awaitable<support::Expected<void, Error>> shutdown() override {
        if (shut_down_) co_return support::Expected<void, Error>();
        // Set before the first suspension, so a second call made while the first is waiting
        // returns success at once instead of sending close_notify twice.
        shut_down_ = true;
        RelayStream& relay = ws_.next_layer().relay();
        if (auto* tls = relay.tls_stream()) {
            // beast_close_socket may have closed the socket already, and then close_notify has no
            // way out. It goes before the TCP shutdown because it needs an open sending side.
            if (tls->lowest_layer().is_open()) {
                // The relay may have gone already; the TCP shutdown below still ends the connection.
                auto ec = co_await send_close_notify(*tls);
                (void)ec;
            }
        }
        co_return co_await relay.proxy_stream().shutdown();
    }

private:
    struct Outgoing {
        // code counts only for a Close, payload only for a binary message.
        bool close = false;
        std::uint16_t code = 0;
        Bytes payload;
    };

    websocket::stream<ErasedRelayStream> ws_;
    std::deque<Outgoing> queue_;
    bool close_sent_ = false;
    bool close_received_ = false;
    bool ended_ = false;
    bool shut_down_ = false;
};

asio::awaitable<WsUpgradeOutcome> upgrade(std::unique_ptr<BeastWs> transport, WsUpgradeRequest request) {
    auto& ws = transport->ws();
    ws.read_message_max(kWsMaxIncomingPayload);
    // One frame per message: relay frames are far below the outgoing fragment size.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator(AddHeaders{std::move(request.headers)}));

    websocket::response_type response;
    // A fresh Beast response holds status 200; zero marks that no answer was read if the handshake
    // fails early.
    response.result(0u);
    // host and target are used during the handshake; request is a coroutine parameter and so stays
    // alive, and only its headers were moved out.
    auto [ec] = co_await ws.async_handshake(response, request.host, request.target,
                                            asio::as_tuple(asio::use_awaitable));
    WsUpgradeOutcome out;
    out.status = response.result_int();
    // Read before the error check, so a declined upgrade reports its subprotocol and status too.
    if (auto it = response.find(beast::http::field::sec_websocket_protocol); it != response.end()) {
        out.subprotocol = std::string(it->value());
    }
    if (ec) {
        out.error = Error::from_error_code(ec);
        co_return out;
    }
    out.ws = std::move(transport);
    co_return out;
}

}  // namespace

asio::awaitable<WsUpgradeOutcome> websocket_upgrade(RelayStream stream, WsUpgradeRequest request) {
    auto transport = std::make_unique<BeastWs>(std::move(stream));
    auto upgrading = upgrade(std::move(transport), std::move(request));
    co_return co_await std::move(upgrading);
}

}  // namespace taln_relay

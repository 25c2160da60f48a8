#include "taln_relay/ws_beast.hpp"

#include "taln_relay/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <type_traits>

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
    auto ex = asio::get_associated_executor(handler, stream.get_executor());
    asio::post(ex, asio::append(std::forward<Handler>(handler), boost::system::error_code()));
}

// Beast closes the socket at the bottom when one of its own time-outs fires.
void beast_close_socket(ProxyStream& stream) {
    boost::system::error_code ec;
    stream.lowest_layer().close(ec);
}

namespace {

constexpr std::string_view kClosedText = "Trying to work with closed connection";

using TlsNext = asio::ssl::stream<ProxyStream>;

// Adds the relay's headers to the upgrade request.
struct AddHeaders {
    std::vector<std::pair<std::string, std::string>> headers;
    void operator()(websocket::request_type& req) const {
        for (const auto& [name, value] : headers) req.insert(name, value);
    }
};

template <class Next>
class BeastWs final : public WsTransport {
public:
    template <class Arg>
    BeastWs(Arg&& next, std::unique_ptr<asio::ssl::context> context)
        : context_(std::move(context)), ws_(std::forward<Arg>(next)) {}

    websocket::stream<Next>& ws() { return ws_; }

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

    support::Expected<void, Error> queue_close(std::uint16_t code) override {
        if (close_sent_) return unexpected(Error(std::string(kClosedText)));
        close_sent_ = true;
        queue_.push_back(Outgoing{true, code, Bytes()});
        return {};
    }

    bool is_closed() const override { return close_sent_ || close_received_; }

    asio::awaitable<support::Expected<void, Error>> flush() override {
        while (!queue_.empty()) {
            Outgoing item = std::move(queue_.front());
            queue_.pop_front();
            boost::system::error_code ec;
            if (item.close) {
                if (close_received_) continue;  // the relay's Close was answered already
                const websocket::close_reason reason(item.code);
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
        shut_down_ = true;
        ProxyStream* proxy = nullptr;
        if constexpr (std::is_same_v<Next, TlsNext>) {
            TlsNext& tls = ws_.next_layer();
            if (tls.lowest_layer().is_open()) {
                // The relay may have gone already; the TCP shutdown below still ends the connection.
                auto ec = co_await send_close_notify(tls);
                (void)ec;
            }
            proxy = &tls.next_layer();
        } else {
            proxy = &ws_.next_layer();
        }
        co_return co_await proxy->shutdown();
    }

private:
    struct Outgoing {
        bool close = false;
        std::uint16_t code = 0;
        Bytes payload;
    };

    std::unique_ptr<asio::ssl::context> context_;  // kept for the TLS stream's lifetime
    websocket::stream<Next> ws_;
    std::deque<Outgoing> queue_;
    bool close_sent_ = false;
    bool close_received_ = false;
    bool ended_ = false;
    bool shut_down_ = false;
};

template <class Next>
asio::awaitable<WsUpgradeOutcome> upgrade(std::unique_ptr<BeastWs<Next>> transport, WsUpgradeRequest request) {
    auto& ws = transport->ws();
    ws.read_message_max(kWsMaxIncomingPayload);
    // One frame per message: relay frames are far below the outgoing fragment size.
    ws.auto_fragment(false);
    ws.set_option(websocket::stream_base::decorator(AddHeaders{std::move(request.headers)}));

    websocket::response_type response;
    response.result(0u);
    auto [ec] = co_await ws.async_handshake(response, request.host, request.target,
                                            asio::as_tuple(asio::use_awaitable));
    WsUpgradeOutcome out;
    out.status = response.result_int();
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
    if (stream.is_tls()) {
        auto context = std::move(stream).take_context();
        auto tls = std::move(stream).take_tls();
        auto transport = std::make_unique<BeastWs<TlsNext>>(std::move(*tls), std::move(context));
        auto upgrading = upgrade<TlsNext>(std::move(transport), std::move(request));
        co_return co_await std::move(upgrading);
    }
    auto transport = std::make_unique<BeastWs<ProxyStream>>(std::move(stream).take_plain(), nullptr);
    auto upgrading = upgrade<ProxyStream>(std::move(transport), std::move(request));
    co_return co_await std::move(upgrading);
}

}  // namespace taln_relay

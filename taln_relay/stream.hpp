// The byte streams under a relay connection's WebSocket.
//
//   ProxyStream  the transport under the relay's TLS layer: `Direct`, a TCP connection to the relay, or
//                `Tunneled`, a CONNECT tunnel through an HTTP proxy, whose link to the proxy is plain TCP or
//                TLS over TCP. A tunnel first hands out the bytes the proxy sent right behind its answer
//                (read ahead while the answer head was parsed), then reads from the link.
//   RelayStream  `Plain` (a ProxyStream) or `Tls` (TLS to the relay over a ProxyStream).
//
// Both are Asio streams (async_read_some / async_write_some); use them from one strand. For the dialing
// code and the WebSocket client only: most code never sees them.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace taln_relay {

// TLS over TCP, with the Asio context it was made from.
struct TlsTcpStream {
    std::unique_ptr<boost::asio::ssl::context> context;
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream;
};

class ProxyStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using lowest_layer_type = boost::asio::ip::tcp::socket;

    // `Direct`: a TCP connection to the relay.
    static ProxyStream direct(boost::asio::ip::tcp::socket socket);
    // `Tunneled` over a plain link to the proxy.
    static ProxyStream tunneled(boost::asio::ip::tcp::socket link, std::vector<std::uint8_t> leftover);
    // `Tunneled` over a TLS link to the proxy.
    static ProxyStream tunneled(TlsTcpStream link, std::vector<std::uint8_t> leftover);

    ProxyStream(ProxyStream&&) noexcept = default;
    ProxyStream& operator=(ProxyStream&&) noexcept = default;

    bool is_tunneled() const { return tunneled_; }
    bool has_tls_link() const { return tls_.stream != nullptr; }
    // Leftover bytes not yet handed out.
    std::size_t leftover_remaining() const { return drained_ ? 0 : leftover_.size() - read_pos_; }

    executor_type get_executor() { return lowest_layer().get_executor(); }
    // The TCP socket at the bottom (to the relay, or to the proxy).
    lowest_layer_type& lowest_layer() { return tls_.stream ? tls_.stream->next_layer() : tcp_; }

    // The peer of the bottom TCP socket (for a tunnel: the proxy). Error: the I/O error.
    support::Expected<boost::asio::ip::tcp::endpoint, support::Error> peer_addr();
    support::Expected<boost::asio::ip::tcp::endpoint, support::Error> local_addr();

    // Sends a TLS link's close notification (without waiting for the proxy's), then shuts the TCP write
    // side down; a socket that is no longer connected counts as shut down.
    boost::asio::awaitable<support::Expected<void, support::Error>> shutdown();

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& b) { start_read(std::move(handler), b); }, token,
            buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler, const ConstBuffers& b) {
                if (tls_.stream) {
                    tls_.stream->async_write_some(b, std::move(handler));
                } else {
                    tcp_.async_write_some(b, std::move(handler));
                }
            },
            token, buffers);
    }

private:
    explicit ProxyStream(boost::asio::ip::tcp::socket socket) : tcp_(std::move(socket)) {}

    template <class Handler, class MutableBuffers>
    void start_read(Handler handler, const MutableBuffers& buffers) {
        if (!drained_) {
            std::size_t n = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(leftover_.data() + read_pos_, leftover_.size() - read_pos_));
            if (n > 0) {
                read_pos_ += n;
                auto ex = boost::asio::get_associated_executor(handler, get_executor());
                boost::asio::post(ex, boost::asio::append(std::move(handler), boost::system::error_code(), n));
                return;
            }
            if (read_pos_ == leftover_.size()) {
                drained_ = true;
                std::vector<std::uint8_t>().swap(leftover_);
                read_pos_ = 0;
            }
        }
        if (tls_.stream) {
            tls_.stream->async_read_some(buffers, std::move(handler));
        } else {
            tcp_.async_read_some(buffers, std::move(handler));
        }
    }

    boost::asio::ip::tcp::socket tcp_;  // Direct, or a plain link (unused with a TLS link)
    TlsTcpStream tls_;                  // a TLS link
    bool tunneled_ = false;
    std::vector<std::uint8_t> leftover_;
    std::size_t read_pos_ = 0;
    bool drained_ = true;
};

// Sends the TLS close notification and writes it out, without waiting for the peer's.
template <class Next>
boost::asio::awaitable<boost::system::error_code> send_close_notify(boost::asio::ssl::stream<Next>& tls) {
    SSL* ssl = tls.native_handle();
    // Marking the peer's notification as received makes OpenSSL finish once ours is written.
    SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
    auto [ec] = co_await tls.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
}

// Shutting down a socket that is no longer connected counts as done.
inline bool counts_as_shut_down(const boost::system::error_code& ec) {
    return !ec || ec == boost::asio::error::not_connected || ec == boost::asio::error::bad_descriptor;
}

class RelayStream {
public:
    using Tls = boost::asio::ssl::stream<ProxyStream>;

    static RelayStream plain(ProxyStream stream);
    // `context` is the one `stream` was made from.
    static RelayStream tls(std::unique_ptr<boost::asio::ssl::context> context, std::unique_ptr<Tls> stream);

    RelayStream(RelayStream&&) noexcept = default;
    RelayStream& operator=(RelayStream&&) noexcept = default;

    bool is_tls() const { return tls_ != nullptr; }
    // The stream under TLS (the whole stream for `Plain`).
    ProxyStream& proxy_stream() { return tls_ ? tls_->next_layer() : *plain_; }
    // The TLS layer; null for `Plain`.
    Tls* tls_stream() { return tls_.get(); }

    // Taking the stream out (for the WebSocket client, which owns its next layer).
    ProxyStream take_plain() && { return std::move(*plain_); }
    std::unique_ptr<Tls> take_tls() && { return std::move(tls_); }
    std::unique_ptr<boost::asio::ssl::context> take_context() && { return std::move(context_); }

private:
    RelayStream() = default;
    std::unique_ptr<ProxyStream> plain_;
    std::unique_ptr<boost::asio::ssl::context> context_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace taln_relay

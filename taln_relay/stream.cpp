/*
 * Builds the direct, tunneled and TLS forms of a relay connection's transport and handles its
 * addresses and shutdown. Address queries and shutdown go through lowest_layer(), which picks the
 * TCP socket under the TLS link if there is one, so they work alike for each form.
 */
#include "taln_relay/stream.hpp"

namespace taln_relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::Error;
using support::unexpected;

ProxyStream ProxyStream::direct(tcp::socket socket) {
    return ProxyStream(std::move(socket));
}

ProxyStream ProxyStream::tunneled(tcp::socket link, std::vector<std::uint8_t> leftover) {
    ProxyStream s(std::move(link));
    s.tunneled_ = true;
    s.leftover_ = std::move(leftover);
    // Makes reads serve `leftover` before the link. An empty one is harmless: the first read
    // copies nothing, marks it drained and goes on to the link.
    s.drained_ = false;
    return s;
}

ProxyStream ProxyStream::tunneled(TlsTcpStream link, std::vector<std::uint8_t> leftover) {
    // `tcp_` has no default constructor, so it gets an unopened socket on the link's executor.
    // That executor must be read before `link` is moved below.
    ProxyStream s(tcp::socket(link.stream->get_executor()));
    s.tls_ = std::move(link);
    s.tunneled_ = true;
    s.leftover_ = std::move(leftover);
    s.drained_ = false;
    return s;
}

support::Expected<tcp::endpoint, Error> ProxyStream::peer_addr() {
    boost::system::error_code ec;
    auto ep = lowest_layer().remote_endpoint(ec);
    if (ec) return unexpected(Error::from_error_code(ec));
    return ep;
}

support::Expected<tcp::endpoint, Error> ProxyStream::local_addr() {
    boost::system::error_code ec;
    auto ep = lowest_layer().local_endpoint(ec);
    if (ec) return unexpected(Error::from_error_code(ec));
    return ep;
}

asio::awaitable<support::Expected<void, Error>> ProxyStream::shutdown() {
    if (tls_.stream && lowest_layer().is_open()) {
        auto ec = co_await send_close_notify(*tls_.stream);
        (void)ec;  // the TCP shutdown below still ends the link
    }
    boost::system::error_code ec;
    // Closes only the sending direction, so data still on its way from the peer can be read.
    lowest_layer().shutdown(tcp::socket::shutdown_send, ec);
    if (!counts_as_shut_down(ec)) co_return unexpected(Error::from_error_code(ec));
    co_return support::Expected<void, Error>();
}

RelayStream RelayStream::plain(ProxyStream stream) {
    RelayStream r;
    r.plain_ = std::make_unique<ProxyStream>(std::move(stream));
    return r;
}

RelayStream RelayStream::tls(std::unique_ptr<asio::ssl::context> context, std::unique_ptr<Tls> stream) {
    RelayStream r;
    // The context is declared before the stream in RelayStream and is therefore destroyed after
    // it.
    r.context_ = std::move(context);
    r.tls_ = std::move(stream);
    return r;
}

}  // namespace taln_relay

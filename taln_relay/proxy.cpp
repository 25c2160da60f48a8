/*
 * Opens a tunnel to a relay through an HTTP proxy. The dialing coroutine connects to the proxy,
 * wraps the socket in TLS unless the proxy's scheme is "http", then sends a CONNECT request for
 * the relay's host and port and reads the head of the answer. A 2xx status yields a stream made of
 * the link and the bytes already read past that head; failures on the way become dial errors. The
 * text helpers keep the proxy password out of the log lines.
 */
#include "taln_relay/proxy.hpp"

#include "support/codec/codec.hpp"
#include "support/log/log.hpp"
#include "taln_relay/dial.hpp"
#include "taln_relay/tls_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

namespace taln_relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using support::Error;
using support::unexpected;

// Beast answers "<unknown-status>" for codes it does not know, which is reworded here: 407 gives
// "407 Proxy Authentication Required", 599 gives "599 <unknown status code>".
std::string http_status_text(unsigned status) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    if (reason == "<unknown-status>") reason = "<unknown status code>";
    return fmt::format("{} {}", status, reason);
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// What the tunnel needs from the proxy's answer: the status decides whether it opens, and the
// leftover bytes already belong to the tunnelled stream.
struct ProxyAnswer {
    unsigned status = 0;
    std::vector<std::uint8_t> leftover;
};

// Sends the request head and reads the answer head; the bytes read past it are kept.
template <class Link>
asio::awaitable<support::Expected<ProxyAnswer, Error>> exchange(Link& link, std::string head) {
    // The head is taken by value, so it lives in the coroutine frame until the write has finished;
    // as_tuple turns failures into an error code instead of an exception.
    auto [wec, written] = co_await asio::async_write(link, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec) co_return unexpected(Error::from_error_code(wec));
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // Reads only as far as the end of the header. The parser consumes the head from the buffer,
    // but a read may have fetched more than that.
    auto [rec, read] = co_await http::async_read_header(link, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)read;
    if (rec) co_return unexpected(Error::from_error_code(rec));
    ProxyAnswer answer;
    answer.status = parser.get().result_int();
    auto data = buffer.data();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    // If one read brings 60 bytes and the head "HTTP/1.1 200 Connection established" with its two
    // line ends takes 39, the other 21 are kept. Dropping them would lose the start of what the
    // far side sent.
    answer.leftover.assign(bytes, bytes + data.size());
    co_return answer;
}

}  // namespace

std::string ConnectRequest::head() const {
    std::string out = fmt::format("CONNECT {} HTTP/1.1\r\n", target);
    for (const auto& h : headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
    out += "\r\n";
    return out;
}

// Renders the request for logging, with header names in lower case. A sensitive value is replaced
// by the bare word Sensitive, so the credentials header shows as "proxy-authorization": Sensitive.
// Use this and not head() for log output.
std::string ConnectRequest::debug_string() const {
    std::string fields;
    for (const auto& h : headers) {
        if (!fields.empty()) fields += ", ";
        fields += fmt::format("\"{}\": {}", lower(h.name), h.sensitive ? "Sensitive" : "\"" + h.value + "\"");
    }
    return fmt::format("Request {{ method: CONNECT, uri: {}, version: HTTP/1.1, headers: {{{}}}, body: () }}",
                       target, fields);
}

// Builds the CONNECT request from two URLs: the target comes from the relay URL, the credentials
// from the proxy URL. A relay at host relay.example and port 443 gives the target
// relay.example:443. A missing or empty host and an undeterminable port are errors.
support::Expected<ConnectRequest, Error> make_connect_request(const support::url::Url& url,
                                                              const support::url::Url& proxy_url) {
    auto host = url.host_str();
    if (!host || host->empty()) {
        return unexpected(Error::with_message(DialError::InvalidUrl, fmt::format("Invalid URL: {}", url.as_str())));
    }
    auto port = url_port(url);
    if (!port) return unexpected(Error(DialError::InvalidTargetPort));

    ConnectRequest request;
    request.target = fmt::format("{}:{}", *host, *port);
    request.headers.push_back({"Host", std::string(*host), false});
    request.headers.push_back({"Proxy-Connection", "Keep-Alive", false});
    // The user name alone decides: without one no credentials are sent, even if a password is set.
    // For user and pass the encoded text is that of "user:pass", giving "Basic dXNlcjpwYXNz". The
    // true flag marks the header as sensitive for debug_string.
    if (!proxy_url.username().empty()) {
        std::string credentials = fmt::format("{}:{}", proxy_url.username(), proxy_url.password());
        std::string encoded = support::codec::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()});
        request.headers.push_back({"Proxy-Authorization", "Basic " + encoded, true});
    }
    return request;
}

support::url::Url with_password_masked(const support::url::Url& url) {
    support::url::Url masked = url;
    // Works on a copy, and leaves an empty password alone so that the logged URL does not appear
    // to have one.
    if (!masked.password().empty()) masked.set_password("***");
    return masked;
}

asio::awaitable<support::Expected<ProxyStream, Error>> MaybeTlsStreamBuilder::dial_url_proxy() const {
    const support::url::Url& proxy = *proxy_url;
    TLOG_DEBUG("taln_relay::client::tls",
               {{"self.url", url.as_str()}, {"proxy_url", with_password_masked(proxy).as_str()}},
               "dial url via proxy");

    auto dialing = dial_happy_eyeballs(dial, proxy, ipv6_first);
    auto tcp = co_await std::move(dialing);
    if (!tcp) {
        // The dialer was given the proxy's URL, so its port error concerns the proxy and is
        // renamed to keep it apart from a bad relay port, which make_connect_request reports.
        if (tcp.error().is(DialError::InvalidTargetPort)) co_return unexpected(Error(DialError::ProxyInvalidTargetPort));
        co_return unexpected(std::move(tcp).error());
    }

    std::optional<TlsTcpStream> tls_link;
    // Any scheme other than "http" gets TLS to the proxy itself; this layer is separate from
    // whatever later runs inside the tunnel.
    if (proxy.scheme() != "http") {
        auto host = proxy.host_str();
        if (!host) {
            co_return unexpected(Error::with_message(DialError::ProxyInvalidUrl,
                                                     fmt::format("Invalid Proxy URL {}", proxy.as_str())));
        }
        auto name = tls_server_name(*host);
        if (!name) {
            co_return unexpected(Error::with_message(DialError::ProxyInvalidTlsServername,
                                                     fmt::format("Invalid proxy TLS servername: {}", *host)));
        }
        TlsTcpStream link;
        // Context and stream sit on the heap, so moving the link later moves only the pointers and
        // leaves both objects in place.
        link.context = std::make_unique<asio::ssl::context>(asio_context(tls_config));
        link.stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(*tcp), *link.context);
        // Must come before the handshake, since it sets up the native handle for this server name.
        if (auto prepared = tls_config.prepare_connection(link.stream->native_handle(), *name); !prepared) {
            co_return unexpected(transparent_dial_error(DialError::Io, std::move(prepared).error()));
        }
        auto [ec] = co_await link.stream->async_handshake(asio::ssl::stream_base::client,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec) {
            co_return unexpected(transparent_dial_error(
                DialError::Io, detail::tls_handshake_error(ec, link.stream->native_handle())));
        }
        tls_link.emplace(std::move(link));
    }

    // Runs after the proxy has been dialed, so a bad relay URL is only reported once the proxy
    // connection stands.
    auto request = make_connect_request(url, proxy);
    if (!request) co_return unexpected(std::move(request).error());
    if (!proxy.username().empty()) {
        TLOG_DEBUG("taln_relay::client::tls", "setting proxy-authorization: username={}", proxy.username());
    }
    TLOG_DEBUG("taln_relay::client::tls", "Sending proxy request: {}", request->debug_string());

    std::string head = request->head();
    // A placeholder to give the variable a value; both branches below overwrite it.
    support::Expected<ProxyAnswer, Error> answer = unexpected(Error("no answer"));
    if (tls_link) {
        auto exchanging = exchange(*tls_link->stream, std::move(head));
        answer = co_await std::move(exchanging);
    } else {
        // Reached only without TLS; otherwise the socket has been moved into the TLS stream and
        // must not be used.
        auto exchanging = exchange(*tcp, std::move(head));
        answer = co_await std::move(exchanging);
    }
    if (!answer) {
        TLOG_ERROR("taln_relay::client::tls", "Proxy connection failed: {}", answer.error().chain_string());
        co_return unexpected(Error(DialError::ProxyConnect, std::move(answer).error()));
    }
    // Any 2xx opens the tunnel; 407, for example, ends in "Failed proxy connection: 407 Proxy
    // Authentication Required".
    if (answer->status < 200 || answer->status > 299) {
        co_return unexpected(Error::with_message(
            DialError::ProxyConnectInvalidStatus,
            fmt::format("Failed proxy connection: {}", http_status_text(answer->status))));
    }
    if (tls_link) co_return ProxyStream::tunneled(std::move(*tls_link), std::move(answer->leftover));
    co_return ProxyStream::tunneled(std::move(*tcp), std::move(answer->leftover));
}

}  // namespace taln_relay

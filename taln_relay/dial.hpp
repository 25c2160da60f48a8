// Reaching a relay: TCP with staggered attempts over the resolved addresses (Happy Eyeballs style), an
// optional CONNECT tunnel through an HTTP(S) proxy (proxy.hpp), then TLS unless the dial URL is plain.
//
//     MaybeTlsStreamBuilder b{dial_url, tls_config, proxy_url, DialContext{resolver, clock, nullptr}, ipv6};
//     auto stream = co_await b.connect();       // Expected<RelayStream, Error>; errors: ConnectError
//
//     auto tcp = co_await dial_happy_eyeballs(ctx, url, ipv6_first);   // Expected<tcp::socket, Error>
//
// The dial: the host is resolved through the DNS front (each family bounded by kDnsLookupTimeout). The
// first attempt starts as soon as an address of the preferred family arrives, kOtherFamilyGrace after the
// first address of the other family, or when the resolution ends, whichever comes first; later attempts
// start kAttemptStagger apart, alternating families, and at once when every running attempt has failed.
// Each TCP attempt is cut off after kTcpConnectTimeout. The first connection wins and the rest are
// cancelled; when none succeeds the most recent error is returned (DnsError::NoResponse without any).
// All delays run on the context's clock. Cancelling the caller cancels everything.
//
// Log events (target taln_relay::client::tls): DEBUG "TCP stream connected" (server_addr, local_addr);
// TRACE "Starting handshake" / "Starting TLS handshake" / "tls_connector connect success"; per attempt,
// inside the INFO span "connect" (addr): TRACE "connecting TCP stream", DEBUG "failed to connect: {}",
// TRACE "TCP stream connected".
#pragma once

#include "support/async/clock.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"
#include "taln_relay/client.hpp"
#include "taln_relay/resolver.hpp"
#include "taln_relay/stream.hpp"
#include "taln_relay/tls.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace taln_relay {

// Time-out of each family's lookup of the relay's (or proxy's) host.
inline constexpr support::async::Duration kDnsLookupTimeout = std::chrono::seconds(3);
// Between the starts of two TCP attempts while one is still running.
inline constexpr support::async::Duration kAttemptStagger = std::chrono::milliseconds(250);
// How long the preferred family gets to arrive when the other family's address came first.
inline constexpr support::async::Duration kOtherFamilyGrace = std::chrono::milliseconds(50);
// Limit on one TCP connection attempt.
inline constexpr support::async::Duration kTcpConnectTimeout = std::chrono::milliseconds(1500);

// Sources: `Dns` a DnsError (or the resolver's error), `Timeout` the time-out, `Io` the I/O error,
// `ProxyConnect` the proxy exchange's error. `Dns`, `Timeout` and `Io` are transparent: their message is
// their source's. Fields appear in the messages of the others.
enum class DialError {
    InvalidTargetPort,
    Dns,
    Timeout,
    Io,
    InvalidUrl,
    ProxyConnectInvalidStatus,
    ProxyInvalidUrl,
    ProxyConnect,
    ProxyInvalidTlsServername,
    ProxyInvalidTargetPort,
};

// Wrapping an error in a transparent variant (Dns, Timeout, Io).
support::Error transparent_dial_error(DialError variant, support::Error source);

// The URL's explicit port, else 80 for ws and http, 443 for wss and https; nothing for other schemes.
std::optional<std::uint16_t> url_port(const support::url::Url& url);

// The TLS server name for a host text as written in a URL: a valid DNS name without one trailing dot,
// else an IPv4 or IPv6 address; nothing otherwise (a bracketed IPv6 host included).
std::optional<std::string> tls_server_name(std::string_view host);

enum class AddressFamily { V4, V6 };

// The addresses waiting for an attempt, in arrival order, and the family wanted next.
struct AddressQueue {
    std::deque<boost::asio::ip::address> addrs;
    AddressFamily want = AddressFamily::V4;
};

// Takes the first queued address of the wanted family, else the first queued one; the wanted family
// switches after every address taken. Nothing when the queue is empty.
std::optional<boost::asio::ip::address> pop_family(AddressQueue& queue);

// Opens TCP connections (the connect primitive only: no time-out, no socket options).
class TcpConnector {
public:
    virtual ~TcpConnector() = default;
    // A socket on `ex` connected to `endpoint`, or the I/O error. Cancellable.
    virtual boost::asio::awaitable<support::Expected<boost::asio::ip::tcp::socket, support::Error>> connect(
        boost::asio::any_io_executor ex, boost::asio::ip::tcp::endpoint endpoint) = 0;
};

// The system's TCP connect.
std::shared_ptr<TcpConnector> system_tcp_connector();

// What a dial uses besides its URL.
struct DialContext {
    std::shared_ptr<HostResolver> resolver;
    support::async::Clock clock;
    // Null: system_tcp_connector().
    std::shared_ptr<TcpConnector> connector;
};

// A TCP connection to the host of `url` at url_port(url), TCP no-delay on. Errors: DialError
// (InvalidTargetPort before any lookup; otherwise the last Dns, Timeout or Io error).
boost::asio::awaitable<support::Expected<boost::asio::ip::tcp::socket, support::Error>> dial_happy_eyeballs(
    DialContext ctx, support::url::Url url, bool ipv6_first);

// One connection attempt's stream to a relay.
struct MaybeTlsStreamBuilder {
    // The dial URL (ws or wss).
    support::url::Url url;
    // For the relay and for an HTTPS proxy.
    TlsClientConfig tls_config;
    std::optional<support::url::Url> proxy_url;
    DialContext dial;
    bool ipv6_first = false;

    // TLS for every scheme but ws and http. Errors: ConnectError (Dial, NoLocalAddr, InvalidTlsServername,
    // Tls).
    boost::asio::awaitable<support::Expected<RelayStream, support::Error>> connect() const;
    // The server name the relay's certificate must name.
    std::optional<std::string> tls_servername() const;
    // The CONNECT tunnel through proxy_url (proxy.cpp). Errors: DialError.
    boost::asio::awaitable<support::Expected<ProxyStream, support::Error>> dial_url_proxy() const;
};

namespace detail {
// The TLS handshake's I/O error, with the certificate check's reason when that is what failed.
support::Error tls_handshake_error(const boost::system::error_code& ec, ssl_st* ssl);
}  // namespace detail

}  // namespace taln_relay

template <>
struct support::ErrorCatalog<taln_relay::DialError> {
    static constexpr std::string_view type_name = "DialError";
    static constexpr ErrorVariant variants[] = {
        {"InvalidTargetPort", "Invalid target port"},
        {"Dns", "DialError::Dns"},
        {"Timeout", "DialError::Timeout"},
        {"Io", "DialError::Io"},
        {"InvalidUrl", "Invalid URL"},
        {"ProxyConnectInvalidStatus", "Failed proxy connection"},
        {"ProxyInvalidUrl", "Invalid Proxy URL"},
        {"ProxyConnect", "failed to establish proxy connection"},
        {"ProxyInvalidTlsServername", "Invalid proxy TLS servername"},
        {"ProxyInvalidTargetPort", "Invalid proxy target port"},
    };
};

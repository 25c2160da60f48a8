/*
 * Opens the byte stream to a relay: a TCP connection, direct or through a proxy, with TLS on top
 * unless the scheme is ws or http. For a direct dial, addresses arrive one by one from the
 * resolver into a queue, pop_family() takes them out with the families alternating, and each gets
 * its own attempt task. The starts are staggered by a timer, the first attempt to succeed wins,
 * and the latest error is reported if none does. MaybeTlsStreamBuilder::connect() puts either kind
 * of connection into a ProxyStream, then derives the TLS name from the URL and does the handshake.
 */
#include "taln_relay/dial.hpp"

#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln_base/endpoint_addr.hpp"
#include "taln_relay/tls_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace taln_relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using support::Error;
using support::unexpected;
using support::async::Clock;

namespace {

// The longest DNS name, without a trailing dot, and the longest label.
constexpr std::size_t kMaxDnsNameLen = 253;
constexpr std::size_t kMaxDnsLabelLen = 63;
// Longer texts are not tried as IPv4 addresses.
constexpr std::size_t kMaxIpv4TextLen = 15;

// What the attempt's time-out reports.
constexpr std::string_view kElapsedText = "deadline has elapsed";

bool is_label_char(char c) {
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 may be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// A host name usable as a TLS reference identifier: labels of letters, digits, "-" and "_", no label
// starting or ending with "-", and a last label that is not all digits (that would be an IP address).
bool is_valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxDnsNameLen) return false;
    std::size_t start = 0;
    bool last_all_digits = false;
    for (;;) {
        std::size_t dot = name.find('.', start);
        std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
        if (label.empty() || label.size() > kMaxDnsLabelLen) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), is_label_char)) return false;
        last_all_digits = std::all_of(label.begin(), label.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !last_all_digits;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// The error on one line with its causes, each repeated message (a transparent wrapper's) written once.
std::string one_line(const Error& e) {
    std::string out(e.message());
    std::string_view previous = e.message();
    for (const Error* s = e.source(); s != nullptr; s = s->source()) {
        // Compared only with the message written last, so a chain of a, a, b, a gives "a: b: a".
        if (s->message() == previous) continue;
        out += ": ";
        out += s->message();
        previous = s->message();
    }
    return out;
}

class SystemTcpConnector final : public TcpConnector {
public:
    asio::awaitable<support::Expected<tcp::socket, Error>> connect(asio::any_io_executor ex,
                                                                   tcp::endpoint endpoint) override {
        tcp::socket socket(ex);
        auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return unexpected(Error::from_error_code(ec));
        co_return std::move(socket);
    }
};

using AttemptResult = support::Expected<tcp::socket, Error>;

// One TCP attempt: connect within kTcpConnectTimeout, then switch no-delay on.
asio::awaitable<AttemptResult> attempt(std::shared_ptr<TcpConnector> connector, Clock clock,
                                       asio::any_io_executor ex, tcp::endpoint endpoint) {
    std::string addr = endpoint_text(endpoint);
    support::log::Span span = TSPAN_INFO("taln_relay::client::tls", "connect", {{"addr", addr}});
    TLOG_TRACE("taln_relay::client::tls", span, "connecting TCP stream");

    // The connect runs as a task of its own so that it is cancelled however this attempt ends: by its
    // time-out, by the dial's end, or by the caller's cancellation.
    auto connecting = support::async::spawn(ex, connector->connect(ex, endpoint));
    // The join branch comes first, so a connect that finishes just as the time runs out still
    // counts.
    auto limited =
        support::async::select_biased(connecting.on_join(), support::async::on_sleep(clock, kTcpConnectTimeout));
    auto outcome = co_await std::move(limited);
    std::optional<AttemptResult> result;
    std::optional<Error> failure;
    if (outcome.index() == 1) {
        failure = transparent_dial_error(DialError::Timeout, Error(std::string(kElapsedText)));
    } else if (auto& ended = std::get<0>(outcome); !ended.is_completed()) {
        failure = transparent_dial_error(DialError::Io, Error("connection attempt ended: " + ended.to_string()));
    } else if (!ended.value()) {
        failure = transparent_dial_error(DialError::Io, std::move(ended.value()).error());
    } else {
        result.emplace(std::move(ended.value()));
    }
    if (failure) {
        TLOG_DEBUG("taln_relay::client::tls", span, "failed to connect: {}", one_line(*failure));
        co_return unexpected(std::move(*failure));
    }

    tcp::socket socket = std::move(**result);
    TLOG_TRACE("taln_relay::client::tls", span, "TCP stream connected");
    boost::system::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    // A connected socket that refuses the option counts as a failed attempt, and the dial goes on
    // with other addresses.
    if (ec) co_return unexpected(transparent_dial_error(DialError::Io, Error::from_error_code(ec)));
    co_return std::move(socket);
}

AddressFamily family_of(const asio::ip::address& a) {
    return a.is_v6() ? AddressFamily::V6 : AddressFamily::V4;
}

}  // namespace

// Takes over the message of its source and keeps the source in the chain, so the same text is
// there twice; one_line() drops the repeat. The message is copied before source is moved.
Error transparent_dial_error(DialError variant, Error source) {
    std::string message(source.message());
    return Error::with_message(variant, std::move(message), std::move(source));
}

// An explicit port wins over the scheme's default. Any other scheme without a port gives nullopt,
// which dial_happy_eyeballs() turns into InvalidTargetPort.
std::optional<std::uint16_t> url_port(const support::url::Url& url) {
    if (auto port = url.port()) return port;
    std::string_view scheme = url.scheme();
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    return std::nullopt;
}

std::optional<std::string> tls_server_name(std::string_view host) {
    if (host.empty()) return std::nullopt;
    if (is_valid_dns_name(host)) {
        if (host.back() == '.') host.remove_suffix(1);
        return std::string(host);
    }
    if (host.size() <= kMaxIpv4TextLen) {
        if (auto v4 = taln_base::parse_ipv4(host)) return taln_base::ipv4_to_string(*v4);
    }
    if (auto v6 = taln_base::parse_ipv6(host)) return taln_base::ipv6_to_string(*v6);
    return std::nullopt;
}

// Takes the first address of the wanted family, or the oldest one when that family has none, and
// flips want either way. With V6 wanted and v4a, v4b queued, v4a is taken and want becomes V4; if
// v6a arrives then, v4b still goes before it. Order within a family is kept.
std::optional<asio::ip::address> pop_family(AddressQueue& queue) {
    if (queue.addrs.empty()) return std::nullopt;
    auto it = std::find_if(queue.addrs.begin(), queue.addrs.end(),
                           [&](const asio::ip::address& a) { return family_of(a) == queue.want; });
    if (it == queue.addrs.end()) it = queue.addrs.begin();
    asio::ip::address addr = *it;
    queue.addrs.erase(it);
    queue.want = queue.want == AddressFamily::V4 ? AddressFamily::V6 : AddressFamily::V4;
    return addr;
}

std::shared_ptr<TcpConnector> system_tcp_connector() {
    static const auto connector = std::make_shared<SystemTcpConnector>();
    return connector;
}

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once the frame of
// a spawned attempt is inlined here; the frame's own operators do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<support::Expected<tcp::socket, Error>> dial_happy_eyeballs(DialContext ctx,
                                                                           support::url::Url url,
                                                                           bool ipv6_first) {
    auto port = url_port(url);
    if (!port) co_return unexpected(Error(DialError::InvalidTargetPort));
    std::shared_ptr<TcpConnector> connector = ctx.connector ? ctx.connector : system_tcp_connector();
    auto ex = co_await asio::this_coro::executor;

    auto resolving = ctx.resolver->resolve_host_all(url, kDnsLookupTimeout);
    HostLookup lookup = co_await std::move(resolving);

    const AddressFamily preferred = ipv6_first ? AddressFamily::V6 : AddressFamily::V4;
    AddressQueue queue{{}, preferred};
    support::async::TaskSet<AttemptResult> attempts;
    // One timer serves two waits: before the first attempt it gives the preferred family time to
    // show up, afterwards it spaces the attempts. attempt_started tells which of them is running.
    support::async::Timer delay(ctx.clock);
    bool attempt_started = false;
    bool resolution_ended = false;
    std::optional<Error> last_error;

    for (;;) {
        // The dial has failed only when no address can still arrive, none is queued and no attempt
        // runs.
        if (resolution_ended && queue.addrs.empty() && attempts.empty()) break;
        if (!delay.is_armed()) {
            if (auto addr = pop_family(queue)) {
                attempts.spawn(ex, attempt(connector, ctx.clock, ex, tcp::endpoint(*addr, *port)));
                attempt_started = true;
                delay.reset_after(kAttemptStagger);
            }
        }

        // At least one branch is enabled: with resolution over and no attempt running, an address
        // must still be queued, held back by an armed timer, or it would have been started just
        // above. Finished attempts come first, so a success is taken before further work.
        auto next = support::async::select_biased(support::async::when(!attempts.empty(), attempts.on_join_next()),
                                                  support::async::when(!resolution_ended, lookup.items.on_recv()),
                                                  support::async::when(delay.is_armed(), delay.on_elapsed()));
        auto event = co_await std::move(next);
        switch (event.index()) {
        case 0: {
            auto& ended = std::get<0>(event);
            // The first success wins; returning destroys attempts and so ends those still running.
            if (ended.is_completed() && ended.value()) co_return std::move(*ended.value());
            if (ended.is_completed()) {
                // Overwritten by each later failure, so the error reported is the latest one,
                // whether from DNS or from a connect.
                last_error = std::move(ended.value()).error();
            } else {
                last_error = transparent_dial_error(
                    DialError::Io, Error("connection attempt ended: " + ended.to_string()));
            }
            // Nothing left running: the next address need not wait for the stagger.
            if (attempts.empty()) delay.disarm();
            break;
        }
        case 1: {
            auto& item = std::get<1>(event);
            if (!item) {
                resolution_ended = true;
                // No more addresses can come, so there is no point in waiting for the preferred
                // family. A stagger between attempts stays in force.
                if (!attempt_started) delay.disarm();
            } else if (*item) {
                const asio::ip::address& addr = **item;
                queue.addrs.push_back(addr);
                // With V6 preferred, a V4 address arriving first is queued and starts the grace
                // period. A V6 address within it disarms the timer, and the next turn starts V6,
                // as want is still V6; V4 normally follows after the stagger. A second V4 address
                // does not lengthen the grace.
                if (!attempt_started) {
                    if (family_of(addr) == preferred) {
                        delay.disarm();
                    } else if (!delay.is_armed()) {
                        delay.reset_after(kOtherFamilyGrace);
                    }
                }
            } else {
                last_error = transparent_dial_error(DialError::Dns, std::move(*item).error());
            }
            break;
        }
        case 2: delay.disarm(); break;
        }
    }
    if (last_error) co_return unexpected(std::move(*last_error));
    co_return unexpected(transparent_dial_error(DialError::Dns, Error(DnsError::NoResponse)));
}
#pragma GCC diagnostic pop

namespace detail {

// OpenSSL keeps the result of the certificate check in the SSL object. When that check failed, its
// text becomes the cause and the message of the Asio error the context. With X509_V_OK the
// handshake failed for another reason, and the plain I/O error is returned.
Error tls_handshake_error(const boost::system::error_code& ec, ssl_st* ssl) {
    Error io = Error::from_error_code(ec);
    long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_OK) return io;
    return Error(X509_verify_cert_error_string(verify)).context(std::string(io.message()));
}

}  // namespace detail

// ---- MaybeTlsStreamBuilder ----

std::optional<std::string> MaybeTlsStreamBuilder::tls_servername() const {
    auto host = url.host_str();
    if (!host) return std::nullopt;
    return tls_server_name(*host);
}

namespace {

// Lets the log show an unreadable peer address as its error text, without failing the connection.
std::string addr_debug(const support::Expected<tcp::endpoint, Error>& addr) {
    if (!addr) return addr.error().debug_string();
    return endpoint_text(*addr);
}

}  // namespace

asio::awaitable<support::Expected<RelayStream, Error>> MaybeTlsStreamBuilder::connect() const {
    std::optional<ProxyStream> proxy;
    if (proxy_url) {
        auto dialing = dial_url_proxy();
        auto tunnel = co_await std::move(dialing);
        if (!tunnel) co_return unexpected(Error(ConnectError::Dial, std::move(tunnel).error()));
        proxy.emplace(std::move(*tunnel));
    } else {
        auto dialing = dial_happy_eyeballs(dial, url, ipv6_first);
        auto tcp = co_await std::move(dialing);
        if (!tcp) co_return unexpected(Error(ConnectError::Dial, std::move(tcp).error()));
        proxy.emplace(ProxyStream::direct(std::move(*tcp)));
    }

    auto local = proxy->local_addr();
    if (!local) co_return unexpected(Error(ConnectError::NoLocalAddr));
    TLOG_DEBUG("taln_relay::client::tls",
               {{"server_addr", addr_debug(proxy->peer_addr())}, {"local_addr", endpoint_text(*local)}},
               "TCP stream connected");

    // Every other scheme gets TLS, not just wss and https.
    if (url.scheme() == "ws" || url.scheme() == "http") {
        TLOG_TRACE("taln_relay::client::tls", "Starting handshake");
        co_return RelayStream::plain(std::move(*proxy));
    }

    TLOG_TRACE("taln_relay::client::tls", "Starting TLS handshake");
    // The name comes from the relay's URL even when a proxy carries the connection.
    auto name = tls_servername();
    if (!name) co_return unexpected(Error(ConnectError::InvalidTlsServername));
    // The stream is built on the context, so both live on the heap and move together into the
    // RelayStream, which leaves their addresses unchanged.
    auto context = std::make_unique<asio::ssl::context>(asio_context(tls_config));
    auto tls = std::make_unique<RelayStream::Tls>(std::move(*proxy), *context);
    // Has to precede the handshake, which runs on the SSL object prepared here.
    if (auto prepared = tls_config.prepare_connection(tls->native_handle(), *name); !prepared) {
        co_return unexpected(Error(ConnectError::Tls, std::move(prepared).error()));
    }
    auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(Error(ConnectError::Tls, detail::tls_handshake_error(ec, tls->native_handle())));
    TLOG_TRACE("taln_relay::client::tls", "tls_connector connect success");
    co_return RelayStream::tls(std::move(context), std::move(tls));
}

}  // namespace taln_relay

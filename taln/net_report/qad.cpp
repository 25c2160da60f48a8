/*
 * Runs one QUIC address-discovery probe against a relay for a chosen address family. run_probe
 * resolves the relay's socket address, derives the TLS name from its URL, connects, and waits for
 * the first observed address, which becomes the returned report. It then spawns observe, which
 * publishes later addresses through a watch channel, and hands the connection, the receiver and
 * the task handle to the caller. A failure comes back as an Error naming the stage that failed.
 * The v4 and v6 entry points differ only in the family flag they pass on.
 */
#include "taln/net_report/qad.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/async/select.hpp"
#include "support/log/log.hpp"
#include "taln_dns/staggered.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taln::net_report {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

constexpr char kReportgenTarget[] = "taln::net_report::reportgen";

using ObservedWatch = support::async::WatchSender<std::optional<QadProbeReport>>;

// The wire type is always IPv6-shaped, so a mapped IPv4 address is turned back into plain IPv4
// here. Report::update depends on this: it refuses the address of an IPv4 probe unless is_v4()
// holds.
taln_base::SocketAddr from_quic(const quic::wire::SocketAddrV6& a) {
    return canonical_addr(taln_base::SocketAddr::v6(a.ip, a.port));
}

quic::wire::SocketAddrV6 to_quic(const taln_base::SocketAddr& a) {
    if (a.is_v4()) return quic::wire::SocketAddrV6::from_v4(a.ipv4(), a.port());
    return quic::wire::SocketAddrV6{a.ipv6(), a.port()};
}

// A connection without an RTT estimate gives zero, so a zero latency stands for "unknown". The
// choice of the preferred relay likewise reads a zero latency of the previous relay as no
// measurement.
Duration rtt_of(const quic::asio::Connection& conn) {
    auto rtt = conn.rtt();
    return rtt ? std::chrono::duration_cast<Duration>(*rtt) : Duration::zero();
}

// Also used for IP literals of the wrong family, so the message can name a record type although no
// DNS lookup took place.
Error no_addr_found(const taln_base::RelayUrl& url, const char* addr_type) {
    return Error::with_message(GetRelayAddrError::NoAddrFound,
                               fmt::format("No suitable relay address found for {} ({})", url.as_str(), addr_type));
}

// Ends quietly on cancellation or once the connection yields no further address. The arguments are
// taken by value so that the coroutine frame keeps them alive after run_probe has returned.
asio::awaitable<void> observe(support::async::CancellationToken token, quic::asio::Connection conn,
                              std::shared_ptr<ObservedWatch> observer, taln_base::RelayUrl url) {
    if (token.is_cancelled()) co_return;
    for (;;) {
        auto next = conn.async_next_observed_address();
        // Racing the wait against the token lets a cancelled task end even while the relay stays
        // silent. The result index follows the argument order: 0 is an address, 1 is cancellation.
        auto r = co_await support::async::select_biased(support::async::on_await(std::move(next)),
                                                        token.on_cancelled());
        if (r.index() == 1) co_return;
        auto& observed = std::get<0>(r);
        if (!observed) co_return;
        // The RTT is read again for each report, so a later report carries the latency of its own
        // moment, not that of the first.
        QadProbeReport report{url, rtt_of(conn), from_quic(observed->address)};
        observer->send(std::optional<QadProbeReport>(std::move(report)));
    }
}

// The address for one family. `want_v6`: AAAA and IPv6 literals, else A and IPv4 literals.
asio::awaitable<Expected<taln_base::SocketAddr, Error>> resolve_relay_addr(taln_dns::DnsResolver dns,
                                                                           std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                                           bool want_v6, support::log::Span span) {
    // Tested ahead of the host, so a relay without a QUIC config gives MissingPort even if its URL
    // has no usable host either.
    if (!relay->quic) co_return unexpected(Error(GetRelayAddrError::MissingPort));
    const std::uint16_t port = relay->quic->port == 0 ? DEFAULT_QAD_PORT : relay->quic->port;
    const auto& url = relay->url.url();
    const char* addr_type = want_v6 ? "AAAA" : "A";
    const auto kind = url.host_kind();
    // Together with the two literal branches below, this leaves only domains for the DNS part,
    // which is why url.domain() is dereferenced there without a test.
    if (!kind || *kind == support::url::HostKind::Empty || *kind == support::url::HostKind::Opaque) {
        co_return unexpected(Error(GetRelayAddrError::InvalidHostname));
    }
    if (*kind == support::url::HostKind::Ipv4) {
        // A literal belongs to one family, so asking for the other fails at once instead of going
        // to DNS.
        if (want_v6) co_return unexpected(no_addr_found(relay->url, addr_type));
        // The most significant byte is the first octet: 0x01020304 gives 1, 2, 3, 4.
        const std::uint32_t v = *url.ipv4();
        co_return taln_base::SocketAddr::v4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)},
                                            port);
    }
    if (*kind == support::url::HostKind::Ipv6) {
        if (!want_v6) co_return unexpected(no_addr_found(relay->url, addr_type));
        const auto pieces = *url.ipv6();
        taln_base::Ipv6Octets b{};
        // Splits each 16-bit piece high byte first, which is network order: a first piece of
        // 0x2001 gives b[0] = 0x20 and b[1] = 0x01.
        for (std::size_t i = 0; i < 8; ++i) {
            b[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
            b[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
        }
        co_return taln_base::SocketAddr::v6(b, port);
    }
    const std::string host(*url.domain());
    const support::async::Clock clock = dns.clock();
    if (want_v6) {
        TLOG_TRACE(kReportgenTarget, span, {{"hostname", host}}, "Performing DNS AAAA lookup for relay addr");
        // The lambda makes a new lookup with its own timeout per call, so the race can start more
        // than one attempt. It captures dns and host by value and does not lean on this frame.
        auto looking_v6 = taln_dns::race_staggered<taln_dns::Ipv6Addrs>(
            clock, taln_dns::LOOKUP_STAGGER_DELAYS_MS,
            [dns, host] { return dns.lookup_ipv6_with_timeout(host, taln_dns::LOOKUP_ATTEMPT_TIMEOUT); });
        auto found_v6 = co_await std::move(looking_v6);
        if (!found_v6) co_return unexpected(Error(GetRelayAddrError::DnsLookup, found_v6.error().to_error()));
        // A lookup that succeeds with an empty list is NoAddrFound, kept apart from DnsLookup,
        // which wraps the resolver's error. Otherwise only the first address is used; the others
        // are not tried if connecting fails later.
        if (found_v6->empty()) co_return unexpected(no_addr_found(relay->url, addr_type));
        co_return taln_base::SocketAddr::v6(found_v6->front().to_bytes(), port);
    }
    TLOG_TRACE(kReportgenTarget, span, {{"hostname", host}}, "Performing DNS A lookup for relay addr");
    auto looking = taln_dns::race_staggered<taln_dns::Ipv4Addrs>(
        clock, taln_dns::LOOKUP_STAGGER_DELAYS_MS,
        [dns, host] { return dns.lookup_ipv4_with_timeout(host, taln_dns::LOOKUP_ATTEMPT_TIMEOUT); });
    auto r = co_await std::move(looking);
    if (!r) co_return unexpected(Error(GetRelayAddrError::DnsLookup, r.error().to_error()));
    if (r->empty()) co_return unexpected(no_addr_found(relay->url, addr_type));
    co_return taln_base::SocketAddr::v4(r->front().to_bytes(), port);
}

// The token is not consulted while resolving, connecting or waiting for the first address; it is
// only handed on to observe. Cancelling it therefore does not end these stages.
asio::awaitable<Expected<QadProbeResult, Error>> run_probe(std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                           taln_relay::quic::QuicClient client, taln_dns::DnsResolver dns,
                                                           support::async::CancellationToken token, bool want_v6,
                                                           support::log::Span span) {
    auto resolving = resolve_relay_addr(dns, relay, want_v6, span);
    auto addr = co_await std::move(resolving);
    if (!addr) co_return unexpected(Error(QadProbeError::GetRelayAddr, std::move(addr).error()));
    TLOG_TRACE(kNetReportTarget, span, {{"relay_addr", addr->to_string()}}, "resolved relay server address");
    // The name comes from the URL and not from the resolved address, so a relay given by domain is
    // still addressed by that domain in the TLS handshake.
    auto name = relay_tls_server_name(relay->url);
    if (!name) co_return unexpected(Error(QadProbeError::MissingHost));

    auto connecting = client.connect_to_relay(to_quic(*addr), std::move(*name));
    auto conn = co_await std::move(connecting);
    if (!conn) co_return unexpected(Error(QadProbeError::Quic, std::move(conn).error()));

    // This first address is taken here, before the observer exists, and travels in the returned
    // report. The watch below therefore starts as nullopt and holds a value only from the second
    // address on.
    auto first = co_await conn->async_next_observed_address();
    if (!first) co_return unexpected(Error(QadProbeError::ReceiverDropped));
    QadProbeReport report{relay->url, rtt_of(*conn), from_quic(first->address)};

    auto watch = support::async::watch<std::optional<QadProbeReport>>(std::nullopt);
    auto observer = std::make_shared<ObservedWatch>(std::move(watch.first));
    auto ex = co_await asio::this_coro::executor;
    // The task gets its own copy of the connection, so this has to come before *conn is moved into
    // the QadConn. After this frame is gone the task holds the sender, which is released when
    // observe ends.
    auto task = support::async::spawn(ex, observe(std::move(token), *conn, observer, relay->url));
    co_return QadProbeResult{std::move(report), QadConn{std::move(*conn), std::move(watch.second), std::move(task)}};
}

}  // namespace

// An IPv4-mapped address is ten zero bytes, then 0xff 0xff, then the four IPv4 octets. Anything
// else comes back unchanged, such as the IPv6 loopback, whose bytes 10 and 11 are zero. The port
// is kept in both cases.
taln_base::SocketAddr canonical_addr(const taln_base::SocketAddr& addr) {
    if (!addr.is_v6()) return addr;
    const auto& b = addr.ipv6();
    for (std::size_t i = 0; i < 10; ++i) {
        if (b[i] != 0) return addr;
    }
    if (b[10] != 0xff || b[11] != 0xff) return addr;
    return taln_base::SocketAddr::v4({b[12], b[13], b[14], b[15]}, addr.port());
}

std::optional<std::string> relay_tls_server_name(const taln_base::RelayUrl& url) {
    const auto& u = url.url();
    const auto kind = u.host_kind();
    if (!kind) return std::nullopt;
    switch (*kind) {
        case support::url::HostKind::Domain: {
            std::string host(*u.domain());
            // Drops the dot of a fully qualified name, so "relay.example." becomes
            // "relay.example"; the empty test guards back() and pop_back().
            if (!host.empty() && host.back() == '.') host.pop_back();
            return host;
        }
        case support::url::HostKind::Ipv4: return std::string(*u.host_str());
        case support::url::HostKind::Ipv6: {
            std::string h(*u.host_str());
            // "[::1]" becomes "::1". The size test keeps the subtraction from wrapping around for
            // a string shorter than two characters.
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            return h;
        }
        default: return std::nullopt;
    }
}

asio::awaitable<Expected<taln_base::SocketAddr, Error>> resolve_relay_addr_ipv4(
    taln_dns::DnsResolver dns, std::shared_ptr<const taln_relay::RelayConfig> relay) {
    // Not a coroutine itself: it returns the inner awaitable, which runs only once awaited. That
    // works because the inner coroutine takes its parameters by value, so nothing refers to this
    // call's arguments.
    return resolve_relay_addr(std::move(dns), std::move(relay), false, {});
}

asio::awaitable<Expected<taln_base::SocketAddr, Error>> resolve_relay_addr_ipv6(
    taln_dns::DnsResolver dns, std::shared_ptr<const taln_relay::RelayConfig> relay) {
    return resolve_relay_addr(std::move(dns), std::move(relay), true, {});
}

asio::awaitable<Expected<QadProbeResult, Error>> run_probe_v4(std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                              taln_relay::quic::QuicClient client,
                                                              taln_dns::DnsResolver dns,
                                                              support::async::CancellationToken token,
                                                              support::log::Span span) {
    return run_probe(std::move(relay), std::move(client), std::move(dns), std::move(token), false, std::move(span));
}

asio::awaitable<Expected<QadProbeResult, Error>> run_probe_v6(std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                              taln_relay::quic::QuicClient client,
                                                              taln_dns::DnsResolver dns,
                                                              support::async::CancellationToken token,
                                                              support::log::Span span) {
    return run_probe(std::move(relay), std::move(client), std::move(dns), std::move(token), true, std::move(span));
}

}  // namespace taln::net_report

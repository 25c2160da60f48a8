// The HTTPS latency probe: GET of the relay URL with "ping" appended, timed up to the answer's head.
//
//     ProbeContext ctx{.proxy_url = std::nullopt, .dns_resolver = dns};
//     auto r = co_await run_probe(Probe::Https, 200ms, relay_config, tls, ctx);
//     // ProbeReport::https({url, latency}), or ProbeError::Https with the MeasureHttpsLatencyError
//
// Every probe builds a fresh HTTP client (names resolved through the endpoint's DnsResolver; the given
// proxy, else none at all), so a measurement includes name resolution and connection set-up. The probe
// sets no time-out of its own: its task's deadline bounds it, and dropping the probe stops it wherever
// it is. The start delay and the latency are taken on the resolver's clock. Events use the target
// `taln::net_report::reportgen`.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/records.hpp"
#include "taln_dns/http_resolver.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace taln::net_report {

// At most this many body bytes are read after a successful status (more only by the last chunk).
inline constexpr std::size_t HTTPS_PROBE_BODY_LIMIT = 8192;

// What the probes share with the report client.
struct ProbeContext {
    // An HTTP proxy for the probes' requests ("http://host:port"); none: no proxy at all.
    std::optional<std::string> proxy_url;
    taln_dns::DnsResolver dns_resolver;
};

// Waits `delay`, then runs the probe of `kind` against the relay. Only the HTTPS kind is planned;
// another kind is a programming error (std::invalid_argument, reported by the task as a panic).
// Errors: ProbeError. Its events carry `span` (its task's "run-probe").
boost::asio::awaitable<support::Expected<ProbeReport, support::Error>> run_probe(
    Probe kind, Duration delay, std::shared_ptr<const taln_relay::RelayConfig> relay, taln_dns::HttpTlsConfig tls,
    ProbeContext context, support::log::Span span = {});

// One HTTPS latency measurement. Errors: MeasureHttpsLatencyError.
boost::asio::awaitable<support::Expected<HttpsProbeReport, support::Error>> run_https_probe(
    taln_dns::DnsResolver dns_resolver, taln_base::RelayUrl relay, std::optional<std::string> proxy_url,
    taln_dns::HttpTlsConfig tls, support::log::Span span = {});

// The HTTP client of a probe: `tls`, names through `dns_resolver`, `proxy_url` or no proxy. Errors: a
// plain error saying why the proxy URL is refused (callers wrap it in their CreateHttpClient).
support::Expected<taln_dns::HttpClientBuilder, support::Error> probe_client_builder(
    const taln_dns::HttpTlsConfig& tls, taln_dns::DnsResolver dns_resolver, const std::optional<std::string>& proxy_url);

}  // namespace taln::net_report

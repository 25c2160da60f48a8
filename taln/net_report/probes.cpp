/*
 * Measures how long a relay takes to answer an HTTPS request. run_probe waits out the start delay,
 * calls run_https_probe and wraps its result or error for the report generator; run_https_probe
 * gets its client from probe_client_builder, sends one GET and times it up to the response head.
 * Failures travel back as values with a layer of context added at each step, while an unsupported
 * probe kind throws. Nothing is shared between probes here: arguments are taken by value and the
 * client lives for one measurement.
 */
#include "taln/net_report/probes.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/http/client.hpp"
#include "support/log/log.hpp"
#include "taln/address_lookup/pkarr.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <stdexcept>

namespace taln::net_report {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

std::string outcome_debug(const Expected<ProbeReport, Error>& outcome) {
    if (outcome) return fmt::format("Ok({})", outcome->debug_string());
    return fmt::format("Err({})", outcome.error().debug_alt_string());
}

}  // namespace

Expected<taln_dns::HttpClientBuilder, Error> probe_client_builder(const taln_dns::HttpTlsConfig& tls,
                                                                  taln_dns::DnsResolver dns_resolver,
                                                                  const std::optional<std::string>& proxy_url) {
    auto builder = taln_dns::http_client_builder(tls, std::move(dns_resolver));
    if (proxy_url) {
        // A proxy URL that cannot be used fails the probe; it does not fall back to a direct
        // connection.
        auto proxy = taln::address_lookup::proxy_from_url(*proxy_url);
        if (!proxy) return unexpected(std::move(proxy).error());
        builder.options.proxy = std::move(*proxy);
    } else {
        // Set explicitly, so that no proxy setting the builder came with stays in force.
        builder.options.proxy = support::http::Proxy::none();
    }
    return builder;
}

asio::awaitable<Expected<HttpsProbeReport, Error>> run_https_probe(taln_dns::DnsResolver dns_resolver,
                                                                   taln_base::RelayUrl relay,
                                                                   std::optional<std::string> proxy_url,
                                                                   taln_dns::HttpTlsConfig tls,
                                                                   support::log::Span span) {
    TLOG_TRACE(kReportgenTarget, span, "HTTPS probe start");
    auto url = relay.url().join("ping");
    if (!url) co_return unexpected(Error(MeasureHttpsLatencyError::InvalidUrl, Error(url.error())));

    const support::async::Clock clock = dns_resolver.clock();
    auto builder = probe_client_builder(tls, dns_resolver, proxy_url);
    if (!builder) co_return unexpected(Error(MeasureHttpsLatencyError::CreateHttpClient, std::move(builder).error()));
    auto executor = co_await asio::this_coro::executor;
    auto client = builder->build(executor);

    // Taken after the client is built, so building it is not part of the latency.
    const auto start = clock.now();
    support::http::ClientRequest request;
    request.method = "GET";
    request.url = url->as_str();
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    if (!response) co_return unexpected(Error(MeasureHttpsLatencyError::HttpRequest, std::move(response).error()));
    // Read as soon as the head is in, before the status check and the body, so neither adds to the
    // latency.
    const auto now = clock.now();
    const Duration latency = now > start ? now - start : Duration::zero();

    // Any status outside 200 to 299 makes the probe fail, however quickly it came: a 404 gives an
    // error and no latency.
    if (response->status < 200 || response->status > 299) co_return unexpected(invalid_response_error(response->status));

    // Read a little of the body so the server is not cut off mid-answer; its content and errors do not
    // matter, only the time to the head does.
    if (response->body) {
        std::size_t total = 0;
        // The limit is checked before a read, not within one: with 8000 bytes counted, a further
        // chunk of 4096 is still taken and the loop ends at 12096.
        while (total < HTTPS_PROBE_BODY_LIMIT) {
            auto chunk = co_await response->body->next();
            // A read error and the end of the body both just end the loop; the measurement stands.
            if (!chunk || !*chunk) break;
            total += (*chunk)->size();
        }
    }
    co_return HttpsProbeReport{std::move(relay), latency};
}

asio::awaitable<Expected<ProbeReport, Error>> run_probe(Probe kind, Duration delay,
                                                        std::shared_ptr<const taln_relay::RelayConfig> relay,
                                                        taln_dns::HttpTlsConfig tls, ProbeContext context,
                                                        support::log::Span span) {
    if (delay != Duration::zero()) {
        TLOG_TRACE(kReportgenTarget, span, "delaying probe");
        // Sleeps on the resolver's clock, the same one that times the request. A zero delay skips
        // the suspension altogether.
        co_await context.dns_resolver.clock().sleep(delay);
    }
    TLOG_TRACE(kReportgenTarget, span, "starting probe");
    // Checked after the delay but before any request is made.
    if (kind != Probe::Https) {
        throw std::invalid_argument(fmt::format("no {} probe runs in the report generator", to_string(kind)));
    }
    auto probing = run_https_probe(context.dns_resolver, relay->url, std::move(context.proxy_url), std::move(tls), span);
    auto measured = co_await std::move(probing);
    // An ordinary failure is returned as a value, so the task itself still ends normally and
    // get_report can log it and go on with the other probes.
    Expected<ProbeReport, Error> outcome =
        measured ? Expected<ProbeReport, Error>(ProbeReport::https(std::move(*measured)))
                 : Expected<ProbeReport, Error>(unexpected(Error(ProbeError::Https, std::move(measured).error())));
    TLOG_DEBUG(kReportgenTarget, span, {{"report", outcome_debug(outcome)}}, "probe finished");
    co_return outcome;
}

}  // namespace taln::net_report

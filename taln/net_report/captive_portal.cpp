/*
 * Decides whether something on the network answers web requests in a relay's place, and reports it
 * as one probe result. prepare_captive_portal_task chooses whether to run at all and spawns
 * captive_portal_task, which waits and then bounds check_captive_portal with a timeout. The check
 * returns failures as error values, which the task logs and turns into an absent outcome.
 */
#include "taln/net_report/captive_portal.hpp"
#include "taln/net_report/log_targets.hpp"

#include "support/async/time.hpp"
#include "support/http/client.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/probes.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <random>

namespace taln::net_report {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

constexpr char kChallengeHeader[] = "X-Taln-Challenge";
constexpr char kResponseHeader[] = "x-taln-response";

std::size_t random_index(std::size_t n) {
    // n must be at least 1, since n - 1 would wrap around for 0; the caller returns early for an
    // empty list. The generator is per thread, so no lock is needed.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

// Only visible ASCII and tab count as a header text; anything else reads as empty.
std::string_view header_text(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 32 || c > 126)) return {};
    }
    return value;
}

}  // namespace

bool is_connect_failure(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->source()) {
        if (e->is(support::http::ClientError::Connect)) return true;
    }
    return false;
}

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined here; the frame's own operators do match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Expected<bool, Error>> check_captive_portal(taln_dns::DnsResolver dns_resolver,
                                                            taln_relay::RelayMap relay_map,
                                                            taln_dns::HttpTlsConfig tls,
                                                            std::optional<std::string> proxy_url) {
    const auto urls = relay_map.urls();
    if (urls.empty()) {
        TLOG_TRACE(kReportgenTarget, "No suitable relay for captive portal check");
        co_return false;
    }
    const taln_base::RelayUrl& relay = urls[random_index(urls.size())];

    auto builder = probe_client_builder(tls, std::move(dns_resolver), proxy_url);
    if (!builder) co_return unexpected(Error(CaptivePortalError::CreateHttpClient, std::move(builder).error()));
    auto executor = co_await asio::this_coro::executor;
    auto client = builder->build(executor);

    // Port and path of the relay URL play no part: the check always asks port 80 of the host.
    const std::string host(relay.host_str().value_or(""));
    // For a host "r1" the challenge is "ts_r1" and the only accepted reply is "response ts_r1".
    const std::string challenge = "ts_" + host;
    support::http::ClientRequest request;
    request.method = "GET";
    request.url = fmt::format("http://{}/generate_204", host);
    request.headers.add(kChallengeHeader, challenge);
    auto sending = client->send(std::move(request));
    auto response = co_await std::move(sending);
    // Only a request that got no response is an error; a status such as 500 is still a response
    // and goes into the verdict below.
    if (!response) co_return unexpected(Error(CaptivePortalError::HttpRequest, std::move(response).error()));
    // The body is not wanted; dropping it ends the transfer.
    response->body.reset();

    const std::string expected = "response " + challenge;
    const auto answer = response->headers.get(kResponseHeader);
    // header_text gives an empty view for unprintable bytes, which cannot equal expected, so such
    // a header counts as invalid.
    const bool valid = answer && header_text(*answer) == expected;
    TLOG_TRACE(kReportgenTarget, "check_captive_portal url={} status_code={} valid_response={}", response->url,
               status_text(response->status), valid);
    // Both signs are needed to rule out a portal: 204 with the right reply gives false, while 200
    // with the right reply, or 204 without it, gives true.
    co_return response->status != 204 || !valid;
}
#pragma GCC diagnostic pop

asio::awaitable<ProbeFinished> captive_portal_task(CaptivePortalCheck check) {
    const auto span = TSPAN_INFO(kReportgenTarget, "captive-portal");
    // Taken before the resolver is moved into the check below.
    const support::async::Clock clock = check.dns_resolver.clock();
    co_await clock.sleep(CAPTIVE_PORTAL_DELAY);
    TLOG_TRACE(kReportgenTarget, span, "check started after {}", debug_duration(CAPTIVE_PORTAL_DELAY));

    auto checking = check_captive_portal(std::move(check.dns_resolver), std::move(check.relay_map),
                                         std::move(check.tls_config), std::move(check.proxy_url));
    // The limit covers the check but not the delay: 200 ms of waiting, then up to 2 s of checking.
    auto bounded = support::async::timeout(clock, CAPTIVE_PORTAL_TIMEOUT, std::move(checking));
    auto result = co_await std::move(bounded);
    if (!result) {
        TLOG_DEBUG(kReportgenTarget, span, "probe timed out");
        co_return ProbeFinished::captive_portal(std::nullopt);
    }
    // The outer result tells of a timeout, the inner one of an error, and the bool inside is the
    // verdict.
    if (*result) co_return ProbeFinished::captive_portal(**result);
    const Error& error = result->error();
    // The outer error is a CaptivePortalError with the cause as its source. For a connection
    // failure only that cause is logged; the outcome is absent either way, not false, which would
    // claim that no portal was found.
    if (error.source() != nullptr && is_connect_failure(*error.source())) {
        TLOG_DEBUG(kReportgenTarget, span, "check_captive_portal failed: {:#}", *error.source());
    } else {
        TLOG_DEBUG(kReportgenTarget, span, "check_captive_portal error: {:#}", error);
    }
    co_return ProbeFinished::captive_portal(std::nullopt);
}

bool prepare_captive_portal_task(support::async::TaskSet<ProbeFinished>& tasks, const asio::any_io_executor& executor,
                                 bool captive_portal_enabled, bool have_last_report, CaptivePortalCheck check) {
    // A false return means nothing was spawned, so no captive portal result will come through
    // tasks.
    if (!captive_portal_enabled || have_last_report) return false;
    tasks.spawn(executor, captive_portal_task(std::move(check)));
    return true;
}

}  // namespace taln::net_report

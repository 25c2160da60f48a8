// The captive-portal check: one plain HTTP GET of "/generate_204" on port 80 of a relay's host, with a
// challenge the relay must echo. Any other answer means something between us and the relays intercepts
// web traffic.
//
//     auto found = co_await check_captive_portal(dns, relay_map, tls, proxy_url);   // true: a portal
//     prepare_captive_portal_task(tasks, ex, enabled, have_last_report, check);     // the generator's step
//
// The task waits CAPTIVE_PORTAL_DELAY, then runs the check within CAPTIVE_PORTAL_TIMEOUT; every failure
// is logged at debug level and gives an absent outcome. Times are taken on the resolver's clock. Events
// and the span "captive-portal" use the target `taln::net_report::reportgen`.
#pragma once

#include "support/async/task.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "taln/net_report/records.hpp"
#include "taln_dns/http_resolver.hpp"
#include "taln_dns/resolver.hpp"
#include "taln_relay/relay_map.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace taln::net_report {

// The wait before the check starts, and its time limit.
inline constexpr Duration CAPTIVE_PORTAL_DELAY = std::chrono::milliseconds(200);
inline constexpr Duration CAPTIVE_PORTAL_TIMEOUT = std::chrono::seconds(2);

// What the check task keeps of the report generator. The relay map is read when the check starts.
struct CaptivePortalCheck {
    taln_dns::HttpTlsConfig tls_config;
    std::optional<std::string> proxy_url;
    taln_dns::DnsResolver dns_resolver;
    taln_relay::RelayMap relay_map;
};

// Whether a captive portal was found at a relay picked at random; false for an empty relay map (no
// request is made). Errors: CaptivePortalError.
boost::asio::awaitable<support::Expected<bool, support::Error>> check_captive_portal(
    taln_dns::DnsResolver dns_resolver, taln_relay::RelayMap relay_map, taln_dns::HttpTlsConfig tls,
    std::optional<std::string> proxy_url);

// The check task: waits, checks within the time limit and gives ProbeFinished::CaptivePortal.
boost::asio::awaitable<ProbeFinished> captive_portal_task(CaptivePortalCheck check);

// Adds the check task to `tasks` when the switch is on and the report is full (no last report); returns
// whether it did.
bool prepare_captive_portal_task(support::async::TaskSet<ProbeFinished>& tasks,
                                 const boost::asio::any_io_executor& executor, bool captive_portal_enabled,
                                 bool have_last_report, CaptivePortalCheck check);

// Whether an HTTP client error (anywhere in the chain) says the client could not connect.
bool is_connect_failure(const support::Error& error);

}  // namespace taln::net_report

/*
 * Sends an HTTP request after looking up the first host itself, so the HTTP client receives ready
 * addresses instead of a name. `HttpClient::send` copies its client, resolver and default proxy
 * into the coroutine `send_resolved`, which picks the name to look up, skips it if the request
 * already overrides it, runs the lookup under the request's time-out and adds the answer to
 * `request.resolve`. What is left of the time-out then goes with the request to
 * `support::http::Client`. The builder functions at the end gather the options and the resolver
 * that such a client is made from.
 */
#include "taln_dns/http_resolver.hpp"

#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/url/url.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

namespace taln_dns {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;
using support::http::ClientError;
using support::http::ClientRequest;
using support::http::ClientResponse;

namespace {

// The port libcurl uses for a proxy given without one.
constexpr std::uint16_t kDefaultProxyPort = 1080;
// Used when the proxy's own URL has the scheme "https" and yields no port.
constexpr std::uint16_t kDefaultHttpsProxyPort = 443;

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

asio::awaitable<Expected<Endpoints, Error>> resolve_http(DnsResolver resolver, std::string host) {
    auto lookup = resolver.lookup_host_dual_stack_staggered(std::move(host), LOOKUP_ATTEMPT_TIMEOUT,
                                                            LOOKUP_STAGGER_DELAYS_MS);
    auto found = co_await std::move(lookup);
    if (!found) co_return unexpected(found.error().to_error());
    Endpoints out;
    out.reserve(found->size());
    // The port stays 0 because `send_resolved` takes just the address from each endpoint and gets
    // the port from its `Target`.
    for (const auto& a : *found) out.emplace_back(a, 0);
    co_return out;
}

// The host and port a request connects to first, when that host is a name to resolve.
struct Target {
    std::string host;
    std::uint16_t port = 0;
};

std::optional<Target> name_to_resolve(const ClientRequest& request, const support::http::Proxy& proxy) {
    if (proxy.mode == support::http::Proxy::Mode::Http) {
        auto url = support::url::Url::parse(proxy.url);
        if (!url || url->host_kind() != support::url::HostKind::Domain) return std::nullopt;
        std::uint16_t port = url->port().value_or(url->scheme() == "https" ? kDefaultHttpsProxyPort : kDefaultProxyPort);
        return Target{std::string(*url->host_str()), port};
    }
    auto url = support::url::Url::parse(request.url);
    if (!url || url->host_kind() != support::url::HostKind::Domain) return std::nullopt;
    auto port = url->port_or_known_default();
    if (!port) return std::nullopt;
    return Target{std::string(*url->host_str()), *port};
}

// True when the request already says where this host and port lead, through `resolve` or
// `connect_to`. Host names compare without regard to ASCII case, so an entry for "Example.com"
// port 443 matches the target "example.com" port 443, but not port 8443.
bool pinned(const ClientRequest& request, const Target& t) {
    auto same = [&](const std::string& host, std::uint16_t port) {
        // The sizes must be compared first: `std::equal` with three iterators would read past the
        // end of a shorter `t.host`.
        return port == t.port && host.size() == t.host.size() &&
               std::equal(host.begin(), host.end(), t.host.begin(), [](char a, char b) {
                   // `std::tolower` is undefined for negative values other than EOF, which a plain
                   // char above 127 may be, hence the casts.
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               });
    };
    return std::any_of(request.resolve.begin(), request.resolve.end(),
                       [&](const auto& r) { return same(r.host, r.port); }) ||
           std::any_of(request.connect_to.begin(), request.connect_to.end(),
                       [&](const auto& c) { return same(c.host, c.port); });
}

asio::awaitable<Expected<ClientResponse, Error>> send_resolved(std::shared_ptr<support::http::Client> client,
                                                               HttpDnsResolver resolver,
                                                               support::http::Proxy default_proxy,
                                                               ClientRequest request) {
    // The reference stays valid across the suspensions because `resolver` is a by-value parameter
    // kept in the coroutine frame.
    const auto& clock = resolver.dns_resolver().clock();
    // A proxy set on the request wins over the client's default.
    auto target = name_to_resolve(request, request.proxy.value_or(default_proxy));
    if (target && !pinned(request, *target)) {
        // A time-out of zero or less means no limit, so the lookup is then awaited directly
        // without a timer.
        const bool limited = request.timeout.count() > 0;
        const auto deadline = clock.now() + request.timeout;
        Expected<Endpoints, Error> found = unexpected(Error("name resolution did not run"));
        if (limited) {
            // A task of its own: the time-out (or the caller's cancellation) aborts it through its handle.
            auto ex = co_await asio::this_coro::executor;
            auto resolving = support::async::spawn(ex, resolver.resolve(target->host));
            // The lookup is listed first, so a result that is ready together with the deadline
            // still counts.
            auto bounded = support::async::select_biased(resolving.on_join(),
                                                         support::async::on_sleep_until(clock, deadline));
            auto won = co_await std::move(bounded);
            if (won.index() == 1) {
                co_return unexpected(Error::with_message(
                    ClientError::Timeout, fmt::format("operation timed out resolving {}", target->host)));
            }
            auto ended = std::get<0>(std::move(won));
            if (ended.is_completed()) {
                found = std::move(ended).value();
            } else {
                found = unexpected(Error("name resolution failed: " + ended.to_string()));
            }
        } else {
            auto resolving = resolver.resolve(target->host);
            found = co_await std::move(resolving);
        }
        if (!found) co_return unexpected(Error(ClientError::Connect, std::move(found).error()));
        if (found->empty()) {
            co_return unexpected(
                Error(ClientError::Connect, Error(fmt::format("no address found for {}", target->host))));
        }
        // The pin carries the same host and port as the target. The addresses keep the lookup's
        // order, IPv4 before IPv6.
        support::http::ResolveOverride pin{target->host, target->port, {}};
        for (const auto& ep : *found) pin.addresses.push_back(ep.address().to_string());
        request.resolve.push_back(std::move(pin));
        // The request gets what the lookup left over: of 5000 ms, a lookup of 1200 ms leaves 3800.
        // The floor of 1 ms matters because a remainder under a millisecond is cut to 0, which
        // this function itself reads as no limit.
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
            request.timeout = std::max(left, std::chrono::milliseconds(1));
        }
    }
    auto sending = client->send(std::move(request));
    co_return co_await std::move(sending);
}

}  // namespace

asio::awaitable<Expected<Endpoints, Error>> HttpDnsResolver::resolve(std::string host) const {
    return resolve_http(resolver_, std::move(host));
}

// `options_` is copied before `options` is moved into the client. This relies on the members being
// declared in that order, since initialization follows declaration.
HttpClient::HttpClient(const asio::any_io_executor& executor, support::http::ClientOptions options,
                       DnsResolver resolver)
    : options_(options),
      resolver_(std::move(resolver)),
      client_(std::make_shared<support::http::Client>(executor, std::move(options))) {}

// The coroutine owns copies of everything it uses, so a send in progress does not depend on this
// object staying alive.
asio::awaitable<Expected<ClientResponse, Error>> HttpClient::send(ClientRequest request) const {
    return send_resolved(client_, resolver_, options_.proxy, std::move(request));
}

// Copies the settings, so one builder can build several clients and be changed in between.
std::shared_ptr<HttpClient> HttpClientBuilder::build(const asio::any_io_executor& executor) const {
    return std::make_shared<HttpClient>(executor, options, dns_resolver);
}

HttpClientBuilder http_client_builder(const HttpTlsConfig& tls, DnsResolver resolver) {
    support::http::ClientOptions options;
    options.extra_ca_file = tls.extra_ca_file;
    options.extra_ca_dir = tls.extra_ca_dir;
    return HttpClientBuilder{std::move(options), std::move(resolver)};
}

}  // namespace taln_dns

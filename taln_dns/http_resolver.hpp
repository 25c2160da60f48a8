// HTTP name resolution through the DNS front: the library's HTTP clients resolve their hosts with a
// staggered dual-stack lookup instead of the HTTP library's own resolver.
//
//     auto builder = http_client_builder(HttpTlsConfig{}, dns);    // the caller adds its own settings:
//     builder.options.redirect = support::http::RedirectPolicy::none();
//     builder.options.proxy = support::http::Proxy::http("http://proxy.example:3128");
//     std::shared_ptr<HttpClient> client = builder.build(io.get_executor());
//     auto response = co_await client->send(request);               // as support::http::Client::send
//
// Before a request is handed to the HTTP client, the host it connects to (the proxy's when the request
// goes through one, else the URL's) is resolved with `HttpDnsResolver` and pinned for that host and port;
// IP literals and hosts the request already pins are left alone. A failed resolution fails the request
// with ClientError::Connect whose source is the StaggeredError; a resolution that finds no address
// fails it with ClientError::Connect too. The request's time-out covers the resolution. Redirects that
// leave the first host are resolved by the HTTP library itself.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/client.hpp"
#include "taln_dns/resolver.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace taln_dns {

// The HTTP client's name resolver.
class HttpDnsResolver {
public:
    explicit HttpDnsResolver(DnsResolver resolver) : resolver_(std::move(resolver)) {}

    // `lookup_host_dual_stack_staggered` with LOOKUP_ATTEMPT_TIMEOUT and LOOKUP_STAGGER_DELAYS_MS: every
    // address with port 0, IPv4 first (possibly none), or the StaggeredError as an error value.
    boost::asio::awaitable<support::Expected<std::vector<boost::asio::ip::tcp::endpoint>, support::Error>> resolve(
        std::string host) const;

    const DnsResolver& dns_resolver() const { return resolver_; }

private:
    DnsResolver resolver_;
};

// The TLS settings of an HTTP client: trust roots beside the system's (none: SSL_CERT_FILE / SSL_CERT_DIR).
struct HttpTlsConfig {
    std::optional<std::string> extra_ca_file{};
    std::optional<std::string> extra_ca_dir{};
};

// An HTTP client whose names are resolved through a DnsResolver.
class HttpClient {
public:
    HttpClient(const boost::asio::any_io_executor& executor, support::http::ClientOptions options,
               DnsResolver resolver);

    // Resolves the host the request connects to, then sends it (support::http::Client::send).
    boost::asio::awaitable<support::Expected<support::http::ClientResponse, support::Error>> send(
        support::http::ClientRequest request) const;

    const support::http::ClientOptions& options() const { return options_; }
    const HttpDnsResolver& resolver() const { return resolver_; }

private:
    support::http::ClientOptions options_;
    HttpDnsResolver resolver_;
    std::shared_ptr<support::http::Client> client_;
};

// The settings of an HTTP client before it is built; callers add theirs to `options`.
struct HttpClientBuilder {
    support::http::ClientOptions options;
    DnsResolver dns_resolver;

    std::shared_ptr<HttpClient> build(const boost::asio::any_io_executor& executor) const;
};

// The client's default settings with `tls` as its TLS configuration and `resolver` as its name resolver;
// no time-out, proxy or redirect setting is made.
HttpClientBuilder http_client_builder(const HttpTlsConfig& tls, DnsResolver resolver);

}  // namespace taln_dns

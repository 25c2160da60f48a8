// Relay connections through an HTTP proxy: a CONNECT tunnel to the relay's host and port.
//
// `MaybeTlsStreamBuilder::dial_url_proxy` (declared in dial.hpp) reaches the proxy with the staggered
// dial, runs TLS with it unless the proxy URL's scheme is "http", sends the CONNECT request below, accepts
// any 2xx answer and hands the connection back as a tunneled ProxyStream holding the bytes the proxy sent
// behind its answer head.
//
// The request: "CONNECT {host}:{port} HTTP/1.1" (host as written in the relay URL, IPv6 in brackets;
// port from url_port), then "Host: {host}", "Proxy-Connection: Keep-Alive" and, when the proxy URL has a
// non-empty user name, "Proxy-Authorization: Basic {base64(user:password)}" with user and password as
// written in the URL (not percent-decoded). The credential is a secret: debug forms show it as Sensitive
// and logs never show the password.
//
// Log events (target taln_relay::client::tls): DEBUG "dial url via proxy" (self.url, proxy_url with the
// password masked), DEBUG "setting proxy-authorization: username={}", DEBUG "Sending proxy request: {}",
// ERROR "Proxy connection failed: {}".
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/url/url.hpp"

#include <string>
#include <vector>

namespace taln_relay {

struct ConnectRequest {
    struct Header {
        std::string name;
        std::string value;
        bool sensitive = false;
    };

    // Authority form: "host:port".
    std::string target;
    std::vector<Header> headers;

    // The request head as sent.
    std::string head() const;
    // Request { method: CONNECT, uri: …, version: HTTP/1.1, headers: {"host": "…", …,
    // "proxy-authorization": Sensitive}, body: () }
    std::string debug_string() const;
};

// The CONNECT request for the relay dial URL `url` through `proxy_url`. Errors: DialError::InvalidUrl
// (no host), DialError::InvalidTargetPort (no usable port).
support::Expected<ConnectRequest, support::Error> make_connect_request(const support::url::Url& url,
                                                                       const support::url::Url& proxy_url);

// "<code> <reason>" for an HTTP status the relay or a proxy answered, e.g. "426 Upgrade Required".
std::string http_status_text(unsigned status);

// A copy of `url` whose password (when present) is "***"; for logs.
support::url::Url with_password_masked(const support::url::Url& url);

}  // namespace taln_relay

// The HTTP client: libcurl's multi interface driven by Asio (its sockets and timer live on the client's
// strand; no thread blocks). HTTP/1.1 over http and https, bodies streamed both ways with back-pressure,
// pooled connections, explicit proxies (the environment is never read for proxies), redirects followed
// by a per-request policy, content-coding never decoded.
//
// A plain-http request's connection waits on the event loop of the coroutine that sent it and is kept
// for later requests on that loop: every loop that sends requests must outlive the client.
//
// Extra trust roots: the certificates named by SSL_CERT_FILE and SSL_CERT_DIR (as set when the client is
// made) are trusted beside the system's roots. The files are read at the first TLS connection, once per
// process for all clients (support/tls/trust_anchors.hpp).
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/message.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace support::http {

// Idle connections kept per host, and how long an idle connection is kept.
inline constexpr std::size_t kPoolMaxIdlePerHost = 64;
inline constexpr std::chrono::seconds kPoolIdleTimeout{90};
// Response bytes held for a reader that does not keep up before the transfer pauses.
inline constexpr std::size_t kResponseBuffer = 256 * 1024;

enum class ClientError {
    Connect,         // no connection (refused, unreachable, name not resolved, proxy refused)
    Timeout,         // a time limit of the request ran out
    Tls,             // TLS handshake or certificate check failed
    InvalidMethod,   // the method is not an HTTP token
    InvalidRequest,  // URL, header name or header value that cannot be sent
    Body,            // the request body source failed
    Redirect,        // too many redirects, or an unusable Location
    Other,
};

struct RedirectPolicy {
    enum class Mode { None, SameOrigin, Limited } mode = Mode::None;
    // Most redirects followed in a row (SameOrigin and Limited).
    std::size_t max = 10;

    static RedirectPolicy none() { return {Mode::None, 0}; }
    // Follows redirects that keep the scheme, host and port of the first URL; passes others through.
    static RedirectPolicy same_origin(std::size_t max = 10) { return {Mode::SameOrigin, max}; }
    // Follows up to `max` redirects anywhere; one more is an error.
    static RedirectPolicy limited(std::size_t max) { return {Mode::Limited, max}; }
};

struct Proxy {
    enum class Mode { None, Http } mode = Mode::None;
    // "http://host:port" (credentials allowed in the URL).
    std::string url{};
    // Also tunnel plain-http requests through CONNECT (otherwise they are sent in absolute form).
    bool tunnel_http = false;

    static Proxy none() { return {}; }
    static Proxy http(std::string url, bool tunnel_http = false) { return {Mode::Http, std::move(url), tunnel_http}; }
};

// Addresses to use for `host`:`port` instead of resolving it.
struct ResolveOverride {
    std::string host{};
    std::uint16_t port = 0;
    std::vector<std::string> addresses{};  // IP address texts, tried in order
};

// Connects to `to_host`:`to_port` for requests to `host`:`port` (the URL, Host and TLS name stay).
struct ConnectTo {
    std::string host{};
    std::uint16_t port = 0;
    std::string to_host{};
    std::uint16_t to_port = 0;
};

struct ClientRequest {
    std::string method = "GET";
    std::string url{};
    Headers headers{};  // sent in this order after Host
    // No body, bytes (replayable on 307/308), or a stream (optionally of a declared length).
    std::variant<std::monostate, std::string, std::shared_ptr<BodySource>> body{};
    std::optional<std::uint64_t> content_length{};  // for a streamed body; chunked without it
    std::optional<RedirectPolicy> redirect{};     // client default when absent
    std::optional<Proxy> proxy{};                 // client default when absent
    std::chrono::milliseconds timeout{0};         // whole request, body included; 0: none
    std::chrono::milliseconds connect_timeout{0}; // 0: client default
    std::vector<ResolveOverride> resolve{};
    std::vector<ConnectTo> connect_to{};
};

class ClientResponse {
public:
    std::uint16_t status = 0;
    // Names lower-cased, in arrival order.
    Headers headers;
    // The URL that answered (after redirects).
    std::string url;
    // The body as it arrived (transfer coding removed, content coding kept). Dropping it aborts the
    // transfer.
    std::unique_ptr<BodySource> body;

    asio::awaitable<Expected<std::string, Error>> text(std::size_t limit);
};

struct ClientOptions {
    RedirectPolicy redirect = RedirectPolicy::none();
    Proxy proxy = Proxy::none();
    std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's default
    std::size_t response_buffer = kResponseBuffer;
    // Extra trust roots beside the system's; empty: SSL_CERT_FILE / SSL_CERT_DIR.
    std::optional<std::string> extra_ca_file{};
    std::optional<std::string> extra_ca_dir{};
};

class Client {
public:
    explicit Client(asio::any_io_executor executor, ClientOptions options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request; completes with the response head once it arrived (the body follows through
    // `ClientResponse::body`). Safe to call from any executor and thread.
    asio::awaitable<Expected<ClientResponse, Error>> send(ClientRequest request);

    // A whole exchange: the response's status, and its body read up to `limit` bytes (none when the
    // body could not be read: time-out, broken connection, longer than the limit).
    struct TextResponse {
        std::uint16_t status = 0;
        std::optional<std::string> body;
    };
    asio::awaitable<Expected<TextResponse, Error>> fetch_text(ClientRequest request, std::size_t limit);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace support::http

template <>
struct support::ErrorCatalog<support::http::ClientError> {
    static constexpr std::string_view type_name = "ClientError";
    static constexpr ErrorVariant variants[] = {
        {"Connect", "error trying to connect"},
        {"Timeout", "operation timed out"},
        {"Tls", "TLS error"},
        {"InvalidMethod", "invalid HTTP method"},
        {"InvalidRequest", "invalid request"},
        {"Body", "error sending the request body"},
        {"Redirect", "error following redirect"},
        {"Other", "error sending request"},
    };
};

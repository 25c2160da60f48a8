#include "core/stream_lifecycle/local_service.hpp"

#include "core/control/control.hpp"
#include "core/manifest/manifest.hpp"
#include "core/stream_lifecycle/body_stream.hpp"
#include "core/stream_lifecycle/local_addr.hpp"
#include "core/stream_lifecycle/path_rules.hpp"
#include "support/async/hop_trace.hpp"
#include "support/async/select.hpp"
#include "support/http/client.hpp"
#include "support/text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's own delete and warns; the
// pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::stream_lifecycle {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using quic::asio::RecvStream;
using quic::asio::SendStream;

constexpr std::string_view kResponseHeadEnd = "\r\n\r\n";
constexpr std::size_t kAnswerHeadChunk = 8192;
constexpr std::size_t kAnswerHeadLimit = 65536;
constexpr std::size_t kRefusedBodyLimit = 4 * 1024 * 1024;
constexpr std::size_t kTunnelChunk = 16384;
constexpr std::size_t kRedirectLimit = 10;
// Answer bytes joined into one stream write when they are ready together.
constexpr std::size_t kAnswerPiece = 128 * 1024;

constexpr std::string_view kDaemonHeader = "x-tolvane-daemon";
constexpr std::string_view kEndpointHeader = "x-tolvane-endpoint-id";
constexpr std::string_view kWorkdirHeader = "x-tolvane-workdir";


constexpr std::array<std::string_view, 10> kHopByHop = {
    "te",         "host",       "upgrade",        "trailer",           "connection",
    "keep-alive", "content-length", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

// Names are compared without case, so no lowered copy of each is made.
bool is_identity_header(std::string_view name) {
    return support::http::iequals(name, kDaemonHeader) || support::http::iequals(name, kEndpointHeader) ||
           support::http::iequals(name, kWorkdirHeader);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

net::awaitable<bool> write_bytes(SendStream& send, std::string_view bytes) {
    if (bytes.empty()) co_return true;
    auto [ec, r] = co_await send.async_write_all(bytes_of(bytes), net::as_tuple(net::use_awaitable));
    co_return !ec && r.has_value();
}

// Appends what `body` holds ready to `out`, up to about one large write. The pieces' storage goes back
// to the body.
void gather_ready(support::http::BodySource& body, std::string& out) {
    while (out.size() < kAnswerPiece) {
        auto piece = body.take_ready();
        if (!piece) break;
        out += *piece;
        body.recycle(std::move(*piece));
    }
}

net::awaitable<void> answer_text(SendStream& send, std::uint16_t status, std::string_view body) {
    const std::string bytes = shared::http_response(status, "text/plain", body, {});
    co_await write_answer(send, bytes);
}

// "/manifest.json": the workspaces this host publishes, computed from the route list; a GET also makes
// it the engine's stored manifest.
net::awaitable<void> answer_manifest(control::App& app, std::string_view method, SendStream& send) {
    shared::HeaderList no_store;
    no_store.emplace_back("Cache-Control", "no-store");
    if (method == "HEAD") {
        const std::string bytes = shared::http_response(200, "application/json; charset=utf-8", "", no_store);
        co_await write_answer(send, bytes);
        co_return;
    }
    if (method != "GET") {
        const std::string bytes =
            shared::http_response(405, "text/plain; charset=utf-8", "method not allowed", no_store);
        co_await write_answer(send, bytes);
        co_return;
    }
    std::string body;
    {
        auto shared_routes = co_await app.routes_lock().read();
        support::json::Value manifest = manifest::manifest_value(app.routes(), app.engine()->endpoint_id_text());
        // Routes before the engine's lock, as everywhere else.
        co_await app.engine()->set_manifest(manifest);
        body = support::json::to_compact_string(manifest);
    }
    const std::string bytes = shared::http_response(200, "application/json; charset=utf-8", body, no_store);
    co_await write_answer(send, bytes);
}

// The head of the service's answer as the peer gets it. A de-chunked body keeps no Content-Length: the
// length the service declared next to its transfer coding does not describe the bytes that follow.
std::string answer_head(const support::http::ClientResponse& response) {
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += shared::status_reason(response.status);
    head += "\r\n";
    const bool recoded = response.headers.contains("transfer-encoding");
    const std::vector<std::string> options = shared::connection_options(response.headers.pairs());
    bool length_seen = false;
    for (const auto& [name, value] : response.headers) {
        if (!is_visible_text(value)) continue;
        if (support::http::iequals(name, "content-length")) {
            if (recoded) continue;
            head += "Content-Length: ";
            head += value;
            head += "\r\n";
            length_seen = true;
            continue;
        }
        if (is_hop_by_hop(name) || shared::is_connection_option(options, name)) continue;
        // The name goes out lower-cased, appended in place.
        const std::size_t at = head.size();
        head += name;
        for (std::size_t i = at; i < head.size(); ++i) head[i] = support::text::ascii_lower(head[i]);
        head += ": ";
        head += value;
        head += "\r\n";
    }
    if (!length_seen) head += "Connection: close\r\n";
    head += "\r\n";
    return head;
}

// The body length the answer's head declares to the peer (none when the body was de-chunked).
std::optional<std::uint64_t> declared_length(const support::http::ClientResponse& response) {
    if (response.headers.contains("transfer-encoding")) return std::nullopt;
    for (const auto& [name, value] : response.headers) {
        if (support::http::iequals(name, "content-length")) return parse_length(value);
    }
    return std::nullopt;
}

void publish_proxy_event(const ProxyContext& context, const RouteTarget& route, const std::string& query,
                         std::uint16_t status) {
    // One per request: not built when nobody follows the events.
    if (!context.app.has_event_readers()) return;
    support::json::Value event = support::json::Value::object();
    event["type"] = "proxy";
    event["path"] = query.empty() ? route.remote_path : route.remote_path + "?" + query;
    event["status"] = status;
    context.app.publish(std::move(event));
}

net::awaitable<void> forward(const ProxyContext& context, RecvStream recv, SendStream& send, std::string method,
                             std::string query, shared::HeaderList headers, std::string leftover, RouteTarget route) {
    std::string_view base = route.base;
    while (base.ends_with('/')) base.remove_suffix(1);
    support::http::ClientRequest request;
    request.url.reserve(base.size() + route.remote_path.size() + (query.empty() ? 0 : 1 + query.size()));
    request.url += base;
    request.url += route.remote_path;
    if (!query.empty()) {
        request.url += '?';
        request.url += query;
    }
    if (!support::http::is_token(method)) {
        co_await answer_text(send, 400, "bad method");
        co_return;
    }
    std::optional<std::uint64_t> length;
    if (const auto* pair = shared::find_content_length(headers)) length = parse_length(pair->second);

    request.method = method;
    request.headers.pairs().reserve(headers.size() + 3);
    const std::vector<std::string> options = shared::connection_options(headers);
    for (auto& [name, value] : headers) {
        if (is_hop_by_hop(name) || is_identity_header(name) || shared::is_connection_option(options, name)) continue;
        request.headers.add(std::move(name), std::move(value));
    }
    request.headers.add(std::string(kDaemonHeader), "1");
    request.headers.add(std::string(kEndpointHeader), context.peer);
    if (!route.workdir_segment.empty()) request.headers.add(std::string(kWorkdirHeader), route.workdir_segment);

    const bool has_body =
        !leftover.empty() || (length && *length > 0) || (!length && method != "GET" && method != "HEAD");
    if (has_body) {
        request.body = std::shared_ptr<support::http::BodySource>(
            read_request_body(std::move(leftover), std::move(recv), context.clock));
        request.content_length = length;  // the client writes the header for a declared length
    } else if (length) {
        request.headers.add("content-length", std::to_string(*length));
    }
    // Redirects stay on the route's own service; a redirect elsewhere goes back to the peer unfollowed.
    request.redirect = support::http::RedirectPolicy::same_origin(kRedirectLimit);

    TOLVANE_HOP("inbound: request to the local service");
    auto sent = co_await context.http.send(std::move(request));
    TOLVANE_HOP("inbound: the local service's answer head");
    if (!sent) {
        co_await answer_text(send, 502, "proxy error: " + sent.error().chain_string());
        co_return;
    }
    auto response = std::move(*sent);
    // The head leaves with the body bytes already at hand, and pieces that wait together leave in one
    // write: a small answer is one write, a large one goes in large writes.
    std::string out = answer_head(response);
    const std::size_t head_size = out.size();
    gather_ready(*response.body, out);
    if (const auto declared = declared_length(response); declared && out.size() - head_size == *declared) {
        // The whole declared body is at hand: the end leaves with it in the same packet. The service's
        // body is still read to its end, so that its connection is left ready for the next request.
        // Awaited in place: no coroutine of its own for the one write of a small answer.
        auto [final_ec, final_wrote] =
            co_await send.async_write_all_and_finish(bytes_of(out), net::as_tuple(net::use_awaitable));
        TOLVANE_HOP("inbound: whole answer written to the stream");
        if (final_ec || !final_wrote) co_return;
        for (;;) {
            auto chunk = co_await response.body->next();
            if (!chunk || !*chunk) break;
        }
        publish_proxy_event(context, route, query, response.status);
        co_return;
    }
    if (!co_await write_bytes(send, out)) co_return;
    for (;;) {
        auto chunk = co_await response.body->next();
        if (!chunk || !*chunk) break;  // a failed service body ends the answer where it stands
        out = std::move(**chunk);
        gather_ready(*response.body, out);
        if (!co_await write_bytes(send, out)) co_return;
        // The stream holds its own copy: the storage can take the service's next bytes.
        response.body->recycle(std::move(out));
    }
    // The peer learns of the end before the event is built.
    (void)send.finish();
    publish_proxy_event(context, route, query, response.status);
}

// --- tunnel ---

// The upgrade request as the service gets it: the peer's own headers (they carry the handshake) with
// the daemon's identity in place of anything the peer claimed. Pairs that could break the head are left
// out.
std::string tunnel_head(const LocalAddr& service, std::string_view target, const shared::HeaderList& headers,
                        std::string_view peer) {
    std::string head = "GET " + service.base_path + std::string(target) + " HTTP/1.1\r\nHost: " + service.host +
                       ":" + std::to_string(service.port) + "\r\n";
    for (const auto& [name, value] : headers) {
        std::string low = support::text::to_ascii_lower(name);
        if (low == "host" || low == "content-length" || is_identity_header(low)) continue;
        if (!shared::is_writable_header(name, value)) continue;
        head += name + ": " + value + "\r\n";
    }
    head += std::string(kDaemonHeader) + ": 1\r\n" + std::string(kEndpointHeader) + ": " + std::string(peer) +
            "\r\n\r\n";
    return head;
}

net::awaitable<void> peer_to_service(RecvStream& recv, tcp::socket& socket) {
    std::vector<std::uint8_t> buf(kTunnelChunk, 0);
    for (;;) {
        auto [ec, r] = co_await recv.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec || !r || r->end || r->bytes == 0) break;
        auto [wec, n] = co_await net::async_write(socket, net::buffer(buf.data(), r->bytes),
                                                  net::as_tuple(net::use_awaitable));
        if (wec || n == 0) break;
    }
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> service_to_peer(tcp::socket& socket, SendStream& send) {
    std::vector<char> buf(kTunnelChunk, 0);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        if (ec || n == 0) break;
        if (!co_await write_bytes(send, std::string_view(buf.data(), n))) break;
    }
    (void)send.finish();
}

}  // namespace

net::awaitable<void> write_answer(SendStream& send, const std::string& bytes) {
    (void)co_await write_bytes(send, bytes);
    (void)send.finish();
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
    text = shared::trim_unicode(text);
    if (text.starts_with('+')) text.remove_prefix(1);
    // A length beyond the signed 64-bit range overflows like any other: a local service (or the HTTP
    // client's own signed length) would read it as another number.
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

bool is_visible_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

net::awaitable<std::optional<std::string>> connect_tcp(tcp::socket& socket, const std::string& host_text, std::uint16_t port) {
    std::string host = host_text;
    // Brackets are the URL's, not the address's.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    tcp::resolver resolver(socket.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), net::as_tuple(net::use_awaitable));
    if (rec) co_return rec.message();
    if (results.empty()) co_return std::string("could not resolve to any address");
    boost::system::error_code last;
    boost::system::error_code ignored;
    for (const auto& entry : results) {
        socket.close(ignored);
        auto [cec] = co_await socket.async_connect(entry.endpoint(), net::as_tuple(net::use_awaitable));
        if (!cec) {
            // Frames are small writes: no waiting for the far side's delayed acknowledgement.
            socket.set_option(tcp::no_delay(true), ignored);
            co_return std::nullopt;
        }
        last = cec;
    }
    co_return last.message();
}

bool is_hop_by_hop(std::string_view name) {
    return std::any_of(kHopByHop.begin(), kHopByHop.end(),
                       [name](std::string_view h) { return support::http::iequals(name, h); });
}

net::awaitable<void> until_either_done(net::awaitable<void> first, net::awaitable<void> second) {
    auto a = support::async::on_await(std::move(first));
    auto b = support::async::on_await(std::move(second));
    (void)co_await support::async::select_random(std::move(a), std::move(b));
}

net::awaitable<void> proxy_to_local_service(const ProxyContext& context, RecvStream recv, SendStream send,
                                            std::string method, std::string target, shared::HeaderList headers,
                                            std::string leftover) {
    if (!context.app.service().load()) {
        co_await answer_text(send, 503, "service stopped");
        co_return;
    }
    // The target is cut into its path and query in place: no copy of the path.
    const auto mark = target.find('?');
    std::string query = mark == std::string::npos ? std::string() : target.substr(mark + 1);
    if (mark != std::string::npos) target.resize(mark);
    std::string path = std::move(target);
    if (path == "/manifest.json" || path == "/manifest.json/") {
        co_await answer_manifest(context.app, method, send);
        co_return;
    }
    // Without the coroutine of a wait when the route list's lock is free, as it is as a rule.
    auto route = route_remote_request_now(context.app, path);
    if (!route) route.emplace(co_await route_remote_request(context.app, std::move(path)));
    if (!*route) {
        co_await answer_text(send, route->error().status, route->error().message);
        co_return;
    }
    co_await forward(context, std::move(recv), send, std::move(method), std::move(query), std::move(headers),
                     std::move(leftover), std::move(**route));
    (void)send.finish();
}

net::awaitable<void> tunnel_websocket(RecvStream recv, SendStream send, std::string target, shared::HeaderList headers,
                                      std::string leftover, std::string peer, std::string base) {
    // The base is read by the URL standard's rules: an IPv6 host keeps its brackets whole.
    const std::optional<LocalAddr> service = base.starts_with("http://") ? local_addr(base) : std::nullopt;
    if (!service) {
        co_await answer_text(send, 502, "websocket tunnel requires an http target");
        co_return;
    }
    tcp::socket socket(co_await net::this_coro::executor);
    auto failed = co_await connect_tcp(socket, service->host, service->port);
    if (failed) {
        co_await answer_text(send, 502, "proxy connect error: " + *failed);
        co_return;
    }
    const std::string head = tunnel_head(*service, target, headers, peer);
    {
        auto [ec, n] = co_await net::async_write(socket, net::buffer(head), net::as_tuple(net::use_awaitable));
        bool ok = !ec;
        if (ok && !leftover.empty()) {
            auto [lec, ln] = co_await net::async_write(socket, net::buffer(leftover), net::as_tuple(net::use_awaitable));
            ok = !lec;
        }
        if (!ok) {
            (void)send.finish();
            co_return;
        }
    }

    std::string buffer;
    std::vector<char> chunk(kAnswerHeadChunk);
    std::size_t end = std::string::npos;
    while (buffer.size() <= kAnswerHeadLimit) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        if (ec || n == 0) break;
        buffer.append(chunk.data(), n);
        end = buffer.find(kResponseHeadEnd);
        if (end != std::string::npos) break;
    }
    if (end == std::string::npos) {
        (void)send.finish();
        co_return;
    }
    const std::string head_bytes = buffer.substr(0, end + kResponseHeadEnd.size());
    std::string early = buffer.substr(end + kResponseHeadEnd.size());
    const std::uint16_t status = shared::parse_status(std::string_view(buffer).substr(0, end));
    buffer = {};
    if (!co_await write_bytes(send, head_bytes)) co_return;

    if (status != 101) {
        // A refusal or an ordinary answer goes back whole once the service closes, bounded.
        std::string rest;
        auto [ec, n] = co_await net::async_read(socket, net::dynamic_buffer(rest, kRefusedBodyLimit),
                                                net::as_tuple(net::use_awaitable));
        if (!ec || ec == net::error::eof) early += rest;
        boost::system::error_code ignored;
        socket.close(ignored);
        (void)co_await write_bytes(send, early);
        (void)send.finish();
        co_return;
    }
    if (!co_await write_bytes(send, early)) co_return;
    auto up = peer_to_service(recv, socket);
    auto down = service_to_peer(socket, send);
    co_await until_either_done(std::move(up), std::move(down));
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

}  // namespace tolvane::stream_lifecycle

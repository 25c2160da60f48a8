/*
 * Sends each request that passes the Host check to the manifest, to the host application's routes,
 * or to a proxy for workspaces on this machine and on peers. proxy_request gathers an Intake,
 * splits the path into an id segment, a workspace segment and the rest, and picks forward_local or
 * the peer branch. Both branches have an ordinary form that streams bodies and a WebSocket form
 * that writes the handshake head itself and leaves the splice to a detached tunnel coroutine.
 * Upstream answers return through browser_answer, which filters their headers. The proxy and
 * manifest handlers share one GatewayState, installed by router_with_local_routes.
 */
#include "core/gateway/gateway.hpp"

#include "core/control/control.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/peer_list.hpp"
#include "core/engine/peer_stream.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/local_service.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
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
#include <set>
#include <utility>
#include <vector>

// g++ 12 pairs Asio's aligned coroutine-frame allocation with the frame's own delete and warns; the
// pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tolvane::gateway {
namespace {

namespace net = boost::asio;
namespace http = support::http;
using net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::size_t kHeadChunk = 8192;
// Checked before a read and not after it, so a handshake buffer can pass this limit by up to one
// kHeadChunk: 65536 + 8192 = 73728 bytes at most.
constexpr std::size_t kHeadLimit = 65536;
// Caps the body collected after a far side refuses a WebSocket handshake. That body is held in
// memory as one string, unlike ordinary answers, which are streamed.
constexpr std::size_t kRefusedBodyLimit = 8 * 1024 * 1024;
// Each direction of a tunnel has a buffer of its own, so a peer tunnel holds 2 * 65536 = 131072
// bytes while it runs, and a local one 2 * 16384 = 32768.
constexpr std::size_t kPeerTunnelChunk = 65536;
constexpr std::size_t kLocalTunnelChunk = 16384;
constexpr std::size_t kRedirectLimit = 10;
constexpr auto kKeepAliveInterval = 30s;

// Fields that concern a single connection and are taken out of answers by dropped() in every mode
// except Drop::Nothing.
constexpr std::array<std::string_view, 10> kHopSet = {
    "te",         "host",       "expect",            "upgrade",            "trailer",
    "connection", "keep-alive", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

// Reached by the handlers through req.state. The detached peer tunnel copies the engine pointer
// out of it, because that tunnel goes on after its request has been answered.
struct GatewayState {
    std::shared_ptr<engine::Engine> engine;
    std::shared_ptr<http::Client> http;
    std::string own_id;  // the engine's endpoint id text, which never changes
};

// Which answer fields are withheld from the browser. Local answers use Hop and so keep their
// cookies, while peer answers also lose set-cookie. The Length modes are for refused handshakes,
// whose body is collected again here, so the upstream length may no longer fit. Nothing is for a
// 101, whose Connection and Upgrade fields must reach the browser.
enum class Drop { Hop, HopAndCookie, HopCookieAndLength, HopAndLength, Nothing };

// Compared without case and without a lowered copy of each name.
bool dropped(std::string_view name, Drop drop) {
    // Must come before the hop test: a 101 without its Connection and Upgrade fields would not
    // complete the browser's handshake.
    if (drop == Drop::Nothing) return false;
    const auto is = [name](std::string_view lowered) { return http::iequals(name, lowered); };
    if (std::any_of(kHopSet.begin(), kHopSet.end(), is)) return true;
    const bool cookie = drop == Drop::HopAndCookie || drop == Drop::HopCookieAndLength;
    const bool length = drop == Drop::HopCookieAndLength || drop == Drop::HopAndLength;
    return (cookie && is("set-cookie")) || (length && is("content-length"));
}

// The answer handed to the browser. An answer the framework cannot carry (a status outside 100 to 999,
// an invalid header) becomes the gateway error page rather than an empty success. The pairs kept are
// moved, not copied. Fields the answer's Connection names go with the hop set.
http::Response browser_answer(std::uint16_t status, shared::HeaderList headers, http::Response::Body body,
                              Drop drop) {
    if (status < 100 || status > 999) return gateway_error("invalid upstream response");
    // Taken before the loop below, which moves names and values out of `headers`; afterwards the
    // Connection value could be gone.
    const std::vector<std::string> options =
        drop == Drop::Nothing ? std::vector<std::string>() : shared::connection_options(headers);
    http::Headers kept;
    kept.pairs().reserve(headers.size());
    for (auto& [name, value] : headers) {
        // Dropping comes before validation, so a malformed field that would be withheld anyway
        // does not turn the whole answer into an error page.
        if (dropped(name, drop) || shared::is_connection_option(options, name)) continue;
        if (!http::is_token(name) || !http::is_header_value(value)) return gateway_error("invalid upstream response");
        kept.add(std::move(name), std::move(value));
    }
    http::Response response(status);
    response.headers() = std::move(kept);
    response.body() = std::move(body);
    return response;
}

using stream_lifecycle::is_visible_text;
using stream_lifecycle::parse_length;

// The signed-in identity, when this request may carry it: only visible text, and never on a request
// another site's page made.
std::optional<std::string> identity_for(const http::Request& req, std::optional<std::string> identity) {
    // The identity is later sent as a header value, so text that is not visible is treated as no
    // identity at all and the request goes on without one.
    if (!identity || !is_visible_text(*identity)) return std::nullopt;
    // Origin and Sec-Fetch-Site are judged separately, and either one is enough to withhold the
    // identity. A request with neither header keeps it, which is how a plain command-line client
    // appears.
    if (auto origin = req.header("origin"); origin && !control::is_loopback_origin(*origin)) return std::nullopt;
    if (auto site = req.header("sec-fetch-site"); site && http::iequals(shared::trim_unicode(*site), "cross-site")) {
        return std::nullopt;
    }
    return identity;
}

// The request's headers as forwarded: no identity of the browser's own, nothing that is not visible text.
shared::HeaderList intake_headers(const http::Request& req) {
    shared::HeaderList list;
    // Room for the identity the request may gain.
    list.reserve(req.headers().size() + 1);
    for (const auto& [name, value] : req.headers()) {
        // These names are reserved for values set on this side. proxy_request or forward_local
        // adds the identity afterwards, so a copy sent by the browser can neither replace it nor
        // stand beside it.
        if (http::iequals(name, "x-tolvane-identity") || http::iequals(name, "x-tolvane-workspace-ticket")) continue;
        if (!is_visible_text(value)) continue;
        list.emplace_back(name, value);
    }
    return list;
}

// Builds the list items for both 404 pages. The sample link uses the first 12 characters of an id,
// which is above the 8 that proxy_request asks of the first segment. With `whole_id` the full id
// follows the link, otherwise the same short form is repeated.
std::string peer_items(std::uint64_t port, const std::vector<std::string>& ids, bool whole_id) {
    std::string items;
    for (const auto& id : ids) {
        std::string shown = html_escape(id.substr(0, 12));
        items += "<li><code>http://127.0.0.1:" + std::to_string(port) + "/" + shown +
                 "/&lt;workdir&gt;/\xe2\x80\xa6</code> <span class=\"m\">" + (whole_id ? html_escape(id) : shown) +
                 "</span></li>";
    }
    if (items.empty()) items = "<li><em>none yet \xe2\x80\x94 discovery has not found any peer</em></li>";
    return items;
}

// Answers paths that name no usable route: too few segments, segments that are too short, or a
// workspace prefix that matches no local route or several. `prefix` comes from the request path
// and is escaped before it goes into the page.
net::awaitable<http::Response> route_page(engine::Engine& engine, std::string_view prefix) {
    auto peers = co_await engine.list_peers();
    std::vector<std::string> ids;
    for (const auto& p : peers) ids.push_back(p.endpoint_id);
    std::string shown = prefix.empty() ? std::string("(none)") : html_escape(prefix);
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Tolvane routes</title>"
        "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:52rem;margin:3rem auto;padding:0 1rem;color:#0f172a}"
        "code{background:#f1f5f9;padding:.1rem .3rem;border-radius:4px}.m{color:#94a3b8;font-family:ui-monospace,"
        "monospace;font-size:11px}li{margin:.35rem 0}</style>"
        "<h1>External route shape</h1><p>Use <code>/&lt;endpointId or prefix&gt;/&lt;workdir hash or prefix&gt;/**"
        "</code>.</p><p>Requested prefix: <code>" +
        shown + "</code></p><h2>Known peers</h2><ul>" + peer_items(engine.gateway_port(), ids, false) + "</ul>";
    co_return html(404, std::move(page));
}

net::awaitable<http::Response> unknown_peer_page(engine::Engine& engine, std::string_view seg1) {
    auto peers = co_await engine.list_peers();
    // The set puts the ids in order and removes repeats, whereas route_page shows them just as
    // list_peers returns them.
    std::set<std::string> sorted;
    for (const auto& p : peers) sorted.insert(p.endpoint_id);
    std::vector<std::string> ids(sorted.begin(), sorted.end());
    std::string page =
        "<!doctype html><meta charset=\"utf-8\"><title>Unknown peer</title>"
        "<style>body{font:14px/1.5 system-ui,sans-serif;max-width:44rem;margin:3rem auto;padding:0 1rem;color:#0f172a}"
        "code{background:#f1f5f9;padding:.1rem .3rem;border-radius:4px}.m{color:#94a3b8;font-family:ui-monospace,"
        "monospace;font-size:11px}li{margin:.2rem 0}</style><h1>Unknown peer</h1><p><code>" +
        html_escape(seg1) +
        "</code> is not an endpoint this daemon knows.</p><p>External paths use <code>/&lt;endpointId or prefix"
        "&gt;/&lt;workdir hash or prefix&gt;/**</code>.</p><h2>Known peers</h2><ul>" +
        peer_items(engine.gateway_port(), ids, true) + "</ul>";
    co_return html(404, std::move(page));
}

net::awaitable<http::Response> serve_manifest(http::Request& req) {
    auto state = req.state<GatewayState>();
    support::json::Value manifest = co_await state->engine->manifest();
    http::Headers headers;
    headers.add("content-type", "application/json; charset=utf-8");
    // The manifest is built anew for each request, and no-store keeps a browser from showing an
    // earlier one.
    headers.add("cache-control", "no-store");
    co_return http::Response(200, std::move(headers), support::json::to_compact_string(manifest));
}

// --- tunnels ---

net::awaitable<void> browser_to_peer(http::Upgraded browser, quic::asio::SendStream& send) {
    std::vector<char> buf(kPeerTunnelChunk);
    for (;;) {
        auto n = co_await browser.read_some(buf);
        if (!n || *n == 0) break;
        auto span = std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
        auto [ec, w] = co_await send.async_write_all(span, net::as_tuple(net::use_awaitable));
        if (ec || !w) break;
    }
    (void)send.finish();
}

net::awaitable<void> peer_to_browser(quic::asio::RecvStream& recv, http::Upgraded browser, std::string initial) {
    // `initial` holds bytes that arrived in the same reads as the handshake head. They have to go
    // out before anything newly read, or the browser would get the WebSocket frames out of order
    // or with a gap.
    if (!initial.empty() && !co_await browser.write_all(initial)) {
        browser.shutdown_write();
        co_return;
    }
    std::vector<std::uint8_t> buf(kPeerTunnelChunk);
    for (;;) {
        auto [ec, r] = co_await recv.async_read(buf, net::as_tuple(net::use_awaitable));
        if (ec || !r || r->end || r->bytes == 0) break;
        if (!co_await browser.write_all(std::string_view(reinterpret_cast<const char*>(buf.data()), r->bytes))) break;
    }
    // Reached on a peer's end, a read error and a failed browser write alike, so the browser's
    // side is closed for writing on each way out.
    browser.shutdown_write();
}

using stream_lifecycle::until_either_done;

// Takes everything by value because it is spawned detached and runs on after the handler has
// returned. `stream` lives in this frame, and the two copy loops only borrow its halves.
net::awaitable<void> tunnel_peer_websocket(http::PendingUpgrade pending, std::unique_ptr<engine::PeerStream> stream,
                                           std::string initial, std::shared_ptr<engine::Engine> engine,
                                           std::string peer_key) {
    auto upgraded = co_await pending.wait();
    if (!upgraded) co_return;
    auto [reading, writing] = upgraded->split();
    // Asio coroutines start when they are awaited, so creating `up` and `down` moves no bytes yet;
    // until_either_done sets them going.
    auto up = browser_to_peer(reading, stream->send);
    auto down = peer_to_browser(stream->recv, writing, std::move(initial));
    auto splice = until_either_done(std::move(up), std::move(down));
    // pool_keepalive has no exit of its own, so of the outer pair only the splice can come to an
    // end by itself. That end is what finishes the tunnel.
    auto keepalive = pool_keepalive(std::move(engine), std::move(peer_key));
    co_await until_either_done(std::move(splice), std::move(keepalive));
    upgraded->close();
}

net::awaitable<void> browser_to_local(http::Upgraded browser, tcp::socket& socket) {
    std::vector<char> buf(kLocalTunnelChunk);
    for (;;) {
        auto n = co_await browser.read_some(buf);
        if (!n || *n == 0) break;
        auto [ec, w] = co_await net::async_write(socket, net::buffer(buf.data(), *n), net::as_tuple(net::use_awaitable));
        if (ec || w == 0) break;
    }
    boost::system::error_code ignored;
    // Half-closes the socket: the service reads an end of input, while local_to_browser can still
    // receive what the service has left to send.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

net::awaitable<void> local_to_browser(tcp::socket& socket, http::Upgraded browser, std::string initial) {
    // If the leftover handshake bytes cannot be delivered, the loop is skipped, since later bytes
    // would reach the browser without the ones before them.
    if (initial.empty() || co_await browser.write_all(initial)) {
        std::vector<char> buf(kLocalTunnelChunk);
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            if (ec || n == 0) break;
            if (!co_await browser.write_all(std::string_view(buf.data(), n))) break;
        }
    }
    browser.shutdown_write();
}

net::awaitable<void> tunnel_local_websocket(http::PendingUpgrade pending, tcp::socket socket, std::string initial) {
    auto upgraded = co_await pending.wait();
    // Without an upgraded connection there is nothing to splice, but the socket to the service is
    // still closed below.
    if (upgraded) {
        auto [reading, writing] = upgraded->split();
        auto up = browser_to_local(reading, socket);
        auto down = local_to_browser(socket, writing, std::move(initial));
        co_await until_either_done(std::move(up), std::move(down));
        upgraded->close();
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

// --- request bodies ---

// A body whose first piece has already been read.
class ReadAhead final : public http::BodySource {
public:
    ReadAhead(std::string first, std::unique_ptr<http::BodySource> rest) : first_(std::move(first)), rest_(std::move(rest)) {}
    net::awaitable<support::Expected<std::optional<std::string>, support::Error>> next() override {
        // The exchange leaves first_ empty, and empty means already handed out. So the piece is
        // delivered once, whether next() or take_ready() is called first, and every later call
        // goes straight to rest_.
        if (!first_.empty()) co_return std::optional<std::string>(std::exchange(first_, std::string()));
        co_return co_await rest_->next();
    }
    std::optional<std::string> take_ready() override {
        if (!first_.empty()) return std::exchange(first_, std::string());
        return rest_->take_ready();
    }
    // The first piece was itself read from rest_, so each spent buffer can go back there,
    // including that one.
    void recycle(std::string spent) override { rest_->recycle(std::move(spent)); }

private:
    std::string first_;
    std::unique_ptr<http::BodySource> rest_;
};

// What the browser's request carries, by its own framing: a declared length, or the chunked coding
// (the server has checked both). A request with neither has no body, whatever its method.
struct RequestFraming {
    std::optional<std::uint64_t> length;  // declared
    bool chunked = false;
};
RequestFraming framing_of(const http::Request& req) {
    RequestFraming framing;
    if (auto declared = req.header("content-length")) framing.length = parse_length(*declared);
    framing.chunked = req.header("transfer-encoding").has_value();
    return framing;
}

// A chunked body, or nothing when it turns out to be empty: a request without content goes on without a
// transfer coding of its own. Its first piece is awaited; a body that fails there (malformed, cut off,
// stalled) fails the request before anything of it is forwarded.
net::awaitable<support::Expected<std::unique_ptr<http::BodySource>, support::Error>> chunked_body_if_any(
    http::Request& req) {
    // Ends in one of three ways: an error, a null pointer for a body without content, or a
    // ReadAhead that puts the piece just read in front of the remaining ones. Callers must test
    // for the error first and then for null.
    std::unique_ptr<http::BodySource> body = req.take_body();
    auto first = co_await body->next();
    if (!first) co_return support::unexpected(std::move(first).error());
    if (!*first) co_return std::unique_ptr<http::BodySource>();
    co_return std::unique_ptr<http::BodySource>(std::make_unique<ReadAhead>(std::move(**first), std::move(body)));
}

// The answer to a request whose body could not be read. The server has usually answered it already
// (a malformed or slow body); otherwise the browser learns why.
http::Response unreadable_body(const support::Error& error) {
    return html(400, "<h1>Bad request</h1><pre>" + html_escape(error.message()) + "</pre>");
}

// --- local routes ---

std::string target_path(std::string_view rest, const std::optional<std::string_view>& query) {
    // `rest` comes without its leading slash. With rest "api/x" and query "a=1" the reservation is
    // 1 + 5 + 1 + 3 = 10 bytes, exactly "/api/x?a=1". A query that is present but empty still
    // writes its "?".
    std::string out;
    out.reserve(1 + rest.size() + (query ? 1 + query->size() : 0));
    out += '/';
    out += rest;
    if (query) {
        out += '?';
        out += *query;
    }
    return out;
}

// The handshake head for a far side: the browser's own pairs (they carry the handshake) without
// length, host and credentials, and nothing that could break the head.
std::string handshake_head(std::string_view target, std::string_view host, const shared::HeaderList& headers) {
    std::string head = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n";
    for (const auto& [name, value] : headers) {
        // The lowered copy serves only the comparison; the name is written out as the browser
        // spelled it.
        std::string low = support::text::to_ascii_lower(name);
        if (low == "content-length" || low == "host" || low == "authorization" || low == "cookie") continue;
        if (!shared::is_writable_header(name, value)) continue;
        head += name + ": " + value + "\r\n";
    }
    // The empty line ends the head. The loops that read the answer look for the same sequence,
    // kHeadEnd.
    head += "\r\n";
    return head;
}

// What proxy_request learns about a request before it picks a branch. `rest` has no leading slash
// and `query` no "?". `identity` stays apart from `headers` until the branch is known, because
// forward_local removes all x-tolvane- fields and then adds its own.
struct Intake {
    std::string method;
    std::string seg1, seg2, rest;
    std::optional<std::string> query;
    shared::HeaderList headers;
    bool upgrade = false;
    std::optional<std::string> identity;
};

net::awaitable<http::Response> local_websocket(http::Request& req, const Intake& in, std::string base,
                                               std::string target) {
    // The handshake is written by hand over a plain socket, so the route's base URL is first taken
    // apart into host, port and base path.
    auto addr = local_addr(base);
    if (!addr) co_return html(502, "<h1>Gateway error</h1><pre>invalid local route</pre>");
    tcp::socket socket(co_await net::this_coro::executor);
    const std::string host = addr->host;
    auto failed = co_await stream_lifecycle::connect_tcp(socket, host, addr->port);
    if (failed) co_return gateway_error(*failed);
    const std::string head =
        handshake_head(addr->base_path + target, addr->host + ":" + std::to_string(addr->port), in.headers);
    auto [wec, wn] = co_await net::async_write(socket, net::buffer(head), net::as_tuple(net::use_awaitable));
    if (wec || wn == 0) co_return html(502, "<h1>Gateway error</h1><pre>upstream write failed</pre>");
    std::string buffer;
    std::vector<char> chunk(kHeadChunk);
    // Stops at the end of the head, once the limit is passed, or when the service stops sending.
    // Whether the bytes gathered form a usable head is left to parse_http_response, so each early
    // stop can end as the same 502.
    while (buffer.find(kHeadEnd) == std::string::npos && buffer.size() <= kHeadLimit) {
        auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
        if (ec || n == 0) break;
        buffer.append(chunk.data(), n);
    }
    auto parsed = shared::parse_http_response(buffer);
    if (!parsed) co_return html(502, "<h1>Gateway error</h1><pre>no upstream response</pre>");
    if (parsed->status == 101) {
        auto answer = browser_answer(101, std::move(parsed->headers), std::string(), Drop::Nothing);
        // browser_answer may have replaced the 101 with an error page. The upgrade must then not
        // be taken and no tunnel started.
        if (answer.status() != 101) co_return answer;
        // The tunnel waits for the browser's side of the upgrade, which follows the 101 returned
        // below. Awaiting it here would hold back the very answer it depends on, so it is spawned
        // and given the socket and any bytes read past the head.
        auto ex = co_await net::this_coro::executor;
        support::async::spawn(ex, tunnel_local_websocket(req.take_upgrade(), std::move(socket), std::move(parsed->body)))
            .detach();
        co_return answer;
    }
    // The service declined to switch protocols, so the rest of its answer is read until it closes
    // or kRefusedBodyLimit is reached. A close is reported as an error code although it is the
    // normal end, which is why the result is ignored.
    std::string rest;
    (void)co_await net::async_read(socket, net::dynamic_buffer(rest, kRefusedBodyLimit), net::as_tuple(net::use_awaitable));
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return browser_answer(parsed->status, std::move(parsed->headers), parsed->body + rest, Drop::HopAndLength);
}

net::awaitable<http::Response> forward_local(http::Request& req, GatewayState& state, Intake in) {
    auto routes = co_await state.engine->local_routes();
    const auto* route = find_local_route(routes, in.seg2);
    // find_local_route gives null for a prefix that matches several workspaces as well as for one
    // that matches none, so an ambiguous prefix is never settled by picking one.
    if (route == nullptr) co_return co_await route_page(*state.engine, in.seg1);
    const std::string workdir = route->workdir;
    const std::string base = route->base;

    shared::HeaderList headers;
    for (auto& pair : in.headers) {
        std::string low = support::text::to_ascii_lower(pair.first);
        // Takes out the whole x-tolvane- family, beyond the two names intake_headers removes. A
        // local service therefore sees only the values added below.
        if (low.starts_with("x-tolvane-")) continue;
        headers.push_back(std::move(pair));
    }
    headers.emplace_back("x-tolvane-endpoint-id", state.engine->endpoint_id_text());
    headers.emplace_back("x-tolvane-daemon", "1");
    headers.emplace_back("x-tolvane-workdir", workdir);
    if (in.identity) headers.emplace_back("x-tolvane-identity", *in.identity);
    in.headers = std::move(headers);

    // A local service gets only the part after the two segments: "/abcdef12/9f3c/api/x" becomes
    // "/api/x". A peer gets the full path instead.
    const std::string target = target_path(in.rest, in.query);
    if (in.upgrade) co_return co_await local_websocket(req, in, base, target);

    if (!http::is_token(in.method)) co_return html(400, "<h1>Bad request</h1><pre>invalid method</pre>");
    std::string_view trimmed = base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    http::ClientRequest request;
    request.method = in.method;
    request.url = std::string(trimmed) + target;
    for (auto& [name, value] : shared::local_route_headers(std::move(in.headers))) {
        if (http::iequals(name, "content-length")) continue;  // written from the request's own framing
        request.headers.add(std::move(name), std::move(value));
    }
    // The request goes on in one of four forms: a chunked body with content, without a length; a
    // declared length above zero, with that length; a declared zero, as an explicit "0"; or no
    // body and no length field at all. An empty chunked body falls into the last form.
    const RequestFraming framing = framing_of(req);
    std::unique_ptr<http::BodySource> chunked_body;
    if (framing.chunked) {
        auto read = co_await chunked_body_if_any(req);
        if (!read) co_return unreadable_body(read.error());
        chunked_body = std::move(*read);
    }
    if (chunked_body) {
        request.body = std::shared_ptr<http::BodySource>(std::move(chunked_body));
    } else if (framing.length && *framing.length > 0) {
        request.body = std::shared_ptr<http::BodySource>(req.take_body());
        request.content_length = framing.length;
    } else if (framing.length) {
        request.headers.add("content-length", "0");
    }
    request.redirect = http::RedirectPolicy::same_origin(kRedirectLimit);
    auto sent = co_await state.http->send(std::move(request));
    if (!sent) co_return gateway_error(sent.error().message());
    co_return browser_answer(sent->status, std::move(sent->headers.pairs()), std::shared_ptr<http::BodySource>(std::move(sent->body)),
                             Drop::Hop);
}

// --- peers ---

net::awaitable<http::Response> peer_websocket(http::Request& req, GatewayState& state, const engine::PublicKey& peer,
                                              const Intake& in, std::string target) {
    auto opened = co_await state.engine->open_stream(peer);
    if (!opened) co_return gateway_error(opened.error().message());
    std::unique_ptr<engine::PeerStream> stream = std::move(*opened);
    // The far side's Host field carries the peer protocol name, since no host and port are being
    // dialled. The target keeps both leading segments.
    const std::string head = handshake_head(target, shared::kPeerAlpn, in.headers);
    {
        auto span = std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
        auto [ec, w] = co_await stream->send.async_write_all(span, net::as_tuple(net::use_awaitable));
        if (ec || !w) {
            (void)stream->send.reset(0);
            co_return html(502, "<h1>Gateway error</h1><pre>upstream write failed</pre>");
        }
    }
    std::string buffer;
    std::vector<std::uint8_t> chunk(kHeadChunk);
    // Same bounds as in local_websocket, but the end of a peer stream is a flag in the result and
    // not an error code.
    while (buffer.find(kHeadEnd) == std::string::npos && buffer.size() <= kHeadLimit) {
        auto [ec, r] = co_await stream->recv.async_read(chunk, net::as_tuple(net::use_awaitable));
        if (ec || !r || r->end) break;
        buffer.append(reinterpret_cast<const char*>(chunk.data()), r->bytes);
    }
    auto parsed = shared::parse_http_response(buffer);
    if (!parsed) {
        (void)stream->send.reset(0);
        co_return html(502, "<h1>Gateway error</h1><pre>no upstream response</pre>");
    }
    if (parsed->status == 101) {
        auto answer = browser_answer(101, std::move(parsed->headers), std::string(), Drop::Nothing);
        if (answer.status() != 101) co_return answer;
        auto ex = co_await net::this_coro::executor;
        // The peer key goes along so that the tunnel can keep the pooled connection refreshed, and
        // the engine pointer is copied so that the engine lasts as long as the tunnel.
        support::async::spawn(ex, tunnel_peer_websocket(req.take_upgrade(), std::move(stream), std::move(parsed->body),
                                                        state.engine, peer.to_string()))
            .detach();
        co_return answer;
    }
    std::string body = std::move(parsed->body);
    auto rest = co_await stream->recv.async_read_to_end(kRefusedBodyLimit, net::as_tuple(net::use_awaitable));
    // If reading the remainder fails, the answer is still given with the part of the body that
    // arrived along with the head.
    if (!std::get<0>(rest) && std::get<1>(rest)) body.append(std::get<1>(rest)->begin(), std::get<1>(rest)->end());
    (void)stream->send.reset(0);
    co_return browser_answer(parsed->status, std::move(parsed->headers), std::move(body), Drop::HopCookieAndLength);
}

net::awaitable<http::Response> proxy_request(http::Request& req) {
    auto state = req.state<GatewayState>();
    Intake in;
    in.method = std::string(req.method());
    std::optional<std::string> identity;
    // Awaited only when identity_now reports that it has no answer at once.
    if (!state->engine->identity_now(identity)) identity = co_await state->engine->identity();
    in.identity = identity_for(req, std::move(identity));
    in.headers = intake_headers(req);
    // Judged on the filtered headers, the same ones the handshake head is later written from.
    in.upgrade = shared::is_websocket_upgrade(in.headers);
    if (auto q = req.query()) in.query = std::string(*q);

    std::string_view path = req.path();
    if (path.empty()) path = "/";
    while (path.starts_with('/')) path.remove_prefix(1);
    // For "/abcdef12/9f3c/api/x" the leading slash is already gone, so this finds index 8: seg1 is
    // "abcdef12", seg2 "9f3c" and rest "api/x". For "/abcdef12/9f3c" there is no second slash and
    // rest stays empty.
    auto slash = path.find('/');
    if (slash == std::string_view::npos) co_return co_await route_page(*state->engine, path);
    in.seg1 = std::string(path.substr(0, slash));
    // A first segment needs at least 8 characters and a second at least 4; shorter ones get the
    // help page and no lookup is made.
    if (in.seg1.size() < 8) co_return co_await route_page(*state->engine, in.seg1);
    std::string_view after = path.substr(slash + 1);
    auto slash2 = after.find('/');
    in.seg2 = std::string(after.substr(0, slash2));
    in.rest = slash2 == std::string_view::npos ? std::string() : std::string(after.substr(slash2 + 1));
    if (in.seg2.size() < 4) co_return co_await route_page(*state->engine, in.seg1);

    // This device is tried before the peers, so a prefix that fits both its own id and a peer's is
    // served locally. The comparison is case-sensitive.
    if (std::string_view(state->own_id).starts_with(in.seg1)) {
        co_return co_await forward_local(req, *state, std::move(in));
    }

    auto peer = co_await state->engine->resolve_label(in.seg1);
    if (!peer) co_return co_await unknown_peer_page(*state->engine, in.seg1);
    // Added before the branch so that the WebSocket handshake and the ordinary request both carry
    // it. forward_local adds the identity for itself.
    if (in.identity) in.headers.emplace_back("x-tolvane-identity", *in.identity);
    const std::string target = target_path(path, in.query);
    if (in.upgrade) co_return co_await peer_websocket(req, *state, *peer, in, target);

    // The peer reads a body without a length to the end of the stream: a request that has none says 0.
    const RequestFraming framing = framing_of(req);
    // A plain GET gives length 0 and no body, "Content-Length: 5" gives 5 and the body, and a
    // chunked request gives no length. The value is missing only for chunked requests, so the
    // dereference in the other branch always finds one.
    std::optional<std::uint64_t> length = framing.chunked ? std::nullopt : std::optional<std::uint64_t>(framing.length.value_or(0));
    std::unique_ptr<http::BodySource> body;
    if (framing.chunked) {
        auto read = co_await chunked_body_if_any(req);
        if (!read) co_return unreadable_body(read.error());
        body = std::move(*read);
        // The chunked body had no content, so the request is now declared empty instead of leaving
        // its length open.
        if (!body) length = 0;
    } else if (*length > 0) {
        body = req.take_body();
    }
    shared::HeaderList headers = shared::peer_request_headers(std::move(in.headers));
    auto response = co_await state->engine->peer_http_request(*peer, in.method, target, std::move(headers), length,
                                                              std::move(body));
    if (!response) co_return gateway_error(response.error().message());
    co_return browser_answer(response->status, std::move(response->headers),
                             std::shared_ptr<http::BodySource>(std::move(response->body)), Drop::HopAndCookie);
}

}  // namespace

net::awaitable<void> pool_keepalive(std::shared_ptr<engine::Engine> engine, std::string peer_key) {
    const support::async::Clock clock = engine->clock();
    for (;;) {
        // Sleeps before the first refresh, so a tunnel shorter than one interval never refreshes
        // the entry.
        co_await support::async::sleep(clock, kKeepAliveInterval);
        co_await engine->refresh_pooled(peer_key);
    }
}

bool host_allowed(std::optional<std::string_view> host) {
    if (!host || !is_visible_text(*host)) return false;
    std::string text = support::text::to_ascii_lower(shared::trim_unicode(*host));
    std::string name;
    if (text.starts_with('[')) {
        auto close = text.find(']');
        name = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        name = text.substr(0, text.find(':'));
    }
    return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

http::Response html(std::uint16_t status, std::string body) {
    http::Headers headers;
    headers.add("content-type", "text/html; charset=utf-8");
    return http::Response(status, std::move(headers), std::move(body));
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
    // becomes "a&lt;b&amp;c". Single quotes pass unchanged, which suits element text and
    // double-quoted attributes.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

http::Response gateway_error(std::string_view message) {
    return html(502, "<h1>Gateway error</h1><pre>" + html_escape(message) + "</pre>");
}

support::Expected<http::Router, support::Error> router_with_local_routes(std::shared_ptr<engine::Engine> engine,
                                                                         std::shared_ptr<http::Client> http,
                                                                         http::Router host_routes) {
    http::Router router;
    router.get("/manifest.json", serve_manifest);
    router.get("/manifest.json/", serve_manifest);
    router.fallback(proxy_request);
    // Read before `engine` is moved into the state below; after that move the pointer here is
    // empty.
    std::string own_id = engine ? engine->endpoint_id_text() : std::string();
    router.with_state(
        std::make_shared<GatewayState>(GatewayState{std::move(engine), std::move(http), std::move(own_id)}));
    if (auto merged = router.merge(std::move(host_routes)); !merged) {
        return support::unexpected(merged.error().context("merge the gateway's host routes"));
    }
    // Added after the merge, so that the host application's routes are already in the router that
    // this check wraps.
    router.layer([](http::Request& req, const http::Next& next) -> net::awaitable<http::Response> {
        if (!host_allowed(req.header("host"))) co_return html(421, "<h1>Invalid Host header</h1>");
        co_return co_await next(req);
    });
    return router;
}

}  // namespace tolvane::gateway

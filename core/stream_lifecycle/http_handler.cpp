/*
 * Accepts the bidirectional streams of a peer connection and serves each as one HTTP/1.1 request
 * in a detached coroutine. The accept loop takes a permit from the App's stream limit before it
 * spawns serve_stream; without one it writes a 503 itself. serve_stream reads up to the blank line
 * that ends the head, then hands on the stream, with the bytes read past that line, to the address
 * exchange, the WebSocket tunnel or the proxy. The stream tasks share one StreamServices, built
 * under a mutex on first use.
 */
#include "core/stream_lifecycle/http_handler.hpp"

#include "core/control/control.hpp"
#include "core/engine/paths.hpp"
#include "core/manifest/manifest.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/local_service.hpp"
#include "core/stream_lifecycle/path_rules.hpp"
#include "support/http/client.hpp"
#include "support/async/deadline.hpp"
#include "support/async/hop_trace.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

namespace tolvane::stream_lifecycle {

// Detached stream tasks hold this through a shared_ptr, so the App and the HTTP client stay alive
// while a stream still runs, even if the handler is gone.
struct StreamServices {
    std::shared_ptr<control::App> app;
    std::shared_ptr<support::http::Client> http;
    std::optional<shared::ExchangeAnswerer> exchange;
    support::async::Clock clock;
};

namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using quic::asio::RecvStream;
using quic::asio::SendStream;

constexpr std::size_t kMaxStreamsCeiling = 4096;
constexpr std::size_t kHeadChunk = 8192;
constexpr std::size_t kHeadLimit = 65536;
// Bounds each read, not the whole head: a read that brings bytes starts a fresh 30 seconds.
constexpr auto kHeadReadLimit = 30s;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kAddressExchangePath = "/.tolvane/addr";

std::string stream_refusal() {
    tolvane::shared::HeaderList headers;
    headers.emplace_back("Retry-After", "1");
    headers.emplace_back("Cache-Control", "no-store");
    return tolvane::shared::http_response(503, "text/plain; charset=utf-8",
                                 "the workspace host is serving too many concurrent streams", headers);
}


// The request a peer sent on one stream, answered on the same stream. Owns the stream permit for as
// long as the stream is served; nothing escapes the task. One coroutine for the whole stream.
net::awaitable<void> serve_stream(std::shared_ptr<const StreamServices> shared_services, support::async::Permit permit,
                                  std::string peer, SendStream send, RecvStream recv) {
    // The shared_ptr is a by-value parameter kept in the coroutine frame, so this reference holds
    // across every suspension.
    const StreamServices& services = *shared_services;
    TOLVANE_HOP("inbound: serving the stream starts");
    try {
        // Each read brings a string of just the bytes it took: no 8 KiB array on this coroutine frame, no
        // zero-filling, and the first piece becomes the buffer without a copy.
        std::string buffer;
        std::size_t head_end = std::string::npos;
        for (;;) {
            std::string piece;
            // Bounded in place, without a coroutine of its own; a read that loses to the limit takes nothing.
            const auto& clock = services.clock;
            auto read = co_await support::async::with_deadline(clock, clock.now() + kHeadReadLimit, [&](auto token) {
                return recv.async_read_string(piece, kHeadChunk, std::move(token));
            });
            // An expired limit, an error code and the stream's own error end alike: the sending
            // half is finished without an answer.
            if (!read || std::get<0>(*read) || !std::get<1>(*read)) {
                (void)send.finish();
                co_return;
            }
            const auto& got = *std::get<1>(*read);
            // An end before the blank line leaves head_end at npos, which the check after the loop
            // turns into an unanswered finish.
            if (got.end || got.bytes == 0) break;
            const std::size_t held = buffer.size();
            if (held == 0)
                buffer = std::move(piece);
            else
                buffer.append(piece);
            // The blank line may straddle two reads, so the search backs up three bytes into the
            // old data. With 100 bytes held it starts at 97, and finds "\r\n\r" at 97 to 99
            // completed by "\n" at 100.
            head_end = buffer.find(kHeadEnd, held >= kHeadEnd.size() ? held - (kHeadEnd.size() - 1) : 0);
            if (head_end != std::string::npos) break;
            // Tested only after the search failed, so a head completed by the read that crosses
            // the limit is still served.
            if (buffer.size() > kHeadLimit) {
                const std::string bytes =
                    tolvane::shared::http_response(431, "text/plain", "request header too large", {});
                co_await write_answer(send, bytes);
                co_return;
            }
        }
        if (head_end == std::string::npos) {
            (void)send.finish();
            co_return;
        }
        TOLVANE_HOP("inbound: request head read");
        tolvane::shared::RequestHead head =
            tolvane::shared::parse_http_head(std::string_view(buffer).substr(0, head_end));
        // These bytes already left the stream and must travel with recv, or the start of the body
        // or tunnel data would be lost. With head_end at 250 they begin at 254.
        std::string leftover = buffer.substr(head_end + kHeadEnd.size());
        buffer = {};

        // Views of the target, read before the target itself is handed on.
        const std::string_view target = head.path;
        // "/a/b?x=1" gives path "/a/b" and query "x=1"; without a "?" the mark is npos and the
        // path is the whole target.
        const auto mark = target.find('?');
        const std::string_view path = target.substr(0, mark);
        const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);

        if (path == kAddressExchangePath) {
            // The engine's records answer it; without them (a handler made without the engine) the stream
            // ends unanswered, as for a peer the host cannot record.
            if (services.exchange) {
                // Only borrows both halves, which stay in this frame until the awaited exchange
                // returns.
                QuicExchangeStream stream(send, recv);
                co_await shared::answer_exchange(stream, head.headers, std::move(leftover), peer, *services.exchange);
            } else {
                (void)send.finish();
            }
            co_return;
        }
        // Upgrades are served whatever the service switch says; everything else is the proxy's.
        if (tolvane::shared::is_websocket_upgrade(head.headers)) {
            auto route = co_await route_remote_request(*services.app, std::string(path));
            if (!route) {
                const std::string bytes =
                    tolvane::shared::http_response(route.error().status, "text/plain", route.error().message, {});
                co_await write_answer(send, bytes);
                co_return;
            }
            // The route replaces the path alone, so the query is put back here. It is a view into
            // head.path, which this branch must not move from.
            std::string tunnel_target = route->remote_path;
            if (!query.empty()) {
                tunnel_target += '?';
                tunnel_target += query;
            }
            co_await tunnel_websocket(std::move(recv), std::move(send), std::move(tunnel_target),
                                      std::move(head.headers), std::move(leftover), std::move(peer),
                                      std::move(route->base));
            co_return;
        }
        ProxyContext context{*services.app, *services.http, std::move(peer), services.clock};
        // The proxy gets the whole target and cuts off the query itself. Moving head.path ends the
        // use of the views above.
        co_await proxy_to_local_service(context, std::move(recv), std::move(send), std::move(head.method),
                                        std::move(head.path), std::move(head.headers), std::move(leftover));
    } catch (const std::exception& e) {
        // The task is detached, so nobody awaits its outcome; an exception stops here and ends
        // this stream only.
        TLOG_WARN("tolvane_daemon::diag", "inbound stream ended with an error: {}", e.what());
    }
    (void)permit;
}

// Awaited inside the accept loop, so a connection's refusals go out one at a time. The request is
// never read: once the answer is written, the peer is told to stop sending.
net::awaitable<void> refuse_stream(SendStream send, RecvStream recv) {
    const std::string bytes = stream_refusal();
    co_await write_answer(send, bytes);
    (void)recv.stop(0);
}

}  // namespace

net::awaitable<support::Expected<std::size_t, support::Error>> QuicExchangeStream::read(std::span<char> into) {
    auto span = std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size());
    auto [ec, r] = co_await recv_.async_read(span, net::as_tuple(net::use_awaitable));
    if (ec) co_return support::unexpected(support::Error("read cancelled"));
    if (!r) co_return support::unexpected(support::Error(r.error().message()));
    // The end of the stream is reported as zero bytes, not as an error.
    co_return r->end ? std::size_t{0} : r->bytes;
}

net::awaitable<bool> QuicExchangeStream::write_all(std::string_view bytes) {
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    auto [ec, r] = co_await send_.async_write_all(data, net::as_tuple(net::use_awaitable));
    co_return !ec && r.has_value();
}

void QuicExchangeStream::finish() { (void)send_.finish(); }

std::size_t max_streams_from(std::optional<std::string_view> value) {
    if (!value) return kDefaultMaxStreams;
    std::string_view text = tolvane::shared::trim_unicode(*value);
    // std::from_chars accepts no plus sign, so one is removed: "+64" gives 64, while "++64" still
    // fails and gives the default.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The end check rejects trailing text such as "64k"; overflow arrives through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultMaxStreams;
    // Out of range means the default, not the nearest bound: 5000 gives 256, not 4096.
    if (n < 1 || n > kMaxStreamsCeiling) return kDefaultMaxStreams;
    return n;
}

std::size_t max_streams() {
    const char* value = std::getenv("TOLVANE_MAX_STREAMS");
    if (value == nullptr) return max_streams_from(std::nullopt);
    return max_streams_from(std::string_view(value));
}

HttpHandler::HttpHandler(std::shared_ptr<control::App> app, support::async::Clock clock)
    : HttpHandler(std::move(app), HttpHandlerOptions{nullptr, std::nullopt, std::move(clock)}) {}

HttpHandler::HttpHandler(std::shared_ptr<control::App> app, HttpHandlerOptions options)
    : app_(std::move(app)), options_(std::move(options)) {}

HttpHandler::~HttpHandler() = default;

std::shared_ptr<const StreamServices> HttpHandler::services(const net::any_io_executor& ex) {
    // Connections served at the same time share the handler; the lock lets just one of them build
    // the services, on its own executor.
    std::lock_guard lock(mutex_);
    if (!services_) {
        auto http = options_.http;
        // A handler given no shared client makes one on the daemon's runtime.
        if (!http) http = std::make_shared<support::http::Client>(ex);
        services_ = std::make_shared<const StreamServices>(StreamServices{app_, std::move(http), options_.exchange,
                                                                          options_.clock});
    }
    return services_;
}

net::awaitable<support::Expected<void, support::Error>> HttpHandler::accept(taln::protocol::Connection connection) {
    std::string peer = connection.remote_id().to_string();
    // The shortened id is for the log and the path watcher; streams get the full one.
    std::string peer_label = peer.substr(0, 16);
    TLOG_INFO("tolvane_daemon::diag", {{"peer", peer_label}, {"paths", engine::summarize_paths(connection)}},
              "inbound peer connection");
    auto ex = co_await net::this_coro::executor;
    // The engine's path watcher, as for the connections it makes; it ends with the connection.
    engine::watch_connection_paths(ex, std::move(peer_label), connection);
    auto& inner = connection.inner();
    for (;;) {
        auto [ec, stream] = co_await inner.async_accept_bi(net::as_tuple(net::use_awaitable));
        // A failed accept ends the loop, but streams already spawned run on in their own tasks.
        if (ec || !stream) break;
        TOLVANE_HOP("inbound: stream accepted");
        auto [send, recv] = std::move(*stream);
        // Taken before the spawn, so a stream over the cap never gets a task.
        auto permit = app_->stream_limit().try_acquire();
        if (!permit) {
            co_await refuse_stream(std::move(send), std::move(recv));
            continue;
        }
        // The permit moves into the coroutine and is given back when its frame is destroyed. The
        // peer id is copied, since later streams need it too.
        support::async::spawn(ex,
                              serve_stream(services(ex), std::move(*permit), peer, std::move(send), std::move(recv)))
            .detach();
    }
    (void)co_await inner.async_closed(net::as_tuple(net::use_awaitable));
    co_return support::Expected<void, support::Error>{};
}

}  // namespace tolvane::stream_lifecycle

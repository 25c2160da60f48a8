#include "core/stream_lifecycle/http_handler.hpp"

#include "core/control/control.hpp"
#include "core/manifest/manifest.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/path_rules.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

namespace tolvane::stream_lifecycle {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using quic::asio::RecvStream;
using quic::asio::SendStream;

constexpr std::size_t kMaxStreamsCeiling = 4096;
constexpr std::size_t kHeadChunk = 8192;
constexpr std::size_t kHeadLimit = 65536;
constexpr auto kHeadReadLimit = 30s;
constexpr std::string_view kHeadEnd = "\r\n\r\n";
constexpr std::string_view kAddressExchangePath = "/.tolvane/addr";

struct ReadOutcome {
    bool failed = false;  // read error or cancelled
    std::size_t bytes = 0;
    bool end = false;
};

net::awaitable<ReadOutcome> read_some(RecvStream& recv, std::span<std::uint8_t> buf) {
    auto [ec, r] = co_await recv.async_read(buf, net::as_tuple(net::use_awaitable));
    if (ec || !r) co_return ReadOutcome{true, 0, false};
    co_return ReadOutcome{false, r->bytes, r->end};
}

// Writes the whole answer and ends the stream; the peer may be gone, which changes nothing here.
net::awaitable<void> answer(SendStream& send, const std::string& bytes) {
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    (void)co_await send.async_write_all(data, net::as_tuple(net::use_awaitable));
    (void)send.finish();
}

net::awaitable<void> answer_text(SendStream& send, std::uint16_t status, std::string_view body) {
    co_await answer(send, tolvane::shared::http_response(status, "text/plain", body, {}));
}

// "/manifest.json": the workspaces this host publishes, computed from the route list; a GET also makes
// it the engine's stored manifest.
net::awaitable<void> answer_manifest(control::App& app, std::string_view method, SendStream& send) {
    tolvane::shared::HeaderList no_store;
    no_store.emplace_back("Cache-Control", "no-store");
    if (method == "HEAD") {
        co_await answer(send, tolvane::shared::http_response(200, "application/json; charset=utf-8", "", no_store));
        co_return;
    }
    if (method != "GET") {
        co_await answer(send, tolvane::shared::http_response(405, "text/plain; charset=utf-8", "method not allowed",
                                                             no_store));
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
    co_await answer(send, tolvane::shared::http_response(200, "application/json; charset=utf-8", body, no_store));
}

std::string stream_refusal() {
    tolvane::shared::HeaderList headers;
    headers.emplace_back("Retry-After", "1");
    headers.emplace_back("Cache-Control", "no-store");
    return tolvane::shared::http_response(503, "text/plain; charset=utf-8",
                                 "the workspace host is serving too many concurrent streams", headers);
}

// The request a peer sent on one stream, answered on the same stream.
net::awaitable<void> serve_stream(std::shared_ptr<control::App> app, std::string peer, SendStream send,
                                  RecvStream recv, support::async::Clock clock) {
    (void)peer;  // names the caller to the local service once requests are forwarded
    std::string buffer;
    std::array<std::uint8_t, kHeadChunk> chunk{};
    std::size_t head_end = std::string::npos;
    for (;;) {
        auto read = co_await support::async::timeout(clock, kHeadReadLimit, read_some(recv, chunk));
        if (!read || read->failed) {
            (void)send.finish();
            co_return;
        }
        if (read->end || read->bytes == 0) break;
        buffer.append(reinterpret_cast<const char*>(chunk.data()), read->bytes);
        head_end = buffer.find(kHeadEnd);
        if (head_end != std::string::npos) break;
        if (buffer.size() > kHeadLimit) {
            co_await answer_text(send, 431, "request header too large");
            co_return;
        }
    }
    if (head_end == std::string::npos) {
        (void)send.finish();
        co_return;
    }
    tolvane::shared::RequestHead head = tolvane::shared::parse_http_head(std::string_view(buffer).substr(0, head_end));
    std::string leftover = buffer.substr(head_end + kHeadEnd.size());
    buffer = {};
    (void)leftover;  // the first body bytes, for the forwarding that follows the route check

    std::string_view target = head.path;
    std::string_view path = target.substr(0, target.find('?'));

    if (path == kAddressExchangePath) {
        // Answered from the engine's address records, which this handler does not reach yet.
        (void)send.finish();
        co_return;
    }
    // Upgrades are served whatever the service switch says; everything else is the proxy's.
    if (!tolvane::shared::is_websocket_upgrade(head.headers)) {
        if (!app->service().load()) {
            co_await answer_text(send, 503, "service stopped");
            co_return;
        }
        if (path == "/manifest.json" || path == "/manifest.json/") {
            co_await answer_manifest(*app, head.method, send);
            co_return;
        }
    }
    auto route = co_await route_remote_request(*app, std::string(path));
    if (!route) {
        co_await answer_text(send, route.error().status, route.error().message);
        co_return;
    }
    // Tunnelling and forwarding to the route's service are not served yet: the stream ends unanswered.
    (void)send.finish();
}

net::awaitable<void> refuse_stream(SendStream send, RecvStream recv) {
    co_await answer(send, stream_refusal());
    (void)recv.stop(0);
}

// Owns the stream permit for as long as the stream is served; nothing escapes the task.
net::awaitable<void> stream_task(std::shared_ptr<control::App> app, support::async::Permit permit, std::string peer,
                                 SendStream send, RecvStream recv, support::async::Clock clock) {
    try {
        co_await serve_stream(std::move(app), std::move(peer), std::move(send), std::move(recv), std::move(clock));
    } catch (const std::exception& e) {
        TLOG_WARN("tolvane_daemon::diag", "inbound stream ended with an error: {}", e.what());
    }
    (void)permit;
}

}  // namespace

std::size_t max_streams_from(std::optional<std::string_view> value) {
    if (!value) return kDefaultMaxStreams;
    std::string_view text = tolvane::shared::trim_unicode(*value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultMaxStreams;
    if (n < 1 || n > kMaxStreamsCeiling) return kDefaultMaxStreams;
    return n;
}

std::size_t max_streams() {
    const char* value = std::getenv("TOLVANE_MAX_STREAMS");
    if (value == nullptr) return max_streams_from(std::nullopt);
    return max_streams_from(std::string_view(value));
}

HttpHandler::HttpHandler(std::shared_ptr<control::App> app, support::async::Clock clock)
    : app_(std::move(app)), clock_(std::move(clock)) {}

net::awaitable<support::Expected<void, support::Error>> HttpHandler::accept(taln::protocol::Connection connection) {
    std::string peer = connection.remote_id().to_string();
    TLOG_INFO("tolvane_daemon::diag", {{"peer", peer.substr(0, 16)}}, "inbound peer connection");
    auto ex = co_await net::this_coro::executor;
    auto& inner = connection.inner();
    for (;;) {
        auto [ec, stream] = co_await inner.async_accept_bi(net::as_tuple(net::use_awaitable));
        if (ec || !stream) break;
        auto [send, recv] = std::move(*stream);
        auto permit = app_->stream_limit().try_acquire();
        if (!permit) {
            co_await refuse_stream(std::move(send), std::move(recv));
            continue;
        }
        support::async::spawn(ex, stream_task(app_, std::move(*permit), peer, std::move(send), std::move(recv),
                                              clock_))
            .detach();
    }
    (void)co_await inner.async_closed(net::as_tuple(net::use_awaitable));
    co_return support::Expected<void, support::Error>{};
}

}  // namespace tolvane::stream_lifecycle

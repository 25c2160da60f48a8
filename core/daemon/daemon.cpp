#include "core/daemon/daemon.hpp"

// g++ 12 misreads the coroutine frame's sized delete in the long run function as a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/daemon/control_token.hpp"
#include "core/daemon/private_file.hpp"
#include "core/daemon/secret_key.hpp"
#include "core/engine/engine.hpp"
#include "core/shared/framing.hpp"
#include "core/stream_lifecycle/http_handler.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/crypto/crypto.hpp"
#include "support/http/server.hpp"
#include "support/log/log.hpp"
#include "taln/protocol/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvane::daemon {

namespace asio = boost::asio;
namespace http = support::http;
using support::Error;
using support::unexpected;

namespace {

constexpr const char* kLogTarget = "tolvane_daemon::daemon";

}  // namespace

std::uint16_t default_gateway_port(std::string_view endpoint_id) {
    std::uint32_t h = 0;
    for (const char c : endpoint_id) h = h * 31U + static_cast<unsigned char>(c);
    return static_cast<std::uint16_t>(25000U + h % 1000U);
}

std::optional<std::uint16_t> gateway_port_from(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view text = shared::trim_unicode(*value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0) return std::nullopt;
    return port;
}

std::uint16_t gateway_port_rule(std::uint16_t configured, std::optional<std::string_view> variable,
                                std::string_view endpoint_id) {
    if (configured != 0) return configured;
    if (auto port = gateway_port_from(variable)) return *port;
    return default_gateway_port(endpoint_id);
}

namespace {

// Waits until cancelled: a stop condition that is absent.
asio::awaitable<void> never() {
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto waited = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
}

asio::awaitable<void> stop_requested(std::optional<support::async::WatchReceiver<bool>> stop) {
    if (!stop) {
        co_await never();
        co_return;
    }
    // The value is copied under the watch's lock; the lock is never held while waiting.
    while (!stop->get()) {
        auto changed = co_await stop->changed();
        if (!changed) co_return;
    }
}

asio::awaitable<void> signal_arrived(bool enabled) {
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    if (enabled) signals.add(SIGTERM, ec);
    if (enabled && !ec) signals.add(SIGINT, ec);
    // Not asked for, or a listener that cannot be installed: this condition is left out.
    if (!enabled || ec) {
        co_await never();
        co_return;
    }
    auto waited = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
}

asio::awaitable<void> input_ended(bool enabled, int fd) {
    if (!enabled) {
        co_await never();
        co_return;
    }
    const int own = ::dup(fd);
    // A descriptor that cannot be read counts as a failed read.
    if (own < 0) co_return;
    asio::posix::stream_descriptor input(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    input.assign(own, ec);
    if (ec) {
        ::close(own);
        co_return;
    }
    std::array<char, 256> chunk{};
    for (;;) {
        auto read = co_await input.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(read) || std::get<1>(read) == 0) co_return;
    }
}

}  // namespace

asio::awaitable<void> shutdown_signal(std::optional<support::async::WatchReceiver<bool>> stop_watch, bool signals,
                                      bool watch_stdin, int stdin_fd) {
    auto stop = support::async::on_await(stop_requested(std::move(stop_watch)));
    auto signal = support::async::on_await(signal_arrived(signals));
    auto input = support::async::on_await(input_ended(watch_stdin, stdin_fd));
    auto first = co_await support::async::select_random(std::move(stop), std::move(signal), std::move(input));
    (void)first;
}

namespace {

// A TCP listener on 127.0.0.1:`port` (0: any free port); its descriptor.
support::Expected<int, Error> listen_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unexpected(Error::from_errno(errno));
    const int on = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::close(fd);
        return unexpected(Error::from_errno(err));
    }
    return fd;
}

asio::awaitable<void> serve_detached(std::shared_ptr<http::Server> server) {
    // Nobody waits for the gateway; its end, should it come, is of no consequence to the run.
    (void)co_await server->serve();
}

asio::awaitable<void> stop_on_signal(std::optional<support::async::WatchReceiver<bool>> stop_watch, bool signals,
                                     bool watch_stdin, int stdin_fd, std::shared_ptr<http::Server> control) {
    co_await shutdown_signal(std::move(stop_watch), signals, watch_stdin, stdin_fd);
    control->shutdown();
}

asio::awaitable<void> close_or_nothing(std::function<asio::awaitable<void>()> close) {
    if (close) co_await close();
}

// Whether the endpoint closed within kEndpointCloseLimit.
asio::awaitable<bool> close_within_limit(std::function<asio::awaitable<void>()> close, support::async::Clock clock) {
    auto timed = support::async::timeout(clock, kEndpointCloseLimit, close_or_nothing(std::move(close)));
    auto outcome = co_await std::move(timed);
    co_return outcome.has_value();
}

asio::awaitable<void> discovery_on(std::shared_ptr<control::ControlEngine> engine) {
    co_await engine->discovery_task();
}

// Overwrites the run's copy of the endpoint key and forgets it.
void wipe_key(std::optional<std::array<std::uint8_t, 32>>& key) {
    if (key) support::crypto::secure_zero(*key);
    key.reset();
}

// Wipes the key however the run leaves the scope (an error, or the host dropping the run).
struct KeyWipe {
    std::optional<std::array<std::uint8_t, 32>>& key;
    ~KeyWipe() { wipe_key(key); }
};

}  // namespace

asio::awaitable<support::Expected<void, Error>> run_daemon(DaemonOptions options, std::optional<ReadySender> ready,
                                                           http::Router gateway_routes, RunHooks hooks) {
    auto executor = co_await asio::this_coro::executor;

    // 1. Logging: the first daemon of the process installs it; later ones keep it.
    (void)support::log::install();

    // 2. The daemon folder, owner-only whatever the umask; a failure shows in the steps that need it.
    if (options.daemon_dir) (void)create_private_directories(*options.daemon_dir);

    // 3. The endpoint key, and this run's control token, in place before anything listens. The run keeps
    // one copy of the key, wiped once the engine has it.
    std::optional<std::array<std::uint8_t, 32>>& secret = options.secret_key;
    const KeyWipe wipe_on_exit{secret};
    if (!secret) {
        if (auto loaded = load_or_create_secret(options.daemon_dir)) secret = loaded->to_bytes();
    }
    const std::string token = make_control_token();
    if (options.daemon_dir) {
        auto written = write_control_token(*options.daemon_dir, token);
        if (!written) co_return unexpected(written.error().context("write control token"));
    }

    // 4. The peer store, on its own thread.
    auto opening = store::Store::open(options.daemon_dir);
    auto opened = co_await std::move(opening);
    if (!opened) co_return unexpected(std::move(opened).error());
    std::optional<store::Store> peer_store = std::move(*opened);

    // 5. The engine, which binds the endpoint.
    const bool nat_traversal = !options.no_nat_traversal;
    auto starting = hooks.start_engine(*peer_store, secret, nat_traversal);
    auto started = co_await std::move(starting);
    wipe_key(secret);
    if (!started) co_return unexpected(std::move(started).error());
    StartedEngine engine = std::move(*started);
    const std::string endpoint_id = engine.engine->endpoint_id_text();

    // 6-8. App with its event channel (whose first receiver the run keeps) and the stream limit.
    auto app = std::make_shared<control::App>(engine.engine, stream_lifecycle::max_streams(), token);
    std::optional<control::EventReceiver> first_receiver = app->take_first_receiver();
    // Every task on the daemon's runtime: the endpoint's, the engine's, the servers' and the run's own.
    app->set_runtime_task_counter([executor]() { return support::async::live_tasks(executor); });

    // 9. The peers' protocol handler.
    std::optional<taln::protocol::Router> protocol;
    if (engine.endpoint) {
        stream_lifecycle::HttpHandlerOptions handler_options;
        handler_options.http = engine.http;
        handler_options.exchange = engine.exchange;
        auto handler = std::make_shared<stream_lifecycle::HttpHandler>(app, std::move(handler_options));
        protocol = taln::protocol::RouterBuilder(*engine.endpoint).accept(std::string(shared::kPeerAlpn), handler).spawn();
    }

    // 10. Local discovery, on a task of its own.
    if (!options.no_discovery) support::async::spawn(executor, discovery_on(engine.engine)).detach();

    // 11-12. The control router and its listener.
    http::ServerOptions control_options;
    control_options.body_deadline = kControlBodyLimit;
    control_options.clock = hooks.clock;
    auto control_bound =
        http::Server::bind(executor, "127.0.0.1", options.api_port, control::control_router(app), control_options);
    if (!control_bound) co_return unexpected(std::move(control_bound).error());
    std::shared_ptr<http::Server> control_server = *control_bound;
    const std::uint16_t api_port = control_server->port();

    // 13-15. The gateway router and its listener, on the chosen port or, when that is taken, any port.
    auto gateway = engine.gateway_router(std::move(gateway_routes));
    if (!gateway) co_return unexpected(std::move(gateway).error());
    const char* variable = std::getenv(std::string(kGatewayPortVariable).c_str());
    std::optional<std::string_view> variable_text;
    if (variable != nullptr) variable_text = std::string_view(variable);
    const std::uint16_t wanted = gateway_port_rule(options.gateway_port, variable_text, endpoint_id);
    auto listening = listen_loopback(wanted);
    if (!listening) {
        // Written directly: the log filter must not hide why the gateway is elsewhere.
        std::fputs(fmt::format("gateway port {} unavailable ({}); falling back to an ephemeral port\n", wanted,
                               listening.error().chain_string())
                       .c_str(),
                   stderr);
        listening = listen_loopback(0);
        if (!listening) co_return unexpected(std::move(listening).error());
    }
    auto gateway_bound = http::Server::adopt(executor, *listening, std::move(*gateway));
    if (!gateway_bound) co_return unexpected(std::move(gateway_bound).error());
    std::shared_ptr<http::Server> gateway_server = *gateway_bound;
    const std::uint16_t gateway_port = gateway_server->port();
    engine.engine->set_gateway_port(gateway_port);

    // 16. The gateway serves on its own until the runtime ends.
    support::async::spawn(executor, serve_detached(gateway_server)).detach();

    // 17. Ready.
    if (ready) {
        Ready message;
        message.endpoint_id = endpoint_id;
        message.api_port = api_port;
        message.gateway_port = gateway_port;
        message.control_token = token;
        (void)std::move(*ready).send(std::move(message));
        ready.reset();
    }
    TLOG_INFO(kLogTarget, "daemon ready: endpoint {} control port {} gateway port {}", endpoint_id, api_port,
              gateway_port);

    // 18. Serve until a stop condition, then drain.
    auto stopper = support::async::spawn(
        executor, stop_on_signal(std::move(options.stop_watch), options.handle_signals, options.watch_stdin,
                                 hooks.stdin_fd, control_server));
    auto served = co_await control_server->serve();
    stopper.abort();
    if (!served) co_return unexpected(std::move(served).error());

    // Closing: the endpoint within its limit, then the store.
    auto closing = close_within_limit(engine.close_endpoint, hooks.clock);
    const bool closed = co_await std::move(closing);
    if (!closed) TLOG_WARN(kLogTarget, "timed out closing taln endpoint");
    (void)co_await peer_store->shutdown();

    protocol.reset();
    app.reset();
    first_receiver.reset();
    engine = StartedEngine{};
    peer_store.reset();
    co_return support::Expected<void, Error>();
}

}  // namespace tolvane::daemon

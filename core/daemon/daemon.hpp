// The daemon's run function: brings the daemon up in a fixed order (logging, the daemon folder, the
// endpoint key, the control token, the peer store, the engine, `App`, the peers' protocol handler, local
// discovery, the control API and gateway listeners), hands its host one `Ready`, serves the control API
// until a stop condition, then drains it, closes the endpoint (at most 5 s) and stops the store.
//
//     auto [ready_tx, ready_rx] = support::async::oneshot<Ready>();
//     auto done = co_await run_with_gateway_routes(options, std::move(ready_tx), std::move(extra_routes));
//
// The gateway keeps serving after the run returns, until the runtime that hosts it ends.
#pragma once

#include "core/control/control.hpp"
#include "core/shared/exchange.hpp"
#include "core/store/store.hpp"
#include "support/async/clock.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/watch.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/http/router.hpp"
#include "taln/endpoint/endpoint.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support::http {
class Client;
}

namespace tolvane::daemon {

// The longest wait for the endpoint to close at shutdown.
inline constexpr std::chrono::seconds kEndpointCloseLimit{5};
// A control request's body (at most 2 MiB) must arrive whole within this, however it trickles.
inline constexpr std::chrono::seconds kControlBodyLimit{60};
inline constexpr std::string_view kGatewayPortVariable = "TOLVANE_GATEWAY_PORT";

struct DaemonOptions {
    // Holds the key file, the peer database and the control token. None: no files, a fresh key.
    std::optional<std::filesystem::path> daemon_dir;
    // The host's stop request: the daemon stops when it turns true or its sender goes.
    std::optional<support::async::WatchReceiver<bool>> stop_watch;
    std::uint16_t api_port = 0;      // 0: any free port
    std::uint16_t gateway_port = 0;  // 0: TOLVANE_GATEWAY_PORT, else the default rule
    bool no_discovery = false;
    bool no_nat_traversal = false;
    // The end of standard input stops the daemon.
    bool watch_stdin = false;
    // The endpoint key to use; none: the key file's. The run wipes it once the engine has started.
    std::optional<std::array<std::uint8_t, 32>> secret_key;
    // SIGTERM and SIGINT stop the daemon. A daemon hosted inside the desktop leaves signals to its host,
    // which routes them to its own Quit; the headless host sets this.
    bool handle_signals = false;
};

// Sent once, after both listeners are bound and before the control API is served.
struct Ready {
    std::string endpoint_id;  // 64 lower-case hex digits
    std::uint16_t api_port = 0;
    std::uint16_t gateway_port = 0;
    // This run's control token (also in "control-token" in the daemon folder when there is one).
    std::string control_token;
    friend bool operator==(const Ready&, const Ready&) = default;
};

using ReadySender = support::async::OneshotSender<Ready>;

// 25000 + (h mod 1000), h = h * 31 + byte over the text's bytes, wrapping at 2^32.
std::uint16_t default_gateway_port(std::string_view endpoint_id);
// The value of TOLVANE_GATEWAY_PORT as a port: trimmed, decimal, a leading "+" allowed, 1 to 65535.
std::optional<std::uint16_t> gateway_port_from(std::optional<std::string_view> value);
// The first that applies: `configured` when not 0; the variable's port; the default rule.
std::uint16_t gateway_port_rule(std::uint16_t configured, std::optional<std::string_view> variable,
                                std::string_view endpoint_id);

// Completes at the first stop condition: the stop watch is (or turns) true or loses its sender; SIGTERM
// or SIGINT arrives (when `signals`); standard input (the descriptor `stdin_fd`) ends or fails to read
// (when `watch_stdin`). A condition that is absent never completes.
boost::asio::awaitable<void> shutdown_signal(std::optional<support::async::WatchReceiver<bool>> stop_watch,
                                             bool signals, bool watch_stdin, int stdin_fd = 0);

// The engine as the run function uses it.
struct StartedEngine {
    std::shared_ptr<control::ControlEngine> engine;
    // The endpoint that serves the peer protocol; none: no protocol router (tests).
    std::optional<taln::endpoint::Endpoint> endpoint;
    // The loopback HTTP client that the gateway and the proxy of peers' requests share.
    std::shared_ptr<support::http::Client> http;
    // The engine's side of the address exchange on inbound streams.
    std::optional<shared::ExchangeAnswerer> exchange;
    // The gateway router with the host's extra routes merged in.
    std::function<support::Expected<support::http::Router, support::Error>(support::http::Router extra)>
        gateway_router;
    // Closes the endpoint (awaited at most kEndpointCloseLimit).
    std::function<boost::asio::awaitable<void>()> close_endpoint;
};

// Starts the engine with the run's copy of the endpoint key (none: the endpoint makes a key of its own).
// The run wipes its copy once the starter has returned; a starter that needs the bytes later copies them.
using EngineStarter = std::function<boost::asio::awaitable<support::Expected<StartedEngine, support::Error>>(
    store::Store store, const std::optional<std::array<std::uint8_t, 32>>& secret_key, bool nat_traversal)>;

// What tests replace.
struct RunHooks {
    EngineStarter start_engine;
    // Times the endpoint close and the control API's time limits.
    support::async::Clock clock = support::async::Clock::system();
    // The descriptor watched for the end of input.
    int stdin_fd = 0;
};

// The daemon's entry: the run function over the peer connection engine.
boost::asio::awaitable<support::Expected<void, support::Error>> run_with_gateway_routes(
    DaemonOptions options, std::optional<ReadySender> ready, support::http::Router gateway_routes);

// The starter of the peer connection engine that run_with_gateway_routes uses.
EngineStarter engine_starter();

// The run function over a given engine starter.
boost::asio::awaitable<support::Expected<void, support::Error>> run_daemon(DaemonOptions options,
                                                                           std::optional<ReadySender> ready,
                                                                           support::http::Router gateway_routes,
                                                                           RunHooks hooks);

}  // namespace tolvane::daemon

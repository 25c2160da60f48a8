// The embedded daemon's host: the daemon's run function driven on a thread of its own, "tolvane-daemon",
// over a multi-threaded async runtime, with a readiness hand-off to the starter and a stop signal held
// by the `DaemonHandle` that a successful start returns.
//
//     auto handle = start_embedded_daemon(kit, settings);   // blocks: at most 60 s, plus 10 s on failure
//     if (handle) slot = std::move(*handle);                 // releasing the handle stops the daemon
//
// A start that fails leaves no daemon behind: it sets the stop signal and waits at most 10 s for the
// host thread, then detaches it. Starts are serialised process-wide, waits included. The host installs
// no signal handlers: the desktop routes SIGTERM and SIGINT to its own Quit.
#pragma once

#include "desktop_kit/kit.hpp"
#include "src/app_state/app_state.hpp"
#include "support/async/oneshot.hpp"
#include "support/async/watch.hpp"
#include "support/expected.hpp"
#include "support/http/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tolvane::daemon_host {

inline constexpr std::chrono::seconds ready_timeout{60};
inline constexpr std::chrono::seconds failed_start_join_timeout{10};
inline constexpr std::chrono::milliseconds join_poll_interval{20};
inline constexpr std::chrono::seconds daemon_request_timeout{20};
inline constexpr const char* thread_name = "tolvane-daemon";
// The daemon's folder inside the desktop data directory.
inline constexpr std::string_view daemon_dir_name = "taln";
inline constexpr std::string_view log_category = "daemon";

// The run function's options, as the host fills them.
struct DaemonOptions {
    std::optional<std::filesystem::path> daemon_dir;
    // The daemon's copy of the stop signal: it ends in order when the value turns true or the sender goes.
    std::optional<support::async::WatchReceiver<bool>> stop_watch;
    std::uint16_t api_port = 0;      // 0: any free loopback port
    std::uint16_t gateway_port = 0;  // 0: the daemon's own rule
    bool no_discovery = false;
    bool no_nat_traversal = false;
    bool watch_stdin = false;
    std::optional<std::array<std::uint8_t, 32>> secret_key;
};

using ReadySender = support::async::OneshotSender<app_state::DaemonReady>;

// The daemon's run function: brings the daemon up, sends `Ready` once, serves until told to stop, and
// ends with nothing or with its error's full text (the message, then ": " and each cause).
using RunFunction = std::function<boost::asio::awaitable<support::Expected<void, std::string>>(
    DaemonOptions options, ReadySender ready, support::http::Router gateway_routes)>;

// The run function of this program: the daemon's own, with its signal handling left to the desktop.
RunFunction program_run_function();

// The gateway's port of the daemon being started: 0 until its `Ready` has arrived. Reads take no lock
// of the daemon slot, so gateway routes may call it while a daemon request holds that slot.
using GatewayPortSource = std::function<std::uint16_t()>;

struct HostSettings {
    RunFunction run = program_run_function();
    // The desktop's routes added to the daemon's gateway; called on the daemon's thread for each start,
    // with that start's port source.
    std::function<support::http::Router(desktop_kit::Kit&, GatewayPortSource)> gateway_routes{};
    std::chrono::milliseconds ready_timeout = daemon_host::ready_timeout;
    std::chrono::milliseconds join_timeout = failed_start_join_timeout;
};

// Registers the settings that restarts use; the setup step does it once. Without it, restarts use the
// defaults.
void register_host_settings(desktop_kit::Kit& kit, HostSettings settings);

// Starts the daemon and waits for its readiness. Refused with "the previous daemon has not stopped yet"
// while a daemon thread that was given up on still runs (it holds the daemon folder). A daemon whose
// control token cannot be read safely after `Ready` is stopped again: no handle without a usable token.
// Errors: "failed to create daemon data directory: {}",
// "failed to start daemon thread: {}", "failed to create daemon HTTP client: {}", "timed out after {}s
// waiting for the daemon to become ready", "daemon exited during startup{}" (": " and the run
// function's error when it gave a non-blank one).
support::Expected<app_state::DaemonHandle, std::string> start_embedded_daemon(desktop_kit::Kit& kit,
                                                                               const HostSettings& settings);

// Waits at most `limit` for the thread to end, polling. Joins it and answers true when it ended; else
// writes "[daemon] startup thread did not stop within {}s" to standard error, detaches it and answers
// false.
bool join_with_timeout(app_state::DaemonThread& thread, std::chrono::milliseconds limit);

// Takes the handle out of the daemon slot, stops it and joins its thread (at most `join_timeout`, then
// detached with the line above), then starts a new daemon and stores it; a handle stored meanwhile is
// stopped and joined the same way. Then runs the registered `AfterRestart` (runtime file, routes,
// identity, tray). A failed start leaves the slot empty and answers its error.
support::Expected<void, std::string> restart_daemon(desktop_kit::Kit& kit);

// The tray's restart: logs "failed to restart daemon: {}" under "daemon" on failure.
void restart_daemon_from_tray(desktop_kit::Kit& kit);

// The application's orderly exit: takes the handle out of the daemon slot, stops the daemon and joins its
// thread (at most the registered join time-out, then detached with the line above). The daemon closes its
// endpoint on the way (within 5 s), which withdraws its local-network records.
void stop_daemon_at_exit(desktop_kit::Kit& kit);

// What a successful restart does after the new handle is stored (runtime file, routes, identity, tray);
// registered by the setup step.
struct AfterRestart {
    std::function<void(desktop_kit::Kit&)> run;
};
void register_after_restart(desktop_kit::Kit& kit, std::function<void(desktop_kit::Kit&)> run);

}  // namespace tolvane::daemon_host

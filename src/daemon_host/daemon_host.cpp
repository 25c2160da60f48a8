/*
 * Runs the daemon's coroutine on a thread with event loops of its own and turns its asynchronous
 * readiness into a blocking start. `start_embedded_daemon` shares a `StartChannels` with that
 * thread and waits on it until readiness arrives, the thread closes it, or time runs out. One
 * watch signal reaches both the daemon and the host coroutine, and its sender ends up in the
 * returned handle. Restart and exit take the handle out of the slot under its lock, then stop and
 * join outside it. A thread that misses its join limit is detached, and new starts are refused
 * until it ends.
 */
#include "src/daemon_host/daemon_host.hpp"

#include "core/daemon/daemon.hpp"

#include "src/daemon_client/daemon_client.hpp"
#include "src/host_log/host_log.hpp"
#include "src/util/util.hpp"
#include "support/async/loops.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/threads.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace tolvane::daemon_host {
namespace {

namespace asio = boost::asio;
using support::unexpected;

// Serialises starts, waits included. Never taken while the daemon slot's lock is held.
std::mutex daemon_start_lock;

// The line is put together first and written with one `fwrite`, so lines written by the daemon's
// thread and by a starter do not mix halfway.
void daemon_line(const std::string& text) {
    std::string line = "[daemon] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The readiness channel and the error channel of one start, with "closed" meaning that the host thread
// (every sender) has ended.
struct StartChannels {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<app_state::DaemonReady> ready;
    std::vector<std::string> errors;
    bool closed = false;

    // Keeps the first value and ignores later ones. The change is made under the mutex the
    // starter's predicate runs with, so it cannot slip in between the starter's check and its
    // sleep.
    void send_ready(app_state::DaemonReady value) {
        std::lock_guard lock(mutex);
        if (!ready) ready = std::move(value);
        changed.notify_all();
    }
    // Wakes nobody: the starter's predicate looks at `ready` and `closed` alone, and the errors
    // are read once the thread has closed the channels.
    void send_error(std::string text) {
        std::lock_guard lock(mutex);
        errors.push_back(std::move(text));
    }
    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
    }
};

// Puts the watch sender behind the handle's stop interface. It owns the sender, so destroying it
// without calling `stop()` also ends the wait in `stop_fired`.
class StopSender final : public app_state::DaemonStopSender {
public:
    explicit StopSender(support::async::WatchSender<bool> sender) : sender_(std::move(sender)) {}
    void stop() override { sender_.send(true); }

private:
    support::async::WatchSender<bool> sender_;
};

// What one start gives its host thread. It is moved into that thread's own parameter, and the
// coroutines work on it by pointer or reference, so it has to outlive the runtime block in
// `daemon_host_thread`.
struct HostInputs {
    std::shared_ptr<StartChannels> channels;
    std::optional<desktop_kit::KitHold> kit;  // the application handle; kept whole while the host runs
    DaemonOptions options;
    std::optional<support::async::WatchReceiver<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ready_relayed;
    RunFunction run;
    std::function<support::http::Router(desktop_kit::Kit&, GatewayPortSource)> gateway_routes;
};

// Bridges the event loop to the blocked starter. The port is stored before the value is sent, so
// once the starter has its readiness, the gateway routes already read the real port instead of 0.
// If the run ends without reporting ready, the slot yields nothing and the channels stay without a
// value.
asio::awaitable<void> relay_ready(support::async::OneshotReceiver<app_state::DaemonReady> slot,
                                  std::shared_ptr<StartChannels> channels,
                                  std::shared_ptr<std::atomic<bool>> ready_relayed,
                                  std::shared_ptr<std::atomic<std::uint16_t>> gateway_port) {
    auto ready = co_await slot.recv();
    if (!ready) co_return;
    gateway_port->store(ready->gateway_port);
    // Set before the value leaves, so a starter that got it and then stops always finds it true.
    ready_relayed->store(true);
    channels->send_ready(std::move(*ready));
}

// Completes when the stop signal fires: its value is true, or its sender is gone.
asio::awaitable<void> stop_fired(support::async::WatchReceiver<bool> stop) {
    while (!stop.get()) {
        auto changed = co_await stop.changed();
        if (!changed) co_return;
    }
}

// Runs at most once per start, after the run has ended. An orderly end leaves no trace; an error
// goes both to the starter, for its failure text, and to standard error, where it still shows when
// the daemon fails long after the start.
void report_result(HostInputs& in, const support::Expected<void, std::string>& result) {
    if (result) return;
    in.channels->send_error(result.error());
    daemon_line("exited: " + result.error());
}

using RunResult = support::Expected<void, std::string>;

// Folds the three ways a task can end into one result, so that a panic or an abort is reported
// like an error the run function returned.
RunResult joined_result(support::async::JoinResult<RunResult>& joined) {
    if (joined.is_completed()) return std::move(joined.value());
    if (joined.is_panicked()) return unexpected(joined.panic().message);
    return unexpected(std::string("the daemon was aborted"));
}

// Races the daemon's end against the stop signal. If the daemon ends first, its result is
// reported. If the signal fires after readiness was relayed, the daemon is given time to finish by
// itself; before that it is aborted, since a daemon still starting may not be watching the signal
// yet.
asio::awaitable<void> run_daemon_host(HostInputs& in) {
    auto ex = co_await asio::this_coro::executor;
    auto [ready_tx, ready_rx] = support::async::oneshot<app_state::DaemonReady>();
    // This start's gateway port, for the desktop's gateway routes.
    auto gateway_port = std::make_shared<std::atomic<std::uint16_t>>(0);
    auto relay =
        support::async::spawn(ex, relay_ready(std::move(ready_rx), in.channels, in.ready_relayed, gateway_port));

    support::http::Router routes;
    // Without a route builder the daemon gets an empty router. The port source captures the shared
    // counter, so routes that outlive this statement keep it alive and read the value current at
    // each call.
    if (in.gateway_routes && in.kit) {
        routes = in.gateway_routes(in.kit->kit(), [gateway_port] { return gateway_port->load(); });
    }

    // The options are moved out here, so `in.options` must not be read afterwards. The stop
    // receiver used below is the separate copy in `in.stop`.
    auto daemon = support::async::spawn(ex, in.run(std::move(in.options), std::move(ready_tx), std::move(routes)));
    auto first = co_await support::async::select_random(daemon.on_join(),
                                                        support::async::on_await(stop_fired(*in.stop)));
    if (first.index() == 0) {
        report_result(in, joined_result(std::get<0>(first)));
    } else if (in.ready_relayed->load()) {
        // A running daemon sees the same signal and shuts down in order.
        auto joined = co_await daemon.join();
        report_result(in, joined_result(joined));
    } else {
        daemon_line("startup cancelled before ready");
        daemon.abort();
    }
    relay.abort();
}

// The catch makes sure `stop()` is reached, which is what lets `run()` return on the host thread.
// An exception goes to standard error only, not into the channels, so a starter still waiting
// reports an exit without a reason.
asio::awaitable<void> host_main(HostInputs* in, support::async::Loops* runtime) {
    try {
        co_await run_daemon_host(*in);
    } catch (const std::exception& e) {
        daemon_line(std::string("host failed: ") + e.what());
    }
    runtime->stop();
}

void daemon_host_thread(HostInputs in, std::shared_ptr<std::atomic<bool>> ended) {
    // The name has 14 characters; Linux accepts at most 15 and leaves the thread unnamed when
    // given more.
    pthread_setname_np(pthread_self(), thread_name);
    // Taken out now because clearing `in` below drops the pointer it holds, while `close()` is
    // still to come.
    auto channels = in.channels;
    {
        // One loop per worker; this thread drives the main one. Leaving the block stops and joins the
        // others and takes apart what is still queued.
        std::optional<support::async::Loops> runtime;
        // Nothing may escape from here: an exception leaving a `std::thread` function terminates
        // the process. After a failure the code still goes on to close the channels, so the
        // starter wakes at once instead of waiting out its time limit.
        try {
            runtime.emplace(support::async::runtime_thread_count());
            asio::co_spawn(runtime->main(), host_main(&in, &*runtime), asio::detached);
            runtime->run();
        } catch (const std::exception& e) {
            daemon_line(std::string("failed to create the async runtime: ") + e.what());
        }
    }
    // Everything the run held is released before the starter sees the channels closed.
    in = HostInputs{};
    channels->close();
    // Set last, because `join_with_timeout` takes it as leave to call the blocking `join()`. By
    // then only the thread's own return is left to wait for.
    ended->store(true);
}

// For "  a b \n" the first kept index is 2 and the last is 4, so 4 - 2 + 1 = 3 characters remain:
// "a b". Text of blanks alone gives an empty string.
std::string trim_copy(std::string_view text) {
    auto begin = text.find_first_not_of(" \t\r\n\f\v");
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(begin, end - begin + 1));
}

// The end flags of daemon threads that were given up on and still may run.
std::mutex detached_mutex;
std::vector<std::shared_ptr<std::atomic<bool>>> detached_threads;

void remember_detached(std::shared_ptr<std::atomic<bool>> ended) {
    if (!ended) return;
    std::lock_guard lock(detached_mutex);
    detached_threads.push_back(std::move(ended));
}

// Forgets the flags of threads that have ended since, so a refused start can succeed later without
// anything else resetting the list.
bool detached_thread_alive() {
    std::lock_guard lock(detached_mutex);
    std::erase_if(detached_threads, [](const auto& ended) { return ended->load(); });
    return !detached_threads.empty();
}

// Hands the daemon's readiness to the host in the host's terms.
asio::awaitable<void> pass_ready(support::async::OneshotReceiver<daemon::Ready> from, ReadySender to) {
    auto ready = co_await from.recv();
    if (!ready) co_return;
    app_state::DaemonReady out;
    out.endpoint_id = std::move(ready->endpoint_id);
    out.api_port = ready->api_port;
    out.gateway_port = ready->gateway_port;
    (void)to.send(std::move(out));
}

struct HostSettingsSlot {
    HostSettings settings;
};
struct AfterRestartSlot {
    std::function<void(desktop_kit::Kit&)> run;
};

}  // namespace

// Wraps the daemon library's entry point in the host's own types. The library reports readiness
// with its own `Ready` type, so a second one-shot channel and the `pass_ready` task translate it
// while the run is in progress.
RunFunction program_run_function() {
    return [](DaemonOptions options, ReadySender ready,
              support::http::Router gateway_routes) -> asio::awaitable<support::Expected<void, std::string>> {
        daemon::DaemonOptions run_options;
        run_options.daemon_dir = std::move(options.daemon_dir);
        run_options.stop_watch = std::move(options.stop_watch);
        run_options.api_port = options.api_port;
        run_options.gateway_port = options.gateway_port;
        run_options.no_discovery = options.no_discovery;
        run_options.no_nat_traversal = options.no_nat_traversal;
        run_options.watch_stdin = options.watch_stdin;
        run_options.secret_key = options.secret_key;
        // Signals belong to the desktop, which routes them to its own Quit.
        run_options.handle_signals = false;

        auto channel = support::async::oneshot<daemon::Ready>();
        auto ex = co_await asio::this_coro::executor;
        auto handoff = support::async::spawn(ex, pass_ready(std::move(channel.second), std::move(ready)));
        std::optional<daemon::ReadySender> sender(std::move(channel.first));
        // Made before the await: no temporaries in a co_await's arguments.
        auto run = daemon::run_with_gateway_routes(std::move(run_options), std::move(sender), std::move(gateway_routes));
        auto result = co_await std::move(run);
        // The run has dropped its sender: the hand-off has ended or ends now.
        co_await handoff.join();
        // `chain_string()` flattens the error and its causes into text here, because the host's
        // result type carries a plain string.
        if (!result) co_return unexpected(result.error().chain_string());
        co_return support::Expected<void, std::string>{};
    };
}

void register_host_settings(desktop_kit::Kit& kit, HostSettings settings) {
    kit.manage(std::make_shared<HostSettingsSlot>(HostSettingsSlot{std::move(settings)}));
}

void register_after_restart(desktop_kit::Kit& kit, std::function<void(desktop_kit::Kit&)> run) {
    kit.manage(std::make_shared<AfterRestartSlot>(AfterRestartSlot{std::move(run)}));
}

// `std::thread` has no join with a limit, so this polls the end flag every 20 ms and joins only
// once it is set. A thread that is not joinable counts as ended. The message drops fractions of a
// second: a limit of 1500 ms reads "1s".
bool join_with_timeout(app_state::DaemonThread& thread, std::chrono::milliseconds limit) {
    if (!thread.joinable()) return true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!thread.ended() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(join_poll_interval);
    }
    if (thread.ended()) {
        thread.join();
        return true;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    daemon_line("startup thread did not stop within " + std::to_string(seconds) + "s");
    remember_detached(thread.detach());
    return false;
}

support::Expected<app_state::DaemonHandle, std::string> start_embedded_daemon(desktop_kit::Kit& kit,
                                                                               const HostSettings& settings) {
    std::lock_guard start_lock(daemon_start_lock);
    // Checked under the start lock, so no other start can run between this answer and the new
    // thread's creation.
    if (detached_thread_alive()) return unexpected(std::string("the previous daemon has not stopped yet"));

    const auto daemon_dir = util::data_dir() / std::string(daemon_dir_name);
    std::error_code ec;
    std::filesystem::create_directories(daemon_dir, ec);
    if (ec) return unexpected("failed to create daemon data directory: " + ec.message());

    auto channels = std::make_shared<StartChannels>();
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    auto ready_relayed = std::make_shared<std::atomic<bool>>(false);

    HostInputs inputs;
    inputs.channels = channels;
    inputs.kit = kit.hold();
    inputs.options.daemon_dir = daemon_dir;
    // Two copies of one receiver: the daemon uses this one to shut down in order, the host
    // coroutine uses `inputs.stop` to notice a cancelled start.
    inputs.options.stop_watch = stop_rx;
    inputs.stop = stop_rx;
    inputs.ready_relayed = ready_relayed;
    inputs.run = settings.run;
    inputs.gateway_routes = settings.gateway_routes;

    // Shared by the thread, which sets it, and the `DaemonThread`, which polls it. After a detach
    // the list of detached threads holds it too, so it outlives the wrapper.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    app_state::DaemonThread thread;
    try {
        thread = app_state::DaemonThread(std::thread(daemon_host_thread, std::move(inputs), ended), ended);
    } catch (const std::system_error& e) {
        return unexpected(std::string("failed to start daemon thread: ") + e.what());
    }

    std::unique_lock lock(channels->mutex);
    // The predicate is tested before sleeping, so a daemon that was ready or gone before this line
    // is not missed. `settled` is false only when the time ran out with neither.
    const bool settled = channels->changed.wait_for(lock, settings.ready_timeout,
                                                    [&] { return channels->ready.has_value() || channels->closed; });
    if (settled && channels->ready) {
        auto ready = *channels->ready;
        lock.unlock();
        // The daemon left this run's control token in its folder before it reported ready.
        auto token = daemon_client::read_control_token(daemon_dir);
        if (!token) {
            // Unreachable without its token: stop it rather than hand out a handle that fails every request.
            stop_tx.send(true);
            join_with_timeout(thread, settings.join_timeout);
            return unexpected("failed to create daemon HTTP client: " + token.error());
        }
        app_state::DaemonHandle handle;
        handle.ready = std::move(ready);
        handle.client = daemon_client::make_daemon_api_client(std::move(*token));
        // From here the handle owns the only sender. Until this point each failure path has to
        // send the stop itself.
        handle.stop = std::make_unique<StopSender>(std::move(stop_tx));
        handle.thread = std::move(thread);
        return handle;
    }
    // Must come before the join: `close()` on the host thread takes this mutex, and with it still
    // held the join would run into its limit.
    lock.unlock();
    stop_tx.send(true);
    join_with_timeout(thread, settings.join_timeout);
    if (!settled) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.ready_timeout).count();
        return unexpected("timed out after " + std::to_string(seconds) + "s waiting for the daemon to become ready");
    }
    std::string suffix;
    {
        std::lock_guard errors(channels->mutex);
        // A run reports at most one error, so the front one is the reason. An error "port in use"
        // gives "daemon exited during startup: port in use", while one made of blanks alone adds
        // nothing, not even the colon.
        if (!channels->errors.empty() && !trim_copy(channels->errors.front()).empty()) {
            suffix = ": " + channels->errors.front();
        }
    }
    return unexpected("daemon exited during startup" + suffix);
}

support::Expected<void, std::string> restart_daemon(desktop_kit::Kit& kit) {
    auto& state = app_state::app_state(kit);
    // Moving from an optional leaves it engaged with a moved-from handle, so the slot has to be
    // reset explicitly to read as empty. Other users of the slot find no daemon while the old one
    // stops.
    auto old = state.daemon.with([](std::optional<app_state::DaemonHandle>& slot) {
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
    HostSettings settings;
    if (auto registered = kit.try_state<HostSettingsSlot>()) settings = registered->settings;
    if (old) {
        if (old->stop) old->stop->stop();
        // Bounded: a daemon that does not end is detached rather than holding the restart for ever.
        join_with_timeout(old->thread, settings.join_timeout);
        // Releases the old handle, its client included, before the new daemon starts. If the join
        // gave up, the start below is refused until the detached thread has ended.
        old.reset();
    }
    auto started = start_embedded_daemon(kit, settings);
    if (!started) return unexpected(started.error());
    auto meanwhile = state.daemon.with([&](std::optional<app_state::DaemonHandle>& slot) {
        auto previous = std::move(slot);
        slot = std::move(*started);
        return previous;
    });
    if (meanwhile) {
        if (meanwhile->stop) meanwhile->stop->stop();
        join_with_timeout(meanwhile->thread, settings.join_timeout);
    }
    // Runs with neither the start lock nor the slot's lock held, so the callback may use the slot,
    // for example to make a daemon request.
    if (auto after = kit.try_state<AfterRestartSlot>(); after && after->run) after->run(kit);
    return {};
}

void stop_daemon_at_exit(desktop_kit::Kit& kit) {
    // Exit can come before the application state was set up; there is then no daemon to stop.
    auto state = app_state::try_app_state(kit);
    if (!state) return;
    auto running = state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) {
        auto taken = std::move(slot);
        slot.reset();
        return taken;
    });
    if (!running) return;
    HostSettings settings;
    if (auto registered = kit.try_state<HostSettingsSlot>()) settings = registered->settings;
    if (running->stop) running->stop->stop();
    join_with_timeout(running->thread, settings.join_timeout);
}

// The tray has nobody to hand an error to, so a failure ends in the host log.
void restart_daemon_from_tray(desktop_kit::Kit& kit) {
    auto restarted = restart_daemon(kit);
    if (!restarted) host_log::host_log(kit, log_category, "failed to restart daemon: " + restarted.error());
}

}  // namespace tolvane::daemon_host

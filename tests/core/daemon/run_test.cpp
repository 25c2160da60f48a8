// The run function over a stand-in engine: start-up order as seen from outside (token file, Ready,
// both listeners), the gateway port rules, the stop conditions, the closing steps, the modes of the
// daemon's folder and files, and the control API's limit on slow bodies.
#include "core/daemon/control_token.hpp"
#include "core/daemon/daemon.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "tests/core/control/null_engine.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
namespace daemon = tolvane::daemon;
using namespace std::chrono_literals;

// A configured port other than 0 wins, then a variable that parses to a usable port, then a port
// derived from the endpoint id.
TEST(GatewayPort, FollowsTheRulesInOrder) {
    // Pins one exact result, so a change to the derivation is noticed: the fallback port of an
    // existing id must stay the same.
    EXPECT_EQ(daemon::default_gateway_port(std::string(64, '0')), 25424);
    const std::string id(64, 'a');
    // Derived ports lie in a block of a thousand, 25000 to 25999.
    const std::uint16_t fallback = daemon::default_gateway_port(id);
    EXPECT_GE(fallback, 25000);
    EXPECT_LE(fallback, 25999);
    // In `configured` 0 means not set; in `variable` nullopt means unset, which is kept apart from
    // set but empty.
    struct Case {
        std::uint16_t configured;
        std::optional<std::string_view> variable;
        std::uint16_t port;
    };
    // Blanks around the number and one leading plus are accepted. Zero, text, 70000 (above 65535),
    // a minus sign, an inner blank and a double plus are not errors: each leads to the fallback,
    // as an empty variable does.
    const Case cases[] = {
        {8080, "9090", 8080},      {0, "9090", 9090},        {0, " 9090\t", 9090}, {0, "+9090", 9090},
        {0, "0", fallback},        {0, "abc", fallback},     {0, "70000", fallback}, {0, "-1", fallback},
        {0, "", fallback},         {0, std::nullopt, fallback}, {0, "90 90", fallback}, {0, "++9090", fallback},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(daemon::gateway_port_rule(c.configured, c.variable, id), c.port)
            << c.configured << " " << c.variable.value_or("<unset>");
    }
}

// Runs shutdown_signal on its own io_context thread; `done` turns true when it completes.
struct SignalRun {
    // A `stop` of nullopt means that there is no watch to follow. The flags and the descriptor go
    // straight to shutdown_signal, so each block below can switch on one condition by itself.
    SignalRun(std::optional<support::async::WatchReceiver<bool>> stop, bool signals, bool watch_stdin, int fd) {
        asio::co_spawn(
            io,
            [this, stop = std::move(stop), signals, watch_stdin, fd]() mutable -> asio::awaitable<void> {
                co_await daemon::shutdown_signal(std::move(stop), signals, watch_stdin, fd);
                // Set on the loop's thread and polled from the test's thread, which is why it is
                // atomic.
                done = true;
            },
            asio::detached);
        // Started after the coroutine is queued: run() on a loop without work would return at
        // once.
        thread = std::thread([this] { io.run(); });
    }
    // Several runs below are meant never to complete, so the loop has to be stopped before the
    // join, or the join would wait for good. The suspended coroutine is then destroyed together
    // with `io`.
    ~SignalRun() {
        io.stop();
        thread.join();
    }
    // Serves both kinds of check. An expected completion returns as soon as it is seen, while an
    // expected non-completion takes the whole limit.
    bool completes_within(std::chrono::milliseconds limit) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        return done;
    }
    asio::io_context io;
    std::atomic<bool> done{false};
    std::thread thread;
};

// Whether this process has a handler in place for `sig` (the caught-signals mask of /proc/self/status).
bool catches(int sig) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The mask is hexadecimal, with signal n at bit n - 1. For SIGTERM (15) that is bit 14: a
        // mask of 0000000000004000 shifted right by 14 leaves 1. substr(7) drops the label, and
        // stoull skips the tab after it.
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
}

TEST(ShutdownSignal, CompletesOnTheFirstStopCondition) {
    {
        // No change will follow here, so the value has to be looked at before waiting for one.
        auto [tx, rx] = support::async::watch<bool>(true);
        SignalRun run(rx, false, false, 0);
        EXPECT_TRUE(run.completes_within(2s)) << "a watch already true";
    }
    {
        auto [tx, rx] = support::async::watch<bool>(false);
        SignalRun run(rx, false, false, 0);
        EXPECT_FALSE(run.completes_within(100ms));
        tx.send(true);
        EXPECT_TRUE(run.completes_within(2s)) << "a watch turned true";
    }
    {
        // The pair is taken apart by hand because the sender must be destroyed in the middle of
        // the block; the optional makes that possible through reset().
        auto pair = support::async::watch<bool>(false);
        auto sender = std::make_optional(std::move(pair.first));
        SignalRun run(pair.second, false, false, 0);
        EXPECT_FALSE(run.completes_within(100ms));
        sender.reset();
        EXPECT_TRUE(run.completes_within(2s)) << "the watch's sender gone";
    }
    {
        // The pipe takes the place of standard input. Both runs get the same read end and differ
        // only in whether they watch it.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        SignalRun watching(std::nullopt, false, true, fds[0]);
        SignalRun ignoring(std::nullopt, false, false, fds[0]);
        // Data alone must not count as a stop; the watcher has to read past it and go on waiting
        // for the end.
        ASSERT_EQ(::write(fds[1], "some input", 10), 10);
        EXPECT_FALSE(watching.completes_within(100ms)) << "input that goes on";
        ::close(fds[1]);
        EXPECT_TRUE(watching.completes_within(2s)) << "the end of input";
        EXPECT_FALSE(ignoring.completes_within(100ms)) << "the end of input, not watched";
        ::close(fds[0]);
    }
    {
        // Runs next to the listening one in the same process. The signal reaches the process as a
        // whole, so this shows that a run without signal handling does not complete because
        // another one listens.
        SignalRun ignoring(std::nullopt, false, false, 0);
        SignalRun run(std::nullopt, true, false, 0);
        // The listener is installed when the watcher first runs; a SIGTERM before that would end the test.
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (!catches(SIGTERM) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        ASSERT_TRUE(catches(SIGTERM)) << "no SIGTERM listener was installed";
        ::kill(::getpid(), SIGTERM);
        EXPECT_TRUE(run.completes_within(2s)) << "SIGTERM";
        EXPECT_FALSE(ignoring.completes_within(100ms)) << "no signal listener asked for";
    }
}

// A temporary folder, removed afterwards.
struct TempDir {
    // mkdtemp fills in the name inside the array and creates the folder with mode 0700.
    TempDir() {
        char templ[] = "/tmp/daemon-run-XXXXXX";
        path = ::mkdtemp(templ);
    }
    // The tests declare this folder before the DaemonRun, so the daemon's thread has been joined
    // by the time the files are removed.
    ~TempDir() { std::filesystem::remove_all(path); }
    std::filesystem::path path;
};

// A stand-in engine whose endpoint close can be made to hang.
class RunEngine : public control_test::NullEngine {
public:
    // The tests expect this same text back as the endpoint id in Ready.
    std::string endpoint_id_text() const override { return std::string(64, 'b'); }
    tolvane::control::EventReceiver subscribe_events() override { return events_.subscribe(); }
    asio::awaitable<void> set_manifest(const support::json::Value&) override { co_return; }
    asio::awaitable<void> set_local_routes(const std::vector<tolvane::control::LocalRoute>&) override { co_return; }
    asio::awaitable<void> set_identity(const std::optional<std::string>&) override { co_return; }

private:
    // Only the sender is kept, and each subscriber gets a receiver of its own. As the test's
    // record holds the engine, this sender outlives the run, so an open event stream cannot end
    // just because its source went away.
    tolvane::control::EventSender events_ = support::async::broadcast<support::json::Value>(4).first;
};

// Filled in by the hooks on the run's thread and read by the test once Ready or the result has
// come back. The hooks refer to it without owning it, so it must be declared before the run that
// uses it.
struct RunRecord {
    std::shared_ptr<RunEngine> engine = std::make_shared<RunEngine>();
    // Stays empty when the engine starter was never called; the failed start below relies on that.
    std::optional<tolvane::store::Store> store;
    // The key the engine was started with, and where the run kept its own copy of it.
    std::optional<std::array<std::uint8_t, 32>> key;
    // Points into the run's own storage, so it may be read only while the run is alive.
    const std::uint8_t* run_key_bytes = nullptr;
    bool close_hangs = false;
    // Set on entering the close, while `closed` is set on leaving it. The first without the second
    // marks a close that was begun and abandoned.
    std::atomic<bool> close_started{false};
    bool closed = false;
};

daemon::RunHooks run_hooks(RunRecord& record, support::async::Clock clock = support::async::Clock::system()) {
    daemon::RunHooks hooks;
    hooks.clock = clock;
    hooks.start_engine = [&record](tolvane::store::Store store, const std::optional<std::array<std::uint8_t, 32>>& key,
                                   bool) -> asio::awaitable<support::Expected<daemon::StartedEngine, support::Error>> {
        record.store = store;
        // A copy is taken now because the run wipes its own bytes afterwards. The pointer in the
        // next line is kept as well, so that a test can look at the wiped original.
        record.key = key;
        if (key) record.run_key_bytes = key->data();
        daemon::StartedEngine started;
        started.engine = record.engine;
        // The host's extra routes are served as given.
        started.gateway_router = [](support::http::Router extra) {
            return support::Expected<support::http::Router, support::Error>(std::move(extra));
        };
        started.close_endpoint = [&record]() -> asio::awaitable<void> {
            record.close_started = true;
            // Sleeps on the system clock even when the daemon runs on a virtual one. Advancing
            // virtual time therefore cannot finish the close, and only the daemon's own limit can
            // end the wait.
            if (record.close_hangs) co_await support::async::Clock::system().sleep(1h);
            record.closed = true;
        };
        co_return started;
    };
    return hooks;
}

// Works synchronously on a loop of its own, so it must be called from a thread other than the one
// running the daemon. It returns the raw answer, head included; an empty token leaves the
// Authorization header out.
std::string http_get(std::uint16_t port, const std::string& path, const std::string& token) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
    request += "\r\n";
    asio::write(socket, asio::buffer(request));
    std::string all;
    boost::system::error_code ec;
    // Reads until the server closes the connection, so the end-of-file error is the normal outcome
    // and `ec` is not checked.
    asio::read(socket, asio::dynamic_buffer(all), ec);
    return all;
}

// The run on a thread of its own; Ready and the result come back to the test.
struct DaemonRun {
    // The options are moved in, but `record` is captured by reference and has to outlive this
    // object.
    DaemonRun(daemon::DaemonOptions options, RunRecord& record, int stdin_fd = 0) {
        auto [ready_tx, ready_rx] = support::async::oneshot<daemon::Ready>();
        asio::co_spawn(
            io,
            [this, options = std::move(options), tx = std::move(ready_tx), &record, stdin_fd]() mutable -> asio::awaitable<void> {
                auto hooks = run_hooks(record);
                hooks.stdin_fd = stdin_fd;
                auto done = co_await daemon::run_daemon(std::move(options), std::move(tx), gateway_extra(),
                                                        std::move(hooks));
                // Taken only after the co_await, so the mutex is not held while the daemon runs;
                // `wait` needs it in the meantime.
                std::lock_guard lock(m);
                result = std::move(done);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [this, rx = std::move(ready_rx)]() mutable -> asio::awaitable<void> {
                auto got = co_await rx.recv();
                std::lock_guard lock(m);
                ready = got ? std::optional<daemon::Ready>(std::move(*got)) : std::nullopt;
                // Becomes true whether or not Ready came. Tests wait for this flag and then check
                // `ready`, so a failed start is reported promptly instead of using up the time
                // limit.
                ready_settled = true;
            },
            asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    // The gateway goes on serving after the run has returned, so the loop would not end by itself
    // and must be stopped before the join.
    ~DaemonRun() {
        io.stop();
        thread.join();
    }
    // A route known only to this test, to show that the host's extra routes are served by the
    // gateway.
    static support::http::Router gateway_extra() {
        support::http::Router router;
        router.get("/auth/session", [](support::http::Request&) -> asio::awaitable<support::http::Response> {
            co_return support::http::Response::text(200, "session");
        });
        return router;
    }
    template <class F>
    bool wait(F&& done, std::chrono::milliseconds limit = 10s) {
        // The predicate runs with `m` held, so it may read `ready` and `result` but must not lock
        // `m` itself. The lock is released before each sleep; otherwise the run's thread could not
        // store what is being waited for.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lock(m);
                if (done()) return true;
            }
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(2ms);
        }
    }
    asio::io_context io;
    std::mutex m;
    std::optional<daemon::Ready> ready;
    bool ready_settled = false;
    std::optional<support::Expected<void, support::Error>> result;
    std::thread thread;
};

TEST(DaemonRun, WritesTheTokenServesBothPortsAndStopsInOrder) {
    TempDir dir;
    RunRecord record;
    // `stop_tx` has to live through the test, because losing the sender counts as a stop just as
    // sending true does.
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    // A folder that does not exist yet, so the daemon has to create it.
    options.daemon_dir = dir.path / "taln";
    options.stop_watch = stop_rx;
    options.no_discovery = true;
    DaemonRun run(std::move(options), record);
    ASSERT_TRUE(run.wait([&] { return run.ready_settled; }));
    ASSERT_TRUE(run.ready);
    const daemon::Ready ready = *run.ready;
    EXPECT_EQ(ready.endpoint_id, std::string(64, 'b'));
    // Ready must carry the port that was really bound, not the 0 that asks the system for one.
    EXPECT_NE(ready.api_port, 0);
    EXPECT_EQ(record.engine->gateway_port(), ready.gateway_port);

    // The token was in its file, owner-only, before Ready.
    const auto token_path = dir.path / "taln" / "control-token";
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the file would be judged by its
    // own mode and not by that of its target.
    ASSERT_EQ(::lstat(token_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    std::ifstream in(token_path);
    std::string file_token;
    std::getline(in, file_token);
    EXPECT_EQ(file_token, ready.control_token);
    EXPECT_EQ(file_token.size(), 64U);
    EXPECT_EQ(file_token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // No key was given in the options, so the run had to make this file itself.
    EXPECT_TRUE(std::filesystem::exists(dir.path / "taln" / "secret"));

    const std::string health = http_get(ready.api_port, "/built-in/v1/daemon/health", file_token);
    EXPECT_TRUE(health.starts_with("HTTP/1.1 200")) << health;
    EXPECT_TRUE(http_get(ready.api_port, "/built-in/v1/daemon/health", "").starts_with("HTTP/1.1 401"));
    // The control routes are not on the gateway; the host's extra routes are.
    EXPECT_TRUE(http_get(ready.gateway_port, "/built-in/v1/daemon/health", file_token).starts_with("HTTP/1.1 404"));
    EXPECT_NE(http_get(ready.gateway_port, "/auth/session", "").find("session"), std::string::npos);
    // No discovery asked for: the switch stays off.
    EXPECT_FALSE(record.engine->discovery());

    // An open event stream does not hold the drain: it is ended when the stop comes.
    asio::io_context client;
    asio::ip::tcp::socket events(client);
    events.connect({asio::ip::make_address("127.0.0.1"), ready.api_port});
    const std::string subscribe = "GET /built-in/v1/daemon/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                  file_token + "\r\n\r\n";
    asio::write(events, asio::buffer(subscribe));
    std::string head;
    // Waiting for the answer's head makes sure that the stream is established before the stop is
    // sent; otherwise the drain might have nothing open to deal with.
    asio::read_until(events, asio::dynamic_buffer(head), "\r\n\r\n");
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;

    const auto stop_at = std::chrono::steady_clock::now();
    stop_tx.send(true);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 3s);
    EXPECT_TRUE(*run.result) << run.result->error().chain_string();
    EXPECT_TRUE(record.closed);
    // The store worker was told to stop before the run returned.
    asio::io_context io;
    // Empty until the coroutine has run, so the final comparison fails both for a wrong answer and
    // for no answer.
    std::optional<bool> stopped;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Uses the copy of the store the engine was given. A worker that still ran would
            // return a count here, not this error.
            auto count = co_await record.store->count();
            stopped = !count && count.error().to_string() == "database worker stopped";
        },
        asio::detached);
    io.run();
    EXPECT_EQ(stopped, true);
    // The gateway goes on until the runtime ends.
    EXPECT_NE(http_get(ready.gateway_port, "/auth/session", "").find("session"), std::string::npos);
}

TEST(DaemonRun, AGivenKeyIsUsedWithoutTheKeyFileAndWipedOnceTheEngineHasIt) {
    TempDir dir;
    const auto folder = dir.path / "taln";
    std::filesystem::create_directories(folder);
    // A different key from the given one, so taking the key from the wrong place would show up in
    // record.key.
    const std::string file_key = std::string(64, '1') + "\n";
    std::ofstream(folder / "secret") << file_key;
    std::array<std::uint8_t, 32> given{};
    given.fill(0x5a);

    RunRecord record;
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    options.daemon_dir = folder;
    options.stop_watch = stop_rx;
    options.no_discovery = true;
    options.secret_key = given;
    DaemonRun run(std::move(options), record);
    ASSERT_TRUE(run.wait([&] { return run.ready_settled; }));
    ASSERT_TRUE(run.ready);
    ASSERT_TRUE(record.key);
    EXPECT_EQ(*record.key, given) << "the engine gets the caller's key";
    std::ifstream in(folder / "secret");
    // Read as raw characters, newline included, so that even a rewrite with the same key in
    // another form would be noticed.
    const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, file_key) << "the key file is left alone";

    // While the daemon serves, the run's own copy of the key holds zeros (read on the run's thread).
    ASSERT_NE(record.run_key_bytes, nullptr);
    // get() below blocks until the posted function has run, so its references to these locals stay
    // valid. The stop is sent only after that, while the run's storage still exists.
    std::promise<std::array<std::uint8_t, 32>> seen;
    asio::post(run.io, [&] {
        std::array<std::uint8_t, 32> bytes{};
        std::copy_n(record.run_key_bytes, bytes.size(), bytes.begin());
        seen.set_value(bytes);
    });
    const std::array<std::uint8_t, 32> zeros{};
    EXPECT_EQ(seen.get_future().get(), zeros);

    stop_tx.send(true);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
    EXPECT_TRUE(*run.result);
}

// "runtimeTasks" of the status route: every task alive on the daemon's runtime, not only the endpoint's.
TEST(DaemonRun, StatusCountsEveryTaskOnTheRuntime) {
    // The extra tasks sleep on this clock by reference: it is made before the run, so the run's thread
    // (and every task frame on its loop) has ended before the clock goes.
    const auto clock = support::async::Clock::system();
    RunRecord record;
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    options.stop_watch = stop_rx;
    options.no_discovery = true;
    DaemonRun run(std::move(options), record);
    ASSERT_TRUE(run.wait([&] { return run.ready_settled; }));
    ASSERT_TRUE(run.ready);
    // Each call makes the same request, so the tasks that serving it may need are part of `before`
    // as well, and the comparisons are between like and like. An answer without a body gives 0,
    // which fails the first check.
    const auto tasks = [&] {
        const std::string answer = http_get(run.ready->api_port, "/built-in/v1/daemon/status", run.ready->control_token);
        const auto body = answer.find("\r\n\r\n");
        if (body == std::string::npos) return std::uint64_t{0};
        return support::json::Value::parse(answer.substr(body + 4))["resources"]["runtimeTasks"].get<std::uint64_t>();
    };
    const std::uint64_t before = tasks();
    EXPECT_GE(before, 2u) << "the gateway server and the stop watcher";
    std::vector<support::async::TaskHandle<void>> extra;
    // An hour's sleep keeps these tasks alive through the next count: with `before` at 2, for
    // example, it must read 5.
    for (int i = 0; i < 3; ++i) {
        extra.push_back(support::async::spawn(run.io.get_executor(), clock.sleep(1h)));
    }
    EXPECT_EQ(tasks(), before + 3);
    for (auto& t : extra) t.abort();
    // abort() asks for the end, but the tasks finish on the run's loop, so the count is taken
    // again only after they all report being finished.
    EXPECT_TRUE(run.wait([&] { return std::all_of(extra.begin(), extra.end(), [](auto& t) { return t.is_finished(); }); }));
    EXPECT_EQ(tasks(), before);
    stop_tx.send(true);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
}

TEST(DaemonRun, ABusyGatewayPortFallsBackToAnyPort) {
    RunRecord record;
    asio::io_context io;
    // Binding to port 0 gives a free port, and keeping the acceptor open makes sure it is taken
    // when the daemon tries it.
    asio::ip::tcp::acceptor busy(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t taken = busy.local_endpoint().port();
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    options.stop_watch = stop_rx;
    options.gateway_port = taken;
    // Capturing starts before the run's thread exists, so no early output is missed. It is ended
    // before the first fatal check, so a failure does not leave stderr redirected.
    testing::internal::CaptureStderr();
    DaemonRun run(std::move(options), record);
    const bool settled = run.wait([&] { return run.ready_settled; });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(settled && run.ready);
    EXPECT_NE(run.ready->gateway_port, taken);
    EXPECT_EQ(record.engine->gateway_port(), run.ready->gateway_port);
    // The message is checked in two pieces, because the reason between the brackets is the
    // system's own text.
    EXPECT_NE(err.find("gateway port " + std::to_string(taken) + " unavailable ("), std::string::npos) << err;
    EXPECT_NE(err.find("); falling back to an ephemeral port\n"), std::string::npos) << err;
    // Without a folder no token file exists, yet Ready carries the token and discovery went on.
    EXPECT_EQ(run.ready->control_token.size(), 64U);
    // Discovery may be switched on after Ready is sent, so this waits instead of checking once.
    EXPECT_TRUE(run.wait([&] { return record.engine->discovery(); }));
    stop_tx.send(true);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
    EXPECT_TRUE(*run.result);
}

TEST(DaemonRun, TheEndOfWatchedInputStopsIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    RunRecord record;
    daemon::DaemonOptions options;
    options.watch_stdin = true;
    // No stop watch is set, so the end of this pipe is what has to stop the run; fds[0] replaces
    // descriptor 0.
    DaemonRun run(std::move(options), record, fds[0]);
    ASSERT_TRUE(run.wait([&] { return run.ready_settled; }));
    ASSERT_TRUE(run.ready);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    // A byte of input leaves the daemon running: the same rule as for shutdown_signal, here seen
    // through the whole run.
    EXPECT_FALSE(run.wait([&] { return run.result.has_value(); }, 200ms));
    const auto closed_at = std::chrono::steady_clock::now();
    ::close(fds[1]);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 6s);
    EXPECT_TRUE(*run.result);
    EXPECT_TRUE(record.closed);
    ::close(fds[0]);
}

TEST(DaemonRun, AHangingEndpointCloseIsAbandonedAfterFiveSeconds) {
    support::log::Capture capture("tolvane_daemon=warn");
    RunRecord record;
    record.close_hangs = true;
    asio::io_context ctx;
    // The daemon takes its time from this clock, and the test drives `ctx` by hand on its own
    // thread, so the five seconds pass without real waiting.
    support::async::VirtualClock vc;
    auto [stop_tx, stop_rx] = support::async::watch<bool>(true);  // already true: stops right after Ready
    daemon::DaemonOptions options;
    options.stop_watch = stop_rx;
    std::optional<support::Expected<void, support::Error>> result;
    support::async::Instant ended{};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
            // With nullopt nobody is told about Ready. The test learns how far the run has come
            // from `record` and `result`.
            auto done = co_await daemon::run_daemon(std::move(options), std::nullopt, support::http::Router(),
                                                    run_hooks(record, vc.clock()));
            ended = vc.now();
            result = std::move(done);
        },
        asio::detached);
    const auto start = vc.now();
    // Start-up and the drain wait on real threads and sockets; virtual time moves only for the close.
    const auto settle = [&](const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            vc.run_ready(ctx);
            std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    // Both conditions are needed. Moving the clock before the daemon has set its timer would start
    // the five seconds late, and the exact checks below would fail.
    ASSERT_TRUE(settle([&] { return record.close_started.load() && vc.pending_timers() > 0; }));
    // Goes to one millisecond before the limit, where the run must still be waiting; the next
    // single millisecond reaches 5000 and must end it.
    vc.advance(ctx, 4999ms);
    EXPECT_FALSE(result.has_value());
    vc.advance(ctx, 1ms);
    ASSERT_TRUE(settle([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    // Exact, because virtual time stood still through start-up and the drain: 4999 ms and 1 ms are
    // all that passed.
    EXPECT_EQ(ended - start, 5s);
    EXPECT_FALSE(record.closed);
    EXPECT_TRUE(capture.find("timed out closing taln endpoint"));
}

TEST(DaemonRun, AFolderThatCannotHoldItsFilesEndsTheRunBeforeAnythingListens) {
    TempDir dir;
    // A file where the daemon folder should be: neither the token nor the database can be written.
    std::ofstream(dir.path / "taln") << "x";
    RunRecord record;
    daemon::DaemonOptions options;
    options.daemon_dir = dir.path / "taln";
    DaemonRun run(std::move(options), record);
    // Waits for both, since the result and the loss of the Ready sender are handled by separate
    // coroutines and may arrive in either order.
    ASSERT_TRUE(run.wait([&] { return run.result.has_value() && run.ready_settled; }));
    EXPECT_FALSE(*run.result);
    EXPECT_FALSE(run.ready) << "Ready was sent";
    EXPECT_FALSE(record.store) << "the engine was started";
}

// Whatever the umask, nobody but the user can list or change the daemon's folder (so nobody can put a
// key of their own in place), nor read its key, token or peer database.
TEST(DaemonRun, ItsFolderAndFilesAreOwnerOnlyWhateverTheUmask) {
    // A umask of 0 masks nothing, so the modes seen below are the ones the daemon asked for
    // itself. The umask belongs to the whole process; it is set before the run's thread starts and
    // restored after that thread has been joined.
    struct Umask {
        mode_t saved = ::umask(0);
        ~Umask() { ::umask(saved); }
    } umask_zero;
    TempDir dir;
    RunRecord record;
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    // Two levels are missing, so the folder created on the way is checked as well as the daemon's
    // own.
    options.daemon_dir = dir.path / "new" / "taln";
    options.stop_watch = stop_rx;
    options.no_discovery = true;
    DaemonRun run(std::move(options), record);
    ASSERT_TRUE(run.wait([&] { return run.ready_settled; }));
    ASSERT_TRUE(run.ready);
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        // A non-fatal check, because a fatal one may be used only in a function returning void,
        // and this lambda returns the mode.
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return static_cast<unsigned>(st.st_mode & 0777);
    };
    EXPECT_EQ(mode_of(dir.path / "new"), 0700u);
    EXPECT_EQ(mode_of(dir.path / "new" / "taln"), 0700u);
    // Checked while the daemon is still running: SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const char* file : {"secret", "control-token", "peers.db", "peers.db-wal", "peers.db-shm"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(mode_of(dir.path / "new" / "taln" / file), 0600u);
    }
    stop_tx.send(true);
    ASSERT_TRUE(run.wait([&] { return run.result.has_value(); }));
}

// The control API's bodies are small: one must arrive whole within a minute of its head, however it
// trickles. Past that the client gets 408 and the connection closes.
TEST(DaemonRun, AControlBodyTricklingPastAMinuteGets408) {
    RunRecord record;
    asio::io_context ctx;
    support::async::VirtualClock vc;
    auto [stop_tx, stop_rx] = support::async::watch<bool>(false);
    daemon::DaemonOptions options;
    options.stop_watch = stop_rx;
    options.no_discovery = true;
    auto [ready_tx, ready_rx] = support::async::oneshot<daemon::Ready>();
    std::optional<daemon::Ready> ready;
    std::optional<support::Expected<void, support::Error>> result;
    // The daemon and the test share one thread here, as `ctx` moves only inside settle and
    // advance. That is why these locals are captured by reference and need no lock.
    asio::co_spawn(
        ctx,
        [&, tx = std::move(ready_tx)]() mutable -> asio::awaitable<void> {
            result = co_await daemon::run_daemon(std::move(options), std::move(tx), support::http::Router(),
                                                 run_hooks(record, vc.clock()));
        },
        asio::detached);
    asio::co_spawn(
        ctx,
        [&, rx = std::move(ready_rx)]() mutable -> asio::awaitable<void> {
            auto got = co_await rx.recv();
            if (got) ready = std::move(*got);
        },
        asio::detached);
    // Sockets need real time; virtual time moves only when the test says.
    const auto settle = [&](const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            vc.run_ready(ctx);
            std::this_thread::sleep_for(1ms);
        }
        return done();
    };
    ASSERT_TRUE(settle([&] { return ready.has_value(); }));

    asio::io_context client;
    asio::ip::tcp::socket socket(client);
    socket.connect({asio::ip::make_address("127.0.0.1"), ready->api_port});
    const auto send = [&](std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); };
    std::string got;
    bool ended = false;
    // Takes what has arrived without blocking. A blocking read would hold up the only thread, on
    // which the server itself has to run. would_block means nothing more for now; any other error,
    // the end of the stream included, marks the connection as ended.
    const auto read_what_came = [&] {
        socket.non_blocking(true);
        char buf[1024];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = socket.read_some(asio::buffer(buf), ec);
            if (ec == asio::error::would_block) return;
            if (ec) {
                ended = true;
                return;
            }
            got.append(buf, n);
        }
    };
    // Announces 100 bytes and sends one. With the two blanks that follow, 3 of 100 arrive, so the
    // body stays incomplete throughout.
    send("PUT /built-in/v1/daemon/broadcast HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         ready->control_token + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{");
    for (int i = 0; i < 2; ++i) {
        // The server must take in the bytes sent so far before the clock moves; otherwise the jump
        // would pass before its timer was set.
        settle([] { return false; }, 50ms);
        vc.advance(ctx, 20s);
        send(" ");
    }
    settle([] { return false; }, 50ms);
    vc.advance(ctx, 19s);  // 59 s after the head
    settle([] { return false; }, 50ms);
    read_what_came();
    EXPECT_FALSE(ended) << got;
    EXPECT_EQ(got, "");
    // 61 s after the head, but only 21 s after the last byte, sent at 40 s. A limit that started
    // again with each byte would not have run out yet, so this shows that the minute covers the
    // whole body.
    vc.advance(ctx, 2s);
    EXPECT_TRUE(settle([&] {
        read_what_came();
        return ended;
    }));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << got;

    socket.close();
    stop_tx.send(true);
    // The run's coroutine moves on only while settle drives the loop, and it writes to locals of
    // this test, so its end is awaited here.
    EXPECT_TRUE(settle([&] { return result.has_value(); }));
}

}  // namespace

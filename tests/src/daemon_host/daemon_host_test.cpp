// The daemon host around run functions that fail, hang, or come up and stop: the start's error texts,
// the bounded waits, the stop signal and the release of a handle.
#include "src/app_state/shell_fixture.hpp"
#include "src/daemon_host/daemon_host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>

namespace tolvane::daemon_host {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using RunResult = support::Expected<void, std::string>;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Waits for the daemon's stop signal as a real daemon would.
asio::awaitable<void> until_stopped(DaemonOptions& options) {
    auto stop = *options.stop_watch;
    while (!stop.get()) {
        if (!co_await stop.changed()) co_return;
    }
}

// Leaves a control token in the daemon folder as a daemon does before it reports ready.
void leave_token(const DaemonOptions& options, const std::string& token = std::string(64, 'c')) {
    const auto path = *options.daemon_dir / "control-token";
    std::filesystem::remove(path);
    std::ofstream(path) << token << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class DaemonHostTest : public shell_testing::ShellTest {
protected:
    HostSettings with(RunFunction run) {
        HostSettings s;
        s.run = std::move(run);
        s.ready_timeout = 2s;
        s.join_timeout = 1s;
        return s;
    }
};

TEST_F(DaemonHostTest, FailedStartsGiveTheirTexts) {
    struct Case {
        const char* name;
        RunFunction run;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"error with a cause",
         [](DaemonOptions, ReadySender, support::http::Router) -> asio::awaitable<RunResult> {
             co_return support::unexpected(std::string("bind gateway: address in use"));
         },
         "daemon exited during startup: bind gateway: address in use"},
        {"blank error",
         [](DaemonOptions, ReadySender, support::http::Router) -> asio::awaitable<RunResult> {
             co_return support::unexpected(std::string(" \n"));
         },
         "daemon exited during startup"},
        {"never ready (stop before ready cancels the start-up)",
         [](DaemonOptions options, ReadySender, support::http::Router) -> asio::awaitable<RunResult> {
             co_await until_stopped(options);
             co_await sleep_for(10s);  // a real start-up would still be busy: it is dropped, not awaited
             co_return RunResult{};
         },
         "timed out after 2s waiting for the daemon to become ready"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start_embedded_daemon(kit, with(c.run));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.expected);
    }
    EXPECT_TRUE(std::filesystem::is_directory(home.data_dir() / "taln"));
}

TEST_F(DaemonHostTest, AReadyDaemonStopsOnItsSignalOrWhenTheHandleGoes) {
    std::atomic<int> stopped{0};
    auto run = [&stopped](DaemonOptions options, ReadySender ready,
                          support::http::Router) -> asio::awaitable<RunResult> {
        EXPECT_EQ(options.api_port, 0);
        EXPECT_EQ(options.gateway_port, 0);
        EXPECT_TRUE(options.daemon_dir && options.daemon_dir->filename() == "taln");
        leave_token(options);
        (void)ready.send(app_state::DaemonReady{std::string(64, 'a'), 4100, 4200});
        co_await until_stopped(options);
        ++stopped;
        co_return RunResult{};
    };
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "released" : "stop");
        auto started = start_embedded_daemon(kit, with(run));
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(started->ready.gateway_port, 4200);
        ASSERT_TRUE(started->client);
        if (release) {
            auto ended = started->thread.detach();
            { auto released = std::move(*started); }
            auto deadline = std::chrono::steady_clock::now() + 10s;
            while (!ended->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(ended->load());
        } else {
            started->stop->stop();
            EXPECT_TRUE(join_with_timeout(started->thread, 10s));
        }
    }
    EXPECT_EQ(stopped.load(), 2);
}

// At exit the running daemon is told to stop and its end is waited for (it says its goodbyes on the
// way), not left running while the process goes.
TEST_F(DaemonHostTest, AtExitTheDaemonIsStoppedAndWaitedFor) {
    std::atomic<bool> finished{false};
    auto run = [&finished](DaemonOptions options, ReadySender ready,
                           support::http::Router) -> asio::awaitable<RunResult> {
        leave_token(options);
        (void)ready.send(app_state::DaemonReady{std::string(64, 'e'), 1, 2});
        co_await until_stopped(options);
        co_await sleep_for(200ms);  // closing its endpoint takes a moment
        finished = true;
        co_return RunResult{};
    };
    register_host_settings(kit, with(run));
    auto started = start_embedded_daemon(kit, with(run));
    ASSERT_TRUE(started) << started.error();
    state->daemon.with([&](auto& slot) { slot = std::move(*started); });
    stop_daemon_at_exit(kit);
    EXPECT_TRUE(finished.load());
    EXPECT_FALSE(state->daemon.with([](auto& slot) { return slot.has_value(); }));
    stop_daemon_at_exit(kit);  // nothing left to stop
}

// The token file is read only when it is safe: a ready daemon whose token is missing or exposed is stopped
// again and the start fails with the reason; a sound one gives a handle.
TEST_F(DaemonHostTest, ADaemonIsOnlyKeptWithASafeControlToken) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> make;  // the token file's state when Ready goes out
        std::string reason;                              // empty: the start succeeds
    };
    auto mode = [](const fs::path& file, fs::perms perms) { fs::permissions(file, perms); };
    const auto owner_rw = fs::perms::owner_read | fs::perms::owner_write;
    std::vector<Case> cases = {
        {"sound", [](const fs::path&) {}, ""},
        {"missing", [](const fs::path& f) { fs::remove(f); }, "No such file or directory"},
        {"readable by others", [&](const fs::path& f) { mode(f, owner_rw | fs::perms::others_read); },
         "is readable or writable by other users"},
        {"writable by the group", [&](const fs::path& f) { mode(f, owner_rw | fs::perms::group_write); },
         "is readable or writable by other users"},
        {"a link to a sound file",
         [](const fs::path& f) {
             fs::rename(f, f.parent_path() / "elsewhere");
             fs::create_symlink(f.parent_path() / "elsewhere", f);
         },
         "is a symbolic link"},
        {"a folder",
         [](const fs::path& f) {
             fs::remove(f);
             fs::create_directory(f);
         },
         "is not a regular file"},
        {"blank", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << " \n"; }, "is empty"},
        {"too large", [](const fs::path& f) { std::ofstream(f, std::ios::trunc) << std::string(5000, 'a'); },
         "is too large"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"owned by another user", [](const fs::path& f) { (void)::chown(f.c_str(), 65534, 65534); },
                         "is owned by another user"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stopped{false};
        auto run = [&](DaemonOptions options, ReadySender ready, support::http::Router) -> asio::awaitable<RunResult> {
            const auto file = *options.daemon_dir / "control-token";
            fs::remove_all(file);
            fs::remove(*options.daemon_dir / "elsewhere");
            leave_token(options);
            c.make(file);
            (void)ready.send(app_state::DaemonReady{std::string(64, 'd'), 4100, 4200});
            co_await until_stopped(options);
            stopped = true;
            co_return RunResult{};
        };
        auto started = start_embedded_daemon(kit, with(run));
        if (c.reason.empty()) {
            ASSERT_TRUE(started) << started.error();
            EXPECT_TRUE(started->client);
            started->stop->stop();
            EXPECT_TRUE(join_with_timeout(started->thread, 10s));
        } else {
            ASSERT_FALSE(started);
            const auto path = (home.data_dir() / "taln" / "control-token").string();
            EXPECT_EQ(started.error(), "failed to create daemon HTTP client: control token " + path + ": " + c.reason);
            EXPECT_TRUE(stopped.load()) << "the daemon was left running";
        }
    }
}

// The desktop's gateway routes get this start's gateway port: 0 until Ready, then the daemon's, read
// without the daemon slot's lock (a relayed daemon request may hold it for its whole length).
TEST_F(DaemonHostTest, GatewayRoutesReadThePortOfTheirStartWithoutTheSlotLock) {
    GatewayPortSource source;
    std::atomic<int> before_ready{-1};
    auto settings = with([&](DaemonOptions options, ReadySender ready,
                             support::http::Router) -> asio::awaitable<RunResult> {
        before_ready = source ? source() : -2;
        leave_token(options);
        (void)ready.send(app_state::DaemonReady{std::string(64, 'e'), 4100, 4321});
        co_await until_stopped(options);
        co_return RunResult{};
    });
    settings.gateway_routes = [&](desktop_kit::Kit&, GatewayPortSource port) {
        source = std::move(port);
        return support::http::Router{};
    };
    auto started = start_embedded_daemon(kit, settings);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(before_ready.load(), 0);
    state->daemon.with([&](auto& slot) {
        slot = std::move(*started);
        auto read = std::async(std::launch::async, [&] { return source(); });
        ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "the port source waits for the slot's lock";
        EXPECT_EQ(read.get(), 4321);
    });
    auto handle = state->daemon.with([](auto& slot) { return std::move(slot); });
    ASSERT_TRUE(handle);
    handle->stop->stop();
    EXPECT_TRUE(join_with_timeout(handle->thread, 10s));
}

// A daemon that ignores its stop is given up on after the bounded join, and no second daemon may open
// the same folder while it still runs.
TEST_F(DaemonHostTest, ARestartDoesNotWaitForeverAndRefusesWhileTheOldDaemonRuns) {
    std::atomic<bool> release{false};
    auto stubborn = [&release](DaemonOptions options, ReadySender ready,
                               support::http::Router) -> asio::awaitable<RunResult> {
        leave_token(options);
        (void)ready.send(app_state::DaemonReady{std::string(64, 'b'), 1, 2});
        while (!release) co_await sleep_for(20ms);
        co_return RunResult{};
    };
    register_host_settings(kit, with(stubborn));
    auto first = start_embedded_daemon(kit, with(stubborn));
    ASSERT_TRUE(first);
    state->daemon.with([&](auto& slot) { slot = std::move(*first); });
    auto began = std::chrono::steady_clock::now();
    auto restarted = restart_daemon(kit);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error(), "the previous daemon has not stopped yet");
    EXPECT_FALSE(state->daemon.with([](auto& slot) { return slot.has_value(); }));
    release = true;
    // The old daemon ends once it has seen the release; from then on a restart goes through.
    auto again = restart_daemon(kit);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !again && again.error() == "the previous daemon has not stopped yet" && std::chrono::steady_clock::now() < until;
         again = restart_daemon(kit)) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(again) << (again ? "" : again.error());
    auto handle = state->daemon.with([](auto& slot) { return std::move(slot); });
    ASSERT_TRUE(handle);
    handle->thread.detach();
}

}  // namespace
}  // namespace tolvane::daemon_host

// The daemon host around run functions that fail, hang, or come up and stop: the start's error texts,
// the bounded waits, the stop signal and the release of a handle.
#include "src/app_state/shell_fixture.hpp"
#include "src/daemon_host/daemon_host.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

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
        {"the program's own run function", program_run_function(),
         "daemon exited during startup: the embedded daemon is not part of this build"},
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

// A daemon that ignores its stop is given up on after the bounded join, and no second daemon may open
// the same folder while it still runs.
TEST_F(DaemonHostTest, ARestartDoesNotWaitForeverAndRefusesWhileTheOldDaemonRuns) {
    std::atomic<bool> release{false};
    auto stubborn = [&release](DaemonOptions, ReadySender ready, support::http::Router) -> asio::awaitable<RunResult> {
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
    std::this_thread::sleep_for(300ms);
    auto again = restart_daemon(kit);
    EXPECT_TRUE(again) << (again ? "" : again.error());
    auto handle = state->daemon.with([](auto& slot) { return std::move(slot); });
    ASSERT_TRUE(handle);
    handle->thread.detach();
}

}  // namespace
}  // namespace tolvane::daemon_host

#include "fixture.hpp"
#include "src/service_port/port_selection.hpp"
#include "src/workspace_setup/program.hpp"

namespace tolvane::services::testing {
namespace {

ChildProcess start_group(const std::string& script) {
    workspace_setup::SpawnRequest desc;
    desc.program = "/bin/sh";
    desc.argv = {"sh", "-c", script};
    desc.new_process_group = true;
    auto pid = workspace_setup::spawn_process(desc);
    EXPECT_TRUE(pid);
    return ChildProcess(pid ? static_cast<std::uint32_t>(*pid) : 0);
}

TEST(ChildProcess, ReportsHowTheProcessEnded) {
    struct Case {
        const char* script;
        const char* reason;
    } cases[] = {{"exit 0", "0"}, {"exit 3", "3"}, {"exit 255", "255"}, {"kill -KILL $$", "signal"}};
    for (const auto& c : cases) {
        ChildProcess child = start_group(c.script);
        GroupKiller guard(child.pid());
        ASSERT_TRUE(wait_for([&] {
            auto r = child.try_wait();
            return r && r->has_value();
        }));
        EXPECT_EQ(child.exit_status()->reason(), c.reason) << c.script;
        // Asking again gives the collected status, not an error about a child that is gone.
        auto again = child.try_wait();
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)->reason(), c.reason);
        EXPECT_EQ(child.wait()->reason(), c.reason);
    }
}

TEST(ChildProcess, RunningProcessAndWaitFailure) {
    ChildProcess child = start_group("sleep 30");
    GroupKiller guard(child.pid());
    auto r = child.try_wait();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());

    ChildProcess stranger(static_cast<std::uint32_t>(getppid()));  // not our child
    auto failed = stranger.try_wait();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No child processes");
    EXPECT_FALSE(ChildProcess().wait());
}

TEST(EndProcessGroup, CooperativeGroupEndsOnSigterm) {
    // The shell and its sleeping child are one group; both go.
    ChildProcess child = start_group("sleep 30 & sleep 30; wait");
    GroupKiller guard(child.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Real time: the orphaned sleeps stay group members until the system reaps them.
    auto r = end_process_group(child.pid(), &child, service_port::BlockingClock::system());
    EXPECT_TRUE(r.signalled);
    EXPECT_FALSE(r.killed);
    ASSERT_TRUE(child.exit_status());
    EXPECT_EQ(child.exit_status()->reason(), "signal");
    EXPECT_NE(kill(-static_cast<pid_t>(child.pid()), 0), 0);
}

TEST(EndProcessGroup, StubbornGroupGetsSigkillAfterTheProbes) {
    TempDir dir;
    const fs::path ready = dir.path() / "ready";
    ChildProcess child =
        start_group("trap '' TERM; sleep 30 & touch '" + ready.string() + "'; wait; sleep 30");
    GroupKiller guard(child.pid());
    ASSERT_TRUE(wait_for([&] { return fs::exists(ready); }));
    FastClock clock;
    auto r = end_process_group(child.pid(), &child, clock);
    EXPECT_TRUE(r.killed);
    EXPECT_GT(clock.sleeps(), 100);  // all 100 probes after SIGTERM, then more after SIGKILL
    EXPECT_LE(clock.sleeps(), 200);
    ASSERT_TRUE(child.exit_status());
    EXPECT_TRUE(wait_for([&] { return kill(-static_cast<pid_t>(child.pid()), 0) != 0; }));
}

// A member that ignores SIGTERM and listens: the stop kills it and returns only once it has ended, so a
// service started again at once finds the port free.
TEST(EndProcessGroup, AKilledMemberHasLetGoOfItsPortWhenTheStopReturns) {
    TempDir dir;
    const fs::path ready = dir.path() / "port";
    ChildProcess child = start_group(
        "node -e \"process.on('SIGTERM', () => {}); const s = require('net').createServer();"
        " s.listen(0, '127.0.0.1', () => require('fs').writeFileSync('" + ready.string() +
        "', String(s.address().port)))\" & wait");
    GroupKiller guard(child.pid());
    ASSERT_TRUE(wait_for([&] { return !read_file(ready).empty(); }, std::chrono::seconds(30)));
    const auto port = static_cast<std::uint16_t>(std::stoi(read_file(ready)));
    ASSERT_FALSE(service_port::port_is_free(port));
    // Fast through the probes after SIGTERM, then the real interval: the killed member gets as long to end
    // as it would in the desktop.
    class FastUntilTheKill final : public service_port::BlockingClock {
    public:
        service_port::Instant now() const override { return now_; }
        void sleep_for(service_port::Duration d) override {
            now_ += d;
            std::this_thread::sleep_for(++sleeps_ > group_stop_probes ? d : service_port::Duration(0));
        }
        unsigned sleeps() const { return sleeps_; }

    private:
        service_port::Instant now_{};
        unsigned sleeps_ = 0;
    } clock;
    auto r = end_process_group(child.pid(), &child, clock);
    EXPECT_TRUE(r.killed);
    EXPECT_GT(clock.sleeps(), group_stop_probes);  // it went on probing after the kill
    EXPECT_TRUE(service_port::port_is_free(port));
}

// A leader that has ended but was not waited for stays a group member (a zombie). The stop collects it
// in its first probe round instead of probing a group that only the zombie keeps alive for 10 s.
TEST(EndProcessGroup, EndedLeaderDoesNotHoldTheStop) {
    ChildProcess child = start_group("exit 7");
    GroupKiller guard(child.pid());
    const fs::path stat = "/proc/" + std::to_string(child.pid()) + "/stat";
    ASSERT_TRUE(wait_for([&] {
        std::string text = read_file(stat);
        auto paren = text.rfind(')');
        return paren != std::string::npos && text.compare(paren, 3, ") Z") == 0;
    }));
    ASSERT_EQ(kill(-static_cast<pid_t>(child.pid()), 0), 0);  // the zombie answers the probe
    FastClock clock;
    auto r = end_process_group(child.pid(), &child, clock);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_EQ(child.exit_status()->reason(), "7");
}

TEST(EndProcessGroup, WithoutHandleOrGroup) {
    FastClock clock;
    auto nothing = end_process_group(0, nullptr, clock);
    EXPECT_FALSE(nothing.signalled);
    EXPECT_EQ(clock.sleeps(), 0);

    // Only a pid (the handle is gone): the group is still ended; its leader is reaped by the guard.
    ChildProcess child = start_group("sleep 30");
    GroupKiller guard(child.pid());
    auto r = end_process_group(child.pid(), nullptr, clock);
    EXPECT_TRUE(r.signalled);
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->reason(), "signal");
}

}  // namespace
}  // namespace tolvane::services::testing

// The supervisor's passes in virtual time: readiness, process ends, restarts with back-off, the periodic
// route sync.
#include "lifecycle_fixture.hpp"
#include "src/services/supervisor.hpp"

#include <sys/wait.h>

namespace tolvane::services::testing {
namespace {

// A child of its own group that ends as the shell command says.
pid_t spawn(const char* script) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

// Blocks until the child has ended, leaving it for the supervisor to collect.
void await_end(pid_t pid) {
    siginfo_t info{};
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

class SupervisorTest : public LifecycleTest {
protected:
    // Enters a running service whose process runs `script`, and waits for that process to end.
    pid_t run_and_end(const std::string& id, const char* script, std::uint32_t attempt = 0) {
        pid_t pid = spawn(script);
        killer.emplace_back(std::make_unique<GroupKiller>(pid));
        auto entry = starting_entry(ChildProcess(static_cast<std::uint32_t>(pid)), 42010, attempt);
        entry.status = "running";
        table.lock()->insert_or_assign(id, std::move(entry));
        await_end(pid);
        return pid;
    }
    std::chrono::seconds wait_left(const std::string& id) {
        auto t = table.lock();
        const auto& entry = t->at(id);
        return std::chrono::duration_cast<std::chrono::seconds>(*entry.restart_at - clock.now());
    }

    std::vector<std::unique_ptr<GroupKiller>> killer;
};

TEST(RestartBackoff, DoublesUpToFifteenSeconds) {
    const std::pair<std::uint32_t, int> cases[] = {{1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 15}, {6, 15}, {4000000000u, 15}};
    for (auto [attempt, seconds] : cases) EXPECT_EQ(restart_backoff(attempt).count(), seconds) << attempt;
}

TEST_F(SupervisorTest, AnEndedServiceIsRestartedWithGrowingBackoff) {
    add_workspace();
    add_service("s1", root(), true, true);
    Supervisor supervisor(*host);
    run_and_end("s1", "exit 0");
    supervisor.pass();
    EXPECT_EQ(live_status("s1"), "restarting");
    EXPECT_EQ(stored("s1")->last_status, "restarting");
    EXPECT_EQ(rec.events.back().first, "service.restarting");
    EXPECT_EQ(rec.events.back().second, (nlohmann::json{{"attempt", 1}, {"id", "s1"}, {"reason", "0"}}));
    EXPECT_TRUE(rec.logged("[service] service s1 exited (0)"));
    EXPECT_EQ(table.snapshot("s1")->pid, 0u);

    // Failed restarts keep the service waiting, each time longer: 1, 2, 4, 8, 15, 15 seconds.
    starter.failure = "failed to start service: no shell";
    std::vector<long> waits;
    for (int i = 0; i < 60 && waits.size() < 5; ++i) {
        auto calls = starter.calls.size();
        supervisor.pass();
        if (starter.calls.size() > calls) waits.push_back(wait_left("s1").count());
    }
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 15, 15}));
    EXPECT_EQ(starter.calls.front().attempt, 1u);
    EXPECT_EQ(starter.calls.front().port, 42010);
    EXPECT_TRUE(rec.logged("[service] auto-restart failed for s1: failed to start service: no shell"));

    // A restart that succeeds carries the attempt count; once running, the next end starts at 1 s again.
    starter.failure.reset();
    for (int i = 0; i < 20 && live_status("s1") != "starting"; ++i) supervisor.pass();
    ASSERT_EQ(live_status("s1"), "starting");
    EXPECT_EQ(table.lock()->at("s1").attempt, starter.calls.back().attempt);
    open_port(42010);
    supervisor.pass();
    EXPECT_EQ(live_status("s1"), "running");
    EXPECT_EQ(table.lock()->at("s1").attempt, 0u);
    run_and_end("s1", "exit 3");
    supervisor.pass();
    EXPECT_EQ(wait_left("s1").count(), 1);
}

TEST_F(SupervisorTest, EndsWithoutRestart) {
    add_workspace();
    add_service("s1", root(), true, false);  // auto-restart off
    add_service("s2", root() + "/b", true, true);
    Supervisor supervisor(*host);

    run_and_end("s1", "kill -9 $$");
    supervisor.pass();
    EXPECT_EQ(live_status("s1"), "stopped");
    EXPECT_EQ(stored("s1")->last_status, "stopped");
    EXPECT_EQ(rec.events.back(), (std::pair<std::string, nlohmann::json>{
                                     "service.exited", {{"code", "signal"}, {"id", "s1"}}}));

    quitting = true;  // the application is ending: never a restart
    run_and_end("s2", "exit 1");
    supervisor.pass();
    EXPECT_EQ(live_status("s2"), "stopped");
    EXPECT_EQ(rec.events.back().first, "service.exited");

    // A service whose record was deleted keeps its entry and old status, silently.
    auto events = rec.events.size();
    run_and_end("s9", "exit 0");
    supervisor.pass();
    EXPECT_EQ(live_status("s9"), "running");
    EXPECT_EQ(table.snapshot("s9")->pid, 0u);
    EXPECT_EQ(rec.events.size(), events);
    EXPECT_TRUE(starter.calls.empty());
}

TEST_F(SupervisorTest, ReadyBeforeEndedInOnePass) {
    add_workspace();
    add_service("s1", root(), true, true);
    Supervisor supervisor(*host);
    pid_t pid = spawn("exit 0");
    killer.emplace_back(std::make_unique<GroupKiller>(pid));
    table.lock()->emplace("s1", starting_entry(ChildProcess(static_cast<std::uint32_t>(pid)), 42010, 0));
    await_end(pid);
    open_port(42010);
    supervisor.pass();
    EXPECT_EQ(live_status("s1"), "running");
    EXPECT_EQ(rec.event_types(), std::vector<std::string>{"service.ready"});
    supervisor.pass();  // the end is seen in the next pass
    EXPECT_EQ(live_status("s1"), "restarting");
}

TEST_F(SupervisorTest, PeriodicRouteSync) {
    Supervisor supervisor(*host);
    std::vector<int> synced_at;
    for (int pass = 1; pass <= 31; ++pass) {
        int before = rec.syncs;
        supervisor.pass();
        if (rec.syncs > before) synced_at.push_back(pass);
    }
    EXPECT_EQ(synced_at, (std::vector<int>{15, 30}));
}

}  // namespace
}  // namespace tolvane::services::testing

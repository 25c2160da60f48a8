// Launching, waiting for, stopping and restarting services; application exit and start-up restore.
#include "lifecycle_fixture.hpp"
#include "src/util/util.hpp"

#include <condition_variable>
#include <thread>

namespace tolvane::services::testing {
namespace {

// Follows one launch from request to stored record. With no worktree given, the workspace root is
// used; the command loses its surrounding blanks; with no port given, the workspace's 42007 is
// taken; and the auto_restart setting shows up in the record.
TEST_F(LifecycleTest, LaunchStoresTheServiceAndStartsIt) {
    add_workspace("w1", 42007);
    ASSERT_TRUE(database->with([](db::Database& d) { return db::write_setting(d, db::setting::auto_restart, "false"); }));
    auto state = launch_service(*host, "w1", std::nullopt, " npm run daemon ", std::nullopt, false);
    ASSERT_TRUE(state) << state.error();
    auto record = stored("s1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->worktree, root());
    EXPECT_EQ(record->command, "npm run daemon");
    EXPECT_EQ(record->port, 42007);
    EXPECT_TRUE(record->enabled);
    EXPECT_TRUE(record->exposed);
    EXPECT_FALSE(record->auto_restart);
    // An ASSERT, because the next lines index calls[0], which must not be done on an empty vector.
    ASSERT_EQ(starter.calls.size(), 1u);
    EXPECT_EQ(starter.calls[0].port, 42007);
    EXPECT_EQ(starter.calls[0].attempt, 0u);
    EXPECT_EQ((*state)["status"], "starting");
    EXPECT_EQ((*state)["id"], "s1");

    // A later launch of a stored service rewrites its command and flags and keeps its id.
    stop_service_process(*host, "s1", false);
    // The process is already stopped here, so the next launch has to go through the stored record
    // instead of answering for a live service. The command is changed first, so that its rewrite
    // can be seen.
    auto older = *stored("s1");
    older.command = "npm start";
    ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_service(d, older); }));
    // The trailing slash must not make this a different worktree: the launch has to find s1 again,
    // which the missing s2 below confirms.
    ASSERT_TRUE(launch_service(*host, "w1", root() + "/", std::nullopt, std::uint16_t{0}, false));
    EXPECT_EQ(stored("s1")->command, "npm run daemon");
    EXPECT_TRUE(stored("s1")->enabled);
    EXPECT_EQ(starter.calls.back().port, 42007);  // a given 0 is no port
    EXPECT_FALSE(stored("s2"));
}

TEST_F(LifecycleTest, LaunchRefusals) {
    add_workspace();
    std::string file = (dir.path() / "file").string();
    write_file(file, "x");
    struct Case {
        std::string workspace;
        std::optional<std::string> worktree;
        std::optional<std::string> command;
        std::string failure;
    };
    // Each case must be refused before anything is stored or started; the two checks after the
    // loop cover all four at once. In the last case the command is only blanks, which does not
    // count as a differing command, so the missing folder is what gets reported.
    const Case cases[] = {
        {"w1", std::nullopt, "npm start", "Workspace command is fixed to npm run daemon"},
        {"w9", std::nullopt, std::nullopt, "workspace not found"},
        {"w1", file, std::nullopt, "worktree directory does not exist: " + file},
        {"w1", root() + "/gone", "  ", "worktree directory does not exist: " + root() + "/gone"},
    };
    for (const auto& c : cases) {
        // These views point into the strings of the case, which outlive the call because c refers
        // to the array element and is not a temporary.
        std::optional<std::string_view> tree, command;
        if (c.worktree) tree = *c.worktree;
        if (c.command) command = *c.command;
        auto result = launch_service(*host, c.workspace, tree, command, std::nullopt, false);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.failure);
    }
    EXPECT_TRUE(database->with([](db::Database& d) { return db::list_services(d); })->empty());
    EXPECT_TRUE(starter.calls.empty());
}

// Covers both answers to a launch of a service that is already up: without a new port the present
// state is returned and nothing happens, while a different port ends the old process and starts
// another.
TEST_F(LifecycleTest, RelaunchOfALiveServiceAnswersOrMovesIt) {
    add_workspace();
    ASSERT_TRUE(launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false));
    // Cleared so that the checks below see only what the relaunches publish.
    rec.events.clear();

    auto again = launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["status"], "starting");
    EXPECT_EQ(starter.calls.size(), 1u);
    EXPECT_TRUE(rec.events.empty());

    // The pid has to be read before the move, because afterwards the table entry belongs to the
    // new process.
    pid_t old_pid = static_cast<pid_t>(table.snapshot("s1")->pid);
    // The service is live on another port, so asking for 42099 cannot be answered from the present
    // state.
    auto moved = launch_service(*host, "w1", std::nullopt, std::nullopt, std::uint16_t{42099}, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(rec.event_types(), std::vector<std::string>{"service.stopped"});
    // Moving is not the same as a user's stop: the old process ends with a service.stopped event,
    // yet the record stays enabled and would still be restored at start-up.
    EXPECT_TRUE(stored("s1")->enabled);
    EXPECT_EQ(stored("s1")->port, 42099);
    ASSERT_EQ(starter.calls.size(), 2u);
    EXPECT_EQ(starter.calls[1].port, 42099);
    // A negative pid addresses the whole process group, and signal 0 delivers nothing but still
    // checks that a target exists.
    EXPECT_NE(kill(-old_pid, 0), 0);  // the old group is gone
}

TEST_F(LifecycleTest, WaitingForThePort) {
    add_workspace();
    // The port never opens: the wait gives up quietly and the answer shows "starting".
    auto slow = launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, true);
    ASSERT_TRUE(slow);
    EXPECT_EQ((*slow)["status"], "starting");
    // The error text ends with the lines of this log, with the final line break dropped.
    write_file(dir.path() / "logs" / "s1.log", "booting\nstill booting\n");
    auto not_ready = wait_workspace_ready(*host, *slow);
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error(), "Workspace is not ready. Check the startup log.\nbooting\nstill booting");
    // The id must be a string. A number is refused straight away, without waiting for any service.
    EXPECT_EQ(wait_workspace_ready(*host, nlohmann::json{{"id", 5}}).error(), "Service id unavailable");

    // The port answers: the service is marked running everywhere.
    open_port(42000);
    // Compared as a difference, so syncs made by the launch above do not matter.
    int syncs = rec.syncs;
    ASSERT_TRUE(wait_service_ready(*host, "s1", launch_ready_limit));
    EXPECT_EQ(live_status("s1"), "running");
    EXPECT_EQ(stored("s1")->last_status, "running");
    EXPECT_EQ(stored("s1")->last_url, "http://127.0.0.1:42000");
    EXPECT_TRUE(rec.logged("[service] s1 running http://127.0.0.1:42000"));
    EXPECT_EQ(rec.syncs, syncs + 1);
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.back().first, "service.ready");
    EXPECT_EQ(rec.events.back().second, (nlohmann::json{{"id", "s1"}, {"url", "http://127.0.0.1:42000"}}));
    // The JSON still says "starting", as it was taken before the port opened. The wait succeeds
    // all the same, so it goes by the id and the current state.
    EXPECT_TRUE(wait_workspace_ready(*host, *slow));

    // Marking again, or marking a service in "restarting", changes nothing.
    auto events = rec.events.size();
    mark_service_running(*host, "s1", 42000);
    // The handle returned by lock() is a temporary that ends with this statement, so the table is
    // free again when the next call needs it.
    table.lock()->at("s1").status = "restarting";
    mark_service_running(*host, "s1", 42000);
    EXPECT_EQ(rec.events.size(), events);
    EXPECT_EQ(live_status("s1"), "restarting");
}

// Walks through what the wait makes of the runtime table: no entry means the process exited, a
// "stopped" entry means it failed to start, and the quitting flag overrides both.
TEST_F(LifecycleTest, WaitFailsWhenTheProcessIsGoneUnlessQuitting) {
    write_file(dir.path() / "logs" / "s1.log", "Error: boom\n");
    auto gone = wait_service_ready(*host, "s1", launch_ready_limit);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "service process exited\nError: boom");

    // An entry made by hand, without a child process; the status alone decides the outcome here.
    ServiceRuntime stopped;
    stopped.status = "stopped";
    table.lock()->emplace("s1", std::move(stopped));
    auto failed = wait_service_ready(*host, "s1", launch_ready_limit);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "service failed to start\nError: boom");

    // s1 still has its stopped entry and s2 has none, yet both waits now succeed. Services that
    // end because the application exits are not reported as failures.
    quitting = true;
    EXPECT_TRUE(wait_service_ready(*host, "s1", launch_ready_limit));
    EXPECT_TRUE(wait_service_ready(*host, "s2", launch_ready_limit));
}

TEST_F(LifecycleTest, StopEndsTheGroupAndDisablesTheService) {
    add_workspace();
    EXPECT_EQ(stop_service(*host, "s1").error(), "service not found");

    ASSERT_TRUE(launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false));
    // Read before the stop, which removes the entry together with its pid.
    pid_t pid = static_cast<pid_t>(table.snapshot("s1")->pid);
    auto stopped = stop_service(*host, "s1");
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["status"], "stopped");
    EXPECT_EQ((*stopped)["enabled"], false);
    EXPECT_NE(kill(-pid, 0), 0);
    EXPECT_FALSE(table.snapshot("s1"));
    EXPECT_TRUE(rec.logged("[service] s1 stopped"));

    // No entry: no signal, but the record still becomes stopped and the event and sync still happen.
    add_service("s7", root() + "/other", true);
    // Taken after s1 was stopped, so the difference below counts the sync for s7 alone.
    int syncs = rec.syncs;
    ASSERT_TRUE(stop_service(*host, "s7"));
    EXPECT_FALSE(stored("s7")->enabled);
    EXPECT_EQ(stored("s7")->last_status, "stopped");
    EXPECT_EQ(rec.syncs, syncs + 1);
    EXPECT_EQ(rec.events.back().first, "service.stopped");
    // The log line belongs to a process that was really ended, and s7 never had one.
    EXPECT_FALSE(rec.logged("[service] s7 stopped"));
}

// Holds the restart of s1 inside the starter and asks for a restart of s9 meanwhile. The second
// request must come back at once with the state of s9 and start nothing.
TEST_F(LifecycleTest, OneRestartAtATime) {
    add_workspace();
    ASSERT_TRUE(launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false));
    add_service("s9", root(), true);  // another service to restart meanwhile

    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    // Set only after the launch, so the restart is the first start to be held. While it waits, the
    // condition variable gives up the mutex, which lets the main thread take it.
    starter.before = [&] {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        // The predicate covers both a spurious wake-up and a release that was set before the wait
        // began.
        cv.wait(lock, [&] { return release; });
    };
    // With the port answering, the restart can finish its own wait and return "running" instead of
    // "starting".
    open_port(42000);
    // Written by the thread and read only after join, so it needs no lock of its own.
    support::Expected<nlohmann::json, Failure> first = nlohmann::json();
    std::thread t([&] { first = restart_service(*host, "s1"); });
    {
        std::unique_lock lock(m);
        // Without this wait the second request could run before the first had begun, and there
        // would be nothing in progress to meet.
        cv.wait(lock, [&] { return entered; });
    }
    // This call has to return while the first is still held: release is set further down, so a
    // request that queued behind it would hang the test.
    auto second = restart_service(*host, "s9");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["id"], "s9");
    EXPECT_TRUE(rec.logged("[service] restart already in progress for s9"));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    t.join();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["status"], "running");
    // One start from the launch and one from the restart of s1; s9 added none.
    EXPECT_EQ(starter.calls.size(), 2u);
    EXPECT_EQ(restart_service(*host, "nope").error(), "service not found");
}

TEST_F(LifecycleTest, ExitStopsEverythingSilently) {
    add_workspace();
    ASSERT_TRUE(launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false));
    pid_t pid = static_cast<pid_t>(table.snapshot("s1")->pid);
    // Counted after the launch, so that anything the exit publishes or syncs would show as a
    // difference.
    auto events = rec.events.size();
    int syncs = rec.syncs;
    stop_all_services(*host);
    EXPECT_TRUE(quitting.load());
    EXPECT_TRUE(table.lock()->empty());
    EXPECT_NE(kill(-pid, 0), 0);
    EXPECT_EQ(rec.events.size(), events);
    EXPECT_EQ(rec.syncs, syncs);
    // Unlike stop_service, the exit leaves the record enabled, so that restore_enabled_services
    // can bring the service back at the next start.
    EXPECT_TRUE(stored("s1")->enabled);
    stop_all_services(*host);  // the second call (tray quit, then exit handling) finds nothing
    EXPECT_TRUE(quitting.load());
}

// Of the three services only s2 qualifies: the folder of s1 is missing and s3 is disabled. The
// restore also asks for names of remote history records that still carry the default label.
TEST_F(LifecycleTest, RestoreLaunchesEnabledServicesWhoseFoldersExist) {
    add_workspace();
    fs::create_directories(root() + "/b");
    add_service("s1", root() + "/gone", true);
    add_service("s2", root() + "/b", true);
    add_service("s3", root(), false);
    db::HistoryRecord named{"remote:e1:h1", "Named", "", "", "", "e1", "h1", 5};
    // The title equals what default_remote_label below builds for e2 and h2, so this record has no
    // name of its own and gets a lookup. "Named" differs from "e1/h1 (remote)", so e1 is left
    // alone.
    db::HistoryRecord plain{"remote:e2:h2", "e2/h2 (remote)", "", "", "", "e2", "h2", 6};
    database->with([&](db::Database& d) {
        for (auto* h : {&named, &plain}) {
            auto bytes = h->serialize();
            // A failing ASSERT does a plain return, so this lambda has to keep returning void.
            ASSERT_TRUE(bytes);
            auto tx = d.begin_write();
            ASSERT_TRUE(tx);
            auto t = tx->open_table(db::table::history);
            ASSERT_TRUE(t);
            ASSERT_TRUE(t->put(h->key, *bytes));
            ASSERT_TRUE(tx->commit());
        }
    });
    std::vector<std::string> lookups;
    host->default_remote_label = [](std::string_view e, std::string_view h) {
        return std::string(e) + "/" + std::string(h) + " (remote)";
    };
    host->spawn_name_lookup = [&](std::string_view e, std::string_view h) {
        lookups.push_back(std::string(e) + ":" + std::string(h));
    };
    restore_enabled_services(*host);
    ASSERT_EQ(starter.calls.size(), 1u);
    EXPECT_EQ(starter.calls[0].id, "s2");
    EXPECT_EQ(starter.calls[0].port, 42010);
    EXPECT_TRUE(rec.logged("[service] skipping enabled service " + root() + "/gone: directory does not exist"));
    EXPECT_GE(rec.refreshes, 1);
    EXPECT_EQ(lookups, std::vector<std::string>{"e2:h2"});
}

// The start-up restore meets a service that a start request brought up first, or is bringing up:
// it leaves that service as it is, and the request's wait sees its own process through.
TEST_F(LifecycleTest, RestoreLeavesAServiceThatARequestStarted) {
    add_workspace();
    {
        SCOPED_TRACE("started before the restore");
        ASSERT_TRUE(launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, false));
        // Comparing pids shows that the process itself was kept, not merely that some entry for s1
        // is still there.
        const auto pid = table.snapshot("s1")->pid;
        const auto events = rec.event_types();
        restore_enabled_services(*host);
        EXPECT_EQ(starter.calls.size(), 1u);
        EXPECT_EQ(table.snapshot("s1")->pid, pid);
        EXPECT_EQ(rec.event_types(), events);
        // Both this stop and the clearing of the calls are needed, since the next block uses the
        // same fixture and counts starts from zero.
        stop_service_process(*host, "s1", true);
        starter.calls.clear();
    }
    {
        SCOPED_TRACE("still starting when the restore runs");
        // The request's start is held until the restore had the time to start the service a second time.
        std::mutex m;
        std::condition_variable changed;
        int entered = 0;
        bool released = false;
        starter.before = [&] {
            std::unique_lock lock(m);
            // Only the first start is held. A second one passes straight through, so a wrong extra
            // start shows up in the counts instead of blocking both threads.
            if (++entered > 1) return;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        // Begins as a failure, so a request that never assigned its result cannot pass the ASSERT
        // below.
        support::Expected<nlohmann::json, Failure> requested = support::unexpected(Failure("not run"));
        std::thread request([&] { requested = launch_service(*host, "w1", std::nullopt, std::nullopt, std::nullopt, true); });
        {
            std::unique_lock lock(m);
            changed.wait(lock, [&] { return entered == 1; });
        }
        // Runs in its own thread because it may have to wait for the held start, and this thread
        // must stay free to release that start.
        std::thread restore([&] { restore_enabled_services(*host); });
        {
            std::unique_lock lock(m);
            // A passing run uses up the full 500 ms, since entered then stays at 1.
            changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return entered > 1; });
            released = true;
        }
        changed.notify_all();
        request.join();
        restore.join();
        ASSERT_TRUE(requested) << requested.error();
        EXPECT_EQ(starter.calls.size(), 1u);
        // Nothing listens on the port, so the request's wait gives up quietly and leaves the
        // status as it was.
        EXPECT_EQ(live_status("s1"), "starting");
    }
}

TEST_F(LifecycleTest, TrayWorkersReportFailures) {
    add_workspace();
    // Makes the starts below fail, while the stop and the restart fail because s404 has no record.
    starter.failure = "failed to start service: no shell";
    tray_start_service(*host, "w1", root());
    tray_autostart_service(*host, "w1", root());
    tray_stop_service(*host, "s404");
    tray_restart_service(*host, "s404");
    // Each entry reads title, message and service id, with "-" where no id is known. The first two
    // calls together leave a single entry, so there are three failures after four calls, against
    // four refreshes.
    EXPECT_EQ(rec.tray_failures,
              (std::vector<std::string>{"failed to start service|failed to start service: no shell|-",
                                        "failed to stop service|service not found|s404",
                                        "failed to restart service|service not found|s404"}));
    EXPECT_TRUE(rec.logged("[tray] failed to start service: failed to start service: no shell"));
    EXPECT_EQ(rec.refreshes, 4);
}

}  // namespace
}  // namespace tolvane::services::testing

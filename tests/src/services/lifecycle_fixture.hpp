// A service host for the lifecycle and supervisor tests: a database in a temporary folder, a clock whose
// sleeps pass at once, recorders for the log, events, route syncs and tray refreshes, and a service start
// that spawns a sleeping process group in place of the npm service.
#pragma once

#include "fixture.hpp"
#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/services/lifecycle.hpp"

#include <sys/types.h>

#include <mutex>
#include <set>
#include <tuple>

namespace tolvane::services::testing {

// Virtual time: sleeps only move the clock, so that waits of minutes pass at once.
class VirtualClock final : public service_port::BlockingClock {
public:
    service_port::Instant now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // Returns at once without giving other threads or processes real time. The lock lets several
    // threads use one clock; each sleep moves the time forward for all of them.
    void sleep_for(service_port::Duration d) override {
        std::lock_guard lock(mutex_);
        now_ += d;
    }

private:
    mutable std::mutex mutex_;
    service_port::Instant now_{};
};

// Collects what the host reports through its callbacks. Those may run on other threads, so every
// access takes the mutex; the fixture also guards its set of open ports with it.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> logs;  // "[category] message"
    std::vector<std::pair<std::string, nlohmann::json>> events;
    int syncs = 0;
    int refreshes = 0;
    std::vector<std::string> tray_failures;

    std::vector<std::string> event_types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e.first);
        return out;
    }
    // Matches the whole line, category included, and not a part of it.
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex);
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }
};

// Spawns `sleep` as the leader of its own group and enters it as "starting", as the service start does.
struct FakeStart {
    struct Call {
        std::string id;
        std::uint16_t port;
        std::uint32_t attempt;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    // When set, a start is still counted in calls but returns this text, spawns nothing and leaves
    // the table as it was.
    std::optional<std::string> failure;
    std::function<void()> before;  // runs first (a test can block a start here)
    std::vector<pid_t> pids;

    // Ends every sleeper started here, also those a test left running. WNOHANG keeps the teardown
    // from blocking, and for a child that was already collected waitpid merely fails.
    ~FakeStart() {
        for (pid_t pid : pids) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
    }

    support::Expected<void, Failure> start(ServiceRuntimeTable& table, const db::ServiceRecord& record,
                                           std::uint16_t port, std::uint32_t attempt) {
        // Runs before the mutex is taken, so a start held up here does not block a test that locks
        // the mutex to look at the calls.
        if (before) before();
        std::lock_guard lock(mutex);
        calls.push_back({record.id, port, attempt});
        if (failure) return support::unexpected(*failure);
        pid_t pid = spawn_sleeper();
        pids.push_back(pid);
        // The entry replaces an older one with the same id, as happens on a restart. The table
        // stays locked until the return, and it is locked after the starter's own mutex; code that
        // takes both must keep that order.
        auto t = table.lock();
        (*t).insert_or_assign(record.id, starting_entry(ChildProcess(static_cast<std::uint32_t>(pid)), port, attempt));
        return {};
    }

    // Returns the pid of a child that leads its own group, so that a signal to the negative pid
    // reaches it.
    static pid_t spawn_sleeper() {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
            // Reached only if sleep could not be executed. _exit ends the forked copy without
            // running the exit handlers and destructors of the test process.
            _exit(127);
        }
        // Parent and child both set the group, because either may run first after the fork.
        // Whoever comes second changes nothing, and the group exists by the time the pid is
        // returned.
        setpgid(pid, pid);
        return pid;
    }
};

// Builds a host whose callbacks all end in members of this fixture, so a test drives the lifecycle
// functions and then looks at the recorder, the table and the database. No service record or
// workspace exists until a test adds one.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_database(dir.path() / "data");
        ASSERT_TRUE(opened);
        database = std::make_unique<SharedDatabase>(std::move(*opened));
        // The host works on the fixture's own table and quitting flag, so tests see its changes
        // directly. SetUp runs after construction, so host_clock already reaches the override of a
        // derived fixture. The wall clock stands still at 1000, which makes stored times
        // predictable.
        host = std::make_unique<ServiceHost>(ServiceHost{
            .processes = table,
            .database = *database,
            .shutting_down = quitting,
            .logs_dir = dir.path() / "logs",
            .clock = host_clock(),
            .wall_clock = [] { return db::Millis{1000}; },
        });
        host->log = [this](std::string_view c, std::string_view m) {
            std::lock_guard lock(rec.mutex);
            rec.logs.push_back("[" + std::string(c) + "] " + std::string(m));
        };
        host->publish = [this](std::string_view type, const nlohmann::json& data) {
            std::lock_guard lock(rec.mutex);
            rec.events.emplace_back(std::string(type), data);
        };
        host->request_tray_refresh = [this] {
            std::lock_guard lock(rec.mutex);
            ++rec.refreshes;
        };
        host->sync_routes = [this] {
            std::lock_guard lock(rec.mutex);
            ++rec.syncs;
        };
        host->start_service = [this](const db::ServiceRecord& r, std::uint16_t port, std::uint32_t attempt) {
            return starter.start(table, r, port, attempt);
        };
        // No socket is opened: a port accepts exactly when the test has named it with open_port,
        // so a service becomes reachable at a moment the test chooses.
        host->port_accepts = [this](std::uint16_t port) {
            std::lock_guard lock(rec.mutex);
            return open_ports.count(port) > 0;
        };
        // Counts up from s1. A test that also adds a record named s1 by hand uses the same id as
        // the first one made here.
        host->new_service_id = [this] { return "s" + std::to_string(++next_id); };
        // Joined into one string for easy comparison, with a dash when there is no id: action
        // "stop", failure "busy" and no id give "stop|busy|-".
        host->tray_failure = [this](std::string_view action, std::string_view failure,
                                    std::optional<std::string_view> id) {
            std::lock_guard lock(rec.mutex);
            rec.tray_failures.push_back(std::string(action) + "|" + std::string(failure) + "|" +
                                        std::string(id.value_or("-")));
        };
        fs::create_directories(root());
    }

    // The host's clock; virtual unless a test's processes must have time to end.
    virtual service_port::BlockingClock& host_clock() { return clock; }

    std::string root() const { return (dir.path() / "app").string(); }

    void add_workspace(const std::string& id = "w1", std::uint16_t port = 42000) {
        db::Workspace w{id, "App", root(), port, 1};
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_workspace(d, w); }));
    }
    // The record belongs to w1, the default id of add_workspace, and has port 42010 whatever its
    // id, so two services added this way share a port. The returned copy does not follow later
    // changes in the database; stored reads the current record.
    db::ServiceRecord add_service(const std::string& id, const std::string& worktree, bool enabled = true,
                                  bool auto_restart = true) {
        db::ServiceRecord r;
        r.id = id;
        r.workspace_id = "w1";
        r.worktree = worktree;
        r.command = "npm run daemon";
        r.port = 42010;
        r.enabled = enabled;
        r.auto_restart = auto_restart;
        r.last_status = "stopped";
        EXPECT_TRUE(database->with([&](db::Database& d) { return db::write_service(d, r); }));
        return r;
    }
    std::optional<db::ServiceRecord> stored(const std::string& id) { return load_service_record(*database, id); }
    void open_port(std::uint16_t port) {
        std::lock_guard lock(rec.mutex);
        open_ports.insert(port);
    }
    // The status in the runtime table, empty when the service has no entry there. It is separate
    // from last_status in the database, which stored gives.
    std::optional<std::string> live_status(const std::string& id) {
        auto s = table.snapshot(id);
        return s ? std::optional<std::string>(s->status) : std::nullopt;
    }

    TempDir dir;
    std::unique_ptr<SharedDatabase> database;
    ServiceRuntimeTable table;
    std::atomic<bool> quitting{false};
    VirtualClock clock;
    Recorder rec;
    FakeStart starter;
    std::set<std::uint16_t> open_ports;
    int next_id = 0;
    // Declared last and so destroyed first, before the members that the host and its callbacks
    // refer to.
    std::unique_ptr<ServiceHost> host;
};

}  // namespace tolvane::services::testing

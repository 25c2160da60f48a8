// The service routes over the real server, with the lifecycle on a service host whose process start is
// a recorder: a "started" service is a table entry without a process.
#include "api_fixture.hpp"

#include "src/api/service_routes.hpp"
#include "src/services/lifecycle.hpp"

namespace tolvane::api::testing {
namespace {

// Builds a service host on the same process table, database and quitting flag as the server's
// state, so the tests can read there what a route did through the host. The callbacks may run on
// another thread than the test, which is why their shared fields are atomic or locked.
class ServiceRoutesTest : public ApiTest {
protected:
    ServiceRoutesTest() {
        root = home.dir.path() / "project";
        // The folder names sort in the opposite order to the one in which the stop test starts
        // them, so the first by name cannot be confused with the first started.
        std::filesystem::create_directories(root / "b-tree");
        std::filesystem::create_directories(root / "a-tree");
        // The ASSERT macros return from the function around them, which a constructor does not
        // allow. The lambda gives them one to leave; a failure ends the lambda, not the
        // constructor.
        with_db([&](db::Database& database) {
            // 43000 is the workspace's own port, used when a start request brings no usable one.
            ASSERT_TRUE(db::write_workspace(database, db::Workspace{"w1", "Project", root.string(), 43000, 10}));
        });
        host = std::make_shared<services::ServiceHost>(services::ServiceHost{
            .processes = state->processes,
            .database = state->db,
            .shutting_down = state->quitting,
            .logs_dir = util::logs_dir(),
        });
        // Stands in for the process launch: it notes the id and port, then writes the table entry
        // a real launch would leave. It captures the fixture by pointer, so the fixture has to
        // outlive its use.
        host->start_service = [this](const db::ServiceRecord& record, std::uint16_t wanted, std::uint32_t attempt) {
            {
                // The inner scope releases this lock before the process table is locked below, so
                // the two are never held together.
                std::lock_guard lock(mutex);
                starts.emplace_back(record.id, wanted);
            }
            services::ServiceRuntime entry;
            entry.url = services::loopback_url(wanted);
            // The entry begins as starting; the lifecycle turns it into running once the port
            // check succeeds.
            entry.status = std::string(services::status::starting);
            entry.port = wanted;
            entry.attempt = attempt;
            // Overwrites an entry with the same id, so a restart still leaves one entry for the
            // service.
            state->processes.lock()->insert_or_assign(record.id, std::move(entry));
            return support::Expected<void, services::Failure>();
        };
        // Ignores which port is asked about; one flag decides for all of them, and while it is
        // true a waiting start can finish.
        host->port_accepts = [this](std::uint16_t) { return ports_answer.load(); };
        // Counts up from s1, so tests can name a service before they have read its id. Deleting a
        // service does not give its number back.
        host->new_service_id = [this] { return "s" + std::to_string(++next_id); };
        host->sync_routes = [this] { ++syncs; };
        // The host is handed over with its callbacks already set, so no request can meet it half
        // configured.
        kit.manage(host);
    }

    // Returns a copy made under the lock, so the caller can inspect it while another launch is
    // being recorded.
    std::vector<std::pair<std::string, std::uint16_t>> started() {
        std::lock_guard lock(mutex);
        return starts;
    }
    // A wrong status is recorded with the body as explanation but does not stop the test; the
    // caller then compares whatever the answer held.
    Json service_of(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["service"];
    }
    Json start(const std::string& body) { return service_of(post("/built-in/v1/services/start", body)); }
    // Unwraps the result of the read itself, which leaves an empty optional to mean that there is
    // no such record.
    std::optional<db::ServiceRecord> stored(const std::string& id) {
        return with_db([&](db::Database& database) { return db::read_service(database, id).value(); });
    }

    std::filesystem::path root;
    std::shared_ptr<services::ServiceHost> host;
    // Guarded by the mutex; tests read it through started().
    std::vector<std::pair<std::string, std::uint16_t>> starts;
    // Set to false to keep a new service in the starting state.
    std::atomic<bool> ports_answer{true};
    std::atomic<int> next_id{0};
    std::atomic<int> syncs{0};
};

TEST(ServicePortValue, TakesNonNegativeIntegersCappedAt65535) {
    struct Case {
        std::string json;
        std::optional<std::uint16_t> port;
    };
    // The cap must come before the value is narrowed: 70000 cut to 16 bits would be 4464, not
    // 65535. The largest unsigned 64-bit number is capped as well. 4e4 is a whole number in value,
    // but it is written as a floating-point literal and gives no port.
    for (const Case& c : {Case{"0", 0}, Case{"43000", 43000}, Case{"65535", 65535}, Case{"70000", 65535},
                          Case{"18446744073709551615", 65535}, Case{"-1", {}}, Case{"42000.5", {}},
                          Case{"4e4", {}}, Case{"\"43000\"", {}}, Case{"true", {}}, Case{"null", {}}}) {
        SCOPED_TRACE(c.json);
        Json value = Json::parse(c.json);
        EXPECT_EQ(port_value(&value), c.port);
    }
    // A null pointer stands for a key that is absent, as opposed to the JSON null in the table;
    // both give no port.
    EXPECT_EQ(port_value(nullptr), std::nullopt);
}

TEST_F(ServiceRoutesTest, StartChecksLaunchesWaitsAndLeavesARunningServiceAlone) {
    // A value of the wrong type, and a body that is not an object, are treated like a missing key.
    expect_error(post("/built-in/v1/services/start", R"({"workspaceId":5})"), 400, "missing workspaceId");
    expect_error(post("/built-in/v1/services/start", R"([1])"), 400, "missing workspaceId");
    expect_error(post("/built-in/v1/services/start", R"({"workspaceId":"nope"})"), 400, "workspace not found");
    expect_error(post("/built-in/v1/services/start", R"({"workspaceId":"w1","command":"npm start"})"), 400,
                 "Workspace command is fixed to npm run daemon");
    // None of the four refusals got as far as the launch.
    EXPECT_TRUE(started().empty());

    // Waits by default: the port answers, so the service comes back running.
    Json s = start(R"({"workspaceId":"w1","command":"npm run daemon","port":-1})");
    EXPECT_EQ(s["id"], "s1");
    EXPECT_EQ(s["status"], "running");
    // The port -1 counts as not given, so the workspace's 43000 is used.
    EXPECT_EQ(s["port"], 43000);
    ASSERT_EQ(started().size(), 1u);
    // Running, and neither command nor port: the process is left alone.
    EXPECT_EQ(start(R"({"workspaceId":"w1","port":42000.5})")["status"], "running");
    // 42000.5 is no port either, so this request asks for nothing new and the number of launches
    // stays at one.
    EXPECT_EQ(started().size(), 1u);
    // A port restarts it there, capped to 16 bits; without waiting the answer shows it starting.
    ports_answer = false;
    // Must not wait, because the port check now fails and the service could not become running.
    s = start(R"({"workspaceId":"w1","port":70000,"wait":false})");
    EXPECT_EQ(s["status"], "starting");
    // The id is still s1: starting the same workspace and worktree again reuses the record instead
    // of adding one.
    EXPECT_EQ(started().back(), (std::pair<std::string, std::uint16_t>{"s1", 65535}));
    EXPECT_EQ(stored("s1")->port, 65535);
}

TEST_F(ServiceRoutesTest, StopAndRestartFindTheServiceByIdOrWorkspace) {
    // The service in b-tree comes first and becomes s1, the one in a-tree s2; the lookup without a
    // worktree below depends on this order.
    start(R"({"workspaceId":"w1","worktree":")" + (root / "b-tree").string() + R"("})");  // s1
    start(R"({"workspaceId":"w1","worktree":")" + (root / "a-tree").string() + R"("})");  // s2
    for (const char* path : {"/built-in/v1/services/stop", "/built-in/v1/services/restart"}) {
        SCOPED_TRACE(path);
        expect_error(post(path, "{}"), 400, "missing id or workspaceId");
        expect_error(post(path, "[]"), 400, "missing id or workspaceId");
        expect_error(post(path, R"({"id":5})"), 400, "missing id or workspaceId");
        expect_error(post(path, R"({"id":"nope"})"), 400, "service not found");
        // The two lookups differ in status but not in text: an unknown id is a 400, a workspace or
        // worktree without a service a 404.
        expect_error(post(path, R"({"workspaceId":"nope"})"), 404, "service not found");
        expect_error(post(path, R"({"workspaceId":"w1","worktree":"/nowhere"})"), 404, "service not found");
    }
    // Without a worktree: the workspace's service whose worktree comes first in byte order.
    Json s = service_of(post("/built-in/v1/services/stop", R"({"workspaceId":"w1"})"));
    // s2 was started second, but its folder a-tree sorts before b-tree.
    EXPECT_EQ(s["id"], "s2");
    EXPECT_EQ(s["status"], "stopped");
    // Stopping also stores the service as disabled, so it is more than the end of a process. The
    // sibling s1 keeps running.
    EXPECT_FALSE(stored("s2")->enabled);
    EXPECT_EQ(service_of(get("/built-in/v1/services/s1"))["status"], "running");

    const auto before = started().size();
    // The worktree is padded with two spaces on each side and still finds s1, so it is trimmed
    // before it is compared.
    s = service_of(post("/built-in/v1/services/restart",
                         R"({"workspaceId":"w1","worktree":"  )" + (root / "b-tree").string() + R"(  "})"));
    EXPECT_EQ(s["id"], "s1");
    EXPECT_EQ(s["status"], "running");
    // Exactly one launch is added, whatever happened before.
    EXPECT_EQ(started().size(), before + 1);
    s = service_of(post("/built-in/v1/services/stop", R"({"id":"s1"})"));
    EXPECT_EQ(s["status"], "stopped");

    Reply list = get("/built-in/v1/services");
    ASSERT_EQ(list.status, 200);
    // Both services are stopped by now and still listed: the list follows the stored records, not
    // the running processes.
    ASSERT_EQ(list.json()["services"].size(), 2u);
}

TEST_F(ServiceRoutesTest, ReadOneAnswersNotFoundAndDatabaseFailures) {
    expect_error(get("/built-in/v1/services/s1"), 404, "service not found");
    start(R"({"workspaceId":"w1"})");
    // The name comes from the workspace; the request that started the service carried just the id.
    EXPECT_EQ(service_of(get("/built-in/v1/services/s1"))["workspaceName"], "Project");
    // Makes every read transaction fail to open. The error text names that step, which tells it
    // apart from a service that does not exist.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginRead; });
    expect_error(get("/built-in/v1/services/s1"), 500, "begin service read");
    // The list never fails: it is empty instead.
    EXPECT_EQ(get("/built-in/v1/services").body, R"({"ok":true,"services":[]})");
}

TEST_F(ServiceRoutesTest, PatchStoresThenRunsTheMatchingProcessStep) {
    // Nothing has been started yet, so even an empty change is a 404.
    expect_error(patch("/built-in/v1/services/s1", "{}"), 404, "service not found");
    start(R"({"workspaceId":"w1"})");
    const auto record = *stored("s1");
    // The mere presence of the command key is refused, with the permitted command and with null
    // alike. The second body also carries a port, which must not be stored.
    for (const char* body : {R"({"command":"npm run daemon"})", R"({"command":null,"port":1})"}) {
        expect_error(patch("/built-in/v1/services/s1", body), 400, "Workspace command is fixed to npm run daemon");
    }
    EXPECT_EQ(*stored("s1"), record);

    // Exposure alone: stored, no process step, routes resent.
    int sync_before = syncs.load();
    int refresh_before = tray_refreshes.load();
    // The string is not a boolean, so autoRestart is ignored and stays true, while the valid field
    // beside it is applied in the same request.
    Json s = service_of(patch("/built-in/v1/services/s1", R"({"exposed":false,"autoRestart":"no"})"));
    EXPECT_EQ(s["status"], "running");
    EXPECT_EQ(s["autoRestart"], true);
    EXPECT_FALSE(stored("s1")->exposed);
    EXPECT_EQ(started().size(), 1u);
    // Compared with greater-than because the number of syncs for one change is not fixed here;
    // what matters is that at least one follows it.
    EXPECT_GT(syncs.load(), sync_before);
    EXPECT_GT(tray_refreshes.load(), refresh_before);

    // A new port on a running service restarts it there.
    s = service_of(patch("/built-in/v1/services/s1", R"({"port":43100})"));
    EXPECT_EQ(started().back(), (std::pair<std::string, std::uint16_t>{"s1", 43100}));
    EXPECT_EQ(s["port"], 43100);
    // Disabling stops it; a new port on a stopped service is only stored.
    EXPECT_EQ(service_of(patch("/built-in/v1/services/s1", R"({"enabled":false})"))["status"], "stopped");
    // Counted after the stop, so the next check shows that changing the port of a stopped service
    // launches nothing.
    const auto count = started().size();
    s = service_of(patch("/built-in/v1/services/s1", R"({"port":43200})"));
    EXPECT_EQ(s["status"], "stopped");
    EXPECT_EQ(started().size(), count);
    EXPECT_EQ(stored("s1")->port, 43200);
    // Enabling launches it on the stored port and waits for it.
    s = service_of(patch("/built-in/v1/services/s1", R"({"enabled":true})"));
    EXPECT_EQ(s["status"], "running");
    // The launch takes 43200, stored while the service was stopped, not the 43100 it last ran on.
    EXPECT_EQ(started().back(), (std::pair<std::string, std::uint16_t>{"s1", 43200}));
    // An empty body still stores a new time.
    const auto updated = stored("s1")->updated_at;
    // Two writes within the same clock step would get equal times, and the strict comparison below
    // would fail.
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(patch("/built-in/v1/services/s1", "{}").status, 200);
    EXPECT_GT(stored("s1")->updated_at, updated);
}

TEST_F(ServiceRoutesTest, DeleteStopsAndRemovesEvenWithoutRecord) {
    // Deleting an unknown id succeeds and echoes the id, so a repeated delete does no harm.
    EXPECT_EQ(del("/built-in/v1/services/nope").body, R"({"id":"nope","ok":true})");
    start(R"({"workspaceId":"w1"})");
    EXPECT_TRUE(state->processes.snapshot("s1"));
    EXPECT_EQ(del("/built-in/v1/services/s1").body, R"({"id":"s1","ok":true})");
    // Both traces have to go, the entry in the process table and the stored record.
    EXPECT_FALSE(state->processes.snapshot("s1"));
    EXPECT_FALSE(stored("s1"));
    expect_error(get("/built-in/v1/services/s1"), 404, "service not found");

    // The same workspace gets the new id s2, because the counter has moved on since s1 was
    // removed.
    start(R"({"workspaceId":"w1"})");
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginWrite; });
    const int refreshes = tray_refreshes.load();
    expect_error(del("/built-in/v1/services/s2"), 500, "begin service removal");
    // A failed removal leaves the tray alone; taking the count just before the request keeps the
    // earlier refreshes out of it.
    EXPECT_EQ(tray_refreshes.load(), refreshes);
}

TEST_F(ServiceRoutesTest, LogsAnswerTheTailWithTheLineCountUsed) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "\n";
    // The file is named after the id. No service s1 is stored, so the route needs the file but not
    // a record.
    shell_testing::write_file(util::logs_dir() / "s1.log", text);
    struct Case {
        std::string query;
        std::uint64_t lines;
    };
    // Without a number, or with abc or -5, the count is 200, and 10000 is cut to 5000. The escaped
    // plus decodes to +3, which is read as 3.
    for (const Case& c : {Case{"", 200}, Case{"?lines=10000", 5000}, Case{"?lines=abc", 200},
                          Case{"?lines=-5", 200}, Case{"?lines=%2B3", 3}, Case{"?lines=2", 2},
                          Case{"?lines=0", 0}}) {
        SCOPED_TRACE(c.query);
        Reply r = get("/built-in/v1/services/s1/logs" + c.query);
        ASSERT_EQ(r.status, 200);
        Json answer = r.json();
        EXPECT_EQ(answer["id"], "s1");
        // The answer gives the count that was applied, not the number of lines found: it says 5000
        // although the file has 300.
        EXPECT_EQ(answer["lines"], c.lines);
        const std::string log = answer["log"];
        // The tail has no final newline, so a text that is not empty has one line more than it has
        // newlines: two lines contain one.
        const auto shown = std::count(log.begin(), log.end(), '\n') + (log.empty() ? 0 : 1);
        // A count of 0 is reported as 0 and still shows the last line, and no count can show more
        // than the 300 lines in the file.
        EXPECT_EQ(static_cast<std::uint64_t>(shown), std::clamp<std::uint64_t>(c.lines, 1, 300));
        // With a single line there is no newline to find; adding one to the not-found value wraps
        // to 0, and the whole text is compared.
        EXPECT_EQ(log.substr(log.rfind('\n') + 1), "line 299");
    }
    // A missing log file gives an empty log and a 200, not an error.
    EXPECT_EQ(get("/built-in/v1/services/s9/logs").body, R"({"id":"s9","lines":200,"log":"","ok":true})");
}

}  // namespace
}  // namespace tolvane::api::testing

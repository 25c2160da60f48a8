// Starting a stored service: the offline npm fixture project run through the start (environment, stored
// record, runtime entry, log file, a second start replacing the first), and the failures that must leave
// no process and no entry behind.
#include "lifecycle_fixture.hpp"
#include "src/services/service_start.hpp"
#include "src/util/util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace tolvane::services::testing {
namespace {

// Runs start_service with real processes and compares the traces it leaves: the runtime entry, the
// stored record, the log file and the environment the child received. The environment is read in
// two ways: get_json asks the fixture service once it answers, and process_environment reads it
// from /proc without waiting for the service to be ready. The failure cases instead check the
// returned error and what remains in the table and the database. get_json gives nullopt when there
// is no complete HTTP answer, but a body that is not JSON gives a discarded value, so callers must
// still check its type.
std::optional<nlohmann::json> get_json(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string response;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char request[] = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1) {
            char buf[4096];
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) response.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    auto body = response.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return nlohmann::json::parse(response.substr(body + 4), nullptr, false);
}

// The environment a process was started with.
std::map<std::string, std::string> process_environment(std::uint32_t pid) {
    // Linux shows the environment as NAME=value entries separated by NUL bytes.
    std::string raw = read_file("/proc/" + std::to_string(pid) + "/environ");
    std::map<std::string, std::string> env;
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\0', start);
        // The last entry may lack its NUL. For "A=1", NUL, "B=2" the first end is 3 and the second
        // search finds nothing, so end becomes 7 and the next start, 8, stops the loop.
        if (end == std::string::npos) end = raw.size();
        std::string entry = raw.substr(start, end - start);
        auto eq = entry.find('=');
        // Only the first "=" separates name from value: "A=b=c" is stored as "A" with the value
        // "b=c".
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        start = end + 1;
    }
    return env;
}

class ServiceStartTest : public LifecycleTest {
protected:
    void SetUp() override {
        LifecycleTest::SetUp();
        fs::copy(TOLVANE_NPM_FIXTURE, tree(), fs::copy_options::recursive);
        fs::create_directories(home());
        env.process_env = HostEnvironment::current();
        // HOME is replaced, not added a second time, so npm and the shell work in the temporary
        // folder.
        std::erase_if(env.process_env.entries, [](const std::string& e) { return e.starts_with("HOME="); });
        env.process_env.entries.push_back("HOME=" + home().string());
    }
    void TearDown() override {
        // This also runs after a failed ASSERT, so a service started by an aborted test is still
        // ended. Entries without a child have nothing to stop.
        for (auto& [id, entry] : table.take_all()) {
            if (entry.child) end_process_group(entry.child->pid(), &*entry.child, fast_clock);
        }
    }
    // Stopping a start's processes waits in real time for them to end, as the desktop does: in virtual
    // time the next start would race the old service for its port.
    service_port::BlockingClock& host_clock() override { return fast_clock; }

    std::string tree() const { return (dir.path() / "project").string(); }
    fs::path home() const { return dir.path() / "home"; }
    std::string log_text(const std::string& id) { return read_file(dir.path() / "logs" / (id + ".log")); }

    StartEnvironment env;
    FastClock fast_clock;
};

TEST_F(ServiceStartTest, StartsTheFixtureProjectAndASecondStartReplacesTheFirst) {
    add_workspace();
    auto record = add_service("s1", tree(), false);
    record.command = "touch hacked";  // the stored command never runs
    // The stored copy gets the other command too, so neither the record passed in nor the one in
    // the database may supply what is run.
    ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_service(d, record); }));
    env.values = [] {
        // The three ports differ so that a mix-up shows: 41001 must appear in the daemon API URL
        // and 41002 in the external URL, while 41000 must appear in neither.
        return StartValues{"http://127.0.0.1:41000", StartDaemonDetails{"ABCdef01", 41001, 41002}};
    };
    const std::uint16_t free_port = port_below_ephemeral_range();
    ASSERT_NE(free_port, 0);

    auto started = start_service(*host, env, record, free_port, 3);
    ASSERT_TRUE(started) << started.error();
    auto entry = table.snapshot("s1");
    ASSERT_TRUE(entry);
    // The start returns once the process is spawned and does not wait for it to serve, so the
    // status is not yet "running".
    EXPECT_EQ(entry->status, "starting");
    EXPECT_EQ(entry->port, free_port);
    EXPECT_EQ(entry->url, loopback_url(free_port));
    {
        // The braces release the table before the later calls that use it, among them the second
        // start.
        auto t = table.lock();
        // The attempt number passed to the start, 3, is kept in the entry.
        EXPECT_EQ(t->at("s1").attempt, 3u);
        EXPECT_FALSE(t->at("s1").restart_at);
    }
    auto stored = load_service_record(*database, "s1");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->enabled);
    EXPECT_EQ(stored->port, free_port);
    EXPECT_EQ(stored->last_status, "starting");
    // The live entry already has its URL, but the stored one stays empty while the service is only
    // starting.
    EXPECT_EQ(stored->last_url, "");
    EXPECT_TRUE(rec.logged("[service] " + tree() + " starting pid=" + std::to_string(entry->pid) +
                           " port=" + std::to_string(free_port) + ": npm i && npm run daemon"));

    // npm i runs before the service, hence the long limit; on a timeout the service's own log is
    // printed.
    ASSERT_TRUE(wait_for([&] { return get_json(free_port).has_value(); }, std::chrono::seconds(60)))
        << log_text("s1");
    auto answer = get_json(free_port);
    // The wait above is also satisfied by a body that is not JSON, so the type is checked before
    // the fields are read.
    ASSERT_TRUE(answer && answer->is_object());
    const auto& vars = (*answer)["env"];
    const std::string hash = util::workdir_hash(tree());
    EXPECT_EQ(vars["PORT"], std::to_string(free_port));
    EXPECT_EQ(vars["TOLVANE_ENDPOINT_ID"], "ABCdef01");
    // The endpoint id keeps its capitals in its own variable but is in lower case in the URL path.
    EXPECT_EQ(vars["TOLVANE_EXTERNAL_URL"], "http://127.0.0.1:41002/abcdef01/" + hash);
    EXPECT_EQ(vars["TOLVANE_DAEMON_API_URL"], "http://127.0.0.1:41001");
    EXPECT_EQ(vars["TOLVANE_SERVICE_COMMAND"], "npm run daemon");
    // The stored command would have created this file in the project folder.
    EXPECT_FALSE(fs::exists(fs::path(tree()) / "hacked"));
    std::string log = log_text("s1");
    EXPECT_NE(log.find("Preparing workspace =====\nUsing existing package.json.\n"
                       "Installing dependencies: npm i (every start); then npm run daemon\n"),
              std::string::npos)
        << log;

    // Started again: the first process group is ended before the new one is spawned on the same port.
    const std::uint32_t first_pid = entry->pid;
    auto again = start_service(*host, env, record, free_port, 0);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(rec.logged("[service] s1 dropped a superseded process"));
    // The pid is unsigned, so it is cast before the minus sign turns it into a group id; negating
    // it first would wrap around.
    EXPECT_TRUE(wait_for([&] { return kill(-static_cast<pid_t>(first_pid), 0) != 0; }));
    auto second = table.snapshot("s1");
    ASSERT_TRUE(second);
    // A new pid shows that the entry belongs to a new process and was not just kept from the first
    // start.
    EXPECT_NE(second->pid, first_pid);
    EXPECT_EQ(second->port, free_port) << ::testing::PrintToString(rec.logs);
}

TEST_F(ServiceStartTest, WithoutDaemonTheDaemonVariablesAreEmpty) {
    auto record = add_service("s1", tree());
    // env.values is left unset, which stands for a desktop without a daemon, and port 0 asks for
    // no particular port.
    auto started = start_service(*host, env, record, 0, 0);
    ASSERT_TRUE(started) << started.error();
    auto entry = table.snapshot("s1");
    ASSERT_TRUE(entry);
    // Until the shell is executed the child still shows the desktop's environment.
    std::map<std::string, std::string> vars;
    ASSERT_TRUE(wait_for([&] {
        vars = process_environment(entry->pid);
        return vars.count("TOLVANE_SERVICE_ID") > 0;
    }));
    for (const char* name : {"TOLVANE_ENDPOINT_ID", "TOLVANE_DAEMON_API_URL", "TOLVANE_GATEWAY_URL",
                             "TOLVANE_EXTERNAL_URL"}) {
        // Presence is checked first, because vars[name] would insert an empty string for a missing
        // variable and the next check would pass.
        ASSERT_TRUE(vars.count(name)) << name;
        EXPECT_EQ(vars[name], "") << name;
    }
    EXPECT_EQ(vars["PORT"], std::to_string(entry->port));
    // No wanted port: never "occupied", never reclaimed.
    std::lock_guard lock(rec.mutex);
    for (const auto& line : rec.logs) {
        EXPECT_EQ(line.find("is occupied"), std::string::npos) << line;
        EXPECT_EQ(line.find("reclaimed"), std::string::npos) << line;
    }
}

TEST_F(ServiceStartTest, FailuresLeaveNoProcessAndNoEntry) {
    struct Case {
        const char* name;
        // Runs after the project and the record have been set up afresh, just before the start.
        std::function<void(db::ServiceRecord&)> arrange;
        std::string failure;          // exact, or prefix when `prefix`
        bool prefix;
        std::optional<std::string> status;  // stored lastStatus afterwards
    };
    std::vector<Case> cases{
        {"record removed", [this](db::ServiceRecord& r) {
             // The start is still handed a complete record, so the failure must come from looking
             // it up in the database. This ASSERT leaves only the lambda, not the test.
             ASSERT_TRUE(database->with([&](db::Database& d) { return db::remove_service(d, r.id); }));
         }, "service not found", false, std::nullopt},
        {"package.json not JSON", [this](db::ServiceRecord&) {
             write_file(fs::path(tree()) / "package.json", "{ not json");
         }, "Invalid package.json: ", true, "error"},
        {"no free port", [this](db::ServiceRecord&) {
             // Both hooks have to refuse: one rejects every port asked about, the other takes away
             // the fallback of any free port.
             env.port_hooks.port_free = [](std::uint16_t) { return false; };
             env.port_hooks.any_port = [] {
                 return support::Expected<std::uint16_t, std::string>(support::unexpected(std::string("no port")));
             };
         }, "no port", false, "stopped"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from a fresh project and default hooks; otherwise the broken
        // package.json or the refusing hooks would carry over into the next case.
        fs::remove_all(tree());
        fs::copy(TOLVANE_NPM_FIXTURE, tree(), fs::copy_options::recursive);
        env.port_hooks = {};
        auto record = add_service("s1", tree());
        c.arrange(record);
        auto started = start_service(*host, env, record, 0, 0);
        ASSERT_FALSE(started);
        if (c.prefix) {
            // The text after the prefix is the detail of the failure, which the test leaves open.
            EXPECT_TRUE(started.error().starts_with(c.failure)) << started.error();
        } else {
            EXPECT_EQ(started.error(), c.failure);
        }
        EXPECT_FALSE(table.snapshot("s1"));
        auto stored = load_service_record(*database, "s1");
        if (c.status) {
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->last_status, *c.status);
        } else {
            // A case without a status is the one whose record was removed: the failed start must
            // not write it back.
            EXPECT_FALSE(stored);
        }
        if (c.status == std::optional<std::string>("error")) {
            std::string log = log_text("s1");
            // The returned error has to be the end of the log, so nothing may be logged after the
            // failed preparation.
            EXPECT_TRUE(log.ends_with("Workspace preparation failed: " + started.error() + "\n")) << log;
            EXPECT_EQ(stored->last_url, "");
        }
    }
}

}  // namespace
}  // namespace tolvane::services::testing

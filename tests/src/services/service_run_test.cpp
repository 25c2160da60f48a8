// A workspace service run the way a service start puts these parts together: the offline npm fixture
// project is prepared, its port chosen, its environment and log built, and it is spawned through the
// login shell; then it is stopped by its process group, or its port is taken back by a later start.
#include "fixture.hpp"
#include "src/service_port/port_selection.hpp"
#include "src/services/service_process.hpp"
#include "src/workspace_setup/prepare.hpp"
#include "src/util/util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

namespace tolvane::services::testing {
namespace {

// Drives a real npm project from preparation to a spawned process and judges it by what the
// running service reports about itself. ServiceRun::start does the steps up to the spawn, then
// wait_for_answer polls http_get until the service sends its working directory and environment as
// JSON. Both tests end by checking that the process group is gone. http_get asks in HTTP/1.0, so
// it can read until the server closes the connection; a failed connect or a response without the
// blank line after its headers gives nullopt.
std::optional<std::string> http_get(std::uint16_t port) {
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
    return response.substr(body + 4);
}

class ServiceRun : public ::testing::Test {
protected:
    void SetUp() override {
        fs::copy(TOLVANE_NPM_FIXTURE, tree(), fs::copy_options::recursive);
        fs::create_directories(home());
        port = port_below_ephemeral_range();
        ASSERT_NE(port, 0);
    }

    std::string tree() const { return (dir.path() / "project").string(); }
    fs::path home() const { return dir.path() / "home"; }
    fs::path logs() const { return dir.path() / "logs"; }

    // Everything before the spawn; gives the spawned child.
    ChildProcess start() {
        auto message = workspace_setup::prepare_workspace(tree());
        // EXPECT is used throughout this helper because ASSERT returns without a value, which a
        // function returning ChildProcess cannot do.
        EXPECT_TRUE(message);
        EXPECT_EQ(message.value_or(""), "Using existing package.json.");
        EXPECT_FALSE(workspace_setup::workspace_skills_missing(tree()));
        std::string command_line = workspace_setup::service_command_line(false);

        db::ServiceRecord record;
        record.id = "s1";
        record.workspace_id = "w1";
        // The trailing slash is deliberate: the service must see the worktree as stored, slash
        // included, while its working directory and hash come out as for the path without it.
        record.worktree = tree() + "/";
        ServiceVariableInputs in;
        in.port = port;
        in.service_id = record.id;
        in.workspace_id = record.workspace_id;
        in.worktree = record.worktree;
        in.workdir_hash = util::workdir_hash(record.worktree);
        in.endpoint_id = "ABC";
        in.gateway_url = "http://127.0.0.1:25000";
        in.service_command = expand_command_template(service_command_template, record, "", in.endpoint_id,
                                                     in.gateway_url, port);
        HostEnvironment host = HostEnvironment::current();
        // The inherited HOME is dropped before the new one is added, so the child gets a single
        // HOME, inside the temporary folder, and not the developer's own.
        std::erase_if(host.entries, [](const std::string& e) { return e.starts_with("HOME="); });
        host.entries.push_back("HOME=" + home().string());
        auto desc = service_environment(record.worktree, command_line, service_variables(in), record.id,
                                        logs(), host);
        EXPECT_TRUE(desc);
        auto child = spawn_service(std::move(desc).value());
        EXPECT_TRUE(child);
        return std::move(child).value();
    }

    // Tells only that the port cannot be taken, which is already so before the service can answer
    // a request.
    bool listening() const { return !service_port::port_is_free(port); }

    // The service's answer once it serves: its port is bound before the service is ready to answer.
    std::optional<nlohmann::json> wait_for_answer() const {
        std::optional<std::string> body;
        // The time limit is long because the command line runs npm i before the service itself.
        // The lambda keeps the last body, so the answer that ended the wait is the one parsed.
        if (!wait_for([&] { return (body = http_get(port)).has_value(); }, std::chrono::seconds(60))) {
            return std::nullopt;
        }
        // With exceptions turned off, a body that is not JSON comes back as a discarded value,
        // which becomes nullopt here.
        auto answer = nlohmann::json::parse(*body, nullptr, false);
        if (answer.is_discarded()) return std::nullopt;
        return answer;
    }

    TempDir dir;
    std::uint16_t port = 0;
};

TEST_F(ServiceRun, StartsAnswersAndStopsWithItsGroup) {
    ChildProcess child = start();
    // Set up before the first ASSERT, since a failed ASSERT leaves the test at once with the
    // service still running.
    GroupKiller guard(child.pid());
    auto served = wait_for_answer();
    ASSERT_TRUE(served) << read_file(logs() / "s1.log");
    const auto& answer = *served;
    // The working directory shows that the answer comes from this test's project and not from some
    // other listener on the port.
    ASSERT_EQ(answer["cwd"], tree());
    const auto& env = answer["env"];
    EXPECT_EQ(env["PORT"], std::to_string(port));
    EXPECT_EQ(env["TOLVANE_SERVICE_ID"], "s1");
    EXPECT_EQ(env["TOLVANE_WORKTREE"], tree() + "/");
    EXPECT_EQ(env["TOLVANE_WORKDIR_HASH"], util::workdir_hash(tree()));
    // The endpoint id was given as "ABC" and appears in the URL path as "abc".
    EXPECT_EQ(env["TOLVANE_EXTERNAL_URL"],
              "http://127.0.0.1:25000/abc/" + util::workdir_hash(tree()));
    EXPECT_EQ(env["TOLVANE_DAEMON_API_URL"], "");
    EXPECT_EQ(env["TOLVANE_SERVICE_COMMAND_TEMPLATE"], "npm run daemon");
    EXPECT_EQ(env["TERM"], "dumb");
    EXPECT_EQ(env["NO_COLOR"], "1");

    std::string log = read_file(logs() / "s1.log");
    EXPECT_NE(log.find("  npm i && npm run daemon =====\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fixture service listening on " + std::to_string(port)), std::string::npos) << log;

    auto stopped = end_process_group(child.pid(), &child, service_port::BlockingClock::system());
    EXPECT_FALSE(stopped.killed);
    ASSERT_TRUE(child.exit_status());
    // Signal 0 delivers nothing and only asks whether the group exists; a nonzero result means
    // that no member is left, npm and its children included.
    EXPECT_NE(kill(-static_cast<pid_t>(child.pid()), 0), 0);
    EXPECT_FALSE(listening());
}

TEST_F(ServiceRun, LaterStartTakesThePortBackFromTheOldProcessTree) {
    ChildProcess child = start();
    GroupKiller guard(child.pid());
    auto served = wait_for_answer();
    ASSERT_TRUE(served) << read_file(logs() / "s1.log");
    ASSERT_EQ((*served)["cwd"], tree());

    std::vector<std::string> log;
    service_port::PortRequest req;
    req.wanted = port;
    req.service_id = "s1";
    req.worktree = tree();
    req.command_template = std::string(service_command_template);
    req.expected_command = "npm run daemon";
    service_port::PortSelectionHooks hooks;
    hooks.log = [&](const std::string& line) { log.push_back(line); };
    // The request carries no process handle: the holder of the port has to be recognised from the
    // worktree and the expected command.
    auto chosen = service_port::select_service_port(req, hooks);
    ASSERT_TRUE(chosen) << chosen.error();
    ASSERT_EQ(*chosen, port);  // else the old tree was not stopped, and waiting for it would never end
    EXPECT_EQ(log, (std::vector<std::string>{"s1 reclaimed port " + std::to_string(port) +
                                             " from workspace command pid=" + std::to_string(child.pid())}));
    // The selection was not given the child, so the test has to collect it. Until then the ended
    // leader remains as a zombie and still counts as a member of its group.
    auto status = child.wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->reason(), "signal");
    // Polled, because other members of the group may end a little later than its leader.
    EXPECT_TRUE(wait_for([&] { return kill(-static_cast<pid_t>(child.pid()), 0) != 0; }));
}

}  // namespace
}  // namespace tolvane::services::testing

// The route sync over the registered desktop state: the list goes to the daemon slot's daemon as one PUT
// of its routes, nothing is sent without a daemon, and a refused list is written to the host log.
#include "src/app_state/shell_fixture.hpp"
#include "src/daemon_client/daemon_client.hpp"
#include "src/services/app_wiring.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <thread>

namespace tolvane::services {
namespace {

namespace fs = std::filesystem;

// A daemon stand-in that answers one request with a fixed answer and keeps what it received.
class OneShotDaemon {
public:
    // The port in the address stays 0, so the system picks a free one at bind and getsockname
    // reads back which it was. The thread starts last, when the socket already listens and port_
    // is set; a client that connects before accept runs waits in the backlog.
    explicit OneShotDaemon(std::string answer) : answer_(std::move(answer)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        socklen_t len = sizeof addr;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotDaemon() {
        // The shutdown wakes a thread that still waits in accept, which then fails and lets serve
        // return. Closing alone does not wake it on Linux, and the join below would hang when no
        // request ever came.
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Valid once the request was answered.
    std::string request() {
        // request_ is filled by the serving thread without a lock, so the join is what makes
        // reading it here valid. It blocks until one connection was served; a second call finds
        // nothing to join and returns the same text.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void serve() {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        while (true) {
            // A request may arrive in several pieces, so each round looks again for the blank line
            // that ends the headers and then for the whole body. With the 13 bytes of
            // {"routes":[]} and the blank line found at offset e, reading stops once e + 4 + 13
            // bytes are there.
            auto end = request_.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto cl = request_.find("content-length: ");
                if (cl == std::string::npos) cl = request_.find("Content-Length: ");
                // The header name with its colon and space is 16 characters long, and stoul stops
                // at the line end after the digits. Without the header the length counts as 0 and
                // the request is complete at the blank line.
                std::size_t length = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
                if (request_.size() >= end + 4 + length) break;
            }
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            // A client that closes early or a failed read ends the loop with whatever has arrived
            // so far.
            if (n <= 0) break;
            request_.append(buf, static_cast<std::size_t>(n));
        }
        // Without MSG_NOSIGNAL a client that has already hung up would raise SIGPIPE and end the
        // whole test process.
        send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        close(fd);
    }

    std::string answer_;
    std::string request_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// The length is computed from the body, so the client knows where the answer ends: for "{}" it is
// 2. The close header matches serve, which closes the connection after its single answer.
std::string http_answer(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class AppWiringTest : public shell_testing::ShellTest {
protected:
    // Replaces whatever daemon the slot held. The given port is the one of the daemon's API; the
    // gateway port, the last of the three values, is 0 because the route sync does not need it.
    void use_daemon(std::uint16_t port) {
        state->daemon.with([&](std::optional<app_state::DaemonHandle>& slot) {
            slot = app_state::DaemonHandle{{"ab", port, 0}, daemon_client::make_daemon_api_client("test-control-token")};
        });
    }
};

TEST_F(AppWiringTest, SyncPutsTheRoutesToTheDaemonAndLogsARefusal) {
    // The function is taken once, before any daemon exists, and used for all three cases. It
    // therefore has to look into the daemon slot at each call and may not keep what it found when
    // it was made.
    auto sync = app_service_wiring(kit).sync_routes;
    ASSERT_TRUE(sync);
    sync();  // no daemon: nothing is sent, nothing logged
    EXPECT_TRUE(app_state::host_log_snapshot(*state).empty());

    {
        OneShotDaemon daemon(http_answer(200, "{}"));
        use_daemon(daemon.port());
        sync();
        std::string request = daemon.request();
        EXPECT_TRUE(request.starts_with("PUT /built-in/v1/daemon/routes HTTP/1.1\r\n")) << request;
        EXPECT_TRUE(request.ends_with("\r\n\r\n{\"routes\":[]}")) << request;
        EXPECT_TRUE(app_state::host_log_snapshot(*state).empty());
    }
    {
        OneShotDaemon daemon(http_answer(500, R"({"error":"bad_routes","message":"no"})"));
        use_daemon(daemon.port());
        sync();
        (void)daemon.request();
        auto lines = app_state::host_log_snapshot(*state);
        ASSERT_FALSE(lines.empty());
        // The log line is built from the answer's error code and the HTTP status; the message text
        // "no" does not appear in it.
        EXPECT_EQ(lines.back(), "[daemon] failed to sync workdir routes: bad_routes (HTTP 500)");
    }
}

// The start takes the built-in API's URL and the daemon's details from the registered state.
TEST_F(AppWiringTest, StartPassesTheDesktopValuesToTheService) {
    const auto tree = home.home() / "project";
    fs::copy(TOLVANE_NPM_FIXTURE, tree, fs::copy_options::recursive);
    db::ServiceRecord record;
    record.id = "s1";
    record.workspace_id = "w1";
    record.worktree = tree.string();
    ASSERT_TRUE(state->db.with([&](db::Database& d) { return db::write_service(d, record); }));
    state->builtin.with([](std::optional<app_state::BuiltinInfo>& b) {
        b = app_state::BuiltinInfo{"http://127.0.0.1:43000", "tok7f3e9", 43000};
    });
    // The start needs only the id and the two ports here, so the client stays null. The first port
    // turns up in the daemon API URL, the second in the gateway URL.
    state->daemon.with([](std::optional<app_state::DaemonHandle>& slot) {
        slot = app_state::DaemonHandle{{"ab12", 43001, 43002}, nullptr};
    });

    auto start = app_service_wiring(kit).start_service;
    ASSERT_TRUE(start);
    auto started = start(record, 0, 0);
    ASSERT_TRUE(started) << started.error();
    // Removing the entry hands the child to the test, which can then kill and collect it itself.
    auto entry = state->processes.remove("s1");
    ASSERT_TRUE(entry && entry->child);
    const std::uint32_t pid = entry->pid;

    // Until the shell is executed the child still shows the desktop's environment.
    std::map<std::string, std::string> vars;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string raw = shell_testing::read_file("/proc/" + std::to_string(pid) + "/environ");
        // Values from an earlier round, read before the shell was executed, must not mix with the
        // new ones.
        vars.clear();
        // The entries in environ are separated by zero bytes. For "A=1", zero, "B=2", zero, the
        // first end is 3 and the next entry begins at 4. A last entry without its zero byte runs
        // to the end of the text, and only the first equals sign splits, so values may contain
        // more of them.
        for (std::size_t at = 0; at < raw.size();) {
            std::size_t end = raw.find('\0', at);
            if (end == std::string::npos) end = raw.size();
            std::string item = raw.substr(at, end - at);
            if (auto eq = item.find('='); eq != std::string::npos) vars[item.substr(0, eq)] = item.substr(eq + 1);
            at = end + 1;
        }
        if (vars.count("TOLVANE_SERVICE_ID")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The negative pid addresses the whole group, so processes the shell has started go too. This
    // comes before the checks, so that none of them can leave the service running.
    kill(-static_cast<pid_t>(pid), SIGKILL);
    (void)entry->child->wait();

    // A variable that was never seen reads as an empty string here, so a timeout above shows up as
    // failed comparisons.
    EXPECT_EQ(vars["TOLVANE_BUILTIN_URL"], "http://127.0.0.1:43000");
    EXPECT_EQ(vars["TOLVANE_ENDPOINT_ID"], "ab12");
    EXPECT_EQ(vars["TOLVANE_DAEMON_API_URL"], "http://127.0.0.1:43001");
    EXPECT_EQ(vars["TOLVANE_GATEWAY_URL"], "http://127.0.0.1:43002");
    // The control token is not handed to services.
    for (const auto& [name, value] : vars) EXPECT_EQ(value.find("tok7f3e9"), std::string::npos) << name;
    auto stored = state->db.with([](db::Database& d) { return db::read_service(d, "s1"); });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->last_status, "starting");
    EXPECT_TRUE(fs::exists(home.data_dir() / "logs" / "s1.log"));
}

}  // namespace
}  // namespace tolvane::services

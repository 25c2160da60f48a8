// The setup step on the fake desktop, each start in a child process of its own: the step starts
// threads that live as long as the program (the service supervisor among them), so a start ends with
// its process, as the program's does. The parent reads what the start left: the desktop database,
// runtime.json, host.log, the launch-at-login entry and the ready line on standard output. The
// daemon's folder is a file, so no daemon starts.
#include "src/app_state/shell_fixture.hpp"
#include "src/autostart/autostart.hpp"
#include "src/db/db.hpp"
#include "src/db/settings.hpp"
#include "src/main/app.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <thread>

namespace tolvane::app {
namespace {

namespace fs = std::filesystem;
using shell_testing::read_file;
using shell_testing::write_file;
using namespace std::chrono_literals;

constexpr auto start_limit = 60s;

struct Start {
    bool exited = false;  // the child ended by itself within the limit
    int status = -1;      // 0: the setup step succeeded
    std::string error;    // its error text otherwise
    std::string out;      // standard output
};

// A listening IPv4 loopback socket: a busy port while it lives.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) {
            throw std::runtime_error("no loopback listener");
        }
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class SetupTest : public ::testing::Test {
protected:
    SetupTest() {
        // Nothing reaches a real keyring, display or session bus.
        home.env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.dir.path() / "no-bus").string());
        home.env.unset("DISPLAY");
        home.env.unset("WAYLAND_DISPLAY");
        home.env.unset("TOLVANE_BUILTIN_PORT");
        fresh_data_dir();
    }

    // An empty data folder but for a file where the daemon's folder would be.
    void fresh_data_dir() {
        fs::remove_all(home.data_dir());
        fs::create_directories(home.data_dir());
        write_file(home.data_dir() / "taln", "not a folder");
    }

    fs::path entry() const { return home.home() / ".config" / "autostart" / "Tolvane.desktop"; }

    // Runs the setup step in a child process and waits for it.
    Start start() {
        const fs::path out = home.dir.path() / "stdout";
        const fs::path err = home.dir.path() / "stderr";
        const fs::path error = home.dir.path() / "setup-error";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out_fd, STDOUT_FILENO);
            ::dup2(err_fd, STDERR_FILENO);
            auto* kit = new desktop_kit::FakeKit();  // lives until the process ends, as the program's
            kit->manage(std::make_shared<autostart::LaunchAtLogin>("Tolvane", "/usr/bin/true",
                                                                   std::vector<std::string>{"--background"}));
            auto ready = setup(*kit, make_app_runtime());
            if (!ready) write_file(error, ready.error());
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(ready ? 0 : 1);
        }
        Start result;
        if (pid < 0) return result;
        const auto deadline = std::chrono::steady_clock::now() + start_limit;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the start did not end within the limit; its standard error:\n" << read_file(err);
                return result;
            }
            std::this_thread::sleep_for(20ms);
        }
        result.exited = WIFEXITED(status);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (fs::exists(error)) result.error = read_file(error);
        result.out = read_file(out);
        return result;
    }

    db::Database database() {
        auto opened = db::open_database(home.data_dir());
        if (!opened) throw std::runtime_error(opened.error().chain_string());
        return std::move(*opened);
    }
    void put_raw(std::string_view table, const std::string& key, const std::string& value) {
        auto d = database();
        auto txn = d.begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table(table);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->put(key, value));
        ASSERT_TRUE(txn->commit());
    }
    std::optional<std::string> raw(std::string_view table, const std::string& key) {
        auto d = database();
        auto txn = d.begin_read();
        EXPECT_TRUE(txn);
        auto t = txn->open_table(table);
        EXPECT_TRUE(t);
        auto value = t->get(key);
        EXPECT_TRUE(value);
        return value ? *value : std::nullopt;
    }
    std::optional<std::string> setting(std::string_view name) { return raw(db::table::settings, std::string(name)); }
    std::string host_log() { return read_file(home.data_dir() / "logs" / "host.log"); }

    // The port of the ready line, or 0 when there is none.
    static std::uint16_t ready_port(const std::string& out) {
        std::smatch m;
        static const std::regex line("^TOLVANE_BUILTIN_READY http://127\\.0\\.0\\.1:([0-9]+)\n$");
        if (!std::regex_match(out, m, line)) return 0;
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    shell_testing::IsolatedHome home;
};

// A first start on an empty data folder: the database, launch at login switched on once, the ready
// line, and runtime.json without a daemon, which could not start.
TEST_F(SetupTest, FirstStartWithoutADaemon) {
    auto started = start();
    ASSERT_TRUE(started.exited);
    ASSERT_EQ(started.status, 0) << started.error;
    const auto port = ready_port(started.out);
    ASSERT_NE(port, 0) << started.out;

    EXPECT_TRUE(fs::exists(entry()));
    EXPECT_EQ(setting(db::setting::autostart_default_v1), "true");
    EXPECT_EQ(setting(db::setting::autostart), "true");

    auto runtime = nlohmann::json::parse(read_file(home.data_dir() / "runtime.json"));
    EXPECT_TRUE(runtime["daemon"].is_null());
    EXPECT_EQ(runtime["builtinUrl"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_NE(host_log().find("[daemon] failed to start daemon: failed to create daemon data directory: "),
              std::string::npos)
        << host_log();
}

// Launch at login is switched on by default once; afterwards the start only records the system's state.
TEST_F(SetupTest, LaunchAtLoginDefaultAndRecordedState) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string_view, std::string>> stored;
        bool entry_before;
        bool config_unwritable;  // the configuration folder is a file
        bool entry_after;
        std::optional<std::string> autostart, default_v1;
        std::string log;  // a line host.log must hold; empty: none
    };
    const Case cases[] = {
        {"first start", {}, false, false, true, "true", "true", ""},
        {"switched off earlier", {{db::setting::autostart, "false"}, {db::setting::autostart_default_v1, "true"}},
         false, false, false, "false", "true", ""},
        {"switched on outside", {{db::setting::autostart, "false"}, {db::setting::autostart_default_v1, "true"}},
         true, false, true, "true", "true", ""},
        {"default not yet applied", {{db::setting::autostart, "false"}}, false, false, true, "true", "true", ""},
        {"enabling fails", {}, false, true, false, "false", std::nullopt,
         "[autostart] failed to enable launch at login: cannot create "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_data_dir();
        fs::remove_all(home.home() / ".config");  // a folder, or the file of the last case
        for (const auto& [name, value] : c.stored) put_raw(db::table::settings, std::string(name), value);
        if (c.entry_before) write_file(entry(), "[Desktop Entry]\n");
        if (c.config_unwritable) write_file(home.home() / ".config", "not a folder");

        auto started = start();
        ASSERT_EQ(started.status, 0) << started.error;
        EXPECT_EQ(fs::exists(entry()), c.entry_after);
        EXPECT_EQ(setting(db::setting::autostart), c.autostart);
        EXPECT_EQ(setting(db::setting::autostart_default_v1), c.default_v1);
        if (!c.log.empty()) {
            EXPECT_NE(host_log().find(c.log), std::string::npos) << host_log();
        }
    }
}

// The records a start finds: running services read "stopped", verbatim prefixes come off roots and
// worktrees, records already right stay byte for byte, and a row that does not read as its record is
// named in a warning and left as it was, without stopping the start.
TEST_F(SetupTest, StatusResetNormalisationAndUnreadableRows) {
    auto service = [](std::string id, std::string worktree, std::string status) {
        db::ServiceRecord s;
        s.id = std::move(id);
        s.workspace_id = "w1";
        s.worktree = std::move(worktree);
        s.command = "npm run daemon";
        s.last_status = std::move(status);
        return s.serialize().value();
    };
    auto workspace = [](std::string id, std::string root) {
        return db::Workspace{id, "name", std::move(root), 0, 1}.serialize().value();
    };
    // Valid records, but not as the writer writes them (a member it does not know): a rewrite would show.
    auto unknown_member = [](const std::string& json) { return "{\"note\":1," + json.substr(1); };
    const std::string kept_service = unknown_member(service("s2", "/srv/app", "stopped"));
    const std::string kept_workspace = unknown_member(workspace("w2", "/srv/other"));
    put_raw(db::table::services, "s1", service("s1", "\\\\?\\UNC\\host\\share", "running"));
    put_raw(db::table::services, "s2", kept_service);
    put_raw(db::table::services, "s3", "{not json");
    put_raw(db::table::workspaces, "w1", workspace("w1", "\\\\?\\C:\\code"));
    put_raw(db::table::workspaces, "w2", kept_workspace);
    put_raw(db::table::workspaces, "w3", "[]");

    auto started = start();
    ASSERT_EQ(started.status, 0) << started.error;

    {
        auto d = database();
        auto s1 = db::read_service(d, "s1");
        ASSERT_TRUE(s1 && *s1);
        EXPECT_EQ((*s1)->last_status, "stopped");
        EXPECT_EQ((*s1)->worktree, "\\\\host\\share");
        auto w1 = db::read_workspace(d, "w1");
        ASSERT_TRUE(w1 && *w1);
        EXPECT_EQ((*w1)->root, "C:\\code");
    }
    EXPECT_EQ(raw(db::table::services, "s2"), kept_service);
    EXPECT_EQ(raw(db::table::workspaces, "w2"), kept_workspace);
    EXPECT_EQ(raw(db::table::services, "s3"), "{not json");
    EXPECT_EQ(raw(db::table::workspaces, "w3"), "[]");

    const std::string log = host_log();
    for (const std::string& warning : {std::string("[database] WARN skipped unreadable row s3 of table services"),
                                       std::string("[database] WARN skipped unreadable row w3 of table workspaces")}) {
        auto at = log.find(warning);
        EXPECT_NE(at, std::string::npos) << log;
        // Once, though two steps passed it over.
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
    }
}

// TOLVANE_BUILTIN_PORT: a free port is used; a busy one, or a value that is no port, gives a port the
// system picks.
TEST_F(SetupTest, BuiltinPortFromTheEnvironment) {
    Listener busy;
    Listener freed;
    const std::uint16_t free_port = freed.port();
    freed.close();
    struct Case {
        std::string value;
        std::uint16_t expected;  // 0: any port but the busy one
    };
    const Case cases[] = {
        {std::to_string(free_port), free_port},
        {"+" + std::to_string(free_port), free_port},
        {std::to_string(busy.port()), 0},
        {"70000", 0},
        {"-1", 0},
        {"abc", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("TOLVANE_BUILTIN_PORT=" + c.value);
        home.env.set("TOLVANE_BUILTIN_PORT", c.value);
        fresh_data_dir();
        auto started = start();
        ASSERT_EQ(started.status, 0) << started.error;
        const auto port = ready_port(started.out);
        ASSERT_NE(port, 0) << started.out;
        if (c.expected != 0) {
            EXPECT_EQ(port, c.expected);
        } else {
            EXPECT_NE(port, busy.port());
        }
        auto runtime = nlohmann::json::parse(read_file(home.data_dir() / "runtime.json"));
        EXPECT_EQ(runtime["builtinUrl"], "http://127.0.0.1:" + std::to_string(port));
    }
}

}  // namespace
}  // namespace tolvane::app

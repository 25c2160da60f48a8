// Real processes and ports for the port-selection tests. Every process a test starts leads its own
// process group, and the guard kills that group however the test ends.
#pragma once

#include "src/service_port/blocking_clock.hpp"
#include "src/service_port/port_selection.hpp"
#include "src/workspace_setup/program.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace tolvane::service_port::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/port-test-XXXXXX";
        path_ = fs::canonical(mkdtemp(templ.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    fs::path path_;
};

// A process group started from an argument vector; killed and reaped when the guard goes.
class GroupGuard {
public:
    explicit GroupGuard(workspace_setup::SpawnRequest desc) {
        desc.new_process_group = true;
        auto pid = workspace_setup::spawn_process(desc);
        EXPECT_TRUE(pid) << "spawn failed";
        if (pid) pid_ = *pid;
    }
    ~GroupGuard() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// A node program listening on 127.0.0.1, started through `sh -c` so that the shell stays its parent. It
// takes a port of the system's choosing and names it in "{cwd}/listening.port": a port picked beforehand
// and freed for the listener could be taken by any other program in between. `node_setup` runs before the
// listen, `shell_setup` before node.
inline workspace_setup::SpawnRequest listener_spec(std::string cwd, std::vector<std::string> env,
                                                   std::string node_setup = {}, std::string shell_setup = {}) {
    workspace_setup::SpawnRequest desc;
    desc.program = "/bin/sh";
    desc.argv = {"sh", "-c",
                 shell_setup + "node -e \"" + node_setup +
                     "const fs = require('fs'); const s = require('net').createServer();"
                     " s.listen(0, '127.0.0.1', () => { fs.writeFileSync('listening.tmp', String(s.address().port));"
                     " fs.renameSync('listening.tmp', 'listening.port'); })\"; exit 0"};
    desc.cwd = std::move(cwd);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    desc.env = std::move(env);
    return desc;
}

// The port the listener of `listener_spec` took, once it listens; none after 10 s.
inline std::optional<std::uint16_t> listening_port(const fs::path& cwd) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(cwd / "listening.port");
        unsigned port = 0;
        if (in >> port && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

}  // namespace tolvane::service_port::testing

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

// A node program listening on 127.0.0.1 at the port, started through `sh -c` so that the shell stays
// its parent.
inline workspace_setup::SpawnRequest listener_spec(std::uint16_t port, std::string cwd,
                                                   std::vector<std::string> env) {
    workspace_setup::SpawnRequest desc;
    desc.program = "/bin/sh";
    desc.argv = {"sh", "-c",
                 "node -e \"require('net').createServer().listen(" + std::to_string(port) +
                     ", '127.0.0.1')\"; exit 0"};
    desc.cwd = std::move(cwd);
    env.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    desc.env = std::move(env);
    return desc;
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

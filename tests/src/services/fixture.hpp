// Folders, fast clocks and process guards for the service tests. Every process a test starts leads its
// own process group; the guard kills that group however the test ends.
#pragma once

#include "src/service_port/blocking_clock.hpp"
#include "src/service_port/port_selection.hpp"
#include "src/services/child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace tolvane::services::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/svc-test-XXXXXX";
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

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Kills the group of a pid when the test ends, whatever happened, and reaps the leader if nobody did.
class GroupKiller {
public:
    explicit GroupKiller(std::uint32_t group = 0) : group_(group) {}
    ~GroupKiller() {
        if (group_ == 0) return;
        kill(-static_cast<pid_t>(group_), SIGKILL);
        waitpid(static_cast<pid_t>(group_), nullptr, WNOHANG);
    }
    void arm(std::uint32_t group) { group_ = group; }
    GroupKiller(const GroupKiller&) = delete;
    GroupKiller& operator=(const GroupKiller&) = delete;

private:
    std::uint32_t group_;
};

inline bool wait_for(const std::function<bool()>& pred,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// A free loopback port for a service a test starts, below the system's ephemeral range: a port from that
// range is free only at the moment it is chosen, and any process's bind to port 0 or outgoing
// connection may take it before the service binds it.
inline std::uint16_t port_below_ephemeral_range() {
    unsigned first_ephemeral = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(std::max(1024u, first_ephemeral / 2), first_ephemeral - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (service_port::port_is_free(port)) return port;
    }
    ADD_FAILURE() << "no free port below " << first_ephemeral;
    return 0;
}

// Sleeps pass at once on this clock (with a short real pause, so that signalled processes can end).
class FastClock final : public service_port::BlockingClock {
public:
    service_port::Instant now() const override { return now_; }
    void sleep_for(service_port::Duration d) override {
        now_ += d;
        ++sleeps_;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    int sleeps() const { return sleeps_; }

private:
    service_port::Instant now_{};
    int sleeps_ = 0;
};

}  // namespace tolvane::services::testing

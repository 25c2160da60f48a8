// Running Debian's QUIC test programs as interop peers: a temporary folder, a child process with its
// output in a log file, a free loopback port, and SHA-256 digests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quic::asio::interop {

namespace fs = std::filesystem;

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    fs::path path;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();
// Whether something holds the UDP port on 127.0.0.1.
bool udp_port_taken(std::uint16_t port);

// A child process; stopped (SIGTERM, then SIGKILL) when this goes away.
class Process {
public:
    Process(const std::string& program, const std::vector<std::string>& args, const fs::path& log);
    ~Process();
    Process(const Process&) = delete;
    bool started() const { return pid_ > 0; }
    bool running();
    // The exit status once it ended within `limit`; nullopt when still running.
    std::optional<int> wait(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

std::string read_file(const fs::path& p);

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    std::string hex();  // finishes the digest

private:
    void* ctx_;
};

std::string sha256_file(const fs::path& p);

}  // namespace quic::asio::interop

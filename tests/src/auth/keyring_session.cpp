/*
 * Brings up two daemons in sequence and hands back a session once the second one answers on the
 * first. start() makes the folder, spawns the bus and reads its address from a pipe, exports that
 * address to the environment, then spawns the keyring with its password on a pipe and asks the bus
 * through run() until the service name has an owner. A failed step returns null, and destroying
 * the half-built session stops what runs and deletes the folder. Both daemons append to one log,
 * which several failure messages quote.
 */
#include "keyring_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::auth::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kBusStartLimit = 5s;
constexpr auto kKeyringStartLimit = 10s;
constexpr auto kPollInterval = 100ms;

// Spawns `argv` with its standard input from `in_fd` (or /dev/null), its standard output to `out_fd` (or
// `log`), and its standard error to `log`. Answers the pid, or -1 with errno's text in `error`.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, const std::string& log, std::string& error) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Append mode matters because both daemons, and both streams of the keyring, write to this one
    // file; without it they would overwrite each other's lines.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself and does not report through errno, hence
    // strerror(rc) below.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        error = argv[0] + ": " + std::strerror(rc);
        return -1;
    }
    return pid;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for the process to end, so no zombie is left, and resets the pid so that a second call
// does nothing.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base ? base : "/tmp") + "/" + prefix + "XXXXXX";
    // mkdtemp fills in the six X in place, so it needs the string's own writable buffer; a failure
    // gives an empty path, which start() tests for.
    if (!mkdtemp(templ.data())) return {};
    return templ;
}

std::unique_ptr<KeyringSession> KeyringSession::start(std::string& why_not) {
    std::unique_ptr<KeyringSession> session(new KeyringSession);
    session->dir_ = make_temp_dir("tolvane-keyring-");
    if (session->dir_.empty()) {
        why_not = "cannot make a temporary folder";
        return nullptr;
    }
    const auto home = session->dir_ / "home";
    const auto runtime = session->dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    chmod(home.c_str(), 0700);
    chmod(runtime.c_str(), 0700);
    const std::string log = (session->dir_ / "session.log").string();

    // The session bus, at a socket inside the folder; it prints its address when ready.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        why_not = "pipe failed";
        return nullptr;
    }
    std::string error;
    session->bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (session->dir_ / "bus").string(),
                           "--print-address=1"},
                          -1, out[1], log, error);
    // The parent's copy of the write end must go, or a bus that dies early would never show as end
    // of file in the loop below.
    close(out[1]);
    std::string address;
    if (session->bus_ > 0) {
        pollfd p{out[0], POLLIN, 0};
        auto deadline = std::chrono::steady_clock::now() + kBusStartLimit;
        char buf[512];
        while (address.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            address.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(out[0]);
    if (auto nl = address.find('\n'); nl != std::string::npos) address.resize(nl);
    if (address.empty()) {
        why_not = "the D-Bus session bus did not start: " + (error.empty() ? read_file(log) : error);
        return nullptr;
    }
    // Set before the keyring is spawned, because spawn() passes on environ and run()'s shell
    // inherits it too.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

    // gnome-keyring's Secret Service, with a new login keyring unlocked by the password on its input.
    int in[2];
    // Close-on-exec keeps the write end out of the keyring itself; holding it, the daemon would
    // never see its input end.
    if (pipe2(in, O_CLOEXEC) != 0) {
        why_not = "pipe failed";
        return nullptr;
    }
    session->keyring_ =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, in[0], -1, log, error);
    close(in[0]);
    if (session->keyring_ > 0) {
        const char password[] = "tolvane-test";
        (void)!write(in[1], password, sizeof password - 1);
    }
    close(in[1]);
    if (session->keyring_ <= 0) {
        why_not = "gnome-keyring-daemon could not start: " + error;
        return nullptr;
    }

    auto deadline = std::chrono::steady_clock::now() + kKeyringStartLimit;
    const std::string ask =
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null";
    while (session->run(ask).find("boolean true") == std::string::npos) {
        int status = 0;
        // With WNOHANG this gives 0 while the daemon runs. Once it gives the pid the child is
        // reaped, so the field is cleared to keep the destructor from signalling a number the
        // system may have reused.
        if (waitpid(session->keyring_, &status, WNOHANG) == session->keyring_) {
            session->keyring_ = -1;
            why_not = "gnome-keyring-daemon exited: " + read_file(log);
            return nullptr;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            why_not = "gnome-keyring-daemon did not offer the Secret Service: " + read_file(log);
            return nullptr;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return session;
}

KeyringSession::~KeyringSession() {
    // The keyring goes first, while its bus is still there, and the folder last, since the socket
    // and the log live in it.
    stop(keyring_);
    stop(bus_);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string KeyringSession::run(const std::string& command) const {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
}

}  // namespace tolvane::auth::testing

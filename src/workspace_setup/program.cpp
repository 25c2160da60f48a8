/*
 * Starts child processes through posix_spawn and collects what they print. The low-level start
 * turns a request into file actions and attributes and gives back a pid, which the caller must
 * reap later. The capturing runner builds on that: it makes two pipes, gives the child their write
 * ends, drains the read ends until both close, and reaps the child last. Low-level failures travel
 * as errno values, which the runner turns into text.
 */
#include "src/workspace_setup/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolvane::workspace_setup {
namespace {

// Owns one posix_spawn_file_actions_t. The destructor destroys it only after a successful init,
// and copying is deleted because two owners would destroy the same object twice.
class FileActions {
public:
    FileActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
    ~FileActions() {
        if (ok_) posix_spawn_file_actions_destroy(&fa_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
    bool ok_ = false;
};

// The same ownership for the spawn attributes; check ok() before using get().
class Attributes {
public:
    Attributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
    ~Attributes() {
        if (ok_) posix_spawnattr_destroy(&attr_);
    }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
    bool ok_ = false;
};

// Signals whose disposition the desktop may have changed (ignored SIGPIPE, handled termination signals)
// start at their defaults in the child.
constexpr std::array reset_signals{SIGPIPE, SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGCHLD,
                                   SIGUSR1, SIGUSR2, SIGALRM, SIGTTIN, SIGTTOU, SIGTSTP};

// The pointers lead into the strings of `items`, so that vector must stay alive and unmodified
// until the spawn call returns. The closing null pointer is the end mark that argv and envp need.
std::vector<char*> c_strings(std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::string errno_text(int err) {
    char buf[256];
    // The GNU form returns the text, which may or may not be the buffer.
    return std::string(strerror_r(err, buf, sizeof buf));
}

support::Expected<pid_t, int> spawn_process(const SpawnRequest& desc) {
    FileActions actions;
    Attributes attributes;
    if (!actions.ok() || !attributes.ok()) return support::unexpected(ENOMEM);

    // These calls return the error number instead of setting errno, so `rc` carries the first
    // failure past the remaining steps. The child performs the actions in the order they are
    // added: the dup2 steps must come before the closing of descriptors from 3 up, which would
    // otherwise close the pipe ends first.
    int rc = posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        rc = desc.stdout_fd >= 0
                 ? posix_spawn_file_actions_adddup2(actions.get(), desc.stdout_fd, STDOUT_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0) {
        rc = desc.stderr_fd >= 0
                 ? posix_spawn_file_actions_adddup2(actions.get(), desc.stderr_fd, STDERR_FILENO)
                 : posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (rc == 0 && desc.cwd) rc = posix_spawn_file_actions_addchdir_np(actions.get(), desc.cwd->c_str());
    // Nothing of the desktop (database, sockets, pipes of other children) leaks into the child.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    if (rc != 0) return support::unexpected(rc);

    // An attribute takes effect only when its flag is set, so each one filled in below needs its
    // bit here. The empty mask matters because the child would otherwise inherit the signals
    // blocked in the calling thread.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (desc.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t empty;
    sigset_t defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : reset_signals) sigaddset(&defaults, s);
    rc = posix_spawnattr_setflags(attributes.get(), flags);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    if (rc == 0 && desc.new_process_group) rc = posix_spawnattr_setpgroup(attributes.get(), 0);
    if (rc != 0) return support::unexpected(rc);

    std::vector<std::string> argv_copy = desc.argv;
    if (argv_copy.empty()) argv_copy.push_back(desc.program);
    std::vector<char*> argv = c_strings(argv_copy);
    std::vector<std::string> env_copy;
    std::vector<char*> envp;
    char** env = environ;
    if (desc.env) {
        env_copy = *desc.env;
        envp = c_strings(env_copy);
        env = envp.data();
    }
    pid_t pid = 0;
    rc = desc.search_path
             ? posix_spawnp(&pid, desc.program.c_str(), actions.get(), attributes.get(), argv.data(), env)
             : posix_spawn(&pid, desc.program.c_str(), actions.get(), attributes.get(), argv.data(), env);
    if (rc != 0) return support::unexpected(rc);
    return pid;
}

support::Expected<int, int> wait_child(pid_t pid) {
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) return status;
        if (r < 0 && errno == EINTR) continue;
        return support::unexpected(r < 0 ? errno : ECHILD);
    }
}

support::Expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return support::unexpected(errno_text(EINVAL));
    int out_pipe[2];
    int err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return support::unexpected(errno_text(errno));
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        close(out_pipe[0]);
        close(out_pipe[1]);
        return support::unexpected(errno_text(err));
    }
    SpawnRequest desc;
    desc.program = argv.front();
    desc.search_path = true;
    desc.argv = argv;
    desc.stdout_fd = out_pipe[1];
    desc.stderr_fd = err_pipe[1];
    auto pid = spawn_process(desc);
    // The parent must drop its copies of the write ends before reading: while one stays open, read
    // never reports end of file and the loop below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (!pid) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return support::unexpected(errno_text(pid.error()));
    }

    ProgramOutput result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[16384];
    // Both pipes are watched together: if they were read one after the other, a child blocked on
    // the full second pipe would never close the first.
    while (open_count > 0) {
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so -1 retires this entry, and the cleanup after
                // the loop relies on the same mark to avoid closing it twice.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) close(f.fd);
    }
    auto status = wait_child(*pid);
    // A death by signal or a failed wait leaves exit_code at -1, so success() is false.
    if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
    return result;
}

}  // namespace tolvane::workspace_setup

/*
 * Owns a spawned process's pid, pipe ends and exit status, and ends whole process groups.
 * `try_wait` and `wait` both store the status they collect, since the system hands it out only
 * once; later calls answer from that copy. `end_process_group` signals and probes the group, using
 * `try_wait` on the leader, and then finishes the handle.
 */
#include "src/services/child_process.hpp"

#include "src/workspace_setup/program.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tolvane::services {
namespace {

// Resetting to -1 makes a second close do nothing, so a descriptor number that was reused
// meanwhile is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    // Exit code 3 gives the reason "3"; a process ended by a signal has no code and gives
    // "signal".
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status)};
    return ExitStatus{};
}

std::string ExitStatus::reason() const {
    return code ? std::to_string(*code) : std::string("signal");
}

ChildProcess::ChildProcess(std::uint32_t pid, int stdin_fd, int stdout_fd, int stderr_fd)
    : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), stderr_fd_(stderr_fd) {}

// The source is left with pid 0 and no descriptors: its destructor closes nothing and its waits
// fail with ECHILD.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // The pipes held so far are closed before the new ones replace them, otherwise their
        // descriptors would leak.
        close_stdin();
        close_outputs();
        pid_ = std::exchange(other.pid_, 0);
        status_ = std::exchange(other.status_, std::nullopt);
        stdin_fd_ = std::exchange(other.stdin_fd_, -1);
        stdout_fd_ = std::exchange(other.stdout_fd_, -1);
        stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    close_stdin();
    close_outputs();
}

support::Expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
    if (status_) return status_;
    if (pid_ == 0) return support::unexpected(workspace_setup::errno_text(ECHILD));
    for (;;) {
        int status = 0;
        pid_t r = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
        if (r == 0) return std::optional<ExitStatus>();
        if (r == static_cast<pid_t>(pid_)) {
            status_ = ExitStatus::from_wait_status(status);
            return status_;
        }
        if (r < 0 && errno == EINTR) continue;
        // A return that is neither 0, the pid nor an error is reported as ECHILD.
        return support::unexpected(workspace_setup::errno_text(r < 0 ? errno : ECHILD));
    }
}

support::Expected<ExitStatus, std::string> ChildProcess::wait() {
    if (status_) return *status_;
    if (pid_ == 0) return support::unexpected(workspace_setup::errno_text(ECHILD));
    auto status = workspace_setup::wait_child(static_cast<pid_t>(pid_));
    if (!status) return support::unexpected(workspace_setup::errno_text(status.error()));
    status_ = ExitStatus::from_wait_status(*status);
    return *status_;
}

void ChildProcess::close_stdin() {
    close_fd(stdin_fd_);
}

void ChildProcess::close_outputs() {
    close_fd(stdout_fd_);
    close_fd(stderr_fd_);
}

GroupStopResult end_process_group(std::uint32_t group, ChildProcess* child, BlockingClock& clock) {
    GroupStopResult result;
    if (group != 0) {
        // A negative pid makes `kill` address the whole group. Group 0 must not get here, because
        // `kill(0, ...)` would signal the caller's own group.
        auto pgid = -static_cast<pid_t>(group);
        // Probes until no member is left; the leader is collected as it ends, so that its zombie does
        // not keep the group alive.
        const auto gone_within = [&](unsigned probes) {
            for (unsigned probe = 0; probe < probes; ++probe) {
                // Sleeping comes first, so even a group that ends at once costs one interval. A
                // full round is 100 probes of 100 ms, about 10 s, and both rounds together about
                // 20 s.
                clock.sleep_for(group_stop_probe_interval);
                if (child != nullptr && !child->exit_status()) (void)child->try_wait();
                // Signal 0 delivers nothing and only tests whether the group can be signalled; any
                // failure counts as gone.
                if (kill(pgid, 0) != 0) return true;
            }
            return false;
        };
        kill(pgid, SIGTERM);
        result.signalled = true;
        if (!gone_within(group_stop_probes)) {
            kill(pgid, SIGKILL);
            result.killed = true;
            // A killed member holds its sockets until it has ended: a start that follows at once must
            // find the service's port free.
            (void)gone_within(group_stop_probes);
        }
    }
    // This also runs for group 0, where nothing was signalled: the wait then lasts until the child
    // ends by itself. Standard input is closed first, so that a child reading it sees the end of
    // input.
    if (child != nullptr) {
        child->close_stdin();
        (void)child->wait();
        child->close_outputs();
    }
    return result;
}

}  // namespace tolvane::services

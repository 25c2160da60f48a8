// The handle of a spawned service process and the ending of a service's process group.
//
// A service process leads its own process group, so its pid is also the group id; stopping a service
// signals the whole group (the login shell, npm, node and whatever they started).
#pragma once

#include "src/service_port/blocking_clock.hpp"
#include "support/expected.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::services {

using service_port::BlockingClock;

// A group gets SIGTERM, then up to `group_stop_probes` probes this far apart, then SIGKILL and as many
// probes again.
inline constexpr unsigned group_stop_probes = 100;
inline constexpr service_port::Duration group_stop_probe_interval = std::chrono::milliseconds(100);

// How a process ended.
struct ExitStatus {
    std::optional<int> code;  // the exit code; none when a signal ended it

    static ExitStatus from_wait_status(int status);
    // The reason text of an ended service: the exit code in decimal, or "signal".
    std::string reason() const;
    bool operator==(const ExitStatus&) const = default;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // Takes ownership of the pipe descriptors given (-1: none).
    explicit ChildProcess(std::uint32_t pid, int stdin_fd = -1, int stdout_fd = -1, int stderr_fd = -1);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Closes the pipes; neither signals nor waits for the process.
    ~ChildProcess();

    std::uint32_t pid() const { return pid_; }
    // Set once the process has been waited for.
    const std::optional<ExitStatus>& exit_status() const { return status_; }

    // Asks, without blocking, whether the process has ended (and collects it when it has). An
    // already collected status is given again. Errors are the system's text.
    support::Expected<std::optional<ExitStatus>, std::string> try_wait();
    // Blocks until the process has ended; repeated when a signal interrupts the wait; at once when the
    // status is already known.
    support::Expected<ExitStatus, std::string> wait();

    void close_stdin();
    void close_outputs();

private:
    std::uint32_t pid_ = 0;
    std::optional<ExitStatus> status_;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
};

struct GroupStopResult {
    bool signalled = false;  // the group got SIGTERM
    bool killed = false;     // it outlived the probes and got SIGKILL
};

// Ends a service's process group: SIGTERM, then up to 100 probes 100 ms apart until the group is gone,
// then SIGKILL and up to 100 more probes, so that the killed members have ended (and let go of their
// ports) when it returns. With a child handle each probe round also collects the leader without blocking, so an
// ended leader that nobody has waited for yet (a zombie still counts as a group member) does not hold the
// stop for the whole 10 s. Finally the child's standard input is closed, the child waited for (unless its
// status is known) and its outputs closed. Group 0 sends nothing. Failures of signals and waits are
// ignored.
GroupStopResult end_process_group(std::uint32_t group, ChildProcess* child, BlockingClock& clock);

}  // namespace tolvane::services

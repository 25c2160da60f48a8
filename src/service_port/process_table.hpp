// A reading of the process table (Linux /proc): pid, parent, command line, working directory,
// environment and start time of every process that can be seen; and signalling a set of pids without
// hitting a pid that was reused meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvane::service_port {

struct ProcessInfo {
    std::uint32_t pid = 0;
    std::optional<std::uint32_t> parent;                  // none for a process without parent (parent pid 0)
    std::vector<std::string> command_line;                // raw argument bytes
    std::optional<std::string> cwd;                       // none when unreadable
    std::optional<std::vector<std::string>> environment;  // raw "NAME=value" entries; none when unreadable
    std::uint64_t start_time = 0;                         // clock ticks after boot; tells a reused pid apart
};

using ProcessSnapshot = std::unordered_map<std::uint32_t, ProcessInfo>;

// Every process whose /proc entry can be read at this moment.
ProcessSnapshot take_process_snapshot();
// One process; none when it does not exist (any more).
std::optional<ProcessInfo> read_process(std::uint32_t pid);

// Sends `signal` to every pid of `pids` that is in `snapshot` and, read afresh, still has the start time
// recorded there; other pids are skipped. Failed signals are ignored.
void signal_process_set(const std::set<std::uint32_t>& pids, const ProcessSnapshot& snapshot, int signal);

}  // namespace tolvane::service_port

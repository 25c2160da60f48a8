// Choosing the loopback TCP port a service is told to listen on. The wanted port is kept when it is
// free; when a leftover process of the same workspace command still listens on it, that process tree
// is ended and the port taken back; otherwise the search goes upward from the wanted port (or the base
// port), skipping the ports of the desktop's other services, and ends with a system-assigned port.
//
// Runs under the service start lock; it blocks up to about 3 s when it reclaims a port.
#pragma once

#include "src/service_port/blocking_clock.hpp"
#include "src/service_port/process_table.hpp"
#include "support/expected.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::service_port {

inline constexpr std::uint16_t fallback_base_port = 42000;
inline constexpr unsigned port_search_candidates = 500;
inline constexpr unsigned system_port_attempts = 100;
inline constexpr Duration reclaim_term_wait = std::chrono::seconds(2);
inline constexpr Duration reclaim_kill_wait = std::chrono::seconds(1);
inline constexpr Duration reclaim_poll_interval = std::chrono::milliseconds(50);

struct PortRequest {
    std::uint16_t wanted = 0;       // 0: no wish
    std::set<std::uint16_t> taken;  // ports of the desktop's other running or starting services
    std::uint16_t base_port = fallback_base_port;
    // For the reclaim: the service id (log lines), its worktree, the command template and the template
    // expanded with the wanted port.
    std::string service_id;
    std::string worktree;
    std::string command_template;
    std::string expected_command;
};

// What the selection uses of the system; the defaults are the real ones.
struct PortSelectionHooks {
    // One host-log line (category "service"); nothing is logged when empty.
    std::function<void(const std::string&)> log;
    BlockingClock* clock = &BlockingClock::system();
    std::function<bool(std::uint16_t)> port_free;                             // default: `port_is_free`
    std::function<support::Expected<std::uint16_t, std::string>()> any_port;  // default: `bind_any_port`
    std::function<std::vector<std::uint32_t>(std::uint16_t)> listeners;       // default: `lsof_listeners`
    std::function<ProcessSnapshot()> snapshot;  // default: take_process_snapshot
    std::uint32_t self_pid = 0;                 // default: the desktop's pid
};

// The chosen port, or "failed to allocate a free service port", or the system's error text of a failed
// bind to port 0.
support::Expected<std::uint16_t, std::string> select_service_port(const PortRequest& request,
                                                                  PortSelectionHooks hooks = {});

// Binds a listener on 127.0.0.1 at the port and closes it at once; true when that worked.
bool port_is_free(std::uint16_t port);
// Binds 127.0.0.1 at port 0, closes the listener and gives the port the system assigned.
support::Expected<std::uint16_t, std::string> bind_any_port();

// The pids `lsof -nP -iTCP:{port} -sTCP:LISTEN -t` prints; none when lsof cannot run.
std::vector<std::uint32_t> lsof_listeners(std::uint16_t port);
// One pid per line (blanks trimmed, a leading "+" allowed); other lines, 0 and 1 are dropped.
std::vector<std::uint32_t> parse_lsof_pids(std::string_view output);

// Whether a process runs this workspace's command: by the service variables in its environment when it
// has TOLVANE_WORKTREE, else by its working directory and command line (a shell's "-lc"/"-c" script, or
// the arguments joined with blanks). `canonical_worktree` is `canonical_path` of the worktree.
bool runs_workspace_command(const ProcessInfo& process, std::string_view canonical_worktree,
                            std::string_view command_template, std::string_view expected_command);

// The outermost matching process above each listed pid (the walk stops before the desktop itself,
// pids 0 and 1, a repeated or missing pid, and after a process without parent).
std::set<std::uint32_t> reclaim_roots(const std::vector<std::uint32_t>& listed,
                                      const ProcessSnapshot& snapshot, std::uint32_t self_pid,
                                      std::string_view canonical_worktree, std::string_view command_template,
                                      std::string_view expected_command);
// The roots and every process of the snapshot that descends from one.
std::set<std::uint32_t> reclaim_kill_set(const std::set<std::uint32_t>& roots,
                                         const ProcessSnapshot& snapshot);

}  // namespace tolvane::service_port

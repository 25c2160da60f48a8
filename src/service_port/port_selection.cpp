/*
 * Chooses the TCP port a service will listen on, preferring the wanted one. If that port is
 * occupied, `select_service_port` first tries to end the processes that hold it, provided they run
 * this same workspace command; then it scans upwards, and last it lets the system pick. Reclaiming
 * traces each listener up to its outermost matching ancestor and signals the whole tree below,
 * judging all of it by one process snapshot. Each probe closes its socket again, so the caller
 * receives a port number and not a reservation.
 */
#include "src/service_port/port_selection.hpp"

#include "src/db/db.hpp"
#include "src/workspace_setup/program.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tolvane::service_port {
namespace {

namespace ws = tolvane::workspace_setup;

// Owns one descriptor and closes it at scope end; copying is deleted because two owners would
// close the same number twice. A failed `socket` leaves -1 here.
class Socket {
public:
    Socket() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Binds and listens on 127.0.0.1 like a service's own listener would (address reuse on, so a port
// whose old connections linger in TIME_WAIT counts as free). Gives 0 on success, else the errno.
int bind_listener(const Socket& s, std::uint16_t port) {
    // Reports why `socket` failed: both callers come here straight from the constructor, so errno
    // is still its value. A call placed in between could overwrite it.
    if (s.fd() < 0) return errno;
    int one = 1;
    setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return errno;
    // On Linux, two sockets with address reuse can both bind a port while neither listens, so a
    // successful `bind` alone does not show that the port is free.
    if (listen(s.fd(), 128) != 0) return errno;
    return 0;
}

std::optional<std::string_view> env_entry(const std::vector<std::string>& env, std::string_view name) {
    for (const auto& entry : env) {
        if (!support::text::is_valid_utf8(entry)) continue;
        // The character after the name must be `=`, so a lookup of `TOLVANE_SERVICE_COMMAND`
        // passes over `TOLVANE_SERVICE_COMMAND_TEMPLATE=...`. The first match wins, and the result
        // is a view into `env`.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

bool same_folder(std::string_view a, std::string_view b) {
    return a == b || db::paths_equal(a, b);
}

std::string_view file_stem(std::string_view path) {
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    // A leading dot does not start an extension: `/bin/bash` gives `bash`, `cmd.exe` gives `cmd`,
    // and `.tool` stays whole.
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool wait_until_free(std::uint16_t port, Duration limit, const PortSelectionHooks& hooks) {
    Instant start = hooks.clock->now();
    for (;;) {
        if (hooks.port_free(port)) return true;
        // The time is checked between probe and sleep, so a free port returns without sleeping and
        // the last sleep is still followed by a probe. The wait can therefore exceed `limit` by
        // about one poll interval.
        if (hooks.clock->now() - start >= limit) return false;
        hooks.clock->sleep_for(reclaim_poll_interval);
    }
}

void reclaim_port(const PortRequest& request, const PortSelectionHooks& hooks) {
    std::vector<std::uint32_t> listed = hooks.listeners(request.wanted);
    if (listed.empty()) return;
    // Roots, kill set and signals all use this one snapshot, so they agree on who is whose parent.
    ProcessSnapshot snapshot = hooks.snapshot();
    std::string worktree = util::canonical_path(request.worktree);
    auto roots = reclaim_roots(listed, snapshot, hooks.self_pid, worktree, request.command_template,
                               request.expected_command);
    if (roots.empty()) return;
    auto kill_set = reclaim_kill_set(roots, snapshot);
    signal_process_set(kill_set, snapshot, SIGTERM);
    // The result is unused: the wait gives processes time to exit, and SIGKILL goes to the same
    // set even if the port has come free by then.
    wait_until_free(request.wanted, reclaim_term_wait, hooks);
    signal_process_set(kill_set, snapshot, SIGKILL);
    wait_until_free(request.wanted, reclaim_kill_wait, hooks);
    if (hooks.log) {
        for (std::uint32_t root : roots) {
            hooks.log(fmt::format("{} reclaimed port {} from workspace command pid={}", request.service_id,
                                  request.wanted, root));
        }
    }
}

}  // namespace

bool port_is_free(std::uint16_t port) {
    Socket s;
    return bind_listener(s, port) == 0;
}

support::Expected<std::uint16_t, std::string> bind_any_port() {
    Socket s;
    // Port 0 lets the kernel choose; `getsockname` then reads the choice, which must happen while
    // the socket is still open.
    if (int err = bind_listener(s, 0); err != 0) return support::unexpected(ws::errno_text(err));
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return support::unexpected(ws::errno_text(errno));
    }
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

std::vector<std::uint32_t> parse_lsof_pids(std::string_view output) {
    std::string text = support::text::decode_utf8_lossy(output);
    std::vector<std::uint32_t> pids;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view line = std::string_view(text).substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = support::text::trim(line);
        // `from_chars` accepts no plus sign, so one is removed first.
        if (line.starts_with('+')) line.remove_prefix(1);
        std::uint32_t pid = 0;
        auto r = std::from_chars(line.data(), line.data() + line.size(), pid);
        // The whole line must be a number that fits: `12x`, an empty line and an overflowing value
        // are all skipped.
        if (line.empty() || r.ec != std::errc() || r.ptr != line.data() + line.size()) continue;
        // Drops 0, which `kill` would take as the caller's own process group, and 1, the init
        // process. The lines `812`, `1`, `abc`, `+930` give 812 and 930.
        if (pid > 1) pids.push_back(pid);
    }
    return pids;
}

std::vector<std::uint32_t> lsof_listeners(std::uint16_t port) {
    auto run = ws::run_program({"lsof", "-nP", fmt::format("-iTCP:{}", port), "-sTCP:LISTEN", "-t"});
    // A failed run counts as no listeners, and `reclaim_port` then signals nothing.
    if (!run) return {};
    return parse_lsof_pids(run->out);
}

bool runs_workspace_command(const ProcessInfo& process, std::string_view canonical_worktree,
                            std::string_view command_template, std::string_view expected_command) {
    if (process.environment) {
        if (auto tree = env_entry(*process.environment, "TOLVANE_WORKTREE")) {
            // Once the process carries a worktree entry, its environment alone decides, with no
            // fallback to folder and arguments. Within the right worktree, an equal template is
            // enough even if the command text differs.
            if (!same_folder(util::canonical_path(*tree), canonical_worktree)) return false;
            auto templ = env_entry(*process.environment, "TOLVANE_SERVICE_COMMAND_TEMPLATE");
            if (templ && *templ == command_template) return true;
            auto command = env_entry(*process.environment, "TOLVANE_SERVICE_COMMAND");
            return command && *command == expected_command;
        }
    }
    if (!process.cwd || !same_folder(util::canonical_path(*process.cwd), canonical_worktree)) return false;
    for (const auto& arg : process.command_line) {
        if (!support::text::is_valid_utf8(arg)) return false;
    }
    std::string_view expected = support::text::trim(expected_command);
    // Without this, an empty command would equal the empty command line of a process that shows no
    // arguments.
    if (expected.empty()) return false;
    const auto& args = process.command_line;
    if (args.size() >= 3) {
        std::string_view stem = file_stem(args[0]);
        if (stem == "bash" || stem == "dash" || stem == "fish" || stem == "zsh" || stem == "cmd" ||
            stem == "sh") {
            const std::string& flag = args[1];
            bool script_flag = flag == "-lc" || flag == "-c" || flag == "/C" || flag == "/c";
            // A shell with three or more arguments is decided here: `/bin/sh -lc "npm start"`
            // matches the command `npm start`, while `bash run.sh x` is refused even if that is
            // the expected text.
            return args.size() == 3 && script_flag && support::text::trim(args[2]) == expected;
        }
    }
    std::string joined;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += args[i];
    }
    return support::text::trim(joined) == expected;
}

std::set<std::uint32_t> reclaim_roots(const std::vector<std::uint32_t>& listed,
                                      const ProcessSnapshot& snapshot, std::uint32_t self_pid,
                                      std::string_view canonical_worktree, std::string_view command_template,
                                      std::string_view expected_command) {
    std::set<std::uint32_t> roots;
    for (std::uint32_t pid : listed) {
        std::set<std::uint32_t> visited;
        std::optional<std::uint32_t> outermost;
        std::uint32_t current = pid;
        for (;;) {
            // Stopping at `self_pid` keeps a listener started by this process from leading the
            // climb to it or its ancestors; `visited` ends a loop in the parent links.
            if (current == self_pid || current <= 1 || visited.contains(current)) break;
            auto it = snapshot.find(current);
            if (it == snapshot.end()) break;
            visited.insert(current);
            if (runs_workspace_command(it->second, canonical_worktree, command_template, expected_command)) {
                // Each match higher up replaces the last, and a process that does not match does
                // not end the climb. If listener 500 has parent 400, and only 400 matches, the
                // root is 400.
                outermost = current;
            }
            if (!it->second.parent) break;
            current = *it->second.parent;
        }
        if (outermost) roots.insert(*outermost);
    }
    return roots;
}

std::set<std::uint32_t> reclaim_kill_set(const std::set<std::uint32_t>& roots,
                                         const ProcessSnapshot& snapshot) {
    std::set<std::uint32_t> out;
    // Climbs from every process until it meets a root, so roots themselves are included: with root
    // 400 and 500 as its child, a child 510 of 500 also joins the set.
    for (const auto& [pid, info] : snapshot) {
        std::set<std::uint32_t> visited;
        std::uint32_t current = pid;
        for (;;) {
            if (roots.contains(current)) {
                out.insert(pid);
                break;
            }
            if (!visited.insert(current).second) break;
            auto it = snapshot.find(current);
            if (it == snapshot.end() || !it->second.parent) break;
            current = *it->second.parent;
        }
    }
    return out;
}

support::Expected<std::uint16_t, std::string> select_service_port(const PortRequest& request,
                                                                  PortSelectionHooks hooks) {
    // Empty hooks get the real implementations. `log` has no default, so it is tested before each
    // use.
    if (!hooks.port_free) hooks.port_free = port_is_free;
    if (!hooks.any_port) hooks.any_port = bind_any_port;
    if (!hooks.listeners) hooks.listeners = lsof_listeners;
    if (!hooks.snapshot) hooks.snapshot = take_process_snapshot;
    if (hooks.self_pid == 0) hooks.self_pid = static_cast<std::uint32_t>(getpid());
    if (hooks.clock == nullptr) hooks.clock = &BlockingClock::system();

    const std::uint16_t wanted = request.wanted;
    // Zero means no particular port is wanted. A port in `taken` is neither probed nor reclaimed.
    const bool wanted_usable = wanted != 0 && !request.taken.contains(wanted);
    if (wanted_usable) {
        if (!hooks.port_free(wanted)) reclaim_port(request, hooks);
        // Reclaiming reports no result, so the port is simply probed again.
        if (hooks.port_free(wanted)) return wanted;
    }

    std::uint32_t start = wanted != 0 ? wanted : request.base_port;
    if (start == 0) start = fallback_base_port;
    std::optional<std::uint16_t> chosen;
    for (std::uint32_t offset = 0; offset < port_search_candidates; ++offset) {
        // The sum is 32 bits wide so that it cannot wrap to 0: from 65530 the scan tries up to
        // 65535 and stops at 65536.
        std::uint32_t candidate = start + offset;
        if (candidate > 65535) break;
        auto port = static_cast<std::uint16_t>(candidate);
        if (port == 0 || request.taken.contains(port)) continue;
        if (hooks.port_free(port)) {
            chosen = port;
            break;
        }
    }
    if (!chosen) {
        // With nothing taken, whatever the system offers is acceptable and one try suffices;
        // otherwise it may offer a taken port and is asked again. An error from the hook ends the
        // search at once.
        unsigned attempts = request.taken.empty() ? 1 : system_port_attempts;
        for (unsigned i = 0; i < attempts && !chosen; ++i) {
            auto port = hooks.any_port();
            if (!port) return support::unexpected(std::move(port).error());
            if (!request.taken.contains(*port)) chosen = *port;
        }
        if (!chosen) return support::unexpected(std::string("failed to allocate a free service port"));
    }
    if (wanted != 0 && hooks.log) {
        hooks.log(fmt::format("{} port {} is occupied; using {}", request.service_id, wanted, *chosen));
    }
    return *chosen;
}

}  // namespace tolvane::service_port

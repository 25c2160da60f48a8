/*
 * Reads processes out of /proc and signals a set of them. `take_process_snapshot` walks the
 * numeric directories and builds each entry through `read_process`, which needs a readable stat
 * file and treats the other details as optional. `signal_process_set` later reads stat again and
 * compares start times with that snapshot, so a snapshot must be taken before anything can be
 * signalled.
 */
#include "src/service_port/process_table.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

namespace tolvane::service_port {
namespace fs = std::filesystem;
namespace {

// Reads to end of file instead of asking for the size first, because /proc files report a size of
// 0. An error midway discards what was read, so a partial text is never returned.
std::optional<std::string> read_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // An interrupted read falls through both tests and is simply tried again.
            break;
        } else if (errno != EINTR) {
            close(fd);
            return std::nullopt;
        }
    }
    close(fd);
    return text;
}

// Each NUL ends an entry, so "a\0\0b\0" gives "a", "" and "b": empty arguments keep their place
// and the final NUL adds nothing. A last entry without a NUL is kept too.
std::vector<std::string> split_nul(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\0', pos);
        if (end == std::string_view::npos) end = text.size();
        out.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Parent pid and start time from /proc/{pid}/stat. The command name in parentheses may hold blanks and
// parentheses itself, so fields are counted after its last ")".
bool read_stat(std::uint32_t pid, std::optional<std::uint32_t>& parent, std::uint64_t& start_time) {
    auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) return false;
    std::size_t close_paren = text->rfind(')');
    if (close_paren == std::string::npos) return false;
    std::string_view rest = std::string_view(*text).substr(close_paren + 1);
    // Fields after the name: state(3) ppid(4) ... starttime(22).
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    // Collection stops at 20 fields: index 0 is field 3, so index 1 is the parent pid (field 4)
    // and index 19 the start time (field 22).
    while (pos < rest.size() && fields.size() < 20) {
        while (pos < rest.size() && rest[pos] == ' ') ++pos;
        std::size_t end = rest.find(' ', pos);
        if (end == std::string_view::npos) end = rest.size();
        if (end > pos) fields.push_back(rest.substr(pos, end - pos));
        pos = end;
    }
    if (fields.size() < 20) return false;
    std::uint32_t ppid = 0;
    auto a = std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), ppid);
    auto b = std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), start_time);
    if (a.ec != std::errc() || b.ec != std::errc()) return false;
    parent = ppid == 0 ? std::nullopt : std::optional<std::uint32_t>(ppid);
    return true;
}

}  // namespace

std::optional<ProcessInfo> read_process(std::uint32_t pid) {
    ProcessInfo info;
    info.pid = pid;
    // Without stat there is no start time to recognise the process by later, so the process is
    // left out altogether.
    if (!read_stat(pid, info.parent, info.start_time)) return std::nullopt;
    std::string base = "/proc/" + std::to_string(pid);
    if (auto cmdline = read_file(base + "/cmdline")) info.command_line = split_nul(*cmdline);
    std::error_code ec;
    auto cwd = fs::read_symlink(base + "/cwd", ec);
    if (!ec) info.cwd = cwd.string();
    if (auto env = read_file(base + "/environ")) info.environment = split_nul(*env);
    return info;
}

ProcessSnapshot take_process_snapshot() {
    ProcessSnapshot out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        std::uint32_t pid = 0;
        auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
        // The whole name must be a number; checking the end pointer rejects a name that merely
        // starts with digits.
        if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
        // A process that ended since the directory was listed gives nothing and is skipped.
        if (auto info = read_process(pid)) out.emplace(pid, std::move(*info));
    }
    return out;
}

void signal_process_set(const std::set<std::uint32_t>& pids, const ProcessSnapshot& snapshot, int signal) {
    for (std::uint32_t pid : pids) {
        auto known = snapshot.find(pid);
        if (known == snapshot.end()) continue;
        std::optional<std::uint32_t> parent;
        std::uint64_t start = 0;
        if (!read_stat(pid, parent, start) || start != known->second.start_time) continue;
        kill(static_cast<pid_t>(pid), signal);
    }
}

}  // namespace tolvane::service_port

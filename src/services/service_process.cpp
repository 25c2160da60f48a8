/*
 * Turns a worktree, a command line and a set of variables into a running service process.
 * service_environment checks its inputs, opens the log and assembles shell, arguments and
 * environment; spawn_service then consumes that description and hands back the child. Failures
 * travel as error texts in the Expected results. The description owns both log descriptors, so
 * dropping it without spawning closes them. The helpers for the command template and the variables
 * are pure text functions, and a caller runs them first because their result is an input of
 * service_environment.
 */
#include "src/services/service_process.hpp"

#include "src/services/runtime.hpp"
#include "src/workspace_setup/program.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

extern char** environ;

namespace tolvane::services {
namespace fs = std::filesystem;
namespace {

// Continues searching behind the inserted text, so a value that contains its own placeholder is
// not expanded again: replacing "{port}" with "{port}1" ends after one pass. `from` must not be
// empty, because an empty text is found at every position and the search would not finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

bool exists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

// Overwrites the first entry of that name in place, or appends one. The check for '=' right after
// the name keeps a longer name from matching: for "PATH", the entry "PATHEXT=x" has 'E' at index 4
// and is left alone.
void set_variable(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry = fmt::format("{}={}", name, value);
    for (auto& e : env) {
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') {
            e = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

}  // namespace

// ---- log file ----------------------------------------------------------------------------------------

std::string http_date(db::Millis millis) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Integer division drops the fraction: 1999 ms becomes second 1, shown as "Thu, 01 Jan 1970
    // 00:00:01 GMT". The day and month names come from the tables above, so the process locale has
    // no influence on the text.
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    // The _r form fills the local `tm` instead of a buffer shared between threads.
    gmtime_r(&seconds, &tm);
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[tm.tm_wday], tm.tm_mday,
                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

fs::path service_log_path(const fs::path& logs_dir, std::string_view id) {
    return logs_dir / fmt::format("{}.log", id);
}

// Closes the descriptor held so far before taking over the other one, which would otherwise leak.
// The self check matters because close() would end the very descriptor that is about to be kept.
LogFile& LogFile::operator=(LogFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Repeats after a short write until all text is out and retries when a signal interrupts the call.
// On another error the remaining text is dropped silently. On a closed file it does nothing.
void LogFile::write(std::string_view text) {
    while (fd_ >= 0 && !text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Resetting to -1 makes a second call harmless, which the destructor relies on after an explicit
// close; closing the old number twice could hit a descriptor opened in the meantime.
void LogFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

support::Expected<LogFile, std::string> open_log_file(const fs::path& path, std::string_view label,
                                                      const db::WallClock& clock) {
    // A bare file name has no parent folder, and there is nothing to create for it.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) return support::unexpected(fmt::format("failed to create log directory: {}", ec.message()));
    }
    // O_APPEND moves each write to the current end of the file, so several descriptors open on one
    // log (the starter's and the service's) do not overwrite each other. O_CLOEXEC keeps this
    // descriptor from staying open across an exec.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return support::unexpected(fmt::format("failed to open log: {}", workspace_setup::errno_text(errno)));
    // From here the LogFile owns the descriptor and closes it on every way out, including an
    // exception from formatting the header.
    LogFile file(fd);
    file.write(fmt::format("\n===== {}  {} =====\n", http_date(clock()), label));
    return file;
}

// ---- command and variables ---------------------------------------------------------------------------

std::string expand_command_template(std::string_view command_template, const db::ServiceRecord& record,
                                    std::string_view builtin_url, std::string_view endpoint_id,
                                    std::string_view gateway_url, std::uint16_t port) {
    std::string out(command_template);
    replace_all(out, "{port}", std::to_string(port));
    replace_all(out, "{workspaceId}", record.workspace_id);
    replace_all(out, "{worktree}", record.worktree);
    replace_all(out, "{builtinUrl}", builtin_url);
    replace_all(out, "{endpointId}", endpoint_id);
    replace_all(out, "{gatewayUrl}", gateway_url);
    return out;
}

std::string external_url(std::string_view gateway_url, std::string_view endpoint_id,
                         std::string_view workdir_hash) {
    if (endpoint_id.empty() || gateway_url.empty()) return {};
    while (gateway_url.ends_with('/')) gateway_url.remove_suffix(1);
    return fmt::format("{}/{}/{}", gateway_url, support::text::to_ascii_lower(endpoint_id), workdir_hash);
}

// Unknown inputs still produce an entry with an empty value. When service_environment applies the
// list, that empty value replaces a variable of the same name inherited from the desktop, so no
// stale one reaches the service.
EnvironmentVariables service_variables(const ServiceVariableInputs& in) {
    std::string port = std::to_string(in.port);
    return {
        {"PORT", port},
        {"TOLVANE_PORT", port},
        {"TOLVANE_SERVICE_URL", loopback_url(in.port)},
        {"TOLVANE_SERVICE_ID", in.service_id},
        {"TOLVANE_WORKSPACE_ID", in.workspace_id},
        {"TOLVANE_WORKTREE", in.worktree},
        {"TOLVANE_WORKDIR_HASH", in.workdir_hash},
        {"TOLVANE_EXTERNAL_URL", external_url(in.gateway_url, in.endpoint_id, in.workdir_hash)},
        {"TOLVANE_BUILTIN_URL", in.builtin_url},
        {"TOLVANE_ENDPOINT_ID", in.endpoint_id},
        {"TOLVANE_DAEMON_API_URL", in.daemon_api_url},
        {"TOLVANE_GATEWAY_URL", in.gateway_url},
        {"TOLVANE_DESKTOP", "1"},
        {"TOLVANE_SERVICE_COMMAND", in.service_command},
        {"TOLVANE_SERVICE_COMMAND_TEMPLATE", std::string(service_command_template)},
    };
}

// ---- process description -----------------------------------------------------------------------------

std::optional<std::string> HostEnvironment::get(std::string_view name) const {
    // The first matching entry wins, the same one set_variable would overwrite. An entry such as
    // "HOME=" counts as set and yields an empty text, not nullopt.
    for (const auto& e : entries) {
        if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
            return e.substr(name.size() + 1);
    }
    return std::nullopt;
}

HostEnvironment HostEnvironment::current() {
    HostEnvironment host;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) host.entries.emplace_back(*e);
    // sysconf returns -1 when the system names no limit; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null result when the user has no account entry, so both must be
    // checked. The shell text lies inside `buf` and has to be copied before the buffer goes away.
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_shell != nullptr && found->pw_shell[0] != '\0') {
        host.account_shell = std::string(found->pw_shell);
    }
    return host;
}

std::string home_folder(const HostEnvironment& host) {
    if (auto home = host.get("HOME")) return support::text::decode_utf8_lossy(*home);
    if (auto profile = host.get("USERPROFILE")) return support::text::decode_utf8_lossy(*profile);
    return ".";
}

std::string choose_shell(const HostEnvironment& host) {
    if (auto shell = host.get("SHELL")) {
        if (support::text::is_valid_utf8(*shell) && !support::text::trim(*shell).empty() && exists(*shell))
            return *shell;
    }
    if (host.account_shell && exists(*host.account_shell)) return *host.account_shell;
    if (exists("/bin/zsh")) return "/bin/zsh";
    return "/bin/sh";
}

// The order decides which tool wins, since a search takes the first match: fixed folders, then
// node versions, then the desktop's entries. The fixed folders are listed whether or not they
// exist; node versions need an existing bin folder.
std::string service_search_path(std::string_view home, std::optional<std::string_view> desktop_path) {
    std::vector<std::string> folders{"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};
    fs::path h{std::string(home)};
    for (auto [first, second] : {std::pair{".local", "bin"},
                                 {".npm-global", "bin"},
                                 {".volta", "bin"},
                                 {".asdf", "shims"},
                                 {".cargo", "bin"}}) {
        folders.push_back((h / first / second).string());
    }
    auto add_versions = [&folders](const fs::path& dir, bool fnm) {
        std::error_code ec;
        // With an error code the iterator does not throw: a missing folder sets `ec` and adds
        // nothing, and a failure while advancing ends the loop with the folders found so far.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path bin = fnm ? it->path() / "installation" / "bin" : it->path() / "bin";
            // A separate error code, so that one unreadable version folder does not set `ec` and
            // end the whole loop.
            std::error_code sec;
            if (fs::is_directory(bin, sec)) folders.push_back(bin.string());
        }
    };
    add_versions(h / ".nvm" / "versions" / "node", false);
    add_versions(h / ".fnm" / "node-versions", true);

    if (desktop_path) {
        std::string_view rest = *desktop_path;
        while (true) {
            std::size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            // Empty entries are skipped because a search path reads them as the current folder.
            // With "/bin::/opt/x:/opt/x" only one "/opt/x" is added: "/bin" is already listed, and
            // so is "/opt/x" the second time.
            if (!entry.empty() && std::find(folders.begin(), folders.end(), entry) == folders.end()) {
                folders.emplace_back(entry);
            }
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    std::string out;
    for (const auto& f : folders) {
        if (!out.empty()) out += ':';
        out += f;
    }
    return out;
}

support::Expected<ServiceProcessDescription, std::string> service_environment(
    std::string_view worktree, std::string_view command_line, const EnvironmentVariables& variables,
    std::string_view id, const fs::path& logs_dir, const HostEnvironment& host, const db::WallClock& clock) {
    ServiceProcessDescription desc;
    desc.cwd = util::strip_verbatim_prefix(worktree);
    std::error_code ec;
    // Folder and command are checked before the log is opened, so a refused request creates no log
    // file. The error code form reports a missing folder as a status instead of throwing.
    if (!fs::is_directory(fs::status(desc.cwd, ec))) {
        return support::unexpected(fmt::format("working directory does not exist: {}", desc.cwd));
    }
    desc.command_line = std::string(support::text::trim(command_line));
    if (desc.command_line.empty()) return support::unexpected(std::string("service command is empty"));

    auto log = open_log_file(service_log_path(logs_dir, id), desc.command_line, clock);
    if (!log) return support::unexpected(std::move(log).error());
    desc.stdout_log = std::move(*log);
    // Each LogFile closes its own descriptor, so standard error needs a separate one. The
    // duplicate shares the open file and its append mode. The minimum of 3 keeps this copy off the
    // numbers of the standard streams, even when the desktop runs with one of them closed.
    int dup = fcntl(desc.stdout_log.fd(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
        return support::unexpected(
            fmt::format("failed to duplicate log handle: {}", workspace_setup::errno_text(errno)));
    }
    desc.stderr_log = LogFile(dup);

    desc.shell = choose_shell(host);
    desc.argv = {desc.shell, "-lc", desc.command_line};

    desc.env = host.entries;
    auto desktop_path = host.get("PATH");
    set_variable(
        desc.env, "PATH",
        service_search_path(home_folder(host),
                            desktop_path ? std::optional<std::string_view>(*desktop_path) : std::nullopt));
    set_variable(desc.env, "NO_COLOR", "1");
    set_variable(desc.env, "npm_config_color", "false");
    set_variable(desc.env, "TERM", "dumb");
    // Applied last, so a service variable wins over an inherited entry and over the settings made
    // above.
    for (const auto& [name, value] : variables) set_variable(desc.env, name, value);
    return desc;
}

support::Expected<ChildProcess, std::string> spawn_service(ServiceProcessDescription desc) {
    workspace_setup::SpawnRequest s;
    s.program = desc.shell;
    s.argv = std::move(desc.argv);
    s.cwd = std::move(desc.cwd);
    s.env = std::move(desc.env);
    s.stdout_fd = desc.stdout_log.fd();
    s.stderr_fd = desc.stderr_log.fd();
    s.new_process_group = true;
    auto pid = workspace_setup::spawn_process(s);
    // The descriptors must stay open until the spawn has used them. Closing before the result is
    // checked releases them on success and on failure alike.
    desc.stdout_log.close();
    desc.stderr_log.close();
    if (!pid)
        return support::unexpected(
            fmt::format("failed to start service: {}", workspace_setup::errno_text(pid.error())));
    return ChildProcess(static_cast<std::uint32_t>(*pid));
}

}  // namespace tolvane::services

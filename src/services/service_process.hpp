// Setting up a service process: its log file, the command template, the service variables of its
// environment, and the process description (the user's login shell running the command line in the
// worktree, both outputs appended to the log file, its own process group).
//
// The command line runs through the shell because it is the workspace's npm command chain; nothing
// from outside is put into it: the port, the URLs and the ids reach the process only as environment
// variables.
#pragma once

#include "src/db/records.hpp"
#include "src/db/db.hpp"
#include "src/services/child_process.hpp"
#include "support/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::services {

// The only service command; it is never taken from a record, a setting or the environment.
inline constexpr std::string_view service_command_template = "npm run daemon";
// The label of the log header written before the workspace is prepared.
inline constexpr std::string_view preparing_log_label = "Preparing workspace";

// ---- log file ----------------------------------------------------------------------------------------

// The IMF-fixdate of HTTP ("Tue, 15 Dec 2026 04:53:09 GMT") of a wall-clock time.
std::string http_date(db::Millis millis);

// `logs_dir` / "{id}.log".
std::filesystem::path service_log_path(const std::filesystem::path& logs_dir, std::string_view id);

// A log file opened for appending. Writes never fail towards the caller.
class LogFile {
public:
    LogFile() = default;
    explicit LogFile(int fd) : fd_(fd) {}
    LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    LogFile& operator=(LogFile&& other) noexcept;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    int fd() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void write(std::string_view text);
    void close();

private:
    int fd_ = -1;
};

// Creates the missing folders, opens the file for appending (created 0666 before the file-creation
// mask) and appends "\n===== {date}  {label} =====\n" (a failed header write is ignored). Errors:
// "failed to create log directory: {}", "failed to open log: {}".
support::Expected<LogFile, std::string> open_log_file(const std::filesystem::path& path,
                                                      std::string_view label,
                                                      const db::WallClock& clock = db::system_now_ms);

// ---- command and variables ---------------------------------------------------------------------------

// Replaces, in this order and at every occurrence, "{port}", "{workspaceId}", "{worktree}",
// "{builtinUrl}", "{endpointId}" and "{gatewayUrl}"; a value holding a later placeholder gets it replaced
// too.
std::string expand_command_template(std::string_view command_template, const db::ServiceRecord& record,
                                    std::string_view builtin_url, std::string_view endpoint_id,
                                    std::string_view gateway_url, std::uint16_t port);

// "{gateway without trailing '/'}/{endpoint id lower-cased}/{hash}", or "" unless the endpoint id and the
// gateway URL are both known.
std::string external_url(std::string_view gateway_url, std::string_view endpoint_id,
                         std::string_view workdir_hash);

// What the service variables are made of; unknown values are empty texts.
struct ServiceVariableInputs {
    std::uint16_t port = 0;
    std::string service_id;
    std::string workspace_id;
    std::string worktree;      // as stored
    std::string workdir_hash;  // of the worktree
    std::string builtin_url;
    std::string endpoint_id;      // as the daemon handle holds it
    std::string daemon_api_url;   // "http://127.0.0.1:{api port}" or ""
    std::string gateway_url;      // "http://127.0.0.1:{gateway port}" or ""
    std::string service_command;  // the template expanded with the chosen port
};

using EnvironmentVariables = std::vector<std::pair<std::string, std::string>>;

// The fifteen service variables, always all present, in their fixed order (PORT, TOLVANE_PORT,
// TOLVANE_SERVICE_URL, ..., TOLVANE_SERVICE_COMMAND_TEMPLATE).
EnvironmentVariables service_variables(const ServiceVariableInputs& inputs);

// ---- process description -----------------------------------------------------------------------------

// What the description takes from the desktop's own environment.
struct HostEnvironment {
    std::vector<std::string> entries;          // "NAME=value", inherited by the service
    std::optional<std::string> account_shell;  // the login shell of the desktop's user account

    std::optional<std::string> get(std::string_view name) const;
    static HostEnvironment current();
};

// HOME, else USERPROFILE, else "." (invalid UTF-8 replaced).
std::string home_folder(const HostEnvironment& host);
// The shell: SHELL when it is valid UTF-8, not blank and names an existing entry (used untrimmed); else
// the account's login shell when it exists; else /bin/zsh when it exists; else /bin/sh.
std::string choose_shell(const HostEnvironment& host);
// The service's PATH: the system folders, the user's tool folders under `home` (and each installed
// nvm/fnm node version's bin folder), then the desktop's own entries not listed yet.
std::string service_search_path(std::string_view home, std::optional<std::string_view> desktop_path);

struct ServiceProcessDescription {
    std::string shell;
    std::vector<std::string> argv;  // shell, "-lc", command line
    std::string cwd;
    std::vector<std::string> env;  // the whole environment
    LogFile stdout_log;
    LogFile stderr_log;        // a duplicate of the same file
    std::string command_line;  // trimmed
};

// Builds the description: the worktree must be an existing folder ("working directory does not exist:
// {}"), the command line not blank ("service command is empty"); opens the service's log file in
// `logs_dir` with the command line as label and duplicates it for standard error ("failed to duplicate
// log handle: {}"); the environment is the desktop's with PATH, NO_COLOR=1, npm_config_color=false,
// TERM=dumb and then `variables` set.
support::Expected<ServiceProcessDescription, std::string> service_environment(
    std::string_view worktree, std::string_view command_line, const EnvironmentVariables& variables,
    std::string_view id, const std::filesystem::path& logs_dir,
    const HostEnvironment& host = HostEnvironment::current(), const db::WallClock& clock = db::system_now_ms);

// Spawns the described process as the leader of a new process group; the desktop's copies of the log
// handles are closed afterwards. Error: "failed to start service: {}".
support::Expected<ChildProcess, std::string> spawn_service(ServiceProcessDescription desc);

}  // namespace tolvane::services

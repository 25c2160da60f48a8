/*
 * Builds the JSON view of stored services and reads the end of their logs. A view joins the
 * database record with the live runtime entry: live values win when there is an entry, and the
 * last stored values stand in otherwise. The list of services is fetched first and each state
 * built from it afterwards, so the states of one list can reflect slightly different moments. Log
 * reading is independent of both and works on a bounded window at the end of the file, answering
 * with an empty text when nothing usable can be read.
 */
#include "src/services/service_state.hpp"

#include "src/db/db.hpp"
#include "src/services/service_process.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace tolvane::services {

namespace fs = std::filesystem;

std::uint16_t port_from_last_url(std::string_view last_url, std::uint16_t fallback) {
    std::string_view rest = last_url;
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return fallback;
    for (char c : rest) {
        if (c < '0' || c > '9') return fallback;
    }
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Parsed into 32 bits so that too large a number is noticed instead of wrapping: 70000 fits
    // `value` but exceeds 65535 and gives the fallback. Numbers beyond 32 bits are reported
    // through `error`.
    if (error != std::errc() || end != rest.data() + rest.size() || value > 65535) return fallback;
    return static_cast<std::uint16_t>(value);
}

nlohmann::json service_state(ServiceRuntimeTable& table, SharedDatabase& database, const fs::path& logs_dir,
                             const db::ServiceRecord& record) {
    // Taken once, so pid, port, status and url below come from the same snapshot even if the
    // service changes meanwhile.
    auto snapshot = table.snapshot(record.id);
    std::string workspace_name = database.with([&](db::Database& d) {
        auto workspace = db::read_workspace(d, record.workspace_id);
        // A workspace that is missing or cannot be read gives an empty name; the state is still
        // built.
        return (workspace && *workspace) ? (*workspace)->name : std::string();
    });

    nlohmann::json state = nlohmann::json::object();
    state["autoRestart"] = record.auto_restart;
    state["command"] = std::string(service_command_template);
    state["enabled"] = record.enabled;
    state["id"] = record.id;
    // A path may hold arbitrary bytes, while the JSON library refuses to serialize invalid UTF-8.
    state["logPath"] = support::text::decode_utf8_lossy(service_log_path(logs_dir, record.id).native());
    if (snapshot) {
        state["pid"] = snapshot->pid;
        state["port"] = snapshot->port;
        state["status"] = snapshot->status;
        state["url"] = snapshot->url;
    } else {
        // No runtime entry means no known process, hence pid 0. The port in the last URL is
        // preferred to the record's own, which is only the fallback.
        state["pid"] = 0;
        state["port"] = port_from_last_url(record.last_url, record.port);
        state["status"] = record.last_status;
        state["url"] = record.last_url;
    }
    state["updatedAt"] = record.updated_at;
    state["workdirHash"] = util::workdir_hash(record.worktree);
    state["workspaceId"] = record.workspace_id;
    state["workspaceName"] = std::move(workspace_name);
    state["worktree"] = record.worktree;
    return state;
}

std::vector<nlohmann::json> service_views(ServiceRuntimeTable& table, SharedDatabase& database,
                                          const fs::path& logs_dir) {
    // The database lock is released before the states are built: each state takes it again.
    std::vector<db::ServiceRecord> records = database.with([](db::Database& d) {
        auto list = db::list_services(d);
        // A failed query yields an empty list, so callers cannot tell it from having no services.
        return list ? std::move(*list) : std::vector<db::ServiceRecord>();
    });
    std::vector<nlohmann::json> views;
    views.reserve(records.size());
    for (const auto& record : records) views.push_back(service_state(table, database, logs_dir, record));
    return views;
}

// Joins the last `count` lines with "\n" and without a final newline; 0 counts as 1. "a\r\nb\nc\n"
// with 2 gives "b\nc": the closing newline does not add an empty line. The collected lines are
// views into `text`, copied only into the result.
std::string last_lines(std::string_view text, std::size_t count) {
    std::size_t wanted = count == 0 ? 1 : count;
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));  // an unterminated last line keeps a trailing "\r"
            break;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        pos = nl + 1;
    }
    // The comparison comes first because the sizes are unsigned: 3 lines with 10 wanted would
    // otherwise wrap to a huge index.
    std::size_t first = lines.size() > wanted ? lines.size() - wanted : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out.push_back('\n');
        out.append(lines[i]);
    }
    return out;
}

std::string tail_log(const fs::path& logs_dir, std::string_view id, std::size_t count) {
    // A service's log is a plain file name inside the logs folder.
    if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos) return {};
    fs::path path = service_log_path(logs_dir, id);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};

    off_t start = 0;
    struct stat st {};
    // A file smaller than the window is read from the beginning. At exactly the window size
    // `start` is 0 too, so `start` > 0 means that bytes were left out, which the trimming below
    // depends on.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(log_tail_window)) {
        start = st.st_size - static_cast<off_t>(log_tail_window);
    }
    // After a failed seek the new descriptor still stands at the beginning, and `start` must say
    // so or the trimming below would run on a complete text.
    if (::lseek(fd, start, SEEK_SET) < 0) start = 0;

    std::string bytes;
    bytes.reserve(start > 0 ? log_tail_window : static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0));
    char buf[16 * 1024];
    for (;;) {
        // Reads to the end of the file rather than a fixed amount. A service may append meanwhile,
        // so the result can be longer than the reserved size.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of file, or a failure that keeps what was read
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);

    std::string_view text = bytes;
    if (start > 0) {
        // The window may begin inside a character: drop its continuation bytes (at most three).
        for (int i = 0; i < 3 && !text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80; ++i) {
            text.remove_prefix(1);
        }
    }
    // The check covers the whole window: one invalid byte in it makes the result empty, even when
    // the requested lines are valid.
    if (!support::text::is_valid_utf8(text)) return {};
    // With a cut window the first line may be only the rest of a longer one; it shows up when
    // `count` reaches back that far.
    return last_lines(text, count);
}

}  // namespace tolvane::services

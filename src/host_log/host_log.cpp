#include "src/host_log/host_log.hpp"

#include "src/app_state/app_state.hpp"
#include "src/util/util.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::host_log {
namespace {

// Writes all of `text` to `fd`, repeating interrupted and partial writes; gives up on an error.
void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void remember(app_state::AppState& state, const std::string& line) {
    state.host_log_lines.with([&](std::deque<std::string>& lines) {
        lines.push_back(line);
        while (lines.size() > app_state::host_log_capacity) lines.pop_front();
    });
}

void append_to_file(const std::string& line) {
    std::string path = (util::logs_dir() / file_name).string();
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > max_file_bytes) {
        ::unlink(path.c_str());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // One write per record, so that lines of different threads do not interleave.
    write_all(fd, fmt::format("{} {}\n", util::now_millis(), line));
    ::close(fd);
}

}  // namespace

void host_log(desktop_kit::Kit& kit, std::string_view category, std::string_view message) {
    try {
        std::string_view trimmed = support::text::trim_end(message);
        if (trimmed.empty()) return;
        std::string line = fmt::format("[{}] {}", category, trimmed);

        write_all(STDERR_FILENO, line + "\n");
        if (auto state = app_state::try_app_state(kit)) remember(*state, line);
        append_to_file(line);
        kit.emit_to_all(std::string(page_event),
                        desktop_kit::Json{{"source", std::string(category)}, {"line", std::string(trimmed)}});
    } catch (...) {
        // Logging never fails its caller (an allocation failure included).
    }
}

}  // namespace tolvane::host_log

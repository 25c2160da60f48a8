/*
 * Switches launch at login by creating or deleting one desktop entry file, whose mere presence is
 * the on state. Enabling works out the path and the complete text first, then makes the folders
 * and moves the finished file into place; disabling unlinks it. Nothing is cached, so every
 * operation derives the path from the environment again. set_launch_at_login changes the file
 * before it records the setting, so the setting follows the file and not the other way round.
 */
#include "src/autostart/autostart.hpp"

#include "src/app_state/app_state.hpp"
#include "src/db/settings.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvane::autostart {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool is_absolute_value(const char* value) { return value && value[0] == '/'; }

bool has_control(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Characters an unquoted Exec argument may hold; anything else is quoted.
bool plain_exec_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-=:,@").find(c) != std::string_view::npos;
}

// Creates one level only, so the parent must exist. Calling mkdir first and looking only on EEXIST
// leaves no gap between check and creation: a folder that another process has just made counts as
// success. stat follows links, so a link to a directory is accepted, and anything else in the way
// is reported as ENOTDIR.
Result<void> make_dir(const std::filesystem::path& dir, mode_t mode) {
    if (::mkdir(dir.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == EEXIST) {
        struct stat info {};
        if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
        err = ENOTDIR;
    }
    return support::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text(err)));
}

Result<void> write_file(const std::filesystem::path& path, std::string_view text) {
    std::string temp = path.string() + ".tmp";
    // The temporary file sits beside the target, which keeps the later rename on one file system.
    // O_TRUNC discards what an interrupted run left behind, and O_NOFOLLOW makes a symbolic link
    // under this name an error instead of writing through it.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return support::unexpected(fmt::format("cannot write {}: {}", temp, errno_text(errno)));
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes count as a failure, since retrying could loop forever.
        if (n <= 0) {
            std::string error = n < 0 ? errno_text(errno) : "no bytes written";
            ::close(fd);
            ::unlink(temp.c_str());
            return support::unexpected(fmt::format("cannot write {}: {}", temp, error));
        }
        // write may take only part of the text; the rest goes round again.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Renamed into place, so a login never finds half an entry.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // The error text is taken before unlink can overwrite errno.
        std::string error = errno_text(errno);
        ::unlink(temp.c_str());
        return support::unexpected(fmt::format("cannot write {}: {}", path.string(), error));
    }
    return {};
}

}  // namespace

std::string exec_argument(std::string_view argument) {
    // An empty argument must be quoted as "", or it would vanish from the command line.
    bool plain = !argument.empty();
    for (char c : argument) plain = plain && plain_exec_char(c);
    std::string quoted;
    if (plain) {
        quoted = argument;
    } else {
        quoted = "\"";
        for (char c : argument) {
            // These four keep a special meaning inside double quotes, so each gets a backslash of
            // its own.
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
            quoted += c;
        }
        quoted += '"';
    }
    // The key's value is a string: its own escape doubles every backslash; "%" starts a field code.
    std::string value;
    // This second pass works on the quoted text, so the two escapes add up: a single backslash in
    // the argument becomes two above and four here, and a$b ends up as "a\\$b" with its quotes. A
    // percent sign forces quotes and is then doubled, so 50% becomes "50%%".
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

LaunchAtLogin::LaunchAtLogin(std::string name, std::string program, std::vector<std::string> arguments)
    : name_(std::move(name)), program_(std::move(program)), arguments_(std::move(arguments)) {}

// If the link cannot be resolved, the program stays empty and no error shows here; entry_text
// refuses it later, so enable fails while disable and is_enabled, which need only the name, still
// work.
LaunchAtLogin LaunchAtLogin::for_this_program(std::string name) {
    std::error_code error;
    std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", error);
    return LaunchAtLogin(std::move(name), error ? std::string() : exe.string(), {std::string(background_argument)});
}

// An empty variable fails the leading-slash test just like an unset one, so XDG_CONFIG_HOME=""
// falls through to HOME.
Result<std::filesystem::path> LaunchAtLogin::entry_path() const {
    std::filesystem::path config;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (is_absolute_value(xdg)) {
        config = xdg;
    } else if (is_absolute_value(home)) {
        config = std::filesystem::path(home) / ".config";
    } else {
        return support::unexpected(std::string("could not find the home directory"));
    }
    return config / "autostart" / (name_ + ".desktop");
}

Result<std::string> LaunchAtLogin::entry_text() const {
    // The name is both a file name and a line of the entry: a slash would lead to another folder,
    // and a line break would start a new key.
    if (name_.empty() || name_.find('/') != std::string::npos || has_control(name_)) {
        return support::unexpected(fmt::format("invalid application name {:?}", name_));
    }
    if (program_.empty()) return support::unexpected(std::string("the executable path is missing"));
    if (program_.front() != '/') {
        return support::unexpected(fmt::format("the executable path {} is not absolute", program_));
    }
    std::string exec = exec_argument(program_);
    for (const auto& argument : arguments_) exec += " " + exec_argument(argument);
    // A line break would end the key early and could add keys of its own.
    if (has_control(exec)) {
        return support::unexpected(std::string("the command line cannot be written into an autostart entry"));
    }
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Exec={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name_, exec);
}

Result<void> LaunchAtLogin::enable() const {
    auto path = entry_path();
    if (!path) return support::unexpected(std::move(path).error());
    // The text is built before any folder is made, so a refused name or program leaves the disk
    // untouched.
    auto text = entry_text();
    if (!text) return support::unexpected(std::move(text).error());
    // For "/home/u/.config/autostart/App.desktop" these are "/home/u/.config/autostart" and
    // "/home/u/.config", made from the outside in because make_dir adds one level at a time.
    std::filesystem::path folder = path->parent_path();
    std::filesystem::path config = folder.parent_path();
    // The configuration folder is private by the XDG convention; the autostart folder takes the mask.
    if (auto made = make_dir(config, 0700); !made) return made;
    if (auto made = make_dir(folder, 0777); !made) return made;
    return write_file(*path, *text);
}

Result<void> LaunchAtLogin::disable() const {
    auto path = entry_path();
    if (!path) return support::unexpected(std::move(path).error());
    // ENOENT covers a missing entry and a missing folder; either way the wanted state already
    // holds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return support::unexpected(fmt::format("cannot remove {}: {}", path->string(), errno_text(errno)));
    }
    return {};
}

Result<bool> LaunchAtLogin::is_enabled() const {
    auto path = entry_path();
    if (!path) return support::unexpected(std::move(path).error());
    struct stat info {};
    if (::stat(path->c_str(), &info) == 0) return true;
    // ENOTDIR means that a part of the path is not a folder, so no entry can be there. Other
    // errors, such as a denied search, leave the answer unknown and are reported.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return support::unexpected(fmt::format("cannot read {}: {}", path->string(), errno_text(errno)));
}

Result<void> set_launch_at_login(desktop_kit::Kit& kit, bool enabled) {
    auto& launcher = kit.state<LaunchAtLogin>();
    auto switched = enabled ? launcher.enable() : launcher.disable();
    // Returning here keeps the stored setting in step with the file, which did not switch.
    if (!switched) {
        return support::unexpected(fmt::format("failed to {} launch at login: {}", enabled ? "enable" : "disable",
                                               switched.error()));
    }
    auto& state = app_state::app_state(kit);
    state.db.with([&](db::Database& database) {
        (void)db::write_setting(database, db::setting::autostart, enabled ? "true" : "false");
    });
    return {};
}

}  // namespace tolvane::autostart

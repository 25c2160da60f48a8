#include "src/workspace_setup/prepare.hpp"

#include "support/json/json.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tolvane::workspace_setup {
namespace fs = std::filesystem;
namespace {

std::string sys_text(int err) {
    char buf[256];
    return std::string(strerror_r(err, buf, sizeof buf));
}

// A package.json larger than this is refused rather than read into memory.
constexpr off_t max_package_size = 1 << 20;

// The file's text; nullopt when it does not exist; the failure text otherwise. Only a regular file is
// read, and never through a link: a link to a device or a pipe would hang the start, and one to a file
// outside the workspace would get that file rewritten.
support::Expected<std::optional<std::string>, std::string> read_text(const fs::path& file) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return support::unexpected(std::string("package.json must not be a link"));
        return support::unexpected(fmt::format("Cannot read package.json: {}", sys_text(errno)));
    }
    struct stat st {};
    std::string failure;
    if (fstat(fd, &st) != 0) failure = fmt::format("Cannot read package.json: {}", sys_text(errno));
    else if (S_ISDIR(st.st_mode)) failure = fmt::format("Cannot read package.json: {}", sys_text(EISDIR));
    else if (!S_ISREG(st.st_mode)) failure = "package.json must be a regular file";
    else if (st.st_size > max_package_size) failure = "package.json is larger than 1 MiB";
    std::string text;
    char buf[16384];
    while (failure.empty()) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
            // The file may grow while it is read.
            if (text.size() > static_cast<std::size_t>(max_package_size)) failure = "package.json is larger than 1 MiB";
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            failure = fmt::format("Cannot read package.json: {}", sys_text(errno));
        }
    }
    close(fd);
    if (!failure.empty()) return support::unexpected(std::move(failure));
    return std::optional<std::string>(std::move(text));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes the text to a temporary file beside the target and renames it over the target, so that a full
// disk or a crash never leaves a cut-off package.json. The rename replaces the name in the workspace,
// never what a link there would point to; an existing regular file keeps its permission bits.
support::Expected<void, int> replace_file(const fs::path& target, std::string_view text) {
    mode_t mode = 0666;
    struct stat st {};
    bool existed = lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (existed) mode = st.st_mode & 07777;

    std::string temp = target.string() + ".tolvane-tmp-XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return support::unexpected(errno);
    int err = 0;
    // mkostemp creates 0600; give the file the old bits, or 0666 less the umask for a new one.
    if (existed) {
        if (fchmod(fd, mode) != 0) err = errno;
    } else {
        mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd, mode & ~mask) != 0) err = errno;
    }
    if (err == 0 && !write_all(fd, text)) err = errno;
    if (err == 0 && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && rename(temp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) {
        unlink(temp.c_str());
        return support::unexpected(err);
    }
    return {};
}

bool has_skill_file(const fs::path& worktree, std::string_view skill) {
    for (std::string_view folder : skill_folders) {
        std::error_code ec;
        auto st = fs::status(worktree / folder / skill / "SKILL.md", ec);
        if (!ec && fs::is_regular_file(st)) return true;
    }
    return false;
}

}  // namespace

support::Expected<std::string, std::string> prepare_workspace(std::string_view worktree) {
    fs::path file = fs::path(worktree) / package_file_name;
    auto text = read_text(file);
    if (!text) return support::unexpected(text.error());

    nlohmann::json doc;
    if (!*text) {
        doc = nlohmann::json::object({{"private", true}});
    } else {
        support::json::Reader reader(**text);
        auto read = reader.read_value(doc);
        if (read) read = reader.finish();
        if (!read)
            return support::unexpected(fmt::format("Invalid package.json: {}", read.error().to_string()));
    }
    if (!doc.is_object()) return support::unexpected(std::string("package.json must contain an object"));

    for (const char* member : {"scripts", "dependencies", "devDependencies", "optionalDependencies"}) {
        auto it = doc.find(member);
        if (it != doc.end() && !it->is_object()) {
            return support::unexpected(fmt::format("package.json {} must be an object", member));
        }
    }

    bool changed = false;
    bool depends = false;
    for (const char* member : {"dependencies", "devDependencies", "optionalDependencies"}) {
        auto it = doc.find(member);
        if (it != doc.end() && it->contains(app_package_name)) depends = true;
    }
    if (!depends) {
        auto& deps = doc["dependencies"];
        if (deps.is_null()) deps = nlohmann::json::object();
        deps[std::string(app_package_name)] = std::string(app_package_requirement);
        changed = true;
    }

    auto& scripts = doc["scripts"];
    if (scripts.is_null()) scripts = nlohmann::json::object();
    auto daemon = scripts.find("daemon");
    if (daemon != scripts.end() && !daemon->is_string()) {
        return support::unexpected(std::string("package.json scripts.daemon must be a string"));
    }
    if (daemon == scripts.end() || support::text::trim(daemon->get_ref<const std::string&>()).empty()) {
        scripts["daemon"] = std::string(default_daemon_script);
        changed = true;
    }

    if (!changed) return std::string(message_existing);
    std::string out = doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back('\n');
    if (auto w = replace_file(file, out); !w) {
        return support::unexpected(fmt::format("Cannot write package.json: {}", sys_text(w.error())));
    }
    return std::string(message_completed);
}

bool workspace_skills_missing(std::string_view worktree) {
    fs::path root(worktree);
    for (std::string_view skill : agent_skills) {
        if (!has_skill_file(root, skill)) return true;
    }
    return false;
}

std::string service_command_line(bool skills_missing) {
    if (!skills_missing) return "npm i && npm run daemon";
    std::string skills;
    for (std::string_view s : agent_skills) {
        skills += ' ';
        skills += s;
    }
    return fmt::format("npm i && npx -y {} add {} --skill{} --agent '*' --yes && npm run daemon",
                       skills_installer, skills_package, skills);
}

}  // namespace tolvane::workspace_setup

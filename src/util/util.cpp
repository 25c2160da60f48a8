/*
 * Finds the home, data and log folders, brings paths into one comparable form, makes ids and
 * timestamps, hands targets to the system opener and shortens text. Path handling is layered: the
 * folder hash uses the canonical path, which first expands the home shorthand and strips verbatim
 * prefixes. Asking for the data or log folder also creates it. Path helpers fall back to a usable
 * text on failure, while opening a target reports an error text.
 */
#include "src/util/util.hpp"

#include "support/codec/codec.hpp"
#include "support/crypto/crypto.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvane::util {
namespace {

// The data directory holds the control token and the session's databases: owner-only.
constexpr mode_t private_dir_mode = 0700;

// Creates every missing level of `dir`; errors are left for whoever opens a file in it.
void create_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path current;
    for (const auto& part : dir) {
        current /= part;
        // The root needs no creating, and a trailing slash yields an empty last part. For /a/b/
        // the calls are therefore mkdir /a and mkdir /a/b. A level that already exists, or that
        // another process creates meanwhile, gives EEXIST and the walk goes on.
        if (part == current.root_path() || part.empty()) continue;
        if (::mkdir(current.c_str(), private_dir_mode) != 0 && errno != EEXIST) return;
    }
}

bool has_metadata(const std::string& path) {
    // stat follows symbolic links, so a dangling link counts as absent, while a folder counts as
    // present.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string errno_message(int err) { return std::strerror(err); }

}  // namespace

std::string home_dir() {
    for (const char* name : {"HOME", "USERPROFILE"}) {
        if (const char* value = std::getenv(name)) return support::text::decode_utf8_lossy(value);
    }
    // With neither variable set, paths built on the home folder become relative to the current
    // directory.
    return ".";
}

std::filesystem::path data_dir() {
    std::filesystem::path dir;
    if (const char* value = std::getenv(std::string(desktop_dir_variable).c_str())) {
        dir = value;
    } else {
        dir = std::filesystem::path(home_dir()) / ".tolvane" / "desktop";
    }
    create_private_dirs(dir);
    return dir;
}

std::filesystem::path logs_dir() {
    std::filesystem::path dir = data_dir() / "logs";
    create_private_dirs(dir);
    return dir;
}

std::string strip_verbatim_prefix(std::string_view text) {
    constexpr std::string_view verbatim = "\\\\?\\";
    // Only two forms have a plain equivalent: \\?\UNC\server\share becomes \\server\share, and
    // \\?\C:\work becomes C:\work. Anything else, including \\?\C: without a separator after the
    // colon, comes back unchanged.
    if (!text.starts_with(verbatim)) return std::string(text);
    std::string_view rest = text.substr(verbatim.size());
    if (rest.size() >= 4 && support::text::eq_ignore_ascii_case(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
        return "\\\\" + std::string(rest.substr(4));
    }
    bool letter = !rest.empty() && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
    if (letter && rest.size() >= 3 && rest[1] == ':' && (rest[2] == '\\' || rest[2] == '/')) {
        return std::string(rest);
    }
    return std::string(text);
}

std::string expand_home(std::string_view text) {
    std::string_view trimmed = support::text::trim(text);
    std::string out;
    if (trimmed == "~") {
        out = home_dir();
    } else if (trimmed.starts_with("~/") || trimmed.starts_with("~\\")) {
        // Path joining: an absolute rest replaces the home folder, an empty one leaves a separator.
        out = (std::filesystem::path(home_dir()) / std::string(trimmed.substr(2))).string();
    } else {
        // A form such as ~name is not expanded, only a lone tilde or one followed by a separator.
        out = std::string(trimmed);
    }
    return strip_verbatim_prefix(out);
}

std::string canonical_path(std::string_view text) {
    std::string expanded = expand_home(text);
    // realpath would stop at the NUL and resolve a shorter, different path.
    if (expanded.find('\0') != std::string::npos) return expanded;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(expanded.c_str(), nullptr), &std::free);
    // realpath fails when a component does not exist, so a missing folder keeps its expanded
    // spelling, with links and dot segments unresolved.
    if (!resolved) return expanded;
    return strip_verbatim_prefix(support::text::decode_utf8_lossy(resolved.get()));
}

std::string workdir_hash(std::string_view text) {
    auto digest = support::crypto::sha256(canonical_path(text));
    // The first 8 of the digest's 32 bytes give 16 hex digits. Two spellings of one existing
    // folder, say through a symbolic link, hash alike.
    return support::codec::hex_encode(std::span<const std::uint8_t>(digest.data(), 8));
}

std::string new_uuid(char prefix) {
    std::array<std::uint8_t, 16> bytes{};
    support::crypto::random_bytes(bytes);
    // The masks overwrite only the fixed bits and keep the random rest: 0xab becomes 0x4b here,
    // and 0xff becomes 0xbf in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10
    std::string id(1, prefix);
    id += support::codec::hex_encode(bytes);
    return id;
}

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a
    // huge number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

support::Expected<void, std::string> open_with_system(std::string_view target) {
    return open_with_system(target, std::string(system_opener));
}

support::Expected<void, std::string> open_with_system(std::string_view target, const std::string& opener) {
    std::string text(support::text::trim(target));
    if (text.empty()) return support::unexpected(std::string("URL cannot be empty"));
    constexpr std::string_view refused = "only http/https URLs or local paths can be opened";
    // A NUL would cut the argument short and open something other than what was asked.
    if (text.find('\0') != std::string::npos) return support::unexpected(std::string(refused));

    // The lowered copy serves only the scheme tests; the opener gets the original case, which
    // matters in paths.
    std::string lower = support::text::to_ascii_lower(text);
    bool accepted = lower.starts_with("file://");
    if (!accepted && has_metadata(text)) {
        accepted = true;
        // A relative path such as "-x" would read as an option of the opener.
        if (text.starts_with("-")) text = std::filesystem::absolute(text).string();
    }
    if (!accepted) accepted = lower.starts_with("http://") || lower.starts_with("https://");
    if (!accepted) return support::unexpected(std::string(refused));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child keeps only the three standard descriptors, so an opener that lives on cannot hold
    // this process's files or sockets open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The target travels as a single argument without a shell, so spaces and quotes in it need no
    // escaping.
    std::vector<char*> argv{const_cast<char*>(opener.c_str()), text.data(), nullptr};
    pid_t pid = 0;
    int spawned = ::posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return support::unexpected(fmt::format("failed to launch the system opener: {}", errno_message(spawned)));
    }

    int status = 0;
    // Blocks until the opener exits, which also reaps the child; a signal that interrupts the wait
    // just restarts it.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return support::unexpected(
                fmt::format("failed to launch the system opener: {}", errno_message(errno)));
        }
    }
    // An opener killed by a signal has no exit code and is reported as -1.
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0) return support::unexpected(fmt::format("open failed with exit code {}", code));
    return {};
}

std::string shorten(std::string_view text, std::size_t max_chars) {
    constexpr std::string_view ellipsis = "\u2026";
    // Byte offsets where each character starts.
    std::vector<std::size_t> starts;
    for (std::size_t pos = 0; pos < text.size(); pos += support::text::decode_at(text, pos).length) {
        starts.push_back(pos);
    }
    if (starts.size() <= max_chars) return std::string(text);
    std::string out(ellipsis);
    // The end of the text is kept, and the ellipsis counts towards the limit: abcdefgh with a
    // limit of 5 starts at character 8 - 4 = 4 and gives the ellipsis plus efgh. With a limit of 1
    // the index would run past the last start, and with 0 the subtraction would wrap, so both
    // leave the ellipsis alone.
    if (max_chars > 1) out += text.substr(starts[starts.size() - (max_chars - 1)]);
    return out;
}

}  // namespace tolvane::util

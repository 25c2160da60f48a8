/*
 * Turns a folder path into a workspace root in three steps: home expansion, resolution to a real
 * path that must exist, then a move up to the git top level if git reports one.
 */
#include "src/workspace_setup/roots.hpp"

#include "src/util/util.hpp"
#include "src/workspace_setup/worktrees.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

namespace tolvane::workspace_setup {

support::Expected<std::string, std::string> resolved_path_text(std::string_view path) {
    const std::string text(path);
    // c_str() would end at the first NUL, and realpath would then resolve a different, shorter
    // path.
    if (text.find('\0') != std::string::npos) return support::unexpected(std::string(std::strerror(EINVAL)));
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(text.c_str(), nullptr), &std::free);
    if (!real) return support::unexpected(std::string(std::strerror(errno)));
    return util::strip_verbatim_prefix(support::text::decode_utf8_lossy(real.get()));
}

support::Expected<std::string, std::string> workspace_root(std::string_view path) {
    const std::string expanded = util::expand_home(path);
    auto resolved = resolved_path_text(expanded);
    if (!resolved) {
        return support::unexpected(fmt::format("directory does not exist: {} ({})", expanded, resolved.error()));
    }
    // No git, or a folder outside a work tree, is not an error here: the resolved folder itself
    // becomes the root.
    if (auto top = git_toplevel(*resolved)) return std::move(*top);
    return std::move(*resolved);
}

std::string default_workspace_name(std::string_view root) {
    const std::string last = std::filesystem::path(std::string(root)).filename().string();
    // "/srv/app" gives "app"; "/" and a root with a trailing slash have an empty filename and are
    // returned whole.
    if (last.empty() || last == "." || last == "..") return std::string(root);
    return support::text::decode_utf8_lossy(last);
}

}  // namespace tolvane::workspace_setup

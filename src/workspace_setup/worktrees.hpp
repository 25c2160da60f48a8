// The git worktrees of a workspace, as `git worktree list --porcelain` describes them, the top level of
// the repository that holds a folder, and the default folder of a new worktree.
//
// Every git run is an argument vector starting with "-C" and the folder; git is looked up on the
// desktop's PATH, reads nothing and is waited for without a time limit. The functions keep no state.
#pragma once

#include "support/expected.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::workspace_setup {

struct Worktree {
    std::string path;                   // as git prints it; the given folder outside git
    std::optional<std::string> branch;  // short name, without "refs/heads/"
    std::optional<std::string> head;    // the commit id after "HEAD"
    bool bare = false;
    bool detached = false;
    bool main = false;     // the first entry of the list
    bool missing = false;  // `path` was not an existing directory when listed

    bool operator==(const Worktree&) const = default;
};

// The worktrees of the repository holding `dir`, main worktree first; a folder outside any work tree
// lists as itself, alone and main. Errors: "directory does not exist: {dir}", "failed to run git
// worktree: {system text}", or git's trimmed standard error.
support::Expected<std::vector<Worktree>, std::string> list_worktrees(std::string_view dir);

// Parses porcelain output (lines "worktree", "HEAD", "branch", "bare", "detached"; an empty line ends an
// entry; the last entry ends even without one). `missing` is checked on the file system.
std::vector<Worktree> parse_worktree_porcelain(std::string_view output);

// The top-level folder of the work tree holding `dir`; none outside git or when git cannot run.
std::optional<std::string> git_toplevel(std::string_view dir);

// The default folder of a new worktree: a sibling of the workspace root named after the root's parent
// folder and the branch ("/work/code/app" and "feature/login" give "/work/code/code-feature-login").
std::string worktree_dir_name(std::string_view root, std::string_view branch);

// The JSON form: one object per worktree with "bare", "branch" (or null), "detached", "head" (or null),
// "main", "missing" and "path".
nlohmann::json worktree_json(const std::vector<Worktree>& list);

// Runs git with "-C", `dir` and then `args`. Fails with the system's error text when git cannot start;
// the outputs are raw bytes.
struct GitOutput {
    bool success = false;  // exit status 0
    std::string out;
    std::string err;
};
support::Expected<GitOutput, std::string> run_git(std::string_view dir, const std::vector<std::string>& args);

// A worktree folder that a client names relative to nothing: relative texts are taken inside the
// workspace root, where git places them, so that what is checked and created is what git uses.
// Absolute texts are returned unchanged.
std::string resolve_worktree_dir(std::string_view root, std::string_view dir);

}  // namespace tolvane::workspace_setup

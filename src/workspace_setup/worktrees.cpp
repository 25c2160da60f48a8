/*
 * Asks git about work trees and turns its answers into records, JSON and folder names. Each query
 * goes through one helper that runs git in a given folder and keeps "could not run" apart from
 * "git reported failure". Listing checks the folder first, then whether git knows it, and only
 * then parses the porcelain output. The naming helpers work on the path text alone and never touch
 * the disk.
 */
#include "src/workspace_setup/worktrees.hpp"

#include "src/workspace_setup/program.hpp"
#include "support/text/text.hpp"

#include <filesystem>

namespace tolvane::workspace_setup {
namespace fs = std::filesystem;
namespace {

// A path that is missing or cannot be examined counts as no directory; the error code overload
// keeps status from throwing. Links are followed.
bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
}

// "refs/heads/feat/x" gives "feat/x"; a value without the prefix is returned unchanged.
std::string strip_branch_prefix(std::string_view value) {
    constexpr std::string_view prefix = "refs/heads/";
    while (value.starts_with(prefix)) value.remove_prefix(prefix.size());
    return std::string(value);
}

// Lexical path components: a leading "/" is one, empty parts are dropped, "." is kept only first.
struct Components {
    bool rooted = false;
    std::vector<std::string_view> parts;
};

// The parts are views into `path`, so its text must outlive the result. "/a//b/" gives rooted with
// "a" and "b"; "./a/./b" gives ".", "a", "b".
Components components(std::string_view path) {
    Components c;
    c.rooted = path.starts_with('/');
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && !(part == "." && (c.rooted || !c.parts.empty() || pos != 0))) {
            c.parts.push_back(part);
        }
        pos = end + 1;
    }
    return c;
}

// Rebuilds the first `count` parts, which must not exceed the number there are. A count of 0 gives
// "/" for a rooted path and an empty text for a relative one.
std::string join(const Components& c, std::size_t count) {
    std::string out = c.rooted ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += c.parts[i];
    }
    return out;
}

}  // namespace

// The error case means git could not be run at all; a git that ran and failed comes back as a
// value with `success` false and its message in the error output. Arguments pass without a shell,
// so spaces and quotes in `dir` need no escaping.
support::Expected<GitOutput, std::string> run_git(std::string_view dir,
                                                  const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", std::string(dir)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = run_program(argv);
    if (!run) return support::unexpected(std::move(run).error());
    return GitOutput{run->success(), std::move(run->out), std::move(run->err)};
}

// Reads blocks of "key value" lines: "worktree" opens an entry and a blank line closes and stores
// it. Lines before the first "worktree" and unknown keys are skipped. Storing an entry also looks
// at the disk, so `missing` reflects the moment of parsing.
std::vector<Worktree> parse_worktree_porcelain(std::string_view output) {
    std::vector<std::string_view> lines;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(output.substr(pos));
            break;
        }
        std::string_view line = output.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        pos = end + 1;
    }
    lines.emplace_back();  // ends the last entry

    std::vector<Worktree> list;
    std::optional<Worktree> current;
    for (std::string_view line : lines) {
        if (support::text::trim(line).empty()) {
            if (current) {
                current->missing = !is_directory(current->path);
                list.push_back(std::move(*current));
                current.reset();
            }
            continue;
        }
        // Only the first space splits the line, so a path containing spaces stays whole. Keys
        // without a value, such as "bare", take the whole line as key.
        std::size_t blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        std::string_view value =
            blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        if (key == "worktree") {
            current = Worktree{};
            current->path = std::string(value);
            // git lists the main work tree first, so the entry opened while nothing is stored yet
            // is the main one.
            current->main = list.empty();
        } else if (!current) {
            continue;
        } else if (key == "HEAD") {
            current->head = std::string(value);
        } else if (key == "branch") {
            current->branch = strip_branch_prefix(value);
        } else if (key == "bare") {
            current->bare = true;
        } else if (key == "detached") {
            current->detached = true;
        }
    }
    return list;
}

support::Expected<std::vector<Worktree>, std::string> list_worktrees(std::string_view dir) {
    std::string folder(dir);
    if (!is_directory(folder)) return support::unexpected("directory does not exist: " + folder);

    auto inside = run_git(folder, {"rev-parse", "--is-inside-work-tree"});
    // Without git or outside a repository, the folder stands as its own single main entry instead
    // of failing. Only the exit status counts, not the printed true or false, so a bare repository
    // still reaches the listing.
    if (!inside || !inside->success) {
        Worktree only;
        only.path = folder;
        only.main = true;
        return std::vector<Worktree>{std::move(only)};
    }
    auto listed = run_git(folder, {"worktree", "list", "--porcelain"});
    if (!listed) return support::unexpected("failed to run git worktree: " + listed.error());
    if (!listed->success) {
        return support::unexpected(
            std::string(support::text::trim(support::text::decode_utf8_lossy(listed->err))));
    }
    return parse_worktree_porcelain(support::text::decode_utf8_lossy(listed->out));
}

// Every failure, a missing git included, becomes nullopt, so a caller cannot tell the causes
// apart. The trim removes the newline git prints after the path.
std::optional<std::string> git_toplevel(std::string_view dir) {
    auto run = run_git(dir, {"rev-parse", "--show-toplevel"});
    if (!run || !run->success) return std::nullopt;
    std::string text(support::text::trim(support::text::decode_utf8_lossy(run->out)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::string worktree_dir_name(std::string_view root, std::string_view branch) {
    // Separators become dashes so that a branch like "feat/x" names one folder rather than a
    // nested pair.
    std::string slug(support::text::trim(branch));
    for (char& c : slug) {
        if (c == '/' || c == '\\') c = '-';
    }

    Components c = components(root);
    // The new folder goes beside `root` and takes its name from their shared parent: root
    // "/src/app/main" with branch "feat/x" gives "/src/app/app-feat-x". For "/app" the parent "/"
    // has no name, so "repo" stands in: "/repo-feat-x".
    std::string base = c.parts.empty() ? std::string(root) : join(c, c.parts.size() - 1);
    Components b = components(base);
    std::string name = "repo";
    if (!b.parts.empty() && b.parts.back() != "." && b.parts.back() != "..")
        name = std::string(b.parts.back());

    std::string leaf = name + "-" + slug;
    if (base.empty()) return leaf;
    // A base of "/" already ends in the separator; adding another would give "//".
    if (base.ends_with('/')) return base + leaf;
    return base + "/" + leaf;
}

// Every key is present in each item; an absent branch or head is written as null, not left out.
nlohmann::json worktree_json(const std::vector<Worktree>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& w : list) {
        nlohmann::json item = nlohmann::json::object();
        item["bare"] = w.bare;
        item["branch"] = w.branch ? nlohmann::json(*w.branch) : nlohmann::json(nullptr);
        item["detached"] = w.detached;
        item["head"] = w.head ? nlohmann::json(*w.head) : nlohmann::json(nullptr);
        item["main"] = w.main;
        item["missing"] = w.missing;
        item["path"] = w.path;
        out.push_back(std::move(item));
    }
    return out;
}

std::string resolve_worktree_dir(std::string_view root, std::string_view dir) {
    // An empty `dir` stays empty instead of becoming the root. A relative one is joined as text,
    // so any ".." in it remains.
    if (dir.empty() || dir.starts_with('/')) return std::string(dir);
    return (fs::path(root) / std::string(dir)).string();
}

}  // namespace tolvane::workspace_setup

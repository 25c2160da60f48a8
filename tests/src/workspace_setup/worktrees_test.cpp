/*
 * Checks listing a repository's worktrees, parsing git's porcelain text, and the helpers that
 * name, place and serialise worktrees. Some tests run real git commands in a temporary directory
 * and list the result; others pass literal text, so cases that are hard to produce with git are
 * covered too. Both kinds compare against Worktree values, where an absent branch or head is an
 * empty optional.
 */
#include "fixture.hpp"
#include "src/workspace_setup/worktrees.hpp"

namespace tolvane::workspace_setup::testing {
namespace {

// Leaves detached and bare at their defaults; tests that need those flags set or check them
// separately.
Worktree entry(std::string path, std::optional<std::string> branch, std::optional<std::string> head,
               bool main, bool missing) {
    Worktree w;
    w.path = std::move(path);
    w.branch = std::move(branch);
    w.head = std::move(head);
    w.main = main;
    w.missing = missing;
    return w;
}

TEST(Worktrees, FolderOutsideGitIsItsOwnMainWorktree) {
    TempDir dir;
    auto list = list_worktrees(dir.str());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0], entry(dir.str(), std::nullopt, std::nullopt, true, false));
    EXPECT_FALSE(git_toplevel(dir.str()));
}

TEST(Worktrees, MissingFolderOrFileFails) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // A regular file is reported just like a path that does not exist, because neither can be a
    // working folder.
    for (std::string path : {(dir.path() / "nope").string(), (dir.path() / "file").string()}) {
        auto list = list_worktrees(path);
        ASSERT_FALSE(list);
        EXPECT_EQ(list.error(), "directory does not exist: " + path);
    }
}

TEST(Worktrees, ListsLinkedDetachedAndDeletedWorktrees) {
    TempDir dir;
    fs::path repo = dir.path() / "repo";
    init_repo(repo);
    std::string r = repo.string();
    // Creating a worktree with a new branch needs a commit to start from, so init_repo must leave
    // the repository with at least one.
    sh("git -C '" + r + "' worktree add -q -b feature/x '" + (dir.path() / "wt-feature").string() + "'");
    sh("git -C '" + r + "' worktree add -q --detach '" + (dir.path() / "wt-detached").string() + "'");
    sh("git -C '" + r + "' worktree add -q -b gone '" + (dir.path() / "wt-gone").string() + "'");
    // Deleting the folder directly, without git worktree remove, leaves git's record in place. The
    // entry is therefore still listed, but marked missing.
    fs::remove_all(dir.path() / "wt-gone");

    // Listing from inside a sub-folder of a linked worktree sees the whole repository.
    fs::create_directories(dir.path() / "wt-feature" / "sub");
    auto list = list_worktrees((dir.path() / "wt-feature" / "sub").string());
    ASSERT_TRUE(list) << list.error();
    // The main worktree and three linked ones, including the deleted one.
    ASSERT_EQ(list->size(), 4u);

    // The main worktree comes first even though the listing started inside a linked one.
    const auto& main = (*list)[0];
    EXPECT_EQ(main.path, r);
    EXPECT_TRUE(main.main);
    EXPECT_EQ(main.branch, "main");
    ASSERT_TRUE(main.head);
    EXPECT_EQ(main.head->size(), 40u);

    // Linked worktrees follow in git's own order.
    auto find = [&](const char* name) -> const Worktree& {
        for (const auto& w : *list) {
            if (w.path == (dir.path() / name).string()) return w;
        }
        // Records the failure and falls back to the main entry, because the lambda must return a
        // valid reference.
        ADD_FAILURE() << "no worktree " << name;
        return main;
    };
    const auto& feature = find("wt-feature");
    EXPECT_EQ(feature.branch, "feature/x");
    EXPECT_FALSE(feature.main);
    EXPECT_FALSE(feature.missing);
    EXPECT_FALSE(feature.detached);

    const auto& detached = find("wt-detached");
    EXPECT_TRUE(detached.detached);
    EXPECT_FALSE(detached.branch);
    // No commit was made after the worktree was added, so both heads name the same commit.
    EXPECT_EQ(detached.head, main.head);

    const auto& gone = find("wt-gone");
    EXPECT_EQ(gone.branch, "gone");
    EXPECT_TRUE(gone.missing);
    EXPECT_FALSE(gone.main);

    // Inside a linked worktree the top level is that worktree's own folder, not the main
    // repository.
    EXPECT_EQ(git_toplevel((dir.path() / "wt-feature" / "sub").string()),
              (dir.path() / "wt-feature").string());
    EXPECT_EQ(git_toplevel(r), r);
}

TEST(Worktrees, ParsesPorcelain) {
    TempDir dir;
    std::string existing = dir.str();
    // A blank line ends an entry, with or without carriage returns. The HEAD line that follows no
    // worktree line creates nothing, so the five blocks give four entries.
    std::string text =
        "worktree " + existing + "\r\nHEAD abc\r\nbranch refs/heads/refs/heads/feature/x\r\n\r\n" +
        "HEAD ignored-without-entry\n\n"
        "worktree /nonexistent/b\nHEAD def\nbranch refs/remotes/origin/y\nlocked reason\n\n"
        "worktree /nonexistent/bare\nbare\n\n"
        "worktree /nonexistent/c\nHEAD 123\ndetached\nbranch refs/heads/";  // no final blank line
    auto list = parse_worktree_porcelain(text);
    ASSERT_EQ(list.size(), 4u);
    // The refs/heads/ prefix is removed repeatedly, so refs/heads/refs/heads/feature/x becomes
    // feature/x. Being first makes this entry the main one, and its folder exists, so it is not
    // missing.
    EXPECT_EQ(list[0], entry(existing, "feature/x", "abc", true, false));
    // A ref outside refs/heads/ keeps its full text, and the locked line changes none of the
    // compared fields.
    EXPECT_EQ(list[1], entry("/nonexistent/b", "refs/remotes/origin/y", "def", false, true));
    EXPECT_TRUE(list[2].bare);
    EXPECT_FALSE(list[2].head);
    EXPECT_TRUE(list[3].detached);
    // A branch line with nothing after the prefix gives an empty string, not an absent branch. The
    // end of the text closes this entry.
    EXPECT_EQ(list[3].branch, "");
    EXPECT_EQ(list[3].head, "123");
}

TEST(Worktrees, DefaultFolderOfANewWorktree) {
    // The new folder is a sibling of the root, named after their common parent plus the branch
    // with each slash or backslash turned into a dash. For /work/code/app and feature/login the
    // parent is /work/code, giving /work/code/code-feature-login. Where the parent has no name,
    // repo stands in. The work is on text alone: the .. in /work/code/.. counts as an ordinary
    // last component.
    struct Case {
        const char* root;
        const char* branch;
        const char* out;
    } cases[] = {
        {"/work/code/app", "feature/login", "/work/code/code-feature-login"},
        {"/work/code/app/", "  feature/login ", "/work/code/code-feature-login"},
        {"/work/code/app", "a\\b/c", "/work/code/code-a-b-c"},
        {"/work/code/app", "a//b", "/work/code/code-a--b"},
        {"/app", "x", "/repo-x"},
        {"/", "x", "/repo-x"},
        {"", "x", "repo-x"},
        {"app", "x", "repo-x"},
        {"/work/code/..", "x", "/work/code/code-x"},
        {"/work/code/app", "", "/work/code/code-"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(worktree_dir_name(c.root, c.branch), c.out) << c.root << " " << c.branch;
}

TEST(Worktrees, JsonForm) {
    Worktree w = entry("/r", std::nullopt, "abc", true, false);
    w.bare = true;
    // The comparison is on the dumped text, so key order matters too; an absent branch must appear
    // as null instead of being left out.
    EXPECT_EQ(
        worktree_json({w}).dump(),
        R"([{"bare":true,"branch":null,"detached":false,"head":"abc","main":true,"missing":false,"path":"/r"}])");
    EXPECT_EQ(worktree_json({}).dump(), "[]");
}

TEST(Worktrees, RelativeFolderIsTakenInsideTheRoot) {
    // The parts are joined without resolving the .. component. An absolute folder replaces the
    // root, and an empty one stays empty instead of turning into the root.
    EXPECT_EQ(resolve_worktree_dir("/work/app", "../app-x"), "/work/app/../app-x");
    EXPECT_EQ(resolve_worktree_dir("/work/app", "/abs/x"), "/abs/x");
    EXPECT_EQ(resolve_worktree_dir("/work/app", ""), "");
}

TEST(Worktrees, RunGitPassesFoldersAsArguments) {
    TempDir dir;
    // A shell would split this name at the spaces and run what follows the semicolon. The test
    // passes only if the folder reaches git as one argument.
    fs::path odd = dir.path() / "-C x; echo pwned";
    init_repo(odd);
    auto out = run_git(odd.string(), {"rev-parse", "--show-toplevel"});
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->success);
    // The newline is git's own: run_git returns the output untrimmed.
    EXPECT_EQ(out->out, odd.string() + "\n");
}

}  // namespace
}  // namespace tolvane::workspace_setup::testing

/*
 * Checks how folder text as a user types it becomes a path, a hash and a workspace root. The early
 * tests feed literal strings to the text helpers, while later ones build folders, links and a
 * repository in a temporary directory and compare results with its path. Tests that use the home
 * folder replace HOME for their own scope, so expectations do not depend on the account that runs
 * them.
 */
#include "fixture.hpp"
#include "src/util/util.hpp"
#include "src/workspace_setup/roots.hpp"

#include <cstdlib>

namespace tolvane::workspace_setup::testing {
namespace {

using util::canonical_path;
using util::expand_home;
using util::strip_verbatim_prefix;
using util::workdir_hash;

// Puts the earlier state of HOME back on destruction. The environment belongs to the whole
// process, so nested guards must end in reverse order of creation.
class HomeGuard {
public:
    explicit HomeGuard(const char* home) {
        // Copied into a string because the setenv below may invalidate the pointer from getenv. An
        // empty optional means HOME was unset, which is not the same as set to an empty string.
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", home, 1);
    }
    ~HomeGuard() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

TEST(WorkspacePaths, ExpandHome) {
    HomeGuard home("/home/u");
    // Outer whitespace goes first. A tilde then counts as home only when it stands alone or a
    // slash or backslash follows, so ~user/x keeps its text.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"~", "/home/u"},
        {"  ~/code/app \n", "/home/u/code/app"},
        {"~\\code", "/home/u/code"},
        {"~/", "/home/u/"},
        {"~//abs", "/abs"},  // an absolute rest replaces the home folder
        {"~user/x", "~user/x"},
        {" /srv/x ", "/srv/x"},
        {"", ""},
        {"\\\\?\\C:\\w", "C:\\w"},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

TEST(WorkspacePaths, StripVerbatimPrefix) {
    // The prefix goes only before a drive letter or UNC, in upper or lower case. A volume name
    // keeps it, since the rest would mean nothing as a path on its own.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"\\\\?\\C:\\Users\\x", "C:\\Users\\x"},
        {"\\\\?\\d:/x", "d:/x"},
        {"\\\\?\\UNC\\server\\share", "\\\\server\\share"},
        {"\\\\?\\unc\\server\\share", "\\\\server\\share"},
        {"\\\\?\\Volume{x}\\", "\\\\?\\Volume{x}\\"},
        {"/usr/local", "/usr/local"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_verbatim_prefix(c.in), c.out) << c.in;
}

TEST(WorkspacePaths, CanonicalPathAndHashFollowLinks) {
    TempDir dir;
    fs::create_directories(dir.path() / "real");
    fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");

    // These comparisons need a TempDir path that contains no links itself, as the expected side is
    // not resolved.
    EXPECT_EQ(canonical_path((dir.path() / "link").string()), (dir.path() / "real").string());
    EXPECT_EQ(canonical_path((dir.path() / "real/../real/.").string()), (dir.path() / "real").string());
    EXPECT_EQ(workdir_hash((dir.path() / "link").string()), workdir_hash((dir.path() / "real").string()));

    std::string hash = workdir_hash((dir.path() / "real").string());
    ASSERT_EQ(hash.size(), 16u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(WorkspacePaths, UnresolvablePathKeepsItsTextAndHashesIt) {
    EXPECT_EQ(canonical_path(" /nonexistent/tolvane-x "), "/nonexistent/tolvane-x");
    // SHA-256("/nonexistent/tolvane-x"), first 8 bytes.
    EXPECT_EQ(workdir_hash("/nonexistent/tolvane-x"), "b7efc49c2c60ba07");
    // The explicit length of 6 keeps the null byte and the x after it; construction from a plain C
    // string would stop at /tmp.
    EXPECT_EQ(canonical_path(std::string("/tmp\0x", 6)), std::string("/tmp\0x", 6));
}

// A folder as a user names it becomes a root: home expanded, links and relative parts resolved, the
// repository's top level inside git; bytes that are not UTF-8 come out as U+FFFD, in the root and in
// the default name alike.
TEST(WorkspaceRoots, RootAndDefaultNameOfAFolder) {
    TempDir dir;
    // Declared after dir, so HOME is restored before the directory object is destroyed.
    HomeGuard home(dir.str().c_str());
    fs::create_directories(dir.path() / "plain" / "sub");
    fs::create_directory_symlink(dir.path() / "plain", dir.path() / "alias");
    const std::string odd_name = "caf\xe9";  // Latin-1, not UTF-8
    fs::create_directories(dir.path() / odd_name);
    init_repo(dir.path() / "repo");
    fs::create_directories(dir.path() / "repo" / "deep" / "er");

    struct Case {
        std::string path;
        std::string root;
        std::string name;
    } cases[] = {
        {" ~/alias/sub/.. ", dir.str() + "/plain", "plain"},
        {"~/plain", dir.str() + "/plain", "plain"},
        {dir.str() + "/" + odd_name, dir.str() + "/caf\xEF\xBF\xBD", "caf\xEF\xBF\xBD"},
        {"~/repo/deep/er", dir.str() + "/repo", "repo"},
        {"/", "/", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto root = workspace_root(c.path);
        ASSERT_TRUE(root) << root.error();
        EXPECT_EQ(*root, c.root);
        // The name comes from the resolved root, not from the typed path: ~/repo/deep/er gives
        // repo, not er. The root folder has no last component and is its own name.
        EXPECT_EQ(default_workspace_name(*root), c.name);
    }

    auto missing = workspace_root("~/nowhere");
    ASSERT_FALSE(missing);
    // The message shows the path after home expansion, not the typed ~/nowhere.
    EXPECT_EQ(missing.error(), "directory does not exist: " + dir.str() + "/nowhere (No such file or directory)");
    auto nul = workspace_root(std::string("/tmp\0x", 6));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error(), "directory does not exist: " + std::string("/tmp\0x", 6) + " (Invalid argument)");
}

}  // namespace
}  // namespace tolvane::workspace_setup::testing

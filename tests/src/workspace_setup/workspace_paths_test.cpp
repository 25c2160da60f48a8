#include "fixture.hpp"
#include "src/util/util.hpp"

#include <cstdlib>

namespace tolvane::workspace_setup::testing {
namespace {

using util::canonical_path;
using util::expand_home;
using util::strip_verbatim_prefix;
using util::workdir_hash;

class HomeGuard {
public:
    explicit HomeGuard(const char* home) {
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
    EXPECT_EQ(canonical_path(std::string("/tmp\0x", 6)), std::string("/tmp\0x", 6));
}

}  // namespace
}  // namespace tolvane::workspace_setup::testing

/*
 * Exercises the helpers for folders, ids, time, text shortening and opening targets against a real
 * file system and real child processes. The folder tests change environment variables through
 * guard objects, while the opener tests replace the system opener with a small shell script. That
 * script leaves its arguments in a file, so a test can tell a refused target from one that was
 * passed on.
 */
#include "src/app_state/shell_fixture.hpp"
#include "src/util/util.hpp"

#include <chrono>
#include <set>

#include <unistd.h>

namespace tolvane::shell_testing {
namespace {

TEST(DataDir, DefaultsToAPrivateFolderInTheHome) {
    IsolatedHome home;
    home.env.unset("TOLVANE_DESKTOP_DIR");
    fs::path expected = home.home() / ".tolvane" / "desktop";
    EXPECT_EQ(util::data_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(mode_of(expected), 0700u);
    // The parent folder has to be private as well, not just the last one created.
    EXPECT_EQ(mode_of(home.home() / ".tolvane"), 0700u);
    EXPECT_EQ(util::logs_dir(), expected / "logs");
    EXPECT_EQ(mode_of(expected / "logs"), 0700u);
}

TEST(DataDir, VariableIsUsedUnchangedAndCreated) {
    IsolatedHome home;
    fs::path custom = home.dir.path() / "a" / "b";
    home.env.set("TOLVANE_DESKTOP_DIR", custom.string());
    EXPECT_EQ(util::data_dir(), custom);
    EXPECT_TRUE(fs::is_directory(custom / ""));
    EXPECT_TRUE(fs::is_directory(util::logs_dir()));
}

// The order is HOME, then USERPROFILE, then ".". Each step removes the variable that won before,
// so the next one shows.
TEST(HomeDir, FallsBackThroughUserProfileToTheWorkingFolder) {
    EnvGuard env;
    env.set("HOME", "");
    EXPECT_EQ(util::home_dir(), "");  // set counts, even empty
    env.unset("HOME");
    env.set("USERPROFILE", "/profile");
    EXPECT_EQ(util::home_dir(), "/profile");
    env.unset("USERPROFILE");
    EXPECT_EQ(util::home_dir(), ".");
    env.set("HOME", "/h\xff");
    // The byte ff is not valid UTF-8 and comes back as U+FFFD, whose encoding is EF BF BD.
    EXPECT_EQ(util::home_dir(), "/h\xEF\xBF\xBD");
}

TEST(NewUuid, PrefixAndVersion4Digits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        std::string id = util::new_uuid('w');
        // One prefix letter and 32 hex digits, without hyphens.
        ASSERT_EQ(id.size(), 33u);
        EXPECT_EQ(id[0], 'w');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
        // Behind the prefix, the 13th hex digit is the UUID version and the 17th holds the
        // variant, which leaves only 8, 9, a or b there.
        EXPECT_EQ(id[1 + 12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[1 + 16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(util::new_uuid('s')[0], 's');
}

TEST(NowMillis, FollowsTheWallClock) {
    auto ms = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    auto before = ms();
    auto now = util::now_millis();
    // Two clock readings enclose the tested one. Equality is allowed because all three may fall in
    // the same millisecond.
    EXPECT_LE(before, now);
    EXPECT_LE(now, ms());
}

// The ellipsis counts towards the limit and the end of the text is kept: 13 letters with a limit
// of 12 become the ellipsis and the last 11. With a limit of 1 only the ellipsis remains.
TEST(Shorten, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        {"abcdefghijklm", 12, "\u2026cdefghijklm"},
        {"abcdefghijkl", 12, "abcdefghijkl"},
        {"\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
        {"\u00e9a\u00e9b\u00e9", 3, "\u2026b\u00e9"},
        {"abc", 1, "\u2026"},
        {"", 5, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(util::shorten(c.in, c.max), c.out) << c.in << " / " << c.max;
}

// A stand-in for the system opener: records its arguments, one per line, and exits with the code in
// the file "code" (0 when absent).
class OpenWithSystem : public ::testing::Test {
protected:
    OpenWithSystem() {
        opener = (dir.path() / "opener").string();
        // Each argument gets its own line, so a target split in two would show. The exit code is
        // read when the script runs, which lets a test set it after the fixture is built.
        write_file(opener, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record().string() +
                               "'\ncode=0\n[ -f '" + (dir.path() / "code").string() +
                               "' ] && code=$(cat '" + (dir.path() / "code").string() + "')\nexit $code\n");
        fs::permissions(opener, fs::perms::owner_all);
    }
    fs::path record() const { return dir.path() / "args"; }
    // No value means that the opener did not run; an empty string would mean that it ran without
    // arguments.
    std::optional<std::string> opened() const {
        if (!fs::exists(record())) return std::nullopt;
        return read_file(record());
    }

    TempDir dir;
    std::string opener;
};

TEST_F(OpenWithSystem, AcceptsWebAndFileUrlsAndExistingPathsOnly) {
    write_file(dir.path() / "folder" / "f.txt", "x");
    std::string folder = (dir.path() / "folder").string();
    // The case with the zero byte gives its length, 17, because a plain literal would end at that
    // byte and look like a valid URL.
    struct Case {
        std::string target;
        std::optional<std::string> error;  // none: opened with `passed`
        std::string passed;
    } cases[] = {
        {"", "URL cannot be empty", ""},
        {" \t\n", "URL cannot be empty", ""},
        {"ftp://example.test/x", "only http/https URLs or local paths can be opened", ""},
        {"~/nothing-here", "only http/https URLs or local paths can be opened", ""},
        {"javascript:alert(1)", "only http/https URLs or local paths can be opened", ""},
        {std::string("https://a.test/\0x", 17), "only http/https URLs or local paths can be opened", ""},
        {"HTTPS://Example.TEST/Path", std::nullopt, "HTTPS://Example.TEST/Path"},
        {"  http://127.0.0.1:1/  ", std::nullopt, "http://127.0.0.1:1/"},
        {"File:///etc/hostname", std::nullopt, "File:///etc/hostname"},
        {folder, std::nullopt, folder},
    };
    for (const auto& c : cases) {
        // Without this, a refused target would seem opened because of the record left by an
        // earlier case.
        fs::remove(record());
        auto result = util::open_with_system(c.target, opener);
        if (c.error) {
            ASSERT_FALSE(result) << c.target;
            EXPECT_EQ(result.error(), *c.error) << c.target;
            EXPECT_FALSE(opened()) << c.target;
        } else {
            ASSERT_TRUE(result) << c.target << ": " << result.error();
            EXPECT_EQ(opened(), c.passed + "\n") << c.target;
        }
    }
}

TEST_F(OpenWithSystem, RelativePathThatLooksLikeAnOptionIsPassedAbsolute) {
    fs::path old = fs::current_path();
    fs::current_path(dir.path());
    write_file(dir.path() / "--help", "x");
    auto result = util::open_with_system("--help", opener);
    // The working folder belongs to the whole process, so it is restored before the assertion,
    // which may leave the test early.
    fs::current_path(old);
    ASSERT_TRUE(result) << result.error();
    // An absolute path starts with a slash, so the opener cannot take it for an option.
    EXPECT_EQ(opened(), (dir.path() / "--help").string() + "\n");
}

TEST_F(OpenWithSystem, ReportsTheOpenersFailure) {
    write_file(dir.path() / "code", "3");
    auto failed = util::open_with_system("https://a.test/", opener);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "open failed with exit code 3");

    std::string killer = (dir.path() / "killer").string();
    // A process ended by a signal has no exit code of its own; it is reported as -1.
    write_file(killer, "#!/bin/sh\nkill -9 $$\n");
    fs::permissions(killer, fs::perms::owner_all);
    auto killed = util::open_with_system("https://a.test/", killer);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), "open failed with exit code -1");

    auto missing = util::open_with_system("https://a.test/", (dir.path() / "no-such-opener").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "failed to launch the system opener: No such file or directory");
}

}  // namespace
}  // namespace tolvane::shell_testing

// The endpoint's secret key file.
#include "core/daemon/secret_key.hpp"

#include "store_test_util.hpp"
#include "support/codec/codec.hpp"
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace store_test;
using tolvane::daemon::load_or_create_secret;
using tolvane::daemon::parse_hex32;
using taln_base::SecretKey;
namespace fs = std::filesystem;

// The digits come from the key's raw bytes, so the tests can build key files by hand and compare
// what the loader writes against text that did not pass through the loader.
std::string hex_of(const SecretKey& key) {
    auto bytes = key.to_bytes();
    return support::codec::hex_encode(bytes);
}

// Uses lstat, so a symbolic link reports its own mode and not that of its target. The mask 07777
// keeps the set-id and sticky bits as well as the permissions, so a stray special bit also breaks
// a comparison with 0600. If lstat fails, the zeroed struct yields 0 instead of garbage.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// The file holds exactly this key in the written form, owner read/write only.
void expect_key_file(const fs::path& folder, const SecretKey& key) {
    const fs::path file = folder / tolvane::daemon::kSecretFileName;
    // symlink_status does not follow links, so a link that points at a regular file fails here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(read_file(file), hex_of(key) + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    // Looking at the entry itself also catches a dangling link left under the temporary name,
    // which a plain exists would report as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / tolvane::daemon::kSecretTempFileName)));
}

// Restores the process umask.
struct UmaskGuard {
    // umask sets the new mask and returns the previous one in the same call, so the constructor
    // needs no separate read. The mask belongs to the whole process, and a test that left it
    // changed would alter the file modes of later tests.
    mode_t saved;
    explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved); }
};

// No folder at all gives no key, unlike a folder that cannot be used, which still gives a key for
// the run.
TEST(SecretKeyFile, WithoutAFolderNothingIsReadOrWritten) {
    EXPECT_FALSE(load_or_create_secret(std::nullopt));
}

TEST(SecretKeyFile, FirstStartWritesTheKeyAndLaterStartsReadItBack) {
    // Mask 0 takes nothing away from the creation mode, so a mode that is too wide would show.
    // Mask 0277 also strips the owner's write bit: 0600 becomes 0400 at creation, so the expected
    // 0600 is reached only if the mode is set apart from creation.
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0277}}) {
        // The trace prints the mask in decimal, so 022 appears as 18 and 0277 as 191.
        SCOPED_TRACE("umask " + std::to_string(mask));
        UmaskGuard umask_guard(mask);
        TempDir tmp;
        auto first = load_or_create_secret(tmp.path());
        ASSERT_TRUE(first);
        // 64 hex digits for 32 bytes plus one line feed. The literal name also pins the name on
        // disk, which expect_key_file takes from the constant.
        EXPECT_EQ(fs::file_size(tmp.path() / "secret"), 65u);
        expect_key_file(tmp.path(), *first);
        auto second = load_or_create_secret(tmp.path());
        ASSERT_TRUE(second);
        EXPECT_EQ(second->public_key(), first->public_key());
        // Checked against the first key again, so a second start that returned the right key but
        // stored another one would fail.
        expect_key_file(tmp.path(), *first);
    }
}

TEST(SecretKeyFile, TheTemporaryFileIsOwnerOnlyAndCompleteBeforeItReplacesTheKey) {
    UmaskGuard umask_guard(0);  // the creation mode alone decides
    TempDir tmp;
    const SecretKey key = secret_for(9);
    // Gives the key file recognisable content, so the callback can tell whether the replacement
    // has already happened.
    write_file(tmp.path() / "secret", "old content");
    bool checked = false;
    // The callback runs once the temporary file is finished and before it takes the key file's
    // name. That is the one moment when both files can be seen side by side.
    auto written = tolvane::daemon::detail::write_secret_file(tmp.path(), key, [&] {
        const fs::path temp = tmp.path() / tolvane::daemon::kSecretTempFileName;
        EXPECT_EQ(mode_of(temp), 0600u);
        EXPECT_EQ(read_file(temp), hex_of(key) + "\n");
        EXPECT_EQ(read_file(tmp.path() / "secret"), "old content");
        checked = true;
    });
    ASSERT_TRUE(written) << written.error().chain_string();
    // Without this flag the test would pass even if the callback, and the checks in it, were never
    // run.
    EXPECT_TRUE(checked);
    expect_key_file(tmp.path(), key);
}

TEST(SecretKeyFile, AcceptedFormsAreUsedAndLeftUnchanged) {
    const SecretKey key = secret_for(7);
    const std::string hex = hex_of(key);
    std::string upper = hex;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // White space is trimmed at both ends, including characters outside ASCII such as U+00A0,
    // U+3000 and U+2028, and a missing line feed is no error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"as written", hex + "\n"},
        {"upper-case digits", upper + "\n"},
        {"no line feed", hex},
        {"spaces around", "  " + hex + "  "},
        {"carriage return and line feed", hex + "\r\n"},
        {"extra line breaks and tabs", "\n\n\t" + hex + "\n\n\n"},
        {"Unicode white space around", "\u00a0\u3000" + hex + "\u2028"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        write_file(tmp.path() / "secret", content);
        ::chmod((tmp.path() / "secret").c_str(), 0400);
        auto loaded = load_or_create_secret(tmp.path());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->public_key(), key.public_key());
        // A rewrite in the normal form would change the bytes in every case but the first. The
        // mode check below covers that one too, since a written file gets 0600 and this one was
        // set to 0400.
        EXPECT_EQ(read_file(tmp.path() / "secret"), content);
        EXPECT_EQ(mode_of(tmp.path() / "secret"), 0400u);
    }
}

// A key file that others may read is made owner-only before its key is used, with a warning that names
// it (the key itself stays the same: the user may rely on the endpoint id). One only the owner can read
// keeps its mode.
TEST(SecretKeyFile, AKeyFileOthersCanReadIsMadeOwnerOnly) {
    const SecretKey key = secret_for(8);
    // The first four modes grant something to the group or to others, the last two only to the
    // owner. 0400 shows that an owner-only file is not widened to 0600.
    for (mode_t mode : {mode_t{0644}, mode_t{0640}, mode_t{0604}, mode_t{0666}, mode_t{0600}, mode_t{0400}}) {
        SCOPED_TRACE(mode);
        TempDir tmp;
        const fs::path file = tmp.path() / "secret";
        write_file(file, hex_of(key) + "\n");
        // Set with chmod because a mode given at creation would be cut down by the umask.
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
        // The capture has to exist before the load, since the warning is logged during that call.
        support::log::Capture capture("tolvane_daemon::daemon=warn");
        auto loaded = load_or_create_secret(tmp.path());
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->public_key(), key.public_key());
        EXPECT_EQ(read_file(file), hex_of(key) + "\n");
        // 077 covers the group and other bits: 0640 & 077 is 040, so a warning is due, while 0400
        // & 077 is 0.
        const bool others = (mode & 077) != 0;
        EXPECT_EQ(mode_of(file), others ? 0600u : static_cast<unsigned>(mode));
        auto warning = capture.find("readable by others");
        // Works in both directions: a missing warning fails for an open file, and a needless one
        // fails for an owner-only file.
        EXPECT_EQ(warning.has_value(), others);
        if (warning) {
            EXPECT_NE(warning->message.find(file.string()), std::string::npos) << warning->message;
        }
    }
}

TEST(SecretKeyFile, MalformedContentIsReplacedByANewKey) {
    const std::string hex = hex_of(secret_for(7));
    // Most entries start from a valid key and break one thing. White space is accepted at the ends
    // but not between digits, and the byte 0xff cannot occur in UTF-8, so the last file is refused
    // although a whole key stands before it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"62 digits", hex.substr(0, 62)},
        {"66 digits", hex + "ab"},
        {"0x prefix", "0x" + hex},
        {"empty", ""},
        {"only white space", " \n"},
        {"a letter outside hex", "g" + hex.substr(1)},
        {"white space inside", hex.substr(0, 32) + " " + hex.substr(32)},
        {"not UTF-8", hex + "\n\xff"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        write_file(tmp.path() / "secret", content);
        ::chmod((tmp.path() / "secret").c_str(), 0644);
        auto loaded = load_or_create_secret(tmp.path());
        ASSERT_TRUE(loaded);
        EXPECT_NE(hex_of(*loaded), hex);
        // The file was 0644 before the load, so this also shows that the replacement does not
        // inherit the old file's mode.
        expect_key_file(tmp.path(), *loaded);
        // A second load returns the same key, so the replacement was stored and not just handed to
        // the first caller.
        auto again = load_or_create_secret(tmp.path());
        ASSERT_TRUE(again);
        EXPECT_EQ(again->public_key(), loaded->public_key());
    }
}

TEST(ParseHex32, ErrorsNameTheirReason) {
    // Parentheses are needed here: with braces the string would hold two characters instead of 64
    // times the letter a.
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Decoding comes before the length check. 63 digits cannot form whole bytes and z is no hex
    // digit, so both fail while decoding. 62 digits decode to 31 bytes, 66 to 33 and the empty
    // text to none, so those reach the length error.
    const std::vector<Case> cases = {
        {hex, ""},
        {" \t" + hex + "\r\n", ""},
        {hex.substr(0, 63), "bad --secret: "},
        {"zz" + hex.substr(2), "bad --secret: "},
        {hex.substr(0, 62), "--secret must be 32 bytes"},
        {hex + "aa", "--secret must be 32 bytes"},
        {"", "--secret must be 32 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_hex32(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)[0], 0xaa);
            continue;
        }
        ASSERT_FALSE(r);
        // A trailing space marks an expected prefix, after which the decoder's own reason must
        // follow; other texts must match in full. back() needs a non-empty string, which the
        // continue above ensures.
        if (c.error.back() == ' ') {
            // rfind with position 0 can match only at the start, which makes it a starts-with
            // test.
            EXPECT_EQ(r.error().to_string().rfind(c.error, 0), 0u) << r.error().to_string();
            EXPECT_GT(r.error().to_string().size(), c.error.size());
        } else {
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

// A file that cannot be read is left alone: the run gets a key of its own and the stored identity
// survives for the next run that can read it.
TEST(SecretKeyFile, UnreadableFileKeepsTheStoredIdentity) {
    const SecretKey stored = secret_for(3);
    const std::string content = hex_of(stored) + "\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path& folder)> make;
    };
    // The blocks after the loop pick cases[0] and cases[3] by position, so the order here must be
    // kept or those indexes changed with it.
    const std::vector<Case> cases = {
        {"a symbolic link",
         [&](const fs::path& folder) {
             // The target holds a valid key, so following the link would return the stored key and
             // fail the comparison in the loop.
             write_file(folder / "elsewhere", content);
             fs::create_symlink(folder / "elsewhere", folder / "secret");
         }},
        {"a FIFO", [](const fs::path& folder) { ASSERT_EQ(::mkfifo((folder / "secret").c_str(), 0600), 0); }},
        {"a directory",
         [&](const fs::path& folder) {
             fs::create_directory(folder / "secret");
             write_file(folder / "secret" / "inside", content);
         }},
        // Too large to read whole, though the key it begins with would be accepted.
        {"a file larger than any key file",
         [&](const fs::path& folder) {
             // The padding is white space that would be trimmed from a smaller file, so size alone
             // turns this one away: 65 bytes over the limit.
             write_file(folder / "secret", content + std::string(tolvane::daemon::kMaxSecretFileBytes, ' '));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.make(tmp.path());
        // The type of the entry itself shows whether a link, FIFO or directory was replaced by a
        // regular file. The large file is regular either way, so its content is compared
        // separately below.
        const auto before = fs::symlink_status(tmp.path() / "secret").type();
        support::log::Capture capture("tolvane_daemon::daemon=warn");
        // Nothing writes to the FIFO, so an ordinary blocking open for reading would hang the test
        // here.
        auto first = load_or_create_secret(tmp.path());
        auto second = load_or_create_secret(tmp.path());
        ASSERT_TRUE(first && second);
        EXPECT_NE(first->public_key(), second->public_key());  // a key for each run only
        EXPECT_NE(first->public_key(), stored.public_key());
        EXPECT_EQ(fs::symlink_status(tmp.path() / "secret").type(), before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / tolvane::daemon::kSecretTempFileName)));
        auto warning = capture.find("cannot read the secret key file");
        ASSERT_TRUE(warning.has_value());
        EXPECT_EQ(warning->level, support::log::Level::Warn);
        // The run's key must not leak into the log through the warning.
        EXPECT_EQ(warning->message.find(hex_of(*first)), std::string::npos);
    }
    {
        SCOPED_TRACE("symbolic link target untouched");
        TempDir tmp;
        cases[0].make(tmp.path());
        (void)load_or_create_secret(tmp.path());
        EXPECT_EQ(read_file(tmp.path() / "elsewhere"), content);
    }
    {
        SCOPED_TRACE("large file untouched");
        TempDir tmp;
        cases[3].make(tmp.path());
        (void)load_or_create_secret(tmp.path());
        EXPECT_EQ(read_file(tmp.path() / "secret"),
                  content + std::string(tolvane::daemon::kMaxSecretFileBytes, ' '));
    }
}

// A regular file without read permission. Root reads every file, so as root the check runs in a child
// process that gives up its privileges; the folder stays writable to it, so replacing the file would
// be possible and would show.
TEST(SecretKeyFile, FileWithoutReadPermissionIsNotReplaced) {
    TempDir tmp;
    const SecretKey stored = secret_for(4);
    const std::string content = hex_of(stored) + "\n";
    const fs::path file = tmp.path() / "secret";
    write_file(file, content);
    // Without root privileges, mode 0 is enough to make the file unreadable to this process. The
    // mode is put back before the content is compared, because the test could not read it either.
    if (::geteuid() != 0) {
        ::chmod(file.c_str(), 0);
        auto key = load_or_create_secret(tmp.path());
        ASSERT_TRUE(key);
        EXPECT_NE(key->public_key(), stored.public_key());
        ::chmod(file.c_str(), 0600);
        EXPECT_EQ(read_file(file), content);
        return;
    }
    ::chmod(file.c_str(), 0600);
    ::chmod(tmp.path().c_str(), 0777);
    // The child needs an id that neither is root nor owns the file. Mode 0600 then denies it the
    // read, while the folder's 0777 still lets it rename over the file.
    constexpr uid_t kNobody = 65534;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 tells a failed drop of privileges from a wrong key, which gives 1. _exit ends the
        // child without running the destructors of objects such as tmp, which belong to the
        // parent.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        auto key = load_or_create_secret(tmp.path());
        ::_exit(key && key->public_key() != stored.public_key() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Rules out a child killed by a signal, for which the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(file), content);
    EXPECT_FALSE(fs::exists(tmp.path() / tolvane::daemon::kSecretTempFileName));
}

TEST(SecretKeyFile, AFolderThatCannotHoldTheFileGivesAKeyForEachRun) {
    TempDir tmp;
    const fs::path missing = tmp.path() / "missing";
    auto first = load_or_create_secret(missing);
    auto second = load_or_create_secret(missing);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->public_key(), second->public_key());
    // The missing folder is not created on the way, so nothing is left behind by either run.
    EXPECT_FALSE(fs::exists(missing));
}

// A crash between writing the temporary file and renaming it: the child process dies at that point.
TEST(SecretKeyFile, AnInterruptedWriteNeverLeavesATruncatedKey) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no key file yet", std::nullopt},
        {"a malformed key file", std::string("garbage\n")},
    };
    for (const auto& [name, initial] : cases) {
        SCOPED_TRACE(name);
        TempDir tmp;
        const fs::path file = tmp.path() / "secret";
        if (initial) write_file(file, *initial);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The callback ends the child with 0 at the point just before the rename. Code 3 is
        // reached only if write_secret_file returns without having called it, for example after an
        // earlier failure.
        if (child == 0) {
            (void)tolvane::daemon::detail::write_secret_file(tmp.path(), secret_for(8), [] { ::_exit(0); });
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach the rename";

        // The old state is intact; the finished temporary file was never put in place.
        EXPECT_TRUE(fs::exists(tmp.path() / tolvane::daemon::kSecretTempFileName));
        if (initial) {
            EXPECT_EQ(read_file(file), *initial);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        // The next start is not stopped by the leftover and writes a whole new key.
        auto key = load_or_create_secret(tmp.path());
        ASSERT_TRUE(key);
        // Also requires the temporary name to be gone, so the leftover must not outlive a
        // successful write.
        expect_key_file(tmp.path(), *key);
    }
}

TEST(SecretKeyFile, ALeftoverTemporaryLinkIsNotFollowed) {
    TempDir tmp;
    write_file(tmp.path() / "victim", "precious");
    // Opening the temporary name for writing through this link would overwrite the victim file.
    fs::create_symlink(tmp.path() / "victim", tmp.path() / tolvane::daemon::kSecretTempFileName);
    auto key = load_or_create_secret(tmp.path());
    ASSERT_TRUE(key);
    EXPECT_EQ(read_file(tmp.path() / "victim"), "precious");
    expect_key_file(tmp.path(), *key);

    // A partial temporary file from a crash is ignored while the key file itself is good.
    write_file(tmp.path() / tolvane::daemon::kSecretTempFileName, "abcd");
    // The key file is valid at this point, so the load has no reason to write or to look at the
    // four digits in the leftover.
    auto again = load_or_create_secret(tmp.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->public_key(), key->public_key());
}

}  // namespace

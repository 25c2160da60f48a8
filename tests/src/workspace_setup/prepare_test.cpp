/*
 * Runs the package.json completion and the skill lookup on temporary workspaces, and compares the
 * command line built for the service. The completion tests write a file, call prepare_workspace
 * and then check both the returned text and what is on disk, since a refusal must leave the
 * workspace as it was. The skill tests only create files, folders or links and ask whether a skill
 * is missing.
 */
#include "fixture.hpp"
#include "src/workspace_setup/prepare.hpp"

#include <sys/stat.h>

#include <functional>

namespace tolvane::workspace_setup::testing {
namespace {

TEST(PrepareWorkspace, MissingFileIsCreatedComplete) {
    TempDir dir;
    auto r = prepare_workspace(dir.str());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "Completed missing package.json configuration.");
    // The whole text is compared, so member order, indentation and the final newline are part of
    // the contract. "private" is added only to a file created from nothing; completing an existing
    // file leaves it out.
    EXPECT_EQ(read_file(dir.path() / "package.json"),
              "{\n"
              "  \"dependencies\": {\n"
              "    \"tolvane\": \"latest\"\n"
              "  },\n"
              "  \"private\": true,\n"
              "  \"scripts\": {\n"
              "    \"daemon\": \"tolvane ui\"\n"
              "  }\n"
              "}\n");
}

// Files that need nothing are left byte for byte; files that are completed are rewritten sorted with
// two-space indentation, keeping every member they had.
TEST(PrepareWorkspace, CompletesOnlyWhatIsMissing) {
    // The first case has two blanks between its members, which a rewrite would lose, so it proves
    // that the file was not written. In the second, a null value still counts as a declared
    // dependency. A script made of blanks and a tab is treated as missing, while any other text,
    // such as "go", is kept.
    struct Case {
        const char* name;
        std::string before;
        const char* message;
        std::string after;  // empty: unchanged
    } cases[] = {
        {"dev dependency and script",
         "{\"devDependencies\":{\"tolvane\":\"^1\"},  \"scripts\":{\"daemon\":\"x\"}}",
         "Using existing package.json.", ""},
        {"optional dependency of any value",
         "{\"optionalDependencies\":{\"tolvane\":null},\"scripts\":{\"daemon\":\"y\"}}",
         "Using existing package.json.", ""},
        {"blank script replaced", "{\"dependencies\":{\"tolvane\":\"1\"},\"scripts\":{\"daemon\":\" \\t \"}}",
         "Completed missing package.json configuration.",
         "{\n  \"dependencies\": {\n    \"tolvane\": \"1\"\n  },\n  \"scripts\": {\n    \"daemon\": "
         "\"tolvane ui\"\n  }\n}\n"},
        {"no private added, members sorted, unicode kept",
         "{\"name\":\"é\",\"scripts\":{\"daemon\":\"go\",\"a\":\"b\"},\"version\":\"1.0.0\"}",
         "Completed missing package.json configuration.",
         "{\n  \"dependencies\": {\n    \"tolvane\": \"latest\"\n  },\n  \"name\": \"é\",\n  \"scripts\": {\n"
         "    \"a\": \"b\",\n    \"daemon\": \"go\"\n  },\n  \"version\": \"1.0.0\"\n}\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "package.json", c.before);
        auto r = prepare_workspace(dir.str());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.message) << c.name;
        // An empty "after" stands for the original text, so these cases compare the file with what
        // was written above.
        EXPECT_EQ(read_file(dir.path() / "package.json"), c.after.empty() ? c.before : c.after) << c.name;
    }
}

// A member of the wrong type is an error rather than something to replace, even when other members
// are fine. The syntax errors carry a position: the cut-off text is 9 characters long and fails at
// column 9, and the stray x after "{} " is at column 4.
TEST(PrepareWorkspace, RefusesMalformedFilesAndLeavesThemAlone) {
    struct Case {
        std::string before;
        std::string error;  // a prefix of the failure text
    } cases[] = {
        {"{\"scripts\": [] }", "package.json scripts must be an object"},
        {"{\"dependencies\": 1}", "package.json dependencies must be an object"},
        {"{\"scripts\": {}, \"optionalDependencies\": \"x\"}",
         "package.json optionalDependencies must be an object"},
        {"{\"scripts\": {\"daemon\": 5}}", "package.json scripts.daemon must be a string"},
        {"[1, 2]", "package.json must contain an object"},
        {"{\"name\": ", "Invalid package.json: EOF while parsing a value at line 1 column 9"},
        {"{} x", "Invalid package.json: trailing characters at line 1 column 4"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_file(dir.path() / "package.json", c.before);
        auto r = prepare_workspace(dir.str());
        ASSERT_FALSE(r) << c.before;
        EXPECT_EQ(r.error(), c.error) << c.before;
        EXPECT_EQ(read_file(dir.path() / "package.json"), c.before);
    }
}

TEST(PrepareWorkspace, UnreadableFileFails) {
    TempDir dir;
    // A folder takes the place of the file. It is reported with the system's own text for the
    // failed read, unlike the pipe further down, which gets "must be a regular file".
    fs::create_directory(dir.path() / "package.json");
    auto r = prepare_workspace(dir.str());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Cannot read package.json: Is a directory");
}

TEST(PrepareWorkspace, RewriteKeepsPermissions) {
    TempDir dir;
    write_file(dir.path() / "ws" / "package.json", "{}");
    // Setting the mode explicitly makes it independent of the umask that applied when the file was
    // created.
    chmod((dir.path() / "ws" / "package.json").c_str(), 0640);

    auto r = prepare_workspace((dir.path() / "ws").string());
    ASSERT_TRUE(r) << r.error();
    // This proves that the file was rewritten; otherwise the mode check below would pass on an
    // untouched file.
    EXPECT_NE(read_file(dir.path() / "ws" / "package.json").find("tolvane ui"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat((dir.path() / "ws" / "package.json").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "ws"), fs::directory_iterator()), 1);
}

// A hostile workspace: a link out of it, a device that never ends, a pipe that never writes, a huge file.
// Each is refused at once, and nothing inside or outside the workspace is written.
TEST(PrepareWorkspace, RefusesLinksSpecialAndHugeFiles) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& ws, const fs::path& outside)> make;
        std::string error;
    } cases[] = {
        {"link out of the workspace",
         [](const fs::path& ws, const fs::path& outside) {
             // The target exists and holds a valid object that lacks everything, so following the
             // link would complete it and change the file outside.
             fs::create_symlink(outside / "package.json", ws / "package.json");
         },
         "package.json must not be a link"},
        {"link to a device",
         [](const fs::path& ws, const fs::path&) { fs::create_symlink("/dev/zero", ws / "package.json"); },
         "package.json must not be a link"},
        {"pipe",
         [](const fs::path& ws, const fs::path&) { ASSERT_EQ(mkfifo((ws / "package.json").c_str(), 0600), 0); },
         "package.json must be a regular file"},
        {"over 1 MiB",
         [](const fs::path& ws, const fs::path&) {
             // The 1048576 letters alone make exactly 1 MiB; the 9 characters of JSON around them
             // push the file over the limit.
             write_file(ws / "package.json", "{\"x\": \"" + std::string(1 << 20, 'a') + "\"}");
         },
         "package.json is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path ws = dir.path() / "ws";
        const fs::path outside = dir.path() / "outside";
        write_file(outside / "package.json", "{}");
        fs::create_directories(ws);
        c.make(ws, outside);
        // symlink_status looks at the entry itself and not at its target, so a link replaced by a
        // regular file would be noticed.
        const auto before = fs::symlink_status(ws / "package.json").type();

        auto r = prepare_workspace(ws.string());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        EXPECT_EQ(read_file(outside / "package.json"), "{}") << c.name;
        EXPECT_EQ(fs::symlink_status(ws / "package.json").type(), before) << c.name;
        // The entry made by the case is still the only one, so a refusal leaves no temporary file
        // either.
        EXPECT_EQ(std::distance(fs::directory_iterator(ws), fs::directory_iterator()), 1) << c.name;
    }
}

// Both skills must be found, but each may be in a different one of the skill folders. The cases
// cover skills, .claude/skills and .agents/skills; a skill folder directly in the workspace root
// does not count.
TEST(WorkspaceSkills, InstalledWhenSomeFolderHoldsARegularSkillFile) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // relative paths of SKILL.md files to create
        std::vector<std::string> dirs;   // relative paths of folders to create
        bool missing;
    } cases[] = {
        {"none", {}, {}, true},
        {"spread over two folders",
         {".claude/skills/tolvane-ui-skill/SKILL.md", "skills/tolvane-login-skill/SKILL.md"},
         {},
         false},
        {"both under .agents",
         {".agents/skills/tolvane-ui-skill/SKILL.md", ".agents/skills/tolvane-login-skill/SKILL.md"},
         {},
         false},
        {"one missing", {"skills/tolvane-ui-skill/SKILL.md"}, {}, true},
        {"folder named SKILL.md",
         {"skills/tolvane-ui-skill/SKILL.md"},
         {"skills/tolvane-login-skill/SKILL.md"},
         true},
        {"wrong folder", {"tolvane-ui-skill/SKILL.md", "tolvane-login-skill/SKILL.md"}, {}, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& f : c.files) write_file(dir.path() / f, "x");
        // The folder named SKILL.md has the right path but is not a regular file, so that skill is
        // still missing.
        for (const auto& d : c.dirs) fs::create_directories(dir.path() / d);
        EXPECT_EQ(workspace_skills_missing(dir.str()), c.missing) << c.name;
    }
}

// Links are followed here, unlike for package.json, which is refused when it is a link. What
// counts is that the target is a regular file.
TEST(WorkspaceSkills, LinkedSkillFileCounts) {
    TempDir dir;
    write_file(dir.path() / "elsewhere" / "SKILL.md", "x");
    write_file(dir.path() / "skills/tolvane-ui-skill/SKILL.md", "x");
    fs::create_directories(dir.path() / ".agents/skills/tolvane-login-skill");
    fs::create_symlink(dir.path() / "elsewhere" / "SKILL.md",
                       dir.path() / ".agents/skills/tolvane-login-skill/SKILL.md");
    EXPECT_FALSE(workspace_skills_missing(dir.str()));
    fs::remove(dir.path() / "elsewhere" / "SKILL.md");  // a dangling link does not count
    EXPECT_TRUE(workspace_skills_missing(dir.str()));
}

// The flag inserts the skill installation between the package installation and the daemon. The
// steps are joined with &&, so a failed one keeps the daemon from starting. The quotes around the
// asterisk stop the shell from expanding it to file names.
TEST(WorkspaceSkills, CommandLines) {
    EXPECT_EQ(service_command_line(false), "npm i && npm run daemon");
    EXPECT_EQ(service_command_line(true),
              "npm i && npx -y skills@1.7.4 add tolvane/skills --skill tolvane-ui-skill tolvane-login-skill "
              "--agent '*' --yes && npm run daemon");
}

}  // namespace
}  // namespace tolvane::workspace_setup::testing

/*
 * Starts real child processes and checks what they receive and what comes back. run_program
 * collects both outputs and the exit code, while spawn_process returns a pid that the caller must
 * wait for with wait_child.
 */
#include "fixture.hpp"
#include "src/workspace_setup/program.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::workspace_setup::testing {
namespace {

TEST(RunProgram, CapturesBothOutputsAndTheExitCode) {
    // Output may contain zero bytes, so the expected text gives its length, 3. Death by a signal
    // is reported as -1.
    struct Case {
        const char* script;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {"printf 'a\\0b'; printf e >&2", 0, std::string("a\0b", 3), "e"},
        {"exit 3", 3, "", ""},
        {"kill -TERM $$", -1, "", ""},
        {"cat; echo done", 0, "done\n", ""},  // standard input is empty, not the desktop's
    };
    for (const auto& c : cases) {
        auto r = run_program({"sh", "-c", c.script});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->exit_code, c.code) << c.script;
        EXPECT_EQ(r->out, c.out) << c.script;
        EXPECT_EQ(r->err, c.err) << c.script;
    }
}

// Both outputs exceed a usual pipe buffer, and stderr is filled first. Reading stdout to its end
// before stderr would leave both sides waiting forever.
TEST(RunProgram, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto r = run_program({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 300000 /dev/zero"});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->out.size(), 300000u);
    EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunProgram, MissingProgramFailsWithTheSystemText) {
    auto r = run_program({"tolvane-no-such-program"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(SpawnProcess, ChildGetsNoDescriptorOfTheDesktop) {
    int leaked = open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    auto r = run_program({"sh", "-c", "ls /proc/$$/fd"});
    close(leaked);
    ASSERT_TRUE(r) << r.error();
    // An inherited descriptor would add a line to the three standard ones.
    EXPECT_EQ(r->out, "0\n1\n2\n");
}

TEST(SpawnProcess, WorkingDirectoryEnvironmentAndGroup) {
    TempDir dir;
    int out = open((dir.path() / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    SpawnRequest desc;
    desc.program = "/bin/sh";
    desc.argv = {"sh", "-c", "pwd; echo \"$ONLY\"; echo \"${HOME:-unset}\"; ps -o pgid= -p $$ | tr -d ' '"};
    desc.cwd = dir.str();
    // The list replaces the whole environment, hence the "unset" for HOME. PATH is needed to find
    // ps and tr.
    desc.env = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
    desc.stdout_fd = out;
    desc.new_process_group = true;
    auto pid = spawn_process(desc);
    close(out);
    ASSERT_TRUE(pid);
    auto status = wait_child(*pid);
    ASSERT_TRUE(status);
    // The group id equals the pid because the child leads its new group.
    EXPECT_EQ(read_file(dir.path() / "out"), dir.str() + "\n1\nunset\n" + std::to_string(*pid) + "\n");
}

TEST(SpawnProcess, MissingWorkingDirectoryFails) {
    SpawnRequest desc;
    desc.program = "/bin/true";
    desc.cwd = "/nonexistent/tolvane";
    auto pid = spawn_process(desc);
    ASSERT_FALSE(pid);
    // The failure comes from spawn_process itself as an errno value, not as a child's exit status.
    EXPECT_EQ(pid.error(), ENOENT);
}

}  // namespace
}  // namespace tolvane::workspace_setup::testing

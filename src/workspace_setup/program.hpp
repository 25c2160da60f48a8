// Starting helper programs (git, lsof) and service processes without a shell in between: argument
// vectors only, standard input from the null device, every other descriptor of the desktop closed in
// the child, signal dispositions and mask reset.
#pragma once

#include "support/expected.hpp"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvane::workspace_setup {

struct SpawnRequest {
    // A path, or with `search_path` a name looked up on the desktop's own PATH.
    std::string program;
    bool search_path = false;
    // The argument vector, argv[0] included.
    std::vector<std::string> argv;
    // The working directory; the desktop's own when absent.
    std::optional<std::string> cwd;
    // The whole environment as "NAME=value" entries; the desktop's own when absent.
    std::optional<std::vector<std::string>> env;
    // Descriptors for the child's standard output and error; -1 means the null device.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Makes the child the leader of a new process group (its group id is its pid).
    bool new_process_group = false;
};

// Starts the program and returns its pid, or the errno of the failure (exec failures included).
support::Expected<pid_t, int> spawn_process(const SpawnRequest& desc);

// The system's text for an errno value.
std::string errno_text(int err);

struct ProgramOutput {
    // The exit status, or -1 when a signal ended the program.
    int exit_code = -1;
    std::string out;
    std::string err;

    bool success() const { return exit_code == 0; }
};

// Runs `argv[0]` (looked up on PATH) with the desktop's environment and working directory, captures
// both outputs in full and waits for it, without a time limit. Fails with the system's error text when
// the program cannot be started.
support::Expected<ProgramOutput, std::string> run_program(const std::vector<std::string>& argv);

// waitpid for one child, repeated when a signal interrupts it; the raw status or the errno.
support::Expected<int, int> wait_child(pid_t pid);

}  // namespace tolvane::workspace_setup

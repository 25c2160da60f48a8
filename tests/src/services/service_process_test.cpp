/*
 * Checks the steps that bring up a service process: opening its log, filling in the command, and
 * building its variables, shell and search path. service_environment joins these into one
 * description, which spawn_service then takes over by move. The early tests check the single steps
 * with made-up host environments and temporary folders. The last two hand a description to
 * spawn_service, once with a working shell and once with one that is not there.
 */
#include "fixture.hpp"
#include "src/services/runtime.hpp"
#include "src/services/service_process.hpp"

#include <sys/stat.h>

namespace tolvane::services::testing {
namespace {

// A fixed time makes the log headers predictable, so a whole file can be compared as text. The
// value is in milliseconds.
const db::WallClock fixed_clock = [] { return db::Millis{1797310389000}; };

TEST(LogFile, HeaderIsAppendedAfterEarlierOutput) {
    TempDir dir;
    fs::path log = dir.path() / "logs" / "deep" / "s1.log";
    // This text must survive both openings below, as logs are appended to and not truncated.
    write_file(log, "earlier run\n");
    {
        // The first file object ends with this block, so the second opening adds to a log that was
        // closed in between, as after an earlier run.
        auto f = open_log_file(log, "Preparing workspace", fixed_clock);
        ASSERT_TRUE(f) << f.error();
        f->write("prepared\n");
    }
    auto f = open_log_file(log, "npm i && npm run daemon", fixed_clock);
    ASSERT_TRUE(f);
    EXPECT_EQ(read_file(log),
              "earlier run\n"
              "\n===== Tue, 15 Dec 2026 04:53:09 GMT  Preparing workspace =====\n"
              "prepared\n"
              "\n===== Tue, 15 Dec 2026 04:53:09 GMT  npm i && npm run daemon =====\n");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    // The trailing 999 milliseconds are dropped, not rounded up. The year also tests the leap
    // rule, since 2000 is divisible by 400 and so has a 29 February.
    EXPECT_EQ(http_date(951782400999), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(LogFile, FailuresNameTheStep) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    // "file" is a regular file, so no folder can be created below it.
    auto no_dir = open_log_file(dir.path() / "file" / "logs" / "s.log", "x");
    ASSERT_FALSE(no_dir);
    // rfind with position 0 matches only at the start of the text. This checks the prefix and
    // leaves the system's own wording open.
    EXPECT_EQ(no_dir.error().rfind("failed to create log directory: ", 0), 0u) << no_dir.error();
    // A folder with the name of the log makes the opening itself fail, after the step that creates
    // the log directory has passed.
    fs::create_directories(dir.path() / "s.log");
    auto no_file = open_log_file(dir.path() / "s.log", "x");
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error(), "failed to open log: Is a directory");
}

TEST(CommandTemplate, ReplacesEveryPlaceholderInOrder) {
    db::ServiceRecord record;
    record.workspace_id = "w{worktree}";  // a value holding a later placeholder gets it replaced too
    record.worktree = "/w/{port}";        // an earlier one stays
    struct Case {
        const char* templ;
        const char* out;
    } cases[] = {
        {"npm run daemon", "npm run daemon"},
        {"serve --port {port} --again {port}", "serve --port 42001 --again 42001"},
        {"{workspaceId}", "w/w/{port}"},
        {"{builtinUrl} {endpointId} {gatewayUrl} {unknown}",
         "http://127.0.0.1:9 ABC http://127.0.0.1:25000 {unknown}"},
    };
    // The {workspaceId} case shows the order of the passes: it first becomes "w{worktree}", then
    // "w/w/{port}", and the port stays because its pass is already over. Names that are not known,
    // such as {unknown}, are left as they are.
    for (const auto& c : cases) {
        EXPECT_EQ(expand_command_template(c.templ, record, "http://127.0.0.1:9", "ABC",
                                          "http://127.0.0.1:25000", 42001),
                  c.out)
            << c.templ;
    }
}

TEST(ServiceVariables, AllFifteenInOrder) {
    ServiceVariableInputs in;
    in.port = 42017;
    in.service_id = "s1";
    in.workspace_id = "w1";
    in.worktree = "/ws/app/";
    in.workdir_hash = "0123456789abcdef";
    in.builtin_url = "http://127.0.0.1:7000";
    in.endpoint_id = "ABCdef";
    in.daemon_api_url = "http://127.0.0.1:7001";
    // The two trailing slashes are dropped only inside the external URL, where the endpoint id is
    // also put into lower case: "ABCdef" gives "/abcdef/". TOLVANE_GATEWAY_URL,
    // TOLVANE_ENDPOINT_ID and TOLVANE_WORKTREE pass their values on unchanged.
    in.gateway_url = "http://127.0.0.1:25000//";
    in.service_command = "npm run daemon";
    EnvironmentVariables expected{
        {"PORT", "42017"},
        {"TOLVANE_PORT", "42017"},
        {"TOLVANE_SERVICE_URL", "http://127.0.0.1:42017"},
        {"TOLVANE_SERVICE_ID", "s1"},
        {"TOLVANE_WORKSPACE_ID", "w1"},
        {"TOLVANE_WORKTREE", "/ws/app/"},
        {"TOLVANE_WORKDIR_HASH", "0123456789abcdef"},
        {"TOLVANE_EXTERNAL_URL", "http://127.0.0.1:25000/abcdef/0123456789abcdef"},
        {"TOLVANE_BUILTIN_URL", "http://127.0.0.1:7000"},
        {"TOLVANE_ENDPOINT_ID", "ABCdef"},
        {"TOLVANE_DAEMON_API_URL", "http://127.0.0.1:7001"},
        {"TOLVANE_GATEWAY_URL", "http://127.0.0.1:25000//"},
        {"TOLVANE_DESKTOP", "1"},
        {"TOLVANE_SERVICE_COMMAND", "npm run daemon"},
        {"TOLVANE_SERVICE_COMMAND_TEMPLATE", "npm run daemon"},
    };
    // Both sides are ordered lists of pairs, so a changed order fails here as well as a changed
    // value.
    EXPECT_EQ(service_variables(in), expected);

    // Without the daemon every variable is still there, the external URL empty.
    ServiceVariableInputs bare;
    bare.port = 1;
    auto vars = service_variables(bare);
    ASSERT_EQ(vars.size(), 15u);
    // Index 7 relies on the order checked above.
    EXPECT_EQ(vars[7], (std::pair<std::string, std::string>{"TOLVANE_EXTERNAL_URL", ""}));
    // An external URL needs both the gateway and the endpoint; with either one empty the result is
    // empty, not a partial address.
    EXPECT_EQ(external_url("http://g", "", "h"), "");
    EXPECT_EQ(external_url("", "e", "h"), "");
}

// The choice goes from the SHELL variable to the account's shell and then to a fixed fallback,
// passing over paths that do not exist.
TEST(ProcessDescription, ShellChoice) {
    TempDir dir;
    // An empty file is enough, since the choice does not look at what the file holds.
    write_file(dir.path() / "myshell", "");
    const std::string mine = (dir.path() / "myshell").string();
    // Depends on the machine running the test: zsh is preferred where it is installed.
    const std::string fallback = fs::exists("/bin/zsh") ? "/bin/zsh" : "/bin/sh";
    struct Case {
        std::vector<std::string> env;
        std::optional<std::string> account;
        std::string shell;
    } cases[] = {
        {{"SHELL=" + mine}, "/bin/bash", mine},
        {{"SHELL=/nonexistent/zsh"}, "/bin/bash", "/bin/bash"},
        {{"SHELL=/nonexistent/zsh"}, std::nullopt, fallback},
        {{"SHELL=  \t"}, std::nullopt, fallback},
        {{"SHELL= " + mine}, std::nullopt, fallback},  // the untrimmed value must name the file
        {{"SHELL=" + mine + "\xff"}, std::nullopt, fallback},
        {{}, "/nonexistent/shell", fallback},
    };
    for (const auto& c : cases) {
        HostEnvironment host{c.env, c.account};
        // One case has no environment at all, so the message must not read its first entry
        // unchecked.
        EXPECT_EQ(choose_shell(host), c.shell) << (c.env.empty() ? "" : c.env[0]);
    }
}

TEST(ProcessDescription, SearchPath) {
    TempDir home;
    const std::string h = home.str();
    const std::string fixed = "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:" + h + "/.local/bin:" + h +
                              "/.npm-global/bin:" + h + "/.volta/bin:" + h + "/.asdf/shims:" + h +
                              "/.cargo/bin";
    // Splitting this PATH gives two empty parts and /usr/bin twice. Empty parts are skipped and
    // /usr/bin is already in the fixed list, so only /custom/bin is added at the end.
    EXPECT_EQ(service_search_path(h, "/usr/bin::/custom/bin:/usr/bin:"), fixed + ":/custom/bin");
    EXPECT_EQ(service_search_path(h, std::nullopt), fixed);

    fs::create_directories(home.path() / ".nvm/versions/node/v20/bin");
    fs::create_directories(home.path() / ".nvm/versions/node/v18");  // no bin folder: skipped
    fs::create_directories(home.path() / ".fnm/node-versions/v22/installation/bin");
    fs::create_directories(home.path() / ".fnm/node-versions/v21/installation/bin");
    std::string path = service_search_path(h, "/usr/bin");
    // Folders of installed Node versions come right after the fixed list and ahead of what the
    // host's PATH adds.
    EXPECT_EQ(path.rfind(fixed + ":" + h + "/.nvm/versions/node/v20/bin:", 0), 0u) << path;
    EXPECT_EQ(path.find("v18"), std::string::npos);
    auto v22 = path.find(h + "/.fnm/node-versions/v22/installation/bin");
    auto v21 = path.find(h + "/.fnm/node-versions/v21/installation/bin");
    EXPECT_NE(v22, std::string::npos);
    EXPECT_NE(v21, std::string::npos);
    // Only the place after .nvm is checked. The order of v21 and v22 is left open, because listing
    // a directory promises no particular order.
    EXPECT_GT(std::min(v21, v22), path.find(".nvm"));
    // The host's /usr/bin must not be added a second time at the end.
    EXPECT_FALSE(path.ends_with(":/usr/bin"));
}

TEST(ProcessDescription, Failures) {
    TempDir dir;
    write_file(dir.path() / "file", "x");
    HostEnvironment host{{"SHELL=/bin/sh"}, std::nullopt};
    // Each case passes the checks before the one it is meant to fail: the blank command comes with
    // a valid folder, and the bad log path with a valid command.
    struct Case {
        std::string worktree;
        std::string command;
        fs::path logs;
        std::string error;  // prefix
    } cases[] = {
        {(dir.path() / "missing").string(), "x", dir.path(),
         "working directory does not exist: " + dir.str() + "/missing"},
        {(dir.path() / "file").string(), "x", dir.path(), "working directory does not exist: "},
        {dir.str(), " \n\t ", dir.path(), "service command is empty"},
        {dir.str(), "x", dir.path() / "file" / "logs", "failed to create log directory: "},
    };
    for (const auto& c : cases) {
        auto desc = service_environment(c.worktree, c.command, {}, "s1", c.logs, host);
        ASSERT_FALSE(desc) << c.error;
        EXPECT_EQ(desc.error().rfind(c.error, 0), 0u) << desc.error();
    }
}

TEST(ProcessDescription, EnvironmentAndShellArguments) {
    TempDir dir;
    // TERM and PORT clash with values the service must get, while KEEP has no counterpart and
    // should pass through.
    HostEnvironment host{
        {"HOME=" + dir.str(), "PATH=/usr/bin:/opt/x", "TERM=xterm", "KEEP=me", "PORT=1", "SHELL=/bin/sh"},
        std::nullopt};
    EnvironmentVariables vars{{"PORT", "42001"}, {"TOLVANE_SERVICE_ID", "s1"}};
    auto desc =
        service_environment(dir.str(), "  npm i && npm run daemon \n", vars, "s1", dir.path() / "logs", host);
    ASSERT_TRUE(desc) << desc.error();
    EXPECT_EQ(desc->command_line, "npm i && npm run daemon");
    EXPECT_EQ(desc->argv, (std::vector<std::string>{"/bin/sh", "-lc", "npm i && npm run daemon"}));
    EXPECT_EQ(desc->cwd, dir.str());
    auto has = [&](const std::string& entry) {
        // Exactly one match is required, so an entry that was added twice fails just like one that
        // is missing.
        return std::count(desc->env.begin(), desc->env.end(), entry) == 1;
    };
    EXPECT_TRUE(has("KEEP=me"));
    EXPECT_TRUE(has("TERM=dumb"));
    EXPECT_TRUE(has("NO_COLOR=1"));
    EXPECT_TRUE(has("npm_config_color=false"));
    EXPECT_TRUE(has("PORT=42001"));
    EXPECT_TRUE(has("TOLVANE_SERVICE_ID=s1"));
    // The host's PATH is not passed on as it is, but goes through service_search_path.
    EXPECT_TRUE(has("PATH=" + service_search_path(dir.str(), "/usr/bin:/opt/x")));
    EXPECT_FALSE(has("PORT=1"));
    EXPECT_TRUE(desc->stdout_log.is_open());
    EXPECT_TRUE(desc->stderr_log.is_open());
    // Each stream has a descriptor of its own, although both write to the log of s1.
    EXPECT_NE(desc->stdout_log.fd(), desc->stderr_log.fd());
    // The two leading spaces belong to the header, where they follow the time. Blanks left at the
    // end of the command would break the match before the equals signs.
    EXPECT_NE(read_file(dir.path() / "logs" / "s1.log").find("  npm i && npm run daemon =====\n"),
              std::string::npos);
}

// The service runs in the login shell, in the worktree, with nothing to read, both streams appended to
// its log, in its own process group.
TEST(SpawnService, RunsInItsGroupWithOutputInTheLog) {
    TempDir dir;
    fs::create_directories(dir.path() / "tree");
    HostEnvironment host{{"HOME=" + dir.str(), "SHELL=/bin/sh", "PATH=/usr/bin:/bin"}, std::nullopt};
    // The quote and the dollar sign must come out unchanged. That works because the value travels
    // in the environment and is not pasted into the command text, where the shell would expand it.
    EnvironmentVariables vars{{"TOLVANE_SERVICE_ID", "s1"}, {"TOLVANE_WORKTREE", "it's $HOME"}};
    // cat returns at once only when standard input is empty; otherwise the script would hang and
    // the wait below would run out. The final exec replaces the shell, so the sleep keeps the
    // shell's pid and group.
    std::string command =
        "cat; pwd; echo \"id=$TOLVANE_SERVICE_ID tree=$TOLVANE_WORKTREE term=$TERM\"; echo oops >&2; "
        "echo \"pgid=$(ps -o pgid= -p $$ | tr -d ' ')\"; exec sleep 30";
    auto desc =
        service_environment((dir.path() / "tree").string(), command, vars, "s1", dir.path() / "logs", host);
    ASSERT_TRUE(desc) << desc.error();
    auto child = spawn_service(std::move(*desc));
    ASSERT_TRUE(child) << child.error();
    GroupKiller guard(child->pid());
    // A group id equal to the pid means the child leads its own group, so a signal to that group
    // reaches the service and not the test.
    EXPECT_EQ(getpgid(static_cast<pid_t>(child->pid())), static_cast<pid_t>(child->pid()));

    fs::path log = dir.path() / "logs" / "s1.log";
    // This is the last thing the script prints before it sleeps, so once it is in the log the
    // earlier output is there too.
    const std::string last = "pgid=" + std::to_string(child->pid()) + "\n";
    ASSERT_TRUE(wait_for([&] { return read_file(log).find(last) != std::string::npos; })) << read_file(log);
    std::string text = read_file(log);
    // Searched as one unbroken piece, which also proves that the line from standard error landed
    // between the lines from standard output.
    EXPECT_NE(text.find(" =====\n" + dir.str() + "/tree\nid=s1 tree=it's $HOME term=dumb\noops\n" + last),
              std::string::npos)
        << text;

    FastClock clock;
    auto stopped = end_process_group(child->pid(), &*child, clock);
    EXPECT_FALSE(stopped.killed);
}

TEST(SpawnService, ShellThatCannotStart) {
    TempDir dir;
    HostEnvironment host{{"SHELL=/bin/sh"}, std::nullopt};
    auto desc = service_environment(dir.str(), "true", {}, "s1", dir.path(), host);
    ASSERT_TRUE(desc);
    // Swapped in only after the description was built, because choose_shell would have passed over
    // a missing path and picked another shell.
    desc->shell = "/nonexistent/shell";
    auto child = spawn_service(std::move(*desc));
    ASSERT_FALSE(child);
    // The failed start reaches the caller as an error with the system's reason, not as a child
    // that ends straight away.
    EXPECT_EQ(child.error(), "failed to start service: No such file or directory");
}

}  // namespace
}  // namespace tolvane::services::testing

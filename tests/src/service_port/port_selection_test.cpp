/*
 * Tests how a service gets its port: the search for a free one, the rule for which process may be
 * pushed off a wanted port, and the signals that do it. Most search cases run against simulated
 * hooks, so their outcome depends on plain sets of numbers, and the rule runs against hand-built
 * process records. Other tests start real processes under a guard, and those that need a listener
 * wait until its port is published. Listener pids and a process snapshot give the roots, the roots
 * give the set to kill, and that set is signalled with a snapshot at hand.
 */
#include "fixture.hpp"

#include <map>

namespace tolvane::service_port::testing {
namespace {

// The search, on a simulated set of busy ports.
struct Simulated {
    std::set<std::uint16_t> busy;
    std::vector<std::uint16_t> system_ports;  // handed out in order by the port-0 bind
    std::size_t system_calls = 0;
    std::vector<std::string> log;
    std::size_t listener_runs = 0;

    PortSelectionHooks hooks() {
        PortSelectionHooks h;
        h.log = [this](const std::string& line) { log.push_back(line); };
        h.port_free = [this](std::uint16_t p) { return !busy.contains(p); };
        h.any_port = [this]() -> support::Expected<std::uint16_t, std::string> {
            ++system_calls;
            if (system_ports.empty()) return support::unexpected(std::string("Address already in use"));
            auto p = system_ports.front();
            // The last entry stays and is handed out again on each later call: {41000} gives 41000
            // every time, while {40001, 40002, 40003} gives the three in turn and then repeats
            // 40003.
            if (system_ports.size() > 1) system_ports.erase(system_ports.begin());
            return p;
        };
        // Counts the question and names no process, so nothing can be reclaimed and the search
        // moves on to another port.
        h.listeners = [this](std::uint16_t) {
            ++listener_runs;
            return std::vector<std::uint32_t>{};
        };
        h.snapshot = [] { return ProcessSnapshot{}; };
        return h;
    }
};

// Both ends are included. The counter is wider than a port because a 16-bit one would wrap from
// 65535 to 0 and never pass an upper end of 65535.
std::set<std::uint16_t> range(std::uint32_t from, std::uint32_t to) {
    std::set<std::uint16_t> out;
    for (std::uint32_t p = from; p <= to; ++p) out.insert(static_cast<std::uint16_t>(p));
    return out;
}

TEST(PortSelection, SearchCases) {
    struct Case {
        const char* name;
        std::uint16_t wanted;
        std::uint16_t base;
        std::set<std::uint16_t> taken;
        std::set<std::uint16_t> busy;
        std::vector<std::uint16_t> system_ports;
        std::uint16_t chosen;
        std::vector<std::string> log;
        // Is 1 only where the wanted port is busy without being in the taken set; with no wish, or
        // a port another service holds, lsof is not asked.
        std::size_t listener_runs;
    } cases[] = {
        {"wanted free", 43000, 42000, {}, {}, {}, 43000, {}, 0},
        {"no wish starts at the base port", 0, 45000, {}, {45000}, {}, 45001, {}, 0},
        {"no wish and no base port starts at 42000", 0, 0, {}, {}, {}, 42000, {}, 0},
        {"no wish never logs", 0, 0, {42000, 42001}, {42002}, {}, 42003, {}, 0},
        {"wanted held by another service: no lsof, skipped", 43000, 42000, {43000, 43001}, {}, {}, 43002,
         {"s1 port 43000 is occupied; using 43002"}, 0},
        {"wanted busy elsewhere: lsof asked, next free port", 43000, 42000, {}, {43000}, {}, 43001,
         {"s1 port 43000 is occupied; using 43001"}, 1},
        {"top of the range falls back to a system port", 65530, 42000, {}, range(65530, 65535), {50123}, 50123,
         {"s1 port 65530 is occupied; using 50123"}, 1},
        {"system ports that collide with other services are skipped", 60000, 42000, {40001, 40002},
         range(60000, 60499), {40001, 40002, 40003}, 40003, {"s1 port 60000 is occupied; using 40003"}, 1},
    };
    // In the last case ports 60000 to 60499 are busy and the answer is not 60500: the search gives
    // up after 500 ports and turns to the system, whose 40001 and 40002 are taken, which leaves
    // 40003. From 65530 it ends sooner, at 65535.
    for (auto& c : cases) {
        Simulated sim;
        sim.busy = c.busy;
        sim.system_ports = c.system_ports;
        PortRequest req;
        req.wanted = c.wanted;
        req.base_port = c.base;
        req.taken = c.taken;
        req.service_id = "s1";
        auto r = select_service_port(req, sim.hooks());
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.chosen) << c.name;
        EXPECT_EQ(sim.log, c.log) << c.name;
        EXPECT_EQ(sim.listener_runs, c.listener_runs) << c.name;
    }
}

TEST(PortSelection, GivesUpAfterAHundredCollisions) {
    Simulated sim;
    // These are the 500 ports the search tries from its default start, so it has to ask the
    // system. The one port on offer there is taken, and each of the 100 answers is refused.
    sim.busy = range(42000, 42499);
    sim.system_ports = {41000};
    PortRequest req;
    req.taken = {41000};
    auto r = select_service_port(req, sim.hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to allocate a free service port");
    EXPECT_EQ(sim.system_calls, 100u);
}

TEST(PortSelection, SystemBindFailureIsTheError) {
    Simulated sim;
    // The same full range, but with no system port to hand out, so the first bind fails. Its
    // message is passed on unchanged, after one call rather than a hundred.
    sim.busy = range(42000, 42499);
    PortRequest req;
    auto r = select_service_port(req, sim.hooks());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Address already in use");
    EXPECT_EQ(sim.system_calls, 1u);
}

TEST(PortSelection, RealPortsAreTestedByBinding) {
    auto any = bind_any_port();
    ASSERT_TRUE(any) << any.error();
    EXPECT_TRUE(port_is_free(*any));
    TempDir dir;
    GroupGuard listener(listener_spec(dir.str(), {}));
    auto port = listening_port(dir.path());
    ASSERT_TRUE(port);
    EXPECT_FALSE(port_is_free(*port));
    std::vector<std::string> log;
    PortRequest req;
    req.wanted = *port;
    req.service_id = "s1";
    req.worktree = dir.str();
    req.command_template = "npm run daemon";
    req.expected_command = "npm run daemon";
    PortSelectionHooks hooks;
    hooks.log = [&](const std::string& line) { log.push_back(line); };
    auto r = select_service_port(req, hooks);
    ASSERT_TRUE(r) << r.error();
    // The unrelated listener (no service variables, a node command line) is left alone.
    EXPECT_NE(*r, *port);
    EXPECT_EQ(kill(listener.pid(), 0), 0);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "s1 port " + std::to_string(*port) + " is occupied; using " + std::to_string(*r));
}

TEST(Lsof, ParsesPidLines) {
    // Spaces, a carriage return and a plus sign are tolerated, and the last line needs no line
    // feed. Pids 0 and 1 are dropped, as kill treats 0 as the caller's own group and 1 is init;
    // abc and 12a are rejected whole.
    EXPECT_EQ(parse_lsof_pids(" 123 \n+456\r\n0\n1\nabc\n12a\n\n789"),
              (std::vector<std::uint32_t>{123, 456, 789}));
    EXPECT_TRUE(parse_lsof_pids("").empty());
}

TEST(Lsof, FindsTheListeningProcess) {
    TempDir dir;
    GroupGuard listener(listener_spec(dir.str(), {}));
    auto port = listening_port(dir.path());
    ASSERT_TRUE(port);
    auto pids = lsof_listeners(*port);
    ASSERT_EQ(pids.size(), 1u);
    auto node = read_process(pids[0]);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->parent, static_cast<std::uint32_t>(listener.pid()));
    EXPECT_EQ(node->cwd, dir.str());
}

// The folder may be absent, which stands for one that could not be read; a missing environment
// sends the rule to the command line and folder instead.
ProcessInfo process(std::uint32_t pid, std::optional<std::uint32_t> parent, std::vector<std::string> args,
                    std::optional<std::string> cwd,
                    std::optional<std::vector<std::string>> env = std::nullopt) {
    ProcessInfo p;
    p.pid = pid;
    p.parent = parent;
    p.command_line = std::move(args);
    p.cwd = std::move(cwd);
    p.environment = std::move(env);
    p.start_time = 1000 + pid;
    return p;
}

TEST(ReclaimRule, WhichProcessesRunTheWorkspaceCommand) {
    TempDir dir;
    fs::create_directories(dir.path() / "app");
    // The link and the folder are one place under two names, so a match needs resolved paths, not
    // equal text.
    fs::create_directory_symlink(dir.path() / "app", dir.path() / "link");
    const std::string tree = (dir.path() / "app").string();
    const std::string link = (dir.path() / "link").string();
    const std::string other = dir.str();
    using Env = std::vector<std::string>;
    // With a worktree variable, that folder must be the workspace and either the template or the
    // expanded command must agree. Without variables the working folder has to match, along with
    // the command: as the last argument of a shell after -c or -lc, or as all arguments joined by
    // spaces, so {"PORT=1", "go"} reads as PORT=1 go.
    struct Case {
        const char* name;
        ProcessInfo p;
        bool match;
    } cases[] = {
        {"variables: worktree through a link and the template",
         process(10, 1, {"node"}, "/",
                 Env{"TOLVANE_WORKTREE=" + link + "/", "TOLVANE_SERVICE_COMMAND_TEMPLATE=npm run daemon"}),
         true},
        {"variables: other template but the expanded command",
         process(10, 1, {"node"}, "/",
                 Env{"TOLVANE_WORKTREE=" + tree, "TOLVANE_SERVICE_COMMAND_TEMPLATE=x",
                     "TOLVANE_SERVICE_COMMAND=PORT=1 go"}),
         true},
        {"variables: neither command", process(10, 1, {"node"}, tree, Env{"TOLVANE_WORKTREE=" + tree}),
         false},
        {"variables: other worktree wins over a matching folder",
         process(10, 1, {"npm", "run", "daemon"}, tree,
                 Env{"TOLVANE_WORKTREE=" + other, "TOLVANE_SERVICE_COMMAND_TEMPLATE=npm run daemon"}),
         false},
        {"variables: an entry that is not UTF-8 is skipped",
         process(10, 1, {"node"}, "/",
                 Env{"TOLVANE_WORKTREE=" + other + "\xff", "TOLVANE_WORKTREE=" + tree,
                     "TOLVANE_SERVICE_COMMAND_TEMPLATE=npm run daemon"}),
         true},
        {"no variables: shell running the command", process(10, 1, {"/bin/bash", "-lc", " PORT=1 go "}, link),
         true},
        {"no variables: login zsh", process(10, 1, {"/usr/bin/zsh", "-c", "PORT=1 go"}, tree), true},
        {"no variables: shell with extra arguments", process(10, 1, {"sh", "-c", "PORT=1 go", "x"}, tree),
         false},
        {"no variables: shell with another flag", process(10, 1, {"sh", "-x", "PORT=1 go"}, tree), false},
        {"no variables: plain command line", process(10, 1, {"PORT=1", "go"}, tree), true},
        {"no variables: other folder", process(10, 1, {"PORT=1", "go"}, other), false},
        {"no variables: unreadable folder", process(10, 1, {"PORT=1", "go"}, std::nullopt), false},
        {"no variables: invalid UTF-8 argument", process(10, 1, {"PORT=1", "go", "\xc3"}, tree), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runs_workspace_command(c.p, tree, "npm run daemon", "PORT=1 go"), c.match) << c.name;
    }
    // Both sides are blank once trimmed. Equal blanks must not match, or an empty command would
    // lay claim to unrelated processes.
    EXPECT_FALSE(runs_workspace_command(process(10, 1, {" "}, tree), tree, "npm run daemon", "  "));
}

TEST(ReclaimRule, OutermostMatchAndItsDescendants) {
    TempDir dir;
    const std::string tree = dir.str();
    const std::vector<std::string> env{"TOLVANE_WORKTREE=" + tree,
                                       "TOLVANE_SERVICE_COMMAND_TEMPLATE=npm run daemon"};
    ProcessSnapshot snap;
    auto add = [&](ProcessInfo p) { snap.emplace(p.pid, std::move(p)); };
    add(process(1, std::nullopt, {"init"}, "/"));
    add(process(50, 1, {"desktop"}, "/", env));  // the desktop itself (a match, but never walked)
    add(process(100, 50, {"sh", "-lc", "npm i"}, tree, env));
    add(process(101, 100, {"npm"}, tree, env));
    add(process(102, 101, {"node"}, tree, env));                          // the listener
    add(process(103, 102, {"worker"}, "/", std::vector<std::string>{}));  // child of node, no match
    add(process(200, 1, {"unrelated"}, "/"));
    add(process(300, 1, {"orphan-sh"}, tree, env));  // orphaned shell: outermost below pid 1
    add(process(301, 300, {"node"}, tree, env));
    add(process(400, 401, {"loop"}, tree, env));  // a parent cycle ends the walk
    add(process(401, 400, {"loop"}, "/"));

    // 102 climbs through 101 to 100 and stops below the desktop, pid 50. 301 climbs to 300, whose
    // parent is pid 1. 400 goes to 401 and back to itself, which ends the walk with 400 as the
    // outermost match. 200 does not match and 999 is not in the snapshot, so neither gives a root.
    auto roots = reclaim_roots({102, 200, 301, 400, 999}, snap, 50, tree, "npm run daemon", "npm run daemon");
    EXPECT_EQ(roots, (std::set<std::uint32_t>{100, 300, 400}));
    // Goes down by parent links alone: 103 is included as a child of 102 although it fails the
    // match itself.
    auto kill = reclaim_kill_set({100, 300}, snap);
    EXPECT_EQ(kill, (std::set<std::uint32_t>{100, 101, 102, 103, 300, 301}));
}

TEST(Reclaim, TakesThePortBackFromALeftoverOfTheSameWorkspace) {
    TempDir dir;
    std::string expected = "npm run daemon";
    GroupGuard leftover(listener_spec(dir.str(), {"TOLVANE_WORKTREE=" + dir.str(),
                                                  "TOLVANE_SERVICE_COMMAND_TEMPLATE=npm run daemon",
                                                  "TOLVANE_SERVICE_COMMAND=" + expected}));
    auto port = listening_port(dir.path());
    ASSERT_TRUE(port);
    auto node_pids = lsof_listeners(*port);
    ASSERT_EQ(node_pids.size(), 1u);

    std::vector<std::string> log;
    PortRequest req;
    req.wanted = *port;
    req.service_id = "s1";
    // A different spelling of the same folder, so plain text comparison with the variable would
    // miss the leftover.
    req.worktree = dir.str() + "/.";
    req.command_template = "npm run daemon";
    req.expected_command = expected;
    PortSelectionHooks hooks;
    hooks.log = [&](const std::string& line) { log.push_back(line); };
    auto r = select_service_port(req, hooks);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *port);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "s1 reclaimed port " + std::to_string(*port) +
                          " from workspace command pid=" + std::to_string(leftover.pid()));
    // The shell (the root) and node both got the signal.
    EXPECT_TRUE(wait_for([&] { return kill(static_cast<pid_t>(node_pids[0]), 0) != 0; }));
    int status = 0;
    ASSERT_EQ(waitpid(leftover.pid(), &status, 0), leftover.pid());
    // Had node alone been hit, the shell would have gone on to its exit 0 and ended normally.
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(Reclaim, StubbornLeftoverGetsSigkillAfterTheWait) {
    TempDir dir;
    // The handler is in place before the listen, so a listening leftover ignores SIGTERM.
    GroupGuard leftover(listener_spec(dir.str(), {"TOLVANE_WORKTREE=" + dir.str(), "TOLVANE_SERVICE_COMMAND=go"},
                                      "process.on('SIGTERM', () => {}); ", "trap '' TERM; "));
    auto port = listening_port(dir.path());
    ASSERT_TRUE(port);

    PortRequest req;
    req.wanted = *port;
    req.worktree = dir.str();
    req.command_template = "npm run daemon";
    req.expected_command = "go";
    auto started = std::chrono::steady_clock::now();
    auto r = select_service_port(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, *port);
    // Both processes ignore SIGTERM, so the port cannot come free before the whole wait is over.
    EXPECT_GE(std::chrono::steady_clock::now() - started, reclaim_term_wait);
    int status = 0;
    ASSERT_EQ(waitpid(leftover.pid(), &status, 0), leftover.pid());
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(SignalProcessSet, SkipsAPidWhoseStartTimeChanged) {
    TempDir dir;
    workspace_setup::SpawnRequest desc;
    desc.program = "/bin/sleep";
    desc.argv = {"sleep", "30"};
    GroupGuard sleeper(desc);
    auto info = read_process(static_cast<std::uint32_t>(sleeper.pid()));
    ASSERT_TRUE(info);
    ProcessSnapshot stale;
    ProcessInfo reused = *info;
    reused.start_time += 1;  // as if the pid had belonged to another process when the snapshot was taken
    stale.emplace(reused.pid, reused);
    signal_process_set({reused.pid}, stale, SIGKILL);
    // A kill takes effect a little later, so a signal sent by mistake gets time to show; waitpid
    // with WNOHANG then returns 0 while the child still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(waitpid(sleeper.pid(), nullptr, WNOHANG), 0);

    ProcessSnapshot fresh{{info->pid, *info}};
    // The second pid is not in the snapshot and has to be passed over without keeping the first
    // from its signal.
    signal_process_set({info->pid, 999999999}, fresh, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(sleeper.pid(), &status, 0), sleeper.pid());
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(ProcessTable, ReadsCommandLineFolderEnvironmentAndParent) {
    TempDir dir;
    workspace_setup::SpawnRequest desc;
    desc.program = "/bin/sleep";
    desc.argv = {"sleep", "30"};
    desc.cwd = dir.str();
    // The value with a space shows that entries are not split at blanks, and the exact comparison
    // below that nothing from the test's own environment is added.
    desc.env = std::vector<std::string>{"A=1", "B=two words"};
    GroupGuard sleeper(desc);
    auto snap = take_process_snapshot();
    auto it = snap.find(static_cast<std::uint32_t>(sleeper.pid()));
    ASSERT_NE(it, snap.end());
    EXPECT_EQ(it->second.command_line, (std::vector<std::string>{"sleep", "30"}));
    EXPECT_EQ(it->second.cwd, dir.str());
    EXPECT_EQ(it->second.environment, (std::vector<std::string>{"A=1", "B=two words"}));
    EXPECT_EQ(it->second.parent, static_cast<std::uint32_t>(getpid()));
    EXPECT_TRUE(snap.contains(static_cast<std::uint32_t>(getpid())));
}

}  // namespace
}  // namespace tolvane::service_port::testing

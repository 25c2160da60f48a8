// The worktree routes over the real server against real git repositories in a temporary home.
#include "api_fixture.hpp"

#include <algorithm>
#include <cstdlib>

namespace tolvane::api::testing {
namespace {

namespace fs = std::filesystem;

// Returns what std::system gives, which on POSIX is a wait status and not the plain exit code, so
// compare it with 0 and nothing else. Git's output is discarded.
int git_status(const fs::path& dir, const std::string& args) {
    const std::string command = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

class WorktreeRoutesTest : public ApiTest {
protected:
    // Builds a repository with one commit and a spare branch, then writes the workspace record
    // straight to the database under w1, the id that base() puts in its URLs.
    WorktreeRoutesTest() {
        // Paths are compared as text in these tests, so the root starts from the canonical home,
        // free of symbolic links.
        root = fs::canonical(home.home()) / "code" / "app";
        fs::create_directories(root);
        EXPECT_EQ(git_status(root, "init -q -b main"), 0);
        // A branch needs a commit to point at, and --allow-empty makes one without files. The
        // identity is passed on the command line because the temporary home has no git
        // configuration.
        EXPECT_EQ(git_status(root, "-c user.email=t@example.com -c user.name=T commit -q --allow-empty -m init"), 0);
        // Created but not checked out, since git refuses to check out a branch in a second
        // worktree while another one has it.
        EXPECT_EQ(git_status(root, "branch feature/login"), 0);
        with_db([&](db::Database& database) {
            ASSERT_TRUE(db::write_workspace(database, db::Workspace{"w1", "App", root.string(), 0, 1}));
        });
        host = register_service_host();
    }

    std::string base() const { return "/built-in/v1/workspaces/w1/worktrees"; }
    // The main worktree first, then the others in git's order, sorted here.
    std::vector<std::string> paths(const Json& worktrees) {
        std::vector<std::string> out;
        for (const auto& w : worktrees) out.push_back(w["path"]);
        // Sorting starts at the second entry, so a main worktree out of place still fails the
        // comparison. The size check keeps begin() + 1 valid for an empty list.
        if (out.size() > 1) std::sort(out.begin() + 1, out.end());
        return out;
    }

    fs::path root;
    std::shared_ptr<services::ServiceHost> host;
};

// Add an existing branch at the proposed folder, add a new branch at a relative folder (inside the
// root, where git puts it), list both, then remove them.
TEST_F(WorktreeRoutesTest, AddListAndRemoveInARealRepository) {
    // For the root code/app and the branch feature/login the expected folder is
    // code/code-feature-login: beside the root, prefixed with the parent folder's name, and with
    // the slash turned into a dash.
    const std::string proposed = (root.parent_path() / "code-feature-login").string();
    Reply suggest = post(base() + "/suggest", R"({"branch":"feature/login"})");
    EXPECT_EQ(suggest.body, Json({{"ok", true}, {"path", proposed}}).dump());

    // No path is sent, so the worktree must land in the folder that suggest named. The spaces
    // around the branch name must be trimmed before git sees it.
    Reply added = post(base(), R"({"branch":"  feature/login  "})");
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_FALSE(added.json()["output"].get<std::string>().empty());
    EXPECT_EQ(paths(added.json()["worktrees"]), (std::vector<std::string>{root.string(), proposed}));
    EXPECT_EQ(added.json()["worktrees"][1]["branch"], "feature/login");
    EXPECT_EQ(added.json()["worktrees"][1]["main"], false);

    // The branch topic does not exist yet, hence createBranch. The relative path counts from the
    // workspace root, giving code/app/trees/topic.
    Reply created = post(base(), R"({"branch":"topic","path":"trees/topic","createBranch":true})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string relative = (root / "trees" / "topic").string();
    EXPECT_TRUE(fs::is_directory(relative));

    Reply list = get(base());
    ASSERT_EQ(list.status, 200);
    // After the root, code/app/trees/topic sorts before code/code-feature-login.
    EXPECT_EQ(paths(list.json()["worktrees"]), (std::vector<std::string>{root.string(), relative, proposed}));

    Reply removed = post(base() + "/remove", Json{{"path", proposed}}.dump());
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_FALSE(fs::exists(proposed));
    // Removal resolves a relative path against the root in the same way as adding does.
    Reply removed_relative = post(base() + "/remove", R"({"path":"trees/topic"})");
    ASSERT_EQ(removed_relative.status, 200) << removed_relative.body;
    EXPECT_EQ(paths(removed_relative.json()["worktrees"]), std::vector<std::string>{root.string()});
}

// Each check in its order, before anything is created or git runs.
TEST_F(WorktreeRoutesTest, AddRefusals) {
    fs::create_directories(root.parent_path() / "taken");
    struct Case {
        std::string body;
        std::string error;
    };
    // A missing or non-string branch is reported differently from a blank one. The "ok" branch
    // does not exist either, yet the answers name the directory, so the path is checked before git
    // runs. The last case passes those checks and returns git's own message.
    const Case cases[] = {
        {R"({})", "missing branch"},
        {R"({"branch":5})", "missing branch"},
        {R"({"branch":"   "})", "branch name is required"},
        {R"({"branch":"-x"})", "branch name cannot start with -"},
        {R"({"branch":"ok","path":"  "})", "worktree directory is required"},
        {Json{{"branch", "ok"}, {"path", (root.parent_path() / "taken").string()}}.dump(),
         "directory already exists: " + (root.parent_path() / "taken").string()},
        {Json{{"branch", "no-such-branch"}, {"path", (root.parent_path() / "nb" / "x").string()}}.dump(),
         "fatal: invalid reference: no-such-branch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        expect_error(post(base(), c.body), 400, c.error);
    }
    // After all the refusals the main worktree is still the sole one listed.
    EXPECT_EQ(paths(get(base()).json()["worktrees"]), std::vector<std::string>{root.string()});
    expect_error(post("/built-in/v1/workspaces/nope/worktrees", R"({"branch":"x"})"), 404, "workspace not found");
    expect_error(get("/built-in/v1/workspaces/nope/worktrees"), 404, "workspace not found");
}

// The root is never removed; a worktree with changes needs "force"; its running service is stopped
// first even when git then refuses.
TEST_F(WorktreeRoutesTest, RemoveStopsTheServiceAndNeedsForceForChanges) {
    const fs::path tree = root.parent_path() / "dirty";
    ASSERT_EQ(post(base(), Json{{"branch", "feature/login"}, {"path", tree.string()}}.dump()).status, 200);
    // An untracked file is enough for git to refuse removing the worktree without force.
    shell_testing::write_file(tree / "new.txt", "change");
    with_db([&](db::Database& database) {
        db::ServiceRecord service{"s1", "w1", tree.string(), "npm run daemon", 43001, true, true, true, "running", "", 1};
        ASSERT_TRUE(db::write_service(database, service));
    });
    // No process is started; this entry alone marks the service as running. It shares the id s1
    // with the database record, which is what ties the service to the worktree's folder.
    services::ServiceRuntime entry;
    entry.status = std::string(services::status::running);
    entry.port = 43001;
    state->processes.lock()->insert_or_assign("s1", std::move(entry));

    expect_error(post(base() + "/remove", Json{{"path", root.string()}}.dump()), 400,
                 "cannot remove the main workspace");
    // Force does not stand in for a path.
    expect_error(post(base() + "/remove", R"({"force":true})"), 400, "missing path");
    Reply refused = post(base() + "/remove", Json{{"path", tree.string()}}.dump());
    EXPECT_EQ(refused.status, 400);
    // Looks for git's hint about --force instead of the whole message.
    EXPECT_NE(refused.json()["error"].get<std::string>().find("--force"), std::string::npos) << refused.body;
    // The entry is gone although the folder is still there, which shows that the service is
    // stopped before git is asked to remove anything.
    EXPECT_TRUE(state->processes.lock()->empty());
    EXPECT_TRUE(fs::exists(tree));

    Reply forced = post(base() + "/remove", Json{{"path", tree.string()}, {"force", true}}.dump());
    ASSERT_EQ(forced.status, 200) << forced.body;
    EXPECT_FALSE(fs::exists(tree));
    // The service's record stays.
    EXPECT_TRUE(with_db([](db::Database& database) { return db::read_service(database, "s1").value(); }));
}

}  // namespace
}  // namespace tolvane::api::testing

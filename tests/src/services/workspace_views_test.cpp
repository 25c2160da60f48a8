// Workspaces shown with their worktrees and the service placed on each.
#include "fixture.hpp"
#include "src/db/db.hpp"
#include "src/services/workspace_views.hpp"

#include <cstdlib>

namespace tolvane::services::testing {
namespace {

// Returns what std::system reports, 0 when git succeeded, and discards git's output. The identity
// given with -c lets commit run without a configured user. dir is quoted here, but args goes into
// the shell command as it is, so a caller quotes the paths inside it.
int git(const std::string& dir, const std::string& args) {
    std::string cmd = "git -C '" + dir + "' -c user.name=t -c user.email=t@example.invalid " + args +
                      " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

class WorkspaceViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_database(dir.path() / "data");
        ASSERT_TRUE(opened);
        database = std::make_unique<SharedDatabase>(std::move(*opened));
    }

    void add_workspace(const std::string& id, const std::string& root, db::Millis created) {
        db::Workspace w{id, "name-" + id, root, 42000, created};
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_workspace(d, w); }));
    }
    // Stores worktree exactly as passed, so a test can spell the same folder in several ways. The
    // workspace need not exist: "w9" below is never added.
    void add_service(const std::string& id, const std::string& workspace, const std::string& worktree) {
        db::ServiceRecord r;
        r.id = id;
        r.workspace_id = workspace;
        r.worktree = worktree;
        r.command = "npm run daemon";
        r.port = 42000;
        r.last_status = "stopped";
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_service(d, r); }));
    }
    std::vector<nlohmann::json> views() { return workspace_views(table, *database, dir.path() / "logs"); }

    // Declared before database on purpose: members are destroyed in reverse order, so the
    // database, which was opened under this path, is released first.
    TempDir dir;
    std::unique_ptr<SharedDatabase> database;
    ServiceRuntimeTable table;
};

TEST_F(WorkspaceViewsTest, NoWorkspacesNoViews) { EXPECT_TRUE(views().empty()); }

TEST_F(WorkspaceViewsTest, FoldersOutsideGitAndDeletedRootsShowTheRootAlone) {
    std::string plain = (dir.path() / "plain").string();
    std::string gone = (dir.path() / "gone").string();
    fs::create_directories(plain);
    // Written newest first while the views are expected oldest first, so the order cannot come
    // from insertion.
    add_workspace("w2", gone, 2);
    add_workspace("w1", plain, 1);
    // Placed by path equality (trailing "/"); the first of two services for one worktree wins; another
    // workspace's service on the same path is never shown.
    add_service("s2", "w1", plain + "//");
    // s1 is written after s2 and still wins, so "first" does not mean first written.
    add_service("s1", "w1", plain + "/");
    add_service("s0", "w9", plain);

    auto list = views();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], "w1");
    EXPECT_EQ(list[0]["name"], "name-w1");
    EXPECT_EQ(list[0]["port"], 42000);
    EXPECT_EQ(list[0]["root"], plain);
    ASSERT_EQ(list[0]["worktrees"].size(), 1u);
    const auto& tree = list[0]["worktrees"][0];
    EXPECT_EQ(tree["path"], plain);
    EXPECT_EQ(tree["main"], true);
    EXPECT_TRUE(tree["branch"].is_null());
    EXPECT_TRUE(tree["head"].is_null());
    EXPECT_EQ(tree["detached"], false);
    // tree is a const reference, and operator[] on const JSON requires the key to exist, so a key
    // expected to be absent is tested with contains().
    EXPECT_FALSE(tree.contains("bare"));
    ASSERT_TRUE(tree["service"].is_object());
    EXPECT_EQ(tree["service"]["id"], "s1");
    EXPECT_EQ(tree["service"]["workspaceName"], "name-w1");

    const auto& deleted = list[1]["worktrees"];
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]["path"], gone);
    EXPECT_EQ(deleted[0]["main"], true);
    EXPECT_EQ(deleted[0]["missing"], false);  // the failed listing is replaced, not checked
    EXPECT_TRUE(deleted[0]["service"].is_null());
    EXPECT_FALSE(list[1].contains("createdAt"));
}

TEST_F(WorkspaceViewsTest, GitWorktreesInGitOrderWithADetachedOne) {
    std::string repo = (dir.path() / "repo").string();
    std::string linked = (dir.path() / "linked").string();
    fs::create_directories(repo);
    // -b fixes the branch name the test expects, whatever default the machine's git is configured
    // with.
    ASSERT_EQ(git(repo, "init -q -b main"), 0);
    // The detached worktree added next needs a commit to check out; --allow-empty makes one
    // without any files.
    ASSERT_EQ(git(repo, "commit -q --allow-empty -m first"), 0);
    ASSERT_EQ(git(repo, "worktree add -q --detach '" + linked + "'"), 0);
    add_workspace("w1", repo, 1);
    // Only the linked worktree gets a service, so the main one must show null.
    add_service("s1", "w1", linked);

    auto list = views();
    ASSERT_EQ(list.size(), 1u);
    const auto& trees = list[0]["worktrees"];
    ASSERT_EQ(trees.size(), 2u);
    EXPECT_EQ(trees[0]["main"], true);
    EXPECT_EQ(trees[0]["branch"], "main");
    EXPECT_TRUE(trees[0]["service"].is_null());
    EXPECT_EQ(trees[1]["main"], false);
    EXPECT_EQ(trees[1]["detached"], true);
    // Detached means no branch name, so the view carries null here and still gives a head.
    EXPECT_TRUE(trees[1]["branch"].is_null());
    EXPECT_TRUE(trees[1]["head"].is_string());
    ASSERT_TRUE(trees[1]["service"].is_object());
    EXPECT_EQ(trees[1]["service"]["id"], "s1");
}

}  // namespace
}  // namespace tolvane::services::testing

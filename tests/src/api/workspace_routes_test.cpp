// The workspace routes over the real server: a copy of the npm fixture project as the folder, real git
// for repositories and their top level, the event stream for the desktop events, and a service host
// whose process start is a recorder.
#include "api_fixture.hpp"

#include "src/api/workspace_routes.hpp"

#include <cstdlib>

namespace tolvane::api::testing {
namespace {

namespace fs = std::filesystem;

void git(const fs::path& dir, const std::string& args) {
    const std::string command = "git -C '" + dir.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void make_repo(const fs::path& dir) {
    fs::create_directories(dir);
    git(dir, "init -q -b main");
    git(dir, "-c user.email=t@example.com -c user.name=T commit -q --allow-empty -m init");
}

class WorkspaceRoutesTest : public ApiTest {
protected:
    WorkspaceRoutesTest() {
        project = home.home() / "code" / "shop";
        fs::create_directories(project.parent_path());
        fs::copy(TOLVANE_NPM_FIXTURE, project, fs::copy_options::recursive);
        host = register_service_host();
    }

    Json added(const Reply& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["workspace"];
    }

    fs::path project;
    std::shared_ptr<services::ServiceHost> host;
};

// Add, list, read, patch and remove one folder, with the two events on the stream in order.
TEST_F(WorkspaceRoutesTest, LifecycleWithEventsOnTheStream) {
    EventReader events(port);
    const std::string posted = "  ~/code/shop/  ";
    Json workspace = added(post("/built-in/v1/workspaces", Json{{"path", posted}, {"port", 43100}}.dump()));
    const std::string id = workspace["id"];
    EXPECT_EQ(id.size(), 33u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    EXPECT_EQ(id[0], 'w');
    EXPECT_EQ(workspace["root"], fs::canonical(project).string());
    EXPECT_EQ(workspace["name"], "shop");
    EXPECT_EQ(workspace["port"], 43100);
    ASSERT_EQ(workspace["worktrees"].size(), 1u);
    EXPECT_EQ(workspace["worktrees"][0]["path"], fs::canonical(project).string());

    auto first = events.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["event"], "workspace.added");
    EXPECT_EQ((*first)["data"], Json({{"id", id}}));
    EXPECT_EQ((*first)["source"], "desktop");

    Reply list = get("/built-in/v1/workspaces");
    ASSERT_EQ(list.status, 200);
    ASSERT_EQ(list.json()["workspaces"].size(), 1u);
    EXPECT_EQ(list.json()["workspaces"][0], workspace);
    EXPECT_EQ(get("/built-in/v1/workspaces/" + id).json()["workspace"], workspace);

    Reply patched = patch("/built-in/v1/workspaces/" + id, R"({"name":"  Shop front ","port":70000})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.json()["workspace"]["name"], "Shop front");
    EXPECT_EQ(patched.json()["workspace"]["port"], 65535);
    // Values of another type leave the stored ones; no event for a change.
    Reply kept = patch("/built-in/v1/workspaces/" + id, R"({"name":"   ","port":-1})");
    EXPECT_EQ(kept.json()["workspace"]["name"], "Shop front");
    EXPECT_EQ(kept.json()["workspace"]["port"], 65535);

    Reply removed = del("/built-in/v1/workspaces/" + id);
    ASSERT_EQ(removed.status, 200);
    EXPECT_EQ(removed.body, Json({{"id", id}, {"ok", true}}).dump());
    auto second = events.next();
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["event"], "workspace.removed");
    EXPECT_EQ((*second)["data"], Json({{"id", id}}));
    EXPECT_EQ(get("/built-in/v1/workspaces").json()["workspaces"], Json::array());
    expect_error(get("/built-in/v1/workspaces/" + id), 404, "workspace not found");
    EXPECT_GE(tray_refreshes.load(), 4);
}

// A folder inside a repository registers the repository's top level; the same repository posted again
// through another folder or a link answers the stored workspace as existing and publishes nothing.
TEST_F(WorkspaceRoutesTest, RepositoryRootAndExistingWorkspace) {
    const fs::path repo = home.home() / "repo";
    make_repo(repo);
    fs::create_directories(repo / "src" / "deep");
    fs::create_directory_symlink(repo, home.home() / "link");
    EventReader events(port);

    Json workspace = added(post("/built-in/v1/workspaces", Json{{"path", (repo / "src" / "deep").string()}}.dump()));
    EXPECT_EQ(workspace["root"], fs::canonical(repo).string());
    EXPECT_EQ(workspace["name"], "repo");
    EXPECT_EQ(workspace["port"], 0);
    ASSERT_TRUE(events.next());

    for (const fs::path& again : {repo, home.home() / "link", repo / "src"}) {
        SCOPED_TRACE(again);
        Reply r = post("/built-in/v1/workspaces", Json{{"path", again.string()}, {"name", "Other"}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json()["existing"], true);
        EXPECT_EQ(r.json()["workspace"], workspace);
    }
    EXPECT_FALSE(events.next(300ms));
    EXPECT_EQ(get("/built-in/v1/workspaces").json()["workspaces"].size(), 1u);
}

// Ports: integers from 0, capped at 65535; anything else is no port.
TEST_F(WorkspaceRoutesTest, PortAndNameValuesOnAdd) {
    struct Case {
        std::string extra;
        int port;
        std::string name;
    };
    const Case cases[] = {
        {R"("port":70000)", 65535, "p0"}, {R"("port":-1)", 0, "p1"},        {R"("port":1.5)", 0, "p2"},
        {R"("port":"42000")", 0, "p3"},   {R"("port":4e4)", 0, "p4"},       {R"("name":" ")", 0, "p5"},
        {R"("name":5)", 0, "p6"},         {R"("name":" Mine ")", 0, "Mine"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const fs::path dir = home.home() / ("p" + std::to_string(n++));
        fs::create_directories(dir);
        Json w = added(post("/built-in/v1/workspaces", R"({"path":")" + dir.string() + R"(",)" + c.extra + "}"));
        EXPECT_EQ(w["port"], c.port);
        EXPECT_EQ(w["name"], c.name);
    }
}

// Removing a workspace stops its running service first, then removes its services and history
// entries; exposures stay. An unknown id is no error and still announces the removal.
TEST_F(WorkspaceRoutesTest, RemovalStopsServicesAndKeepsExposures) {
    Json workspace = added(post("/built-in/v1/workspaces", Json{{"path", project.string()}}.dump()));
    const std::string id = workspace["id"];
    const std::string root = workspace["root"];
    with_db([&](db::Database& database) {
        db::ServiceRecord service{"s1", id, root, "npm run daemon", 43001, true, true, true, "running", "", 1};
        ASSERT_TRUE(db::write_service(database, service));
        db::HistoryRecord visit{"local:" + id + ":" + root, "shop", "http://127.0.0.1:43001", id, root, "", "", 5};
        auto write = database.begin_write();
        ASSERT_TRUE(write);
        auto table = write->open_table(db::table::history);
        ASSERT_TRUE(table);
        ASSERT_TRUE(table->put(visit.key, visit.serialize().value()));
        ASSERT_TRUE(write->commit());
        db::ExposureRecord exposure{"docs", "Docs", "http://127.0.0.1:4000", "0011223344556677", true,
                                    Json::object(), 1, 1, 1};
        ASSERT_TRUE(db::write_exposure(database, exposure));
    });
    services::ServiceRuntime entry;
    entry.status = std::string(services::status::running);
    entry.port = 43001;
    state->processes.lock()->insert_or_assign("s1", std::move(entry));

    ASSERT_EQ(del("/built-in/v1/workspaces/" + id).status, 200);
    EXPECT_TRUE(state->processes.lock()->empty());
    DbSnapshot after = snapshot();
    EXPECT_TRUE(after["workspaces"].empty());
    EXPECT_TRUE(after["services"].empty());
    EXPECT_TRUE(after["history"].empty());
    EXPECT_EQ(after["exposures"].size(), 1u);

    EventReader events(port);
    Reply unknown = del("/built-in/v1/workspaces/wnothere");
    EXPECT_EQ(unknown.body, R"({"id":"wnothere","ok":true})");
    auto event = events.next();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"], "workspace.removed");
}

// A failing store is answered with the failed step's name, and nothing is announced.
TEST_F(WorkspaceRoutesTest, StoreFailuresAnswerTheStep) {
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::Commit; });
    expect_error(post("/built-in/v1/workspaces", Json{{"path", project.string()}}.dump()), 500,
                 "commit workspace write");
    fail_store({});
    Json w = added(post("/built-in/v1/workspaces", Json{{"path", project.string()}}.dump()));
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::Commit; });
    expect_error(del("/built-in/v1/workspaces/" + w["id"].get<std::string>()), 500, "commit workspace removal");
    fail_store({});
    EXPECT_EQ(get("/built-in/v1/workspaces").json()["workspaces"].size(), 1u);
}

}  // namespace
}  // namespace tolvane::api::testing

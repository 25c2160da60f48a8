/*
 * Exercises the database functions against a real store: path equality, lookups, composite writes,
 * removals, unreadable rows and opening. Most tests start from `fresh_db()`, write rows with the
 * typed functions or with `put_raw`, and then check what the readers return. Where a call must
 * leave rows alone, a `snapshot` taken before it is compared with one taken after. The functions
 * return a result to test before use; single-row readers and finders wrap an optional inside it,
 * so success and presence are checked separately.
 */
#include "db_fixture.hpp"
#include "src/db/settings.hpp"

#include <sys/stat.h>

#include <fstream>

namespace tolvane::db::testing {
namespace {

// Pins a purely textual comparison. Repeated slashes, a trailing slash and a "." after the first
// component drop out, so "/a//b", "/a/b/" and "/a/./b" all equal "/a/b". Case matters, and ".."
// stays a component: "/a/c/../b" does not equal "/a/b".
TEST(DbPaths, EqualityByComponents) {
    // A leading "." counts as a component, so "./a" differs from "a", while "././a" equals "./a"
    // because only the first dot survives.
    struct Case {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"/a/b", "/a/b", true},    {"/a/b/", "/a/b", true},
        {"/a//b", "/a/b", true},   {"/a/./b", "/a/b", true},
        {"/a/b/.", "/a/b", true},  {"//a/b", "/a/b", true},
        {"a/./b/", "a/b", true},   {"./a", "./a/", true},
        {"././a", "./a", true},    {"", "", true},
        {"./a", "a", false},       {"/a/../b", "/b", false},
        {"a", "/a", false},        {"/A/b", "/a/b", false},
        {"/a/b", "/a/b/c", false}, {"/a/c/../b", "/a/b", false},
        {".", "", false},          {"/", "", false},
        {"/", "//", true},         {"a/..", "a", false},
    };
    // Both argument orders are tried, since the comparison has to be symmetric.
    for (auto& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(paths_equal(c.b, c.a), c.equal) << c.b << " vs " << c.a;
    }
}

TEST(DbFinds, ServiceAndRootCompareAsPaths) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/repo/app")));
    ASSERT_TRUE(write_workspace(db, workspace("w1", "/a/b")));

    // The trailing slash differs from the stored "/repo/app", so a plain string lookup would miss
    // the row.
    auto found = find_service(db, "w1", "/repo/app/");
    ASSERT_TRUE(found);
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->id, "s1");
    // Only the path is compared by components. The workspace id must match exactly, and a miss is
    // a successful call holding no record rather than an error.
    auto other_case = find_service(db, "W1", "/repo/app");
    ASSERT_TRUE(other_case);
    EXPECT_FALSE(*other_case);

    auto root = find_workspace_by_root(db, "/a/./b");
    ASSERT_TRUE(root);
    ASSERT_TRUE(*root);
    EXPECT_EQ((*root)->id, "w1");
    // The ".." is not resolved, so this spelling finds nothing even though a file system could
    // lead it to the stored root.
    auto dotdot = find_workspace_by_root(db, "/a/c/../b");
    ASSERT_TRUE(dotdot);
    EXPECT_FALSE(*dotdot);
}

// `write_service` accepts two rows for the same workspace and equal paths, so the finder needs a
// fixed choice. The scan follows key order: "s1" wins although it was written second and its "/x/"
// is not the exact text asked for.
TEST(DbFinds, FirstMatchInKeyOrder) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s2", "w1", "/x")));
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/x/")));
    auto found = find_service(db, "w1", "/x");
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->id, "s1");
}

// Uniqueness of roots is decided by path equality, not by workspace id: "w2" is a new id, yet
// "/a//b/" equals the registered "/a/b".
TEST(DbComposite, RegisterWorkspaceRootRefusesAnEqualPath) {
    auto db = fresh_db();
    ASSERT_TRUE(register_workspace_root(db, workspace("w1", "/a/b")));
    Snapshot before = snapshot(db);
    auto again = register_workspace_root(db, workspace("w2", "/a//b/"));
    ASSERT_FALSE(again);
    // The message repeats the path as the caller spelled it, not the stored spelling.
    EXPECT_EQ(again.error().to_string(), "workspace root already registered: /a//b/");
    // No source, because the refusal is a rule of this function and not a wrapped store failure.
    EXPECT_EQ(again.error().source(), nullptr);
    EXPECT_EQ(snapshot(db), before);

    ASSERT_TRUE(register_workspace_root(db, workspace("w3", "/a/c")));
    auto stored = read_workspace(db, "w3");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, workspace("w3", "/a/c"));
}

// The match is made on workspace id and worktree path, not on the record's id. A matching row
// keeps its id, so anything that refers to "s1" stays valid, while the other fields come from the
// new record.
TEST(DbComposite, UpsertServiceKeepsTheStoredId) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/repo")));

    ServiceRecord changed = service("s-new", "w1", "/repo/");
    changed.command = "npm start";
    changed.port = 5000;
    changed.exposed = false;
    changed.last_status = "running";
    changed.last_url = "http://127.0.0.1:5000";
    changed.updated_at = 77;
    ASSERT_TRUE(upsert_service(db, changed));
    auto list = list_services(db);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    // Starting from `changed` means the worktree is expected as "/repo/", the new spelling, even
    // though "/repo" was stored before. Only the id is put back to "s1".
    ServiceRecord expected = changed;
    expected.id = "s1";
    EXPECT_EQ(list->front(), expected);

    // "/repo/other" matches no stored row, so the record is inserted under the id it brought.
    ASSERT_TRUE(upsert_service(db, service("s2", "w1", "/repo/other")));
    auto other = read_service(db, "s2");
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->worktree, "/repo/other");
}

TEST(DbComposite, SetServiceStatusAndEnabledChangeOnlyTheirFields) {
    auto db = fresh_db();
    ServiceRecord stored = service("s1", "w1", "/repo");
    ASSERT_TRUE(write_service(db, stored));

    Snapshot before = snapshot(db);
    // An unknown id counts as success and must not create a row, which the snapshot comparison
    // confirms.
    ASSERT_TRUE(set_service_status(db, "nope", "running", "x", [] { return Millis{1}; }));
    ASSERT_TRUE(set_service_enabled(db, "nope", false, [] { return Millis{1}; }));
    EXPECT_EQ(snapshot(db), before);

    // The time comes from the callable passed in, so the test can expect the exact `updated_at` of
    // 1000.
    ASSERT_TRUE(
        set_service_status(db, "s1", "running", "http://127.0.0.1:42001", [] { return Millis{1000}; }));
    ServiceRecord expected = stored;
    expected.last_status = "running";
    expected.last_url = "http://127.0.0.1:42001";
    expected.updated_at = 1000;
    auto r = read_service(db, "s1");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, expected);

    ASSERT_TRUE(set_service_status(db, "s1", "stopped", "", [] { return Millis{1001}; }));
    // This second update reads the row left by the first, so the status set at 1001 must survive
    // and only the later stamp, 1002, remains. Building on the same `expected` record checks that
    // neither call resets other fields.
    ASSERT_TRUE(set_service_enabled(db, "s1", false, [] { return Millis{1002}; }));
    expected.last_status = "stopped";
    expected.last_url = "";
    expected.enabled = false;
    expected.updated_at = 1002;
    r = read_service(db, "s1");
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, expected);
}

// Removing a workspace takes its services and its history along, matched by workspace id. Paths
// play no part: "s2" has the same "/a" as "s1" but belongs to "W1" and stays.
TEST(DbRemoval, WorkspaceCascadeKeepsOtherTables) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/a")));
    ASSERT_TRUE(write_service(db, service("s2", "W1", "/a")));  // another workspace: ids compare as bytes
    ASSERT_TRUE(write_service(db, service("s3", "w1", "/a/wt")));
    // One row belongs to "w1", one to "w2", and the remote one is given no workspace, so no
    // workspace removal here may take it.
    for (auto& h :
         {history("local:w1:/a", 1, "w1"), history("local:w2:/c", 2, "w2"), history("remote:e:h", 3)}) {
        auto bytes = h.serialize();
        ASSERT_TRUE(bytes);
        put_raw(db, table::history, h.key, *bytes);
    }
    // These tables get a row each so that the equality checks after the removal do not merely
    // compare empty tables.
    ASSERT_TRUE(write_exposure(db, exposure("e1", 1)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 0, 1)));
    ASSERT_TRUE(write_setting(db, "autostart", "true"));
    Snapshot before = snapshot(db);

    // No workspace row for w1: its services and history still go.
    ASSERT_TRUE(remove_workspace(db, "w1"));
    Snapshot after = snapshot(db);
    EXPECT_EQ(after["services"].size(), 1u);
    EXPECT_TRUE(after["services"].contains("s2"));
    // Three history rows minus the one of "w1" leaves two; the removal of "w2" below brings it to
    // one, the remote row.
    EXPECT_EQ(after["history"].size(), 2u);
    EXPECT_FALSE(after["history"].contains("local:w1:/a"));
    EXPECT_EQ(after["exposures"], before["exposures"]);
    EXPECT_EQ(after["menu"], before["menu"]);
    EXPECT_EQ(after["settings"], before["settings"]);

    ASSERT_TRUE(write_workspace(db, workspace("w2", "/c")));
    ASSERT_TRUE(remove_workspace(db, "w2"));
    after = snapshot(db);
    EXPECT_TRUE(after["workspaces"].empty());
    EXPECT_EQ(after["history"].size(), 1u);
}

// Each loop removes a row that exists and then one that does not. Both must succeed, so callers
// may repeat a removal without checking first.
TEST(DbRemoval, SingleRowRemovalsIgnoreMissingRows) {
    auto db = fresh_db();
    ASSERT_TRUE(write_exposure(db, exposure("e1", 1)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 0, 1)));
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/a")));
    for (auto id : {"e1", "zz"}) ASSERT_TRUE(remove_exposure(db, id));
    for (auto id : {"m1", "zz"}) ASSERT_TRUE(delete_menu_item(db, id));
    for (auto id : {"s1", "zz"}) ASSERT_TRUE(remove_service(db, id));
    Snapshot after = snapshot(db);
    EXPECT_TRUE(after["exposures"].empty());
    EXPECT_TRUE(after["menu"].empty());
    EXPECT_TRUE(after["services"].empty());
    auto e = read_exposure(db, "e1");
    ASSERT_TRUE(e);
    EXPECT_FALSE(*e);
}

// Clearing must not parse the rows it deletes; otherwise one broken value would make the history
// impossible to clear.
TEST(DbHistory, ClearRemovesEveryRowEvenUnreadableOnes) {
    auto db = fresh_db();
    ASSERT_TRUE(clear_history(db));  // empty table
    put_raw(db, table::history, "broken", "{not json");
    auto h = history("remote:e:h", 1).serialize();
    ASSERT_TRUE(h);
    put_raw(db, table::history, "remote:e:h", *h);
    ASSERT_TRUE(clear_history(db));
    EXPECT_TRUE(snapshot(db)["history"].empty());
}

// A value that does not read fails every function that reads it, with the reader's own error and no
// step text; the other tables keep working.
TEST(DbUnreadable, RowFailsItsReadersOnly) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/a")));
    // Valid JSON with a number where the id must be a string. The key "s0" sorts before "s1", so a
    // scan in key order meets the broken row before the good one.
    put_raw(db, table::services, "s0", "{\"id\":5}");
    ASSERT_TRUE(write_workspace(db, workspace("w1", "/a")));
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 0, 1)));
    auto h = history("local:w1:/a", 1, "w1").serialize();
    ASSERT_TRUE(h);
    put_raw(db, table::history, "local:w1:/a", *h);

    // A null source shows that the reader's error is passed on unwrapped. `rfind(text, 0) == 0` is
    // a starts-with test, and the column number is left open.
    auto expect_reader_error = [](const support::Error& e) {
        EXPECT_EQ(e.source(), nullptr) << e.chain_string();
        EXPECT_NE(e.to_string().find(" at line 1 column "), std::string::npos) << e.to_string();
        EXPECT_EQ(e.to_string().rfind("invalid type: integer `5`, expected a string", 0), 0u)
            << e.to_string();
    };
    auto list = list_services(db);
    ASSERT_FALSE(list);
    expect_reader_error(list.error());
    auto read = read_service(db, "s0");
    ASSERT_FALSE(read);
    expect_reader_error(read.error());
    auto find = find_service(db, "w1", "/a");  // the broken row comes first in key order
    ASSERT_FALSE(find);
    expect_reader_error(find.error());
    // The upsert has to look through the stored services for a match, so a broken row stops it
    // before "s2" can be written.
    auto upsert = upsert_service(db, service("s2", "w1", "/a"));
    ASSERT_FALSE(upsert);
    expect_reader_error(upsert.error());
    // The removal is all or nothing: when the services cannot be read, the workspace row and its
    // history must stay too.
    Snapshot before = snapshot(db);
    auto removal = remove_workspace(db, "w1");
    ASSERT_FALSE(removal);
    expect_reader_error(removal.error());
    EXPECT_EQ(snapshot(db), before);

    // A read by key touches only its own row, so "s1" is still available while the full list
    // fails.
    auto fine = read_service(db, "s1");
    EXPECT_TRUE(fine && *fine);
    EXPECT_TRUE(list_workspaces(db));
    EXPECT_TRUE(list_menu_items(db));
    EXPECT_TRUE(list_history(db));
    EXPECT_TRUE(clear_history(db));
    // Removal by key does not read the value, which makes it the way out of this state. The list
    // below works only because this line ran first.
    EXPECT_TRUE(remove_service(db, "s0"));
    EXPECT_TRUE(list_services(db));
}

TEST(DbWrite, UnwritableRecordBeginsNoTransaction) {
    auto db = fresh_db();
    FaultyStore store(db);
    store.fail_at(std::nullopt);
    // The byte 0xff cannot occur in UTF-8, so the root cannot be serialized.
    auto r = write_workspace(db, workspace("w1", std::string("/bad\xff")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid UTF-8 in `root`");
    // Zero calls show that the record is turned down before the store is reached, so there is no
    // transaction to roll back.
    EXPECT_EQ(store.calls(), 0u);
}

TEST(DbOpen, CreatesDirectoryFileAndTablesThenKeepsRows) {
    TempDir dir;
    auto data_dir = dir.path() / "nested" / "desktop";
    {
        // This handle lives only in the inner block. It must be closed before the file is opened
        // again below, or that opening would be refused as already open.
        auto db = open_database(data_dir);
        ASSERT_TRUE(db) << db.error().chain_string();
        Snapshot empty = snapshot(*db);
        EXPECT_EQ(empty.size(), 6u);
        for (auto& [name, rows] : empty) EXPECT_TRUE(rows.empty()) << name;
        ASSERT_TRUE(write_workspace(*db, workspace("w1", "/a")));
        ASSERT_TRUE(write_setting(*db, "basePort", "5000"));
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(data_dir / database_file_name));
    // `sqlite_master` lists indexes as well as tables, so the exact text pins the six tables,
    // their creation order and the absence of extra objects.
    EXPECT_EQ(sqlite3_tool(data_dir / database_file_name, "SELECT name FROM sqlite_master ORDER BY rowid;"),
              "settings\nworkspaces\nservices\nexposures\nmenu\nhistory\n");
    auto db = open_database(data_dir);
    ASSERT_TRUE(db) << db.error().chain_string();
    auto ws = read_workspace(*db, "w1");
    ASSERT_TRUE(ws && *ws);
    EXPECT_EQ(**ws, workspace("w1", "/a"));
    auto settings = read_settings(*db);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->base_port, 5000);

    // While it is open, the same file is refused.
    auto second = open_database(data_dir / ".");
    ASSERT_FALSE(second);
    // The "." gives the same directory another spelling: the message shows the path as passed in,
    // yet the open file is still recognised.
    EXPECT_EQ(second.error().to_string(),
              "open desktop database " + (data_dir / "." / database_file_name).string());
    ASSERT_NE(second.error().source(), nullptr);
    EXPECT_TRUE(second.error().source()->is(support::kv::KvError::AlreadyOpen));
}

TEST(DbOpen, FailuresNameTheirPath) {
    TempDir dir;
    auto file = dir.path() / "plain-file";
    // The temporary stream closes at the end of this statement, so a regular file is in place
    // before a directory is requested beneath it.
    std::ofstream(file) << "x";
    auto under_file = open_database(file / "desktop");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().to_string(), "create database directory " + (file / "desktop").string());
    EXPECT_NE(under_file.error().source(), nullptr);

    auto blocked = dir.path() / "blocked";
    std::filesystem::create_directories(blocked / database_file_name);  // a folder where the file goes
    // The directory already exists here, so the first step passes and the failure comes from
    // opening the file, with that step's message.
    auto not_a_file = open_database(blocked);
    ASSERT_FALSE(not_a_file);
    EXPECT_EQ(not_a_file.error().to_string(),
              "open desktop database " + (blocked / database_file_name).string());
    EXPECT_NE(not_a_file.error().source(), nullptr);
}

// Rows written by another program read back as records and settings.
TEST(DbOpen, ReadsAFileSeededBySqliteTool) {
    TempDir dir;
    auto file = dir.path() / database_file_name;
    // The values are stored both as TEXT and, through the CAST, as BLOB; a BLOB column converts
    // neither, so the reader has to accept both. Only three of the six tables exist beforehand.
    sqlite3_tool(file, R"sql(
CREATE TABLE workspaces(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
CREATE TABLE services(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
CREATE TABLE settings(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;
INSERT INTO workspaces VALUES('w2', '{"id":"w2","name":"Two","root":"/two","createdAt":5}');
INSERT INTO workspaces VALUES('w1',
  CAST('{"id":"w1","name":"One","root":"/one","port":3000,"createdAt":9}' AS BLOB));
INSERT INTO services VALUES('s1', '{"id":"s1","workspaceId":"w1","worktree":"/one",
  "command":"npm run daemon","enabled":true,"lastStatus":"stopped","updatedAt":1}');
INSERT INTO settings VALUES('autostart', 'false');
INSERT INTO settings VALUES('basePort', '+8080');
INSERT INTO settings VALUES('onboardingV1', '');
)sql");
    auto db = open_database(dir.path());
    ASSERT_TRUE(db) << db.error().chain_string();
    auto list = list_workspaces(*db);
    ASSERT_TRUE(list) << list.error().chain_string();
    // Creation time decides the order, so "w2" (5) precedes "w1" (9) although its key is larger.
    // The port missing from "w2" reads as 0.
    EXPECT_EQ(*list, (std::vector<Workspace>{{"w2", "Two", "/two", 0, 5}, {"w1", "One", "/one", 3000, 9}}));
    auto services = list_services(*db);
    ASSERT_TRUE(services) << services.error().chain_string();
    ASSERT_EQ(services->size(), 1u);
    // The seeded JSON has no members for these fields, so the values checked here are the reader's
    // defaults.
    EXPECT_TRUE(services->front().exposed);
    EXPECT_TRUE(services->front().auto_restart);
    EXPECT_EQ(services->front().port, 0);
    auto settings = read_settings(*db);
    ASSERT_TRUE(settings);
    // The text "+8080" is accepted with its sign and reads as 8080. No seeded setting supplies the
    // command, so that one is a default.
    EXPECT_EQ(*settings, (DesktopSettings{"npm run daemon", false, true, 8080, false}));
    auto onboarded = has_setting(*db, "onboardingV1");
    ASSERT_TRUE(onboarded);
    EXPECT_TRUE(*onboarded);
    // The missing tables were created by the opening.
    EXPECT_EQ(snapshot(*db).size(), 6u);
}

}  // namespace
}  // namespace tolvane::db::testing

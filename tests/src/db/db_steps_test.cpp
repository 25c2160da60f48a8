// Every database function names the store call that failed, in the order of its calls, and a failure
// at any call leaves the database as it was.
#include "db_fixture.hpp"
#include "src/db/settings.hpp"

#include <functional>

namespace tolvane::db::testing {
namespace {

// Fails each store call of the listed database functions, one at a time, and checks the error text
// and that the data is unchanged. cases() pairs a function with a seed and the step texts of a
// successful run; the first test runs it once without a fault to check the number of calls, then
// once per step on a new database with FaultyStore failing that call. Adding or moving a store
// call in a function therefore means editing its list. Two further tests cover start-up with
// unreadable rows and an error that comes from the store itself.
struct StepCase {
    std::string name;
    std::function<void(Database&)> seed;
    std::function<Result<void>(Database&)> run;
    // The step text of every store call of a successful run, in order.
    std::vector<std::string> steps;
};

// Lets functions with different result types fit StepCase::run. A success value is thrown away,
// but the error is moved over whole, since the test looks at its source and chain.
template <class T>
Result<void> discard(Result<T> r) {
    if (!r) return support::Unexpected(std::move(r).error());
    return {};
}

std::vector<std::string> repeat(std::string text, std::size_t n) { return std::vector<std::string>(n, text); }

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two workspaces, three services (two of w1), two history entries (one of w1), an exposure, a menu
// entry and a setting.
void seed_all(Database& db) {
    // Services are walked in key order, s1, s2, s3: a search that ends at s2 reads two rows, one
    // that ends at s3 reads three. Changing the ids or the number of rows changes the step counts
    // in cases().
    ASSERT_TRUE(write_workspace(db, workspace("w1", "/a/b", 10)));
    ASSERT_TRUE(write_workspace(db, workspace("w2", "/c", 20)));
    ASSERT_TRUE(write_service(db, service("s1", "w1", "/a/b")));
    ASSERT_TRUE(write_service(db, service("s2", "w2", "/c")));
    ASSERT_TRUE(write_service(db, service("s3", "w1", "/a/b/wt")));
    ASSERT_TRUE(write_exposure(db, exposure("e1", 3)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 0, 4)));
    ASSERT_TRUE(write_setting(db, "basePort", "9000"));
    for (auto& h : {history("local:w1:/a/b", 7, "w1"), history("remote:x:y", 8)}) {
        auto bytes = h.serialize();
        ASSERT_TRUE(bytes);
        put_raw(db, table::history, h.key, *bytes);
    }
}

Millis fixed_clock() { return 99; }

// Start-up's path normalisation in these tests: "//?/" comes off.
std::string strip_marker(std::string_view text) {
    // substr(4) also takes the marker's last slash, so "//?/a/b" becomes "a/b", while "/a/b" stays
    // as it is.
    return std::string(text.starts_with("//?/") ? text.substr(4) : text);
}

// seed_all with two running services, and a root and a worktree that normalisation changes.
void seed_for_start(Database& db) {
    // The records written after this reuse ids from seed_all and so replace those rows: there are
    // still three services and two workspaces.
    seed_all(db);
    auto s1 = service("s1", "w1", "//?/a/b");
    s1.last_status = "running";
    ASSERT_TRUE(write_service(db, s1));
    auto s3 = service("s3", "w1", "/a/b/wt");
    // With s1 running and s3 starting, two services need a reset, and s2 is already stopped. The
    // marker sits on one worktree (s1) and one root (w2), so normalisation writes one row in each
    // table.
    s3.last_status = "starting";
    ASSERT_TRUE(write_service(db, s3));
    ASSERT_TRUE(write_workspace(db, workspace("w2", "//?/c", 20)));
}

// Fits the function to StepCase::run by dropping the list of unreadable rows; the seeds used here
// hold none.
Result<void> reset_status(Database& db) {
    std::vector<UnreadableRow> unreadable;
    return reset_service_status(db, unreadable);
}

Result<void> normalize(Database& db) {
    std::vector<UnreadableRow> unreadable;
    return normalize_paths(db, strip_marker, unreadable);
}

// The step lists follow from the seeded rows. Listing the three services takes begin, open,
// iterate, three rows and the call that finds the end: 7 calls. A function that looks up first and
// writes in a second transaction has two begin steps, as register_workspace_root does.
std::vector<StepCase> cases() {
    const auto none = [](Database&) {};
    // For walks that reach the end, giving rows + 1 texts; plain repeat serves searches that stop
    // at their match, and writes or removals with one text per record.
    const auto row = [](const char* text, std::size_t rows) { return repeat(text, rows + 1); };  // + the end
    // The longest list is remove_workspace for w1: it walks 3 services and 2 history entries, then
    // removes s1 and s3, the workspace and the one matching history entry. That is 3 + 4 + 2 + 3 +
    // 1 + 2 + 5 = 20 calls under a single commit, so a failure near the end must undo the removals
    // before it.
    return {
        {"read_workspace",
         seed_all,
         [](Database& db) { return discard(read_workspace(db, "w1")); },
         {"begin workspace read", "open workspaces table", "read workspace"}},
        {"read_service",
         seed_all,
         [](Database& db) { return discard(read_service(db, "s1")); },
         {"begin service read", "open services table", "read service"}},
        {"read_exposure",
         seed_all,
         [](Database& db) { return discard(read_exposure(db, "e1")); },
         {"begin exposure read", "open exposures table", "read exposure"}},
        {"read_menu_item",
         seed_all,
         [](Database& db) { return discard(read_menu_item(db, "m1")); },
         {"begin menu read", "open menu table", "read menu item"}},
        {"list_workspaces", seed_all, [](Database& db) { return discard(list_workspaces(db)); },
         join({{"begin workspace list", "open workspaces table", "iterate workspaces"},
               row("read workspace row", 2)})},
        {"list_services", seed_all, [](Database& db) { return discard(list_services(db)); },
         join({{"begin service list", "open services table", "iterate services"},
               row("read service row", 3)})},
        {"list_exposures", seed_all, [](Database& db) { return discard(list_exposures(db)); },
         join({{"begin exposure list", "open exposures table", "iterate exposures"},
               row("read exposure row", 1)})},
        {"list_menu_items", seed_all, [](Database& db) { return discard(list_menu_items(db)); },
         join({{"begin menu list", "open menu table", "iterate menu"}, row("read menu row", 1)})},
        {"list_history", seed_all, [](Database& db) { return discard(list_history(db)); },
         join({{"begin history list", "open history table", "iterate history"}, row("read history row", 2)})},
        // A find stops at its match (s3 is the second row): no call for the end.
        {"find_service", seed_all, [](Database& db) { return discard(find_service(db, "w1", "/a/b/wt/")); },
         join({{"begin service lookup", "open services table", "iterate services"},
               repeat("read service row", 3)})},
        {"find_workspace_by_root", seed_all,
         [](Database& db) { return discard(find_workspace_by_root(db, "/nowhere")); },
         join({{"begin workspace root lookup", "open workspaces table", "iterate workspaces"},
               row("read workspace row", 2)})},
        {"write_workspace",
         seed_all,
         [](Database& db) { return write_workspace(db, workspace("w3", "/d")); },
         {"begin workspace write", "open workspaces table", "write workspace", "commit workspace write"}},
        {"write_service",
         seed_all,
         [](Database& db) { return write_service(db, service("s9", "w1", "/x")); },
         {"begin service write", "open services table", "write service", "commit service write"}},
        {"write_exposure",
         seed_all,
         [](Database& db) { return write_exposure(db, exposure("e2", 1)); },
         {"begin exposure write", "open exposures table", "write exposure", "commit exposure write"}},
        {"write_menu_item",
         seed_all,
         [](Database& db) { return write_menu_item(db, menu_item("m2", 1, 1)); },
         {"begin menu write", "open menu table", "write menu item", "commit menu write"}},
        {"remove_service",
         seed_all,
         [](Database& db) { return remove_service(db, "s1"); },
         {"begin service removal", "open services table", "remove service", "commit service removal"}},
        {"remove_exposure",
         seed_all,
         [](Database& db) { return remove_exposure(db, "e1"); },
         {"begin exposure removal", "open exposures table", "remove exposure", "commit exposure removal"}},
        {"delete_menu_item",
         seed_all,
         [](Database& db) { return delete_menu_item(db, "m1"); },
         {"begin menu removal", "open menu table", "remove menu item", "commit menu removal"}},
        {"remove_workspace", seed_all, [](Database& db) { return remove_workspace(db, "w1"); },
         join({{"begin workspace removal", "open services table", "iterate services"},
               row("read service row", 3),
               {"open history table", "iterate history"},
               row("read history row", 2),
               {"open services table"},
               repeat("remove workspace service", 2),
               {"open workspaces table", "remove workspace", "open history table", "remove workspace history",
                "commit workspace removal"}})},
        {"clear_history", seed_all, [](Database& db) { return clear_history(db); },
         join({{"begin history clear", "open history table", "iterate history"},
               row("read history row", 2),
               {"open history table"},
               repeat("clear history entry", 2),
               {"commit history clear"}})},
        {"register_workspace_root", seed_all,
         [](Database& db) { return register_workspace_root(db, workspace("w3", "/new")); },
         join({{"begin workspace root lookup", "open workspaces table", "iterate workspaces"},
               row("read workspace row", 2),
               {"begin workspace write", "open workspaces table", "write workspace",
                "commit workspace write"}})},
        {"upsert_service", seed_all,
         [](Database& db) { return upsert_service(db, service("s-new", "w2", "/c/")); },
         join({{"begin service lookup", "open services table", "iterate services"},
               repeat("read service row", 2),
               {"begin service write", "open services table", "write service", "commit service write"}})},
        {"set_service_status",
         seed_all,
         [](Database& db) {
             // The record is read in one transaction and written in another, which gives 3 + 4 = 7
             // calls.
             return set_service_status(db, "s1", "running", "http://127.0.0.1:42001", fixed_clock);
         },
         {"begin service read", "open services table", "read service", "begin service write",
          "open services table", "write service", "commit service write"}},
        {"set_service_enabled",
         seed_all,
         [](Database& db) { return set_service_enabled(db, "s1", false, fixed_clock); },
         {"begin service read", "open services table", "read service", "begin service write",
          "open services table", "write service", "commit service write"}},
        {"has_setting",
         seed_all,
         [](Database& db) { return discard(has_setting(db, "basePort")); },
         {"begin setting lookup", "open settings table", "read setting"}},
        {"read_setting",
         seed_all,
         [](Database& db) { return discard(read_setting(db, "basePort")); },
         {"begin setting read", "open settings table", "read setting"}},
        {"write_setting",
         seed_all,
         [](Database& db) { return write_setting(db, "onboardingV1", "true"); },
         {"begin setting write", "open settings table", "write setting", "commit setting write"}},
        {"read_settings", seed_all, [](Database& db) { return discard(read_settings(db)); },
         join({{"begin setting read", "open settings table", "read setting"},
               {"begin setting read", "open settings table", "read setting"},
               {"begin setting read", "open settings table", "read setting"},
               {"begin setting read", "open settings table", "read setting"}})},
        {"write_settings",
         seed_all,
         [](Database& db) {
             // The four writes share one transaction: when the base port write (call 4, counting
             // from 0) fails, the autostart and auto restart values already put must vanish with
             // it.
             return write_settings(db, DesktopSettings{"npm run daemon", false, false, 1234, true});
         },
         {"begin settings write", "open settings table", "write autostart", "write auto restart",
          "write base port", "write open browser", "commit settings write"}},
        {"reset_service_status", seed_for_start, reset_status,
         join({{"begin service status reset", "open services table", "iterate services"},
               row("read service row", 3),
               repeat("reset service status", 2),
               {"commit service status reset"}})},
        {"normalize_paths", seed_for_start, normalize,
         join({{"begin workspace list", "open workspaces table", "iterate workspaces"},
               row("read workspace row", 2),
               {"begin service list", "open services table", "iterate services"},
               row("read service row", 3),
               {"begin path normalization", "open workspaces table", "normalize workspace root",
                "open services table", "normalize service worktree", "commit path normalization"}})},
        // Nothing to change: the lists alone, no write transaction.
        {"normalize_paths unchanged", seed_all, normalize,
         join({{"begin workspace list", "open workspaces table", "iterate workspaces"},
               row("read workspace row", 2),
               {"begin service list", "open services table", "iterate services"},
               row("read service row", 3)})},
        {"init_database",
         none,
         [](Database& db) { return init_database(db); },
         {"begin desktop database init", "create settings table", "create workspaces table",
          "create services table", "create exposures table", "create menu table", "create history table",
          "commit desktop database init"}},
    };
}

Database empty_or_fresh(const StepCase& c) {
    // init_database needs a database with no tables, and fresh_db has already run it. The case is
    // picked by its name, so the two must be renamed together.
    if (c.name == "init_database") {
        auto db = Database::open_in_memory();
        EXPECT_TRUE(db);
        return std::move(db).value();
    }
    return fresh_db();
}

TEST(DbSteps, EveryCallFailsWithItsStepTextAndChangesNothing) {
    for (const StepCase& c : cases()) {
        SCOPED_TRACE(c.name);
        // A healthy run makes exactly the expected calls.
        {
            Database db = empty_or_fresh(c);
            // Seeding comes before the FaultyStore, so its calls are neither counted nor failed.
            // The store must also be declared after db, because its destructor takes the hook off
            // db again.
            c.seed(db);
            FaultyStore store(db);
            store.fail_at(std::nullopt);
            auto r = c.run(db);
            ASSERT_TRUE(r) << r.error().chain_string();
            // An extra or missing call shows up here; the loop below relies on it, since it tries
            // just as many calls as there are texts.
            EXPECT_EQ(store.calls(), c.steps.size());
        }
        // Each step gets a database of its own, so no fault builds on an earlier one. For
        // write_workspace, call 0 is the begin and call 3 the commit.
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("call " + std::to_string(i));
            Database db = empty_or_fresh(c);
            c.seed(db);
            // A table that does not exist is missing from the snapshot, so a half-done
            // init_database would show even though its tables are empty.
            Snapshot before = snapshot(db);
            {
                FaultyStore store(db);
                store.fail_at(i);
                auto r = c.run(db);
                ASSERT_FALSE(r);
                // The outer text names the step and the source holds the cause; for read_workspace
                // with call 1 failing, the chain reads "open workspaces table: injected fault".
                EXPECT_EQ(r.error().to_string(), c.steps[i]);
                ASSERT_NE(r.error().source(), nullptr);
                EXPECT_EQ(r.error().source()->message(), "injected fault");
                EXPECT_EQ(r.error().chain_string(), c.steps[i] + ": injected fault");
                // The function stops at the failed call.
                EXPECT_EQ(store.calls(), i + 1);
            }
            EXPECT_EQ(snapshot(db), before);
        }
    }
}

// What start-up's preparation changes: statuses to "stopped" and paths normalised, each record under its
// id; rows that do not read as records are named and stay byte for byte, and do not stop anything.
TEST(DbStart, ResetAndNormaliseAroundUnreadableRows) {
    Database db = fresh_db();
    seed_for_start(db);
    // Broken JSON in one table, valid JSON of the wrong kind in the other. Both keys sort ahead of
    // the good records, so the functions meet them first and must carry on.
    put_raw(db, table::services, "s0", "{broken");
    put_raw(db, table::workspaces, "w0", "[]");
    std::vector<UnreadableRow> unreadable;
    ASSERT_TRUE(reset_service_status(db, unreadable));
    // Both functions get the same list and add to it, so the entry from the reset comes first.
    ASSERT_TRUE(normalize_paths(db, strip_marker, unreadable));

    for (const char* id : {"s1", "s2", "s3"}) EXPECT_EQ(read_service(db, id).value()->last_status, "stopped") << id;
    EXPECT_EQ(read_service(db, "s1").value()->worktree, "a/b");
    EXPECT_EQ(read_workspace(db, "w2").value()->root, "c");
    EXPECT_EQ(read_workspace(db, "w1").value()->root, "/a/b");
    // The bad rows are compared as stored bytes, since they cannot be read as records.
    auto rows = snapshot(db);
    EXPECT_EQ(rows[std::string(table::services)]["s0"], "{broken");
    EXPECT_EQ(rows[std::string(table::workspaces)]["w0"], "[]");

    ASSERT_EQ(unreadable.size(), 3u);  // s0 by both steps, w0 once
    EXPECT_EQ(unreadable[0].table, "services");
    EXPECT_EQ(unreadable[0].key, "s0");
    EXPECT_FALSE(unreadable[0].reason.empty());
    // Normalisation goes through the workspaces before the services, so w0 precedes the second s0.
    EXPECT_EQ(unreadable[1].table, "workspaces");
    EXPECT_EQ(unreadable[1].key, "w0");
    EXPECT_EQ(unreadable[2].key, "s0");
}

// A real store failure (not an injected one) reaches the caller as the cause of the step.
TEST(DbSteps, StoreErrorIsTheCause) {
    // Declared before db, so that the database is closed before its folder is deleted.
    TempDir dir;
    auto db = open_database(dir.path());
    ASSERT_TRUE(db) << db.error().chain_string();
    // A separate process drops the table behind the open handle, so the next read meets an error
    // from the store; this needs the sqlite3 tool on the PATH.
    sqlite3_tool(dir.path() / database_file_name, "DROP TABLE services;");
    auto r = read_service(*db, "s1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "open services table");
    EXPECT_EQ(r.error().chain_string(), "open services table: no such table `services`");
    auto w = write_service(*db, service("s1", "w1", "/x"));  // a write transaction creates it again
    EXPECT_TRUE(w) << w.error().chain_string();
}

}  // namespace
}  // namespace tolvane::db::testing

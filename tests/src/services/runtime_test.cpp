/*
 * Checks the table that maps service ids to their running state, and the lookup of stored service
 * records. The first test fills the table under its lock, reads it back through snapshots, and
 * empties it by a single removal and then by taking the rest. The second expects one readable
 * record to be found.
 */
#include "fixture.hpp"
#include "src/services/runtime.hpp"

#include <limits>

namespace tolvane::services::testing {
namespace {

TEST(RuntimeTable, SnapshotsRemovalAndTakingEverything) {
    ServiceRuntimeTable table;
    {
        // Kept in its own block so that the lock is released before the snapshots below need the
        // table.
        auto t = table.lock();
        t->emplace("s1", starting_entry(ChildProcess(4242), 42001, 3));
        // Has no child process, so both its pid and its process group read as 0.
        ServiceRuntime ended;
        ended.url = loopback_url(42002);
        ended.status = std::string(status::stopped);
        ended.port = 42002;
        t->emplace("s2", std::move(ended));
    }
    EXPECT_EQ(runtime_snapshot(table, "s1"),
              (RuntimeSnapshot{"starting", "http://127.0.0.1:42001", 42001, 4242}));
    EXPECT_EQ(runtime_snapshot(table, "s2"),
              (RuntimeSnapshot{"stopped", "http://127.0.0.1:42002", 42002, 0}));
    EXPECT_FALSE(runtime_snapshot(table, "s3"));
    {
        auto t = table.lock();
        EXPECT_EQ(t->find("s1")->second.process_group(), 4242u);
        EXPECT_EQ(t->find("s1")->second.attempt, 3u);
        EXPECT_EQ(t->find("s2")->second.process_group(), 0u);
    }
    auto removed = table.remove("s1");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->child->pid(), 4242u);
    EXPECT_FALSE(table.remove("s1"));

    auto all = table.take_all();
    EXPECT_EQ(all.size(), 1u);
    EXPECT_TRUE(table.lock()->empty());
    // At the largest value the counter stays put instead of wrapping round to 0.
    EXPECT_EQ(next_attempt(std::numeric_limits<std::uint32_t>::max()),
              std::numeric_limits<std::uint32_t>::max());
}

TEST(RuntimeTable, LoadServiceRecordTreatsReadErrorsAsAbsent) {
    auto opened = db::Database::open_in_memory();
    ASSERT_TRUE(opened);
    ASSERT_TRUE(db::init_database(*opened));
    db::ServiceRecord record;
    record.id = "s1";
    record.workspace_id = "w1";
    record.worktree = "/w";
    ASSERT_TRUE(db::write_service(*opened, record));
    {
        auto txn = opened->begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table(db::table::services);
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->put("broken", "not json"));
        ASSERT_TRUE(txn->commit());
    }
    SharedDatabase database(std::move(*opened));
    EXPECT_EQ(load_service_record(database, "s1"), record);
    // An unreadable row and a missing one give the same empty answer, so callers cannot tell them
    // apart.
    EXPECT_FALSE(load_service_record(database, "broken"));
    EXPECT_FALSE(load_service_record(database, "missing"));
}

}  // namespace
}  // namespace tolvane::services::testing

// The visit-history routes over the real server.
#include "api_fixture.hpp"

namespace tolvane::api::testing {
namespace {

// Rows go straight into the database through store(), and the routes are then called over HTTP, so
// answers are checked against rows the test wrote itself. Opening finishes after its answer, so
// the test that opens entries polls the tray counter before it looks at what the host recorded.
class HistoryRoutesTest : public ApiTest {
protected:
    // A failed ASSERT in the lambda leaves only the lambda, and one outside it leaves only
    // store(). The calling test runs on with the failure recorded, so look at the first failure
    // when several are reported.
    void store(const db::HistoryRecord& entry) {
        auto bytes = entry.serialize();
        ASSERT_TRUE(bytes);
        with_db([&](db::Database& database) {
            auto txn = database.begin_write();
            ASSERT_TRUE(txn);
            auto table = txn->open_table(db::table::history);
            ASSERT_TRUE(table);
            ASSERT_TRUE(table->put(entry.key, *bytes));
            ASSERT_TRUE(txn->commit());
        });
    }
    static db::HistoryRecord entry(std::string key, db::Millis visited_at, std::string url = "") {
        db::HistoryRecord e;
        e.key = std::move(key);
        // Built from e.key because key has already been moved from. entry("b", 20) gets "label of
        // b", and the expected dump and log line below rely on that wording.
        e.label = "label of " + e.key;
        e.url = std::move(url);
        e.visited_at = visited_at;
        return e;
    }
    // Polls up to 500 times with 10 ms between tries, so a condition that stays false costs about
    // five seconds, while one that holds is noticed within a step.
    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        // One more look after the last sleep, so that a condition met during it still counts.
        return done();
    }
};

TEST_F(HistoryRoutesTest, ListsNewestFirstThenByKey) {
    EXPECT_EQ(get("/built-in/v1/history").body, R"({"items":[],"ok":true})");
    db::HistoryRecord local = entry("local:w1:/src/app", 20);
    local.workspace_id = "w1";
    local.worktree = "/src/app";
    local.workhash = "0123456789abcdef";
    store(local);
    // Ties with the local entry at 20, so the key decides: "b" comes before "local:w1:/src/app",
    // although it was stored later.
    store(entry("b", 20));
    store(entry("c", 30, "https://example.test/"));
    Reply r = get("/built-in/v1/history");
    ASSERT_EQ(r.status, 200);
    Json items = r.json()["items"];
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0]["key"], "c");
    EXPECT_EQ(items[1]["key"], "b");
    // The whole dump is compared to pin the field names too, and to show that an unset endpoint or
    // url is sent as an empty string rather than left out.
    EXPECT_EQ(items[2].dump(), R"({"endpoint":"","key":"local:w1:/src/app","label":"label of local:w1:/src/app",)"
                               R"("url":"","visitedAt":20,"workhash":"0123456789abcdef","workspaceId":"w1",)"
                               R"("worktree":"/src/app"})");
}

TEST_F(HistoryRoutesTest, ClearEmptiesTheTableAndRefreshesTheTray) {
    store(entry("a", 1, "https://example.test/"));
    Reply r = del("/built-in/v1/history");
    EXPECT_EQ(r.body, R"({"ok":true})");
    // Only the clear counts here, since store() goes past the routes and refreshes nothing.
    EXPECT_EQ(tray_refreshes.load(), 1);
    EXPECT_EQ(get("/built-in/v1/history").body, R"({"items":[],"ok":true})");
    expect_error(post("/built-in/v1/history/open", R"({"key":"a"})"), 404, "history entry not found");
}

TEST_F(HistoryRoutesTest, OpenRefusesMissingAndUnknownKeys) {
    store(entry("a", 1, "https://example.test/"));
    // In turn a key that is no string, a blank one, an absent one, and two bodies that are no
    // objects; they all get the same answer.
    for (const char* body : {R"({"key":5})", R"({"key":"  "})", "{}", "[]", R"("a")"}) {
        SCOPED_TRACE(body);
        expect_error(post("/built-in/v1/history/open", body), 400, "missing key");
    }
    expect_error(post("/built-in/v1/history/open", R"({"key":"b"})"), 404, "history entry not found");
    // Keys are matched by case, so "A" does not find "a".
    expect_error(post("/built-in/v1/history/open", R"({"key":"A"})"), 404, "history entry not found");
    EXPECT_TRUE(history_host->opened().empty());
}

// The route answers at once; the opening happens on a thread of its own, which then refreshes the tray.
TEST_F(HistoryRoutesTest, OpenFindsTheTrimmedKeyAndOpensInTheBackground) {
    store(entry("page", 1, "https://example.test/page"));
    // The key arrives with a space, a no-break space and a newline around it. All three are
    // trimmed, and the answer carries the trimmed key.
    Reply r = post("/built-in/v1/history/open", "{\"key\":\" \\u00a0page\\n\"}");
    EXPECT_EQ(r.body, R"({"key":"page","ok":true})");
    // The refresh follows the opening, so once it is counted the host's list can be read without a
    // race.
    ASSERT_TRUE(eventually([&] { return tray_refreshes.load() == 1; }));
    EXPECT_EQ(history_host->opened(), std::vector<std::string>{"https://example.test/page"});

    // A local entry whose service cannot start still answers 200; the failure goes to the host log.
    db::HistoryRecord local = entry("local:w9:/src", 2);
    local.workspace_id = "w9";
    local.worktree = "/src";
    store(local);
    EXPECT_EQ(post("/built-in/v1/history/open", R"({"key":"local:w9:/src"})").status, 200);
    // The count goes from 1 to 2, so a failed opening refreshes the tray as well.
    ASSERT_TRUE(eventually([&] { return tray_refreshes.load() == 2; }));
    EXPECT_EQ(history_host->launched(), std::vector<std::string>{"w9"});
    EXPECT_EQ(history_host->logs(),
              std::vector<std::string>{"[history] failed to open label of local:w9:/src: workspace not found"});
}

// A failed read is an error here (unlike the menu); a failed clear keeps the table and the tray as they were.
TEST_F(HistoryRoutesTest, DatabaseFailuresAnswerTheStep) {
    store(entry("a", 1, "https://example.test/"));
    // Open looks its entry up through the same list read, which is why both routes name the same
    // failed step.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginRead; });
    expect_error(get("/built-in/v1/history"), 500, "begin history list");
    expect_error(post("/built-in/v1/history/open", R"({"key":"a"})"), 500, "begin history list");
    // Reads work again and the clear gets as far as its commit. The row must still be there at the
    // end.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::Commit; });
    expect_error(del("/built-in/v1/history"), 500, "commit history clear");
    EXPECT_EQ(tray_refreshes.load(), 0);
    fail_store({});
    EXPECT_EQ(get("/built-in/v1/history").json()["items"].size(), 1u);
}

}  // namespace
}  // namespace tolvane::api::testing

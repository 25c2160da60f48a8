// The service state object, the service list and the log tail.
#include "fixture.hpp"
#include "src/db/db.hpp"
#include "src/services/service_state.hpp"
#include "src/util/util.hpp"

namespace tolvane::services::testing {
namespace {

// Checks what is shown of a service: its state object, the ordered list of such objects, the port
// read from a stored URL, and the last lines of its log. The state tests build a record by hand
// and combine it with a database, a runtime table and a logs folder, without starting a process.
// service_state takes the record as an argument, while service_views reads the records from the
// database, so only the list test has to store them. The log tests need just a temporary folder
// and write their files directly.
class ServiceStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = db::open_database(dir.path() / "data");
        ASSERT_TRUE(opened);
        database = std::make_unique<SharedDatabase>(std::move(*opened));
        fs::create_directories(tree());
    }

    std::string tree() const { return (dir.path() / "app").string(); }
    fs::path logs() const { return dir.path() / "logs"; }

    db::ServiceRecord record(std::string id, std::string worktree) const {
        db::ServiceRecord r;
        r.id = std::move(id);
        r.workspace_id = "w1";
        r.worktree = std::move(worktree);
        r.command = "npm start";  // stored by an older version; never shown
        r.port = 42000;
        r.enabled = true;
        r.auto_restart = false;
        r.last_status = "stopped";
        // Larger than 32 bits can hold, so a narrowed value would show in the state object.
        r.updated_at = 1700000000123;
        return r;
    }

    void store(const db::ServiceRecord& r) {
        // A failed ASSERT leaves only this helper; the calling test goes on and is still reported
        // as failed.
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_service(d, r); }));
    }
    void store_workspace(std::string id, std::string name) {
        db::Workspace w{std::move(id), std::move(name), tree(), 42000, 1};
        ASSERT_TRUE(database->with([&](db::Database& d) { return db::write_workspace(d, w); }));
    }

    // Members are destroyed in reverse order, so the database is closed before its folder's owner
    // goes.
    TempDir dir;
    std::unique_ptr<SharedDatabase> database;
    ServiceRuntimeTable table;
};

TEST_F(ServiceStateTest, StoredRecordWithoutRuntimeEntry) {
    store_workspace("w1", "Shop");
    auto state = service_state(table, *database, logs(), record("s1", tree()));
    nlohmann::json expected = {
        {"autoRestart", false},
        {"command", "npm run daemon"},
        {"enabled", true},
        {"id", "s1"},
        {"logPath", (logs() / "s1.log").string()},
        {"pid", 0},
        {"port", 42000},
        {"status", "stopped"},
        {"updatedAt", 1700000000123ULL},
        {"url", ""},
        {"workdirHash", util::workdir_hash(tree())},
        {"workspaceId", "w1"},
        {"workspaceName", "Shop"},
        {"worktree", tree()},
    };
    // The whole object is compared, so an extra or missing key fails as well. The command is the
    // fixed one, although the record holds "npm start".
    EXPECT_EQ(state, expected);
    // Keys come out in byte order.
    EXPECT_EQ(state.dump().substr(0, 30), R"({"autoRestart":false,"command")");
}

TEST_F(ServiceStateTest, RuntimeEntryWinsOverTheStoredStatusAndMissingWorkspaceShowsEmptyName) {
    auto r = record("s2", tree());
    r.last_status = "error";
    {
        ServiceRuntime entry;
        entry.status = std::string(status::starting);
        entry.url = loopback_url(42005);
        entry.port = 42005;
        entry.pid = 4321;
        // The lock lasts only for this statement, so the table is free again when service_state
        // reads it.
        table.lock()->emplace("s2", std::move(entry));
    }
    auto state = service_state(table, *database, logs(), r);
    EXPECT_EQ(state["status"], "starting");
    EXPECT_EQ(state["url"], "http://127.0.0.1:42005");
    EXPECT_EQ(state["port"], 42005);
    EXPECT_EQ(state["pid"], 4321);
    // This test stores no workspace, so the record's "w1" finds nothing.
    EXPECT_EQ(state["workspaceName"], "");
}

TEST(ServiceStatePort, ReadFromTheStoredUrl) {
    struct Case {
        std::string_view last_url;
        std::uint16_t expected;
    };
    // 42000 is the fallback. Trailing slashes and a plus sign are accepted, and a bare "8080"
    // works without a colon. A path after the port, an empty or negative number, or one above
    // 65535, such as 70000, gives the fallback.
    const Case cases[] = {
        {"http://127.0.0.1:42017/", 42017}, {"http://127.0.0.1:42017//", 42017},
        {"http://127.0.0.1:+42017", 42017}, {"http://127.0.0.1:42017/app", 42000},
        {"http://127.0.0.1:70000", 42000},  {"http://127.0.0.1:", 42000},
        {"", 42000},                        {"8080", 8080},
        {"http://127.0.0.1:-1", 42000},     {"http://127.0.0.1:99999999999999999999", 42000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(port_from_last_url(c.last_url, 42000), c.expected) << c.last_url;
    }
}

TEST_F(ServiceStateTest, ViewsFollowTheServiceOrder) {
    EXPECT_TRUE(service_views(table, *database, logs()).empty());
    store_workspace("w1", "Shop");
    // The three orders differ: stored s9, s1, s5; by id s1, s5, s9; by worktree s5 (/a), s9 (/b),
    // s1 (/c). Only the last one is accepted.
    store(record("s9", tree() + "/b"));
    store(record("s1", tree() + "/c"));
    store(record("s5", tree() + "/a"));
    auto views = service_views(table, *database, logs());
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0]["id"], "s5");
    EXPECT_EQ(views[1]["id"], "s9");
    EXPECT_EQ(views[2]["id"], "s1");
    EXPECT_EQ(views[2]["workspaceName"], "Shop");
}

TEST(LogTail, LinesOfATinyLog) {
    struct Case {
        std::string content;
        std::size_t count;
        std::string expected;
    };
    // A terminated "\r\n" comes back as "\n", and the final line end is dropped. A count of 0 acts
    // like 1. Empty lines count: the last two lines of "a\n\nb\n" are "" and "b", giving "\nb".
    const Case cases[] = {
        {"a\r\nb\n", 5, "a\nb"},
        {"a\r\nb\n", 1, "b"},
        {"a\r\nb\n", 0, "b"},
        {"a\nb", 1, "b"},
        {"a\nb\r", 2, "a\nb\r"},  // an unterminated last line keeps its "\r"
        {"\n", 3, ""},
        {"", 3, ""},
        {"a\n\nb\n", 2, "\nb"},
        {"x\xff\ny\n", 5, ""},  // not UTF-8
    };
    TempDir dir;
    for (const auto& c : cases) {
        write_file(dir.path() / "s1.log", c.content);
        EXPECT_EQ(tail_log(dir.path(), "s1", c.count), c.expected) << c.content << " / " << c.count;
    }
}

TEST(LogTail, MissingFilesAndIdsOutsideTheFolder) {
    TempDir dir;
    // Both files exist, so the empty results below for "../x" and "sub/x" come from refusing the
    // id and not from a missing file.
    write_file(dir.path() / "logs" / "x.log", "outside\n");
    write_file(dir.path() / "logs" / "sub" / "x.log", "nested\n");
    EXPECT_EQ(tail_log(dir.path() / "logs", "nothing", 5), "");
    EXPECT_EQ(tail_log(dir.path() / "logs" / "sub", "../x", 5), "");
    EXPECT_EQ(tail_log(dir.path() / "logs", "sub/x", 5), "");
}

TEST(LogTail, ALongLogIsReadOnlyInItsLastWindow) {
    TempDir dir;
    // 300,000 bytes: the window starts 37,856 bytes in, inside a line of "a"s and inside a
    // two-byte character placed right at the cut.
    const std::size_t total = 300000;
    // The filler is one byte shorter than the cut, so the first byte of the two-byte character
    // falls just before the window and the second is the window's first byte.
    const std::size_t cut = total - log_tail_window;
    std::string content(cut - 1, 'a');
    content += "\xc3\xa9";  // "é" straddles the cut
    content += "tail-of-first\n";
    while (content.size() + 6 <= total) content += "line\n";
    // The loop stops early enough to leave room for at least one "z"; here it ends at 299,996
    // bytes, so four are added and the last line has no line end.
    content.append(total - content.size(), 'z');
    ASSERT_EQ(content.size(), total);
    write_file(dir.path() / "s1.log", content);

    // The count exceeds the number of lines in the file, so only the window limits the result.
    auto all = tail_log(dir.path(), "s1", 100000);
    ASSERT_FALSE(all.empty());  // a cut character does not make the tail unreadable
    // Both the leftover byte of the cut character and the rest of its broken line must be gone.
    EXPECT_EQ(all.substr(0, 14), "tail-of-first\n");
    EXPECT_EQ(all.find("aa"), std::string::npos);
    auto last = tail_log(dir.path(), "s1", 2);
    // The last "\n" is at index 299,995, so 300,000 - 299,995 - 1 gives the four "z"s.
    EXPECT_EQ(last, "line\n" + std::string(total - content.rfind('\n') - 1, 'z'));
}

}  // namespace
}  // namespace tolvane::services::testing

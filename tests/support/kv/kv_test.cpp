/*
 * Exercises a key-value store kept in SQLite, in memory and on disk. Data takes one path
 * throughout: a database begins a transaction, the transaction opens a table, and the table puts,
 * gets, removes or hands out cursors that yield rows in byte order. A write lasts only if its
 * transaction commits, and a database has one transaction at a time, so the tests end their writes
 * before they read. The file tests add what outlives or surrounds a database: the schema on disk,
 * permissions, one open per file, and failed opens.
 */
#include "support/kv/kv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kv = support::kv;
using kv::KvError;

namespace {

// Drains a cursor into owned strings, so the result stays usable once the cursor is gone. Each
// next() has two layers: the outer one says whether the step failed, the inner one whether there
// was a row or the end was reached.
std::vector<std::pair<std::string, std::string>> rows_of(kv::ReadTable& table, kv::Cursor cursor) {
    (void)table;
    std::vector<std::pair<std::string, std::string>> out;
    for (;;) {
        auto row = cursor.next();
        EXPECT_TRUE(row.has_value()) << row.error().message();
        // EXPECT_TRUE records a failure but does not leave the function, so a failed step has to
        // stop the loop here before the row is read.
        if (!row || !*row) break;
        out.emplace_back(std::string((*row)->key), std::string((*row)->value));
    }
    return out;
}

std::vector<std::string> keys_of(kv::ReadTable& table, kv::Cursor cursor) {
    std::vector<std::string> keys;
    for (auto& [k, v] : rows_of(table, std::move(cursor))) keys.push_back(k);
    return keys;
}

// Checks with EXPECT rather than ASSERT because ASSERT returns without a value, which a function
// returning a Database cannot do.
kv::Database memory_db() {
    auto db = kv::Database::open_in_memory();
    EXPECT_TRUE(db.has_value());
    return std::move(db).value();
}

// Commits one row per key, with the value `v:` plus the key, so a test can tell from a value which
// key it was stored under. Opening the table in a write transaction also creates it. An ASSERT
// that fails here leaves only this helper; the calling test goes on.
void put_all(kv::Database& db, std::string_view table, const std::vector<std::string>& keys) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto t = txn->open_table(table);
    ASSERT_TRUE(t);
    for (auto& k : keys) ASSERT_TRUE(t->put(k, "v:" + k));
    ASSERT_TRUE(txn->commit());
}

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
public:
    // mkdtemp replaces the six X characters inside the buffer it is given, which is why the
    // template is a modifiable string and not a literal.
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/kv-test-XXXXXX";
        path_ = mkdtemp(templ.data());
    }
    // The error_code overload reports a failed removal through `ec` instead of throwing from a
    // destructor. Tests declare the folder before any database in it, so the database is destroyed
    // first.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Returns what the command wrote to standard output. The exit status is dropped and a failed start
// gives an empty string, so callers notice a failure only by comparing the text with what they
// expect.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    // fgets takes at most 255 characters at a time and keeps the newline, so a longer line arrives
    // in pieces that join up again in `out`.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

}  // namespace

// Keys come back in byte order (memcmp, then length), whatever the insertion order: upper case before
// lower case, a key before its extensions, bytes above 0x7F after ASCII, an embedded NUL kept.
TEST(KvOrder, IterationFollowsByteOrder) {
    // The key with an embedded NUL needs its length given: built from the literal alone it would
    // stop at the NUL and become a second `a`, and the count at the end would no longer match.
    std::vector<std::string> keys = {"",      "B",     "a",        "ab",  std::string("a\0b", 3),
                                     "a\x01", "a\x7f", "\xc3\xa9", "z",   "zz",
                                     "Z",     "0",     "\xff",     "a b", "aB"};
    std::vector<std::string> shuffled = keys;
    // The fixed seed makes the insertion order repeatable, so a failure that depends on it shows
    // up again on the next run.
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);

    auto db = memory_db();
    put_all(db, "t", shuffled);

    std::vector<std::string> expected = keys;
    // The reference order is worked out without the database. Where char is signed, 0xFF would
    // compare as -1 and sort before `a`; the casts put it last. Among the keys starting with `a`
    // this gives a, a\0b, a\x01, `a b`, aB, ab, a\x7f.
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });

    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("t");
    ASSERT_TRUE(t);
    auto cursor = t->iter();
    ASSERT_TRUE(cursor);
    auto rows = rows_of(*t, std::move(*cursor));
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, expected[i]) << i;
        EXPECT_EQ(rows[i].second, "v:" + expected[i]) << i;
    }
    auto n = t->count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, keys.size());
}

TEST(KvRows, GetPutReplaceRemove) {
    auto db = memory_db();
    // The length is passed because the first byte is a NUL. The other bytes cover 0xFF, which is
    // not valid UTF-8, and a quote that would end a quoted string if values were pasted into SQL.
    std::string binary("\x00\xff\x01{}\"", 6);
    {
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table("settings");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->put("k", "one"));
        ASSERT_TRUE(t->put("k", "two"));  // replaces
        ASSERT_TRUE(t->put("bin", binary));
        // An empty value is a present value, not a missing one, however the empty view is made.
        ASSERT_TRUE(t->put("empty", ""));
        ASSERT_TRUE(t->put("null-view", std::string_view{}));
        ASSERT_TRUE(t->put("gone", "x"));
        // remove() answers on two levels: the outer result says whether the call worked, the inner
        // bool whether the key was there. Removing an absent key is therefore a success that
        // reports false.
        auto removed = t->remove("gone");
        ASSERT_TRUE(removed);
        EXPECT_TRUE(*removed);
        auto missing = t->remove("never");
        ASSERT_TRUE(missing);
        EXPECT_FALSE(*missing);
        ASSERT_TRUE(txn->commit());
    }
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("settings");
    ASSERT_TRUE(t);
    // nullopt stands for an absent key and an empty string for a present but empty value;
    // comparing optionals keeps the two apart. The `K` row shows that keys, unlike table names,
    // are case-sensitive.
    struct Case {
        std::string key;
        std::optional<std::string> value;
    } cases[] = {{"k", "two"},           {"bin", binary},    {"empty", ""},      {"null-view", ""},
                 {"gone", std::nullopt}, {"", std::nullopt}, {"K", std::nullopt}};
    for (auto& c : cases) {
        auto v = t->get(c.key);
        ASSERT_TRUE(v) << c.key;
        EXPECT_EQ(*v, c.value) << c.key;
    }
    auto n = t->count();
    ASSERT_TRUE(n);
    // The four rows are k, bin, empty and null-view. Writing k twice leaves one row, and gone was
    // removed.
    EXPECT_EQ(*n, 4u);
}

// Prefix lookups are byte ranges: LIKE's wildcards and case folding must play no part, and a prefix
// ending in 0xFF bytes still finds its keys.
TEST(KvPrefix, MatchesByteRanges) {
    auto db = memory_db();
    put_all(db, "peers",
            {"a", "a%b", "a_b", "axb", "aXb", "ab", "abc", "b", "A", "\xff", "\xff\xff", "\xff\x01", "a\xff",
             "a\xff\xff", std::string("b\0", 2)});
    // Read as a LIKE pattern, `a_` would also match axb and a%b, and with case folding `A` would
    // match every key starting with `a`. As a byte range, `ab` covers everything from ab up to but
    // not including ac. A last byte of 0xFF cannot be raised: the range for a\xff ends at b, and
    // the one for \xff\xff has no upper end. The expected keys are listed in byte order because
    // the order is compared too.
    struct Case {
        std::string prefix;
        std::vector<std::string> keys;
    } cases[] = {
        {"a_", {"a_b"}},
        {"a%", {"a%b"}},
        {"ab", {"ab", "abc"}},
        {"A", {"A"}},
        {"aX", {"aXb"}},
        {"abcd", {}},
        {"c", {}},
        {"\xff", {"\xff", "\xff\x01", "\xff\xff"}},
        {"\xff\xff", {"\xff\xff"}},
        {"a\xff", {"a\xff", "a\xff\xff"}},
        {"b", {"b", std::string("b\0", 2)}},
    };
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("peers");
    ASSERT_TRUE(t);
    for (auto& c : cases) {
        auto cursor = t->prefix(c.prefix);
        ASSERT_TRUE(cursor);
        EXPECT_EQ(keys_of(*t, std::move(*cursor)), c.keys) << "prefix " << c.prefix;
    }
    // The empty prefix is every key.
    auto all = t->prefix("");
    ASSERT_TRUE(all);
    EXPECT_EQ(keys_of(*t, std::move(*all)).size(), 15u);
}

// Opens a second cursor on a table while the first is halfway through it, and drains it before the
// first moves on. Were the two to share a position or a prepared statement, the outer loop would
// skip or repeat rows. For a1 and a2 the inner prefix is `a`, giving 2 keys; for b1 it is `b`,
// giving 1.
TEST(KvPrefix, NestedCursorsOnOneTable) {
    auto db = memory_db();
    put_all(db, "t", {"a1", "a2", "b1"});
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("t");
    ASSERT_TRUE(t);
    auto outer = t->iter();
    ASSERT_TRUE(outer);
    std::vector<std::string> seen;
    for (;;) {
        auto row = outer->next();
        ASSERT_TRUE(row);
        if (!*row) break;
        // The key is copied into its own string because it is used again after the inner cursor
        // has run.
        std::string key((*row)->key);
        auto inner = t->prefix(key.substr(0, 1));
        ASSERT_TRUE(inner);
        seen.push_back(key + ":" + std::to_string(keys_of(*t, std::move(*inner)).size()));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a1:2", "a2:2", "b1:1"}));
}

// Leaving the block without commit() must undo three kinds of change together: an added row, a
// removed row and a created table.
TEST(KvTransactions, UncommittedWritesAndTablesVanish) {
    auto db = memory_db();
    put_all(db, "kept", {"x"});
    {
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        auto kept = txn->open_table("kept");
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->put("y", "1"));
        ASSERT_TRUE(kept->remove("x"));
        ASSERT_TRUE(txn->open_table("fresh"));
    }  // dropped without commit
    {
        auto txn = db.begin_read();
        ASSERT_TRUE(txn);
        auto kept = txn->open_table("kept");
        ASSERT_TRUE(kept);
        auto cursor = kept->iter();
        ASSERT_TRUE(cursor);
        EXPECT_EQ(keys_of(*kept, std::move(*cursor)), std::vector<std::string>{"x"});
        // Opening a table creates it only in a write transaction. In a read transaction a missing
        // name is an error, which makes this a direct check that the creation was undone.
        auto fresh = txn->open_table("fresh");
        ASSERT_FALSE(fresh);
        EXPECT_TRUE(fresh.error().is(KvError::NoSuchTable));
        EXPECT_EQ(fresh.error().message(), "no such table `fresh`");
    }
    // The rolled-back creation must not be remembered as an existing table.
    {
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        auto fresh = txn->open_table("fresh");
        ASSERT_TRUE(fresh);
        // Getting a table handle is not enough proof: the put shows that the table was really
        // created again in the database.
        ASSERT_TRUE(fresh->put("k", "v"));
        ASSERT_TRUE(txn->commit());
    }
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto fresh = txn->open_table("fresh");
    ASSERT_TRUE(fresh);
    auto v = fresh->get("k");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "v");
}

// An open write transaction blocks both a second writer and a reader on the same database.
// Committing frees the slot at once, even though `w` is still in scope, and a later commit on it
// is an error rather than a silent success.
TEST(KvTransactions, OneAtATimeAndCommitEndsIt) {
    auto db = memory_db();
    auto w = db.begin_write();
    ASSERT_TRUE(w);
    auto r = db.begin_read();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(KvError::TransactionOpen));
    auto w2 = db.begin_write();
    ASSERT_FALSE(w2);
    EXPECT_TRUE(w2.error().is(KvError::TransactionOpen));
    ASSERT_TRUE(w->open_table("t"));
    ASSERT_TRUE(w->commit());
    auto again = w->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "commit: the transaction has ended");
    EXPECT_TRUE(db.begin_read());
}

TEST(KvTables, NamesAreIdentifiers) {
    // The accepted names start with a letter or underscore and go on with ASCII letters, digits or
    // underscores. Lengths 64 and 65 sit on either side of the limit. Names starting with
    // `sqlite_` are refused in either case, since SQLite reserves that prefix for itself.
    struct Case {
        std::string name;
        bool valid;
    } cases[] = {
        {"settings", true},
        {"_x9", true},
        {"Peers", true},
        {std::string(64, 'a'), true},
        {"", false},
        {"1a", false},
        {"a b", false},
        {"a\"b", false},
        {"t;DROP", false},
        {"a-b", false},
        {"sqlite_master", false},
        {"SQLITE_x", false},
        {"\xc3\xa9", false},
        {std::string(65, 'a'), false},
    };
    auto db = memory_db();
    for (auto& c : cases) {
        EXPECT_EQ(kv::valid_table_name(c.name), c.valid) << c.name;
        // A new transaction for each name, dropped without commit at the end of the pass. If it
        // stayed open, the next begin_write would fail with TransactionOpen.
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table(c.name);
        EXPECT_EQ(t.has_value(), c.valid) << c.name;
        if (!t) {
            EXPECT_TRUE(t.error().is(KvError::InvalidTableName)) << c.name;
            EXPECT_EQ(t.error().message(), "invalid table name `" + c.name + "`");
        }
    }
}

TEST(KvFaults, HookFailsTheChosenStepAndSeesEveryCall) {
    auto db = memory_db();
    std::vector<std::string> calls;
    std::optional<kv::Op> fail_at;
    // The hook is asked about each step: returning an error makes the step fail with it, returning
    // nullopt lets it go ahead. It captures `fail_at` and `calls` by reference, so the test can
    // pick another step to fail without installing it again. The call is recorded before the
    // failure is decided, so a failed step is listed too.
    db.set_fault_hook([&](const kv::OpInfo& info) -> std::optional<support::Error> {
        calls.push_back(std::string(kv::op_name(info.op)) +
                        (info.table.empty() ? "" : " " + std::string(info.table)));
        if (fail_at && info.op == *fail_at) {
            return support::Error::with_message(KvError::Injected, "boom");
        }
        return std::nullopt;
    });
    // Passes errors back instead of asserting, because ASSERT cannot be used in a lambda that
    // returns a value. An early return drops the transaction uncommitted.
    auto write = [&]() -> support::Expected<void, support::Error> {
        auto txn = db.begin_write();
        if (!txn) return support::Unexpected(txn.error());
        auto t = txn->open_table("t");
        if (!t) return support::Unexpected(t.error());
        if (auto r = t->put("k", "v"); !r) return r;
        return txn->commit();
    };
    ASSERT_TRUE(write());
    EXPECT_EQ(calls, (std::vector<std::string>{"begin write", "open table t", "put t", "commit"}));

    // A failed commit stores nothing and ends the transaction.
    {
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        auto t = txn->open_table("t");
        ASSERT_TRUE(t);
        ASSERT_TRUE(t->put("k", "changed"));
        fail_at = kv::Op::Commit;
        auto r = txn->commit();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "boom");
    }
    // Both are reset before the read: a leftover `fail_at` would still fail commits, and the
    // earlier calls would precede the exact list compared at the end.
    fail_at.reset();
    calls.clear();
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("t");
    ASSERT_TRUE(t);
    auto v = t->get("k");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, "v");
    auto cursor = t->iter();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(keys_of(*t, std::move(*cursor)).size(), 1u);
    // The row and the end of the iteration are both calls a fault can hit.
    EXPECT_EQ(calls, (std::vector<std::string>{"begin read", "open table t", "get t", "iterate t", "next t",
                                               "next t"}));
}

TEST(KvFile, ReopenKeepsRowsInWalMode) {
    TempDir dir;
    auto path = dir.path() / "store.db";
    {
        auto db = kv::Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        EXPECT_EQ(db->path(), path);
        put_all(*db, "peers", {"p1", "p2"});
    }
    // The database was closed at the end of the block above, so the sqlite3 tool sees only what is
    // in the file. WAL mode is stored in the file itself, which is why a separate process can
    // report it.
    EXPECT_EQ(run("sqlite3 " + path.string() + " 'PRAGMA journal_mode'"), "wal\n");
    // SQLite keeps the text of a CREATE TABLE statement as it was given, so this comparison is
    // exact down to the spaces. Changing how tables are created makes it fail even if the columns
    // stay the same.
    EXPECT_EQ(run("sqlite3 " + path.string() + " \"SELECT sql FROM sqlite_master WHERE name='peers'\""),
              "CREATE TABLE \"peers\"(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID\n");
    auto db = kv::Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto txn = db->begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("peers");
    ASSERT_TRUE(t);
    auto n = t->count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
}

// Rows written by another program, with text values and a NULL value, read as bytes.
TEST(KvFile, ReadsRowsSeededBySqliteTool) {
    TempDir dir;
    auto path = dir.path() / "seeded.db";
    // The statements are passed to the shell inside double quotes, so they may contain single
    // quotes but no double ones.
    std::string sql =
        "CREATE TABLE t(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID;"
        "INSERT INTO t VALUES('b', 'text value');"
        "INSERT INTO t VALUES('a', X'00FF');"
        "INSERT INTO t VALUES('c', NULL);";
    // A missing or failing sqlite3 tool stops the test here, before the store can be blamed for
    // absent rows.
    ASSERT_EQ(std::system(("sqlite3 " + path.string() + " \"" + sql + "\"").c_str()), 0);
    auto db = kv::Database::open(path);
    ASSERT_TRUE(db) << db.error().message();
    auto txn = db->begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("t");
    ASSERT_TRUE(t);
    auto cursor = t->iter();
    ASSERT_TRUE(cursor);
    auto rows = rows_of(*t, std::move(*cursor));
    // The rows were inserted as b, a, c but come back by key. A NULL value reads as an empty one,
    // the same as a stored empty string.
    EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                        {"a", std::string("\x00\xff", 2)}, {"b", "text value"}, {"c", ""}}));
}

// A database holds the user's own data: the file and the side files SQLite makes next to it are
// owner-only whatever the umask, and files an earlier run left readable by others are made so.
TEST(KvFile, FilesAreOwnerOnlyWhateverTheUmask) {
    // Keeps only the nine permission bits, dropping the file type. If stat fails, the zeroed
    // struct gives mode 0, which does not match 0600 either.
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return static_cast<unsigned>(st.st_mode & 0777);
    };
    // umask() sets the mask for the whole process and returns the old one. With a mask of 0
    // nothing trims the mode a file is created with, so 0600 can only come from the store. The
    // destructor puts the old mask back even when an ASSERT leaves the test early.
    struct Umask {
        mode_t saved = ::umask(0);
        ~Umask() { ::umask(saved); }
    } umask_zero;
    TempDir dir;
    auto path = dir.path() / "private.db";
    {
        auto db = kv::Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        put_all(*db, "peers", {"p1"});
        for (const char* file : {"private.db", "private.db-wal", "private.db-shm"}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(mode_of(dir.path() / file), 0600u);
        }
        // Left readable by others, as an earlier version made them.
        for (const char* file : {"private.db", "private.db-wal", "private.db-shm"}) {
            // This changes the main file as well. It survives the close, so the second open below
            // finds it still at 0644.
            ASSERT_EQ(::chmod((dir.path() / file).c_str(), 0644), 0);
        }
    }
    // A clean close removes the side files; a run that ended without one leaves them.
    std::ofstream(dir.path() / "private.db-wal", std::ios::app).close();
    // Append mode creates a missing file and leaves the content of an existing one alone.
    std::ofstream(dir.path() / "private.db-shm", std::ios::app).close();
    ::chmod((dir.path() / "private.db-wal").c_str(), 0644);
    ::chmod((dir.path() / "private.db-shm").c_str(), 0644);
    {
        auto db = kv::Database::open(path);
        ASSERT_TRUE(db) << db.error().message();
        // Nothing is written between the open and these checks, so opening by itself has to
        // tighten all three files.
        for (const char* file : {"private.db", "private.db-wal", "private.db-shm"}) {
            SCOPED_TRACE(file);
            EXPECT_EQ(mode_of(dir.path() / file), 0600u);
        }
    }
}

// The claim on a file must follow the file and not the text of its path. Two spellings differ only
// in the path, one is a symbolic link, and the hard link is a path of its own that resolves to
// nothing else, so comparing resolved paths would miss it.
TEST(KvFile, SecondOpenOfOneFileIsRefused) {
    TempDir dir;
    auto path = dir.path() / "once.db";
    std::filesystem::create_directory(dir.path() / "sub");
    // This open has to come before the links are made: it creates the file, and a hard link needs
    // an existing target.
    auto first = kv::Database::open(path);
    ASSERT_TRUE(first) << first.error().message();
    std::filesystem::create_symlink(path, dir.path() / "link.db");
    std::filesystem::create_hard_link(path, dir.path() / "hard.db");

    std::filesystem::path spellings[] = {path, dir.path() / "sub" / ".." / "once.db",
                                         dir.path() / "." / "once.db", dir.path() / "link.db",
                                         dir.path() / "hard.db"};
    for (auto& p : spellings) {
        auto second = kv::Database::open(p);
        ASSERT_FALSE(second) << p;
        EXPECT_TRUE(second.error().is(KvError::AlreadyOpen)) << p;
        EXPECT_EQ(second.error().message(),
                  "database file " + p.string() + " is already open in this process");
    }
    // The refused opens must not have released the first one's claim, and closing it must.
    EXPECT_FALSE(kv::Database::open(path));
    { auto closed = std::move(*first); }
    // Moving the database into `closed` carries the claim along, and the end of that block
    // releases it although `first` still exists. Opening through the link then works, since
    // nothing holds the file any more.
    auto again = kv::Database::open(dir.path() / "link.db");
    EXPECT_TRUE(again) << again.error().message();
    // In-memory databases are private: any number may be open.
    auto m1 = kv::Database::open_in_memory();
    auto m2 = kv::Database::open_in_memory();
    EXPECT_TRUE(m1 && m2);
}

TEST(KvFile, OpenFailuresNameTheFile) {
    TempDir dir;
    auto not_db = dir.path() / "garbage.db";
    {
        std::ofstream f(not_db);
        // SQLite does not read a file until it is first used, so open() has to touch the content
        // to notice that this is not a database.
        f << std::string(4096, 'x');
    }
    auto missing_dir = dir.path() / "no" / "such" / "x.db";
    // Two different causes, bad content and a missing parent folder, give the same error kind. The
    // path in the message is what tells a user which file is meant.
    for (auto& p : {not_db, missing_dir}) {
        auto db = kv::Database::open(p);
        ASSERT_FALSE(db) << p;
        EXPECT_TRUE(db.error().is(KvError::Open)) << db.error().message();
        EXPECT_NE(db.error().message().find(p.string()), std::string_view::npos) << db.error().message();
    }
    // A failed open keeps no claim on the file.
    std::filesystem::remove(not_db);
    auto db = kv::Database::open(not_db);
    EXPECT_TRUE(db) << db.error().message();
}

// SQLite's table names ignore ASCII case: another spelling opens the same table instead of failing to
// create it a second time.
TEST(KvTables, NamesIgnoreAsciiCase) {
    auto db = memory_db();
    put_all(db, "peers", {"p1"});
    {
        auto txn = db.begin_write();
        ASSERT_TRUE(txn);
        // The two rows are written under two spellings and counted under a third. A count of 2
        // shows that all three reach one table.
        auto t = txn->open_table("PEERS");
        ASSERT_TRUE(t) << t.error().message();
        ASSERT_TRUE(t->put("p2", "v"));
        ASSERT_TRUE(txn->commit());
    }
    auto txn = db.begin_read();
    ASSERT_TRUE(txn);
    auto t = txn->open_table("Peers");
    ASSERT_TRUE(t) << t.error().message();
    auto n = t->count();
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2u);
}

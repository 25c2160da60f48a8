/*
 * Stores string keys and byte values in SQLite tables, reached through transactions. A Database
 * owns one heap-allocated DatabaseImpl with the connection, the transaction state and the prepared
 * statements; transactions, tables and cursors borrow raw pointers into it, so it must outlive
 * them. Reads and writes first ask the fault hook, then check that SQLite still has a transaction
 * open, and only then prepare or reuse a statement and run it. A transaction dropped without a
 * commit is rolled back. A process-wide set of device and inode pairs refuses a second open of the
 * same file.
 */
#include "support/kv/kv.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace support::kv {

namespace {

// How long a statement waits for a lock held by another connection (another process) before failing.
constexpr std::chrono::milliseconds busy_timeout{5000};
// Counted in bytes; a name of exactly 64 still passes.
constexpr std::size_t max_table_name = 64;

// The files open in this process, by device and inode.
struct FileId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FileId&) const = default;
};

// Guards open_files only; the state inside a DatabaseImpl has no lock of its own.
std::mutex open_files_mutex;
std::set<FileId> open_files;

// Follows symbolic links, so different spellings of a path, links included, give the same id.
// Yields nothing when stat fails, as for a file that does not exist yet, and leaves errno set for
// the caller's message.
std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// A regular file made owner-only (0600) when others may read or write it.
void restrict_file(int fd) {
    struct stat st {};
    if (fd < 0) return;
    // The mask covers group and others: 0644 & 077 is 044, so the mode becomes 0600, while 0700 &
    // 077 is 0 and stays as it is. Working on the descriptor makes the check and the change apply
    // to the same file. The descriptor is closed here, so callers hand it over.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    ::close(fd);
}

// A database holds the user's own data: its file is created owner-only whatever the umask, before
// SQLite opens it (an empty file is an empty database), and SQLite gives the side files it makes
// ("-wal", "-shm") the database file's mode. Files an earlier run left readable by others are made
// owner-only. Failures are left to the open that follows.
void make_private(const std::filesystem::path& path) {
    // Without O_TRUNC or O_EXCL an existing database opens with its contents intact; the mode
    // argument matters only when the file is created.
    restrict_file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    for (const char* side : {"-wal", "-shm", "-journal"}) {
        // There is no O_CREAT for side files: a missing one gives a negative descriptor, which
        // restrict_file ignores.
        const std::string name = path.string() + side;
        // Never through a link; a FIFO in the way must not stall the open.
        restrict_file(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
}

// What the store was doing, put into words only when it failed.
struct What {
    std::string_view action;  // "read key from", "begin write transaction", ...
    std::string_view table;   // empty when no table is involved

    // With action "read key from" and table "users" this gives "read key from table `users`". Both
    // fields are views, so the strings behind them must outlive the What.
    std::string text() const {
        if (table.empty()) return std::string(action);
        return fmt::format("{} table `{}`", action, table);
    }
};

// The message comes from the connection's latest error, so this must run before another call on
// the same connection replaces it. Without a handle only the general text for `rc` is available.
Error sqlite_error(sqlite3* db, int rc, std::string_view what, KvError kind = KvError::Sqlite) {
    const char* text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error::with_message(kind, fmt::format("{}: {} (SQLite error {})", what, text, rc));
}

Error sqlite_error(sqlite3* db, int rc, const What& what) { return sqlite_error(db, rc, what.text()); }

// Binds text for the statement's next run; an empty view must not become NULL.
int bind_text(sqlite3_stmt* stmt, int index, std::string_view text, bool copy = false) {
    const char* data = text.data() != nullptr ? text.data() : "";
    return sqlite3_bind_text(stmt, index, data, static_cast<int>(text.size()),
                             copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
}

// The bytes are borrowed, not copied, and must stay alive until the bindings are cleared. The
// non-null pointer makes an empty value a zero-length blob instead of NULL.
int bind_blob(sqlite3_stmt* stmt, int index, std::string_view bytes) {
    const char* data = bytes.data() != nullptr ? bytes.data() : "";
    return sqlite3_bind_blob(stmt, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC);
}

std::string_view column_bytes(sqlite3_stmt* stmt, int column) {
    // The pointer first, then the size: the call order SQLite documents for a stable result.
    const void* data = sqlite3_column_blob(stmt, column);
    int size = sqlite3_column_bytes(stmt, column);
    // SQLite returns a null pointer for a zero-length blob as well as for NULL, so an empty value
    // reads back as an empty view. The view lasts only until the statement is stepped, reset or
    // finalized.
    if (data == nullptr) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* data = sqlite3_column_text(stmt, column);
    int size = sqlite3_column_bytes(stmt, column);
    if (data == nullptr) return {};
    return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Resets a statement after use, so it holds no read lock and keeps no borrowed parameter.
struct StatementReset {
    sqlite3_stmt* stmt;
    ~StatementReset() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

// The smallest text above every text that begins with `prefix`, or none when no such bound exists
// (the prefix is empty or made of 0xFF bytes only).
std::optional<std::string> prefix_end(std::string_view prefix) {
    // For "ab\xFF" the last byte is dropped and 'b' is raised, giving "ac": every key starting
    // with "ab\xFF" sorts below it. A 0xFF byte has no successor, which is why it is removed
    // rather than raised.
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    if (end.empty()) return std::nullopt;
    // The arithmetic is done on unsigned bytes to match SQLite's default byte-wise text order, so
    // 0x7F becomes 0x80 as the next higher value.
    end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace

namespace detail {

// The statements of one table, prepared on first use and kept for the life of the database.
struct TableStatements {
    std::string name;
    std::string quoted;  // the name as an SQL identifier
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* put = nullptr;
    sqlite3_stmt* remove = nullptr;
    sqlite3_stmt* count = nullptr;
    sqlite3_stmt* iter = nullptr;
    sqlite3_stmt* from = nullptr;   // keys at or above a bound
    sqlite3_stmt* range = nullptr;  // keys in [lower, upper)
    // Cached iteration statements held by a live cursor; a second cursor prepares its own.
    bool iter_busy = false;
    // The other statements need no such flag, because they are stepped and reset within a single
    // call.
    bool from_busy = false;
    bool range_busy = false;

    // The database destructor finalizes what is listed here, so a new statement field must be
    // added or it leaks. Entries not yet prepared are null, which sqlite3_finalize accepts.
    std::vector<sqlite3_stmt*> all() const { return {get, put, remove, count, iter, from, range}; }
};

// The begin calls refuse anything other than None, so a read and a write transaction cannot
// overlap on one Database.
enum class TxnState { None, Read, Write };

// Lives behind a unique_ptr so that its address stays the same when the Database moves; open
// transactions, tables and cursors keep pointing at it.
struct DatabaseImpl {
    sqlite3* db = nullptr;
    std::filesystem::path path;
    // Set only once the file is registered in open_files; empty for an in-memory database and
    // during a failed open, and then the destructor leaves the set alone.
    std::optional<FileId> file;
    TxnState txn = TxnState::None;
    FaultHook hook;
    // Entries are not removed before the destructor runs, so the TableStatements pointers held by
    // tables and cursors stay valid. Keys compare by exact bytes: "Users" and "users" get separate
    // entries even though SQLite treats them as one table. The transparent comparator allows
    // lookup by string_view without building a string.
    std::map<std::string, std::unique_ptr<TableStatements>, std::less<>> tables;
    sqlite3_stmt* table_exists = nullptr;

    ~DatabaseImpl() {
        for (auto& [name, t] : tables) {
            for (sqlite3_stmt* s : t->all()) sqlite3_finalize(s);
        }
        sqlite3_finalize(table_exists);
        // Statements go before the connection. If a cursor still owns a private one,
        // sqlite3_close_v2 puts off the real close until that is finalized.
        if (db != nullptr) sqlite3_close_v2(db);
        // The entry is erased after the close, so another open of this file in the process is
        // refused until this connection has been closed.
        if (file) {
            std::lock_guard lock(open_files_mutex);
            open_files.erase(*file);
        }
    }

    // Callers run this before the work itself, so an error from the hook takes the place of the
    // operation. With no hook set it does nothing.
    Expected<void, Error> fault(Op op, std::string_view table) {
        if (!hook) return {};
        if (auto err = hook(OpInfo{op, table})) return Unexpected(std::move(*err));
        return {};
    }

    Expected<void, Error> exec(const char* sql, const What& what) {
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return Unexpected(sqlite_error(db, rc, what));
        return {};
    }

    // Prepares the statement into `slot` unless it is there already; `sql()` gives its text.
    template <class Sql>
    Expected<void, Error> prepare(sqlite3_stmt*& slot, Sql&& sql_text, const What& what) {
        // A filled slot returns at once and the SQL text is never built. A cached statement
        // outlives schema changes, since SQLite prepares it again by itself during a step when the
        // schema has changed.
        if (slot != nullptr) return {};
        std::string sql = sql_text();
        int rc = sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &slot, nullptr);
        if (rc != SQLITE_OK) {
            slot = nullptr;
            return Unexpected(sqlite_error(db, rc, what));
        }
        return {};
    }

    // SQLite rolls a transaction back by itself after some failures (a full disk, an I/O error); every
    // later statement would then run, and commit, on its own. Refuse to go on instead.
    Expected<void, Error> check_live(const What& what) {
        // Autocommit is off only between BEGIN and the end of that transaction, so a nonzero
        // result means none is open. This also stops a table or cursor used when no transaction is
        // running.
        if (sqlite3_get_autocommit(db) != 0) {
            return Unexpected(Error::with_message(
                KvError::Sqlite,
                fmt::format("{}: the transaction was rolled back after an earlier failure", what.text())));
        }
        return {};
    }

    // Skips the ROLLBACK when SQLite has already ended the transaction, as there is nothing left
    // to undo. The state returns to None either way, so the next begin call is not refused.
    void end_transaction() {
        if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        txn = TxnState::None;
    }

    // Asked each time rather than remembered: another program may drop or create tables meanwhile.
    // SQLite's table names ignore ASCII case, and so does this lookup.
    Expected<bool, Error> table_present(std::string_view name, const What& what) {
        if (auto r = prepare(
                table_exists,
                [] {
                    return std::string(
                        "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
                },
                what);
            !r) {
            return Unexpected(std::move(r).error());
        }
        // One row answers the question, so the SELECT is usually left unfinished; the reset ends
        // it before this function returns.
        StatementReset reset{table_exists};
        bind_text(table_exists, 1, name);
        int rc = sqlite3_step(table_exists);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        return Unexpected(sqlite_error(db, rc, what));
    }

    // Expects a name that has passed valid_table_name. Creating an entry touches no SQL: its
    // statements are prepared later, when first needed.
    TableStatements* statements(std::string_view name) {
        auto it = tables.find(name);
        if (it != tables.end()) return it->second.get();
        auto t = std::make_unique<TableStatements>();
        t->name = std::string(name);
        t->quoted = fmt::format("\"{}\"", name);  // a checked identifier: no quote inside
        // The key is copied from the heap object that `t` points to; moving the pointer does not
        // move that object, so the reference to its name stays good.
        return tables.emplace(t->name, std::move(t)).first->second.get();
    }
};

}  // namespace detail

using detail::DatabaseImpl;
using detail::TableStatements;
using detail::TxnState;

std::string_view op_name(Op op) {
    switch (op) {
    case Op::BeginRead: return "begin read";
    case Op::BeginWrite: return "begin write";
    case Op::OpenTable: return "open table";
    case Op::Get: return "get";
    case Op::Put: return "put";
    case Op::Remove: return "remove";
    case Op::Count: return "count";
    case Op::Iterate: return "iterate";
    case Op::Next: return "next";
    case Op::Commit: return "commit";
    }
    // Reached only for a value outside the enumerators; with no default case the compiler can warn
    // when a new one is left out.
    return "unknown";
}

// Table names are written into the SQL text, since SQLite cannot bind an identifier as a
// parameter, and this check keeps quotes and other syntax out of it. "_a1" passes; "1a", "a-b" and
// the empty name do not.
bool valid_table_name(std::string_view name) {
    if (name.empty() || name.size() > max_table_name) return false;
    auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!letter(name.front())) return false;
    for (char c : name) {
        if (!letter(c) && !digit(c)) return false;
    }
    // SQLite reserves this prefix, in either case, for its own tables. The length test comes first
    // because a view need not end in a null byte.
    if (name.size() >= 7 && sqlite3_strnicmp(name.data(), "sqlite_", 7) == 0) return false;
    return true;
}

// --- Cursor -------------------------------------------------------------------------------------------

Cursor::Cursor(DatabaseImpl* db, TableStatements* table, sqlite3_stmt* stmt, bool owned)
    : db_(db), table_(table), stmt_(stmt), owned_(owned) {}

// Only the statement marks who holds the iteration. The source is left with null, so its release
// does nothing and its next() reports the end.
Cursor::Cursor(Cursor&& other) noexcept
    : db_(other.db_),
      table_(other.table_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      owned_(other.owned_),
      done_(other.done_) {}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
    if (this != &other) {
        // Gives back the statement held so far before taking the other's; otherwise its busy flag
        // would stay set or a private statement would leak.
        release();
        db_ = other.db_;
        table_ = other.table_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        owned_ = other.owned_;
        done_ = other.done_;
    }
    return *this;
}

Cursor::~Cursor() { release(); }

// Can be called repeatedly, since the pointer is cleared at the end. A private statement is
// finalized; a cached one is reset and its busy flag cleared, so that the next cursor can use it
// again.
void Cursor::release() noexcept {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (stmt_ == table_->iter) table_->iter_busy = false;
        if (stmt_ == table_->from) table_->from_busy = false;
        if (stmt_ == table_->range) table_->range_busy = false;
    }
    stmt_ = nullptr;
}

Expected<std::optional<Row>, Error> Cursor::next() {
    // An exhausted or moved-from cursor keeps reporting the end, without asking the hook or
    // checking the transaction.
    if (stmt_ == nullptr || done_) return std::optional<Row>{};
    if (auto r = db_->fault(Op::Next, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"read row of", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    int rc = sqlite3_step(stmt_);
    // Both fields are views into SQLite's row buffer and hold only until the next call to next()
    // or the release of the cursor; callers that keep a row must copy it.
    if (rc == SQLITE_ROW) return std::optional<Row>{Row{column_text(stmt_, 0), column_bytes(stmt_, 1)}};
    if (rc == SQLITE_DONE) {
        done_ = true;
        // Releasing at the end, not in the destructor, frees the cached statement even if the
        // finished cursor is kept around.
        release();
        return std::optional<Row>{};
    }
    return Unexpected(sqlite_error(db_->db, rc, what));
}

// --- Tables -------------------------------------------------------------------------------------------

std::string_view ReadTable::name() const { return table_->name; }

// A missing key gives an empty optional, while a key stored with an empty value gives an optional
// holding an empty string.
Expected<std::optional<std::string>, Error> ReadTable::get(std::string_view key) {
    if (auto r = db_->fault(Op::Get, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"read key from", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    if (auto r = db_->prepare(
            table_->get, [&] { return fmt::format("SELECT v FROM {} WHERE k = ?1", table_->quoted); }, what);
        !r) {
        return Unexpected(std::move(r).error());
    }
    StatementReset reset{table_->get};
    bind_text(table_->get, 1, key);
    int rc = sqlite3_step(table_->get);
    // The value is copied into the string before `reset` is destroyed, which would invalidate the
    // column's memory.
    if (rc == SQLITE_ROW) return std::optional<std::string>{std::string(column_bytes(table_->get, 0))};
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    return Unexpected(sqlite_error(db_->db, rc, what));
}

Expected<std::uint64_t, Error> ReadTable::count() {
    if (auto r = db_->fault(Op::Count, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"count rows of", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    if (auto r = db_->prepare(
            table_->count, [&] { return fmt::format("SELECT count(*) FROM {}", table_->quoted); }, what);
        !r) {
        return Unexpected(std::move(r).error());
    }
    StatementReset reset{table_->count};
    int rc = sqlite3_step(table_->count);
    // An aggregate without GROUP BY returns exactly one row, 0 for an empty table, so a step that
    // gives no row is treated as an error.
    if (rc == SQLITE_ROW) return static_cast<std::uint64_t>(sqlite3_column_int64(table_->count, 0));
    return Unexpected(sqlite_error(db_->db, rc, what));
}

Expected<Cursor, Error> ReadTable::iter() {
    if (auto r = db_->fault(Op::Iterate, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"iterate", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    auto sql = [&] { return fmt::format("SELECT k, v FROM {} ORDER BY k", table_->quoted); };
    // A statement has a single position, so two live cursors cannot share one. The first takes the
    // cached statement; a second, as in a nested loop over the same table, gets its own and
    // finalizes it when done.
    if (!table_->iter_busy) {
        if (auto r = db_->prepare(table_->iter, sql, what); !r) return Unexpected(std::move(r).error());
        // Set only after the prepare succeeded, so a failure does not leave the cached statement
        // marked as taken.
        table_->iter_busy = true;
        return Cursor(db_, table_, table_->iter, false);
    }
    sqlite3_stmt* own = nullptr;
    if (auto r = db_->prepare(own, sql, what); !r) return Unexpected(std::move(r).error());
    return Cursor(db_, table_, own, true);
}

// Turns the prefix into a key range, so SQLite can seek in the primary key instead of testing each
// row: "user:" becomes k >= "user:" and k < "user;", as ';' follows ':' in byte order. An empty
// prefix has no upper bound and visits the whole table.
Expected<Cursor, Error> ReadTable::prefix(std::string_view prefix) {
    if (auto r = db_->fault(Op::Iterate, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"iterate prefix of", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    std::optional<std::string> end = prefix_end(prefix);
    // The two queries take different numbers of parameters, so each has its own cached statement
    // and flag. Slot, flag and SQL text must all be chosen by the same test on `end`.
    sqlite3_stmt*& cached = end ? table_->range : table_->from;
    bool& busy = end ? table_->range_busy : table_->from_busy;
    auto sql = [&] {
        return end ? fmt::format("SELECT k, v FROM {} WHERE k >= ?1 AND k < ?2 ORDER BY k", table_->quoted)
                   : fmt::format("SELECT k, v FROM {} WHERE k >= ?1 ORDER BY k", table_->quoted);
    };
    sqlite3_stmt* stmt = nullptr;
    // Read before the flag is set below: it records whether this cursor needs a private statement,
    // and release() later acts on it.
    bool owned = busy;
    if (!owned) {
        if (auto r = db_->prepare(cached, sql, what); !r) return Unexpected(std::move(r).error());
        stmt = cached;
        busy = true;
    } else if (auto r = db_->prepare(stmt, sql, what); !r) {
        return Unexpected(std::move(r).error());
    }
    // The cursor outlives the caller's views: SQLite keeps copies of the bounds.
    bind_text(stmt, 1, prefix, true);
    if (end) bind_text(stmt, 2, *end, true);
    return Cursor(db_, table_, stmt, owned);
}

// An existing key has its row replaced, so a put never fails for a duplicate. The change becomes
// permanent only when the transaction commits.
Expected<void, Error> WriteTable::put(std::string_view key, std::string_view value) {
    if (auto r = db_->fault(Op::Put, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"write key to", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    if (auto r = db_->prepare(
            table_->put,
            [&] { return fmt::format("INSERT OR REPLACE INTO {}(k, v) VALUES(?1, ?2)", table_->quoted); },
            what);
        !r) {
        return Unexpected(std::move(r).error());
    }
    StatementReset reset{table_->put};
    bind_text(table_->put, 1, key);
    bind_blob(table_->put, 2, value);
    int rc = sqlite3_step(table_->put);
    if (rc != SQLITE_DONE) return Unexpected(sqlite_error(db_->db, rc, what));
    return {};
}

// Returns whether the key was there; a missing key is not an error.
Expected<bool, Error> WriteTable::remove(std::string_view key) {
    if (auto r = db_->fault(Op::Remove, table_->name); !r) return Unexpected(std::move(r).error());
    const What what{"remove key from", table_->name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    if (auto r = db_->prepare(
            table_->remove, [&] { return fmt::format("DELETE FROM {} WHERE k = ?1", table_->quoted); }, what);
        !r) {
        return Unexpected(std::move(r).error());
    }
    StatementReset reset{table_->remove};
    bind_text(table_->remove, 1, key);
    int rc = sqlite3_step(table_->remove);
    if (rc != SQLITE_DONE) return Unexpected(sqlite_error(db_->db, rc, what));
    // Counts the rows of the DELETE just completed: 0 or 1, because k is the primary key.
    return sqlite3_changes(db_->db) > 0;
}

// --- Transactions -------------------------------------------------------------------------------------

namespace {

// Validation has to come before statements(), which puts the name between quotes without escaping
// it.
Expected<TableStatements*, Error> check_table_name(DatabaseImpl* db, std::string_view name) {
    if (!valid_table_name(name)) {
        return Unexpected(
            Error::with_message(KvError::InvalidTableName, fmt::format("invalid table name `{}`", name)));
    }
    return db->statements(name);
}

}  // namespace

// The source loses its pointer, so only one object ends the transaction.
ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

ReadTransaction::~ReadTransaction() {
    if (db_ != nullptr) db_->end_transaction();
}

// A reader does not create tables: a missing one gives NoSuchTable, unlike the write transaction's
// open_table.
Expected<ReadTable, Error> ReadTransaction::open_table(std::string_view name) {
    if (db_ == nullptr) {
        return Unexpected(Error::with_message(KvError::Sqlite, "open table: the transaction has ended"));
    }
    if (auto r = db_->fault(Op::OpenTable, name); !r) return Unexpected(std::move(r).error());
    auto table = check_table_name(db_, name);
    if (!table) return Unexpected(std::move(table).error());
    const What what{"open", name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    auto present = db_->table_present(name, what);
    if (!present) return Unexpected(std::move(present).error());
    if (!*present) {
        return Unexpected(Error::with_message(KvError::NoSuchTable, fmt::format("no such table `{}`", name)));
    }
    return ReadTable(db_, *table);
}

WriteTransaction::WriteTransaction(WriteTransaction&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

WriteTransaction::~WriteTransaction() {
    if (db_ != nullptr) db_->end_transaction();
}

// Creates the table when it is missing. That happens inside the transaction, so a rollback removes
// the new table too.
Expected<WriteTable, Error> WriteTransaction::open_table(std::string_view name) {
    if (db_ == nullptr) {
        return Unexpected(Error::with_message(KvError::Sqlite, "open table: the transaction has ended"));
    }
    if (auto r = db_->fault(Op::OpenTable, name); !r) return Unexpected(std::move(r).error());
    auto table = check_table_name(db_, name);
    if (!table) return Unexpected(std::move(table).error());
    const What what{"open", name};
    if (auto r = db_->check_live(what); !r) return Unexpected(std::move(r).error());
    auto present = db_->table_present(name, what);
    if (!present) return Unexpected(std::move(present).error());
    if (!*present) {
        // WITHOUT ROWID stores rows directly in the primary key's tree, so key lookups and ordered
        // scans need no second lookup by row number.
        std::string sql =
            fmt::format("CREATE TABLE {}(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID", (*table)->quoted);
        if (auto r = db_->exec(sql.c_str(), What{"create", name}); !r) {
            return Unexpected(std::move(r).error());
        }
    }
    return WriteTable(db_, *table);
}

Expected<void, Error> WriteTransaction::commit() {
    if (db_ == nullptr) {
        return Unexpected(Error::with_message(KvError::Sqlite, "commit: the transaction has ended"));
    }
    // Cleared before anything can fail: whatever the outcome, this object is finished, its
    // destructor does nothing, and each error path below must end the transaction itself.
    DatabaseImpl* db = std::exchange(db_, nullptr);
    if (auto r = db->fault(Op::Commit, {}); !r) {
        db->end_transaction();
        return Unexpected(std::move(r).error());
    }
    if (auto r = db->check_live(What{"commit write transaction", {}}); !r) {
        db->end_transaction();
        return Unexpected(std::move(r).error());
    }
    int rc = sqlite3_exec(db->db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        // The error text is taken before the ROLLBACK, which would overwrite the connection's
        // message. A failed COMMIT, for instance on a busy file, can leave the transaction open,
        // hence the explicit end.
        Error err = sqlite_error(db->db, rc, "commit write transaction");
        db->end_transaction();
        return Unexpected(std::move(err));
    }
    db->txn = TxnState::None;
    return {};
}

// --- Database -----------------------------------------------------------------------------------------

namespace {

Expected<std::unique_ptr<DatabaseImpl>, Error> open_connection(const char* name, std::string_view label) {
    auto impl = std::make_unique<DatabaseImpl>();
    int rc = sqlite3_open_v2(name, &impl->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when the open fails; it supplies the message here
        // and is closed by the destructor of `impl`.
        return Unexpected(sqlite_error(impl->db, rc, fmt::format("open database {}", label), KvError::Open));
    }
    // Errors then carry the detailed number, such as 266 (10 + 256) for a failed read where the
    // plain I/O error is 10. Results are compared only with OK, ROW and DONE, so no masking is
    // needed.
    sqlite3_extended_result_codes(impl->db, 1);
    sqlite3_busy_timeout(impl->db, static_cast<int>(busy_timeout.count()));
    return impl;
}

}  // namespace

Database::Database(std::unique_ptr<DatabaseImpl> impl) : impl_(std::move(impl)) {}
Database::Database(Database&& other) noexcept = default;
Database& Database::operator=(Database&& other) noexcept = default;
Database::~Database() = default;

Expected<Database, Error> Database::open(const std::filesystem::path& path) {
    // Held for the whole call, so that checking the set and inserting into it act as one step
    // against other threads opening the same file.
    std::lock_guard lock(open_files_mutex);
    auto already_open = [&] {
        return Unexpected(Error::with_message(
            KvError::AlreadyOpen,
            fmt::format("database file {} is already open in this process", path.string())));
    };
    // Must come before make_private, which opens and closes the file: on POSIX, closing any
    // descriptor of a file drops the process's fcntl locks on it, including those SQLite holds
    // through another connection.
    if (auto id = file_id(path); id && open_files.contains(*id)) return already_open();

    make_private(path);
    auto impl = open_connection(path.c_str(), path.string());
    if (!impl) return Unexpected(std::move(impl).error());
    DatabaseImpl& db = **impl;
    db.path = path;

    // The journal mode reads the file header, so this is also where a file that is not a database fails.
    std::string what = fmt::format("enable write-ahead log for {}", path.string());
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db.db, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) {
        Error err = sqlite_error(db.db, rc, what, KvError::Open);
        sqlite3_finalize(stmt);
        return Unexpected(std::move(err));
    }
    // Copied because finalizing the statement frees the column's text.
    std::string mode(column_text(stmt, 0));
    sqlite3_finalize(stmt);
    // When SQLite cannot switch, it reports the mode still in force instead of an error, so the
    // answer itself has to be compared.
    if (mode != "wal") {
        return Unexpected(
            Error::with_message(KvError::Open, fmt::format("{}: journal mode stays {}", what, mode)));
    }
    // In write-ahead mode NORMAL does not sync at each commit: a power loss may undo the latest
    // commits but does not corrupt the database.
    rc = sqlite3_exec(db.db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        return Unexpected(sqlite_error(db.db, rc, fmt::format("set synchronous mode for {}", path.string()),
                                       KvError::Open));
    }

    // Looked up again because the file may not have existed at the first check.
    auto id = file_id(path);
    if (!id) {
        return Unexpected(Error::with_message(
            KvError::Open,
            fmt::format("open database {}: {}", path.string(), Error::from_errno(errno).message())));
    }
    // Another spelling of a path to the same file may have been opened while this one did not exist.
    if (open_files.contains(*id)) return already_open();
    open_files.insert(*id);
    // Set last on purpose. On an earlier return `impl` is destroyed while the mutex is still held,
    // and a filled `file` would make its destructor lock that mutex again and erase an entry it
    // does not own.
    db.file = id;
    return Database(std::move(*impl));
}

// Each call makes a separate database that vanishes with its connection. It has no file to
// register, and path() stays empty.
Expected<Database, Error> Database::open_in_memory() {
    auto impl = open_connection(":memory:", "in memory");
    if (!impl) return Unexpected(std::move(impl).error());
    return Database(std::move(*impl));
}

const std::filesystem::path& Database::path() const { return impl_->path; }

// Replaces any earlier hook; an empty one turns the checks off.
void Database::set_fault_hook(FaultHook hook) { impl_->hook = std::move(hook); }

Expected<ReadTransaction, Error> Database::begin_read() {
    if (auto r = impl_->fault(Op::BeginRead, {}); !r) return Unexpected(std::move(r).error());
    if (impl_->txn != TxnState::None) {
        return Unexpected(Error::with_message(KvError::TransactionOpen,
                                              "begin read transaction: a transaction is already open"));
    }
    // A plain BEGIN takes no lock and fixes no snapshot yet; both wait for the first read, which
    // is normally the table lookup in open_table.
    if (auto r = impl_->exec("BEGIN", What{"begin read transaction", {}}); !r) {
        return Unexpected(std::move(r).error());
    }
    impl_->txn = TxnState::Read;
    return ReadTransaction(impl_.get());
}

Expected<WriteTransaction, Error> Database::begin_write() {
    if (auto r = impl_->fault(Op::BeginWrite, {}); !r) return Unexpected(std::move(r).error());
    if (impl_->txn != TxnState::None) {
        return Unexpected(Error::with_message(KvError::TransactionOpen,
                                              "begin write transaction: a transaction is already open"));
    }
    // IMMEDIATE takes the write lock now, so a busy file fails here rather than at the commit.
    if (auto r = impl_->exec("BEGIN IMMEDIATE", What{"begin write transaction", {}}); !r) {
        return Unexpected(std::move(r).error());
    }
    // Recorded only after BEGIN succeeded, so a failed begin leaves the Database free for another
    // try.
    impl_->txn = TxnState::Write;
    return WriteTransaction(impl_.get());
}

}  // namespace support::kv

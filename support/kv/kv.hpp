// An ordered key-value store over SQLite: named tables of text keys and byte values.
//
// Each named table is `CREATE TABLE <name>(k TEXT PRIMARY KEY, v BLOB) WITHOUT ROWID`. Keys use SQLite's
// default BINARY collation, which compares with memcmp and then by length, so iteration and prefix
// ranges follow the keys' byte order (an upper-case ASCII letter before every lower-case one, a key
// before every longer key that begins with it). Every statement binds its keys and values as
// parameters; table names are checked as identifiers before they reach any SQL text.
//
// Use: open a `Database` (a file, in WAL mode, or a private in-memory database for tests), begin one
// transaction at a time, open tables inside it, and commit a write transaction to keep its changes.
// A transaction that ends without a commit is rolled back. Tables and cursors borrow their transaction:
// they must not outlive it. A `Database` is used by one thread at a time (callers serialise it).
//
// Errors are `support::Error` values of type `KvError` whose message says what the store was doing
// ("commit write transaction: disk I/O error (SQLite error 10)"). Callers name their own steps by
// wrapping them: `error.context("begin peer write")`.
//
// A file can be open only once per process: a second `Database::open` of the same file (by device and
// inode, whatever the path spelling) fails with `KvError::AlreadyOpen` while the first is open.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace support::kv {

enum class KvError {
    Open,              // the file could not be opened or prepared
    AlreadyOpen,       // the file is already open in this process
    InvalidTableName,  // a table name that is not a plain identifier
    NoSuchTable,       // a read transaction opened a table that does not exist
    TransactionOpen,   // a transaction began while another one is open
    Sqlite,            // SQLite reported a failure
    Injected,          // a fault hook failed the operation (tests)
};

}  // namespace support::kv

template <>
struct support::ErrorCatalog<support::kv::KvError> {
    static constexpr std::string_view type_name = "KvError";
    static constexpr ErrorVariant variants[] = {
        {"Open", "failed to open database"},
        {"AlreadyOpen", "database is already open in this process"},
        {"InvalidTableName", "invalid table name"},
        {"NoSuchTable", "no such table"},
        {"TransactionOpen", "a transaction is already open"},
        {"Sqlite", "database error"},
        {"Injected", "injected fault"},
    };
};

namespace support::kv {

// The store calls that a fault hook sees, one per public operation below.
enum class Op {
    BeginRead,
    BeginWrite,
    OpenTable,
    Get,
    Put,
    Remove,
    Count,
    Iterate,  // starting a full or prefix iteration
    Next,     // delivering the next row (also the call that finds the end)
    Commit,
};

std::string_view op_name(Op op);

struct OpInfo {
    Op op;
    std::string_view table;  // empty for BeginRead, BeginWrite and Commit
};

// Called before every store operation; an error returned fails that operation with it, as if the store
// had failed there (a failed commit rolls back). Tests use it to fail each step in turn.
using FaultHook = std::function<std::optional<Error>(const OpInfo&)>;

namespace detail {
struct DatabaseImpl;
struct TableStatements;
}  // namespace detail

// One row of an iteration; both views stay valid until the cursor's next call or its end.
struct Row {
    std::string_view key;
    std::string_view value;
};

class Cursor {
public:
    Cursor(Cursor&& other) noexcept;
    Cursor& operator=(Cursor&& other) noexcept;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    // The next row in ascending key order, or none after the last.
    Expected<std::optional<Row>, Error> next();

private:
    friend class ReadTable;
    Cursor(detail::DatabaseImpl* db, detail::TableStatements* table, sqlite3_stmt* stmt, bool owned);
    void release() noexcept;

    detail::DatabaseImpl* db_ = nullptr;
    detail::TableStatements* table_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool owned_ = false;  // a statement of its own rather than the table's cached one
    bool done_ = false;
};

// The read operations of a table, valid inside the transaction that opened it.
class ReadTable {
public:
    std::string_view name() const;

    Expected<std::optional<std::string>, Error> get(std::string_view key);
    Expected<std::uint64_t, Error> count();
    // Every row, in ascending byte order of the keys.
    Expected<Cursor, Error> iter();
    // The rows whose key begins with `prefix` byte for byte, in ascending order: the byte range
    // [prefix, next prefix), so no character of the prefix has a special meaning.
    Expected<Cursor, Error> prefix(std::string_view prefix);

protected:
    friend class ReadTransaction;
    friend class WriteTransaction;
    ReadTable(detail::DatabaseImpl* db, detail::TableStatements* table) : db_(db), table_(table) {}

    detail::DatabaseImpl* db_;
    detail::TableStatements* table_;
};

// A table opened in a write transaction: reads and writes.
class WriteTable : public ReadTable {
public:
    // Stores the value under the key, replacing any earlier value.
    Expected<void, Error> put(std::string_view key, std::string_view value);
    // Removes the key; true when a row was removed. A missing key is no failure.
    Expected<bool, Error> remove(std::string_view key);

private:
    friend class WriteTransaction;
    using ReadTable::ReadTable;
};

class ReadTransaction {
public:
    ReadTransaction(ReadTransaction&& other) noexcept;
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ReadTransaction(const ReadTransaction&) = delete;
    ~ReadTransaction();

    // Fails with `KvError::NoSuchTable` when the table does not exist.
    Expected<ReadTable, Error> open_table(std::string_view name);

private:
    friend class Database;
    explicit ReadTransaction(detail::DatabaseImpl* db) : db_(db) {}
    detail::DatabaseImpl* db_;
};

class WriteTransaction {
public:
    WriteTransaction(WriteTransaction&& other) noexcept;
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    WriteTransaction(const WriteTransaction&) = delete;
    // Rolls back unless committed.
    ~WriteTransaction();

    // Opens the table, creating it when it does not exist yet (the creation is part of the transaction).
    Expected<WriteTable, Error> open_table(std::string_view name);
    // Makes every change of the transaction durable; on failure nothing of it is stored. The
    // transaction is over either way.
    Expected<void, Error> commit();

private:
    friend class Database;
    explicit WriteTransaction(detail::DatabaseImpl* db) : db_(db) {}
    detail::DatabaseImpl* db_;
};

class Database {
public:
    // Opens the file, creating an empty database when it does not exist; the parent folder must exist.
    static Expected<Database, Error> open(const std::filesystem::path& path);
    // A private database that lives in memory until it is closed.
    static Expected<Database, Error> open_in_memory();

    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Closes the database; every transaction must have ended.
    ~Database();

    // The path given to `open`; empty for an in-memory database.
    const std::filesystem::path& path() const;

    Expected<ReadTransaction, Error> begin_read();
    Expected<WriteTransaction, Error> begin_write();

    // Installs (or, with an empty function, removes) the fault hook.
    void set_fault_hook(FaultHook hook);

private:
    explicit Database(std::unique_ptr<detail::DatabaseImpl> impl);
    std::unique_ptr<detail::DatabaseImpl> impl_;
};

// Whether `name` may name a table: an ASCII letter or "_" and then letters, digits or "_", at most 64
// characters, not beginning with SQLite's reserved "sqlite_".
bool valid_table_name(std::string_view name);

}  // namespace support::kv

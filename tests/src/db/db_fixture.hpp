// Helpers for the desktop database tests: fresh databases, record makers, whole-database snapshots and
// a store that fails one chosen call.
#pragma once

#include "src/db/db.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::db::testing {

namespace kv = support::kv;

inline Database fresh_db() {
    auto db = Database::open_in_memory();
    EXPECT_TRUE(db);
    auto init = init_database(*db);
    EXPECT_TRUE(init) << init.error().chain_string();
    return std::move(db).value();
}

inline Workspace workspace(std::string id, std::string root, Millis created_at = 1) {
    return Workspace{id, "name-" + id, std::move(root), 0, created_at};
}

inline ServiceRecord service(std::string id, std::string workspace_id, std::string worktree) {
    ServiceRecord s;
    s.id = std::move(id);
    s.workspace_id = std::move(workspace_id);
    s.worktree = std::move(worktree);
    s.command = "npm run daemon";
    s.port = 42001;
    s.enabled = true;
    s.last_status = "stopped";
    s.updated_at = 5;
    return s;
}

inline ExposureRecord exposure(std::string id, Millis created_at) {
    ExposureRecord e;
    e.id = std::move(id);
    e.title = "Exposure";
    e.base = "http://127.0.0.1:3000";
    e.workdir_hash = "0123456789abcdef";
    e.enabled = true;
    e.created_at = e.updated_at = e.last_seen_at = created_at;
    return e;
}

inline MenuRecord menu_item(std::string id, std::int64_t position, Millis created_at) {
    return MenuRecord{std::move(id), "label", "https://example.test/", position, true, created_at};
}

inline HistoryRecord history(std::string key, Millis visited_at, std::string workspace_id = "") {
    HistoryRecord h;
    h.key = std::move(key);
    h.label = "label";
    h.workspace_id = std::move(workspace_id);
    h.visited_at = visited_at;
    return h;
}

// Stores raw bytes under a key, bypassing the records (for unreadable rows).
inline void put_raw(Database& db, std::string_view table, std::string_view key, std::string_view value) {
    auto txn = db.begin_write();
    ASSERT_TRUE(txn);
    auto t = txn->open_table(table);
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put(key, value));
    ASSERT_TRUE(txn->commit());
}

// Every table's rows; a table that does not exist is absent from the map.
using Snapshot = std::map<std::string, std::map<std::string, std::string>>;

inline Snapshot snapshot(Database& db) {
    Snapshot out;
    for (auto name : {table::settings, table::workspaces, table::services, table::exposures, table::menu,
                      table::history}) {
        auto txn = db.begin_read();
        EXPECT_TRUE(txn);
        auto t = txn->open_table(name);
        if (!t) continue;
        auto& rows = out[std::string(name)];
        auto cursor = t->iter();
        EXPECT_TRUE(cursor);
        for (;;) {
            auto row = cursor->next();
            EXPECT_TRUE(row);
            if (!row || !*row) break;
            rows.emplace(std::string((*row)->key), std::string((*row)->value));
        }
    }
    return out;
}

// Counts the store calls of the database and fails the one with the chosen number (from 0) with an
// error whose message is "injected fault".
class FaultyStore {
public:
    explicit FaultyStore(Database& db) : db_(db) {
        db_.set_fault_hook([this](const kv::OpInfo&) -> std::optional<support::Error> {
            std::size_t n = calls_++;
            if (fail_at_ && n == *fail_at_)
                return support::Error::with_message(kv::KvError::Injected, "injected fault");
            return std::nullopt;
        });
    }
    ~FaultyStore() { db_.set_fault_hook({}); }
    FaultyStore(const FaultyStore&) = delete;
    FaultyStore& operator=(const FaultyStore&) = delete;

    void fail_at(std::optional<std::size_t> n) {
        fail_at_ = n;
        calls_ = 0;
    }
    std::size_t calls() const { return calls_; }

private:
    Database& db_;
    std::optional<std::size_t> fail_at_;
    std::size_t calls_ = 0;
};

// A fresh folder, removed afterwards.
class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string templ = std::string(base ? base : "/tmp") + "/db-test-XXXXXX";
        path_ = mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Runs the sqlite3 command-line tool on a file with the given SQL; returns its output.
inline std::string sqlite3_tool(const std::filesystem::path& file, const std::string& sql) {
    std::string command = "sqlite3 '" + file.string() + "' <<'SQL'\n" + sql + "\nSQL\n";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    EXPECT_EQ(pclose(p), 0) << sql;
    return out;
}

}  // namespace tolvane::db::testing

// The desktop database: six tables of one SQLite file in the desktop data directory, and one function per
// operation on them.
//
// Every function takes the open database, runs its own transaction (the four composite operations run
// two, one after the other) and takes no lock: once the database is shared, callers hold its lock around
// each call. A store failure becomes an error whose message is the text of the failed step ("begin
// service write", "open services table", ...) and whose source is the store's error; a stored value that
// does not read as its record fails with the reader's error, without a step text. Nothing is cached.
#pragma once

#include "src/db/records.hpp"
#include "support/kv/kv.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::db {

using Database = support::kv::Database;

// The database file inside the data directory.
inline constexpr std::string_view database_file_name = "desktop.db";

// The tables, created in this order.
namespace table {
inline constexpr std::string_view settings = "settings";
inline constexpr std::string_view workspaces = "workspaces";
inline constexpr std::string_view services = "services";
inline constexpr std::string_view exposures = "exposures";
inline constexpr std::string_view menu = "menu";
inline constexpr std::string_view history = "history";
}  // namespace table

// `list_history` returns at most this many entries, and the history keeps this many rows.
inline constexpr std::size_t history_limit = 20;

// The wall clock stamped on changed records; tests replace it.
using WallClock = std::function<Millis()>;
Millis system_now_ms();

// An error whose message is the step text and whose source is the store's error.
support::Error step_context(support::Error store_error, std::string_view step);
// The failure of `result` (which holds an error) as the step's failure, for returning.
template <class T>
support::Unexpected<support::Error> step_failed(support::Expected<T, support::Error>& result, std::string_view step) {
    return support::Unexpected(step_context(std::move(result).error(), step));
}

// Opens (creating when missing) the database file in the data directory, creating the directory with its
// missing parents, and then the missing tables. Errors: "create database directory {dir}", "open desktop
// database {file}" (each with the cause), or the step of `init_database` that failed.
Result<Database> open_database(const std::filesystem::path& data_dir);
// Creates the six tables that do not exist yet, in one write transaction.
Result<void> init_database(Database& db);

// Reading one record; none when the key is absent.
Result<std::optional<Workspace>> read_workspace(Database& db, std::string_view id);
Result<std::optional<ServiceRecord>> read_service(Database& db, std::string_view id);
Result<std::optional<ExposureRecord>> read_exposure(Database& db, std::string_view id);
Result<std::optional<MenuRecord>> read_menu_item(Database& db, std::string_view id);

// Listing a table, in the list's fixed order (see the sort functions below).
Result<std::vector<Workspace>> list_workspaces(Database& db);
Result<std::vector<ServiceRecord>> list_services(Database& db);
Result<std::vector<ExposureRecord>> list_exposures(Database& db);
Result<std::vector<MenuRecord>> list_menu_items(Database& db);
// The `history_limit` newest entries.
Result<std::vector<HistoryRecord>> list_history(Database& db);

// The first record in key order that matches; the worktree and the root compare with `paths_equal`,
// the workspace id byte for byte.
Result<std::optional<ServiceRecord>> find_service(Database& db, std::string_view workspace_id,
                                                  std::string_view worktree);
Result<std::optional<Workspace>> find_workspace_by_root(Database& db, std::string_view root);

// Writing one record under its id, replacing what was stored there.
Result<void> write_workspace(Database& db, const Workspace& workspace);
Result<void> write_service(Database& db, const ServiceRecord& service);
Result<void> write_exposure(Database& db, const ExposureRecord& exposure);
Result<void> write_menu_item(Database& db, const MenuRecord& item);

// Removing one row; a missing row is no failure.
Result<void> remove_service(Database& db, std::string_view id);
Result<void> remove_exposure(Database& db, std::string_view id);
Result<void> delete_menu_item(Database& db, std::string_view id);

// Removes the workspace row, its services and its history entries in one write transaction; exposures,
// menu entries and settings stay. An unknown id still removes its services and history.
Result<void> remove_workspace(Database& db, std::string_view id);
// Removes every history row (values are not read).
Result<void> clear_history(Database& db);

// Composite operations: a lookup, then a write, in two transactions.
// Fails with "workspace root already registered: {root}" when a workspace has the root as a path.
Result<void> register_workspace_root(Database& db, const Workspace& workspace);
// Stores the service under the id of the stored service of its workspace and worktree, when there is one.
Result<void> upsert_service(Database& db, const ServiceRecord& service);
// Change the stored service's fields and `updatedAt`; an unknown id changes nothing and succeeds.
Result<void> set_service_status(Database& db, std::string_view id, std::string_view status,
                                std::string_view url, const WallClock& clock = system_now_ms);
Result<void> set_service_enabled(Database& db, std::string_view id, bool enabled,
                                 const WallClock& clock = system_now_ms);

// Path equality of the finds: equal bytes, or equal component lists, where a leading "/" is a component
// of its own, empty parts are dropped and "." is dropped unless it is the first component. Nothing is
// resolved on disk and nothing is case-folded.
bool paths_equal(std::string_view a, std::string_view b);

// The list orders, each a stable sort of rows read in key order. Texts compare by their bytes.
void sort_workspaces(std::vector<Workspace>& list);      // createdAt
void sort_services(std::vector<ServiceRecord>& list);    // workspaceId, worktree
void sort_exposures(std::vector<ExposureRecord>& list);  // createdAt, id
void sort_menu_items(std::vector<MenuRecord>& list);     // position (signed), createdAt
void sort_history(std::vector<HistoryRecord>& list);     // visitedAt newest first, key

// --- Start-up preparation, before anything else uses the database. A row whose value does not read as
// its record does not stop the start: it is noted in `unreadable` (table, key and the reader's error)
// and left exactly as stored.

struct UnreadableRow {
    std::string table;
    std::string key;
    std::string reason;

    bool operator==(const UnreadableRow&) const = default;
};

// Sets `lastStatus` "stopped" on every service record that reads otherwise, written back under its id,
// in one write transaction. Steps: "begin service status reset", "open services table", "iterate
// services", "read service row", "reset service status", "commit service status reset".
Result<void> reset_service_status(Database& db, std::vector<UnreadableRow>& unreadable);

// Applies `normalize` to every workspace's root and every service's worktree, and writes the records
// whose text changes, workspaces first, in one write transaction; none when nothing changes. Steps: the
// two lists' own, then "begin path normalization", "open workspaces table", "normalize workspace root",
// "open services table", "normalize service worktree", "commit path normalization".
Result<void> normalize_paths(Database& db, const std::function<std::string(std::string_view)>& normalize,
                             std::vector<UnreadableRow>& unreadable);

// The history trim: given (key, visitedAt) of every history row, the keys to delete so that
// `history_limit` rows remain: the oldest first, the smaller key first among equal times.
std::vector<std::string> history_trim_keys(std::vector<std::pair<std::string, Millis>> rows);

}  // namespace tolvane::db

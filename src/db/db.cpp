/*
 * Keeps the desktop's records in a transactional key-value store, one table per kind of record,
 * with the serialised record as the value. A few templates do the reading, scanning and writing;
 * the public functions choose the record type and a set of step texts, which name the store call
 * that failed. The store yields rows in key order, so the list functions sort after reading.
 * Operations that touch many rows collect their changes first and then write them in one
 * transaction. `open_database` has to come first, since it creates the tables the others open.
 */
#include "src/db/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>

namespace tolvane::db {

using support::Error;
using support::Unexpected;

namespace {

// The step texts of one operation, in the order of its store calls.
struct ReadSteps {
    // The members are all string views filled by position, so two texts in the wrong order still
    // compile and only show up as a misleading error.
    std::string_view table, begin, open, read;
};
// `iterate` names a failure to start the cursor, `row` a failure to step it. `scan_records` uses
// neither `begin` nor `open`, so a caller with its own transaction may leave those empty.
struct ListSteps {
    std::string_view table, begin, open, iterate, row;
};
// `write` names the change itself, whether `write_record` puts a row or `remove_row` removes one.
struct WriteSteps {
    std::string_view table, begin, open, write, commit;
};

constexpr ReadSteps workspace_read{table::workspaces, "begin workspace read", "open workspaces table",
                                   "read workspace"};
constexpr ReadSteps service_read{table::services, "begin service read", "open services table",
                                 "read service"};
constexpr ReadSteps exposure_read{table::exposures, "begin exposure read", "open exposures table",
                                  "read exposure"};
constexpr ReadSteps menu_read{table::menu, "begin menu read", "open menu table", "read menu item"};

constexpr ListSteps workspace_list{table::workspaces, "begin workspace list", "open workspaces table",
                                   "iterate workspaces", "read workspace row"};
constexpr ListSteps service_list{table::services, "begin service list", "open services table",
                                 "iterate services", "read service row"};
constexpr ListSteps exposure_list{table::exposures, "begin exposure list", "open exposures table",
                                  "iterate exposures", "read exposure row"};
constexpr ListSteps menu_list{table::menu, "begin menu list", "open menu table", "iterate menu",
                              "read menu row"};
constexpr ListSteps history_list{table::history, "begin history list", "open history table",
                                 "iterate history", "read history row"};
// Reads the same table as `service_list`; the separate "begin" text tells a failed lookup from a
// failed listing.
constexpr ListSteps service_lookup{table::services, "begin service lookup", "open services table",
                                   "iterate services", "read service row"};
constexpr ListSteps workspace_root_lookup{table::workspaces, "begin workspace root lookup",
                                          "open workspaces table", "iterate workspaces",
                                          "read workspace row"};

constexpr WriteSteps workspace_write{table::workspaces, "begin workspace write", "open workspaces table",
                                     "write workspace", "commit workspace write"};
constexpr WriteSteps service_write{table::services, "begin service write", "open services table",
                                   "write service", "commit service write"};
constexpr WriteSteps exposure_write{table::exposures, "begin exposure write", "open exposures table",
                                    "write exposure", "commit exposure write"};
constexpr WriteSteps menu_write{table::menu, "begin menu write", "open menu table", "write menu item",
                                "commit menu write"};
// The removal sets reuse `WriteSteps`, with the text for the removal in the `write` place.
constexpr WriteSteps service_removal{table::services, "begin service removal", "open services table",
                                     "remove service", "commit service removal"};
constexpr WriteSteps exposure_removal{table::exposures, "begin exposure removal", "open exposures table",
                                      "remove exposure", "commit exposure removal"};
constexpr WriteSteps menu_removal{table::menu, "begin menu removal", "open menu table", "remove menu item",
                                  "commit menu removal"};

// Has three outcomes: an error, an empty optional when the key has no row, or the record. The
// bytes are moved out of the inner block, so the table and the read transaction are closed before
// the record is parsed.
template <class R>
Result<std::optional<R>> read_record(Database& db, std::string_view key, const ReadSteps& steps) {
    std::optional<std::string> bytes;
    {
        auto txn = db.begin_read();
        if (!txn) return step_failed(txn, steps.begin);
        auto t = txn->open_table(steps.table);
        if (!t) return step_failed(t, steps.open);
        auto value = t->get(key);
        if (!value) return step_failed(value, steps.read);
        bytes = std::move(*value);
    }
    if (!bytes) return std::optional<R>{};
    auto record = R::deserialize(*bytes);
    if (!record) return Unexpected(std::move(record).error());
    return std::optional<R>{std::move(*record)};
}

// Reads the table's rows in key order into `visit(key, record)` until it answers false. The first value
// that does not read as a record ends the scan with the reader's error; with `unreadable`, it is noted
// there instead and passed over.
template <class R, class Visit>
Result<void> scan_records(support::kv::ReadTable& table, const ListSteps& steps, Visit&& visit,
                          std::vector<UnreadableRow>* unreadable = nullptr) {
    // Works on a table the caller opened, so it serves a read transaction of its own as well as a
    // scan inside a longer one. An empty table ends it at once with success.
    auto cursor = table.iter();
    if (!cursor) return step_failed(cursor, steps.iterate);
    for (;;) {
        auto row = cursor->next();
        if (!row) return step_failed(row, steps.row);
        // A row result has two layers: the outer one says whether the read worked, the inner one
        // is empty after the last row.
        if (!*row) return {};
        auto record = R::deserialize((*row)->value);
        if (!record) {
            if (!unreadable) return Unexpected(std::move(record).error());
            unreadable->push_back(
                UnreadableRow{std::string(steps.table), std::string((*row)->key), record.error().chain_string()});
            continue;
        }
        // A visitor that answers false ends the scan with success, so a caller that stops because
        // of its own error has to carry that error out itself. The key is a view into the current
        // row; visitors that keep it copy it into a string.
        if (!visit((*row)->key, std::move(*record))) return {};
    }
}

// Opens a read transaction for the whole scan, so its rows come from one state of the database.
// The transaction is declared before the table and therefore outlives it.
template <class R, class Visit>
Result<void> scan_table(Database& db, const ListSteps& steps, Visit&& visit,
                        std::vector<UnreadableRow>* unreadable = nullptr) {
    auto txn = db.begin_read();
    if (!txn) return step_failed(txn, steps.begin);
    auto t = txn->open_table(steps.table);
    if (!t) return step_failed(t, steps.open);
    return scan_records<R>(*t, steps, std::forward<Visit>(visit), unreadable);
}

// Without `unreadable`, one row that cannot be parsed fails the whole list. With it, the list
// holds the rows that parse and the others are noted by table, key and error text.
template <class R>
Result<std::vector<R>> list_records(Database& db, const ListSteps& steps,
                                    std::vector<UnreadableRow>* unreadable = nullptr) {
    std::vector<R> list;
    auto r = scan_table<R>(
        db, steps,
        [&](std::string_view, R&& record) {
            list.push_back(std::move(record));
            return true;
        },
        unreadable);
    if (!r) return Unexpected(std::move(r).error());
    return list;
}

// Returns the first match in key order and stops there, so rows behind it are not even parsed. A
// row that cannot be parsed in front of the match turns the search into an error.
template <class R, class Match>
Result<std::optional<R>> find_record(Database& db, const ListSteps& steps, Match&& match) {
    std::optional<R> found;
    auto r = scan_table<R>(db, steps, [&](std::string_view, R&& record) {
        if (!match(record)) return true;
        found = std::move(record);
        return false;
    });
    if (!r) return Unexpected(std::move(r).error());
    return found;
}

// The record is serialised before the transaction begins, so one that cannot be serialised costs
// no write transaction. The early returns leave before `commit()`.
template <class R>
Result<void> write_record(Database& db, std::string_view key, const R& record, const WriteSteps& steps) {
    auto bytes = record.serialize();
    if (!bytes) return Unexpected(std::move(bytes).error());
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, steps.begin);
    auto t = txn->open_table(steps.table);
    if (!t) return step_failed(t, steps.open);
    if (auto r = t->put(key, *bytes); !r) return step_failed(r, steps.write);
    if (auto r = txn->commit(); !r) return step_failed(r, steps.commit);
    return {};
}

// Needs the key alone and does not parse the row, so a row that no longer reads as a record can
// still be removed.
Result<void> remove_row(Database& db, std::string_view key, const WriteSteps& steps) {
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, steps.begin);
    auto t = txn->open_table(steps.table);
    if (!t) return step_failed(t, steps.open);
    if (auto r = t->remove(key); !r) return step_failed(r, steps.write);
    if (auto r = txn->commit(); !r) return step_failed(r, steps.commit);
    return {};
}

// The components of a path text, one at a time, as path equality counts them.
class Components {
public:
    // Keeps a view, not a copy: the path text has to outlive this object.
    explicit Components(std::string_view path) : path_(path) {}

    // "/a//b/./c/" yields "/", "a", "b", "c", and "./a" yields ".", "a". The root comes out as a
    // component of its own, which keeps "/a" apart from "a". A ".." is passed on like any name;
    // nothing is resolved against the file system.
    std::optional<std::string_view> next() {
        if (first_) {
            first_ = false;
            if (!path_.empty() && path_.front() == '/') {
                pos_ = 1;
                return path_.substr(0, 1);
            }
            return part();  // a leading "." stays
        }
        for (;;) {
            auto p = part();
            if (!p || *p != ".") return p;
        }
    }

private:
    // The next non-empty text between separators.
    std::optional<std::string_view> part() {
        // `pos_` may step past the end: in "a" the component ends at 1 and `pos_` becomes 2, which
        // the loop condition takes as finished. Empty pieces from doubled or trailing separators
        // are skipped.
        while (pos_ < path_.size()) {
            std::size_t end = path_.find('/', pos_);
            if (end == std::string_view::npos) end = path_.size();
            std::string_view p = path_.substr(pos_, end - pos_);
            pos_ = end + 1;
            if (!p.empty()) return p;
        }
        return std::nullopt;
    }

    std::string_view path_;
    std::size_t pos_ = 0;
    bool first_ = true;
};

}  // namespace

Millis system_now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a negative time. The conversion below cuts off
    // fractions, so 1999 microseconds count as 1 ms.
    if (since.count() < 0) return 0;
    return static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Error step_context(Error store_error, std::string_view step) {
    return store_error.context(std::string(step));
}

// --- Opening ------------------------------------------------------------------------------------------

Result<void> init_database(Database& db) {
    struct Create {
        std::string_view table, step;
    };
    // The step text sits beside its table, so a failure names the table that could not be created.
    static constexpr Create creates[] = {
        {table::settings, "create settings table"}, {table::workspaces, "create workspaces table"},
        {table::services, "create services table"}, {table::exposures, "create exposures table"},
        {table::menu, "create menu table"},         {table::history, "create history table"},
    };
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin desktop database init");
    // Opening a table in a write transaction creates it when it is absent. This runs at every
    // open, so a table added to the list also appears in a database that already exists. All
    // tables come with the one commit below.
    for (const Create& c : creates) {
        if (auto t = txn->open_table(c.table); !t) return step_failed(t, c.step);
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit desktop database init");
    return {};
}

Result<Database> open_database(const std::filesystem::path& data_dir) {
    std::filesystem::path file = data_dir / database_file_name;
    std::filesystem::path dir = file.parent_path();
    // An empty `data_dir` leaves a bare file name with no parent. `create_directories` would
    // report an error for an empty path, so it is skipped and the file is opened relative to the
    // working directory.
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // The error code is what counts: `create_directories` also answers false when the
        // directory is already there, which is no failure.
        if (ec) {
            return Unexpected(Error::from_error_code(ec).context(
                fmt::format("create database directory {}", dir.string())));
        }
    }
    auto db = Database::open(file);
    if (!db) return Unexpected(db.error().context(fmt::format("open desktop database {}", file.string())));
    // Initialised before it is handed out, so a caller does not receive a database with tables
    // missing.
    if (auto r = init_database(*db); !r) return Unexpected(std::move(r).error());
    return db;
}

// --- Reads, lists, finds ------------------------------------------------------------------------------

Result<std::optional<Workspace>> read_workspace(Database& db, std::string_view id) {
    return read_record<Workspace>(db, id, workspace_read);
}
Result<std::optional<ServiceRecord>> read_service(Database& db, std::string_view id) {
    return read_record<ServiceRecord>(db, id, service_read);
}
Result<std::optional<ExposureRecord>> read_exposure(Database& db, std::string_view id) {
    return read_record<ExposureRecord>(db, id, exposure_read);
}
Result<std::optional<MenuRecord>> read_menu_item(Database& db, std::string_view id) {
    return read_record<MenuRecord>(db, id, menu_read);
}

Result<std::vector<Workspace>> list_workspaces(Database& db) {
    auto list = list_records<Workspace>(db, workspace_list);
    // Sorted only when the read succeeded; a failed result holds no list and is passed on as it
    // is.
    if (list) sort_workspaces(*list);
    return list;
}
Result<std::vector<ServiceRecord>> list_services(Database& db) {
    auto list = list_records<ServiceRecord>(db, service_list);
    if (list) sort_services(*list);
    return list;
}
Result<std::vector<ExposureRecord>> list_exposures(Database& db) {
    auto list = list_records<ExposureRecord>(db, exposure_list);
    if (list) sort_exposures(*list);
    return list;
}
Result<std::vector<MenuRecord>> list_menu_items(Database& db) {
    auto list = list_records<MenuRecord>(db, menu_list);
    if (list) sort_menu_items(*list);
    return list;
}
Result<std::vector<HistoryRecord>> list_history(Database& db) {
    auto list = list_records<HistoryRecord>(db, history_list);
    if (list) {
        // The order matters: sorting puts the newest visits first, so the cut below drops the
        // oldest. With two rows more than `history_limit`, the two oldest are missing from the
        // answer but stay in the table.
        sort_history(*list);
        if (list->size() > history_limit) list->resize(history_limit);
    }
    return list;
}

Result<std::optional<ServiceRecord>> find_service(Database& db, std::string_view workspace_id,
                                                  std::string_view worktree) {
    // The workspace id has to match exactly, the worktree only as a path, so a stored "/a/b/" is
    // found when asked for "/a/b".
    return find_record<ServiceRecord>(db, service_lookup, [&](const ServiceRecord& s) {
        return s.workspace_id == workspace_id && paths_equal(s.worktree, worktree);
    });
}

Result<std::optional<Workspace>> find_workspace_by_root(Database& db, std::string_view root) {
    return find_record<Workspace>(db, workspace_root_lookup,
                                  [&](const Workspace& w) { return paths_equal(w.root, root); });
}

// --- Writes and removals ------------------------------------------------------------------------------

Result<void> write_workspace(Database& db, const Workspace& workspace) {
    // The record's own id is the key. `reset_service_status` and `normalize_paths` count on this
    // when they write rows back under `id`.
    return write_record(db, workspace.id, workspace, workspace_write);
}
Result<void> write_service(Database& db, const ServiceRecord& service) {
    return write_record(db, service.id, service, service_write);
}
Result<void> write_exposure(Database& db, const ExposureRecord& exposure) {
    return write_record(db, exposure.id, exposure, exposure_write);
}
Result<void> write_menu_item(Database& db, const MenuRecord& item) {
    return write_record(db, item.id, item, menu_write);
}

Result<void> remove_service(Database& db, std::string_view id) { return remove_row(db, id, service_removal); }
Result<void> remove_exposure(Database& db, std::string_view id) {
    return remove_row(db, id, exposure_removal);
}
Result<void> delete_menu_item(Database& db, std::string_view id) { return remove_row(db, id, menu_removal); }

// Removes the workspace with its services and history in one transaction: two scans collect the
// keys, three steps remove rows, and one commit ends it. An error on the way returns before the
// commit. A service or history row that cannot be parsed stops the removal, since its workspace
// cannot be read.
Result<void> remove_workspace(Database& db, std::string_view id) {
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin workspace removal");

    // Keys are collected first and removed later, so no row is removed while a cursor walks the
    // same table. The block closes the table before it is opened again for the removal.
    std::vector<std::string> service_keys;
    {
        auto services = txn->open_table(table::services);
        if (!services) return step_failed(services, "open services table");
        // The empty texts stand for "begin" and "open", which `scan_records` does not use; both
        // were already handled above.
        auto r = scan_records<ServiceRecord>(
            *services, {table::services, {}, {}, "iterate services", "read service row"},
            [&](std::string_view key, ServiceRecord&& s) {
                if (s.workspace_id == id) service_keys.emplace_back(key);
                return true;
            });
        if (!r) return r;
    }
    std::vector<std::string> history_keys;
    {
        auto history = txn->open_table(table::history);
        if (!history) return step_failed(history, "open history table");
        auto r = scan_records<HistoryRecord>(*history,
                                             {table::history, {}, {}, "iterate history", "read history row"},
                                             [&](std::string_view key, HistoryRecord&& h) {
                                                 if (h.workspace_id == id) history_keys.emplace_back(key);
                                                 return true;
                                             });
        if (!r) return r;
    }
    {
        // The same transaction is still open, so the rows seen by the scan are the rows there now
        // and the collected keys still fit.
        auto services = txn->open_table(table::services);
        if (!services) return step_failed(services, "open services table");
        for (const std::string& key : service_keys) {
            if (auto r = services->remove(key); !r) return step_failed(r, "remove workspace service");
        }
    }
    {
        auto workspaces = txn->open_table(table::workspaces);
        if (!workspaces) return step_failed(workspaces, "open workspaces table");
        if (auto r = workspaces->remove(id); !r) return step_failed(r, "remove workspace");
    }
    {
        auto history = txn->open_table(table::history);
        if (!history) return step_failed(history, "open history table");
        for (const std::string& key : history_keys) {
            if (auto r = history->remove(key); !r) return step_failed(r, "remove workspace history");
        }
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit workspace removal");
    return {};
}

// Takes the keys straight from the cursor without parsing the values, so rows that no longer read
// as records are cleared too. An empty table still goes through to the commit.
Result<void> clear_history(Database& db) {
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin history clear");
    std::vector<std::string> keys;
    {
        auto history = txn->open_table(table::history);
        if (!history) return step_failed(history, "open history table");
        auto cursor = history->iter();
        if (!cursor) return step_failed(cursor, "iterate history");
        for (;;) {
            auto row = cursor->next();
            if (!row) return step_failed(row, "read history row");
            if (!*row) break;
            keys.emplace_back((*row)->key);
        }
    }
    // Opened again after the block above released the cursor and its table.
    auto history = txn->open_table(table::history);
    if (!history) return step_failed(history, "open history table");
    for (const std::string& key : keys) {
        if (auto r = history->remove(key); !r) return step_failed(r, "clear history entry");
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit history clear");
    return {};
}

// --- Composite operations -----------------------------------------------------------------------------

Result<void> register_workspace_root(Database& db, const Workspace& workspace) {
    // The root is compared as a path: with "/a/b" registered, "/a/b/" is refused as well. So is
    // registering the same workspace a second time, because the search does not look at the id.
    auto found = find_workspace_by_root(db, workspace.root);
    if (!found) return Unexpected(std::move(found).error());
    if (*found) {
        return Unexpected(Error(fmt::format("workspace root already registered: {}", workspace.root)));
    }
    return write_workspace(db, workspace);
}

// A service is identified here by its workspace and worktree, not by its id. If "s1" is stored for
// that pair and the caller passes "s9", the row is written under "s1" and no "s9" appears. Apart
// from the id, all fields come from the caller's record.
Result<void> upsert_service(Database& db, const ServiceRecord& service) {
    auto found = find_service(db, service.workspace_id, service.worktree);
    if (!found) return Unexpected(std::move(found).error());
    if (!*found) return write_service(db, service);
    ServiceRecord record = service;
    record.id = std::move((*found)->id);
    return write_service(db, record);
}

// An id without a row is a success that writes nothing, so a caller cannot tell from the result
// whether the service existed. The whole record is read, changed and written back, which keeps the
// other fields as they were.
Result<void> set_service_status(Database& db, std::string_view id, std::string_view status,
                                std::string_view url, const WallClock& clock) {
    auto found = read_service(db, id);
    if (!found) return Unexpected(std::move(found).error());
    if (!*found) return {};
    // The first star opens the result, the second the optional; both were checked above. The
    // reference points into `found`, which has to stay alive until the write.
    ServiceRecord& record = **found;
    record.last_status = status;
    record.last_url = url;
    record.updated_at = clock();
    return write_service(db, record);
}

Result<void> set_service_enabled(Database& db, std::string_view id, bool enabled, const WallClock& clock) {
    auto found = read_service(db, id);
    if (!found) return Unexpected(std::move(found).error());
    if (!*found) return {};
    ServiceRecord& record = **found;
    record.enabled = enabled;
    // The time moves on even when `enabled` already had the requested value, because nothing
    // compares the two.
    record.updated_at = clock();
    return write_service(db, record);
}

// --- Paths and orders ---------------------------------------------------------------------------------

bool paths_equal(std::string_view a, std::string_view b) {
    // Identical texts need no splitting. Otherwise the components are compared in step: "/a//b/"
    // equals "/a/b", "a" differs from "/a", and "a/../b" differs from "b".
    if (a == b) return true;
    Components ca(a), cb(b);
    for (;;) {
        auto x = ca.next();
        auto y = cb.next();
        // Equal only if both paths run out in the same round. For "a/b" and "a" the second round
        // finds "b" against nothing, so they differ.
        if (!x || !y) return !x && !y;
        if (*x != *y) return false;
    }
}

// std::string's comparison is memcmp's: bytes as unsigned values, a prefix before its extensions.
void sort_workspaces(std::vector<Workspace>& list) {
    // Workspaces created in the same millisecond keep their incoming order, which for
    // `list_workspaces` is the order of their keys.
    std::stable_sort(list.begin(), list.end(),
                     [](const Workspace& a, const Workspace& b) { return a.created_at < b.created_at; });
}

// Groups the services of a workspace together, ordered by worktree inside each group. The
// three-way comparison settles less, equal and greater in one pass over the ids.
void sort_services(std::vector<ServiceRecord>& list) {
    std::stable_sort(list.begin(), list.end(), [](const ServiceRecord& a, const ServiceRecord& b) {
        if (int c = a.workspace_id.compare(b.workspace_id); c != 0) return c < 0;
        return a.worktree < b.worktree;
    });
}

void sort_exposures(std::vector<ExposureRecord>& list) {
    // The id decides between equal times, so the order does not depend on how the rows came in.
    std::stable_sort(list.begin(), list.end(), [](const ExposureRecord& a, const ExposureRecord& b) {
        if (a.created_at != b.created_at) return a.created_at < b.created_at;
        return a.id < b.id;
    });
}

void sort_menu_items(std::vector<MenuRecord>& list) {
    // Items sharing a position are ordered by age, oldest first. If the times are equal too, the
    // stable sort leaves them as they came.
    std::stable_sort(list.begin(), list.end(), [](const MenuRecord& a, const MenuRecord& b) {
        if (a.position != b.position) return a.position < b.position;
        return a.created_at < b.created_at;
    });
}

void sort_history(std::vector<HistoryRecord>& list) {
    // The comparison of times is turned round to put the newest visit first, while keys still
    // ascend among equal times.
    std::stable_sort(list.begin(), list.end(), [](const HistoryRecord& a, const HistoryRecord& b) {
        if (a.visited_at != b.visited_at) return a.visited_at > b.visited_at;
        return a.key < b.key;
    });
}

// Picks the keys to drop so that `history_limit` rows remain; it removes nothing itself. If the
// limit were 3 and the times a=5, b=2, c=9, d=2, e=7, the excess would be 5 - 3 = 2 and the answer
// "b", "d": the oldest two, the smaller key first.
std::vector<std::string> history_trim_keys(std::vector<std::pair<std::string, Millis>> rows) {
    std::vector<std::string> keys;
    // This return also protects the subtraction below, which is unsigned and would wrap round to a
    // huge count for a short list.
    if (rows.size() <= history_limit) return keys;
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        if (a.second != b.second) return a.second < b.second;
        return a.first < b.first;
    });
    std::size_t excess = rows.size() - history_limit;
    keys.reserve(excess);
    for (std::size_t i = 0; i < excess; ++i) keys.push_back(std::move(rows[i].first));
    return keys;
}

// --- Start-up preparation ------------------------------------------------------------------------------

Result<void> reset_service_status(Database& db, std::vector<UnreadableRow>& unreadable) {
    constexpr ListSteps reset{table::services, "begin service status reset", "open services table",
                              "iterate services", "read service row"};
    constexpr std::string_view write_step = "reset service status";
    // The scan runs inside the write transaction, so the records it reads are the ones it later
    // replaces, with no other write in between.
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, reset.begin);
    auto t = txn->open_table(reset.table);
    if (!t) return step_failed(t, reset.open);
    // Collected first: the rows are written once the scan's cursor is gone.
    std::vector<std::pair<std::string, std::string>> changed;
    // The visitor can only answer true or false, so a record that fails to serialise leaves its
    // error here and stops the scan.
    std::optional<Error> unwritable;
    auto scanned = scan_records<ServiceRecord>(
        *t, reset,
        [&](std::string_view, ServiceRecord&& record) {
            // Services already stopped are not written again. The time of the last update is left
            // alone in the others, since only the status changes.
            if (record.last_status == "stopped") return true;
            record.last_status = "stopped";
            auto bytes = record.serialize();
            if (!bytes) {
                unwritable = step_context(std::move(bytes).error(), write_step);
                return false;
            }
            changed.emplace_back(record.id, std::move(*bytes));
            return true;
        },
        &unreadable);
    // Both checks are needed: a scan stopped by the visitor counts as a success, and only
    // `unwritable` tells that it was cut short. Nothing has been written yet at this point.
    if (!scanned) return scanned;
    if (unwritable) return Unexpected(std::move(*unwritable));
    for (const auto& [id, bytes] : changed) {
        if (auto r = t->put(id, bytes); !r) return step_failed(r, write_step);
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit service status reset");
    return {};
}

// Reads both tables, works out and serialises the changed records in memory, and opens a write
// transaction only if there are any. Rows that cannot be parsed are noted in `unreadable` and left
// as they are.
Result<void> normalize_paths(Database& db, const std::function<std::string(std::string_view)>& normalize,
                             std::vector<UnreadableRow>& unreadable) {
    auto workspaces = list_records<Workspace>(db, workspace_list, &unreadable);
    if (!workspaces) return Unexpected(std::move(workspaces).error());
    auto services = list_records<ServiceRecord>(db, service_list, &unreadable);
    if (!services) return Unexpected(std::move(services).error());

    std::vector<std::pair<std::string, std::string>> roots, worktrees;  // id, record bytes
    for (auto& workspace : *workspaces) {
        std::string root = normalize(workspace.root);
        // Only records whose text changes are kept for writing. If `normalize` turns "/a/b/" into
        // "/a/b", the first start rewrites that row and the next one finds nothing to do.
        if (root == workspace.root) continue;
        workspace.root = std::move(root);
        auto bytes = workspace.serialize();
        // Returning here is harmless to the stored data, because the write transaction has not
        // begun.
        if (!bytes) return Unexpected(step_context(std::move(bytes).error(), "normalize workspace root"));
        roots.emplace_back(workspace.id, std::move(*bytes));
    }
    for (auto& service : *services) {
        std::string tree = normalize(service.worktree);
        if (tree == service.worktree) continue;
        service.worktree = std::move(tree);
        auto bytes = service.serialize();
        if (!bytes) return Unexpected(step_context(std::move(bytes).error(), "normalize service worktree"));
        worktrees.emplace_back(service.id, std::move(*bytes));
    }
    if (roots.empty() && worktrees.empty()) return {};

    // One transaction: every path is normalised, or none is.
    auto txn = db.begin_write();
    if (!txn) return step_failed(txn, "begin path normalization");
    // A table without changes is not opened. Each handle lives in its own block, so the first
    // table is closed before the second is opened.
    if (!roots.empty()) {
        auto t = txn->open_table(table::workspaces);
        if (!t) return step_failed(t, "open workspaces table");
        for (const auto& [id, bytes] : roots) {
            if (auto r = t->put(id, bytes); !r) return step_failed(r, "normalize workspace root");
        }
    }
    if (!worktrees.empty()) {
        auto t = txn->open_table(table::services);
        if (!t) return step_failed(t, "open services table");
        for (const auto& [id, bytes] : worktrees) {
            if (auto r = t->put(id, bytes); !r) return step_failed(r, "normalize service worktree");
        }
    }
    if (auto r = txn->commit(); !r) return step_failed(r, "commit path normalization");
    return {};
}

}  // namespace tolvane::db

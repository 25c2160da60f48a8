/*
 * Keeps peer rows in a key-value table and serves commands on them from one blocking loop. Opening
 * goes from the file to the preparation steps; worker_main reports that outcome first and then
 * hands the database to run_worker, where a visitor turns each queued command into a PeerDatabase
 * call and sends back the result. Row changes read in one transaction and write in another, which
 * holds together because the loop runs one command at a time. On shutdown the queue is closed and
 * emptied, then the database closes, and the acknowledgement goes out last.
 */
#include "core/store/worker.hpp"

#include "core/daemon/private_file.hpp"

#include "support/log/log.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <pthread.h>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tolvane::store {

namespace kv = support::kv;
namespace json = support::json;
using support::Error;
using support::unexpected;
using taln_base::EndpointAddr;

namespace {

constexpr const char* kLogTarget = "tolvane_daemon::store";

// Wraps a key-value store error in the step's label.
template <class T>
Result<T> step(support::Expected<T, Error>&& r, std::string_view label) {
    if (!r) return unexpected(r.error().context(std::string(label)));
    // A void result has no value to move out, so success is returned as an empty result; every
    // other type is moved through unchanged.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(r).value();
    }
}

// Every row of the table, read inside the caller's transaction.
Result<std::vector<std::pair<std::string, PeerRow>>> read_all_rows(kv::ReadTable& table) {
    auto cursor = step(table.iter(), "iterate peers");
    if (!cursor) return unexpected(std::move(cursor).error());
    std::vector<std::pair<std::string, PeerRow>> rows;
    for (;;) {
        auto entry = step(cursor->next(), "read peer row");
        if (!entry) return unexpected(std::move(entry).error());
        // Two layers are checked: the outer result is a read failure, the inner optional is empty
        // once the cursor has passed the last row.
        if (!*entry) break;
        // A single unreadable row fails the whole read. That makes list fail, and the opening too,
        // since both rewrites in prepare_db come through here.
        auto row = read_row((*entry)->value);
        if (!row) return unexpected(std::move(row).error());
        rows.emplace_back(std::string((*entry)->key), std::move(*row));
    }
    return rows;
}

// One write transaction of the opening: reads every row, lets `change` pick and alter the ones to
// write back, writes them and commits.
template <class Change>
Result<void> rewrite_rows(kv::Database& db, std::string_view begin_label, std::string_view write_label,
                          std::string_view commit_label, Change&& change) {
    auto txn = step(db.begin_write(), begin_label);
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    // All rows are collected before the first put, so the table is not written while a cursor is
    // still walking it.
    auto rows = read_all_rows(*table);
    if (!rows) return unexpected(std::move(rows).error());
    for (auto& [key, row] : *rows) {
        // Rows that `change` declines are not written. If none is altered, the transaction still
        // commits, just without a put.
        if (!change(row)) continue;
        // Written back under the key it was read from, so a row never moves to another key.
        if (auto r = step(table->put(key, write_row(row)), write_label); !r) return r;
    }
    return step(txn->commit(), commit_label);
}

}  // namespace

std::uint64_t system_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A negative count cast to unsigned would wrap: -1 would become 18446744073709551615, later
    // than every real time. A clock set before 1970 therefore reads as 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

Result<kv::Database> open_db_file(const std::optional<std::filesystem::path>& folder) {
    // Without a folder nothing is created on disk, and the rows last only as long as this database
    // object.
    if (!folder) return step(kv::Database::open_in_memory(), "open in-memory peer database");
    // Owner-only whatever the umask: the peers and their addresses are the user's own.
    const std::error_code ec = daemon::create_private_directories(*folder);
    if (ec) {
        return unexpected(
            Error::from_error_code(ec).context(fmt::format("create data directory {}", folder->string())));
    }
    return step(kv::Database::open(*folder / kPeerDatabaseFile), "open peer database");
}

Result<void> prepare_db(kv::Database& db) {
    {
        // This transaction has its own scope so that it is finished before rewrite_rows begins the
        // next write transaction on the same database.
        auto txn = step(db.begin_write(), "begin peer database init");
        if (!txn) return unexpected(std::move(txn).error());
        if (auto table = step(txn->open_table(kPeerTable), "create peer table"); !table) {
            return unexpected(std::move(table).error());
        }
        if (auto r = step(txn->commit(), "commit peer database init"); !r) return r;
    }
    // The reset and the prune commit separately, so a failure in the prune leaves the cleared
    // flags in place. Running both again is harmless: rows already offline or already pruned are
    // skipped.
    auto reset = rewrite_rows(db, "begin peer online reset", "reset peer online flag",
                              "commit peer online reset", [](PeerRow& row) {
                                  if (!row.online) return false;
                                  row.online = false;
                                  return true;
                              });
    if (!reset) return reset;
    return rewrite_rows(db, "begin peer address prune", "prune peer addresses", "commit peer address prune",
                        [](PeerRow& row) {
                            if (!row.addr) return false;
                            auto addr = addr_from_value(*row.addr);
                            // An address that does not decode is left as stored and does not fail
                            // the opening, unlike a row that does not read.
                            if (!addr) return false;
                            auto pruned = prune_addrs(addr->addrs());
                            // Only a shorter list counts as a change. Five addresses pruned to
                            // three are written back; three that stay three leave the row
                            // untouched.
                            if (pruned.size() >= addr->addrs().size()) return false;
                            row.addr = addr_to_value(EndpointAddr(addr->id(), std::move(pruned)));
                            return true;
                        });
}

Result<kv::Database> open_db(const std::optional<std::filesystem::path>& folder) {
    auto db = open_db_file(folder);
    if (!db) return db;
    // On failure the opened database is dropped with this scope, so a caller receives either a
    // prepared database or an error.
    if (auto r = prepare_db(*db); !r) return unexpected(std::move(r).error());
    return db;
}

// ---- PeerDatabase ------------------------------------------------------------------------------------

PeerDatabase::PeerDatabase(kv::Database db, WallClock wall_clock)
    : db_(std::move(db)), wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(system_wall_ms)) {}

// A missing peer is a success holding an empty optional; an error means that the store failed or
// the stored text did not read as a row. Callers have to check both layers in that order.
Result<std::optional<PeerRow>> PeerDatabase::read_peer(std::string_view endpoint_id) {
    auto txn = step(db_.begin_read(), "begin peer read");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    auto value = step(table->get(endpoint_id), "read peer");
    if (!value) return unexpected(std::move(value).error());
    if (!*value) return std::optional<PeerRow>();
    auto row = read_row(**value);
    if (!row) return unexpected(std::move(row).error());
    return std::optional<PeerRow>(std::move(*row));
}

Result<void> PeerDatabase::write_peer(std::string_view endpoint_id, const PeerRow& row) {
    // The row is turned into text before the transaction begins, so the write transaction spans
    // only the put and the commit.
    const std::string text = write_row(row);
    auto txn = step(db_.begin_write(), "begin peer write");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    if (auto r = step(table->put(endpoint_id, text), "write peer"); !r) return r;
    return step(txn->commit(), "commit peer write");
}

Result<Upserted> PeerDatabase::upsert(std::string_view endpoint_id, std::string_view source,
                                      const std::optional<EndpointAddr>& addr, std::uint64_t now) {
    // The read ends its transaction before write_peer starts another. Another writer between the
    // two would have its change overwritten, so calls that modify rows must not run concurrently
    // on the same database.
    auto existing = read_peer(endpoint_id);
    if (!existing) return unexpected(std::move(existing).error());
    Upserted out;
    if (*existing) {
        out.row = std::move(**existing);
        // For a known peer `source` is ignored, and first_seen and last_active keep their values.
        // Upserts at 1000 and then 5000 leave first_seen 1000 and last_seen 5000, with `created`
        // true only for the first.
        out.row.last_seen = now;
        out.row.online = true;
        // A call without an address keeps the stored one; it never clears it.
        if (addr) out.row.addr = merge_addrs(out.row.addr, *addr);
    } else {
        out.created = true;
        out.row.endpoint_id = std::string(endpoint_id);
        out.row.source = std::string(source);
        out.row.first_seen = now;
        out.row.last_seen = now;
        // Zero stands for no recorded activity; mark_active and sweep_update are what set a time
        // here.
        out.row.last_active = 0;
        // A new row keeps the address as given; the next merge or opening prunes it.
        if (addr) out.row.addr = addr_to_value(*addr);
        out.row.online = true;
    }
    if (auto r = write_peer(endpoint_id, out.row); !r) return unexpected(std::move(r).error());
    return out;
}

Result<std::optional<PeerRow>> PeerDatabase::get(std::string_view endpoint_id) {
    return read_peer(endpoint_id);
}

Result<std::vector<PeerRow>> PeerDatabase::list() {
    auto txn = step(db_.begin_read(), "begin peer list");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    auto rows = read_all_rows(*table);
    if (!rows) return unexpected(std::move(rows).error());
    std::vector<PeerRow> out;
    out.reserve(rows->size());
    // The key is dropped because rows created here carry the same id in endpoint_id.
    for (auto& [key, row] : *rows) out.push_back(std::move(row));
    return out;
}

Result<void> PeerDatabase::remove(std::string_view endpoint_id) {
    auto txn = step(db_.begin_write(), "begin peer removal");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    // Only a failure is looked at, so the commit follows without a check on whether a row was
    // there.
    if (auto r = step(table->remove(endpoint_id), "remove peer"); !r) return unexpected(std::move(r).error());
    return step(txn->commit(), "commit peer removal");
}

namespace {

// Reads the row, lets `change` alter it (false: leave it), writes it back. No row: nothing happens.
template <class Change>
Result<void> update_existing(PeerDatabase& db, std::string_view endpoint_id, Change&& change) {
    auto existing = db.read_peer(endpoint_id);
    if (!existing) return unexpected(std::move(existing).error());
    // An unknown peer counts as success, so the caller of set_online, set_source or sweep_update
    // is not told that nothing was stored.
    if (!*existing) return {};
    // The row is edited in place and then written back after every call, even if the new value
    // equals the old one.
    change(**existing);
    return db.write_peer(endpoint_id, **existing);
}

}  // namespace

// Unlike the updates built on update_existing, this creates a missing row, with the proxy source
// and no address. For a known peer the source, address and first_seen stay as they are.
Result<void> PeerDatabase::mark_active(std::string_view endpoint_id, std::uint64_t now) {
    auto existing = read_peer(endpoint_id);
    if (!existing) return unexpected(std::move(existing).error());
    PeerRow row;
    if (*existing) {
        row = std::move(**existing);
        row.last_seen = now;
        row.last_active = now;
        row.online = true;
    } else {
        row.endpoint_id = std::string(endpoint_id);
        row.source = std::string(kSourceProxy);
        row.first_seen = row.last_seen = row.last_active = now;
        row.online = true;
    }
    return write_peer(endpoint_id, row);
}

// Sets last_active alone, leaving last_seen and the online flag. The time is stored as given
// without comparison, so 7000 replaces a stored 9000.
Result<void> PeerDatabase::sweep_update(std::string_view endpoint_id, std::uint64_t time) {
    return update_existing(*this, endpoint_id, [&](PeerRow& row) { row.last_active = time; });
}

Result<void> PeerDatabase::set_online(std::string_view endpoint_id, bool online) {
    return update_existing(*this, endpoint_id, [&](PeerRow& row) { row.online = online; });
}

Result<void> PeerDatabase::set_source(std::string_view endpoint_id, std::string_view source) {
    return update_existing(*this, endpoint_id, [&](PeerRow& row) { row.source = std::string(source); });
}

Result<void> PeerDatabase::remember_addr(std::string_view endpoint_id, const EndpointAddr& addr) {
    const std::uint64_t now = wall_clock_();
    auto existing = read_peer(endpoint_id);
    if (!existing) return unexpected(std::move(existing).error());
    PeerRow row;
    if (*existing) {
        row = std::move(**existing);
        // Only the address changes for a known peer: last_seen and the online flag are not
        // touched, and the time taken above goes unused.
        row.addr = merge_addrs(row.addr, addr);
    } else {
        row.endpoint_id = std::string(endpoint_id);
        row.source = std::string(kSourceConnected);
        row.first_seen = row.last_seen = now;
        row.last_active = 0;
        // A first address also goes through merge_addrs, with nothing to merge into, whereas
        // upsert stores a first address as given.
        row.addr = merge_addrs(std::nullopt, addr);
        row.online = true;
    }
    return write_peer(endpoint_id, row);
}

// An unknown peer and a known peer without an address both give an empty optional, so the caller
// cannot tell them apart.
Result<std::optional<json::Value>> PeerDatabase::stored_addr(std::string_view endpoint_id) {
    auto existing = read_peer(endpoint_id);
    if (!existing) return unexpected(std::move(existing).error());
    if (!*existing) return std::optional<json::Value>();
    return std::move((*existing)->addr);
}

Result<std::optional<std::string>> PeerDatabase::resolve_prefix(std::string_view prefix) {
    auto txn = step(db_.begin_read(), "begin peer label lookup");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    // The byte range of keys that begin with the prefix; a second key there makes the answer ambiguous.
    auto cursor = step(table->prefix(prefix), "iterate peers");
    if (!cursor) return unexpected(std::move(cursor).error());
    std::optional<std::string> found;
    for (;;) {
        auto entry = step(cursor->next(), "read peer key");
        if (!entry) return unexpected(std::move(entry).error());
        if (!*entry) break;
        // The scan stops at the second match. With keys "ab1" and "ab2", "ab" gives none and "ab1"
        // gives "ab1". A full key is ambiguous as well if a longer key begins with it. Ambiguity
        // is a success with no value, not an error.
        if (found) return std::optional<std::string>();
        found.emplace((*entry)->key);
    }
    return found;
}

Result<std::uint64_t> PeerDatabase::count() {
    auto txn = step(db_.begin_read(), "begin peer count");
    if (!txn) return unexpected(std::move(txn).error());
    auto table = step(txn->open_table(kPeerTable), "open peer table");
    if (!table) return unexpected(std::move(table).error());
    // No row is decoded here, so a row whose text does not read does not make this fail the way it
    // does list.
    return step(table->count(), "count peers");
}

// ---- the worker --------------------------------------------------------------------------------------

namespace {

// Runs one operation and sends its result; an exception becomes that command's error, so one bad
// command never takes the worker down.
template <class T, class Op>
void answer(ReplyTo<T>& reply, Op&& op) {
    // Errors that `op` returns pass through as they are; only exceptions are logged and turned
    // into StoreError::Internal. Either way there is exactly one result to send.
    Result<T> result = [&]() -> Result<T> {
        try {
            return op();
        } catch (const std::exception& e) {
            TLOG_ERROR(kLogTarget, "peer store command failed: {}", e.what());
            return unexpected(Error::with_message(StoreError::Internal, e.what()));
        } catch (...) {
            TLOG_ERROR(kLogTarget, "peer store command failed: unknown exception");
            return unexpected(Error(StoreError::Internal));
        }
    }();
    // A requester that stopped waiting is gone; the change stands all the same.
    (void)reply.send(std::move(result));
}

// Visitor with one overload for each alternative of Command; a new alternative without an overload
// does not compile. The returned bool tells the loop whether to go on. `ack` refers to a variable
// of run_worker, because it has to outlive both the command and the database.
struct Dispatch {
    PeerDatabase& db;
    std::optional<support::async::OneshotSender<std::monostate>>& ack;

    // Returns false on Shutdown.
    bool operator()(command::Upsert& c) {
        // Capturing by reference is enough here and below, because answer runs the lambda before
        // it returns, while the command is still alive in the loop.
        answer(c.reply, [&] { return db.upsert(c.endpoint_id, c.source, c.addr, c.now); });
        return true;
    }
    bool operator()(command::Get& c) {
        answer(c.reply, [&] { return db.get(c.endpoint_id); });
        return true;
    }
    bool operator()(command::List& c) {
        answer(c.reply, [&] { return db.list(); });
        return true;
    }
    bool operator()(command::Remove& c) {
        answer(c.reply, [&] { return db.remove(c.endpoint_id); });
        return true;
    }
    bool operator()(command::MarkActive& c) {
        answer(c.reply, [&] { return db.mark_active(c.endpoint_id, c.now); });
        return true;
    }
    bool operator()(command::SweepUpdate& c) {
        answer(c.reply, [&] { return db.sweep_update(c.endpoint_id, c.time); });
        return true;
    }
    bool operator()(command::SetOnline& c) {
        answer(c.reply, [&] { return db.set_online(c.endpoint_id, c.online); });
        return true;
    }
    bool operator()(command::SetSource& c) {
        answer(c.reply, [&] { return db.set_source(c.endpoint_id, c.source); });
        return true;
    }
    bool operator()(command::RememberAddr& c) {
        answer(c.reply, [&] { return db.remember_addr(c.endpoint_id, c.addr); });
        return true;
    }
    bool operator()(command::StoredAddr& c) {
        answer(c.reply, [&] { return db.stored_addr(c.endpoint_id); });
        return true;
    }
    bool operator()(command::ResolvePrefix& c) {
        answer(c.reply, [&] { return db.resolve_prefix(c.prefix); });
        return true;
    }
    bool operator()(command::Count& c) {
        answer(c.reply, [&] { return db.count(); });
        return true;
    }
    bool operator()(command::Shutdown& c) {
        // The sender is moved out because the command is destroyed when the loop ends, before the
        // acknowledgement may be sent.
        ack.emplace(std::move(c.ack));
        return false;
    }
};

}  // namespace

void run_worker(PeerDatabase db, CommandReceiver commands) {
    std::optional<support::async::OneshotSender<std::monostate>> ack;
    {
        // Moved into a local of this inner scope so that the closing brace destroys it. The
        // parameter itself could live until the function returns, which would be after the
        // acknowledgement.
        PeerDatabase owned = std::move(db);
        Dispatch dispatch{owned, ack};
        // Yields nothing once all senders are gone. The loop then ends without a Shutdown, and
        // `ack` stays empty.
        while (auto cmd = commands.recv_blocking()) {
            if (!std::visit(dispatch, *cmd)) break;
        }
        // No command is taken after this point: senders fail from now on, and the commands queued behind
        // a Shutdown are dropped, so their requesters learn that the worker stopped.
        commands.close();
        // Each command taken is destroyed at once together with its reply sender. A second
        // Shutdown in the queue is dropped the same way, without an acknowledgement.
        while (commands.try_recv()) {
        }
    }  // the database closes here, before the acknowledgement
    if (ack) (void)ack->send(std::monostate{});
}

void worker_main(std::optional<std::filesystem::path> folder, CommandReceiver commands, StartupSender startup,
                 WorkerOptions options) {
    // Linux limits thread names to 15 characters plus the terminator; this one has 14. A longer
    // name would be refused, and the result is not checked here.
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    // An exception leaving a thread's function would end the whole process through std::terminate,
    // so both handlers below log it and let only this thread finish.
    try {
        auto db = open_db_file(folder);
        // The hook goes in between opening and preparing, so it is already in place for the
        // opening transactions. This is why the two steps are called separately instead of through
        // open_db.
        if (db && options.fault_hook) db->set_fault_hook(options.fault_hook);
        if (db) {
            // A failed preparation replaces the open database with its error, so both kinds of
            // failure leave through the single check below.
            if (auto r = prepare_db(*db); !r) db = unexpected(std::move(r).error());
        }
        if (!db) {
            (void)startup.send(unexpected(std::move(db).error()));
            return;
        }
        (void)startup.send(Result<void>{});
        // Startup success is sent before this call because run_worker blocks until serving ends.
        // An empty wall_clock is accepted: the PeerDatabase constructor falls back to
        // system_wall_ms.
        run_worker(PeerDatabase(std::move(*db), std::move(options.wall_clock)), std::move(commands));
    } catch (const std::exception& e) {
        TLOG_ERROR(kLogTarget, "peer database worker failed: {}", e.what());
    } catch (...) {
        TLOG_ERROR(kLogTarget, "peer database worker failed: unknown exception");
    }
}

}  // namespace tolvane::store

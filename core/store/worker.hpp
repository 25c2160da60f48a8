// The peer database and the worker that owns it.
//
// One thread ("tolvane-peerdb", started by `Store::open`) owns the database for its whole life and serves
// `Command`s from an unbounded channel, one at a time in the order they were sent, each answered on the
// one-shot reply it carries. `PeerDatabase` holds the operations behind the commands; the worker only
// dispatches to it, so the operations can also be driven directly on a database (tests, fault hooks).
//
// The database holds one table, "peers": key the endpoint id text, value the JSON text of a `PeerRow`.
// Every failure of a database step is an error whose message names the step ("begin peer write",
// "write peer", "commit peer write", …) and whose source is the key-value store's error. A failed command
// leaves the database as it was (each write is one transaction) and the worker goes on.
#pragma once

#include "core/store/peer_row.hpp"
#include "support/async/channel.hpp"
#include "support/async/oneshot.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/json/json.hpp"
#include "support/kv/kv.hpp"
#include "taln_base/endpoint_addr.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvane::store {

inline constexpr std::string_view kPeerTable = "peers";
// The database file inside the daemon's folder.
inline constexpr std::string_view kPeerDatabaseFile = "peers.db";
inline constexpr const char* kWorkerThreadName = "tolvane-peerdb";

// Wall-clock time in milliseconds since the UNIX epoch (0 before the epoch). Replaceable in tests.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_ms();

// The answer to an upsert: the row as written, and whether the upsert created it.
struct Upserted {
    PeerRow row;
    bool created = false;
};

template <class T>
using Result = support::Expected<T, support::Error>;
template <class T>
using ReplyTo = support::async::OneshotSender<Result<T>>;

namespace command {
struct Upsert {
    std::optional<taln_base::EndpointAddr> addr;
    std::string endpoint_id;
    std::string source;
    std::uint64_t now = 0;
    ReplyTo<Upserted> reply;
};
struct Get {
    std::string endpoint_id;
    ReplyTo<std::optional<PeerRow>> reply;
};
struct List {
    ReplyTo<std::vector<PeerRow>> reply;
};
struct Remove {
    std::string endpoint_id;
    ReplyTo<void> reply;
};
struct MarkActive {
    std::string endpoint_id;
    std::uint64_t now = 0;
    ReplyTo<void> reply;
};
struct SweepUpdate {
    std::string endpoint_id;
    std::uint64_t time = 0;
    ReplyTo<void> reply;
};
struct SetOnline {
    std::string endpoint_id;
    bool online = false;
    ReplyTo<void> reply;
};
struct SetSource {
    std::string endpoint_id;
    std::string source;
    ReplyTo<void> reply;
};
struct RememberAddr {
    std::string endpoint_id;
    taln_base::EndpointAddr addr;
    ReplyTo<void> reply;
};
struct StoredAddr {
    std::string endpoint_id;
    ReplyTo<std::optional<support::json::Value>> reply;
};
struct ResolvePrefix {
    std::string prefix;
    ReplyTo<std::optional<std::string>> reply;
};
struct Count {
    ReplyTo<std::uint64_t> reply;
};
// Acknowledged once the worker has stopped serving and closed the database.
struct Shutdown {
    support::async::OneshotSender<std::monostate> ack;
};
}  // namespace command

using Command =
    std::variant<command::Upsert, command::Get, command::List, command::Remove, command::MarkActive,
                 command::SweepUpdate, command::SetOnline, command::SetSource, command::RememberAddr,
                 command::StoredAddr, command::ResolvePrefix, command::Count, command::Shutdown>;

using CommandSender = support::async::UnboundedSender<Command>;
using CommandReceiver = support::async::UnboundedReceiver<Command>;

// Opens (creating when missing) the database in `folder`, creating the folder first, or an in-memory
// database without a folder. Does not prepare it: see `prepare_db`.
Result<support::kv::Database> open_db_file(const std::optional<std::filesystem::path>& folder);
// The opening steps after the file is open: create the table, clear every online flag (they describe
// one run only), prune stored addresses. Fails when any stored row does not read as a `PeerRow`.
Result<void> prepare_db(support::kv::Database& db);
// `open_db_file` then `prepare_db`.
Result<support::kv::Database> open_db(const std::optional<std::filesystem::path>& folder);

// The operations behind the commands, on a prepared database.
class PeerDatabase {
public:
    explicit PeerDatabase(support::kv::Database db, WallClock wall_clock = system_wall_ms);

    support::kv::Database& kv() { return db_; }

    // Single-row steps that every row command uses.
    Result<std::optional<PeerRow>> read_peer(std::string_view endpoint_id);
    Result<void> write_peer(std::string_view endpoint_id, const PeerRow& row);

    Result<Upserted> upsert(std::string_view endpoint_id, std::string_view source,
                            const std::optional<taln_base::EndpointAddr>& addr, std::uint64_t now);
    Result<std::optional<PeerRow>> get(std::string_view endpoint_id);
    Result<std::vector<PeerRow>> list();
    Result<void> remove(std::string_view endpoint_id);
    Result<void> mark_active(std::string_view endpoint_id, std::uint64_t now);
    Result<void> sweep_update(std::string_view endpoint_id, std::uint64_t time);
    Result<void> set_online(std::string_view endpoint_id, bool online);
    Result<void> set_source(std::string_view endpoint_id, std::string_view source);
    // Takes the time of a newly created row from the wall clock.
    Result<void> remember_addr(std::string_view endpoint_id, const taln_base::EndpointAddr& addr);
    Result<std::optional<support::json::Value>> stored_addr(std::string_view endpoint_id);
    // The one key that begins with `prefix` byte for byte; none when no key or several do.
    Result<std::optional<std::string>> resolve_prefix(std::string_view prefix);
    Result<std::uint64_t> count();

private:
    support::kv::Database db_;
    WallClock wall_clock_;
};

// Serves commands until a `Shutdown` arrives or every sender is gone; then stops accepting commands,
// drops those still queued (their requesters see the worker stopped), closes the database and, after a
// `Shutdown`, acknowledges it. Never throws.
void run_worker(PeerDatabase db, CommandReceiver commands);

// What the worker thread reports once it has tried to open the database.
using StartupSender = support::async::OneshotSender<Result<void>>;

struct WorkerOptions {
    WallClock wall_clock = system_wall_ms;
    // Installed on the database right after the file is opened, before the opening steps (tests).
    support::kv::FaultHook fault_hook;
};

// The worker thread's body: opens the database, reports the outcome on `startup`, then serves. A failed
// opening ends it before any command is served (dropping the receiver). Never throws: an unexpected
// exception ends the thread, and the requesters see the worker gone.
void worker_main(std::optional<std::filesystem::path> folder, CommandReceiver commands, StartupSender startup,
                 WorkerOptions options);

}  // namespace tolvane::store

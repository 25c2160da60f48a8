// The service runtime table: the in-memory state of the service processes the desktop has started,
// beside the stored service records. One lock guards the whole table; it is held only for short,
// non-blocking steps (never while a process is signalled or waited for, never with the database lock).
#pragma once

#include "src/db/db.hpp"
#include "src/services/child_process.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tolvane::services {

// The status words of a service. "error" appears only in stored records (a failed preparation).
namespace status {
inline constexpr std::string_view starting = "starting";
inline constexpr std::string_view running = "running";
inline constexpr std::string_view restarting = "restarting";
inline constexpr std::string_view stopped = "stopped";
inline constexpr std::string_view error = "error";
}  // namespace status

// "http://127.0.0.1:{port}".
std::string loopback_url(std::uint16_t port);

// The entry of one started service.
struct ServiceRuntime {
    std::string url;     // "http://127.0.0.1:{port}"
    std::string status;  // starting, running, restarting or stopped
    // The spawned process; absent once the supervisor has seen it end.
    std::optional<ChildProcess> child;
    // When the supervisor starts the service again; only in "restarting".
    std::optional<service_port::Instant> restart_at;
    std::uint32_t pid = 0;      // the child's pid (and process group) while `child` is present, else 0
    std::uint32_t attempt = 0;  // automatic restarts since the service last ran; saturates
    std::uint16_t port = 0;

    // The group a stop signals: the child's pid, else `pid`; 0 means nothing to signal.
    std::uint32_t process_group() const { return child ? child->pid() : pid; }
};

// A started service's entry as spawned: "starting", no restart time.
ServiceRuntime starting_entry(ChildProcess child, std::uint16_t port, std::uint32_t attempt);

// Copies of one entry's live values.
struct RuntimeSnapshot {
    std::string status;
    std::string url;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;

    bool operator==(const RuntimeSnapshot&) const = default;
};

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class ServiceRuntimeTable {
public:
    using Map = std::unordered_map<std::string, ServiceRuntime, StringHash, std::equal_to<>>;

    // The table under its lock, for the short steps other code does on it directly (look up, insert,
    // update, remove). Keep it for one step only: do not signal, wait, sleep or touch the database while
    // holding it.
    class Locked {
    public:
        Map& operator*() { return *map_; }
        Map* operator->() { return map_; }

    private:
        friend class ServiceRuntimeTable;
        Locked(std::mutex& m, Map& map) : lock_(m), map_(&map) {}
        std::unique_lock<std::mutex> lock_;
        Map* map_;
    };

    Locked lock() { return Locked(mutex_, map_); }

    // Copies of the entry's status, url, port and pid; the lock is released at once.
    std::optional<RuntimeSnapshot> snapshot(std::string_view id);
    // Removes and gives the entry (a stop takes it out before it ends the process).
    std::optional<ServiceRuntime> remove(std::string_view id);
    // Takes every entry at once, leaving the table empty.
    Map take_all();

private:
    std::mutex mutex_;
    Map map_;
};

std::optional<RuntimeSnapshot> runtime_snapshot(ServiceRuntimeTable& table, std::string_view id);

// The desktop database behind its lock. Every database operation runs while its caller holds it; the
// lock is not re-entrant.
class SharedDatabase {
public:
    explicit SharedDatabase(db::Database db) : db_(std::move(db)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(f)(db_);
    }

private:
    std::mutex mutex_;
    db::Database db_;
};

// The stored record of the service, read under the database lock; a read error counts as absent.
std::optional<db::ServiceRecord> load_service_record(SharedDatabase& database, std::string_view id);

// `attempt` plus one, stopping at the largest value.
std::uint32_t next_attempt(std::uint32_t attempt);

}  // namespace tolvane::services

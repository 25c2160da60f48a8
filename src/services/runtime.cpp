/*
 * Implements the locked steps on the process table and a few helpers around it. Each table method
 * holds the mutex for a single map operation and returns copies or moved-out entries, so callers
 * can do slow work, such as ending a process, after the lock is released.
 */
#include "src/services/runtime.hpp"

#include <limits>

namespace tolvane::services {

std::string loopback_url(std::uint16_t port) {
    return "http://127.0.0.1:" + std::to_string(port);
}

ServiceRuntime starting_entry(ChildProcess child, std::uint16_t port, std::uint32_t attempt) {
    ServiceRuntime entry;
    entry.url = loopback_url(port);
    entry.status = std::string(status::starting);
    // Read before `child` is moved on the next line, since a moved-from handle need not still hold
    // its pid.
    entry.pid = child.pid();
    entry.child = std::move(child);
    entry.attempt = attempt;
    entry.port = port;
    return entry;
}

std::optional<RuntimeSnapshot> ServiceRuntimeTable::snapshot(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    const ServiceRuntime& e = it->second;
    return RuntimeSnapshot{e.status, e.url, e.port, e.pid};
}

std::optional<ServiceRuntime> ServiceRuntimeTable::remove(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    // Moved out before the erase destroys the entry. The caller then owns the child, and a second
    // `remove` of the same id finds nothing.
    std::optional<ServiceRuntime> out(std::move(it->second));
    map_.erase(it);
    return out;
}

ServiceRuntimeTable::Map ServiceRuntimeTable::take_all() {
    std::lock_guard lock(mutex_);
    Map out;
    out.swap(map_);
    return out;
}

std::optional<RuntimeSnapshot> runtime_snapshot(ServiceRuntimeTable& table, std::string_view id) {
    return table.snapshot(id);
}

std::optional<db::ServiceRecord> load_service_record(SharedDatabase& database, std::string_view id) {
    auto record = database.with([&](db::Database& d) { return db::read_service(d, id); });
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::uint32_t next_attempt(std::uint32_t attempt) {
    // At 4294967295 the count stays put; adding one would wrap to 0 and look like a service never
    // restarted.
    return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

}  // namespace tolvane::services

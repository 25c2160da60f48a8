/*
 * Merges the stored services, the live process table and the exposures into one list of base URLs
 * keyed by worktree hash, and hands it to a sender. `sync_workdir_routes` reads both record lists
 * under the database lock, releases it, and lets `build_route_list` match them with the table. One
 * set of hashes spans both loops there, so whichever route claims a hash first keeps it, and
 * services go before exposures.
 */
#include "src/services/route_sync.hpp"

#include "src/db/db.hpp"
#include "src/util/util.hpp"

#include <fmt/format.h>

#include <exception>
#include <set>
#include <utility>

namespace tolvane::services {

RouteList build_route_list(const std::vector<db::ServiceRecord>& services,
                           const std::vector<db::ExposureRecord>& exposures, db::Millis now,
                           ServiceRuntimeTable& table) {
    RouteList list;
    std::set<std::string, std::less<>> hashes;
    {
        // Held only to the end of this block, so the exposure loop runs without the table lock.
        auto locked = table.lock();
        if (!locked->empty()) {
            for (const auto& record : services) {
                if (!record.exposed) continue;
                auto it = locked->find(record.id);
                if (it == locked->end() || it->second.status != status::running) continue;
                std::string base = it->second.url;
                if (base.empty()) {
                    // Without a URL or a port there is nothing to route to. Skipping before the
                    // hash is claimed leaves the worktree free for a later service or an exposure.
                    if (it->second.port == 0) continue;
                    base = loopback_url(it->second.port);
                }
                std::string hash = util::workdir_hash(record.worktree);
                if (!hashes.insert(hash).second) continue;
                list.routes.push_back({{"base", std::move(base)}, {"serviceId", record.id}, {"workdir", hash}});
            }
        }
    }
    for (const auto& exposure : exposures) {
        if (!exposure.enabled) continue;
        // A last-seen time ahead of `now` counts as age 0, so the exposure is fresh. With `now` at
        // 500'000, one seen at 380'000 has age 120'000 and stays, while one seen at 379'999 is
        // dropped.
        db::Millis age = now > exposure.last_seen_at ? now - exposure.last_seen_at : 0;
        if (age > exposure_fresh_limit_ms) continue;
        // Disabled and stale exposures are already gone here, so they neither claim a hash nor add
        // a collision line.
        if (!hashes.insert(exposure.workdir_hash).second) {
            list.collisions.push_back(fmt::format("route collision for {} ({}); keeping the service route",
                                                  exposure.workdir_hash, exposure.id));
            continue;
        }
        list.routes.push_back({{"base", exposure.base},
                               {"kind", "exposure"},
                               {"policy", exposure.policy},
                               {"serviceId", exposure.id},
                               {"title", exposure.title},
                               {"workdir", exposure.workdir_hash},
                               {"worktree", ""}});
    }
    return list;
}

void sync_workdir_routes(ServiceHost& host, const RouteSender& send) {
    try {
        // A list that cannot be read would send an empty route list and withdraw every route: skip this
        // sync instead; the next one retries.
        std::string failure;
        // One lock hold covers both reads, so no other user of `database` can write between them.
        // The empty vectors returned on an error are never routed, because `failure` is then set.
        auto [services, exposures] = host.database.with([&](db::Database& d) {
            auto s = db::list_services(d);
            auto e = db::list_exposures(d);
            if (!s) failure = "services: " + s.error().to_string();
            else if (!e) failure = "exposures: " + e.error().to_string();
            return std::pair(s ? std::move(*s) : std::vector<db::ServiceRecord>{},
                             e ? std::move(*e) : std::vector<db::ExposureRecord>{});
        });
        if (!failure.empty()) {
            if (host.log) host.log("daemon", fmt::format("skipped route sync: cannot list {}", failure));
            return;
        }
        // Must stay outside the `with` call above: this takes the table lock, which is never held
        // together with the database lock.
        RouteList list = build_route_list(services, exposures, host.wall_clock(), host.processes);
        if (host.log) {
            for (const auto& line : list.collisions) host.log("exposure", line);
        }
        if (!send) return;
        nlohmann::json body{{"routes", std::move(list.routes)}};
        auto sent = send(body);
        // An empty outer optional means no daemon is running, which is not logged as a failure;
        // only the inner result carries a request error.
        if (sent && !*sent && host.log) {
            host.log("daemon", fmt::format("failed to sync workdir routes: {}", sent->error()));
        }
    } catch (const std::exception& e) {
        if (host.log) host.log("daemon", fmt::format("failed to sync workdir routes: {}", e.what()));
    }
}

}  // namespace tolvane::services

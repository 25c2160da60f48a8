// `Store`: the daemon's handle on the peer store worker.
//
//     auto store = co_await Store::open(daemon_dir);          // starts "tolvane-peerdb", waits for the open
//     if (!store) co_return unexpected(store.error());
//     auto up = co_await store->upsert(id, "mdns", addr, now_ms);  // Result<Upserted>: row + created flag
//     auto who = co_await store->resolve_prefix("ab12");        // Result<std::optional<std::string>>
//     (void)co_await store->shutdown();                          // database closed once this returns
//
// A `Store` is a cheap copyable handle: copies share one worker. Every request copies its arguments into
// a command and sends it when the request function is called (sending never waits); the returned
// awaitable waits for the one-shot reply. Requests never block the event loop and have no time limit. The
// worker serves commands one at a time in the order they were sent, so one task's requests are served in the
// order it made them. A request fails with `StoreError::WorkerStopped`
// ("database worker stopped") when the worker is gone or ends before answering (a request sent after, or
// queued behind, a shutdown); database failures come back unchanged, named after their step. A caller
// that stops waiting does not undo its change. When the last copy goes without `shutdown`, the worker
// closes the database and ends on its own.
#pragma once

#include "core/store/peer_row.hpp"
#include "core/store/worker.hpp"
#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/json/json.hpp"
#include "taln_base/endpoint_addr.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::store {

class Store {
public:
    // Starts the worker thread on the database in `folder` (created when missing; none: in memory) and
    // waits until it has opened it. Errors: "spawn peer database thread" over the system error, the
    // worker's opening error unchanged, or `WorkerExitedDuringStartup`.
    static boost::asio::awaitable<Result<Store>> open(std::optional<std::filesystem::path> folder,
                                                      WorkerOptions options = {});

    // Asks the worker to stop and waits for its acknowledgement, by which time the database is closed.
    // Requests sent afterwards fail with "database worker stopped"; so does shutting down twice.
    boost::asio::awaitable<Result<void>> shutdown() const;

    // Creates the row (source, firstSeen = lastSeen = now, lastActive 0, the address as given, online) or
    // refreshes it (lastSeen = now, online, the address merged in); answers the row as written.
    boost::asio::awaitable<Result<Upserted>> upsert(std::string endpoint_id, std::string source,
                                                    std::optional<taln_base::EndpointAddr> addr,
                                                    std::uint64_t now_ms) const;
    boost::asio::awaitable<Result<std::optional<PeerRow>>> get(std::string endpoint_id) const;
    // Every row, in key order.
    boost::asio::awaitable<Result<std::vector<PeerRow>>> list() const;
    // A missing row is no error.
    boost::asio::awaitable<Result<void>> remove(std::string endpoint_id) const;
    // lastSeen = lastActive = now, online; creates a "proxy" row for an unknown peer.
    boost::asio::awaitable<Result<void>> mark_active(std::string endpoint_id, std::uint64_t now_ms) const;
    // lastActive = time (a pooled connection's last use); nothing for an unknown peer.
    boost::asio::awaitable<Result<void>> sweep_store_request(std::string endpoint_id,
                                                             std::uint64_t time_ms) const;
    // Nothing for an unknown peer.
    boost::asio::awaitable<Result<void>> set_online(std::string endpoint_id, bool online) const;
    // Nothing for an unknown peer.
    boost::asio::awaitable<Result<void>> set_source(std::string endpoint_id, std::string source) const;
    // Merges the address into the stored one (pruned); creates a "connected" row for an unknown peer.
    boost::asio::awaitable<Result<void>> remember_addr(std::string endpoint_id,
                                                       taln_base::EndpointAddr addr) const;
    // The stored address as its JSON value (read it with `addr_from_value`); none without a row or address.
    boost::asio::awaitable<Result<std::optional<support::json::Value>>> stored_addr(
        std::string endpoint_id) const;
    // The one stored endpoint id that begins with `prefix` (case matters); none when no id or several do.
    // Answers are remembered until a request that may add or remove a row is sent (through any copy of
    // this handle): a gateway resolves the same label on every request.
    boost::asio::awaitable<Result<std::optional<std::string>>> resolve_prefix(std::string prefix) const;
    boost::asio::awaitable<Result<std::uint64_t>> count() const;

    // The answers of `resolve_prefix`, shared by the copies of a handle.
    struct LabelCache;

private:
    Store(CommandSender commands, std::shared_ptr<LabelCache> labels);

    CommandSender commands_;
    std::shared_ptr<LabelCache> labels_;
};

}  // namespace tolvane::store

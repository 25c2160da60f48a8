// The known paths of one remote: every address it may be reached at, with what became of it, and the
// resolve requests waiting for a first one. Owned by the remote's actor; no lock.
//
//     KnownPaths known(remote_id, clock, metrics);
//     known.add_addrs(endpoint_addr.addrs());        // Untried; answers waiting resolves on the first path
//     known.record_open_path(Addr::ip(a));           // Open
//     known.mark_abandoned(Addr::ip(a));             // Inactive{since now} (Unusable if it was never open)
//
// Dead direct paths are pruned once there are 30 or more direct entries; relay, open and untried entries
// stay.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "support/async/clock.hpp"
#include "support/async/oneshot.hpp"
#include "support/expected.hpp"
#include "taln/address_lookup/address_lookup.hpp"
#include "taln/socket/metrics.hpp"
#include "taln/socket/transports.hpp"
#include "taln_base/endpoint_addr.hpp"

namespace taln::socket::remote_map {

struct PathStatus {
    enum class Kind : std::uint8_t { Untried, Open, Inactive, Unusable };
    Kind kind = Kind::Untried;
    support::async::Instant since{};  // Inactive: when it was abandoned

    friend bool operator==(const PathStatus&, const PathStatus&) = default;
};

using ResolveResult = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;
using ResolveReply = support::async::OneshotSender<ResolveResult>;

// Thresholds of pruning: entries and direct entries before anything goes, and inactive ones per pass.
inline constexpr std::size_t kPruneThreshold = 30;
inline constexpr std::size_t kPruneInactive = 10;

class KnownPaths {
public:
    KnownPaths(taln_base::EndpointId remote, support::async::Clock clock,
               std::shared_ptr<metrics::Metrics> metrics)
        : remote_(remote), clock_(std::move(clock)), metrics_(std::move(metrics)) {}

    // The transport address as a path of this remote: IPs canonical, relays with the remote's id.
    Addr to_addr(const taln_base::TransportAddr& a) const;

    void add_addrs(const std::set<taln_base::TransportAddr>& addrs);
    void record_open_path(const Addr& addr);
    void mark_abandoned(const Addr& addr);
    // Answers every waiting request: success while a path is known, else `result`'s failure (or an
    // empty "no results" failure when `result` is a success).
    void resolve_pending(const ResolveResult& result);
    void prune_non_relay_paths();

    void queue_resolve(ResolveReply reply) { pending_resolves_.push_back(std::move(reply)); }
    bool has_pending_resolves() const { return !pending_resolves_.empty(); }

    bool empty() const { return paths_.empty(); }
    std::size_t size() const { return paths_.size(); }
    const std::vector<std::pair<Addr, PathStatus>>& entries() const { return paths_; }
    std::optional<PathStatus> status(const Addr& addr) const;
    // Only for tests and the actor's own bookkeeping: sets an entry's status directly.
    void set_status_for_test(const Addr& addr, PathStatus status);

private:
    std::pair<Addr, PathStatus>* find(const Addr& addr);

    taln_base::EndpointId remote_;
    support::async::Clock clock_;
    std::shared_ptr<metrics::Metrics> metrics_;
    // In insertion order.
    std::vector<std::pair<Addr, PathStatus>> paths_;
    std::deque<ResolveReply> pending_resolves_;
};

}  // namespace taln::socket::remote_map

/*
 * Keeps the address list of one remote, moves entries between statuses, answers waiting resolve
 * requests and prunes dead direct paths. Adding addresses or recording an open path first changes
 * the list, then answers waiters, then prunes. Abandoning a path only changes its status, so the
 * entry remains until a later prune. Metrics are optional here and are skipped when absent.
 */
#include "taln/socket/remote_map/path_state.hpp"

#include <algorithm>

#include "support/log/log.hpp"

namespace taln::socket::remote_map {

namespace {

support::Counter& added_counter(metrics::Metrics& m, Addr::Kind k) {
    switch (k) {
    case Addr::Kind::Ip: return m.transport_ip_paths_added;
    case Addr::Kind::Relay: return m.transport_relay_paths_added;
    case Addr::Kind::Custom: return m.transport_custom_paths_added;
    }
    return m.transport_ip_paths_added;
}

support::Counter& removed_counter(metrics::Metrics& m, Addr::Kind k) {
    switch (k) {
    case Addr::Kind::Ip: return m.transport_ip_paths_removed;
    case Addr::Kind::Relay: return m.transport_relay_paths_removed;
    case Addr::Kind::Custom: return m.transport_custom_paths_removed;
    }
    return m.transport_ip_paths_removed;
}

}  // namespace

Addr KnownPaths::to_addr(const taln_base::TransportAddr& a) const {
    if (const auto* ip = a.ip()) return Addr::ip(canonical_addr(*ip));
    if (const auto* url = a.relay()) return Addr::relay(*url, remote_);
    // Whatever is neither IP nor relay is taken to be custom, so a new address kind needs its own
    // branch before this line.
    return Addr::custom(*a.custom());
}

// The pointer leads into the vector, so it is valid only until an entry is added or the list is
// pruned.
std::pair<Addr, PathStatus>* KnownPaths::find(const Addr& addr) {
    for (auto& e : paths_) {
        if (e.first == addr) return &e;
    }
    return nullptr;
}

std::optional<PathStatus> KnownPaths::status(const Addr& addr) const {
    for (const auto& e : paths_) {
        if (e.first == addr) return e.second;
    }
    return std::nullopt;
}

// Sets the status without touching metrics, answering waiters or pruning.
void KnownPaths::set_status_for_test(const Addr& addr, PathStatus status) {
    if (auto* e = find(addr)) {
        e->second = status;
    } else {
        paths_.emplace_back(addr, status);
    }
}

void KnownPaths::add_addrs(const std::set<taln_base::TransportAddr>& addrs) {
    // Taken before the insertions, since waiters are answered here only when the list goes from
    // empty to non-empty.
    const bool was_empty = paths_.empty();
    for (const auto& a : addrs) {
        auto addr = to_addr(a);
        // An address already known keeps its status; hearing of it again does not make an Inactive
        // entry Untried.
        if (!find(addr)) paths_.emplace_back(std::move(addr), PathStatus{});
    }
    TLOG_TRACE("taln::socket::remote_map::remote_state::path_state", "added addressing information");
    if (was_empty && !paths_.empty()) resolve_pending(ResolveResult{});
    prune_non_relay_paths();
}

void KnownPaths::record_open_path(const Addr& addr) {
    if (metrics_) added_counter(*metrics_, addr.kind()).inc();
    auto* e = find(addr);
    if (!e) e = &paths_.emplace_back(addr, PathStatus{});
    // The status is written before pruning for two reasons: an Open entry is never dropped, and
    // pruning rebuilds the vector, after which e would dangle.
    e->second = PathStatus{PathStatus::Kind::Open, {}};
    resolve_pending(ResolveResult{});
    prune_non_relay_paths();
}

void KnownPaths::mark_abandoned(const Addr& addr) {
    auto* e = find(addr);
    if (!e) return;
    using K = PathStatus::Kind;
    // The old kind decides both steps. Only leaving Open counts as a removal, while a path that
    // was open before becomes Inactive with a fresh time, even if it was Inactive already. Untried
    // and Unusable entries end up Unusable.
    const auto was = e->second.kind;
    if (was == K::Open && metrics_) removed_counter(*metrics_, addr.kind()).inc();
    if (was == K::Open || was == K::Inactive) {
        e->second = PathStatus{K::Inactive, clock_.now()};
    } else {
        e->second = PathStatus{K::Unusable, {}};
    }
}

void KnownPaths::resolve_pending(const ResolveResult& result) {
    if (pending_resolves_.empty()) return;
    ResolveResult answer;
    // A known path outweighs a failure passed in: the waiters get success as long as there is an
    // address to try.
    if (!paths_.empty()) {
        answer = ResolveResult{};
    } else if (!result) {
        answer = result;
    } else {
        answer = support::unexpected(std::make_shared<const address_lookup::LookupFailed>(
            address_lookup::LookupFailed::no_results({})));
    }
    // The queue is taken over and cleared before anything is sent, so a request queued during the
    // sends waits for the next answer instead of disturbing this loop.
    auto waiting = std::move(pending_resolves_);
    pending_resolves_.clear();
    for (auto& reply : waiting) (void)reply.send(answer);
}

void KnownPaths::prune_non_relay_paths() {
    // Direct entries cannot outnumber all entries, so a short list needs no scan.
    if (paths_.size() < kPruneThreshold) return;
    using K = PathStatus::Kind;
    std::size_t direct = 0;
    std::vector<std::size_t> inactive, unusable;  // indexes into paths_
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (paths_[i].first.kind() == Addr::Kind::Relay) continue;
        ++direct;
        if (paths_[i].second.kind == K::Inactive) inactive.push_back(i);
        if (paths_[i].second.kind == K::Unusable) unusable.push_back(i);
    }
    if (direct < kPruneThreshold) return;
    // When every known path is an unusable direct one, some must stay or the remote is unreachable.
    if (unusable.size() == paths_.size()) {
        // The indexes are in insertion order, so shrinking the drop list spares the latest 30
        // entries: of 34 unusable ones the first 4 go, and of exactly 30 none.
        unusable.resize(unusable.size() > kPruneThreshold ? unusable.size() - kPruneThreshold : 0);
    }
    // Sorts the most recently abandoned first, leaving the oldest at the end, where the drop loop
    // takes them.
    std::stable_sort(inactive.begin(), inactive.end(),
                     [&](std::size_t a, std::size_t b) { return paths_[a].second.since > paths_[b].second.since; });
    const std::size_t take = std::min(inactive.size(), kPruneInactive);
    std::vector<bool> drop(paths_.size(), false);
    for (auto i : unusable) drop[i] = true;
    // Drops at most 10 per pass: with 14 inactive entries, positions 4 to 13 go and the 4 most
    // recent stay; with 10 or fewer, all go.
    for (std::size_t k = inactive.size() - take; k < inactive.size(); ++k) drop[inactive[k]] = true;
    std::vector<std::pair<Addr, PathStatus>> kept;
    kept.reserve(paths_.size());
    // Removal waits until here because the collected indexes refer to the unchanged vector; the
    // rebuild keeps insertion order.
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        if (!drop[i]) kept.push_back(std::move(paths_[i]));
    }
    paths_ = std::move(kept);
}

}  // namespace taln::socket::remote_map

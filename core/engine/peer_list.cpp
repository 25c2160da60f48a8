/*
 * Decides which stored peers count as online and orders them for listing, working only on the
 * values passed in.
 */
#include "core/engine/peer_list.hpp"

#include <algorithm>

namespace tolvane::engine {

bool peer_online(const store::PeerRow& row, const std::set<std::string>& connected, std::uint64_t now_ms) {
    if (connected.count(row.endpoint_id)) return true;
    // The first test also guards the unsigned subtraction, which would wrap for a row ahead of
    // now. With now at 100,000, a last_seen of 40,001 is fresh (59,999 ms) and 40,000 is not.
    const bool fresh = row.last_seen >= now_ms || now_ms - row.last_seen < kFreshWindowMs;
    if (row.source == store::kSourceManual) return true;
    if (row.source == store::kSourceMdns) return fresh || row.online;
    return fresh && row.online;
}

PeerView peer_view(const store::PeerRow& row, bool online) {
    return PeerView{row.endpoint_id, row.source, row.first_seen, row.last_seen, row.last_active, online};
}

void sort_peers(std::vector<PeerView>& peers) {
    std::stable_sort(peers.begin(), peers.end(), [](const PeerView& a, const PeerView& b) {
        if (a.online != b.online) return a.online;
        if (a.last_active != b.last_active) return a.last_active > b.last_active;
        if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
        // Breaks the remaining ties, so rows with distinct ids list in the same order whatever the
        // input order.
        return a.endpoint_id < b.endpoint_id;
    });
}

}  // namespace tolvane::engine

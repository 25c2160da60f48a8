// The peer registry's view of a stored peer (`PeerView`), the online rule and the list order.
#pragma once

#include "core/store/peer_row.hpp"
#include "support/json/json.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tolvane::engine {

// A row is fresh while it was seen less than this long ago (or lies ahead of now).
inline constexpr std::uint64_t kFreshWindowMs = 60'000;

struct PeerView {
    std::string endpoint_id;
    std::string source;
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = 0;
    std::uint64_t last_active = 0;
    bool online = false;

    // {"endpointId","source","firstSeen","lastSeen","lastActive","online"}.
    support::json::Value serialize() const;
    friend bool operator==(const PeerView&, const PeerView&) = default;
};

// Connected (pooled) peers are online; "manual" peers always; "mdns" peers when fresh or flagged; any
// other source when fresh and flagged.
bool peer_online(const store::PeerRow& row, const std::set<std::string>& connected, std::uint64_t now_ms);
PeerView peer_view(const store::PeerRow& row, bool online);
// Online first, then the larger lastActive, then the larger lastSeen, then the id ascending.
void sort_peers(std::vector<PeerView>& peers);

}  // namespace tolvane::engine

// The peer registry's online rule and list order over stored peers (`PeerView`, the listed form).
#pragma once

#include "core/control/control.hpp"
#include "core/store/peer_row.hpp"
#include "support/json/json.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tolvane::engine {

// A row is fresh while it was seen less than this long ago (or lies ahead of now).
inline constexpr std::uint64_t kFreshWindowMs = 60'000;

using control::PeerView;

// Connected (pooled) peers are online; "manual" peers always; "mdns" peers when fresh or flagged; any
// other source when fresh and flagged.
bool peer_online(const store::PeerRow& row, const std::set<std::string>& connected, std::uint64_t now_ms);
PeerView peer_view(const store::PeerRow& row, bool online);
// Online first, then the larger lastActive, then the larger lastSeen, then the id ascending.
void sort_peers(std::vector<PeerView>& peers);

}  // namespace tolvane::engine

// The peer store's records: `PeerRow` with its stored JSON form, and the rules that decide which of a
// peer's addresses are worth keeping (`merge_addrs`, `prune_addrs`, `is_local_ip`).
//
// A row is stored as compact JSON with its members in this fixed order:
//   {"endpointId":"…","source":"mdns","firstSeen":1,"lastSeen":2,"lastActive":0,
//    "addr":{…}|null,"online":true}
// `addr` is the JSON value of an `EndpointAddr` ({"addrs":[…],"id":"…"}, members in name order). It is kept
// as a generic value because a stored value of the wrong shape must not make the row unreadable; it is
// replaced by the next merge for that peer.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"
#include "support/json/json.hpp"
#include "core/shared/local_ip.hpp"
#include "taln_base/endpoint_addr.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::store {

// Errors of the store itself; database steps are plain errors named after the step, with the key-value
// store's error as their source.
enum class StoreError {
    WorkerStopped,              // the worker is gone or ended before answering
    WorkerExitedDuringStartup,  // the worker ended without reporting whether the database opened
    BadRow,                     // a stored row that does not read as a `PeerRow` (the reader's message)
    Internal,                   // an unexpected failure inside the worker while serving one command
};

}  // namespace tolvane::store

template <>
struct support::ErrorCatalog<tolvane::store::StoreError> {
    static constexpr std::string_view type_name = "StoreError";
    static constexpr ErrorVariant variants[] = {
        {"WorkerStopped", "database worker stopped"},
        {"WorkerExitedDuringStartup", "database worker exited during startup"},
        {"BadRow", "invalid peer row"},
        {"Internal", "peer store failure"},
    };
};

namespace tolvane::store {

// How a peer became known; any other text a caller passes is stored as given.
inline constexpr std::string_view kSourceMdns = "mdns";
inline constexpr std::string_view kSourceProxy = "proxy";
inline constexpr std::string_view kSourceConnected = "connected";
inline constexpr std::string_view kSourceManual = "manual";

// At most this many IP addresses, and this many relay or custom addresses, are kept for a peer.
inline constexpr std::size_t kMaxKeptAddrsPerKind = 4;

struct PeerRow {
    std::string endpoint_id;  // 64 lower-case hex digits; the row's key
    std::string source;
    std::uint64_t first_seen = 0;              // ms since the UNIX epoch
    std::uint64_t last_seen = 0;               // ms since the UNIX epoch
    std::uint64_t last_active = 0;             // ms since the UNIX epoch; 0: never
    std::optional<support::json::Value> addr;  // none: stored as null
    bool online = false;

    friend bool operator==(const PeerRow&, const PeerRow&) = default;
};

// The stored text of a row (compact, members in the fixed order above). Invalid UTF-8 in a text is
// written as U+FFFD, so writing cannot fail.
std::string write_row(const PeerRow& row);
// Reads a stored text. `addr` may be null or absent; every other member is required. Errors are
// `StoreError::BadRow` whose message is the JSON reader's.
support::Expected<PeerRow, support::Error> read_row(std::string_view text);

// The stored `addr` value read as an address; none when it does not have that shape.
std::optional<taln_base::EndpointAddr> addr_from_value(const support::json::Value& value);
support::json::Value addr_to_value(const taln_base::EndpointAddr& addr);

using tolvane::shared::is_local_ip;
// Whether the socket address's IP counts as on the local network (the port plays no part).
bool is_local_ip(const taln_base::SocketAddr& addr);

// Keeps, of the addresses in the order given, the local IP addresses with a real port (one per IP, the
// later one winning) and the relay and custom addresses; of each kind only the last four.
std::set<taln_base::TransportAddr> prune_addrs(const std::set<taln_base::TransportAddr>& addrs);

// The stored value (none, or one that does not read as an address, counts as empty under the given id)
// joined with the given addresses and pruned, as a JSON value.
support::json::Value merge_addrs(const std::optional<support::json::Value>& stored,
                                 const taln_base::EndpointAddr& given);

}  // namespace tolvane::store

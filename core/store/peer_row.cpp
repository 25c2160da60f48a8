/*
 * Turns peer rows into stored JSON text and back, and decides which addresses a row keeps. When
 * new addresses arrive, merge_addrs reads the stored JSON value into an address, adds the given
 * ones, and passes the union through prune_addrs before turning it back into JSON. Pruning
 * therefore covers what was stored earlier as well as what is new. The functions share no state,
 * and a stored address that cannot be read is treated as missing.
 */
#include "core/store/peer_row.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tolvane::store {

namespace json = support::json;
using support::Error;
using taln_base::EndpointAddr;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

std::string write_row(const PeerRow& row) {
    std::string out;
    out.reserve(256);
    json::Writer w(out);
    w.begin_object()
        .member("endpointId", row.endpoint_id)
        .member("source", row.source)
        .member("firstSeen", row.first_seen)
        .member("lastSeen", row.last_seen)
        .member("lastActive", row.last_active)
        .member("addr", row.addr)
        .member("online", row.online)
        .end_object();
    return out;
}

support::Expected<PeerRow, Error> read_row(std::string_view text) {
    PeerRow row;
    // The reader fills the members of row in place; on failure the partly filled row is dropped
    // and the error keeps the path to the offending member.
    auto r = json::read_struct(text, "PeerRow",
                               {
                                   json::field("endpointId", row.endpoint_id),
                                   json::field("source", row.source),
                                   json::field("firstSeen", row.first_seen),
                                   json::field("lastSeen", row.last_seen),
                                   json::field("lastActive", row.last_active),
                                   json::field("addr", row.addr),
                                   json::field("online", row.online),
                               });
    if (!r) {
        return support::unexpected(Error::with_message(StoreError::BadRow, r.error().to_string_with_path()));
    }
    return row;
}

std::optional<EndpointAddr> addr_from_value(const json::Value& value) {
    if (!value.is_object()) return std::nullopt;
    auto addr = taln_base::endpoint_addr_from_json(json::to_compact_string(value));
    if (!addr) return std::nullopt;
    return std::move(*addr);
}

json::Value addr_to_value(const EndpointAddr& addr) { return json::Value(addr); }

bool is_local_ip(const SocketAddr& addr) {
    return addr.is_v4() ? is_local_ip(addr.ipv4()) : is_local_ip(addr.ipv6());
}

namespace {

bool is_unspecified(const SocketAddr& addr) {
    if (addr.is_v4()) return addr.ipv4() == taln_base::Ipv4Octets{};
    return addr.ipv6() == taln_base::Ipv6Octets{};
}

bool same_ip(const SocketAddr& a, const SocketAddr& b) {
    if (a.is_v4() != b.is_v4()) return false;
    return a.is_v4() ? a.ipv4() == b.ipv4() : a.ipv6() == b.ipv6();
}

}  // namespace

std::set<TransportAddr> prune_addrs(const std::set<TransportAddr>& addrs) {
    std::vector<SocketAddr> ips;
    std::vector<const TransportAddr*> others;
    for (const TransportAddr& addr : addrs) {
        if (const SocketAddr* ip = addr.ip()) {
            if (ip->port() == 0 || is_unspecified(*ip) || !is_local_ip(*ip)) continue;
            auto same = std::find_if(ips.begin(), ips.end(),
                                     [&](const SocketAddr& kept) { return same_ip(kept, *ip); });
            if (same != ips.end()) {
                *same = *ip;
            } else {
                ips.push_back(*ip);
            }
        } else if (std::none_of(others.begin(), others.end(),
                                [&](const TransportAddr* kept) { return *kept == addr; })) {
            others.push_back(&addr);
        }
    }
    std::set<TransportAddr> out;
    // With six IPs this gives 2, so indexes 2 to 5 stay; comparing first keeps the unsigned
    // subtraction from wrapping when there are fewer than four.
    const std::size_t ip_from = ips.size() > kMaxKeptAddrsPerKind ? ips.size() - kMaxKeptAddrsPerKind : 0;
    for (std::size_t i = ip_from; i < ips.size(); ++i) out.insert(ips[i]);
    const std::size_t other_from =
        others.size() > kMaxKeptAddrsPerKind ? others.size() - kMaxKeptAddrsPerKind : 0;
    for (std::size_t i = other_from; i < others.size(); ++i) out.insert(*others[i]);
    return out;
}

json::Value merge_addrs(const std::optional<json::Value>& stored, const EndpointAddr& given) {
    std::optional<EndpointAddr> base;
    if (stored) base = addr_from_value(*stored);
    // A readable stored address keeps its own id; the given id is used just when there is no such
    // address.
    EndpointAddr merged = base ? std::move(*base) : EndpointAddr(given.id());
    for (const TransportAddr& addr : given.addrs()) merged.insert(addr);
    return addr_to_value(EndpointAddr(merged.id(), prune_addrs(merged.addrs())));
}

}  // namespace tolvane::store

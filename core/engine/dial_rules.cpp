/*
 * Pure functions over addresses and millisecond timestamps that tell the engine what to dial and
 * when to hold back. Callers pass in the current time and own the DialBackoff and PunchGate
 * records, which are changed in place without a lock here, so access to a shared record must be
 * serialised outside. Ranking runs from as_v4 through same_network and address_kind into
 * bootstrap_rank, which bootstrap_addr_from uses as its sort key. Time sums and differences go
 * through the saturating helpers, so a clock that steps back or a huge stamp cannot wrap around.
 */
#include "core/engine/dial_rules.hpp"

#include "core/shared/exchange.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tolvane::engine {

using taln_base::EndpointAddr;
using taln_base::IpAddr;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string short_endpoint_id(std::string_view id) { return std::string(id.substr(0, 16)); }

EndpointAddr relay_and_local_addr(const EndpointAddr& addr) {
    EndpointAddr out(addr.id());
    for (const auto& a : addr.addrs()) {
        // Relay and custom addresses give no ip() and so pass this test; an IP address stays only
        // when is_local_ip accepts it.
        if (const SocketAddr* ip = a.ip(); ip && !shared::is_local_ip(ip->ip())) continue;
        out.insert(a);
    }
    return out;
}

std::string endpoint_addr_label(const EndpointAddr& addr) {
    std::string out;
    // The separator goes in before every piece but the first, so the relay loop and the IP loop
    // can share one string without knowing which of them wrote first.
    auto piece = [&](std::string_view text) {
        if (!out.empty()) out += ", ";
        out += text;
    };
    for (const auto& a : addr.addrs()) {
        if (const auto* relay = a.relay()) piece("relay:" + relay->as_str());
    }
    for (const auto& a : addr.addrs()) {
        if (const SocketAddr* ip = a.ip()) piece(ip->to_string());
    }
    return out.empty() ? std::string("id-only (address lookup required)") : out;
}

std::uint64_t backoff_delay_ms(std::uint32_t failures) {
    // Failures 0 and 1 both give shift 0, so 30 s; 3 gives 120 s; 6 gives 960 s, cut to 600 s.
    // Holding the shift at 16 keeps it below the 64-bit width however high the count climbs.
    const std::uint32_t e = std::min<std::uint32_t>(failures > 0 ? failures - 1 : 0, 16);
    return std::min<std::uint64_t>(kBackoffBaseMs << e, kBackoffCapMs);
}

std::uint64_t advance_backoff(DialBackoff& backoff, std::uint64_t now_ms) {
    // The count stops at its maximum; wrapping to 0 would bring the wait back down to 30 s.
    if (backoff.failures < std::numeric_limits<std::uint32_t>::max()) ++backoff.failures;
    const std::uint64_t delay = backoff_delay_ms(backoff.failures);
    backoff.retry_at_ms = saturating_add(now_ms, delay);
    return delay;
}

std::optional<std::uint64_t> backoff_remaining_secs(const DialBackoff& backoff, std::uint64_t now_ms) {
    if (backoff.retry_at_ms <= now_ms) return std::nullopt;
    // Adding 999 rounds up: 1 ms and 1000 ms left both give 1, 1001 ms gives 2. The early return
    // above keeps the subtraction from wrapping.
    return (backoff.retry_at_ms - now_ms + 999) / 1000;
}

namespace {

// The IPv4 form of an IPv4 or IPv4-mapped address.
std::optional<taln_base::Ipv4Octets> as_v4(const IpAddr& ip) {
    if (ip.is_v4()) return ip.v4_octets();
    if (ip.is_v4_mapped()) return ip.to_canonical().v4_octets();
    return std::nullopt;
}

bool same_network(const IpAddr& a, const IpAddr& b) {
    auto a4 = as_v4(a);
    auto b4 = as_v4(b);
    if (a4 || b4) return a4 && b4 && std::equal(a4->begin(), a4->begin() + 3, b4->begin());
    return std::equal(a.v6_octets().begin(), a.v6_octets().begin() + 8, b.v6_octets().begin());
}

std::uint8_t address_kind(const IpAddr& ip) {
    if (auto v4 = as_v4(ip)) {
        if ((*v4)[0] == 127) return 2;
        if ((*v4)[0] == 169 && (*v4)[1] == 254) return 3;
        return 1;
    }
    const auto& o = ip.v6_octets();
    const bool loopback = std::all_of(o.begin(), o.end() - 1, [](auto b) { return b == 0; }) && o[15] == 1;
    if (loopback) return 2;
    // The mask keeps the top two bits of the second byte, so fe80 to febf count, which is the
    // whole fe80::/10 range.
    if (o[0] == 0xfe && (o[1] & 0xc0) == 0x80) return 3;
    return 1;
}

}  // namespace

RankKey bootstrap_rank(const IpAddr& ip, std::span<const IpAddr> own) {
    std::uint8_t match = 1;
    for (const auto& mine : own) {
        if (same_network(ip, mine)) {
            match = 0;
            break;
        }
    }
    // Pairs compare by their first member, so a link-local address on a shared network {0, 3}
    // ranks ahead of an ordinary one elsewhere {1, 1}.
    return {match, address_kind(ip)};
}

EndpointAddr bootstrap_addr_from(const EndpointAddr& stored, std::span<const IpAddr> own) {
    EndpointAddr out(stored.id());
    std::size_t relays = 0;
    std::vector<SocketAddr> candidates;
    // The set iterates IPv4 before IPv6, then by address, then by port: the natural order the
    // candidates are taken in, so the lowest port of each IP comes first.
    for (const auto& a : stored.addrs()) {
        if (a.relay()) {
            if (relays < 2) {
                out.insert(a);
                ++relays;
            }
        } else if (const SocketAddr* ip = a.ip(); ip && shared::is_local_ip(ip->ip())) {
            // Comparing with the last candidate is enough because the set keeps the ports of one
            // IP next to each other.
            if (!candidates.empty() && candidates.back().ip() == ip->ip()) continue;
            candidates.push_back(*ip);
        }
    }
    // Stability matters: equal ranks keep the set's order, so the pick of two is the same on each
    // call.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const SocketAddr& a, const SocketAddr& b) {
        return bootstrap_rank(a.ip(), own) < bootstrap_rank(b.ip(), own);
    });
    for (std::size_t i = 0; i < candidates.size() && i < 2; ++i) out.insert(TransportAddr(candidates[i]));
    return out;
}

std::uint64_t strike_pause_ms(std::uint32_t strikes) {
    // Strike 1 pauses 10 min, 2 gives 20, 3 gives 40, and 4 gives 80, cut to 60.
    const std::uint32_t shift = std::min<std::uint32_t>(strikes > 0 ? strikes - 1 : 0, 16);
    return std::min<std::uint64_t>(kPauseBaseMs << shift, kPauseCapMs);
}

bool is_idle(std::uint64_t last_active_ms, std::uint64_t now_ms) {
    // Exactly 120 000 ms is not yet idle, and a last use later than now counts as age 0.
    return saturating_sub(now_ms, last_active_ms) > kIdleLimitMs;
}

bool observe_gate(PunchGate& gate, bool has_direct, bool has_relay, std::uint64_t last_active_ms,
                  std::uint64_t now_ms) {
    if (has_direct) {
        // One direct path wipes the strikes and the pause as well as the observation, so a later
        // strike starts again at 10 min.
        gate = PunchGate{};
        return false;
    }
    // Without a relay path, or during a pause, the gate is left as it stands.
    if (!has_relay || gate.paused_until_ms > now_ms) return false;
    if (gate.relay_only_since_ms == 0) {
        gate.relay_only_since_ms = now_ms;
        return false;
    }
    // A strike needs 30 s of relay-only observation and 10 s without traffic. Failing either keeps
    // the start stamp, so the observation goes on.
    if (saturating_sub(now_ms, last_active_ms) < kStrikeQuietMs ||
        saturating_sub(now_ms, gate.relay_only_since_ms) < kStrikeObservationMs) {
        return false;
    }
    if (gate.strikes < std::numeric_limits<std::uint32_t>::max()) ++gate.strikes;
    gate.paused_until_ms = saturating_add(now_ms, strike_pause_ms(gate.strikes));
    // Clearing the stamp makes the next observation begin from zero once the pause is over.
    gate.relay_only_since_ms = 0;
    return true;
}

}  // namespace tolvane::engine

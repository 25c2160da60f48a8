// The engine's rules without I/O: which addresses a dial uses, how a peer's dial backs off, how the
// bootstrap address is chosen and ranked, and how the relay-only sweep strikes and pauses a peer.
#pragma once

#include "taln_base/endpoint_addr.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tolvane::engine {

// Per-peer gate of NAT traversal, kept by the relay-only sweep.
struct PunchGate {
    std::uint32_t strikes = 0;
    std::uint64_t paused_until_ms = 0;       // paused while above the current time
    std::uint64_t relay_only_since_ms = 0;   // 0: no relay-only observation runs
    friend bool operator==(const PunchGate&, const PunchGate&) = default;
};

// Per-peer dial backoff after failed bootstraps.
struct DialBackoff {
    std::uint64_t retry_at_ms = 0;
    std::uint32_t failures = 0;
    friend bool operator==(const DialBackoff&, const DialBackoff&) = default;
};

inline constexpr std::uint64_t kBackoffBaseMs = 30'000;
inline constexpr std::uint64_t kBackoffCapMs = 600'000;
inline constexpr std::uint64_t kIdleLimitMs = 120'000;
inline constexpr std::uint64_t kStrikeQuietMs = 10'000;
inline constexpr std::uint64_t kStrikeObservationMs = 30'000;
inline constexpr std::uint64_t kPauseBaseMs = 600'000;
inline constexpr std::uint64_t kPauseCapMs = 3'600'000;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// The first 16 characters, or the whole text when shorter.
std::string short_endpoint_id(std::string_view id);

// The dial set without NAT traversal: relays and custom addresses, and IP addresses only when local.
taln_base::EndpointAddr relay_and_local_addr(const taln_base::EndpointAddr& addr);
// "relay:URL" pieces, then the IP socket addresses, joined by ", "; "id-only (address lookup required)"
// when there are none.
std::string endpoint_addr_label(const taln_base::EndpointAddr& addr);

// The wait after the n-th failed bootstrap: 30 s doubling, at most 600 s.
std::uint64_t backoff_delay_ms(std::uint32_t failures);
// Counts one more failure at `now` and gives the new delay.
std::uint64_t advance_backoff(DialBackoff& backoff, std::uint64_t now_ms);
// Whole seconds left until `retry_at_ms`, rounded up; none when a dial may start.
std::optional<std::uint64_t> backoff_remaining_secs(const DialBackoff& backoff, std::uint64_t now_ms);

// (network match, address kind): 0 when the IP shares a network with one of `own` (IPv4 /24, IPv6 /64,
// mapped addresses as IPv4), else 1; kind 2 for loopback, 3 for link-local, 1 otherwise.
using RankKey = std::pair<std::uint8_t, std::uint8_t>;
RankKey bootstrap_rank(const taln_base::IpAddr& ip, std::span<const taln_base::IpAddr> own);
// The bootstrap dial set from a stored address: its first two relays and the two best-ranked local IP
// addresses (one per IP, the lowest port).
taln_base::EndpointAddr bootstrap_addr_from(const taln_base::EndpointAddr& stored,
                                            std::span<const taln_base::IpAddr> own);

// The pause after the n-th strike: 10 min doubling, at most 60 min.
std::uint64_t strike_pause_ms(std::uint32_t strikes);
// Whether a pooled connection last used at `last_active_ms` is idle at `now_ms`.
bool is_idle(std::uint64_t last_active_ms, std::uint64_t now_ms);

// One sweep observation of a NAT-traversal connection applied to the peer's gate. True when the peer
// is struck (the gate then holds the new strike count and pause).
bool observe_gate(PunchGate& gate, bool has_direct, bool has_relay, std::uint64_t last_active_ms,
                  std::uint64_t now_ms);

}  // namespace tolvane::engine

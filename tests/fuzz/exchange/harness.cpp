// The address-exchange record a peer sends, and the dial decision taken from it. A record that reads must
// write and read back to the same record; the decision dials only what the peer offered, canonical,
// ordered and once each; this endpoint's own record built from the peer's addresses splits them by the
// local-network rule and reads back as written.
#include "core/shared/exchange.hpp"
#include "fuzz/check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

using namespace tolvane::shared;

namespace {

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

// Looks for the first neighbouring pair that does not strictly increase, so a repeated entry fails
// as surely as one out of order: {"a", "a"} is rejected, while an empty or one-entry list passes.
bool sorted_unique(const std::vector<std::string>& list) {
    return std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) { return !(a < b); }) ==
           list.end();
}

// The second text is compared with the first written one, not with the peer's input, which may
// spell the same record differently.
void round_trip(const ExchangeInfo& info) {
    auto text = info.serialize();
    FUZZ_CHECK(text.has_value());
    auto again = ExchangeInfo::deserialize(*text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == info);
    auto text_again = again->serialize();
    FUZZ_CHECK(text_again.has_value() && *text_again == *text);
}

void check_policy(const ExchangeInfo& local, const taln_base::PublicKey& peer_key, const ExchangeInfo& peer,
                  bool nat_traversal) {
    const DialPolicy policy = decide_policy(local, peer_key, peer, nat_traversal);
    // The identity dialled must be the key passed in, whatever endpoint_id the record carries.
    FUZZ_CHECK(policy.dial_addr.id() == peer_key);
    const bool shared = std::any_of(local.external.begin(), local.external.end(), [&](const std::string& e) {
        return std::find(peer.external.begin(), peer.external.end(), e) != peer.external.end();
    });
    FUZZ_CHECK(policy.same_external == shared);
    FUZZ_CHECK(policy.punch == (!shared && nat_traversal));
    // Every relay dialled is one the peer offered, as the URL reader reads it (a bare path gains its "/").
    for (const auto& r : policy.dial_addr.relay_urls()) {
        const bool offered = std::any_of(peer.relay.begin(), peer.relay.end(), [&](const std::string& text) {
            auto as_is = taln_base::RelayUrl::from_str(text);
            auto slashed = taln_base::RelayUrl::from_str(text + "/");
            return (as_is && *as_is == r) || (slashed && *slashed == r);
        });
        FUZZ_CHECK(offered);
    }
    const std::vector<SocketAddr> addrs = policy.dial_addr.ip_addrs();
    for (const auto& a : addrs) {
        FUZZ_CHECK(canonical_addr(a) == a);
        // A public address counts as offered only while punching; otherwise each dialled address
        // must match a lan entry. Both sides are compared in canonical form because the policy's
        // addresses are canonical.
        const bool offered = std::any_of(peer.lan.begin(), peer.lan.end(), [&](const SocketAddr& l) {
            return canonical_addr(l) == a;
        }) || (policy.punch && std::any_of(peer.public_addrs.begin(), peer.public_addrs.end(), [&](const SocketAddr& p) {
            return canonical_addr(p) == a;
        }));
        FUZZ_CHECK(offered);
    }
    // The reverse direction: no lan address may be dropped, whether or not punch is set. Public
    // addresses get no such check.
    for (const auto& l : peer.lan) FUZZ_CHECK(contains(addrs, canonical_addr(l)));
}

void check_local(const ExchangeInfo& peer) {
    // Both lists are merged so that the split has to follow from each address itself, not from the
    // list the peer put it in.
    std::vector<SocketAddr> direct = peer.lan;
    direct.insert(direct.end(), peer.public_addrs.begin(), peer.public_addrs.end());
    const ExchangeInfo mine = local_exchange_info(peer.endpoint_id, peer.relay, direct);
    FUZZ_CHECK(mine.nat_traversal && mine.relay == peer.relay);
    for (const auto& a : mine.lan) FUZZ_CHECK(canonical_addr(a) == a && is_local_ip(a.ip()));
    for (const auto& a : mine.public_addrs) FUZZ_CHECK(canonical_addr(a) == a && !is_local_ip(a.ip()));
    // Together with the two loops above, this shows that the split loses no address.
    for (const auto& a : direct) {
        FUZZ_CHECK(contains(mine.lan, canonical_addr(a)) || contains(mine.public_addrs, canonical_addr(a)));
    }
    FUZZ_CHECK(sorted_unique(mine.external));
    for (const auto& e : mine.external) FUZZ_CHECK(e.find('%') == std::string::npos);
    round_trip(mine);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto info = ExchangeInfo::deserialize(text);
    if (!info) {
        FUZZ_CHECK(!info.error().to_string().empty());
        return 0;
    }
    round_trip(*info);
    check_local(*info);
    // Only external is filled in, with one IPv4 and one IPv6 entry, so an input reaches the shared
    // case by listing either string exactly.
    ExchangeInfo local;
    local.external = {"203.0.113.7", "2001:db8::1"};
    // Built once, on the first input that reads, from a fixed seed, so a saved input meets the
    // same key when replayed.
    static const taln_base::PublicKey peer_key = [] {
        std::array<std::uint8_t, taln_base::SecretKey::length> seed{};
        seed.fill(7);
        return taln_base::SecretKey::from_bytes(seed).public_key();
    }();
    // Both settings run on each record, since with false punch must stay off even when no external
    // address is shared.
    check_policy(local, peer_key, *info, true);
    check_policy(local, peer_key, *info, false);
    return 0;
}

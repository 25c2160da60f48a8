/*
 * Makes random IPv6 addresses that stand for endpoint ids, relay paths and custom addresses,
 * remembers the key behind each, and sorts a socket address back into its kind. A map's get
 * records a new pair in both directions under one lock, and key_of reads the reverse direction.
 * Classification looks at the first eight bytes and asks no map, so an address can be classed as
 * mapped and still have no key.
 */
#include "taln/socket/mapped_addrs.hpp"

#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"

#include <algorithm>

namespace taln::socket {

namespace detail {

template <class Kind>
MappedAddr<Kind> MappedAddr<Kind>::generate() {
    Ipv6Octets octets{};
    std::copy(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), octets.begin());
    // The subnet word goes in high byte first, the order in which MultipathMappedAddr::from reads
    // it back: 0x0001 becomes the bytes 00 01.
    octets[6] = static_cast<std::uint8_t>(Kind::subnet >> 8);
    octets[7] = static_cast<std::uint8_t>(Kind::subnet & 0xff);
    support::crypto::random_bytes(std::span(octets).subspan(8));
    return MappedAddr(octets);
}

template <class Kind>
std::string MappedAddr<Kind>::debug_string() const {
    return fmt::format("{}({})", Kind::name, taln_base::ipv6_to_string(octets_));
}

template class MappedAddr<EndpointIdKind>;
template class MappedAddr<RelayKind>;
template class MappedAddr<CustomKind>;

}  // namespace detail

MultipathMappedAddr MultipathMappedAddr::from(const SocketAddr& addr) {
    if (addr.is_v4()) return MultipathMappedAddr(addr);
    const Ipv6Octets& ip = addr.ipv6();
    if (!std::equal(kMappedAddrPrefix.begin(), kMappedAddrPrefix.end(), ip.begin())) {
        return MultipathMappedAddr(addr);
    }
    // Bytes 00 03 give 3, the custom kind; 00 02 belongs to no kind, so that address stays a plain
    // IP address.
    switch ((std::uint16_t{ip[6]} << 8) | ip[7]) {
        case EndpointIdMappedAddr::kSubnet: return MultipathMappedAddr(EndpointIdMappedAddr(ip));
        case RelayMappedAddr::kSubnet: return MultipathMappedAddr(RelayMappedAddr(ip));
        case CustomMappedAddr::kSubnet: return MultipathMappedAddr(CustomMappedAddr(ip));
        default: return MultipathMappedAddr(addr);
    }
}

namespace {

std::string key_debug(const taln_base::PublicKey& k) { return k.debug_string(); }
std::string key_debug(const RelayAddrKey& k) {
    return fmt::format("({}, {})", k.first.debug_string(), k.second.debug_string());
}
std::string key_debug(const taln_base::CustomAddr& k) { return k.debug_string(); }

}  // namespace

template <class K, class V>
V AddrMap<K, V>::get(const K& key) const {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->addrs.find(key); it != inner_->addrs.end()) return it->second;
    // An address already given to another key would make the reverse lookup ambiguous, so new ones
    // are drawn until one is free. The lock covers both the search and the insertion, so two
    // callers racing on a new key get the same address.
    V addr = V::generate();
    while (inner_->lookup.contains(addr)) addr = V::generate();
    inner_->addrs.emplace(key, addr);
    inner_->lookup.emplace(addr, key);
    TLOG_TRACE("taln::socket::mapped_addrs", {{"addr", addr.debug_string()}, {"key", key_debug(key)}},
               "generated new addr");
    return addr;
}

template <class K, class V>
std::optional<K> AddrMap<K, V>::key_of(const V& addr) const {
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->lookup.find(addr); it != inner_->lookup.end()) return it->second;
    return std::nullopt;
}

template class AddrMap<taln_base::PublicKey, EndpointIdMappedAddr>;
template class AddrMap<RelayAddrKey, RelayMappedAddr>;
template class AddrMap<taln_base::CustomAddr, CustomMappedAddr>;

}  // namespace taln::socket

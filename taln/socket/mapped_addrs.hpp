// Synthetic IPv6 addresses through which the QUIC layer addresses remote endpoints, relay paths and
// custom-transport paths, and the maps that hand them out and resolve them.
//
// Layout: fd15:70a:510b (a unique local /48), then a 16-bit subnet word naming the kind, then 8 random
// bytes. Handed to QUIC as [addr]:12345; the port means nothing and is ignored when classifying.
#pragma once

#include "taln_base/endpoint_addr.hpp"
#include "taln_base/key.hpp"
#include "taln_base/relay_url.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace taln::socket {

using taln_base::Ipv6Octets;
using taln_base::SocketAddr;

inline constexpr std::array<std::uint8_t, 6> kMappedAddrPrefix{0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
inline constexpr std::uint16_t kMappedAddrPort = 12345;

class MultipathMappedAddr;

namespace detail {

struct EndpointIdKind {
    static constexpr std::uint16_t subnet = 0x0000;
    static constexpr std::string_view name = "EndpointIdMappedAddr";
};
struct RelayKind {
    static constexpr std::uint16_t subnet = 0x0001;
    static constexpr std::string_view name = "RelayMappedAddr";
};
struct CustomKind {
    static constexpr std::uint16_t subnet = 0x0003;
    static constexpr std::string_view name = "CustomMappedAddr";
};

// One kind of mapped address: the 16 bytes, compared and hashed as a whole.
template <class Kind>
class MappedAddr {
public:
    static constexpr std::uint16_t kSubnet = Kind::subnet;

    // A fresh address with 8 random bytes of interface id; duplicates are the map's business.
    static MappedAddr generate();

    const Ipv6Octets& octets() const { return octets_; }
    // [addr]:12345, flow information and scope id 0.
    SocketAddr socket_addr() const { return SocketAddr::v6(octets_, kMappedAddrPort); }
    // "EndpointIdMappedAddr(fd15:70a:510b::…)".
    std::string debug_string() const;

    friend bool operator==(const MappedAddr&, const MappedAddr&) = default;

private:
    friend class taln::socket::MultipathMappedAddr;
    explicit MappedAddr(const Ipv6Octets& octets) : octets_(octets) {}

    Ipv6Octets octets_;
};

}  // namespace detail

using EndpointIdMappedAddr = detail::MappedAddr<detail::EndpointIdKind>;
using RelayMappedAddr = detail::MappedAddr<detail::RelayKind>;
using CustomMappedAddr = detail::MappedAddr<detail::CustomKind>;

// What a socket address that QUIC uses stands for.
class MultipathMappedAddr {
public:
    enum class Kind : std::uint8_t { EndpointId, Relay, Ip, Custom };

    // Total: an address outside the mapped ranges (or with an unused subnet word) is `Ip`, kept whole.
    static MultipathMappedAddr from(const SocketAddr& addr);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const EndpointIdMappedAddr* endpoint_id() const { return std::get_if<EndpointIdMappedAddr>(&v_); }
    const RelayMappedAddr* relay() const { return std::get_if<RelayMappedAddr>(&v_); }
    const SocketAddr* ip() const { return std::get_if<SocketAddr>(&v_); }
    const CustomMappedAddr* custom() const { return std::get_if<CustomMappedAddr>(&v_); }

    friend bool operator==(const MultipathMappedAddr&, const MultipathMappedAddr&) = default;

private:
    template <class T>
    explicit MultipathMappedAddr(T v) : v_(std::move(v)) {}

    std::variant<EndpointIdMappedAddr, RelayMappedAddr, SocketAddr, CustomMappedAddr> v_;
};

// The key of the relay map: a relay and the endpoint reached through it.
using RelayAddrKey = std::pair<taln_base::RelayUrl, taln_base::PublicKey>;

template <class K>
struct AddrKeyHash : std::hash<K> {};
template <>
struct AddrKeyHash<RelayAddrKey> {
    std::size_t operator()(const RelayAddrKey& k) const noexcept {
        std::size_t h = std::hash<taln_base::RelayUrl>{}(k.first);
        return h ^
               (std::hash<taln_base::PublicKey>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
    }
};

struct MappedAddrHash {
    template <class Kind>
    std::size_t operator()(const detail::MappedAddr<Kind>& a) const noexcept {
        // The last 8 bytes are random.
        std::uint64_t v = 0;
        for (std::size_t i = 8; i < 16; ++i) v = (v << 8) | a.octets()[i];
        return std::hash<std::uint64_t>{}(v);
    }
};

// A two-way map between keys and the mapped addresses handed out for them. Copies share the same maps;
// entries live as long as the last copy. Thread-safe; the lock is held for one call only.
template <class K, class V>
class AddrMap {
public:
    AddrMap() : inner_(std::make_shared<Inner>()) {}

    // The address of `key`, generated and registered on first use.
    V get(const K& key) const;
    // The key registered for `addr`, if any.
    std::optional<K> key_of(const V& addr) const;

private:
    struct Inner {
        std::mutex mutex;
        std::unordered_map<K, V, AddrKeyHash<K>> addrs;
        std::unordered_map<V, K, MappedAddrHash> lookup;
    };
    std::shared_ptr<Inner> inner_;
};

extern template class AddrMap<taln_base::PublicKey, EndpointIdMappedAddr>;
extern template class AddrMap<RelayAddrKey, RelayMappedAddr>;
extern template class AddrMap<taln_base::CustomAddr, CustomMappedAddr>;

// The socket's three maps.
struct MappedAddrs {
    AddrMap<taln_base::PublicKey, EndpointIdMappedAddr> endpoint_addrs;
    AddrMap<RelayAddrKey, RelayMappedAddr> relay_addrs;
    AddrMap<taln_base::CustomAddr, CustomMappedAddr> custom_addrs;
};

}  // namespace taln::socket

/*
 * Checks the two-way link between transport-level keys and the synthetic IPv6 addresses that stand
 * for them. Socket addresses are first classified into a kind by prefix and subnet, and freshly
 * generated addresses are sent back through the same classifier to show that both directions
 * agree. The AddrMap tests build on that: a key is turned into an address, the address is resolved
 * back to the key, and copies, threads and the trace log are checked for agreeing on a single
 * address per key.
 */
#include "taln/socket/mapped_addrs.hpp"

#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using taln::socket::CustomMappedAddr;
using taln::socket::EndpointIdMappedAddr;
using taln::socket::MultipathMappedAddr;
using taln::socket::RelayMappedAddr;
using taln_base::PublicKey;
using taln_base::SocketAddr;
using Kind = MultipathMappedAddr::Kind;

// Deterministic in n: the same n gives the same key again, so tests call key(1) repeatedly instead
// of keeping it.
PublicKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = n;
    seed[1] = 0x5a;
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// A text that does not parse is recorded as a failure and yields a default address, so the caller
// goes on without touching an empty result.
SocketAddr sock(std::string_view text) {
    auto a = SocketAddr::parse(text);
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr());
}

TEST(MappedAddrs, ClassificationOfSocketAddresses) {
    struct Case {
        std::string addr;
        Kind kind;
    };
    // The fourth group decides the kind once the first three match: 0 is EndpointId, 1 Relay, 3
    // Custom, and 2 falls back to Ip. The 100 case has bytes 01 00, so a classifier that looked at
    // the low byte alone would take it for EndpointId. The next two cases change one byte of the
    // prefix, at its end and at its start.
    const std::vector<Case> cases = {
        {"[fd15:70a:510b::5]:12345", Kind::EndpointId},
        {"[fd15:70a:510b:1:a:b:c:d]:7", Kind::Relay},
        {"[fd15:70a:510b:3:0:0:0:1]:1", Kind::Custom},
        {"[fd15:70a:510b:2::1]:12345", Kind::Ip},
        {"[fd15:70a:510b:100::1]:12345", Kind::Ip},
        {"[fd15:70a:510c::1]:12345", Kind::Ip},
        {"[fc15:70a:510b::1]:12345", Kind::Ip},
        {"[::ffff:192.0.2.1]:12345", Kind::Ip},
        {"192.0.2.1:12345", Kind::Ip},
    };
    for (const auto& c : cases) {
        SocketAddr addr = sock(c.addr);
        auto m = MultipathMappedAddr::from(addr);
        EXPECT_EQ(m.kind(), c.kind) << c.addr;
        if (c.kind == Kind::Ip) {
            ASSERT_NE(m.ip(), nullptr);
            EXPECT_EQ(*m.ip(), addr) << c.addr;  // kept whole, port included
        }
    }
    // The mapped value keeps all 16 bytes, random ones included, and drops the port.
    auto relay = MultipathMappedAddr::from(sock("[fd15:70a:510b:1:a:b:c:d]:7"));
    ASSERT_NE(relay.relay(), nullptr);
    EXPECT_EQ(relay.relay()->octets(), sock("[fd15:70a:510b:1:a:b:c:d]:1").ipv6());
    // The input port was 7; 12345 is the fixed port that socket_addr() puts on a mapped address.
    EXPECT_EQ(relay.relay()->socket_addr().to_string(), "[fd15:70a:510b:1:a:b:c:d]:12345");
    EXPECT_EQ(relay.relay()->debug_string(), "RelayMappedAddr(fd15:70a:510b:1:a:b:c:d)");
    EXPECT_EQ(MultipathMappedAddr::from(sock("[fd15:70a:510b::5]:1")).endpoint_id()->debug_string(),
              "EndpointIdMappedAddr(fd15:70a:510b::5)");
}

// Any T other than the first two goes to custom(). The branches return different pointer types, so
// a plain if would not compile.
template <class T>
const T* as(const MultipathMappedAddr& m) {
    if constexpr (std::is_same_v<T, EndpointIdMappedAddr>) {
        return m.endpoint_id();
    } else if constexpr (std::is_same_v<T, RelayMappedAddr>) {
        return m.relay();
    } else {
        return m.custom();
    }
}

// A fatal assertion here leaves only this function, so the caller still goes on to check the next
// type.
template <class T>
void check_generated(Kind kind, std::uint16_t subnet) {
    T a = T::generate();
    T b = T::generate();
    EXPECT_NE(a, b);
    SocketAddr s = a.socket_addr();
    EXPECT_TRUE(s.is_v6());
    EXPECT_EQ(s.port(), 12345);
    EXPECT_EQ(s.flowinfo(), 0u);
    EXPECT_EQ(s.scope_id(), 0u);
    const auto& o = a.octets();
    EXPECT_TRUE(std::equal(taln::socket::kMappedAddrPrefix.begin(), taln::socket::kMappedAddrPrefix.end(),
                           o.begin()));
    // Bytes 6 and 7 form the fourth group, high byte first: 00 and 03 give 0x0003.
    EXPECT_EQ((o[6] << 8) | o[7], subnet);
    auto back = MultipathMappedAddr::from(s);
    EXPECT_EQ(back.kind(), kind);
    ASSERT_NE(as<T>(back), nullptr);
    EXPECT_EQ(*as<T>(back), a);
}

TEST(MappedAddrs, GeneratedAddressesCarryTheirKindAndRoundTrip) {
    check_generated<EndpointIdMappedAddr>(Kind::EndpointId, 0x0000);
    check_generated<RelayMappedAddr>(Kind::Relay, 0x0001);
    check_generated<CustomMappedAddr>(Kind::Custom, 0x0003);
}

TEST(AddrMap, GetIsStableAndKeyOfResolvesOnlyItsOwnAddresses) {
    taln::socket::MappedAddrs maps;
    EndpointIdMappedAddr a1 = maps.endpoint_addrs.get(key(1));
    EXPECT_EQ(maps.endpoint_addrs.get(key(1)), a1);
    EndpointIdMappedAddr a2 = maps.endpoint_addrs.get(key(2));
    EXPECT_NE(a1, a2);
    EXPECT_EQ(maps.endpoint_addrs.key_of(a1), key(1));
    EXPECT_EQ(maps.endpoint_addrs.key_of(a2), key(2));
    // This address was generated outside the map, so it has no key there although its prefix and
    // subnet are valid.
    EXPECT_EQ(maps.endpoint_addrs.key_of(EndpointIdMappedAddr::generate()), std::nullopt);

    // Copies share the maps; a separate map knows nothing of them.
    auto copy = maps.endpoint_addrs;
    EXPECT_EQ(copy.get(key(1)), a1);
    taln::socket::MappedAddrs other;
    EXPECT_EQ(other.endpoint_addrs.key_of(a1), std::nullopt);

    auto relay = *taln_base::RelayUrl::from_str("https://r.example");
    RelayMappedAddr r1 = maps.relay_addrs.get({relay, key(1)});
    RelayMappedAddr r2 = maps.relay_addrs.get({relay, key(2)});
    EXPECT_NE(r1, r2);
    // The URL with a trailing slash must count as the same key as the one without, or one relay
    // would get two addresses.
    EXPECT_EQ(maps.relay_addrs.get({*taln_base::RelayUrl::from_str("https://r.example/"), key(1)}), r1);
    EXPECT_EQ(maps.relay_addrs.key_of(r2), (taln::socket::RelayAddrKey{relay, key(2)}));

    taln_base::CustomAddr c(7, std::vector<std::uint8_t>{1, 2});
    CustomMappedAddr m = maps.custom_addrs.get(c);
    EXPECT_EQ(maps.custom_addrs.key_of(m), c);
    // A separately built key with equal contents finds the same address, so lookup goes by value.
    EXPECT_EQ(maps.custom_addrs.get(taln_base::CustomAddr(7, std::vector<std::uint8_t>{1, 2})), m);
}

TEST(AddrMap, ConcurrentCallersAgreeOnEveryAddress) {
    taln::socket::AddrMap<PublicKey, EndpointIdMappedAddr> map;
    constexpr int kThreads = 8;
    constexpr int kKeys = 64;
    std::vector<PublicKey> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(key(static_cast<std::uint8_t>(i)));
    // Sized up front so that a thread appends only to its own inner vector and the outer one never
    // changes; the map is then the only object the threads contend for.
    std::vector<std::vector<EndpointIdMappedAddr>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kKeys; ++i) {
                // Thread t starts at key t, so the threads race to create different entries as
                // well as to look up ones that another thread has just made.
                seen[t].push_back(map.get(keys[static_cast<std::size_t>((i + t) % kKeys)]));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<taln_base::Ipv6Octets> distinct;
    for (int i = 0; i < kKeys; ++i) {
        EndpointIdMappedAddr first = seen[0][static_cast<std::size_t>(i)];
        distinct.insert(first.octets());
        for (int t = 1; t < kThreads; ++t) {
            // Undoes the rotation: thread t saw key i at step (i - t + 64) % 64. For t = 3 and i =
            // 1 that is step 62, and (62 + 3) % 64 is 1 again. Adding kKeys keeps the index from
            // going negative.
            EXPECT_EQ(seen[t][static_cast<std::size_t>((i - t + kKeys) % kKeys)], first);
        }
        EXPECT_EQ(map.key_of(first), keys[static_cast<std::size_t>(i)]);
    }
    // Agreement between threads alone would also hold if two keys shared an address; the set size
    // rules that out.
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kKeys));
}

TEST(AddrMap, NewAddressesAreTracedOnce) {
    support::log::Capture capture;
    taln::socket::AddrMap<taln_base::CustomAddr, CustomMappedAddr> map;
    taln_base::CustomAddr c(42, std::vector<std::uint8_t>{1});
    CustomMappedAddr m = map.get(c);
    // The second lookup finds the existing entry and must add no event.
    map.get(c);
    auto events = capture.events_for("taln::socket::mapped_addrs");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, support::log::Level::Trace);
    EXPECT_EQ(events[0].message, "generated new addr");
    EXPECT_EQ(events[0].field("addr"), m.debug_string());
    EXPECT_EQ(events[0].field("key"), "CustomAddr { id: 42, data: [01] }");
}

}  // namespace

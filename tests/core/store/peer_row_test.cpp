// The stored row format and the address keep rules.
#include "core/store/peer_row.hpp"

#include "store_test_util.hpp"
#include "support/json/json.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace store_test;
using tolvane::store::PeerRow;
using tolvane::store::StoreError;
using taln_base::EndpointAddr;
using taln_base::TransportAddr;
namespace json = support::json;

TEST(PeerRowJson, WritesMembersInFixedOrderAndReadsBack) {
    PeerRow row;
    row.endpoint_id = id_for(1);
    row.source = "connected";
    row.first_seen = 1700000000000;
    row.last_seen = 1700000000123;
    row.last_active = 0;
    row.addr = tolvane::store::addr_to_value(EndpointAddr(key_for(1), {ip("192.168.1.5:7000")}));
    row.online = true;

    const std::string text = tolvane::store::write_row(row);
    // The text is compared whole, so a change in member order, spacing or number format fails
    // here. The endpoint id appears twice, once as the row's own and once inside the address.
    EXPECT_EQ(text, "{\"endpointId\":\"" + id_for(1) +
                        "\",\"source\":\"connected\",\"firstSeen\":1700000000000,\"lastSeen\":1700000000123,"
                        "\"lastActive\":0,\"addr\":{\"addrs\":[{\"Ip\":\"192.168.1.5:7000\"}],\"id\":\"" +
                        id_for(1) + "\"},\"online\":true}");
    auto back = tolvane::store::read_row(text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, row);

    // A missing address is written as an explicit null instead of being left out, although the
    // reader accepts both forms.
    row.addr.reset();
    EXPECT_NE(tolvane::store::write_row(row).find("\"addr\":null,"), std::string::npos);
}

TEST(PeerRowJson, AcceptsAbsentOrNullAddrAndRefusesOtherDamage) {
    const std::string id = id_for(2);
    // A valid beginning shared by the cases, so that each one differs only in the members that
    // follow.
    const std::string head = "{\"endpointId\":\"" + id + "\",\"source\":\"mdns\",";
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    };
    // The reader checks that the times are whole numbers not below zero and that online is a
    // boolean, and it refuses a row lacking one of them. It does not look inside addr: [1,2] is
    // accepted here, and whether it is a usable address is decided later by addr_from_value.
    const std::vector<Case> cases = {
        {"addr absent", head + "\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":3,\"online\":false}", true},
        {"addr null",
         head + "\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":3,\"addr\":null,\"online\":false}", true},
        {"addr of another shape",
         head + "\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":3,\"addr\":[1,2],\"online\":false}", true},
        {"missing online", head + "\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":3}", false},
        {"missing firstSeen", head + "\"lastSeen\":2,\"lastActive\":3,\"online\":true}", false},
        {"negative time", head + "\"firstSeen\":-1,\"lastSeen\":2,\"lastActive\":3,\"online\":true}", false},
        {"fractional time", head + "\"firstSeen\":1.5,\"lastSeen\":2,\"lastActive\":3,\"online\":true}",
         false},
        {"online as text", head + "\"firstSeen\":1,\"lastSeen\":2,\"lastActive\":3,\"online\":\"yes\"}",
         false},
        {"truncated", head + "\"firstSeen\":1,\"lastSe", false},
        {"not JSON", "peer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto row = tolvane::store::read_row(c.text);
        EXPECT_EQ(row.has_value(), c.ok);
        if (!row) {
            EXPECT_TRUE(row.error().is(StoreError::BadRow));
            // The reader's own message, with its position.
            EXPECT_NE(row.error().to_string().find(" at line 1 column "), std::string::npos)
                << row.error().to_string();
        } else {
            // The accepted texts all carry 1 and 3, so these checks show that the members after a
            // skipped or odd addr were still read into the right fields.
            EXPECT_EQ(row->first_seen, 1u);
            EXPECT_EQ(row->last_active, 3u);
        }
    }
}

TEST(IsLocalIp, FollowsThePrivateAndLinkLocalRanges) {
    // Where a range has awkward limits both ends are listed: 172.16 to 172.31, 100.64 to 100.127,
    // fe80 to febf and fc00 to fdff. The unspecified and broadcast addresses count as local too,
    // and an IPv4-mapped address is judged by the IPv4 address inside it.
    const std::vector<std::string> local = {
        "10.1.2.3",
        "127.0.0.1",
        "172.16.0.1",
        "172.31.255.255",
        "192.168.0.1",
        "169.254.1.1",
        "100.64.0.1",
        "100.127.255.255",
        "0.0.0.0",
        "255.255.255.255",
        "::1",
        "::",
        "fe80::1",
        "febf::1",
        "fc00::1",
        "fdff::1",
        "::ffff:192.168.1.1",
        "::ffff:0.0.0.0",
    };
    const std::vector<std::string> not_local = {
        "172.15.255.255", "172.32.0.1",  "192.169.0.1",   "100.63.255.255",
        "100.128.0.1",    "203.0.113.5", "fec0::1",       "fe00::1",
        "ff02::1",        "2001:db8::1", "::192.168.1.1", "::ffff:203.0.113.5",
    };
    // Text that does not parse as IPv4 is tried as IPv6, so each entry reaches the is_local_ip
    // overload for its own family. The ASSERT ends only this call, and the remaining entries are
    // still checked.
    auto check = [](const std::string& text, bool expected) {
        SCOPED_TRACE(text);
        if (auto v4 = taln_base::parse_ipv4(text)) {
            EXPECT_EQ(tolvane::store::is_local_ip(*v4), expected);
        } else {
            auto v6 = taln_base::parse_ipv6(text);
            ASSERT_TRUE(v6.has_value());
            EXPECT_EQ(tolvane::store::is_local_ip(*v6), expected);
        }
    };
    for (const auto& t : local) check(t, true);
    for (const auto& t : not_local) check(t, false);
}

// The result is ordered by address and not by how the list was written, and that order decides
// which addresses prune_addrs keeps.
std::set<TransportAddr> set_of(std::initializer_list<TransportAddr> addrs) {
    return std::set<TransportAddr>(addrs);
}

TEST(PruneAddrs, KeepsLocalAddressesWithRealPortsAndTheLastFourOfEachKind) {
    struct Case {
        std::string name;
        std::set<TransportAddr> in;
        std::set<TransportAddr> out;
    };
    const std::vector<Case> cases = {
        {"port 0, unspecified and public addresses are dropped",
         set_of({ip("192.168.1.2:0"), ip("0.0.0.0:5000"), ip("[::]:5000"), ip("8.8.8.8:5000"),
                 ip("[2001:db8::1]:5000"), ip("10.0.0.1:5000")}),
         set_of({ip("10.0.0.1:5000")})},
        {"one address per IP, the later one in set order wins",
         set_of({ip("192.168.1.2:6000"), ip("192.168.1.2:5000"), ip("[fe80::1]:1"), ip("[fe80::1]:2")}),
         set_of({ip("192.168.1.2:6000"), ip("[fe80::1]:2")})},
        {"an IPv4 address and its IPv4-mapped form are different IPs",
         set_of({ip("192.168.1.2:5000"), ip("[::ffff:192.168.1.2]:5000")}),
         set_of({ip("192.168.1.2:5000"), ip("[::ffff:192.168.1.2]:5000")})},
        {"six relay URLs keep the last four in set order",
         set_of({relay("https://r1.example/"), relay("https://r2.example/"), relay("https://r3.example/"),
                 relay("https://r4.example/"), relay("https://r5.example/"), relay("https://r6.example/")}),
         set_of({relay("https://r3.example/"), relay("https://r4.example/"), relay("https://r5.example/"),
                 relay("https://r6.example/")})},
        {"five local IPs keep the last four",
         set_of({ip("10.0.0.1:1"), ip("10.0.0.2:1"), ip("10.0.0.3:1"), ip("10.0.0.4:1"), ip("10.0.0.5:1")}),
         set_of({ip("10.0.0.2:1"), ip("10.0.0.3:1"), ip("10.0.0.4:1"), ip("10.0.0.5:1")})},
        {"relay and custom addresses share one list of four, custom last in set order",
         set_of({relay("https://r1.example/"), relay("https://r2.example/"), relay("https://r3.example/"),
                 custom(7, {1}), custom(7, {2}), ip("10.0.0.1:1")}),
         set_of({relay("https://r2.example/"), relay("https://r3.example/"), custom(7, {1}), custom(7, {2}),
                 ip("10.0.0.1:1")})},
        {"a real port on a local address survives whatever the family",
         set_of({ip("127.0.0.1:1"), ip("[::1]:65535"), ip("[fd00::5]:9")}),
         set_of({ip("127.0.0.1:1"), ip("[::1]:65535"), ip("[fd00::5]:9")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tolvane::store::prune_addrs(c.in), c.out);
    }
}

TEST(MergeAddrs, JoinsTheStoredAddressWithTheGivenOneAndPrunes) {
    const auto id = key_for(3);
    // A second key, used as the id of a stored address, shows which of the two ids survives a
    // merge.
    const auto other = key_for(4);
    const EndpointAddr given(id,
                             {ip("192.168.1.9:4000"), ip("203.0.113.5:4000"), relay("https://r9.example/")});
    struct Case {
        std::string name;
        // An empty optional means that nothing is stored, which is a different input from a stored
        // JSON null; both lead to the given address alone.
        std::optional<json::Value> stored;
        EndpointAddr expected;
    };
    const std::vector<Case> cases = {
        {"no stored value", std::nullopt,
         EndpointAddr(id, {ip("192.168.1.9:4000"), relay("https://r9.example/")})},
        {"stored value of another shape is replaced", json::Value::parse(R"({"addrs":"none"})"),
         EndpointAddr(id, {ip("192.168.1.9:4000"), relay("https://r9.example/")})},
        {"stored null is replaced", json::Value(nullptr),
         EndpointAddr(id, {ip("192.168.1.9:4000"), relay("https://r9.example/")})},
        // The stored id stays; the stored address with the same IP loses to the later port in set order.
        {"stored addresses are kept and pruned with the new ones",
         tolvane::store::addr_to_value(EndpointAddr(
             other, {ip("192.168.1.9:5000"), ip("198.51.100.1:1"), relay("https://r1.example/")})),
         EndpointAddr(other,
                      {ip("192.168.1.9:5000"), relay("https://r1.example/"), relay("https://r9.example/")})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json::Value merged = tolvane::store::merge_addrs(c.stored, given);
        // Reading the merged value back compares it as an address and also proves that what
        // merge_addrs produces can be read again by the next merge.
        auto addr = tolvane::store::addr_from_value(merged);
        ASSERT_TRUE(addr.has_value()) << merged.dump();
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: the result is 0 on a match and npos otherwise.
        EXPECT_EQ(*addr, c.expected);
        // Stored in name order: "addrs" before "id".
        EXPECT_EQ(json::to_compact_string(merged).rfind("{\"addrs\":[", 0), 0u);
    }
}

}  // namespace

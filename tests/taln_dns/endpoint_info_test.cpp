/*
 * Checks the round trip between an endpoint record and its TXT texts of the form key=value, and
 * the reading of an endpoint id from a DNS name. Data flows from EndpointData through
 * to_txt_strings, back through parse_txt_attrs into an attribute map, and from there through
 * endpoint_info_from_attrs into a record. The two reading steps differ in strictness: a malformed
 * text or unknown key fails the whole parse, while a value that does not parse is dropped later
 * and the rest is kept. The remaining tests cover the record itself: insertion order, duplicates,
 * filters and conversion to an address.
 */
#include "taln_dns/endpoint_info.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

using namespace taln_dns;
using support::Error;
using taln_base::KeyParsingError;
using taln_base::SecretKey;
using Texts = std::vector<std::string>;

// Fills the whole 32-byte seed with n, so the same n gives the same key on each call and tests can
// compare ids made by separate calls.
EndpointId test_id(std::uint8_t n = 1) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return SecretKey::from_bytes(seed).public_key();
}

// This helper and the two after it dereference the parse result unchecked, so pass them only text
// that is known to parse.
RelayUrl relay(std::string_view text) { return *RelayUrl::from_str(text); }
SocketAddr sock(std::string_view text) { return *SocketAddr::parse(text); }
UserData user(std::string_view text) { return *UserData::from_str(text); }

// ---- writing ---------------------------------------------------------------------------------------

TEST(TxtAttrs, WritesKeysGroupedInKeyOrderAndValuesInListOrder) {
    // With id 42 these bytes are written as 2a_01ff: the id in hex, an underscore, then two hex
    // digits per byte (1 is 01, 255 is ff).
    const std::uint8_t custom_bytes[] = {1, 255};
    struct Case {
        const char* what;
        EndpointData data;
        Texts texts;
    };
    // Grouping is by key only: the relays were added last yet come first, while r2 stays ahead of
    // r1 as in the list. Empty user data still yields a text, whereas absent user data yields
    // none.
    const Case cases[] = {
        {"IPv4, custom, IPv6 and user data",
         EndpointData({sock("192.0.2.1:443"), CustomAddr(42, custom_bytes), sock("[2001:db8::1]:444")}, user("hi")),
         {"addr=192.0.2.1:443", "addr=2a_01ff", "addr=[2001:db8::1]:444", "user-data=hi"}},
        {"relay after two addresses comes first, nothing sorted by value",
         EndpointData({sock("192.0.2.9:1"), sock("192.0.2.1:2"), relay("https://r2.example"),
                       relay("https://r1.example/")}),
         {"relay=https://r2.example/", "relay=https://r1.example/", "addr=192.0.2.9:1", "addr=192.0.2.1:2"}},
        {"empty user data", EndpointData({}, user("")), {"user-data="}},
        {"nothing", EndpointData(), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_txt_strings(c.data), c.texts) << c.what;
}

// ---- reading ---------------------------------------------------------------------------------------

TEST(TxtAttrs, WrittenTextsReadBackToTheSameRecord) {
    const std::uint8_t custom_bytes[] = {0xde, 0xad};
    // The relay is deliberately last here. Writing groups by key, so the order changes once on the
    // way out and the record read back has to be compared with a reordered one.
    EndpointData data({sock("192.0.2.9:1"), CustomAddr(7, custom_bytes), sock("[fe80::1%3]:2"),
                       relay("https://relay.example/a/")},
                      user("name=value; x=y"));
    auto attrs = parse_txt_attrs(to_txt_strings(data));
    // Must stay fatal, because the next statement dereferences the result.
    ASSERT_TRUE(attrs) << attrs.error().to_string();
    EndpointInfo info = endpoint_info_from_attrs(test_id(), *attrs);
    EXPECT_EQ(info.endpoint_id, test_id());
    // The relay URL first, then the addresses in their old order; user data with "=" survives whole.
    EndpointData expected({relay("https://relay.example/a/"), sock("192.0.2.9:1"), CustomAddr(7, custom_bytes),
                           sock("[fe80::1%3]:2")},
                          user("name=value; x=y"));
    EXPECT_EQ(info.data, expected);
}

TEST(TxtAttrs, ValueIsEverythingAfterTheFirstEquals) {
    // Parsing only splits; it does not judge values. The text "addr==" becomes key addr with value
    // "=", which is no address but is still stored in the map.
    auto attrs = parse_txt_attrs(Texts{"user-data=a=b", "addr==", "relay=https://r.example/?q=1"});
    ASSERT_TRUE(attrs) << attrs.error().to_string();
    EXPECT_EQ(attrs->at(TalnAttr::UserData), Texts{"a=b"});
    EXPECT_EQ(attrs->at(TalnAttr::Addr), Texts{"="});
    EXPECT_EQ(attrs->at(TalnAttr::Relay), Texts{"https://r.example/?q=1"});
    // The unusable address value is dropped at this step without costing the record its user data.
    EXPECT_EQ(endpoint_info_from_attrs(test_id(), *attrs).data.user_data(), user("a=b"));
}

TEST(TxtAttrs, FirstBadTextFailsTheWholeRead) {
    struct Case {
        Texts texts;
        ParseError error;
        std::string message;
    };
    // Texts are checked in order and the first failure is the one reported: in the first case
    // "relay" wins over the later bad key, in the third the bad key wins over the later "relay". A
    // text without "=" is a format error, while "=value" has the separator but an empty key, so it
    // is a key error. Keys match exactly, including case, spaces and the hyphen.
    const Case cases[] = {
        {{"addr=192.0.2.1:1", "relay", "Relay=x"}, ParseError::UnexpectedFormat,
         "Expected format `key=value`, received `relay`"},
        {{"", "relay"}, ParseError::UnexpectedFormat, "Expected format `key=value`, received ``"},
        {{"Relay=https://r.example/", "relay"}, ParseError::AttrFromString, "Could not convert key to Attr"},
        {{"addr =192.0.2.1:1"}, ParseError::AttrFromString, "Could not convert key to Attr"},
        {{"=value"}, ParseError::AttrFromString, "Could not convert key to Attr"},
        {{"userdata=x"}, ParseError::AttrFromString, "Could not convert key to Attr"},
    };
    for (const auto& c : cases) {
        auto r = parse_txt_attrs(c.texts);
        ASSERT_FALSE(r) << c.message;
        EXPECT_TRUE(r.error().is(c.error)) << r.error().to_string();
        EXPECT_EQ(r.error().to_string(), c.message);
    }
    // No texts at all is a success with an empty map, not an error.
    EXPECT_TRUE(parse_txt_attrs(Texts{})->empty());
}

TEST(TxtAttrs, AttributeMapCanBeEditedBeforeBuildingTheRecord) {
    AttrMap attrs = *parse_txt_attrs(Texts{"relay=https://old.example/", "user-data=old"});
    // Assignment replaces the whole value list for the key, so the old relay does not linger
    // beside the new one.
    attrs[TalnAttr::Relay] = {"https://new.example/"};
    // Removing the key makes user data absent, which differs from leaving it with an empty value.
    attrs.erase(TalnAttr::UserData);
    EndpointInfo info = endpoint_info_from_attrs(test_id(), attrs);
    EXPECT_EQ(info.data, EndpointData({relay("https://new.example/")}));
}

// ---- values into a record --------------------------------------------------------------------------

TEST(EndpointInfoFromAttrs, SkipsValuesThatDoNotParseAndKeepsTheRest) {
    AttrMap attrs;
    attrs[TalnAttr::Relay] = {"not a url", "https://r.example", "/relative", "https://r.example/"};
    attrs[TalnAttr::Addr] = {"192.0.2.1", "", "192.0.2.1:80", "2a_0102", "2A_0102", "zz_00", "192.0.2.1:80",
                             "[::1]:5"};
    EndpointInfo info = endpoint_info_from_attrs(test_id(), attrs);
    const std::uint8_t custom_bytes[] = {1, 2};
    // "https://r.example" gains its "/" and then equals the last relay value; the custom id's hex digits may
    // be upper case; duplicates keep their first place.
    EndpointData expected({relay("https://r.example/"), sock("192.0.2.1:80"), CustomAddr(42, custom_bytes),
                           sock("[::1]:5")});
    EXPECT_EQ(info.data, expected);
    EXPECT_FALSE(info.data.user_data());
}

TEST(EndpointInfoFromAttrs, OnlyTheFirstUserDataCountsAndOnlyWhenItFits) {
    // 245 and 246 bytes sit on either side of the limit, so an off-by-one change in the check
    // shows up here.
    const std::string fits(245, 'u');
    const std::string too_long(246, 'u');
    std::string two_byte_chars;
    for (int i = 0; i < 123; ++i) two_byte_chars += "\xc3\xa9";  // 246 bytes, 123 characters
    struct Case {
        Texts values;
        std::optional<std::string> user_data;
    };
    // An overlong first value is not replaced by the second one: the result is no user data at
    // all. An empty string is valid and must come back as present.
    const Case cases[] = {
        {{fits}, fits},
        {{too_long}, {}},
        {{two_byte_chars}, {}},
        {{""}, ""},
        {{"first", "second"}, "first"},
        {{too_long, "second"}, {}},
    };
    for (const auto& c : cases) {
        AttrMap attrs{{TalnAttr::UserData, c.values}};
        auto got = endpoint_info_from_attrs(test_id(), attrs).data.user_data();
        // Presence is tested apart from content, so that the empty string is not mistaken for
        // missing user data.
        if (c.user_data) {
            ASSERT_TRUE(got) << c.values.front().size();
            EXPECT_EQ(got->as_str(), *c.user_data);
        } else {
            EXPECT_FALSE(got) << c.values.front().size();
        }
    }
    // An empty map gives a record equal to one built from the id alone; the id comes from the
    // argument, not from the attributes.
    EndpointInfo empty = endpoint_info_from_attrs(test_id(7), AttrMap{});
    EXPECT_EQ(empty, EndpointInfo(test_id(7)));
}

TEST(UserData, LimitCountsBytes) {
    EXPECT_EQ(UserData::from_str(std::string(245, 'x'))->as_str().size(), 245u);
    std::string two_byte_chars;
    for (int i = 0; i < 123; ++i) two_byte_chars += "\xc3\xa9";
    // Both texts are 246 bytes long, but the second has only 123 characters, so a limit counted in
    // characters would wrongly accept it.
    for (const std::string& text : {std::string(246, 'x'), two_byte_chars}) {
        auto r = UserData::from_str(text);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(MaxLengthExceededError::MaxLengthExceeded));
        EXPECT_EQ(r.error().to_string(), "max length exceeded");
        // The second constructor function has to enforce the same limit as from_str.
        EXPECT_FALSE(UserData::from_string(text));
    }
}

// ---- record names ----------------------------------------------------------------------------------

TEST(EndpointIdFromTxtName, ReadsTheSecondLabel) {
    const std::string z32 = test_id().encode_z32();
    // The key is 32 bytes, or 256 bits; at 5 bits per character that needs 52 characters, the last
    // one only partly used.
    ASSERT_EQ(z32.size(), 52u);
    struct Case {
        std::string name;
        std::optional<ParseError> error;
        std::string message;
    };
    // The checks are label count, then first label, then key. An empty name still counts as one
    // label, and "_taln." counts as two, so it passes the count and fails only when its empty
    // second label is decoded. Labels after the second are ignored, the prefix is case-sensitive,
    // and the key's ordinary to_string form is not accepted in place of the z32 form.
    const Case cases[] = {
        {"_taln." + z32, {}, ""},
        {"_taln." + z32 + ".dns.example.", {}, ""},
        {"_taln", ParseError::NumLabels, "Expected 2 labels, received 1"},
        {"", ParseError::NumLabels, "Expected 2 labels, received 1"},
        {"_other." + z32, ParseError::NotAnTalnRecord, "Record is not an `taln` record, expected `_taln`, got `_other`"},
        {"_TALN." + z32, ParseError::NotAnTalnRecord, "Record is not an `taln` record, expected `_taln`, got `_TALN`"},
        {"." + z32, ParseError::NotAnTalnRecord, "Record is not an `taln` record, expected `_taln`, got ``"},
        {"_taln.", ParseError::DecodingError, "ParseError::DecodingError"},
        {"_taln.notakey.example", ParseError::DecodingError, "ParseError::DecodingError"},
        {"_taln." + test_id().to_string(), ParseError::DecodingError, "ParseError::DecodingError"},
    };
    for (const auto& c : cases) {
        auto r = endpoint_id_from_txt_name(c.name);
        // An unset error marks a case that must succeed; the continue keeps it away from the
        // failure checks below.
        if (!c.error) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
            EXPECT_EQ(*r, test_id());
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is(*c.error)) << c.name << ": " << r.error().to_string();
        EXPECT_EQ(r.error().to_string(), c.message);
        // A decoding failure keeps the key parser's error as its source, so callers can still find
        // the cause. The null check must come before the dereference.
        if (*c.error == ParseError::DecodingError) {
            ASSERT_NE(r.error().source(), nullptr);
            EXPECT_TRUE(r.error().source()->kind<KeyParsingError>().has_value());
        }
    }
}

// ---- the record and its data -----------------------------------------------------------------------

TEST(EndpointData, KeepsInsertionOrderWithoutDuplicates) {
    EndpointData d({sock("192.0.2.2:1"), relay("https://r.example/"), sock("192.0.2.2:1"), sock("192.0.2.1:1")});
    EXPECT_EQ(d.addrs(), (std::vector<TransportAddr>{sock("192.0.2.2:1"), relay("https://r.example/"),
                                                      sock("192.0.2.1:1")}));
    // The text lacks the final slash but parses to the same URL as the one already present, so
    // nothing is added and the call returns false.
    EXPECT_FALSE(d.add_addr(relay("https://r.example")));
    d.add_relay_url(relay("https://s.example/"));
    EXPECT_EQ(d.addrs().back(), TransportAddr(relay("https://s.example/")));
    // Three distinct addresses from the constructor plus one new relay; the refused duplicate did
    // not count.
    EXPECT_EQ(d.addrs().size(), 4u);

    // The set sorts its members whatever order they are listed in: IPv4 before IPv6, then by port
    // for equal addresses. The record takes over that order.
    std::set<SocketAddr> set{sock("[::1]:2"), sock("192.0.2.7:7001"), sock("192.0.2.7:7000")};
    EXPECT_EQ(EndpointData::from_socket_addrs(set).addrs(),
              (std::vector<TransportAddr>{sock("192.0.2.7:7000"), sock("192.0.2.7:7001"), sock("[::1]:2")}));
}

TEST(EndpointData, ApplyFilter) {
    const EndpointData data({sock("192.0.2.1:1"), relay("https://r.example/"), sock("192.0.2.2:2")}, user("u"));
    EXPECT_EQ(data.apply_filter(AddrFilter()), data);
    EXPECT_EQ(AddrFilter().debug_string(), "identity");

    // Returning nullopt means "keep the list as it is", which is different from returning an empty
    // list.
    AddrFilter unchanged([](const std::vector<TransportAddr>&) { return std::nullopt; });
    EXPECT_EQ(data.apply_filter(unchanged), data);
    EXPECT_EQ(unchanged.debug_string(), "AddrFilter { .. }");

    // A new list: duplicates dropped (first kept), user data carried over.
    AddrFilter doubled([](const std::vector<TransportAddr>& addrs) {
        // Returns the list reversed and then repeated: a, b, c becomes c, b, a, c, b, a. Dropping
        // later duplicates leaves c, b, a.
        std::vector<TransportAddr> out;
        for (int i = 0; i < 2; ++i) {
            for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) out.push_back(*it);
        }
        return std::optional(out);
    });
    EndpointData filtered = data.apply_filter(doubled);
    EXPECT_EQ(filtered, EndpointData({sock("192.0.2.2:2"), relay("https://r.example/"), sock("192.0.2.1:1")}, user("u")));
    // Applying the filter to a temporary copy must give the same result as applying it to the
    // const object.
    EXPECT_EQ(EndpointData(data).apply_filter(doubled), filtered);
}

TEST(EndpointInfo, ToEndpointAddrSortsAndDropsUserData) {
    const std::uint8_t custom_bytes[] = {9};
    // The addresses go in with the custom one first and the IP addresses in descending order, so
    // the sorted result cannot come from insertion order.
    EndpointInfo info(test_id(), EndpointData({CustomAddr(1, custom_bytes), sock("192.0.2.2:2"),
                                               relay("https://r.example/"), sock("192.0.2.1:1")},
                                              user("u")));
    taln_base::EndpointAddr addr = info.to_endpoint_addr();
    EXPECT_EQ(addr.id(), test_id());
    std::vector<TransportAddr> order(addr.addrs().begin(), addr.addrs().end());
    // Sorting goes by kind first, relay, then IP, then custom, and by value within the IP
    // addresses.
    EXPECT_EQ(order, (std::vector<TransportAddr>{relay("https://r.example/"), sock("192.0.2.1:1"),
                                                 sock("192.0.2.2:2"), CustomAddr(1, custom_bytes)}));
    // The conversion is called on a copy, leaving info itself untouched.
    EXPECT_EQ(EndpointInfo(info).into_endpoint_addr(), addr);
}

}  // namespace

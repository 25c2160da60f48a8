/*
 * Pins down the text, JSON, ordering and equality rules of an endpoint's addresses. Socket, relay
 * and custom addresses are first tested alone, then as variants of one transport address, and
 * finally as the sorted, duplicate-free set that belongs to an endpoint id. Small helpers build
 * valid values from text, and tables pair each input with its printed form or exact error. Output
 * has one canonical form while input is more tolerant, so many cases print differently from what
 * was parsed.
 */
#include "taln_base/endpoint_addr.hpp"

#include "support/codec/codec.hpp"
#include "support/json/json.hpp"
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using taln_base::CustomAddr;
using taln_base::CustomAddrParseError;
using taln_base::EndpointAddr;
using taln_base::PublicKey;
using taln_base::RelayUrl;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

// A fixed seed gives the same id on each run, so expected JSON texts can be built from it.
PublicKey test_key() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// Dereferences without a check, so the text has to be a valid relay URL; refused URLs are tested
// through JSON instead.
RelayUrl relay(std::string_view text) { return *RelayUrl::from_str(text); }
SocketAddr sock(std::string_view text) {
    auto a = SocketAddr::parse(text);
    // A bad text marks the test as failed but lets it run on with a default address, so the other
    // checks still report.
    EXPECT_TRUE(a) << text;
    return a.value_or(SocketAddr());
}
CustomAddr custom(std::uint64_t id, std::vector<std::uint8_t> bytes) { return CustomAddr(id, bytes); }

// Parses each text and compares the printed form, which need not equal the input: "080" is
// accepted as a port and printed as 80, while an IPv4 part with a leading zero is refused.
TEST(SocketAddr, TextFormsParseAndPrint) {
    struct Case {
        std::string input;
        std::optional<std::string> printed;  // none: refused
    };
    const std::vector<Case> cases = {
        {"1.2.3.4:5", "1.2.3.4:5"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"255.255.255.255:65535", "255.255.255.255:65535"},
        {"1.2.3.4:080", "1.2.3.4:80"},
        {"[::1]:5", "[::1]:5"},
        {"[0:0:0:0:0:0:0:0]:1", "[::]:1"},
        {"[FE80::1%3]:7", "[fe80::1%3]:7"},
        {"[fe80::1%0]:7", "[fe80::1]:7"},
        {"[1:0:0:2:0:0:3:4]:1", "[1::2:0:0:3:4]:1"},
        {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},
        {"[1:2:3:4:5:6:7:0]:1", "[1:2:3:4:5:6:7:0]:1"},
        {"[1:2:3:4:5:6:7::]:1", "[1:2:3:4:5:6:7:0]:1"},
        {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
        {"[::ffff:102:304]:9", "[::ffff:1.2.3.4]:9"},
        {"[64:ff9b::1.2.3.4]:9", "[64:ff9b::102:304]:9"},
        {"1.2.3.4", std::nullopt},
        {"1.2.3:4", std::nullopt},
        {"01.2.3.4:5", std::nullopt},
        {"256.2.3.4:5", std::nullopt},
        {"1.2.3.4:65536", std::nullopt},
        {"1.2.3.4:", std::nullopt},
        {"1.2.3.4:+5", std::nullopt},
        {" 1.2.3.4:5", std::nullopt},
        {"::1:5", std::nullopt},
        {"[::1]", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[1::2::3]:5", std::nullopt},
        {"[1:2:3:4:5:6:7:8:9]:5", std::nullopt},
        {"[1:2:3:4:5:6:7:8::]:5", std::nullopt},
        {"[12345::]:5", std::nullopt},
        {"[fe80::1%eth0]:5", std::nullopt},
        {"[::1.2.3]:5", std::nullopt},
        {"localhost:5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto a = SocketAddr::parse(c.input);
        // Both must be present or both absent. Past this line `a` alone tells whether *c.printed
        // may be read.
        ASSERT_EQ(a.has_value(), c.printed.has_value()) << c.input;
        if (a) {
            EXPECT_EQ(a->to_string(), *c.printed) << c.input;
        }
    }
    // The flow information takes part in equality but is not printed.
    auto flowing = SocketAddr::v6(sock("[::1]:5").ipv6(), 5, 9, 0);
    // Two unequal addresses can therefore share one text, so the text must not serve as a unique
    // key.
    EXPECT_NE(flowing, sock("[::1]:5"));
    EXPECT_EQ(flowing.to_string(), "[::1]:5");
}

// The form is the id in hex, an underscore, then the data as hex pairs. 42 is 2 * 16 + 10, hence
// "2a". No data leaves the underscore at the end, so it can never be left out.
TEST(CustomAddr, TextFormParsesBackAndRefusesEachKindOfFault) {
    EXPECT_EQ(custom(42, {0x01, 0x02, 0xff}).to_string(), "2a_0102ff");
    EXPECT_EQ(custom(0, {}).to_string(), "0_");

    struct Case {
        std::string input;
        // Holds either the parsed address or the exact error, so one table covers both outcomes.
        support::Expected<CustomAddr, CustomAddrParseError> want;
    };
    // The id is read loosely: one leading plus, capitals and extra leading zeros are fine as long
    // as the value fits 64 bits. The data is strict: lower-case digits in pairs. The first
    // underscore separates the two, so "1_00_" has the data "00_" and fails there, not in the id.
    const std::vector<Case> cases = {
        {"0_", custom(0, {})},
        {"2a_0102ff", custom(42, {0x01, 0x02, 0xff})},
        {"+2a_01", custom(42, {0x01})},
        {"2A_01", custom(42, {0x01})},
        {"0000000000000000002a_", custom(42, {})},
        {"0ffffffffffffffff_", custom(0xffffffffffffffffULL, {})},
        {"1_00_", support::unexpected(CustomAddrParseError::InvalidData)},
        {"2a_0A", support::unexpected(CustomAddrParseError::InvalidData)},
        {"2a_1", support::unexpected(CustomAddrParseError::InvalidData)},
        {"2a_0g", support::unexpected(CustomAddrParseError::InvalidData)},
        {"_01", support::unexpected(CustomAddrParseError::InvalidId)},
        {"+_01", support::unexpected(CustomAddrParseError::InvalidId)},
        {"-_01", support::unexpected(CustomAddrParseError::InvalidId)},
        {"-1_01", support::unexpected(CustomAddrParseError::InvalidId)},
        {"++1_01", support::unexpected(CustomAddrParseError::InvalidId)},
        {"1ffffffffffffffff_", support::unexpected(CustomAddrParseError::InvalidId)},
        {"2a", support::unexpected(CustomAddrParseError::MissingSeparator)},
        {"", support::unexpected(CustomAddrParseError::MissingSeparator)},
    };
    for (const auto& c : cases) {
        auto got = CustomAddr::from_str(c.input);
        // Once both sides agree on success or failure, the branches below can read value or error
        // from both.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.input;
        if (got) {
            EXPECT_EQ(*got, *c.want) << c.input;
        } else {
            EXPECT_EQ(got.error(), c.want.error()) << c.input;
        }
    }
}

// 30 bytes are the most that are stored inline; 31 move to the heap. The limit is visible from
// outside because the alternate debug form names the storage, and the sort order depends on it
// too.
TEST(CustomAddr, BytesAreInlineUpToThirtyAndDebugFormsNameThem) {
    std::vector<std::uint8_t> thirty(30, 0xff), thirty_one(31, 0x00);
    EXPECT_TRUE(custom(1, thirty).data.is_inline());
    EXPECT_FALSE(custom(1, thirty_one).data.is_inline());
    auto long_one = custom(1, thirty_one);
    // Moving to the heap must not change what bytes() returns.
    EXPECT_TRUE(std::ranges::equal(long_one.data.bytes(), thirty_one));

    auto c = custom(42, {0x01, 0x02, 0xff});
    EXPECT_EQ(c.debug_string(), "CustomAddr { id: 42, data: [0102ff] }");
    EXPECT_EQ(c.debug_alt_string(), "CustomAddr {\n    id: 42,\n    data: Inline[0102ff],\n}");
    // 31 zero bytes print as 2 * 31 = 62 digits.
    EXPECT_EQ(custom(1, thirty_one).data.debug_alt_string(), "Heap[" + std::string(62, '0') + "]");
}

TEST(TransportAddr, SortOrderAcrossAndWithinVariants) {
    // Each list is in ascending order.
    const std::vector<std::vector<TransportAddr>> ascending = {
        {relay("https://r.example/"), sock("1.2.3.4:5"), sock("[::1]:5"), custom(1, {})},
        {relay("https://a.example/"), relay("https://a.example/x/"), relay("https://b.example/")},
        {sock("255.255.255.255:65535"), sock("[::]:0")},
        {sock("1.2.3.4:9"), sock("1.2.3.5:1"), sock("9.0.0.0:0")},
        {sock("[::1]:9"), sock("[::2]:1"), sock("[::2]:2"), sock("[::2%1]:2"), sock("[8000::]:0")},
        {TransportAddr(SocketAddr::v6(sock("[::2]:2").ipv6(), 2, 0, 5)),
         TransportAddr(SocketAddr::v6(sock("[::2]:2").ipv6(), 2, 1, 0))},
        {custom(1, {0xff}), custom(1, {0x00, 0x00}), custom(1, std::vector<std::uint8_t>(30, 0xff)),
         custom(1, std::vector<std::uint8_t>(31, 0x00)), custom(1, std::vector<std::uint8_t>(32, 0x00)),
         custom(1, std::vector<std::uint8_t>(31, 0x01)), custom(2, {})},
    };
    // Relay comes before IP and IP before custom, with IPv4 ahead of IPv6. Socket addresses
    // compare by address, port, flow information, then scope. Custom addresses compare by id, then
    // inline before heap, which is why thirty 0xff bytes precede 31 zero bytes. Inline data goes
    // by length before content, so {0xff} precedes {0x00, 0x00}; heap data goes by content, so 32
    // zero bytes precede 31 bytes of 0x01.
    for (const auto& list : ascending) {
        // Neighbours are enough, since a consistent order carries over to the rest. Writing i + 1
        // < size() avoids size() - 1, which would wrap around for an empty list.
        for (std::size_t i = 0; i + 1 < list.size(); ++i) {
            EXPECT_LT(list[i], list[i + 1]) << list[i].debug_string() << " vs " << list[i + 1].debug_string();
        }
    }

    // The addresses are given in exactly the reverse of their sort order, so the list below shows
    // that the set sorts them itself.
    EndpointAddr addr(test_key(),
                      {custom(7, {0x01}), sock("[::1]:5"), sock("1.2.3.4:5"), relay("https://r.example")});
    std::vector<std::string> texts;
    for (const auto& a : addr.addrs()) texts.push_back(a.to_string());
    EXPECT_EQ(texts, (std::vector<std::string>{"relay:https://r.example/", "ip:1.2.3.4:5", "ip:[::1]:5",
                                               "custom:7_01"}));
}

// Seven values go in and four stay: one relay, one socket address and two custom addresses. The
// relay URLs merge because both are stored with the final slash. The custom addresses {2} with ids
// 1 and 2 stay apart, so the id counts in equality.
TEST(TransportAddr, EqualityHashAndDebugForms) {
    std::unordered_set<TransportAddr> set{relay("https://r.example"),
                                          relay("https://r.example/"),
                                          sock("1.2.3.4:5"),
                                          sock("1.2.3.4:5"),
                                          custom(1, {2}),
                                          custom(1, {2}),
                                          custom(2, {2})};
    EXPECT_EQ(set.size(), 4u);

    // debug_string names the variant and wraps the value's own debug form, while to_string puts a
    // short prefix such as "ip:" before the plain text.
    EXPECT_EQ(TransportAddr(relay("https://r.example")).debug_string(), "Relay(https://r.example/)");
    EXPECT_EQ(TransportAddr(sock("[fe80::1%2]:3")).debug_string(), "Ip([fe80::1%2]:3)");
    EXPECT_EQ(TransportAddr(custom(42, {1})).debug_string(), "Custom(CustomAddr { id: 42, data: [01] })");
    EXPECT_EQ(TransportAddr(sock("[fe80::1%2]:3")).to_string(), "ip:[fe80::1%2]:3");
}

// Five inserts leave three addresses: the socket address is repeated as it is, the relay once with
// and once without its final slash. Each accessor then gives just the entries of its own variant.
TEST(EndpointAddr, SetDropsDuplicatesAndSplitsByVariant) {
    EndpointAddr addr(test_key());
    EXPECT_TRUE(addr.addrs().empty());
    addr.insert(sock("1.2.3.4:5"));
    addr.insert(relay("https://r.example"));
    addr.insert(sock("1.2.3.4:5"));
    addr.insert(custom(3, {}));
    addr.insert(relay("https://r.example/"));
    // The duplicates have to be dropped on insertion, before the set is split by variant.
    EXPECT_EQ(addr.addrs().size(), 3u);

    std::vector<std::string> relays, ips, customs;
    for (const auto& u : addr.relay_urls()) relays.push_back(u.as_str());
    for (const auto& a : addr.ip_addrs()) ips.push_back(a.to_string());
    for (const auto& c : addr.custom_addrs()) customs.push_back(c.to_string());
    EXPECT_EQ(relays, std::vector<std::string>{"https://r.example/"});
    EXPECT_EQ(ips, std::vector<std::string>{"1.2.3.4:5"});
    EXPECT_EQ(customs, std::vector<std::string>{"3_"});
}

// ---- JSON ------------------------------------------------------------------------------------------

std::string key_text() { return test_key().to_string(); }

TEST(EndpointAddrJson, WritesSortedMembersAndReadsBack) {
    EndpointAddr addr(test_key(), {custom(42, {1, 2, 255}), sock("[fe80::1%3]:7"), sock("1.2.3.4:5"),
                                   relay("https://r.example")});
    // The assignment uses the library's implicit conversion, so it also tests that EndpointAddr
    // can be used as a JSON value directly.
    nlohmann::json j = addr;
    std::string text = support::json::to_compact_string(j);
    // Object members come out in alphabetical order ("addrs" before "id", "data" before "id"),
    // while the addresses follow their own sort order, not the order given above. A byte is
    // written as a number, so 0xff appears as 255.
    EXPECT_EQ(
        text,
        "{\"addrs\":[{\"Relay\":\"https://r.example/\"},{\"Ip\":\"1.2.3.4:5\"},{\"Ip\":\"[fe80::1%3]:7\"},"
        "{\"Custom\":{\"data\":[1,2,255],\"id\":42}}],\"id\":\"" +
            key_text() + "\"}");
    auto back = taln_base::endpoint_addr_from_json(text);
    ASSERT_TRUE(back) << back.error().to_string();
    // Nothing may be lost on the way; the scope in [fe80::1%3] is part of what has to survive.
    EXPECT_EQ(*back, addr);
}

// All inputs have to give the same value `want`, although none is written the way this program
// writes it.
TEST(EndpointAddrJson, AcceptedForms) {
    const std::string id = "\"" + key_text() + "\"";
    EndpointAddr want(test_key(), {relay("https://r.example/a/"), sock("1.2.3.4:5"), custom(1, {2})});
    // Unsorted, with one socket address twice, the custom address as an [id, data] pair and the
    // relay without its slash. Reading has to sort, merge and complete these.
    const std::string addrs =
        "[{\"Ip\":\"1.2.3.4:5\"},{\"Custom\":[1,[2]]},{\"Relay\":\"https://r.example/"
        "a\"},{\"Ip\":\"1.2.3.4:5\"}]";
    // In turn: members in the other order, an unknown member that is skipped, a plain array
    // instead of an object, and extra white space.
    const std::vector<std::string> inputs = {
        "{\"id\":" + id + ",\"addrs\":" + addrs + "}",
        "{\"addrs\":" + addrs + ",\"other\":[1,{}],\"id\":" + id + "}",
        "[" + id + "," + addrs + "]",
        " { \"addrs\" : " + addrs + " , \"id\" : " + id + " } ",
    };
    for (const auto& input : inputs) {
        auto got = taln_base::endpoint_addr_from_json(input);
        ASSERT_TRUE(got) << input << ": " << got.error().to_string();
        EXPECT_EQ(*got, want) << input;
    }

    // A key in base32 reads as the same id.
    auto b32 = taln_base::endpoint_addr_from_json("{\"id\":\"" +
                                                  support::codec::base32_encode(test_key().as_bytes()) +
                                                  "\",\"addrs\":[]}");
    ASSERT_TRUE(b32) << b32.error().to_string();
    // Only the input form differs; the parsed id equals the one read from hex.
    EXPECT_EQ(b32->id(), test_key());
}

TEST(EndpointAddrJson, StoredRelayUrlGetsItsSlashBack) {
    // Has to exist before the parse call, since it collects the log lines written while it is
    // alive.
    support::log::Capture capture;
    auto got = taln_base::transport_addr_from_json("{\"Relay\":\"https://r.example/a\"}");
    ASSERT_TRUE(got);
    // The change is not silent: the URL is completed and the log says so, which the next line
    // checks.
    EXPECT_EQ(got->relay()->as_str(), "https://r.example/a/");
    EXPECT_TRUE(capture.find("Added a trailing slash to the relay URL's path"));
}

// Compares the complete message, so a change of wording breaks this test as well as a change of
// rules. Each input has one fault, and the message has to name that one.
TEST(EndpointAddrJson, RefusedForms) {
    const std::string id = "\"" + key_text() + "\"";
    struct Case {
        std::string input, message;
    };
    // Puts the given address list beside a valid id, so the error can only come from the
    // addresses.
    auto with_addrs = [&](std::string addrs) { return "{\"id\":" + id + ",\"addrs\":" + addrs + "}"; };
    // Some inputs sit right at a limit: 256 is one above the largest byte, and 64 letters 'g' have
    // the length of a hex key but no hex digits, so they fail later than "abc". In the relative
    // URL, the JSON escape \t is read as a tab and shown as an escape again in the message.
    const std::vector<Case> cases = {
        {"[" + id + "]", "invalid length 1, expected struct EndpointAddr with 2 elements"},
        {"[" + id + ",[],3]", "invalid length 3, expected fewer elements in array"},
        {"{\"addrs\":[]}", "missing field `id`"},
        {"{\"id\":" + id + "}", "missing field `addrs`"},
        {"{\"id\":" + id + ",\"addrs\":[],\"id\":" + id + "}", "duplicate field `id`"},
        {"5", "invalid type: integer `5`, expected struct EndpointAddr"},
        {"\"x\"", "invalid type: string \"x\", expected struct EndpointAddr"},
        {"{\"id\":5,\"addrs\":[]}", "invalid type: integer `5`, expected a string"},
        {"{\"id\":\"abc\",\"addrs\":[]}", "invalid length"},
        {"{\"id\":\"" + std::string(64, 'g') + "\",\"addrs\":[]}", "failed to decode hex string"},
        {with_addrs("{}"), "invalid type: map, expected a sequence"},
        {with_addrs("[{}]"), "invalid value: map, expected map with a single key"},
        {with_addrs("[{\"Ip\":\"1.2.3.4:5\",\"Custom\":[1,[]]}]"),
         "invalid value: map, expected map with a single key"},
        {with_addrs("[\"Relay\"]"), "invalid type: unit variant, expected newtype variant"},
        {with_addrs("[\"Foo\"]"), "unknown variant `Foo`, expected one of `Relay`, `Ip`, `Custom`"},
        {with_addrs("[{\"Foo\":1}]"), "unknown variant `Foo`, expected one of `Relay`, `Ip`, `Custom`"},
        {with_addrs("[5]"), "invalid type: integer `5`, expected string or map"},
        {with_addrs("[[]]"), "invalid type: sequence, expected string or map"},
        {with_addrs("[{\"Relay\":5}]"), "invalid type: integer `5`, expected a string representing an URL"},
        {with_addrs("[{\"Relay\":\"not a\\turl\"}]"), "relative URL without a base: \"not a\\turl\""},
        {with_addrs("[{\"Relay\":\"https://\"}]"), "empty host: \"https://\""},
        {with_addrs("[{\"Ip\":5}]"), "invalid type: integer `5`, expected socket address"},
        {with_addrs("[{\"Ip\":\"1.2.3.4\"}]"), "invalid socket address syntax"},
        {with_addrs("[{\"Custom\":{\"id\":1}}]"), "missing field `data`"},
        {with_addrs("[{\"Custom\":{\"id\":-1,\"data\":[]}}]"), "invalid value: integer `-1`, expected u64"},
        {with_addrs("[{\"Custom\":{\"id\":1.5,\"data\":[]}}]"),
         "invalid type: floating point `1.5`, expected u64"},
        {with_addrs("[{\"Custom\":{\"id\":1,\"data\":\"0102\"}}]"),
         "invalid type: string \"0102\", expected custom transport address bytes"},
        {with_addrs("[{\"Custom\":{\"id\":1,\"data\":[256]}}]"), "invalid value: integer `256`, expected u8"},
        {with_addrs("[{\"Custom\":{\"id\":1,\"data\":[-1]}}]"), "invalid value: integer `-1`, expected u8"},
        {with_addrs("[{\"Custom\":{\"id\":1,\"data\":[\"a\"]}}]"), "invalid type: string \"a\", expected u8"},
        {with_addrs("[{\"Custom\":{\"id\":1,\"data\":[],\"id\":2}}]"), "duplicate field `id`"},
        {with_addrs("[{\"Custom\":[1]}]"), "invalid length 1, expected struct CustomAddr with 2 elements"},
        {with_addrs("[{\"Custom\":[1,[],3]}]"), "invalid length 3, expected fewer elements in array"},
        {with_addrs("[{\"Custom\":\"x\"}]"), "invalid type: string \"x\", expected struct CustomAddr"},
    };
    for (const auto& c : cases) {
        auto got = taln_base::endpoint_addr_from_json(c.input);
        // Stops at the first input that is wrongly accepted, since no error could be read from it.
        ASSERT_FALSE(got) << c.input;
        EXPECT_EQ(got.error().message(), c.message) << c.input;
    }
}

}  // namespace

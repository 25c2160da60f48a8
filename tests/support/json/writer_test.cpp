/*
 * Pins the exact text JSON is written as, along two paths: json::Value trees turned into compact
 * strings, and json::Writer calls that append straight to a caller's string. Trees come out with
 * sorted keys, the writer keeps the order of its calls, and both escape text. Finally, written
 * numbers are parsed again to show that no precision is lost.
 */
#include "support/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = support::json;

namespace {

TEST(JsonCompact, KeysInByteOrderAtEveryDepth) {
    json::Value v = json::Value::object();
    // Inserted out of order; byte order puts "Z" (0x5A) before "a", "~" (0x7E) before "é" (0xC3 0xA9).
    v["\xC3\xA9"] = 1;
    v["b"] = json::Value::array({json::Value{{"y", 1}, {"x", 2}}, nullptr});
    v["~"] = true;
    v["a"] = "s";
    v["Z"] = -2.5;
    EXPECT_EQ(json::to_compact_string(v),
              "{\"Z\":-2.5,\"a\":\"s\",\"b\":[{\"x\":2,\"y\":1},null],\"~\":true,\"\xC3\xA9\":1}");
    EXPECT_EQ(json::to_compact_string(json::Value::object()), "{}");
}

TEST(JsonCompact, EscapesAndInvalidUtf8) {
    const std::string text = "q\"b\\t\tc\x01/\xC3\xA9\x7F\b\f\n\r";
    const std::string expected = R"("q\"b\\t\tc\u0001/)" "\xC3\xA9\x7F" R"(\b\f\n\r")";
    EXPECT_EQ(json::to_compact_string(json::Value(text)), expected);

    std::string quoted;
    json::append_quoted(quoted, text);
    EXPECT_EQ(quoted, expected);

    // Bytes that are not UTF-8 never make writing fail.
    EXPECT_EQ(json::to_compact_string(json::Value("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
    quoted.clear();
    json::append_quoted(quoted, "a\xFF" "b");
    EXPECT_EQ(quoted, "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonWriter, MembersInGivenOrder) {
    std::string out;
    json::Writer w(out);
    std::optional<std::string> none;
    // An empty optional is written as null, not left out. 1.0 keeps its `.0` while -7 has none.
    // The Value under policy still sorts its own keys, so a precedes b there.
    w.begin_object()
        .member("id", "w\"1")
        .member("port", std::uint16_t{0})
        .member("enabled", false)
        .member("position", std::int64_t{-3})
        .member("createdAt", UINT64_MAX)
        .member("lastUrl", "")
        .member("worktree", none)
        .member("relay", std::vector<std::string>{"a", "b"})
        .member("lan", std::vector<std::string>{})
        .member("policy", json::Value{{"b", 1}, {"a", json::Value::array({0.1, 2})}})
        .member("nothing", json::Value())
        .key("nested")
        .begin_array()
        .number(1.0)
        .number(-7)
        .begin_object()
        .end_object()
        .null()
        .end_array()
        .end_object();
    EXPECT_EQ(
        out,
        R"({"id":"w\"1","port":0,"enabled":false,"position":-3,"createdAt":18446744073709551615,"lastUrl":"",)"
        R"("worktree":null,"relay":["a","b"],"lan":[],"policy":{"a":[0.1,2],"b":1},"nothing":null,)"
        R"("nested":[1.0,-7,{},null]})");
}

TEST(JsonWriter, NumbersReadBackExactly) {
    for (double d : {0.1, 1.0 / 3.0, 1e300, -2.5e-300, 5e-324, 123456789012345680.0}) {
        std::string out;
        json::Writer(out).number(d);
        auto back = json::parse(out);
        ASSERT_TRUE(back) << out;
        // 123456789012345680.0 is whole, so without a fraction or exponent in the text it would
        // read back as an integer.
        EXPECT_TRUE(back->is_number_float()) << out;
        EXPECT_EQ(back->get<double>(), d) << out;
    }
}

}  // namespace

// The strict reader: messages, positions and paths on a few record shapes that callers read.
#include "support/json/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = support::json;

namespace {

// Fixtures shaped like the stored records and bodies that use the reader.
struct Workspace {
    // The four members without a default in read_workspace are required; port is the one that may
    // be absent, and its 0 here is what remains then.
    std::string id, name, root;
    std::uint16_t port = 0;
    std::uint64_t created_at = 0;
};

// The order of the field list matters twice: the array form fills the fields by position, and the
// first absent required field is the one named in the error. With port defaulted,
// {"id":"a","name":"n","root":"r"} therefore fails on `createdAt` and not on `port`.
json::Status read_workspace(std::string_view text, Workspace& w) {
    return json::read_struct(
        text, "Workspace",
        {json::field("id", w.id), json::field("name", w.name), json::field("root", w.root),
         json::field("port", w.port).with_default(), json::field("createdAt", w.created_at)});
}

struct Menu {
    std::string id;
    // Signed, unlike created_at, so a position of -3 reads while a createdAt of -1 is out of
    // range.
    std::int64_t position = 0;
    std::uint64_t created_at = 0;
};

json::Status read_menu(std::string_view text, Menu& m) {
    return json::read_struct(text, "MenuRecord",
                             {json::field("id", m.id), json::field("position", m.position),
                              json::field("createdAt", m.created_at)});
}

struct Service {
    std::string id;
    bool enabled = false;
    // Starts as true so that a default taken from the struct can be told apart from a plain false
    // bool.
    bool exposed = true;
    std::string last_url;
};

// id and enabled must be present. The other two may be left out, but a member that is present must
// still have the right type, so a null lastUrl is an error and not a request for the default.
json::Status read_service(std::string_view text, Service& s) {
    return json::read_struct(text, "ServiceRecord",
                             {json::field("id", s.id), json::field("enabled", s.enabled),
                              json::field("exposed", s.exposed).with_default(),
                              json::field("lastUrl", s.last_url).with_default()});
}

struct Exposure {
    std::string id;
    // Holds whatever JSON value the member has, so the record reader puts no shape on it; it stays
    // null when the member is absent.
    json::Value policy;
};

json::Status read_exposure(std::string_view text, Exposure& e) {
    return json::read_struct(text, "ExposureRecord",
                             {json::field("id", e.id), json::field("policy", e.policy).with_default()});
}

// Folds success and failure into one string, so a table can list good and bad inputs side by side
// and compare them with a single EXPECT_EQ.
std::string error_text(const json::Status& s) { return s ? std::string("ok") : s.error().to_string(); }

TEST(JsonRecordReader, MessagesAndPositions) {
    struct Case {
        std::string input;
        std::string expected;  // "ok" or the error text
    };
    const Case cases[] = {
        // Empty input and the wrong kind of value.
        {"", "EOF while parsing a value at line 1 column 0"},
        {" \n ", "EOF while parsing a value at line 2 column 1"},
        {R"("x")", R"(invalid type: string "x", expected struct Workspace at line 1 column 3)"},
        {"null", "invalid type: null, expected struct Workspace at line 1 column 4"},
        {"true", "invalid type: boolean `true`, expected struct Workspace at line 1 column 4"},
        // Duplicate and missing members.
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","id" :"b"})", "duplicate field `id` at line 1 column 15"},
        {R"({"name":"n","root":"r","createdAt":1})", "missing field `id` at line 1 column 37"},
        {R"({"id":"a","name":"n","root":"r"})", "missing field `createdAt` at line 1 column 32"},
        {R"({"id":"a","name":"n","root":"r","createdAt":7})", "ok"},
        // Integer ranges and kinds.
        {R"({"port":65535,"id":"a","name":"","root":"","createdAt":18446744073709551615})", "ok"},
        {R"({"port":65536,"id":"a"})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
        {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
        {R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
        {R"({"port":1e3})", "invalid type: floating point `1000.0`, expected u16 at line 1 column 11"},
        {R"({"port":"80"})", R"(invalid type: string "80", expected u16 at line 1 column 12)"},
        {R"({"port":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected u16 at line 1 column 16)"},
        {R"({"port":null})", "invalid type: null, expected u16 at line 1 column 12"},
        {R"({"port":[1]})", "invalid type: sequence, expected u16 at line 1 column 8"},
        {R"({"port":{}})", "invalid type: map, expected u16 at line 1 column 8"},
        {R"({"createdAt":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 33"},
        {R"({"createdAt":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 15"},
        {"{\n  \"id\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 9"},
        // Array form: defaults fill in before the length error; more elements than fields.
        {R"(["a","b","c"])",
         "invalid length 4, expected struct Workspace with 5 elements at line 1 column 13"},
        {R"([])", "invalid length 0, expected struct Workspace with 5 elements at line 1 column 2"},
        {R"(["a","b","c",1,2])", "ok"},
        {R"(["a","b","c",1,2,3])", "trailing characters at line 1 column 18"},
        {R"(["a","b","c",1,2,])", "trailing comma at line 1 column 18"},
        // What may follow the value.
        {"{\"id\":\"a\",\"name\":\"n\",\"root\":\"r\",\"createdAt\":7}\n", "ok"},
        {R"({"id":"a","name":"n","root":"r","createdAt":7}x)", "trailing characters at line 1 column 47"},
        {"{\"id\":\"a\",\"name\":\"n\",\"root\":\"r\",\"createdAt\":7}\n x",
         "trailing characters at line 2 column 2"},
        // Unknown members are skipped but must be well-formed.
        {R"({"x":{"y":[1,{"z":null}],"w":"\u0000"},"id":"a","name":"n","root":"r","createdAt":7})", "ok"},
        {R"({"x":[1,})", "expected value at line 1 column 9"},
        {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
        // Malformed JSON.
        {R"({"id":"a",})", "trailing comma at line 1 column 11"},
        {R"({"id" "a"})", "expected `:` at line 1 column 7"},
        {R"({"id":tru})", "expected ident at line 1 column 10"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
        {R"({"id":"a" "name":"n"})", "expected `,` or `}` at line 1 column 11"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {"{\"id\":\"a\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {R"({"id":"\x"})", "invalid escape at line 1 column 9"},
        {R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"({"id":"\ud800x"})", "unexpected end of hex escape at line 1 column 14"},
        {R"({"id":"\u12"})", "invalid escape at line 1 column 12"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
    };
    // The input is streamed into each expectation because all the rows share this one line, and
    // the failure message has to show which row broke.
    for (const Case& c : cases) {
        // A new target for each row, so no row can pass on values that an earlier one stored.
        Workspace w;
        EXPECT_EQ(error_text(read_workspace(c.input, w)), c.expected) << c.input;
    }
}

TEST(JsonRecordReader, DefaultsAndValues) {
    Workspace w;
    // The members come in the reverse of the field list's order, without port, to show that the
    // object form matches by name and leaves port at 0.
    ASSERT_TRUE(read_workspace(R"({"createdAt":7,"root":"/r","name":"n","id":"w1"})", w));
    EXPECT_EQ(w.id, "w1");
    EXPECT_EQ(w.root, "/r");
    EXPECT_EQ(w.port, 0);
    EXPECT_EQ(w.created_at, 7U);

    Workspace a;
    // In the array form the fourth element lands in port and the fifth in created_at, following
    // the field list in read_workspace.
    ASSERT_TRUE(read_workspace(R"(["a","b","c",8080,2])", a));
    EXPECT_EQ(a.port, 8080);
    EXPECT_EQ(a.created_at, 2U);

    // Escapes, including a surrogate pair, decode to UTF-8.
    Workspace e;
    // The pair d83d de00 combines to 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is four bytes
    // in UTF-8, and 00e9 becomes the two bytes C3 A9. The raw string literal keeps the
    // backslashes, so it is the reader that decodes them and not the C++ compiler.
    ASSERT_TRUE(read_workspace(R"({"id":"\ud83d\ude00\u00e9\/\t","name":"","root":"","createdAt":0})", e));
    EXPECT_EQ(e.id, "\xF0\x9F\x98\x80\xC3\xA9/\t");

    Service s;
    // Both defaulted members are absent, and exposed must come out true, the initial value in
    // Service, rather than the false of an empty bool.
    ASSERT_TRUE(read_service(R"({"id":"s","enabled":true})", s));
    EXPECT_TRUE(s.exposed);
    EXPECT_EQ(s.last_url, "");
    Service f;
    // An explicit false has to win over the default of true.
    ASSERT_TRUE(read_service(R"({"id":"s","enabled":true,"exposed":false})", f));
    EXPECT_FALSE(f.exposed);
    // Numbers are not converted to booleans, so 1 is refused at its own column.
    EXPECT_EQ(error_text(read_service(R"({"id":"s","enabled":1})", f)),
              "invalid type: integer `1`, expected a boolean at line 1 column 21");
    // The required id is missing here too, but the type error comes first because missing fields
    // are looked for once the object has been read to its end.
    EXPECT_EQ(error_text(read_service(R"({"lastUrl":null})", f)),
              "invalid type: null, expected a string at line 1 column 15");

    Menu m;
    ASSERT_TRUE(read_menu(R"({"id":"m","position":-3,"createdAt":1})", m));
    EXPECT_EQ(m.position, -3);
    // The lowest 64-bit value has no positive counterpart in the type, so a reader that parsed the
    // digits first and negated afterwards would overflow on it.
    ASSERT_TRUE(read_menu(R"({"id":"m","position":-9223372036854775808,"createdAt":1})", m));
    EXPECT_EQ(m.position, INT64_MIN);
    // This is 2^63, one above the i64 maximum. It still fits in 64 unsigned bits, so the message
    // calls it an integer out of range; from 2^64 upwards the number would be reported as a
    // floating point type instead.
    EXPECT_EQ(error_text(read_menu(R"({"id":"m","position":9223372036854775808})", m)),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 40");
    EXPECT_EQ(error_text(read_menu(R"({"id":"m","position":0,"createdAt":-1})", m)),
              "invalid value: integer `-1`, expected u64 at line 1 column 37");
    EXPECT_EQ(error_text(read_menu("5", m)),
              "invalid type: integer `5`, expected struct MenuRecord at line 1 column 1");
}

TEST(JsonRecordReader, AnyValueMemberKeepsLaterKeyAndDepthCounts) {
    Exposure e;
    // The repeated `b` is accepted because it lies inside a free-form value, where the later one
    // replaces the earlier. The same repetition among the record's own fields would be a duplicate
    // field error.
    ASSERT_TRUE(read_exposure(R"({"id":"e","policy":{"b":1,"a":[true,null],"b":2}})", e));
    EXPECT_EQ(e.policy, json::Value::parse(R"({"a":[true,null],"b":2})"));

    Exposure absent;
    ASSERT_TRUE(read_exposure(R"({"id":"e"})", absent));
    EXPECT_TRUE(absent.policy.is_null());

    // The record's own object is the first level: 126 arrays inside it make 127 levels and read;
    // one more reaches the limit of 128 at the 127th bracket.
    const std::string prefix = R"({"id":"e","policy":)";
    // Builds a record whose policy is n empty arrays inside one another: nested(2) gives
    // {"id":"e","policy":[[]]}.
    const auto nested = [&](int n) { return prefix + std::string(n, '[') + std::string(n, ']') + "}"; };
    EXPECT_TRUE(read_exposure(nested(126), e));
    // The prefix is 19 characters long, so the bracket that goes too deep, the 127th, stands at
    // column 19 + 127 = 146.
    EXPECT_EQ(error_text(read_exposure(nested(127), e)),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

    // A skipped member is not counted and may nest deeply.
    Workspace w;
    // 5000 levels is far beyond the limit of 128 that applies to values that are kept. The
    // required members follow the deep one, so the read succeeds only if skipping stops exactly at
    // its last bracket.
    const std::string deep = R"({"x":)" + std::string(5000, '[') + std::string(5000, ']') +
                             R"(,"id":"a","name":"","root":"","createdAt":1})";
    EXPECT_EQ(error_text(read_workspace(deep, w)), "ok");
    // Repeats the check with objects, as the skipping has to follow keys and braces as well as
    // brackets: 3000 openings of {"k": around a single 0, then 3000 closing braces.
    const std::string deep_objects = R"({"x":)" + [] {
        std::string s;
        for (int i = 0; i < 3000; ++i) s += R"({"k":)";
        s += "0";
        return s + std::string(3000, '}');
    }() + R"(,"id":"a","name":"","root":"","createdAt":1})";
    EXPECT_EQ(error_text(read_workspace(deep_objects, w)), "ok");
}

// Bodies read with the member path in front of the message, and the error category deciding between
// "malformed" and "wrong shape".
struct Broadcast {
    bool mdns = false;
};
struct Identity {
    // Empty stands for both an absent member and an explicit null; the two cannot be told apart
    // after reading.
    std::optional<std::string> token;
};

// Unknown members are skipped unless the caller passes Deny, so the table below runs with the
// lenient setting.
json::Status read_broadcast(std::string_view text, Broadcast& b,
                            json::UnknownFields unknown = json::UnknownFields::Ignore) {
    return json::read_struct(text, "BroadcastBody", {json::field("mdns", b.mdns)},
                             {.unknown_fields = unknown});
}

// token has no with_default, yet {} reads, since an optional field may be absent from an object.
// The array form is stricter: [] fails with a length error.
json::Status read_identity(std::string_view text, Identity& i) {
    return json::read_struct(text, "IdentityBody", {json::field("token", i.token)});
}

TEST(JsonBodyReader, PathsAndCategories) {
    using C = json::ErrorCategory;
    struct Case {
        std::string input;
        C category;
        std::string expected;
    };
    // Data means the text read so far is valid JSON of the wrong shape, Syntax that it is
    // malformed, and Eof that it stops too early. The path names the member whose value was being
    // read, so errors about the record itself, such as a missing or duplicate field, have none. In
    // a skipped member the path stops at its name: the bad `y` is reported under x and not under
    // x[1].y.
    const Case cases[] = {
        {"{}", C::Data, "missing field `mdns` at line 1 column 2"},
        {R"({"mdns":"x"})", C::Data,
         R"(mdns: invalid type: string "x", expected a boolean at line 1 column 11)"},
        {R"({"mdns":tru})", C::Syntax, "mdns: expected ident at line 1 column 12"},
        {R"({"mdns":)", C::Eof, "mdns: EOF while parsing a value at line 1 column 8"},
        {"{", C::Eof, "EOF while parsing an object at line 1 column 1"},
        {R"({"mdns":true,"mdns":false})", C::Data, "duplicate field `mdns` at line 1 column 19"},
        {R"({"mdns":true} {)", C::Syntax, "trailing characters at line 1 column 15"},
        {R"({"x":[1,{"y":tru}],"mdns":true})", C::Syntax, "x: expected ident at line 1 column 17"},
    };
    for (const Case& c : cases) {
        Broadcast b;
        json::Status s = read_broadcast(c.input, b);
        // Ends the test if a read succeeds unexpectedly, so that error() below is asked for only
        // on a failed status.
        ASSERT_FALSE(s) << c.input;
        EXPECT_EQ(s.error().category(), c.category) << c.input;
        EXPECT_EQ(s.error().to_string_with_path(), c.expected) << c.input;
    }

    Broadcast b;
    // With Deny the read stops right after the unknown key, at column 16, before its value is
    // looked at. The message lists the names that would have been accepted.
    json::Status s = read_broadcast(R"({"mdns":true,"x":1})", b, json::UnknownFields::Deny);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().to_string(), "unknown field `x`, expected `mdns` at line 1 column 16");
    ASSERT_TRUE(read_broadcast(R"({"x":1,"mdns":false})", b));
    EXPECT_FALSE(b.mdns);

    Identity id;
    // Set beforehand so the test can tell that null clears an existing token rather than leaving
    // the target untouched.
    id.token = "stale";
    ASSERT_TRUE(read_identity(R"({"token":null})", id));
    EXPECT_FALSE(id.token);
    // The blanks around the t must survive, as the reader does not trim strings.
    ASSERT_TRUE(read_identity(R"({"token":" t "})", id));
    EXPECT_EQ(id.token, " t ");
    Identity fresh;
    ASSERT_TRUE(read_identity("{}", fresh));
    EXPECT_FALSE(fresh.token);
    // The expectation is worded as for a plain string; that the field is optional does not show in
    // the message.
    EXPECT_EQ(read_identity(R"({"token":5})", id).error().to_string_with_path(),
              "token: invalid type: integer `5`, expected a string at line 1 column 10");
    EXPECT_EQ(error_text(read_identity("[]", id)),
              "invalid length 0, expected struct IdentityBody with 1 element at line 1 column 2");
}

// A record with lists, one of them checked by a reader of its own.
struct Exchange {
    std::uint32_t version = 0;
    std::string endpoint_id;
    std::vector<std::string> relay;
    std::vector<std::string> lan;
    bool nat_traversal = false;
};

// Reads an array of strings, handing them on one at a time. The first failure returns at once and
// ends the list, and the elements accepted before it are already in out, which is appended to and
// not emptied here. The position in the list, as in lan[1], is added to the error path without any
// help from this function.
json::Status read_addrs(json::Reader& r, std::vector<std::string>& out) {
    return r.read_array([&](json::Reader& rr, std::size_t) -> json::Status {
        std::string s;
        // The second argument is the wording used after "expected" when the element is not a
        // string, so a 7 gives "expected socket address" rather than "expected a string".
        if (json::Status st = rr.read_string(s, "socket address"); !st) return st;
        if (s.find(':') == std::string::npos) return rr.fail("invalid socket address syntax");
        out.push_back(std::move(s));
        return {};
    });
}

// The three defaulted fields come last, which lets the array form stop early: [1,"e"] is complete,
// while [1] fails because endpoint_id in the second place is required.
json::Status read_exchange(std::string_view text, Exchange& x) {
    return json::read_struct(text, "ExchangeInfo",
                             {json::field("version", x.version), json::field("endpoint_id", x.endpoint_id),
                              json::field("relay", x.relay).with_default(),
                              json::field("lan", x.lan, read_addrs).with_default(),
                              json::field("nat_traversal", x.nat_traversal).with_default()});
}

TEST(JsonRecordReader, ListsAndCustomReaders) {
    Exchange x;
    // The unknown member `extra` is skipped along with the array nested in it.
    ASSERT_TRUE(read_exchange(R"({"version":1,"endpoint_id":"e","extra":{"a":[1]}})", x));
    EXPECT_TRUE(x.relay.empty());
    EXPECT_FALSE(x.nat_traversal);
    // Reads into the same object again, so version also has to change from the 1 of the previous
    // read to 2.
    ASSERT_TRUE(read_exchange(
        R"({"version":2,"endpoint_id":"e","relay":["r1","r2"],"lan":["1.2.3.4:5"],"nat_traversal":true})",
        x));
    EXPECT_EQ(x.version, 2U);
    EXPECT_EQ(x.relay, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(x.lan, (std::vector<std::string>{"1.2.3.4:5"}));
    EXPECT_TRUE(x.nat_traversal);
    Exchange arr;
    ASSERT_TRUE(read_exchange(R"([1,"e"])", arr));
    EXPECT_EQ(arr.endpoint_id, "e");

    struct Case {
        std::string input, expected;
    };
    // 4294967296 is 2^32, one above the u32 maximum. The second empty relay is still a duplicate,
    // so a field counts as seen by its key and not by what it stored. In the array form the path
    // uses positions, which turns lan[0] into [3][0].
    const Case cases[] = {
        {R"({"endpoint_id":"e"})", "missing field `version` at line 1 column 19"},
        {R"({"version":1,"endpoint_id":"e","lan":["1.2.3.4:5","nope"]})",
         "lan[1]: invalid socket address syntax at line 1 column 56"},
        {R"({"version":1,"endpoint_id":"e","lan":["1.2.3.4:5",7]})",
         "lan[1]: invalid type: integer `7`, expected socket address at line 1 column 51"},
        {R"({"version":4294967296,"endpoint_id":"e"})",
         "version: invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
        {R"({"version":1,"endpoint_id":"e","relay":"x"})",
         R"(relay: invalid type: string "x", expected a sequence at line 1 column 42)"},
        {R"({"version":1,"endpoint_id":"e","relay":[null]})",
         "relay[0]: invalid type: null, expected a string at line 1 column 44"},
        {R"({"version":1,"endpoint_id":"e","relay":[],"relay":[]})",
         "duplicate field `relay` at line 1 column 49"},
        {R"([1])", "invalid length 1, expected struct ExchangeInfo with 5 elements at line 1 column 3"},
        {R"([1,"e",["r"],[5]])",
         "[3][0]: invalid type: integer `5`, expected socket address at line 1 column 15"},
    };
    for (const Case& c : cases) {
        Exchange e;
        json::Status s = read_exchange(c.input, e);
        ASSERT_FALSE(s) << c.input;
        EXPECT_EQ(s.error().to_string_with_path(), c.expected) << c.input;
    }
}

TEST(JsonReader, GenericValues) {
    // The numbers sit at the edges of their types. 18446744073709551615 is 2^64 - 1 and stays an
    // unsigned integer; one more no longer fits and becomes a double. -0 becomes a double too,
    // since an integer cannot keep its sign. 1e-400 is too small for a double and reads as 0,
    // whereas 1e400 is an error in the table below.
    auto v = json::parse(
        R"([18446744073709551615,-9223372036854775808,-0,0.5,18446744073709551616,1e-400,"\u00e9"])");
    ASSERT_TRUE(v);
    // Refers into v, so v has to stay alive and unchanged while a is in use.
    const json::Value& a = *v;
    EXPECT_TRUE(a[0].is_number_unsigned());
    EXPECT_EQ(a[0].get<std::uint64_t>(), UINT64_MAX);
    EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
    EXPECT_EQ(a[1].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(a[2].is_number_float());
    // The sign bit is tested because -0.0 compares equal to 0.0, so EXPECT_EQ would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(a[2].get<double>()));
    EXPECT_EQ(a[3].get<double>(), 0.5);
    EXPECT_EQ(a[4].get<double>(), 18446744073709551616.0);
    EXPECT_EQ(a[5].get<double>(), 0.0);
    EXPECT_EQ(a[6].get<std::string>(), "\xC3\xA9");

    // The later key wins at both levels, even where the type changes: c goes from 1 to [2] and a
    // from 1 to 3.
    auto dup = json::parse(R"({"a":1,"b":{"c":1,"c":[2]},"a":3})");
    ASSERT_TRUE(dup);
    EXPECT_EQ(*dup, json::Value::parse(R"({"a":3,"b":{"c":[2]}})"));

    struct Case {
        std::string input, expected;
    };
    // A number cut off by the end of the text, such as "1." or "1e", is an EOF error, while a
    // wrong character in the same place is an invalid number. An element's index joins the path
    // before its value is read, so "[,1]" is reported under [0]; a trailing comma is reported
    // without one. Unlike skipped members, parsed values are traced all the way down, as in
    // a[1].b.
    const Case cases[] = {
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"[,1]", "[0]: expected value at line 1 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {R"({"a":01})", "a: invalid number at line 1 column 7"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"x", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {R"({"a":[1,{"b":tru}]})", "a[1].b: expected ident at line 1 column 17"},
        {R"({"a":1,})", "trailing comma at line 1 column 8"},
    };
    for (const Case& c : cases) {
        auto r = json::parse(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().to_string_with_path(), c.expected) << c.input;
    }

    // A smaller limit, as used for peer manifests and control bodies.
    const json::ReadOptions limit64{.recursion_limit = 64};
    // As with the default limit, the level that equals the limit is the first to fail, so 63
    // arrays are the most that 64 allows.
    EXPECT_TRUE(json::parse(std::string(63, '[') + std::string(63, ']'), limit64));
    auto deep = json::parse(std::string(64, '[') + std::string(64, ']'), limit64);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 64");
    // The brackets balance, so the text is valid JSON, yet excessive depth is classed with
    // malformed input and not with a wrong shape.
    EXPECT_EQ(deep.error().category(), json::ErrorCategory::Syntax);
}

TEST(JsonReader, UnitVariants) {
    struct Case {
        std::string input;
        // An initializer_list does not own its elements. They live as long as the cases array
        // here, so a Case copied out to outlive it would be left with a dangling list.
        std::initializer_list<std::string_view> variants;
        std::string expected;
    };
    // The wording depends on how many variants there are: one is named alone, two are joined by
    // "or", and three are listed after "one of". A value that is not a string gives the syntax
    // message "expected value" instead of an invalid type.
    const Case cases[] = {
        {R"("b")", {"a", "b"}, "ok"},
        {R"("c")", {"a", "b"}, "unknown variant `c`, expected `a` or `b` at line 1 column 3"},
        {R"("x")",
         {"Relay", "Ip", "Custom"},
         "unknown variant `x`, expected one of `Relay`, `Ip`, `Custom` at line 1 column 3"},
        {R"("x")", {"Only"}, "unknown variant `x`, expected `Only` at line 1 column 3"},
        {"1", {"a"}, "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        // Starts outside the range of the lists used here, so an index of 1 afterwards must have
        // been written by the reader.
        std::size_t index = 99;
        json::Status s =
            json::read(c.input, [&](json::Reader& r) { return r.read_unit_variant(c.variants, index); });
        EXPECT_EQ(error_text(s), c.expected) << c.input;
        // The one successful row picks "b", the second of its two variants, hence 1. A further
        // successful row would need the same index or a column of its own for it.
        if (s) {
            EXPECT_EQ(index, 1U);
        }
    }
}

TEST(JsonReader, StructFromParsedValueHasNoPositions) {
    // Parses the text into a value first and then reads the record from that value. Line and
    // column are lost in between, so the messages end without them. The field list matches
    // read_workspace, which keeps the results comparable with the text form.
    const auto read = [](const char* text) {
        Workspace w;
        return error_text(json::Reader::read_struct_value(
            json::Value::parse(text), "Workspace",
            {json::field("id", w.id), json::field("name", w.name), json::field("root", w.root),
             json::field("port", w.port).with_default(), json::field("createdAt", w.created_at)}));
    };
    EXPECT_EQ(read(R"(["a","b","c",1,2])"), "ok");
    // Here the whole array is known at once, so its full length is reported; the text reader stops
    // at the sixth element with "trailing characters" instead.
    EXPECT_EQ(read(R"(["a","b","c",1,2,3])"), "invalid length 6, expected fewer elements in array");
    // Gives 4 for three elements, as in the text form: port takes its default as the fourth, and
    // createdAt is the one found missing.
    EXPECT_EQ(read(R"(["a","b","c"])"), "invalid length 4, expected struct Workspace with 5 elements");
    EXPECT_EQ(read(R"({"name":"n"})"), "missing field `id`");
    // name, root and createdAt are absent as well, but a bad value in a present field is reported
    // ahead of missing ones.
    EXPECT_EQ(read(R"({"id":"a","port":-1})"), "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(read("7"), "invalid type: integer `7`, expected struct Workspace");
}

}  // namespace

// The records' exact JSON text and the strict reader's results, messages and positions.
#include "src/db/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tolvane::db {
namespace {

using nlohmann::json;

// --- Writing ------------------------------------------------------------------------------------------

TEST(RecordWriter, EveryMemberInTableOrder) {
    // A row's text is made while the table is built and compared as a whole, so a change of member
    // order, spacing or number format in serialize() fails here. UINT64_MAX must come out as
    // 18446744073709551615, digits that a detour through double would lose. In the policy row the
    // keys are given as b, a and z, y but are written sorted, because nlohmann::json keeps an
    // object in key order; arrays keep the order they have.
    struct Case {
        std::string name;
        // Writing can fail, so the loop has to check this result before it takes the text.
        Result<std::string> text;
        std::string expected;
    } cases[] = {
        {"workspace", Workspace{"w1", "Name", "/r", 0, 0}.serialize(),
         R"({"id":"w1","name":"Name","root":"/r","port":0,"createdAt":0})"},
        {"workspace max", Workspace{"w", "", "", 65535, UINT64_MAX}.serialize(),
         R"({"id":"w","name":"","root":"","port":65535,"createdAt":18446744073709551615})"},
        {"service",
         ServiceRecord{"s1", "w1", "/r", "npm run daemon", 42001, true, false, true, "running",
                       "http://127.0.0.1:42001", 17}
             .serialize(),
         R"({"id":"s1","workspaceId":"w1","worktree":"/r","command":"npm run daemon","port":42001,)"
         R"("enabled":true,"exposed":false,"autoRestart":true,"lastStatus":"running",)"
         R"("lastUrl":"http://127.0.0.1:42001","updatedAt":17})"},
        {"exposure null policy",
         ExposureRecord{"e", "T", "http://127.0.0.1:1", "00ff", false, nullptr, 1, 2, 3}.serialize(),
         R"({"id":"e","title":"T","base":"http://127.0.0.1:1","workdirHash":"00ff","enabled":false,)"
         R"("policy":null,"createdAt":1,"updatedAt":2,"lastSeenAt":3})"},
        {"exposure policy",
         ExposureRecord{"e", "", "", "", true, json::parse(R"({"b":{"z":1,"y":[true,null,"s"]},"a":-2.5})"),
                        0, 0, 0}
             .serialize(),
         R"({"id":"e","title":"","base":"","workdirHash":"","enabled":true,)"
         R"("policy":{"a":-2.5,"b":{"y":[true,null,"s"],"z":1}},"createdAt":0,"updatedAt":0,"lastSeenAt":0})"},
        {"menu negative position", MenuRecord{"m", "L", "file:///x", -3, true, 9}.serialize(),
         R"({"id":"m","label":"L","url":"file:///x","position":-3,"enabled":true,"createdAt":9})"},
        {"menu min position", MenuRecord{"m", "", "", INT64_MIN, false, 0}.serialize(),
         R"({"id":"m","label":"","url":"","position":-9223372036854775808,"enabled":false,"createdAt":0})"},
        {"history", HistoryRecord{"remote:e:h", "e (remote)", "", "", "", "e", "h", 4}.serialize(),
         R"j({"key":"remote:e:h","label":"e (remote)","url":"","workspaceId":"","worktree":"","endpoint":"e",)j"
         R"("workhash":"h","visitedAt":4})"},
    };
    for (auto& c : cases) {
        // ASSERT leaves the test at a failed write, as the next line needs a value. A wrong text
        // only records a failure, and the loop goes on to the other rows.
        ASSERT_TRUE(c.text) << c.name << ": " << c.text.error().to_string();
        EXPECT_EQ(*c.text, c.expected) << c.name;
    }
}

// Only the quotation mark, the backslash and the characters below U+0020 are escaped; \b \t \n \f \r
// have their short forms, the rest \u00xx in lower case.
TEST(RecordWriter, TextEscapes) {
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow:
    // "\x01e" would be the single character 0x1e. The root is given its length of 6, since without
    // it the string would end before the NUL.
    Workspace w{
        "a\"b\\c\td\x01"
        "e",
        "/\xc3\xa9\x7f", std::string("\b\f\n\r\x1f\0", 6), 0, 0};
    auto text = w.serialize();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"id":"a\"b\\c\td\u0001e","name":"/)"
                     "\xc3\xa9\x7f"
                     R"(","root":"\b\f\n\r\u001f\u0000","port":0,"createdAt":0})");
    // Reading the text back must give an equal record, so the reader has to undo each escape
    // written here, the embedded NUL included.
    auto back = Workspace::deserialize(*text);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, w);
}

// A text that is not UTF-8 would make the stored row, and so its table, unreadable.
TEST(RecordWriter, RefusesTextThatIsNotUtf8) {
    // Each row spoils one member with another kind of malformed UTF-8: \xff, which cannot occur in
    // it; \xc3 without its second byte; \xed\xa0\x80, the encoded surrogate U+D800; \xc0\xaf, an
    // overlong slash; and \x80, a continuation byte with no lead. The message names the JSON
    // member, and for a bad text nested in the policy it names just `policy`, not the inner key.
    struct Case {
        Result<std::string> text;
        std::string message;
    } cases[] = {
        {Workspace{"w", "n", "/bad\xff", 0, 0}.serialize(), "invalid UTF-8 in `root`"},
        {ServiceRecord{"s", "w", "/r", "c", 0, true, true, true, "x", "\xc3", 0}.serialize(),
         "invalid UTF-8 in `lastUrl`"},
        {ExposureRecord{"e", "", "", "", true, json{{"k", std::string("\xed\xa0\x80")}}, 0, 0, 0}.serialize(),
         "invalid UTF-8 in `policy`"},
        {MenuRecord{"m", "\xc0\xaf", "", 0, true, 0}.serialize(), "invalid UTF-8 in `label`"},
        {HistoryRecord{"k", "", "", "", "/wt\x80", "", "", 0}.serialize(), "invalid UTF-8 in `worktree`"},
    };
    for (auto& c : cases) {
        // The next line asks for the error, which only a failed result has, so a row that was
        // written after all must stop the test here.
        ASSERT_FALSE(c.text) << c.message;
        EXPECT_EQ(c.text.error().to_string(), c.message);
    }
}

// --- Reading ------------------------------------------------------------------------------------------

using AnyRecord = std::variant<Workspace, ServiceRecord, ExposureRecord, MenuRecord, HistoryRecord>;

// Reads `text` as the record type of `like`; the record, or the error text.
std::variant<AnyRecord, std::string> read_as(const AnyRecord& like, std::string_view text) {
    // The value in `like` does not matter, only which alternative it holds: visit passes it with
    // its own type, and decay_t strips the const reference so that the static deserialize() of
    // that type can be called. The return type is spelled out because the two paths return
    // different types.
    return std::visit(
        [&](const auto& r) -> std::variant<AnyRecord, std::string> {
            auto result = std::decay_t<decltype(r)>::deserialize(text);
            if (!result) {
                // A reader error stands alone, with no underlying cause attached. EXPECT records a
                // failure without leaving the function, so the caller still gets the text.
                EXPECT_EQ(result.error().source(), nullptr);
                return result.error().to_string();
            }
            return AnyRecord(*result);
        },
        like);
}

// The record in `type` is a default-made one that only selects the reader. The message is compared
// in full, so the wording and the position are both fixed.
struct ErrorCase {
    std::string name;
    AnyRecord type;
    std::string text;
    std::string error;
};

TEST(RecordReader, Messages) {
    const AnyRecord W = Workspace{}, S = ServiceRecord{}, E = ExposureRecord{}, M = MenuRecord{},
                    H = HistoryRecord{};
    // Members shared by the `port` and `lastUrl` rows, without braces and without those two, so
    // that a row can add the one under test. The columns follow from the length: "{" is 1
    // character, `,"port":` is 8 and 65536 is 5, which gives size() + 14, the last digit of the
    // value. For `,"lastUrl":null` it is 1 + 11 + 4 = 16.
    const std::string service_base =
        R"("id":"s","workspaceId":"w","worktree":"/r","command":"c","enabled":true,)"
        R"("lastStatus":"stopped","updatedAt":1)";
    // A refused value is reported at its last character, a repeated key at its closing quote and a
    // missing member at the closing brace. So {"id":"a","id":"b"} fails at column 14, before the
    // missing `name` is noticed. An invalid array length counts members filled by a default:
    // ["a","b","c"] lacks the port, which has one, and fails at `createdAt`, hence 4 and not 3.
    // Floating point numbers are shown as parsed, 8e1 as 80.0. A skipped member must still be well
    // formed.
    ErrorCase cases[] = {
        {"empty", M, "", "EOF while parsing a value at line 1 column 0"},
        {"white space only", M, " \n\t", "EOF while parsing a value at line 2 column 1"},
        {"bare number", M, "5", "invalid type: integer `5`, expected struct MenuRecord at line 1 column 1"},
        {"string", W, R"("w")", "invalid type: string \"w\", expected struct Workspace at line 1 column 3"},
        {"null", H, "null", "invalid type: null, expected struct HistoryRecord at line 1 column 4"},
        {"duplicate before missing", W, R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {"missing first without default", W, R"({"root":"/r","createdAt":1})",
         "missing field `id` at line 1 column 27"},
        {"missing last", W, R"({"id":"w","name":"n","root":"/r","port":1})",
         "missing field `createdAt` at line 1 column 42"},
        {"type error before missing", W, R"({"createdAt":"x"})",
         "invalid type: string \"x\", expected u64 at line 1 column 16"},
        {"port too large", S, "{" + service_base + R"(,"port":65536})",
         "invalid value: integer `65536`, expected u16 at line 1 column " +
             std::to_string(service_base.size() + 14)},
        {"port negative", S, "{" + service_base + R"(,"port":-1})",
         "invalid value: integer `-1`, expected u16 at line 1 column " +
             std::to_string(service_base.size() + 11)},
        {"port fraction", S, "{" + service_base + R"(,"port":80.0})",
         "invalid type: floating point `80.0`, expected u16 at line 1 column " +
             std::to_string(service_base.size() + 13)},
        {"port exponent", S, "{" + service_base + R"(,"port":8e1})",
         "invalid type: floating point `80.0`, expected u16 at line 1 column " +
             std::to_string(service_base.size() + 12)},
        {"null text", S, "{" + service_base + R"(,"lastUrl":null})",
         "invalid type: null, expected a string at line 1 column " +
             std::to_string(service_base.size() + 16)},
        {"bool as text", S, R"({"enabled":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 16"},
        {"negative time", M, R"({"id":"m","label":"l","url":"u","position":0,"enabled":true,"createdAt":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 74"},
        {"position beyond i64", M, R"({"position":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 31"},
        {"array too short", W, R"(["a","b","c"])",
         "invalid length 4, expected struct Workspace with 5 elements at line 1 column 13"},
        {"array short of the first", M, "[]",
         "invalid length 0, expected struct MenuRecord with 6 elements at line 1 column 2"},
        {"history array", H, R"(["k","l","","","","","h"])",
         "invalid length 7, expected struct HistoryRecord with 8 elements at line 1 column 25"},
        {"trailing", W, R"({"id":"w","name":"n","root":"/r","createdAt":1}x)",
         "trailing characters at line 1 column 48"},
        {"trailing second value", W, "[\"a\",\"b\",\"c\",1,2] []", "trailing characters at line 1 column 19"},
        {"malformed skipped member", W, R"({"x":[1,}],"id":"w"})", "expected value at line 1 column 9"},
    };
    for (auto& c : cases) {
        auto got = read_as(c.type, c.text);
        // A text that was read without an error stops the test here, because std::get would throw
        // on the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
        EXPECT_EQ(std::get<std::string>(got), c.error) << c.name;
    }
}

// The first text has six elements, one more than a Workspace, and the second has nine, one more
// than a HistoryRecord. Each goes to both readers, and the check asks for at least one refusal.
TEST(RecordReader, ArrayWithTooManyElementsFails) {
    for (auto text : {R"(["a","b","c",1,2,3])", R"(["k","l","u","w","t","e","h",1,2])"}) {
        auto w = Workspace::deserialize(text);
        auto h = HistoryRecord::deserialize(text);
        EXPECT_FALSE(w && h) << text;
    }
    auto w = Workspace::deserialize(R"(["a","b","c",1,2,3])");
    ASSERT_FALSE(w);
    // For this error only the presence of a position is fixed, not the wording or the column.
    EXPECT_NE(w.error().to_string().find(" at line 1 column "), std::string::npos);
}

TEST(RecordReader, DefaultsAndRoundTrip) {
    struct Case {
        std::string name;
        AnyRecord type;
        std::string text;
        AnyRecord expected;
        // An empty text means that the row checks only the reading.
        std::string rewritten;  // the record written again
    } cases[] = {
        {"service defaults", ServiceRecord{},
         R"({"updatedAt":3,"lastStatus":"stopped","enabled":false,"command":"c","worktree":"/r","workspaceId":"w","id":"s"})",
         ServiceRecord{"s", "w", "/r", "c", 0, false, true, true, "stopped", "", 3},
         R"({"id":"s","workspaceId":"w","worktree":"/r","command":"c","port":0,"enabled":false,"exposed":true,)"
         R"("autoRestart":true,"lastStatus":"stopped","lastUrl":"","updatedAt":3})"},
        {"service explicit", ServiceRecord{},
         R"({"id":"s","workspaceId":"w","worktree":"/r","command":"c","port":65535,"enabled":true,"exposed":false,)"
         R"("autoRestart":false,"lastStatus":"running","lastUrl":"u","updatedAt":18446744073709551615})",
         ServiceRecord{"s", "w", "/r", "c", 65535, true, false, false, "running", "u", UINT64_MAX}, ""},
        {"workspace without port", Workspace{},
         R"( {"id":"w","name":"n","root":"/r","createdAt":2} )"
         "\n",
         Workspace{"w", "n", "/r", 0, 2}, R"({"id":"w","name":"n","root":"/r","port":0,"createdAt":2})"},
        {"workspace array with defaults", Workspace{}, R"(["a","b","c",8080,5])",
         Workspace{"a", "b", "c", 8080, 5}, ""},
        {"unknown members skipped", Workspace{},
         R"({"x":{"deep":[1,{"y":null}],"id":1},"id":"w","name":"n","root":"/r","createdAt":2,"id2":"z"})",
         Workspace{"w", "n", "/r", 0, 2}, R"({"id":"w","name":"n","root":"/r","port":0,"createdAt":2})"},
        {"history minimal", HistoryRecord{}, R"({"key":"k","label":"l","visitedAt":9})",
         HistoryRecord{"k", "l", "", "", "", "", "", 9},
         R"({"key":"k","label":"l","url":"","workspaceId":"","worktree":"","endpoint":"","workhash":"","visitedAt":9})"},
        {"menu negative position", MenuRecord{},
         R"({"id":"m","label":"l","url":"u","position":-3,"enabled":false,"createdAt":0})",
         MenuRecord{"m", "l", "u", -3, false, 0}, ""},
        {"exposure without policy", ExposureRecord{},
         R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,"createdAt":1,"updatedAt":2,"lastSeenAt":3})",
         ExposureRecord{"e", "t", "b", "h", true, nullptr, 1, 2, 3},
         R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,"policy":null,"createdAt":1,)"
         R"("updatedAt":2,"lastSeenAt":3})"},
        {"exposure null policy", ExposureRecord{},
         R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,"policy":null,"createdAt":1,)"
         R"("updatedAt":2,"lastSeenAt":3})",
         ExposureRecord{"e", "t", "b", "h", true, nullptr, 1, 2, 3}, ""},
        {"exposure policy sorted, later key wins", ExposureRecord{},
         R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,)"
         R"("policy":{"b":1,"a":{"k":1,"k":[2]},"b":0.1},"createdAt":1,"updatedAt":2,"lastSeenAt":3})",
         ExposureRecord{"e", "t", "b", "h", true, json::parse(R"({"a":{"k":[2]},"b":0.1})"), 1, 2, 3},
         R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,"policy":{"a":{"k":[2]},"b":0.1},)"
         R"("createdAt":1,"updatedAt":2,"lastSeenAt":3})"},
        {"text escapes", Workspace{}, R"({"id":"\u00e9\ud83d\ude00\/\"","name":"","root":"","createdAt":0})",
         Workspace{"\xc3\xa9\xf0\x9f\x98\x80/\"", "", "", 0, 0},
         R"({"id":")"
         "\xc3\xa9\xf0\x9f\x98\x80"
         R"(/\"","name":"","root":"","port":0,"createdAt":0})"},
    };
    for (auto& c : cases) {
        auto got = read_as(c.type, c.text);
        // The streamed text is evaluated only when the assertion fails, and then the variant does
        // hold the string.
        ASSERT_TRUE(std::holds_alternative<AnyRecord>(got)) << c.name << ": " << std::get<std::string>(got);
        const AnyRecord& record = std::get<AnyRecord>(got);
        // Variants are equal only if they hold the same alternative with equal values, so this
        // checks the record type too.
        EXPECT_TRUE(record == c.expected) << c.name;
        if (c.rewritten.empty()) continue;
        // Writing starts from the record just read, so members absent from the input appear in the
        // text with their defaults.
        auto text = std::visit([](const auto& r) { return r.serialize(); }, record);
        ASSERT_TRUE(text) << c.name;
        EXPECT_EQ(*text, c.rewritten) << c.name;
    }
}

// The record's object is the first level: `policy` may nest 127 levels in all, and a skipped member any
// depth.
TEST(RecordReader, DepthLimit) {
    // Puts one member between `enabled` and `createdAt`. The text before it is the same in each
    // call, which the expected column below relies on.
    auto exposure_with = [](const std::string& member) {
        return R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,)" + member +
               R"(,"createdAt":1,"updatedAt":2,"lastSeenAt":3})";
    };
    // nested(3) is "[[[]]]", so the innermost array is empty.
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // The text up to the policy's value, the same as exposure_with() builds; its length is the
    // column just before the first bracket.
    const std::string prefix =
        R"({"id":"e","title":"t","base":"b","workdirHash":"h","enabled":true,"policy":)";

    // 126 arrays and the record's own object make 127 levels, the most that is accepted.
    auto ok = ExposureRecord::deserialize(exposure_with(R"("policy":)" + nested(126)));
    ASSERT_TRUE(ok) << ok.error().to_string();
    json deepest = ok->policy;
    int depth = 0;
    // Steps into the first element until an empty array is reached. The innermost of the 126
    // arrays is that empty one and is not counted, hence 125.
    while (deepest.is_array() && !deepest.empty()) {
        // The assignment of nlohmann::json takes its argument by value, so the child is copied
        // before the parent that owns it is replaced.
        deepest = deepest[0];
        ++depth;
    }
    EXPECT_EQ(depth, 125);

    auto too_deep = ExposureRecord::deserialize(exposure_with(R"("policy":)" + nested(127)));
    ASSERT_FALSE(too_deep);
    // The error points at the bracket that goes one level too far, the 127th, so the column is the
    // prefix plus 127.
    EXPECT_EQ(too_deep.error().to_string(),
              "recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));

    // The array form is the first level too.
    auto array_ok = ExposureRecord::deserialize(R"(["e","t","b","h",true,)" + nested(126) + ",1,2,3]");
    EXPECT_TRUE(array_ok) << array_ok.error().to_string();
    auto array_deep = ExposureRecord::deserialize(R"(["e","t","b","h",true,)" + nested(127) + ",1,2,3]");
    ASSERT_FALSE(array_deep);
    // With a start of 0, rfind can match only at the beginning, so this compares the start of the
    // message and leaves the column open.
    EXPECT_EQ(array_deep.error().to_string().rfind("recursion limit exceeded at line 1 column ", 0), 0u);

    // The levels of an unknown member do not count towards the limit: 5000 pass here, where 127 in
    // `policy` fail.
    auto skipped = ExposureRecord::deserialize(exposure_with(R"("other":)" + nested(5000)));
    EXPECT_TRUE(skipped) << skipped.error().to_string();
}

TEST(RecordReader, LinesAndColumnsCountAcrossLines) {
    // The second `id` follows two spaces on the third line, so its closing quote is column 6: the
    // column starts anew after a line break.
    auto r = Workspace::deserialize("{\n  \"id\": \"w\",\n  \"id\": \"x\"\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "duplicate field `id` at line 3 column 6");
    // `id` is given, so `name` is the first member with neither a value nor a default. The
    // position is that of the closing brace, not of the line break after it.
    auto missing = Workspace::deserialize("{\n\"id\":\"w\"\n}\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `name` at line 3 column 1");
}

}  // namespace
}  // namespace tolvane::db

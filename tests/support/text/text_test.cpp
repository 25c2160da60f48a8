/*
 * Table-driven checks of the text helpers in three areas: white space and trimming, UTF-8 decoding
 * and encoding, and case mapping limited to ASCII. The tables feed literal byte strings to related
 * functions together, so one row pins down how they must agree, such as lossy decoding with
 * validation. Malformed UTF-8 is part of the expected input: trimming stops at it, decoding
 * replaces it, and the case helpers pass it through unchanged. The tests share no state and can
 * run in any order.
 */
#include "support/text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace text = support::text;

namespace {

TEST(WhiteSpace, ExactlyTheTwentyFiveCodePoints) {
    const char32_t white[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                              0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                              0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The count and the membership checks work as a pair. If 25 code points in the scan pass and
    // the 25 distinct entries here all pass, nothing else in that range can.
    static_assert(std::size(white) == 25);
    std::size_t count = 0;
    // The scan ends at 0x10FFF, so it covers the whole Basic Multilingual Plane and the first 4096
    // code points after it. Higher code points are not checked here.
    for (char32_t c = 0; c < 0x11000; ++c) {
        if (text::is_white_space(c)) ++count;
    }
    EXPECT_EQ(count, 25U);
    for (char32_t c : white) EXPECT_TRUE(text::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    // Look-alikes that are not White_Space.
    for (unsigned c : {0x00, 0x08, 0x0E, 0x1C, 0x1F, 0x84, 0x180E, 0x200B, 0x200C, 0x2060, 0xFEFF, 0x3001}) {
        EXPECT_FALSE(text::is_white_space(static_cast<char32_t>(c))) << std::hex << c;
    }
}

TEST(WhiteSpace, TrimBothEndsAndEachEnd) {
    struct Case {
        // Row order is the input, then the results of trim, trim_start and trim_end. A row whose
        // four strings are equal states that nothing may be removed from either end.
        std::string_view input, both, start, end;
    };
    const Case cases[] = {
        {"", "", "", ""},
        {" \t\n\v\f\r", "", "", ""},
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\xC2\x85x\xC2\xA0", "x", "x\xC2\xA0", "\xC2\x85x"},                  // U+0085, U+00A0
        {"\xE3\x80\x80x\xE2\x80\xAF", "x", "x\xE2\x80\xAF", "\xE3\x80\x80x"},  // U+3000, U+202F
        {"\xE1\x9A\x80x\xE2\x81\x9F", "x", "x\xE2\x81\x9F", "\xE1\x9A\x80x"},  // U+1680, U+205F
        {"\xE2\x80\xA8\xE2\x80\xA9", "", "", ""},                              // U+2028, U+2029
        {"\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF", "\xEF\xBB\xBFx\xEF\xBB\xBF",
         "\xEF\xBB\xBFx\xEF\xBB\xBF"},                                         // U+FEFF stays
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B stays
        {" \xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", " \xC3\xA9"},                  // é next to blanks
        {"x \xA0", "x \xA0", "x \xA0", "x \xA0"},                              // lone continuation byte stops
        {"\xC2 x", "\xC2 x", "\xC2 x", "\xC2 x"},                              // truncated lead stops
        {"\x80\x80 ", "\x80\x80", "\x80\x80 ", "\x80\x80"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::trim(c.input), c.both) << c.input;
        EXPECT_EQ(text::trim_start(c.input), c.start) << c.input;
        EXPECT_EQ(text::trim_end(c.input), c.end) << c.input;
    }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string_view input;
        // This is an owning string because many rows build the expected text by joining copies of
        // r, and a view of such a temporary would dangle.
        std::string expected;
    };
    // Some literals are split after a hex escape because the escape takes every hex digit that
    // follows: "\xFFb" would be read as one oversized escape, not as FF and then b. For the
    // replacement counts, take E0 80 AF: E0 needs A0 to BF next, so E0 stands alone and 80 and AF
    // are stray, which gives three.
    const Case cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},  // é € 😀
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                                          // U+10FFFF
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC0\xAF", r + r},  // overlong '/': C0 is never a lead
        {"\xC1\xBF", r + r},
        {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
        {"\xF0\x80\x80\xAF", r + r + r + r},  // overlong four-byte form
        {"\xED\xA0\x80", r + r + r},          // surrogate U+D800
        {"\xED\xBF\xBF", r + r + r},          // surrogate U+DFFF
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\xF5\x80", r + r},
        {"\xE2\x82", r},  // truncated at the end: one replacement
        {"\xE2\x82"
         "A",
         r + "A"},
        {"\xF0\x9F\x98"
         "x",
         r + "x"},
        {"\x80\xBF", r + r},  // lone continuation bytes
        {"\xC2", r},
        // The example of the Unicode standard: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + r + r + r + "b" + r + "c" + r + r + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(text::decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
        // Lossy decoding changes the input exactly when it is malformed, so validity follows from
        // the row itself. E2 82 becomes U+FFFD and must be reported invalid, while "plain" comes
        // back unchanged and must be valid.
        const bool valid = c.expected == c.input;
        EXPECT_EQ(text::is_valid_utf8(c.input), valid) << testing::PrintToString(c.input);
    }
}

TEST(Utf8, ValidPrefixAndDecodeAt) {
    // The prefix is counted in bytes: a, b and the two bytes of é make 4. It ends at the encoded
    // surrogate even though the z after it is well formed.
    EXPECT_EQ(text::valid_utf8_prefix("ab\xC3\xA9\xED\xA0\x80z"), 4U);
    EXPECT_EQ(text::valid_utf8_prefix("ab\xE2\x82"), 2U);

    text::Decoded d = text::decode_at("\xF0\x9F\x98\x80", 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.code_point, U'\U0001F600');
    EXPECT_EQ(d.length, 4U);
    d = text::decode_at("\xF0\x9F\x98" "x", 0);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.code_point, text::replacement_character);
    // On failure the length is the size of the rejected part, here F0 9F 98, so a caller that
    // advances by it lands on the x.
    EXPECT_EQ(d.length, 3U);

    std::string out;
    // The last two values are written as numbers because a character literal cannot name a
    // surrogate or a value above 10FFFF. Each must be appended as U+FFFD, not skipped.
    for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}}) {
        text::append_utf8(out, c);
    }
    EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Case, AsciiHelpersLeaveOtherBytesAlone) {
    EXPECT_EQ(text::to_ascii_lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
    EXPECT_EQ(text::to_ascii_upper("keep-alive \xC3\xA9 z"), "KEEP-ALIVE \xC3\xA9 Z");
    // The four symbols sit right next to the letter ranges: @ and [ surround A to Z, ` and {
    // surround a to z. A range check that is off by one would change one of them.
    std::string s = "MiXeD@[`{";
    text::make_ascii_lower(s);
    EXPECT_EQ(s, "mixed@[`{");
    text::make_ascii_upper(s);
    EXPECT_EQ(s, "MIXED@[`{");

    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"X-Tolvane-Endpoint-Id", "x-tolvane-endpoint-id", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"\xC3\xA9", "\xC3\x89", false},  // é / É: not ASCII
        {"@", "`", false},                // differ by 0x20 but are not letters
        {"[", "{", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text::eq_ignore_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Case, LowerForAsciiMapsKelvinSign) {
    struct Case {
        std::string_view input, expected;
    };
    // Output can be shorter than input: the Kelvin sign takes three bytes and its k one, so the 12
    // bytes of the second row become 10. The Angstrom row differs from it in the last byte alone,
    // so the whole sequence has to be matched.
    const Case cases[] = {
        {"Keep-Alive", "keep-alive"},
        {"\xE2\x84\xAA"
         "eep-alive",
         "keep-alive"},  // U+212A KELVIN SIGN
        {"X-TOLVANE-\xE2\x84\xAA", "x-tolvane-k"},
        {"\xC4\xB0"
         "D",
         "\xC4\xB0"
         "d"},                             // U+0130 does not lower to pure ASCII; kept
        {"\xE2\x84\xAB", "\xE2\x84\xAB"},  // U+212B ANGSTROM SIGN lowers to non-ASCII; kept
        {"\xE2\x84", "\xE2\x84"},          // truncated Kelvin sign is not one
    };
    for (const Case& c : cases) EXPECT_EQ(text::to_lower_for_ascii(c.input), c.expected) << c.input;
}

}  // namespace

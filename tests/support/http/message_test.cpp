// The byte classes of header names, values and methods, and case-blind name comparison, checked for
// every byte against their definitions.
#include "support/http/message.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace support::http {
namespace {

// Takes an unsigned char so that bytes from 0x80 up compare as 128 to 255, outside the ASCII
// ranges. NUL is refused too: the string_view over the literal ends before its terminator.
bool token_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Shifts only A to Z by 32, so 'A' (65) becomes 'a' (97), while 0xC0 and 0xE0 stay different.
char lowered(unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c); }

TEST(HeaderText, EveryByteIsClassedAsDefined) {
    for (int i = 0; i < 256; ++i) {
        const auto c = static_cast<unsigned char>(i);
        const std::string one(1, static_cast<char>(c));
        EXPECT_EQ(is_token(one), token_byte(c)) << i;
        // The bytes around it are valid, so the answer still hangs on this one byte.
        EXPECT_EQ(is_token("X-" + one + "-y"), token_byte(c)) << i;
        EXPECT_EQ(is_header_value(one), (c >= 0x20 && c != 0x7f) || c == '\t') << i;
        EXPECT_EQ(is_header_value("a " + one + " b"), (c >= 0x20 && c != 0x7f) || c == '\t') << i;
    }
    EXPECT_FALSE(is_token(""));
    EXPECT_TRUE(is_header_value(""));
}

TEST(HeaderText, NamesCompareIgnoringAsciiCaseOnly) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The prefixes differ in case, so even equal bytes need folding to match; '@' and '`'
            // lie 32 apart yet must stay unequal.
            const std::string x = "k" + std::string(1, static_cast<char>(a));
            const std::string y = "K" + std::string(1, static_cast<char>(b));
            ASSERT_EQ(iequals(x, y), lowered(static_cast<unsigned char>(a)) == lowered(static_cast<unsigned char>(b)))
                << a << " " << b;
        }
    }
    EXPECT_FALSE(iequals("content-length", "content-lengt"));
    EXPECT_TRUE(iequals("", ""));
}

}  // namespace
}  // namespace support::http

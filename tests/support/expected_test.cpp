#include "support/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using support::Expected;
using support::unexpected;

Expected<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return unexpected(std::string("not a digit: ") + c);
    return c - '0';
}

TEST(Expected, HoldsValueOrError) {
    auto ok = parse_digit('7');
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, 7);
    auto bad = parse_digit('x');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "not a digit: x");
    EXPECT_EQ(bad.value_or(-1), -1);
}

TEST(Expected, MoveOnlyValuesAndVoid) {
    Expected<std::unique_ptr<int>, int> p = std::make_unique<int>(3);
    auto owned = std::move(p).value();
    EXPECT_EQ(*owned, 3);

    Expected<void, int> done;
    EXPECT_TRUE(done);
    Expected<void, int> failed = unexpected(5);
    auto mapped = std::move(failed).map_error([](int e) { return std::to_string(e); });
    EXPECT_EQ(mapped.error(), "5");
}

}  // namespace

#include "support/expected.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>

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

// The void form keeps its error's lifetime by hand: each copy, move and assignment between the two states
// must make, replace or end the error exactly once (the token's use count shows leaks and double ends).
TEST(Expected, VoidFormKeepsItsErrorAliveExactlyAsLongAsNeeded) {
    using E = Expected<void, std::shared_ptr<int>>;
    auto token = std::make_shared<int>(7);
    {
        E a = unexpected(token);
        EXPECT_EQ(token.use_count(), 2);
        E b = a;
        EXPECT_EQ(token.use_count(), 3);
        E c = std::move(b);
        EXPECT_EQ(token.use_count(), 3);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), token);

        E ok;
        ok = a;  // value <- error
        EXPECT_EQ(token.use_count(), 4);
        ASSERT_FALSE(ok);
        a = E{};  // error <- value
        EXPECT_TRUE(a);
        EXPECT_EQ(token.use_count(), 3);
        c = ok;  // error <- error
        EXPECT_EQ(token.use_count(), 3);
        a = std::move(c);  // value <- error, by move
        EXPECT_EQ(token.use_count(), 3);
        EXPECT_EQ(a.error(), token);
        ok = E{};
        a = std::move(ok);  // error <- value, by move
        EXPECT_TRUE(a);
        EXPECT_EQ(token.use_count(), 1);  // c still holds a moved-from (empty) error
    }
    EXPECT_EQ(token.use_count(), 1);

    Expected<void, std::unique_ptr<int>> owned = unexpected(std::make_unique<int>(4));
    auto moved = std::move(owned);
    EXPECT_EQ(*moved.error(), 4);
    static_assert(!std::is_copy_constructible_v<Expected<void, std::unique_ptr<int>>>);
    static_assert(std::is_trivially_destructible_v<Expected<void, int>>);
}

}  // namespace

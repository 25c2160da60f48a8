/*
 * Checks how DNS names are read from dotted text or ready-made labels, laid out in wire form,
 * compared and matched by suffix. A table drives the parser through accepted and refused inputs;
 * the later tests build small names and compare them with each other. The tests share no state.
 */
#include "support/dns/name.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <unordered_set>

namespace {

using support::dns::Name;
using support::dns::WireError;

struct ParseCase {
    std::string text;
    std::optional<std::string> shown;  // to_string(), when it parses
    // Each row sets either this or shown, not both: the loop branches on this field and otherwise
    // dereferences shown unchecked.
    std::optional<WireError> error;
};

TEST(DnsName, ParseTable) {
    const std::string l63(63, 'a');
    // Four labels: 3 * 64 + 1 + 61 + 1 = 255 bytes in wire form, the largest name.
    const std::string max_name = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    // One trailing dot is accepted and dropped, while the second dot in "a.b.." leaves an empty
    // label. Adding a b to max_name makes a last label of 62 bytes, legal by itself, but a name of
    // 256 bytes.
    const ParseCase cases[] = {
        {"example.com", "example.com", {}},
        {"example.com.", "example.com", {}},
        {"_taln.Mixed Case", "_taln.Mixed Case", {}},
        {"", ".", {}},
        {".", ".", {}},
        {l63 + ".x", l63 + ".x", {}},
        {max_name, max_name, {}},
        {max_name + "b", {}, WireError::NameTooLong},
        {std::string(64, 'a'), {}, WireError::LabelTooLong},
        {"a..b", {}, WireError::EmptyLabel},
        {".a", {}, WireError::EmptyLabel},
        {"a.b..", {}, WireError::EmptyLabel},
    };
    for (const auto& c : cases) {
        auto n = Name::parse(c.text);
        if (c.error) {
            ASSERT_FALSE(n) << c.text;
            EXPECT_TRUE(n.error().is(*c.error)) << c.text << ": " << n.error().to_string();
        } else {
            ASSERT_TRUE(n) << c.text << ": " << n.error().to_string();
            EXPECT_EQ(n->to_string(), *c.shown);
        }
    }
    EXPECT_EQ(Name::parse(max_name)->wire_length(), 255u);
}

TEST(DnsName, LabelsMayHoldAnyByteButNotBeEmpty) {
    auto n = Name::from_labels({"My Printer.1", "_ipp", "local"});
    ASSERT_TRUE(n);
    EXPECT_EQ(n->label_count(), 3u);
    EXPECT_EQ(n->labels()[0], "My Printer.1");
    // A length byte precedes each label and a zero byte ends the name: 13 + 5 + 6 + 1 = 25. The
    // explicit size keeps that zero byte in the view.
    EXPECT_EQ(n->wire(), std::string_view("\x0cMy Printer.1\x04_ipp\x05local\x00", 25));
    EXPECT_TRUE(Name::from_labels({"a", ""}).error().is(WireError::EmptyLabel));
    EXPECT_TRUE(Name().is_root());
    EXPECT_EQ(Name().wire(), std::string_view("\0", 1));
}

TEST(DnsName, ComparisonIgnoresAsciiCaseOnly) {
    auto a = *Name::parse("_taln.ABC.Example");
    auto b = *Name::parse("_TALN.abc.example");
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a.equals_exact(b));
    EXPECT_TRUE(a.equals_exact(*Name::parse("_taln.ABC.Example.")));
    // Equal names must hash equally, or the set lookup below could miss b.
    EXPECT_EQ(std::hash<Name>{}(a), std::hash<Name>{}(b));
    std::unordered_set<Name> set{a};
    EXPECT_TRUE(set.contains(b));

    // Only ASCII letters fold: "é" in two cases and a label boundary shift stay different.
    EXPECT_NE(*Name::from_labels({"\xc3\xa9"}), *Name::from_labels({"\xc3\x89"}));
    EXPECT_NE(*Name::parse("ab.c"), *Name::parse("a.bc"));
}

TEST(DnsName, EndsWithMatchesWholeLabels) {
    auto n = *Name::parse("www.Example.com");
    EXPECT_TRUE(n.ends_with(*Name::parse("example.COM")));
    EXPECT_TRUE(n.ends_with(*Name::parse("com")));
    EXPECT_TRUE(n.ends_with(Name()));
    EXPECT_TRUE(n.ends_with(n));
    // A plain text suffix of the name, but it begins inside the label "Example", so it does not
    // match.
    EXPECT_FALSE(n.ends_with(*Name::parse("ample.com")));
    EXPECT_FALSE(n.ends_with(*Name::parse("a.www.example.com")));
}

}  // namespace

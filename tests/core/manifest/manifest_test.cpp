/*
 * Checks both directions of the peer manifest: building it from the external routes, and reading
 * the workspace list out of a manifest body. The writer shortens workdirs to unique sorted
 * prefixes, and one test feeds its output straight to the reader so that the two stay in step. The
 * reader accepts several JSON layouts, and the tables pin which key wins when more than one could
 * supply a value. A body that is not a single JSON value is an error, while valid JSON of an
 * unsuitable shape is an empty list.
 */
#include "core/manifest/manifest.hpp"

#include "support/json/json.hpp"

#include <gtest/gtest.h>

namespace {

using tolvane::control::ExternalRoute;
using tolvane::manifest::manifest_value;
using tolvane::manifest::ManifestWorkspace;
using tolvane::manifest::parse_workspaces;

const std::string kId(64, '0');

// Only the workdir varies between the routes, and the URL given here appears nowhere in the
// expected manifests.
ExternalRoute route(std::string workdir) {
    return ExternalRoute{std::move(workdir), "http://127.0.0.1:3000", std::nullopt, std::nullopt};
}

TEST(ManifestValue, ListsSortedUniquePrefixesOfTenCharacters) {
    struct Case {
        const char* name;
        std::vector<std::string> workdirs;
        std::string expected;  // the whole manifest, compact
    };
    // In the second case both ffff... workdirs are cut to "ffff000011", which is then listed once,
    // while "abc1" has fewer than ten characters and stays whole. The result is in byte order, not
    // in route order.
    const Case cases[] = {
        {"empty list", {}, R"({"endpointId":")" + kId + R"(","version":"0.1.4","workspaces":[]})"},
        {"shared prefix listed once, sorted, short workdir whole",
         {"ffff00001111aaaa", "0123456789abcdef", "ffff00001111bbbb", "abc1"},
         R"({"endpointId":")" + kId +
             R"(","version":"0.1.4","workspaces":["0123456789","abc1","ffff000011"]})"},
        // Ten characters, not ten bytes: "é" is two bytes, "€" three.
        {"multi-byte characters",
         {"éééééééééé€€"},
         R"({"endpointId":")" + kId + R"(","version":"0.1.4","workspaces":["éééééééééé"]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ExternalRoute> routes;
        for (const auto& w : c.workdirs) routes.push_back(route(w));
        EXPECT_EQ(support::json::to_compact_string(manifest_value(routes, kId)), c.expected);
    }
}

// The second and third... routes differ only after the tenth character, or come out of order: b,
// a, b go in, and a, b come back. The manifest carries no titles, so each one reads back as
// nullopt.
TEST(ManifestValue, ReadsBackAsOneUntitledWorkspacePerPrefix) {
    std::vector<ExternalRoute> routes{route("bbbbbbbbbbbbbbbb"), route("aaaaaaaaaaaaaaaa"),
                                      route("bbbbbbbbbbcccccc")};
    auto read = parse_workspaces(support::json::to_compact_string(manifest_value(routes, kId)));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(*read,
              (std::vector<ManifestWorkspace>{{"aaaaaaaaaa", std::nullopt}, {"bbbbbbbbbb", std::nullopt}}));
}

using Workspaces = std::vector<ManifestWorkspace>;

// Hashes are trimmed and lower-cased before they are compared, so in the first case "AbC1", "abc1"
// and "  ABC1\t" are one workspace, kept where the first stood.
TEST(ParseWorkspaces, ReadsEveryShape) {
    struct Case {
        const char* name;
        std::string body;
        Workspaces expected;
    };
    // In the object form the member name is the hash and the value gives the title, if it has one.
    // Members are ordered by their raw names, before lower-casing: "C" (0x43) precedes "a" (0x61),
    // so "c" comes first in the result. A value such as 3 still leaves a workspace, only without a
    // title.
    const Case cases[] = {
        {"strings that differ in case and blanks: one, first position",
         R"(["AbC1", " x9 ", "abc1", "  ABC1\t", "y"])",
         {{"abc1", {}}, {"x9", {}}, {"y", {}}}},
        {"blank workHash falls through to hash",
         R"({"workspaces":[{"workHash":"  ","hash":"H1"}]})",
         {{"h1", {}}}},
        {"numeric title falls through to name",
         R"([{"id":"w","title":5,"name":"  Docs  "}])",
         {{"w", "Docs"}}},
        {"object element without a hash key is no workspace, other types ignored",
         R"([{"title":"t"}, 5, null, ["a"], {"prefix":"p","label":" L "}])",
         {{"p", "L"}}},
        {"workspaces wins over items", R"({"items":["a"],"workspaces":["b"]})", {{"b", {}}}},
        {"workspaces neither array nor object", R"({"items":["a"],"workspaces":7})", {}},
        {"first key in order workdirs before routes", R"({"routes":["r"],"workdirs":["w"]})", {{"w", {}}}},
        {"object list in key byte order with titles",
         R"({"workspaces":{"b":" Bee ","a":{"name":"Ay"},"C":3,"d":"  "}})",
         {{"c", {}}, {"a", "Ay"}, {"b", "Bee"}, {"d", {}}}},
        {"empty object", "{}", {}},
        {"string document", R"("abc1")", {}},
        {"number document", "12", {}},
        {"null document", " null \r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = parse_workspaces(c.body);
        // Success is required for the odd shapes as well: a string, a number or null yields no
        // workspaces rather than an error.
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(ParseWorkspaces, RefusesWhatIsNotExactlyOneJsonValue) {
    // These two sit on either side of the nesting limit: 64 open arrays are read, 65 are refused.
    const std::string too_deep = std::string(65, '[') + std::string(65, ']');
    const std::string deep_enough = std::string(64, '[') + std::string(64, ']');
    for (std::string body : {std::string("not json"), std::string(R"(["a"] x)"), std::string(R"(["a"]["b"])"),
                             std::string(""), too_deep}) {
        SCOPED_TRACE(body.substr(0, 20));
        auto read = parse_workspaces(body);
        ASSERT_FALSE(read);
        // The outer text is the same for each refusal; the particular cause is kept in source().
        EXPECT_EQ(read.error().to_string(), "parse peer manifest");
        ASSERT_TRUE(read.error().source());
    }
    EXPECT_TRUE(parse_workspaces(deep_enough));
}

// A missing title leaves the member out instead of writing null. Members come out in name order,
// so title precedes workhash.
TEST(ParseWorkspaces, WritesTitleOnlyWhenPresent) {
    EXPECT_EQ(support::json::to_compact_string(tolvane::manifest::workspace_to_json({"ab", std::nullopt})),
              R"({"workhash":"ab"})");
    EXPECT_EQ(support::json::to_compact_string(tolvane::manifest::workspace_to_json({"ab", "T"})),
              R"({"title":"T","workhash":"ab"})");
}

}  // namespace

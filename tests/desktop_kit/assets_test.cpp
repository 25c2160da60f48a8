#include "desktop_kit/assets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

namespace desktop_kit {
namespace {

using namespace std::string_view_literals;

// Keys overlap on purpose, so each case shows which lookup step wins.
const std::array<EmbeddedFile, 9> files{{
    {"/index.html", "welcome"},
    {"/a", "a bare"},
    {"/a.html", "a page"},
    {"/a/index.html", "a folder"},
    {"/b.html", "b page"},
    {"/b/index.html", "b folder"},
    {"/c/index.html", "c folder"},
    {"/setup.html", "setup"},
    {"/log.html", "log"},
}};

struct LookupCase {
    std::string_view request;
    std::string_view key;
};

// Names the case in test names and failure output (CTest names come from it).
void PrintTo(const LookupCase& c, std::ostream* os) {
    *os << '"' << c.request << "\" -> " << c.key;
}

class AssetLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(AssetLookup, FindsTheFirstKeyInLookupOrder) {
    AssetTable table(files);
    const Asset* asset = table.resolve(GetParam().request);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(asset->key, GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AssetLookup,
    testing::Values(LookupCase{"", "/index.html"},           // empty path means index.html
                    LookupCase{"/", "/index.html"},          // the root's folder index
                    LookupCase{"/a", "/a"},                  // exact key before ".html"
                    LookupCase{"a", "/a"},                   // no leading "/" needed
                    LookupCase{"/b", "/b.html"},             // ".html" before the folder index
                    LookupCase{"/c", "/c/index.html"},       // folder index
                    LookupCase{"/c/", "/c/index.html"},      // folder index without a doubled "/"
                    LookupCase{"/setup", "/setup.html"},     // a page without its extension
                    LookupCase{"/log.html?id=s1", "/log.html"},  // the query plays no part
                    LookupCase{"/a#top", "/a"},              // nor the fragment
                    LookupCase{"/missing.css", "/index.html"},   // anything else: the welcome page
                    LookupCase{"//a", "/index.html"},        // only one leading "/" is dropped
                    LookupCase{"/A", "/index.html"}));       // keys are case-sensitive

TEST(AssetTable, LookupFailsOnlyWithoutAnIndexPage) {
    const std::array<EmbeddedFile, 1> no_index{{{"/about.html", "about"}}};
    AssetTable table(no_index);
    EXPECT_NE(table.resolve("/about"), nullptr);
    EXPECT_EQ(table.resolve("/"), nullptr);
    EXPECT_EQ(table.resolve("/missing"), nullptr);
    EXPECT_EQ(AssetTable().resolve(""), nullptr);
}

TEST(AssetTable, ServesBytesUnchangedWithContentType) {
    const std::array<EmbeddedFile, 2> binary{{{"/icon.png", "\x89PNG\0\r\n"sv}, {"/index.html", "<p>"}}};
    AssetTable table(binary);
    const Asset* icon = table.find("/icon.png");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->bytes, "\x89PNG\0\r\n"sv);
    EXPECT_EQ(icon->content_type, "image/png");
    EXPECT_EQ(table.find("/index.html")->content_type, "text/html");
    EXPECT_EQ(table.find("index.html"), nullptr);
}

TEST(ContentType, ChosenByExtension) {
    const std::array<std::pair<std::string_view, std::string_view>, 9> cases{{
        {"/index.html", "text/html"},
        {"/ui.css", "text/css"},
        {"/welcome.js", "text/javascript"},
        {"/STYLE.CSS", "text/css"},
        {"/logo.svg", "image/svg+xml"},
        {"/font.woff2", "font/woff2"},
        {"/README", "application/octet-stream"},
        {"/v1.2/README", "application/octet-stream"},  // a dot in a folder name is no extension
        {"/archive.xyz", "application/octet-stream"},
    }};
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

}  // namespace
}  // namespace desktop_kit

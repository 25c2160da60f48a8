/*
 * Checks the fixed description of the application and the version parser behind it. The first test
 * builds one context from two small embedded files and inspects its package details,
 * configuration, assets, page scripts and window icon. The parameterized suite runs parse_semver
 * over accepted and refused texts, and prints accepted versions back to compare them with their
 * input. The tests share no state, so their order does not matter.
 */
#include "src/app_context.hpp"

#include <gtest/gtest.h>

#include <array>
#include <ostream>

namespace tolvane::desktop {
namespace {

TEST(AppContext, DescribesTheApplication) {
    const std::array<desktop_kit::EmbeddedFile, 2> files{{{"/index.html", "<p>"}, {"/ui.css", "p{}"}}};
    auto context = build_app_context(desktop_kit::AssetTable(files));
    ASSERT_TRUE(context);

    const auto& package = context->package_details;
    // The version is expected here as numbers, next as text and again in the configuration, so a
    // version change has to update all three.
    EXPECT_EQ(package.version, (SemVer{0, 1, 44, "", ""}));
    EXPECT_EQ(to_string(package.version), "0.1.44");
    EXPECT_EQ(package.name, "Tolvane");
    EXPECT_EQ(package.authors, "");
    EXPECT_EQ(package.package_name, "tolvane-desktop");
    EXPECT_NE(package.description.find("tolvane.dev"), std::string::npos);

    const auto& config = context->config;
    EXPECT_EQ(config.version, "0.1.44");
    EXPECT_EQ(config.identifier, "dev.tolvane.desktop");
    // Compared as parsed JSON, so spacing and key order do not matter.
    EXPECT_EQ(config.plugin_settings,
              nlohmann::json::parse(R"({"deep-link": {"desktop": {"schemes": ["tolvane"]}}})"));

    EXPECT_EQ(context->assets.size(), 2u);
    ASSERT_FALSE(context->page_scripts.empty());
    // The bridge script must come first; further scripts may follow it.
    EXPECT_EQ(context->page_scripts.front(), desktop_kit::page_bridge_script());

    const auto& icon = context->default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 by 32 pixels at 4 bytes each make 4096 bytes.
    ASSERT_EQ(icon.pixels.size(), 4096u);
    // Alpha is the fourth byte of a pixel, at offsets 3, 7 and so on up to 4095. ASSERT stops at
    // the first transparent pixel instead of reporting up to 1024 of them.
    for (std::size_t alpha = 3; alpha < icon.pixels.size(); alpha += 4) ASSERT_EQ(icon.pixels[alpha], 255);
}

// For an invalid text the expected version is not looked at and stays default.
struct VersionCase {
    std::string_view text;
    bool valid;
    SemVer expected;
};

// Names the case in test names and failure output (CTest names come from it).
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text << "\" " << (c.valid ? "valid" : "invalid");
}

class SemVerParsing : public testing::TestWithParam<VersionCase> {};

TEST_P(SemVerParsing, AcceptsExactlySemanticVersions) {
    auto parsed = parse_semver(GetParam().text);
    ASSERT_EQ(parsed.has_value(), GetParam().valid) << GetParam().text;
    if (!parsed) {
        // rfind with position 0 is a prefix test: the error must start by quoting the input, and
        // the reason after it is left open.
        EXPECT_EQ(parsed.error().rfind("invalid version \"" + std::string(GetParam().text) + "\"", 0), 0u);
        return;
    }
    EXPECT_EQ(*parsed, GetParam().expected);
    EXPECT_EQ(to_string(*parsed), GetParam().text);
}

// 18446744073709551615 is the largest 64-bit unsigned value; one more must be refused, not wrapped
// to 0. Leading zeros are refused in 01.0.0 and in the pre-release 01, but allowed in the build
// part, as in build.007. A trailing space is an error because nothing is trimmed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SemVerParsing,
    testing::Values(VersionCase{"0.1.44", true, {0, 1, 44, "", ""}},
                    VersionCase{"10.20.30", true, {10, 20, 30, "", ""}},
                    VersionCase{"1.0.0-alpha.1", true, {1, 0, 0, "alpha.1", ""}},
                    VersionCase{"1.0.0-rc-1+build.007", true, {1, 0, 0, "rc-1", "build.007"}},
                    VersionCase{"18446744073709551615.0.0", true, {18446744073709551615ull, 0, 0, "", ""}},
                    VersionCase{"", false, {}}, VersionCase{"1.0", false, {}}, VersionCase{"1.0.0.0", false, {}},
                    VersionCase{"01.0.0", false, {}}, VersionCase{"1.0.0-", false, {}},
                    VersionCase{"1.0.0-01", false, {}}, VersionCase{"1.0.0-a..b", false, {}},
                    VersionCase{"1.0.0+", false, {}}, VersionCase{"1.0.0 ", false, {}},
                    VersionCase{"v1.0.0", false, {}}, VersionCase{"18446744073709551616.0.0", false, {}}));

}  // namespace
}  // namespace tolvane::desktop

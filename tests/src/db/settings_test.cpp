/*
 * Checks how desktop settings, stored as texts under names, become typed values and go back. An
 * odd text does not make reading fail: a flag turns false and the port falls back to 42000, while
 * an absent name gives its default. Each case writes raw texts into a database of its own and
 * reads them through read_settings, so no row affects the next.
 */
#include "db_fixture.hpp"
#include "src/db/settings.hpp"

namespace tolvane::db::testing {
namespace {

TEST(DbSettings, EmptyTableGivesDefaults) {
    auto db = fresh_db();
    auto s = read_settings(db);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->default_command, "npm run daemon");
    EXPECT_TRUE(s->autostart);
    EXPECT_TRUE(s->auto_restart);
    EXPECT_EQ(s->base_port, 42000);
    EXPECT_FALSE(s->open_browser);
}

// A stored flag is on only for exactly "true" or "1"; the defaults apply only to absent names.
TEST(DbSettings, FlagsReadFromTheirText) {
    struct Case {
        std::string text;
        bool on;
    } cases[] = {{"true", true},   {"1", true},     {"false", false}, {"", false},
                 {"TRUE", false},  {"True", false}, {"truE", false},  {" true", false},
                 {"true ", false}, {"01", false},   {"yes", false},   {"0", false}};
    for (auto& c : cases) {
        EXPECT_EQ(read_flag(c.text), c.on) << c.text;
        auto db = fresh_db();
        // Two of these flags are on by default, so the row with "" shows that a stored text
        // replaces the default even when it is empty.
        for (auto name : {setting::autostart, setting::auto_restart, setting::open_browser}) {
            ASSERT_TRUE(write_setting(db, name, c.text));
        }
        auto s = read_settings(db);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->autostart, c.on) << c.text;
        EXPECT_EQ(s->auto_restart, c.on) << c.text;
        EXPECT_EQ(s->open_browser, c.on) << c.text;
    }
}

TEST(DbSettings, BasePortReadsUnsignedSixteenBitDecimal) {
    // One leading "+" and leading zeros are accepted, so "0080" is 80. A text that is not wholly a
    // number from 0 to 65535 gives 42000, "-0" and added spaces included.
    struct Case {
        std::string text;
        std::uint16_t port;
    } cases[] = {
        {"8080", 8080},   {"+8080", 8080}, {"0", 0},       {"65535", 65535}, {"0080", 80},
        {"65536", 42000}, {"-1", 42000},   {"80a", 42000}, {" 80", 42000},   {"80 ", 42000},
        {"", 42000},      {"+", 42000},    {"++1", 42000}, {"-0", 42000},    {"99999999999999999999", 42000},
        {"1.0", 42000},
    };
    for (auto& c : cases) {
        auto db = fresh_db();
        ASSERT_TRUE(write_setting(db, setting::base_port, c.text));
        auto s = read_settings(db);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->base_port, c.port) << "'" << c.text << "'";
    }
}

TEST(DbSettings, PresenceReadAndReplace) {
    auto db = fresh_db();
    auto absent = has_setting(db, setting::onboarding_v1);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    auto none = read_setting(db, setting::onboarding_v1);
    ASSERT_TRUE(none);
    // The outer result tells whether the query worked, the inner optional whether the name is
    // stored. A stored "" must stay distinct from no value.
    EXPECT_FALSE(*none);

    ASSERT_TRUE(write_setting(db, setting::onboarding_v1, ""));
    auto present = has_setting(db, setting::onboarding_v1);
    ASSERT_TRUE(present);
    EXPECT_TRUE(*present);
    auto empty = read_setting(db, setting::onboarding_v1);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, std::optional<std::string>(""));

    ASSERT_TRUE(write_setting(db, setting::onboarding_v1, "true"));
    auto replaced = read_setting(db, setting::onboarding_v1);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, std::optional<std::string>("true"));
}

TEST(DbSettings, WriteSettingsStoresTheFourTexts) {
    auto db = fresh_db();
    // The command is not among the stored rows, so "ignored" is lost and reading gives the
    // default. Port 0 is kept as 0.
    DesktopSettings s{"ignored", false, true, 0, true};
    ASSERT_TRUE(write_settings(db, s));
    auto rows = snapshot(db)["settings"];
    EXPECT_EQ(
        rows,
        (std::map<std::string, std::string>{
            {"autostart", "false"}, {"autoRestart", "true"}, {"basePort", "0"}, {"openBrowser", "true"}}));
    auto back = read_settings(db);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (DesktopSettings{"npm run daemon", false, true, 0, true}));
}

}  // namespace
}  // namespace tolvane::db::testing

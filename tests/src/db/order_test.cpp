// The fixed orders of the record lists and the history trim.
#include "db_fixture.hpp"

namespace tolvane::db::testing {
namespace {

// Reduces a list to its identifiers so that a whole order can be compared at once. With a plain
// `if`, every record type would need both `key` and `id`; `if constexpr` drops the branch that
// does not apply.
template <class R>
std::vector<std::string> ids(const std::vector<R>& list) {
    std::vector<std::string> out;
    for (auto& r : list) {
        if constexpr (std::is_same_v<R, HistoryRecord>) {
            out.push_back(r.key);
        } else {
            out.push_back(r.id);
        }
    }
    return out;
}

// A failed ASSERT returns from this helper only, not from the calling test, which would carry on
// without the row.
void put_history(Database& db, const HistoryRecord& h) {
    auto bytes = h.serialize();
    ASSERT_TRUE(bytes);
    put_raw(db, table::history, h.key, *bytes);
}

TEST(DbOrder, EmptyAndSingleTables) {
    auto db = fresh_db();
    // An empty table is a success with an empty list, not an error.
    auto empty = list_workspaces(db);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto no_history = list_history(db);
    ASSERT_TRUE(no_history);
    EXPECT_TRUE(no_history->empty());
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 5, 5)));
    auto one = list_menu_items(db);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, std::vector<MenuRecord>{menu_item("m1", 5, 5)});
}

TEST(DbOrder, WorkspacesByCreationThenId) {
    auto db = fresh_db();
    // Written in an order that is neither the key order nor the list order.
    ASSERT_TRUE(write_workspace(db, workspace("wb", "/1", 20)));
    ASSERT_TRUE(write_workspace(db, workspace("wz", "/2", 10)));
    ASSERT_TRUE(write_workspace(db, workspace("wa", "/3", 20)));
    // The largest unsigned value must come last; compared as a signed number it would be -1 and
    // lead the list.
    ASSERT_TRUE(write_workspace(db, workspace("wc", "/4", UINT64_MAX)));
    auto list = list_workspaces(db);
    ASSERT_TRUE(list);
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"wz", "wa", "wb", "wc"}));
}

TEST(DbOrder, ServicesByWorkspaceThenWorktreeBytes) {
    auto db = fresh_db();
    ASSERT_TRUE(write_service(db, service("s1", "wa", "/r/b")));
    ASSERT_TRUE(write_service(db, service("s2", "wa", "/r")));
    ASSERT_TRUE(write_service(db, service("s3", "wA", "/z")));
    ASSERT_TRUE(write_service(db, service("s4", "wa", "/r/B")));
    ASSERT_TRUE(write_service(db, service("s5", "wa", "/r")));           // equal keys: by id
    ASSERT_TRUE(write_service(db, service("s6", "wa", "/r/\xc3\xa9")));  // above ASCII
    ASSERT_TRUE(write_service(db, service("s0", "wa", "/r/b")));
    auto list = list_services(db);
    ASSERT_TRUE(list);
    // Upper case sorts first, so "wA" leads despite its "/z". Within "wa" the order is "/r" (s2,
    // s5), "/r/B", "/r/b" (s0, s1), then the path with byte 0xc3, which must compare as unsigned
    // to land after ASCII.
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"s3", "s2", "s5", "s4", "s0", "s1", "s6"}));
}

TEST(DbOrder, ExposuresByCreationThenId) {
    auto db = fresh_db();
    ASSERT_TRUE(write_exposure(db, exposure("b", 2)));
    ASSERT_TRUE(write_exposure(db, exposure("a", 2)));
    ASSERT_TRUE(write_exposure(db, exposure("B", 2)));
    ASSERT_TRUE(write_exposure(db, exposure("z", 1)));
    auto list = list_exposures(db);
    ASSERT_TRUE(list);
    // "z" is oldest and comes first; the three created at 2 fall back to byte order, where "B"
    // precedes "a".
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"z", "B", "a", "b"}));
}

TEST(DbOrder, MenuBySignedPositionThenCreationThenId) {
    auto db = fresh_db();
    ASSERT_TRUE(write_menu_item(db, menu_item("m1", 2, 1)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m2", 0, 1)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m3", -1, 9)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m4", 0, 0)));
    ASSERT_TRUE(write_menu_item(db, menu_item("m0", 0, 1)));
    // The smallest signed position guards against comparing by subtraction, which would overflow
    // here.
    ASSERT_TRUE(write_menu_item(db, menu_item("m5", INT64_MIN, 5)));
    auto list = list_menu_items(db);
    ASSERT_TRUE(list);
    // Position outranks creation: "m3" at -1 precedes the items at 0 although it was created last.
    // Among those, "m4" is older, and "m0" and "m2" tie down to the id.
    EXPECT_EQ(ids(*list), (std::vector<std::string>{"m5", "m3", "m4", "m0", "m2", "m1"}));
}

TEST(DbOrder, HistoryNewestFirstCutToTwenty) {
    auto db = fresh_db();
    for (int i = 0; i < 25; ++i) put_history(db, history("k" + std::to_string(100 + i), 1000 + i));
    put_history(db, history("a-tie", 1024));  // same time as k124: the smaller key first
    auto list = list_history(db);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 20u);
    EXPECT_EQ(list->at(0).key, "a-tie");
    EXPECT_EQ(list->at(1).key, "k124");
    EXPECT_EQ(list->at(2).key, "k123");
    // Of 26 rows, 20 remain: "a-tie" plus the 19 keys from "k124" down to "k106".
    EXPECT_EQ(list->back().key, "k106");

    auto small = fresh_db();
    // Times run 5, 4, 3, so the newest row has the smallest key, and with fewer than twenty rows
    // nothing is cut.
    for (int i = 0; i < 3; ++i) put_history(small, history("k" + std::to_string(i), 5 - i));
    auto three = list_history(small);
    ASSERT_TRUE(three);
    EXPECT_EQ(ids(*three), (std::vector<std::string>{"k0", "k1", "k2"}));
}

TEST(DbOrder, HistoryTrimDeletesTheOldestSmallerKeyFirst) {
    // Builds rows "k10", "k11" and so on with times from 100 upward. Starting at 10 keeps the
    // suffixes two digits wide, so key order and age agree.
    auto rows = [](int n) {
        std::vector<std::pair<std::string, Millis>> out;
        for (int i = 0; i < n; ++i) out.emplace_back("k" + std::to_string(10 + i), 100 + i);
        return out;
    };
    EXPECT_TRUE(history_trim_keys(rows(20)).empty());
    EXPECT_TRUE(history_trim_keys(rows(3)).empty());
    // Twenty rows is the limit that may stay, so the 21st costs exactly one key, the oldest.
    EXPECT_EQ(history_trim_keys(rows(21)), std::vector<std::string>{"k10"});

    // The two oldest share their time: the byte-wise smaller key goes, though the list order (newest
    // first) would also put it first among the two.
    auto tie = rows(20);
    tie.emplace_back("a", 100);
    tie.emplace_back("K", 100);  // upper case sorts before lower case
    // With 22 rows two must go, and "K", "a" and "k10" share time 100. The smaller keys go and
    // "k10" stays, so the trim order is not the list order read backwards.
    EXPECT_EQ(history_trim_keys(tie), (std::vector<std::string>{"K", "a"}));

    auto many = rows(25);
    // Reversed input shows that the function does its own ordering; 25 rows yield five keys,
    // oldest first.
    std::reverse(many.begin(), many.end());
    EXPECT_EQ(history_trim_keys(many), (std::vector<std::string>{"k10", "k11", "k12", "k13", "k14"}));
}

}  // namespace
}  // namespace tolvane::db::testing

// The custom menu routes over the real server.
#include "api_fixture.hpp"

#include <regex>

namespace tolvane::api::testing {
namespace {

// Entries are made and read back through the routes themselves: create() returns the item as the
// server answered it, and order() gives the list as a client sees it. The clock, the opener and
// the store failures are set on the fixture.
class MenuRoutesTest : public ApiTest {
protected:
    // ASSERT needs a function that returns void, so a bad status is only recorded here and the
    // item is read from whatever came back.
    Json create(const std::string& body) {
        Reply r = post("/built-in/v1/menu", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json()["item"];
    }
    // Labels and positions in the order listed, so one comparison checks both the sorting and the
    // stored numbers.
    std::vector<std::pair<std::string, std::int64_t>> order() {
        std::vector<std::pair<std::string, std::int64_t>> out;
        // Kept in a local because the loop walks a reference into it. Before C++23, looping over
        // the items of a temporary would leave that reference dangling.
        const Json listed = get("/built-in/v1/menu").json();
        for (const auto& item : listed["items"]) {
            out.emplace_back(item["label"].get<std::string>(), item["position"].get<std::int64_t>());
        }
        return out;
    }
};

TEST_F(MenuRoutesTest, CreateFillsTheEntry) {
    now = 4242;
    Json first = create(R"({"label":"  Docs\t","url":"  HTTPS://Example.test/Docs "})");
    EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(), std::regex("menu[0-9a-f]{32}"))) << first;
    EXPECT_EQ(first["label"], "Docs");
    EXPECT_EQ(first["url"], "HTTPS://Example.test/Docs");
    EXPECT_EQ(first["position"], 0);
    EXPECT_EQ(first["enabled"], true);
    EXPECT_EQ(first["createdAt"], 4242);
    Json second = create(R"({"label":"Two","url":"http://","enabled":"false"})");
    EXPECT_EQ(second["position"], 1);
    EXPECT_EQ(second["enabled"], true);
    EXPECT_EQ(tray_refreshes.load(), 2);

    Reply listed = get("/built-in/v1/menu");
    EXPECT_TRUE(listed.body.starts_with(R"({"items":[{"createdAt":4242,"enabled":true,"id":")")) << listed.body;
    Reply one = get("/built-in/v1/menu/" + second["id"].get<std::string>());
    // Reading one entry gives exactly the item that create answered, wrapped with ok.
    EXPECT_EQ(one.body, Json({{"item", second}, {"ok", true}}).dump());
}

TEST_F(MenuRoutesTest, CreateChecksLabelThenUrlThenScheme) {
    struct Case {
        const char* body;
        const char* error;
    };
    // The third row is wrong in both label and url and must name the label, which proves the order
    // of the checks. "http:/" is refused for its missing second slash, and an array body counts as
    // one without a label.
    for (const Case& c : {Case{R"({"url":"https://x"})", "missing label"},
                          Case{R"({"label":"   ","url":"https://x"})", "missing label"},
                          Case{R"({"label":5,"url":"ftp://x"})", "missing label"},
                          Case{R"({"label":"L"})", "missing url"},
                          Case{R"({"label":"L","url":" "})", "missing url"},
                          Case{R"({"label":"L","url":"ftp://host/"})", "menu url must be an http/https/file URL"},
                          Case{R"({"label":"L","url":"mailto:a@b"})", "menu url must be an http/https/file URL"},
                          Case{R"({"label":"L","url":"http:/"})", "menu url must be an http/https/file URL"},
                          Case{R"([1,2])", "missing label"}}) {
        SCOPED_TRACE(c.body);
        expect_error(post("/built-in/v1/menu", c.body), 400, c.error);
    }
    // After nine refusals the list is still empty and the tray untouched. The file url then shows
    // that the third permitted scheme really passes.
    EXPECT_EQ(get("/built-in/v1/menu").body, R"({"items":[],"ok":true})");
    EXPECT_EQ(tray_refreshes.load(), 0);
    EXPECT_EQ(create(R"({"label":"F","url":"file:///tmp/x"})")["url"], "file:///tmp/x");
}

// Only a JSON integer within 64 signed bits is a position; the next position saturates at the largest.
TEST_F(MenuRoutesTest, Positions) {
    EXPECT_EQ(create(R"({"label":"a","url":"http://a","position":5})")["position"], 5);
    // A fraction, an exponent form, a string, one more than the signed 64-bit maximum and a
    // boolean. Each is treated as not sent, so the entry lands at 5 + 1 = 6.
    for (const char* sent : {"2.5", "1e3", "\"3\"", "9223372036854775808", "true"}) {
        SCOPED_TRACE(sent);
        EXPECT_EQ(create(std::string(R"({"label":"b","url":"http://b","position":)") + sent + "}")["position"], 6);
        // The new entry sorts behind "a", so it is at index 1. It has to go before the next round,
        // or the largest position would be 6 and the next entry would get 7.
        EXPECT_EQ(del("/built-in/v1/menu/" + get("/built-in/v1/menu").json()["items"][1]["id"].get<std::string>())
                      .status,
                  200);
    }
    // Negative positions are valid and sort ahead of the rest.
    EXPECT_EQ(create(R"({"label":"neg","url":"http://n","position":-4})")["position"], -4);
    EXPECT_EQ(order().front().first, "neg");
    EXPECT_EQ(create(R"({"label":"max","url":"http://m","position":9223372036854775807})")["position"],
              std::numeric_limits<std::int64_t>::max());
    // Adding one to the maximum would overflow, so this entry shares the position of the one
    // before it.
    EXPECT_EQ(create(R"({"label":"after","url":"http://m"})")["position"], std::numeric_limits<std::int64_t>::max());
}

// An update by id replaces the entry whole but keeps createdAt, and position and enabled unless sent.
TEST_F(MenuRoutesTest, UpdateByIdKeepsWhatIsNotSent) {
    now = 100;
    Json item = create(R"({"label":"a","url":"http://a","position":7,"enabled":false})");
    const std::string id = item["id"];
    now = 200;
    // Neither position nor enabled is sent, so 7 and false stay, and createdAt stays 100 although
    // the clock now says 200.
    Json updated = create(R"({"id":")" + id + R"(","label":"b","url":"http://b"})");
    EXPECT_EQ(updated, Json({{"createdAt", 100}, {"enabled", false}, {"id", id}, {"label", "b"}, {"position", 7},
                             {"url", "http://b"}}));
    Json moved = create(R"({"id":")" + id + R"(","label":"b","url":"http://b","position":1,"enabled":true})");
    EXPECT_EQ(moved["position"], 1);
    EXPECT_EQ(moved["enabled"], true);
    // Still one entry: both posts with the id replaced it rather than adding to the list.
    EXPECT_EQ(get("/built-in/v1/menu").json()["items"].size(), 1u);

    // An id that no entry has names a new entry, taken exactly as sent.
    Json named = create(R"({"id":" mine ","label":"c","url":"http://c"})");
    // The id is not trimmed, unlike the label and the url.
    EXPECT_EQ(named["id"], " mine ");
    EXPECT_EQ(named["createdAt"], 200);
    // The move above left 1 as the largest position, so the new entry gets 2, not 8.
    EXPECT_EQ(named["position"], 2);
}

TEST_F(MenuRoutesTest, Reorder) {
    const std::string first = create(R"({"label":"first","url":"http://1"})")["id"];
    const std::string second = create(R"({"label":"second","url":"http://2"})")["id"];
    create(R"({"label":"third","url":"http://3","position":1})");
    // Counted after the setup, because each create refreshes the tray too.
    const int refreshes = tray_refreshes.load();

    // Numbers are dropped and take no index; an unknown id uses up its index.
    Reply r = post("/built-in/v1/menu/reorder", R"({"ids":[")" + second + R"(",7,"nope",")" + first + R"("]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, get("/built-in/v1/menu").body);
    // Without the 7 the ids are second, "nope", first, with indexes 0, 1 and 2. "nope" writes
    // nothing, and "third" was not named, so it keeps its own position 1 and falls into the gap.
    EXPECT_EQ(order(), (std::vector<std::pair<std::string, std::int64_t>>{{"second", 0}, {"third", 1}, {"first", 2}}));
    EXPECT_EQ(tray_refreshes.load(), refreshes + 1);

    // An empty array is a valid request and answers the current list; a string or an absent field
    // is refused.
    EXPECT_EQ(post("/built-in/v1/menu/reorder", R"({"ids":[]})").body, get("/built-in/v1/menu").body);
    expect_error(post("/built-in/v1/menu/reorder", R"({"ids":"a,b"})"), 400, "missing ids");
    expect_error(post("/built-in/v1/menu/reorder", R"({})"), 400, "missing ids");
}

TEST_F(MenuRoutesTest, ReadDeleteAndClick) {
    const std::string id = create(R"({"label":"off","url":"https://example.test/x","enabled":false})")["id"];
    expect_error(get("/built-in/v1/menu/nope"), 404, "menu item not found");
    expect_error(post("/built-in/v1/menu/nope/click", "{}"), 404, "menu item not found");

    // A disabled entry opens all the same; nothing is written.
    const int refreshes = tray_refreshes.load();
    EXPECT_EQ(post("/built-in/v1/menu/" + id + "/click", "").body,
              R"({"ok":true,"opened":"https://example.test/x"})");
    EXPECT_EQ(opened_targets(), std::vector<std::string>{"https://example.test/x"});
    // The standard false command exits with 1, and the click passes that exit code on in its
    // error.
    opener = "false";
    expect_error(call({.method = "POST", .target = "/built-in/v1/menu/" + id + "/click"}), 400,
                 "open failed with exit code 1");
    EXPECT_EQ(tray_refreshes.load(), refreshes);

    EXPECT_EQ(del("/built-in/v1/menu/" + id).body, R"({"id":")" + id + R"(","ok":true})");
    // Deleting an entry that is already gone gives the same answer, so a client may repeat the
    // request.
    EXPECT_EQ(del("/built-in/v1/menu/" + id).body, R"({"id":")" + id + R"(","ok":true})");
    expect_error(get("/built-in/v1/menu/" + id), 404, "menu item not found");
}

// List reads never fail the routes (an empty menu instead); writes answer the failed step.
TEST_F(MenuRoutesTest, DatabaseFailures) {
    const std::string id = create(R"({"label":"a","url":"http://a"})")["id"];
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginRead; });
    EXPECT_EQ(get("/built-in/v1/menu").body, R"({"items":[],"ok":true})");
    // With the read failing, the entry cannot be found and the answer is 404 rather than 500,
    // although it is still stored.
    expect_error(get("/built-in/v1/menu/" + id), 404, "menu item not found");
    // Create and reorder name the same failed step, while removal has one of its own. None of the
    // three may refresh the tray.
    fail_store([](const support::kv::OpInfo& op) { return op.op == support::kv::Op::BeginWrite; });
    const int refreshes = tray_refreshes.load();
    expect_error(post("/built-in/v1/menu", R"({"label":"b","url":"http://b"})"), 500, "begin menu write");
    expect_error(del("/built-in/v1/menu/" + id), 500, "begin menu removal");
    expect_error(post("/built-in/v1/menu/reorder", R"({"ids":[")" + id + R"("]})"), 500, "begin menu write");
    EXPECT_EQ(tray_refreshes.load(), refreshes);
    fail_store({});
    EXPECT_EQ(order(), (std::vector<std::pair<std::string, std::int64_t>>{{"a", 0}}));
}

}  // namespace
}  // namespace tolvane::api::testing

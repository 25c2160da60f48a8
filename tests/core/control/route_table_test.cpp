/*
 * Sends route, identity and broadcast updates to a served control API and compares the HTTP answer
 * with what App and the fake engine hold afterwards. A route list goes from the JSON body through
 * normalising into App's list, then into the engine's local routes and manifest, and ends in an
 * event with its count. Tests that run a table of cases keep one server throughout, so a case
 * either replaces the whole state or first sets a known one. The engine's stored copies are
 * compared under its mutex, because requests are handled on another thread.
 */
#include "control_fixture.hpp"

#include "core/control/route_table.hpp"

#include <gtest/gtest.h>

namespace {

using namespace control_test;
using support::json::to_compact_string;
using namespace std::chrono_literals;
using support::json::Value;

// The routes that one PUT stores from a list holding only `route`, written as GET "/routes" shows them.
std::string stored_from(const ServedControl& served, const std::string& route) {
    // The text of `route` is put into the list as it stands, so a case can also pass an array, a
    // bare string or an object with a key given twice.
    const Reply put = served.send_json("PUT", "/routes", R"({"routes":[)" + route + "]}");
    // An unusable route does not fail the request; it is dropped and the answer is still 200.
    EXPECT_EQ(put.status, 200) << put.body;
    // Serves as the result and as the tail of the text expected from PUT: `{"routes":[]}` without
    // its first brace turns into `{"ok":true,"routes":[]}`.
    const Reply get = served.send("GET", "/routes");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.header("Content-Type"), "application/json");
    // The answer of PUT shows the list as stored, as GET does.
    EXPECT_EQ(put.body, R"({"ok":true,)" + get.body.substr(1));
    return get.body;
}

TEST(RouteTable, ReadsAndNormalisesEachRoute) {
    ServedControl served;
    // What is left when the only route in the list was dropped.
    const std::string none = R"({"routes":[]})";
    struct Case {
        const char* name;
        std::string route;
        std::string stored;  // GET "/routes" afterwards
    };
    const Case cases[] = {
        {"serviceId alias, upper-case workdir, trailing slash",
         R"({"workdir":"ABCDEF0123456789","base":"http://127.0.0.1:3000/","serviceId":"svc","kind":"x"})",
         R"({"routes":[{"base":"http://127.0.0.1:3000","service_id":"svc","workdir":"abcdef0123456789","worktree":null}]})"},
        {"hash alias", R"({"hash":"abcd","base":"https://h"})",
         R"({"routes":[{"base":"https://h","service_id":null,"workdir":"abcd","worktree":null}]})"},
        {"workdirHash alias, worktree", R"({"workdirHash":" AbCd\u3000","base":"http://h","worktree":"wt"})",
         R"({"routes":[{"base":"http://h","service_id":null,"workdir":"abcd","worktree":"wt"}]})"},
        {"blanks and three trailing slashes", R"({"workdir":"abcd","base":"  http://h:1/p///  "})",
         R"({"routes":[{"base":"http://h:1/p","service_id":null,"workdir":"abcd","worktree":null}]})"},
        {"a blank before a trailing slash", R"({"workdir":"abcd","base":" https://h /"})",
         R"({"routes":[{"base":"https://h","service_id":null,"workdir":"abcd","worktree":null}]})"},
        {"scheme alone passes", R"({"workdir":"abcd","base":"http://"})",
         R"({"routes":[{"base":"http:","service_id":null,"workdir":"abcd","worktree":null}]})"},
        {"service_id null", R"({"workdir":"abcd","base":"http://h","service_id":null})",
         R"({"routes":[{"base":"http://h","service_id":null,"workdir":"abcd","worktree":null}]})"},
        {"array form", R"(["ABCD","http://h/","s",null])",
         R"({"routes":[{"base":"http://h","service_id":"s","workdir":"abcd","worktree":null}]})"},
        {"workdir and hash both given", R"({"workdir":"abcd","hash":"abcd","base":"http://h"})", none},
        {"service_id and serviceId both given",
         R"({"workdir":"abcd","base":"http://h","service_id":"a","serviceId":"a"})", none},
        {"other scheme", R"({"workdir":"abcd","base":"ftp://h"})", none},
        {"upper-case scheme", R"({"workdir":"abcd","base":"HTTP://h"})", none},
        {"no scheme", R"({"workdir":"abcd","base":"127.0.0.1:3000"})", none},
        {"only slashes", R"({"workdir":"abcd","base":"///"})", none},
        {"base null", R"({"workdir":"abcd","base":null})", none},
        {"base missing", R"({"workdir":"abcd"})", none},
        {"workdir under 4 bytes once trimmed", R"({"workdir":" abc ","base":"http://h"})", none},
        {"workdir not a string", R"({"workdir":1234,"base":"http://h"})", none},
        {"worktree a number", R"({"workdir":"abcd","base":"http://h","worktree":1})", none},
        {"array of one", R"(["abcd"])", none},
        {"array of five", R"(["abcd","http://h",null,null,null])", none},
        {"not an object", R"("abcd")", none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one server. Each PUT replaces the list, so a dropped route also has to
        // make the route of an earlier case disappear.
        EXPECT_EQ(stored_from(served, c.route), c.stored);
    }
}

// The list replaces the old one whole, reaches the engine (manifest and local routes) and is counted in
// App's event; bodies that carry no list clear it.
TEST(RouteTable, ReplacesTheListAndTheEngineCopies) {
    ServedControl served;
    auto app_events = served.app->subscribe_app_events();
    struct Case {
        const char* name;
        std::string body;
        std::size_t count;
    };
    // In the first case the workdir "x" is too short and drops out, while the two others are equal
    // once in lower case and both stay: three sent, 2 counted.
    const Case cases[] = {
        {"bare array with a duplicate and a dropped route",
         R"([{"workdir":"ffff00001111aaaa","base":"http://a"},{"workdir":"x","base":"http://b"},)"
         R"({"workdir":"FFFF00001111AAAA","base":"http://c"}])",
         2},
        {"empty object", "{}", 0},
        {"routes holding an object", R"({"routes":{"workdir":"abcd","base":"http://a"}})", 0},
        {"routes null", R"({"routes":null})", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Start from a non-empty list so that clearing shows.
        served.send_json("PUT", "/routes", R"([{"workdir":"0000111122223333","base":"http://z"}])");
        // Discards the event of the preparing PUT, so that the next one received belongs to the
        // body under test.
        while (app_events.try_recv()) {
        }
        const Reply reply = served.send_json("PUT", "/routes", c.body);
        ASSERT_EQ(reply.status, 200) << reply.body;
        // Read without waiting, so the event has to be published before the answer goes out.
        auto event = app_events.try_recv();
        ASSERT_TRUE(event && event->is_value());
        EXPECT_EQ(to_compact_string(event->value()),
                  R"({"count":)" + std::to_string(c.count) + R"(,"type":"routes"})");

        // Taken after the last request of this round and released at its end, since the next
        // round's PUT writes the same fields.
        std::lock_guard lock(served.engine->m);
        EXPECT_EQ(served.engine->local_routes.size(), c.count);
        EXPECT_EQ(served.app->routes().size(), c.count);
        if (c.count == 2) {
            // The duplicates keep their order and their different bases; the workdir is already in
            // lower case.
            EXPECT_EQ(served.engine->local_routes[0],
                      (tolvane::control::LocalRoute{"ffff00001111aaaa", "http://a"}));
            EXPECT_EQ(served.engine->local_routes[1],
                      (tolvane::control::LocalRoute{"ffff00001111aaaa", "http://c"}));
            // The manifest shortens each workdir to its first 10 characters and names equal ones
            // once, so two routes give one workspace.
            EXPECT_EQ(to_compact_string(served.engine->manifest),
                      R"({"endpointId":")" + std::string(64, 'e') +
                          R"(","version":"0.1.4","workspaces":["ffff000011"]})");
        } else {
            EXPECT_EQ(to_compact_string(served.engine->manifest["workspaces"]), "[]");
            EXPECT_EQ(reply.body, R"({"ok":true,"routes":[]})");
        }
    }
}

// Two route updates at once: the second waits for the first, so the engine's copies end up from the same
// list as App's, whichever way the engine's locks make them wait.
TEST(RouteTable, UpdatesDoNotInterleave) {
    ServedControl served;
    // Set before the first request starts, so that its update stops halfway, inside the engine's
    // manifest step.
    served.engine->hold_next_manifest = true;
    std::thread first([&] { served.send_json("PUT", "/routes", R"([{"workdir":"aaaa","base":"http://a"}])"); });
    // Waits for the first update to reach that point, with a limit on the tries so that a failure
    // does not hang the test.
    for (int i = 0; i < 1000 && !served.engine->holding; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(served.engine->holding);
    std::thread second([&] { served.send_json("PUT", "/routes", R"([{"workdir":"bbbb","base":"http://b"}])"); });
    // Gives the second request time to arrive while the first is held. Should it arrive later, the
    // expected result is the same.
    std::this_thread::sleep_for(100ms);
    // Lets the held update go on; both requests have been answered once the threads are joined.
    served.engine->gate.add_permits(1);
    first.join();
    second.join();
    ASSERT_EQ(served.app->routes().size(), 1u);
    EXPECT_EQ(served.app->routes()[0].workdir, "bbbb");
    std::lock_guard lock(served.engine->m);
    // If the updates had mixed, the first could have written its "aaaa" into the engine after the
    // second had finished, leaving App and engine with different lists.
    EXPECT_EQ(served.engine->local_routes, (std::vector<tolvane::control::LocalRoute>{{"bbbb", "http://b"}}));
    EXPECT_EQ(to_compact_string(served.engine->manifest["workspaces"]), R"(["bbbb"])");
}

TEST(IdentityRoute, StoresATrimmedTokenOrClearsIt) {
    ServedControl served;
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::optional<std::string> held;  // the engine's identity afterwards
    };
    const std::optional<std::string> kept = "tok";
    // Trimming comes before the check of the characters: the line break at the end of "  tok\n" is
    // cut off and accepted, while one between other characters answers 422.
    const Case cases[] = {
        {"blanks around", R"({"token":"  tok\n"})", 200, "tok"},
        {"only blanks", R"({"token":" \t "})", 200, std::nullopt},
        {"null", R"({"token":null})", 200, std::nullopt},
        {"absent, other keys ignored", R"({"other":1})", 200, std::nullopt},
        // Sent to peers as a header value: line breaks and controls inside are refused, the token kept.
        {"line break inside", R"({"token":"a\r\nx-evil: 1"})", 422, kept},
        {"control byte", R"({"token":"a\u0001b"})", 422, kept},
        {"non-ASCII", R"({"token":"tök"})", 422, kept},
        {"token given twice", R"({"token":"a","token":"b"})", 422, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with "tok" held, so a cleared token and a kept one can be told apart.
        served.send_json("PUT", "/identity", R"({"token":"tok"})");
        const Reply reply = served.send_json("PUT", "/identity", c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            // The answer tells whether a token is held, not what it is.
            EXPECT_EQ(reply.body, c.held ? R"({"identity":true})" : R"({"identity":false})");
        } else {
            EXPECT_TRUE(reply.body.starts_with("Failed to deserialize the JSON body into the target type: "))
                << reply.body;
        }
        std::lock_guard lock(served.engine->m);
        EXPECT_EQ(served.engine->identity, c.held);
    }
}

TEST(BroadcastRoute, SetsTheFlagAndPublishes) {
    ServedControl served;
    auto app_events = served.app->subscribe_app_events();
    // The unknown key `extra` is ignored.
    const Reply off = served.send_json("PUT", "/broadcast", R"({"mdns":false,"extra":[1]})");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.body, R"({"mdns":false})");
    EXPECT_FALSE(served.app->broadcast());
    auto event = app_events.try_recv();
    ASSERT_TRUE(event && event->is_value());
    EXPECT_EQ(to_compact_string(event->value()), R"({"mdns":false,"type":"broadcast"})");

    // Unlike the identity's `token`, where absence means clear, `mdns` is required, and the
    // message names it.
    const Reply missing = served.send_json("PUT", "/broadcast", "{}");
    EXPECT_EQ(missing.status, 422);
    EXPECT_NE(missing.body.find("`mdns`"), std::string::npos) << missing.body;
    EXPECT_FALSE(served.app->broadcast());
    // The event of the first request was taken above, so the queue is empty only if the refused
    // one published nothing.
    EXPECT_FALSE(app_events.try_recv());
}

}  // namespace

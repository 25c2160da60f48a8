/*
 * Drives routers with requests built in memory, with no socket involved, and compares the status,
 * body and headers that come back. Most handlers come from one factory and answer with their own
 * name and the captured parameters, so the body shows which route ran and what it matched. A
 * request is made and handled inside a coroutine on a one-thread pool, and the test thread waits
 * for its result. The tests depend on the order of registration: a layer covers what is already in
 * the router, later routes stay outside it, and merging joins two tables. The last tests call the
 * content type, query and JSON helpers directly.
 */
#include "http_test_util.hpp"
#include "support/http/extract.hpp"
#include "support/http/router.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace support::http;
namespace asio = boost::asio;

// Answers with the name, then " key=value" for each captured parameter: "service" on a path with
// id s1 gives "service id=s1". The coroutine reads `name` through the closure, so the handler must
// outlive the awaitable it returns.
Handler named(std::string name) {
    return [name](Request& r) -> asio::awaitable<Response> {
        std::string body = name;
        for (const auto& [k, v] : r.params()) body += " " + k + "=" + v;
        co_return Response::text(200, body);
    };
}

// Some patterns overlap: "start" also fits ":id", and "/a/b/d" shares its first two segments with
// "/a/:x/c". The fallback takes paths that no pattern matches; a known path with the wrong method
// gets 405 instead.
Router table_router() {
    Router r;
    r.get("/", named("root"))
        .get("/health", named("health"))
        .get("/built-in/", named("builtin-slash"))
        .get("/built-in/v1", named("index"))
        .get("/built-in/v1/logs", named("logs"))
        .post("/built-in/v1/services/start", named("start"))
        .get("/built-in/v1/services/:id", named("service"))
        .patch("/built-in/v1/services/:id", named("service-patch"))
        .get("/built-in/v1/services/:id/logs", named("service-logs"))
        .get("/peers/:label", named("peer"))
        .get("/a/b/d", named("abd"))
        .get("/a/:x/c", named("axc"))
        .fallback([](Request&) -> asio::awaitable<Response> {
            // nlohmann::json keeps object keys sorted, so the body is the same text whatever order
            // the keys are written in here.
            co_return json_response(404, nlohmann::json{{"error", "not found"}, {"ok", false}});
        });
    return r;
}

struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow = "";
};

TEST(Router, MatchesLiteralsBeforeParametersAndAnswersMethodsPerPath) {
    http_test::Pool pool(1);
    Router router = table_router();
    ASSERT_TRUE(router.check());
    // Matching is exact about case and trailing slashes. An escaped slash does not split a
    // segment: "%E2%82%ACx%2F" is captured whole and decoded to the euro sign, "x" and "/". HEAD
    // runs the GET handler and keeps its body at this level.
    const Case cases[] = {
        {"GET", "/", 200, "root"},
        {"GET", "/built-in/", 200, "builtin-slash"},
        {"GET", "/built-in", 404, R"({"error":"not found","ok":false})"},
        {"GET", "/built-in/v1/", 404, R"({"error":"not found","ok":false})"},
        {"GET", "/HEALTH", 404, R"({"error":"not found","ok":false})"},
        {"DELETE", "/nowhere", 404, R"({"error":"not found","ok":false})"},
        {"POST", "/built-in/v1/services/start", 200, "start"},
        // The literal route owns the path: no fall-through to ":id".
        {"GET", "/built-in/v1/services/start", 405, "", "POST"},
        {"DELETE", "/built-in/v1/logs", 405, "", "GET,HEAD"},
        {"DELETE", "/built-in/v1/services/s1", 405, "", "GET,HEAD,PATCH"},
        {"GET", "/built-in/v1/services/s1?x=1", 200, "service id=s1"},
        {"PATCH", "/built-in/v1/services/s1", 200, "service-patch id=s1"},
        {"GET", "/built-in/v1/services/s1/logs", 200, "service-logs id=s1"},
        {"HEAD", "/health", 200, "health"},
        {"GET", "/peers/%E2%82%ACx%2F", 200, "peer label=\xE2\x82\xACx/"},
        {"GET", "/peers/%FF", 400, "Invalid URL: Invalid UTF-8 in `label`"},
        {"GET", "/peers/", 404, R"({"error":"not found","ok":false})"},
        // Backtracking: the literal "b" leads nowhere for ".../c", the parameter takes it.
        {"GET", "/a/b/c", 200, "axc x=b"},
        {"GET", "/a/b/d", 200, "abd"},
        {"GET", "*", 404, R"({"error":"not found","ok":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // The request lives in the coroutine's own frame, so it stays valid while the handler is
        // awaited. Capturing by reference works because run() blocks until the result is ready.
        Response res = pool.run([&]() -> asio::awaitable<Response> {
            Request req = Request::make(c.method, c.target);
            co_return co_await router.handle(req);
        });
        EXPECT_EQ(res.status(), c.status);
        EXPECT_EQ(res.body_text(), c.body);
        // A missing Allow header reads as "", so the rows that name no methods also check that
        // none are announced.
        EXPECT_EQ(res.headers().get("allow").value_or(""), c.allow);
    }
}

TEST(Router, LayersWrapWhatWasRegisteredBeforeThem) {
    http_test::Pool pool(1);
    Router router;
    router.get("/guarded", named("guarded")).fallback(named("fallback"));
    // Placed after "/guarded" and the fallback but before "/late", so only the first two are
    // wrapped. "/late" gets 200 although its request carries the same header.
    router.layer([](Request& r, const Next& next) -> asio::awaitable<Response> {
        if (r.header("x-tolvane-endpoint-id")) co_return Response::text(403, "control API is local-only");
        co_return co_await next(r);
    });
    router.get("/late", named("late"));

    const Case cases[] = {
        {"GET", "/guarded", 403, "control API is local-only"},
        {"POST", "/guarded", 403, "control API is local-only"},  // the 405 is inside the layer
        {"GET", "/elsewhere", 403, "control API is local-only"},
        {"GET", "/late", 200, "late"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Response res = pool.run([&]() -> asio::awaitable<Response> {
            // The value is empty and the name is in mixed case: the layer looks for presence
            // alone, under a lower-case name.
            Request req = Request::make(c.method, c.target, {{"X-Tolvane-Endpoint-Id", ""}});
            co_return co_await router.handle(req);
        });
        EXPECT_EQ(res.status(), c.status);
        EXPECT_EQ(res.body_text(), c.body);
    }
}

TEST(Router, GuardRunsBeforeParameterDecoding) {
    http_test::Pool pool(1);
    Router router;
    router.get("/peers/:label", named("peer"));
    // Never calls next, so the status tells which step came first: decoding "%FF" before the layer
    // would give 400 instead of 403.
    router.layer([](Request&, const Next&) -> asio::awaitable<Response> { co_return Response::text(403, "no"); });
    Response res = pool.run([&]() -> asio::awaitable<Response> {
        Request req = Request::make("GET", "/peers/%FF");
        co_return co_await router.handle(req);
    });
    EXPECT_EQ(res.status(), 403);
}

TEST(Router, MergeKeepsEachSideAndRefusesASecondFallback) {
    http_test::Pool pool(1);
    Router host;
    host.post("/auth/login", named("login")).get("/auth/session", named("session"));
    host.with_state(std::make_shared<std::string>("host-state"));

    Router gateway;
    gateway.get("/manifest.json", named("manifest")).fallback(named("proxy"));
    // Accepted because only the gateway has a fallback. Merging before layer() also puts the
    // host's routes inside the layer.
    ASSERT_TRUE(gateway.merge(std::move(host)));
    gateway.layer([](Request& r, const Next& next) -> asio::awaitable<Response> {
        // Awaits the inner response first and then adds the header, so it shows on merged routes,
        // the router's own routes and the fallback alike.
        Response res = co_await next(r);
        res.headers().add("x-layer", "1");
        co_return res;
    });

    for (auto [target, body] : {std::pair{"/auth/session", "session"}, {"/manifest.json", "manifest"}, {"/x/y", "proxy"}}) {
        Response res = pool.run([&, t = target]() -> asio::awaitable<Response> {
            Request req = Request::make("GET", t);
            co_return co_await gateway.handle(req);
        });
        EXPECT_EQ(res.body_text(), body);
        EXPECT_EQ(res.headers().get("x-layer").value_or(""), "1");
    }
    // State attached to the merged router reaches its handlers only.
    Router probe;
    probe.get("/s", [](Request& r) -> asio::awaitable<Response> {
        auto s = r.state<std::string>();
        co_return Response::text(200, s ? *s : "none");
    });
    // State is attached after the route is registered and still reaches it. After the merge it
    // stays with that route: "/s" reads "mine", while "/t" in the outer router finds none.
    probe.with_state(std::make_shared<std::string>("mine"));
    Router outer;
    outer.get("/t", [](Request& r) -> asio::awaitable<Response> { co_return Response::text(200, r.state<std::string>() ? "some" : "none"); });
    ASSERT_TRUE(outer.merge(std::move(probe)));
    for (auto [target, body] : {std::pair{"/s", "mine"}, {"/t", "none"}}) {
        Response res = pool.run([&, t = target]() -> asio::awaitable<Response> {
            Request req = Request::make("GET", t);
            co_return co_await outer.handle(req);
        });
        EXPECT_EQ(res.body_text(), body);
    }

    // Two fallbacks would both claim every unmatched path, so the merge fails rather than choosing
    // one.
    Router a, b;
    a.fallback(named("a"));
    b.fallback(named("b"));
    EXPECT_FALSE(a.merge(std::move(b)));

    // The same method and path on both sides is refused as well.
    Router c, d;
    c.get("/same", named("c"));
    d.get("/same", named("d"));
    EXPECT_FALSE(c.merge(std::move(d)));
}

TEST(Router, CheckReportsRegistrationMistakes) {
    // Registration calls chain and do not report a mistake on the spot; it surfaces in check().
    // The three cases are a duplicate route, a path without its leading slash, and one parameter
    // name used twice in a pattern.
    Router twice;
    twice.get("/x", named("1")).get("/x", named("2"));
    EXPECT_FALSE(twice.check());
    Router relative;
    relative.get("x", named("1"));
    EXPECT_FALSE(relative.check());
    Router repeated;
    repeated.get("/:a/:a", named("1"));
    EXPECT_FALSE(repeated.check());
}

TEST(Extract, JsonMediaTypesAndQueryMaps) {
    struct TypeCase {
        const char* type;
        bool json;
    };
    // Case and parameters after ";" do not matter. A "+json" suffix counts only with something
    // before the plus, and "text/json" is not accepted.
    for (auto [type, json] : {TypeCase{"application/json", true}, {"Application/JSON; charset=utf-8", true},
                              {"application/problem+json", true}, {"application/+json", false},
                              {"application/jsonx", false}, {"text/json", false}, {"", false}}) {
        EXPECT_EQ(is_json_content_type(type), json) << type;
    }
    // The later "a" wins, "+" becomes a space and "%21" becomes "!". A byte that is not UTF-8
    // turns into U+FFFD (EF BF BD) here, whereas in a path parameter it is answered with 400.
    Request r = Request::make("GET", "/x?a=1&b=x+y%21&&c&a=2&bad=%FF");
    auto q = query_map(r);
    EXPECT_EQ(q["a"], "2");
    EXPECT_EQ(q["b"], "x y!");
    EXPECT_EQ(q["c"], "");
    EXPECT_EQ(q["bad"], "\xEF\xBF\xBD");
    EXPECT_TRUE(query_map(Request::make("GET", "/x")).empty());
}

TEST(Extract, ParseErrorsNameLineAndColumn) {
    auto bad = parse_json("{\n  \"a\": tru }");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message.find("at line 2 column"), std::string::npos) << bad.error().message;
    // The brackets balance, so depth is the only thing wrong: 65 nested arrays are refused and 64
    // still parse.
    std::string deep(65, '[');
    deep += std::string(65, ']');
    auto too_deep = parse_json(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().message.find("recursion limit"), std::string::npos);
    std::string ok_depth(64, '[');
    ok_depth += std::string(64, ']');
    EXPECT_TRUE(parse_json(ok_depth));
}

}  // namespace

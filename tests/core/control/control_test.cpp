/*
 * Checks the control API mostly from the outside, over loopback sockets. The guard and body tests
 * send requests to a ServedControl, whose router runs on a background thread, and first set the
 * broadcast flag to the opposite of what an accepted broadcast request writes, so the flag shows
 * whether a handler ran. The event stream tests use VirtualEvents instead, where server and client
 * share the test's thread: settle() runs ready work until a condition holds, and time moves when
 * the test advances the clock. The remaining tests call the API's objects directly, without a
 * server.
 */
#include "control_fixture.hpp"

#include "support/async/clock.hpp"
#include "support/http/extract.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

using namespace control_test;
using namespace std::chrono_literals;
namespace http = support::http;
using tolvane::control::App;

// Content type of the plain-text refusals from the guard and the body extractor; control_error
// answers in JSON.
const std::string kPlain = "text/plain; charset=utf-8";

// Every request passes the guard first: a peer's header (any case, any value), a foreign Host or a
// foreign Origin is refused before routing, and nothing changes; so is a Host that is empty, doubled
// or not a host at all.
TEST(ControlGuard, RefusesPeerAndWebRequestsBeforeAnyRoute) {
    ServedControl served;
    const std::string port = std::to_string(served.port());
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::string headers;
        int status;
    };
    // A row that brings a Host replaces the default one from send(). The peer header on /nowhere
    // and on DELETE /routes expects 403, although the same requests without it give 404 and 405
    // after the loop: the guard runs before routing. In the Origin with userinfo, the loopback
    // address before the @ is user information and the real host follows it, so the Origin is
    // foreign.
    const Case cases[] = {
        {"peer header mixed case, empty value", "PUT", "/broadcast", "X-Tolvane-Endpoint-ID:\r\n", 403},
        {"peer header with a value", "PUT", "/broadcast", "x-tolvane-endpoint-id: abc\r\n", 403},
        {"peer header on an unknown path", "GET", "/nowhere", "x-tolvane-endpoint-id: abc\r\n", 403},
        {"peer header on a wrong method", "DELETE", "/routes", "x-tolvane-endpoint-id: abc\r\n", 403},
        {"rebinding Host", "PUT", "/broadcast", "Host: evil.example:" + port + "\r\n", 403},
        {"Host naming a LAN address", "PUT", "/broadcast", "Host: 192.168.1.4:" + port + "\r\n", 403},
        {"cross-site Origin", "PUT", "/broadcast", "Origin: https://evil.example\r\n", 403},
        {"opaque Origin", "PUT", "/broadcast", "Origin: null\r\n", 403},
        {"Origin with userinfo", "PUT", "/broadcast", "Origin: http://127.0.0.1@evil.example\r\n", 403},
        {"empty Host", "PUT", "/broadcast", "Host: \r\n", 400},
        {"two Host fields", "PUT", "/broadcast", "Host: 127.0.0.1\r\nHost: evil.example\r\n", 400},
        {"Host with user information", "PUT", "/broadcast", "Host: 127.0.0.1:" + port + "@evil.example\r\n", 400},
        {"localhost Host", "PUT", "/broadcast", "Host: LocalHost:" + port + "\r\n", 200},
        {"IPv6 loopback Host", "PUT", "/broadcast", "Host: [::1]:" + port + "\r\n", 200},
        {"other 127/8 address, no port", "PUT", "/broadcast", "Host: 127.0.0.2\r\n", 200},
        {"loopback Origin", "PUT", "/broadcast", "Origin: http://localhost:5173\r\n", 200},
        {"app scheme Origin on localhost", "PUT", "/broadcast", "Origin: tolvane://localhost\r\n", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from true so that an accepted {"mdns":false} shows as a change, and a refused
        // request as none.
        served.app->broadcast() = true;
        const Reply reply = served.send(c.method, c.path, "Content-Type: application/json\r\n" + c.headers,
                                        std::string(c.method) == "PUT" ? R"({"mdns":false})" : "");
        EXPECT_EQ(reply.status, c.status) << reply.head << reply.body;
        if (c.status == 403) {
            EXPECT_EQ(reply.body, "control API is local-only");
            EXPECT_EQ(reply.header("Content-Type"), kPlain);
            EXPECT_TRUE(served.app->broadcast());
        } else if (c.status == 400) {
            EXPECT_TRUE(served.app->broadcast());
        } else {
            EXPECT_FALSE(served.app->broadcast());
        }
    }
    // Without the guard's reasons the router answers as usual: 404 empty, 405 with Allow.
    const Reply unknown = served.send("GET", "/nowhere");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "");
    const Reply wrong = served.send("DELETE", "/routes");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_NE(wrong.header("Allow").find("PUT"), std::string::npos) << wrong.head;
}

// The bodies are compared as text, which pins the alphabetical member order (error, message, ok)
// that a comparison of parsed values would miss.
TEST(ControlError, WritesItsMembersInKeyOrder) {
    struct Case {
        tolvane::control::ControlErrorCode code;
        int status;
        std::string body;
    };
    using Code = tolvane::control::ControlErrorCode;
    const Case cases[] = {
        {Code::PeerNotFound, 404,
         R"({"error":"peer_not_found","message":"No known peer matches that endpoint id.","ok":false})"},
        {Code::InvalidPeer, 400,
         R"({"error":"invalid_peer","message":"That endpoint id is not valid.","ok":false})"},
        {Code::OwnEndpoint, 400,
         R"({"error":"own_endpoint","message":"That is this endpoint's own id.","ok":false})"},
    };
    for (const Case& c : cases) {
        const http::Response r = tolvane::control::control_error(c.code);
        EXPECT_EQ(r.status(), c.status);
        EXPECT_EQ(r.body_text(), c.body);
        EXPECT_EQ(r.headers().get("Content-Type").value_or(""), "application/json");
    }
}

// The body extractor's refusals, in its order: media type, size, syntax, shape.
TEST(ControlBodies, RefusalsFollowTheExtractorOrder) {
    ServedControl served;
    const std::string json = "Content-Type: application/json\r\n";
    // Thirteen bytes of JSON padded with spaces to exactly the limit. Trailing spaces are valid
    // JSON, so this body is accepted and one more byte fails on size alone.
    const std::string limit_body = [] {
        std::string b = R"({"mdns":true})";
        b.resize(http::kJsonBodyLimit, ' ');
        return b;
    }();
    struct Case {
        const char* name;
        const char* path;
        std::string headers;
        std::string body;
        int status;
        std::string text;  // expected body, or its beginning when it ends with "..."
    };
    // "{" is broken syntax (400), while "{}" parses but has the wrong shape (422). Columns count
    // from 1: column 2 is the closing brace of "{}", and column 13 the closing quote of "yes" in
    // {"mdns":"yes"}. Arrays nested 64 deep pass the depth limit and 65 do not; the accepted one
    // answers with no routes, so an inner array is dropped rather than refused.
    const Case cases[] = {
        {"no content type", "/identity", "", R"({"token":"t"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text/plain", "/broadcast", "Content-Type: text/plain\r\n", R"({"mdns":true})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"json with charset", "/identity", "Content-Type: application/json; charset=utf-8\r\n",
         R"({"token":"t"})", 200, R"({"identity":true})"},
        {"+json subtype", "/broadcast", "Content-Type: application/merge-patch+json\r\n", R"({"mdns":true})",
         200, R"({"mdns":true})"},
        {"missing member", "/broadcast", json, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `mdns` at line 1 column 2"},
        {"wrong type", "/broadcast", json, R"({"mdns":"yes"})", 422,
         "Failed to deserialize the JSON body into the target type: mdns: invalid type: string \"yes\", "
         "expected a "
         "boolean at line 1 column 13"},
        {"key given twice", "/broadcast", json, R"({"mdns":true,"mdns":false})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `mdns`..."},
        {"lone brace", "/broadcast", json, "{", 400, "Failed to parse the request body as JSON: ..."},
        {"one byte over 2 MiB", "/broadcast", json, limit_body + " ", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"exactly 2 MiB", "/broadcast", json, limit_body, 200, R"({"mdns":true})"},
        {"65 levels", "/routes", json, std::string(65, '[') + std::string(65, ']'), 400,
         "Failed to parse the request body as JSON: recursion limit exceeded..."},
        {"64 levels", "/routes", json, std::string(64, '[') + std::string(64, ']'), 200,
         R"({"ok":true,"routes":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        served.app->broadcast() = false;
        const Reply reply = served.send("PUT", c.path, c.headers, c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        // Trailing dots mark a prefix match: they are cut off and the rest must begin the body,
        // whose details after that stay open.
        if (c.text.ends_with("...")) {
            EXPECT_TRUE(reply.body.starts_with(c.text.substr(0, c.text.size() - 3))) << reply.body;
        } else {
            EXPECT_EQ(reply.body, c.text);
        }
        if (c.status >= 400) {
            EXPECT_EQ(reply.header("Content-Type"), kPlain);
            EXPECT_FALSE(served.app->broadcast());
        }
    }
}

// "/events" served and read in virtual time: server and raw client share one io_context that only the
// virtual clock's drivers run.
struct VirtualEvents {
    VirtualEvents() {
        // The clocks go in before the server starts, so that the keep-alives and the server's own
        // timers follow virtual time.
        app->event_stream_options().clock = vc.clock();
        http::ServerOptions options;
        options.clock = vc.clock();
        auto bound = http::Server::bind(ctx.get_executor(), "127.0.0.1", 0,
                                        tolvane::control::control_router(app), options);
        if (!bound) throw std::runtime_error(bound.error().to_string());
        server = *bound;
        asio::co_spawn(
            ctx, server->serve(),
            [this](std::exception_ptr, support::Expected<void, support::Error>) { served = true; });
        // This blocking connect returns although ctx has not run yet, because the kernel completes
        // the handshake for a listening socket. The coroutine spawned next starts with the first
        // settle().
        socket.connect({asio::ip::make_address("127.0.0.1"), server->port()});
        asio::co_spawn(ctx, read_stream(*this), asio::detached);
    }
    ~VirtualEvents() {
        // Lets serve() finish while the members it uses still exist; no other thread runs ctx, so
        // the destructor has to.
        server->shutdown();
        settle([&] { return served; });
    }

    // Runs what is ready without moving virtual time, then tests the condition, which is thus
    // checked at least once. The 1 ms pause is real time, for loopback data to arrive. After 10 s
    // of real time it returns false, so a test fails instead of hanging.
    bool settle(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            vc.run_ready(ctx);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    // Lets loopback I/O happen for a short real while, virtual time standing still.
    void idle() {
        const auto until = std::chrono::steady_clock::now() + 50ms;
        settle([&] { return std::chrono::steady_clock::now() >= until; });
    }

    // Reads the head, then the chunked body, recording each chunk and its virtual arrival time.
    static asio::awaitable<void> read_stream(VirtualEvents& f) {
        // Errors come back as values instead of exceptions, so the loop below can end quietly when
        // the connection goes.
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        const std::string request = "GET /built-in/v1/daemon/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                    std::string(kToken) + "\r\n\r\n";
        co_await asio::async_write(f.socket, asio::buffer(request), tuple);
        std::string buf;
        // async_read_until may read past the delimiter; n counts up to and including it, so what
        // remains in buf is the beginning of the chunked body.
        auto [ec, n] =
            co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n\r\n", tuple);
        if (!ec) {
            f.head = buf.substr(0, n);
            buf.erase(0, n);
        }
        while (!ec) {
            auto [lec, line] =
                co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n", tuple);
            if (lec) break;
            // line includes the CRLF. For a keep-alive chunk "3\r\n:\n\n\r\n" line is 3 and the
            // hexadecimal size is 3, so 3 + 2 bytes are needed for the data and its closing CRLF;
            // with 2 of them buffered, the read below fetches exactly 3 more.
            const std::size_t size = std::stoul(buf.substr(0, line - 2), nullptr, 16);
            buf.erase(0, line);
            if (buf.size() < size + 2) {
                auto [dec, got] =
                    co_await asio::async_read(f.socket, asio::dynamic_buffer(buf),
                                              asio::transfer_exactly(size + 2 - buf.size()), tuple);
                if (dec) break;
            }
            // The zero-size chunk ends the body, but the loop reads on until the connection closes
            // or fails; closed is then set, with or without ended.
            if (size == 0) {
                f.ended = true;
            } else {
                f.data += buf.substr(0, size);
                f.arrivals.push_back(f.vc.now());
            }
            buf.erase(0, size + 2);
        }
        f.closed = true;
    }

    asio::io_context ctx;
    support::async::VirtualClock vc;
    std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
    std::shared_ptr<App> app = std::make_shared<App>(engine, 8, std::string(kToken));
    std::shared_ptr<http::Server> server;
    // A plain bool is enough: server, reader and test share one thread.
    bool served = false;
    asio::ip::tcp::socket socket{ctx};
    std::string head;
    std::string data;  // every body chunk, concatenated
    std::vector<support::async::Instant> arrivals;
    bool ended = false;
    bool closed = false;
};

TEST(ControlEvents, CarriesTheEngineChannelWithKeepAlives) {
    VirtualEvents f;
    // Nothing has run ctx yet, so the route has not subscribed and this value must not appear in
    // the stream.
    f.engine->publish({{"type", "before"}});
    // Waiting for a deadline as well as the head makes sure a timer is armed before time moves;
    // otherwise the 15 s could pass before the keep-alive starts counting, and the exact arrival
    // times below would not hold.
    ASSERT_TRUE(f.settle([&] { return !f.head.empty() && f.vc.next_deadline(); }));
    const auto start = f.vc.now();
    EXPECT_TRUE(f.head.starts_with("HTTP/1.1 200 OK\r\n")) << f.head;
    EXPECT_NE(f.head.find("text/event-stream"), std::string::npos) << f.head;
    EXPECT_NE(f.head.find("no-cache"), std::string::npos) << f.head;

    // Quiet for 15 s: a keep-alive, and another 15 s later.
    f.vc.advance(f.ctx, 15s);
    ASSERT_TRUE(f.settle([&] { return f.arrivals.size() == 1 && f.vc.next_deadline(); }));
    f.vc.advance(f.ctx, 15s);
    ASSERT_TRUE(f.settle([&] { return f.arrivals.size() == 2 && f.vc.next_deadline(); }));
    EXPECT_EQ(f.data, ":\n\n:\n\n");
    EXPECT_EQ(f.arrivals[0] - start, 15s);
    EXPECT_EQ(f.arrivals[1] - start, 30s);

    // App's own channel never reaches the stream; the engine's values do, one compact data line each.
    f.app->publish({{"type", "broadcast"}, {"mdns", false}});
    f.engine->publish({{"type", "discovery_state"}, {"discovery", false}});
    ASSERT_TRUE(f.settle([&] { return f.arrivals.size() == 3; }));
    EXPECT_EQ(f.data, ":\n\n:\n\ndata: {\"discovery\":false,\"type\":\"discovery_state\"}\n\n");

    // The engine's channel closing ends the stream and its body.
    f.engine->close_events();
    ASSERT_TRUE(f.settle([&] { return f.ended; }));
}

// App's channel has readers only beside its first receiver, which stays unread wherever it is kept; a
// reader that goes takes its reading along.
TEST(ControlEvents, AppEventsHaveReadersOnlyBesideTheFirstReceiver) {
    auto app = std::make_shared<App>(std::make_shared<FakeEngine>(), 8, std::string(kToken));
    EXPECT_FALSE(app->has_event_readers());
    auto first = app->take_first_receiver();
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(app->has_event_readers());
    {
        auto reader = app->subscribe_app_events();
        EXPECT_TRUE(app->has_event_readers());
        auto second = app->subscribe_app_events();
        EXPECT_TRUE(app->has_event_readers());
    }
    EXPECT_FALSE(app->has_event_readers());
}

TEST(ControlEvents, ALaggingReaderGetsOneEmptyObjectThenTheOldestHeld) {
    VirtualEvents f;
    // The stream has to be subscribed before anything is published, or the values would go to
    // nobody. After this, ctx does not run again until the next settle().
    ASSERT_TRUE(f.settle([&] { return !f.head.empty() && f.vc.next_deadline(); }));
    // 513 values published while the stream cannot run: the first is lost.
    for (int i = 0; i < 513; ++i) f.engine->publish({{"n", i}});
    ASSERT_TRUE(f.settle([&] { return f.data.find("{\"n\":512}") != std::string::npos; }));
    // Values 0 to 512 went out and 0 was dropped, so the stream shows one "data: {}" for the gap
    // and then 1 to 512 in order, 513 records in total.
    std::string expected = "data: {}\n\n";
    for (int i = 1; i < 513; ++i) expected += "data: {\"n\":" + std::to_string(i) + "}\n\n";
    EXPECT_EQ(f.data, expected);
}

}  // namespace

// The event stream and event publishing. The stream's keep-alive runs in virtual time: the server and a
// raw streaming client share one single-threaded io_context that only the virtual clock's drivers run.
#include "api_fixture.hpp"

#include "src/services/events.hpp"
#include "support/async/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvane::api::testing {
namespace {

struct Chunk {
    std::string data;
    support::async::Instant at;
};

class EventStreamTest : public ::testing::Test {
protected:
    EventStreamTest() : state(std::make_shared<app_state::AppState>(open_test_database(home.data_dir()), [] {})) {
        app_state::register_app_state(kit, state);
        ApiHooks hooks;
        hooks.wall_clock = [] { return db::Millis{777}; };
        ctx = std::make_shared<ApiContext>(kit, pool.get_executor(), std::move(hooks), vc.clock());
        support::http::ServerOptions options;
        options.clock = vc.clock();
        server = run_builtin_server(io.get_executor(), loopback_listener(), builtin_router(ctx), options);
        if (!server) throw std::runtime_error("the server did not start");
        state->builtin.with([&](std::optional<app_state::BuiltinInfo>& info) {
            info = app_state::BuiltinInfo{"", test_token, server->port()};
        });
    }
    ~EventStreamTest() override {
        server->shutdown();
        settle([&] { return server->connection_count() == 0; });
        pool.join();
    }

    // Opens the stream with `headers` (Host and token by default) and reads it chunk by chunk.
    void open_stream(std::string headers = "") {
        if (headers.empty()) {
            headers = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\nx-tolvane-builtin-token: " +
                      test_token + "\r\n";
        }
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        std::string request = "GET /built-in/v1/events HTTP/1.1\r\n" + headers + "\r\n";
        asio::co_spawn(io, read_stream(*this, std::move(request)), [](std::exception_ptr) {});
    }

    static asio::awaitable<void> read_stream(EventStreamTest& f, std::string request) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        co_await asio::async_write(f.socket, asio::buffer(request), tuple);
        std::string buf;
        auto [ec, n] = co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n\r\n", tuple);
        if (ec) co_return;
        f.head = buf.substr(0, n);
        buf.erase(0, n);
        if (f.head.find("Transfer-Encoding: chunked") == std::string::npos &&
            f.head.find("transfer-encoding: chunked") == std::string::npos) {
            // A whole answer (a refusal).
            (void)co_await asio::async_read(f.socket, asio::dynamic_buffer(buf), tuple);
            f.whole_body = buf;
            co_return;
        }
        for (;;) {
            auto [lec, line] = co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n", tuple);
            if (lec) break;
            const std::size_t size = std::stoul(buf.substr(0, line - 2), nullptr, 16);
            buf.erase(0, line);
            if (buf.size() < size + 2) {
                auto [dec, got] = co_await asio::async_read(f.socket, asio::dynamic_buffer(buf),
                                                            asio::transfer_exactly(size + 2 - buf.size()), tuple);
                if (dec) break;
            }
            if (size == 0) break;
            f.chunks.push_back({buf.substr(0, size), f.vc.now()});
            buf.erase(0, size + 2);
        }
    }

    // Runs what is ready, giving loopback I/O and the blocking pool real time while virtual time stands
    // still, until `done` holds (false after 10 s).
    bool settle(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            vc.run_ready(io);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(1ms);
        }
    }
    void idle() {
        const auto until = std::chrono::steady_clock::now() + 50ms;
        settle([&] { return std::chrono::steady_clock::now() >= until; });
    }
    // Ready to deliver: the head is out and the stream waits on its keep-alive timer.
    bool streaming() { return !head.empty() && vc.next_deadline().has_value(); }

    void publish(const Json& record) { (void)state->events.send(record); }

    // A POST from another thread while this one drives the server.
    Reply post_event(const std::string& target, const std::string& body) {
        std::string request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
                              "\r\nx-tolvane-builtin-token: " + test_token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
        auto reply = std::async(std::launch::async, [&] { return send_raw(server->port(), request); });
        settle([&] { return reply.wait_for(0s) == std::future_status::ready; });
        return reply.get();
    }

    shell_testing::IsolatedHome home;
    desktop_kit::FakeKit kit;
    std::shared_ptr<app_state::AppState> state;
    asio::thread_pool pool{1};
    asio::io_context io;
    support::async::VirtualClock vc;
    std::shared_ptr<ApiContext> ctx;
    std::shared_ptr<support::http::Server> server;
    tcp::socket socket{io};
    std::string head;
    std::string whole_body;
    std::vector<Chunk> chunks;
};

TEST_F(EventStreamTest, KeepAliveAfterFifteenQuietSecondsAndEventsResetIt) {
    // A record held for an earlier subscriber is not delivered to a stream opened after it.
    auto early = state->events.subscribe();
    publish(services::make_builtin_event("before.stream", Json::object(), "desktop", 1));
    open_stream();
    ASSERT_TRUE(settle([&] { return streaming(); }));
    const auto start = vc.now();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    EXPECT_NE(head.find("no-cache"), std::string::npos) << head;

    vc.advance(io, 15s - 1ms);
    idle();
    EXPECT_TRUE(chunks.empty());
    vc.advance(io, 1ms);
    ASSERT_TRUE(settle([&] { return chunks.size() == 1 && streaming(); }));
    EXPECT_EQ(chunks[0].data, ":\n\n");
    EXPECT_EQ(chunks[0].at - start, 15s);

    // An event 10 s later, then the quiet time counts afresh from it.
    vc.advance(io, 10s);
    Json record = services::make_builtin_event("service.ready", {{"id", "s1"}, {"url", "http://127.0.0.1:42001"}},
                                               "desktop", 99);
    publish(record);
    ASSERT_TRUE(settle([&] { return chunks.size() == 2 && streaming(); }));
    EXPECT_EQ(chunks[1].data, "event: service.ready\ndata: "
                              R"({"data":{"id":"s1","url":"http://127.0.0.1:42001"},"event":"service.ready",)"
                              R"("source":"desktop","ts":99})"
                              "\n\n");
    vc.advance(io, 15s - 1ms);
    idle();
    EXPECT_EQ(chunks.size(), 2u);
    vc.advance(io, 1ms);
    ASSERT_TRUE(settle([&] { return chunks.size() == 3; }));
    EXPECT_EQ(chunks[2].data, ":\n\n");
    EXPECT_EQ(chunks[2].at - start, 40s);
}

// Names: the record's `event` text, "message" otherwise; CR and LF cannot break the stream's framing.
TEST_F(EventStreamTest, EventNamesOnTheStream) {
    open_stream();
    ASSERT_TRUE(settle([&] { return streaming(); }));
    publish(Json::array({1, 2}));
    publish(Json{{"event", 5}});
    publish(Json{{"event", "a\r\nb"}});
    publish(Json{{"event", ""}});
    ASSERT_TRUE(settle([&] { return chunks.size() == 4; }));
    EXPECT_EQ(chunks[0].data, "event: message\ndata: [1,2]\n\n");
    EXPECT_EQ(chunks[1].data, "event: message\ndata: {\"event\":5}\n\n");
    EXPECT_EQ(chunks[2].data, "event: a  b\ndata: {\"event\":\"a\\r\\nb\"}\n\n");
    EXPECT_EQ(chunks[3].data, "event: \ndata: {\"event\":\"\"}\n\n");
}

// A reader that falls more than 512 records behind gets the newest 512, in order, with no mark of the gap.
TEST_F(EventStreamTest, SlowReaderSkipsTheLostRecords) {
    open_stream();
    ASSERT_TRUE(settle([&] { return streaming(); }));
    for (int i = 0; i < 600; ++i) publish(Json{{"event", "n"}, {"data", i}});
    ASSERT_TRUE(settle([&] { return chunks.size() == 512; }));
    idle();
    ASSERT_EQ(chunks.size(), 512u);
    for (int i = 0; i < 512; ++i) {
        ASSERT_EQ(chunks[i].data, "event: n\ndata: {\"data\":" + std::to_string(88 + i) + ",\"event\":\"n\"}\n\n");
    }
}

TEST_F(EventStreamTest, StreamNeedsTheGuard) {
    open_stream("Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\nConnection: close\r\n");
    ASSERT_TRUE(settle([&] { return !whole_body.empty(); }));
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403")) << head;
    EXPECT_EQ(whole_body, R"({"error":"management endpoints require the local control token from runtime.json","ok":false})");
    EXPECT_EQ(state->events.receiver_count(), 0u);
}

// A posted event reaches the open stream with `source` "api", and the answer carries the record.
TEST_F(EventStreamTest, PostedEventReachesTheStream) {
    open_stream();
    ASSERT_TRUE(settle([&] { return streaming(); }));
    Reply reply = post_event("/built-in/v1/events", R"({"event":"agent.note","data":{"text":"hi"}})");
    EXPECT_EQ(reply.status, 200);
    const std::string record = R"({"data":{"text":"hi"},"event":"agent.note","source":"api","ts":777})";
    EXPECT_EQ(reply.body, R"({"event":)" + record + R"(,"ok":true})");
    ASSERT_TRUE(settle([&] { return chunks.size() == 1; }));
    EXPECT_EQ(chunks[0].data, "event: agent.note\ndata: " + record + "\n\n");
}

class EventPostTest : public ApiTest {};

// The name comes from "event", else "type"; a member that is not a text gives "message". The data is
// "data" when present (null included), else the whole body. Both routes publish the same.
TEST_F(EventPostTest, RecordFromBody) {
    struct Case {
        std::string body;
        std::string name;
        Json data;
    };
    const Case cases[] = {
        {R"({"event":"x.y","data":{"a":1}})", "x.y", Json{{"a", 1}}},
        {R"({"type":"t.only","data":3})", "t.only", 3},
        {R"({"event":5,"type":"t"})", "message", Json{{"event", 5}, {"type", "t"}}},
        {R"({"event":"","data":null})", "", nullptr},
        {R"([1,"two"])", "message", Json::array({1, "two"})},
        {R"("just text")", "message", "just text"},
        {R"({"event":"whole"})", "whole", Json{{"event", "whole"}}},
    };
    auto receiver = state->events.subscribe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        for (const char* target : {"/built-in/v1/events", "/built-in/v1/broadcast"}) {
            SCOPED_TRACE(target);
            Reply reply = post(target, c.body);
            ASSERT_EQ(reply.status, 200) << reply.body;
            Json expected = {{"data", c.data}, {"event", c.name}, {"source", "api"}, {"ts", 1000}};
            EXPECT_EQ(reply.body, Json({{"event", expected}, {"ok", true}}).dump());
            auto sent = receiver.try_recv();
            ASSERT_TRUE(sent && sent->is_value());
            EXPECT_EQ(sent->value(), expected);
        }
    }
}

TEST_F(EventPostTest, PostWithoutSubscribersSucceedsAndNeedsTheGuard) {
    EXPECT_EQ(post("/built-in/v1/broadcast", "{}").status, 200);
    expect_error(call({.method = "POST", .target = "/built-in/v1/events", .body = "{}", .token = "x"}), 403,
                 "management endpoints require the local control token from runtime.json");
}

}  // namespace
}  // namespace tolvane::api::testing

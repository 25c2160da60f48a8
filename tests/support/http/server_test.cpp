#include "http_test_util.hpp"
#include "support/async/loops.hpp"
#include "support/http/client.hpp"
#include "support/http/extract.hpp"
#include "support/http/server.hpp"
#include "support/http/sse.hpp"
#include "support/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace support::http;
using support::Expected;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A typed body as the control API's routes decode them: {"mdns": bool}.
Expected<bool, JsonError> decode_broadcast(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return support::unexpected(value.error());
    if (!value->is_object() || !value->contains("mdns")) {
        return support::unexpected(JsonError{JsonError::Kind::Data, "missing field `mdns` at line 1 column 2"});
    }
    if (!(*value)["mdns"].is_boolean()) {
        return support::unexpected(JsonError{JsonError::Kind::Data, "mdns: invalid type at line 1 column 9"});
    }
    return (*value)["mdns"].get<bool>();
}

Router control_router() {
    Router r;
    r.put("/identity", [](Request& req) -> asio::awaitable<Response> {
         auto body = co_await json_body(req);
         if (!body) co_return std::move(body).error();
         co_return json_response(200, {{"ok", true}});
     })
        .put("/broadcast", [](Request& req) -> asio::awaitable<Response> {
            auto mdns = co_await json_body_as<bool>(req, decode_broadcast);
            if (!mdns) co_return std::move(mdns).error();
            co_return json_response(200, {{"mdns", *mdns}, {"ok", true}});
        })
        .get("/peers/:label", [](Request& req) -> asio::awaitable<Response> {
            co_return Response::text(200, std::string(req.param("label")));
        })
        .get("/health", [](Request&) -> asio::awaitable<Response> { co_return json_response(200, {{"ok", true}}); })
        .get("/boom", [](Request&) -> asio::awaitable<Response> {
            throw std::runtime_error("handler failed");
            co_return Response(200);
        });
    r.layer([](Request& req, const Next& next) -> asio::awaitable<Response> {
        if (req.header("x-tolvane-endpoint-id")) co_return Response::text(403, "control API is local-only");
        co_return co_await next(req);
    });
    return r;
}

struct Running {
    http_test::Pool pool;
    std::shared_ptr<Server> server;
    std::future<Expected<void, support::Error>> served;

    explicit Running(Router router, ServerOptions options = {}) {
        auto s = Server::bind(pool.executor(), "127.0.0.1", 0, std::move(router), std::move(options));
        if (!s) throw std::runtime_error(s.error().to_string());
        server = *s;
        served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);
    }
    ~Running() {
        server->shutdown();
        served.wait_for(10s);
    }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path); }
};

struct Answer {
    int status = 0;
    Headers headers;
    std::string body;
};

Answer fetch(http_test::Pool& pool, Client& client, ClientRequest request) {
    return pool.run([&]() -> asio::awaitable<Answer> {
        auto res = co_await client.send(std::move(request));
        if (!res) throw std::runtime_error(res.error().chain_string());
        auto text = co_await res->text(64 * 1024 * 1024);
        if (!text) throw std::runtime_error(text.error().chain_string());
        co_return Answer{res->status, res->headers, *text};
    });
}

TEST(Server, RefusalsCarryTheirExactStatusAndText) {
    Running running(control_router());
    Client client(running.pool.executor());
    const std::string two_mib_string = "\"" + std::string(2 * 1024 * 1024 - 2, 'a') + "\"";
    struct Case {
        std::string name, method, path;
        Headers headers;
        std::string body;
        int status;
        std::string text;  // exact, or a prefix when it ends in "*"
    };
    const std::vector<Case> cases = {
        {"no content type", "PUT", "/identity", {}, "{}", 415, "Expected request with `Content-Type: application/json`"},
        {"text content type", "PUT", "/identity", {{"Content-Type", "text/plain"}}, "{}", 415,
         "Expected request with `Content-Type: application/json`"},
        {"json with charset", "PUT", "/identity", {{"Content-Type", "application/json; charset=utf-8"}}, "\"x\"", 200,
         R"({"ok":true})"},
        {"lone brace", "PUT", "/broadcast", {{"Content-Type", "application/json"}}, "{", 400,
         "Failed to parse the request body as JSON: *"},
        {"wrong shape", "PUT", "/broadcast", {{"Content-Type", "application/json"}}, "{}", 422,
         "Failed to deserialize the JSON body into the target type: missing field `mdns` at line 1 column 2"},
        {"too deep", "PUT", "/identity", {{"Content-Type", "application/json"}}, std::string(65, '[') + std::string(65, ']'),
         400, "Failed to parse the request body as JSON: recursion limit exceeded*"},
        {"2 MiB + 1", "PUT", "/identity", {{"Content-Type", "application/json"}}, two_mib_string + " ", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {"2 MiB exactly", "PUT", "/identity", {{"Content-Type", "application/json"}}, two_mib_string, 200, R"({"ok":true})"},
        {"guard, mixed case, empty value", "PUT", "/identity",
         {{"X-Tolvane-ENDPOINT-id", ""}}, "{", 403, "control API is local-only"},
        {"bad UTF-8 parameter", "GET", "/peers/%C3%28", {}, "", 400, "Invalid URL: Invalid UTF-8 in `label`"},
        {"handler exception", "GET", "/boom", {}, "", 500, "internal server error"},
        {"health", "GET", "/health", {}, "", 200, R"({"ok":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest req;
        req.method = c.method;
        req.url = running.url(c.path);
        req.headers = c.headers;
        if (c.method != "GET") req.body = c.body;
        Answer a = fetch(running.pool, client, std::move(req));
        EXPECT_EQ(a.status, c.status);
        if (c.text.ends_with("*")) {
            EXPECT_TRUE(a.body.starts_with(c.text.substr(0, c.text.size() - 1))) << a.body;
        } else {
            EXPECT_EQ(a.body, c.text);
        }
        if (c.status != 200) {
            EXPECT_EQ(a.headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
        }
    }
}

// A body of unknown length (chunked) that grows past the limit is refused once it crosses it.
TEST(Server, StreamedBodyPastTheLimitIsRefused) {
    Running running(control_router());
    Client client(running.pool.executor());
    for (std::size_t size : {kJsonBodyLimit, kJsonBodyLimit + 1}) {
        std::string json = "\"" + std::string(size - 2, 'b') + "\"";
        ClientRequest req;
        req.method = "PUT";
        req.url = running.url("/identity");
        req.headers = {{"Content-Type", "application/json"}};
        req.body = std::shared_ptr<BodySource>(bytes_source(std::move(json), 100 * 1000));
        Answer a = fetch(running.pool, client, std::move(req));
        EXPECT_EQ(a.status, size == kJsonBodyLimit ? 200 : 413) << size;
    }
}

TEST(Server, MethodNotAllowedListsAllowAndHeadAnswersWithoutBody) {
    Router r;
    r.get("/manifest.json", [](Request&) -> asio::awaitable<Response> {
        co_return Response::json_text(200, R"({"version":"0.1.4"})");
    });
    Running running(std::move(r));
    Client client(running.pool.executor());

    ClientRequest post{.method = "POST", .url = running.url("/manifest.json")};
    post.body = std::string("x");
    Answer a = fetch(running.pool, client, std::move(post));
    EXPECT_EQ(a.status, 405);
    EXPECT_EQ(a.headers.get("allow").value_or(""), "GET,HEAD");
    EXPECT_EQ(a.body, "");

    Answer head = fetch(running.pool, client, ClientRequest{.method = "HEAD", .url = running.url("/manifest.json")});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("content-length").value_or(""), "19");
    EXPECT_EQ(head.body, "");
}

// Raw bytes: two pipelined requests on one kept-alive connection of an adopted listener.
TEST(Server, KeepAliveOnAnAdoptedListener) {
    http_test::Pool pool;
    tcp::acceptor listener(pool.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = listener.local_endpoint().port();
    Router r;
    r.get("/n/:n", [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, std::string(req.param("n"))); });
    auto server = Server::adopt(pool.executor(), listener.release(), std::move(r));
    ASSERT_TRUE(server);
    auto served = asio::co_spawn(pool.io(), (*server)->serve(), asio::use_future);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(std::string("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/22 HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::string got;
    boost::system::error_code ec;
    while (got.find("\r\n\r\n22") == std::string::npos && !ec) {
        char buf[4096];
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        got.append(buf, n);
    }
    EXPECT_NE(got.find("\r\n\r\n1HTTP/1.1 200 OK"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\n\r\n22"), std::string::npos);
    EXPECT_EQ((*server)->connection_count(), 1u);
    (*server)->shutdown();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

// Whole answers as bytes on the wire, for each kind of body, request version and connection wish: the
// status line with its reason, the handler's fields in order (names as given, a repeated name joining
// the earlier ones of that name in any case, values without surrounding blanks, framing and connection
// fields of its own dropped, unwritable ones left out), then the length or chunking, then the connection
// field keep-alive calls for.
TEST(Server, AnswersAreWrittenByteForByte) {
    struct Case {
        const char* name;
        std::string request;
        std::string answer;  // everything the server writes before it closes
    };
    Router r;
    r.get("/text", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "hi"); });
    r.get("/fields", [](Request&) -> asio::awaitable<Response> {
        Headers h{{"X-A", " \tv w\t "}, {"connection", "x"}, {"Keep-Alive", "5"}, {"Transfer-Encoding", "gzip"},
                  {"Content-Length", "99"}, {"bad name", "x"}, {"X-B", "a\r\nb"}, {"x-c", ""}, {"X-A", "2"},
                  {"X-D", "4"}, {"x-a", "3"}};
        co_return Response(299, std::move(h), "body");
    });
    r.get("/empty", [](Request&) -> asio::awaitable<Response> { co_return Response(200, {{"X-E", "1"}}, ""); });
    r.get("/none", [](Request&) -> asio::awaitable<Response> { co_return Response(204, {{"X-N", "1"}}, "dropped"); });
    r.get("/sized", [](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {{"Content-Length", "3"}, {"Content-Type", "a/b"}}, bytes_source("abc"));
    });
    r.get("/stream", [](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {{"Content-Type", "a/b"}}, bytes_source("abc"));
    });
    Running running(std::move(r));
    const std::vector<Case> cases = {
        {"text", "GET /text HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi"},
        {"text, close asked", "GET /text HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"},
        {"text, 1.0", "GET /text HTTP/1.0\r\nHost: x\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi"},
        {"text, 1.0 kept alive", "GET /text HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: "
         "keep-alive\r\n\r\nhi"},
        {"text, HEAD", "HEAD /text HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n"},
        {"fields", "GET /fields HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 299 <unknown-status>\r\nX-A: v w\r\nX-A: 2\r\nx-a: 3\r\nx-c: \r\nX-D: 4\r\nContent-Length: "
         "4\r\n\r\nbody"},
        {"empty", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nX-E: 1\r\nContent-Length: 0\r\n\r\n"},
        {"no body", "GET /none HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content\r\nX-N: 1\r\n\r\n"},
        {"streamed, sized", "GET /sized HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 3\r\n\r\nabc"},
        {"streamed", "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"streamed, 1.0 kept alive", "GET /stream HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: a/b\r\n\r\nabc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.server->port()));
        asio::write(s, asio::buffer(c.request));
        // No next request: the server closes once the answer is out.
        s.shutdown(tcp::socket::shutdown_send);
        std::string got;
        boost::system::error_code ec;
        while (!ec) {
            char buf[4096];
            std::size_t n = s.read_some(asio::buffer(buf), ec);
            got.append(buf, n);
        }
        EXPECT_EQ(got, c.answer);
    }
}

// The next request on a kept-alive connection: its head may already be whole when the first bytes of
// it are read, or may still be coming. Either way it is answered as a first request would be.
TEST(Server, NextRequestOnAKeptAliveConnectionWhetherItsHeadCameWholeOrNot) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;  // the second request, as the client writes it
        const char* status_line;
        const char* body;                 // expected in the answer; "" for none
        bool stays_open;
    };
    const std::string long_head = "GET /n/3 HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(kMaxRequestHead, 'b') + "\r\n\r\n";
    const std::vector<Case> cases = {
        {"whole", {"GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK", "2", true},
        {"split head", {"GET /n/2 HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, "HTTP/1.1 200 OK", "2", true},
        {"whole with a body", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"}, "HTTP/1.1 200 OK",
         "hello", true},
        {"body after the head", {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", "hello"},
         "HTTP/1.1 200 OK", "hello", true},
        {"malformed", {"GET /n/2 HTTP/1.1\r\nHost x\r\n\r\n"}, "HTTP/1.1 400 Bad Request", "", false},
        {"bad version", {"GET /n/2 HTTP/9.x\r\nHost: x\r\n\r\n"}, "HTTP/1.1 400 Bad Request", "", false},
        {"too large", {long_head}, "HTTP/1.1 431 Request Header Fields Too Large", "", false},
    };
    Router r;
    r.get("/n/:n", [](Request& req) -> asio::awaitable<Response> { co_return Response::text(200, std::string(req.param("n"))); });
    r.post("/echo", [](Request& req) -> asio::awaitable<Response> {
        auto body = co_await req.read_body(1024);
        co_return Response::text(200, body ? *body : std::string("failed"));
    });
    Running running(std::move(r));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), running.server->port()));
        s.set_option(tcp::no_delay(true));
        // Reads one answer with a Content-Length body, or up to the end of the connection.
        auto answer = [&]() {
            std::string got;
            boost::system::error_code ec;
            for (;;) {
                auto end = got.find("\r\n\r\n");
                if (end != std::string::npos) {
                    std::string head = got.substr(0, end);
                    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
                    auto at = head.find("content-length: ");
                    if (at != std::string::npos && at < end) {
                        const std::size_t length = std::stoul(got.substr(at + 16));
                        if (got.size() >= end + 4 + length) return got;
                    }
                }
                char buf[4096];
                std::size_t n = s.read_some(asio::buffer(buf), ec);
                got.append(buf, n);
                if (ec) return got;
            }
        };
        asio::write(s, asio::buffer(std::string("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n")));
        ASSERT_NE(answer().find("\r\n\r\n1"), std::string::npos);
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            asio::write(s, asio::buffer(c.writes[i]));
        }
        const std::string second = answer();
        EXPECT_TRUE(second.starts_with(c.status_line)) << second;
        if (*c.body != '\0') {
            EXPECT_TRUE(second.ends_with(std::string("\r\n\r\n") + c.body)) << second;
        }
        // A kept-alive connection takes a third request; a refused one is closed.
        boost::system::error_code ec;
        asio::write(s, asio::buffer(std::string("GET /n/4 HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        const std::string third = answer();
        if (c.stays_open) {
            EXPECT_TRUE(third.ends_with("\r\n\r\n4")) << third;
        } else {
            EXPECT_EQ(third.find("HTTP/1.1"), std::string::npos) << third;
        }
    }
}

using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

SseNext from_channel(std::shared_ptr<EventChannel> ch) {
    return [ch]() -> asio::awaitable<std::optional<SseEvent>> {
        auto [ec, data] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        co_return SseEvent{std::nullopt, data};
    };
}

// As from_channel, but the closed channel makes the source fail instead of end.
SseNext failing_when_closed(std::shared_ptr<EventChannel> ch) {
    return [ch]() -> asio::awaitable<std::optional<SseEvent>> {
        auto [ec, data] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) throw std::runtime_error("event feed lost");
        co_return SseEvent{std::nullopt, data};
    };
}

void wait_for(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(cond());
}

// An event stream served and read in virtual time: the server and a raw loopback client share one
// single-threaded io_context that only the virtual clock's drivers and `settle` run.
struct VirtualEventStream {
    struct Chunk {
        std::string data;
        support::async::Instant at;  // virtual time of arrival
    };

    explicit VirtualEventStream(SseNext (*make_source)(std::shared_ptr<EventChannel>) = from_channel) {
        SseOptions sse;
        sse.clock = vc.clock();
        Router r;
        r.get("/events", [this, make_source, sse](Request&) -> asio::awaitable<Response> {
            co_return sse_response(make_source(events), sse);
        });
        ServerOptions options;
        options.clock = vc.clock();
        auto bound = Server::bind(ctx.get_executor(), "127.0.0.1", 0, std::move(r), options);
        if (!bound) throw std::runtime_error(bound.error().to_string());
        server = *bound;
        asio::co_spawn(ctx, server->serve(), [this](std::exception_ptr e, Expected<void, support::Error> r) {
            served = true;
            served_ok = !e && r.has_value();
        });
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        asio::co_spawn(ctx, read_stream(*this), [this](std::exception_ptr e) { client_failure = e; });
    }

    // Runs what is ready, giving loopback I/O real time while virtual time stands still, until `done`
    // holds (false after 10 s).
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

    // Sends the request, then reads the head and the chunked body until the connection closes.
    static asio::awaitable<void> read_stream(VirtualEventStream& f) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        const std::string request = "GET /events HTTP/1.1\r\nHost: x\r\n\r\n";
        co_await asio::async_write(f.socket, asio::buffer(request), tuple);
        std::string buf;
        auto [ec, n] = co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n\r\n", tuple);
        if (!ec) {
            f.head = buf.substr(0, n);
            buf.erase(0, n);
        }
        while (!ec) {
            auto [lec, line] = co_await asio::async_read_until(f.socket, asio::dynamic_buffer(buf), "\r\n", tuple);
            if (lec) break;
            const std::size_t size = std::stoul(buf.substr(0, line - 2), nullptr, 16);
            buf.erase(0, line);
            if (buf.size() < size + 2) {
                auto [dec, got] = co_await asio::async_read(f.socket, asio::dynamic_buffer(buf),
                                                            asio::transfer_exactly(size + 2 - buf.size()), tuple);
                if (dec) break;
            }
            if (size == 0) {
                f.ended = true;
            } else {
                f.chunks.push_back({buf.substr(0, size), f.vc.now()});
            }
            buf.erase(0, size + 2);
        }
        f.closed = true;
    }

    asio::io_context ctx;
    support::async::VirtualClock vc;
    std::shared_ptr<EventChannel> events = std::make_shared<EventChannel>(ctx.get_executor(), 16);
    std::shared_ptr<Server> server;
    bool served = false;
    bool served_ok = false;
    tcp::socket socket{ctx};
    // What the client read.
    std::string head;
    std::vector<Chunk> chunks;
    bool ended = false;   // the terminating chunk arrived
    bool closed = false;  // the connection ended
    std::exception_ptr client_failure;
};

std::string lowercase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(Server, EventStreamKeepAliveRestartsAfterEveryMessage) {
    VirtualEventStream f;
    // The head goes out at once; then the stream waits for an event or for the quiet time to pass.
    ASSERT_TRUE(f.settle([&] { return !f.head.empty() && f.vc.next_deadline(); }));
    const auto start = f.vc.now();
    EXPECT_TRUE(f.head.starts_with("HTTP/1.1 200 OK\r\n")) << f.head;
    EXPECT_NE(lowercase(f.head).find("\r\ncontent-type: text/event-stream\r\n"), std::string::npos) << f.head;
    EXPECT_NE(lowercase(f.head).find("\r\ncache-control: no-cache\r\n"), std::string::npos) << f.head;

    // 15 s of quiet, not a moment less, bring the empty comment.
    f.vc.advance(f.ctx, kSseKeepAlive - 1ms);
    f.idle();
    EXPECT_TRUE(f.chunks.empty());
    f.vc.advance(f.ctx, 1ms);
    ASSERT_TRUE(f.settle([&] { return f.chunks.size() == 1 && f.vc.next_deadline(); }));
    EXPECT_EQ(f.chunks[0].data, ":\n\n");
    EXPECT_EQ(f.chunks[0].at - start, 15s);

    // 10 s into the next quiet stretch an event comes, written as one data line...
    f.vc.advance(f.ctx, 10s);
    f.events->try_send(boost::system::error_code{}, R"({"discovery":false,"type":"discovery_state"})");
    ASSERT_TRUE(f.settle([&] { return f.chunks.size() == 2 && f.vc.next_deadline(); }));
    EXPECT_EQ(f.chunks[1].data, "data: {\"discovery\":false,\"type\":\"discovery_state\"}\n\n");
    EXPECT_EQ(f.chunks[1].at - start, 25s);
    // ...and the quiet time counts afresh from it: nothing at 30 s, the comment at 40 s.
    f.vc.advance(f.ctx, kSseKeepAlive - 1ms);
    f.idle();
    EXPECT_EQ(f.chunks.size(), 2u);
    f.vc.advance(f.ctx, 1ms);
    ASSERT_TRUE(f.settle([&] { return f.chunks.size() == 3; }));
    EXPECT_EQ(f.chunks[2].data, ":\n\n");
    EXPECT_EQ(f.chunks[2].at - start, 40s);

    // Shutdown with the client attached ends the stream with its last chunk and completes without waiting
    // for the drain bound: virtual time stands still meanwhile.
    const auto before = f.vc.now();
    f.server->shutdown();
    ASSERT_TRUE(f.settle([&] { return f.served && f.closed; }));
    EXPECT_TRUE(f.served_ok);
    EXPECT_TRUE(f.ended);
    EXPECT_EQ(f.chunks.size(), 3u);
    EXPECT_EQ(f.vc.now(), before);
    EXPECT_EQ(f.server->connection_count(), 0u);
    EXPECT_FALSE(f.client_failure);
}

// A source that ends and one that fails both end the stream with its last chunk; the failure's cause
// shows only in the log.
TEST(Server, EventStreamEndsWithItsSource) {
    struct Case {
        const char* name;
        SseNext (*source)(std::shared_ptr<EventChannel>);
        bool logged;
    };
    for (const Case& c : {Case{"source ends", from_channel, false}, Case{"source fails", failing_when_closed, true}}) {
        SCOPED_TRACE(c.name);
        support::log::Capture log("support::http=trace");
        VirtualEventStream f(c.source);
        ASSERT_TRUE(f.settle([&] { return !f.head.empty(); }));
        f.events->try_send(boost::system::error_code{}, "1");
        f.events->close();
        ASSERT_TRUE(f.settle([&] { return f.ended; }));
        ASSERT_EQ(f.chunks.size(), 1u);
        EXPECT_EQ(f.chunks[0].data, "data: 1\n\n");
        auto failure = log.find("event source failed");
        EXPECT_EQ(failure.has_value(), c.logged);
        if (failure) {
            EXPECT_EQ(failure->level, support::log::Level::Error);
            EXPECT_NE(failure->message.find("event feed lost"), std::string::npos) << failure->message;
        }
        f.server->shutdown();
        ASSERT_TRUE(f.settle([&] { return f.served && f.closed; }));
        EXPECT_TRUE(f.served_ok);
    }
}

// A failing handler is answered 500 (see the refusals table); its cause is only in the log, which leaves
// out the query since it may carry a token.
TEST(Server, FailingHandlerIsLoggedWithItsCause) {
    support::log::Capture log("support::http=trace");
    Running running(control_router());
    Client client(running.pool.executor());
    Answer a = fetch(running.pool, client, ClientRequest{.url = running.url("/boom?token=s3cret")});
    EXPECT_EQ(a.status, 500);
    auto e = log.find("handler failed");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->level, support::log::Level::Error);
    EXPECT_EQ(e->target, "support::http::server");
    EXPECT_NE(e->message.find("GET /boom"), std::string::npos) << e->message;
    EXPECT_EQ(e->message.find("s3cret"), std::string::npos) << e->message;
}

TEST(Server, EventNamesAndMultiLineDataStayWellFormed) {
    EXPECT_EQ(format_sse_event({"a\r\nb", "x\ny"}), "event: a  b\ndata: x\ndata: y\n\n");
    EXPECT_EQ(format_sse_event({std::nullopt, "{}"}), "data: {}\n\n");
}

TEST(Server, ShutdownEndsAttachedEventStreamsAndBoundsTheDrain) {
    http_test::Pool pool;
    auto events = std::make_shared<EventChannel>(pool.executor(), 16);
    std::atomic<bool> stuck_entered{false};
    Router r;
    r.get("/events", [&](Request&) -> asio::awaitable<Response> { co_return sse_response(from_channel(events)); });
    ServerOptions options;
    options.drain_timeout = 300ms;
    auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r), options);
    auto served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);
    Client client(pool.executor());
    std::string base = "http://127.0.0.1:" + std::to_string(server->port());

    // Only the event stream: shutdown completes at once and the stream ends cleanly.
    auto res = pool.run([&]() { return client.send({.url = base + "/events"}); });
    ASSERT_TRUE(res);
    events->try_send(boost::system::error_code{}, "1");
    auto first = pool.run([&]() { return res->body->next(); });
    ASSERT_TRUE(first && *first);
    auto started = std::chrono::steady_clock::now();
    server->shutdown();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_TRUE(served.get());
    auto end = pool.run([&]() { return res->body->next(); });
    ASSERT_TRUE(end) << end.error().chain_string();
    EXPECT_FALSE(*end);

    // A handler that never answers: the drain gives up after its bound.
    Router r2;
    r2.get("/stuck", [&](Request&) -> asio::awaitable<Response> {
        stuck_entered = true;
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Response(200);
    });
    auto server2 = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r2), options);
    auto served2 = asio::co_spawn(pool.io(), server2->serve(), asio::use_future);
    auto pending = asio::co_spawn(pool.io(), client.send({.url = "http://127.0.0.1:" + std::to_string(server2->port()) + "/stuck"}),
                                  asio::use_future);
    wait_for([&] { return stuck_entered.load(); });
    started = std::chrono::steady_clock::now();
    server2->shutdown();
    ASSERT_EQ(served2.wait_for(10s), std::future_status::ready);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(pending.get());  // the connection was closed under it
}

// The owner may let the server go while it serves: serving ends as after a shutdown.
TEST(Server, ServingEndsWhenTheServerIsDropped) {
    http_test::Pool pool;
    auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, control_router());
    auto served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);
    Client client(pool.executor());
    // Answered on a connection that stays open: serving has begun, and has a connection to drain.
    EXPECT_EQ(fetch(pool, client, {.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/health"}).status, 200);
    server.reset();
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(served.get());
}

asio::awaitable<Response> answer_ok() { co_return Response::text(200, "ok"); }

// A server left serving on a runtime that ends (a daemon's gateway, whose host restarts it on a new
// runtime) is taken apart with the runtime, even with a connection still open: nothing its router
// holds is kept.
TEST(Server, ARuntimeEndingUnderAnOpenConnectionKeepsNothingOfTheServer) {
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watched = held;
    asio::io_context client_io;
    tcp::socket client(client_io);
    {
        http_test::Pool pool;
        Router r;
        r.get("/health", [held](Request&) { return answer_ok(); });
        held.reset();
        auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r));
        asio::co_spawn(pool.io(), [](std::shared_ptr<Server> s) -> asio::awaitable<void> {
            (void)co_await s->serve();
        }(server), asio::detached);
        const std::uint16_t port = server->port();
        server.reset();
        // One answer on a kept-alive connection: the server now waits for its next request.
        client.connect({asio::ip::make_address("127.0.0.1"), port});
        asio::write(client, asio::buffer(std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")));
        std::string answer;
        asio::read_until(client, asio::dynamic_buffer(answer), "\r\n\r\n");
        ASSERT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
        ASSERT_FALSE(watched.expired());
    }
    // The connection is still open on this side; the runtime is gone.
    EXPECT_TRUE(client.is_open());
    EXPECT_TRUE(watched.expired()) << "the server and its router outlived their runtime";
}

// Echoes in capitals what arrives on an upgraded connection.
asio::awaitable<void> shout(PendingUpgrade pending) {
    auto up = co_await pending.wait();
    if (!up) co_return;
    auto [reader, writer] = up->split();
    char buf[256];
    for (;;) {
        auto n = co_await reader.read_some(buf);
        if (!n || *n == 0) break;
        std::string echo(buf, *n);
        for (char& c : echo) c = static_cast<char>(std::toupper(c));
        if (!co_await writer.write_all(echo)) break;
    }
    writer.shutdown_write();
}

// After a 101 the handler's task owns the raw connection; bytes sent behind the head come first.
TEST(Server, UpgradeHandsOverTheConnection) {
    http_test::Pool pool;
    Router r;
    r.get("/ws", [](Request& req) -> asio::awaitable<Response> {
        asio::co_spawn(co_await asio::this_coro::executor, shout(req.take_upgrade()), asio::detached);
        Response res(101);
        res.headers().add("Connection", "Upgrade");
        res.headers().add("Upgrade", "shout");
        co_return res;
    });
    auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r));
    auto served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    asio::write(s, asio::buffer(std::string("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: shout\r\n\r\nearly")));
    std::string got;
    asio::read_until(s, asio::dynamic_buffer(got), "EARLY");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << got;
    EXPECT_NE(got.find("Upgrade: shout\r\n"), std::string::npos);
    EXPECT_EQ(got.find("Content-Length"), std::string::npos);
    asio::write(s, asio::buffer(std::string("late")));
    got.clear();
    asio::read_until(s, asio::dynamic_buffer(got), "LATE");
    s.shutdown(tcp::socket::shutdown_send);
    boost::system::error_code ec;
    char c;
    EXPECT_EQ(s.read_some(asio::buffer(&c, 1), ec), 0u);
    EXPECT_EQ(ec, asio::error::eof);
    // The upgraded connection no longer counts as a served connection: shutdown does not wait for it.
    server->shutdown();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

// A body that hands over one piece at once and then holds its end until the test lets it go.
class HeldEndSource final : public BodySource {
public:
    explicit HeldEndSource(std::shared_ptr<EventChannel> release) : release_(std::move(release)) {}
    asio::awaitable<Expected<std::optional<std::string>, support::Error>> next() override {
        (void)co_await release_->async_receive(asio::as_tuple(asio::use_awaitable));
        co_return std::optional<std::string>{};
    }
    std::optional<std::string> take_ready() override { return std::exchange(first_, std::nullopt); }

private:
    std::shared_ptr<EventChannel> release_;
    std::optional<std::string> first_ = "hello";
};

// Small pieces that each come a moment after the last, so that each one is a write of its own.
class DripSource final : public BodySource {
public:
    asio::awaitable<Expected<std::optional<std::string>, support::Error>> next() override {
        if (left_ == 0) co_return std::optional<std::string>{};
        --left_;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return std::optional<std::string>("drop");
    }

private:
    int left_ = 3;
};

// Reads one chunked answer off a kept-alive connection: its body, and how many data chunks framed it.
struct ChunkedAnswer {
    std::string head, body;
    std::size_t frames = 0;
};
ChunkedAnswer read_chunked(tcp::socket& s, std::string& buf) {
    ChunkedAnswer out;
    std::size_t n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n");
    out.head = buf.substr(0, n);
    buf.erase(0, n);
    for (;;) {
        n = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n");
        std::size_t size = std::stoul(buf.substr(0, n - 2), nullptr, 16);
        buf.erase(0, n);
        if (buf.size() < size + 2) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(size + 2 - buf.size()));
        if (size == 0) {
            buf.erase(0, 2);
            return out;
        }
        ++out.frames;
        out.body += buf.substr(0, size);
        buf.erase(0, size + 2);
    }
}

// Pieces that are ready together leave in one write (one chunk on the wire), and a ready piece is never
// held back waiting for more.
TEST(Server, StreamedAnswersJoinReadyPiecesAndHoldNothingBack) {
    http_test::Pool pool;
    std::string bytes(256 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    auto release = std::make_shared<EventChannel>(pool.executor(), 1);
    Router r;
    r.get("/ready", [&bytes](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {}, bytes_source(bytes, 1024));
    });
    r.get("/held", [release](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {}, std::make_unique<HeldEndSource>(release));
    });
    auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r));
    auto served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    std::string buf;
    asio::write(s, asio::buffer(std::string("GET /ready HTTP/1.1\r\nHost: x\r\n\r\n")));
    auto ready = read_chunked(s, buf);
    EXPECT_EQ(ready.body, bytes);
    // 256 pieces of 1 KiB, joined into writes of 128 KiB.
    EXPECT_LE(ready.frames, 4u) << ready.frames << " chunks";

    asio::write(s, asio::buffer(std::string("GET /held HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::atomic<bool> seen{false}, released{false};
    std::thread watchdog([&] {
        // Lets the body end should the piece not come before it; the test then fails.
        for (int i = 0; i < 100 && !seen; ++i) std::this_thread::sleep_for(100ms);
        released = true;
        release->try_send(boost::system::error_code{}, std::string());
    });
    asio::read_until(s, asio::dynamic_buffer(buf), "hello\r\n");
    EXPECT_FALSE(released) << "the ready piece waited for the end of the body";
    seen = true;
    std::string early = buf;
    watchdog.join();
    EXPECT_TRUE(early.starts_with("HTTP/1.1 200 OK\r\n")) << early;
    EXPECT_NE(early.find("\r\n\r\n5\r\nhello\r\n"), std::string::npos) << early;
    asio::read_until(s, asio::dynamic_buffer(buf), "0\r\n\r\n");

    server->shutdown();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

// A streamed answer far larger than the socket takes at once (the reader starts late) arrives whole and
// in order, and the kept-alive connection serves the next request after it.
TEST(Server, StreamedAnswersLargerThanTheSocketTakesArriveWhole) {
    std::string bytes(24 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    Router r;
    r.get("/big", [&bytes](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {}, bytes_source(bytes, 300 * 1024 + 17));
    });
    Running run(std::move(r));

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), run.server->port()));
    std::string buf;
    for (int round = 0; round < 2; ++round) {
        asio::write(s, asio::buffer(std::string("GET /big HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::this_thread::sleep_for(200ms);  // the server fills the socket meanwhile
        auto got = read_chunked(s, buf);
        EXPECT_TRUE(got.body == bytes) << "round " << round << ": " << got.body.size() << " bytes";
    }

    run.server->shutdown();
    EXPECT_EQ(run.served.wait_for(10s), std::future_status::ready);
}

// An answer made of several small writes on a kept-alive connection must not wait for the reader's
// delayed acknowledgement (about 40 ms a time on Linux) before each one.
TEST(Server, SmallWritesOnAKeptAliveConnectionDoNotWaitForAcknowledgements) {
    http_test::Pool pool;
    Router r;
    r.get("/drip", [](Request&) -> asio::awaitable<Response> {
        co_return Response::stream(200, {}, std::make_unique<DripSource>());
    });
    auto server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r));
    auto served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);

    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
    std::string buf;
    std::vector<double> ms;
    for (int i = 0; i < 60; ++i) {
        auto start = std::chrono::steady_clock::now();
        asio::write(s, asio::buffer(std::string("GET /drip HTTP/1.1\r\nHost: x\r\n\r\n")));
        auto answer = read_chunked(s, buf);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ASSERT_EQ(answer.body, "dropdropdrop");
    }
    std::sort(ms.begin(), ms.end());
    // A stall costs every answer tens of milliseconds; the median bound leaves room for a loaded machine.
    EXPECT_LT(ms[ms.size() / 2], 20.0) << "median " << ms[ms.size() / 2] << " ms";

    server->shutdown();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
}

}  // namespace

namespace {

// One GET on a kept-alive raw connection; the answer's body (the answers here are short and whole).
std::string raw_get(tcp::socket& s, const std::string& path) {
    asio::write(s, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string got;
    boost::system::error_code ec;
    for (;;) {
        const auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
            const auto at = lowercase(got.substr(0, head_end)).find("content-length:");
            if (at == std::string::npos) return "(no length)";
            const auto length = std::stoul(got.substr(at + 15));
            if (got.size() >= head_end + 4 + length) return got.substr(head_end + 4, length);
        }
        char buf[4096];
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return "(" + ec.message() + ")";
        got.append(buf, n);
    }
}

}  // namespace

// On a runtime of several loops, the first connections (as many as a browser opens, and a few more) are
// served on the thread of the loop that accepted them; connections beyond those go to the other loops,
// and each connection keeps its loop.
TEST(Server, ConnectionsShareTheRuntimesLoopsBeyondAFew) {
    constexpr int kKeptTogether = 8;
    support::async::Loops loops(3);
    std::promise<std::thread::id> main_thread;
    std::thread driver([&] {
        main_thread.set_value(std::this_thread::get_id());
        loops.run();
    });
    const auto thread_text = [](std::thread::id id) { return std::to_string(std::hash<std::thread::id>{}(id)); };
    const std::string main_id = thread_text(main_thread.get_future().get());

    Router r;
    r.get("/thread", [&](Request&) -> asio::awaitable<Response> {
        co_return Response::text(200, thread_text(std::this_thread::get_id()));
    });
    auto server = *Server::bind(loops.main().get_executor(), "127.0.0.1", 0, std::move(r));
    auto served = asio::co_spawn(loops.main(), server->serve(), asio::use_future);

    asio::io_context io;
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->port());
    std::vector<tcp::socket> conns;
    std::set<std::string> beyond;
    for (int i = 0; i < kKeptTogether + 2; ++i) {
        conns.emplace_back(io).connect(at);
        const std::string first = raw_get(conns.back(), "/thread");
        if (i < kKeptTogether) {
            EXPECT_EQ(first, main_id) << "connection " << i << " stays where it was accepted";
        } else {
            EXPECT_NE(first, main_id) << "connection " << i << " goes to another loop";
            beyond.insert(first);
        }
        EXPECT_EQ(raw_get(conns.back(), "/thread"), first) << "a connection keeps its loop";
    }
    EXPECT_EQ(beyond.size(), 2u) << "the connections beyond the first go to the least loaded loops";

    server->shutdown();
    EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
    loops.stop();
    driver.join();
}

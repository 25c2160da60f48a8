#include "fixtures/http/connect_proxy.hpp"
#include "fixtures/http/test_tls.hpp"
#include "http_test_util.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"
#include "support/tls/trust_anchors.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace support::http;
using support::Expected;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Deterministic bytes: the test can check every byte without holding the stream.
char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 131 + (i >> 13)) & 0xff); }

// Checks a received piece against the pattern from `offset` on, and moves `offset` past it.
void check_pattern(std::string_view piece, std::uint64_t& offset) {
    for (char c : piece) {
        if (c != pattern_byte(offset)) throw std::runtime_error("corrupted at " + std::to_string(offset));
        ++offset;
    }
}

class PatternSource final : public BodySource {
public:
    explicit PatternSource(std::uint64_t total) : total_(total) {}
    asio::awaitable<Expected<std::optional<std::string>, support::Error>> next() override {
        if (sent_ >= total_) co_return std::optional<std::string>{};
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, total_ - sent_));
        std::string chunk(n, '\0');
        for (std::size_t k = 0; k < n; ++k) chunk[k] = pattern_byte(sent_ + k);
        sent_ += n;
        co_return std::optional<std::string>(std::move(chunk));
    }

private:
    std::uint64_t total_;
    std::uint64_t sent_ = 0;
};

#if !defined(__SANITIZE_ADDRESS__)
std::size_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// The runtime's count of bytes allocated and not yet freed (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// How much more memory the program held at its peak than when this was made. Under AddressSanitizer
// the resident size also holds the freed memory it keeps aside to catch uses after free (256 MiB by
// default), which a long stream fills whatever the program keeps: there the allocator's own count of
// the bytes still allocated is read instead, at each sample().
class MemoryGrowth {
public:
    MemoryGrowth() : before_(now_kib()), peak_(before_) {}
    void sample() {
#if defined(__SANITIZE_ADDRESS__)
        peak_ = std::max(peak_, now_kib());
#endif
    }
    std::size_t mib() {
#if !defined(__SANITIZE_ADDRESS__)
        peak_ = now_kib();
#endif
        return peak_ > before_ ? (peak_ - before_) / 1024 : 0;
    }

private:
    static std::size_t now_kib() {
#if defined(__SANITIZE_ADDRESS__)
        return __sanitizer_get_current_allocated_bytes() / 1024;
#else
        return peak_rss_kib();
#endif
    }
    std::size_t before_;
    std::size_t peak_;
};

Router test_routes() {
    Router r;
    // Streams the request body back while it is still arriving.
    r.post("/echo", [](Request& req) -> asio::awaitable<Response> {
        co_return Response::stream(200, {{"Content-Type", "application/octet-stream"}}, req.take_body());
    });
    // Counts the pieces the request body arrives in.
    r.post("/pieces", [](Request& req) -> asio::awaitable<Response> {
        auto body = req.take_body();
        std::uint64_t pieces = 0, bytes = 0;
        for (;;) {
            auto piece = co_await body->next();
            if (!piece || !*piece) break;
            ++pieces;
            bytes += (*piece)->size();
        }
        co_return Response::text(200, std::to_string(pieces) + " " + std::to_string(bytes));
    });
    r.route("PURGE", "/headers", [](Request& req) -> asio::awaitable<Response> {
        std::string seen = std::string(req.method());
        for (const auto& [n, v] : req.headers()) {
            if (n.rfind("X-", 0) == 0) seen += "|" + n + "=" + v;
        }
        co_return Response::text(200, seen);
    });
    r.get("/gzip", [](Request&) -> asio::awaitable<Response> {
        Response res(200, {{"Content-Encoding", "gzip"}}, std::string("\x1f\x8b\x08\x00raw", 7));
        co_return res;
    });
    r.get("/r/:n", [](Request& req) -> asio::awaitable<Response> {
        int n = std::stoi(std::string(req.param("n")));
        if (n == 0) co_return Response::text(200, "done");
        Response res(302);
        res.headers().add("Location", "/r/" + std::to_string(n - 1));
        co_return res;
    });
    for (const char* m : {"GET", "POST"}) {
        r.route(m, "/echo-method", [](Request& req) -> asio::awaitable<Response> {
            auto body = co_await req.read_body(1024);
            co_return Response::text(200, std::string(req.method()) + ":" + body.value_or("?"));
        });
    }
    r.post("/see-other", [](Request&) -> asio::awaitable<Response> {
        Response res(303);
        res.headers().add("Location", "/echo-method");
        co_return res;
    });
    r.post("/temporary", [](Request&) -> asio::awaitable<Response> {
        Response res(307);
        res.headers().add("Location", "/echo-method");
        co_return res;
    });
    r.get("/pattern/:n", [](Request& req) -> asio::awaitable<Response> {
        auto n = std::stoull(std::string(req.param("n")));
        co_return Response::stream(200, {}, std::make_unique<PatternSource>(n));
    });
    // The request's target and Host, as the server read them.
    r.get("/t/:n", [](Request& req) -> asio::awaitable<Response> {
        std::string seen = std::string(req.path());
        if (auto q = req.query()) seen += "?" + std::string(*q);
        co_return Response::text(200, seen + " " + std::string(req.header("host").value_or("")));
    });
    r.get("/slow", [](Request&) -> asio::awaitable<Response> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return Response::text(200, "late");
    });
    return r;
}

struct Fixture : ::testing::Test {
    http_test::Pool pool;
    std::shared_ptr<Server> server;
    std::future<Expected<void, support::Error>> served;

    void SetUp() override {
        server = *Server::bind(pool.executor(), "127.0.0.1", 0, test_routes());
        served = asio::co_spawn(pool.io(), server->serve(), asio::use_future);
    }
    void TearDown() override {
        server->shutdown();
        served.wait_for(10s);
    }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(server->port()) + std::string(path);
    }
    Expected<std::pair<int, std::string>, support::Error> fetch(Client& client, ClientRequest req) {
        return pool.run([&]() -> asio::awaitable<Expected<std::pair<int, std::string>, support::Error>> {
            auto res = co_await client.send(std::move(req));
            if (!res) co_return support::unexpected(res.error());
            auto text = co_await res->text(1 << 20);
            if (!text) co_return support::unexpected(text.error());
            co_return std::pair<int, std::string>{res->status, *text};
        });
    }
};

using ClientTest = Fixture;

TEST_F(ClientTest, Streams100MiBBothWaysWithBoundedMemory) {
    constexpr std::uint64_t total = 100ull * 1024 * 1024;
    Client client(pool.executor());
    MemoryGrowth memory;
    auto received = pool.run([&]() -> asio::awaitable<std::uint64_t> {
        ClientRequest req{.method = "POST", .url = url("/echo")};
        req.body = std::shared_ptr<BodySource>(std::make_shared<PatternSource>(total));
        auto res = co_await client.send(std::move(req));
        if (!res) throw std::runtime_error(res.error().chain_string());
        std::uint64_t got = 0;
        for (;;) {
            auto chunk = co_await res->body->next();
            if (!chunk) throw std::runtime_error(chunk.error().chain_string());
            if (!*chunk) break;
            check_pattern(**chunk, got);
            memory.sample();
        }
        co_return got;
    }, 120s);
    EXPECT_EQ(received, total);
    std::size_t growth_mib = memory.mib();
    EXPECT_LT(growth_mib, 48u) << "peak memory grew by " << growth_mib << " MiB";
}

// A reader that falls behind (a slow downstream write) catches up in large pieces rather than in the
// many small arrivals that waited for it, and loses or reorders nothing.
TEST_F(ClientTest, ABusyReaderGetsTheResponseInLargePieces) {
    constexpr std::uint64_t total = 4ull * 1024 * 1024;
    Client client(pool.executor());
    auto pieces = pool.run([&]() -> asio::awaitable<std::vector<std::size_t>> {
        ClientRequest req;
        req.url = url("/pattern/" + std::to_string(total));
        auto res = co_await client.send(std::move(req));
        if (!res) throw std::runtime_error(res.error().chain_string());
        std::vector<std::size_t> sizes;
        std::uint64_t got = 0;
        asio::steady_timer busy(co_await asio::this_coro::executor);
        for (;;) {
            busy.expires_after(20ms);
            co_await busy.async_wait(asio::use_awaitable);
            auto chunk = co_await res->body->next();
            if (!chunk) throw std::runtime_error(chunk.error().chain_string());
            if (!*chunk) break;
            check_pattern(**chunk, got);
            sizes.push_back((*chunk)->size());
        }
        if (got != total) throw std::runtime_error("got " + std::to_string(got) + " bytes");
        co_return sizes;
    }, 120s);
    ASSERT_FALSE(pieces.empty());
    EXPECT_LE(*std::max_element(pieces.begin(), pieces.end()), 128u * 1024);
    std::sort(pieces.begin(), pieces.end());
    EXPECT_GE(pieces[pieces.size() / 2], 96u * 1024) << pieces.size() << " pieces";
}

// Each piece costs the reader a wake-up and a downstream write: an upload must not arrive in
// crumbs however small the buffer that read the head.
TEST_F(ClientTest, UploadArrivesAtTheServerInLargePieces) {
    constexpr std::uint64_t total = 8ull * 1024 * 1024;
    Client client(pool.executor());
    ClientRequest req{.method = "POST", .url = url("/pieces")};
    req.body = std::shared_ptr<BodySource>(std::make_shared<PatternSource>(total));
    auto res = fetch(client, std::move(req));
    ASSERT_TRUE(res) << res.error().chain_string();
    ASSERT_EQ(res->first, 200);
    std::uint64_t pieces = 0, bytes = 0;
    std::sscanf(res->second.c_str(), "%lu %lu", &pieces, &bytes);
    EXPECT_EQ(bytes, total);
    ASSERT_GT(pieces, 0u);
    EXPECT_GE(bytes / pieces, 8u * 1024) << pieces << " pieces";
}

// Many URLs, more than the client remembers the parsed form of, some again and again and under two
// spellings of the origin: each request goes out with its own target and Host.
TEST_F(ClientTest, EveryUrlGoesOutAsItselfAmongManyAndRepeatedOnes) {
    Client client(pool.executor());
    const std::string port = std::to_string(server->port());
    for (int i = 0; i < 600; ++i) {
        const int n = i % 3 == 0 ? 7 : i;  // every third request repeats one URL
        const bool by_name = i % 2 == 1;
        const std::string target = "/t/" + std::to_string(n) + "?q=" + std::to_string(n % 5);
        const std::string origin = (by_name ? "http://localhost:" : "http://127.0.0.1:") + port;
        auto answer = fetch(client, ClientRequest{.url = origin + target});
        ASSERT_TRUE(answer) << answer.error().chain_string();
        EXPECT_EQ(answer->second, target + " " + (by_name ? "localhost:" : "127.0.0.1:") + port) << i;
    }
}

TEST_F(ClientTest, SendsAnyMethodWithOrderedHeadersAndKeepsContentCoding) {
    Client client(pool.executor());
    ClientRequest req{.method = "PURGE", .url = url("/headers")};
    req.headers = {{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}};
    auto a = fetch(client, std::move(req));
    ASSERT_TRUE(a) << a.error().chain_string();
    // The server presents the values of one name together, in their order.
    EXPECT_EQ(a->second, "PURGE|X-B=1|X-B=3|X-A=2");

    auto g = fetch(client, ClientRequest{.url = url("/gzip")});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->second, std::string("\x1f\x8b\x08\x00raw", 7));
}

TEST_F(ClientTest, FollowsRedirectsByTheChosenPolicy) {
    // A second origin to redirect to.
    Router other;
    other.get("/landing", [](Request&) -> asio::awaitable<Response> { co_return Response::text(200, "other"); });
    other.get("/away", [](Request&) -> asio::awaitable<Response> { co_return Response(500); });
    auto other_server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(other));
    auto other_served = asio::co_spawn(pool.io(), other_server->serve(), asio::use_future);
    std::string landing = "http://127.0.0.1:" + std::to_string(other_server->port()) + "/landing";

    Client client(pool.executor());
    struct Case {
        const char* name;
        RedirectPolicy policy;
        std::string method, path;
        std::optional<std::string> body;
        int status;  // 0: a Redirect error
        std::string text;
    };
    const std::vector<Case> cases = {
        {"none passes 302 through", RedirectPolicy::none(), "GET", "/r/2", {}, 302, ""},
        {"limited follows a chain", RedirectPolicy::limited(5), "GET", "/r/3", {}, 200, "done"},
        {"limit reached is an error", RedirectPolicy::limited(2), "GET", "/r/3", {}, 0, ""},
        {"limit exactly enough", RedirectPolicy::limited(3), "GET", "/r/3", {}, 200, "done"},
        {"same origin follows its own", RedirectPolicy::same_origin(), "GET", "/r/1", {}, 200, "done"},
        {"303 turns POST into GET", RedirectPolicy::limited(5), "POST", "/see-other", std::string("payload"), 200, "GET:"},
        {"307 replays method and body", RedirectPolicy::limited(5), "POST", "/temporary", std::string("payload"), 200,
         "POST:payload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest req{.method = c.method, .url = url(c.path), .redirect = c.policy};
        if (c.body) req.body = *c.body;
        auto a = fetch(client, std::move(req));
        if (c.status == 0) {
            ASSERT_FALSE(a);
            EXPECT_TRUE(a.error().is(ClientError::Redirect)) << a.error().chain_string();
            continue;
        }
        ASSERT_TRUE(a) << a.error().chain_string();
        EXPECT_EQ(a->first, c.status);
        EXPECT_EQ(a->second, c.text);
    }

    // A redirect to another origin: same-origin passes it through, limited follows it.
    Router away;
    away.get("/go", [landing](Request&) -> asio::awaitable<Response> {
        Response res(302);
        res.headers().add("Location", landing);
        co_return res;
    });
    auto away_server = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(away));
    auto away_served = asio::co_spawn(pool.io(), away_server->serve(), asio::use_future);
    std::string go = "http://127.0.0.1:" + std::to_string(away_server->port()) + "/go";
    auto same = fetch(client, ClientRequest{.url = go, .redirect = RedirectPolicy::same_origin()});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->first, 302);
    auto any = fetch(client, ClientRequest{.url = go, .redirect = RedirectPolicy::limited(3)});
    ASSERT_TRUE(any);
    EXPECT_EQ(any->second, "other");

    other_server->shutdown();
    away_server->shutdown();
    other_served.wait_for(10s);
    away_served.wait_for(10s);
}

TEST_F(ClientTest, ErrorsAreClassified) {
    Client client(pool.executor());
    // A port nobody listens on.
    std::uint16_t closed_port;
    {
        asio::ip::tcp::acceptor a(pool.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    struct Case {
        const char* name;
        ClientRequest request;
        ClientError kind;
    };
    std::vector<Case> cases;
    cases.push_back({"refused", {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, ClientError::Connect});
    cases.push_back({"time-out", {.url = url("/slow"), .timeout = 200ms}, ClientError::Timeout});
    cases.push_back({"method", {.method = "GE T", .url = url("/")}, ClientError::InvalidMethod});
    ClientRequest bad_header{.url = url("/")};
    bad_header.headers = {{"X-Bad", "a\r\nInjected: 1"}};
    cases.push_back({"header value", std::move(bad_header), ClientError::InvalidRequest});
    cases.push_back({"not a URL", {.url = "http//nope"}, ClientError::InvalidRequest});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = fetch(client, std::move(c.request));
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind<ClientError>(), c.kind) << a.error().chain_string();
    }
}

TEST_F(ClientTest, NameOverridesRouteTheConnection) {
    Client client(pool.executor());
    std::uint16_t port = server->port();
    ClientRequest resolved{.url = "http://service.invalid:" + std::to_string(port) + "/r/0"};
    resolved.resolve = {{"service.invalid", port, {"127.0.0.1"}}};
    auto a = fetch(client, std::move(resolved));
    ASSERT_TRUE(a) << a.error().chain_string();
    EXPECT_EQ(a->second, "done");

    ClientRequest redirected{.url = "http://elsewhere.invalid:1/r/0"};
    redirected.connect_to = {{"elsewhere.invalid", 1, "127.0.0.1", port}};
    auto b = fetch(client, std::move(redirected));
    ASSERT_TRUE(b) << b.error().chain_string();
    EXPECT_EQ(b->second, "done");
}

// --- plain http to a local service: framing, pooling and back-pressure seen from the wire ---

using asio::ip::tcp;

// A loopback server whose answers the test writes itself, in fragments where that matters.
//
// A script may read the test's locals (its case, its framing), and a coroutine lambda reads its captures
// through its closure object. So the connections hold the script, and none outlives its server: the
// destructor closes the listener and every connection, then waits until each script has returned.
class ScriptedServer {
public:
    struct Counts {
        std::atomic<int> connections{0};
        std::atomic<std::uint64_t> written{0};
    };
    // Serves one connection; `index` counts connections from 0. The socket is the server's, which
    // closes it when it goes away.
    using Script = std::function<asio::awaitable<void>(tcp::socket&, int index, std::shared_ptr<Counts>)>;

    ScriptedServer(asio::any_io_executor ex, Script script)
        : shared_(std::make_shared<Shared>(ex, std::move(script), counts)), ended_(shared_->ended.get_future()) {
        asio::co_spawn(shared_->strand, accept(shared_), asio::detached);
    }
    ~ScriptedServer() {
        asio::post(shared_->strand, [shared = shared_] {
            boost::system::error_code ec;
            shared->acceptor.close(ec);
            for (const auto& socket : shared->open) socket->close(ec);
        });
        if (ended_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "a connection script has not returned 30 s after its connection was closed";
            ended_.wait();
        }
    }
    std::string url(std::string_view path = "/") const {
        return "http://127.0.0.1:" + std::to_string(shared_->port) + std::string(path);
    }

    std::shared_ptr<Counts> counts = std::make_shared<Counts>();

private:
    // Everything but the counts and the port is touched on the strand only.
    struct Shared {
        Shared(asio::any_io_executor ex, Script s, std::shared_ptr<Counts> c)
            : strand(asio::make_strand(ex)),
              acceptor(strand, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
              port(acceptor.local_endpoint().port()), script(std::move(s)), counts(std::move(c)) {}

        // Counts the accept loop and each running script; the last to end sets `ended`.
        void one_ended() {
            if (--running == 0) ended.set_value();
        }

        asio::strand<asio::any_io_executor> strand;
        tcp::acceptor acceptor;
        const std::uint16_t port;
        const Script script;
        const std::shared_ptr<Counts> counts;
        std::vector<std::shared_ptr<tcp::socket>> open;
        int running = 1;
        std::promise<void> ended;
    };

    static asio::awaitable<void> accept(std::shared_ptr<Shared> shared) {
        for (;;) {
            auto [ec, socket] = co_await shared->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            auto connection = std::make_shared<tcp::socket>(std::move(socket));
            shared->open.push_back(connection);
            ++shared->running;
            asio::co_spawn(shared->strand, serve(shared, connection, shared->counts->connections++), asio::detached);
        }
        shared->one_ended();
    }
    static asio::awaitable<void> serve(std::shared_ptr<Shared> shared, std::shared_ptr<tcp::socket> socket, int index) {
        try {
            co_await shared->script(*socket, index, shared->counts);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "connection script " << index << " failed: " << e.what();
        }
        std::erase(shared->open, socket);
        shared->one_ended();
    }

    std::shared_ptr<Shared> shared_;
    std::future<void> ended_;
};

// Reads one request (head and a Content-Length body); false once the client closed.
asio::awaitable<bool> read_request(tcp::socket& s, std::string& buf, std::string* request = nullptr) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    std::string head = buf.substr(0, n);
    buf.erase(0, n);
    std::string low = head;
    for (auto& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = low.find("content-length:"); at != std::string::npos) length = std::stoul(low.substr(at + 15));
    if (buf.size() < length) {
        auto [rec, got] = co_await asio::async_read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(length - buf.size()),
                                                    asio::as_tuple(asio::use_awaitable));
        if (rec) co_return false;
    }
    if (request) *request = head + buf.substr(0, length);
    buf.erase(0, length);
    co_return true;
}

// The test's own requests as a scripted server read them, each with the connection it came on.
//
// Other programs on the machine may connect to the server's port too (a test probing a port it has
// released, which the system then gave to this server). Their connections are none of the client's, so
// counting or answering them would blame the client for a stranger: a script reads with `next`, which
// knows the test's requests by their request lines and ends any other connection unanswered and unnoted.
class OwnRequests {
public:
    // Request lines without the version, e.g. "GET /a".
    explicit OwnRequests(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // The line of the next request on connection `index`, noted, when it is one of the test's; nothing
    // once the peer closed or sent something else.
    asio::awaitable<std::optional<std::string>> next(tcp::socket& s, std::string& buf, int index) {
        std::string request;
        if (!co_await read_request(s, buf, &request)) co_return std::nullopt;
        const auto method_end = request.find(' ');
        const auto target_end = method_end == std::string::npos ? method_end : request.find(' ', method_end + 1);
        if (target_end == std::string::npos) co_return std::nullopt;
        std::string line = request.substr(0, target_end);
        if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) co_return std::nullopt;
        std::lock_guard lock(mutex_);
        seen_.push_back({line, index});
        co_return line;
    }
    // The connection that first carried `line`; -1 when none did.
    int connection(std::string_view line) const {
        std::lock_guard lock(mutex_);
        for (const auto& s : seen_) {
            if (s.line == line) return s.connection;
        }
        return -1;
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(seen_.size());
    }

private:
    struct Seen {
        std::string line;
        int connection;
    };
    const std::vector<std::string> lines_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

asio::awaitable<void> write_pieces(tcp::socket& s, const std::vector<std::string>& pieces) {
    asio::steady_timer pause(s.get_executor());
    for (const auto& p : pieces) {
        co_await asio::async_write(s, asio::buffer(p), asio::as_tuple(asio::use_awaitable));
        // Apart in time, so that each arrives in a read of its own.
        pause.expires_after(2ms);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

std::vector<std::string> bytewise(std::string_view text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Each answer is read as its framing says, no further: the connection then carries the next request
// when it can, and is given up when it cannot.
TEST_F(ClientTest, AnswersAreFramedAsTheServerSendsThem) {
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> pieces;  // the first answer, as written
        bool closes;                      // the server closes after it
        int status;
        std::string body;
        bool reused;
        Headers headers{};  // checked when given
    };
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
    const std::vector<Case> cases = {
        {"content-length", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, false, 200, "hello", true},
        {"chunked, byte by byte", "GET", bytewise(chunked), false, 200, "hello world", true},
        {"chunked, cut inside every CRLF",
         "GET",
         {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r", "\n\r", "\n5\r", "\nhel", "lo\r", "\n0\r", "\n\r", "\n"},
         false, 200, "hello", true},
        {"close-delimited", "GET", {"HTTP/1.1 200 OK\r\n\r\nuntil ", "the end"}, true, 200, "until the end", false},
        {"interim answers skipped", "GET",
         {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n",
          "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"},
         false, 200, "hi", true},
        {"204 has no body", "GET", {"HTTP/1.1 204 No Content\r\n\r\n"}, false, 204, "", true},
        {"304 has no body whatever its length", "GET", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n"},
         false, 304, "", true},
        {"HEAD has no body whatever its length", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n"}, false, 200,
         "", true},
        {"connection: close", "GET", {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx"}, true, 200,
         "x", false},
        {"HTTP/1.0 without keep-alive", "GET", {"HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx"}, true, 200, "x", false},
        {"names lower-cased in order, folded values joined, coding kept",
         "GET",
         {"HTTP/1.1 200 OK\r\nX-B: 1\r\nContent-Encoding: gzip\r\nX-A: 2\r\n  folded\r\nContent-Length: 3\r\n\r\nabc"},
         false, 200, "abc", true,
         Headers{{"x-b", "1"}, {"content-encoding", "gzip"}, {"x-a", "2 folded"}, {"content-length", "3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRequests own({c.method + " /a", "GET /b"});  // outlives the server's scripts
        ScriptedServer server(pool.executor(), [&c, &own](tcp::socket& s, int index,
                                                          std::shared_ptr<ScriptedServer::Counts>) -> asio::awaitable<void> {
            std::string buf;
            while (auto line = co_await own.next(s, buf, index)) {
                if (*line == "GET /b") {
                    co_await asio::async_write(s, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                co_await write_pieces(s, c.pieces);
                if (c.closes) co_return;
            }
        });
        Client client(pool.executor());
        // Named, not a temporary inside the co_await: g++ 12 frees such a temporary's members twice.
        ClientRequest req{.method = c.method, .url = server.url("/a")};
        auto answer = pool.run([&]() -> asio::awaitable<Expected<ClientResponse, support::Error>> {
            co_return co_await client.send(std::move(req));
        });
        ASSERT_TRUE(answer) << answer.error().chain_string();
        EXPECT_EQ(answer->status, c.status);
        if (!c.headers.empty()) {
            EXPECT_EQ(answer->headers.pairs(), c.headers.pairs());
        }
        auto body = pool.run([&]() { return answer->text(1 << 20); });
        ASSERT_TRUE(body) << body.error().chain_string();
        EXPECT_EQ(*body, c.body);
        answer->body.reset();
        auto next = fetch(client, ClientRequest{.url = server.url("/b")});
        ASSERT_TRUE(next) << next.error().chain_string();
        EXPECT_EQ(next->second, "ok");
        ASSERT_GE(own.connection(c.method + " /a"), 0);
        if (c.reused) {
            EXPECT_EQ(own.connection("GET /b"), own.connection(c.method + " /a"))
                << "the second request came on a new connection";
        } else {
            EXPECT_NE(own.connection("GET /b"), own.connection(c.method + " /a"))
                << "the second request came on the closed connection";
        }
    }
}

// A reader may give each spent piece back for its storage to carry later bytes. Whatever it gives back
// (a piece it scribbled over, cut short or grew past one read), every later byte arrives as sent, under
// each framing, and a kept connection still carries the next request.
TEST_F(ClientTest, PiecesGivenBackCarryLaterBytesUnharmed) {
    constexpr std::uint64_t total = 3ull * 1024 * 1024 + 5;
    // Writes of these sizes in turn, with pauses between some, so that reads end at all sorts of places.
    const std::vector<std::size_t> sizes = {1, 4096, 131072 + 7, 200000, 65536, 3, 131072};
    enum class Framing { length, chunked, close };
    for (Framing framing : {Framing::length, Framing::chunked, Framing::close}) {
        SCOPED_TRACE(static_cast<int>(framing));
        OwnRequests own({"GET /a", "GET /b"});  // outlives the server's scripts
        ScriptedServer server(pool.executor(), [&](tcp::socket& s, int index, std::shared_ptr<ScriptedServer::Counts>)
                                                   -> asio::awaitable<void> {
            std::string buf;
            while (auto line = co_await own.next(s, buf, index)) {
                if (*line == "GET /b") {
                    co_await asio::async_write(s, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
                    continue;
                }
                std::string head = "HTTP/1.1 200 OK\r\n";
                if (framing == Framing::length) head += "Content-Length: " + std::to_string(total) + "\r\n";
                if (framing == Framing::chunked) head += "Transfer-Encoding: chunked\r\n";
                if (framing == Framing::close) head += "Connection: close\r\n";
                co_await asio::async_write(s, asio::buffer(head + "\r\n"), asio::as_tuple(asio::use_awaitable));
                asio::steady_timer pause(s.get_executor());
                std::uint64_t sent = 0;
                for (std::size_t i = 0; sent < total; ++i) {
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizes[i % sizes.size()], total - sent));
                    std::string out;
                    if (framing == Framing::chunked) out = fmt::format("{:x}\r\n", n);
                    for (std::size_t k = 0; k < n; ++k) out += pattern_byte(sent + k);
                    if (framing == Framing::chunked) out += "\r\n";
                    sent += n;
                    if (framing == Framing::chunked && sent == total) out += "0\r\n\r\n";
                    auto [ec, w] = co_await asio::async_write(s, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
                    if (ec) co_return;
                    if (i % 3 == 0) {
                        pause.expires_after(1ms);
                        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                }
                if (framing == Framing::close) co_return;
            }
        });
        Client client(pool.executor());
        ClientRequest req{.url = server.url("/a")};
        auto got = pool.run([&]() -> asio::awaitable<std::uint64_t> {
            auto res = co_await client.send(std::move(req));
            if (!res) throw std::runtime_error(res.error().chain_string());
            std::uint64_t offset = 0;
            std::size_t turn = 0;
            auto give_back = [&](std::string piece) {
                check_pattern(piece, offset);
                switch (turn++ % 3) {
                    case 0: std::fill(piece.begin(), piece.end(), 'x'); break;
                    case 1: piece.resize(1); break;
                    case 2: piece.append(300000, 'y'); break;
                }
                res->body->recycle(std::move(piece));
            };
            for (;;) {
                auto chunk = co_await res->body->next();
                if (!chunk) throw std::runtime_error(chunk.error().chain_string());
                if (!*chunk) break;
                give_back(std::move(**chunk));
                while (auto ready = res->body->take_ready()) give_back(std::move(*ready));
            }
            co_return offset;
        }, 60s);
        EXPECT_EQ(got, total);
        auto next = fetch(client, ClientRequest{.url = server.url("/b")});
        ASSERT_TRUE(next) << next.error().chain_string();
        EXPECT_EQ(next->second, "ok");
        ASSERT_GE(own.connection("GET /a"), 0);
        if (framing == Framing::close) {
            EXPECT_NE(own.connection("GET /b"), own.connection("GET /a"))
                << "the second request came on the closed connection";
        } else {
            EXPECT_EQ(own.connection("GET /b"), own.connection("GET /a"))
                << "the second request came on a new connection";
        }
    }
}

// A kept connection that the server has since closed is not the request's failure; but a request is sent
// twice only when doing so cannot act twice: the server that closes instead of answering gets a GET
// again on a fresh connection and a POST only once.
TEST_F(ClientTest, AKeptConnectionTheServerDroppedIsReplacedOnlyWhereThatIsSafe) {
    struct Case {
        const char* name;
        std::string method;
        std::variant<std::monostate, std::string, std::shared_ptr<BodySource>> body;
        bool answers_second;  // else the server closes on the connection's second request unanswered
        bool ok;
        int requests;  // seen by the server, the first GET included
    };
    std::vector<Case> cases;
    cases.push_back({"closed while idle, GET", "GET", {}, true, true, 2});
    cases.push_back({"closed while idle, streamed POST", "POST",
                     std::shared_ptr<BodySource>(std::make_shared<PatternSource>(1000)), true, true, 2});
    cases.push_back({"closed unanswered, GET", "GET", {}, false, true, 3});
    cases.push_back({"closed unanswered, POST", "POST", std::string("once"), false, false, 2});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        OwnRequests own({"GET /first", c.method + " /second"});  // outlives the server's scripts
        ScriptedServer server(pool.executor(), [&c, &own](tcp::socket& s, int index,
                                                          std::shared_ptr<ScriptedServer::Counts>) -> asio::awaitable<void> {
            std::string buf;
            for (int n = 0; co_await own.next(s, buf, index); ++n) {
                if (n == 1 && !c.answers_second) co_return;
                co_await asio::async_write(s, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
                // Closed while idle: after the first answer, once the client had time to keep it.
                if (c.answers_second) co_return;
            }
        });
        Client client(pool.executor());
        auto first = fetch(client, ClientRequest{.url = server.url("/first")});
        ASSERT_TRUE(first) << first.error().chain_string();
        std::this_thread::sleep_for(50ms);
        ClientRequest req{.method = c.method, .url = server.url("/second"), .body = c.body};
        if (std::holds_alternative<std::shared_ptr<BodySource>>(c.body)) req.content_length = 1000;
        auto second = fetch(client, std::move(req));
        EXPECT_EQ(second.has_value(), c.ok) << (second ? "" : second.error().chain_string());
        if (second) {
            EXPECT_EQ(second->second, "ok");
        }
        EXPECT_EQ(own.count(), c.requests);
    }
}

// A reader that stops reading stops the transfer: the server's writes stall once the socket buffers are
// full, and nothing piles up in the client. Dropping the body then gives the connection up.
TEST_F(ClientTest, AStalledReaderHoldsTheServerBackAndDroppingTheBodyEndsIt) {
    constexpr std::uint64_t total = 256ull * 1024 * 1024;
    OwnRequests own({"GET /big", "GET /b"});  // outlives the server's scripts
    ScriptedServer server(pool.executor(), [&own](tcp::socket& s, int index,
                                                  std::shared_ptr<ScriptedServer::Counts> counts) -> asio::awaitable<void> {
        std::string buf;
        while (auto line = co_await own.next(s, buf, index)) {
            if (*line == "GET /b") {
                co_await asio::async_write(s, asio::buffer(kOk), asio::as_tuple(asio::use_awaitable));
                continue;
            }
            std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n";
            co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
            std::string block(1 << 20, 'z');
            for (std::uint64_t sent = 0; sent < total; sent += block.size()) {
                auto [ec, n] = co_await asio::async_write(s, asio::buffer(block), asio::as_tuple(asio::use_awaitable));
                counts->written += n;
                if (ec) co_return;
            }
        }
    });
    Client client(pool.executor());
    MemoryGrowth memory;
    ClientRequest req{.url = server.url("/big")};
    auto answer = pool.run([&]() -> asio::awaitable<Expected<ClientResponse, support::Error>> {
        co_return co_await client.send(std::move(req));
    });
    ASSERT_TRUE(answer) << answer.error().chain_string();
    auto piece = pool.run([&]() { return answer->body->next(); });
    ASSERT_TRUE(piece && *piece);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t stalled = server.counts->written.load();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(server.counts->written.load(), stalled) << "the server kept writing";
    EXPECT_LT(stalled, 64ull << 20);
    memory.sample();
    EXPECT_LT(memory.mib(), 16u);

    answer->body.reset();
    auto next = fetch(client, ClientRequest{.url = server.url("/b")});
    ASSERT_TRUE(next) << next.error().chain_string();
    EXPECT_EQ(next->second, "ok");
    ASSERT_GE(own.connection("GET /big"), 0);
    EXPECT_NE(own.connection("GET /b"), own.connection("GET /big"))
        << "the dropped body's connection carried the next request";
}

// Idle connections are kept up to the bound per host: of 65 that were busy at once, 64 stay open.
TEST_F(ClientTest, ARequestsConnectionWaitsOnItsCallersLoopAndIsKeptForThatLoop) {
    http_test::Pool first(1), second(1);
    // The client's own loop never runs: a request made on another loop must not wait for it.
    asio::io_context own;
    Client client(own.get_executor());
    const auto get = [&](http_test::Pool& on) {
        return on.run([&]() -> asio::awaitable<std::string> {
            ClientRequest request{.url = url("/t/x")};
            auto res = co_await client.send(std::move(request));
            if (!res) co_return res.error().chain_string();
            auto text = co_await res->text(1 << 10);
            co_return text ? *text : text.error().chain_string();
        }, 10s);
    };
    const std::string answer = "/t/x 127.0.0.1:" + std::to_string(server->port());
    struct Step {
        http_test::Pool* on;
        std::size_t connections;  // the server's, after the request
    };
    for (const Step& step : {Step{&first, 1}, Step{&first, 1}, Step{&second, 2}, Step{&first, 2}, Step{&second, 2}}) {
        EXPECT_EQ(get(*step.on), answer);
        EXPECT_EQ(server->connection_count(), step.connections);
    }
}

TEST_F(ClientTest, KeepsAtMostTheBoundOfIdleConnectionsPerHost) {
    constexpr int busy = static_cast<int>(kPoolMaxIdlePerHost) + 1;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    Router r;
    r.get("/together", [arrived](Request&) -> asio::awaitable<Response> {
        ++*arrived;
        asio::steady_timer wait(co_await asio::this_coro::executor);
        for (int i = 0; i < 1000 && arrived->load() < busy; ++i) {
            wait.expires_after(5ms);
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        co_return Response::text(200, "ok");
    });
    auto together = *Server::bind(pool.executor(), "127.0.0.1", 0, std::move(r));
    auto served = asio::co_spawn(pool.io(), together->serve(), asio::use_future);
    const std::string url = "http://127.0.0.1:" + std::to_string(together->port()) + "/together";
    Client client(pool.executor());
    std::vector<std::future<Expected<std::pair<int, std::string>, support::Error>>> all;
    for (int i = 0; i < busy; ++i) {
        all.push_back(std::async(std::launch::async, [&] { return fetch(client, ClientRequest{.url = url}); }));
    }
    for (auto& f : all) {
        auto got = f.get();
        ASSERT_TRUE(got) << got.error().chain_string();
        EXPECT_EQ(got->second, "ok");
    }
    EXPECT_EQ(arrived->load(), busy);
    for (int i = 0; i < 500 && together->connection_count() != kPoolMaxIdlePerHost; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(together->connection_count(), kPoolMaxIdlePerHost);
    together->shutdown();
    served.wait_for(10s);
}

struct TlsTest : Fixture {
    std::optional<fixtures::TestPki> pki;
    void SetUp() override {
        Fixture::SetUp();
        pki = fixtures::make_test_pki();
        ASSERT_TRUE(pki) << "openssl could not make test certificates";
    }
    void TearDown() override {
        Fixture::TearDown();
        if (pki) std::filesystem::remove_all(pki->dir);
        unsetenv("SSL_CERT_FILE");
    }
};

TEST_F(TlsTest, HttpsWithTheTestCaFromSslCertFileAlsoThroughAConnectProxy) {
    fixtures::TlsServer tls(pool.executor(), *pki);
    fixtures::ConnectProxy proxy(pool.executor());
    std::string https = "https://localhost:" + std::to_string(tls.port()) + "/hello";

    {
        // Without the test CA the certificate is refused.
        Client strict(pool.executor(), ClientOptions{.extra_ca_file = std::string()});
        auto a = fetch(strict, ClientRequest{.url = https});
        ASSERT_FALSE(a);
        EXPECT_EQ(a.error().kind<ClientError>(), ClientError::Tls) << a.error().chain_string();
    }

    setenv("SSL_CERT_FILE", pki->ca_cert.c_str(), 1);
    Client client(pool.executor());
    auto direct = fetch(client, ClientRequest{.url = https});
    ASSERT_TRUE(direct) << direct.error().chain_string();
    EXPECT_EQ(direct->second, "secure /hello");

    std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
    auto tunnelled = fetch(client, ClientRequest{.url = https, .proxy = Proxy::http(proxy_url)});
    ASSERT_TRUE(tunnelled) << tunnelled.error().chain_string();
    EXPECT_EQ(tunnelled->second, "secure /hello");
    EXPECT_EQ(proxy.stats().tunnels.load(), 1);

    // Plain http goes in absolute form, or through CONNECT when asked.
    auto forwarded = fetch(client, ClientRequest{.url = url("/r/0"), .proxy = Proxy::http(proxy_url)});
    ASSERT_TRUE(forwarded) << forwarded.error().chain_string();
    EXPECT_EQ(forwarded->second, "done");
    EXPECT_EQ(proxy.stats().forwarded.load(), 1);
    auto targets = proxy.targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[1], "GET " + url("/r/0"));
    auto tunnelled_http = fetch(client, ClientRequest{.url = url("/r/0"), .proxy = Proxy::http(proxy_url, true)});
    ASSERT_TRUE(tunnelled_http);
    EXPECT_EQ(proxy.stats().tunnels.load(), 2);

    // The environment's proxy variables are never read.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    auto no_env = fetch(client, ClientRequest{.url = url("/r/0")});
    unsetenv("http_proxy");
    ASSERT_TRUE(no_env) << no_env.error().chain_string();
}

TEST_F(TlsTest, ClientsShareATrustFileReadOnceUntilTheFileIsReplaced) {
    fixtures::TlsServer tls(pool.executor(), *pki);
    const std::string https = "https://localhost:" + std::to_string(tls.port()) + "/hello";
    const auto trust = pki->dir / "trust.pem";
    std::filesystem::copy_file(pki->ca_cert, trust);
    const ClientOptions trusting{.extra_ca_file = trust.string()};
    Client first(pool.executor(), trusting);
    Client second(pool.executor(), trusting);
    Client third(pool.executor(), trusting);
    std::optional<support::tls::TrustReads> after_first;
    for (Client* c : {&first, &second, &third}) {
        auto got = fetch(*c, ClientRequest{.url = https});
        ASSERT_TRUE(got) << got.error().chain_string();
        EXPECT_EQ(got->second, "secure /hello");
        if (!after_first) after_first = support::tls::trust_reads();
    }
    // The others open no trust file (the system's nor this one) and decode no certificate again.
    EXPECT_EQ(support::tls::trust_reads().files, after_first->files);
    EXPECT_EQ(support::tls::trust_reads().certificates, after_first->certificates);

    // Replaced by another authority's certificate: a client made now trusts only that one.
    auto other = fixtures::make_test_pki();
    ASSERT_TRUE(other);
    std::filesystem::copy_file(other->ca_cert, trust.string() + ".new");
    std::filesystem::rename(trust.string() + ".new", trust);
    Client later(pool.executor(), trusting);
    auto refused = fetch(later, ClientRequest{.url = https});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind<ClientError>(), ClientError::Tls) << refused.error().chain_string();
    std::filesystem::remove_all(other->dir);
}

}  // namespace

#include "fixtures/http/connect_proxy.hpp"
#include "fixtures/http/test_tls.hpp"
#include "http_test_util.hpp"
#include "support/http/client.hpp"
#include "support/http/server.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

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

std::size_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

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
    std::size_t before = peak_rss_kib();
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
        }
        co_return got;
    }, 120s);
    EXPECT_EQ(received, total);
    std::size_t growth_mib = (peak_rss_kib() - before) / 1024;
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
    for (Client* c : {&first, &second}) {
        auto got = fetch(*c, ClientRequest{.url = https});
        ASSERT_TRUE(got) << got.error().chain_string();
        EXPECT_EQ(got->second, "secure /hello");
    }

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

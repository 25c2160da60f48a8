// HTTP name resolution: requests whose host (or proxy) is resolved through the DNS front, against the
// loopback DNS server and a small HTTP server; failures and time-outs over a scripted backend.
#include "taln_dns/http_resolver.hpp"

#include "resolver_harness.hpp"
#include "support/async/harness.hpp"
#include "taln_dns/default_resolver.hpp"
#include "tests/fixtures/dns_server/dns_server.hpp"
#include "tests/fixtures/http/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace taln_dns;
using namespace taln_dns::test;
using namespace std::chrono_literals;
using support::async::test::VirtualFixture;
using support::http::ClientError;
using support::http::ClientRequest;
using tcp = boost::asio::ip::tcp;
namespace dns = support::dns;

// Answers every request with 200 "ok" and keeps the request heads.
struct TinyHttpServer {
    // Port 0 lets the system pick a free port, which port() then reports. The accept loop holds a
    // raw pointer to this object, so the server must not be moved while the loop runs.
    TinyHttpServer(asio::io_context& ctx, const char* address) : acceptor(ctx, {asio::ip::make_address(address), 0}) {
        asio::co_spawn(ctx, serve(this), asio::detached);
    }
    // Handles one connection at a time. Errors arrive as tuple elements instead of exceptions, so
    // a broken connection does not end the loop by unwinding it.
    static asio::awaitable<void> serve(TinyHttpServer* self) {
        constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
        for (;;) {
            auto [ec, socket] = co_await self->acceptor.async_accept(tuple);
            // Destroying the acceptor completes the pending accept with an error. Returning here,
            // before self is used again, lets the coroutine finish after its server is gone.
            if (ec) co_return;
            std::string head;
            auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", tuple);
            if (rec) continue;
            // The read may fetch bytes beyond the blank line; n ends just after it, so the cut
            // keeps only the head.
            self->heads.push_back(head.substr(0, n));
            std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            co_await asio::async_write(socket, asio::buffer(answer), tuple);
        }
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }
    tcp::acceptor acceptor;
    std::vector<std::string> heads;
};

// Folds each outcome into one pair for simple checks: a failed send gives -1 and the error chain,
// a failed body read keeps the real status and puts the error text in place of the body. The
// client is taken by value so that it stays alive until the coroutine ends.
asio::awaitable<std::pair<int, std::string>> get(std::shared_ptr<HttpClient> client, ClientRequest request) {
    auto sending = client->send(std::move(request));
    auto r = co_await std::move(sending);
    if (!r) co_return std::pair<int, std::string>{-1, r.error().chain_string()};
    auto reading = r->text(1024);
    auto body = co_await std::move(reading);
    co_return std::pair<int, std::string>{r->status, body ? *body : body.error().to_string()};
}

// The context is declared first and so destroyed last, after the server, resolver and client that
// run on it.
struct HttpLoopback : ::testing::Test {
    asio::io_context ctx;
    fixtures::DnsServer server{ctx.get_executor(), fixtures::DnsZone()
                                                       .a("svc.test", "127.0.0.1")
                                                       .aaaa("svc6.test", "::1")
                                                       .a("proxy.test", "127.0.0.1")};
    std::optional<DnsResolver> dns;
    std::shared_ptr<HttpClient> client;

    void SetUp() override {
        StubConfig c;
        // Without the system's settings, lookups go only to the loopback server, whatever the
        // machine's own DNS configuration is.
        c.use_system_config = false;
        c.nameservers = {{asio::ip::make_address(server.address()), server.port()}};
        dns.emplace(std::make_shared<DefaultResolver>(ctx.get_executor(), std::move(c)));
    }
    // Runs after the test's local servers are destroyed. The client and resolver are released
    // first, then the context is restarted, because a stopped one would run nothing, and polled so
    // that handlers of cancelled operations finish without blocking.
    void TearDown() override {
        client.reset();
        dns.reset();
        ctx.restart();
        ctx.poll();
    }
};

TEST_F(HttpLoopback, RequestsReachHostsResolvedThroughTheFront) {
    TinyHttpServer v4(ctx, "127.0.0.1");
    client = http_client_builder(HttpTlsConfig{}, *dns).build(ctx.get_executor());
    ClientRequest request;
    request.url = "http://svc.test:" + std::to_string(v4.port()) + "/hello";
    auto [status, body] = run_real(ctx, get(client, request));
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(body, "ok");
    ASSERT_EQ(v4.heads.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(v4.heads[0].rfind("GET /hello HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(v4.heads[0].find("Host: svc.test:" + std::to_string(v4.port())), std::string::npos);
    // A lower bound is enough to prove that the name went through the fixture's DNS server, and it
    // tolerates repeated queries.
    EXPECT_GE(server.query_count("svc.test", dns::Type::A), 1u);

    // The name svc6.test has only an AAAA record and this server listens only on ::1, so success
    // requires the IPv6 answer to be used.
    TinyHttpServer v6(ctx, "::1");
    request.url = "http://svc6.test:" + std::to_string(v6.port()) + "/six";
    auto [status6, body6] = run_real(ctx, get(client, request));
    EXPECT_EQ(status6, 200) << body6;
    EXPECT_EQ(v6.heads.size(), 1u);
}

TEST_F(HttpLoopback, AProxyHostIsResolvedInsteadOfTheTarget) {
    TinyHttpServer target(ctx, "127.0.0.1");
    fixtures::ConnectProxy proxy(ctx.get_executor());
    auto builder = http_client_builder(HttpTlsConfig{}, *dns);
    builder.options.proxy = support::http::Proxy::http("http://proxy.test:" + std::to_string(proxy.port()));
    client = builder.build(ctx.get_executor());
    ClientRequest request;
    // The target is a literal address, which leaves the proxy's host as the only name in need of a
    // lookup.
    request.url = "http://127.0.0.1:" + std::to_string(target.port()) + "/via";
    auto [status, body] = run_real(ctx, get(client, request));
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(proxy.stats().forwarded.load(), 1);
    EXPECT_GE(server.query_count("proxy.test", dns::Type::A), 1u);
}

TEST(HttpClientBuilderSettings, OnlyTlsAndResolverAreSet) {
    asio::io_context ctx;
    auto backend = std::make_shared<FakeBackend>(support::async::Clock());
    // No client is built and no request sent; the test only inspects the options, so the CA path
    // is compared as text.
    auto builder = http_client_builder(HttpTlsConfig{"/tmp/extra-ca.pem", std::nullopt}, DnsResolver(backend));
    EXPECT_EQ(builder.options.extra_ca_file, "/tmp/extra-ca.pem");
    EXPECT_FALSE(builder.options.extra_ca_dir);
    EXPECT_EQ(builder.options.redirect.mode, support::http::RedirectPolicy::Mode::None);
    EXPECT_EQ(builder.options.proxy.mode, support::http::Proxy::Mode::None);
    EXPECT_EQ(builder.options.connect_timeout.count(), 0);
    EXPECT_EQ(builder.dns_resolver.backend(), backend);
}

// The backend must be declared before the client, whose initializer uses it. Both the backend and
// the resolver take the fixture's clock, so waits are measured in virtual time.
struct HttpVirtual : VirtualFixture {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(clock);
    std::shared_ptr<HttpClient> client =
        http_client_builder(HttpTlsConfig{}, DnsResolver(backend, clock)).build(ex());
};

TEST_F(HttpVirtual, AFailedResolutionFailsTheRequestWithTheStaggeredError) {
    backend->v4 = fails(support::Error(DnsError::NxDomain));
    backend->v6 = fails(support::Error(DnsError::NxDomain));
    ClientRequest request;
    request.url = "https://gone.test/";
    // Has no captures: client and request are parameters, copied into the coroutine's frame, so
    // the same request can be sent again below.
    auto sending = [](std::shared_ptr<HttpClient> c, ClientRequest r) -> asio::awaitable<support::Expected<
                                                                           support::http::ClientResponse, support::Error>> {
        auto s = c->send(std::move(r));
        co_return co_await std::move(s);
    };
    auto r = value(sending(client, request));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ClientError::Connect));
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_EQ(r.error().source()->type_name(), "StaggeredError");
    EXPECT_EQ(r.error().source()->to_string().rfind("no calls succeeded: [Resolve failed, IPv4: Domain name", 0), 0u);
    // The call list grows throughout the test, so this count has to be checked before the later
    // requests add to it.
    EXPECT_EQ(backend->calls().size(), 14u);  // seven attempts, two families each

    // An answer without addresses fails the request too.
    backend->v4 = answers({});
    backend->v6 = answers({});
    // Here both lookups succeed with empty lists, so the cause is a plain "no address found"
    // naming the host.
    auto empty = value(sending(client, request));
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().is(ClientError::Connect));
    EXPECT_EQ(empty.error().chain_string(), "error trying to connect: no address found for gone.test");

    // The request's time-out covers the name resolution.
    backend->v4 = hangs();
    backend->v6 = hangs();
    // Neither lookup ever finishes, which leaves this limit as the thing that ends the request.
    // The error is then Timeout, not Connect.
    request.timeout = 1s;
    const auto start = vc.now();
    auto late = value(sending(client, request));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(ClientError::Timeout));
    // Exact equality is possible because the clock is virtual; the start is read just before
    // sending, so time spent by the earlier requests does not count.
    EXPECT_EQ(vc.now() - start, 1s);
}

}  // namespace

#include "taln_relay/dial.hpp"

#include "loopback.hpp"
#include "support/async/harness.hpp"
#include "taln_relay/proxy.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <list>
#include <map>

namespace {

using namespace taln_relay;
using namespace std::chrono_literals;
using support::Error;
using support::async::Duration;
using support::async::test::VirtualFixture;
using support::url::Url;
namespace asio = boost::asio;
using asio::ip::tcp;
using Address = asio::ip::address;

Url url(std::string_view text) {
    auto u = Url::parse(text);
    if (!u) throw std::runtime_error("bad test URL");
    return *u;
}

Address ip(const char* text) {
    return asio::ip::make_address(text);
}

// ---- pure rules -------------------------------------------------------------------------------------

TEST(UrlPort, DefaultsByScheme) {
    struct Case {
        const char* url;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"wss://relay.example/", 443}, {"ws://relay.example/", 80},      {"https://relay.example/", 443},
        {"http://relay.example/", 80}, {"wss://relay.example:8443/", 8443}, {"ws://relay.example:443/", 443},
        {"ftp://relay.example/", std::nullopt}, {"foo://relay.example/", std::nullopt},
        {"foo://relay.example:99/", 99},
    };
    for (const auto& c : cases) EXPECT_EQ(url_port(url(c.url)), c.port) << c.url;
}

TEST(TlsServerName, DnsNamesAndAddresses) {
    struct Case {
        const char* host;
        std::optional<std::string> name;
    } cases[] = {
        {"relay.example", "relay.example"},
        {"relay.example.", "relay.example"},  // one trailing dot dropped
        {"under_score.example", "under_score.example"},
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},
        {"[::1]", std::nullopt},  // bracketed as in a URL: neither a name nor an address
        {"", std::nullopt},
        {"-bad.example", std::nullopt},
        {"relay..example", std::nullopt},
        {"1.2.3", std::nullopt},  // an all-digit last label is no DNS name, and no IPv4 address either
    };
    for (const auto& c : cases) EXPECT_EQ(tls_server_name(c.host), c.name) << c.host;

    MaybeTlsStreamBuilder b{url("wss://[::1]:8443/relay"), test::RelayPki().client_config(), std::nullopt, {}, false};
    EXPECT_EQ(b.tls_servername(), std::nullopt);
    b.url = url("wss://relay.example./relay");
    EXPECT_EQ(b.tls_servername(), "relay.example");
}

TEST(PopFamily, AlternatesFamiliesAndFallsBackToWhatIsLeft) {
    AddressQueue q{{ip("10.0.0.1"), ip("10.0.0.2"), ip("2001:db8::1")}, AddressFamily::V6};
    std::vector<std::string> order;
    while (auto a = pop_family(q)) order.push_back(a->to_string());
    EXPECT_EQ(order, (std::vector<std::string>{"2001:db8::1", "10.0.0.1", "10.0.0.2"}));
    // The wanted family switches after every address, whatever family was taken.
    EXPECT_EQ(q.want, AddressFamily::V4);
    EXPECT_EQ(pop_family(q), std::nullopt);
}

// ---- the staggered dial, in virtual time ---------------------------------------------------------------

// A TCP connect primitive whose outcome per address the test scripts; successful attempts hand out sockets
// connected over loopback beforehand, so the dial itself needs no network.
class ScriptedConnector final : public TcpConnector {
public:
    enum class Kind { Refuse, Hang, Accept };
    struct Behaviour {
        Kind kind;
        Duration after = 0ms;
    };
    struct Call {
        std::string addr;
        Duration at;
    };

    ScriptedConnector(asio::io_context& ctx, support::async::Clock clock)
        : clock_(std::move(clock)), start_(clock_.now()), listener_(ctx, tcp::endpoint(ip("127.0.0.1"), 0)) {}

    void script(const char* addr, Behaviour b) { script_[ip(addr)] = b; }

    asio::awaitable<support::Expected<tcp::socket, Error>> connect(asio::any_io_executor ex,
                                                                   tcp::endpoint endpoint) override {
        calls.push_back(Call{endpoint.address().to_string(), clock_.now() - start_});
        Behaviour b = script_.at(endpoint.address());
        if (b.kind == Kind::Hang) {
            struct Cancelled {
                int& n;
                ~Cancelled() { ++n; }
            } note{cancelled};
            co_await clock_.sleep(24h);
        }
        co_await clock_.sleep(b.after);
        if (b.kind == Kind::Refuse) {
            co_return support::unexpected(
                Error::from_error_code(boost::system::error_code(asio::error::connection_refused)));
        }
        tcp::socket socket(ex);
        socket.connect(listener_.local_endpoint());  // loopback: completes at once
        co_return std::move(socket);
    }

    std::vector<Call> calls;
    int cancelled = 0;  // hanging attempts that ended

private:
    support::async::Clock clock_;
    support::async::Instant start_;
    tcp::acceptor listener_;
    std::map<Address, Behaviour> script_;
};

struct DialTest : VirtualFixture {
    std::shared_ptr<StaticResolver> resolver = std::make_shared<StaticResolver>(clock);
    std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>(ctx, clock);
    support::async::Instant start = vc.now();

    support::Expected<tcp::socket, Error> dial(const char* text, bool ipv6_first) {
        return value(dial_happy_eyeballs(DialContext{resolver, clock, connector}, url(text), ipv6_first));
    }

    std::vector<std::pair<std::string, Duration>> calls() const {
        std::vector<std::pair<std::string, Duration>> out;
        for (const auto& c : connector->calls) out.emplace_back(c.addr, c.at);
        return out;
    }
    using Calls = std::vector<std::pair<std::string, Duration>>;
};

StaticResolver::Entry at(const char* addr, Duration delay) {
    return StaticResolver::Entry{ip(addr), delay};
}
StaticResolver::Entry fails(Error e, Duration delay) {
    return StaticResolver::Entry{std::move(e), delay};
}

TEST_F(DialTest, PreferredFamilyFirstThenAlternatingEvery250ms) {
    // IPv4 addresses come first; the IPv6 one arrives within the 50 ms grace and is tried first.
    resolver->set("relay.test", {at("10.0.0.1", 0ms), at("10.0.0.2", 10ms), at("2001:db8::1", 20ms)});
    for (const char* a : {"10.0.0.1", "10.0.0.2", "2001:db8::1"}) connector->script(a, {ScriptedConnector::Kind::Hang});

    auto r = dial("wss://relay.test/", true);
    EXPECT_EQ(calls(), (Calls{{"2001:db8::1", 20ms}, {"10.0.0.1", 270ms}, {"10.0.0.2", 520ms}}));
    // Every attempt is cut off after 1.5 s; the last one's time-out is the dial's error.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::Timeout));
    EXPECT_EQ(r.error().to_string(), "deadline has elapsed");
    EXPECT_EQ(vc.now() - start, 2020ms);
    settle();
    EXPECT_EQ(connector->cancelled, 3);
    ASSERT_EQ(resolver->lookups().size(), 1u);
    EXPECT_EQ(resolver->lookups()[0].timeout, 3s);
}

TEST_F(DialTest, OtherFamilyWaitsAtMost50msForThePreferredOne) {
    // Only IPv4 while IPv6 is preferred; the IPv6 lookup fails later, after the attempts have started.
    resolver->set("relay.test", {at("10.0.0.1", 0ms), at("10.0.0.2", 0ms), fails(Error(DnsError::Timeout), 1s)});
    connector->script("10.0.0.1", {ScriptedConnector::Kind::Hang});
    connector->script("10.0.0.2", {ScriptedConnector::Kind::Hang});

    auto r = dial("wss://relay.test/", true);
    EXPECT_EQ(calls(), (Calls{{"10.0.0.1", 50ms}, {"10.0.0.2", 300ms}}));
    ASSERT_FALSE(r);
    // The attempts' time-outs came after the DNS error and replaced it.
    EXPECT_TRUE(r.error().is(DialError::Timeout));
}

TEST_F(DialTest, EndOfResolutionStartsTheWaitingAddressAtOnce) {
    resolver->set("relay.test", {at("10.0.0.1", 5ms)});
    connector->script("10.0.0.1", {ScriptedConnector::Kind::Accept, 10ms});

    auto r = dial("ws://relay.test:8080/", true);
    ASSERT_TRUE(r) << r.error().chain_string();
    EXPECT_EQ(calls(), (Calls{{"10.0.0.1", 5ms}}));
    boost::asio::ip::tcp::no_delay nodelay;
    r->get_option(nodelay);
    EXPECT_TRUE(nodelay.value());
}

TEST_F(DialTest, RefusalStartsTheNextAttemptAtOnceAndSuccessCancelsTheRest) {
    resolver->set("relay.test", {at("10.0.0.1", 0ms), at("10.0.0.2", 0ms), at("10.0.0.3", 0ms)});
    connector->script("10.0.0.1", {ScriptedConnector::Kind::Refuse, 100ms});
    connector->script("10.0.0.2", {ScriptedConnector::Kind::Hang});
    connector->script("10.0.0.3", {ScriptedConnector::Kind::Accept, 30ms});

    auto r = dial("wss://relay.test/", false);
    ASSERT_TRUE(r) << r.error().chain_string();
    // 10.0.0.2 starts when 10.0.0.1 is refused (no other attempt ran), 10.0.0.3 250 ms later.
    EXPECT_EQ(calls(), (Calls{{"10.0.0.1", 0ms}, {"10.0.0.2", 100ms}, {"10.0.0.3", 350ms}}));
    EXPECT_EQ(vc.now() - start, 380ms);
    settle();
    EXPECT_EQ(connector->cancelled, 1);  // the hanging attempt was cancelled
    EXPECT_EQ(vc.pending_timers(), 0u);
}

TEST_F(DialTest, TheMostRecentErrorIsReported) {
    // A DNS error after a refusal replaces it...
    resolver->set("a.test", {at("10.0.0.1", 0ms), fails(Error(DnsError::NxDomain), 50ms)});
    connector->script("10.0.0.1", {ScriptedConnector::Kind::Refuse, 10ms});
    auto r = dial("wss://a.test/", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::Dns));
    EXPECT_EQ(r.error().to_string(), "Domain name does not exist (NXDOMAIN)");

    // ...and a refusal after a DNS error replaces that.
    resolver->set("b.test", {fails(Error(DnsError::NxDomain), 0ms), at("10.0.0.1", 5ms)});
    r = dial("wss://b.test/", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::Io));
    EXPECT_EQ(r.error().to_string(), "Connection refused");
}

TEST_F(DialTest, EmptyResolutionAndUnusablePorts) {
    resolver->set("empty.test", {});
    auto r = dial("wss://empty.test/", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::Dns));
    EXPECT_EQ(r.error().to_string(), "No response");
    ASSERT_NE(r.error().find<DnsError>(), nullptr);

    // A scheme without a default port fails before any lookup.
    auto lookups = resolver->lookups().size();
    r = dial("foo://relay.test/", false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::InvalidTargetPort));
    EXPECT_EQ(r.error().to_string(), "Invalid target port");
    EXPECT_EQ(resolver->lookups().size(), lookups);
    EXPECT_TRUE(connector->calls.empty());
}

TEST_F(DialTest, ClientAsksTheFamilyPreferenceOncePerAttemptAndWrapsDialErrors) {
    resolver->set("relay.test", {at("10.0.0.1", 0ms), at("2001:db8::1", 0ms)});
    connector->script("10.0.0.1", {ScriptedConnector::Kind::Refuse});
    connector->script("2001:db8::1", {ScriptedConnector::Kind::Refuse});

    ClientBuilder b(*taln_base::RelayUrl::from_str("https://relay.test/"), taln_base::SecretKey::generate(), resolver);
    b.tls_config = test::RelayPki().client_config();
    b.clock = clock;
    b.tcp_connector = connector;
    int asked = 0;
    b.family_preference = [&asked] {
        ++asked;
        return true;
    };
    auto r = value(b.connect());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::Dial));
    ASSERT_NE(r.error().source(), nullptr);
    EXPECT_TRUE(r.error().source()->is(DialError::Io));
    EXPECT_EQ(r.error().source()->to_string(), "Connection refused");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(calls(), (Calls{{"2001:db8::1", 0ms}, {"10.0.0.1", 0ms}}));
}

// ---- the tunnel's leftover bytes --------------------------------------------------------------------

using test::LoopbackTest;

struct Pair {
    tcp::socket a;
    tcp::socket b;
};

Pair socket_pair(asio::io_context& ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(ip("127.0.0.1"), 0));
    tcp::socket a(ctx);
    a.connect(acceptor.local_endpoint());
    tcp::socket b = acceptor.accept();
    return {std::move(a), std::move(b)};
}

asio::awaitable<std::vector<std::string>> read_three_times(ProxyStream& s) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
        std::array<char, 3> buf{};
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::use_awaitable);
        out.emplace_back(buf.data(), n);
    }
    co_return out;
}

TEST_F(LoopbackTest, TunnelHandsOutLeftoverBytesBeforeTheLink) {
    auto [near, far] = socket_pair(ctx);
    asio::write(far, asio::buffer(std::string_view("xy")));
    ProxyStream s = ProxyStream::tunneled(std::move(near), {'a', 'b', 'c', 'd', 'e'});
    EXPECT_EQ(s.leftover_remaining(), 5u);
    auto reads = run(read_three_times(s));
    EXPECT_EQ(reads, (std::vector<std::string>{"abc", "de", "xy"}));
    EXPECT_EQ(s.leftover_remaining(), 0u);
}

// ---- the CONNECT request ----------------------------------------------------------------------------

TEST(ConnectRequest, TargetHostAndProxyCredentials) {
    struct Case {
        const char* relay;
        const char* proxy;
        const char* head;
    } cases[] = {
        {"wss://relay.example/relay", "http://proxy.example:3128/",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"ws://[::1]:8080/relay", "http://user:pa%20ss@proxy.example/",
         "CONNECT [::1]:8080 HTTP/1.1\r\nHost: [::1]\r\nProxy-Connection: Keep-Alive\r\n"
         "Proxy-Authorization: Basic dXNlcjpwYSUyMHNz\r\n\r\n"},  // "user:pa%20ss", escapes kept
        {"wss://relay.example/relay", "http://user@proxy.example/",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Connection: Keep-Alive\r\n"
         "Proxy-Authorization: Basic dXNlcjo=\r\n\r\n"},  // "user:"
        {"wss://relay.example/relay", "http://:secret@proxy.example/",
         "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
    };
    for (const auto& c : cases) {
        auto req = make_connect_request(url(c.relay), url(c.proxy));
        ASSERT_TRUE(req) << c.proxy;
        EXPECT_EQ(req->head(), c.head) << c.proxy;
        EXPECT_EQ(req->debug_string().find("pa%20ss"), std::string::npos);
        EXPECT_EQ(req->debug_string().find("dXNlcj"), std::string::npos);
    }
    EXPECT_EQ(make_connect_request(url("wss://relay.example/relay"), url("http://u:p@proxy.example/"))->debug_string(),
              "Request { method: CONNECT, uri: relay.example:443, version: HTTP/1.1, headers: {\"host\": "
              "\"relay.example\", \"proxy-connection\": \"Keep-Alive\", \"proxy-authorization\": Sensitive}, "
              "body: () }");

    auto no_port = make_connect_request(url("foo://relay.example/relay"), url("http://proxy.example/"));
    ASSERT_FALSE(no_port);
    EXPECT_TRUE(no_port.error().is(DialError::InvalidTargetPort));
}

TEST(ConnectRequest, PasswordMaskedForLogs) {
    EXPECT_EQ(with_password_masked(url("http://user:hunter2@proxy.example:3128/")).as_str(),
              "http://user:***@proxy.example:3128/");
    EXPECT_EQ(with_password_masked(url("http://user@proxy.example/")).as_str(), "http://user@proxy.example/");
}

// A proxy that answers every CONNECT with a scripted answer (head and any bytes behind it) and keeps the
// request head it got.
struct ScriptedProxy {
    // `at_once`: answer right after accepting, without reading a request.
    ScriptedProxy(asio::io_context& ctx, std::string answer, bool at_once = false)
        : acceptor(ctx, tcp::endpoint(ip("127.0.0.1"), 0)), answer(std::move(answer)), at_once(at_once) {
        support::async::spawn(ctx.get_executor(), serve(this)).detach();
    }

    static asio::awaitable<void> serve(ScriptedProxy* self) {
        auto socket = co_await self->acceptor.async_accept(asio::use_awaitable);
        if (self->at_once) {
            co_await asio::async_write(socket, asio::buffer(self->answer), asio::use_awaitable);
            self->socket.emplace(std::move(socket));
            co_return;
        }
        std::string buffer;
        std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                        asio::use_awaitable);
        self->request = buffer.substr(0, n);
        co_await asio::async_write(socket, asio::buffer(self->answer), asio::use_awaitable);
        self->socket.emplace(std::move(socket));
    }

    std::string url() const { return fmt::format("http://127.0.0.1:{}/", acceptor.local_endpoint().port()); }

    tcp::acceptor acceptor;
    std::string answer;
    bool at_once;
    std::string request;
    std::optional<tcp::socket> socket;
};

asio::awaitable<support::Expected<std::string, Error>> tunnel_first_read(MaybeTlsStreamBuilder b) {
    auto dialing = b.dial_url_proxy();
    auto tunnel = co_await std::move(dialing);
    if (!tunnel) co_return support::unexpected(std::move(tunnel).error());
    std::array<char, 64> buf{};
    std::size_t n = co_await tunnel->async_read_some(asio::buffer(buf), asio::use_awaitable);
    co_return std::string(buf.data(), n);
}

TEST_F(LoopbackTest, ProxyAnswersAcceptedByStatusAndTrailingBytesKept) {
    struct Case {
        const char* answer;
        const char* outcome;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\nRELAY", "RELAY"},
        {"HTTP/1.1 204 No Content\r\n\r\nX", "X"},
        {"HTTP/1.1 299 Whatever\r\n\r\nY", "Y"},
        {"HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", "Failed proxy connection: 300 Multiple Choices"},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "Failed proxy connection: 407 Proxy Authentication Required"},
        {"garbage\r\n\r\n", "failed to establish proxy connection"},
    };
    auto resolver = std::make_shared<StaticResolver>();
    std::list<ScriptedProxy> proxies;  // kept until the end: their tasks may still finish writing
    for (const auto& c : cases) {
        ScriptedProxy& proxy = proxies.emplace_back(ctx, c.answer);
        MaybeTlsStreamBuilder b{url("wss://relay.example/relay"), test::RelayPki().client_config(),
                                url(proxy.url()), DialContext{resolver, {}, nullptr}, false};
        auto r = run(tunnel_first_read(b));
        std::string outcome = r ? *r : r.error().to_string();
        EXPECT_EQ(outcome, c.outcome) << c.answer;
        EXPECT_EQ(proxy.request,
                  "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    }
}

TEST_F(LoopbackTest, ProxyOfAnotherSchemeIsSpokenToOverTls) {
    // A plain proxy behind an "https" proxy URL: the TLS handshake with it fails (Io), before any CONNECT.
    ScriptedProxy proxy(ctx, "HTTP/1.1 200 OK\r\n\r\n", true);
    auto resolver = std::make_shared<StaticResolver>();
    std::string tls_url = proxy.url();
    tls_url.replace(0, 4, "https");
    MaybeTlsStreamBuilder b{url("wss://relay.example/relay"), test::RelayPki().client_config(), url(tls_url),
                            DialContext{resolver, {}, nullptr}, false};
    auto r = run(tunnel_first_read(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::Io)) << r.error().chain_string();
    EXPECT_EQ(proxy.request.find("CONNECT"), std::string::npos);

    // An unusual proxy scheme without a port.
    b.proxy_url = url("foo://proxy.example/");
    r = run(tunnel_first_read(b));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DialError::ProxyInvalidTargetPort));
    EXPECT_EQ(r.error().to_string(), "Invalid proxy target port");
}

}  // namespace

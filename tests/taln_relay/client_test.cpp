#include "taln_relay/client.hpp"

#include "loopback.hpp"
#include "support/codec/codec.hpp"
#include "support/log/log.hpp"
#include "taln_relay/dial.hpp"
#include "taln_relay/handshake.hpp"
#include "taln_relay/tls_asio.hpp"
#include "tests/fixtures/http/connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace taln_relay;
using namespace taln_relay::test;
using namespace std::chrono_literals;
using support::Error;
using taln_base::RelayUrl;
using taln_base::SecretKey;
namespace asio = boost::asio;

RelayUrl relay_url(std::string_view text) {
    auto u = RelayUrl::from_str(text);
    if (!u) throw std::runtime_error("bad relay URL");
    return *u;
}

std::string header(const fixtures::RelayServer::UpgradeRecord& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
        if (n == name) return v;
    }
    return "<none>";
}

// ---- pure parts ------------------------------------------------------------------------------------

TEST(WebsocketDialUrl, FromRelayUrl) {
    struct Case {
        const char* relay;
        const char* dial;  // or the error's message
    } cases[] = {
        {"https://relay.example/", "wss://relay.example/relay"},
        {"http://relay.example:8080/", "ws://relay.example:8080/relay"},
        {"ws://relay.example/", "ws://relay.example/relay"},
        {"wss://relay.example/", "wss://relay.example/relay"},
        {"ftp://relay.example/", "wss://relay.example/relay"},
        {"https://relay.example/a/b/?q=1#f", "wss://relay.example/a/b/relay"},
        {"madeup://relay.example/", "Invalid URL for websocket: madeup://relay.example/relay"},
    };
    for (const auto& c : cases) {
        auto r = websocket_dial_url(relay_url(c.relay));
        EXPECT_EQ(r ? r->as_str() : r.error().to_string(), c.dial) << c.relay;
    }
}

TEST(ProtocolVersions, OfferedAndSelected) {
    EXPECT_EQ(offered_subprotocols(ProtocolVersion::V1), "taln-relay-v3, taln-relay-v2, taln-relay-v1");
    EXPECT_EQ(offered_subprotocols(ProtocolVersion::V3), "taln-relay-v3");

    ClientBuilder b(relay_url("https://relay.example/"), SecretKey::generate(), nullptr);
    b.min_protocol_version = ProtocolVersion::V2;
    struct Case {
        std::optional<std::string_view> answer;
        const char* outcome;
    } cases[] = {
        {"taln-relay-v3", "V3"},
        {"taln-relay-v2", "V2"},
        {"taln-relay-v1", "Server replied with invalid taln-relay version header: taln-relay-v1"},  // below min
        {"TALN-RELAY-V3", "Server replied with invalid taln-relay version header: TALN-RELAY-V3"},
        {"taln-relay-v3 ", "Server replied with invalid taln-relay version header: taln-relay-v3 "},
        {"", "Server replied with invalid taln-relay version header: "},
        {std::nullopt, "Server replied with invalid taln-relay version header: <empty>"},
    };
    for (const auto& c : cases) {
        auto v = b.selected_protocol_version(c.answer);
        std::string outcome = !v                             ? v.error().to_string()
                              : *v == ProtocolVersion::V3 ? "V3"
                              : *v == ProtocolVersion::V2 ? "V2"
                                                          : "V1";
        EXPECT_EQ(outcome, c.outcome);
        if (!v) {
            EXPECT_TRUE(v.error().is(ConnectError::BadVersionHeader));
        }
    }
}

TEST(ProtocolVersions, OnlyV3BindsTheRelayUrl) {
    ClientBuilder b(relay_url("https://relay.example:443/x/"), SecretKey::generate(), nullptr);
    EXPECT_EQ(*b.bound_relay_url(ProtocolVersion::V1), std::nullopt);
    EXPECT_EQ(*b.bound_relay_url(ProtocolVersion::V3), "https://relay.example/x/");

    ClientBuilder odd(relay_url("madeup://relay.example/"), SecretKey::generate(), nullptr);
    EXPECT_TRUE(odd.bound_relay_url(ProtocolVersion::V2));
    auto v3 = odd.bound_relay_url(ProtocolVersion::V3);
    ASSERT_FALSE(v3);
    EXPECT_EQ(v3.error().to_string(), "Invalid relay URL: madeup://relay.example/");
}

TEST(ClientBuilderDebug, SecretsRedacted) {
    ClientBuilder b(relay_url("https://relay.example/"), SecretKey::generate(), nullptr);
    b.auth_token = "token-123";
    b.proxy_url = *support::url::Url::parse("http://user:hunter2@proxy.example:3128/");
    std::string text = b.debug_string();
    EXPECT_EQ(text.find("token-123"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("http://user:***@proxy.example:3128/"), std::string::npos) << text;
    EXPECT_NE(text.find("auth_token: Some(<redacted>)"), std::string::npos) << text;
}

// ---- against the test relay server over loopback ---------------------------------------------------

struct RelayClientTest : LoopbackTest {
    RelayPki pki;
    fixtures::RelayServerConfig config = pki.server_config();
    std::unique_ptr<fixtures::RelayServer> relay;
    std::shared_ptr<StaticResolver> resolver = std::make_shared<StaticResolver>();

    void SetUp() override {
        resolver->set_addresses("localhost", {asio::ip::make_address("127.0.0.1")});
        resolver->set_addresses("localhost.", {asio::ip::make_address("127.0.0.1")});
    }

    fixtures::RelayServer& server() {
        if (!relay) relay = std::make_unique<fixtures::RelayServer>(ex(), config);
        return *relay;
    }

    ClientBuilder builder(const std::string& url, SecretKey key = SecretKey::generate()) {
        ClientBuilder b(relay_url(url), std::move(key), resolver);
        b.tls_config = pki.client_config();
        return b;
    }

    support::Expected<Client, Error> connect(const ClientBuilder& b) { return run(b.connect()); }

    // The error's chain, for failure messages.
    static std::string why(const support::Expected<Client, Error>& r) {
        return r ? "connected" : r.error().chain_string();
    }
};

TEST_F(RelayClientTest, PlainWebSocketAuthenticatesByChallenge) {
    auto& srv = server();
    SecretKey key = SecretKey::generate();
    auto client = connect(builder(srv.http_url(), key));
    ASSERT_TRUE(client) << why(client);

    EXPECT_EQ(client->conn.version(), ProtocolVersion::V3);
    EXPECT_EQ(client->local_addr.to_string().rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(client->local_addr.port(), 0);
    EXPECT_EQ(srv.stats().challenge_auths, 1);
    EXPECT_EQ(srv.stats().header_auths, 0);
    EXPECT_EQ(srv.connected(), std::vector<std::string>{key.public_key().to_string()});

    auto ups = srv.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].target, "/relay");
    EXPECT_EQ(header(ups[0], "sec-websocket-protocol"), "taln-relay-v3, taln-relay-v2, taln-relay-v1");
    EXPECT_EQ(header(ups[0], "x-taln-relay-client-auth-v1"), "<none>");
    EXPECT_EQ(header(ups[0], "authorization"), "<none>");

    // A relay under a directory: the upgrade goes to that directory's "relay", and the version-3 challenge
    // answer binds the directory too (the relay checks it).
    auto nested = connect(builder(srv.http_url() + "sub/dir/"));
    ASSERT_TRUE(nested) << why(nested);
    EXPECT_EQ(srv.upgrades().back().target, "/sub/dir/relay");
    EXPECT_EQ(srv.stats().challenge_auths, 2);
}

TEST_F(RelayClientTest, TlsOffersKeyMaterialAuthentication) {
    auto& srv = server();
    auto client = connect(builder(srv.https_url()));
    ASSERT_TRUE(client) << why(client);
    EXPECT_EQ(srv.stats().header_auths, 1);
    EXPECT_EQ(srv.stats().challenge_auths, 0);  // no ClientAuth frame was needed
    auto ups = srv.upgrades();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(header(ups[0], "x-taln-relay-client-auth-v1").size(), kClientAuthHeaderLen);

    // A relay host written with a trailing dot is verified under the name without it.
    auto dotted = connect(builder(fmt::format("https://localhost.:{}/", srv.https_port())));
    ASSERT_TRUE(dotted) << why(dotted);
}

TEST_F(RelayClientTest, EveryVersionAuthenticatesByChallenge) {
    // With the header refused, the challenge answer must carry the right signature for each version (the
    // relay URL bound in for version 3), over TLS and plain connections.
    config.accept_key_material_header = false;
    for (int v : {1, 2, 3}) {
        config.versions = {v};
        relay.reset();
        auto& srv = server();
        for (bool tls : {false, true}) {
            SecretKey key = SecretKey::generate();
            auto client = connect(builder(tls ? srv.https_url() : srv.http_url(), key));
            ASSERT_TRUE(client) << "v" << v << " tls " << tls << ": " << why(client);
            EXPECT_EQ(static_cast<int>(client->conn.version()) + 1, v);
            EXPECT_EQ(srv.version_of(key.public_key().to_string()), v);
        }
        EXPECT_EQ(srv.stats().challenge_auths, 2);
        EXPECT_EQ(srv.stats().denied, 0);
    }
}

TEST_F(RelayClientTest, VersionNegotiationFailures) {
    config.versions = {1};
    auto& srv = server();

    auto b = builder(srv.http_url());
    b.min_protocol_version = ProtocolVersion::V2;
    auto r = connect(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::NoCommonProtocolVersion));
    EXPECT_EQ(r.error().to_string(),
              "Relay server supports none of the offered protocol versions: taln-relay-v3, taln-relay-v2");
    EXPECT_EQ(header(srv.upgrades().back(), "sec-websocket-protocol"), "taln-relay-v3, taln-relay-v2");

    // An answer naming a version below the minimum is a bad header, not a missing common version.
    config.versions = {1, 2, 3};
    relay.reset();
    auto& srv2 = server();
    b = builder(srv2.http_url());
    b.min_protocol_version = ProtocolVersion::V2;
    struct Case {
        std::optional<std::string> answer;
        const char* message;
    } cases[] = {
        {"taln-relay-v1", "Server replied with invalid taln-relay version header: taln-relay-v1"},
        {"Taln-Relay-V3", "Server replied with invalid taln-relay version header: Taln-Relay-V3"},
        {std::nullopt, "Server replied with invalid taln-relay version header: <empty>"},
        {"taln-relay-v3\xc3\xa9", "Server replied with invalid taln-relay version header: <empty>"},
    };
    for (const auto& c : cases) {
        srv2.answer_subprotocol(c.answer);
        r = connect(b);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ConnectError::BadVersionHeader));
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST_F(RelayClientTest, RefusedUpgrades) {
    auto& srv = server();
    struct Case {
        unsigned status;
        ConnectError kind;
        const char* message;
    } cases[] = {
        {403, ConnectError::UnexpectedUpgradeStatus, "Unexpected status during upgrade: 403 Forbidden"},
        {500, ConnectError::UnexpectedUpgradeStatus, "Unexpected status during upgrade: 500 Internal Server Error"},
        {426, ConnectError::NoCommonProtocolVersion,
         "Relay server supports none of the offered protocol versions: taln-relay-v3, taln-relay-v2, taln-relay-v1"},
    };
    for (const auto& c : cases) {
        srv.refuse_upgrades(c.status);
        auto r = connect(builder(srv.http_url()));
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(c.kind)) << r.error().chain_string();
        EXPECT_EQ(r.error().to_string(), c.message);
    }
}

TEST_F(RelayClientTest, DeniedAuthenticationCarriesTheReason) {
    auto& srv = server();
    srv.deny_auth("not on the list");
    auto r = connect(builder(srv.http_url()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::Handshake));
    EXPECT_EQ(handshake::denied_reason(r.error()), "not on the list");
    EXPECT_TRUE(srv.connected().empty());
}

TEST_F(RelayClientTest, AccessToken) {
    auto& srv = server();
    srv.require_token("t0ken");
    auto b = builder(srv.http_url());
    b.auth_token = "t0ken";
    auto client = connect(b);
    ASSERT_TRUE(client) << why(client);
    EXPECT_EQ(header(srv.upgrades().back(), "authorization"), "Bearer t0ken");

    // A token that is no valid header value fails after the dial, before any request is sent.
    b.auth_token = "t0ken\r\nx-evil: 1";
    auto r = connect(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::InvalidAuthToken));
    EXPECT_EQ(srv.upgrades().size(), 1u);
}

TEST_F(RelayClientTest, MissingTlsConfigurationFailsBeforeTheNetwork) {
    auto& srv = server();
    auto b = builder(fmt::format("https://localhost:{}/", srv.https_port()));
    b.tls_config.reset();
    support::log::Capture cap("taln_relay::client=debug");
    auto r = connect(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::MissingCryptoProvider));
    EXPECT_TRUE(resolver->lookups().empty());
    auto dialing = cap.find("Dialing relay by websocket");
    ASSERT_TRUE(dialing);
    EXPECT_EQ(dialing->field("dial_url"), fmt::format("wss://localhost:{}/relay", srv.https_port()));
}

TEST_F(RelayClientTest, CertificateForAnotherNameIsRefused) {
    auto& srv = server();
    resolver->set_addresses("relay.test", {asio::ip::make_address("127.0.0.1")});
    auto r = connect(builder(fmt::format("https://relay.test:{}/", srv.https_port())));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ConnectError::Tls)) << r.error().chain_string();
    EXPECT_EQ(r.error().to_string(), "tls connection failed");
}

TEST_F(RelayClientTest, UnreachableFirstAddressThenTheNext) {
    // 127.0.0.2 is loopback too, but the relay listens on 127.0.0.1 only: that attempt is refused and the
    // next address is tried at once.
    auto& srv = server();
    resolver->set_addresses("relay.test", {asio::ip::make_address("127.0.0.2"), asio::ip::make_address("127.0.0.1")});
    support::log::Capture cap("taln_relay::client::tls=debug");
    auto client = connect(builder(fmt::format("http://relay.test:{}/", srv.http_port())));
    ASSERT_TRUE(client) << why(client);
    auto failed = cap.find("failed to connect");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->field("addr"), fmt::format("127.0.0.2:{}", srv.http_port()));
}

// Terminates TLS in front of a plain proxy, so that it can be reached as an "https" proxy.
class TlsFront {
public:
    TlsFront(asio::io_context& ctx, const RelayPki& pki, std::uint16_t backend)
        : ssl_(asio::ssl::context::tls_server), acceptor_(ctx, {asio::ip::make_address("127.0.0.1"), 0}),
          backend_(backend) {
        ssl_.use_certificate_chain(asio::buffer(pki.leaf.pem));
        std::string key = key_pem(pki.leaf);
        ssl_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
        support::async::spawn(ctx.get_executor(), accept_loop(this)).detach();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

    template <class From, class To>
    static asio::awaitable<void> pipe(From& from, To& to) {
        std::array<char, 16384> buf{};
        for (;;) {
            auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }

    static asio::awaitable<void> serve(std::shared_ptr<Tls> tls, asio::ip::tcp::endpoint backend) {
        using namespace asio::experimental::awaitable_operators;
        auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
        if (hec) co_return;
        asio::ip::tcp::socket up(co_await asio::this_coro::executor);
        auto [cec] = co_await up.async_connect(backend, asio::as_tuple(asio::use_awaitable));
        if (cec) co_return;
        co_await (pipe(*tls, up) && pipe(up, *tls));
    }

    static asio::awaitable<void> accept_loop(TlsFront* self) {
        for (;;) {
            auto [ec, socket] = co_await self->acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            auto tls = std::make_shared<Tls>(std::move(socket), self->ssl_);
            asio::ip::tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), self->backend_);
            support::async::spawn(self->acceptor_.get_executor(), serve(std::move(tls), backend)).detach();
        }
    }

    asio::ssl::context ssl_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t backend_;
};

TEST_F(RelayClientTest, ThroughConnectProxy) {
    auto& srv = server();
    fixtures::ConnectProxy open_proxy(ex());
    // "Basic " + base64("user:pa ss") as the URL writes it ("pa%20ss").
    std::string credentials = "user:pa%20ss";
    fixtures::ConnectProxy guarded(
        ex(), 0,
        "Basic " + support::codec::base64_encode(
                       {reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()}));

    TlsFront open_front(ctx, pki, open_proxy.port());
    TlsFront guarded_front(ctx, pki, guarded.port());

    struct Case {
        fixtures::ConnectProxy* proxy;
        TlsFront* front;  // set: reach the proxy as "https://localhost:{front}/"
        const char* userinfo;
        bool tls;
        const char* outcome;
    } cases[] = {
        {&open_proxy, nullptr, "", false, "connected"},
        {&open_proxy, nullptr, "", true, "connected"},
        {&guarded, nullptr, "user:pa%20ss@", false, "connected"},
        {&guarded, nullptr, "user:pa%20ss@", true, "connected"},
        {&guarded, nullptr, "user:wrong@", false, "Failed proxy connection: 407 Proxy Authentication Required"},
        {&guarded, nullptr, "", false, "Failed proxy connection: 407 Proxy Authentication Required"},
        {&open_proxy, &open_front, "", true, "connected"},
        {&guarded, &guarded_front, "user:pa%20ss@", false, "connected"},
    };
    for (const auto& c : cases) {
        int tunnels = c.proxy->stats().tunnels;
        int header_auths = srv.stats().header_auths;
        auto b = builder(c.tls ? srv.https_url() : srv.http_url());
        b.proxy_url = *support::url::Url::parse(
            c.front ? fmt::format("https://{}localhost:{}/", c.userinfo, c.front->port())
                    : fmt::format("http://{}127.0.0.1:{}/", c.userinfo, c.proxy->port()));
        auto r = connect(b);
        std::string outcome = r ? "connected" : r.error().source() ? r.error().source()->to_string() : "?";
        EXPECT_EQ(outcome, c.outcome) << c.userinfo << " tls " << c.tls << " front " << (c.front != nullptr) << ": "
                                       << why(r);
        if (!r) continue;
        EXPECT_EQ(c.proxy->stats().tunnels, tunnels + 1);
        // Over TLS through the tunnel, key-material authentication still works.
        if (c.tls) {
            EXPECT_EQ(srv.stats().header_auths, header_auths + 1);
        }
        std::uint16_t port = c.tls ? srv.https_port() : srv.http_port();
        EXPECT_EQ(c.proxy->targets().back(),
                  fmt::format("CONNECT {}:{}", c.tls ? "localhost" : "127.0.0.1", port));
    }
}

asio::awaitable<std::optional<RecvItem>> next_item(ClientStream& s) {
    co_return co_await s.next();
}

asio::awaitable<support::Expected<void, Error>> send(ClientSink& sink, ClientToRelayMsg msg) {
    co_return co_await sink.send(msg);
}

asio::awaitable<support::Expected<void, Error>> close(ClientSink& sink) {
    co_return co_await sink.close();
}

std::string text(const std::optional<RecvItem>& item) {
    if (!item) return "end";
    if (!*item) return "error: " + item->error().chain_string();
    return debug_string(**item);
}

TEST_F(RelayClientTest, TwoClientsExchangeDatagrams) {
    auto& srv = server();
    SecretKey ka = SecretKey::generate();
    SecretKey kb = SecretKey::generate();
    auto a = connect(builder(srv.http_url(), ka));
    auto b = connect(builder(srv.https_url(), kb));
    ASSERT_TRUE(a && b);
    auto [a_stream, a_sink] = std::move(a->conn).split(ex());
    auto [b_stream, b_sink] = std::move(b->conn).split(ex());

    std::string payload = "hello through the relay";
    Datagrams d{EcnCodepoint::Ect0, 5, Bytes::copy_from({reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                          payload.size()})};
    ASSERT_TRUE(run(send(a_sink, to_relay::Datagrams{kb.public_key(), d})));
    auto got = run(next_item(b_stream));
    ASSERT_TRUE(got && *got) << text(got);
    auto* dg = std::get_if<to_client::Datagrams>(&**got);
    ASSERT_NE(dg, nullptr) << text(got);
    EXPECT_EQ(dg->remote_endpoint_id, ka.public_key());
    EXPECT_EQ(dg->datagrams.ecn, EcnCodepoint::Ect0);
    EXPECT_EQ(dg->datagrams.segment_size, 5);
    EXPECT_EQ(dg->datagrams.contents, d.contents);

    // And back, with a relay ping on the way.
    ASSERT_TRUE(run(send(b_sink, to_relay::Ping{{1, 2, 3, 4, 5, 6, 7, 8}})));
    EXPECT_EQ(text(run(next_item(b_stream))), "Pong([1, 2, 3, 4, 5, 6, 7, 8])");
    ASSERT_TRUE(run(send(b_sink, to_relay::Datagrams{ka.public_key(), Datagrams{std::nullopt, std::nullopt, d.contents}})));
    auto back = run(next_item(a_stream));
    ASSERT_TRUE(back && *back) << text(back);
    EXPECT_TRUE(std::holds_alternative<to_client::Datagrams>(**back));

    // When A leaves, B hears that A is gone.
    EXPECT_TRUE(run(close(a_sink)));
    auto gone = run(next_item(b_stream));
    ASSERT_TRUE(gone && *gone) << text(gone);
    auto* g = std::get_if<to_client::EndpointGone>(&**gone);
    ASSERT_NE(g, nullptr) << text(gone);
    EXPECT_EQ(g->endpoint_id, ka.public_key());
}

TEST_F(RelayClientTest, NegotiatedVersionReachesTheConnection) {
    // A Status frame is refused on a version-1 connection and accepted on a version-2 one.
    for (int v : {1, 2}) {
        config.versions = {v};
        relay.reset();
        auto& srv = server();
        SecretKey key = SecretKey::generate();
        auto client = connect(builder(srv.http_url(), key));
        ASSERT_TRUE(client) << why(client);
        auto [stream, sink] = std::move(client->conn).split(ex());
        ASSERT_TRUE(srv.send_frame(key.public_key().to_string(), {0x0d, 0x00}));
        auto item = run(next_item(stream));
        ASSERT_TRUE(item);
        if (v == 1) {
            ASSERT_FALSE(*item);
            ASSERT_NE(item->error().find<relay::Error>(), nullptr);
            EXPECT_TRUE(item->error().find<relay::Error>()->is(relay::Error::FrameNotAllowedInVersion));
        } else {
            ASSERT_TRUE(*item) << text(item);
            EXPECT_TRUE(std::holds_alternative<to_client::Status>(**item));
        }
    }
}

TEST_F(RelayClientTest, RelayCloseEndsTheStream) {
    auto& srv = server();
    SecretKey key = SecretKey::generate();
    auto client = connect(builder(srv.https_url(), key));
    ASSERT_TRUE(client) << why(client);
    auto [stream, sink] = std::move(client->conn).split(ex());
    ASSERT_TRUE(srv.close_client(key.public_key().to_string()));
    EXPECT_EQ(text(run(next_item(stream))), "end");
    auto after = sink.start_send(to_relay::Ping{{0, 0, 0, 0, 0, 0, 0, 0}});
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().is(SendError::StreamError));
    EXPECT_TRUE(run(close(sink)));
}

}  // namespace

// The endpoint's QUIC configurations: address-validation tokens shared by every outgoing connection and
// sealed by a key of each bind, the ALPN lists offered by connect and accepted after set_alpns.
#include "fixture.hpp"

#include "quic/conn/token_store.hpp"
#include "support/async/time.hpp"
#include "taln/endpoint/state.hpp"

namespace taln::endpoint::test {
namespace {

using namespace std::chrono_literals;

// One dial from `client` to `server`: whether the server saw the client's address as validated, and
// both ends' connections.
struct Dialled {
    bool validated = false;
    support::Expected<Connection, support::Error> client = support::unexpected(support::Error("not run"));
    support::Expected<Connection, support::Error> server = support::unexpected(support::Error("not run"));
};

net::awaitable<Dialled> dial_once(const Endpoint& client, const Endpoint& server, std::string alpn,
                                  ConnectOptions options = {}) {
    Dialled out;
    auto ex = co_await net::this_coro::executor;
    auto accepted = support::async::spawn(
        ex, [](Endpoint server, Dialled* out) -> net::awaitable<support::Expected<Connection, support::Error>> {
            auto in = co_await server.accept();
            if (!in) co_return support::unexpected(support::Error("no attempt"));
            out->validated = in->remote_address_validated();
            auto accepting = std::move(*in).accept();
            if (!accepting) co_return support::unexpected(accepting.error());
            co_return co_await accepting->wait();
        }(server, &out));
    auto connecting = co_await client.connect_with_opts(addr_of(server), std::move(alpn), std::move(options));
    if (!connecting) {
        out.client = support::unexpected(connecting.error());
        co_return out;
    }
    out.client = co_await connecting->wait();
    auto r = co_await support::async::timeout(support::async::Clock{}, 5s, accepted.join());
    if (r && r->is_completed()) out.server = std::move(r->value());
    co_return out;
}

// Polls (3 s at most) until the store holds tokens of `servers` servers.
net::awaitable<bool> store_holds(const quic::conn::TokenStore& store, std::size_t servers) {
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (store.server_count() != servers && std::chrono::steady_clock::now() < end) {
        co_await support::async::sleep(support::async::Clock{}, 20ms);
    }
    co_return store.server_count() == servers;
}

// A token the first server of one key gave is refused by the next bind of that key; the token the
// second bind gives on one connection validates the client's next connection, made with a fresh client
// configuration.
net::awaitable<void> tokens_across_binds() {
    auto client = co_await bind_local(1);
    const auto store = client.state()->static_config().token_store();
    auto server_a = co_await bind_local(2, alpns("tok/1"));
    auto first = co_await dial_once(client, server_a, "tok/1");
    EXPECT_TRUE(first.client) << first.client.error().chain_string();
    EXPECT_FALSE(first.validated);
    EXPECT_TRUE(co_await store_holds(*store, 1)) << "no token from the first server";
    co_await server_a.close();

    auto server_b = co_await bind_local(2, alpns("tok/1"));
    auto second = co_await dial_once(client, server_b, "tok/1");
    EXPECT_TRUE(second.client) << second.client.error().chain_string();
    EXPECT_TRUE(second.server) << second.server.error().chain_string();
    EXPECT_FALSE(second.validated) << "a token of the previous bind was accepted";
    EXPECT_TRUE(co_await store_holds(*store, 1)) << "no token from the second server";

    auto third = co_await dial_once(client, server_b, "tok/1");
    EXPECT_TRUE(third.client) << third.client.error().chain_string();
    EXPECT_TRUE(third.validated) << "the token of the previous connection was not presented";
    co_await client.close();
    co_await server_b.close();
}

TEST(QuicConfigs, TokensServeLaterConnectionsOnlyWithinOneServerBind) {
    Harness h;
    h.run(tokens_across_binds(), 30s);
}

// connect offers the primary ALPN and then the additional ones; set_alpns changes what later attempts
// may negotiate while a connection made before keeps its ALPN and stays usable.
net::awaitable<void> alpn_lists() {
    auto server = co_await bind_local(2, alpns("a/1"));
    auto client = co_await bind_local(1);

    auto before = co_await dial_once(client, server, "a/1");
    EXPECT_TRUE(before.client) << before.client.error().chain_string();
    EXPECT_TRUE(before.server) << before.server.error().chain_string();

    server.set_alpns(alpns("b/1"));
    struct Case {
        std::string what;
        std::string alpn;
        std::vector<std::string> additional;
        std::optional<std::string> negotiated;  // none: the handshake fails
    };
    const std::vector<Case> cases = {
        {"the replaced ALPN", "a/1", {}, std::nullopt},
        {"the new ALPN", "b/1", {}, "b/1"},
        {"the new ALPN as an additional one", "a/1", {"x/1", "b/1"}, "b/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectOptions options;
        options.additional_alpns = c.additional;
        auto d = co_await dial_once(client, server, c.alpn, std::move(options));
        if (!c.negotiated) {
            EXPECT_FALSE(d.client);
            EXPECT_FALSE(d.server);
            continue;
        }
        EXPECT_TRUE(d.client) << d.client.error().chain_string();
        EXPECT_TRUE(d.server) << d.server.error().chain_string();
        if (d.client && d.server) {
            EXPECT_EQ(d.client->alpn(), *c.negotiated);
            EXPECT_EQ(d.server->alpn(), *c.negotiated);
        }
    }

    if (before.client && before.server) {
        EXPECT_EQ(before.client->alpn(), "a/1");
        auto ex = co_await net::this_coro::executor;
        support::async::spawn(ex, echo_one(*before.server)).detach();
        EXPECT_EQ(co_await round_trip(*before.client, "still here"), "still here");
    }
    co_await client.close();
    co_await server.close();
}

TEST(QuicConfigs, AlpnListsOfConnectAndSetAlpns) {
    Harness h;
    h.run(alpn_lists(), 40s);
}

}  // namespace
}  // namespace taln::endpoint::test

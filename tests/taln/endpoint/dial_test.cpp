// Dialling by endpoint id alone: the remote's state merges what address lookup finds with what the
// caller gave and picks the path; with nothing to go on the dial fails at once with NoAddress.
#include "fixture.hpp"

#include "support/async/time.hpp"
#include "taln/address_lookup/pkarr.hpp"
#include "taln/socket/socket.hpp"
#include "tests/fixtures/record_relay/record_relay.hpp"
#include "tests/fixtures/relay_server/relay_server.hpp"


namespace taln::endpoint::test {
namespace {

using namespace std::chrono_literals;

support::url::Url dial_url(const std::string& text) { return support::url::Url::parse(text).value(); }

// A loopback endpoint with the given address-lookup services.
net::awaitable<Endpoint> bind_with_lookup(std::uint8_t n, std::vector<std::string> alpn_list,
                                          std::vector<std::shared_ptr<address_lookup::AddressLookupBuilder>> lookups) {
    auto ex = co_await net::this_coro::executor;
    auto b = Builder::empty()
                 .preset(Minimal{})
                 .secret_key(key(n))
                 .alpns(std::move(alpn_list))
                 .port_mapping(false)
                 .bind_addr(*taln_base::SocketAddr::parse("127.0.0.1:0"));
    for (auto& l : lookups) b = std::move(b).add_address_lookup(std::move(l));
    auto ep = co_await with_env_relays(std::move(b)).bind(ex);
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().chain_string());
    co_return *ep;
}

// Waits (10 s at most) until the record relay holds a record for `id` that names `relay_url` (a first
// record may come before the home relay is up).
net::awaitable<bool> wait_for_record(const fixtures::RecordRelay& records, const EndpointId& id,
                                     const std::string& relay_url) {
    const auto named = [&] {
        auto p = records.payload(id);
        return p && p->find(relay_url) != std::string::npos;
    };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!named() && std::chrono::steady_clock::now() < end) {
        co_await support::async::sleep(support::async::Clock{}, 50ms);
    }
    co_return named();
}

// The remote states count into the socket's own metrics: one connection, over the relay at first.
void expect_counted_in_socket(const Endpoint& ep) {
    const auto& m = *ep.socket()->metrics;
    EXPECT_EQ(m.num_conns_opened.get(), 1u);
    EXPECT_GE(m.transport_relay_paths_added.get(), 1u);
}

TEST(DialById, TheIdAloneReachesAServerWhoseRelayTheRecordRelayKnows) {
    Harness h;
    fixtures::RelayServer relay(h.executor());
    auto records = fixtures::RecordRelay::start();
    RelayEnv env(relay.http_url());
    h.run(
        [&]() -> net::awaitable<void> {
            std::vector<std::shared_ptr<address_lookup::AddressLookupBuilder>> publish;
            publish.push_back(std::make_shared<address_lookup::PkarrPublisherBuilder>(dial_url(records->url())));
            auto server = co_await bind_with_lookup(2, alpns("echo/1"), std::move(publish));
            std::vector<std::shared_ptr<address_lookup::AddressLookupBuilder>> resolve;
            resolve.push_back(std::make_shared<address_lookup::PkarrResolverBuilder>(dial_url(records->url())));
            auto client = co_await bind_with_lookup(1, {}, std::move(resolve));
            EXPECT_TRUE(co_await wait_for_record(*records, server.id(), relay.http_url()))
                << "the server published no record with its relay";

            auto ex = co_await net::this_coro::executor;
            auto accepted = support::async::spawn(ex, accept_and_echo(server));

            auto connecting = co_await client.connect(EndpointAddr(server.id()), "echo/1");
            EXPECT_TRUE(connecting) << connecting.error().chain_string();
            if (connecting) {
                auto conn = co_await connecting->wait();
                EXPECT_TRUE(conn) << conn.error().chain_string();
                if (conn) {
                    EXPECT_EQ(conn->remote_id(), server.id());
                    co_await expect_mebibyte_echoed(*conn, 11);
                }
            }
            (void)co_await support::async::timeout(support::async::Clock{}, 5s, accepted.join());
            expect_counted_in_socket(client);
            expect_counted_in_socket(server);
            // The record named only the relay, so the handshake went through it.
            EXPECT_GT(relay.stats().datagrams.load(), 0);
            EXPECT_GE(records->count("GET"), 1u);
            co_await client.close();
            co_await server.close();
        }(),
        60s);
}

// With nothing known and nothing found, the dial fails at once with the lookup's reason; it does not
// wait for a handshake time-out.
TEST(DialById, NothingKnownFailsPromptlyWithNoAddress) {
    Harness h;
    auto records = fixtures::RecordRelay::start();  // holds no record
    struct Case {
        const char* name;
        bool with_resolver;
        const char* reason;
    };
    const Case cases[] = {
        {"no lookup service", false, "No address lookup configured"},
        {"the record relay has no record", true, "All address lookup services failed or produced no results"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.run([&]() -> net::awaitable<void> {
            std::vector<std::shared_ptr<address_lookup::AddressLookupBuilder>> resolve;
            if (c.with_resolver) {
                resolve.push_back(std::make_shared<address_lookup::PkarrResolverBuilder>(dial_url(records->url())));
            }
            auto client = co_await bind_with_lookup(1, {}, std::move(resolve));
            const auto start = std::chrono::steady_clock::now();
            auto connecting = co_await client.connect(EndpointAddr(key(9).public_key()), "echo/1");
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_FALSE(connecting);
            if (!connecting) {
                EXPECT_TRUE(connecting.error().is(ConnectWithOptsError::NoAddress)) << connecting.error().chain_string();
                EXPECT_NE(connecting.error().chain_string().find(c.reason), std::string::npos)
                    << connecting.error().chain_string();
            }
            EXPECT_LT(took, 3s);
            co_await client.close();
        }());
    }
}

}  // namespace
}  // namespace taln::endpoint::test

// Engine::start on loopback with the relay fixture named by TALN_RELAY_URLS: it returns only once the
// endpoint's home relay is connected.
#include "loopback.hpp"

#include "tests/fixtures/relay_server/relay_server.hpp"

#include <cstdlib>

namespace tolvane::engine::test {
namespace {

// A loopback port that nothing listens on right now.
std::uint16_t free_port() {
    net::io_context io;
    net::ip::tcp::acceptor acceptor(io, net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST(EngineStart, WaitsForTheHomeRelayAndThenReturns) {
    const std::uint16_t port = free_port();
    ::setenv("TALN_RELAY_URLS", fmt::format("http://127.0.0.1:{}/", port).c_str(), 1);
    Loop loop;
    auto store = loop.run(store::Store::open(std::nullopt));
    ASSERT_TRUE(store);
    EngineOptions options;
    options.bind_addr = *taln_base::SocketAddr::parse("127.0.0.1:0");
    options.port_mapping = false;
    std::array<std::uint8_t, 32> secret{};
    secret.fill(50);
    auto starting = support::async::spawn(loop.executor(), Engine::start(*store, secret, true, options));
    // No relay yet: the start keeps waiting.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(starting.is_finished());
    // The relay comes up on the named port; the start completes.
    fixtures::RelayServerConfig config;
    config.http_port = port;
    fixtures::RelayServer relay(loop.executor(), config);
    // The report made while the relay was down found no relay; the next one comes with the re-STUN,
    // 20 to 26 s later, and its address-discovery probe may take its full 3 s.
    const auto end = std::chrono::steady_clock::now() + 45s;
    while (!starting.is_finished() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(starting.is_finished());
    auto started = starting.try_join();
    ASSERT_TRUE(started && started->is_completed() && started->value());
    auto engine = *started->value();
    EXPECT_FALSE(engine->advertised_addrs()["relay"].empty());
    loop.run(engine->endpoint().close());
    ::unsetenv("TALN_RELAY_URLS");
}

}  // namespace
}  // namespace tolvane::engine::test

// Loopback endpoints for the inbound stream tests: names from the endpoint tests' fixture, a dial that
// throws when the connection cannot be made, and raw text on stream halves.
#pragma once

#include "support/async/time.hpp"
#include "tests/taln/endpoint/fixture.hpp"

#include <stdexcept>
#include <string>

namespace tolvane::stream_lifecycle::test {

namespace net = boost::asio;
using namespace std::chrono_literals;
using taln::endpoint::test::addr_of;
using taln::endpoint::test::alpns;
using taln::endpoint::test::bind_local;
using taln::endpoint::test::Harness;
using taln::endpoint::test::round_trip;

// A connection from `client` to `server` with `alpn`.
inline net::awaitable<taln::endpoint::Connection> dial(taln::endpoint::Endpoint& client,
                                                       const taln::endpoint::Endpoint& server, std::string alpn) {
    auto connecting = co_await client.connect(addr_of(server), std::move(alpn));
    if (!connecting) throw std::runtime_error("connect: " + connecting.error().chain_string());
    auto conn = co_await connecting->wait();
    if (!conn) throw std::runtime_error("handshake: " + conn.error().chain_string());
    co_return std::move(*conn);
}

inline net::awaitable<void> write(quic::asio::SendStream& send, const std::string& text) {
    auto r = co_await send.async_write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(r);
}

inline net::awaitable<std::string> read_all(quic::asio::RecvStream& recv) {
    auto data = co_await recv.async_read_to_end(1 << 20);
    if (!data) co_return "<read failed>";
    co_return std::string(data->begin(), data->end());
}

}  // namespace tolvane::stream_lifecycle::test

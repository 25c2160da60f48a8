// Endpoints bound on loopback for the endpoint and router tests, run on one io_context thread.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../../quic/asio/fixture.hpp"
#include "support/log/log.hpp"
#include "taln/endpoint/connection.hpp"
#include "taln/endpoint/endpoint.hpp"
#include "taln/protocol/protocol.hpp"


// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace taln::endpoint::test {

using quic::asio::test::Harness;
namespace net = boost::asio;

// Names a relay in TALN_RELAY_URLS for the lifetime of the guard; bind_local then uses it.
struct RelayEnv {
    explicit RelayEnv(const std::string& url) { ::setenv(kEnvRelayUrls, url.c_str(), 1); }
    ~RelayEnv() { ::unsetenv(kEnvRelayUrls); }
};

// The builder with the relays TALN_RELAY_URLS names, if any: a test wants relays only where it asks.
inline Builder with_env_relays(Builder b) {
    if (auto env = relays::from_env()) b = std::move(b).relay_mode(RelayChoice::custom_map(std::move(*env)));
    return b;
}

// One ALPN as a list (g++ 12 refuses braced lists of string literals inside coroutines).
inline std::vector<std::string> alpns(std::string a) {
    std::vector<std::string> out;
    out.push_back(std::move(a));
    return out;
}

inline taln_base::SecretKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed);
}

// A Minimal endpoint on 127.0.0.1 (or [::1]) with the given key, ALPNs and hooks, and the relays that
// TALN_RELAY_URLS names (none without it).
inline net::awaitable<Endpoint> bind_local(std::uint8_t n, std::vector<std::string> alpns = {},
                                           EndpointHooksList hooks = {}, bool v6 = false) {
    auto ex = co_await net::this_coro::executor;
    auto addr = *taln_base::SocketAddr::parse(v6 ? "[::1]:0" : "127.0.0.1:0");
    auto builder = Builder::empty()
                       .preset(Minimal{})
                       .secret_key(key(n))
                       .alpns(std::move(alpns))
                       .hooks(std::move(hooks))
                       .port_mapping(false)  // no router discovery on the host network from a test
                       .bind_addr(addr);
    auto ep = co_await with_env_relays(std::move(builder)).bind(ex);
    if (!ep) throw std::runtime_error("bind failed: " + ep.error().chain_string());
    co_return *ep;
}

inline EndpointAddr addr_of(const Endpoint& ep) {
    EndpointAddr a(ep.id());
    a.insert(taln_base::TransportAddr(ep.bound_addr()));
    return a;
}

// Reads everything a stream brings, writes it back and finishes: an echo for one stream.
inline net::awaitable<void> echo_one(Connection conn, std::size_t limit = 1 << 20) {
    auto s = co_await conn.inner().async_accept_bi();
    if (!s) co_return;
    auto data = co_await s->second.async_read_to_end(limit);
    if (!data) co_return;
    (void)co_await s->first.async_write_all(std::span(*data));
    (void)s->first.finish();
    (void)co_await s->first.async_stopped();
}

// Accepts one connection and echoes its first stream (up to 4 MiB).
inline net::awaitable<void> accept_and_echo(Endpoint server) {
    auto in = co_await server.accept();
    if (!in) co_return;
    auto accepting = std::move(*in).accept();
    if (!accepting) co_return;
    auto conn = co_await accepting->wait();
    if (conn) co_await echo_one(*conn, 4 << 20);
}

// Sends 1 MiB of seeded random bytes on a new stream and expects exactly them back.
inline net::awaitable<void> expect_mebibyte_echoed(Connection& conn, std::uint32_t seed) {
    std::vector<std::uint8_t> payload(1 << 20);
    std::mt19937 rng(seed);
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    auto s = co_await conn.inner().async_open_bi();
    EXPECT_TRUE(s);
    if (!s) co_return;
    (void)co_await s->first.async_write_all(std::span<const std::uint8_t>(payload));
    (void)s->first.finish();
    auto back = co_await s->second.async_read_to_end(4 << 20);
    EXPECT_TRUE(back);
    if (back) {
        EXPECT_TRUE(*back == payload) << "echo differs, " << back->size() << " bytes";
    }
}

inline net::awaitable<std::string> round_trip(Connection& conn, std::string text) {
    auto s = co_await conn.inner().async_open_bi();
    if (!s) co_return "<open failed>";
    (void)co_await s->first.async_write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    (void)s->first.finish();
    auto data = co_await s->second.async_read_to_end(1 << 20);
    if (!data) co_return "<read failed>";
    co_return std::string(data->begin(), data->end());
}

}  // namespace taln::endpoint::test

/*
 * Runs real TLS handshakes over loopback TCP, with server and client as two coroutines on one
 * io_context. The client's asio stream gets its context and its server-name check from a
 * `TlsClientConfig`, so the test covers the path from that config to a verified stream. Each
 * coroutine turns its exceptions into its own `Outcome`, and the test reads both once the loop has
 * ended.
 */
#include "taln_relay/tls_asio.hpp"

#include "test_pki.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace {

using namespace taln_relay;
using namespace taln_relay::test;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// `done` is set last, after handshake and export, so a failed step leaves it false with the
// exception's text in `error`. A run cut off by the time limit leaves both `done` false and
// `error` empty.
struct Outcome {
    bool done = false;
    std::string error;
    std::vector<std::uint8_t> exported;
};

// The acceptor, context and outcome are held by reference and must outlive the loop's run.
asio::awaitable<void> serve(tcp::acceptor& acceptor, asio::ssl::context& ctx, Outcome& out) {
    try {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
        co_await tls.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        // Both sides ask for 32 bytes with the same label and an empty context, because the test
        // compares the two results byte for byte.
        out.exported.resize(32);
        SslKeyingMaterialExporter(tls.native_handle())
            .export_keying_material(out.exported, kKeyExportLabel, {});
        out.done = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
}

asio::awaitable<void> dial(tcp::endpoint server, const TlsClientConfig& config, std::string name,
                           Outcome& out) {
    try {
        tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect(server, asio::use_awaitable);
        asio::ssl::context ctx = asio_context(config);
        asio::ssl::stream<tcp::socket> tls(std::move(socket), ctx);
        // This has to come before the handshake, since it ties `name` to the connection that the
        // certificate is checked against.
        if (!config.prepare_connection(tls.native_handle(), name)) throw std::runtime_error("prepare");
        co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        out.exported.resize(32);
        SslKeyingMaterialExporter(tls.native_handle())
            .export_keying_material(out.exported, kKeyExportLabel, {});
        out.done = true;
    } catch (const std::exception& e) {
        out.error = e.what();
    }
}

// A TLS server on loopback presenting `leaf`, and a client dialling it with `config` under `name`.
std::pair<Outcome, Outcome> connect_over_loopback(const TestCert& leaf, const TlsClientConfig& config,
                                                  const std::string& name) {
    asio::io_context io;
    asio::ssl::context server_ctx(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(server_ctx.native_handle(), leaf.cert.get());
    SSL_CTX_use_PrivateKey(server_ctx.native_handle(), leaf.key.get());
    // Port 0 lets the system pick a free port. The acceptor listens as soon as it is constructed,
    // so the client may connect before `serve` reaches its accept.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::pair<Outcome, Outcome> out;
    asio::co_spawn(io, serve(acceptor, server_ctx, out.first), asio::detached);
    asio::co_spawn(io, dial(acceptor.local_endpoint(), config, name, out.second), asio::detached);
    // Returns early once both coroutines have ended; the limit only matters when one of them
    // hangs.
    io.run_for(std::chrono::seconds(10));
    return out;
}

TEST(TlsAsio, StreamsFromTheSharedContextVerifyAndExport) {
    TestCert ca = make_ca("Asio Test Root");
    TestCert leaf = make_leaf(&ca);

    auto trusted = CaTlsConfig::only({ca.der}).client_config(TlsProvider::defaults());
    ASSERT_TRUE(trusted);
    auto [server, client] = connect_over_loopback(leaf, *trusted, "relay.test");
    ASSERT_TRUE(client.done) << client.error;
    ASSERT_TRUE(server.done) << server.error;
    EXPECT_EQ(client.exported, server.exported);

    // The leaf carries the default name "relay.test", so the same trusted root must still refuse
    // "other.test".
    auto [server2, wrong_name] = connect_over_loopback(leaf, *trusted, "other.test");
    EXPECT_FALSE(wrong_name.done);
    EXPECT_NE(wrong_name.error.find("certificate verify failed"), std::string::npos) << wrong_name.error;

    auto untrusting = CaTlsConfig::only({make_ca("Unrelated").der}).client_config(TlsProvider::defaults());
    ASSERT_TRUE(untrusting);
    auto [server3, refused] = connect_over_loopback(leaf, *untrusting, "relay.test");
    EXPECT_FALSE(refused.done);
    EXPECT_NE(refused.error.find("certificate verify failed"), std::string::npos) << refused.error;
}

}  // namespace

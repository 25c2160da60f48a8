// The relay server fixture's probe answers, which the network report's captive-portal check and latency
// probe rely on.
#include "loopback.hpp"
#include "taln_relay/tls_asio.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace {

using namespace taln_relay;
using namespace taln_relay::test;
namespace asio = boost::asio;
using asio::ip::tcp;

// Sends `request` and reads the answer until the server closes the connection.
template <class Stream>
asio::awaitable<std::string> exchange(Stream& stream, std::string request) {
    // The request is a by-value parameter and so lives in the coroutine frame, which keeps the
    // buffer valid while the write is suspended.
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    std::string answer;
    // The read goes on until an error, and the server closing the connection is the normal one.
    // as_tuple returns that error as a value; without it the end of the stream would throw and the
    // collected answer would be lost.
    auto [ec, n] = co_await asio::async_read(stream, asio::dynamic_buffer(answer), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    co_return answer;
}

// A null tls means plain HTTP. Otherwise it must stay valid until the coroutine ends, because it
// is used after the connect has suspended.
asio::awaitable<std::string> get(std::uint16_t port, const TlsClientConfig* tls, std::string request) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
    if (!tls) {
        auto answering = exchange(socket, std::move(request));
        co_return co_await std::move(answering);
    }
    asio::ssl::context ctx = asio_context(*tls);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    // Must come before the handshake, which uses these settings. The name is the certificate's DNS
    // name, although the socket connects to 127.0.0.1.
    if (!tls->prepare_connection(stream.native_handle(), "localhost")) throw std::runtime_error("prepare");
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    auto answering = exchange(stream, std::move(request));
    co_return co_await std::move(answering);
}

TEST_F(LoopbackTest, ProbeAnswersOverHttpAndHttps) {
    RelayPki pki;
    // The relay runs on the same io_context as the client, so each run() below drives both ends.
    fixtures::RelayServer relay(ex(), pki.server_config());
    TlsClientConfig tls = pki.client_config();

    // Each case lists text that must and must not occur in the raw answer. extra_header is either
    // empty or a whole line with its own CRLF, so it can be pasted into the request.
    // "\r\n\r\npong" pins the body to the first byte after the blank line, and "/ping?x=1" shows
    // that a query does not change the route.
    struct Case {
        bool https;
        const char* path;
        const char* extra_header;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {false, "/generate_204", "X-Taln-Challenge: ts_127.0.0.1\r\n",
         {"HTTP/1.1 204 No Content\r\n", "\r\nx-taln-response: response ts_127.0.0.1\r\n"},
         {"Content-Length"}},
        {true, "/generate_204", "", {"HTTP/1.1 204 No Content\r\n"}, {"x-taln-response"}},
        {true, "/ping", "", {"HTTP/1.1 200 OK\r\n", "\r\n\r\npong"}, {}},
        {false, "/ping?x=1", "", {"HTTP/1.1 200 OK\r\n"}, {}},
        {false, "/elsewhere", "", {"HTTP/1.1 404 Not Found\r\n"}, {}},
    };
    for (const auto& c : cases) {
        // "Connection: close" asks the server to end the connection after one answer, which is
        // what exchange() waits for.
        std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n{}Connection: close\r\n\r\n",
                                          c.path, c.extra_header);
        // The one flag picks both the port and the TLS pointer, so the two cannot disagree.
        std::string answer = run(get(c.https ? relay.https_port() : relay.http_port(), c.https ? &tls : nullptr,
                                     std::move(request)));
        for (const auto& p : c.present) EXPECT_NE(answer.find(p), std::string::npos) << c.path << ": " << answer;
        for (const auto& a : c.absent) EXPECT_EQ(answer.find(a), std::string::npos) << c.path << ": " << answer;
    }
}

}  // namespace

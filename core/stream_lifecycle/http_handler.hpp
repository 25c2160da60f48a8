// The daemon's handler of the peer protocol: every bidirectional stream a peer opens carries one raw
// HTTP/1.1 request and is served by a task of its own, under a daemon-wide cap on concurrent streams
// (the semaphore of App). A stream that finds the cap reached is refused at once with a 503.
//
//     auto handler = std::make_shared<HttpHandler>(app);
//     auto router = RouterBuilder(endpoint).accept(std::string(tolvane::shared::kPeerAlpn), handler).spawn();
#pragma once

#include "support/async/clock.hpp"
#include "core/shared/exchange.hpp"
#include "taln/protocol/protocol.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace support::http {
class Client;
}
namespace tolvane::control {
class App;
}

namespace tolvane::stream_lifecycle {

// The exchange stream over a peer stream's halves (both outlive it).
class QuicExchangeStream final : public shared::ExchangeStream {
public:
    QuicExchangeStream(quic::asio::SendStream& send, quic::asio::RecvStream& recv) : send_(send), recv_(recv) {}
    boost::asio::awaitable<support::Expected<std::size_t, support::Error>> read(std::span<char> into) override;
    boost::asio::awaitable<bool> write_all(std::string_view bytes) override;
    void finish() override;

private:
    quic::asio::SendStream& send_;
    quic::asio::RecvStream& recv_;
};

inline constexpr std::size_t kDefaultMaxStreams = 256;

// The stream cap from the text of TOLVANE_MAX_STREAMS: a whole number from 1 to 4096 (blanks around it
// and a leading "+" allowed); anything else, or no value, gives kDefaultMaxStreams.
std::size_t max_streams_from(std::optional<std::string_view> value);
// The stream cap of this process's environment.
std::size_t max_streams();

struct StreamServices;

struct HttpHandlerOptions {
    // The HTTP client shared with the engine; none: the handler makes its own on first use.
    std::shared_ptr<support::http::Client> http;
    // The engine's side of the address exchange ("/.tolvane/addr"): its record function and its own
    // record. None: such requests end unanswered.
    std::optional<shared::ExchangeAnswerer> exchange;
    // Times the per-read limits of request heads and bodies (tests pass a virtual one).
    support::async::Clock clock = support::async::Clock::system();
};

class HttpHandler final : public taln::protocol::ProtocolHandler {
public:
    explicit HttpHandler(std::shared_ptr<control::App> app,
                         support::async::Clock clock = support::async::Clock::system());
    HttpHandler(std::shared_ptr<control::App> app, HttpHandlerOptions options);
    ~HttpHandler() override;

    std::string debug_string() const override { return "HttpHandler"; }
    // Serves the connection's streams until it ends; always succeeds.
    boost::asio::awaitable<support::Expected<void, support::Error>> accept(
        taln::protocol::Connection connection) override;

private:
    std::shared_ptr<const StreamServices> services(const boost::asio::any_io_executor& ex);

    std::shared_ptr<control::App> app_;
    HttpHandlerOptions options_;
    std::mutex mutex_;
    std::shared_ptr<const StreamServices> services_;  // made on the first connection
};

}  // namespace tolvane::stream_lifecycle

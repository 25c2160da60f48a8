// An in-memory WebSocket connection for the relay handshake and framed-connection tests. The test keeps a
// `FakeWsScript` and hands the transport to the code under test; it feeds incoming messages (or an error,
// or the end of the stream) and inspects what was queued and written.
//
// Like a real WebSocket client it answers a ping by queuing a pong (written by the next flush), answers
// the relay's Close with its own, and refuses binary messages once a Close was sent or received.
#pragma once

#include "support/async/channel.hpp"
#include "support/async/notify.hpp"
#include "taln_relay/websocket.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace taln_relay::test {

struct FakeWsState {
    struct End {};
    using Incoming = std::variant<WsMessage, support::Error, End>;

    explicit FakeWsState(
        std::pair<support::async::UnboundedSender<Incoming>, support::async::UnboundedReceiver<Incoming>> ch)
        : tx(std::move(ch.first)), rx(std::move(ch.second)) {}

    support::async::UnboundedSender<Incoming> tx;
    support::async::UnboundedReceiver<Incoming> rx;

    std::vector<WsMessage> queued;            // not flushed yet
    std::vector<WsMessage> written;           // flushed, in order (binary, automatic pongs, closes)
    std::size_t reads = 0;                    // messages handed out by read()
    std::vector<std::size_t> reads_at_flush;  // `reads` at every flush
    bool close_sent = false;
    bool close_received = false;
    bool shut_down = false;
    bool destroyed = false;
    std::optional<support::Error> flush_error;  // every flush fails with it while set
    bool hold_flush = false;                    // flushes wait while set (a relay that stops reading)
    support::async::Notify flush_released;      // wakes held flushes to look again
};

class FakeWs final : public WsTransport {
public:
    explicit FakeWs(std::shared_ptr<FakeWsState> s) : s_(std::move(s)) {}
    ~FakeWs() override { s_->destroyed = true; }

    boost::asio::awaitable<support::Expected<std::optional<WsMessage>, support::Error>> read() override {
        auto next = co_await s_->rx.recv();
        if (!next || std::holds_alternative<FakeWsState::End>(*next)) co_return std::optional<WsMessage>();
        if (auto* e = std::get_if<support::Error>(&*next)) co_return support::unexpected(*e);
        WsMessage msg = std::get<WsMessage>(std::move(*next));
        ++s_->reads;
        if (msg.kind == WsMessageKind::Ping) s_->queued.push_back({WsMessageKind::Pong, msg.payload});
        if (msg.kind == WsMessageKind::Close) {
            s_->close_received = true;
            if (!s_->close_sent) {
                s_->close_sent = true;
                s_->queued.push_back({WsMessageKind::Close, Bytes()});
            }
        }
        co_return std::optional<WsMessage>(std::move(msg));
    }

    support::Expected<void, support::Error> queue_binary(Bytes payload) override {
        if (is_closed()) return support::unexpected(support::Error("Trying to work with closed connection"));
        s_->queued.push_back({WsMessageKind::Binary, std::move(payload)});
        return {};
    }

    support::Expected<void, support::Error> queue_close(std::uint16_t code) override {
        if (s_->close_sent)
            return support::unexpected(support::Error("Trying to work with closed connection"));
        s_->close_sent = true;
        std::vector<std::uint8_t> body{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
        s_->queued.push_back({WsMessageKind::Close, Bytes::from_vector(std::move(body))});
        return {};
    }

    bool is_closed() const override { return s_->close_sent || s_->close_received; }

    boost::asio::awaitable<support::Expected<void, support::Error>> flush() override {
        s_->reads_at_flush.push_back(s_->reads);
        while (s_->hold_flush) co_await s_->flush_released.notified().wait();
        if (s_->flush_error) co_return support::unexpected(*s_->flush_error);
        for (auto& m : s_->queued) s_->written.push_back(std::move(m));
        s_->queued.clear();
        co_return support::Expected<void, support::Error>();
    }

    boost::asio::awaitable<support::Expected<void, support::Error>> shutdown() override {
        s_->shut_down = true;
        co_return support::Expected<void, support::Error>();
    }

private:
    std::shared_ptr<FakeWsState> s_;
};

// The test's side of a FakeWs.
class FakeWsScript {
public:
    FakeWsScript()
        : s_(std::make_shared<FakeWsState>(support::async::unbounded_channel<FakeWsState::Incoming>())) {}

    std::unique_ptr<WsTransport> transport() const { return std::make_unique<FakeWs>(s_); }
    FakeWsState& state() const { return *s_; }

    void binary(std::vector<std::uint8_t> bytes) const {
        push({WsMessageKind::Binary, Bytes::from_vector(std::move(bytes))});
    }
    void text(std::string_view t) const {
        push({WsMessageKind::Text,
              Bytes::copy_from({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()})});
    }
    void ping(std::vector<std::uint8_t> payload = {}) const {
        push({WsMessageKind::Ping, Bytes::from_vector(std::move(payload))});
    }
    void pong() const { push({WsMessageKind::Pong, Bytes()}); }
    void close() const { push({WsMessageKind::Close, Bytes()}); }
    void error(std::string_view message) const { (void)s_->tx.send(support::Error(std::string(message))); }
    void end() const { (void)s_->tx.send(FakeWsState::End{}); }
    // Flushes wait from now on, until release_flush().
    void hold_flush() const { s_->hold_flush = true; }
    void release_flush() const {
        s_->hold_flush = false;
        s_->flush_released.notify_waiters();
    }

    // What was written, by kind.
    std::vector<Bytes> written(WsMessageKind kind) const {
        std::vector<Bytes> out;
        for (const auto& m : s_->written) {
            if (m.kind == kind) out.push_back(m.payload);
        }
        return out;
    }

private:
    void push(WsMessage m) const { (void)s_->tx.send(std::move(m)); }
    std::shared_ptr<FakeWsState> s_;
};

inline std::vector<std::uint8_t> to_vector(const Bytes& b) {
    return {b.span().begin(), b.span().end()};
}

}  // namespace taln_relay::test

#include "taln_relay/conn.hpp"

#include "fake_ws.hpp"
#include "support/async/harness.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/codec/codec.hpp"

#include <gtest/gtest.h>

namespace {

using support::Error;
using support::async::test::VirtualFixture;
using taln_base::PublicKey;
using taln_base::SecretKey;
using namespace taln_relay;
using taln_relay::test::FakeWsScript;
using taln_relay::test::to_vector;
namespace asio = boost::asio;
using namespace std::chrono_literals;

using ByteVec = std::vector<std::uint8_t>;

ByteVec ping_frame(std::uint8_t b) {
    return {0x09, b, b, b, b, b, b, b, b};
}

struct ConnTest : VirtualFixture {
    FakeWsScript ws;

    std::pair<ClientStream, ClientSink> open(ProtocolVersion v = ProtocolVersion::V3) {
        return Conn(ws.transport(), KeyCache(8), v).split(ex());
    }

    std::optional<RecvItem> next(ClientStream& s) { return value(s.next()); }
};

std::string item_text(const std::optional<RecvItem>& item) {
    if (!item) return "end";
    if (!*item) return "error: " + item->error().chain_string();
    return debug_string(**item);
}

TEST_F(ConnTest, QueuedFramesAreWrittenOnFlush) {
    auto [stream, sink] = open();
    ASSERT_TRUE(sink.start_send(to_relay::Ping{{1, 1, 1, 1, 1, 1, 1, 1}}));
    ASSERT_TRUE(sink.start_send(to_relay::Pong{{2, 2, 2, 2, 2, 2, 2, 2}}));
    EXPECT_TRUE(ws.state().written.empty());

    // An oversized message is refused and leaves the connection usable.
    PublicKey dst = SecretKey::generate().public_key();
    auto big = sink.start_send(
        to_relay::Datagrams{dst, Datagrams{std::nullopt, std::nullopt, Bytes::from_vector(ByteVec(65503))}});
    ASSERT_FALSE(big);
    EXPECT_TRUE(big.error().is(SendError::ExceedsMaxPacketSize));

    ASSERT_TRUE(value(sink.flush()));
    auto written = ws.written(WsMessageKind::Binary);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(support::codec::hex_encode(written[0].span()), "090101010101010101");
    EXPECT_EQ(support::codec::hex_encode(written[1].span()), "0a0202020202020202");

    ASSERT_TRUE(value(sink.send(to_relay::Ping{{3, 3, 3, 3, 3, 3, 3, 3}})));
    EXPECT_EQ(ws.written(WsMessageKind::Binary).size(), 3u);
}

TEST_F(ConnTest, BadItemsDoNotEndTheStream) {
    auto [stream, sink] = open();
    ws.text("hello");
    ws.binary(ping_frame(1));
    ws.binary({0x0e});
    ws.pong();
    ws.binary({0x0a, 2, 2, 2, 2, 2, 2, 2, 2});

    auto text = next(stream);
    ASSERT_TRUE(text && !*text);
    EXPECT_TRUE(text->error().is(RecvError::StreamError));
    EXPECT_EQ(text->error().chain_string(), "Stream error: websocket message of unsupported type");

    EXPECT_EQ(item_text(next(stream)), "Ping([1, 1, 1, 1, 1, 1, 1, 1])");

    auto bad = next(stream);
    ASSERT_TRUE(bad && !*bad);
    EXPECT_TRUE(bad->error().is(RecvError::Protocol));
    EXPECT_EQ(bad->error().chain_string(), "RecvError::Protocol: Error::FrameTypeError: frame type unknown");

    // The WebSocket pong is not an item.
    EXPECT_EQ(item_text(next(stream)), "Pong([2, 2, 2, 2, 2, 2, 2, 2])");
}

TEST_F(ConnTest, AutomaticPongIsFlushedBeforeTheNextRead) {
    auto [stream, sink] = open();
    ws.ping({7, 7});
    ws.binary(ping_frame(1));
    EXPECT_EQ(item_text(next(stream)), "Ping([1, 1, 1, 1, 1, 1, 1, 1])");
    // One flush, after the ping (read 1) and before the frame (read 2) was read.
    EXPECT_EQ(ws.state().reads_at_flush, std::vector<std::size_t>{1});
    auto pongs = ws.written(WsMessageKind::Pong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(to_vector(pongs[0]), (ByteVec{7, 7}));
}

TEST_F(ConnTest, RelayCloseEndsTheStreamAndRefusesSends) {
    auto [stream, sink] = open();
    ws.binary(ping_frame(1));
    ws.close();
    ws.binary(ping_frame(2));  // after the Close: never read
    EXPECT_EQ(item_text(next(stream)), "Ping([1, 1, 1, 1, 1, 1, 1, 1])");
    EXPECT_EQ(item_text(next(stream)), "end");
    EXPECT_EQ(item_text(next(stream)), "end");
    // The answering Close went out with the stream's end.
    EXPECT_EQ(ws.written(WsMessageKind::Close).size(), 1u);

    auto sent = sink.start_send(to_relay::Ping{});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(SendError::StreamError));
    EXPECT_EQ(sent.error().chain_string(), "Stream error: Trying to work with closed connection");
}

TEST_F(ConnTest, TransportFailureIsReportedOnceThenTheStreamEnds) {
    auto [stream, sink] = open();
    ws.error("connection reset by peer");
    ws.binary(ping_frame(1));
    auto failed = next(stream);
    ASSERT_TRUE(failed && !*failed);
    EXPECT_TRUE(failed->error().is(RecvError::StreamError));
    EXPECT_EQ(failed->error().chain_string(), "Stream error: connection reset by peer");
    EXPECT_EQ(item_text(next(stream)), "end");
}

TEST_F(ConnTest, EndOfStreamEndsTheStream) {
    auto [stream, sink] = open();
    ws.end();
    EXPECT_EQ(item_text(next(stream)), "end");
}

TEST_F(ConnTest, ProtocolVersionDecidesWhichNoticesAreAccepted) {
    for (auto v : {ProtocolVersion::V1, ProtocolVersion::V2, ProtocolVersion::V3}) {
        FakeWsScript script;
        auto [stream, sink] = Conn(script.transport(), KeyCache(8), v).split(ex());
        script.binary({0x0d, 0x00});
        script.binary({0x0b, 'o', 'k'});
        auto status = value(stream.next());
        auto health = value(stream.next());
        ASSERT_TRUE(status && health);
        EXPECT_EQ(static_cast<bool>(*status), v != ProtocolVersion::V1);
        EXPECT_EQ(static_cast<bool>(*health), v == ProtocolVersion::V1);
        const auto& refused = v == ProtocolVersion::V1 ? *status : *health;
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().source()->is(relay::Error::FrameNotAllowedInVersion));
    }
}

TEST_F(ConnTest, ReceivingIsCancellationSafeInSelects) {
    auto [stream, sink] = open();
    auto first = value([](ClientStream& s, support::async::Clock clock) -> asio::awaitable<std::size_t> {
        auto r = co_await support::async::select_biased(s.on_next(), support::async::on_sleep(clock, 1s));
        co_return r.index();
    }(stream, clock));
    EXPECT_EQ(first, 1u);

    ws.binary(ping_frame(4));
    settle();
    auto second = value([](ClientStream& s, support::async::Clock clock) -> asio::awaitable<std::string> {
        auto r = co_await support::async::select_biased(support::async::on_sleep(clock, 1s), s.on_next());
        if (r.index() != 1) co_return "sleep";
        co_return item_text(std::get<1>(r));
    }(stream, clock));
    EXPECT_EQ(second, "Ping([4, 4, 4, 4, 4, 4, 4, 4])");
}

TEST_F(ConnTest, ReadAheadIsBounded) {
    auto [stream, sink] = open();
    for (int i = 0; i < 20; ++i) ws.binary(ping_frame(static_cast<std::uint8_t>(i)));
    settle();
    // The reader holds one decoded message beyond what the queue takes.
    EXPECT_LE(ws.state().reads, kReadAheadMessages + 1);
    for (int i = 0; i < 20; ++i) {
        auto item = next(stream);
        ASSERT_TRUE(item && *item);
        EXPECT_EQ(std::get<to_client::Ping>(**item).data[0], i);
    }
}

TEST_F(ConnTest, CloseSendsCloseDiscardsUntilTheEndAndShutsDown) {
    auto [stream, sink] = open();
    auto closing =
        support::async::spawn(ex(), [](ClientSink& s) -> asio::awaitable<support::Expected<void, Error>> {
            co_return co_await s.close();
        }(sink));
    settle();
    // Our Close is out; the close waits for the relay to end the stream.
    auto closes = ws.written(WsMessageKind::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(to_vector(closes[0]), (ByteVec{0x03, 0xe8}));
    EXPECT_FALSE(closing.is_finished());
    EXPECT_FALSE(ws.state().shut_down);

    ws.binary(ping_frame(1));  // discarded
    ws.close();
    settle();
    ASSERT_TRUE(closing.is_finished());
    auto result = closing.try_join();
    ASSERT_TRUE(result->is_completed());
    EXPECT_TRUE(result->value());
    EXPECT_TRUE(ws.state().shut_down);
    EXPECT_EQ(item_text(next(stream)), "end");
    EXPECT_FALSE(sink.start_send(to_relay::Ping{}));
}

TEST_F(ConnTest, CloseReportsAFlushFailureAndStillShutsDown) {
    auto [stream, sink] = open();
    ws.state().flush_error = Error("broken pipe");
    ws.end();
    auto closed = value(sink.close());
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().is(SendError::StreamError));
    EXPECT_EQ(closed.error().chain_string(), "Stream error: broken pipe");
    EXPECT_TRUE(ws.state().shut_down);
}

TEST_F(ConnTest, DroppingBothHalvesReleasesTheConnection) {
    {
        auto halves = open();
        settle();
        EXPECT_FALSE(ws.state().destroyed);
    }
    settle();
    EXPECT_TRUE(ws.state().destroyed);
}

}  // namespace

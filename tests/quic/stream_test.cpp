// The stream layer on its own: two stream sets exchange frames through a tiny in-memory link where
// each "packet" can be delivered, lost or acknowledged by hand.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "quic/stream/buffers.hpp"
#include "quic/stream/stream_set.hpp"
#include "quic/wire/codepoints.hpp"

namespace quic::stream {
namespace {

namespace ft = wire::frame_type;
using Kind = StreamError::Kind;

// Test data in which misplaced bytes show up. The i * 7 part alone repeats every 256 bytes, so i
// >> 8 shifts each block: with seed 0, byte 0 is 0 and byte 256 is 1. A block delivered 256 bytes
// off therefore does not compare equal.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

// Turns one side's receive settings into the limits the other side must obey. The single stream
// window serves all three kinds of stream.
wire::TransportParameters params_of(const StreamSettings& s) {
    wire::TransportParameters p;
    p.initial_max_data = s.receive_window;
    p.initial_max_stream_data_bidi_local = s.stream_receive_window;
    p.initial_max_stream_data_bidi_remote = s.stream_receive_window;
    p.initial_max_stream_data_uni = s.stream_receive_window;
    p.initial_max_streams_bidi = s.max_streams_bidi;
    p.initial_max_streams_uni = s.max_streams_uni;
    return p;
}

// What one packet carried. The records are handed back to the sender when the packet is
// acknowledged or lost; the types only let tests ask which frames were sent.
struct Sent {
    std::vector<FrameRecord> records;
    std::vector<std::uint64_t> types;
};

// Collects what write_frames reports while it fills a packet. A fresh one is used per packet, so
// records of different packets never mix.
struct Recorder final : FrameSink {
    Sent packet;
    void record(const FrameRecord& r) override { packet.records.push_back(r); }
    void written(const wire::Frame& f) override { packet.types.push_back(wire::frame_type_of(f)); }
};

// One endpoint's stream set and the packets it sent.
struct End {
    StreamSet set;
    std::vector<Sent> sent;
    std::vector<StreamEvent> events;
    End(Side side, const StreamSettings& s) : set(side, s) {}
    // Moves the pending events to the end of the list. The list is not emptied afterwards, so
    // count() gives totals since the start of the test, not since the last step.
    void drain_events() {
        while (auto e = set.poll_event()) events.push_back(*e);
    }
    template <class T>
    std::size_t count() const {
        std::size_t n = 0;
        for (const auto& e : events) n += std::holds_alternative<T>(e);
        return n;
    }
};

// Hands a decoded frame to its handler and passes the handler's error on. Other frame types, such
// as DATA_BLOCKED and STREAMS_BLOCKED, are accepted without effect, so tests see those only
// through the sender's recorded types.
support::Expected<void, TransportError> dispatch(StreamSet& to, const wire::Frame& f) {
    return std::visit(
        [&](const auto& x) -> support::Expected<void, TransportError> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, wire::StreamFrame>) return to.on_stream(x);
            else if constexpr (std::is_same_v<T, wire::ResetStream>) return to.on_reset_stream(x);
            else if constexpr (std::is_same_v<T, wire::StopSending>) return to.on_stop_sending(x);
            else if constexpr (std::is_same_v<T, wire::MaxData>) return to.on_max_data(x);
            else if constexpr (std::is_same_v<T, wire::MaxStreamData>) return to.on_max_stream_data(x);
            else if constexpr (std::is_same_v<T, wire::MaxStreams>) return to.on_max_streams(x);
            else if constexpr (std::is_same_v<T, wire::StreamDataBlocked>) return to.on_stream_data_blocked(x);
            else return {};
        },
        f);
}

struct Pair {
    End client, server;
    explicit Pair(StreamSettings cs = {}, StreamSettings ss = {})
        : client(Side::client, cs), server(Side::server, ss) {
        // The limits cross over: the client is bound by the server's settings and the server by
        // the client's. Without this exchange neither side would know how much it may send.
        client.set.set_peer_limits(params_of(ss));
        server.set.set_peer_limits(params_of(cs));
    }
    // Compares addresses, so the argument must be this pair's own client or server, not a copy.
    End& peer(End& e) { return &e == &client ? server : client; }

    // Builds one packet of at most `room` bytes at `from`; delivers it unless `deliver` is false.
    // Returns the index of the packet in from.sent (nothing written: no packet).
    std::optional<std::size_t> send(End& from, bool deliver = true, std::size_t room = 1200) {
        std::vector<std::uint8_t> buf(room);
        wire::Writer w(buf);
        Recorder rec;
        // The frames are really encoded into the buffer and decoded again on delivery, so the test
        // covers the wire form as well. A smaller room forces data to be split over more packets.
        from.set.write_frames(w, rec, true);
        if (w.written() == 0) return std::nullopt;
        // The packet is kept even when it is not delivered, so that its index can later be passed
        // to ack() or lose().
        from.sent.push_back(rec.packet);
        if (deliver) {
            auto r = receive(peer(from), std::span(buf).first(w.written()));
            EXPECT_TRUE(r) << (r ? "" : r.error().reason);
        }
        // Both sides may have news: sending can free room for the sender's writer, and delivery
        // can raise events at the receiver.
        from.drain_events();
        peer(from).drain_events();
        return from.sent.size() - 1;
    }

    // Decodes and applies frames until the payload is used up. The first handler error ends the
    // packet, leaving later frames unapplied; a frame that cannot be decoded fails the test.
    static support::Expected<void, TransportError> receive(End& to, std::span<const std::uint8_t> payload) {
        wire::Reader r(payload);
        while (!r.empty()) {
            auto f = wire::decode_frame(r);
            EXPECT_TRUE(f);
            if (!f) break;
            auto res = dispatch(to.set, *f);
            if (!res) return res;
        }
        return {};
    }

    // Reports every frame of the packet as acknowledged. Delivery alone tells the sender nothing,
    // so packets sent by hand need this call, or lose(), before their data is settled.
    void ack(End& from, std::size_t packet) {
        for (const auto& r : from.sent[packet].records) from.set.on_acked(r);
        from.drain_events();
    }
    void lose(End& from, std::size_t packet) {
        for (const auto& r : from.sent[packet].records) from.set.on_lost(r);
        from.drain_events();
    }
    // Sends and acknowledges in both directions until nothing is left to send.
    void settle() {
        // A frame from the server can give the client something new to send, so only a full round
        // without a packet from either side counts as finished. The cap of 100 rounds turns an
        // endless exchange into a test failure.
        for (int i = 0; i < 100; ++i) {
            bool any = false;
            for (End* e : {&client, &server}) {
                while (auto p = send(*e)) {
                    ack(*e, *p);
                    any = true;
                }
            }
            if (!any) return;
        }
        ADD_FAILURE() << "never settled";
    }
};

// Looks at what was sent, so a frame in a packet that was never delivered counts too.
bool sent_type(const End& e, std::uint64_t type) {
    for (const auto& p : e.sent)
        for (auto t : p.types)
            if (t == type) return true;
    return false;
}

// Reads until the stream ends or a read fails, for example because no more data is there yet. The
// flag is only ever set to true, so the caller must initialise it to false to tell the two apart.
std::vector<std::uint8_t> read_all(StreamSet& s, StreamId id, bool* end = nullptr) {
    std::vector<std::uint8_t> out;
    std::uint8_t buf[777];
    for (;;) {
        auto r = s.read(id, buf);
        if (!r) break;
        if (r->end) {
            if (end) *end = true;
            break;
        }
        out.insert(out.end(), buf, buf + r->bytes);
    }
    return out;
}

TEST(StreamFlowControl, WritesStopAtTheStreamWindowUntilTheReaderConsumes) {
    StreamSettings small;
    small.stream_receive_window = 4000;
    Pair p(small, small);
    auto id = p.client.set.open(Dir::bi);
    ASSERT_TRUE(id);
    const auto data = bytes(10000);
    auto w = p.client.set.write(*id, data);
    ASSERT_TRUE(w);
    // The write is cut short at the stream window instead of failing; only the next one, with no
    // room at all, is refused as blocked.
    EXPECT_EQ(*w, 4000u);
    auto again = p.client.set.write(*id, std::span(data).subspan(4000));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, Kind::blocked);
    p.settle();
    EXPECT_TRUE(sent_type(p.client, ft::stream_data_blocked));

    auto got = p.server.set.accept(Dir::bi);
    ASSERT_EQ(got, *id);
    // Reading half the window is not yet enough for an update; a little more is.
    std::vector<std::uint8_t> buf(2000);
    ASSERT_EQ(p.server.set.read(*id, buf)->bytes, 2000u);
    p.settle();
    // Exactly 2000 of 4000 bytes read does not pass the half-window mark, so no new limit reached
    // the client.
    EXPECT_EQ(p.client.count<StreamWritable>(), 0u);
    ASSERT_EQ(p.server.set.read(*id, std::span(buf).first(1))->bytes, 1u);
    p.settle();
    EXPECT_TRUE(sent_type(p.server, ft::max_stream_data));
    EXPECT_EQ(p.client.count<StreamWritable>(), 1u);
    w = p.client.set.write(*id, std::span(data).subspan(4000));
    ASSERT_TRUE(w);
    // The client has used 4000 of the new limit of 6001.
    EXPECT_EQ(*w, 2001u);  // up to the new limit, 2001 + 4000
}

TEST(StreamFlowControl, TheConnectionWindowIsSharedByAllStreams) {
    StreamSettings s;
    s.receive_window = 6000;
    Pair p(s, s);
    auto a = p.client.set.open(Dir::uni);
    auto b = p.client.set.open(Dir::uni);
    ASSERT_TRUE(a && b);
    const auto data = bytes(4000);
    EXPECT_EQ(*p.client.set.write(*a, data), 4000u);
    // Stream a took 4000 of the 6000 bytes the connection allows, so b gets the remaining 2000
    // although its own window has more room.
    EXPECT_EQ(*p.client.set.write(*b, data), 2000u);
    auto blocked = p.client.set.write(*b, std::span(data).subspan(2000));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, Kind::blocked);
    p.settle();
    EXPECT_TRUE(sent_type(p.client, ft::data_blocked));
    // The reader takes 3001 bytes of stream a: the connection window opens by as much.
    ASSERT_EQ(p.server.set.accept(Dir::uni), *a);
    std::vector<std::uint8_t> buf(3001);
    ASSERT_EQ(p.server.set.read(*a, buf)->bytes, 3001u);
    p.settle();
    EXPECT_TRUE(sent_type(p.server, ft::max_data));
    // Only b had a refused write, so only one stream is told to try again, even though the bytes
    // were read from a.
    EXPECT_EQ(p.client.count<StreamWritable>(), 1u);
    // The limit rises to 6000 + 3001 = 9001, which covers the last 2000 bytes of b.
    EXPECT_EQ(*p.client.set.write(*b, std::span(data).subspan(2000)), 2000u);
}

// Writers are held close to the sender: bytes written and not yet sent once are bounded, room comes
// back as new bytes leave (resent ones free nothing), and every byte still arrives in order.
TEST(StreamFlowControl, UnsentBytesAreBoundedAndRoomReturnsAsNewBytesLeave) {
    StreamSettings s;
    s.unsent_limit = 4000;
    Pair p(s, s);
    auto id = p.client.set.open(Dir::uni);
    ASSERT_TRUE(id);
    const auto data = bytes(20000);
    std::size_t written = 0;
    auto w = p.client.set.write(*id, data);
    ASSERT_TRUE(w);
    // Here the sender's own limit on unsent bytes stops the write, not a window granted by the
    // peer.
    EXPECT_EQ(*w, 4000u);
    written += *w;
    ASSERT_FALSE(p.client.set.write(*id, std::span(data).subspan(written)));

    auto stream_bytes = [&](std::size_t packet) {
        std::size_t n = 0;
        // Records of other kinds carry no stream data and count as zero.
        for (const auto& r : p.client.sent[packet].records) n += r.kind == FrameRecord::Kind::stream ? r.len : 0;
        return n;
    };
    // Less than half the limit left: the writer still waits.
    auto first = p.send(p.client, false);
    ASSERT_TRUE(first);
    EXPECT_EQ(p.client.count<StreamWritable>(), 0u);
    auto second = p.send(p.client, false);
    ASSERT_TRUE(second);
    // One packet of at most 1200 bytes frees less than half of 4000; the second takes the freed
    // room past 2000, and the writer is woken once.
    ASSERT_EQ(p.client.count<StreamWritable>(), 1u);
    w = p.client.set.write(*id, std::span(data).subspan(written));
    ASSERT_TRUE(w);
    // The freed room is exactly the stream data in the two packets, without their frame headers.
    EXPECT_EQ(*w, stream_bytes(*first) + stream_bytes(*second));
    written += *w;

    // A lost packet goes again first; its bytes were sent once already and free no room.
    p.lose(p.client, *first);
    auto resent = p.send(p.client, false);
    ASSERT_TRUE(resent);
    // Offset 0 shows that the lost range went ahead of the new bytes that were waiting.
    EXPECT_EQ(p.client.sent[*resent].records.front().offset, 0u);
    EXPECT_EQ(p.client.count<StreamWritable>(), 1u);
    ASSERT_FALSE(p.client.set.write(*id, std::span(data).subspan(written)));

    // The packets held back above count as lost too; then everything is sent and acknowledged: the
    // writer finishes and the reader gets every byte in order.
    p.lose(p.client, *second);
    // None of the three packets was delivered. Unless each is reported lost, the sender goes on
    // waiting for its acknowledgement and the reader never gets past the gap.
    p.lose(p.client, *resent);
    std::vector<std::uint8_t> got;
    // Each round sends what is buffered, tops the buffer up and reads what arrived. A refused
    // write is simply tried again next round, and the round limit keeps a stall from hanging the
    // test.
    for (int round = 0; round < 100 && (written < data.size() || got.size() < data.size()); ++round) {
        p.settle();
        if (written < data.size()) {
            if (auto more = p.client.set.write(*id, std::span(data).subspan(written))) written += *more;
        }
        // The server learns of the stream only from the first delivered packet, and that comes
        // with the first settle().
        if (round == 0) {
            ASSERT_EQ(p.server.set.accept(Dir::uni), *id);
        }
        auto part = read_all(p.server.set, *id);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, data);
}

// Frames a peer must not send, and the connection error each one is.
TEST(StreamFrames, ViolationsCloseTheConnectionWithTheRightCode) {
    // Ten bytes sent at offset 91 end at 101, one past the window of 100.
    const std::uint8_t d[10] = {};
    // The action returns the result of the offending frame. Earlier frames in it only prepare the
    // state, and their results are discarded.
    struct Case {
        const char* name;
        std::function<support::Expected<void, TransportError>(StreamSet&)> act;
        std::uint64_t code;
    };
    // The server's view; the client may open 2 bidi and 2 uni streams with windows of 100 bytes.
    const std::vector<Case> cases = {
        {"STREAM on our own unidirectional stream",
         [&](StreamSet& s) { return s.on_stream({StreamId::make(Side::server, Dir::uni, 0).value, 0, d}); },
         wire::error::stream_state_error},
        {"STREAM on our stream never opened",
         [&](StreamSet& s) { return s.on_stream({StreamId::make(Side::server, Dir::bi, 0).value, 0, d}); },
         wire::error::stream_state_error},
        {"STREAM above the stream limit",
         [&](StreamSet& s) { return s.on_stream({StreamId::make(Side::client, Dir::bi, 2).value, 0, d}); },
         wire::error::stream_limit_error},
        {"STREAM beyond the stream window",
         [&](StreamSet& s) { return s.on_stream({StreamId::make(Side::client, Dir::bi, 0).value, 91, d}); },
         wire::error::flow_control_error},
        {"RESET_STREAM beyond the stream window",
         [&](StreamSet& s) { return s.on_reset_stream({StreamId::make(Side::client, Dir::uni, 0).value, 1, 101}); },
         wire::error::flow_control_error},
        {"data past the final size",
         [&](StreamSet& s) {
             // The FIN after five bytes fixes the final size at 5, so a byte at offset 5 lies
             // beyond it.
             const auto id = StreamId::make(Side::client, Dir::bi, 0).value;
             (void)s.on_stream({id, 0, std::span(d).first(5), true});
             return s.on_stream({id, 5, std::span(d).first(1)});
         },
         wire::error::final_size_error},
        {"final size below data received",
         [&](StreamSet& s) {
             // Ten bytes have arrived when a FIN claims that the stream ends at 4.
             const auto id = StreamId::make(Side::client, Dir::bi, 0).value;
             (void)s.on_stream({id, 0, d});
             return s.on_stream({id, 0, std::span(d).first(4), true});
         },
         wire::error::final_size_error},
        {"RESET_STREAM changing the final size",
         [&](StreamSet& s) {
             // The FIN fixed the size at 10; the reset claims 11, which differs although it is
             // within the window.
             const auto id = StreamId::make(Side::client, Dir::bi, 0).value;
             (void)s.on_stream({id, 0, d, true});
             return s.on_reset_stream({id, 3, 11});
         },
         wire::error::final_size_error},
        {"STOP_SENDING on the peer's unidirectional stream",
         [&](StreamSet& s) { return s.on_stop_sending({StreamId::make(Side::client, Dir::uni, 0).value, 1}); },
         wire::error::stream_state_error},
        {"MAX_STREAM_DATA on the peer's unidirectional stream",
         [&](StreamSet& s) {
             return s.on_max_stream_data({StreamId::make(Side::client, Dir::uni, 0).value, 1000});
         },
         wire::error::stream_state_error},
        {"the connection window exceeded over two streams",
         [&](StreamSet& s) {
             (void)s.on_stream({StreamId::make(Side::client, Dir::bi, 0).value, 0, std::span(d).first(10)});
             // Both streams stay within their own 100 bytes, but 10 + 95 = 105 exceeds the
             // connection's 100.
             std::vector<std::uint8_t> big(95);
             return s.on_stream({StreamId::make(Side::client, Dir::bi, 1).value, 0, big});
         },
         wire::error::flow_control_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSettings s;
        // Stream indexes start at 0, so with a limit of 2 the index 2 is the first one not
        // allowed.
        s.max_streams_bidi = s.max_streams_uni = 2;
        s.stream_receive_window = 100;
        s.receive_window = 100;
        // Each case needs its own stream set, because the frames of one would change the state the
        // next starts from.
        StreamSet server(Side::server, s);
        auto r = c.act(server);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code) << r.error().reason;
    }
}

TEST(StreamFrames, LateFramesForClosedStreamsAreIgnored) {
    Pair p;
    auto id = p.client.set.open(Dir::uni);
    ASSERT_TRUE(p.client.set.write(*id, bytes(10)));
    ASSERT_TRUE(p.client.set.finish(*id));
    // With the FIN sent and the half released, the last acknowledgement lets the client forget the
    // stream.
    p.client.set.release_send(*id);
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::uni), *id);
    bool end = false;
    EXPECT_EQ(read_all(p.server.set, *id, &end).size(), 10u);
    EXPECT_TRUE(end);
    // The end has been read, so releasing the receive half removes the server's last trace of the
    // stream.
    p.server.set.release_recv(*id);
    EXPECT_EQ(p.server.set.stream_count(), 0u);
    EXPECT_EQ(p.client.set.stream_count(), 0u);
    // A retransmitted copy arriving late changes nothing.
    const std::uint8_t d[10] = {};
    // The frame is accepted without error, and the stream count must stay at zero: an id that was
    // used and closed may not open a new stream.
    EXPECT_TRUE(p.server.set.on_stream({id->value, 0, d, true}));
    EXPECT_EQ(p.server.set.stream_count(), 0u);
}

// Only the two errors caused by the peer carry its code in the text; for the others the number is
// not shown.
TEST(StreamErrors, TextsAreTheOnesApplicationsSee) {
    const std::pair<StreamError, const char*> cases[] = {
        {{Kind::reset_by_peer, 7}, "stream reset by peer: error 7"},
        {{Kind::stopped_by_peer, 9}, "stream stopped by peer: error 9"},
        {{Kind::connection_lost, 0}, "connection lost"},
        {{Kind::closed_stream, 0}, "closed stream"},
        {{Kind::zero_rtt_rejected, 0}, "0-RTT rejected"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(StreamReset, APeerResetEndsReadingWithItsCode) {
    Pair p;
    auto id = p.client.set.open(Dir::bi);
    ASSERT_TRUE(p.client.set.write(*id, bytes(3000)));
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::bi), *id);
    std::uint8_t one[1];
    // Only one of the 3000 delivered bytes is read, so the rest is still buffered when the reset
    // arrives.
    ASSERT_TRUE(p.server.set.read(*id, one));
    ASSERT_TRUE(p.client.set.reset(*id, 7));
    EXPECT_FALSE(p.client.set.reset(*id, 8));  // once only
    auto w = p.client.set.write(*id, bytes(1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, Kind::closed_stream);
    p.settle();
    EXPECT_TRUE(sent_type(p.client, ft::reset_stream));
    // The reset takes effect at once: the 2999 unread bytes are not handed out first.
    auto r = p.server.set.read(*id, one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (StreamError{Kind::reset_by_peer, 7}));
    // The state can still be asked for after the reset was acknowledged.
    EXPECT_EQ(p.client.set.send_state(*id)->status, SendStatus::reset);
}

TEST(StreamReset, StopSendingIsAnsweredWithAResetOfTheSameCode) {
    Pair p;
    auto id = p.client.set.open(Dir::bi);
    ASSERT_TRUE(p.client.set.write(*id, bytes(100)));
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::bi), *id);
    ASSERT_TRUE(p.server.set.stop(*id, 9));
    // This covers both directions: STOP_SENDING travels to the client, and the client's reset
    // comes back without the application doing anything.
    p.settle();
    EXPECT_TRUE(sent_type(p.server, ft::stop_sending));
    ASSERT_EQ(p.client.count<StreamStopped>(), 1u);
    EXPECT_EQ(std::get<StreamStopped>(p.client.events.back()).code, 9u);
    auto w = p.client.set.write(*id, bytes(1));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "stream stopped by peer: error 9");
    // Finishing fails with the same reason as writing, so an application that only closes the
    // stream also learns why.
    EXPECT_EQ(p.client.set.finish(*id).error().kind, Kind::stopped_by_peer);
    EXPECT_EQ(p.client.set.send_state(*id)->status, SendStatus::stopped);
    EXPECT_TRUE(sent_type(p.client, ft::reset_stream));
    // The stopped side reads nothing more.
    std::uint8_t one[1];
    EXPECT_EQ(p.server.set.read(*id, one).error().kind, Kind::closed_stream);
}

TEST(StreamRelease, DroppedHalvesFinishAndStop) {
    Pair p;
    auto id = p.client.set.open(Dir::bi);
    ASSERT_TRUE(p.client.set.write(*id, bytes(50)));
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::bi), *id);
    // The server drops its receive half unread, and its send half unfinished.
    p.server.set.release_recv(*id);
    p.server.set.release_send(*id);
    // The client drops its send half unfinished: the stream ends with a FIN, not a reset.
    p.client.set.release_send(*id);
    // The unread receive half makes the server send STOP_SENDING, while its unfinished send half
    // ends in a FIN that the client sees as an empty stream.
    p.settle();
    EXPECT_TRUE(sent_type(p.server, ft::stop_sending));
    bool end = false;
    EXPECT_TRUE(read_all(p.client.set, *id, &end).empty());
    EXPECT_TRUE(end);  // the server's unfinished send half was finished
    // This is the last half still held by an application. Once it is gone both sides can drop the
    // stream, and the pools must get back even the chunks of the 50 bytes nobody read.
    p.client.set.release_recv(*id);
    p.settle();
    EXPECT_EQ(p.client.set.stream_count(), 0u);
    EXPECT_EQ(p.server.set.stream_count(), 0u);
    EXPECT_EQ(p.client.set.chunks_in_use(), 0u);
    EXPECT_EQ(p.server.set.chunks_in_use(), 0u);
}

TEST(StreamLimits, MaxStreamsIsRenewedAsStreamsClose) {
    StreamSettings two;
    two.max_streams_bidi = 2;
    // Only the server's settings are small, because the limit on the client's streams comes from
    // its peer.
    Pair p({}, two);
    auto a = p.client.set.open(Dir::bi);
    auto b = p.client.set.open(Dir::bi);
    ASSERT_TRUE(a && b);
    auto c = p.client.set.open(Dir::bi);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, Kind::blocked);
    p.settle();
    EXPECT_TRUE(sent_type(p.client, ft::streams_blocked_bidi));
    // Stream a runs its course on both sides.
    ASSERT_TRUE(p.client.set.finish(*a));
    // Finishing queues the FIN and releasing gives up the half; a stream frees its place only when
    // both halves are done with.
    p.client.set.release_send(*a);
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::bi), *a);
    bool end = false;
    read_all(p.server.set, *a, &end);
    ASSERT_TRUE(end);
    p.server.set.release_recv(*a);
    ASSERT_TRUE(p.server.set.finish(*a));
    p.server.set.release_send(*a);
    // The server has let go of the stream, but nothing has been sent since, so the client cannot
    // know of a higher limit yet.
    EXPECT_EQ(p.client.count<StreamAvailable>(), 0u);
    p.settle();
    read_all(p.client.set, *a, &end);
    p.client.set.release_recv(*a);
    p.settle();
    EXPECT_TRUE(sent_type(p.server, ft::max_streams_bidi));
    EXPECT_EQ(p.client.count<StreamAvailable>(), 1u);
    EXPECT_TRUE(p.client.set.open(Dir::bi));
    // One closed stream buys exactly one new one: the limit goes from 2 to 3, and the third stream
    // uses it up.
    EXPECT_FALSE(p.client.set.open(Dir::bi));
}

TEST(StreamReads, AReadThatFailsConsumesNothing) {
    Pair p;
    auto id = p.client.set.open(Dir::uni);
    const auto data = bytes(5000, 3);
    ASSERT_EQ(*p.client.set.write(*id, data), data.size());
    std::uint8_t buf[100];
    p.settle();
    ASSERT_EQ(p.server.set.accept(Dir::uni), *id);
    // read_to_end with too small a limit refuses without taking anything, even once the size is known.
    std::vector<std::uint8_t> out;
    // The 5000 buffered bytes already exceed the limit by one, so the call can refuse before the
    // final size is known.
    auto r = p.server.set.read_to_end(*id, out, 4999);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::too_long);
    EXPECT_TRUE(out.empty());
    ASSERT_TRUE(p.client.set.finish(*id));
    p.settle();
    r = p.server.set.read_to_end(*id, out, 4999);
    EXPECT_EQ(r.error().kind, Kind::too_long);
    // Everything is still there, in order.
    ASSERT_EQ(p.server.set.read(*id, buf)->bytes, 100u);
    EXPECT_TRUE(std::equal(buf, buf + 100, data.begin()));
    // After the read of 100 bytes exactly 4900 remain, so a limit equal to the rest is enough.
    r = p.server.set.read_to_end(*id, out, 4900);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 100));
    // Once the end was handed out the receive half is over, and further reads report a closed
    // stream instead of a second end.
    EXPECT_EQ(p.server.set.read(*id, buf).error().kind, Kind::closed_stream);
}

TEST(StreamRetransmission, LostRangesAreSentAgainFromTheBuffer) {
    Pair p;
    auto id = p.client.set.open(Dir::uni);
    const auto data = bytes(9000, 5);
    ASSERT_EQ(*p.client.set.write(*id, data), data.size());
    ASSERT_TRUE(p.client.set.finish(*id));
    p.client.set.release_send(*id);
    // The first packet is lost, the rest arrive.
    auto lost = p.send(p.client, false, 1000);
    ASSERT_TRUE(lost);
    std::vector<std::size_t> delivered;
    while (auto k = p.send(p.client, true, 1000)) delivered.push_back(*k);
    for (auto k : delivered) p.ack(p.client, k);
    EXPECT_GT(p.client.set.chunks_in_use(), 0u);  // the lost bytes are still held
    ASSERT_EQ(p.server.set.accept(Dir::uni), *id);
    std::uint8_t buf[64];
    // The stream can be accepted, since later packets announced it, but reading waits for offset 0
    // and does not skip ahead to the data that has arrived.
    EXPECT_EQ(p.server.set.read(*id, buf).error().kind, Kind::blocked);
    p.lose(p.client, *lost);
    auto again = p.send(p.client, true, 1000);
    ASSERT_TRUE(again);
    // The same range goes again, and nothing else.
    ASSERT_EQ(p.client.sent[*again].records.size(), 1u);
    EXPECT_EQ(p.client.sent[*again].records[0].offset, p.client.sent[*lost].records[0].offset);
    EXPECT_EQ(p.client.sent[*again].records[0].len, p.client.sent[*lost].records[0].len);
    // Everything else was acknowledged, so after the one repeated range the sender has nothing
    // left.
    EXPECT_FALSE(p.send(p.client));
    // The send half was finished and released earlier; this acknowledgement is the last thing it
    // was waiting for.
    p.ack(p.client, *again);
    bool end = false;
    EXPECT_EQ(read_all(p.server.set, *id, &end), data);
    EXPECT_TRUE(end);
    // Everything acknowledged: the send half is gone and its chunks are back in the pool.
    EXPECT_EQ(p.client.set.stream_count(), 0u);
    EXPECT_EQ(p.client.set.chunks_in_use(), 0u);
}

TEST(StreamScheduler, StreamsTakeTurnsFrameByFrame) {
    Pair p;
    std::vector<StreamId> ids;
    for (int i = 0; i < 3; ++i) {
        auto id = p.client.set.open(Dir::uni);
        ids.push_back(*id);
        ASSERT_TRUE(p.client.set.write(*id, bytes(5000)));
    }
    std::vector<std::uint64_t> order;
    for (int i = 0; i < 6; ++i) {
        // Each stream has far more than 600 bytes waiting, so one frame fills a packet and the
        // order of the packets shows the order of the turns.
        auto k = p.send(p.client, true, 600);
        ASSERT_TRUE(k);
        for (const auto& r : p.client.sent[*k].records) order.push_back(r.id);
    }
    const std::vector<std::uint64_t> expected = {ids[0].value, ids[1].value, ids[2].value,
                                                 ids[0].value, ids[1].value, ids[2].value};
    EXPECT_EQ(order, expected);
}

TEST(RecvBuffer, ReassemblesAcrossChunksWhateverTheArrivalOrder) {
    const auto data = bytes(3 * chunk_size + 123, 9);
    struct Piece {
        std::size_t off, len;
    };
    // The first order arrives whole, the second with the middle first. The third begins with two
    // bytes across a chunk boundary, overlaps them twice and ends with a piece that is already
    // complete.
    const std::vector<std::vector<Piece>> orders = {
        {{0, data.size()}},
        {{5000, 7000}, {0, 5000}, {12000, data.size() - 12000}},
        {{chunk_size - 1, 2}, {0, chunk_size}, {100, data.size() - 100}, {50, 10}},
    };
    for (const auto& pieces : orders) {
        // The pool is declared outside the inner block so that it outlives the buffer and can be
        // checked after the buffer's destruction.
        ChunkPool pool;
        {
            RecvBuffer b(pool);
            for (const auto& pc : pieces) b.insert(pc.off, std::span(data).subspan(pc.off, pc.len));
            // The ten spare bytes would reveal a read that returns more than was inserted.
            std::vector<std::uint8_t> out(data.size() + 10);
            ASSERT_EQ(b.readable(), data.size());
            ASSERT_EQ(b.read(out), data.size());
            out.resize(data.size());
            EXPECT_EQ(out, data);
            EXPECT_LE(pool.in_use(), 1u);  // only the chunk holding the read offset remains
        }
        EXPECT_EQ(pool.in_use(), 0u);
    }
}

// Appending reads take at most their limit, stop at the first gap, and keep what the string held.
TEST(RecvBuffer, AppendingReadsStopAtTheLimitAndAtTheFirstGap) {
    const auto data = bytes(12000, 4);
    const auto text = [&](std::size_t from, std::size_t to) {
        return std::string(reinterpret_cast<const char*>(data.data()) + from, to - from);
    };
    ChunkPool pool;
    {
        RecvBuffer b(pool);
        b.insert(0, std::span(data).first(5000));
        // This leaves a gap from 5000 to 9000, with later bytes already buffered behind it.
        b.insert(9000, std::span(data).subspan(9000));
        std::string out = "xy";
        EXPECT_EQ(b.read_append(out, 4500), 4500u);  // across the first chunk's end
        EXPECT_EQ(out, "xy" + text(0, 4500));
        out.clear();
        EXPECT_EQ(b.read_append(out, 10000), 500u);  // up to the gap
        EXPECT_EQ(out, text(4500, 5000));
        // At the gap the call returns 0 and leaves the string as it was.
        EXPECT_EQ(b.read_append(out, 10000), 0u);
        EXPECT_EQ(out, text(4500, 5000));
        b.insert(5000, std::span(data).subspan(5000, 4000));
        out.clear();
        // With the gap filled, 5000 to 12000 is one run, and the bytes that came early are read
        // without being inserted again.
        EXPECT_EQ(b.read_append(out, 10000), 7000u);
        EXPECT_EQ(out, text(5000, 12000));
    }
    EXPECT_EQ(pool.in_use(), 0u);
}

TEST(SendBuffer, OnlyLostBytesNotAcknowledgedElsewhereGoAgain) {
    ChunkPool pool;
    SendBuffer b(pool);
    const auto data = bytes(10000);
    b.write(data);
    std::uint64_t off = 0;
    std::size_t len = 0;
    // The first call hands out 0 to 6000. The second continues there and gets the 4000 bytes left,
    // less than it asked for.
    ASSERT_TRUE(b.next_range(6000, off, len));
    ASSERT_TRUE(b.next_range(6000, off, len));
    EXPECT_EQ(off, 6000u);
    EXPECT_EQ(len, 4000u);
    b.on_acked(2000, 1000);  // a retransmitted copy of 2000..3000 got through
    // The loss covers the acknowledged part too; that part is cut out, which splits 0 to 6000 into
    // 0 to 2000 and 3000 to 6000.
    b.on_lost(0, 6000);
    std::vector<std::pair<std::uint64_t, std::size_t>> again;
    while (b.next_range(100000, off, len)) again.emplace_back(off, len);
    EXPECT_EQ(again, (std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 2000}, {3000, 3000}}));
    std::vector<std::uint8_t> copy(3000);
    // Copying takes bytes by their stream offset and may be repeated, as they stay in the buffer
    // until acknowledged.
    b.copy(3000, 3000, copy.data());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), data.begin() + 3000));
    // This range includes 2000 to 3000 a second time, so acknowledgements may overlap without
    // upsetting the count.
    b.on_acked(0, 10000);
    EXPECT_TRUE(b.all_acked());
    EXPECT_EQ(pool.in_use(), 1u);  // the chunk that takes the next write
}

}  // namespace
}  // namespace quic::stream

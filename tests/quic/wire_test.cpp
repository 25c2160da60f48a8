// Wire codecs: varints, packet numbers, headers, every frame and the transport parameters.
#include <gtest/gtest.h>

#include <random>

#include "quic/wire/frame.hpp"
#include "quic/wire/packet.hpp"
#include "quic/wire/transport_params.hpp"
#include "test_support.hpp"

namespace quic::wire {
namespace {

using test::from_hex;
using test::to_hex;

// A decode case passes only if the value, the reported length and the empty reader all agree. The
// top two bits of the first byte give the length (1, 2, 4 or 8 bytes) and the rest is the value:
// 7bbd has prefix 01, so it takes two bytes and leaves 0x3bbd, which is 15293.
TEST(Varint, DecodesRfcSamplesAndEncodesMinimally) {
    struct Case {
        const char* hex;
        std::uint64_t value;
        // False when the writer would pick a shorter form than hex. The decoder must still accept
        // such input, but encoding 37 again gives 25 and not 4025, so the comparison is skipped.
        bool minimal;
    };
    // The values sit on both sides of each length change: 63 and 64, 16383 and 16384, 2^30 - 1 and
    // 2^30. An off-by-one in the writer's choice of length shows up here.
    const Case cases[] = {
        {"c2197c5eff14e88c", 151288809941952652ull, true},
        {"9d7f3e7d", 494878333, true},
        {"7bbd", 15293, true},
        {"25", 37, true},
        {"4025", 37, false},  // legal but longer than needed
        {"3f", 63, true},
        {"4040", 64, true},
        {"7fff", 16383, true},
        {"80004000", 16384, true},
        {"bfffffff", (1u << 30) - 1, true},
        {"c000000040000000", 1u << 30, true},
        {"ffffffffffffffff", max_varint, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto bytes = from_hex(c.hex);
        Reader r(bytes);
        std::uint64_t v = 0;
        std::size_t len = 0;
        ASSERT_TRUE(r.varint(v, len));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(len, bytes.size());
        EXPECT_TRUE(r.empty());
        if (c.minimal) {
            // Eight bytes is the longest varint, so this buffer fits each case.
            std::uint8_t out[8];
            Writer w(out);
            w.varint(c.value);
            ASSERT_TRUE(w.ok());
            EXPECT_EQ(to_hex({out, w.written()}), c.hex);
        }
    }
}

TEST(Varint, RefusesOutOfRangeAndTruncatedInput) {
    std::uint8_t out[8];
    Writer w(out);
    // max_varint is 2^62 - 1. One more would need the two bits that hold the length prefix, so the
    // writer has to fail instead of cutting the value.
    w.varint(max_varint + 1);
    EXPECT_FALSE(w.ok());
    // A fresh writer is needed because the first one already reports failure, which would hide the
    // result of this call. A forced length that is too small for the value must fail too.
    Writer two(out);
    two.varint(16384, 2);  // needs 4 bytes
    EXPECT_FALSE(two.ok());
    // The non-empty inputs each stop one byte early: 40 announces two bytes and has one, 80
    // announces four and has three, c0 announces eight and has seven.
    for (const char* hex : {"", "40", "80ffff", "c0000000000000"}) {
        auto b = from_hex(hex);
        Reader r(b);
        std::uint64_t v = 0;
        EXPECT_FALSE(r.varint(v)) << hex;
        // The failure must also stay visible in the reader's state, not just in the return value
        // of the call.
        EXPECT_FALSE(r.ok());
    }
}

TEST(PacketNumber, EncodingLengthsAndDecodingFollowTheRfc) {
    // RFC 9000 Appendix A.2 and A.3.
    EXPECT_EQ(packet_number_length(0xac5c02, 0xabe8b3), 2u);
    // The length depends on the distance to the largest acknowledged packet, and the encoding must
    // cover twice that distance. Above, the distance is 29519, doubled 59038, which fits 16 bits.
    // Here it is 65611, doubled 131222, which needs a third byte.
    EXPECT_EQ(packet_number_length(0xace8fe, 0xabe8b3), 3u);
    // A largest value of -1 means that nothing is acknowledged yet, so packet 0 counts as distance
    // 1.
    EXPECT_EQ(packet_number_length(0, -1), 1u);
    // The decoder picks the number closest to the next expected one, 0xa82f30eb, that ends in
    // 0x9b32. The candidate 0xa82f9b32 is 0x6a47 ahead, less than half of the 0x10000 window, so
    // it stands without moving up or down a window.
    EXPECT_EQ(decode_packet_number(0xa82f30ea, 0x9b32, 2), 0xa82f9b32u);

    struct Case {
        std::int64_t largest;
        std::uint64_t pn;
    };
    // The fixed seed makes each run use the same cases, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::vector<Case> cases = {
        {-1, 0}, {-1, 127}, {0, 1}, {255, 256}, {65535, 65536 + 1000}, {1ll << 40, (1ull << 40) + 5}};
    // Distances from 1 to 100000 on top of a base below 2^40 call for one to three bytes and often
    // cross a window boundary, where the decoder must carry into the upper bytes.
    for (int i = 0; i < 2000; ++i) {
        const std::int64_t largest = static_cast<std::int64_t>(rng() % (1ull << 40));
        cases.push_back({largest, static_cast<std::uint64_t>(largest) + 1 + rng() % 100000});
    }
    for (const auto& c : cases) {
        const std::size_t len = packet_number_length(c.pn, c.largest);
        // Keeps just the low len bytes, as the wire does. For largest 65535 and packet 66536
        // (0x103e8) the length is 2, so 0x03e8 is sent and the decoder must restore the upper part
        // from the largest value.
        const std::uint64_t truncated = c.pn & ((len == 4 ? 0xffffffffull : (1ull << (8 * len)) - 1));
        // The receiver has seen at least the acknowledged packet.
        EXPECT_EQ(decode_packet_number(c.largest, truncated, len), c.pn) << c.largest << " " << c.pn;
    }
}

TEST(Header, ParsesLongAndShortHeaders) {
    // The client Initial header of RFC 9001 A.2 (unprotected) followed by its payload area.
    auto initial = from_hex("c300000001088394c8f03e5157080000449e00000002");
    // The Length field 449e means 1182 bytes, counted from the packet number at offset 18, and 18
    // + 1182 = 1200. Without the padding the packet would claim more bytes than the datagram holds
    // and be refused as truncated.
    initial.resize(1200, 0);
    auto h = parse_header(initial, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::initial);
    EXPECT_EQ(h->version, version_1);
    EXPECT_EQ(h->dcid.to_hex(), "8394c8f03e515708");
    EXPECT_TRUE(h->scid.empty());
    EXPECT_TRUE(h->token.empty());
    EXPECT_EQ(h->pn_offset, 18u);
    EXPECT_EQ(h->length, 1200u);

    auto short_pkt = from_hex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
    // A short header does not carry its connection ID length, so the caller supplies it. With 0
    // the packet number follows the first byte directly. There is no Length field either, so the
    // packet takes up all 21 bytes.
    auto s = parse_header(short_pkt, 0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, PacketType::one_rtt);
    EXPECT_EQ(s->pn_offset, 1u);
    EXPECT_EQ(s->length, 21u);

    // Two coalesced long-header packets: the first one's Length bounds it.
    std::vector<std::uint8_t> two(64, 0);
    Writer w(two);
    auto layout = write_long_header(w, PacketType::handshake, version_1, ConnectionId(from_hex("0102")),
                                    ConnectionId(from_hex("0304")), {}, 7, 1);
    // Length is filled in after the header is written, at the offset the writer reported, and
    // counts from the packet number. The header takes 1 + 4 + 3 + 3 + 2 = 13 bytes, so the packet
    // ends at 38, well inside the 64-byte buffer. A parser that ignored Length would report 64.
    patch_varint2(two.data() + layout.length_offset, 25);
    auto first = parse_header(two, 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, PacketType::handshake);
    EXPECT_EQ(first->length, layout.pn_offset + 25);
}

TEST(Header, RefusesMalformedHeaders) {
    struct Case {
        const char* name;
        std::string hex;
        // Padding lets a short header reach the check the case is about, instead of failing
        // earlier because bytes are missing.
        std::size_t size;  // padded with zeros to this length
        HeaderError error;
    };
    // The length byte 0x15 is 21, one above the version 1 limit of 20, and 42 hex digits supply
    // that many bytes. The ID is therefore complete and only its size is wrong.
    const std::string long_cids = "c000000001" + std::string("15") + std::string(42, 'a') + "00";
    // The expected errors separate bytes that break a rule from a packet that is cut short. A
    // Length of 5 is invalid since it cannot cover a 4-byte packet number plus the 16-byte header
    // protection sample. A Length of 0x400, or 1024, in 60 bytes is truncated. An unknown version
    // has its own error, so a caller can tell it from a broken packet.
    const Case cases[] = {
        {"fixed bit clear (short)", "0c", 40, HeaderError::invalid},
        {"fixed bit clear (long)", "8000000001080102030405060708000041000000", 60, HeaderError::invalid},
        {"v1 DCID of 21 bytes", long_cids, 80, HeaderError::invalid},
        {"other version", "c0ff00001d080102030405060708000041000000", 60, HeaderError::unsupported_version},
        {"Length below 20", "c00000000108010203040506070800000500", 60, HeaderError::invalid},
        {"Length beyond datagram", "c00000000108010203040506070800004400", 60, HeaderError::truncated},
        {"short packet without sample", "40", 10, HeaderError::truncated},
        {"empty", "", 0, HeaderError::truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = from_hex(c.hex);
        // Taking the larger size means that resize only ever adds bytes and cannot cut off a
        // header.
        b.resize(std::max(b.size(), c.size), 0);
        auto h = parse_header(b, 8);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error(), c.error);
    }
}

TEST(VersionNegotiation, EchoesConnectionIdsSwappedAndListsVersions) {
    const auto dcid = from_hex("0a0b0c0d0e0f1011");
    const auto scid = from_hex("a1a2a3");
    std::uint8_t out[64];
    const std::uint32_t versions[] = {version_1, 0x6b3343cf};
    const std::size_t n = write_version_negotiation(out, dcid, scid, versions, 0x55);
    ASSERT_GT(n, 0u);
    auto h = parse_header({out, n}, 8);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->type, PacketType::version_negotiation);
    // The reply is addressed to the sender of the offending packet, so that packet's source ID
    // becomes the destination here. The IDs have different lengths, 8 and 3 bytes, so a swap that
    // mixed up the length fields would fail as well.
    EXPECT_EQ(to_hex(h->dcid_bytes), "a1a2a3");
    EXPECT_EQ(to_hex(h->scid_bytes), "0a0b0c0d0e0f1011");
    // The list is kept as raw bytes, four per version in network order, without a count: two
    // versions give eight bytes.
    EXPECT_EQ(to_hex(h->versions), "000000016b3343cf");
    // The 0x55 passed in has its top bit clear, so it cannot supply the long header bit by itself.
    EXPECT_TRUE(out[0] & header_form_long);
}

// Every frame, encoded, decoded and encoded again, gives the same bytes; the decoder consumes exactly
// the frame and `encoded_size` predicts its length.
TEST(Frames, EveryFrameTypeRoundTrips) {
    const auto data = from_hex("00112233445566778899");
    const auto cid = ConnectionId(from_hex("c1c2c3c4c5c6c7c8"));
    ResetToken token{};
    token.fill(0x5a);
    std::array<std::uint8_t, 64> ack_ranges_buf{};
    Writer ar(ack_ranges_buf);
    // Ranges go from the highest packet down and leave a gap between neighbours, since the wire
    // format stores differences. After {90, 100}, the range {50, 80} is sent as gap 90 - 80 - 2 =
    // 8 and length 30.
    const AckRange ranges[] = {{90, 100}, {50, 80}, {10, 20}, {0, 5}};
    ASSERT_TRUE(write_ack(ar, std::nullopt, ranges, 17, nullptr));
    Reader ack_reader({ack_ranges_buf.data(), ar.written()});
    auto ack = decode_frame(ack_reader);
    ASSERT_TRUE(ack);
    AckFrame ack_ecn = std::get<AckFrame>(*ack);
    // The same ranges with ECN counts go out under the other ACK type, so both layouts are
    // covered.
    ack_ecn.ecn = EcnCounts{1, 2, 3};
    const auto v4 = SocketAddrV6::from_v4({192, 0, 2, 7}, 4433);
    auto v6 = *SocketAddrV6::parse("[2001:db8::1]:443");

    // Where flags, a direction or an address family change the wire type, the frame is listed in
    // more than one variant. A new frame type needs an entry here to be covered.
    const std::vector<Frame> frames = {
        Padding{3},
        Ping{},
        std::get<AckFrame>(*ack),
        ack_ecn,
        ResetStream{4, 77, 1000},
        StopSending{8, 9},
        CryptoFrame{1234, data},
        NewToken{data},
        StreamFrame{4, 0, data, false, true},
        StreamFrame{5, 70000, data, true, true},
        StreamFrame{3, 9, data, false, false},
        MaxData{1ull << 40},
        MaxStreamData{4, 5000},
        MaxStreams{true, 100},
        MaxStreams{false, max_streams_value},
        DataBlocked{42},
        StreamDataBlocked{4, 43},
        StreamsBlocked{true, 7},
        StreamsBlocked{false, 8},
        NewConnectionId{5, 2, cid, token},
        RetireConnectionId{3},
        PathChallenge{{1, 2, 3, 4, 5, 6, 7, 8}},
        PathResponse{{8, 7, 6, 5, 4, 3, 2, 1}},
        ConnectionClose{false, error::protocol_violation, frame_type::crypto, data},
        ConnectionClose{true, 0x1234, 0, data},
        HandshakeDone{},
        Datagram{data, true},
        Datagram{data, false},
        PathAck{3, std::get<AckFrame>(*ack)},
        PathAck{4, ack_ecn},
        PathAbandon{2, error::application_abandon_path},
        PathStatus{1, 9, false},
        PathStatus{1, 10, true},
        PathNewConnectionId{6, 1, 0, cid, token},
        PathRetireConnectionId{6, 0},
        MaxPathId{7},
        PathsBlocked{7},
        PathCidsBlocked{2, 4},
        ObservedAddress{1, v4},
        ObservedAddress{2, v6},
        AddAddress{3, v4},
        AddAddress{4, v6},
        ReachOut{1, 3, v4},
        ReachOut{2, 4, v6},
        RemoveAddress{3},
    };
    for (const auto& f : frames) {
        const std::uint64_t type = frame_type_of(f);
        SCOPED_TRACE(testing::Message() << "frame type 0x" << std::hex << type);
        std::vector<std::uint8_t> buf(256);
        Writer w(buf);
        encode_frame(w, f);
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(encoded_size(f), w.written());
        // The unused zero bytes must go before decoding. PADDING would take them as more padding,
        // and a STREAM or DATAGRAM frame without a length runs to the end of the buffer.
        buf.resize(w.written());
        Reader r(buf);
        auto back = decode_frame(r);
        ASSERT_TRUE(back) << back.error().reason;
        EXPECT_TRUE(r.empty());
        // The variant index alone is not enough: MaxStreams for both directions share one
        // alternative but have different wire types, hence the type check that follows.
        EXPECT_EQ(back->index(), f.index());
        EXPECT_EQ(frame_type_of(*back), type);
        std::vector<std::uint8_t> again(256);
        Writer w2(again);
        // Encoding the decoded frame exposes a field that the decoder dropped or misread, because
        // its bytes would then differ from the first encoding.
        encode_frame(w2, *back);
        again.resize(w2.written());
        EXPECT_EQ(to_hex(again), to_hex(buf));
    }
}

// IPv4 addresses are held in IPv6-mapped form, so the frame type has to be chosen from the address
// itself. On the wire only the 4 address bytes are sent, and the decoder must rebuild the mapped
// form for the final comparison to hold.
TEST(Frames, ExtensionAddressesUseTheFamilyFrameType) {
    const auto v4 = SocketAddrV6::from_v4({198, 51, 100, 9}, 7842);
    EXPECT_EQ(frame_type_of(ObservedAddress{1, v4}), frame_type::observed_address_v4);
    EXPECT_EQ(frame_type_of(AddAddress{1, v4}), frame_type::add_address_v4);
    EXPECT_EQ(frame_type_of(ReachOut{1, 1, v4}), frame_type::reach_out_v4);
    std::vector<std::uint8_t> buf(32);
    Writer w(buf);
    encode_frame(w, ObservedAddress{5, v4});
    // type (4 bytes) + seq + IPv4 + port
    EXPECT_EQ(to_hex({buf.data(), w.written()}),
              "809f81a605c6336409"
              "1ea2");
    Reader r({buf.data(), w.written()});
    auto f = decode_frame(r);
    ASSERT_TRUE(f);
    const auto& o = std::get<ObservedAddress>(*f);
    EXPECT_TRUE(o.address.is_v4_mapped());
    EXPECT_EQ(o.address, v4);
}

TEST(Frames, AckRangesSurviveAndTrimToTheSpaceGiven) {
    const AckRange ranges[] = {{1000, 1000}, {990, 995}, {500, 700}, {100, 101}, {0, 0}};
    // The four ranges after the first cost 2 + 4 + 3 + 3 = 12 bytes for their gaps and lengths, on
    // top of the fixed fields. So 64 bytes hold them all, while 12 and 9 force the writer to leave
    // some out and still produce a frame that decodes.
    for (std::size_t room : {64u, 12u, 9u}) {
        SCOPED_TRACE(room);
        std::vector<std::uint8_t> buf(room);
        Writer w(buf);
        ASSERT_TRUE(write_ack(w, PathId{2}, ranges, 3, nullptr));
        Reader r({buf.data(), w.written()});
        auto f = decode_frame(r);
        ASSERT_TRUE(f);
        const auto& pa = std::get<PathAck>(*f);
        EXPECT_EQ(pa.path_id, 2u);
        AckFrame::Iterator it(pa.ack);
        AckRange got;
        std::size_t n = 0;
        while (it.next(got)) {
            // Stops before the index below can run past the array if the decoder yields too many
            // ranges.
            ASSERT_LT(n, std::size(ranges));
            // Comparing from the front proves that trimming drops the lowest packet numbers and
            // keeps the highest ones.
            EXPECT_EQ(got, ranges[n]);
            ++n;
        }
        EXPECT_GE(n, 1u);
        if (room == 64) {
            EXPECT_EQ(n, std::size(ranges));
        } else {
            EXPECT_LT(n, std::size(ranges));
        }
    }
    // Even a single range needs six bytes here: type, two for 1000, delay, count and first range.
    // The writer must report failure when not even that fits.
    std::uint8_t tiny[3];
    Writer w(tiny);
    EXPECT_FALSE(write_ack(w, std::nullopt, ranges, 3, nullptr));
}

TEST(Frames, MalformedFramesGiveTheRightError) {
    struct Case {
        const char* name;
        const char* hex;
        // Most cases are broken in structure or range and give frame_encoding_error. A known type
        // in an overlong varint and a path ID of 2^32 give protocol_violation.
        std::uint64_t code;
    };
    // In the ACK cases the subtraction must not wrap. Largest 5 with first range 6 would end at
    // -1. In the gap case, 5 - 2 leaves 3 as the lowest packet, and gap 4 puts the next range at 3
    // - 4 - 2 = -3. The CRYPTO and STREAM offsets are legal varints of 2^62 - 1, and only adding
    // the one byte of data passes the limit, so the check has to cover offset plus length.
    const Case cases[] = {
        {"unknown frame type", "21", error::frame_encoding_error},
        {"PING in two bytes", "4001", error::protocol_violation},
        {"ACK first range below zero", "0205000006", error::frame_encoding_error},
        {"ACK gap below zero",
         "02050001"
         "02"
         "04"
         "00",
         error::frame_encoding_error},
        {"ACK truncated", "020500", error::frame_encoding_error},
        {"CRYPTO longer than packet", "0600050102", error::frame_encoding_error},
        {"CRYPTO beyond 2^62", "06ffffffffffffffff0101", error::frame_encoding_error},
        {"STREAM beyond 2^62", "0e00ffffffffffffffff0101", error::frame_encoding_error},
        {"empty NEW_TOKEN", "0700", error::frame_encoding_error},
        {"NEW_CONNECTION_ID length 0",
         "18010000"
         "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
         error::frame_encoding_error},
        {"NEW_CONNECTION_ID length 21",
         "18010015"
         "000000000000000000000000000000000000000000"
         "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
         error::frame_encoding_error},
        {"Retire Prior To above Sequence",
         "18010201aa"
         "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
         error::frame_encoding_error},
        {"MAX_STREAMS above 2^60", "12d000000000000001", error::frame_encoding_error},
        {"STREAMS_BLOCKED above 2^60", "17d000000000000001", error::frame_encoding_error},
        {"PATH_CHALLENGE short", "1a01020304", error::frame_encoding_error},
        {"CONNECTION_CLOSE reason too long", "1c0a0005616263", error::frame_encoding_error},
        {"PATH_ABANDON path id 2^32", "7e75c00000010000000000", error::protocol_violation},
        {"MAX_PATH_ID 2^32", "7e7ac000000100000000", error::protocol_violation},
        {"OBSERVED_ADDRESS truncated", "809f81a601c0a8", error::frame_encoding_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = from_hex(c.hex);
        Reader r(b);
        auto f = decode_frame(r);
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().code, c.code);
    }
}

TEST(Frames, PermittedPacketTypesFollowTheRfcTable) {
    using PT = PacketType;
    struct Case {
        std::uint64_t type;
        // Handshake packets have no column because they permit the same frames as Initial packets;
        // the loop checks both against the first flag.
        bool initial, zero_rtt, one_rtt;
    };
    const Case cases[] = {
        {frame_type::padding, true, true, true},
        {frame_type::ping, true, true, true},
        {frame_type::ack, true, false, true},
        {frame_type::crypto, true, false, true},
        {frame_type::new_token, false, false, true},
        {frame_type::stream, false, true, true},
        {frame_type::new_connection_id, false, true, true},
        {frame_type::path_response, false, false, true},
        {frame_type::connection_close, true, true, true},
        {frame_type::connection_close_app, false, true, true},
        {frame_type::handshake_done, false, false, true},
        {frame_type::datagram_len, false, true, true},
        {frame_type::path_ack, false, false, true},
        {frame_type::observed_address_v4, false, false, true},
        {frame_type::reach_out_v6, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(frame_allowed(c.type, PT::initial), c.initial);
        EXPECT_EQ(frame_allowed(c.type, PT::handshake), c.initial);
        EXPECT_EQ(frame_allowed(c.type, PT::zero_rtt), c.zero_rtt);
        EXPECT_EQ(frame_allowed(c.type, PT::one_rtt), c.one_rtt);
    }
}

// Builds a server's set with many optional values filled in. Related fields get different numbers,
// such as 1250000, 1250001 and 1250002, so that two swapped parameters cannot pass the round trip
// unnoticed.
TransportParameters full_server_params() {
    TransportParameters p;
    p.original_destination_connection_id = ConnectionId(from_hex("8394c8f03e515708"));
    p.max_idle_timeout_ms = 30000;
    p.stateless_reset_token = ResetToken{};
    p.stateless_reset_token->fill(0x77);
    p.max_udp_payload_size = 1472;
    p.initial_max_data = (1ull << 62) - 1;
    p.initial_max_stream_data_bidi_local = 1250000;
    p.initial_max_stream_data_bidi_remote = 1250001;
    p.initial_max_stream_data_uni = 1250002;
    p.initial_max_streams_bidi = 100;
    p.initial_max_streams_uni = 101;
    // This and the next value are one above the protocol defaults of 3 and 25. A default value
    // would come back correctly even if the parameter were never sent.
    p.ack_delay_exponent = 3 + 1;
    p.max_ack_delay_ms = 26;
    p.disable_active_migration = true;
    PreferredAddress pa;
    pa.ipv4 = {10, 0, 0, 1};
    pa.ipv4_port = 4433;
    pa.ipv6[15] = 1;
    pa.ipv6_port = 4434;
    pa.cid = ConnectionId(from_hex("0102030405060708"));
    pa.reset_token.fill(0x11);
    p.preferred_address = pa;
    p.active_connection_id_limit = 4;
    p.initial_source_connection_id = ConnectionId(from_hex("f067a5502a4262b5"));
    p.retry_source_connection_id = ConnectionId(from_hex("a1a2a3a4"));
    p.max_datagram_frame_size = 1200;
    p.initial_max_path_id = 7;
    p.address_discovery = 0;
    p.nat_traversal = 32;
    return p;
}

TEST(TransportParameters, RoundTripForBothSides) {
    const auto server = full_server_params();
    auto back = decode_transport_parameters(encode_transport_parameters(server, Side::server), Side::server);
    ASSERT_TRUE(back) << back.error().reason;
    EXPECT_EQ(*back, server);

    // Most fields stay unset here, so the comparison also checks that parameters left out of the
    // encoding decode to the structure's initial values.
    TransportParameters client;
    client.initial_source_connection_id = ConnectionId(from_hex("c0c1"));
    client.max_idle_timeout_ms = 35000;
    client.address_discovery = 1;
    client.nat_traversal = 0;  // sent empty
    client.initial_max_path_id = 0;
    auto enc = encode_transport_parameters(client, Side::client);
    auto c = decode_transport_parameters(enc, Side::client);
    ASSERT_TRUE(c) << c.error().reason;
    EXPECT_EQ(*c, client);
    // A client never sends server-only parameters, whatever the structure holds.
    auto leaky = server;
    // The decoder refuses server-only parameters from a client, so a successful decode already
    // shows that the encoder held them back. The server's nat_traversal of 32 must not reach the
    // wire as a number either, since a client may only send that parameter empty.
    auto as_client =
        decode_transport_parameters(encode_transport_parameters(leaky, Side::client), Side::client);
    ASSERT_TRUE(as_client);
    EXPECT_FALSE(as_client->original_destination_connection_id);
    EXPECT_FALSE(as_client->stateless_reset_token);
    EXPECT_FALSE(as_client->retry_source_connection_id);
}

TEST(TransportParameters, InvalidValuesAreTransportParameterErrors) {
    // ID 0f with length 0. Cases append to this prefix so that the missing required parameter is
    // not what makes them fail.
    const std::string iscid = "0f00";  // empty initial_source_connection_id, required everywhere
    struct Case {
        const char* name;
        std::string hex;
        // The side that wrote the bytes, not the one decoding them. The same parameter can be
        // legal from one side and an error from the other.
        Side sender;
        bool ok;
    };
    // Each parameter is an ID, a length and a value. In the trailing byte case the length is 2 but
    // the integer uses one byte, so the leftover must be refused. The preferred address length
    // 0x29 is 41, or 24 address and port bytes, a zero CID length and a 16-byte token, so its size
    // adds up and only the empty CID is wrong. The accepted server case also shows that the
    // decoder does not itself demand original_destination_connection_id.
    const Case cases[] = {
        {"minimal", iscid, Side::client, true},
        {"unknown and reserved ids ignored",
         iscid + "1b00"
                 "404a0401020304",
         Side::client, true},
        {"missing initial_source_connection_id",
         "0104"
         "80007530",
         Side::client, false},
        {"original_destination_connection_id from client", iscid + "000101", Side::client, false},
        {"stateless_reset_token from client", iscid + "0210" + std::string(32, '0'), Side::client, false},
        {"stateless_reset_token of 15 bytes", iscid + "020f" + std::string(30, '0'), Side::server, false},
        {"duplicate parameter",
         iscid + "010100"
                 "010100",
         Side::client, false},
        {"max_udp_payload_size 1199",
         iscid + "0302"
                 "44af",
         Side::client, false},
        {"ack_delay_exponent 21", iscid + "0a0115", Side::client, false},
        {"max_ack_delay 2^14",
         iscid + "0b04"
                 "80004000",
         Side::client, false},
        {"active_connection_id_limit 1", iscid + "0e0101", Side::client, false},
        {"initial_max_streams_bidi above 2^60",
         iscid + "0808"
                 "d000000000000001",
         Side::client, false},
        {"integer parameter with trailing byte",
         iscid + "010200"
                 "00",
         Side::client, false},
        {"disable_active_migration with value", iscid + "0c0100", Side::client, false},
        {"initial_max_path_id above 2^32-1",
         iscid + "3e08"
                 "c000000100000000",
         Side::client, false},
        {"address_discovery 3",
         iscid + "809f81a1"
                 "76"
                 "0103",
         Side::client, false},
        {"nat_traversal from client not empty",
         iscid + "fd7e9f0bca12fea6"
                 "0101",
         Side::client, false},
        {"nat_traversal 0 from server",
         iscid + "fd7e9f0bca12fea6"
                 "0100",
         Side::server, false},
        {"nat_traversal empty from server",
         iscid + "fd7e9f0bca12fea6"
                 "00",
         Side::server, false},
        {"nat_traversal 32 from server",
         iscid + "fd7e9f0bca12fea6"
                 "0120",
         Side::server, true},
        {"preferred_address with empty CID",
         iscid + "0d29" + std::string(24 * 2, '0') + "00" + std::string(32, '0'), Side::server, false},
        {"truncated length",
         iscid + "0105"
                 "00",
         Side::client, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto b = from_hex(c.hex);
        auto p = decode_transport_parameters(b, c.sender);
        EXPECT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().reason);
        // The error exists only when decoding failed. The code is the same for each refused case,
        // and the reason text is only used in the failure message.
        if (!p) {
            EXPECT_EQ(p.error().code, error::transport_parameter_error);
        }
    }
}

TEST(SocketAddress, ParsesAndPrintsBothFamilies) {
    // The text form must survive parsing and printing unchanged, although the IPv4 address is held
    // as a mapped IPv6 address in between.
    auto v4 = SocketAddrV6::parse("127.0.0.1:4433");
    ASSERT_TRUE(v4);
    EXPECT_TRUE(v4->is_v4_mapped());
    EXPECT_EQ(v4->to_string(), "127.0.0.1:4433");
    auto v6 = SocketAddrV6::parse("[fd15:70a:510b::1]:12345");
    ASSERT_TRUE(v6);
    EXPECT_FALSE(v6->is_v4_mapped());
    EXPECT_EQ(v6->to_string(), "[fd15:70a:510b::1]:12345");
    EXPECT_TRUE(SocketAddrV6::parse("0.0.0.0:1")->is_unspecified());
    // A port is required and must be a number that fits 16 bits, so 65536 is refused. IPv6 needs
    // the port after the brackets, and host names are not resolved.
    for (const char* bad : {"", "1.2.3.4", "1.2.3.4:65536", "[::1]", "[::1]:x", "host:80"})
        EXPECT_FALSE(SocketAddrV6::parse(bad)) << bad;
}

}  // namespace
}  // namespace quic::wire

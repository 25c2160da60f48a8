/*
 * Checks the HTTP/3 layer from the bottom up: varints and frames, Huffman and QPACK coding, then
 * requests, responses and connection-level streams, and last a whole pattern download. Nothing
 * touches a network: bytes come from hex literals, captured streams or the layer's own encoders,
 * and go straight into the readers. Several tests feed one stream at many different cuts and
 * expect the same result, because a transport may deliver it in pieces of any size. Malformed
 * input is judged by its ErrorCode, and often also by whether feed() or only finish() reports it.
 * Tests share constant byte strings and small builders, while each reader and connection belongs
 * to one test or one table row.
 */
#include "tests/quic/h3/h3.hpp"

#include <gtest/gtest.h>

#include <random>

namespace quic::test::h3 {
namespace {

// Spaces are skipped wherever they stand, so digits may be grouped by byte or by pair. hi keeps
// the first digit of a byte and is -1 between bytes: "7b" stores 7, then pushes 7 << 4 | 11 =
// 0x7b. Digits are not validated, and a lone last digit yields no byte.
Bytes hex(std::string_view s) {
    Bytes out;
    int hi = -1;
    for (char c : s) {
        if (c == ' ') continue;
        // Decimal digits sort below the letters in ASCII; or-ing 0x20 folds upper case into lower,
        // so 'F' (0x46) becomes 'f' and gives 5 + 10 = 15.
        const int v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

// The parts are copied into the list before the result is built, so a caller may pass the very
// vector it assigns to, as in stream = concat({stream, ...}).
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The vector gets its full size first because fill_pattern() writes into a span and cannot grow
// it.
Bytes pattern(std::uint64_t offset, std::size_t n) {
    Bytes out(n);
    fill_pattern(offset, out);
    return out;
}

// The sink keeps a reference, so `into` must outlive the reader that holds it. It copies the bytes
// because a DATA payload is only a slice of the chunk being fed.
BodySink collect(Bytes& into) {
    return [&into](std::span<const std::uint8_t> b) { into.insert(into.end(), b.begin(), b.end()); };
}

// An empty payload still gives a valid frame, a header with length 0; several tests use that to
// check that empty DATA changes nothing.
Bytes data_frame(const Bytes& payload) {
    Bytes out;
    append_frame_header(out, frame_type::data, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Captured from gtlsserver and gtlsclient on 127.0.0.1.
// Either program's control stream: type 0, SETTINGS with MAX_FIELD_SECTION_SIZE 2^62-1 (8-byte varint),
// QPACK_MAX_TABLE_CAPACITY 4096, QPACK_BLOCKED_STREAMS 100.
const Bytes ngtcp2_control_stream = hex("00 04 0f 06 ff ff ff ff ff ff ff ff 01 50 00 07 40 64");
// gtlsclient's request to a server that allowed a dynamic table: Required Insert Count 3, post-base
// references to its inserted :authority and user-agent.
const Bytes gtlsclient_dynamic_request = hex("01 10 03 81 d1 d7 10 51 88 61 14 8e 8a 17 8c d5 7f 11");
// gtlsclient's QPACK encoder stream then: type 2, capacity 4096, and two inserts.
const Bytes gtlsclient_encoder_stream = hex(
    "02 3f e1 1f c0 8b a0 e4 1d 13 9d 09 b8 d3 4c b2 1f"
    " ff 20 8f aa 69 d2 9a d9 62 a9 92 4a c4 a1 28 31 6a 4f");

// The same request with the table off (our SETTINGS say capacity 0): the inserted values become literals
// with static name references; the Huffman strings are the captured ones.
const Bytes gtlsclient_request = hex(
    "01 2d 00 00 d1 d7"
    " 50 8b a0 e4 1d 13 9d 09 b8 d3 4c b2 1f"                   // :authority localhost:44331
    " 51 88 61 14 8e 8a 17 8c d5 7f"                           // :path /small.bin
    " 5f 50 8f aa 69 d2 9a d9 62 a9 92 4a c4 a1 28 31 6a 4f");  // user-agent nghttp3/ngtcp2 client

// gtlsserver's response head in the same form: :status 200, server, content-type, content-length 1000.
const Bytes gtlsserver_response_head = hex(
    "01 2d 00 00 d9"
    " 5f 4d 8f aa 69 d2 9a d9 62 a9 92 4a c4 a2 0b 67 72 d9"
    " 5f 1d 90 1d 75 d0 62 0d 26 3d 4c 1c 89 2a 56 42 6c 28 e9"
    " 54 83 08 00 0f");

// The rows sit on both sides of each length change: 63 and 64, 16383 and 16384, 2^30 - 1 and 2^30.
// The top two bits of the first byte give the length, so 15293 = 0x3bbd is written as 0x4000 |
// 0x3bbd = 7b bd.
TEST(H3Varint, EncodesAtEachLengthAndReadsBack) {
    struct Case {
        std::uint64_t value;
        const char* bytes;
    };
    const Case cases[] = {
        {0, "00"}, {37, "25"}, {63, "3f"}, {64, "40 40"}, {15293, "7b bd"}, {16383, "7f ff"},
        {16384, "80 00 40 00"}, {494878333, "9d 7f 3e 7d"}, {(1u << 30) - 1, "bf ff ff ff"},
        {1u << 30, "c0 00 00 00 40 00 00 00"}, {151288809941952652u, "c2 19 7c 5e ff 14 e8 8c"},
        {max_varint, "ff ff ff ff ff ff ff ff"},
    };
    for (const auto& c : cases) {
        Bytes out;
        append_varint(out, c.value);
        EXPECT_EQ(out, hex(c.bytes)) << c.value;
        std::size_t pos = 0;
        // This compares an optional with a value, so a failed read counts as unequal and no empty
        // optional is dereferenced.
        EXPECT_EQ(read_varint(out, pos), c.value);
        EXPECT_EQ(pos, out.size());
        // Any proper prefix is incomplete and consumes nothing.
        for (std::size_t n = 0; n < out.size(); ++n) {
            // The previous read may have moved pos, so each prefix starts again from 0. The loop
            // begins with the empty prefix and stops one byte short of the complete integer.
            pos = 0;
            EXPECT_FALSE(read_varint(std::span(out).first(n), pos)) << c.value;
            EXPECT_EQ(pos, 0u);
        }
    }
}

TEST(H3Frames, SettingsAndGoawayRoundTrip) {
    // Members are in declaration order: capacity, blocked streams, section size, others. In the
    // last row 0x1f * 3 + 0x21 = 126 is above 63, so that identifier takes a two-byte varint, and
    // unknown pairs must come back in the order they were written.
    const Settings cases[] = {
        {},
        {4096, 100, std::uint64_t{16384}, {}},
        {0, 0, max_varint, {{0x21, 7}, {0x1f * 3 + 0x21, max_varint}}},
    };
    for (const auto& s : cases) {
        Bytes out;
        append_settings_frame(out, s);
        // next() moves the front of this span forward, so `in` shows what is left while `out`
        // keeps owning the bytes.
        std::span<const std::uint8_t> in = out;
        FrameReader reader;
        auto step = reader.next(in);
        ASSERT_TRUE(step);
        ASSERT_EQ(step->kind, FrameReader::Step::Kind::frame);
        EXPECT_EQ(step->type, frame_type::settings);
        // The payload belongs to the reader and lasts only until its next call, so it is parsed
        // before the reader is used again.
        auto parsed = parse_settings(step->payload);
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(*parsed, s);
        EXPECT_TRUE(in.empty());
    }
    for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{4}, max_varint}) {
        Bytes out;
        append_goaway_frame(out, id);
        // The frame header is two bytes here, one for type 7 and one for a payload length of at
        // most 8, so subspan(2) is the payload. The fallback 1 is not among the identifiers, so a
        // failed parse cannot pass for a match.
        EXPECT_EQ(parse_goaway(std::span(out).subspan(2)).value_or(1), id);
    }
}

TEST(H3Frames, SettingsAndGoawayErrors) {
    struct Case {
        const char* name;
        Bytes payload;
        ErrorCode code;
    };
    // A complete but forbidden identifier is a settings_error, while a payload that breaks off
    // inside a pair is a frame_error. The repeated identifier has the same value both times and is
    // still refused. In "06 40" the byte 40 announces a two-byte varint whose second byte is
    // absent.
    const Case settings[] = {
        {"repeated identifier", hex("01 00 01 00"), ErrorCode::settings_error},
        {"HTTP/2 ENABLE_PUSH", hex("02 00"), ErrorCode::settings_error},
        {"HTTP/2 MAX_FRAME_SIZE", hex("05 40 64"), ErrorCode::settings_error},
        {"value missing", hex("06"), ErrorCode::frame_error},
        {"value truncated", hex("06 40"), ErrorCode::frame_error},
    };
    for (const auto& c : settings) {
        auto r = parse_settings(c.payload);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
    }
    // The payload must be exactly one varint: the rows are no integer, half of a two-byte one, and
    // identifier 4 with a byte left over.
    for (const Bytes& goaway : {hex(""), hex("40"), hex("04 00")}) {
        auto r = parse_goaway(goaway);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, ErrorCode::frame_error);
    }
}

// Frames as a stream of steps, the same at every chunking: unknown and reserved types vanish, DATA
// payload is passed through, other frames arrive whole.
TEST(H3Frames, ReaderGivesTheSameFramesAtEverySplit) {
    Bytes stream;
    append_settings_frame(stream, {});
    append_frame_header(stream, 0x21, 3);  // reserved type, skipped
    stream.insert(stream.end(), {9, 9, 9});
    // A length of 300 needs two bytes (41 2c), so some cuts fall inside the length of the DATA
    // header as well as inside its payload.
    const Bytes body = pattern(0, 300);
    // The type 7f ff is 16383 and its length is 0, so there is nothing to skip. The GOAWAY
    // appended next shows that the reader goes straight back to reading a header.
    stream = concat({stream, data_frame(body), data_frame({}), hex("7f ff 00")});  // two-byte type, empty
    append_goaway_frame(stream, 8);

    // Feeds the stream in chunks that end at the given ascending positions and drains each chunk
    // before the next. One reader lives through the whole run, since the state it carries from
    // chunk to chunk is what is being tested.
    const auto run = [&](const std::vector<std::size_t>& cuts) {
        FrameReader reader;
        std::vector<std::uint64_t> frames;
        Bytes data;
        std::size_t from = 0;
        // There is one more chunk than there are cuts: run({5}) feeds bytes 0 to 4, then the rest.
        // A cut at 0 or at the end makes an empty chunk, which must simply give need_more.
        for (std::size_t k = 0; k <= cuts.size(); ++k) {
            const std::size_t to = k < cuts.size() ? cuts[k] : stream.size();
            std::span<const std::uint8_t> in = std::span(stream).subspan(from, to - from);
            for (;;) {
                auto step = reader.next(in);
                EXPECT_TRUE(step);
                // Only need_more ends a chunk. A data step may have an empty payload right after a
                // frame header, so emptiness must not be taken as the end. The failure test comes
                // first because kind can be read only from a successful step.
                if (!step || step->kind == FrameReader::Step::Kind::need_more) break;
                if (step->kind == FrameReader::Step::Kind::data)
                    data.insert(data.end(), step->payload.begin(), step->payload.end());
                else
                    frames.push_back(step->type);
            }
            // need_more promises that the chunk is used up; bytes left here would be lost, because
            // the next chunk starts at `to`.
            EXPECT_TRUE(in.empty());
            from = to;
        }
        EXPECT_TRUE(reader.at_boundary());
        // Only SETTINGS and GOAWAY arrive as frames: the types 0x21 and 16383 are skipped without
        // a step, and DATA is gathered separately.
        EXPECT_EQ(frames, (std::vector<std::uint64_t>{frame_type::settings, frame_type::goaway}));
        EXPECT_EQ(data, body);
    };
    for (std::size_t i = 0; i <= stream.size(); ++i) run({i});
    // Cuts at 1 up to size - 1 make every chunk exactly one byte long.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
    run(every_byte);
}

TEST(H3Frames, OversizedFrameIsRefusedBeforeItsPayloadArrives) {
    Bytes header;
    // The length is 65537, one above the limit, and no payload follows, so the refusal can rest
    // only on the header.
    append_frame_header(header, frame_type::headers, max_buffered_frame + 1);
    std::span<const std::uint8_t> in = header;
    FrameReader reader;
    auto step = reader.next(in);
    ASSERT_FALSE(step);
    EXPECT_EQ(step.error().code, ErrorCode::excessive_load);

    // DATA of any length streams through; an unknown frame is skipped without being held.
    for (const std::uint64_t type : {frame_type::data, std::uint64_t{0x21}}) {
        Bytes big;
        // 2^40 is far above max_buffered_frame, so this also shows that the limit does not apply
        // to these two types. Only 1000 payload bytes follow, which leaves the reader inside the
        // frame and at_boundary() false at the end.
        append_frame_header(big, type, std::uint64_t{1} << 40);
        big.resize(big.size() + 1000);
        std::span<const std::uint8_t> all = big;
        FrameReader r;
        for (;;) {
            auto s = r.next(all);
            ASSERT_TRUE(s);
            if (s->kind == FrameReader::Step::Kind::need_more) break;
        }
        EXPECT_TRUE(all.empty());
        EXPECT_FALSE(r.at_boundary());
    }
}

TEST(H3Huffman, Rfc7541Examples) {
    struct Case {
        const char* plain;
        const char* coded;
    };
    // The rows are checked in both directions, so the encoder must match byte for byte. "302" is
    // 011001 00000 00010, exactly 16 bits, hence 64 02 without padding. "307" takes 17 bits and is
    // filled with seven ones to 64 0e ff, the longest padding allowed.
    const Case cases[] = {
        // RFC 7541 C.4 and C.6.
        {"www.example.com", "f1e3 c2e5 f23a 6ba0 ab90 f4ff"},
        {"no-cache", "a8eb 1064 9cbf"},
        {"custom-key", "25a8 49e9 5ba9 7d7f"},
        {"custom-value", "25a8 49e9 5bb8 e8b4 bf"},
        {"302", "6402"},
        {"307", "640e ff"},
        {"private", "aec3 771a 4b"},
        {"gzip", "9bd9 ab"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07a be94 1054 d444 a820 0595 040b 8166 e082 a62d 1bff"},
        {"https://www.example.com", "9d29 ad17 1863 c78f 0b97 c8e9 ae82 ae43 d3"},
        {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
         "94e7 821d d7f2 e6c7 b335 dfdf cd5b 3960 d5af 2708 7f36 72c1 ab27 0fb5 291f 9587 3160 65c0 03ed 4ee5 "
         "b106 3d50 07"},
        // Sent by gtlsclient and gtlsserver.
        {"localhost:44331", "a0 e4 1d 13 9d 09 b8 d3 4c b2 1f"},
        {"nghttp3/ngtcp2 client", "aa 69 d2 9a d9 62 a9 92 4a c4 a1 28 31 6a 4f"},
        {"nghttp3/ngtcp2 server", "aa 69 d2 9a d9 62 a9 92 4a c4 a2 0b 67 72 d9"},
        {"application/octet-stream", "1d 75 d0 62 0d 26 3d 4c 1c 89 2a 56 42 6c 28 e9"},
        {"/small.bin", "61 14 8e 8a 17 8c d5 7f"},
        {"1000", "08 00 0f"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto decoded = huffman_decode(hex(c.coded));
        ASSERT_TRUE(decoded) << c.plain << ": " << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.plain);
        Bytes encoded;
        huffman_encode(c.plain, encoded);
        EXPECT_EQ(encoded, hex(c.coded)) << c.plain;
    }
}

// Codes of RFC 7541 Appendix B at each length, most outside the examples' ASCII range.
TEST(H3Huffman, CodesOfSingleSymbols) {
    struct Case {
        unsigned symbol;
        std::uint32_t code;
        unsigned bits;
    };
    const Case cases[] = {
        {'0', 0x0, 5},         {'t', 0x9, 5},          {' ', 0x14, 6},         {'u', 0x2d, 6},
        {':', 0x5c, 7},        {'z', 0x7b, 7},         {'&', 0xf8, 8},         {'Z', 0xfd, 8},
        {'!', 0x3f8, 10},      {'?', 0x3fc, 10},       {'\'', 0x7fa, 11},      {'|', 0x7fc, 11},
        {'#', 0xffa, 12},      {0, 0x1ff8, 13},        {'~', 0x1ffd, 13},      {'^', 0x3ffc, 14},
        {'{', 0x7ffe, 15},     {'\\', 0x7fff0, 19},    {208, 0x7fff2, 19},     {128, 0xfffe6, 20},
        {226, 0xfffed, 20},    {153, 0x1fffdc, 21},    {230, 0x1fffe8, 21},    {129, 0x3fffd2, 22},
        {233, 0x3fffeb, 22},   {1, 0x7fffd8, 23},      {239, 0x7ffff4, 23},    {9, 0xffffea, 24},
        {237, 0xfffff5, 24},   {199, 0x1ffffec, 25},   {235, 0x1ffffef, 25},   {192, 0x3ffffe0, 26},
        {255, 0x3ffffee, 26},  {203, 0x7ffffde, 27},   {254, 0x7fffff0, 27},   {2, 0xfffffe2, 28},
        {127, 0xffffffc, 28},  {249, 0xffffffe, 28},   {10, 0x3ffffffc, 30},   {22, 0x3ffffffe, 30},
    };
    for (const auto& c : cases) {
        // The code, then 1 bits up to the next byte boundary.
        const unsigned pad = (8 - c.bits % 8) % 8;
        // For '!' the code 0x3f8 has 10 bits, so pad is 6 and v = 0xfe00 | 0x3f = 0xfe3f, giving
        // the bytes fe 3f. When the code already fills whole bytes, pad is 0 and the mask adds
        // nothing.
        const std::uint64_t v = (std::uint64_t{c.code} << pad) | ((1u << pad) - 1);
        Bytes expected;
        // Bytes are taken from the top down; with 16 bits in total, shift is 8 and then 0. It has
        // to be signed, because the loop ends when it drops below zero.
        for (int shift = static_cast<int>(c.bits + pad) - 8; shift >= 0; shift -= 8)
            expected.push_back(static_cast<std::uint8_t>(v >> shift));
        // Built with a length and not from a C string, since symbol 0 would otherwise give an
        // empty string.
        const std::string s(1, static_cast<char>(c.symbol));
        Bytes encoded;
        huffman_encode(s, encoded);
        EXPECT_EQ(encoded, expected) << c.symbol;
        EXPECT_EQ(huffman_decode(expected).value_or("?"), s) << c.symbol;
    }
}

// The first half uses every symbol in one long string, so codes run across byte boundaries, unlike
// in the single-symbol test. The second half holds inputs that have to be refused although each
// begins with valid bits or ones.
TEST(H3Huffman, EveryByteRoundTripsAndBadPaddingFails) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    all += all;
    Bytes encoded;
    huffman_encode(all, encoded);
    EXPECT_EQ(huffman_decode(encoded).value_or(""), all);

    struct Case {
        const char* name;
        const char* coded;
    };
    // EOS is 30 one bits, so the first row needs four bytes to contain it whole; fewer ones would
    // be a padding error instead.
    const Case errors[] = {
        {"EOS in the data", "ff ff ff ff"},
        {"padding of 8 bits", "f8 ff"},             // '&' (8 bits), then 8 one bits
        {"padding with a zero bit", "18"},          // 'a', then 000
        {"partial code that is not EOS", "ff fe"},  // 15 ones and a zero
    };
    for (const auto& c : errors) {
        auto r = huffman_decode(hex(c.coded));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, ErrorCode::qpack_decompression_failed) << c.name;
    }
}

TEST(H3Qpack, FieldSectionsRoundTripInTheirShortestStaticForm) {
    struct Case {
        std::vector<Field> fields;
        const char* encoded;  // after the 00 00 prefix; empty = only check the round trip
    };
    // A value of 300 bytes does not fit the 7-bit length prefix: 127 goes in the prefix and the
    // remaining 173 follows as ad 01. This covers continuation bytes in string lengths.
    const std::string long_value(300, 'v');
    // An index that fills its prefix goes on in the next byte. Index 98 has a 6-bit prefix: ff
    // holds 63 and 23 adds 35. Name index 95 has a 4-bit prefix: 5f holds 15 and 50 adds 80. The
    // 8-byte name "x-custom" has a 3-bit length prefix: 27 holds 7 and 01 adds 1.
    const Case cases[] = {
        {{}, ""},
        {{{":method", "GET"}, {":scheme", "https"}, {":status", "200"}}, "d1 d7 d9"},
        {{{"x-frame-options", "sameorigin"}}, "ff 23"},               // index 98
        {{{":path", "/index.html"}}, "51 0b 2f 69 6e 64 65 78 2e 68 74 6d 6c"},  // RFC 9204 B.1
        {{{"user-agent", "t"}}, "5f 50 01 74"},                          // name index 95
        {{{":authority", ""}}, "c0"},
        {{{"content-length", "67108864"}}, "54 08 36 37 31 30 38 38 36 34"},
        {{{"x-custom", "v"}}, "27 01 78 2d 63 75 73 74 6f 6d 01 76"},
        {{{"a-very-long-field-name", long_value}, {"user-agent", long_value}}, ""},
    };
    for (const auto& c : cases) {
        Bytes out;
        encode_field_section(c.fields, out);
        // An assertion and not an expectation, because the next lines index the first two bytes
        // and step past them.
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0);
        // An empty string normally means that only the round trip is checked. With no fields it is
        // a real expectation: the section is the two prefix bytes and nothing more.
        if (*c.encoded || c.fields.empty()) {
            EXPECT_EQ(Bytes(out.begin() + 2, out.end()), hex(c.encoded));
        }
        auto decoded = decode_field_section(out);
        ASSERT_TRUE(decoded) << decoded.error().to_string();
        EXPECT_EQ(*decoded, c.fields);
    }
}

TEST(H3Qpack, DecodesHuffmanLiteralsAndLiteralNames) {
    // Huffman-coded name and value in a literal-name line (001 N H=1, 3-bit length), and a base with the
    // sign bit set, which is fine when nothing refers to the table.
    Bytes section = hex("00 80");
    Bytes name, value;
    huffman_encode("x-trace", name);
    huffman_encode("Hello, World", value);
    // The length is or-ed into three bits, which works only below 7, since 7 would announce
    // continuation bytes. "x-trace" takes 39 bits, so 5 bytes, and the line starts with 0x28 | 5 =
    // 0x2d. A longer test name would need a real prefix integer here.
    section.push_back(static_cast<std::uint8_t>(0x28 | name.size()));
    section.insert(section.end(), name.begin(), name.end());
    // The top bit marks Huffman coding and the other seven hold the length, which must stay below
    // 127. "Hello, World" takes 73 bits, so 10 bytes, and this byte is 0x8a.
    section.push_back(static_cast<std::uint8_t>(0x80 | value.size()));
    section.insert(section.end(), value.begin(), value.end());
    auto decoded = decode_field_section(section);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, (std::vector<Field>{{"x-trace", "Hello, World"}}));
}

TEST(H3Qpack, MalformedSectionsAndTableReferencesFail) {
    struct Case {
        const char* name;
        const char* section;
    };
    // These are bare sections without a frame header. The first three rows fail in the two-byte
    // prefix; the others have a good prefix, 00 00, and fail in the field line after it. Static
    // index 99 is one past the last entry, written as 63 + 0x24 or, for a name reference, as 15 +
    // 0x54.
    const Case cases[] = {
        {"empty", ""},
        {"prefix cut short", "00"},
        {"required insert count 3", "03 81 d1"},
        {"indexed dynamic", "00 00 80"},
        {"name reference dynamic", "00 00 40 01 61"},
        {"indexed post-base", "00 00 10"},
        {"literal post-base name", "00 00 00 01 61"},
        {"static index 99", "00 00 ff 24"},
        {"static name index 99", "00 00 5f 54 00"},
        {"value longer than section", "00 00 51 05 2f"},
        {"name cut short", "00 00 23 61"},
        {"integer never ends", "00 00 ff ff ff"},
        {"integer too large", "00 00 ff ff ff ff ff ff ff ff ff ff 01"},
        {"bad Huffman value", "00 00 51 81 18"},
    };
    for (const auto& c : cases) {
        auto r = decode_field_section(hex(c.section));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, ErrorCode::qpack_decompression_failed) << c.name;
    }
}

TEST(H3Request, GtlsclientRequestDecodes) {
    RequestReader reader;
    ASSERT_TRUE(reader.feed(gtlsclient_request));
    // The head must be ready as soon as its frame is whole, before the stream's end is known; the
    // request counts as complete only after finish().
    ASSERT_TRUE(reader.head_complete());
    ASSERT_TRUE(reader.finish());
    const auto& req = reader.request();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.scheme, "https");
    EXPECT_EQ(req.authority, "localhost:44331");
    EXPECT_EQ(req.path, "/small.bin");
    // Pseudo-header fields go to their own members and must not show up among the regular ones.
    EXPECT_EQ(req.fields, (std::vector<Field>{{"user-agent", "nghttp3/ngtcp2 client"}}));

    // Had it used the dynamic table we never allowed, the section is refused, not misread.
    RequestReader dynamic;
    // The section starts with Required Insert Count 3, so it has to fail inside feed(), without
    // waiting for the end of the stream.
    auto r = dynamic.feed(gtlsclient_dynamic_request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::qpack_decompression_failed);
}

TEST(H3Request, OurRequestDecodesAndBadRequestsFail) {
    const Field extra[] = {{"user-agent", "tolvane-test"}};
    RequestReader reader;
    ASSERT_TRUE(reader.feed(encode_get_request("localhost:4433", "/67108864", extra)));
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(reader.request().method, "GET");
    EXPECT_EQ(reader.request().scheme, "https");
    EXPECT_EQ(reader.request().authority, "localhost:4433");
    EXPECT_EQ(reader.request().path, "/67108864");
    EXPECT_EQ(reader.request().fields, std::vector<Field>(std::begin(extra), std::end(extra)));

    struct Case {
        const char* name;
        std::vector<Field> fields;
    };
    // Each row breaks one rule and is otherwise well formed, so message_error can come only from
    // that rule. In the third row :status is a known pseudo-header, but it belongs to responses.
    // In the fourth nothing is absent; only the order is wrong.
    const Case cases[] = {
        {"no :path", {{":method", "GET"}, {":scheme", "https"}}},
        {"no :method", {{":scheme", "https"}, {":path", "/"}}},
        {"unknown pseudo-header", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":status", "200"}}},
        {"pseudo-header after field", {{":method", "GET"}, {":scheme", "https"}, {"a", "b"}, {":path", "/"}}},
        {"repeated :path", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {":path", "/x"}}},
        {"uppercase name", {{":method", "GET"}, {":scheme", "https"}, {":path", "/"}, {"User-Agent", "x"}}},
    };
    for (const auto& c : cases) {
        Bytes frame;
        append_headers_frame(frame, c.fields);
        RequestReader bad;
        // The refusal must come from feed(): a complete header section is judged on arrival, and
        // finish() is not called.
        auto r = bad.feed(frame);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, ErrorCode::message_error) << c.name;
    }

    // A server sees a stream without any request as request_incomplete. The same emptiness on the
    // client side is a message_error, as the "no header section" row for responses shows.
    RequestReader empty;
    auto r = empty.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::request_incomplete);
}

// A gtlsserver-style response with a reserved frame, an empty DATA frame and trailers.
struct ResponseFixture {
    Bytes body = pattern(0, 1000);
    Bytes stream;
    // The 1000 body bytes are split into DATA frames of 600 and 400, with a skipped frame of type
    // 0x21 and an empty DATA frame between them. The captured head declares content-length 1000,
    // so the three skipped bytes must not count towards the body.
    ResponseFixture() {
        Bytes trailers;
        const Field t[] = {{"x-checksum", "ok"}};
        append_headers_frame(trailers, t);
        stream = concat({gtlsserver_response_head, data_frame(Bytes(body.begin(), body.begin() + 600)),
                         hex("21 03 61 62 63"), data_frame({}),
                         data_frame(Bytes(body.begin() + 600, body.end())), trailers});
    }
    // ASSERT_TRUE leaves only this function when it fails, so a caller that loops has to look for
    // failures itself. content-length is expected twice, as a parsed number and still among the
    // regular fields.
    void check(const ResponseReader& r, const Bytes& received) const {
        ASSERT_TRUE(r.complete());
        EXPECT_EQ(r.response().status, 200u);
        EXPECT_EQ(r.response().content_length, 1000u);
        EXPECT_EQ(r.response().fields, (std::vector<Field>{{"server", "nghttp3/ngtcp2 server"},
                                                          {"content-type", "application/octet-stream"},
                                                          {"content-length", "1000"}}));
        EXPECT_EQ(r.body_bytes(), 1000u);
        EXPECT_TRUE(received == body);
        EXPECT_EQ(r.trailers(), (std::vector<Field>{{"x-checksum", "ok"}}));
    }
};

TEST(H3Response, ParsesTheSameAtEverySplitPoint) {
    const ResponseFixture f;
    for (std::size_t split = 0; split <= f.stream.size(); ++split) {
        // Declared before the reader, whose sink refers to it, and fresh for each split so that
        // bytes from one round cannot reach the next.
        Bytes received;
        ResponseReader reader(collect(received));
        ASSERT_TRUE(reader.feed(std::span(f.stream).first(split))) << split;
        ASSERT_TRUE(reader.feed(std::span(f.stream).subspan(split))) << split;
        ASSERT_TRUE(reader.finish()) << split;
        f.check(reader, received);
        // Failures inside check() do not end the loop. This stops at the first bad position and
        // names it, where the loop would otherwise report every later one too.
        if (::testing::Test::HasFailure()) FAIL() << "split at " << split;
    }
    Bytes received;
    ResponseReader reader(collect(received));
    for (std::size_t i = 0; i < f.stream.size(); ++i) {
        ASSERT_TRUE(reader.feed(std::span(f.stream).subspan(i, 1)));
    }
    ASSERT_TRUE(reader.finish());
    f.check(reader, received);
}

TEST(H3Response, InformationalResponseIsSkipped) {
    Bytes stream;
    const Field early[] = {{":status", "103"}, {"link", "</a>"}};
    const Field final_head[] = {{":status", "404"}};
    append_headers_frame(stream, early);
    append_headers_frame(stream, final_head);
    stream = concat({stream, data_frame(hex("61 62"))});
    // Without a sink the body bytes are still counted, which the last check relies on.
    ResponseReader reader;
    ASSERT_TRUE(reader.feed(stream));
    ASSERT_TRUE(reader.finish());
    // The 103 head must leave the reader waiting for another HEADERS frame, and nothing of it may
    // remain: the status is that of the second head.
    EXPECT_EQ(reader.response().status, 404u);
    EXPECT_EQ(reader.body_bytes(), 2u);
}

TEST(H3Response, MalformedResponsesFail) {
    const auto head = [](std::vector<Field> fields) {
        Bytes out;
        append_headers_frame(out, fields);
        return out;
    };
    // This head promises 3 body bytes and `three` delivers exactly that, so rows built from them
    // are valid up to the fault they add.
    const Bytes ok = head({{":status", "200"}, {"content-length", "3"}});
    const Bytes three = data_frame(hex("01 02 03"));
    const Bytes trailers = head({{"x", "y"}});
    Bytes settings;
    append_settings_frame(settings, {});
    // at_fin: the fault shows only when the stream ends; the others are refused as they arrive.
    struct Case {
        const char* name;
        Bytes stream;
        ErrorCode code;
        bool at_fin = false;
    };
    // In "stream ends inside a DATA frame" the body is also one byte short of content-length, and
    // the frame error must win. In "DATA after trailers" the trailers come before any body, so the
    // length must not be judged until the end of the stream. The HTTP/2 type 2 is refused although
    // other unknown types are skipped.
    const Case cases[] = {
        {"DATA before HEADERS", concat({three, ok}), ErrorCode::frame_unexpected},
        {"DATA after an informational head", concat({head({{":status", "100"}}), three}),
         ErrorCode::frame_unexpected},
        {"body longer than content-length", concat({ok, three, data_frame(hex("04"))}), ErrorCode::message_error},
        {"body shorter than content-length", concat({ok, data_frame(hex("01 02"))}), ErrorCode::message_error,
         true},
        {"stream ends inside a DATA frame", concat({ok, Bytes(three.begin(), three.end() - 1)}),
         ErrorCode::frame_error, true},
        {"stream ends inside a frame header", concat({ok, three, hex("01")}), ErrorCode::frame_error, true},
        {"no header section", {}, ErrorCode::message_error, true},
        {"SETTINGS on a request stream", concat({ok, settings}), ErrorCode::frame_unexpected},
        {"HTTP/2 frame type", concat({ok, hex("02 00")}), ErrorCode::frame_unexpected},
        {"PUSH_PROMISE without MAX_PUSH_ID", concat({ok, hex("05 01 00")}), ErrorCode::id_error},
        {"HEADERS after trailers", concat({ok, three, trailers, trailers}), ErrorCode::frame_unexpected},
        {"DATA after trailers", concat({ok, trailers, three}), ErrorCode::frame_unexpected},
        {"pseudo-header in trailers", concat({ok, three, head({{":status", "200"}})}), ErrorCode::message_error},
        {"no :status", head({{"server", "x"}}), ErrorCode::message_error},
        {"two-digit :status", head({{":status", "20"}}), ErrorCode::message_error},
        {":status 600", head({{":status", "600"}}), ErrorCode::message_error},
        {"request pseudo-header", head({{":status", "200"}, {":path", "/"}}), ErrorCode::message_error},
        {"uppercase name", head({{":status", "200"}, {"Server", "x"}}), ErrorCode::message_error},
        {"content-length not a number", head({{":status", "200"}, {"content-length", "1e3"}}),
         ErrorCode::message_error},
        {"content-lengths differ", head({{":status", "200"}, {"content-length", "1"}, {"content-length", "2"}}),
         ErrorCode::message_error},
    };
    for (const auto& c : cases) {
        ResponseReader reader;
        auto r = reader.feed(c.stream);
        // feed() must succeed exactly in the rows marked at_fin, so this catches both a fault
        // reported too late and one reported too early.
        ASSERT_EQ(bool(r), c.at_fin) << c.name;
        if (r) r = reader.finish();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().to_string();
        EXPECT_FALSE(reader.complete()) << c.name;
    }
}

TEST(H3Connection, ReadsTheNgtcp2ControlAndQpackStreamsAtEverySplit) {
    for (std::size_t split = 0; split <= ngtcp2_control_stream.size(); ++split) {
        // A new connection for each split, because a second control stream on the same one is an
        // error.
        Connection conn(Role::client);
        auto control = conn.accept_uni();
        ASSERT_TRUE(control.feed(std::span(ngtcp2_control_stream).first(split)));
        ASSERT_TRUE(control.feed(std::span(ngtcp2_control_stream).subspan(split)));
        ASSERT_TRUE(conn.peer_settings()) << split;
        EXPECT_EQ(conn.peer_settings()->qpack_max_table_capacity, 4096u);
        EXPECT_EQ(conn.peer_settings()->qpack_blocked_streams, 100u);
        EXPECT_EQ(conn.peer_settings()->max_field_section_size, max_varint);
        EXPECT_EQ(control.type(), stream_type::control);
    }
    // Its QPACK streams, as they look when our table capacity is 0: the type bytes, a capacity of 0
    // from its encoder and a stream cancellation from its decoder.
    Connection conn(Role::server);
    auto encoder = conn.accept_uni();
    auto decoder = conn.accept_uni();
    EXPECT_TRUE(encoder.feed(hex("02 20")));
    EXPECT_TRUE(decoder.feed(hex("03 7f")));
    // The cancellation starts in the feed before: 7f fills the 6-bit prefix with 63 and the 01
    // here adds 1, so it names stream 64. The byte 44 is a second, whole cancellation, for stream
    // 4. The reader has to keep the partial instruction between the two calls.
    EXPECT_TRUE(decoder.feed(hex("01 44")));
    EXPECT_FALSE(encoder.ignored());
}

TEST(H3Connection, OurControlStreamIsReadByAPeer) {
    Settings asked;
    asked.qpack_max_table_capacity = 4096;  // not honoured: we have no dynamic table
    asked.max_field_section_size = 65536;
    const Connection client(Role::client, asked);
    Connection server(Role::server);
    auto reader = server.accept_uni();
    // The preface starts with the stream type, so it can be fed to a new reader as it is.
    ASSERT_TRUE(reader.feed(client.control_stream_preface()));
    ASSERT_TRUE(server.peer_settings());
    EXPECT_EQ(server.peer_settings()->qpack_max_table_capacity, 0u);
    EXPECT_EQ(server.peer_settings()->qpack_blocked_streams, 0u);
    EXPECT_EQ(server.peer_settings()->max_field_section_size, 65536u);
}

TEST(H3Connection, StreamErrors) {
    Bytes settings;
    append_settings_frame(settings, {});
    const Bytes control = concat({hex("00"), settings});
    const auto goaway = [](std::uint64_t id) {
        Bytes out;
        append_goaway_frame(out, id);
        return out;
    };
    struct Case {
        const char* name;
        Role role;
        std::vector<Bytes> streams;  // each on its own unidirectional stream, fed whole
        bool finish_last;
        ErrorCode code;
    };
    // The role is that of the receiving side, and it decides the code: a push stream is an
    // id_error for a client but a stream_creation_error for a server. Capacity 3f e1 1f is 31 + 97
    // + 31 * 128 = 4096, more than the 0 we allow. GOAWAY 2 fails because request streams have
    // identifiers divisible by 4.
    const Case cases[] = {
        {"GOAWAY before SETTINGS", Role::client, {concat({hex("00"), goaway(0)})}, false,
         ErrorCode::missing_settings},
        {"second SETTINGS", Role::client, {concat({control, settings})}, false, ErrorCode::frame_unexpected},
        {"DATA on the control stream", Role::client, {concat({control, data_frame({})})}, false,
         ErrorCode::frame_unexpected},
        {"HEADERS on the control stream", Role::server, {concat({control, hex("01 02 00 00")})}, false,
         ErrorCode::frame_unexpected},
        {"second control stream", Role::server, {control, control}, false, ErrorCode::stream_creation_error},
        {"second encoder stream", Role::server, {hex("02"), hex("02")}, false, ErrorCode::stream_creation_error},
        {"push stream to a client", Role::client, {hex("01 00")}, false, ErrorCode::id_error},
        {"push stream to a server", Role::server, {hex("01 00")}, false, ErrorCode::stream_creation_error},
        {"control stream closed", Role::client, {control}, true, ErrorCode::closed_critical_stream},
        {"encoder stream closed", Role::client, {hex("02")}, true, ErrorCode::closed_critical_stream},
        {"decoder stream closed", Role::client, {hex("03")}, true, ErrorCode::closed_critical_stream},
        {"GOAWAY naming a unidirectional stream", Role::client, {concat({control, goaway(2)})}, false,
         ErrorCode::id_error},
        {"GOAWAY identifier increased", Role::client, {concat({control, goaway(4), goaway(8)})}, false,
         ErrorCode::id_error},
        {"MAX_PUSH_ID from a server", Role::client, {concat({control, hex("0d 01 00")})}, false,
         ErrorCode::frame_unexpected},
        {"CANCEL_PUSH", Role::server, {concat({control, hex("03 01 00")})}, false, ErrorCode::id_error},
        {"dynamic table inserts", Role::server, {gtlsclient_encoder_stream}, false,
         ErrorCode::qpack_encoder_stream_error},
        {"table capacity 4096", Role::server, {hex("02 3f e1 1f")}, false, ErrorCode::qpack_encoder_stream_error},
        {"duplicate instruction", Role::server, {hex("02 00")}, false, ErrorCode::qpack_encoder_stream_error},
        {"section acknowledgement", Role::client, {hex("03 80")}, false, ErrorCode::qpack_decoder_stream_error},
        {"insert count increment", Role::client, {hex("03 01")}, false, ErrorCode::qpack_decoder_stream_error},
    };
    for (const auto& c : cases) {
        Connection conn(c.role);
        // Growing this vector may relocate the readers; they hold only a pointer to the
        // connection, which stays in place and is destroyed after them.
        std::vector<UniStreamReader> readers;
        Result<void> r;
        for (const auto& bytes : c.streams) {
            readers.push_back(conn.accept_uni());
            r = readers.back().feed(bytes);
            // Stops at the first failure so that r keeps it and a later stream cannot overwrite
            // it. In the rows with two streams the first must be accepted, since its type counts
            // as taken only from then on.
            if (!r) break;
        }
        if (r && c.finish_last) r = readers.back().finish();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().to_string();
    }
}

TEST(H3Connection, GoawayUnknownStreamsAndEarlyEnds) {
    Connection conn(Role::client);
    auto control = conn.accept_uni();
    // This is the free function with default settings, used here to play the server's control
    // stream.
    Bytes bytes = control_stream_preface();
    append_goaway_frame(bytes, 8);
    // Identifiers may go down but not up: 8 and then 4 is accepted, whereas 4 and then 8 is an
    // id_error in the table above.
    append_goaway_frame(bytes, 4);
    bytes.insert(bytes.end(), {0x21, 0x00});  // reserved frame type on the control stream
    ASSERT_TRUE(control.feed(bytes));
    EXPECT_EQ(conn.peer_goaway(), 4u);

    // A reserved stream type is read and dropped; it may end at any time.
    auto grease = conn.accept_uni();
    // 40 21 is the type 0x21 written in two bytes, longer than other types in these tests; the
    // four bytes after it are discarded.
    ASSERT_TRUE(grease.feed(hex("40 21 00 01 02 03")));
    EXPECT_TRUE(grease.ignored());
    EXPECT_TRUE(grease.finish());
    // A stream that ends before its type is harmless.
    auto cut = conn.accept_uni();
    // 40 announces a two-byte type whose second byte never comes. With the type unknown, finish()
    // must not treat the stream as critical.
    ASSERT_TRUE(cut.feed(hex("40")));
    EXPECT_FALSE(cut.type());
    EXPECT_TRUE(cut.finish());
}

TEST(H3Body, PatternIsTheSameWhateverTheSlicing) {
    const Bytes whole = pattern(0, 4096);
    struct Case {
        std::uint64_t offset;
        std::size_t len;
    };
    // Offsets and lengths are mostly not multiples of 8, so slices begin and end inside blocks:
    // {7, 9} takes the last byte of block 0 and all of block 1. Offset plus length must stay
    // within the 4096 bytes of `whole`; the last row ends exactly there.
    const Case cases[] = {{0, 1}, {1, 7}, {3, 8}, {7, 9}, {8, 16}, {13, 3000}, {4095, 1}};
    for (const auto& c : cases) {
        EXPECT_EQ(pattern(c.offset, c.len), Bytes(whole.begin() + c.offset, whole.begin() + c.offset + c.len))
            << c.offset << "+" << c.len;
    }
    // Aligned blocks differ, so shifted or repeated data shows.
    EXPECT_NE(Bytes(whole.begin(), whole.begin() + 8), Bytes(whole.begin() + 8, whole.begin() + 16));
}

// Server and client layers back to back: the server's frames, cut into random chunks, reach the client.
TEST(H3Exchange, PatternDownloadArrivesWhole) {
    struct Case {
        const char* path;
        std::size_t max_payload;
        unsigned status;
        std::uint64_t size;
    };
    // 1048577 is 256 * 4096 + 1, so the last DATA frame carries a single byte.
    // 12345678901234567890 fits in 64 bits but is above max_varint, 4611686018427387903, and is
    // expected to give 404.
    const Case cases[] = {
        {"/1048577", 4096, 200, 1048577}, {"/0", 4096, 200, 0}, {"/1", 1, 200, 1},
        {"/abc", 4096, 404, 0},           {"/", 4096, 404, 0},  {"/12345678901234567890", 4096, 404, 0},
    };
    // The fixed seed makes the chunk sizes the same on every run, so a failure can be repeated.
    std::mt19937_64 rng(5);
    for (const auto& c : cases) {
        Connection server(Role::server), client(Role::client);
        auto server_reads = server.accept_uni();
        auto client_reads = client.accept_uni();
        ASSERT_TRUE(server_reads.feed(client.control_stream_preface()));
        ASSERT_TRUE(client_reads.feed(server.control_stream_preface()));

        RequestReader request;
        ASSERT_TRUE(request.feed(encode_get_request("localhost:4433", c.path)));
        ASSERT_TRUE(request.finish());
        ResponseWriter writer = pattern_response(request.request(), c.max_payload);

        std::uint64_t offset = 0;
        bool body_ok = true;
        // Each chunk is compared with the pattern at its own position, so nothing as large as the
        // body is stored. After a mismatch body_ok stays false and the comparison is skipped, but
        // offset keeps counting. The lambda refers to these locals, so they are declared before
        // the reader.
        ResponseReader response([&](std::span<const std::uint8_t> b) {
            body_ok = body_ok && Bytes(b.begin(), b.end()) == pattern(offset, b.size());
            offset += b.size();
        });
        std::size_t frames = 0;
        while (!writer.done()) {
            const auto out = writer.next();
            // An empty span before done() would keep this loop running forever.
            ASSERT_FALSE(out.empty());
            // The first span is the HEADERS frame, whose size does not depend on max_payload.
            // Later ones are DATA frames, with at most 9 header bytes: one for the type and up to
            // eight for the length.
            if (frames++ > 0) {
                EXPECT_LE(out.size(), c.max_payload + 9);
            }
            for (std::size_t at = 0; at < out.size();) {
                // Takes 1 to 3000 bytes, capped at what is left; the 1 + guarantees progress. The
                // whole span is consumed before next() is called again, because that call ends its
                // validity.
                const std::size_t n = std::min<std::size_t>(out.size() - at, 1 + rng() % 3000);
                ASSERT_TRUE(response.feed(out.subspan(at, n)));
                at += n;
            }
        }
        EXPECT_TRUE(writer.next().empty());
        ASSERT_TRUE(response.finish()) << c.path;
        EXPECT_EQ(response.response().status, c.status) << c.path;
        EXPECT_EQ(response.response().content_length, c.size) << c.path;
        // body_ok judges only the bytes that arrived, so a lost tail shows up here and not there.
        EXPECT_EQ(offset, c.size) << c.path;
        EXPECT_TRUE(body_ok) << c.path;
    }

    // The path alone would give 200 with 10 bytes, so the 405 can come only from the method.
    Request post{"POST", "https", "localhost", "/10", {}};
    ResponseWriter refused = pattern_response(post);
    ResponseReader reader;
    ASSERT_TRUE(reader.feed(refused.next()));
    // With an empty body the writer is done after the HEADERS frame, so a single next() gives the
    // whole response.
    ASSERT_TRUE(refused.done());
    ASSERT_TRUE(reader.finish());
    EXPECT_EQ(reader.response().status, 405u);
}

}  // namespace
}  // namespace quic::test::h3

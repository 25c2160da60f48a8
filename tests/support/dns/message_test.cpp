/*
 * Tests conversion between DNS messages and their wire form, with byte sequences written by hand
 * as the reference for both directions. Here wire turns readable text into bytes, while record and
 * name build the matching structures. The first tests cover valid messages and name compression,
 * the next the limits of the encoder, and the last feed the decoder damaged input. Offsets in the
 * hex texts count from the start of the message, whose header takes 12 bytes, so the first name
 * sits at 12, or c00c as a pointer. Changing the length of a field means recomputing pointers to
 * whatever follows it.
 */
#include "support/dns/message.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace support::dns;
using Bytes = std::vector<std::uint8_t>;

// Hex digits with blanks ignored; "'text'" inserts the text's bytes.
Bytes wire(std::string_view text) {
    // For example, "03'www'c00c" becomes 03 77 77 77 c0 0c. Digits are taken two at a time, so
    // blanks may stand between bytes but not inside one, and a quote needs its closing partner.
    Bytes out;
    for (std::size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == '\n') {
            ++i;
        } else if (c == '\'') {
            std::size_t end = text.find('\'', i + 1);
            out.insert(out.end(), text.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       text.begin() + static_cast<std::ptrdiff_t>(end));
            i = end + 1;
        } else {
            out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Dereferences the parse result unchecked, so the text must be a valid name. The empty text gives
// the root, which the OPT record below has as its owner.
Name name(std::string_view text) { return *Name::parse(text); }

// The record type is not passed, as it follows from the kind of rdata given. The class keeps the
// default of Record, which the fixture's bytes show to be 1 (IN).
Record record(std::string_view owner, Rdata data, std::uint32_t ttl = 0) {
    Record r;
    r.name = name(owner);
    r.ttl = ttl;
    r.data = std::move(data);
    return r;
}

// A response written out by hand: a suffix already written is replaced by a pointer, names differing in
// letter case are not merged, and the mDNS QU and cache-flush bits sit in the class fields.
Message fixture_message() {
    Message m;
    m.header.id = 0x1234;
    m.header.response = true;
    m.header.authoritative = true;
    // The last member asks for a unicast reply and becomes the top bit of the class field, 8001 on
    // the wire.
    m.questions.push_back({name("Example.com"), Type::A, Class::IN, true});
    Record a = record("Example.com", rdata::A{{192, 0, 2, 1}}, 120);
    a.cache_flush = true;
    m.answers.push_back(a);
    m.answers.push_back(record("www.Example.com", rdata::Cname{name("Example.com")}, 60));
    m.answers.push_back(record("example.com", rdata::Txt{{"a=b", ""}}));
    return m;
}

// Flags 8400 are the response bit 8000 and the authoritative bit 0400. Pointers are c000 plus an
// offset: "Example" starts at 12 and takes 8 bytes with its length byte, so "com" is at 20 and
// c014 refers to it.
const Bytes fixture_bytes = wire(
    "1234 8400 0001 0003 0000 0000"
    "07'Example'03'com'00 0001 8001"                    // question at 12, "com" at 20
    "c00c 0001 8001 00000078 0004 c0000201"             // A, cache flush
    "03'www'c00c 0005 0001 0000003c 0002 c00c"          // CNAME
    "07'example'c014 0010 0001 00000000 0005 03'a=b'00" // TXT, two strings
);

TEST(DnsMessage, EncodesTheHandWrittenFixture) {
    auto bytes = encode(fixture_message());
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    EXPECT_EQ(*bytes, fixture_bytes);

    auto back = decode(fixture_bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, fixture_message());
    // Had the encoder merged this owner with the question's name, it would come back as
    // "Example.com", so the exact spelling is checked.
    EXPECT_TRUE(back->answers[2].name.equals_exact(name("example.com")));
    EXPECT_TRUE(back->questions[0].unicast_response);
    EXPECT_TRUE(back->answers[0].cache_flush);
    EXPECT_FALSE(back->answers[1].cache_flush);
    // The empty second string adds nothing to the joined text, not even a separator.
    EXPECT_EQ(back->answers[2].as<rdata::Txt>()->joined(), "a=b");
}

TEST(DnsMessage, EveryRecordKindRoundTrips) {
    Message m;
    // Starts from zero flags and sets the fields one by one. Together they give the 0xabd3
    // expected below: 8000 response, 2800 for opcode 5, 0200 truncated, 0100 and 0080 for
    // recursion, 0050 for z = 5 and 0003 for the rcode.
    m.header = Header::from_flags(0xbeef, 0);
    m.header.response = true;
    m.header.opcode = 5;
    m.header.truncated = true;
    m.header.recursion_desired = true;
    m.header.recursion_available = true;
    m.header.z = 5;
    m.header.rcode = 3;
    m.questions.push_back({name("_talnv1._udp.local"), Type::PTR, Class::IN, false});
    // Type 65280 must survive as a bare number, and class ANY must be kept apart from the unicast
    // bit that shares its field.
    m.questions.push_back({name("x.local"), static_cast<Type>(65280), Class::ANY, true});
    m.answers.push_back(record("_talnv1._udp.local", rdata::Ptr{name("peer._talnv1._udp.local")}, 4500));
    m.answers.push_back(record("peer._talnv1._udp.local", rdata::Srv{1, 2, 7000, name("host.local")}, 120));
    m.answers.push_back(record("host.local", rdata::Aaaa{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}));
    m.answers.push_back(record("peer._talnv1._udp.local", rdata::Txt{{"relay=https://r.example/", "x"}}));
    m.authorities.push_back(record("example.com", rdata::Soa{name("ns1.example.com"), name("admin.example.com"),
                                                             2024010101, 7200, 3600, 1209600, 300}));
    m.authorities.push_back(record("example.com", rdata::Ns{name("ns1.example.com")}));
    // The data begins with c0 0c, which would be a pointer inside a name. Held as raw data of type
    // 47, these bytes must pass through unchanged.
    m.additionals.push_back(record("host.local", rdata::Raw{static_cast<Type>(47), {0xc0, 0x0c, 0, 4, 0x40}}));
    // One option with code 10 and length 2, followed by its two data bytes.
    Record opt = record("", rdata::Opt{{0, 10, 0, 2, 0xab, 0xcd}});
    opt.rclass = static_cast<Class>(0x9000);  // a payload size with the top bit set stays whole
    opt.ttl = 0x00008000;                     // DO bit
    m.additionals.push_back(opt);

    auto bytes = encode(m);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    auto back = decode(*bytes);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(back->header.flags(), 0xabd3);
    EXPECT_TRUE(back->header.truncated);
    EXPECT_EQ(back->additionals[1].rclass, static_cast<Class>(0x9000));
    // The class field of an OPT record is a payload size, so its top bit must not be taken for the
    // cache-flush bit.
    EXPECT_FALSE(back->additionals[1].cache_flush);
    EXPECT_EQ(back->additionals[0].type(), static_cast<Type>(47));
    EXPECT_EQ(to_string(back->additionals[0].type()), "TYPE47");
    EXPECT_EQ(to_string(back->answers[1].type()), "SRV");

    // Bytes after the last record are ignored.
    Bytes padded = *bytes;
    padded.push_back(0);
    EXPECT_EQ(*decode(padded), m);
}

TEST(DnsMessage, CompressesRdataNamesButNotSrvTargets) {
    Message m;
    m.answers.push_back(record("a.local", rdata::Ptr{name("b.a.local")}));
    m.answers.push_back(record("c.local", rdata::Srv{0, 0, 1, name("a.local")}));
    auto bytes = *encode(m);
    // "a.local" is at 12 and "local" at 14, hence c00c and c00e. The SRV data length 000f is 6
    // bytes of numbers and 9 bytes for the target written in full.
    const Bytes expected = wire(
        "0000 0000 0000 0002 0000 0000"
        "01'a'05'local'00 000c 0001 00000000 0004 01'b'c00c"
        "01'c'c00e 0021 0001 00000000 000f 0000 0000 0001 01'a'05'local'00");
    EXPECT_EQ(bytes, expected);

    // A decoder must still follow pointers in SRV targets: mDNS responders write them.
    Bytes compressed = wire(
        "0000 0000 0000 0002 0000 0000"
        "01'a'05'local'00 000c 0001 00000000 0004 01'b'c00c"
        "01'c'c00e 0021 0001 00000000 0008 0000 0000 0001 c00c");
    // Here the SRV data is 6 bytes of numbers and a 2-byte pointer, so its length is 0008, and the
    // target must still come back as a whole name.
    auto back = decode(compressed);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(back->answers[1].as<rdata::Srv>()->target.to_string(), "a.local");
}

TEST(DnsMessage, EmptyTxtDataIsOneEmptyString) {
    Message m;
    m.answers.push_back(record("t", rdata::Txt{}));
    auto bytes = *encode(m);
    // The last three bytes are the data length 1 and a single zero length byte, which is one empty
    // string. An empty list is thus not written as data of length 0.
    EXPECT_EQ(Bytes(bytes.end() - 3, bytes.end()), wire("0001 00"));
    Bytes zero_length = wire("0000 0000 0000 0001 0000 0000 00 0010 0001 00000000 0000");
    // Data of length 0 is read as one empty string too, so both directions settle on the same
    // form.
    EXPECT_EQ(decode(zero_length)->answers[0].as<rdata::Txt>()->strings, std::vector<std::string>{""});
}

TEST(DnsMessage, EncodeRefusesWhatCannotBeWritten) {
    struct Case {
        const char* what;
        Message message;
        WireError error;
    };
    Message long_string;
    // The limit comes from the single length byte, which holds at most 255. The valid "ok" in
    // front makes sure that strings after the first are checked as well.
    long_string.answers.push_back(record("t", rdata::Txt{{"ok", std::string(256, 'x')}}));
    Message long_rdata;
    // One byte more than a 16-bit length can express. The whole message would be too long as well,
    // but the error must name the record data.
    long_rdata.answers.push_back(record("t", rdata::Raw{static_cast<Type>(99), Bytes(65536, 0)}));
    Message bad_rcode;
    // The header gives rcode and opcode 4 bits each and z 3 bits, so 16, 16 and 8 are the first
    // values that do not fit; written anyway, they would spill into neighbouring fields.
    bad_rcode.header.rcode = 16;
    Message bad_opcode;
    bad_opcode.header.opcode = 16;
    Message bad_z;
    bad_z.header.z = 8;
    const Case cases[] = {
        {"character-string of 256 bytes", long_string, WireError::CharacterStringTooLong},
        {"record data of 65536 bytes", long_rdata, WireError::RdataTooLong},
        {"rcode 16", bad_rcode, WireError::HeaderFieldOutOfRange},
        {"opcode 16", bad_opcode, WireError::HeaderFieldOutOfRange},
        {"z 8", bad_z, WireError::HeaderFieldOutOfRange},
    };
    for (const auto& c : cases) {
        auto r = encode(c.message);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(c.error)) << c.what << ": " << r.error().to_string();
    }
    // The longest string allowed, to show that the limit is 255 and not 254.
    Message max_string;
    max_string.answers.push_back(record("t", rdata::Txt{{std::string(255, 'x')}}));
    EXPECT_TRUE(encode(max_string));
}

// ---- hostile input ---------------------------------------------------------------------------------

const std::string kOneQuestion = "0000 0000 0001 0000 0000 0000";
// The six 16-bit fields are id, flags and the counts of questions, answers, authorities and
// additionals. What a test appends therefore begins at offset 12.
const std::string kOneAnswer = "0000 8000 0000 0001 0000 0000";
const std::string kTwoAnswers = "0000 8000 0000 0002 0000 0000";

// 63 (3f) is the longest possible label, because the two top bits of the length byte mark
// pointers. With that byte it takes 64 bytes on the wire.
std::string label63() { return "3f'" + std::string(63, 'a') + "'"; }

// Pointers, each to the one before it, ending at the name "a" at `start`.
Bytes pointer_chain(std::size_t start, std::size_t pointers) {
    Bytes out = wire("01'a'00");
    for (std::size_t i = 0; i < pointers; ++i) {
        // The name "a" takes 3 bytes and each pointer 2. With start = 23 the pointers lie at 26,
        // 28, 30 and so on, and lead to 23, 26, 28.
        std::size_t target = i == 0 ? start : start + 3 + 2 * (i - 1);
        // A pointer holds a 14-bit offset: the upper six bits share the first byte with the mark
        // c0, so targets must stay below 16384.
        out.push_back(static_cast<std::uint8_t>(0xc0 | (target >> 8)));
        out.push_back(static_cast<std::uint8_t>(target));
    }
    return out;
}

// A record of unknown type 99 holding `data`, then a record whose owner is a pointer to the last two bytes
// of that data.
Bytes owner_points_into(const Bytes& data) {
    // The 12-byte header, a root owner of 1 byte, and 10 bytes of type, class, TTL and length put
    // the data at 23. Callers that write offsets into the data, as pointer_chain(23, ...) and the
    // pointer c017 do, depend on this number.
    std::size_t data_start = 12 + 1 + 10;
    // The data of pointer_chain(23, 128) has 3 + 256 = 259 bytes, so its last pointer lies at 23 +
    // 259 - 2 = 280, and the owner is written as c1 18.
    std::size_t last = data_start + data.size() - 2;
    Bytes ptr{static_cast<std::uint8_t>(0xc0 | (last >> 8)), static_cast<std::uint8_t>(last)};
    Bytes len{static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    return cat({wire(kTwoAnswers), wire("00 0063 0001 00000000"), len, data, ptr, wire("0063 0001 00000000 0000")});
}

TEST(DnsMessage, HostileInputIsRefusedCleanly) {
    struct Case {
        const char* what;
        Bytes bytes;
        WireError error;
    };
    // Four labels of 64 bytes and the end byte make 257, past the limit of 255 for a whole name.
    const std::string four_labels = label63() + label63() + label63() + label63() + "00";
    // The limit on names counts the expanded form: 64 bytes for the b's, 192 for three more labels
    // and the end byte also make 257, though no single piece is too long. Record data that reaches
    // past the end of the message is Truncated, while a field that runs past the data length given
    // for its record is BadRdata.
    const Case cases[] = {
        {"shorter than a header", wire("0000 0000 0001 0000 00"), WireError::Truncated},
        {"question missing", wire(kOneQuestion), WireError::Truncated},
        {"every count 65535, nothing after", wire("0000 0000 ffff ffff ffff ffff"), WireError::Truncated},
        {"name without its end", wire(kOneQuestion + "03'abc'"), WireError::Truncated},
        {"label past the end", wire(kOneQuestion + "05'ab'"), WireError::Truncated},
        {"half a pointer", wire(kOneQuestion + "c0"), WireError::Truncated},
        {"pointer to itself", wire(kOneQuestion + "c00c 0001 0001"), WireError::BadPointer},
        {"pointer forward", wire(kOneQuestion + "c00e 0001 0001 00"), WireError::BadPointer},
        {"pointer back into its own name", wire(kOneQuestion + "01'a'c00c 0001 0001"), WireError::BadPointer},
        {"two names pointing at each other",
         wire("0000 8000 0001 0001 0000 0000 c012 0001 0001 c00c 0001 0001 00000000 0000"), WireError::BadPointer},
        // The owner's own pointer and 128 in the chain.
        {"129 pointers in one name", owner_points_into(pointer_chain(23, 128)), WireError::TooManyPointers},
        {"label type 01", wire(kOneQuestion + "41'a' 00 0001 0001"), WireError::BadLabelType},
        {"label type 10", wire(kOneQuestion + "80 00 0001 0001"), WireError::BadLabelType},
        {"name of 257 bytes", wire(kOneQuestion + four_labels + "0001 0001"), WireError::NameTooLong},
        {"name over 255 bytes through a pointer",
         // 63 b's at 216, then a pointer to three 63-byte labels at 23; the owner enters at the b's.
         owner_points_into(cat({wire(label63() + label63() + label63() + "00"),
                                wire("3f'" + std::string(63, 'b') + "' c017 c0d8")})),
         WireError::NameTooLong},
        {"record data past the end", wire(kOneAnswer + "00 0010 0001 00000000 0010 03'abc'"), WireError::Truncated},
        {"A of 5 bytes", wire(kOneAnswer + "00 0001 0001 00000000 0005 c0000201 01"), WireError::BadRdata},
        {"AAAA of 4 bytes", wire(kOneAnswer + "00 001c 0001 00000000 0004 c0000201"), WireError::BadRdata},
        {"TXT string past its data", wire(kOneAnswer + "00 0010 0001 00000000 0003 05'ab' 'cdef'"),
         WireError::BadRdata},
        {"PTR name past its data", wire(kOneAnswer + "00 000c 0001 00000000 0002 03'abc'00"), WireError::BadRdata},
        {"PTR with bytes after its name", wire(kOneAnswer + "00 000c 0001 00000000 0004 01'a'00 ff"),
         WireError::BadRdata},
        {"SRV without a target", wire(kOneAnswer + "00 0021 0001 00000000 0006 0000 0000 0001"),
         WireError::BadRdata},
        {"SOA without its numbers", wire(kOneAnswer + "00 0006 0001 00000000 0006 00 00 00000001"),
         WireError::BadRdata},
        {"longer than 65535 bytes", Bytes(65536, 0), WireError::MessageTooLarge},
    };
    for (const auto& c : cases) {
        auto r = decode(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(c.error)) << c.what << ": " << r.error().to_string();
    }
    // 128 pointers are still a name.
    auto ok = decode(owner_points_into(pointer_chain(23, 127)));
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->answers[1].name.to_string(), "a");
}

TEST(DnsMessage, DecodeErrorsSayWhere) {
    // The offset is that of the pointer itself: 12 for the header and 2 for the label "a" before
    // it. In the second text nothing follows the header, so 12 is where the first byte was
    // missing.
    EXPECT_EQ(decode(wire(kOneQuestion + "01'a'c00c 0001 0001")).error().to_string(),
              "compression pointer does not point to an earlier name at byte 14");
    EXPECT_EQ(decode(wire(kOneQuestion)).error().to_string(), "unexpected end of message at byte 12");
}

// Mutated valid messages: decoding never misbehaves (the sanitizer builds watch memory), and whatever
// decodes encodes again to a message that decodes to the same thing.
TEST(DnsMessage, MutatedMessagesDecodeSafelyAndStably) {
    Message rich;
    rich.answers = fixture_message().answers;
    rich.answers.push_back(record("www.Example.com", rdata::Srv{1, 2, 3, name("Example.com")}));
    rich.answers.push_back(record("x", rdata::Soa{name("a.b"), name("c.b"), 1, 2, 3, 4, 5}));
    // The seeds offer different targets: names inside record data in the first two, and a chain of
    // pointers in the third, where one changed byte can redirect the whole name.
    const Bytes seeds[] = {fixture_bytes, *encode(rich),
                           owner_points_into(pointer_chain(23, 20))};
    // The seed is fixed and the C++ standard defines the sequence of mt19937, so a failing run can
    // be repeated.
    std::mt19937 rng(20240601);
    int decoded = 0;
    for (int i = 0; i < 30000; ++i) {
        Bytes b = seeds[i % std::size(seeds)];
        int edits = 1 + static_cast<int>(rng() % 4);
        // Truncation at 0 can empty the buffer, and the loop must then stop, as b.size() is a
        // divisor below.
        for (int e = 0; e < edits && !b.empty(); ++e) {
            std::size_t at = rng() % b.size();
            switch (rng() % 5) {
            case 0: b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = static_cast<std::uint8_t>(rng()); break;
            case 2: b.resize(at); break;
            // An inserted byte shifts what follows, so that lengths and pointers written for the
            // old layout no longer fit.
            case 3: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
            // Writes the first byte of a pointer into the first 512 bytes, c0 or c1, which a
            // random byte would seldom give.
            case 4: b[at] = static_cast<std::uint8_t>(0xc0 | (rng() % 2)); break;
            }
        }
        auto m = decode(b);
        // Refusing a damaged message is a correct outcome; accepted ones go on to the second
        // round.
        if (!m) continue;
        ++decoded;
        auto again = encode(*m);
        ASSERT_TRUE(again) << again.error().to_string();
        auto back = decode(*again);
        ASSERT_TRUE(back) << back.error().to_string();
        // Compares messages rather than bytes, because the encoder may compress names differently
        // from the mutated input.
        ASSERT_EQ(*back, *m);
    }
    // Guards against a run in which nearly all mutations are refused and the second round is
    // hardly tested.
    EXPECT_GT(decoded, 1000);
}

}  // namespace

/*
 * Builds signed DNS packets from endpoint records, checks received bytes and reads the records
 * back. A packet is a 32-byte key, a 64-byte signature, an 8-byte big-endian timestamp and, from
 * offset 104, a DNS message; the relay payload is the same without the key. Records go through
 * to_pkarr_signed_packet() or build(), and return through from_bytes() or from_relay_payload() and
 * then from_pkarr_signed_packet(). hand_packet() writes the same layout independently, so that the
 * tests can also sign messages of their own making. Builds share one rising timestamp counter, so
 * tests that expect exact timestamps first take a base above it.
 */
#include "taln_dns/signed_packet.hpp"

#include "support/dns/message.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace taln_dns;
using support::Error;
using taln_base::KeyParsingError;
using taln_base::SecretKey;
using taln_base::SignatureError;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;
namespace dns = support::dns;

// The seed is one byte repeated, so a given n yields the same key in any test and a different n
// stands for another endpoint.
SecretKey test_key(std::uint8_t n = 1) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return SecretKey::from_bytes(seed);
}

// These three helpers take the parsed value without a check, so their text must be valid.
RelayUrl packet_relay(std::string_view text) { return *RelayUrl::from_str(text); }
SocketAddr packet_sock(std::string_view text) { return *SocketAddr::parse(text); }
UserData packet_user(std::string_view text) { return *UserData::from_str(text); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A clock that stands still: any number of calls give the same microsecond, which lets a test
// force timestamps to collide.
WallClock clock_at(std::uint64_t micros) {
    return [micros] { return std::chrono::system_clock::time_point(std::chrono::microseconds(micros)); };
}
const WallClock system_clock = [] { return std::chrono::system_clock::now(); };

// A timestamp far above every one handed out so far, so that a test can predict the next ones.
std::uint64_t fresh_base() {
    // The build takes a timestamp from the shared counter, and the added 10^12 microseconds, about
    // eleven and a half days, keep the real clock from catching up during the test. Once a test
    // has used such a base, later builds on the real clock continue from it and run ahead of the
    // wall time.
    return SignedPacket::build(EndpointData(), test_key(), 30, system_clock)->timestamp() + 1'000'000'000'000ull;
}

// A packet put together by hand: key, signature over the signed bytes written out here, big-endian
// timestamp, message.
Bytes hand_packet(const SecretKey& key, std::uint64_t ts, const Bytes& message) {
    // Written out without signable(), so that a mistake there shows up as a mismatch. Timestamp
    // 1234 and message "abc" give "3:seqi1234e1:v3:abc".
    std::string signed_text = "3:seqi" + std::to_string(ts) + "e1:v" + std::to_string(message.size()) + ":";
    Bytes to_sign = bytes_of(signed_text);
    to_sign.insert(to_sign.end(), message.begin(), message.end());
    auto sig = key.sign(to_sign).to_bytes();
    const EndpointId public_key = key.public_key();
    // 104 is 32 bytes of key, 64 of signature and 8 of timestamp.
    Bytes out(104 + message.size());
    std::copy(public_key.as_bytes().begin(), public_key.as_bytes().end(), out.begin());
    std::copy(sig.begin(), sig.end(), out.begin() + 32);
    // The highest byte goes first: i = 0 shifts by 56 bits, i = 7 by none, so timestamp 258 ends
    // in the bytes 1 and 2.
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(96 + i)] = static_cast<std::uint8_t>(ts >> (8 * (7 - i)));
    std::copy(message.begin(), message.end(), out.begin() + 104);
    return out;
}

Bytes wire_of(const dns::Message& m) { return *dns::encode(m); }

// The strings stay separate character strings within one record, which lets a test split a text
// across two of them.
dns::Record txt(std::string_view owner, Texts strings) {
    dns::Record r;
    r.name = *dns::Name::parse(owner);
    r.ttl = 30;
    r.data = dns::rdata::Txt{std::move(strings)};
    return r;
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- names and signed bytes ------------------------------------------------------------------------

TEST(NormalizeName, Table) {
    const std::string o = "origin";
    // One trailing dot is ignored, and then the last label decides. If it is exactly the origin,
    // the name stays as it is; the comparison minds case, so "ORIGIN" gets the origin appended. If
    // it is "@" or empty, the result is the bare origin and labels before it are dropped, as "a.@"
    // and "a.." show. Otherwise the origin is appended.
    const std::pair<std::string, std::string> cases[] = {
        {"_taln", "_taln.origin"},
        {"_taln.", "_taln.origin"},
        {"_taln.origin", "_taln.origin"},
        {"_taln.origin.", "_taln.origin"},
        {"origin", "origin"},
        {"a.b", "a.b.origin"},
        {"_taln.ORIGIN", "_taln.ORIGIN.origin"},
        {"@", "origin"},
        {"", "origin"},
        {"a.@", "origin"},
        {"a..", "origin"},
    };
    for (const auto& [name, full] : cases) EXPECT_EQ(normalize_name(o, name), full) << name;
}

TEST(SignedBytes, AreTheBencodedSequenceAndValue) {
    EXPECT_EQ(signable(1234, bytes_of("abc")), bytes_of("3:seqi1234e1:v3:abc"));
    EXPECT_EQ(signable(0, {}), bytes_of("3:seqi0e1:v0:"));
    // The largest timestamp has to be printed as unsigned decimal; through a signed type it would
    // come out as -1.
    EXPECT_EQ(signable(18446744073709551615ull, bytes_of("x")), bytes_of("3:seqi18446744073709551615e1:v1:x"));
}

// ---- building ------------------------------------------------------------------------------------

TEST(BuildPacket, EmptyRecordIsAHeaderOnly) {
    const SecretKey key = test_key();
    const auto before = std::chrono::system_clock::now();
    // The record carries the id of key 9 but is signed with key 1, so that the two can be told
    // apart below.
    auto packet = EndpointInfo(test_key(9).public_key()).to_pkarr_signed_packet(key, 30);
    ASSERT_TRUE(packet) << packet.error().chain_string();
    Bytes b(packet->as_bytes().begin(), packet->as_bytes().end());
    // 104 bytes in front of the message plus the 12-byte DNS header.
    ASSERT_EQ(b.size(), 116u);
    // The key is the signer's, not the record's id.
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 32, key.public_key().as_bytes().begin()));
    // The 0x80 is the response bit; the four record counts are zero.
    EXPECT_EQ(Bytes(b.begin() + 104, b.end()), (Bytes{0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::uint64_t ts = 0;
    for (int i = 96; i < 104; ++i) ts = (ts << 8) | b[static_cast<std::size_t>(i)];
    EXPECT_EQ(ts, packet->timestamp());
    // Just a lower bound, because an earlier build may already have moved the shared counter past
    // the real clock.
    EXPECT_GE(ts, wall_clock_micros(before));
    // Checked against signed bytes written out here.
    EXPECT_EQ(hand_packet(key, ts, Bytes(b.begin() + 104, b.end())), b);
    EXPECT_EQ(Bytes(packet->to_relay_payload().begin(), packet->to_relay_payload().end()), Bytes(b.begin() + 32, b.end()));
}

TEST(BuildPacket, MessageLayout) {
    const SecretKey key = test_key();
    const std::string z32 = key.public_key().encode_z32();
    // The relay is placed between the two socket addresses on purpose: the message must list it
    // first, then the addresses in their given order, then the user data.
    EndpointInfo info(key.public_key(),
                      EndpointData({packet_sock("192.0.2.1:1"), packet_relay("https://r.example/"), packet_sock("[::1]:2")}, packet_user("hi")));
    // Four different TTL bytes make a wrong byte order visible.
    auto packet = info.to_pkarr_signed_packet(key, 0x01020304);
    ASSERT_TRUE(packet);
    auto m = packet->dns_message();
    const Bytes header{0, 0, 0x80, 0, 0, 0, 0, 4, 0, 0, 0, 0};
    ASSERT_TRUE(std::equal(header.begin(), header.end(), m.begin()));
    // The owner in full at offset 12: 5 "_taln" 52 <z32> 0.
    Bytes owner = {5};
    for (char c : std::string("_taln")) owner.push_back(static_cast<std::uint8_t>(c));
    owner.push_back(52);
    for (char c : z32) owner.push_back(static_cast<std::uint8_t>(c));
    owner.push_back(0);
    ASSERT_EQ(owner.size(), 60u);
    EXPECT_TRUE(std::equal(owner.begin(), owner.end(), m.begin() + 12));

    const Texts expected = {"relay=https://r.example/", "addr=192.0.2.1:1", "addr=[::1]:2", "user-data=hi"};
    // The first record's fixed fields begin after the 12-byte header and the 60-byte owner name.
    std::size_t pos = 72;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            // Later records do not repeat the owner. The two bytes c0 0c are a compression pointer
            // to offset 12, where the first record spelled it out.
            ASSERT_EQ(m[pos], 0xc0);
            ASSERT_EQ(m[pos + 1], 0x0c);
            pos += 2;
        }
        const Bytes fixed{0, 16, 0, 1, 1, 2, 3, 4};  // TXT, IN without cache flush, TTL
        EXPECT_TRUE(std::equal(fixed.begin(), fixed.end(), m.begin() + static_cast<std::ptrdiff_t>(pos))) << i;
        pos += 8;
        std::size_t rdlength = (std::size_t{m[pos]} << 8) | m[pos + 1];
        const std::string& text = expected[i];
        // The data is a single character string: one length byte and then the text. That byte is
        // also why a text cannot exceed 255 bytes.
        ASSERT_EQ(rdlength, text.size() + 1) << text;
        ASSERT_EQ(m[pos + 2], text.size());
        EXPECT_EQ(std::string(m.begin() + static_cast<std::ptrdiff_t>(pos + 3),
                              m.begin() + static_cast<std::ptrdiff_t>(pos + 3 + text.size())),
                  text);
        pos += 2 + rdlength;
    }
    // Nothing may follow the last record.
    EXPECT_EQ(pos, m.size());
}

TEST(BuildPacket, TextAndMessageLimits) {
    const SecretKey key = test_key();
    const EndpointId id = key.public_key();
    // The address bytes appear as two characters each, so with a one-digit id the text is 7 + 2n
    // long: 207 for 100 bytes, 255 for 124 and 257 for 125. A text of exactly 256 cannot be made
    // this way, which is why the relay row covers it.
    auto custom = [](std::uint64_t id, std::size_t n) { return CustomAddr(id, Bytes(n, 0xab)); };
    // Four custom addresses of 100 bytes (207-byte texts) and user data: 12 + (71 + 207) + 3 * (13 + 207)
    // + (13 + 10 + n) = 973 + n bytes.
    auto big = [&](std::size_t n) {
        return EndpointData({custom(1, 100), custom(2, 100), custom(3, 100), custom(4, 100)},
                            packet_user(std::string(n, 'u')));
    };
    // No `error` means that the build must succeed. The message belongs to the inner build error,
    // not to the EncodingError around it.
    struct Case {
        const char* what;
        EndpointData data;
        std::optional<SignedPacketBuildError> error;
        std::string message;  // of the build error
    };
    // The attribute name counts towards the 255 bytes: "user-data=" adds 10 to 245 and "relay="
    // adds 6 to 249. The last two rows keep each text within its limit and go over the message
    // limit by one byte instead: 973 + 27 is 1000 and 973 + 28 is 1001.
    const Case cases[] = {
        {"user data of 245 bytes, a 255-byte text", EndpointData({}, packet_user(std::string(245, 'u'))), {}, ""},
        {"relay URL of 249 bytes", EndpointData({packet_relay("https://r.example/" + std::string(230, 'a') + "/")}), {}, ""},
        {"relay URL of 250 bytes, a 256-byte text",
         EndpointData({packet_relay("https://r.example/" + std::string(231, 'a') + "/")}), SignedPacketBuildError::DnsError,
         "DNS encoding error"},
        {"custom address text of 255 bytes", EndpointData({custom(1, 124)}), {}, ""},
        {"custom address text of 257 bytes", EndpointData({custom(1, 125)}), SignedPacketBuildError::DnsError,
         "DNS encoding error"},
        {"message of 1000 bytes", big(27), {}, ""},
        {"message of 1001 bytes", big(28), SignedPacketBuildError::PacketTooLarge,
         "DNS packet too large: 1001 bytes (max 1000)"},
    };
    for (const auto& c : cases) {
        auto packet = EndpointInfo(id, c.data).to_pkarr_signed_packet(key, 30);
        if (!c.error) {
            ASSERT_TRUE(packet) << c.what << ": " << packet.error().chain_string();
            continue;
        }
        ASSERT_FALSE(packet) << c.what;
        const Error& e = packet.error();
        // The error has layers: the encoding error outside, the build error as its source and, for
        // a DNS failure, the wire error beneath that.
        EXPECT_TRUE(e.is(EncodingError::FailedBuildingPacket));
        EXPECT_EQ(e.to_string(), "EncodingError::FailedBuildingPacket");
        ASSERT_NE(e.source(), nullptr);
        EXPECT_TRUE(e.source()->is(*c.error)) << c.what;
        EXPECT_EQ(e.source()->to_string(), c.message) << c.what;
        if (*c.error == SignedPacketBuildError::DnsError) {
            ASSERT_NE(e.source()->source(), nullptr);
            EXPECT_TRUE(e.source()->source()->is(dns::WireError::CharacterStringTooLong));
        }
    }
    // The largest message makes a packet of 1000 + 104 bytes, and from_bytes() has to accept just
    // that size; the checking tests refuse 1105.
    auto exact = EndpointInfo(id, big(27)).to_pkarr_signed_packet(key, 30);
    EXPECT_EQ(exact->dns_message().size(), 1000u);
    EXPECT_EQ(exact->as_bytes().size(), 1104u);
    EXPECT_TRUE(SignedPacket::from_bytes(exact->as_bytes()));
}

TEST(BuildPacket, TimestampsOnlyGoUp) {
    const SecretKey key = test_key();
    // The rule traced below is that a build gets the larger of the clock and the last timestamp
    // plus one. The exact values hold as long as nothing else builds in between.
    const std::uint64_t t = fresh_base();
    // The same microsecond twice.
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, clock_at(t))->timestamp(), t);
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, clock_at(t))->timestamp(), t + 1);
    // The clock set back.
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, clock_at(t - 5'000'000))->timestamp(), t + 2);
    // A failed build takes no timestamp.
    EndpointData too_long({packet_relay("https://r.example/" + std::string(231, 'a') + "/")});
    // Had this failed build used up its clock value, the next timestamp would be t + 101 instead
    // of t + 3.
    EXPECT_FALSE(SignedPacket::build(too_long, key, 30, clock_at(t + 100)));
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, clock_at(t))->timestamp(), t + 3);
    // The clock ahead again wins.
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, clock_at(t + 100))->timestamp(), t + 100);
    // A clock before the epoch counts as 0: the counter still moves on.
    auto before_epoch = [] { return std::chrono::system_clock::time_point(-std::chrono::hours(1)); };
    EXPECT_EQ(SignedPacket::build(EndpointData(), key, 30, before_epoch)->timestamp(), t + 101);
}

TEST(BuildPacket, ConcurrentBuildsGetDistinctRisingTimestamps) {
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    // Sized before the threads start and written by each thread at its own index alone, so the
    // vectors need no lock.
    std::vector<std::vector<std::uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        threads.emplace_back([i, &seen] {
            const SecretKey key = test_key(static_cast<std::uint8_t>(i + 1));
            for (int n = 0; n < kEach; ++n) {
                // The clock stands at 1 microsecond, far behind the counter, so the timestamps
                // come from the counter alone and all threads compete for it, although their keys
                // differ.
                seen[i].push_back(SignedPacket::build(EndpointData(), key, 30, clock_at(1))->timestamp());
            }
        });
    }
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& s : seen) {
        // is_sorted() lets equal neighbours pass; the size of the set afterwards rules out
        // duplicates, within a thread and between threads.
        EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
        all.insert(s.begin(), s.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- checking --------------------------------------------------------------------------------------

// 32 bytes that are not a curve point.
Bytes not_a_point() {
    // Tries the strings 2, 0, 0 ... then 3, 0, 0 ... and takes the first that EndpointId refuses,
    // so no invalid key has to be written into the test.
    for (int i = 2; i < 256; ++i) {
        Bytes b(32, 0);
        b[0] = static_cast<std::uint8_t>(i);
        if (!EndpointId::from_bytes(b)) return b;
    }
    ADD_FAILURE() << "no invalid point found";
    return {};
}

TEST(CheckPacket, FirstFailingCheckDecides) {
    const SecretKey key = test_key();
    const std::uint64_t ts = 1'700'000'000'000'000ull;
    const Bytes good = hand_packet(key, ts, wire_of(dns::Message{}));
    // The unchanged packet passes, so the failures below come from the one change made to it.
    ASSERT_TRUE(SignedPacket::from_bytes(good));

    Bytes flipped_ts = good;
    // Offset 103 is the lowest byte of the timestamp.
    flipped_ts[103] ^= 1;
    Bytes flipped_msg = good;
    // Offset 105 lies in the message id, so the message still decodes and the signature alone can
    // give the change away.
    flipped_msg[105] ^= 1;
    Bytes flipped_sig = good;
    flipped_sig[40] ^= 0x10;
    Bytes bad_key = good;
    // The temporary vector lives until the end of this statement, long enough for the copy.
    std::copy_n(not_a_point().begin(), 32, bad_key.begin());
    Bytes other_key = good;
    std::copy_n(test_key(2).public_key().as_bytes().begin(), 32, other_key.begin());
    // A self-pointing name in the question section.
    const Bytes loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 0x0c, 0, 1, 0, 1};

    struct Case {
        const char* what;
        Bytes bytes;
        SignedPacketVerifyError error;
        std::string message;
    };
    // The rows follow the order of the checks: length, key, signature, DNS message. The key that
    // is not a point also spoils the signature, yet the key is reported. The last two rows carry a
    // valid signature, as otherwise they would never reach the decoder.
    const Case cases[] = {
        {"103 bytes", Bytes(103, 0), SignedPacketVerifyError::TooShort, "Signed packet too short: 103 bytes (min 104)"},
        {"nothing", Bytes(), SignedPacketVerifyError::TooShort, "Signed packet too short: 0 bytes (min 104)"},
        {"1105 bytes", Bytes(1105, 0), SignedPacketVerifyError::TooLarge,
         "Signed packet too large: 1105 bytes (max 1104)"},
        {"key not a point, signature bad too", bad_key, SignedPacketVerifyError::InvalidKey, "Invalid public key"},
        {"timestamp bit flipped", flipped_ts, SignedPacketVerifyError::SignatureError, "Invalid signature"},
        {"message bit flipped", flipped_msg, SignedPacketVerifyError::SignatureError, "Invalid signature"},
        {"signature bit flipped", flipped_sig, SignedPacketVerifyError::SignatureError, "Invalid signature"},
        {"another endpoint's key", other_key, SignedPacketVerifyError::SignatureError, "Invalid signature"},
        {"signed empty message", hand_packet(key, ts, {}), SignedPacketVerifyError::DnsError, "DNS decoding error"},
        {"signed pointer loop", hand_packet(key, ts, loop), SignedPacketVerifyError::DnsError, "DNS decoding error"},
    };
    for (const auto& c : cases) {
        auto r = SignedPacket::from_bytes(c.bytes);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(c.error)) << c.what << ": " << r.error().to_string();
        EXPECT_EQ(r.error().to_string(), c.message) << c.what;
    }
    EXPECT_TRUE(SignedPacket::from_bytes(bad_key).error().source()->is(KeyParsingError::InvalidKeyData));
    EXPECT_TRUE(SignedPacket::from_bytes(flipped_ts).error().source()->is(SignatureError::Invalid));
    // An empty message is shorter than the 12-byte header, so the decoder runs out of input.
    EXPECT_TRUE(SignedPacket::from_bytes(hand_packet(key, ts, {})).error().source()->is(dns::WireError::Truncated));
    EXPECT_TRUE(SignedPacket::from_bytes(hand_packet(key, ts, loop)).error().source()->is(dns::WireError::BadPointer));
    // The timestamp is not compared with anything.
    EXPECT_TRUE(SignedPacket::from_bytes(hand_packet(key, 0, wire_of(dns::Message{}))));
}

TEST(CheckPacket, RelayPayloadGetsTheAskedKeyInFront) {
    const SecretKey key = test_key();
    auto packet = *EndpointInfo(key.public_key(), EndpointData({relay("https://r.example/")}))
                       .to_pkarr_signed_packet(key, 30);
    auto payload = packet.to_relay_payload();

    auto same = SignedPacket::from_relay_payload(key.public_key(), payload);
    ASSERT_TRUE(same) << same.error().to_string();
    EXPECT_EQ(*same, packet);

    // The payload does not name its key, so asking under another key builds a packet that the
    // signature does not fit. A relay's answer is thereby tied to the endpoint that was asked for.
    auto other = SignedPacket::from_relay_payload(test_key(2).public_key(), payload);
    ASSERT_FALSE(other);
    EXPECT_TRUE(other.error().is(SignedPacketVerifyError::SignatureError));

    struct Case {
        std::size_t payload;
        std::string message;
    };
    // The lengths in the messages include the 32 key bytes put in front: 0 becomes 32 and 1073
    // becomes 1105. 1072 becomes 1104, the largest size allowed, and the zero bytes then fail as a
    // signature.
    const Case cases[] = {
        {0, "Signed packet too short: 32 bytes (min 104)"},
        {1073, "Signed packet too large: 1105 bytes (max 1104)"},
        {1072, "Invalid signature"},  // past the length checks
    };
    for (const auto& c : cases) {
        auto r = SignedPacket::from_relay_payload(key.public_key(), Bytes(c.payload, 0));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), c.message) << c.payload;
    }
}

// ---- reading back --------------------------------------------------------------------------------

TEST(ReadPacket, PublishedRecordsReadBack) {
    const SecretKey key = test_key(3);
    const std::uint8_t custom_bytes[] = {0, 1, 0xff};
    // The rows cover what text encoding could lose: several relays, a scope id, address bytes 0
    // and 255, and user data that is empty but present, which must not read back as absent. User
    // data with "=" in it shows that only the first one separates name from value.
    const EndpointData cases[] = {
        EndpointData(),
        EndpointData({packet_relay("https://r.example/")}),
        EndpointData({packet_relay("https://r1.example/"), packet_relay("http://r2.example:8080/x/"), packet_sock("192.0.2.1:443"),
                      packet_sock("[2001:db8::1]:444"), CustomAddr(0x1234, custom_bytes)},
                     packet_user("mode=fast; name=\xc3\xa9t\xc3\xa9")),
        EndpointData({}, packet_user("")),
        EndpointData({packet_sock("[fe80::1%7]:9")}, packet_user(std::string(245, '='))),
    };
    for (const auto& data : cases) {
        auto packet = EndpointInfo(test_key(9).public_key(), data).to_pkarr_signed_packet(key, 30);
        ASSERT_TRUE(packet) << data.debug_string() << ": " << packet.error().chain_string();
        // Goes through the relay form, so the signature and the message are checked again on the
        // way back.
        auto fetched = SignedPacket::from_relay_payload(key.public_key(), packet->to_relay_payload());
        ASSERT_TRUE(fetched) << fetched.error().to_string();
        auto info = EndpointInfo::from_pkarr_signed_packet(*fetched);
        ASSERT_TRUE(info) << info.error().to_string();
        // The id read back is the signing key's, key 3, and not that of key 9 given to the record.
        EXPECT_EQ(*info, EndpointInfo(key.public_key(), data)) << data.debug_string();
    }
}

TEST(ReadPacket, SelectsTxtRecordsUnderTheKeysName) {
    const SecretKey key = test_key();
    const std::string z32 = key.public_key().encode_z32();
    const std::string other_z32 = test_key(2).public_key().encode_z32();
    dns::Message m;
    m.header.response = true;
    m.answers.push_back(txt("_taln." + z32, {"relay=https://a.example/"}));
    m.answers.push_back(txt("other." + z32, {"addr=192.0.2.9:9"}));
    // An address record under the right name, to show that the record type is checked as well as
    // the name.
    dns::Record a;
    a.name = *dns::Name::parse("_taln." + z32);
    a.data = dns::rdata::A{{192, 0, 2, 8}};
    m.answers.push_back(a);
    m.answers.push_back(txt("_taln." + upper(z32), {"addr=192.0.2.2:2"}));  // the zone label in any case
    m.answers.push_back(txt("_TALN." + z32, {"addr=192.0.2.9:9"}));         // the name itself exact
    m.answers.push_back(txt("_taln." + z32, {"user-data=h", "i"}));          // two strings, one text
    m.answers.push_back(txt("_taln." + z32, {"addr=\xff"}));                 // not UTF-8: skipped
    m.answers.push_back(txt("_taln." + z32 + ".example", {"addr=192.0.2.9:9"}));
    m.answers.push_back(txt("_taln." + other_z32, {"addr=192.0.2.9:9"}));
    m.authorities.push_back(txt("_taln." + z32, {"addr=192.0.2.9:9"}));    // answers only
    auto packet = SignedPacket::from_bytes(hand_packet(key, 1, wire_of(m)));
    ASSERT_TRUE(packet) << packet.error().to_string();

    // The matching texts keep the order of the answers, and the two strings "h" and "i" are joined
    // into one text.
    EXPECT_EQ(packet->txt_records("_taln"), (Texts{"relay=https://a.example/", "addr=192.0.2.2:2", "user-data=hi"}));
    EXPECT_EQ(packet->txt_records("other"), Texts{"addr=192.0.2.9:9"});
    // "@" stands for the key's own name, and no record sits directly under it.
    EXPECT_TRUE(packet->txt_records("@").empty());

    auto info = EndpointInfo::from_pkarr_signed_packet(*packet);
    ASSERT_TRUE(info) << info.error().to_string();
    // The endpoint's information is taken from the "_taln" records; the address under "other" does
    // not appear in it.
    EXPECT_EQ(*info, EndpointInfo(key.public_key(), EndpointData({packet_relay("https://a.example/"), packet_sock("192.0.2.2:2")},
                                                                 packet_user("hi"))));
}

TEST(ReadPacket, BadAttributeTextFailsTheRead) {
    const SecretKey key = test_key();
    const std::string name = "_taln." + key.public_key().encode_z32();
    struct Case {
        Texts texts;
        ParseError error;
    };
    // In the first row "relay" has no "=" and comes before the unknown name "Relay", so the first
    // bad text decides the error. The second row shows that attribute names mind case.
    const Case cases[] = {
        {{"relay=https://a.example/", "relay", "Relay=x"}, ParseError::UnexpectedFormat},
        {{"Relay=https://a.example/"}, ParseError::AttrFromString},
    };
    for (const auto& c : cases) {
        dns::Message m;
        for (const auto& t : c.texts) m.answers.push_back(txt(name, {t}));
        auto packet = SignedPacket::from_bytes(hand_packet(key, 1, wire_of(m)));
        // Signature and DNS message are in order, so the packet itself is accepted; the texts are
        // judged when the endpoint's information is read.
        ASSERT_TRUE(packet);
        auto info = EndpointInfo::from_pkarr_signed_packet(*packet);
        ASSERT_FALSE(info);
        EXPECT_TRUE(info.error().is(c.error)) << info.error().to_string();
    }
    // No matching records: an empty record of the packet's key.
    dns::Message none;
    // This text would be refused if it were read, but its owner is not under the key's name, so it
    // is passed over.
    none.answers.push_back(txt("elsewhere", {"relay"}));
    auto packet = SignedPacket::from_bytes(hand_packet(key, 1, wire_of(none)));
    EXPECT_EQ(*EndpointInfo::from_pkarr_signed_packet(*packet), EndpointInfo(key.public_key()));
}

}  // namespace

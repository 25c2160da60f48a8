/*
 * Checks hex, base32 and base64 conversion in both directions against fixed texts, by round trips,
 * and with malformed input. Known texts pin the encoders first and are then fed back to the
 * decoders, so a matched pair of mistakes cannot cancel out. Later tests vary the letter case,
 * break the text in one way at a time and compare the reported error kind and offset. Decoders
 * return a result that holds either bytes or an error; the tests dereference it where the text is
 * meant to decode.
 */
#include "support/codec/codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace support::codec;

// Copies the view into an owned vector, so that it can be compared with a vector built from
// decoded output.
std::vector<std::uint8_t> bytes(std::string_view text) {
    auto b = bytes_of(text);
    return {b.begin(), b.end()};
}

// Dereferences the result without checking it, so the argument must be valid hex with an even
// number of digits.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
    return *hex_decode(hex);
}

// RFC 4648 section 10, with base32 written in lower case and without padding, plus inputs whose
// encodings use the alphabet's last characters ("+/" against "-_") and a 16-byte case.
struct Vector {
    std::string input_hex;
    std::string base32;
    std::string base32hex;
    std::string zbase32;
    std::string base64;
    std::string base64url_unpadded;
};

// Row "66" shows how the columns relate: 0x66 is 01100 110 in bits, filled up to 01100 11000,
// which is 12 and 24. The RFC 4648 alphabet writes these as "my" and the extended hex one as "co".
// The empty row requires that no input gives no output, not even padding.
const Vector vectors[] = {
    {"", "", "", "", "", ""},
    {"66", "my", "co", "ca", "Zg==", "Zg"},
    {"666f", "mzxq", "cpng", "c3zo", "Zm8=", "Zm8"},
    {"666f6f", "mzxw6", "cpnmu", "c3zs6", "Zm9v", "Zm9v"},
    {"666f6f62", "mzxw6yq", "cpnmuog", "c3zs6ao", "Zm9vYg==", "Zm9vYg"},
    {"666f6f6261", "mzxw6ytb", "cpnmuoj1", "c3zs6aub", "Zm9vYmE=", "Zm9vYmE"},
    {"666f6f626172", "mzxw6ytboi", "cpnmuoj1e8", "c3zs6aubqe", "Zm9vYmFy", "Zm9vYmFy"},
    {"fbff", "7p7q", "vfvg", "9x9o", "+/8=", "-_8"},
    {"fbffbf", "7p736", "vfvru", "9x956", "+/+/", "-_-_"},
    {"00112233445566778899aabbccddeeff", "aaisem2ekvthpcezvk54zxpo74", "008i4cq4alj7f24platspnfevs",
     "yye1rc4rkiu8xnr3ik7h3zxq9h", "ABEiM0RVZneImaq7zN3u/w==", "ABEiM0RVZneImaq7zN3u_w"},
    {"0000000000", "aaaaaaaa", "00000000", "yyyyyyyy", "AAAAAAA=", "AAAAAAA"},
    {"ffffffffff", "77777777", "vvvvvvvv", "99999999", "//////8=", "______8"},
};

TEST(Codec, KnownVectorsEncodeAndDecodeBack) {
    for (const auto& v : vectors) {
        // Names a failing row by its input, since all rows run through the same expectations.
        SCOPED_TRACE(v.input_hex);
        std::vector<std::uint8_t> input = from_hex(v.input_hex);
        const std::string& b64 = v.base64;

        EXPECT_EQ(hex_encode(input), v.input_hex);
        EXPECT_EQ(base32_encode(input, Base32Alphabet::Rfc4648), v.base32);
        EXPECT_EQ(base32_encode(input, Base32Alphabet::Hex), v.base32hex);
        EXPECT_EQ(base32_encode(input, Base32Alphabet::Z), v.zbase32);
        EXPECT_EQ(base64_encode(input), b64);
        EXPECT_EQ(base64_encode(input, Base64Alphabet::Url, Padding::None), v.base64url_unpadded);

        // The table is written in lower case, so LetterCase::Lower is enough here; the other
        // settings have their own test.
        EXPECT_EQ(*base32_decode(v.base32, Base32Alphabet::Rfc4648, LetterCase::Lower), input);
        EXPECT_EQ(*base32_decode(v.base32hex, Base32Alphabet::Hex, LetterCase::Lower), input);
        EXPECT_EQ(*base32_decode(v.zbase32, Base32Alphabet::Z, LetterCase::Lower), input);
        EXPECT_EQ(*base64_decode(b64), input);
        EXPECT_EQ(*base64_decode(v.base64url_unpadded, Base64Alphabet::Url, Padding::None), input);
    }
}

TEST(Codec, RoundTripsEveryLengthAcrossGroupBoundaries) {
    std::vector<std::uint8_t> data;
    // Lengths 0 to 41 pass through eight full base32 groups of 5 bytes and thirteen full base64
    // groups of 3, so each possible remainder occurs several times.
    for (int n = 0; n <= 41; ++n) {
        SCOPED_TRACE(n);
        for (auto a : {Base32Alphabet::Rfc4648, Base32Alphabet::Hex, Base32Alphabet::Z}) {
            std::string text = base32_encode(data, a);
            // The length functions must agree with the real sizes both ways: 1 byte gives 2
            // characters, and 2 characters give back 1 byte.
            EXPECT_EQ(text.size(), base32_encoded_length(data.size()));
            EXPECT_EQ(base32_decoded_length(text.size()), data.size());
            EXPECT_EQ(*base32_decode(text, a, LetterCase::Lower), data);
        }
        for (auto a : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
            for (auto p : {Padding::None, Padding::Required}) {
                // Both calls need the same alphabet and padding, as a decoder that requires
                // padding refuses text without it.
                EXPECT_EQ(*base64_decode(base64_encode(data, a, p), a, p), data);
            }
        }
        EXPECT_EQ(*hex_decode(hex_encode(data)), data);
        // Grows the data after the checks, so pass n works on n bytes. The values wrap modulo 256:
        // 13, 110, 207, 48 and so on.
        data.push_back(static_cast<std::uint8_t>(n * 97 + 13));
    }
}

TEST(Codec, LetterCaseRules) {
    struct Case {
        // Holds a decoder with its text already bound, so hex and base32 rows can share one table;
        // the letter case setting is what stays open.
        std::function<bool(LetterCase)> decodes;
        bool lower, upper, any;
    };
    // Each text mixes nothing but the case under test.
    auto hex = [](std::string_view t) { return [t](LetterCase c) { return bool(hex_decode(t, c)); }; };
    auto b32 = [](std::string_view t, Base32Alphabet a) {
        return [t, a](LetterCase c) { return bool(base32_decode(t, a, c)); };
    };
    // Digits have no case, so "0123" passes under all three settings, while a text with both
    // cases, such as "0a1B", passes under Any alone.
    const Case cases[] = {
        {hex("0a1b"), true, false, true},
        {hex("0A1B"), false, true, true},
        {hex("0a1B"), false, false, true},
        {hex("0123"), true, true, true},
        {b32("mzxw6ytboi", Base32Alphabet::Rfc4648), true, false, true},
        {b32("MZXW6YTBOI", Base32Alphabet::Rfc4648), false, true, true},
        {b32("MzXw6YtBoI", Base32Alphabet::Rfc4648), false, false, true},
        {b32("CPNMUOJ1E8", Base32Alphabet::Hex), false, true, true},
        {b32("c3zs6aubqe", Base32Alphabet::Z), true, false, true},
        {b32("C3ZS6AUBQE", Base32Alphabet::Z), false, true, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].decodes(LetterCase::Lower), cases[i].lower);
        EXPECT_EQ(cases[i].decodes(LetterCase::Upper), cases[i].upper);
        EXPECT_EQ(cases[i].decodes(LetterCase::Any), cases[i].any);
    }
    // Base64 letters are data, never folded.
    EXPECT_NE(*base64_decode("Zm9v"), *base64_decode("zM9V"));
}

// The offsets follow a pattern: a length error reports the text's whole length, a character error
// the index of the first bad character, a padding error the first '=', and a trailing-bits error
// the last data character.
TEST(Codec, BadInputIsRefusedWithKindAndOffset) {
    using K = DecodeErrorKind;
    using Decode = std::function<DecodeResult<std::vector<std::uint8_t>>(std::string_view)>;
    // Uses LetterCase::Any so that no row can fail for its letter case instead of the fault it is
    // named after.
    auto b32 = [](Base32Alphabet a) -> Decode {
        return [a](std::string_view t) { return base32_decode(t, a, LetterCase::Any); };
    };
    Decode hex = [](std::string_view t) { return hex_decode(t); };
    Decode std32 = b32(Base32Alphabet::Rfc4648), hex32 = b32(Base32Alphabet::Hex), z32 = b32(Base32Alphabet::Z);
    Decode b64 = [](std::string_view t) { return base64_decode(t); };
    Decode b64_nopad = [](std::string_view t) {
        return base64_decode(t, Base64Alphabet::Standard, Padding::None);
    };
    Decode url_nopad = [](std::string_view t) { return base64_decode(t, Base64Alphabet::Url, Padding::None); };
    struct Case {
        const char* name;
        Decode decode;
        std::string text;
        K kind;
        std::size_t offset;
    };
    // "mz" is 01100 11001: eight of the ten bits make the byte 0x66, and the two left over are 01
    // where they must be 00, as in "my". "my======" has a valid length of 8, so it gets past the
    // length rule and fails at the first '='. Base32 lengths of 1, 3 and 6 modulo 8 are refused
    // because no whole number of bytes encodes to them.
    const Case cases[] = {
        {"hex odd length", hex, "abc", K::InvalidLength, 3},
        {"hex g", hex, "0g", K::InvalidCharacter, 1},
        {"hex blank", hex, " 0", K::InvalidCharacter, 0},
        {"hex non-ascii", hex, "\xc3\xa9", K::InvalidCharacter, 0},
        {"base32 1 char", std32, "m", K::InvalidLength, 1},
        {"base32 3 chars", std32, "mzx", K::InvalidLength, 3},
        {"base32 6 chars", std32, "mzxw6y", K::InvalidLength, 6},
        {"base32 9 chars", std32, "mzxw6ytbo", K::InvalidLength, 9},
        {"base32 padding", std32, "my======", K::InvalidCharacter, 2},
        {"base32 digit 1", std32, "m1", K::InvalidCharacter, 1},
        {"base32 digit 8", std32, "8y", K::InvalidCharacter, 0},
        {"base32 trailing bits, 2 chars", std32, "mz", K::NonZeroTrailingBits, 1},
        {"base32 trailing bits, 4 chars", std32, "mzxr", K::NonZeroTrailingBits, 3},
        {"base32 trailing bits, 5 chars", std32, "mzxw7", K::NonZeroTrailingBits, 4},
        {"base32 trailing bits, 7 chars", std32, "mzxw6yr", K::NonZeroTrailingBits, 6},
        {"base32hex w", hex32, "cw", K::InvalidCharacter, 1},
        {"base32hex trailing bits", hex32, "cp", K::NonZeroTrailingBits, 1},
        {"z-base-32 l", z32, "cl", K::InvalidCharacter, 1},
        {"z-base-32 v", z32, "vy", K::InvalidCharacter, 0},
        {"z-base-32 0", z32, "c0", K::InvalidCharacter, 1},
        {"z-base-32 2", z32, "2y", K::InvalidCharacter, 0},
        {"z-base-32 trailing bits", z32, "cb", K::NonZeroTrailingBits, 1},
        {"base64 unpadded given to padded", b64, "Zg", K::InvalidLength, 2},
        {"base64 three pads", b64, "Z===", K::InvalidPadding, 1},
        {"base64 pad count wrong", b64, "Zm8==", K::InvalidLength, 5},
        {"base64 one pad for two", b64, "Zg=A", K::InvalidPadding, 2},
        {"base64 pad inside", b64, "Zg==Zm8=", K::InvalidPadding, 2},
        {"base64 too many pads", b64, "Zm9v====", K::InvalidPadding, 4},
        {"base64 trailing bits", b64, "Zh==", K::NonZeroTrailingBits, 1},
        {"base64 trailing bits, 3 chars", b64, "Zm9=", K::NonZeroTrailingBits, 2},
        {"base64 url character", b64, "-_8=", K::InvalidCharacter, 0},
        {"base64 blank", b64, "Zm 9", K::InvalidCharacter, 2},
        {"unpadded 5 chars", b64_nopad, "Zm9vY", K::InvalidLength, 5},
        {"unpadded given padding", b64_nopad, "Zg==", K::InvalidCharacter, 2},
        {"url given standard", url_nopad, "+/8", K::InvalidCharacter, 0},
        {"url trailing bits", url_nopad, "-_9", K::NonZeroTrailingBits, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = c.decode(c.text);
        // Stops the test at a text that decodes, since there would be no error to read below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().offset, c.offset);
    }
}

TEST(Codec, ErrorTexts) {
    EXPECT_EQ(hex_decode("0g").error().message(), "invalid character 'g' at offset 1");
    // A printable character is quoted as it is, while 0xff is shown as a number. The text has two
    // bytes, so its length is valid and the character check is reached.
    EXPECT_EQ(hex_decode("0\xff").error().message(), "invalid byte 0xff at offset 1");
    EXPECT_EQ(hex_decode("abc").error().message(), "invalid length 3");
    EXPECT_EQ(base32_decode("mz", Base32Alphabet::Rfc4648, LetterCase::Lower).error().message(),
              "non-zero trailing bits in the last character at offset 1");
    EXPECT_EQ(base64_decode("Z===").error().message(), "invalid padding at offset 1");

    // The conversion to the general error type must keep both the kind, which is() tests, and the
    // text.
    support::Error e = hex_decode("0g").error().to_error();
    EXPECT_TRUE(e.is(DecodeErrorKind::InvalidCharacter));
    EXPECT_EQ(e.to_string(), "invalid character 'g' at offset 1");
}

TEST(Codec, DecodeIntoBufferRequiresExactSize) {
    std::array<std::uint8_t, 5> out{};
    EXPECT_TRUE(base32_decode_to("mzxw6ytb", out, Base32Alphabet::Rfc4648, LetterCase::Lower));
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.end()), bytes("fooba"));

    // "mzxw6yq" is valid base32 but yields 4 bytes, one fewer than the buffer holds, and the hex
    // text below yields 6. Both count as length errors, although each text would decode on its
    // own.
    auto short_text = base32_decode_to("mzxw6yq", out, Base32Alphabet::Rfc4648, LetterCase::Lower);
    ASSERT_FALSE(short_text);
    EXPECT_EQ(short_text.error().kind, DecodeErrorKind::InvalidLength);
    auto long_hex = hex_decode_to("666f6f626172", out);
    ASSERT_FALSE(long_hex);
    EXPECT_EQ(long_hex.error().kind, DecodeErrorKind::InvalidLength);
    // Fills the buffer again, so that the encoding below starts from known bytes whatever the
    // refused calls left in it.
    EXPECT_TRUE(hex_decode_to("666F6F6261", out));

    // Two digits for each of the 5 bytes and no terminator, which is why the view below is given
    // its length.
    char text[10];
    hex_encode_to(out, text);
    EXPECT_EQ(std::string_view(text, 10), "666f6f6261");
}

}  // namespace

/*
 * Turns bytes into hex, base32 or base64 text and back. Tables built at compile time map a
 * character to its digit value, and base32 and base64 share one pair of bit-shifting loops, while
 * hex handles two characters per byte directly. Decoding functions settle the length before they
 * enter a loop, because the loops write through the output without bounds checks of their own. A
 * failure comes back as a DecodeError value, and the allocating forms then drop their partly
 * filled vector.
 */
#include "support/codec/codec.hpp"

#include <array>

namespace support::codec {

namespace {

// Cannot collide with a real digit value, since the largest alphabet has 64 characters and so ends
// at 63.
constexpr std::uint8_t invalid = 0xff;

using Table = std::array<std::uint8_t, 256>;

// Inverts an alphabet: the entry for a character is its position, and bytes that do not occur stay
// invalid. In the hex table 'a' maps to 10.
constexpr Table make_table(std::string_view alphabet) {
    Table table{};
    for (auto& entry : table) entry = invalid;
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
        // The cast keeps the index in 0 to 255 even where plain char is signed.
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
}

constexpr std::string_view hex_digits = "0123456789abcdef";
constexpr std::string_view base32_rfc4648 = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view base32_hex = "0123456789abcdefghijklmnopqrstuv";
constexpr std::string_view base32_z = "ybndrfg8ejkmcpqxot1uwisza345h769";
constexpr std::string_view base64_standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64_url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr Table hex_table = make_table(hex_digits);
constexpr Table base32_rfc4648_table = make_table(base32_rfc4648);
constexpr Table base32_hex_table = make_table(base32_hex);
constexpr Table base32_z_table = make_table(base32_z);
constexpr Table base64_standard_table = make_table(base64_standard);
constexpr Table base64_url_table = make_table(base64_url);

// The default alphabet is returned after the switch, so the function has a result for an
// out-of-range enum value too. table_of() must pair the same alphabets with their tables.
std::string_view alphabet_of(Base32Alphabet alphabet) {
    switch (alphabet) {
    case Base32Alphabet::Hex: return base32_hex;
    case Base32Alphabet::Z: return base32_z;
    case Base32Alphabet::Rfc4648: break;
    }
    return base32_rfc4648;
}

const Table& table_of(Base32Alphabet alphabet) {
    switch (alphabet) {
    case Base32Alphabet::Hex: return base32_hex_table;
    case Base32Alphabet::Z: return base32_z_table;
    case Base32Alphabet::Rfc4648: break;
    }
    return base32_rfc4648_table;
}

// The value of a character of a lower-case alphabet, with the letter-case rule applied.
inline std::uint8_t lookup_folded(const Table& table, unsigned char c, LetterCase letters) {
    if (c >= 'A' && c <= 'Z') {
        if (letters == LetterCase::Lower) return invalid;
        // Setting bit 0x20 makes an ASCII capital small: 'A' (0x41) becomes 'a' (0x61). The tables
        // for hex and base32 hold small letters only, so without this step capitals would be
        // rejected.
        c = static_cast<unsigned char>(c | 0x20);
    } else if (c >= 'a' && c <= 'z') {
        if (letters == LetterCase::Upper) return invalid;
    }
    return table[c];
}

DecodeError error_at(DecodeErrorKind kind, std::string_view text, std::size_t offset) {
    // An offset at or past the end yields byte 0 instead of reading outside the text.
    return DecodeError{kind, offset, static_cast<unsigned char>(offset < text.size() ? text[offset] : 0)};
}

DecodeError length_error(std::string_view text) {
    return DecodeError{DecodeErrorKind::InvalidLength, text.size(), 0};
}

// Decodes `text` (whose length is known to be valid) into `out`, `bits_per_char` bits a character,
// most significant bit first. `value_of` returns `invalid` for a character outside the alphabet.
template <unsigned bits_per_char, class ValueOf>
DecodeResult<void> decode_bits(std::string_view text, std::uint8_t* out, ValueOf value_of) {
    // acc holds the bits read but not yet written, and bits counts them. For base32 "my", 'm' is
    // 12 and 'y' is 24, so acc becomes 12 * 32 + 24 = 408 with 10 bits. Shifting right by 2 writes
    // 102 (0x66) and leaves two zero bits.
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint8_t v = value_of(static_cast<unsigned char>(text[i]));
        if (v == invalid) return unexpected(error_at(DecodeErrorKind::InvalidCharacter, text, i));
        acc = (acc << bits_per_char) | v;
        bits += bits_per_char;
        if (bits >= 8) {
            bits -= 8;
            *out++ = static_cast<std::uint8_t>(acc >> bits);
            // Drops the bits just written. At most 7 remain, so acc cannot overflow however long
            // the text is.
            acc &= (1u << bits) - 1;
        }
    }
    // With a valid length the last character completes a byte, so acc now holds just its unused
    // bits. For base32 "mz" they are 01, an error at offset 1. A non-zero acc also means the text
    // is not empty, so size() - 1 does not wrap.
    if (acc != 0) return unexpected(error_at(DecodeErrorKind::NonZeroTrailingBits, text, text.size() - 1));
    return {};
}

// Reverse of decode_bits(), with the caller providing room for every character. For 0x66 in
// base32, the top five bits give 12, 'm', and the remaining 110 is filled up to 11000, which is
// 24, 'y'.
template <unsigned bits_per_char>
void encode_bits(std::span<const std::uint8_t> data, char* out, std::string_view alphabet) {
    constexpr std::uint32_t mask = (1u << bits_per_char) - 1;
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (std::uint8_t byte : data) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= bits_per_char) {
            bits -= bits_per_char;
            *out++ = alphabet[(acc >> bits) & mask];
        }
        acc &= (1u << bits) - 1;
    }
    // The last, partial character is filled with zero bits on the right, which is what
    // decode_bits() insists on.
    if (bits > 0) *out++ = alphabet[(acc << (bits_per_char - bits)) & mask];
}

}  // namespace

std::string DecodeError::message() const {
    switch (kind) {
    // For this kind the offset field carries the length of the text.
    case DecodeErrorKind::InvalidLength: return fmt::format("invalid length {}", offset);
    case DecodeErrorKind::NonZeroTrailingBits:
        return fmt::format("non-zero trailing bits in the last character at offset {}", offset);
    case DecodeErrorKind::InvalidPadding: return fmt::format("invalid padding at offset {}", offset);
    case DecodeErrorKind::InvalidCharacter: break;
    }
    // Printable ASCII is quoted as it is. Control characters and bytes from 0x7f up are shown in
    // hex, so a newline reads 0x0a.
    if (byte >= 0x20 && byte < 0x7f) {
        return fmt::format("invalid character '{}' at offset {}", static_cast<char>(byte), offset);
    }
    return fmt::format("invalid byte 0x{:02x} at offset {}", byte, offset);
}

support::Error DecodeError::to_error() const {
    return support::Error::with_message(kind, message());
}

// ---- hex -------------------------------------------------------------------------------------------

void hex_encode_to(std::span<const std::uint8_t> data, char* out) {
    for (std::uint8_t byte : data) {
        *out++ = hex_digits[byte >> 4];
        *out++ = hex_digits[byte & 0xf];
    }
}

std::string hex_encode(std::span<const std::uint8_t> data) {
    std::string text(data.size() * 2, '\0');
    hex_encode_to(data, text.data());
    return text;
}

DecodeResult<void> hex_decode_to(std::string_view text, std::span<std::uint8_t> out, LetterCase letters) {
    // The exact size match keeps the loop inside both buffers. On a later error, bytes decoded so
    // far stay in out.
    if (text.size() % 2 != 0 || text.size() / 2 != out.size()) return unexpected(length_error(text));
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint8_t hi = lookup_folded(hex_table, static_cast<unsigned char>(text[2 * i]), letters);
        if (hi == invalid) return unexpected(error_at(DecodeErrorKind::InvalidCharacter, text, 2 * i));
        std::uint8_t lo = lookup_folded(hex_table, static_cast<unsigned char>(text[2 * i + 1]), letters);
        if (lo == invalid) return unexpected(error_at(DecodeErrorKind::InvalidCharacter, text, 2 * i + 1));
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return {};
}

DecodeResult<std::vector<std::uint8_t>> hex_decode(std::string_view text, LetterCase letters) {
    if (text.size() % 2 != 0) return unexpected(length_error(text));
    std::vector<std::uint8_t> out(text.size() / 2);
    if (auto r = hex_decode_to(text, out, letters); !r) return unexpected(r.error());
    return out;
}

// ---- base32 ----------------------------------------------------------------------------------------

std::size_t base32_encoded_length(std::size_t bytes) {
    // Rounds up to whole characters: 1 byte gives 12 / 5 = 2, and 5 bytes give 44 / 5 = 8.
    return (bytes * 8 + 4) / 5;
}

std::optional<std::size_t> base32_decoded_length(std::size_t chars) {
    // The last group of 8 characters carries 5 bytes; 1, 3 and 6 characters are left-overs that
    // no whole number of bytes produces.
    switch (chars % 8) {
    case 1:
    case 3:
    case 6: return std::nullopt;
    // Rounds down, leaving out the unused bits: 7 characters carry 35 bits, which is 4 bytes and 3
    // spare bits.
    default: return chars * 5 / 8;
    }
}

void base32_encode_to(std::span<const std::uint8_t> data, char* out, Base32Alphabet alphabet) {
    encode_bits<5>(data, out, alphabet_of(alphabet));
}

std::string base32_encode(std::span<const std::uint8_t> data, Base32Alphabet alphabet) {
    std::string text(base32_encoded_length(data.size()), '\0');
    base32_encode_to(data, text.data(), alphabet);
    return text;
}

DecodeResult<void> base32_decode_to(std::string_view text, std::span<std::uint8_t> out, Base32Alphabet alphabet,
                                    LetterCase letters) {
    auto length = base32_decoded_length(text.size());
    // Both tests are preconditions of decode_bits(): a possible length makes its left-over check
    // meaningful, and the matching size bounds its writes.
    if (!length || *length != out.size()) return unexpected(length_error(text));
    const Table& table = table_of(alphabet);
    return decode_bits<5>(text, out.data(),
                          [&](unsigned char c) { return lookup_folded(table, c, letters); });
}

DecodeResult<std::vector<std::uint8_t>> base32_decode(std::string_view text, Base32Alphabet alphabet,
                                                      LetterCase letters) {
    auto length = base32_decoded_length(text.size());
    if (!length) return unexpected(length_error(text));
    std::vector<std::uint8_t> out(*length);
    if (auto r = base32_decode_to(text, out, alphabet, letters); !r) return unexpected(r.error());
    return out;
}

// ---- base64 ----------------------------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet, Padding padding) {
    // Characters that carry data, rounded up. One byte needs 13 / 6 = 2, and padded output rounds
    // that up to a full group of 4.
    std::size_t chars = (data.size() * 8 + 5) / 6;
    std::size_t padded = padding == Padding::Required ? (data.size() + 2) / 3 * 4 : chars;
    // Prefilled with '=', so whatever encode_bits() does not overwrite is already the padding: one
    // byte leaves "==" at the end.
    std::string text(padded, '=');
    encode_bits<6>(data, text.data(), alphabet == Base64Alphabet::Url ? base64_url : base64_standard);
    return text;
}

DecodeResult<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                      Padding padding) {
    std::string_view data = text;
    if (padding == Padding::Required) {
        if (text.size() % 4 != 0) return unexpected(length_error(text));
        while (!data.empty() && data.back() == '=') data.remove_suffix(1);
        std::size_t pad = text.size() - data.size();
        // At most two pad characters, and exactly as many as complete the last group of four.
        if (pad > 2 || (pad > 0 && data.size() % 4 + pad != 4)) {
            // Points at the first pad character: "A===" has three and fails at offset 1. Past this
            // check, the stripped text has a length that decode_bits() accepts.
            return unexpected(error_at(DecodeErrorKind::InvalidPadding, text, data.size()));
        }
    } else if (text.size() % 4 == 1) {
        // A single left-over character carries 6 bits, too few for a byte.
        return unexpected(length_error(text));
    }
    const Table& table = alphabet == Base64Alphabet::Url ? base64_url_table : base64_standard_table;
    std::vector<std::uint8_t> out(data.size() * 6 / 8);
    // No letter folding here, because capital and small letters are different digits in base64.
    auto r = decode_bits<6>(data, out.data(), [&](unsigned char c) { return table[c]; });
    if (!r) {
        DecodeError e = r.error();
        // The trailing '=' are already stripped, so one met here has data after it. "Zg==Zg=="
        // fails at offset 2 as InvalidPadding. Without padding in use, '=' stays an ordinary
        // invalid character.
        if (padding == Padding::Required && e.kind == DecodeErrorKind::InvalidCharacter && e.byte == '=') {
            e.kind = DecodeErrorKind::InvalidPadding;
        }
        return unexpected(e);
    }
    return out;
}

}  // namespace support::codec

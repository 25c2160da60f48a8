// Binary-to-text codecs: hex, the base32 family (RFC 4648, base32hex, z-base-32) and base64.
//
// Encoders write lower-case text (base32 and hex) without padding unless asked. Decoders are strict:
// a character outside the alphabet, a length that no whole number of bytes can have, non-zero unused
// bits in the last character and misplaced padding are all errors. Checks run in this order: length,
// then characters from left to right, then the unused bits of the last character.
//
// The `_to` forms write into a caller's buffer without allocating; they also fail with
// `InvalidLength` when the text does not decode to exactly the buffer's size.
#pragma once

#include "support/error/error.hpp"
#include "support/expected.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace support::codec {

enum class DecodeErrorKind { InvalidCharacter, InvalidLength, NonZeroTrailingBits, InvalidPadding };

struct DecodeError {
    DecodeErrorKind kind;
    // Offset of the offending byte in the text; for `InvalidLength`, the text's length.
    std::size_t offset = 0;
    // The offending byte (`InvalidCharacter`, `InvalidPadding`).
    unsigned char byte = 0;

    // For example "invalid character 'g' at offset 3", "invalid length 51".
    std::string message() const;
    // The same as a `support::Error` of type `DecodeError`.
    support::Error to_error() const;

    bool operator==(const DecodeError&) const = default;
};

// Which letters a decoder accepts. Digits are unaffected.
enum class LetterCase { Lower, Upper, Any };

template <class T>
using DecodeResult = support::Expected<T, DecodeError>;

// The bytes of a text, for the byte-oriented functions of this and other modules.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// ---- hex -------------------------------------------------------------------------------------------

std::string hex_encode(std::span<const std::uint8_t> data);
// Writes 2 * data.size() characters to out.
void hex_encode_to(std::span<const std::uint8_t> data, char* out);
DecodeResult<std::vector<std::uint8_t>> hex_decode(std::string_view text, LetterCase letters = LetterCase::Any);
DecodeResult<void> hex_decode_to(std::string_view text, std::span<std::uint8_t> out,
                                 LetterCase letters = LetterCase::Any);

// ---- base32 family (no padding) --------------------------------------------------------------------

enum class Base32Alphabet {
    Rfc4648,  // "abcdefghijklmnopqrstuvwxyz234567" (RFC 4648 section 6, written in lower case)
    Hex,      // "0123456789abcdefghijklmnopqrstuv" (RFC 4648 section 7, the DNSSEC alphabet)
    Z,        // "ybndrfg8ejkmcpqxot1uwisza345h769" (z-base-32, most significant bit first)
};

std::size_t base32_encoded_length(std::size_t bytes);
// The number of bytes an unpadded text of this length decodes to; none for an impossible length.
std::optional<std::size_t> base32_decoded_length(std::size_t chars);
std::string base32_encode(std::span<const std::uint8_t> data, Base32Alphabet alphabet = Base32Alphabet::Rfc4648);
// Writes base32_encoded_length(data.size()) characters to out.
void base32_encode_to(std::span<const std::uint8_t> data, char* out, Base32Alphabet alphabet);
DecodeResult<std::vector<std::uint8_t>> base32_decode(std::string_view text, Base32Alphabet alphabet,
                                                      LetterCase letters);
DecodeResult<void> base32_decode_to(std::string_view text, std::span<std::uint8_t> out,
                                    Base32Alphabet alphabet, LetterCase letters);

// ---- base64 ----------------------------------------------------------------------------------------

enum class Base64Alphabet {
    Standard,  // "+/" (RFC 4648 section 4)
    Url,       // "-_" (RFC 4648 section 5)
};
enum class Padding { None, Required };

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Padding padding = Padding::Required);
DecodeResult<std::vector<std::uint8_t>> base64_decode(std::string_view text,
                                                      Base64Alphabet alphabet = Base64Alphabet::Standard,
                                                      Padding padding = Padding::Required);

}  // namespace support::codec

template <>
struct support::ErrorCatalog<support::codec::DecodeErrorKind> {
    static constexpr std::string_view type_name = "DecodeError";
    static constexpr ErrorVariant variants[] = {
        {"InvalidCharacter", "invalid character"},
        {"InvalidLength", "invalid length"},
        {"NonZeroTrailingBits", "non-zero trailing bits"},
        {"InvalidPadding", "invalid padding"},
    };
};

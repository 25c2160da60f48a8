// Unicode helpers for UTF-8 text: White_Space trimming, validation, lossy decoding and case mapping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace support::text {

inline constexpr char32_t replacement_character = 0xFFFD;

// Whether `c` has the Unicode White_Space property (25 code points: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). U+FEFF is not one of them.
bool is_white_space(char32_t c);

// `text` without White_Space at both ends / at the start / at the end. Invalid UTF-8 is never trimmed.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// One decoded code point: `length` bytes at the given position, `valid` false for an ill-formed
// sequence, whose `length` is then its maximal subpart (at least 1) and `code_point` U+FFFD.
struct Decoded {
    char32_t code_point;
    std::size_t length;
    bool valid;
};

// Decodes the code point at `text[pos]` (pos < text.size()).
Decoded decode_at(std::string_view text, std::size_t pos);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The length of the longest well-formed prefix.
std::size_t valid_utf8_prefix(std::string_view text);

// `text` with every maximal ill-formed subpart replaced by U+FFFD (the Unicode "maximal subpart"
// practice, as WHATWG decoders do).
std::string decode_utf8_lossy(std::string_view text);

// Appends the UTF-8 form of `c` (surrogates and values above U+10FFFF become U+FFFD).
void append_utf8(std::string& out, char32_t c);

// ASCII case mapping; other bytes are left alone.
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
constexpr char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
std::string to_ascii_lower(std::string_view text);
std::string to_ascii_upper(std::string_view text);
void make_ascii_lower(std::string& text);
void make_ascii_upper(std::string& text);
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

// Unicode lower-casing as far as it can yield ASCII: ASCII letters, and U+212A KELVIN SIGN to "k". Other
// characters are kept. The result equals full Unicode lower-casing wherever that gives pure ASCII, so it is
// exact for comparing header names with ASCII names.
std::string to_lower_for_ascii(std::string_view text);

}  // namespace support::text

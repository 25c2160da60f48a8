/*
 * Decodes, checks, trims and case-maps UTF-8 text held as plain bytes. Validation, lossy decoding
 * and trimming all go through one decoder, which reports a code point, the bytes it used and
 * whether they were well formed; callers advance by that length. The trimming functions return
 * views into the caller's text, so that text must outlive them. The case functions work byte by
 * byte and touch only ASCII letters, apart from one special character in the last function.
 */
#include "support/text/text.hpp"

namespace support::text {

bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    // Returns early for the rest of ASCII and the controls up to U+0084, leaving the switch for
    // rarer characters.
    if (c < 0x85) return false;
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

Decoded decode_at(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};

    // Lead byte: number of continuation bytes and the allowed range of the first one (Unicode table 3-7).
    std::size_t need = 0;
    // Only the first continuation byte can have a narrower range. E0 80 fails at 80 because lo is
    // A0, so E0 is reported alone with length 1 and the 80 is judged separately.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5 to FF can never start a sequence.
        return {replacement_character, 1, false};
    }

    std::size_t len = 1;
    for (std::size_t k = 0; k < need; ++k) {
        if (pos + len >= text.size()) return {replacement_character, len, false};
        const unsigned char b = byte(pos + len);
        // The offending byte is not counted in the length, so decoding resumes at it: in E2 82 20
        // the error covers two bytes and the space survives.
        if (b < lo || b > hi) return {replacement_character, len, false};
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
        ++len;
        lo = 0x80;
        hi = 0xBF;
    }
    return {cp, len, true};
}

std::size_t valid_utf8_prefix(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Fast path over ASCII runs.
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        Decoded d = decode_at(text, pos);
        if (!d.valid) return pos;
        pos += d.length;
    }
    return pos;
}

bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

void append_utf8(std::string& out, char32_t c) {
    // Replacing first means the branches below see only encodable values; U+FFFD itself takes the
    // three-byte branch.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_character;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits give 3, the lower six give 0x29.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string decode_utf8_lossy(std::string_view text) {
    std::size_t valid = valid_utf8_prefix(text);
    if (valid == text.size()) return std::string(text);
    std::string out;
    // Only a starting size: a single bad byte grows to three bytes, so the string may still have
    // to reallocate.
    out.reserve(text.size() + 8);
    out.append(text.substr(0, valid));
    std::size_t pos = valid;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (d.valid) out.append(text.substr(pos, d.length));
        else append_utf8(out, replacement_character);
        // The length is at least 1 even for bad input, so the loop always advances.
        pos += d.length;
    }
    return out;
}

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        Decoded d = decode_at(text, pos);
        if (!d.valid || !is_white_space(d.code_point)) break;
        pos += d.length;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        // Step back over continuation bytes to the start of the last sequence (at most 4 bytes).
        std::size_t start = end - 1;
        // Stopping at four bytes bounds the work on a long run of stray continuation bytes.
        while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        Decoded d = decode_at(text, start);
        // The decoded sequence must end exactly at end. For a space followed by a stray 80,
        // decoding at the space gives length 1, not 2, so trimming stops and the bad byte stays.
        if (!d.valid || start + d.length != end || !is_white_space(d.code_point)) break;
        end = start;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

void make_ascii_lower(std::string& text) {
    // Bytes of multi-byte sequences are 0x80 or above and never match a letter, so valid UTF-8
    // stays valid and the length is unchanged.
    for (char& c : text) c = ascii_lower(c);
}

void make_ascii_upper(std::string& text) {
    for (char& c : text) c = ascii_upper(c);
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    make_ascii_lower(out);
    return out;
}

std::string to_ascii_upper(std::string_view text) {
    std::string out(text);
    make_ascii_upper(out);
    return out;
}

// Non-ASCII bytes must match exactly, and the Kelvin sign does not equal "k" here.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string to_lower_for_ascii(std::string_view text) {
    // U+212A KELVIN SIGN is E2 84 AA in UTF-8.
    static constexpr std::string_view kelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // compare clips at the end of the text, so a shorter remainder just fails to match. A
        // match turns three bytes into one, so the result can be shorter than the input.
        if (text.compare(i, kelvin.size(), kelvin) == 0) {
            out.push_back('k');
            i += kelvin.size();
        } else {
            out.push_back(ascii_lower(text[i]));
            ++i;
        }
    }
    return out;
}

}  // namespace support::text

/*
 * Parses JSON texts and query strings that are already in memory. A JSON text is first scanned for
 * nesting depth and only then given to nlohmann, whose exceptions are caught and turned into
 * JsonError values with a position where one is known. A query string is split into pairs first
 * and decoded afterwards, and its bytes are repaired to valid UTF-8 rather than refused.
 */
#include "support/http/input_text.hpp"

#include "support/text/text.hpp"
#include "support/url/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace support::http {

namespace {

// "at line L column C" for the byte at `offset` (0-based), lines and columns counted from 1.
std::string position_text(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return fmt::format("at line {} column {}", line, column);
}

// Offset of the first bracket that nests deeper than the limit, outside strings.
std::optional<std::size_t> too_deep(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonDepthLimit) return i;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket must not wrap the unsigned depth; the parser reports it
            // later.
            if (depth > 0) --depth;
        }
    }
    return std::nullopt;
}

// The part of nlohmann's message after "...: " (its own position prefix removed).
std::string describe(const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
    return std::string(what);
}

std::string decode_form(std::string_view part) {
    std::string spaced(part);
    for (char& c : spaced) {
        // Must come before percent-decoding, or an encoded plus would be lost: "a+b%2Bc" becomes
        // "a b+c".
        if (c == '+') c = ' ';
    }
    std::string bytes = url::percent_decode(spaced);
    if (text::is_valid_utf8(bytes)) return bytes;
    // Lossy: every byte that does not start a valid sequence becomes U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t len = 1;
        auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the expected length. Continuation bytes and other invalid leads keep
        // length 1 and are replaced. A cut sequence costs one U+FFFD per byte: E2 82 before "A"
        // gives two, then "A".
        if (c >= 0xc2 && c <= 0xdf) len = 2;
        else if (c >= 0xe0 && c <= 0xef) len = 3;
        else if (c >= 0xf0 && c <= 0xf4) len = 4;
        if (c < 0x80) {
            out.push_back(bytes[i]);
            ++i;
        } else if (i + len <= bytes.size() && len > 1 && text::is_valid_utf8(std::string_view(bytes).substr(i, len))) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

}  // namespace

Expected<nlohmann::json, JsonError> parse_json(std::string_view text) {
    // Depth is checked before syntax, so a text with both faults gets the recursion message.
    if (auto at = too_deep(text)) {
        return unexpected(JsonError{JsonError::Kind::Syntax,
                                    fmt::format("recursion limit exceeded {}", position_text(text, *at + 1))});
    }
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        std::size_t at = e.byte == 0 ? 0 : e.byte;
        return unexpected(JsonError{JsonError::Kind::Syntax, fmt::format("{} {}", describe(e), position_text(text, at))});
    } catch (const std::exception& e) {
        // Numbers too large for a double, such as 1e999, end here: nlohmann throws out_of_range,
        // not parse_error, and no position is added.
        return unexpected(JsonError{JsonError::Kind::Syntax, e.what()});
    }
}

std::map<std::string, std::string> query_pairs(std::string_view query) {
    std::map<std::string, std::string> out;
    // Splitting before decoding keeps an encoded "&" or "=" inside its text. "a=1&&b&a=2=3" gives
    // a as "2=3" and b as an empty text.
    std::string_view rest = query;
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        std::string key = decode_form(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode_form(pair.substr(eq + 1));
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

}  // namespace support::http

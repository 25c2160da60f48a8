/*
 * Parses, joins, edits and writes out URLs. Parse and join clean the input text, run one state
 * machine over its bytes to fill a fresh Url, and then build the cached serialization from the
 * parts. The scheme and path setters run the same machine on a copy from a chosen starting state,
 * and replace the object only on success. Hosts take their own path: percent-decoding, IDNA
 * mapping and IPv4 detection for special schemes, a bracketed IPv6 reader for either kind, and a
 * plain check plus encoding for opaque hosts. Percent-encoding throughout rests on one lookup
 * table built at compile time.
 */
#include "support/url/url.hpp"

#include <idn2.h>

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <vector>

namespace support::url {

namespace {

// These tests take int so that the parsers can pass -1 for end of input, which falls in no range
// and yields false.
constexpr bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(int c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
// Callers must have checked is_hex first, because any other character falls through to the last
// line and gives a meaningless number. For example 'c' gives 2 + 10 = 12.
constexpr int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The larger sets are defined in terms of smaller ones, so adding a character to Query also adds
// it to SpecialQuery, Path, Userinfo, Component and FormUrlencoded.
constexpr bool in_set(unsigned char c, EncodeSet set) {
    // Controls, DEL and all non-ASCII bytes belong to every set, so only printable ASCII reaches
    // the switch.
    if (c < 0x20 || c > 0x7e) return true;
    switch (set) {
        case EncodeSet::C0Control:
            return false;
        case EncodeSet::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::SpecialQuery:
            return in_set(c, EncodeSet::Query) || c == '\'';
        case EncodeSet::Path:
            return in_set(c, EncodeSet::Query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::Userinfo:
            return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
        case EncodeSet::Component:
            // The range '$' to '&' covers $ % and &. From this set upward the percent sign itself
            // is encoded, so "%41" becomes "%2541".
            return in_set(c, EncodeSet::Userinfo) || (c >= '$' && c <= '&') || c == '+' || c == ',';
        case EncodeSet::FormUrlencoded:
            return in_set(c, EncodeSet::Component) || c == '!' || (c >= '\'' && c <= ')') || c == '~';
    }
    // Reached only for a value outside the enumerators; encoding everything is the fallback.
    return true;
}

// One bit per set, for every byte: the sets are consulted once per input byte.
constexpr std::array<std::uint8_t, 256> make_set_table() {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        // Each set's enum value is its bit position. FormUrlencoded must keep the highest value
        // for the loop to reach every set, and no value may exceed 7, since a table entry has
        // eight bits.
        for (int s = 0; s <= static_cast<int>(EncodeSet::FormUrlencoded); ++s) {
            if (in_set(static_cast<unsigned char>(c), static_cast<EncodeSet>(s))) {
                table[static_cast<std::size_t>(c)] |= static_cast<std::uint8_t>(1u << s);
            }
        }
    }
    return table;
}
constexpr std::array<std::uint8_t, 256> kSetTable = make_set_table();

// The parameter must stay unsigned char: a negative plain char would index before the start of the
// table.
bool needs_encoding(unsigned char c, EncodeSet set) {
    return (kSetTable[c] >> static_cast<int>(set)) & 1u;
}

// Writes either the byte itself or a percent sign and two upper-case hex digits. For a slash,
// 0x2f, the high nibble is 2 and the low one 15, giving "%2F".
void encode_byte(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (needs_encoding(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// Length of the valid UTF-8 sequence at `s[i]`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t len;
    // Bounds for the second byte alone. Some lead bytes narrow them below, while the third and
    // fourth bytes always use the full 0x80 to 0xbf range.
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        // Below 0xa0 the sequence would be an overlong form of a two-byte character.
        if (b0 == 0xe0) lo = 0xa0;
        // Above 0x9f the sequence would encode a surrogate, U+D800 to U+DFFF, which is not a
        // scalar value.
        if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        // The 0x90 floor refuses overlong forms here, and the 0x8f ceiling for 0xf4 refuses values
        // above U+10FFFF.
        if (b0 == 0xf0) lo = 0x90;
        if (b0 == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this check must come before the
    // continuation bytes are read.
    if (i + len > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xbf) return 0;
    }
    return len;
}

// Invalid sequences become U+FFFD, as the standard reads its input as scalar values.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            // Only one byte is skipped, so a valid character that starts right after a bad byte is
            // still read whole.
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Only s is lower-cased, so the prefix has to be passed in lower case or it can never match.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (to_lower(s[i]) != prefix[i]) return false;
    }
    return true;
}

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains are stricter than opaque hosts. A percent sign is refused here because the domain has
// already been decoded, so one that remains did not begin a valid escape or was itself escaped.
bool is_forbidden_domain_code_point(unsigned char c) {
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7f;
}

// Accepts both "C:" and "C|". The path state rewrites the second form to the first, which is why
// stored paths are tested with the stricter function below.
bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter counts only when it stands alone or a delimiter follows: "C:/x" and "C|" match, while
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
    if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char c = s[2];
    return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Encoded dots count as dots, so "%2E" acts like ".". The size test is needed because
// starts_with_ci alone would also accept "%2ex".
bool is_single_dot(std::string_view s) { return s == "." || (s.size() == 3 && starts_with_ci(s, "%2e")); }
bool is_double_dot(std::string_view s) {
    if (s == "..") return true;
    // Four characters can hold one plain and one encoded dot in either order: ".%2e" or "%2e.".
    if (s.size() == 4) return starts_with_ci(s, ".%2e") || (starts_with_ci(s, "%2e") && s[3] == '.');
    return s.size() == 6 && starts_with_ci(s, "%2e%2e");
}

// An IPv4 part: decimal, "0x" hex or "0" octal. Values beyond 32 bits are clamped, which is enough to
// refuse them.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    // Only "0x" with nothing after it gets here, and it counts as zero.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    // The clamp lies above 2^32, the largest limit parse_ipv4 applies, so a clamped value is still
    // refused. It is also low enough that multiplying by 16 and adding a digit cannot overflow 64
    // bits.
    constexpr std::uint64_t kClamp = std::uint64_t{1} << 40;
    for (char c : s) {
        int d;
        if (radix == 16) {
            if (!is_hex(c)) return std::nullopt;
            d = hex_value(c);
        } else {
            if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
            d = c - '0';
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
        if (value > kClamp) value = kClamp;
    }
    return value;
}

// The result holds at least one part, even for empty input, so callers may use back() directly.
// Separators at the ends or side by side produce empty parts. The parts are views into s and live
// no longer than its storage.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// Decides whether a domain must be read as an IPv4 address. Only the last label matters, with one
// trailing dot ignored, so "a.b.7" and "7." both count.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty()) {
        // An all-digit label counts even when it is not a valid number. "foo.09" is therefore sent
        // to parse_ipv4 and fails there, instead of being accepted as a domain.
        bool digits = true;
        for (char c : last) digits = digits && is_digit(c);
        if (digits) return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes the others leave. "127.1"
// becomes 127 shifted left by 24 plus 1, which is 2130706433, or 127.0.0.1.
Expected<std::uint32_t, ParseError> parse_ipv4(std::string_view input) {
    auto parts = split(input, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return unexpected(ParseError::InvalidIpv4Address);
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return unexpected(ParseError::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return unexpected(ParseError::InvalidIpv4Address);
    }
    // With n parts the last one may use 5 - n bytes. For "1.2.3" that is 2 bytes, so the limit is
    // 1 shifted left by 16 and the last part can go up to 65535.
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return unexpected(ParseError::InvalidIpv4Address);
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

// Expects the text without its brackets. The variable piece counts the 16-bit groups filled so
// far, and compress remembers the group index just after a "::", or -1 when none has been seen.
Expected<Ipv6Pieces, ParseError> parse_ipv6(std::string_view in) {
    Ipv6Pieces address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    // The cast to unsigned char keeps a 0xff byte at 255, so it cannot be mistaken for the -1 that
    // marks the end.
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };
    const auto fail = unexpected(ParseError::InvalidIpv6Address);

    // A leading colon is valid only as part of "::". Group 0 is left at zero and counted as used.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != -1) {
        // This check guards every write below: without it a ninth group would be stored past the
        // end of the array.
        if (piece == 8) return fail;
        if (at(p) == ':') {
            // A second "::" would make the length of each gap ambiguous.
            if (compress != -1) return fail;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return fail;
            // The digits just read as hex were really the first decimal part of an embedded IPv4
            // address, so they are read again as decimal.
            p -= static_cast<std::size_t>(length);
            // The IPv4 tail fills two groups, so it can start no later than group 6.
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(at(p))) return fail;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) {
                        ipv4_piece = number;
                    } else if (ipv4_piece == 0) {
                        // A digit after a leading zero is refused, so "01" is an error here,
                        // unlike in parse_ipv4.
                        return fail;
                    } else {
                        ipv4_piece = ipv4_piece * 10 + number;
                    }
                    if (ipv4_piece > 255) return fail;
                    ++p;
                }
                // Two decimal parts share one group: 192 and then 168 give 192 * 256 + 168, which
                // is 0xc0a8. That is why piece moves on only after the second and fourth parts.
                address[static_cast<std::size_t>(piece)] =
                    static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return fail;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the very end, as in "1:", announces a group that never comes.
            if (at(p) == -1) return fail;
        } else if (at(p) != -1) {
            return fail;
        }
        address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        // Moves the groups read after "::" to the end, leaving zeros in the gap. For "1::2",
        // compress is 2 and piece is 3, so one swap exchanges group 2 with group 7 and gives
        // 1:0:0:0:0:0:0:2.
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(piece)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    return address;
}

// UTS #46 ToASCII as the standard's "domain to ASCII" wants it (non-transitional, no STD3 rules, no
// hyphen or DNS-length checks). ASCII labels that are not A-labels only need lower-casing, so only the
// other labels go through libidn2: that keeps libidn2's hyphen and length checks off plain labels.
Expected<std::string, ParseError> domain_to_ascii(std::string_view domain) {
    std::string out;
    out.reserve(domain.size());
    std::size_t start = 0;
    // Finds the end of the label starting at from and reports the byte length of its separator. A
    // length of 0 means the domain has ended, which is what stops the loop below.
    auto label_end = [&](std::size_t from, std::size_t& sep_len) {
        for (std::size_t i = from; i < domain.size(); ++i) {
            if (domain[i] == '.') {
                sep_len = 1;
                return i;
            }
            // U+3002, U+FF0E and U+FF61 map to "." before labels are split.
            std::string_view rest = domain.substr(i);
            if (rest.starts_with("\xe3\x80\x82") || rest.starts_with("\xef\xbc\x8e") ||
                rest.starts_with("\xef\xbd\xa1")) {
                sep_len = 3;
                return i;
            }
        }
        sep_len = 0;
        return domain.size();
    };
    for (;;) {
        std::size_t sep_len = 0;
        std::size_t end = label_end(start, sep_len);
        std::string_view label = domain.substr(start, end - start);
        bool ascii = true;
        for (char c : label) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        // Labels that already start with "xn--" go to libidn2 as well, so that their encoded form
        // is checked.
        if (ascii && !starts_with_ci(label, "xn--")) {
            for (char c : label) out += to_lower(c);
        } else {
            // The library call takes a C string, so an embedded NUL would silently cut the label
            // short.
            if (label.find('\0') != std::string_view::npos) {
                return unexpected(ParseError::InvalidDomainCharacter);
            }
            std::string label_z(label);
            char* mapped = nullptr;
            int rc = idn2_to_ascii_8z(label_z.c_str(), &mapped, IDN2_NONTRANSITIONAL);
            if (rc != IDN2_OK) {
                idn2_free(mapped);
                return unexpected(ParseError::IdnaError);
            }
            out += mapped;
            // The string was allocated by libidn2 and has to go back through its own free
            // function, after the text has been copied.
            idn2_free(mapped);
        }
        if (sep_len == 0) break;
        out += '.';
        start = end + sep_len;
    }
    if (out.empty()) return unexpected(ParseError::IdnaError);
    // The check runs on the finished text, so it also covers characters that appeared through
    // percent-decoding or mapping, such as a slash written as "%2F" in the host.
    for (char c : out) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return unexpected(ParseError::InvalidDomainCharacter);
        }
    }
    return out;
}

// The outcome of host parsing. The text is the serialized form in each case, while ipv4 and ipv6
// have meaning only when kind names them.
struct HostValue {
    HostKind kind = HostKind::Empty;
    std::string text;
    std::uint32_t ipv4 = 0;
    Ipv6Pieces ipv6{};
};

// Tells the host forms apart in a fixed order: brackets first, then opaque hosts, then domains,
// which may turn out to be IPv4 addresses. is_opaque is true for schemes that are not special;
// their hosts are neither decoded nor lower-cased.
Expected<HostValue, ParseError> parse_host(std::string_view input, bool is_opaque) {
    HostValue host;
    if (input.starts_with('[')) {
        // A lone "[" fails here too, so the substr below has at least two characters to strip.
        if (!input.ends_with(']')) return unexpected(ParseError::InvalidIpv6Address);
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return unexpected(v6.error());
        host.kind = HostKind::Ipv6;
        host.ipv6 = *v6;
        host.text = "[" + serialize_ipv6(*v6) + "]";
        return host;
    }
    if (is_opaque) {
        for (char c : input) {
            if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
                return unexpected(ParseError::InvalidDomainCharacter);
            }
        }
        host.kind = input.empty() ? HostKind::Empty : HostKind::Opaque;
        percent_encode_append(host.text, input, EncodeSet::C0Control);
        return host;
    }
    // Decoding comes before the domain rules so that "ex%41mple.com" and "example.com" end up as
    // the same host.
    std::string domain = percent_decode(input);
    if (!valid_utf8(domain)) domain = lossy_utf8(domain);
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return unexpected(ascii.error());
    // The test uses the mapped ASCII text, so digits that were percent-encoded are recognised as
    // well. Once the last label looks numeric, a bad address is an error and not a domain.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return unexpected(v4.error());
        host.kind = HostKind::Ipv4;
        host.ipv4 = *v4;
        host.text = serialize_ipv4(*v4);
        return host;
    }
    host.kind = HostKind::Domain;
    host.text = std::move(*ascii);
    return host;
}

// Inverse of the joining in Parser::finish. The path must be empty or start with a slash, which is
// dropped: "/a/b" gives "a" and "b", "/" gives one empty segment, and an empty path gives none.
std::vector<std::string> split_path(std::string_view serialized) {
    std::vector<std::string> segments;
    if (serialized.empty()) return segments;
    for (std::string_view s : split(serialized.substr(1), '/')) segments.emplace_back(s);
    return segments;
}

}  // namespace

// The enum value is used directly as the index, so the catalog entries must stay in the same order
// as the enumerators.
std::string_view message(ParseError e) {
    return ErrorCatalog<ParseError>::variants[static_cast<int>(e)].message;
}
std::string_view name(ParseError e) { return ErrorCatalog<ParseError>::variants[static_cast<int>(e)].name; }

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" is special but has no default port, so it gives no value, just like an unknown scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::string serialize_ipv4(std::uint32_t address) {
    std::string out;
    for (int i = 3; i >= 0; --i) {
        out += std::to_string((address >> (8 * i)) & 0xff);
        if (i != 0) out += '.';
    }
    return out;
}

std::string serialize_ipv6(const Ipv6Pieces& address) {
    // The first longest run of at least two zero pieces is compressed.
    int best_start = -1, best_len = 1;
    // Starting best_len at 1 means a single zero group never qualifies, and the strict comparison
    // keeps the earlier of two equally long runs.
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The group before the run has already written one colon, so a single further colon
            // completes the "::". Only a run at the very start has to write both.
            out += i == 0 ? "::" : ":";
            // Jumps to the last group of the run; the loop's own increment then moves past it.
            i += best_len - 1;
            continue;
        }
        unsigned v = address[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (v >> shift) & 15;
            // Leading zero digits are skipped, but the last digit is written regardless so that a
            // zero group still prints "0".
            if (d != 0 || started || shift == 0) {
                out += kHex[d];
                started = true;
            }
        }
        if (i != 7) out += ':';
    }
    return out;
}

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
    for (char c : bytes) encode_byte(out, static_cast<unsigned char>(c), set);
}

std::string percent_encode(std::string_view bytes, EncodeSet set) {
    std::string out;
    out.reserve(bytes.size());
    percent_encode_append(out, bytes, set);
    return out;
}

// A percent sign without two hex digits after it is copied as it stands, so decoding never fails.
// The result can hold arbitrary bytes, including NUL and invalid UTF-8, which callers must expect.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string form_urlencoded(std::span<const std::pair<std::string_view, std::string_view>> pairs) {
    std::string out;
    auto encode = [&](std::string_view s) {
        for (char c : s) {
            // A space becomes a plus sign, which is unambiguous because a literal plus is in the
            // set and comes out as "%2B".
            if (c == ' ') {
                out += '+';
            } else {
                encode_byte(out, static_cast<unsigned char>(c), EncodeSet::FormUrlencoded);
            }
        }
    };
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) out += '&';
        first = false;
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

// The standard's basic URL parser, byte by byte over UTF-8 (every code point that the state machine
// tests is ASCII, and each non-ASCII byte is percent-encoded like its code point would be).
class Parser {
public:
    // Public because the Url methods choose the starting state: SchemeStart for a whole URL or a
    // new scheme, PathStart for a new path.
    enum class State {
        SchemeStart, Scheme, NoScheme, SpecialRelativeOrAuthority, PathOrAuthority, Relative,
        RelativeSlash, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, Authority, Host, Port, File,
        FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
    };

    // Loads what the Url already holds, so a setter starts from the current scheme and path. The
    // path is held as segments while parsing, and changes to url_.path_ made after construction
    // are lost in finish() unless the path is opaque.
    Parser(Url& url, const Url* base) : url_(url), base_(base) {
        special_ = is_special_scheme(url_.scheme_);
        if (!url_.opaque_path_) segments_ = split_path(url_.path_);
    }

    // Runs the state machine. With an override, stops where the standard's setters stop; `refused` then
    // tells whether the setter left the URL unchanged on purpose.
    std::optional<ParseError> run(std::string_view in, State state, bool has_override);
    bool refused() const { return refused_; }
    // Call this only after run() has succeeded. It joins the segments back into the path, each
    // with a slash in front, and refreshes the serialization. An opaque path was written directly
    // into the Url and must not be rebuilt.
    void finish() {
        if (!url_.opaque_path_) {
            url_.path_.clear();
            for (const auto& s : segments_) {
                url_.path_ += '/';
                url_.path_ += s;
            }
        }
        url_.serialize();
    }

private:
    // Changes to the scheme have to go through here, because special_ caches a property of it and
    // the states depend on the two agreeing.
    void set_scheme(std::string scheme) {
        url_.scheme_ = std::move(scheme);
        special_ = is_special_scheme(url_.scheme_);
    }
    // The four host fields describe one value and are copied together, or the kind could disagree
    // with the stored address. The states that call this have made sure that base_ is not null.
    void copy_host_from_base() {
        url_.host_kind_ = base_->host_kind_;
        url_.host_ = base_->host_;
        url_.ipv4_ = base_->ipv4_;
        url_.ipv6_ = base_->ipv6_;
    }
    void set_host(HostValue h) {
        url_.host_kind_ = h.kind;
        url_.host_ = std::move(h.text);
        url_.ipv4_ = h.ipv4;
        url_.ipv6_ = h.ipv6;
    }
    void set_empty_host() { set_host(HostValue{}); }
    bool has_credentials() const { return !url_.username_.empty() || !url_.password_.empty(); }
    // Removes the last segment, as ".." does. For file URLs a lone drive letter stays, so going up
    // from "/C:" does not leave the drive.
    void shorten_path() {
        if (url_.scheme_ == "file" && segments_.size() == 1 &&
            is_normalized_windows_drive_letter(segments_[0])) {
            return;
        }
        if (!segments_.empty()) segments_.pop_back();
    }

    // Both the target and the base are borrowed and must outlive the parser. The base is null when
    // there is nothing to resolve against.
    Url& url_;
    const Url* base_;
    bool special_ = false;
    // Kept apart from the error result: the setter's input was turned down by a rule, which is not
    // a parse error.
    bool refused_ = false;
    // The working copy of a non-opaque path, with each segment already percent-encoded.
    std::vector<std::string> segments_;
};

// Each pass handles one byte, or -1 at the end of input. A state that wants its successor to see
// the same byte steps p back by one before leaving, which cancels the loop's increment. The buffer
// is shared between states, so each of them must leave it empty unless the next one is meant to
// use it.
std::optional<ParseError> Parser::run(std::string_view in, State state, bool has_override) {
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto n = static_cast<std::ptrdiff_t>(in.size());
    auto at = [&](std::ptrdiff_t i) -> int {
        return (i >= 0 && i < n) ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : -1;
    };
    auto rest_from = [&](std::ptrdiff_t i) {
        return i >= n ? std::string_view() : in.substr(static_cast<std::size_t>(i));
    };
    constexpr int kEof = -1;

    // The position is signed because stepping back from the first byte makes it -1 for a moment.
    for (std::ptrdiff_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (is_alpha(c)) {
                    buffer += to_lower(static_cast<char>(c));
                    state = State::Scheme;
                } else if (!has_override) {
                    state = State::NoScheme;
                    --p;
                } else {
                    refused_ = true;
                    return std::nullopt;
                }
                break;

            case State::Scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += to_lower(static_cast<char>(c));
                } else if (c == ':') {
                    if (has_override) {
                        bool buffer_special = is_special_scheme(buffer);
                        // A scheme change may not cross between special and other schemes, may not
                        // give a file URL credentials or a port, and may not turn a file URL with
                        // an empty host into another kind.
                        if (special_ != buffer_special ||
                            ((has_credentials() || url_.port_) && buffer == "file") ||
                            (url_.scheme_ == "file" && url_.host_kind_ == HostKind::Empty)) {
                            refused_ = true;
                            return std::nullopt;
                        }
                    }
                    set_scheme(std::move(buffer));
                    buffer.clear();
                    if (has_override) {
                        if (url_.port_ && url_.port_ == default_port(url_.scheme_)) url_.port_.reset();
                        return std::nullopt;
                    }
                    if (url_.scheme_ == "file") {
                        state = State::File;
                    } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
                        state = State::SpecialRelativeOrAuthority;
                    } else if (special_) {
                        state = State::SpecialAuthoritySlashes;
                    } else if (at(p + 1) == '/') {
                        state = State::PathOrAuthority;
                        ++p;
                    } else {
                        url_.opaque_path_ = true;
                        url_.path_.clear();
                        segments_.clear();
                        state = State::OpaquePath;
                    }
                } else if (!has_override) {
                    buffer.clear();
                    state = State::NoScheme;
                    // What looked like a scheme was not one, as with "foo/bar". The loop's
                    // increment brings the position to 0, and the whole text is read again as a
                    // relative reference.
                    p = -1;
                } else {
                    refused_ = true;
                    return std::nullopt;
                }
                break;

            case State::NoScheme:
                if (base_ == nullptr) return ParseError::RelativeUrlWithoutBase;
                // A base with an opaque path has no segments to resolve against, so only a
                // fragment can be applied to it.
                if (base_->opaque_path_ && c != '#') return ParseError::RelativeUrlWithCannotBeABaseBase;
                if (base_->opaque_path_) {
                    set_scheme(base_->scheme_);
                    url_.opaque_path_ = true;
                    url_.path_ = base_->path_;
                    url_.query_ = base_->query_;
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (base_->scheme_ != "file") {
                    state = State::Relative;
                    --p;
                } else {
                    state = State::File;
                    --p;
                }
                break;

            case State::SpecialRelativeOrAuthority:
                if (c == '/' && at(p + 1) == '/') {
                    state = State::SpecialAuthorityIgnoreSlashes;
                    ++p;
                } else {
                    state = State::Relative;
                    --p;
                }
                break;

            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::Relative:
                // From here on base_ is known to be set: this state is entered only after a base
                // was found.
                set_scheme(base_->scheme_);
                if (c == '/' || (special_ && c == '\\')) {
                    state = State::RelativeSlash;
                } else {
                    url_.username_ = base_->username_;
                    url_.password_ = base_->password_;
                    copy_host_from_base();
                    url_.port_ = base_->port_;
                    // Everything is inherited first and then cut back. With base path "/a/b", the
                    // input "c" drops "b" and the base query, "?q" replaces only the query, and an
                    // empty input keeps both. The base's fragment is not carried over.
                    segments_ = split_path(base_->path_);
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        shorten_path();
                        state = State::Path;
                        --p;
                    }
                }
                break;

            case State::RelativeSlash:
                if (special_ && (c == '/' || c == '\\')) {
                    state = State::SpecialAuthorityIgnoreSlashes;
                } else if (c == '/') {
                    state = State::Authority;
                } else {
                    url_.username_ = base_->username_;
                    url_.password_ = base_->password_;
                    copy_host_from_base();
                    url_.port_ = base_->port_;
                    state = State::Path;
                    --p;
                }
                break;

            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && at(p + 1) == '/') {
                    ++p;
                } else {
                    --p;
                }
                break;

            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;

            case State::Authority:
                if (c == '@') {
                    // An earlier at sign turned out to belong to the credentials, so it is put
                    // back in encoded form. In "a@b@c" the user name becomes "a%40b" and the host
                    // is "c".
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (char b : buffer) {
                        // Only the first colon separates the user name from the password; later
                        // ones are encoded into the password. The flag outlives this loop because
                        // the credentials may arrive in several portions.
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_byte(password_token_seen ? url_.password_ : url_.username_,
                                    static_cast<unsigned char>(b), EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return ParseError::EmptyHost;
                    // The buffer turned out to be the host and port, not credentials. The position
                    // goes back by its length plus one, so that the loop's increment lands on the
                    // first byte after the last at sign, and the host state reads the text afresh.
                    p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Host:
                if (has_override && url_.scheme_ == "file") {
                    --p;
                    state = State::FileHost;
                } else if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) return ParseError::EmptyHost;
                    auto host = parse_host(buffer, !special_);
                    if (!host) return host.error();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::Port;
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\')) {
                    --p;
                    if (special_ && buffer.empty()) return ParseError::EmptyHost;
                    if (has_override && buffer.empty() && (has_credentials() || url_.port_)) {
                        return std::nullopt;
                    }
                    auto host = parse_host(buffer, !special_);
                    if (!host) return host.error();
                    set_host(std::move(*host));
                    buffer.clear();
                    state = State::PathStart;
                    if (has_override) return std::nullopt;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Port:
                if (is_digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special_ && c == '\\') ||
                           has_override) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            // Checking after every digit keeps the sum far below the 32-bit range,
                            // however many digits are given.
                            if (port > 65535) return ParseError::InvalidPort;
                        }
                        if (default_port(url_.scheme_) == port) {
                            url_.port_.reset();
                        } else {
                            url_.port_ = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    if (has_override) return std::nullopt;
                    state = State::PathStart;
                    --p;
                } else {
                    return ParseError::InvalidPort;
                }
                break;

            case State::File:
                set_scheme("file");
                // A file URL has a host even when none is written, so it starts as empty, not
                // absent. The branches below may replace it with the base's host.
                set_empty_host();
                if (c == '/' || c == '\\') {
                    state = State::FileSlash;
                } else if (base_ != nullptr && base_->scheme_ == "file") {
                    copy_host_from_base();
                    segments_ = split_path(base_->path_);
                    url_.query_ = base_->query_;
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    } else if (c != kEof) {
                        url_.query_.reset();
                        // Input that begins with a drive letter replaces the whole base path;
                        // anything else replaces only its last segment.
                        if (!starts_with_windows_drive_letter(rest_from(p))) {
                            shorten_path();
                        } else {
                            segments_.clear();
                        }
                        state = State::Path;
                        --p;
                    }
                } else {
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileSlash:
                if (c == '/' || c == '\\') {
                    state = State::FileHost;
                } else {
                    if (base_ != nullptr && base_->scheme_ == "file") {
                        copy_host_from_base();
                        auto base_segments = split_path(base_->path_);
                        if (!starts_with_windows_drive_letter(rest_from(p)) && !base_segments.empty() &&
                            is_normalized_windows_drive_letter(base_segments[0])) {
                            segments_.push_back(base_segments[0]);
                        }
                    }
                    state = State::Path;
                    --p;
                }
                break;

            case State::FileHost:
                if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --p;
                    if (!has_override && is_windows_drive_letter(buffer)) {
                        // The buffer is kept: the path state takes it as its first segment.
                        state = State::Path;
                    } else if (buffer.empty()) {
                        set_empty_host();
                        if (has_override) return std::nullopt;
                        state = State::PathStart;
                    } else {
                        auto host = parse_host(buffer, !special_);
                        if (!host) return host.error();
                        // For file URLs "localhost" means the same as no host, so it is stored as
                        // the empty one.
                        if (host->kind == HostKind::Domain && host->text == "localhost") host = HostValue{};
                        set_host(std::move(*host));
                        if (has_override) return std::nullopt;
                        buffer.clear();
                        state = State::PathStart;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::PathStart:
                if (special_) {
                    state = State::Path;
                    // The leading slash is implied by the way segments are joined, so it is
                    // consumed here. Any other byte is read again as the start of the first
                    // segment. At end of input this leads to one empty segment, which gives
                    // special URLs the path "/".
                    if (c != '/' && c != '\\') --p;
                } else if (!has_override && c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (!has_override && c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    state = State::Path;
                    if (c != '/') --p;
                } else if (has_override && !url_.host_kind_) {
                    // Setting an empty path on a URL without a host leaves it with "/", while a
                    // non-special URL with a host gets no path at all.
                    segments_.emplace_back();
                }
                break;

            case State::Path: {
                bool slash = c == '/' || (special_ && c == '\\');
                // When a path is being set, a question mark or hash does not end it; both are
                // encoded as "%3F" and "%23" further down.
                if (c == kEof || slash || (!has_override && (c == '?' || c == '#'))) {
                    if (is_double_dot(buffer)) {
                        shorten_path();
                        // A dot segment at the end still stands for a directory, so an empty
                        // segment keeps the trailing slash: "/a/b/.." becomes "/a/" and "/a/."
                        // also becomes "/a/". When a slash follows, the next segment supplies it.
                        if (!slash) segments_.emplace_back();
                    } else if (is_single_dot(buffer) && !slash) {
                        segments_.emplace_back();
                    } else if (!is_single_dot(buffer)) {
                        // Only the first segment of a file path can be a drive, and "C|" is stored
                        // as "C:" so that the normalized test in shorten_path recognises it.
                        if (url_.scheme_ == "file" && segments_.empty() && is_windows_drive_letter(buffer)) {
                            buffer[1] = ':';
                        }
                        segments_.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url_.query_ = "";
                        state = State::Query;
                    } else if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    // The percent sign is not in the Path set, so an encoded dot such as "%2e"
                    // stays intact and the dot-segment tests above can see it.
                    encode_byte(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }

            case State::OpaquePath:
                if (c == '?') {
                    url_.query_ = "";
                    state = State::Query;
                } else if (c == '#') {
                    url_.fragment_ = "";
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Written straight to the Url, because opaque paths have no segments and
                    // finish() leaves them alone.
                    encode_byte(url_.path_, static_cast<unsigned char>(c), EncodeSet::C0Control);
                }
                break;

            case State::Query:
                if (c == kEof || (!has_override && c == '#')) {
                    // The query must have been set to an empty string by the state that led here,
                    // as it is dereferenced. Special schemes also encode the single quote.
                    percent_encode_append(*url_.query_, buffer,
                                          special_ ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url_.fragment_ = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;

            case State::Fragment:
                if (c != kEof) {
                    encode_byte(*url_.fragment_, static_cast<unsigned char>(c), EncodeSet::Fragment);
                }
                break;
        }
        // The end of input is given to a state as well, so that it can flush its buffer. A state
        // that steps back at the end leaves p below n, which gives its successor a turn with the
        // same end marker.
        if (p >= n) break;
    }
    return std::nullopt;
}

namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Leading and trailing C0 controls and spaces go (for whole URLs only), tabs and newlines anywhere.
std::string preprocess(std::string_view input, bool trim) {
    if (trim) {
        while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
        while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    }
    std::string out;
    out.reserve(input.size());
    for (char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    // After this step the text is valid UTF-8, which the byte-wise states rely on when they encode
    // non-ASCII characters byte by byte.
    if (!valid_utf8(out)) out = lossy_utf8(out);
    return out;
}

}  // namespace

// The base may be null, in which case relative input is an error. It is only read, so the new Url
// keeps no tie to it. The length is checked first, on the raw input, before any copy is made.
Expected<Url, ParseError> Url::parse_with_base(std::string_view input, const Url* base) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return unexpected(ParseError::Overflow);
    std::string text = preprocess(input, true);
    Url url;
    Parser parser(url, base);
    if (auto err = parser.run(text, Parser::State::SchemeStart, false)) return unexpected(*err);
    parser.finish();
    return url;
}

Expected<Url, ParseError> Url::parse(std::string_view input) { return parse_with_base(input, nullptr); }

Expected<Url, ParseError> Url::join(std::string_view input) const { return parse_with_base(input, this); }

bool Url::is_special() const { return is_special_scheme(scheme_); }

std::optional<std::string_view> Url::host_str() const {
    if (!host_kind_) return std::nullopt;
    return std::string_view(host_);
}

std::optional<std::string_view> Url::domain() const {
    // An absent host kind compares unequal to every kind, so URLs without a host also take this
    // exit.
    if (host_kind_ != HostKind::Domain) return std::nullopt;
    return std::string_view(host_);
}

std::optional<std::uint32_t> Url::ipv4() const {
    if (host_kind_ != HostKind::Ipv4) return std::nullopt;
    return ipv4_;
}

std::optional<Ipv6Pieces> Url::ipv6() const {
    if (host_kind_ != HostKind::Ipv6) return std::nullopt;
    return ipv6_;
}

std::optional<std::uint16_t> Url::port_or_known_default() const {
    if (port_) return port_;
    return default_port(scheme_);
}

std::optional<std::string_view> Url::query() const {
    if (!query_) return std::nullopt;
    return std::string_view(*query_);
}

std::optional<std::string_view> Url::fragment() const {
    if (!fragment_) return std::nullopt;
    return std::string_view(*fragment_);
}

bool Url::set_scheme(std::string_view scheme) {
    // The parser edits its target as it goes, so it works on a copy and a failure leaves this
    // object unchanged.
    Url copy = *this;
    Parser parser(copy, nullptr);
    std::string text = preprocess(scheme, false) + ":";
    if (parser.run(text, Parser::State::SchemeStart, true) || parser.refused()) return false;
    parser.finish();
    *this = std::move(copy);
    return true;
}

// An opaque path cannot be replaced this way, and the call then does nothing and gives no sign of
// it.
void Url::set_path(std::string_view path) {
    if (opaque_path_) return;
    Url copy = *this;
    // This has to happen before the parser is built, because its constructor loads the existing
    // segments and the new path would be appended to them.
    copy.path_.clear();
    Parser parser(copy, nullptr);
    if (parser.run(preprocess(path, false), Parser::State::PathStart, true)) return;
    parser.finish();
    *this = std::move(copy);
}

bool Url::set_username(std::string_view username) {
    // Credentials are serialized in front of the host, so they need a host that is not empty, and
    // file URLs do not carry them.
    if (!host_kind_ || *host_kind_ == HostKind::Empty || scheme_ == "file") return false;
    // The text is not preprocessed, so a tab is encoded as "%09" and not removed. An empty string
    // clears the user name, and existing percent sequences are kept as written.
    username_ = percent_encode(username, EncodeSet::Userinfo);
    serialize();
    return true;
}

bool Url::set_password(std::string_view password) {
    if (!host_kind_ || *host_kind_ == HostKind::Empty || scheme_ == "file") return false;
    password_ = percent_encode(password, EncodeSet::Userinfo);
    serialize();
    return true;
}

// Rebuilds the cached text from the parts, so any method that changes a part has to call it before
// returning. The parts are already encoded and are copied as they are.
void Url::serialize() {
    std::string& out = serialization_;
    out.clear();
    out.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() + 16);
    out += scheme_;
    out += ':';
    if (host_kind_) {
        out += "//";
        // A password alone is enough to write this section, giving ":pw@" with an empty user name,
        // whereas an empty password leaves out its colon.
        if (!username_.empty() || !password_.empty()) {
            out += username_;
            if (!password_.empty()) {
                out += ':';
                out += password_;
            }
            out += '@';
        }
        out += host_;
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    } else if (!opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') {
        // Without "/." the path's empty first segment would read back as an authority.
        out += "/.";
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
}

}  // namespace support::url

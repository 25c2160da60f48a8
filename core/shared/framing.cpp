/*
 * Reads and writes HTTP/1.1 messages as text, filters the headers passed on to a route or a peer,
 * and finds a route by its workdir. Both head parsers follow one path: lossy_view makes the bytes
 * valid UTF-8, first_pieces splits the first line and parse_header_lines builds the list. Reading
 * is tolerant, with unreadable parts replaced by defaults, and only a response without a header
 * end is an error. The filters collect the names listed in Connection before they erase anything.
 * The functions share no mutable state, but several return views or pointers into their arguments,
 * which must outlive them.
 */
#include "core/shared/framing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace tolvane::shared {

namespace {

// Independent of the locale; bytes outside A to Z, including those of UTF-8 sequences, come back
// unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII case only, so non-ASCII bytes must match exactly and the byte lengths must be equal.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    }
    return true;
}

// Decodes one UTF-8 sequence at `i` of valid text; returns the code point and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
    // Keeps the lead byte's payload bits, then each following byte adds six. For E2 84 AA: 0x2,
    // then 0x84, then 0x212A.
    char32_t cp = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    // May step past the end when the last sequence is cut short, so callers loop on `i < size` and
    // not on equality.
    i += len;
    return cp;
}

// The code points that have the Unicode White_Space property.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
           cp == 0x3000;
}

// Full Unicode lower-casing compared with an ASCII name: only ASCII letters and the Kelvin sign
// (U+212A, which lowers to "k") can lower to ASCII; every other non-ASCII character stays non-ASCII.
bool unicode_lower_equals(std::string_view name, std::string_view ascii_lower) {
    // Two indexes, because they can drift apart: `i` counts bytes of `name`, where the Kelvin sign
    // takes three, and `j` counts letters of `ascii_lower`. The latter must already be lower case,
    // as only `name` is folded.
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < name.size()) {
        char32_t cp = next_code_point(name, i);
        char c;
        if (cp < 0x80) {
            c = lower_ascii(static_cast<char>(cp));
        } else if (cp == 0x212a) {
            c = 'k';
        } else {
            return false;
        }
        if (j >= ascii_lower.size() || ascii_lower[j] != c) return false;
        ++j;
    }
    // Refuses a name that is only a beginning, such as "hos" for "host".
    return j == ascii_lower.size();
}

// The first two pieces of `text` split at Unicode white space (empty when absent): all a first line's
// reading needs, without a list of every piece.
struct FirstPieces {
    std::size_t count = 0;  // 0, 1 or 2 (2 also when there are more)
    std::string_view first, second;
};

// The pieces are views into `text`. " GET  /a HTTP/1.1" gives "GET" and "/a", since leading and
// repeated white space makes no empty piece, and the scan stops after the second.
FirstPieces first_pieces(std::string_view text) {
    FirstPieces out;
    std::size_t i = 0;
    // npos means that the scan is between pieces.
    std::size_t start = std::string_view::npos;
    const auto take = [&](std::string_view piece) {
        (out.count == 0 ? out.first : out.second) = piece;
        ++out.count;
    };
    while (i < text.size() && out.count < 2) {
        // Decoding moves `i` past the character, so its first byte is remembered: that is where a
        // piece ends or starts.
        std::size_t at = i;
        const auto c = static_cast<unsigned char>(text[i]);
        // An ASCII byte is its own code point: no decoding, and only ASCII white space to test.
        const bool white = c < 0x80 ? (c == ' ' || (c >= '\t' && c <= '\r')) : is_white_space(next_code_point(text, i));
        if (c < 0x80) ++i;
        if (white) {
            if (start != std::string_view::npos) take(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A piece that runs to the end of the text has no white space after it to close it.
    if (out.count < 2 && start != std::string_view::npos) take(text.substr(start));
    return out;
}

// "+"? digits, at most 65535.
std::optional<std::uint16_t> status_number(std::string_view piece) {
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : piece) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after every digit, so `v` never goes above 655359 and cannot wrap, however long
        // the piece is. "+200" reads as 200 and "007" as 7; no narrower range is enforced.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// What trim_unicode gives for ASCII text: only ASCII white space can be at its ends.
std::string_view trim_ascii_white(std::string_view text) {
    // The range from tab to carriage return also covers line feed, vertical tab and form feed.
    const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && white(text.front())) text.remove_prefix(1);
    while (!text.empty() && white(text.back())) text.remove_suffix(1);
    return text;
}

// The header lines after the first line of `text` (lines end at CRLF), one pair per line with a colon.
HeaderList parse_header_lines(std::string_view text, bool ascii) {
    const auto trim = [ascii](std::string_view piece) { return ascii ? trim_ascii_white(piece) : trim_unicode(piece); };
    HeaderList headers;
    auto at = text.find("\r\n");
    // A first line without CRLF has no header lines after it.
    if (at == std::string_view::npos) return headers;
    text.remove_prefix(at + 2);
    // One allocation for the list: at most one pair per line.
    std::size_t lines = 1;
    for (auto n = text.find("\r\n"); n != std::string_view::npos; n = text.find("\r\n", n + 2)) ++lines;
    headers.reserve(lines);
    for (;;) {
        at = text.find("\r\n");
        // On the last line `at` is npos and substr takes the rest, so the text need not end with
        // CRLF.
        std::string_view line = text.substr(0, at);
        // Split at the first colon only: "Host: a:80" gives "Host" and "a:80". A line without a
        // colon is left out and does not fail the head.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
        }
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 2);
    }
    return headers;
}

bool all_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// `bytes` itself when it is all ASCII (a head nearly always is), else its lossy decoding kept in `held`.
std::string_view lossy_view(std::string_view bytes, std::string& held) {
    if (all_ascii(bytes)) return bytes;
    held = utf8_lossy(bytes);
    return held;
}

// Kept in lower case because unicode_lower_equals folds only the header's name. Content-Length is
// not among them; peer_request_headers drops it by itself.
constexpr std::string_view kHop[] = {"te",         "host",     "expect",            "upgrade",            "trailer",
                                     "connection", "keep-alive", "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

bool in_hop_set(std::string_view name) {
    for (auto h : kHop) {
        if (unicode_lower_equals(name, h)) return true;
    }
    return false;
}

}  // namespace

// Turns any bytes into valid UTF-8, which next_code_point relies on. Valid sequences are copied
// unchanged.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            // A run of ASCII (all of a usual head) is copied as it is, in one go.
            std::size_t run = i + 1;
            while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        // A length of 0 marks a byte that cannot start a sequence: a stray continuation byte, C0,
        // C1, or anything above F4.
        std::size_t len = 0;
        // The range allowed for the second byte. The four special lead bytes narrow it: E0 and F0
        // to rule out overlong forms, ED to rule out surrogates, F4 to stay at or below U+10FFFF.
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        // Counts the bytes accepted so far, the lead byte included. For E2 84 41 the loop stops at
        // 2, so those two bytes become one replacement character and the 41 is read again as "A".
        std::size_t k = 1;
        if (len > 0) {
            for (; k < len && i + k < bytes.size(); ++k) {
                auto cc = static_cast<unsigned char>(bytes[i + k]);
                if (k == 1 ? (cc < lo || cc > hi) : (cc & 0xc0) != 0x80) break;
            }
        }
        if (len > 0 && k == len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            // The maximal invalid prefix becomes one replacement character.
            out += "\xEF\xBF\xBD";
            i += std::max<std::size_t>(k, 1);
        }
    }
    return out;
}

std::string_view trim_unicode(std::string_view text) {
    // ASCII text (nearly every header) has only ASCII white space to trim. Any other byte takes the
    // decoding path, which reads a malformed sequence exactly as it always has.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
        while (!text.empty() && white(text.front())) text.remove_prefix(1);
        while (!text.empty() && white(text.back())) text.remove_suffix(1);
        return text;
    }
    std::size_t i = 0;
    // The text's size stands for "nothing but white space so far".
    std::size_t start = text.size();
    std::size_t end = 0;
    while (i < text.size()) {
        std::size_t at = i;
        char32_t cp = next_code_point(text, i);
        if (!is_white_space(cp)) {
            if (start == text.size()) start = at;
            // Moved on after each character that is not white space, so white space inside the
            // text is kept and only the trailing run is cut.
            end = i;
        }
    }
    if (start == text.size()) return {};
    // `end` can lie past the text when it stops within a sequence; substr cuts the length to what
    // is there.
    return text.substr(start, end - start);
}

// Names and values are copied as they are, so the pairs must already be fit for a header line,
// which is_writable_header can tell.
std::string build_http_request(std::string_view method, std::string_view path, const HeaderList& headers,
                               std::optional<std::uint64_t> content_length) {
    // Sized once and appended to: every peer request writes one.
    constexpr std::string_view kHostLine = " HTTP/1.1\r\nHost: ";
    constexpr std::string_view kLengthName = "Content-Length: ";
    constexpr std::string_view kEnd = "Connection: close\r\n\r\n";
    std::size_t size = method.size() + 1 + path.size() + kHostLine.size() + kPeerAlpn.size() + 2 + kEnd.size();
    for (const auto& [name, value] : headers) size += name.size() + 2 + value.size() + 2;
    // 20 digits hold the largest 64-bit number and 2 bytes the CRLF.
    if (content_length) size += kLengthName.size() + 20 + 2;
    std::string out;
    out.reserve(size);
    out += method;
    out += ' ';
    out += path;
    out += kHostLine;
    out += kPeerAlpn;
    out += "\r\n";
    for (const auto& [name, value] : headers) {
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (content_length) {
        char digits[20];
        // Cannot run out of room, as the buffer fits any 64-bit value; `ptr` is one past the last
        // digit.
        const auto end = std::to_chars(digits, digits + sizeof digits, *content_length).ptr;
        out += kLengthName;
        out.append(digits, end);
        out += "\r\n";
    }
    out += kEnd;
    return out;
}

// The status is the second piece of the first line: "HTTP/1.1 404 Not Found" gives 404. A missing
// or unreadable one becomes 502, whereas parse_status reports 0.
ResponseHead parse_head(std::string_view head) {
    std::string held;
    const std::string_view text = lossy_view(head, held);
    ResponseHead out;
    // Without a CRLF, find gives npos and the whole text is the first line.
    const auto pieces = first_pieces(text.substr(0, text.find("\r\n")));
    auto status = pieces.count > 1 ? status_number(pieces.second) : std::nullopt;
    out.status = status.value_or(502);
    // Nothing was decoded only for ASCII text.
    out.headers = parse_header_lines(text, held.empty());
    return out;
}

RequestHead parse_http_head(std::string_view head) {
    std::string held;
    const std::string_view text = lossy_view(head, held);
    RequestHead out;
    const auto pieces = first_pieces(text.substr(0, text.find("\r\n")));
    // An empty first line reads as a GET of "/", and a line with only a method also gets the path
    // "/".
    out.method = pieces.count == 0 ? "GET" : std::string(pieces.first);
    out.path = pieces.count > 1 ? std::string(pieces.second) : "/";
    // Nothing was decoded only for ASCII text.
    out.headers = parse_header_lines(text, held.empty());
    return out;
}

// The body is everything after the blank line, copied byte for byte without decoding;
// Content-Length is not consulted.
support::Expected<ParsedResponse, support::Error> parse_http_response(std::string_view response) {
    auto end = response.find("\r\n\r\n");
    if (end == std::string_view::npos) return support::unexpected(support::Error("no header end"));
    ResponseHead head = parse_head(response.substr(0, end));
    return ParsedResponse{head.status, std::move(head.headers), std::string(response.substr(end + 4))};
}

std::string_view status_reason(std::uint16_t status) {
    switch (status) {
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "OK";
    }
}

// The length is that of `body` in bytes. `headers` come after the three fixed lines and do not
// replace them, so a repeated name would appear twice.
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body,
                          const HeaderList& headers) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                  status, status_reason(status), content_type, body.size());
    for (const auto& [name, value] : headers) fmt::format_to(std::back_inserter(out), "{}: {}\r\n", name, value);
    out += "\r\n";
    out.append(body);
    return out;
}

std::uint16_t parse_status(std::string_view response) {
    // Only the first line is read: decoding never joins bytes across an ASCII byte, so decoding the
    // first line alone gives what decoding the whole answer would.
    std::string held;
    const std::string_view text = lossy_view(response.substr(0, response.find("\r\n")), held);
    const auto pieces = first_pieces(text);
    if (pieces.count < 2) return 0;
    // 0 stands for an answer whose first line has no readable status.
    return status_number(pieces.second).value_or(0);
}

// The two headers may come in either order, and matches from several lines add up.
bool is_websocket_upgrade(const HeaderList& headers) {
    bool connection = false;
    bool upgrade = false;
    for (const auto& [name, value] : headers) {
        if (iequals(name, "connection")) {
            std::string lowered(value);
            for (char& c : lowered) c = lower_ascii(c);
            // A substring search, because the value is often a list such as "keep-alive, Upgrade".
            if (lowered.find("upgrade") != std::string::npos) connection = true;
        } else if (iequals(name, "upgrade") && iequals(value, "websocket")) {
            upgrade = true;
        }
    }
    return connection && upgrade;
}

// Returns the first match, or null when there is none. The pointer goes into `headers` and holds
// only while that list is left unchanged.
const HeaderPair* find_content_length(const HeaderList& headers) {
    for (const auto& pair : headers) {
        if (iequals(pair.first, "content-length")) return &pair;
    }
    return nullptr;
}

HeaderList local_route_headers(HeaderList headers) {
    // Collected before the erase, which removes the Connection header itself. With "Connection:
    // close, X-Trace" the X-Trace header goes too. Content-Length stays unless it is listed there.
    const std::vector<std::string> options = connection_options(headers);
    std::erase_if(headers, [&](const HeaderPair& p) { return in_hop_set(p.first) || is_connection_option(options, p.first); });
    return headers;
}

HeaderList peer_request_headers(HeaderList headers) {
    const std::vector<std::string> options = connection_options(headers);
    std::erase_if(headers, [&](const HeaderPair& p) {
        // The length is dropped because build_http_request writes its own from its argument.
        // Authorization and Cookie are not forwarded to a peer. The Unicode comparison also
        // catches "cookie" spelled with a Kelvin sign.
        return in_hop_set(p.first) || unicode_lower_equals(p.first, "content-length") ||
               unicode_lower_equals(p.first, "authorization") || unicode_lower_equals(p.first, "cookie") ||
               is_connection_option(options, p.first);
    });
    return headers;
}

// Gathers the options of all Connection headers in lower case: "close, ,X-A" gives "close" and
// "x-a". The strings are copies, so they stay valid while the callers erase from the list.
std::vector<std::string> connection_options(std::span<const HeaderPair> headers) {
    std::vector<std::string> options;
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "connection")) continue;
        std::string_view list = value;
        while (!list.empty()) {
            const auto comma = list.find(',');
            std::string_view option = trim_ascii_white(list.substr(0, comma));
            // The list moves on before the test for an empty option; the other way round, an empty
            // option would repeat for ever.
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            if (option.empty()) continue;
            std::string lowered(option);
            for (char& c : lowered) c = lower_ascii(c);
            options.push_back(std::move(lowered));
        }
    }
    return options;
}

bool is_connection_option(std::span<const std::string> options, std::string_view name) {
    return std::any_of(options.begin(), options.end(), [name](const std::string& option) { return iequals(option, name); });
}

// The name must be a non-empty HTTP token, which excludes spaces and colons; the value may be
// empty.
bool is_writable_header(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!token) return false;
    }
    // Read as unsigned, so bytes from 0x80 up pass and are not taken for negative numbers below
    // 0x20. CR and LF, which would end the header line, are refused, while a tab is allowed.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// A full match wins over a prefix. With "ab" and "abc", "AB" gives 0 although it also begins
// "abc", while "a" begins both and gives nothing. An empty `workdir` is a prefix of every route,
// so unless a route is itself empty it matches only when there is a single one.
std::optional<std::size_t> find_route_index(std::span<const std::string_view> workdirs, std::string_view workdir) {
    for (std::size_t i = 0; i < workdirs.size(); ++i) {
        if (iequals(workdirs[i], workdir)) return i;
    }
    std::optional<std::size_t> found;
    for (std::size_t i = 0; i < workdirs.size(); ++i) {
        std::string_view w = workdirs[i];
        if (w.size() >= workdir.size() && iequals(w.substr(0, workdir.size()), workdir)) {
            // A second route with this prefix makes the request ambiguous, so none is chosen.
            if (found) return std::nullopt;
            found = i;
        }
    }
    return found;
}

}  // namespace tolvane::shared

/*
 * Encodes and parses HTTP/3 frames, settings and QPACK header sections for both roles, working on
 * byte spans without touching a transport. Received bytes pass through FrameReader::next(), which
 * hands out DATA in pieces and other known frames whole. UniStreamReader applies the
 * control-stream rules to them, while MessageReader checks the order of a message and leaves its
 * head to RequestReader or ResponseReader. The unidirectional streams of a connection share one
 * Connection object with the streams seen, the peer's settings and its last GOAWAY. Feed each
 * stream's bytes in order and call finish() when it ends.
 */
#include "tests/quic/h3/h3.hpp"

#include <algorithm>
#include <array>
#include <cassert>

namespace quic::test::h3 {

namespace {

// The returned error converts to a Result of any value type, so each parser below can return it
// directly.
support::Unexpected<Error> fail(ErrorCode code, std::string detail) {
    return support::Unexpected<Error>(Error{code, std::move(detail)});
}

// ---- Huffman code (RFC 7541 Appendix B) ----
//
// The code is canonical: codes of one length are consecutive and follow symbol order, and each length
// starts at (last code of the previous length + 1) shifted left. So the lengths alone define it.

constexpr int max_code_bits = 30;
// One past the largest byte value, so it cannot be mistaken for a character. It must not occur
// inside a decoded string.
constexpr std::uint16_t eos = 256;

// Indexed by code length. Entry 5 is 10, so ten symbols have 5-bit codes; entry 0 is a
// placeholder. The counts add up to 257, one for each byte value and one for EOS.
constexpr std::array<std::uint16_t, max_code_bits + 1> codes_per_length = {
    0, 0, 0, 0, 0, 10, 26, 32, 6, 0, 5, 3, 2, 6, 2, 3, 0, 0, 0, 3, 8, 13, 26, 29, 12, 4, 15, 19, 29, 0, 4};

// Symbols in code order: by length, then by value.
constexpr std::array<std::uint16_t, 257> symbols_by_code = {
    // 5 bits
    '0', '1', '2', 'a', 'c', 'e', 'i', 'o', 's', 't',
    // 6 bits
    ' ', '%', '-', '.', '/', '3', '4', '5', '6', '7', '8', '9', '=', 'A', '_', 'b', 'd', 'f', 'g', 'h', 'l',
    'm', 'n', 'p', 'r', 'u',
    // 7 bits
    ':', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U',
    'V', 'W', 'Y', 'j', 'k', 'q', 'v', 'w', 'x', 'y', 'z',
    // 8 bits
    '&', '*', ',', ';', 'X', 'Z',
    // 10 bits
    '!', '"', '(', ')', '?',
    // 11 bits
    '\'', '+', '|',
    // 12 bits
    '#', '>',
    // 13 bits
    0, '$', '@', '[', ']', '~',
    // 14 bits
    '^', '}',
    // 15 bits
    '<', '`', '{',
    // 19 bits
    '\\', 195, 208,
    // 20 bits
    128, 130, 131, 162, 184, 194, 224, 226,
    // 21 bits
    153, 161, 167, 172, 176, 177, 179, 209, 216, 217, 227, 229, 230,
    // 22 bits
    129, 132, 133, 134, 136, 146, 154, 156, 160, 163, 164, 169, 170, 173, 178, 181, 185, 186, 187, 189, 190,
    196, 198, 228, 232, 233,
    // 23 bits
    1, 135, 137, 138, 139, 140, 141, 143, 147, 149, 150, 151, 152, 155, 157, 158, 165, 166, 168, 174, 175,
    180, 182, 183, 188, 191, 197, 231, 239,
    // 24 bits
    9, 142, 144, 145, 148, 159, 171, 206, 215, 225, 236, 237,
    // 25 bits
    199, 207, 234, 235,
    // 26 bits
    192, 193, 200, 201, 202, 205, 210, 213, 218, 219, 238, 240, 242, 243, 255,
    // 27 bits
    203, 204, 211, 212, 214, 221, 222, 223, 241, 244, 245, 246, 247, 248, 250, 251, 252, 253, 254,
    // 28 bits
    2, 3, 4, 5, 6, 7, 8, 11, 12, 14, 15, 16, 17, 18, 19, 20, 21, 23, 24, 25, 26, 27, 28, 29, 30, 31, 127,
    220, 249,
    // 30 bits
    10, 13, 22, eos};

// The encoder looks up code and bits by symbol, and the decoder uses first and offset by length.
// Both come from one pass, so they cannot disagree.
struct HuffmanTable {
    std::array<std::uint32_t, max_code_bits + 1> first{};   // first code of each length
    std::array<std::uint16_t, max_code_bits + 1> offset{};  // its index in symbols_by_code
    std::array<std::uint32_t, 257> code{};
    // 0 means that the symbol has no code yet, which is how the builder notices a repeated symbol.
    std::array<std::uint8_t, 257> bits{};
    bool valid = false;  // every symbol exactly once, and the code is complete
};

// Numbers the symbols in order. The ten 5-bit codes are 0 to 9, so the first 6-bit code is 10
// shifted left once, 20. The 26 codes of that length end at 45, and the 7-bit codes start at 46 *
// 2 = 92.
constexpr HuffmanTable make_huffman_table() {
    HuffmanTable t;
    std::uint32_t code = 0;
    std::size_t index = 0;
    for (int len = 1; len <= max_code_bits; ++len) {
        t.first[len] = code;
        t.offset[len] = static_cast<std::uint16_t>(index);
        for (int k = 0; k < codes_per_length[len]; ++k) {
            const auto sym = symbols_by_code[index++];
            // A symbol listed twice returns a table with valid still false, and the static_assert
            // below then stops the build.
            if (t.bits[sym] != 0) return t;
            t.code[sym] = code++;
            t.bits[sym] = static_cast<std::uint8_t>(len);
        }
        // No shift after the last length, so that code can be compared with 2^30 below.
        if (len < max_code_bits) code <<= 1;
    }
    // A complete code uses up its whole space, so counting on from the last 30-bit code must give
    // exactly 2^30. huffman_decode() depends on this: without it some bit patterns would match no
    // symbol and run past the longest length.
    t.valid = index == symbols_by_code.size() && code == (std::uint32_t{1} << max_code_bits);
    return t;
}

constexpr HuffmanTable huffman = make_huffman_table();
static_assert(huffman.valid, "the Huffman code table is inconsistent");
// 'a' is the fourth 5-bit symbol, so its code is 3.
static_assert(huffman.code['a'] == 0x3 && huffman.bits['a'] == 5);
// EOS comes last and therefore consists of 30 one bits. This is why padding with ones amounts to a
// prefix of EOS.
static_assert(huffman.code[eos] == 0x3fffffff && huffman.bits[eos] == 30);

// ---- QPACK static table (RFC 9204 Appendix A) ----

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};

// The position of an entry is the index sent on the wire: {":method", "GET"} is 17 and {":status",
// "200"} is 25. Entries must not be reordered, inserted or removed.
constexpr StaticEntry static_table[] = {
    {":authority", ""}, {":path", "/"}, {"age", "0"}, {"content-disposition", ""}, {"content-length", "0"},
    {"cookie", ""}, {"date", ""}, {"etag", ""}, {"if-modified-since", ""}, {"if-none-match", ""},
    {"last-modified", ""}, {"link", ""}, {"location", ""}, {"referer", ""}, {"set-cookie", ""},
    {":method", "CONNECT"}, {":method", "DELETE"}, {":method", "GET"}, {":method", "HEAD"},
    {":method", "OPTIONS"}, {":method", "POST"}, {":method", "PUT"}, {":scheme", "http"},
    {":scheme", "https"}, {":status", "103"}, {":status", "200"}, {":status", "304"}, {":status", "404"},
    {":status", "503"}, {"accept", "*/*"}, {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"}, {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"}, {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"}, {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"}, {"cache-control", "max-age=604800"}, {"cache-control", "no-cache"},
    {"cache-control", "no-store"}, {"cache-control", "public, max-age=31536000"}, {"content-encoding", "br"},
    {"content-encoding", "gzip"}, {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"}, {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"}, {"content-type", "image/gif"},
    {"content-type", "image/jpeg"}, {"content-type", "image/png"}, {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"}, {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"}, {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"}, {"vary", "origin"}, {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"}, {":status", "100"}, {":status", "204"}, {":status", "206"},
    {":status", "302"}, {":status", "400"}, {":status", "403"}, {":status", "421"}, {":status", "425"},
    {":status", "500"}, {"accept-language", ""}, {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"}, {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"}, {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"}, {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"}, {"access-control-request-method", "get"},
    {"access-control-request-method", "post"}, {"alt-svc", "clear"}, {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"}, {"early-data", "1"},
    {"expect-ct", ""}, {"forwarded", ""}, {"if-range", ""}, {"origin", ""}, {"purpose", "prefetch"},
    {"server", ""}, {"timing-allow-origin", "*"}, {"upgrade-insecure-requests", "1"}, {"user-agent", ""},
    {"x-forwarded-for", ""}, {"x-frame-options", "deny"}, {"x-frame-options", "sameorigin"},
};
constexpr std::size_t static_table_size = std::size(static_table);
// Catches a lost or extra entry. It does not look at the order, which has to be kept by hand.
static_assert(static_table_size == 99);

// ---- QPACK prefixed integers (RFC 7541 §5.1) ----

enum class IntRead { ok, need_more, too_large };

// Reads an integer that starts in the low prefix_bits of a byte. With 6 bits, ff 23 gives 63 from
// the full prefix plus 0x23 = 35, so 98. pos moves only on ok, so a caller can try again with more
// bytes; v may have changed even on failure.
IntRead read_prefixed(std::span<const std::uint8_t> in, std::size_t& pos, int prefix_bits, std::uint64_t& v) {
    std::size_t p = pos;
    if (p >= in.size()) return IntRead::need_more;
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    v = in[p++] & max_prefix;
    // A full prefix means that more bytes follow. Any smaller value is complete in this one byte.
    if (v == max_prefix) {
        for (int shift = 0;; shift += 7) {
            if (p >= in.size()) return IntRead::need_more;
            const std::uint8_t b = in[p++];
            // Shifts 0 to 56 allow nine further bytes, or 63 bits, so the sum cannot overflow 64
            // bits. A tenth byte is refused however small its value.
            if (shift > 56) return IntRead::too_large;
            v += std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        // Also holds the value to the range of a QUIC varint, which is narrower than what nine
        // bytes could carry.
        if (v > max_varint) return IntRead::too_large;
    }
    pos = p;
    return IntRead::ok;
}

// flags must leave the low prefix_bits clear, because the value is merged into them.
void append_prefixed(Bytes& out, std::uint8_t flags, int prefix_bits, std::uint64_t v) {
    const std::uint64_t max_prefix = (std::uint64_t{1} << prefix_bits) - 1;
    // Strictly less: a value equal to the full prefix needs another byte. 63 with a 6-bit prefix
    // becomes the full prefix followed by 0, as the reader would otherwise wait for more.
    if (v < max_prefix) {
        out.push_back(static_cast<std::uint8_t>(flags | v));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(flags | max_prefix));
    v -= max_prefix;
    // Sends groups of 7 bits, lowest first, with the top bit set while more follow.
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
    out.push_back(static_cast<std::uint8_t>(v));
}

// A string literal whose H bit sits just above a `prefix_bits` length prefix.
Result<std::string> read_string(std::span<const std::uint8_t> in, std::size_t& pos, int prefix_bits) {
    if (pos >= in.size()) return fail(ErrorCode::qpack_decompression_failed, "truncated string literal");
    // Read before read_prefixed() moves pos past this byte. With a 7-bit prefix the flag is 0x80,
    // with a 3-bit prefix it is 0x08.
    const bool huffman_coded = in[pos] & (1u << prefix_bits);
    std::uint64_t len = 0;
    // pos already stands behind the length here, so the subtraction gives the bytes that are
    // really left. The comparison is made in 64 bits, before the length is narrowed below.
    if (read_prefixed(in, pos, prefix_bits, len) != IntRead::ok || len > in.size() - pos)
        return fail(ErrorCode::qpack_decompression_failed, "truncated string literal");
    const auto bytes = in.subspan(pos, static_cast<std::size_t>(len));
    pos += bytes.size();
    if (huffman_coded) return huffman_decode(bytes);
    return std::string(bytes.begin(), bytes.end());
}

void append_string(Bytes& out, std::uint8_t flags, int prefix_bits, std::string_view s) {
    // The callers' flags leave the H bit clear, so strings go out as plain bytes and their encoded
    // length is s.size().
    append_prefixed(out, flags, prefix_bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// ---- Header sections ----

bool has_upper(std::string_view s) {
    // Compares against the ASCII range directly, so the result does not depend on the locale.
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Splits a section into pseudo-header and regular fields, checking the rules both kinds share.
Result<void> split_section(std::vector<Field>& fields, std::vector<Field>& pseudo,
                           std::vector<Field>& regular) {
    // The fields are moved out one by one, so after the call the input vector holds only emptied
    // strings. The output vectors must start empty, since their contents decide the checks.
    for (auto& f : fields) {
        if (f.name.empty() || has_upper(f.name))
            return fail(ErrorCode::message_error, "bad field name \"" + f.name + "\"");
        if (f.name[0] == ':') {
            // Pseudo-header fields have to come first, so a single regular field before one makes
            // the section malformed.
            if (!regular.empty()) return fail(ErrorCode::message_error, f.name + " after a regular field");
            // Only pseudo-header fields must be unique. Regular fields may repeat and keep their
            // order.
            for (const auto& p : pseudo)
                if (p.name == f.name) return fail(ErrorCode::message_error, "repeated " + f.name);
            pseudo.push_back(std::move(f));
        } else {
            regular.push_back(std::move(f));
        }
    }
    return {};
}

// Accepts digits only: no sign, space or empty string. Leading zeros are fine, so "007" is 7, and
// a 20-digit number is refused even if it would fit.
std::optional<std::uint64_t> parse_decimal(std::string_view s) {
    // 19 digits always fit in 64 bits.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Separates three outcomes: no such field gives an empty optional, a usable one its value, and a
// bad one an error. Repeated fields are accepted if they agree as numbers, so "5" and "05" do not
// clash.
Result<std::optional<std::uint64_t>> content_length_of(const std::vector<Field>& fields) {
    std::optional<std::uint64_t> length;
    for (const auto& f : fields) {
        if (f.name != "content-length") continue;
        const auto v = parse_decimal(f.value);
        if (!v || (length && *length != *v))
            return fail(ErrorCode::message_error, "bad content-length \"" + f.value + "\"");
        length = v;
    }
    return length;
}

// Decides what FrameReader passes on. Other types are skipped without an error, since HTTP/3 lets
// peers send frame types the receiver does not know.
bool reported_frame_type(std::uint64_t t) {
    // The HTTP/3 frames plus the HTTP/2 types reserved so that receiving them is an error.
    return t <= 0x9 || t == frame_type::max_push_id;
}

std::string type_text(std::uint64_t t) {
    switch (t) {
    case frame_type::data: return "DATA";
    case frame_type::headers: return "HEADERS";
    case frame_type::cancel_push: return "CANCEL_PUSH";
    case frame_type::settings: return "SETTINGS";
    case frame_type::push_promise: return "PUSH_PROMISE";
    case frame_type::goaway: return "GOAWAY";
    case frame_type::max_push_id: return "MAX_PUSH_ID";
    default: return "frame type " + std::to_string(t);
    }
}

// Writes `v` at `p` (room for 8 bytes) and returns its length.
std::size_t put_varint(std::uint8_t* p, std::uint64_t v) {
    // A larger value would spill into the two bits that hold the length.
    assert(v <= max_varint);
    // Picks the shortest form: 63 takes one byte, 64 takes two, 16,384 takes four.
    const std::size_t n = v < (1u << 6) ? 1 : v < (1u << 14) ? 2 : v < (1u << 30) ? 4 : 8;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
    // The size chosen above leaves the top two bits of the first byte clear, so OR is enough to
    // add the length code. For 300, n is 2, the bytes 01 2c are written, and the first becomes 41.
    p[0] |= static_cast<std::uint8_t>((n == 1 ? 0 : n == 2 ? 1 : n == 4 ? 2 : 3) << 6);
    return n;
}

// A pure function of its input, on which the repeatable body pattern rests. Changing any constant
// changes each patterned body, so whoever checks such a body must use the same ones.
std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

}  // namespace

// ---- Errors ----

std::string_view error_name(ErrorCode code) {
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // here when a code is added. Values outside the list fall through to the last return.
    switch (code) {
    case ErrorCode::no_error: return "H3_NO_ERROR";
    case ErrorCode::general_protocol_error: return "H3_GENERAL_PROTOCOL_ERROR";
    case ErrorCode::internal_error: return "H3_INTERNAL_ERROR";
    case ErrorCode::stream_creation_error: return "H3_STREAM_CREATION_ERROR";
    case ErrorCode::closed_critical_stream: return "H3_CLOSED_CRITICAL_STREAM";
    case ErrorCode::frame_unexpected: return "H3_FRAME_UNEXPECTED";
    case ErrorCode::frame_error: return "H3_FRAME_ERROR";
    case ErrorCode::excessive_load: return "H3_EXCESSIVE_LOAD";
    case ErrorCode::id_error: return "H3_ID_ERROR";
    case ErrorCode::settings_error: return "H3_SETTINGS_ERROR";
    case ErrorCode::missing_settings: return "H3_MISSING_SETTINGS";
    case ErrorCode::request_incomplete: return "H3_REQUEST_INCOMPLETE";
    case ErrorCode::message_error: return "H3_MESSAGE_ERROR";
    case ErrorCode::qpack_decompression_failed: return "QPACK_DECOMPRESSION_FAILED";
    case ErrorCode::qpack_encoder_stream_error: return "QPACK_ENCODER_STREAM_ERROR";
    case ErrorCode::qpack_decoder_stream_error: return "QPACK_DECODER_STREAM_ERROR";
    }
    return "H3_UNKNOWN_ERROR";
}

std::string Error::to_string() const {
    return std::string(error_name(code)) + ": " + detail;
}

// ---- Varints and frames ----

void append_varint(Bytes& out, std::uint64_t v) {
    std::uint8_t buf[8];
    // put_varint() fills buf while the arguments are evaluated, so the bytes are in place before
    // insert() copies them.
    out.insert(out.end(), buf, buf + put_varint(buf, v));
}

// An empty result means that the input ends too early, and pos is then unchanged. Callers can wait
// for more bytes or report truncation, as suits them.
std::optional<std::uint64_t> read_varint(std::span<const std::uint8_t> in, std::size_t& pos) {
    if (pos >= in.size()) return std::nullopt;
    // The top two bits 0 to 3 stand for 1, 2, 4 and 8 bytes.
    const std::size_t n = std::size_t{1} << (in[pos] >> 6);
    if (in.size() - pos < n) return std::nullopt;
    std::uint64_t v = in[pos] & 0x3f;
    // Continues in network byte order. For 41 2c the first byte leaves 1, and 1 * 256 + 0x2c gives
    // 300. Longer forms than necessary are accepted, so 40 05 is 5.
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | in[pos + i];
    pos += n;
    return v;
}

void append_frame_header(Bytes& out, std::uint64_t type, std::uint64_t length) {
    append_varint(out, type);
    append_varint(out, length);
}

void append_settings_frame(Bytes& out, const Settings& s) {
    // The payload is built on its own because its length has to be written before it.
    Bytes payload;
    // Both QPACK settings are written even when they are 0. The optional ones below appear only
    // when they are set.
    append_varint(payload, setting_id::qpack_max_table_capacity);
    append_varint(payload, s.qpack_max_table_capacity);
    append_varint(payload, setting_id::qpack_blocked_streams);
    append_varint(payload, s.qpack_blocked_streams);
    if (s.max_field_section_size) {
        append_varint(payload, setting_id::max_field_section_size);
        append_varint(payload, *s.max_field_section_size);
    }
    // Written as given. An identifier listed twice, or one already written above, would make
    // parse_settings() reject the frame.
    for (const auto& [id, value] : s.others) {
        append_varint(payload, id);
        append_varint(payload, value);
    }
    append_frame_header(out, frame_type::settings, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_goaway_frame(Bytes& out, std::uint64_t id) {
    Bytes payload;
    append_varint(payload, id);
    append_frame_header(out, frame_type::goaway, payload.size());
    out.insert(out.end(), payload.begin(), payload.end());
}

void append_headers_frame(Bytes& out, std::span<const Field> fields) {
    Bytes section;
    // The size of the section is known only after encoding, and the frame header needs it first.
    encode_field_section(fields, section);
    append_frame_header(out, frame_type::headers, section.size());
    out.insert(out.end(), section.begin(), section.end());
}

Result<Settings> parse_settings(std::span<const std::uint8_t> payload) {
    Settings s;
    // Keeps each identifier met so far, including unknown ones, because a repeat is an error
    // whether or not the setting is understood.
    std::vector<std::uint64_t> seen;
    std::size_t pos = 0;
    while (pos < payload.size()) {
        const auto id = read_varint(payload, pos);
        // A missing identifier leaves the value empty too, so the one check below covers a cut in
        // either. The payload is a whole frame, so a cut is an error and no reason to wait.
        const auto value = id ? read_varint(payload, pos) : std::nullopt;
        if (!value) return fail(ErrorCode::frame_error, "truncated SETTINGS");
        if (std::find(seen.begin(), seen.end(), *id) != seen.end())
            return fail(ErrorCode::settings_error, "repeated setting " + std::to_string(*id));
        seen.push_back(*id);
        switch (*id) {
        case setting_id::qpack_max_table_capacity: s.qpack_max_table_capacity = *value; break;
        case setting_id::qpack_blocked_streams: s.qpack_blocked_streams = *value; break;
        case setting_id::max_field_section_size: s.max_field_section_size = *value; break;
        case 0x2: case 0x3: case 0x4: case 0x5:
            return fail(ErrorCode::settings_error, "HTTP/2 setting " + std::to_string(*id));
        // Unknown settings are kept in order of arrival and are not an error.
        default: s.others.emplace_back(*id, *value);
        }
    }
    return s;
}

Result<std::uint64_t> parse_goaway(std::span<const std::uint8_t> payload) {
    std::size_t pos = 0;
    const auto id = read_varint(payload, pos);
    // The identifier must fill the payload exactly, so bytes left over are as wrong as a missing
    // identifier.
    if (!id || pos != payload.size()) return fail(ErrorCode::frame_error, "malformed GOAWAY");
    return *id;
}

// Consumes bytes from the front of in and returns one step. Call it again with the same span until
// it reports need_more, which means that the input is used up. A DATA payload points into the
// caller's input, a frame payload into collected_, which the next collected frame overwrites, so
// use or copy it before calling again.
Result<FrameReader::Step> FrameReader::next(std::span<const std::uint8_t>& in) {
    using Kind = Step::Kind;
    for (;;) {
        switch (state_) {
        case State::header: {
            std::size_t pos = 0;
            std::optional<std::uint64_t> type, length;
            // Only possible while no header bytes are saved from an earlier chunk.
            if (header_len_ == 0) {
                // Usually the whole header is in this chunk.
                type = read_varint(in, pos);
                length = type ? read_varint(in, pos) : std::nullopt;
                // Nothing is consumed unless both varints are complete. Otherwise the loop below
                // starts again from the first byte and saves what there is.
                if (length) in = in.subspan(pos);
            }
            while (!length) {
                if (in.empty()) return Step{};
                // Two varints take at most 8 bytes each, so a header is complete by its 16th byte.
                assert(header_len_ < sizeof header_);
                header_[header_len_++] = in.front();
                in = in.subspan(1);
                // Parses the saved bytes from the start each time one is added. Stopping at the
                // first complete header ensures that no payload byte is swallowed.
                pos = 0;
                const std::span<const std::uint8_t> h(header_, header_len_);
                type = read_varint(h, pos);
                length = type ? read_varint(h, pos) : std::nullopt;
            }
            // Cleared before the payload is handled, so that the next header starts from nothing.
            header_len_ = 0;
            type_ = *type;
            remaining_ = *length;
            // DATA can be of any length, so it is passed on piece by piece and the size limit
            // below does not apply. A step is returned even if no payload byte has arrived yet,
            // which lets the caller object to a misplaced frame at once, including one of length
            // 0.
            if (type_ == frame_type::data) {
                state_ = State::data;
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
                return take_data(in, n);
            }
            if (!reported_frame_type(type_)) {
                state_ = State::skip;
                continue;
            }
            // Checked against the announced length before any byte is stored, so a peer cannot
            // make the reader buffer more than the limit.
            if (remaining_ > max_buffered_frame)
                return fail(ErrorCode::excessive_load,
                            type_text(type_) + " of " + std::to_string(remaining_) + " bytes");
            collected_.clear();
            state_ = State::collect;
            continue;
        }
        case State::data: {
            // remaining_ is above 0 in this state, because take_data() leaves it with the last
            // byte. An empty input therefore always means waiting.
            if (in.empty()) return Step{};
            return take_data(in, static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size())));
        }
        case State::collect: {
            // The minimum is taken in 64 bits before narrowing, so a huge announced length cannot
            // be cut down to a wrong small one.
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
            collected_.insert(collected_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
            in = in.subspan(n);
            remaining_ -= n;
            // A frame of length 0 passes straight through and is reported with an empty payload,
            // even when in is empty.
            if (remaining_ > 0) return Step{};
            state_ = State::header;
            return Step{Kind::frame, type_, collected_};
        }
        // Unknown frames are dropped as they arrive without being stored, so their length needs no
        // limit.
        case State::skip: {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
            in = in.subspan(n);
            remaining_ -= n;
            if (remaining_ > 0) return Step{};
            state_ = State::header;
            continue;
        }
        }
    }
}

// Hands out the first n bytes of in without copying. n must not exceed remaining_ or the input
// size, which both callers ensure by taking the minimum.
FrameReader::Step FrameReader::take_data(std::span<const std::uint8_t>& in, std::size_t n) {
    Step step{Step::Kind::data, frame_type::data, in.first(n)};
    in = in.subspan(n);
    remaining_ -= n;
    // Returns to the header state with the last byte and not on the next call, so a stream that
    // ends right here counts as ended between frames.
    if (remaining_ == 0) state_ = State::header;
    return step;
}

// ---- QPACK ----

void encode_field_section(std::span<const Field> fields, Bytes& out) {
    out.push_back(0);  // Required Insert Count 0
    out.push_back(0);  // Base 0
    for (const auto& f : fields) {
        // The first entry with the name is kept, which gives the lowest index. The search goes on
        // for an entry that matches the value as well, since that needs no literal at all.
        std::optional<std::size_t> name_match;
        std::optional<std::size_t> full_match;
        for (std::size_t i = 0; i < static_table_size && !full_match; ++i) {
            if (static_table[i].name != f.name) continue;
            if (!name_match) name_match = i;
            if (static_table[i].value == f.value) full_match = i;
        }
        if (full_match) {
            // {":method", "GET"} is entry 17, so the whole field becomes the single byte c0 | 11 =
            // d1.
            append_prefixed(out, 0xc0, 6, *full_match);  // indexed, static
        } else if (name_match) {
            // {":status", "418"} has no full match, but its name first occurs at 24. The 4-bit
            // prefix holds up to 15, so the reference is 5f followed by 24 - 15 = 09, and the
            // value comes after it.
            append_prefixed(out, 0x50, 4, *name_match);  // literal, static name reference
            append_string(out, 0x00, 7, f.value);
        } else {
            // The length of the name has only 3 bits in the first byte: 10 is sent as 27 followed
            // by 03.
            append_string(out, 0x20, 3, f.name);  // literal name
            append_string(out, 0x00, 7, f.value);
        }
    }
}

// Expects a complete section. Running out of bytes is therefore a decoding failure here, while the
// QPACK stream reader treats it as a reason to wait.
Result<std::vector<Field>> decode_field_section(std::span<const std::uint8_t> in) {
    constexpr auto failed = ErrorCode::qpack_decompression_failed;
    std::size_t pos = 0;
    std::uint64_t insert_count = 0, delta_base = 0;
    if (read_prefixed(in, pos, 8, insert_count) != IntRead::ok)
        return fail(failed, "truncated field section prefix");
    // With no dynamic table the only valid Required Insert Count is 0; the Base is then unused.
    if (insert_count != 0) return fail(failed, "dynamic table reference in a field section");
    // The value is not used, but it must be read to move pos to the first field line.
    if (read_prefixed(in, pos, 7, delta_base) != IntRead::ok)
        return fail(failed, "truncated field section prefix");

    std::vector<Field> fields;
    while (pos < in.size()) {
        // The highest set bit tells the form of the line, so the tests below must stay in this
        // order.
        const std::uint8_t b = in[pos];
        std::uint64_t index = 0;
        if (b & 0x80) {  // indexed field line
            // This bit says that the index refers to the static table. The dynamic table is always
            // empty here, so any other index is invalid.
            if (!(b & 0x40)) return fail(failed, "dynamic table reference");
            // The range check has to come before the table access, because the peer chooses the
            // index and a prefixed integer can be far above 98.
            if (read_prefixed(in, pos, 6, index) != IntRead::ok || index >= static_table_size)
                return fail(failed, "bad static table index");
            const auto& e = static_table[index];
            fields.push_back({std::string(e.name), std::string(e.value)});
        } else if (b & 0x40) {  // literal with name reference
            // In this form the static flag is 0x10. The bit 0x20 only asks intermediaries not to
            // index the field, so it is not looked at.
            if (!(b & 0x10)) return fail(failed, "dynamic table reference");
            if (read_prefixed(in, pos, 4, index) != IntRead::ok || index >= static_table_size)
                return fail(failed, "bad static table index");
            auto value = read_string(in, pos, 7);
            if (!value) return support::Unexpected(std::move(value).error());
            fields.push_back({std::string(static_table[index].name), std::move(*value)});
        } else if (b & 0x20) {  // literal with literal name
            // The name has a 3-bit length with its Huffman flag at 0x08. The value that follows
            // starts on a new byte with the usual 7 bits.
            auto name = read_string(in, pos, 3);
            if (!name) return support::Unexpected(std::move(name).error());
            auto value = read_string(in, pos, 7);
            if (!value) return support::Unexpected(std::move(value).error());
            fields.push_back({std::move(*name), std::move(*value)});
        } else {
            return fail(failed, "post-base (dynamic table) reference");
        }
    }
    return fields;
}

void huffman_encode(std::string_view s, Bytes& out) {
    // The low n bits of acc are waiting to be written. At most 7 remain after each symbol and a
    // code adds at most 30, so 37 bits are enough; older bits above them do no harm, as the cast
    // keeps only the low byte.
    std::uint64_t acc = 0;
    int n = 0;
    for (unsigned char c : s) {
        acc = (acc << huffman.bits[c]) | huffman.code[c];
        n += huffman.bits[c];
        while (n >= 8) {
            n -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> n));
        }
    }
    // Fills the last byte with ones. For "a", code 00011 in 5 bits, this is 3 shifted left by 3
    // plus 7, which is 1f.
    if (n > 0) out.push_back(static_cast<std::uint8_t>((acc << (8 - n)) | (0xffu >> n)));  // EOS prefix
}

Result<std::string> huffman_decode(std::span<const std::uint8_t> in) {
    constexpr auto failed = ErrorCode::qpack_decompression_failed;
    std::string out;
    // The shortest code has 5 bits, so this is the most characters the input can give, and the
    // string does not have to grow.
    out.reserve(in.size() * 8 / 5);
    std::uint32_t code = 0;
    int len = 0;
    for (const std::uint8_t byte : in) {
        for (int bit = 7; bit >= 0; --bit) {
            // Adds one bit at a time, highest first, and checks after each whether the bits form a
            // code.
            code = (code << 1) | ((byte >> bit) & 1u);
            ++len;
            // The code is complete, so a prefix never falls below the first code of its length.
            const std::uint32_t rank = code - huffman.first[len];
            // For 00011 the rank at length 5 is 3 - 0 = 3, below the ten codes of that length, so
            // the symbol is number 3, 'a'. A length without codes never matches and the loop
            // simply goes on.
            if (rank >= codes_per_length[len]) continue;
            const std::uint16_t sym = symbols_by_code[huffman.offset[len] + rank];
            if (sym == eos) return fail(failed, "EOS in a Huffman string");
            out.push_back(static_cast<char>(sym));
            // Starting over after each symbol leaves only the unfinished bits at the end, which
            // are the padding that is checked below.
            code = 0;
            len = 0;
        }
    }
    // Padding only fills up the last byte, so 8 or more leftover bits mean a needless byte or a
    // code cut short.
    if (len > 7) return fail(failed, "Huffman padding longer than 7 bits");
    // The leftover bits must all be ones: three of them give 7 = 2^3 - 1. If none are left, both
    // sides are 0 and the check passes.
    if (code != (std::uint32_t{1} << len) - 1) return fail(failed, "Huffman padding is not EOS");
    return out;
}

// ---- Control and QPACK streams ----

Bytes control_stream_preface(const Settings& ours) {
    Bytes out;
    // The stream type comes first and SETTINGS directly after it. on_control_frame() refuses any
    // other first frame, so nothing may be written in between.
    append_varint(out, stream_type::control);
    append_settings_frame(out, ours);
    return out;
}

Connection::Connection(Role role, Settings ours) : role_(role), ours_(std::move(ours)) {
    // Overrides whatever the caller asked for. The decoder cannot follow dynamic table references,
    // so the peer must never be told that it may use them.
    ours_.qpack_max_table_capacity = 0;
    ours_.qpack_blocked_streams = 0;
}

Result<void> UniStreamReader::feed(std::span<const std::uint8_t> in) {
    // The type is read once, at the start of the stream. Later calls go straight to the switch
    // below.
    if (!type_) {
        std::size_t pos = 0;
        std::optional<std::uint64_t> t;
        while (!t && !in.empty()) {
            // Takes one byte at a time, so a type split over several chunks works and the first
            // byte after it stays in the input.
            type_bytes_.push_back(in.front());
            in = in.subspan(1);
            pos = 0;
            t = read_varint(type_bytes_, pos);
        }
        // The type is still incomplete, so wait for the next chunk.
        if (!t) return {};
        type_ = *t;
        if (known_type(*type_)) {
            if (*type_ == stream_type::push)
                return conn_->role_ == Role::client
                           ? fail(ErrorCode::id_error, "push stream without MAX_PUSH_ID")
                           : fail(ErrorCode::stream_creation_error, "push stream from a client");
            // The flags belong to the connection and not to this stream, since the rule is one
            // stream of each kind. Control uses slot 0, the QPACK encoder (type 2) slot 1 and the
            // decoder (type 3) slot 2; push has already returned above.
            bool& seen = conn_->seen_[*type_ == stream_type::control ? 0 : *type_ - 1];
            if (seen) {
                return fail(ErrorCode::stream_creation_error,
                            "second stream of type " + std::to_string(*type_));
            }
            seen = true;
        }
    }
    switch (*type_) {
    case stream_type::control:
        // One chunk may hold several frames, so this runs until the reader needs more or something
        // fails.
        for (;;) {
            auto step = frames_.next(in);
            if (!step) return support::Unexpected(std::move(step).error());
            switch (step->kind) {
            case FrameReader::Step::Kind::need_more: return {};
            case FrameReader::Step::Kind::data:
                return fail(ErrorCode::frame_unexpected, "DATA on the control stream");
            case FrameReader::Step::Kind::frame:
                if (auto r = on_control_frame(step->type, step->payload); !r) return r;
            }
        }
    case stream_type::qpack_encoder:
    case stream_type::qpack_decoder:
        return on_qpack_instructions(in);
    // Data on a stream of unknown type is dropped without an error, because HTTP/3 lets peers open
    // such streams.
    default:
        return {};
    }
}

Result<void> UniStreamReader::on_control_frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
    Connection& c = *conn_;
    // The stored settings also serve as the sign that SETTINGS has arrived. A second SETTINGS
    // frame therefore goes to the switch below, where the default case refuses it.
    if (!c.peer_settings_) {
        if (type != frame_type::settings)
            return fail(ErrorCode::missing_settings, type_text(type) + " before SETTINGS");
        auto s = parse_settings(payload);
        if (!s) return support::Unexpected(std::move(s).error());
        c.peer_settings_ = std::move(*s);
        return {};
    }
    switch (type) {
    case frame_type::goaway: {
        const auto id = parse_goaway(payload);
        if (!id) return support::Unexpected(id.error());
        // From a server it names a client-initiated bidirectional stream; it may only go down.
        if (c.role_ == Role::client && *id % 4 != 0)
            return fail(ErrorCode::id_error, "GOAWAY with stream " + std::to_string(*id));
        // An equal identifier is allowed, so a peer may repeat its GOAWAY. Only a higher one would
        // take back a promise already made.
        if (c.goaway_ && *id > *c.goaway_) return fail(ErrorCode::id_error, "GOAWAY identifier increased");
        c.goaway_ = *id;
        return {};
    }
    case frame_type::max_push_id:
        if (c.role_ == Role::client) return fail(ErrorCode::frame_unexpected, "MAX_PUSH_ID from a server");
        return {};  // we never push
    // No push was ever allowed or promised by either side here, so no identifier in such a frame
    // can be valid.
    case frame_type::cancel_push:
        return fail(ErrorCode::id_error, "CANCEL_PUSH for a push that never existed");
    default:
        return fail(ErrorCode::frame_unexpected, type_text(type) + " on the control stream");
    }
}

Result<void> UniStreamReader::on_qpack_instructions(std::span<const std::uint8_t> in) {
    // Instructions can be split between chunks, so new bytes are added to what the last call left
    // over.
    pending_.insert(pending_.end(), in.begin(), in.end());
    const bool encoder = *type_ == stream_type::qpack_encoder;
    const auto error =
        encoder ? ErrorCode::qpack_encoder_stream_error : ErrorCode::qpack_decoder_stream_error;
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        const std::uint8_t b = pending_[pos];
        // Our table has capacity 0, so the peer's encoder may only set capacity 0; our encoder never
        // inserts or references the table, so the peer's decoder may only cancel streams.
        int prefix_bits = 0;
        // Judges the instruction by the top bits of its first byte, so a forbidden one fails at
        // once without waiting for the rest of it.
        if (encoder && (b & 0xe0) == 0x20) {
            prefix_bits = 5;  // Set Dynamic Table Capacity
        } else if (!encoder && (b & 0xc0) == 0x40) {
            prefix_bits = 6;  // Stream Cancellation
        } else {
            return fail(error, encoder ? "dynamic table insertion with capacity 0"
                                       : "acknowledgement of dynamic table use that never happened");
        }
        std::uint64_t v = 0;
        const auto r = read_prefixed(pending_, pos, prefix_bits, v);
        // read_prefixed() has left pos at the start of the unfinished instruction, so the erase
        // below keeps it for the next call.
        if (r == IntRead::need_more) break;
        if (r == IntRead::too_large) return fail(error, "integer too large");
        // 20 sets the capacity to 0 and passes, while 25 asks for 5 and fails.
        if (encoder && v > 0) return fail(error, "dynamic table capacity above 0");
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    return {};
}

Result<void> UniStreamReader::finish() {
    // The control and QPACK streams have to stay open as long as the connection. A stream of
    // unknown type, or one that ends before its type is complete, may simply end.
    if (type_ && known_type(*type_))
        return fail(ErrorCode::closed_critical_stream, "stream of type " + std::to_string(*type_) + " ended");
    return {};
}

// ---- Messages ----

Result<void> MessageReader::feed(std::span<const std::uint8_t> in) {
    for (;;) {
        auto step = frames_.next(in);
        if (!step) return support::Unexpected(std::move(step).error());
        switch (step->kind) {
        case FrameReader::Step::Kind::need_more: return {};
        case FrameReader::Step::Kind::data:
            // These checks come before the size is looked at, so even an empty DATA frame in the
            // wrong place is an error.
            if (!head_done_) return fail(ErrorCode::frame_unexpected, "DATA before HEADERS");
            if (trailers_done_) return fail(ErrorCode::frame_unexpected, "DATA after trailers");
            body_bytes_ += step->payload.size();
            // Too much data is reported at once, before the surplus reaches the sink. Too little
            // can be seen only at the end, in finish().
            if (content_length_ && body_bytes_ > *content_length_)
                return fail(ErrorCode::message_error, "body longer than content-length");
            // A piece may be empty, when only the frame header has arrived. The sink does not see
            // those, and it must not keep the span, which points into the caller's input.
            if (sink_ && !step->payload.empty()) sink_(step->payload);
            break;
        case FrameReader::Step::Kind::frame:
            if (auto r = on_frame(step->type, step->payload); !r) return r;
        }
    }
}

Result<void> MessageReader::on_frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
    // Only a client gets this special error. On a server, PUSH_PROMISE is refused by the check
    // below like any other unexpected type.
    if (type == frame_type::push_promise && local_ == Role::client)
        return fail(ErrorCode::id_error, "PUSH_PROMISE without MAX_PUSH_ID");
    if (type != frame_type::headers)
        return fail(ErrorCode::frame_unexpected, type_text(type) + " on a request stream");
    if (trailers_done_) return fail(ErrorCode::frame_unexpected, "HEADERS after trailers");
    auto fields = decode_field_section(payload);
    if (!fields) return support::Unexpected(std::move(fields).error());
    if (!head_done_) {
        auto done = on_head(std::move(*fields));
        if (!done) return support::Unexpected(std::move(done).error());
        // on_head() returns false for an informational response. The flag then stays false, and
        // the next HEADERS frame is again read as a head and not as trailers.
        head_done_ = *done;
        return {};
    }
    // A HEADERS frame after the final head can only be trailers, which must not contain
    // pseudo-header fields.
    std::vector<Field> pseudo, regular;
    if (auto r = split_section(*fields, pseudo, regular); !r) return r;
    if (!pseudo.empty()) return fail(ErrorCode::message_error, pseudo.front().name + " in trailers");
    trailers_ = std::move(regular);
    // From here on, further DATA and HEADERS frames are both refused.
    trailers_done_ = true;
    return {};
}

Result<void> MessageReader::finish() {
    // Comes first, because a cut frame is the real cause when the head or part of the body is
    // missing as well.
    if (!frames_.at_boundary()) return fail(ErrorCode::frame_error, "stream ended inside a frame");
    // The same end means different things: a server sees a request the client gave up, a client
    // sees a malformed response.
    if (!head_done_)
        return fail(local_ == Role::server ? ErrorCode::request_incomplete : ErrorCode::message_error,
                    "stream ended before the header section");
    // Only a shortfall can get this far, since feed() already stops a body that is too long.
    // Without a content-length any size is accepted.
    if (content_length_ && body_bytes_ != *content_length_) {
        return fail(ErrorCode::message_error, std::to_string(body_bytes_) + " body bytes, content-length " +
                                                  std::to_string(*content_length_));
    }
    finished_ = true;
    return {};
}

Result<bool> ResponseReader::on_head(std::vector<Field> fields) {
    std::vector<Field> pseudo, regular;
    if (auto r = split_section(fields, pseudo, regular); !r) return support::Unexpected(std::move(r).error());
    // Exactly one pseudo-header field is allowed, so a request field such as :path in a response
    // fails here too.
    if (pseudo.size() != 1 || pseudo[0].name != ":status")
        return fail(ErrorCode::message_error, "response pseudo-header fields other than one :status");
    const auto status = parse_decimal(pseudo[0].value);
    // The length is checked on the text, because parse_decimal() would read "0200" as 200.
    if (pseudo[0].value.size() != 3 || !status || *status < 100 || *status > 599)
        return fail(ErrorCode::message_error, "bad :status \"" + pseudo[0].value + "\"");
    // Returns before anything is stored, so the fields of an informational response, including any
    // content-length, do not affect the final one.
    if (*status < 200) return false;  // informational; the final response follows
    auto length = content_length_of(regular);
    if (!length) return support::Unexpected(std::move(length).error());
    response_.status = static_cast<unsigned>(*status);
    response_.content_length = *length;
    response_.fields = std::move(regular);
    // Also handed to the base class, which compares the body with it.
    content_length_ = *length;
    return true;
}

Result<bool> RequestReader::on_head(std::vector<Field> fields) {
    std::vector<Field> pseudo, regular;
    if (auto r = split_section(fields, pseudo, regular); !r) return support::Unexpected(std::move(r).error());
    Request req;
    for (auto& p : pseudo) {
        // Maps the name to the member it fills. split_section() has already refused repeats, so no
        // slot is written twice.
        std::string* slot = p.name == ":method"      ? &req.method
                            : p.name == ":scheme"    ? &req.scheme
                            : p.name == ":authority" ? &req.authority
                            : p.name == ":path"      ? &req.path
                                                     : nullptr;
        if (!slot) return fail(ErrorCode::message_error, "unknown pseudo-header field " + p.name);
        *slot = std::move(p.value);
    }
    // Empty stands for both missing and present without a value, and both are refused. :authority
    // is left out of the check and may be empty.
    if (req.method.empty() || req.scheme.empty() || req.path.empty())
        return fail(ErrorCode::message_error, "request without :method, :scheme or :path");
    auto length = content_length_of(regular);
    if (!length) return support::Unexpected(std::move(length).error());
    content_length_ = *length;
    req.fields = std::move(regular);
    // Stored only after all checks have passed, so a rejected head leaves the earlier request_ as
    // it was.
    request_ = std::move(req);
    return true;
}

// The extra fields go after the pseudo-header fields, so they must be regular ones with lower-case
// names. Otherwise the receiver's split_section() refuses the request.
Bytes encode_get_request(std::string_view authority, std::string_view path, std::span<const Field> extra) {
    std::vector<Field> fields = {{":method", "GET"},
                                 {":scheme", "https"},
                                 {":authority", std::string(authority)},
                                 {":path", std::string(path)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    Bytes out;
    append_headers_frame(out, fields);
    return out;
}

// ---- Responses ----

void fill_pattern(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t i = 0;
    while (i < out.size()) {
        // The pattern depends on the absolute position only, so a body read in pieces of any size
        // gives the same bytes as one read whole.
        const std::uint64_t pos = offset + i;
        const std::uint64_t word = mix64(pos >> 3);
        // Starts inside a word if the position is not a multiple of 8. With offset 5 and 6 bytes
        // wanted, it takes bytes 5 to 7 of word 0 and then bytes 0 to 2 of word 1.
        for (unsigned k = pos & 7; k < 8 && i < out.size(); ++k, ++i)
            out[i] = static_cast<std::uint8_t>(word >> (8 * k));
    }
}

// A null body means a length of 0. The size is read from body_ and not from the parameter, which
// has been moved from by then, so body_ must be declared before size_. The payload limit is raised
// to at least 1, because with 0 next() would produce empty frames without end.
ResponseWriter::ResponseWriter(unsigned status, std::vector<Field> fields, std::unique_ptr<BodySource> body,
                               std::size_t max_data_payload)
    : body_(std::move(body)),
      size_(body_ ? body_->size() : 0),
      max_payload_(std::max<std::size_t>(1, max_data_payload)) {
    // content-length is always added here, so the caller's fields must not contain a different
    // one.
    std::vector<Field> all = {{":status", std::to_string(status)}, {"content-length", std::to_string(size_)}};
    all.insert(all.end(), std::make_move_iterator(fields.begin()), std::make_move_iterator(fields.end()));
    append_headers_frame(head_, all);
    // A DATA frame header is two varints of at most 8 bytes each, hence the 16. The buffer never
    // needs more payload than the body has.
    if (size_ > 0) buf_.resize(16 + static_cast<std::size_t>(std::min<std::uint64_t>(size_, max_payload_)));
}

// Call repeatedly and send each span in order: first the HEADERS frame, then DATA frames, then an
// empty span for the end. A DATA span points into buf_, which the next call overwrites, so it must
// be sent or copied first.
std::span<const std::uint8_t> ResponseWriter::next() {
    if (!headers_sent_) {
        headers_sent_ = true;
        return head_;
    }
    if (sent_ == size_) return {};
    // A body of 2,500 bytes with a limit of 1,000 goes out as frames of 1,000, 1,000 and 500.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max_payload_, size_ - sent_));
    std::size_t header = put_varint(buf_.data(), frame_type::data);
    header += put_varint(buf_.data() + header, n);
    // The body is asked for an absolute offset, so the source need not remember how far it has
    // been read.
    body_->read(sent_, std::span<std::uint8_t>(buf_.data() + header, n));
    sent_ += n;
    return std::span<const std::uint8_t>(buf_.data(), header + n);
}

// The path gives the body size: "/1000" is answered with 1,000 pattern bytes and "/0" with an
// empty 200. A path that is not a slash followed by digits only, such as "/" or "/12a", gets 404,
// and any method but GET gets 405 before the path is looked at.
ResponseWriter pattern_response(const Request& request, std::size_t max_data_payload) {
    if (request.method != "GET")
        return ResponseWriter(405, {{"allow", "GET"}}, nullptr, max_data_payload);
    const std::string_view path = request.path;
    const auto size = path.starts_with('/') ? parse_decimal(path.substr(1)) : std::nullopt;
    if (!size) return ResponseWriter(404, {}, nullptr, max_data_payload);
    return ResponseWriter(200, {}, std::make_unique<PatternBody>(*size), max_data_payload);
}

}  // namespace quic::test::h3

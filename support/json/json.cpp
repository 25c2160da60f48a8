/*
 * Writes and reads JSON text. `Writer` appends to one string and keeps a stack that tells whether
 * a comma is due, while `Reader` moves one pointer over the input and builds a `Value` tree, fills
 * struct fields directly or skips a value. The container steps form a protocol: `next_element` or
 * `next_key` reports whether an item follows and leaves the closing bracket in place for the
 * caller to consume. Failures come back as a `ReadError`, which callers extend with a key or an
 * index while it travels outward. A `Value` can also be read as a struct, by writing it to text
 * and running the same reader over that.
 */
#include "support/json/json.hpp"

#include "support/text/ascii.hpp"
#include "support/text/text.hpp"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace support::json {

// ---------------------------------------------------------------------------------------------------------
// Writing

void append_compact(std::string& out, const Value& value) {
    // Indent -1 keeps the text on one line, and `false` leaves non-ASCII characters as UTF-8
    // instead of escaping them. With `replace`, invalid UTF-8 inside a string is written as
    // U+FFFD; the library's default handler would throw.
    out += value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string to_compact_string(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

namespace {

// Copies runs of plain bytes in one go and breaks a run only at a quote, a backslash or a byte
// below 0x20. For `a"b` the loop stops at index 1, appends `a`, sets `run` to 2 and writes the
// escape; the last append adds `b`. Bytes from 0x80 up pass unchanged, so the text must already be
// valid UTF-8.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
    }
    out.append(text, run, text.size() - run);
}

}  // namespace

// The validity check comes first so that well-formed text is escaped without a copy. Only
// malformed input pays for the decoded string, and the output stays valid UTF-8 in both cases.
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    if (text::is_valid_utf8(text)) append_escaped(out, text);
    else append_escaped(out, text::decode_utf8_lossy(text));
    out.push_back('"');
}

// Called before each key and each value. `first_` has one entry per open container, true until
// something has been written in it. A value right after a key takes no comma and only clears
// `after_key_`: in `{"a":1,"b":2}` the key `b` writes the comma, while 1 and 2 write none. With no
// container open nothing is written, so successive top-level values would stand side by side.
void Writer::separate() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

// The separator is settled in the enclosing container before the new entry is pushed; the other
// way round, `separate` would look at the new, empty container and leave out a comma that is due.
Writer& Writer::begin_object() {
    separate();
    out_.push_back('{');
    first_.push_back(true);
    return *this;
}

// Needs a matching `begin_object`, since popping an empty stack is undefined. No separator is
// asked for: the enclosing entry was already marked as used when the object began.
Writer& Writer::end_object() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    separate();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

// The comma, if due, goes before the key, and `after_key_` then keeps the next value from adding
// another. A value must follow before the container is closed, because the flag stays set until
// the next `separate`.
Writer& Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view text) {
    separate();
    append_quoted(out_, text);
    return *this;
}

Writer& Writer::boolean(bool b) {
    separate();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    separate();
    out_ += "null";
    return *this;
}

Writer& Writer::unsigned_number(std::uint64_t n) {
    separate();
    out_ += fmt::format_int(n).c_str();
    return *this;
}

Writer& Writer::signed_number(std::int64_t n) {
    separate();
    out_ += fmt::format_int(n).c_str();
    return *this;
}

Writer& Writer::number(double d) {
    separate();
    // nlohmann writes the shortest form that reads back exactly, with ".0" on integral values so the
    // number stays a float when read again; non-finite numbers become null.
    append_compact(out_, Value(d));
    return *this;
}

Writer& Writer::value(const Value& v) {
    separate();
    append_compact(out_, v);
    return *this;
}

// ---------------------------------------------------------------------------------------------------------
// Errors

std::string ReadError::path() const {
    // Segments are stored innermost first, in the order the failing calls returned, so they are
    // walked backwards. Pushing key `b`, index 0 and key `a` gives `a[0].b`: a key takes a dot
    // unless it comes first, an index never does.
    std::string out;
    bool first = true;
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
        if (it->is_index) {
            out += fmt::format("[{}]", it->index);
        } else {
            if (!first) out.push_back('.');
            out += it->key;
        }
        first = false;
    }
    return out;
}

std::string ReadError::to_string() const {
    if (line_ == 0) return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

std::string ReadError::to_string_with_path() const {
    if (path_.empty()) return to_string();
    return fmt::format("{}: {}", path(), to_string());
}

// Called by each enclosing level as the error passes through it, so the calls must run from the
// inside out. Returning the same object lets calls be chained.
ReadError& ReadError::inside_key(std::string_view key) {
    path_.push_back(Segment{std::string(key), 0, false});
    return *this;
}

ReadError& ReadError::inside_index(std::size_t index) {
    path_.push_back(Segment{std::string(), index, true});
    return *this;
}

// Lists allowed names for messages: one name stands alone, two are joined by "or", and more become
// a list such as "one of `a`, `b`, `c`". An empty list leaves just the words "one of", so
// `read_unit_variant` handles that case before calling.
std::string one_of(std::initializer_list<std::string_view> names) {
    std::string out;
    if (names.size() == 1) return fmt::format("`{}`", *names.begin());
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names.begin()[0], names.begin()[1]);
    out = "one of ";
    bool first = true;
    for (std::string_view n : names) {
        if (!first) out += ", ";
        out += fmt::format("`{}`", n);
        first = false;
    }
    return out;
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Floats in messages: the shortest digits that read back exactly, written without exponent for
// magnitudes from 1e-5 to 1e16 and always with a decimal point or an exponent ("1.0", "0.001", "1e300",
// "1.5e-7").
std::string describe_float(double v) {
    // NaN and the infinities have no digits to lay out, so they leave before the scientific form
    // is taken apart.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    // `signbit` is used rather than `v < 0` because it also sees negative zero, which then prints
    // as "-0.0".
    if (std::signbit(v)) {
        out.push_back('-');
        v = -v;
    }
    if (v == 0) return out + "0.0";
    char buf[64];
    // Without a precision argument `to_chars` gives the fewest digits that read back to the same
    // double. The scientific form separates digits from exponent: 1500 becomes "1.5e+03", which
    // yields digits "15" and `exp10` 3.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // `from_chars` takes a minus sign but no plus sign, so the plus is removed first; otherwise
    // the parse would fail and `exp10` would stay 0.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    // `kk` is the place of the decimal point counted from the first digit, and `k` the number of
    // zeros needed after the digits. For 1500 these are 4 and 2, for 12.5 they are 2 and -1, and
    // for 0.001 they are -2 and -3.
    const int k = kk - length;
    // Integral value: 1500 is written as "15", then two zeros, then ".0". The bound of 16 makes
    // 1e15 the largest power of ten written out; 1e16 has `kk` 17 and takes the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        // A single digit takes no decimal point, so 1e300 prints as "1e300". The exponent is `kk -
        // 1` because the point stands after the first digit.
        out += digits;
        out += fmt::format("e{}", kk - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

// A string in messages: in double quotes, with quotes, backslashes and invisible characters escaped.
std::string describe_string(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        // Steps by whole code points rather than bytes, so that the escape test below sees
        // characters outside ASCII as one value.
        text::Decoded d = text::decode_at(s, i);
        char32_t c = d.code_point;
        i += d.length;
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        const bool invisible = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD ||
                               (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
                               (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
        if (invisible) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else text::append_utf8(out, c);
    }
    out.push_back('"');
    return out;
}

// Indexed by the numeric value of `Reader::Code`, so the texts must stay in the order of that
// enumeration, and a new code needs its text at the same place. The four end-of-input texts must
// stay first, because `category_of` tells them apart by index. There is no bounds check.
const char* code_text(std::uint8_t code) {
    static constexpr const char* texts[] = {
        "EOF while parsing a list",
        "EOF while parsing an object",
        "EOF while parsing a string",
        "EOF while parsing a value",
        "expected `:`",
        "expected `,` or `]`",
        "expected `,` or `}`",
        "expected ident",
        "expected value",
        "invalid escape",
        "invalid number",
        "number out of range",
        "invalid unicode code point",
        "control character (\\u0000-\\u001F) found while parsing a string",
        "key must be a string",
        "lone leading surrogate in hex escape",
        "trailing comma",
        "trailing characters",
        "unexpected end of hex escape",
        "recursion limit exceeded",
    };
    return texts[code];
}

// Decimal text of a JSON number to double; false when its magnitude is too large for a double.
bool to_double(std::string_view text, double& out) {
    // Covers nearly all numbers. On a range error `from_chars` leaves `out` untouched and does not
    // tell too large from too small, so the rest of the function works that out from the digits.
    auto res = std::from_chars(text.data(), text.data() + text.size(), out);
    if (res.ec == std::errc()) return true;
    // Out of range: decide between overflow and underflow from the decimal magnitude.
    std::size_t i = (!text.empty() && text[0] == '-') ? 1 : 0;
    // The magnitude is the power of ten of the first nonzero digit. It is taken from the number of
    // integer digits, or from the zeros after the point when the integer part is zero, and then
    // shifted by the written exponent.
    long magnitude = 0;
    bool seen_nonzero = false;
    bool in_fraction = false;
    long leading_fraction_zeros = 0;
    long int_digits = 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            in_fraction = true;
            continue;
        }
        if (!in_fraction) {
            if (text[i] != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++int_digits;
            }
        } else if (!seen_nonzero) {
            if (text[i] == '0') ++leading_fraction_zeros;
            else seen_nonzero = true;
        }
    }
    long exp = 0;
    if (i < text.size()) {
        std::string_view e = text.substr(i + 1);
        bool neg = !e.empty() && e[0] == '-';
        if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
        for (char c : e) {
            exp = exp * 10 + (c - '0');
            // Stops before a very long exponent can overflow `exp`. By then it is far beyond the
            // range of a double, so the remaining digits are not needed to choose a side.
            if (exp > 100000) break;
        }
        if (neg) exp = -exp;
    }
    // "1e400" has one integer digit, so 0 + 400 = 400 and the number is too large. "0.001e-400"
    // has two zeros after the point, so -3 - 400 = -403 and the number is too small.
    magnitude = (int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1)) + exp;
    if (magnitude > 0) return false;
    // Underflow is not an error: the value becomes zero and keeps the sign of the text.
    out = (text[0] == '-') ? -0.0 : 0.0;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Reader basics

Reader::Reader(std::string_view text, ReadOptions options)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
      depth_left_(options.recursion_limit) {}

// Returns the next significant byte without consuming it, or -1 at the end of the text. Many
// callers therefore test for a negative result first, before they compare characters.
int Reader::skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    return peek();
}

namespace {

// Scans from the start of the text, so the cost falls on errors and not on normal reading. Lines
// count from 1, and the column is the number of bytes since the last newline before `at`, not the
// number of characters.
void position_of(const char* begin, const char* at, std::size_t& line, std::size_t& column) {
    line = 1;
    column = 0;
    for (const char* p = begin; p < at; ++p) {
        if (*p == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
}

ErrorCategory category_of(std::uint8_t code) {
    return code <= 3 ? ErrorCategory::Eof : ErrorCategory::Syntax;
}

}  // namespace

// For errors found after the offending byte was consumed: the position covers what lies before
// `p_`. Use `peek_syntax_error` when the offending byte has only been looked at, or the column
// will be one too small.
ReadError Reader::syntax_error(Code code) const {
    std::size_t line = 0, column = 0;
    if (positions_) position_of(begin_, p_, line, column);
    const auto c = static_cast<std::uint8_t>(code);
    return ReadError(category_of(c), code_text(c), line, column);
}

ReadError Reader::peek_syntax_error(Code code) const {
    std::size_t line = 0, column = 0;
    if (positions_) position_of(begin_, p_ < end_ ? p_ + 1 : end_, line, column);
    const auto c = static_cast<std::uint8_t>(code);
    return ReadError(category_of(c), code_text(c), line, column);
}

ReadError Reader::data_error(std::string message) const {
    std::size_t line = 0, column = 0;
    if (positions_) position_of(begin_, p_, line, column);
    return ReadError(ErrorCategory::Data, std::move(message), line, column);
}

ReadError Reader::error_here(std::string message) const { return data_error(std::move(message)); }

// Takes one level of nesting and hands back the old count, which the caller restores once the
// container's items are read. The count fails on reaching zero, so a limit of 3 admits two nested
// containers and refuses the third. It runs before the bracket is consumed, so the error points at
// that bracket.
Status Reader::enter(std::uint32_t& saved) {
    saved = depth_left_;
    if (--depth_left_ == 0) return support::unexpected(peek_syntax_error(Code::RecursionLimitExceeded));
    return {};
}

// Matches the rest of a literal whose first letter the caller has consumed, such as "ull" after
// `n`. It does not look at what follows: in `nullx` the literal succeeds, and the `x` is refused
// by the next step, for instance `finish`.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingValue));
        if (*p_++ != expected) return support::unexpected(syntax_error(Code::ExpectedSomeIdent));
    }
    return {};
}

// Judges by the first byte alone and consumes only white space. A reported kind does not mean the
// value is well formed: `tru` counts as Bool here and fails when it is read.
Kind Reader::peek_kind() {
    switch (skip_ws()) {
        case -1: return Kind::End;
        case 'n': return Kind::Null;
        case 't':
        case 'f': return Kind::Bool;
        case '"': return Kind::String;
        case '[': return Kind::Array;
        case '{': return Kind::Object;
        default: return (peek() == '-' || is_digit(peek())) ? Kind::Number : Kind::Invalid;
    }
}

// Only white space may remain after the value, which is what makes `1 2` an error although `1`
// reads well.
Status Reader::finish() {
    if (skip_ws() >= 0) return support::unexpected(peek_syntax_error(Code::TrailingCharacters));
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Numbers

support::Expected<Reader::Number, ReadError> Reader::parse_number(bool positive) {
    // For a negative number the caller has already consumed the minus sign, so `start` steps back
    // over it. The float conversion below needs the whole text, sign included.
    const char* start = positive ? p_ : p_ - 1;
    if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingValue));
    const char c = *p_++;
    std::uint64_t significand = 0;
    bool is_float = false;
    if (c == '0') {
        // A leading zero must stand alone: `0` and `0.5` pass, `01` does not.
        if (is_digit(peek())) return support::unexpected(peek_syntax_error(Code::InvalidNumber));
    } else if (c >= '1' && c <= '9') {
        significand = static_cast<std::uint64_t>(c - '0');
        while (is_digit(peek())) {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, so the sum cannot wrap. With 1844674407370955161 read so
            // far, a digit 5 still fits and gives the largest 64-bit value, while for a digit 6
            // the bound is 1844674407370955160 and the number becomes a float. The remaining
            // digits are then only passed over, as the value is taken from the text later.
            if (!is_float && significand > (UINT64_MAX - digit) / 10) is_float = true;  // too large: a float
            if (!is_float) significand = significand * 10 + digit;
            ++p_;
        }
    } else {
        return support::unexpected(syntax_error(Code::InvalidNumber));
    }
    if (peek() == '.') {
        ++p_;
        if (!is_digit(peek())) {
            return support::unexpected(
                peek_syntax_error(p_ < end_ ? Code::InvalidNumber : Code::EofWhileParsingValue));
        }
        while (is_digit(peek())) ++p_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++p_;
        if (peek() == '+' || peek() == '-') ++p_;
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingValue));
        // The byte is consumed before it is judged, so the position of the error includes it. The
        // end test above must come first, as this reads through `p_`.
        if (!is_digit(*p_++)) return support::unexpected(syntax_error(Code::InvalidNumber));
        while (is_digit(peek())) ++p_;
        is_float = true;
    }
    Number n{};
    if (is_float) {
        n.kind = Number::Kind::F64;
        if (!to_double(std::string_view(start, static_cast<std::size_t>(p_ - start)), n.f)) {
            return support::unexpected(syntax_error(Code::NumberOutOfRange));
        }
    } else if (positive) {
        n.kind = Number::Kind::U64;
        n.u = significand;
    } else if (significand == 0) {
        n.kind = Number::Kind::F64;  // -0 stays a float so its sign survives
        n.f = -0.0;
    } else if (significand <= (std::uint64_t{1} << 63)) {
        // Subtracting in unsigned arithmetic avoids negating a signed value that may not have a
        // positive counterpart: 2^63 wraps to itself and becomes the smallest `int64_t`, and 5
        // becomes -5.
        n.kind = Number::Kind::I64;
        n.i = static_cast<std::int64_t>(0 - significand);
    } else {
        // Between 2^63 and the largest unsigned value a negative number fits no integer kind, so
        // it is rounded to a double.
        n.kind = Number::Kind::F64;
        n.f = -static_cast<double>(significand);
    }
    return n;
}

// Checks the same grammar as `parse_number` but computes no value, so magnitude does not matter:
// `1e999` is skipped without complaint, while reading it gives an out-of-range error. `p_` must
// stand after any minus sign.
Status Reader::skip_number() {
    const int c = peek();
    if (c >= 0) ++p_;
    if (c == '0') {
        if (is_digit(peek())) return support::unexpected(peek_syntax_error(Code::InvalidNumber));
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++p_;
    } else {
        return support::unexpected(syntax_error(Code::InvalidNumber));
    }
    if (peek() == '.') {
        ++p_;
        if (!is_digit(peek())) return support::unexpected(peek_syntax_error(Code::InvalidNumber));
        while (is_digit(peek())) ++p_;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++p_;
        if (peek() == '+' || peek() == '-') ++p_;
        const int d = peek();
        // At the end of the text `peek` gives -1 and `p_` must not move past `end_`; the digit
        // test below then refuses the -1.
        if (d >= 0) ++p_;
        if (!is_digit(d)) return support::unexpected(syntax_error(Code::InvalidNumber));
        while (is_digit(peek())) ++p_;
    }
    return {};
}

// Reads a number of any kind and leaves the choice of range to the caller. A value of another type
// goes to `fail_invalid_type`, which uses `expected` for its message.
Status Reader::read_number(Number& n, std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    // The result has to be built with something, so it starts as an error. Both branches that go
    // on replace it, and the third returns.
    support::Expected<Number, ReadError> r = support::unexpected(peek_syntax_error(Code::ExpectedSomeValue));
    if (c == '-') {
        ++p_;
        r = parse_number(false);
    } else if (is_digit(c)) {
        r = parse_number(true);
    } else {
        return fail_invalid_type(expected);
    }
    if (!r) return support::unexpected(std::move(r).error());
    n = *r;
    return {};
}

// Each kind is checked on one side only: non-negative numbers against `max`, negative ones against
// `min`, so with a `min` of 0 the value -1 is refused. Both outputs are set on success, but `i`
// holds the true value only when it fits `int64_t`, and `u` only when the number is not negative.
// Floats are refused even when integral, such as `1.0`, and so is `-0`, which `parse_number` makes
// a float.
Status Reader::integer_from(const Number& n, std::string_view expected, std::int64_t min, std::uint64_t max,
                            std::uint64_t& u, std::int64_t& i) {
    switch (n.kind) {
        case Number::Kind::U64:
            if (n.u > max)
                return fail(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected));
            u = n.u;
            i = static_cast<std::int64_t>(n.u);
            return {};
        case Number::Kind::I64:
            if (n.i < min)
                return fail(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected));
            i = n.i;
            u = static_cast<std::uint64_t>(n.i);
            return {};
        case Number::Kind::F64:
            break;
    }
    return fail(fmt::format("invalid type: floating point `{}`, expected {}", describe_float(n.f), expected));
}

// Accepts integers too. Those beyond 2^53 may be rounded, since a double cannot hold each of them
// exactly. `out` is left alone on failure.
Status Reader::read_double(double& out) {
    Number n{};
    if (Status s = read_number(n, "f64"); !s) return s;
    switch (n.kind) {
        case Number::Kind::U64: out = static_cast<double>(n.u); break;
        case Number::Kind::I64: out = static_cast<double>(n.i); break;
        case Number::Kind::F64: out = n.f; break;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------------------
// Strings

namespace {

// The bytes that end a plain run inside a string: the closing quote, an escape, or a control
// character that JSON does not allow there. Both `parse_string` and `skip_string` rely on it.
bool needs_attention(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

}  // namespace

// Starts just after the opening quote and ends just after the closing one. Text without escapes is
// returned as a view into the input; otherwise the pieces are joined in `scratch_` and the view
// points there. The next call clears `scratch_`, so a caller that reads on must copy the text
// first.
support::Expected<std::string_view, ReadError> Reader::parse_string() {
    // Four hex digits of a \u escape.
    const auto hex4 = [this](std::uint32_t& n) -> Status {
        if (end_ - p_ < 4) {
            // Moving to the end makes the reported position that of the end of the text, where the
            // missing digits were expected.
            p_ = end_;
            return support::unexpected(syntax_error(Code::EofWhileParsingString));
        }
        n = 0;
        for (int k = 0; k < 4; ++k) {
            const int v = support::text::hex_digit_value(*p_++);
            if (v < 0) return support::unexpected(syntax_error(Code::InvalidEscape));
            n = (n << 4) | static_cast<std::uint32_t>(v);
        }
        return {};
    };

    scratch_.clear();
    bool copied = false;
    const char* run = p_;
    for (;;) {
        while (p_ < end_ && !needs_attention(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingString));
        const char c = *p_;
        if (c == '"') {
            std::string_view s;
            if (copied) {
                // Adds the plain bytes after the last escape; without this, `a\nb` would lose its
                // `b`.
                scratch_.append(run, p_);
                s = scratch_;
            } else {
                s = std::string_view(run, static_cast<std::size_t>(p_ - run));
            }
            ++p_;
            // Checked once over the finished text, which also covers the raw bytes copied from the
            // input. `p_` is already past the closing quote, so the error is positioned after the
            // string.
            if (!text::is_valid_utf8(s))
                return support::unexpected(syntax_error(Code::InvalidUnicodeCodePoint));
            return s;
        }
        if (c != '\\') {
            ++p_;
            return support::unexpected(syntax_error(Code::ControlCharacterWhileParsingString));
        }
        // Saves the plain bytes before the backslash. From here on the text differs from the
        // input, so the result has to come from `scratch_`.
        scratch_.append(run, p_);
        copied = true;
        ++p_;
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingString));
        switch (*p_++) {
            case '"': scratch_.push_back('"'); break;
            case '\\': scratch_.push_back('\\'); break;
            case '/': scratch_.push_back('/'); break;
            case 'b': scratch_.push_back('\b'); break;
            case 'f': scratch_.push_back('\f'); break;
            case 'n': scratch_.push_back('\n'); break;
            case 'r': scratch_.push_back('\r'); break;
            case 't': scratch_.push_back('\t'); break;
            case 'u': {
                std::uint32_t n = 0;
                if (Status s = hex4(n); !s) return support::unexpected(std::move(s).error());
                // A low surrogate means nothing without a high one before it, so it is refused on
                // its own.
                if (n >= 0xDC00 && n <= 0xDFFF) {
                    return support::unexpected(syntax_error(Code::LoneLeadingSurrogateInHexEscape));
                }
                if (n >= 0xD800 && n <= 0xDBFF) {
                    for (char expected : {'\\', 'u'}) {
                        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingString));
                        if (*p_++ != expected) {
                            return support::unexpected(syntax_error(Code::UnexpectedEndOfHexEscape));
                        }
                    }
                    std::uint32_t n2 = 0;
                    if (Status s = hex4(n2); !s) return support::unexpected(std::move(s).error());
                    if (n2 < 0xDC00 || n2 > 0xDFFF) {
                        return support::unexpected(syntax_error(Code::LoneLeadingSurrogateInHexEscape));
                    }
                    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
                }
                text::append_utf8(scratch_, n);
                break;
            }
            default:
                return support::unexpected(syntax_error(Code::InvalidEscape));
        }
        // The next plain run starts after the escape, so the escape's own characters are not
        // copied.
        run = p_;
    }
}

// Walks the string as `parse_string` does but stores nothing and leaves `scratch_` alone.
// `read_struct_fields` depends on that, since it still needs the text of an unknown key after
// skipping its value. UTF-8 validity and surrogate pairs are not checked, so a string may be
// skipped that would fail when read.
Status Reader::skip_string() {
    for (;;) {
        while (p_ < end_ && !needs_attention(static_cast<unsigned char>(*p_))) ++p_;
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingString));
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return {};
        }
        if (c != '\\') return support::unexpected(syntax_error(Code::ControlCharacterWhileParsingString));
        ++p_;
        if (p_ == end_) return support::unexpected(syntax_error(Code::EofWhileParsingString));
        switch (*p_++) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                break;
            case 'u':
                // Skipped text is only checked for form; the code point does not matter.
                if (end_ - p_ < 4) {
                    p_ = end_;
                    return support::unexpected(syntax_error(Code::EofWhileParsingString));
                }
                for (int k = 0; k < 4; ++k) {
                    if (support::text::hex_digit_value(*p_++) < 0) return support::unexpected(syntax_error(Code::InvalidEscape));
                }
                break;
            default:
                return support::unexpected(syntax_error(Code::InvalidEscape));
        }
    }
}

Status Reader::read_string(std::string& out, std::string_view expected) {
    const int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    if (c != '"') return fail_invalid_type(expected);
    ++p_;
    auto s = parse_string();
    if (!s) return support::unexpected(std::move(s).error());
    // Copies the text, because the view may point into `scratch_`, which the next string
    // overwrites. `out` is assigned only after the whole string has been read.
    out.assign(s->data(), s->size());
    return {};
}

Status Reader::read_bool(bool& out) {
    const int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    if (c == 't' || c == 'f') {
        ++p_;
        if (Status s = parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
        out = c == 't';
        return {};
    }
    return fail_invalid_type("a boolean");
}

// Builds the "invalid type" message, and returns an error on each path. A scalar is read in full
// so the message can show its value; if it is itself malformed, the syntax error is returned
// instead. Arrays and objects are only named and stay unconsumed.
Status Reader::fail_invalid_type(std::string_view expected) {
    std::string found;
    const int c = skip_ws();
    if (c == 'n' || c == 't' || c == 'f') {
        ++p_;
        if (Status s = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) return s;
        found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
    } else if (c == '-' || is_digit(c)) {
        if (c == '-') ++p_;
        auto n = parse_number(c != '-');
        if (!n) return support::unexpected(std::move(n).error());
        switch (n->kind) {
            case Number::Kind::U64: found = fmt::format("integer `{}`", n->u); break;
            case Number::Kind::I64: found = fmt::format("integer `{}`", n->i); break;
            case Number::Kind::F64: found = fmt::format("floating point `{}`", describe_float(n->f)); break;
        }
    } else if (c == '"') {
        ++p_;
        auto s = parse_string();
        if (!s) return support::unexpected(std::move(s).error());
        found = "string " + describe_string(*s);
    } else if (c == '[') {
        found = "sequence";
    } else if (c == '{') {
        found = "map";
    } else {
        return support::unexpected(peek_syntax_error(Code::ExpectedSomeValue));
    }
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// ---------------------------------------------------------------------------------------------------------
// Containers

Status Reader::next_element(bool& first, bool& has) {
    int c = skip_ws();
    has = false;
    if (c == ']') return {};
    if (c == ',' && !first) {
        ++p_;
        c = skip_ws();
    } else if (c >= 0) {
        // After the first element something other than a comma or a bracket means a missing comma,
        // as in `[1 2]`. A comma before the first element also comes through this branch, and is
        // refused when the caller tries to read it as a value.
        if (!first) return support::unexpected(peek_syntax_error(Code::ExpectedListCommaOrEnd));
        first = false;
    } else {
        return support::unexpected(peek_syntax_error(Code::EofWhileParsingList));
    }
    // A bracket at this point can only follow a comma, because one without a comma returned at the
    // top.
    if (c == ']') return support::unexpected(peek_syntax_error(Code::TrailingComma));
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    has = true;
    return {};
}

// Consumes the closing bracket. It can also meet further elements, when a struct is read from an
// array longer than its fields; `[1,2]` for one field fails here with trailing characters. The
// comma is stepped over only to tell that case from a trailing comma.
Status Reader::end_array() {
    const int c = skip_ws();
    if (c == ']') {
        ++p_;
        return {};
    }
    if (c == ',') {
        ++p_;
        return support::unexpected(
            peek_syntax_error(skip_ws() == ']' ? Code::TrailingComma : Code::TrailingCharacters));
    }
    return support::unexpected(
        peek_syntax_error(c < 0 ? Code::EofWhileParsingList : Code::TrailingCharacters));
}

// Follows the same protocol as `next_element`, but an item must begin with a quote. `p_` is left
// on that quote, and the caller steps over it before calling `parse_string` or another reader of
// string contents.
Status Reader::next_key(bool& first, bool& has) {
    int c = skip_ws();
    has = false;
    if (c == '}') return {};
    if (c == ',' && !first) {
        ++p_;
        c = skip_ws();
    } else if (c >= 0) {
        if (!first) return support::unexpected(peek_syntax_error(Code::ExpectedObjectCommaOrEnd));
        first = false;
    } else {
        return support::unexpected(peek_syntax_error(Code::EofWhileParsingObject));
    }
    if (c == '"') {
        has = true;
        return {};
    }
    if (c == '}') return support::unexpected(peek_syntax_error(Code::TrailingComma));
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    return support::unexpected(peek_syntax_error(Code::KeyMustBeAString));
}

// An end of input here counts as an unfinished object, since a key without its colon can only
// occur inside one.
Status Reader::colon() {
    const int c = skip_ws();
    if (c == ':') {
        ++p_;
        return {};
    }
    return support::unexpected(peek_syntax_error(c < 0 ? Code::EofWhileParsingObject : Code::ExpectedColon));
}

Status Reader::end_object() {
    const int c = skip_ws();
    if (c == '}') {
        ++p_;
        return {};
    }
    if (c == ',') return support::unexpected(peek_syntax_error(Code::TrailingComma));
    return support::unexpected(
        peek_syntax_error(c < 0 ? Code::EofWhileParsingObject : Code::TrailingCharacters));
}

// Builds the value recursively, with `enter` bounding the depth of arrays and objects and so the
// use of the stack. When it fails inside a container, `out` may hold the items read so far.
Status Reader::read_value(Value& out) {
    const int c = skip_ws();
    switch (c) {
        case -1:
            return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
        case 'n':
            ++p_;
            if (Status s = parse_ident("ull"); !s) return s;
            out = nullptr;
            return {};
        case 't':
        case 'f':
            ++p_;
            if (Status s = parse_ident(c == 't' ? "rue" : "alse"); !s) return s;
            out = (c == 't');
            return {};
        case '"': {
            ++p_;
            auto s = parse_string();
            if (!s) return support::unexpected(std::move(s).error());
            out = std::string(*s);
            return {};
        }
        case '[': {
            std::uint32_t saved = 0;
            if (Status s = enter(saved); !s) return s;
            ++p_;
            out = Value::array();
            auto& array = out.get_ref<Value::array_t&>();
            bool first = true;
            for (;;) {
                bool has = false;
                if (Status s = next_element(first, has); !s) return s;
                if (!has) break;
                Value element;
                if (Status s = read_value(element); !s) {
                    // The failed element has not been added, so the current size is its index:
                    // with two elements stored, the third one is reported as `[2]`.
                    s.error().inside_index(array.size());
                    return s;
                }
                array.push_back(std::move(element));
            }
            // Gives the level back, so that siblings are not counted as nesting. The limit is on
            // depth, not on the number of containers.
            depth_left_ = saved;
            return end_array();
        }
        case '{': {
            std::uint32_t saved = 0;
            if (Status s = enter(saved); !s) return s;
            ++p_;
            out = Value::object();
            auto& object = out.get_ref<Value::object_t&>();
            bool first = true;
            std::string key;
            for (;;) {
                bool has = false;
                if (Status s = next_key(first, has); !s) return s;
                if (!has) break;
                ++p_;
                auto k = parse_string();
                if (!k) return support::unexpected(std::move(k).error());
                // Copied because the member's value may contain strings, and reading those reuses
                // `scratch_`.
                key.assign(k->data(), k->size());
                if (Status s = colon(); !s) return s;
                Value member;
                if (Status s = read_value(member); !s) {
                    s.error().inside_key(key);
                    return s;
                }
                object.insert_or_assign(key, std::move(member));  // a repeated key keeps the later value
            }
            depth_left_ = saved;
            return end_object();
        }
        default:
            break;
    }
    if (c == '-' || is_digit(c)) {
        if (c == '-') ++p_;
        auto n = parse_number(c != '-');
        if (!n) return support::unexpected(std::move(n).error());
        switch (n->kind) {
            case Number::Kind::U64: out = n->u; break;
            case Number::Kind::I64: out = n->i; break;
            case Number::Kind::F64: out = n->f; break;
        }
        return {};
    }
    return support::unexpected(peek_syntax_error(Code::ExpectedSomeValue));
}

Status Reader::skip_value() {
    // Iterative, so a skipped value may nest to any depth without using stack.
    frames_.clear();
    // `enclosing` is the bracket of the innermost open container and `frames_` holds those around
    // it, with 0 meaning none. For `[1,[2]]` the outer bracket stays in `enclosing` while 1 is
    // skipped and moves to `frames_` when the inner array opens. After 2, the first closing
    // bracket pops it again and the second finds `frames_` empty, which ends the skip.
    char enclosing = 0;
    for (;;) {
        int c = skip_ws();
        char frame = 0;
        switch (c) {
            case -1:
                return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
            case 'n':
            case 't':
            case 'f':
                ++p_;
                if (Status s = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"); !s) return s;
                break;
            case '"':
                ++p_;
                if (Status s = skip_string(); !s) return s;
                break;
            case '[':
            case '{':
                // Only an actual container is saved. For the outermost value nothing is pushed, so
                // an empty `frames_` at a closing bracket means that the whole value is done.
                if (enclosing != 0) frames_.push_back(enclosing);
                enclosing = 0;
                ++p_;
                frame = static_cast<char>(c);
                break;
            default:
                if (c == '-' || is_digit(c)) {
                    if (c == '-') ++p_;
                    if (Status s = skip_number(); !s) return s;
                    break;
                }
                return support::unexpected(peek_syntax_error(Code::ExpectedSomeValue));
        }

        // A comma is allowed only after a finished value. Straight after an opening bracket it
        // stays false, so `[,1]` is refused, while an immediate closing bracket is accepted as an
        // empty container.
        bool accept_comma = false;
        if (frame == 0) {
            if (enclosing != 0) {
                frame = enclosing;
                enclosing = 0;
            } else if (!frames_.empty()) {
                frame = frames_.back();
                frames_.pop_back();
            } else {
                return {};
            }
            accept_comma = true;
        }

        // Closes as many containers as end here, each of which is then a finished value in the one
        // around it. It stops at a comma or at the first item of a container just opened.
        for (;;) {
            c = skip_ws();
            if (c == ',' && accept_comma) {
                ++p_;
                break;
            }
            const bool closes = (c == ']' && frame == '[') || (c == '}' && frame == '{');
            if (!closes) {
                if (c < 0) {
                    return support::unexpected(peek_syntax_error(frame == '[' ? Code::EofWhileParsingList
                                                                              : Code::EofWhileParsingObject));
                }
                if (accept_comma) {
                    return support::unexpected(peek_syntax_error(
                        frame == '[' ? Code::ExpectedListCommaOrEnd : Code::ExpectedObjectCommaOrEnd));
                }
                break;
            }
            ++p_;
            if (frames_.empty()) return {};
            frame = frames_.back();
            frames_.pop_back();
            accept_comma = true;
        }

        // In an object a key and its colon come before each value, so they are passed here and the
        // outer loop always starts at a value. After a trailing comma this is where `}` is
        // refused.
        if (frame == '{') {
            c = skip_ws();
            if (c != '"') {
                return support::unexpected(
                    peek_syntax_error(c < 0 ? Code::EofWhileParsingObject : Code::KeyMustBeAString));
            }
            ++p_;
            if (Status s = skip_string(); !s) return s;
            if (Status s = colon(); !s) return s;
        }
        enclosing = frame;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Structs and variants

Status Reader::read_struct(std::string_view name, std::initializer_list<Field> fields,
                           StructOptions options) {
    // An array is accepted only when `allow_array` is set. The bracket stays unconsumed, as
    // `read_struct_fields` chooses the form by looking at it.
    const int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    if (c != '{' && !(c == '[' && options.allow_array))
        return fail_invalid_type(fmt::format("struct {}", name));
    return read_struct_fields(name, fields, options);
}

Status Reader::read_struct_fields(std::string_view name, std::initializer_list<Field> fields,
                                  StructOptions options) {
    // Needs `p_` on an opening brace or bracket, which `read_struct` has checked; the byte is read
    // below without an end test. Structs count against the same depth limit as arrays and objects
    // in `read_value`.
    std::uint32_t saved = 0;
    if (Status s = enter(saved); !s) return s;
    const Field* f = fields.begin();
    const std::size_t count = fields.size();

    // Array form: elements are matched to fields by position, in the order of the `fields` list.
    if (*p_ == '[') {
        ++p_;
        bool first = true;
        bool ended = false;
        for (std::size_t i = 0; i < count; ++i) {
            bool has = false;
            // Once the bracket has been seen, no more elements are asked for, and the remaining
            // fields are settled by their `absent` setting alone. With two fields and `[1]`, the
            // second must keep its value or the read fails with "invalid length 1".
            if (!ended) {
                if (Status s = next_element(first, has); !s) return s;
                ended = !has;
            }
            if (!has) {
                if (f[i].absent() == Field::Absent::KeepsValue) continue;
                if (skip_ws() == ']') ++p_;
                return fail(fmt::format("invalid length {}, expected struct {} with {} element{}", i, name,
                                        count, count == 1 ? "" : "s"));
            }
            if (Status s = f[i].read(*this); !s) {
                s.error().inside_index(i);
                return s;
            }
        }
        depth_left_ = saved;
        // Without positions the text was made from a `Value`, and surplus elements are counted for
        // the message instead of stopping at the first one.
        if (!positions_) return extra_elements_error(count);
        return end_array();
    }

    ++p_;
    std::vector<bool> seen_many;
    std::uint64_t seen = 0;
    // Up to 64 fields are tracked as bits of one integer, which needs no allocation. A larger
    // struct needs the vector, because shifting a 64-bit integer by 64 or more is undefined.
    if (count > 64) seen_many.assign(count, false);
    const auto was_seen = [&](std::size_t i) {
        return count > 64 ? bool(seen_many[i]) : ((seen >> i) & 1U) != 0;
    };
    const auto mark_seen = [&](std::size_t i) {
        if (count > 64) seen_many[i] = true;
        else seen |= std::uint64_t{1} << i;
    };
    // Errors about a key are positioned after the key and the white space that follows it, and after a
    // closing brace that follows directly.
    const auto key_error = [&](std::string message) -> Status {
        if (skip_ws() == '}') ++p_;
        return fail(std::move(message));
    };

    bool first = true;
    for (;;) {
        bool has = false;
        if (Status s = next_key(first, has); !s) return s;
        if (!has) break;
        ++p_;
        auto key = parse_string();
        if (!key) return support::unexpected(std::move(key).error());
        std::size_t i = 0;
        while (i < count && f[i].name() != *key) ++i;
        if (i < count) {
            // The check comes before the value is read, so a repeated field does not overwrite the
            // first value. This differs from `read_value`, where the later one wins. Repeated
            // unknown keys are not noticed when unknown fields are allowed.
            if (was_seen(i)) return key_error(fmt::format("duplicate field `{}`", f[i].name()));
            if (Status s = colon(); !s) return s;
            if (Status s = f[i].read(*this); !s) {
                s.error().inside_key(f[i].name());
                return s;
            }
            mark_seen(i);
            continue;
        }
        if (options.unknown_fields == UnknownFields::Deny) {
            if (count == 0) return key_error(fmt::format("unknown field `{}`, there are no fields", *key));
            std::string expected;
            if (count == 1) {
                expected = fmt::format("`{}`", f[0].name());
            } else if (count == 2) {
                expected = fmt::format("`{}` or `{}`", f[0].name(), f[1].name());
            } else {
                expected = "one of ";
                for (std::size_t k = 0; k < count; ++k)
                    expected += fmt::format("{}`{}`", k ? ", " : "", f[k].name());
            }
            return key_error(fmt::format("unknown field `{}`, expected {}", *key, expected));
        }
        // The key text lives in the input or in scratch_, which skipping does not touch.
        if (Status s = colon(); !s) return s;
        // The value of an unknown field must still be well formed in outline, but it does not
        // count against the depth limit, as `skip_value` does not call `enter`.
        if (Status s = skip_value(); !s) {
            s.error().inside_key(*key);
            return s;
        }
    }
    depth_left_ = saved;
    ++p_;  // the closing brace that next_key saw
    // Runs after the whole object, since keys may come in any order. The first absent field in
    // list order is reported, and only for `Absent::Fails`; the array form above is stricter and
    // lets a field be absent only with `KeepsValue`.
    for (std::size_t i = 0; i < count; ++i) {
        if (!was_seen(i) && f[i].absent() == Field::Absent::Fails) {
            return fail(fmt::format("missing field `{}`", f[i].name()));
        }
    }
    return {};
}

Status Reader::extra_elements_error(std::size_t read) {
    // Text made from a value: more elements than fields is a length error over the whole array.
    std::size_t total = read;
    bool first = false;
    for (;;) {
        bool has = false;
        if (Status s = next_element(first, has); !s) return s;
        if (!has) break;
        if (Status s = skip_value(); !s) return s;
        ++total;
    }
    ++p_;
    // The count began at the number of fields, so an equal total means nothing was left over. For
    // two fields, `[1,2,3]` ends with a total of 3 and the message "invalid length 3".
    if (total == read) return {};
    return fail(fmt::format("invalid length {}, expected fewer elements in array", total));
}

Status Reader::read_unit_variant(std::initializer_list<std::string_view> variants, std::size_t& index) {
    const int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    // A value that is not a string is reported as a syntax error here, not through
    // `fail_invalid_type`.
    if (c != '"') return support::unexpected(peek_syntax_error(Code::ExpectedSomeValue));
    ++p_;
    auto s = parse_string();
    if (!s) return support::unexpected(std::move(s).error());
    // Counts along with the search, so on a match it is the position of the name in `variants`.
    // Names are compared exactly, including case. After a failed search it equals the number of
    // variants and must not be used.
    index = 0;
    for (std::string_view v : variants) {
        if (v == *s) return {};
        ++index;
    }
    if (variants.size() == 0) return fail(fmt::format("unknown variant `{}`, there are no variants", *s));
    return fail(fmt::format("unknown variant `{}`, expected {}", *s, one_of(variants)));
}

Status Reader::read_struct_value(const Value& value, std::string_view name,
                                 std::initializer_list<Field> fields, StructOptions options) {
    // The limit is set to the largest count, so depth does not in practice stop a tree that is
    // already in memory.
    Reader r(std::string_view(), ReadOptions{UINT32_MAX});
    r.owned_ = to_compact_string(value);
    // The pointers can be set only once `owned_` holds its final text. They point into that
    // member, so `r` must stay where it is and `owned_` must not change while reading.
    r.begin_ = r.p_ = r.owned_.data();
    r.end_ = r.begin_ + r.owned_.size();
    // Line and column would refer to the generated text, which the caller has never seen, so
    // errors carry only the message and the path.
    r.positions_ = false;
    return r.read_struct(name, fields, options);
}

// ---------------------------------------------------------------------------------------------------------
// Whole texts

support::Expected<Value, ReadError> parse(std::string_view text, ReadOptions options) {
    Reader r(text, options);
    Value v;
    if (Status s = r.read_value(v); !s) return support::unexpected(std::move(s).error());
    // Reading the value stops at its last byte, so this call is what refuses anything but white
    // space after it.
    if (Status s = r.finish(); !s) return support::unexpected(std::move(s).error());
    return v;
}

Status read_struct(std::string_view text, std::string_view name, std::initializer_list<Field> fields,
                   StructOptions struct_options, ReadOptions options) {
    Reader r(text, options);
    if (Status s = r.read_struct(name, fields, struct_options); !s) return s;
    // Runs after the fields have been read, so a failure here can come when each field has already
    // been handled.
    return r.finish();
}

}  // namespace support::json

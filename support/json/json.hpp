// JSON on nlohmann-json: compact writing, and a strict reader that reports errors in a fixed style.
//
// Writing
//   to_compact_string(value)    no white space, object members in ascending byte order of their keys,
//                               non-ASCII written as is, invalid UTF-8 replaced by U+FFFD.
//   Writer                      members in the caller's order (records with a fixed member order).
//
// Reading. `Reader` walks the text once. Errors are `ReadError`s whose text is the message followed by
// " at line L column C" (lines from 1, columns counted in bytes), e.g.
//   "missing field `id` at line 1 column 2", "duplicate field `x` at line 1 column 15",
//   "invalid type: string \"a\", expected u16 at line 1 column 12", "trailing characters at line 1 column 3",
//   "EOF while parsing an object at line 1 column 1", "recursion limit exceeded at line 1 column 128".
// The error also records the member path where it happened ("routes[2].base"), shown by
// `ReadError::to_string_with_path()` as "routes[2].base: invalid type: ...".
//
//   struct Workspace { std::string id, name, root; std::uint16_t port = 0; std::uint64_t created_at = 0; };
//   Workspace w;
//   auto r = json::read_struct(bytes, "Workspace", {
//       json::field("id", w.id),
//       json::field("name", w.name),
//       json::field("root", w.root),
//       json::field("port", w.port).with_default(),      // absent: keeps the value already in w.port
//       json::field("createdAt", w.created_at),
//   });
//   if (!r) return support::unexpected(support::Error(r.error().to_string()));
//
// Structs are read from an object (members in any order; unknown members skipped, or refused with
// `UnknownFields::Deny`; a repeated known member refused) or from an array of the field values in field
// order. Field targets may be std::string, bool, any integer type (range-checked), double, Value (any JSON
// value; a key repeated in an object keeps its later value), std::optional<T> (null: nullopt; may be absent
// from an object, the target then keeps its value) and std::vector<T> of those; other types take a reader
// function `Status(Reader&, T&)` (a function or a lambda without captures).
// Errors are reported in text order: the first fault met stops reading, and absent members are looked at
// only after the closing brace. Positions: a malformed token at the offending byte; a wrong value just after
// that value (a container value: just before it); a duplicate or unknown member just after its key; a
// missing member or an array-form length error just after the closing brace or bracket. In the array form a
// field with a default may be left off at the end; more elements than fields are "trailing characters".
// `ReadError::category()` tells malformed or truncated text (Syntax, Eof) from well-formed JSON of the
// wrong shape (Data), e.g. to answer 400 or 422.
//
// Depth: every array or object entered on the way counts one level, the outermost included; reaching
// `ReadOptions::recursion_limit` levels fails with "recursion limit exceeded" (so 127 levels read under the
// default of 128). Skipped members are checked for well-formedness but not counted and may nest freely.
#pragma once

#include <nlohmann/json.hpp>

#include "support/expected.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace support::json {

using Value = nlohmann::json;

// ---------------------------------------------------------------------------------------------------------
// Writing

std::string to_compact_string(const Value& value);
void append_compact(std::string& out, const Value& value);

// `text` as a JSON string: `"` and `\` escaped, \b \t \n \f \r for those controls, \u00XX (lower-case hex)
// for the other characters below U+0020; everything else as is (invalid UTF-8 becomes U+FFFD).
void append_quoted(std::string& out, std::string_view text);

// Appends compact JSON to a string, with the members in the order they are written.
//   json::Writer w(out);
//   w.begin_object().member("id", id).member("port", port).key("policy").value(policy).end_object();
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& string(std::string_view text);
    Writer& boolean(bool b);
    Writer& null();
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& number(T n) {
        if constexpr (std::is_signed_v<T>) return signed_number(static_cast<std::int64_t>(n));
        else return unsigned_number(static_cast<std::uint64_t>(n));
    }
    Writer& number(double d);  // shortest form that reads back as the same number; NaN and infinity: null
    Writer& value(const Value& v);  // compact, keys in byte order

    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return write(v);
    }

private:
    Writer& write(std::string_view s) { return string(s); }
    Writer& write(const std::string& s) { return string(s); }
    Writer& write(const char* s) { return string(s); }
    Writer& write(bool b) { return boolean(b); }
    Writer& write(double d) { return number(d); }
    Writer& write(const Value& v) { return value(v); }
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Writer& write(T n) {
        return number(n);
    }
    template <class T>
    Writer& write(const std::optional<T>& v) {
        return v ? write(*v) : null();
    }
    template <class T>
    Writer& write(const std::vector<T>& items) {
        begin_array();
        for (const auto& item : items) write(item);
        return end_array();
    }

    Writer& unsigned_number(std::uint64_t n);
    Writer& signed_number(std::int64_t n);
    void separate();

    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

// ---------------------------------------------------------------------------------------------------------
// Reading

enum class ErrorCategory {
    Syntax,  // malformed JSON
    Eof,     // the text ended early
    Data,    // well-formed JSON of the wrong shape (missing, duplicate or unknown field, type, range)
};

class ReadError {
public:
    ReadError(ErrorCategory category, std::string message, std::size_t line, std::size_t column)
        : category_(category), message_(std::move(message)), line_(line), column_(column) {}

    ErrorCategory category() const { return category_; }
    bool is_data() const { return category_ == ErrorCategory::Data; }
    // The message without position, e.g. "missing field `id`".
    const std::string& message() const { return message_; }
    // Line 0 means the error has no position (values read by `read_struct_value`).
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

    // "a.b[2].c"; empty when the error is at the top level.
    std::string path() const;

    // "{message} at line {line} column {column}" (the message alone without position).
    std::string to_string() const;
    // "{path}: " before `to_string()` when the path is not empty.
    std::string to_string_with_path() const;

    // Used by readers on the way out: the error happened inside this member / element.
    ReadError& inside_key(std::string_view key);
    ReadError& inside_index(std::size_t index);

private:
    struct Segment {
        std::string key;
        std::size_t index = 0;
        bool is_index = false;
    };

    ErrorCategory category_;
    std::string message_;
    std::size_t line_;
    std::size_t column_;
    std::vector<Segment> path_;  // innermost first
};

using Status = support::Expected<void, ReadError>;

struct ReadOptions {
    std::uint32_t recursion_limit = 128;
};

enum class UnknownFields { Ignore, Deny };

struct StructOptions {
    UnknownFields unknown_fields = UnknownFields::Ignore;
    bool allow_array = true;  // also read the struct from an array of its field values
};

// What the next value is, without consuming it.
enum class Kind { Null, Bool, Number, String, Array, Object, End, Invalid };

class Reader;
class Field;

// Range-checked integer expectation names as the messages use them ("u16", "i64", ...).
template <std::integral T>
constexpr std::string_view integer_name() {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}

class Reader {
public:
    explicit Reader(std::string_view text, ReadOptions options = {});

    // Values. Each reads one whole value (leading white space skipped) into `out`. `expected` names the
    // value in the invalid-type error (e.g. "socket address" for a string parsed further by the caller).
    Status read_string(std::string& out, std::string_view expected = "a string");
    Status read_bool(bool& out);
    Status read_double(double& out);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Status read_integer(T& out);
    // Any JSON value; a key repeated in one object keeps its later value.
    Status read_value(Value& out);
    // Any well-formed JSON value, not kept and not counted against the recursion limit.
    Status skip_value();
    // null → nullopt, else `read(*this, value)`.
    template <class T, class F>
    Status read_optional(std::optional<T>& out, F&& read);
    // An array; `element(Reader&, std::size_t index)` reads each element. `expected` names the
    // sequence in the invalid-type error ("a sequence" for plain lists).
    template <class F>
    Status read_array(F&& element, std::string_view expected = "a sequence");
    // A struct named `name` ("struct {name}" in errors); see the file comment.
    Status read_struct(std::string_view name, std::initializer_list<Field> fields,
                       StructOptions options = {});
    // A string naming one of `variants` (unit enum variants); `index` receives its position.
    Status read_unit_variant(std::initializer_list<std::string_view> variants, std::size_t& index);

    // After the top-level value: only JSON white space may follow.
    Status finish();

    // Looks at the next value (white space skipped).
    Kind peek_kind();

    // For custom readers: an error with `message`, positioned where the reader stands (right after the
    // value just read), of the data category.
    ReadError error_here(std::string message) const;
    Status fail(std::string message) const { return support::unexpected(error_here(std::move(message))); }
    // The invalid-type error for the next value ("invalid type: map, expected {expected}"); scalars are
    // consumed to describe them, as the message needs their text.
    Status fail_invalid_type(std::string_view expected);

    // Reads a whole struct from an already parsed value, with messages as from text but without
    // positions; an array with more elements than fields fails with
    // "invalid length {n}, expected fewer elements in array".
    static Status read_struct_value(const Value& value, std::string_view name,
                                    std::initializer_list<Field> fields, StructOptions options = {});

private:
    struct Number {
        enum class Kind { U64, I64, F64 } kind;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0;
    };
    enum class Code : std::uint8_t {
        EofWhileParsingList,
        EofWhileParsingObject,
        EofWhileParsingString,
        EofWhileParsingValue,
        ExpectedColon,
        ExpectedListCommaOrEnd,
        ExpectedObjectCommaOrEnd,
        ExpectedSomeIdent,
        ExpectedSomeValue,
        InvalidEscape,
        InvalidNumber,
        NumberOutOfRange,
        InvalidUnicodeCodePoint,
        ControlCharacterWhileParsingString,
        KeyMustBeAString,
        LoneLeadingSurrogateInHexEscape,
        TrailingComma,
        TrailingCharacters,
        UnexpectedEndOfHexEscape,
        RecursionLimitExceeded,
    };

    int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
    int skip_ws();
    ReadError syntax_error(Code code) const;       // at the last consumed byte
    ReadError peek_syntax_error(Code code) const;  // at the next byte
    ReadError data_error(std::string message) const;
    Status enter(std::uint32_t& saved);
    Status parse_ident(std::string_view rest);
    support::Expected<Number, ReadError> parse_number(bool positive);
    Status skip_number();
    support::Expected<std::string_view, ReadError> parse_string();  // after the opening quote
    Status skip_string();
    Status integer_from(const Number& n, std::string_view expected, std::int64_t min, std::uint64_t max,
                        std::uint64_t& u, std::int64_t& i);
    Status read_number(Number& n, std::string_view expected);
    Status next_element(bool& first, bool& has);
    Status end_array();
    Status next_key(bool& first, bool& has);
    Status colon();
    Status end_object();
    Status read_struct_fields(std::string_view name, std::initializer_list<Field> fields,
                              StructOptions options);
    Status extra_elements_error(std::size_t read);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::uint32_t depth_left_;
    bool positions_ = true;  // false while reading text made from a value
    std::string scratch_;
    std::vector<char> frames_;  // open containers while skipping
    std::string owned_;  // text made by read_struct_value
};

// One member of a struct: its name, where its value goes and what absence means.
class Field {
public:
    enum class Absent : std::uint8_t {
        Fails,      // "missing field `{}`"
        KeepsValue, // the target keeps what it holds (the default the caller put there)
        IsNone,     // std::optional: nullopt in object form; required in array form
    };

    template <class T>
    using ReadFn = Status (*)(Reader&, T&);

    // Target with a built-in reader.
    template <class T>
    Field(std::string_view name, T& target);
    // Target with its own reader.
    template <class T>
    Field(std::string_view name, T& target, std::type_identity_t<ReadFn<T>> read)
        : name_(name),
          target_(&target),
          fn_(reinterpret_cast<void (*)()>(read)),
          thunk_([](Reader& r, void* t, void (*f)()) {
              return reinterpret_cast<ReadFn<T>>(f)(r, *static_cast<T*>(t));
          }),
          absent_(Absent::Fails) {}

    // Absent from the text: the target keeps its value.
    Field with_default() && {
        absent_ = Absent::KeepsValue;
        return std::move(*this);
    }

    std::string_view name() const { return name_; }
    Absent absent() const { return absent_; }
    Status read(Reader& r) const { return thunk_(r, target_, fn_); }

private:
    std::string_view name_;
    void* target_;
    void (*fn_)();
    Status (*thunk_)(Reader&, void*, void (*)());
    Absent absent_;
};

template <class T>
Field field(std::string_view name, T& target) {
    return Field(name, target);
}
template <class T>
Field field(std::string_view name, T& target, std::type_identity_t<Field::ReadFn<T>> read) {
    return Field(name, target, read);
}

// Whole-text helpers: read one value and require that only white space follows.
support::Expected<Value, ReadError> parse(std::string_view text, ReadOptions options = {});
Status read_struct(std::string_view text, std::string_view name, std::initializer_list<Field> fields,
                   StructOptions struct_options = {}, ReadOptions options = {});
// `body(Reader&)` reads the value; then `finish()`.
template <class F>
Status read(std::string_view text, F&& body, ReadOptions options = {}) {
    Reader r(text, options);
    if (Status s = body(r); !s) return s;
    return r.finish();
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; the expectation part of unknown-field/variant messages.
std::string one_of(std::initializer_list<std::string_view> names);

// ---------------------------------------------------------------------------------------------------------
// Implementation of the templates.

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
Status read_builtin(Reader& r, T& out) {
    if constexpr (std::same_as<T, std::string>) {
        return r.read_string(out);
    } else if constexpr (std::same_as<T, bool>) {
        return r.read_bool(out);
    } else if constexpr (std::integral<T>) {
        return r.read_integer(out);
    } else if constexpr (std::same_as<T, double>) {
        return r.read_double(out);
    } else if constexpr (std::same_as<T, Value>) {
        return r.read_value(out);
    } else if constexpr (IsOptional<T>::value) {
        return r.read_optional(out,
                               [](Reader& rr, typename T::value_type& v) { return read_builtin(rr, v); });
    } else if constexpr (IsVector<T>::value) {
        out.clear();
        return r.read_array([&out](Reader& rr, std::size_t) {
            out.emplace_back();
            return read_builtin(rr, out.back());
        });
    } else {
        static_assert(sizeof(T) == 0, "no built-in JSON reader for this type; pass a reader function");
    }
}

}  // namespace detail

template <class T>
Field::Field(std::string_view name, T& target)
    : name_(name), target_(&target), fn_(nullptr),
      thunk_([](Reader& r, void* t, void (*)()) { return detail::read_builtin(r, *static_cast<T*>(t)); }),
      absent_(detail::IsOptional<T>::value ? Absent::IsNone : Absent::Fails) {}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Status Reader::read_integer(T& out) {
    Number n{};
    if (Status s = read_number(n, integer_name<T>()); !s) return s;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (Status s = integer_from(n, integer_name<T>(), min, max, u, i); !s) return s;
    if constexpr (std::is_signed_v<T>) out = static_cast<T>(i);
    else out = static_cast<T>(u);
    return {};
}

template <class T, class F>
Status Reader::read_optional(std::optional<T>& out, F&& read) {
    if (skip_ws() == 'n') {
        ++p_;
        if (Status s = parse_ident("ull"); !s) return s;
        out.reset();
        return {};
    }
    T value{};
    if (Status s = read(*this, value); !s) return s;
    out = std::move(value);
    return {};
}

template <class F>
Status Reader::read_array(F&& element, std::string_view expected) {
    int c = skip_ws();
    if (c < 0) return support::unexpected(peek_syntax_error(Code::EofWhileParsingValue));
    if (c != '[') return fail_invalid_type(expected);
    std::uint32_t saved = 0;
    if (Status s = enter(saved); !s) return s;
    ++p_;
    bool first = true;
    std::size_t index = 0;
    for (;;) {
        bool has = false;
        if (Status s = next_element(first, has); !s) return s;
        if (!has) break;
        if (Status s = element(*this, index); !s) {
            s.error().inside_index(index);
            return s;
        }
        ++index;
    }
    depth_left_ = saved;
    return end_array();
}

}  // namespace support::json

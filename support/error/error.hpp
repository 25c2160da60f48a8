// Error values: a message, at most one source error, and where the value was made.
//
// An error is either plain (a message, e.g. a context added by a caller) or typed: one variant of an
// error enumeration described by an `ErrorCatalog`. Errors are immutable and cheap to copy.
//
// Text forms:
//   to_string()        the message;
//   chain_string()     the messages of the error and its sources joined with ": "   (fmt "{:#}");
//   debug_string()     the message, then "Caused by:" and each source on its own line, indented by four
//                      spaces; a captured location follows in parentheses          (fmt "{:?}");
//   debug_alt_string() the variant as a structure with `source` and `meta`          (fmt "{:#?}").
//
// Location capture is decided once per process, at the first error made: it is on when TOLVANE_BACKTRACE
// is "1" or "full", or TOLVANE_ERROR_LOCATION is "1".
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace support {

// Where an error value was made; empty while location capture is off.
struct Location {
    const char* file = nullptr;
    unsigned line = 0;
    bool empty() const { return file == nullptr; }
};

// One variant of an error type. An empty message means "Type::Variant".
struct ErrorVariant {
    std::string_view name;
    std::string_view message;
};

// Describes an error enumeration. Specialise it next to the enumeration:
//
//   enum class BindError { Sockets, CreateQuicEndpoint };
//   template <> struct support::ErrorCatalog<BindError> {
//       static constexpr std::string_view type_name = "BindError";
//       static constexpr ErrorVariant variants[] = {
//           {"Sockets", "Failed to bind sockets"},
//           {"CreateQuicEndpoint", "Failed to create internal QUIC endpoint"},
//       };
//   };
//
// A type with a single form (a structure in spirit) uses one variant with an empty name; its debug
// structure is then named after the type.
template <class E>
struct ErrorCatalog;

template <class E>
concept ErrorEnum = std::is_enum_v<E> && requires {
    { ErrorCatalog<E>::type_name } -> std::convertible_to<std::string_view>;
    ErrorCatalog<E>::variants[0];
};

namespace detail {

struct ErrorType {
    std::string_view name;
    const ErrorVariant* variants;
    std::size_t count;
};

template <ErrorEnum E>
inline constexpr ErrorType error_type_of{ErrorCatalog<E>::type_name, ErrorCatalog<E>::variants,
                                         std::size(ErrorCatalog<E>::variants)};

struct ErrorNode;

}  // namespace detail

class Error {
public:
    // A plain error: only a message.
    explicit Error(std::string message, std::source_location where = std::source_location::current());

    // A typed error with the variant's own message.
    template <ErrorEnum E>
    Error(E variant, std::optional<Error> source = std::nullopt,
          std::source_location where = std::source_location::current())
        : Error(&detail::error_type_of<E>, static_cast<int>(variant), std::string(), std::move(source),
                where) {}

    // A typed error whose message is made at run time (variants that carry fields).
    template <ErrorEnum E>
    static Error with_message(E variant, std::string message, std::optional<Error> source = std::nullopt,
                              std::source_location where = std::source_location::current()) {
        return Error(&detail::error_type_of<E>, static_cast<int>(variant), std::move(message),
                     std::move(source), where);
    }

    // An operating-system error (errno), with the system's text as message.
    static Error from_errno(int err, std::source_location where = std::source_location::current());
    static Error from_error_code(std::error_code ec,
                                 std::source_location where = std::source_location::current());

    std::string_view message() const;
    const Error* source() const;
    const Location& location() const;
    // The system error this value wraps, if it was made from one.
    std::optional<std::error_code> error_code() const;

    // Empty for plain errors.
    std::string_view type_name() const;
    std::string_view variant_name() const;

    // Whether this error (not its sources) is the given variant.
    template <ErrorEnum E>
    bool is(E variant) const {
        return type_ == &detail::error_type_of<E> && code_ == static_cast<int>(variant);
    }
    // This error's variant, when it is of type E.
    template <ErrorEnum E>
    std::optional<E> kind() const {
        if (type_ != &detail::error_type_of<E>) return std::nullopt;
        return static_cast<E>(code_);
    }
    // The first error in the chain (this one included) that is of type E.
    template <ErrorEnum E>
    const Error* find() const {
        for (const Error* e = this; e != nullptr; e = e->source()) {
            if (e->type_ == &detail::error_type_of<E>) return e;
        }
        return nullptr;
    }

    // A new plain error with `context` as message and this error as source.
    Error context(std::string context, std::source_location where = std::source_location::current()) const;

    std::string to_string() const;
    std::string chain_string() const;
    std::string debug_string() const;
    std::string debug_alt_string() const;

    // Switches location capture on or off for the rest of the process (tests).
    static void set_location_capture(bool on);

private:
    Error(const detail::ErrorType* type, int code, std::string message, std::optional<Error> source,
          std::source_location where);

    const detail::ErrorType* type_ = nullptr;
    int code_ = 0;
    std::shared_ptr<const detail::ErrorNode> node_;
};

}  // namespace support

// "{}" message, "{:#}" chain, "{:?}" debug, "{:#?}" alternate debug.
template <>
struct fmt::formatter<support::Error> {
    bool alternate = false;
    bool debug = false;

    constexpr auto parse(format_parse_context& ctx) {
        auto it = ctx.begin();
        if (it != ctx.end() && *it == '#') {
            alternate = true;
            ++it;
        }
        if (it != ctx.end() && *it == '?') {
            debug = true;
            ++it;
        }
        return it;
    }

    template <class Ctx>
    auto format(const support::Error& e, Ctx& ctx) const {
        std::string text = debug ? (alternate ? e.debug_alt_string() : e.debug_string())
                                 : (alternate ? e.chain_string() : e.to_string());
        return fmt::format_to(ctx.out(), "{}", text);
    }
};

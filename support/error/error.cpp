/*
 * Builds error values and renders them as text. The constructors fill a heap node with the
 * message, source and location, then publish it as a pointer to const, so copies of an error share
 * one node. Sources nest inside nodes, forming the chain that the text functions walk from the
 * outermost error inwards. Whether a location is recorded depends on a process-wide atomic,
 * settled from the environment on first use unless it was set explicitly before.
 */
#include "support/error/error.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace support {

namespace detail {

// The text of `message` lives either in this node's `owned_message` or in the variant table.
// Copying a node copies the view but not its target, so a copy that owns its text must point
// `message` at its own string again.
struct ErrorNode {
    std::string owned_message;
    std::string_view message;
    std::optional<Error> source;
    Location location;
    std::optional<std::error_code> code;
};

}  // namespace detail

namespace {

// 0 = not decided yet, 1 = off, 2 = on.
std::atomic<int> capture_state{0};

bool env_is(const char* name, std::initializer_list<std::string_view> values) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    for (auto want : values) {
        if (want == v) return true;
    }
    return false;
}

// The answer is cached, so changing the environment after the first call has no effect.
bool location_capture_on() {
    int state = capture_state.load(std::memory_order_acquire);
    if (state == 0) {
        bool on = env_is("TOLVANE_BACKTRACE", {"1", "full"}) || env_is("TOLVANE_ERROR_LOCATION", {"1"});
        int expected = 0;
        // The exchange succeeds only from 0. If another thread or set_location_capture decided
        // meanwhile, that decision stands, and the reload below returns it instead of the local
        // `on`.
        capture_state.compare_exchange_strong(expected, on ? 2 : 1, std::memory_order_acq_rel);
        state = capture_state.load(std::memory_order_acquire);
    }
    return state == 2;
}

Location capture(const std::source_location& where) {
    if (!location_capture_on()) return {};
    return Location{where.file_name(), static_cast<unsigned>(where.line())};
}

// Type "BindError" with variant "Sockets" gives "BindError::Sockets"; an empty variant name gives
// just "BindError".
std::string variant_label(std::string_view type, std::string_view variant) {
    if (variant.empty()) return std::string(type);
    return fmt::format("{}::{}", type, variant);
}

}  // namespace

Error::Error(std::string message, std::source_location where) {
    auto node = std::make_shared<detail::ErrorNode>();
    node->owned_message = std::move(message);
    // Taken only after the move into the node: the view must refer to the string that lives as
    // long as the node.
    node->message = node->owned_message;
    node->location = capture(where);
    node_ = std::move(node);
}

// Picks the message in order: the caller's text, the variant's fixed text, then the generated
// label. `code` indexes the variant table unchecked, so enumerators must count up from 0 in the
// table's order.
Error::Error(const detail::ErrorType* type, int code, std::string message, std::optional<Error> source,
             std::source_location where)
    : type_(type), code_(code) {
    auto node = std::make_shared<detail::ErrorNode>();
    const ErrorVariant& v = type->variants[static_cast<std::size_t>(code)];
    if (!message.empty()) {
        node->owned_message = std::move(message);
        node->message = node->owned_message;
    } else if (!v.message.empty()) {
        // No copy here: the view refers to the text named by the catalog, which must outlive the
        // error.
        node->message = v.message;
    } else {
        node->owned_message = variant_label(type->name, v.name);
        node->message = node->owned_message;
    }
    node->source = std::move(source);
    node->location = capture(where);
    node_ = std::move(node);
}

Error Error::from_errno(int err, std::source_location where) {
    return from_error_code(std::error_code(err, std::system_category()), where);
}

Error Error::from_error_code(std::error_code ec, std::source_location where) {
    Error e(ec.message(), where);
    // The published node is const, so adding the code means copying it, changing the copy and
    // swapping it in.
    auto node = std::make_shared<detail::ErrorNode>(*e.node_);
    node->message = node->owned_message;
    node->code = ec;
    e.node_ = std::move(node);
    return e;
}

std::string_view Error::message() const { return node_->message; }

const Error* Error::source() const { return node_->source ? &*node_->source : nullptr; }

const Location& Error::location() const { return node_->location; }

std::optional<std::error_code> Error::error_code() const { return node_->code; }

std::string_view Error::type_name() const { return type_ ? type_->name : std::string_view(); }

std::string_view Error::variant_name() const {
    return type_ ? type_->variants[static_cast<std::size_t>(code_)].name : std::string_view();
}

// The result has no type of its own, so is() and kind() no longer match on it; find() still
// reaches the typed error through the source.
Error Error::context(std::string context, std::source_location where) const {
    Error e(std::move(context), where);
    auto node = std::make_shared<detail::ErrorNode>(*e.node_);
    node->message = node->owned_message;
    node->source = *this;
    e.node_ = std::move(node);
    return e;
}

std::string Error::to_string() const { return std::string(message()); }

std::string Error::chain_string() const {
    std::string out(message());
    for (const Error* s = source(); s != nullptr; s = s->source()) {
        out += ": ";
        out += s->message();
    }
    return out;
}

// Error "a" made at f.cpp:3 with source "b" without a location gives "a (f.cpp:3)", "Caused by:"
// and an indented "b", each on its own line.
std::string Error::debug_string() const {
    std::string out(message());
    if (!location().empty()) out += fmt::format(" ({}:{})", location().file, location().line);
    if (source() == nullptr) return out;
    out += "\nCaused by:";
    for (const Error* s = source(); s != nullptr; s = s->source()) {
        out += "\n    ";
        out += s->message();
        if (!s->location().empty()) out += fmt::format(" ({}:{})", s->location().file, s->location().line);
    }
    return out;
}

// Recurses through the sources, so each one appears nested in its parent. A plain error "x"
// without location gives: Error { message: "x", meta: Meta { location: None } }.
std::string Error::debug_alt_string() const {
    std::string name;
    if (type_ == nullptr) {
        name = "Error";
    } else {
        std::string_view variant = variant_name();
        name = std::string(variant.empty() ? type_name() : variant);
    }
    std::string meta = location().empty() ? "Meta { location: None }"
                                          : fmt::format("Meta {{ location: {}:{} }}", location().file,
                                                        location().line);
    std::string out = name + " { ";
    if (type_ == nullptr) out += fmt::format("message: {:?}, ", std::string(message()));
    if (source() != nullptr) out += "source: " + source()->debug_alt_string() + ", ";
    out += "meta: " + meta + " }";
    return out;
}

void Error::set_location_capture(bool on) { capture_state.store(on ? 2 : 1, std::memory_order_release); }

}  // namespace support

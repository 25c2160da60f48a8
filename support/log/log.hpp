// Structured logging: events with a target, a level, a message and fields, optionally inside spans whose
// fields show on every event within them. Output goes to standard error through spdlog once `install()`
// has run; tests collect events with `Capture`.
//
// Events
//   TLOG_INFO("taln::socket", "bound {}", addr);
//   TLOG_DEBUG("taln::_events::conn::connected", {{"remote", short_id}, {"alpn", alpn}}, "connected");
//   TLOG_WARN("tolvane_daemon::engine", span_, "sweep failed: {:#}", err);           // explicit span
//   TLOG_TRACE("taln::socket", span_, {{"addr", a}}, "generated new addr");         // both
// The target must be a constant expression (a string literal): every call site caches whether its target
// and level pass the filter, and the fields and format arguments are only evaluated when they do.
// Field values are formatted with "{}" (fmt) when the event is made; the message uses fmt's compile-time
// checked format strings. For a target known only at run time use `enabled()` and `emit()`.
//
// Spans
//   log::Span span = TSPAN_INFO("taln::endpoint", "connect", {{"me", me}, {"alpn", alpn}});
//   span.record("remote", remote_short);                 // fields may be filled in after opening
//   { auto entered = span.enter(); TLOG_DEBUG("taln::endpoint", "dialing"); }   // shows connect{...}
//   log::Span child = TSPAN_DEBUG("taln::endpoint", span, "attempt");           // explicit parent
// A span is a cheap shared handle; it closes when the last copy goes. A span whose target and level do not
// pass the filter is empty: recording on it does nothing and it shows nowhere.
// A new span's parent is the explicitly given span (none when that one is empty), else the thread's
// current span.
//
// Spans and coroutines. The thread's current span is set by `Span::enter()` and restored when the returned
// guard goes. Never hold an `Entered` guard across a `co_await`: the coroutine may resume on another thread
// and other code runs on this one meanwhile. A task or actor instead keeps its `Span` (passed in when it is
// spawned, e.g. `Span::current()` of the spawner, or a span opened for it) and names it explicitly on its
// events and child spans; `enter()` is for synchronous stretches.
//
// Filter directives (SPDLOG_LEVEL), comma-separated:
//   `level`          the default for targets no other directive matches (`trace`, `debug`, `info`, `warn`,
//                    `error`, `off`, any letter case);
//   `target=level`   for `target` and every target below it in the `::` hierarchy (`taln::socket` matches
//                    `taln::socket` and `taln::socket::transports`, not `taln::sockets`); the longest
//                    matching target wins;
//   `target`         the same as `target=trace`.
// Without a bare level the default is `off`. `install()` uses the variable when it is set, non-empty and
// every directive in it is valid; otherwise it uses `tolvane_daemon=info`, and says once on standard error
// which directives it did not understand. `NO_COLOR` set to a non-empty value turns colour off.
//
// Output, one line per event on standard error (UTC time; colour codes around level, span names, target
// and field names unless NO_COLOR):
//   2025-01-02T03:04:05.678901Z  INFO endpoint{id=ab12}:connect{me=ab12}: taln::endpoint: dialing attempt=1
//
// Tests
//   log::Capture cap("taln::socket=trace");        // process-wide while it lives; the newest one collects
//   ... code under test ...
//   auto e = cap.find("generated new addr");       // CapturedEvent: level, target, message, fields, spans
//   EXPECT_EQ(e->field("addr"), "1.2.3.4:5");       // event field, else the innermost span's
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The most verbose level a target lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

inline constexpr bool passes(Level level, LevelFilter filter) {
    return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// One key = value pair of an event or a span. The value is formatted with "{}" when the field is made.
struct Field {
    std::string key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v != nullptr ? v : "") {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, std::string&& v) : key(k), value(std::move(v)) {}
    template <class T>
    Field(std::string_view k, const T& v) : key(k), value(fmt::format("{}", v)) {}

    friend bool operator==(const Field&, const Field&) = default;
};

// A parsed set of filter directives.
class Filter {
public:
    struct Directive {
        std::string target;  // never empty
        LevelFilter level;
        friend bool operator==(const Directive&, const Directive&) = default;
    };

    // Lets nothing through.
    Filter() = default;

    // Parses `text`; directives that do not parse are left out and their texts appended to `invalid`.
    // Empty directives (",,", a trailing comma) are skipped without complaint.
    static Filter parse(std::string_view text, std::vector<std::string>* invalid = nullptr);

    // The daemon's default, `tolvane_daemon=info`.
    static Filter daemon_default();

    // What `install()` uses: SPDLOG_LEVEL when it is set, non-empty and fully valid, else the daemon's
    // default. `warning` (when given) receives the complaint about invalid directives, if there is one.
    static Filter from_env(std::string* warning = nullptr);

    LevelFilter level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return passes(level, level_for(target)); }

    LevelFilter default_level() const { return default_; }
    // Target directives, longest target first.
    const std::vector<Directive>& directives() const { return directives_; }

    // Canonical text form, e.g. "info,taln::socket=trace".
    std::string to_string() const;

private:
    LevelFilter default_ = LevelFilter::Off;
    std::vector<Directive> directives_;
};

// Installs the standard-error sink with the filter from the environment (`Filter::from_env`) and colour
// unless NO_COLOR is set and non-empty. Only the first install in a process takes effect; later calls
// change nothing and return false.
bool install();
bool install(Filter filter, bool color);
bool is_installed();

// A static description of one logging call site, with a cache of whether it passes the current filter.
class CallSite {
public:
    constexpr CallSite(std::string_view target, Level level) : target_(target), level_(level) {}
    CallSite(const CallSite&) = delete;
    CallSite& operator=(const CallSite&) = delete;

    std::string_view target() const { return target_; }
    Level level() const { return level_; }

    bool enabled() const noexcept;

private:
    bool refresh() const noexcept;

    std::string_view target_;
    Level level_;
    // (generation << 1) | enabled; generation 0 never matches.
    mutable std::atomic<std::uint32_t> state_{0};
};

namespace detail {
struct SpanData;
struct SpanAccess;
extern std::atomic<std::uint32_t> generation;
}  // namespace detail

inline bool CallSite::enabled() const noexcept {
    std::uint32_t s = state_.load(std::memory_order_relaxed);
    if ((s >> 1) == detail::generation.load(std::memory_order_relaxed)) return (s & 1U) != 0;
    return refresh();
}

class Span;

// Makes a span the thread's current one until it goes; see "Spans and coroutines" above.
class [[nodiscard]] Entered {
public:
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    Entered(Entered&&) = delete;
    Entered& operator=(Entered&&) = delete;
    ~Entered();

private:
    friend class Span;
    explicit Entered(const std::shared_ptr<detail::SpanData>& span);

    std::shared_ptr<detail::SpanData> previous_;
    const void* thread_ = nullptr;  // the entering thread's marker; null when nothing was entered
};

class Span {
public:
    // An empty span.
    Span() = default;

    bool is_enabled() const { return data_ != nullptr; }
    explicit operator bool() const { return is_enabled(); }

    // The span's name; empty for an empty span.
    std::string_view name() const;

    // Sets a field, replacing an earlier value of the same key. Nothing happens (and `value` is not
    // formatted) on an empty span.
    template <class T>
    void record(std::string_view key, const T& value) const {
        if (data_) record_field(Field(key, value));
    }

    Entered enter() const { return Entered(data_); }

    // The thread's current span (possibly empty).
    static Span current();

    // Opens a span without a cached call site (targets known at run time).
    static Span open(Level level, std::string_view target, std::string_view name,
                     std::initializer_list<Field> fields = {});
    static Span open(Level level, std::string_view target, const Span& parent, std::string_view name,
                     std::initializer_list<Field> fields = {});

private:
    friend struct detail::SpanAccess;
    explicit Span(std::shared_ptr<detail::SpanData> data) : data_(std::move(data)) {}
    void record_field(Field field) const;

    std::shared_ptr<detail::SpanData> data_;
};

// Whether an event of this level and target would be recorded now (uncached).
bool enabled(Level level, std::string_view target);

// Records an event unconditionally (callers check `enabled` first). `span` null means the current span.
void emit(Level level, std::string_view target, const Span* span, std::initializer_list<Field> fields,
          std::string message);

// One captured span, outermost first in `CapturedEvent::spans`.
struct CapturedSpan {
    std::string name;
    std::string target;
    std::vector<Field> fields;
};

struct CapturedEvent {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;       // the event's own fields
    std::vector<CapturedSpan> spans;  // the spans it was inside, outermost first

    // The value of `key`: the event's own field, else the innermost span field with that key.
    std::optional<std::string> field(std::string_view key) const;
    // Whether the event was inside a span of this name.
    bool in_span(std::string_view name) const;
};

// Collects every event and span that passes `filter`, process-wide, while it lives; events then do not
// reach the standard-error sink. Captures nest: the newest one collects. Thread-safe.
class Capture {
public:
    explicit Capture(std::string_view filter = "trace");
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events whose target is `target` or below it.
    std::vector<CapturedEvent> events_for(std::string_view target) const;
    // The first event whose message contains `text`.
    std::optional<CapturedEvent> find(std::string_view text) const;
    std::size_t size() const;
    void clear();

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace detail {

void emit_at(const CallSite& site, const Span* span, std::initializer_list<Field> fields,
             fmt::string_view format, fmt::format_args args);

template <class... Args>
void emit(const CallSite& site, fmt::format_string<Args...> format, Args&&... args) {
    emit_at(site, nullptr, {}, format, fmt::make_format_args(args...));
}
template <class... Args>
void emit(const CallSite& site, std::initializer_list<Field> fields, fmt::format_string<Args...> format,
          Args&&... args) {
    emit_at(site, nullptr, fields, format, fmt::make_format_args(args...));
}
template <class... Args>
void emit(const CallSite& site, const Span& span, fmt::format_string<Args...> format, Args&&... args) {
    emit_at(site, &span, {}, format, fmt::make_format_args(args...));
}
template <class... Args>
void emit(const CallSite& site, const Span& span, std::initializer_list<Field> fields,
          fmt::format_string<Args...> format, Args&&... args) {
    emit_at(site, &span, fields, format, fmt::make_format_args(args...));
}

Span open_span(const CallSite& site, std::string_view name, std::initializer_list<Field> fields = {});
Span open_span(const CallSite& site, const Span& parent, std::string_view name,
               std::initializer_list<Field> fields = {});

}  // namespace detail
}  // namespace support::log

#define TLOG_EVENT_(level, target, ...)                                                               \
    do {                                                                                              \
        static constinit ::support::log::CallSite tlog_site_{target, level};                          \
        if (tlog_site_.enabled()) ::support::log::detail::emit(tlog_site_, __VA_ARGS__);              \
    } while (false)

#define TLOG_TRACE(target, ...) TLOG_EVENT_(::support::log::Level::Trace, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG_EVENT_(::support::log::Level::Debug, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG_EVENT_(::support::log::Level::Info, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG_EVENT_(::support::log::Level::Warn, target, __VA_ARGS__)
#define TLOG_ERROR(target, ...) TLOG_EVENT_(::support::log::Level::Error, target, __VA_ARGS__)

// TSPAN_*(target, [parent,] name, [fields]) -> support::log::Span
#define TSPAN_(level, target, ...)                                                                    \
    ([&]() -> ::support::log::Span {                                                                  \
        static constinit ::support::log::CallSite tlog_site_{target, level};                          \
        if (!tlog_site_.enabled()) return ::support::log::Span();                                     \
        return ::support::log::detail::open_span(tlog_site_, __VA_ARGS__);                            \
    }())

#define TSPAN_TRACE(target, ...) TSPAN_(::support::log::Level::Trace, target, __VA_ARGS__)
#define TSPAN_DEBUG(target, ...) TSPAN_(::support::log::Level::Debug, target, __VA_ARGS__)
#define TSPAN_INFO(target, ...) TSPAN_(::support::log::Level::Info, target, __VA_ARGS__)
#define TSPAN_WARN(target, ...) TSPAN_(::support::log::Level::Warn, target, __VA_ARGS__)
#define TSPAN_ERROR(target, ...) TSPAN_(::support::log::Level::Error, target, __VA_ARGS__)

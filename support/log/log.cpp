/*
 * Turns logging calls into lines on standard error through spdlog, or into stored events while a
 * `Capture` lives. A call site asks whether its level and target pass the effective filter and
 * caches the answer against a generation counter, which is bumped when that filter changes. A
 * passing event goes to `dispatch_event`, which picks the newest capture, else the installed
 * logger, else drops it. Spans are shared nodes linked to their parents, with one current span per
 * thread. The process-wide `Dispatch` is guarded by its mutex, which is released before an event
 * is turned into a line or stored.
 */
#include "support/log/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace support::log {

namespace detail {

// Bumped whenever the effective filter changes; call sites recompute when theirs is older. Starts at 1
// so that a fresh call site (generation 0) always looks.
std::atomic<std::uint32_t> generation{1};

// The shared node behind `Span` handles. Only `fields` changes after `make_span` has filled the
// node, so `mu` guards that vector, while name, target and parent are read without it. The owning
// `parent` pointer keeps every ancestor alive as long as a descendant exists.
struct SpanData {
    std::string name;
    std::string target;
    Level level;
    std::shared_ptr<SpanData> parent;
    std::mutex mu;
    std::vector<Field> fields;
};

// Lets the free functions here build a `Span` from its data and reach that data, both of which are
// private to `Span`.
struct SpanAccess {
    static Span make(std::shared_ptr<SpanData> data) { return Span(std::move(data)); }
    static const std::shared_ptr<SpanData>& data(const Span& span) { return span.data_; }
};

}  // namespace detail

namespace {

// Owns a share of the current span, so the span stays alive while entered even if its last `Span`
// handle goes. Null means that the thread is in no span.
thread_local std::shared_ptr<detail::SpanData> t_current;

constexpr std::string_view default_directives = "tolvane_daemon=info";

}  // namespace

// Shared between the `Capture` and the dispatcher, so an event already on its way can still be
// stored while the capture is being destroyed. `mu` guards `events`; `filter` is set before the
// state is registered and not written afterwards.
struct Capture::State {
    Filter filter;
    mutable std::mutex mu;
    std::vector<CapturedEvent> events;
};

namespace {

// The process-wide routing state. `mu` guards every member, and callers of `effective` and
// `changed` must already hold it.
struct Dispatch {
    std::mutex mu;
    bool installed = false;
    Filter installed_filter;
    bool color = true;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<Capture::State>> captures;  // newest last

    // The newest capture's filter replaces the installed one entirely rather than combining with
    // it, so a capture can let through more or less than the log would. The reference is valid
    // only while `mu` is held.
    const Filter& effective() const {
        static const Filter off;
        if (!captures.empty()) return captures.back()->filter;
        return installed ? installed_filter : off;
    }
    // Must run under the same lock as the filter change itself; `refresh` relies on that to pair
    // an answer with the right generation.
    void changed() { detail::generation.fetch_add(1, std::memory_order_relaxed); }
};

// Never destroyed: threads may log while the process exits.
Dispatch& dispatch() {
    static Dispatch* d = new Dispatch;
    return *d;
}

// Matches ASCII letters in either case against the lower-case table. The digits count verbosity
// and so run opposite to the enum's values: "5" gives `Trace`, whose own value is 0, and "0" gives
// `Off`.
std::optional<LevelFilter> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, LevelFilter> names[] = {
        {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
        {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
        {"5", LevelFilter::Trace},     {"4", LevelFilter::Debug},     {"3", LevelFilter::Info},
        {"2", LevelFilter::Warn},      {"1", LevelFilter::Error},     {"0", LevelFilter::Off},
    };
    for (const auto& [name, level] : names) {
        // Equal lengths keep `name[i]` in range below and stop "inf" from matching "info".
        if (text.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != name[i]) {
                same = false;
                break;
            }
        }
        if (same) return level;
    }
    return std::nullopt;
}

// Checks characters only, not the `::` structure. Excluding "=", "," and blanks means a target
// written by `to_string` can be parsed back.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string_view filter_name(LevelFilter f) {
    switch (f) {
        case LevelFilter::Trace: return "trace";
        case LevelFilter::Debug: return "debug";
        case LevelFilter::Info: return "info";
        case LevelFilter::Warn: return "warn";
        case LevelFilter::Error: return "error";
        case LevelFilter::Off: return "off";
    }
    return "off";
}

// `target` is `prefix` or lies below it in the `::` hierarchy.
bool target_matches(std::string_view target, std::string_view prefix) {
    // A plain prefix is not enough: for the prefix `taln::socket`, the target `taln::sockets` has
    // "s" where "::" must follow and is refused, while `taln::socket::transports` passes.
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.compare(prefix.size(), 2, "::") == 0;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------------------
// Filter

Filter Filter::parse(std::string_view text, std::vector<std::string>* invalid) {
    Filter f;
    std::size_t start = 0;
    // `<=` allows one last round with an empty piece, after a trailing comma or for an empty text;
    // that piece is skipped. For "info,taln=debug" the pieces start at 0 and 5, and the next
    // start, 16, ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        std::string_view d = trim_ascii(text.substr(start, comma - start));
        // Advanced before any `continue`, so a skipped piece cannot repeat.
        start = comma + 1;
        if (d.empty()) continue;

        std::optional<Directive> directive;
        bool bare_level = false;
        LevelFilter level = LevelFilter::Off;
        // Splits at the first "=", so "a=b=info" is invalid because "b=info" is no level. Without
        // "=", a level name is tried before a target: "debug" sets the default, and a target of
        // that name needs the form "debug=trace".
        if (std::size_t eq = d.find('='); eq != std::string_view::npos) {
            std::string_view target = trim_ascii(d.substr(0, eq));
            std::optional<LevelFilter> l = parse_level(trim_ascii(d.substr(eq + 1)));
            if (l && valid_target(target)) directive = Directive{std::string(target), *l};
        } else if (std::optional<LevelFilter> l = parse_level(d)) {
            bare_level = true;
            level = *l;
        } else if (valid_target(d)) {
            directive = Directive{std::string(d), LevelFilter::Trace};
        }

        if (bare_level) {
            f.default_ = level;
        } else if (directive) {
            // A later directive for the same target replaces the earlier one.
            auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                                     [&](const Directive& x) { return x.target == directive->target; });
            if (same != f.directives_.end()) same->level = directive->level;
            else f.directives_.push_back(std::move(*directive));
        } else if (invalid != nullptr) {
            invalid->emplace_back(d);
        }
    }
    // Longest first lets `level_for` stop at the first match. Two different targets of equal
    // length cannot both match one event target, so their order matters only to `to_string`, where
    // the stable sort keeps the order of first appearance.
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    return f;
}

Filter Filter::daemon_default() { return parse(default_directives); }

Filter Filter::from_env(std::string* warning) {
    const char* value = std::getenv("SPDLOG_LEVEL");
    if (value == nullptr || *value == '\0') return daemon_default();
    std::vector<std::string> invalid;
    Filter f = parse(value, &invalid);
    // One bad directive discards the whole variable: "info,taln=loud" yields the daemon's default,
    // not "info".
    if (!invalid.empty()) {
        if (warning != nullptr) {
            std::string list;
            for (const std::string& d : invalid) list += fmt::format("{}`{}`", list.empty() ? "" : ", ", d);
            *warning = fmt::format("SPDLOG_LEVEL has invalid directives ({}); using the filter \"{}\"", list,
                                   default_directives);
        }
        return daemon_default();
    }
    // An explicit "off" also parses to an empty filter with default `Off`, so the text itself is
    // checked: "off" is kept and silences everything, while " , ," falls back to the default.
    if (f.default_ == LevelFilter::Off && f.directives_.empty() &&
        trim_ascii(value).find_first_not_of(", \t") == std::string_view::npos) {
        return daemon_default();  // only separators: as if unset
    }
    return f;
}

// Relies on the longest-first order set by `parse`: with "taln=info,taln::socket=trace", the
// target `taln::socket::transports` meets the longer directive first and gets `Trace`.
LevelFilter Filter::level_for(std::string_view target) const {
    for (const Directive& d : directives_) {
        if (target_matches(target, d.target)) return d.level;
    }
    return default_;
}

std::string Filter::to_string() const {
    std::string out;
    // An `Off` default is written only when there is nothing else, so the result is never empty,
    // and parsing it gives the same filter again.
    if (default_ != LevelFilter::Off || directives_.empty()) out += filter_name(default_);
    for (const Directive& d : directives_) {
        if (!out.empty()) out.push_back(',');
        out += fmt::format("{}={}", d.target, filter_name(d.level));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// Installing and dispatching

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Gives only the opening escape sequence; the caller must append the reset.
std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// `leading_space` separates event fields from the message before them; span fields follow "{"
// directly and need no such space.
template <class Fields>
void append_fields(std::string& out, const Fields& fields, bool color, bool leading_space) {
    bool first = true;
    for (const Field& f : fields) {
        if (!first || leading_space) out.push_back(' ');
        first = false;
        if (color) out += "\x1b[3m";
        out += f.key;
        if (color) out += "\x1b[0m";
        out.push_back('=');
        out += f.value;
    }
}

// One line: "LEVEL span{a=1}:child: target: message key=value ..." (spdlog adds the time).
std::string format_line(Level level, std::string_view target, detail::SpanData* span,
                        std::initializer_list<Field> fields, std::string_view message, bool color) {
    std::string out;
    out.reserve(64 + message.size());
    const std::string_view name = level_name(level);
    // Right-aligns the level in five columns: "INFO" gets one space, "ERROR" none. A level name
    // longer than five characters would make this unsigned subtraction wrap.
    out.append(5 - name.size(), ' ');
    if (color) out += level_color(level);
    out += name;
    if (color) out += "\x1b[0m";
    out.push_back(' ');

    // Parent links run from the innermost span to the root, so the chain is collected first and
    // then printed backwards. The raw pointers hold because the caller keeps `span` alive, and
    // each span owns its parent.
    std::vector<detail::SpanData*> chain;
    for (detail::SpanData* s = span; s != nullptr; s = s->parent.get()) chain.push_back(s);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        detail::SpanData& s = **it;
        if (color) out += "\x1b[1m";
        out += s.name;
        if (color) out += "\x1b[0m";
        // Another thread may be recording a field on this span. Each span is locked in turn, so a
        // line is consistent within a span but is no snapshot of the whole chain.
        std::lock_guard lock(s.mu);
        if (!s.fields.empty()) {
            out.push_back('{');
            append_fields(out, s.fields, color, false);
            out.push_back('}');
        }
        out.push_back(':');
    }
    if (!chain.empty()) out.push_back(' ');

    if (color) out += "\x1b[2m";
    out += target;
    out.push_back(':');
    if (color) out += "\x1b[0m";
    out.push_back(' ');
    out += message;
    append_fields(out, fields, color, true);
    return out;
}

// Copies the span fields as they are now, so a later `record` does not alter an event already
// captured.
CapturedEvent capture_event(Level level, std::string_view target, detail::SpanData* span,
                            std::initializer_list<Field> fields, std::string message) {
    CapturedEvent e{level, std::string(target), std::move(message), std::vector<Field>(fields), {}};
    for (detail::SpanData* s = span; s != nullptr; s = s->parent.get()) {
        std::lock_guard lock(s->mu);
        e.spans.push_back(CapturedSpan{s->name, s->target, s->fields});
    }
    std::reverse(e.spans.begin(), e.spans.end());
    return e;
}

// Does not check the filter; callers have done so. A non-null `span` that is empty puts the event
// in no span at all, rather than falling back to the thread's current one.
void dispatch_event(Level level, std::string_view target, const Span* span,
                    std::initializer_list<Field> fields, std::string message) {
    // The span the event is inside: the given one, else the thread's current one.
    detail::SpanData* in = span != nullptr ? detail::SpanAccess::data(*span).get() : t_current.get();

    std::shared_ptr<Capture::State> capture;
    std::shared_ptr<spdlog::logger> logger;
    bool color = false;
    {
        // Only copies shared pointers under the lock. The copies keep the target alive after the
        // lock goes, and formatting and output do not hold up other threads' filter checks.
        Dispatch& d = dispatch();
        std::lock_guard lock(d.mu);
        if (!d.captures.empty()) capture = d.captures.back();
        else if (d.installed) logger = d.logger, color = d.color;
    }
    if (capture) {
        CapturedEvent e = capture_event(level, target, in, fields, std::move(message));
        std::lock_guard lock(capture->mu);
        capture->events.push_back(std::move(e));
    } else if (logger) {
        logger->log(to_spdlog(level), format_line(level, target, in, fields, message, color));
    }
}

}  // namespace

bool install(Filter filter, bool color) {
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    // Checked under the lock, so of several threads installing at once exactly one succeeds.
    if (d.installed) return false;
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    d.logger = std::make_shared<spdlog::logger>("tolvane", std::move(sink));
    d.logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
    // spdlog's own default level would drop debug and trace events; filtering has already been
    // done by `Filter`.
    d.logger->set_level(spdlog::level::trace);
    d.installed_filter = std::move(filter);
    d.color = color;
    d.installed = true;
    // Call sites that ran before the install have cached "off" and must look again.
    d.changed();
    return true;
}

bool install() {
    std::string warning;
    Filter filter = Filter::from_env(&warning);
    const char* no_color = std::getenv("NO_COLOR");
    const bool color = no_color == nullptr || *no_color == '\0';
    if (!install(std::move(filter), color)) return false;
    if (!warning.empty()) {
        // Said once, whatever the filter lets through.
        std::shared_ptr<spdlog::logger> logger;
        {
            Dispatch& d = dispatch();
            std::lock_guard lock(d.mu);
            logger = d.logger;
        }
        // Goes straight to the logger instead of through `dispatch_event`, so an active capture
        // does not receive this line.
        logger->log(spdlog::level::warn,
                    format_line(Level::Warn, "support::log", nullptr, {}, warning, color));
    }
    return true;
}

bool is_installed() {
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    return d.installed;
}

bool CallSite::refresh() const noexcept {
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    // Read under the lock that also covers filter changes, so the number belongs to the filter
    // consulted next. Read outside it, a stale answer could be stored under a new generation and
    // be believed until the next change.
    const std::uint32_t gen = detail::generation.load(std::memory_order_relaxed);
    const bool on = d.effective().enabled(level_, target_);
    // Packs both into one atomic so a reader never sees a mismatched pair: generation 3 with "on"
    // is stored as 7, and 7 >> 1 gives back 3 while the low bit gives "on".
    state_.store((gen << 1) | (on ? 1U : 0U), std::memory_order_relaxed);
    return on;
}

bool enabled(Level level, std::string_view target) {
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    return d.effective().enabled(level, target);
}

void emit(Level level, std::string_view target, const Span* span, std::initializer_list<Field> fields,
          std::string message) {
    dispatch_event(level, target, span, fields, std::move(message));
}

// Formats the message before any lock is taken, so a formatter that itself logs cannot deadlock on
// the dispatcher.
void detail::emit_at(const CallSite& site, const Span* span, std::initializer_list<Field> fields,
                     fmt::string_view format, fmt::format_args args) {
    dispatch_event(site.level(), site.target(), span, fields, fmt::vformat(format, args));
}

// ---------------------------------------------------------------------------------------------------------
// Spans

namespace {

// Makes the span without checking the filter, which is the callers' task. A null `parent` makes a
// root span.
Span make_span(Level level, std::string_view target, std::shared_ptr<detail::SpanData> parent,
               std::string_view name, std::initializer_list<Field> fields) {
    auto data = std::make_shared<detail::SpanData>();
    data->name = std::string(name);
    data->target = std::string(target);
    data->level = level;
    data->parent = std::move(parent);
    data->fields.assign(fields.begin(), fields.end());
    return detail::SpanAccess::make(std::move(data));
}

}  // namespace

Entered::Entered(const std::shared_ptr<detail::SpanData>& span) {
    // Entering an empty span changes nothing: events keep showing the enclosing span.
    if (!span) return;
    // Guards on one thread must end in reverse order. If A is entered and then B, ending A's guard
    // first clears the current span, and ending B's then leaves A current with nobody to remove
    // it.
    previous_ = std::exchange(t_current, span);
    // Each live thread has its own `t_current`, so its address tells the destructor whether it
    // runs on the entering thread.
    thread_ = &t_current;
}

Entered::~Entered() {
    // A guard that ends on another thread (held across a suspension, against the rules) leaves that
    // thread's current span alone rather than corrupting it.
    if (thread_ != nullptr && thread_ == &t_current) t_current = std::move(previous_);
}

std::string_view Span::name() const { return data_ ? std::string_view(data_->name) : std::string_view(); }

// Needs a non-empty span; `record` checks that. A replaced value keeps its place in the output
// order, and the change shows through every copy of the handle and on later events in child spans.
void Span::record_field(Field field) const {
    std::lock_guard lock(data_->mu);
    for (Field& f : data_->fields) {
        if (f.key == field.key) {
            f.value = std::move(field.value);
            return;
        }
    }
    data_->fields.push_back(std::move(field));
}

Span Span::current() { return Span(t_current); }

Span Span::open(Level level, std::string_view target, std::string_view name,
                std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return Span();
    return make_span(level, target, t_current, name, fields);
}

Span Span::open(Level level, std::string_view target, const Span& parent, std::string_view name,
                std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return Span();
    return make_span(level, target, parent.data_, name, fields);
}

// Skips the filter check because the `TSPAN_` macros have already asked the call site.
Span detail::open_span(const CallSite& site, std::string_view name, std::initializer_list<Field> fields) {
    return make_span(site.level(), site.target(), t_current, name, fields);
}

Span detail::open_span(const CallSite& site, const Span& parent, std::string_view name,
                       std::initializer_list<Field> fields) {
    return make_span(site.level(), site.target(), SpanAccess::data(parent), name, fields);
}

// ---------------------------------------------------------------------------------------------------------
// Capture

std::optional<std::string> CapturedEvent::field(std::string_view key) const {
    for (const Field& f : fields) {
        if (f.key == key) return f.value;
    }
    // Spans are stored outermost first, so the search runs backwards: with `endpoint{id=1}` around
    // `connect{id=2}`, "id" gives "2".
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        for (const Field& f : it->fields) {
            if (f.key == key) return f.value;
        }
    }
    return std::nullopt;
}

bool CapturedEvent::in_span(std::string_view name) const {
    return std::any_of(spans.begin(), spans.end(), [&](const CapturedSpan& s) { return s.name == name; });
}

Capture::Capture(std::string_view filter) : state_(std::make_shared<State>()) {
    // No list for invalid directives is passed, so one that does not parse is left out without a
    // report.
    state_->filter = Filter::parse(filter);
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    d.captures.push_back(state_);
    d.changed();
}

Capture::~Capture() {
    Dispatch& d = dispatch();
    std::lock_guard lock(d.mu);
    // Removes by pointer identity wherever the state stands, so captures may end in any order; the
    // newest one left, or else the installed filter, takes over.
    std::erase(d.captures, state_);
    d.changed();
}

std::vector<CapturedEvent> Capture::events() const {
    std::lock_guard lock(state_->mu);
    return state_->events;
}

std::vector<CapturedEvent> Capture::events_for(std::string_view target) const {
    std::lock_guard lock(state_->mu);
    std::vector<CapturedEvent> out;
    for (const CapturedEvent& e : state_->events) {
        if (target_matches(e.target, target)) out.push_back(e);
    }
    return out;
}

// Searches in the order the events were stored and returns a copy, which stays valid after
// `clear`. An empty `text` matches the first event.
std::optional<CapturedEvent> Capture::find(std::string_view text) const {
    std::lock_guard lock(state_->mu);
    for (const CapturedEvent& e : state_->events) {
        if (e.message.find(text) != std::string::npos) return e;
    }
    return std::nullopt;
}

std::size_t Capture::size() const {
    std::lock_guard lock(state_->mu);
    return state_->events.size();
}

void Capture::clear() {
    std::lock_guard lock(state_->mu);
    state_->events.clear();
}

}  // namespace support::log

/*
 * Checks a logging layer from its filter text to its final output. Directives are parsed into a
 * filter, the filter decides for each event or span whether it is live, and live events carry
 * their own fields plus those of the spans around them. Most tests read events back through a
 * Capture, which puts its own filter in force while it exists. Installing the real output can
 * happen only once in a process, so those cases run in child processes and are judged by exit code
 * and printed text.
 */
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tlog = support::log;
using tlog::Level;

namespace {

TEST(LogFilter, DirectivesMatchTargetPrefixesLongestFirst) {
    struct Case {
        const char* directives;
        const char* target;
        Level level;
        bool enabled;
    };
    // The longest directive that covers the target decides alone, even if a shorter one would
    // allow more. With `info,taln::socket=trace`, the target taln::sockets is not covered by
    // taln::socket, because a prefix must end at a `::` boundary, so the bare `info` applies:
    // Trace is off and Info is on.
    const Case cases[] = {
        {"tolvane_daemon=info", "tolvane_daemon", Level::Info, true},
        {"tolvane_daemon=info", "tolvane_daemon::engine", Level::Info, true},
        {"tolvane_daemon=info", "tolvane_daemon::engine", Level::Debug, false},
        {"tolvane_daemon=info", "tolvane_daemonx", Level::Error, false},  // not below it in the hierarchy
        {"tolvane_daemon=info", "taln::socket", Level::Error, false},     // no bare level: off
        {"info,taln::socket=trace", "taln::socket", Level::Trace, true},
        {"info,taln::socket=trace", "taln::socket::transports::ip", Level::Trace, true},
        {"info,taln::socket=trace", "taln::sockets", Level::Trace, false},
        {"info,taln::socket=trace", "taln::sockets", Level::Info, true},
        {"info,taln::socket=trace", "taln", Level::Debug, false},
        {"taln::socket=error,taln=trace", "taln::socket::x", Level::Warn,
         false},  // longest wins, in any order
        {"taln::socket=error,taln=trace", "taln::endpoint", Level::Trace, true},
        {"warn,taln=debug,taln::socket=off", "taln::socket::mapped_addrs", Level::Error, false},
        {"warn,taln=debug,taln::socket=off", "other", Level::Warn, true},
        {"warn,taln=debug,taln::socket=off", "other", Level::Info, false},
        {"taln::socket", "taln::socket::x", Level::Trace, true},  // bare target: everything
        {"taln::socket", "taln::endpoint", Level::Error, false},
        {"TRACE", "anything", Level::Trace, true},
        {"off", "anything", Level::Error, false},
        {"debug,info", "x", Level::Debug, false},  // the later bare level wins
        {"a=trace,a=error", "a", Level::Warn, false},
        {" info , taln=Debug ", "taln::x", Level::Debug, true},
        {"taln::_events=info", "taln::_events::conn::connected", Level::Info, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> invalid;
        tlog::Filter f = tlog::Filter::parse(c.directives, &invalid);
        EXPECT_TRUE(invalid.empty()) << c.directives;
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
            << c.directives << " / " << c.target << " / " << tlog::level_name(c.level);
    }
}

TEST(LogFilter, InvalidDirectivesAreReportedAndLeftOut) {
    std::vector<std::string> invalid;
    tlog::Filter f =
        tlog::Filter::parse("info,bogus=loud,=info,a b=info,,x=,taln[span]=debug,ok=warn,", &invalid);
    // Rejected pieces are reported as they were written and in their order. The empty pieces left
    // by `,,` and by the trailing comma are skipped without being reported.
    EXPECT_EQ(invalid,
              (std::vector<std::string>{"bogus=loud", "=info", "a b=info", "x=", "taln[span]=debug"}));
    EXPECT_EQ(f.to_string(), "info,ok=warn");
    // The printed form does not follow the input order: the bare level comes first, and the longer
    // target comes before the shorter one that contains it.
    EXPECT_EQ(tlog::Filter::parse("taln=trace,taln::socket::transports=off,debug").to_string(),
              "debug,taln::socket::transports=off,taln=trace");
    EXPECT_EQ(tlog::Filter().to_string(), "off");
}

// Restores an environment variable when the test ends. The old value is copied because setenv can
// invalidate the pointer from getenv, and the optional keeps `unset` apart from `set but empty`.
// Only the name's pointer is kept, so the name must outlive the guard, as a literal does.
struct EnvGuard {
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

TEST(LogFilter, FromEnvironmentFallsBackToDaemonDefault) {
    EnvGuard guard("SPDLOG_LEVEL");
    struct Case {
        const char* value;  // null: unset
        const char* filter;
        bool warns;
    };
    // Text without any directive counts as unset and gives the default without a warning. One bad
    // directive discards the whole variable, so `info,bad=zz` gives the default and not `info`,
    // whereas Filter::parse keeps the valid part.
    const Case cases[] = {
        {nullptr, "tolvane_daemon=info", false},
        {"", "tolvane_daemon=info", false},
        {" , ", "tolvane_daemon=info", false},
        {"debug,taln::socket=trace", "debug,taln::socket=trace", false},
        {"info,bad=zz", "tolvane_daemon=info", true},
        {"\xFF", "tolvane_daemon=info", true},  // not valid text
    };
    for (const Case& c : cases) {
        if (c.value) setenv("SPDLOG_LEVEL", c.value, 1);
        else unsetenv("SPDLOG_LEVEL");
        std::string warning;
        EXPECT_EQ(tlog::Filter::from_env(&warning).to_string(), c.filter) << (c.value ? c.value : "(unset)");
        EXPECT_EQ(!warning.empty(), c.warns) << warning;
    }
    setenv("SPDLOG_LEVEL", "info,bad=zz,worse", 1);
    std::string warning;
    (void)tlog::Filter::from_env(&warning);
    EXPECT_NE(warning.find("`bad=zz`"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("worse"), std::string::npos) << warning;  // a bare target is valid
}

// Counts how often a log argument is really evaluated. The new count is also the value logged, so
// the text `site 1` shows that it was the first evaluation.
int g_evaluated = 0;
int evaluate() { return ++g_evaluated; }

// Keeps the macro in one place in the source, so that repeated calls go through the same log site
// under different filters. A site that remembered its first answer would be caught by this.
void log_at_one_site() { TLOG_DEBUG("taln::socket", "site {}", evaluate()); }

TEST(LogEvents, CapturedWithTargetLevelMessageAndFields) {
    tlog::Capture cap("info,taln::socket=trace");
    TLOG_INFO("tolvane_daemon::engine", "bound {} on {}", 3, "lo");
    TLOG_TRACE("taln::socket::mapped_addrs", {{"addr", "1.2.3.4:5"}, {"key", 42}, {"ok", true}},
               "generated new addr");
    TLOG_DEBUG("tolvane_daemon::engine", "hidden");

    std::vector<tlog::CapturedEvent> events = cap.events();
    // Two of the three events pass. The last is a Debug event whose target falls under the bare
    // `info`, and the indexing below relies on the count.
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0].level, Level::Info);
    EXPECT_EQ(events[0].target, "tolvane_daemon::engine");
    EXPECT_EQ(events[0].message, "bound 3 on lo");
    EXPECT_TRUE(events[0].fields.empty());
    EXPECT_EQ(events[1].level, Level::Trace);
    // Field values are captured as text whatever type they were given in: 42 becomes `42` and true
    // becomes `true`.
    EXPECT_EQ(events[1].fields,
              (std::vector<tlog::Field>{{"addr", "1.2.3.4:5"}, {"key", "42"}, {"ok", "true"}}));
    EXPECT_EQ(events[1].field("key"), "42");
    EXPECT_EQ(cap.events_for("taln::socket").size(), 1U);
    EXPECT_EQ(cap.events_for("taln").size(), 1U);
    EXPECT_EQ(cap.events_for("taln::sock").size(), 0U);  // whole path segments only
    ASSERT_TRUE(cap.find("new addr"));
    EXPECT_EQ(cap.find("new addr")->target, "taln::socket::mapped_addrs");
    cap.clear();
    EXPECT_EQ(cap.size(), 0U);
}

TEST(LogEvents, FilteredEventsAreNotFormattedAndSitesFollowFilterChanges) {
    // The counter is global, so it is set back for a repeated run in the same process; the
    // expected `site 1` depends on it.
    g_evaluated = 0;
    {
        tlog::Capture cap("info");
        log_at_one_site();
        EXPECT_EQ(g_evaluated, 0);  // arguments are not evaluated when the site is off
        EXPECT_EQ(cap.size(), 0U);
        {
            tlog::Capture inner("taln::socket=debug");  // the newest capture collects
            log_at_one_site();
            EXPECT_EQ(inner.size(), 1U);
            EXPECT_EQ(inner.events()[0].message, "site 1");
        }
        log_at_one_site();  // back to the outer filter
        // Still 1: the only evaluation took place under the inner capture. The outer capture stays
        // empty as well, so an event goes to the newest capture and not to both.
        EXPECT_EQ(g_evaluated, 1);
        EXPECT_EQ(cap.size(), 0U);
    }
}

TEST(LogSpans, FieldsFilledLaterShowOnEventsInside) {
    tlog::Capture cap("trace");
    tlog::Span endpoint = TSPAN_INFO("taln::endpoint", "endpoint", {{"id", "<unset>"}});
    // The field already exists, so its placeholder is replaced in place. Recording a name the span
    // does not have yet, as with `remote` and `alpn` below, adds a field at the end.
    endpoint.record("id", "ab12cd34ef");
    {
        auto entered = endpoint.enter();
        // Created while `endpoint` is entered, so it becomes its child. That is why the event
        // lists two spans, the outermost first.
        tlog::Span connect = TSPAN_DEBUG("taln::endpoint", "connect", {{"me", "ab12cd34ef"}});
        connect.record("remote", "0011223344");
        connect.record("alpn", "tolvane.dev/taln/0");
        // Declared after `entered`, so it is destroyed before it and the spans are left in reverse
        // order.
        auto inner = connect.enter();
        TLOG_DEBUG("taln::endpoint", {{"attempt", 1}}, "dialing");
    }
    TLOG_INFO("taln::endpoint", "outside");

    std::vector<tlog::CapturedEvent> events = cap.events();
    ASSERT_EQ(events.size(), 2U);
    const tlog::CapturedEvent& e = events[0];
    ASSERT_EQ(e.spans.size(), 2U);
    EXPECT_EQ(e.spans[0].name, "endpoint");
    EXPECT_EQ(e.spans[0].fields, (std::vector<tlog::Field>{{"id", "ab12cd34ef"}}));
    EXPECT_EQ(e.spans[1].name, "connect");
    EXPECT_EQ(e.spans[1].fields, (std::vector<tlog::Field>{{"me", "ab12cd34ef"}, {"remote", "0011223344"},
                                                          {"alpn", "tolvane.dev/taln/0"}}));
    // field() finds a value whether it sits on the event itself, like `attempt`, or on a span
    // around it, like `remote`.
    EXPECT_EQ(e.field("remote"), "0011223344");
    EXPECT_EQ(e.field("attempt"), "1");
    EXPECT_TRUE(events[1].spans.empty());  // the guards restored the previous span
}

TEST(LogSpans, ExplicitSpansForTasksAndFilteredSpans) {
    tlog::Capture cap("info,taln::socket=debug");
    tlog::Span actor = TSPAN_INFO("taln::socket", "actor");
    // A disabled span: empty, records nothing, and entering it keeps the enclosing span.
    tlog::Span quiet = TSPAN_TRACE("taln::socket", "quiet", {{"x", 1}});
    EXPECT_FALSE(quiet);
    quiet.record("x", 2);
    EXPECT_EQ(quiet.name(), "");

    {
        auto entered = actor.enter();
        // `quiet` is a Trace span under a Debug filter and therefore empty. Entering it must not
        // hide `actor`, or events inside would lose their context whenever a detailed span is
        // filtered out.
        auto not_entered = quiet.enter();
        EXPECT_EQ(tlog::Span::current().name(), "actor");
        TLOG_INFO("taln::socket", "in actor");
    }

    // A task keeps its span and names it on its events, from any thread.
    tlog::Span child = TSPAN_DEBUG("taln::socket", actor, "remote", {{"remote", "aa"}});
    // The current span belongs to a thread, so the new thread starts with none and the event has
    // to be given `child` explicitly. The parent was fixed when `child` was created, which is how
    // `actor` still appears on the event.
    std::thread([child] {
        EXPECT_FALSE(tlog::Span::current());
        TLOG_INFO("taln::socket", child, {{"n", 1}}, "from task");
    }).join();

    auto events = cap.events();
    ASSERT_EQ(events.size(), 2U);
    ASSERT_EQ(events[0].spans.size(), 1U);
    EXPECT_EQ(events[0].spans[0].name, "actor");
    ASSERT_EQ(events[1].spans.size(), 2U);
    EXPECT_EQ(events[1].spans[1].name, "remote");
    EXPECT_TRUE(events[1].in_span("actor"));
    EXPECT_EQ(events[1].field("remote"), "aa");
}

// All threads change one span while logging with it, so recording a field and copying the fields
// for an event overlap constantly.
TEST(LogEvents, ConcurrentEventsAndRecordsAreAllKept) {
    tlog::Capture cap("trace");
    tlog::Span shared = TSPAN_INFO("t", "shared");
    constexpr int threads = 8;
    constexpr int per_thread = 500;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // `t` is copied because the loop goes on changing it. The other variables are taken by
        // reference and outlive the threads, which are joined below.
        pool.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                shared.record("last", i);
                TLOG_INFO("t", shared, {{"thread", t}}, "event {}", i);
            }
        });
    }
    for (auto& th : pool) th.join();
    auto events = cap.events();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(threads * per_thread));
    std::vector<int> per(threads, 0);
    for (const auto& e : events) ++per[std::stoi(*e.field("thread"))];
    // The total of 4000 alone could hide one lost event and one doubled elsewhere; the count of
    // 500 for each thread rules that out.
    for (int n : per) EXPECT_EQ(n, per_thread);
}

// Installing writes to standard error and happens once per process; each case runs in a child process.
class LogInstall : public testing::Test {
protected:
    // The threadsafe style runs the test program again for each child instead of only forking it,
    // so nothing installed or started by earlier tests is carried over.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the child process and must end in exit(), because EXPECT_EXIT treats a plain return as a
// failure. Each failed check has its own exit code, so the code tells which one it was.
void install_from_default_environment() {
    unsetenv("SPDLOG_LEVEL");
    setenv("NO_COLOR", "1", 1);
    if (!tlog::install()) std::exit(2);
    // The refused install asks for `trace`. Had it taken effect, the next check would find library
    // targets on and the `hidden` event would be printed.
    if (tlog::install(tlog::Filter::parse("trace"), true)) std::exit(3);  // second install: no-op
    if (tlog::enabled(Level::Error, "taln::socket")) std::exit(4);       // library targets off
    tlog::Span span = TSPAN_INFO("tolvane_daemon::daemon", "run", {{"id", "ab12"}});
    TLOG_INFO("tolvane_daemon::engine", span, {{"k", "v w"}, {"n", 7}}, "hello {}", "there");
    TLOG_DEBUG("tolvane_daemon::engine", "hidden");
    std::exit(0);
}

void install_with_invalid_variable() {
    setenv("SPDLOG_LEVEL", "taln=trace,nonsense=zz", 1);
    setenv("NO_COLOR", "", 1);  // empty keeps colour
    if (!tlog::install()) std::exit(2);
    // `taln=trace` is valid on its own and would switch this target on. It stays off because its
    // neighbour `nonsense=zz` voids both.
    if (tlog::enabled(Level::Trace, "taln::socket")) std::exit(3);  // the whole variable is rejected
    TLOG_WARN("tolvane_daemon::engine", "coloured");
    std::exit(0);
}

TEST_F(LogInstall, DefaultFilterPlainLayoutAndOnce) {
    // The pattern is anchored at both ends, so one extra line, such as the `hidden` event or a
    // second copy of this one, would fail it. Span fields are printed in braces after the span
    // name, event fields after the message and without quotes: `k=v w`.
    EXPECT_EXIT(install_from_default_environment(), testing::ExitedWithCode(0),
                "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z  INFO run\\{id=ab12\\}: tolvane_daemon::engine: "
                "hello there k=v w n=7\n$");
}

TEST_F(LogInstall, InvalidVariableWarnsOnceAndColourFollowsNoColor) {
    // The warning comes first, as an event of the logging layer itself, and names both the bad
    // directive and the filter used instead. The codes around WARN on the second line switch
    // yellow on and off again.
    EXPECT_EXIT(install_with_invalid_variable(), testing::ExitedWithCode(0),
                "WARN.*support::log.*`nonsense=zz`.*tolvane_daemon=info[^\n]*\n[^\n]*\x1b\\[33mWARN\x1b\\[0m "
                "[^\n]*tolvane_daemon::engine:[^\n]* coloured\n$");
}

}  // namespace

// The DNS front over scripted backends, in virtual time: time-outs, resets, staggered and dual-stack
// lookups, the relay client's address stream, jitter and the error texts.
#include "taln_dns/resolver.hpp"

#include "resolver_harness.hpp"
#include "support/async/harness.hpp"
#include "support/url/url.hpp"
#include "taln_dns/endpoint_info.hpp"
#include "taln_dns/http_resolver.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace taln_dns;
using namespace taln_dns::test;
using namespace std::chrono_literals;
using support::async::test::VirtualFixture;
using Address = boost::asio::ip::address;

// Gives an assertion something to print in either case; error() is read only when the result holds
// no value.
std::string message(const support::Expected<IpAddrs, Error>& r) { return r ? "ok" : r.error().to_string(); }

// ---- add_jitter ----------------------------------------------------------------------------------------

TEST(AddJitter, SpreadsAboutTwentyPercentEitherSide) {
    // The expected value is the lower bound d - d/5 plus the draw modulo the spread 2d/5, in whole
    // numbers. For 3000 that is 2400 plus random % 1200, so a draw of 1199 gives 3599. For 3 the
    // lower bound stays 3, as 3/5 is 0, and the spread 6/5 is 1, so the draw adds nothing.
    struct Case {
        std::uint64_t delay;
        std::uint64_t random;
        std::uint64_t expected;
    } cases[] = {
        {0, 12345, 0},      // no delay stays no delay
        {200, 0, 160},      // lower bound: d - d/5
        {200, 79, 239},     // highest: d - d/5 + 2d/5 - 1
        {200, 80, 160},     // the draw wraps
        {3000, 0, 2400},
        {3000, 1199, 3599},
        {3, 0, 3},          // spread 1: always 3
        {3, 77, 3},
        {1, 5, 1},          // spread 0: the lower bound, no division by zero
        {2, 5, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(add_jitter_with(c.delay, c.random).count(), c.expected) << c.delay << " " << c.random;
    }
    // The draw is out of the test's hands here, so the checks are the inclusive bounds from the
    // table: 160 and 239 for a delay of 200. Delays 3 and 0 leave one possible result and can be
    // compared exactly.
    for (int i = 0; i < 500; ++i) {
        auto j = add_jitter(200).count();
        EXPECT_GE(j, 160u);
        EXPECT_LE(j, 239u);
    }
    EXPECT_EQ(add_jitter(3).count(), 3u);
    EXPECT_EQ(add_jitter(0).count(), 0u);
}

TEST(AddJitter, LargestDelayDoesNotOverflow) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // The lower bound is four fifths of the maximum and the spread two fifths, so a plain sum
    // could reach six fifths and wrap. A wrapped sum would land below one fifth, which the
    // lower-bound check catches. There is no upper check because d + d/5 does not fit in 64 bits.
    for (std::uint64_t r : {std::uint64_t{0}, max / 3, max}) {
        auto j = add_jitter_with(max, r).count();
        EXPECT_GE(j, max - max / 5);
    }
    EXPECT_GE(add_jitter(max).count(), max - max / 5);
}

// ---- texts ---------------------------------------------------------------------------------------------

TEST(DnsTexts, ErrorMessages) {
    EXPECT_EQ(Error(DnsError::Timeout).to_string(), "Request timed out");
    EXPECT_EQ(Error(DnsError::NxDomain).to_string(), "Domain name does not exist (NXDOMAIN)");
    // The first argument is the IPv4 error and the second the IPv6 one; both texts are copied into
    // the message in that order.
    EXPECT_EQ(resolve_both_error(Error(DnsError::Timeout), Error(DnsError::NoResponse)).to_string(),
              "Resolve failed, IPv4: Request timed out, IPv6: No response");

    // The attempts' texts are joined without a separator, hence "outNo" in the expected string.
    // The same text has to survive the conversion to a plain Error, and with no errors the
    // brackets stay empty.
    StaggeredError two{{Error(DnsError::Timeout), Error(DnsError::NoResponse)}};
    EXPECT_EQ(two.to_string(), "no calls succeeded: [Request timed outNo response]");
    auto e = two.to_error();
    EXPECT_EQ(e.to_string(), "no calls succeeded: [Request timed outNo response]");
    EXPECT_EQ(e.type_name(), "StaggeredError");
    EXPECT_EQ(StaggeredError{}.to_string(), "no calls succeeded: []");

    // A ParseError means the record arrived but could not be read, so it gets its own text and
    // stays reachable as the source. Other errors, such as NxDomain below, are reported as a
    // failed resolve, and chain_string() adds the cause after a colon.
    auto parse = to_lookup_error(Error(ParseError::AttrFromString));
    EXPECT_EQ(parse.to_string(), "Malformed txt from lookup");
    ASSERT_NE(parse.source(), nullptr);
    EXPECT_TRUE(parse.source()->is(ParseError::AttrFromString));
    auto failed = to_lookup_error(Error(DnsError::NxDomain));
    EXPECT_EQ(failed.chain_string(), "Failed to resolve TXT record: Domain name does not exist (NXDOMAIN)");
}

TEST(TxtRecordDataText, JoinsStringsAndReplacesInvalidUtf8) {
    EXPECT_EQ(TxtRecordData({"relay=https://rel", "ay.example/"}).to_string(), "relay=https://relay.example/");
    // The byte 0xff cannot occur in UTF-8 and becomes U+FFFD, the bytes EF BF BD. The expected
    // literal is split before the b because a hex escape would otherwise take that letter in as
    // another digit.
    EXPECT_EQ(TxtRecordData({"a\xff", "b"}).to_string(), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(TxtRecordData(std::vector<std::string>{}).to_string(), "");
}

// ---- time-limited lookups and reset --------------------------------------------------------------------

struct Front : VirtualFixture {
    // Declared before dns, whose initializer uses it. The fake copies its reply when a lookup is
    // called, so a test may set v4, v6 or txt at any time before the lookup it is meant for.
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(clock);
    DnsResolver dns{backend, clock};
};

TEST_F(Front, AnswerAfterTheTimeOutIsATimeOut) {
    backend->v4 = answers({"192.0.2.1"}, 3500ms);
    const Instant start = vc.now();
    auto r = value(dns.lookup_ipv4_with_timeout("relay.test", 3s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Request timed out");
    EXPECT_TRUE(r.error().is(DnsError::Timeout));
    // Exactly 3 s of virtual time show that the time-out ended the wait, not the answer due at 3.5
    // s.
    EXPECT_EQ(vc.now() - start, 3s);

    // The counterpart just inside the limit: 2.9 s of 3 s, so the records come through.
    backend->txt = answers({"relay=https://r/"}, 2900ms);
    auto t = value(dns.lookup_txt_with_timeout("_taln.x.test", 3s));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, TxtRecords{TxtRecordData({"relay=https://r/"})});
}

TEST_F(Front, BackendErrorsPassThrough) {
    // The reply has no delay, so the failure arrives long before the time-out and must keep its
    // own kind rather than turn into a Timeout.
    backend->v6 = fails(Error(DnsError::NxDomain));
    auto r = value(dns.lookup_ipv6_with_timeout("gone.test", 3s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(DnsError::NxDomain));
}

TEST_F(Front, ResetRestartsTheLookupOnTheNewBackendWithAFullTimeOut) {
    backend->v4 = hangs();
    // Generation 1 follows the default 0 of the first backend; the last check of this test counts
    // on from it.
    auto fresh = std::make_shared<FakeBackend>(clock, 1);
    fresh->v4 = answers({"192.0.2.9"}, 2500ms);
    backend->next = fresh;

    const Instant start = vc.now();
    // Spawned instead of run to its end, because the test has to reset the resolver while this
    // lookup is still waiting.
    auto h = support::async::spawn(ex(), dns.lookup_ipv4_with_timeout("relay.test", 3s));
    vc.advance(ctx, 2s);
    dns.reset();
    // The swap is visible as soon as reset() returns, before the waiting lookup has had a chance
    // to run again.
    EXPECT_EQ(dns.backend(), fresh);
    ASSERT_TRUE(vc.run_until(ctx, [&] { return h.is_finished(); }, 1h));
    auto r = std::move(h.try_join()->value());
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, Ipv4Addrs{boost::asio::ip::make_address_v4("192.0.2.9")});
    // 2 s on the old backend, then the new one's 2.5 s inside a fresh 3 s time-out.
    EXPECT_EQ(vc.now() - start, 4500ms);
    // One call on either backend: the old one is not asked again, and the new one is asked at the
    // moment of the reset.
    ASSERT_EQ(backend->calls().size(), 1u);
    ASSERT_EQ(fresh->calls().size(), 1u);
    EXPECT_EQ(fresh->calls()[0].at - start, 2s);

    // A reset that comes when nobody waits changes only later lookups.
    dns.reset();
    EXPECT_NE(dns.backend(), fresh);
    // The backend `fresh` has no `next` set, so its reset() returned a copy with generation 1 + 1.
    EXPECT_EQ(std::static_pointer_cast<FakeBackend>(dns.backend())->generation, 2);
}

TEST_F(Front, RacingResetsLeaveOneNewBackend) {
    auto inner = std::make_shared<FakeBackend>(clock, 10);
    auto outer = std::make_shared<FakeBackend>(clock, 20);
    bool nested = false;
    // While this reset makes its backend, another reset swaps first.
    backend->on_reset = [&] {
        // The inner dns.reset() calls the same backend and so enters this hook again; without the
        // flag it would recurse without end.
        if (nested) return;
        nested = true;
        backend->next = inner;
        // Order of events: the outer reset is still inside backend->reset() when this inner one
        // gets `inner` and installs it. Then `next` becomes `outer`, which the outer call
        // receives, but by then the resolver no longer holds the backend it started from, so
        // `inner` stays. All of this runs on one thread, so a plain mutex held across the
        // backend's reset() would lock up here.
        dns.reset();
        backend->next = outer;
    };
    dns.reset();
    EXPECT_EQ(dns.backend(), inner);
    // Both resets did ask the old backend for a replacement; the race is decided afterwards, at
    // the swap.
    EXPECT_EQ(backend->resets(), 2);
    // The loser's backend was dropped: only this test still holds it.
    EXPECT_EQ(outer.use_count(), 2);  // `outer` and backend->next
}

// ---- staggered lookups ---------------------------------------------------------------------------------

TEST_F(Front, StaggeredLookupMakesSevenAttemptsAtTheJitteredDelays) {
    // Failing without delay makes an attempt end the moment it starts, so the recorded call times
    // are the start times and a failure never hides the next attempt.
    backend->v4 = fails(Error(DnsError::NoResponse));
    const Instant start = vc.now();
    // The lambda keeps its own copy of the resolver, which still leads to the shared backend that
    // records the calls.
    StaggeredAttempt<Ipv4Addrs> attempt = [d = dns] {
        return d.lookup_ipv4_with_timeout("relay.test", LOOKUP_ATTEMPT_TIMEOUT);
    };
    auto r = value(race_staggered<Ipv4Addrs>(clock, LOOKUP_STAGGER_DELAYS_MS, attempt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().errors.size(), 7u);
    auto calls = backend->calls();
    ASSERT_EQ(calls.size(), 7u);
    const std::uint64_t nominal[] = {0, 200, 300, 600, 1000, 2000, 3000};
    // The delays count from the start of the race, not from the previous attempt. Their jittered
    // ranges do not overlap (160 to 239, 240 to 359, 480 to 719 and so on), so the order of the
    // calls is the order of the nominal delays and index i can be used for both.
    for (std::size_t i = 0; i < 7; ++i) {
        auto at = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i].at - start).count();
        const auto d = static_cast<std::int64_t>(nominal[i]);
        EXPECT_GE(at, d - d / 5) << i;
        // The upper bound is exclusive: 200 allows 160 to 239. The immediate attempt has no
        // spread, so it gets one extra to let 0 pass.
        EXPECT_LT(at, d + d / 5 + (d == 0 ? 1 : 0)) << i;
        EXPECT_EQ(calls[i].name, "relay.test");
    }
    // The last attempt starts at 3599 ms at the latest and fails at once.
    EXPECT_LT(vc.now() - start, 3600ms);
    EXPECT_EQ(r.error().to_string(),
              "no calls succeeded: [No responseNo responseNo responseNo responseNo responseNo responseNo response]");
}

TEST_F(Front, StaggeredLookupEndsAtTheFirstSuccessAndStartsNoMoreAttempts) {
    // The first attempt waits for its time-out; the second answers at once, before the third is due.
    int n = 0;
    auto slow = std::make_shared<FakeBackend>(clock);
    slow->v4 = hangs();
    auto quick = std::make_shared<FakeBackend>(clock);
    quick->v4 = answers({"192.0.2.2"});
    DnsResolver first(slow, clock);
    DnsResolver second(quick, clock);
    // The counter is captured by reference so that the test sees how many attempts were started;
    // the resolvers are copies.
    StaggeredAttempt<Ipv4Addrs> attempt = [&n, first, second] {
        return (n++ == 0 ? first : second).lookup_ipv4_with_timeout("relay.test", LOOKUP_ATTEMPT_TIMEOUT);
    };
    const Instant start = vc.now();
    auto r = value(race_staggered<Ipv4Addrs>(clock, LOOKUP_STAGGER_DELAYS_MS, attempt));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Ipv4Addrs{boost::asio::ip::make_address_v4("192.0.2.2")});
    EXPECT_EQ(n, 2);
    // The second attempt starts between 160 and 239 ms and answers at once, while the third is not
    // due before 240 ms. That is why n must be exactly 2.
    EXPECT_LT(vc.now() - start, 340ms);
    // Nothing was left behind: no timer waits for a later attempt.
    vc.advance(ctx, 10s);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(quick->calls().size(), 1u);
}

// ---- dual stack ----------------------------------------------------------------------------------------

TEST_F(Front, DualStackCombinesTheFamilies) {
    // A null `error` marks a success. An empty `expected` does not decide it alone, since an empty
    // IPv4 answer counts as a success even when IPv6 fails. In the first row IPv4 is 50 ms slower
    // and its addresses still come first.
    struct Case {
        const char* name;
        FakeBackend::Reply v4, v6;
        std::vector<std::string> expected;  // empty with `error` set: a failure
        const char* error;
    } cases[] = {
        {"both", answers({"192.0.2.1", "192.0.2.2"}, 50ms), answers({"2001:db8::1"}), {"192.0.2.1", "192.0.2.2", "2001:db8::1"}, nullptr},
        {"v6 only", fails(Error(DnsError::NxDomain)), answers({"2001:db8::7"}), {"2001:db8::7"}, nullptr},
        {"empty v4 is a success", answers({}), fails(Error(DnsError::Timeout)), {}, nullptr},
        {"both fail", fails(Error(DnsError::Timeout)), fails(Error(DnsError::NxDomain)), {},
         "Resolve failed, IPv4: Request timed out, IPv6: Domain name does not exist (NXDOMAIN)"},
    };
    for (const auto& c : cases) {
        backend->v4 = c.v4;
        backend->v6 = c.v6;
        auto r = value(dns.lookup_host_dual_stack("host.test", 3s));
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().to_string(), c.error) << c.name;
            EXPECT_TRUE(r.error().is(DnsError::ResolveBoth));
            // The failed result has no address list, so the row ends here.
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << message(r);
        std::vector<std::string> got;
        for (const auto& a : *r) got.push_back(a.to_string());
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST_F(Front, DualStackTimesOutEachFamily) {
    backend->v4 = hangs();
    backend->v6 = hangs();
    const Instant start = vc.now();
    auto r = value(dns.lookup_host_dual_stack("host.test", 3s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Resolve failed, IPv4: Request timed out, IPv6: Request timed out");
    // 3 s and not 6 s: the two families are looked up side by side, each under its own time-out.
    EXPECT_EQ(vc.now() - start, 3s);
}

TEST_F(Front, HttpResolverGivesIpv4BeforeIpv6WithPortZero) {
    // IPv4 is made the slower one so that its place in front cannot come from arriving first.
    backend->v4 = answers({"192.0.2.1"}, 30ms);
    backend->v6 = answers({"2001:db8::1", "2001:db8::2"});
    HttpDnsResolver http(dns);
    auto r = value(http.resolve("svc.test"));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].address().to_string(), "192.0.2.1");
    EXPECT_EQ((*r)[1].address().to_string(), "2001:db8::1");
    EXPECT_EQ((*r)[2].address().to_string(), "2001:db8::2");
    for (const auto& ep : *r) EXPECT_EQ(ep.port(), 0);
    EXPECT_EQ((*r)[1].address().to_v6().scope_id(), 0u);

    // Both families fail at once in all attempts, so the error collects the combined text seven
    // times, with no separator between the copies.
    backend->v4 = fails(Error(DnsError::NxDomain));
    backend->v6 = fails(Error(DnsError::NxDomain));
    auto failed = value(http.resolve("gone.test"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().type_name(), "StaggeredError");
    const std::string both = "Resolve failed, IPv4: Domain name does not exist (NXDOMAIN), IPv6: Domain name "
                             "does not exist (NXDOMAIN)";
    std::string seven;
    for (int i = 0; i < 7; ++i) seven += both;
    EXPECT_EQ(failed.error().to_string(), "no calls succeeded: [" + seven + "]");
}

// ---- the relay client's address stream -----------------------------------------------------------------

struct HostAll : Front {
    // Every item of the stream for `url`, as texts ("192.0.2.1" or "error: <message>").
    std::vector<std::string> items(std::string_view url_text, Duration timeout = 3s) {
        auto url = support::url::Url::parse(url_text);
        // Throws because the ASSERT macros need a function that returns void.
        if (!url) throw std::runtime_error("bad test URL");
        auto resolver = dns.host_resolver();
        // Takes what it needs as parameters by value, since these are kept in the coroutine frame
        // while captures would stay in the lambda object.
        auto collect = [](std::shared_ptr<taln_relay::HostResolver> r, support::url::Url u,
                          Duration t) -> asio::awaitable<std::vector<std::string>> {
            auto started = r->resolve_host_all(u, t);
            auto lookup = co_await std::move(started);
            std::vector<std::string> out;
            // There are two levels here: recv() gives nothing once the stream has closed, which
            // ends the loop, and an item that did come is either an address or an error.
            while (auto item = co_await lookup.items.recv()) {
                out.push_back(*item ? (*item)->to_string() : "error: " + item->error().to_string());
            }
            co_return out;
        };
        return value(collect(resolver, *url, timeout));
    }
};

TEST_F(HostAll, YieldsAddressesThenTheClosingError) {
    // An error closes the stream only if no address came. When IPv4 fails but IPv6 answers, the
    // failure is not reported; when a family answers with an empty list, the text is "No response"
    // even if the other family failed.
    struct Case {
        const char* name;
        const char* url;
        FakeBackend::Reply v4, v6;
        std::vector<std::string> expected;
    } cases[] = {
        {"no host", "mailto:someone@example.test", {}, {}, {"error: Missing host"}},
        {"IPv4 literal", "https://192.0.2.7/", hangs(), hangs(), {"192.0.2.7"}},
        {"IPv6 literal", "https://[2001:db8::7]:443/", hangs(), hangs(), {"2001:db8::7"}},
        {"both time out", "https://relay.test/", hangs(), hangs(),
         {"error: Resolve failed, IPv4: Request timed out, IPv6: Request timed out"}},
        {"IPv4 fails", "https://relay.test/", fails(Error(DnsError::NxDomain)),
         answers({"2001:db8::1", "2001:db8::2"}), {"2001:db8::1", "2001:db8::2"}},
        {"both empty", "https://relay.test/", answers({}), answers({}), {"error: No response"}},
        {"IPv4 empty, IPv6 fails", "https://relay.test/", answers({}), fails(Error(DnsError::Timeout)),
         {"error: No response"}},
        {"both ready: IPv4 first", "https://relay.test/", answers({"192.0.2.1"}, 10ms),
         answers({"2001:db8::1"}, 10ms), {"192.0.2.1", "2001:db8::1"}},
        {"as they come", "https://relay.test/", answers({"192.0.2.1"}, 80ms), answers({"2001:db8::1"}, 10ms),
         {"2001:db8::1", "192.0.2.1"}},
    };
    for (const auto& c : cases) {
        // A new backend for every row keeps calls() free of earlier rows, and the resolver has to
        // be rebuilt because it still holds the previous backend.
        backend = std::make_shared<FakeBackend>(clock);
        backend->v4 = c.v4;
        backend->v6 = c.v6;
        dns = DnsResolver(backend, clock);
        EXPECT_EQ(items(c.url), c.expected) << c.name;
        // These rows are picked by their names, so renaming one can drop this check. The literals
        // are given hanging backends: their address can come only from the URL itself.
        if (std::string_view(c.name).find("literal") != std::string_view::npos || c.name == std::string("no host")) {
            EXPECT_TRUE(backend->calls().empty()) << c.name;
        }
    }
}

TEST_F(HostAll, DroppingTheStreamStopsItsLookups) {
    backend->v4 = hangs();
    backend->v6 = hangs();
    auto url = *support::url::Url::parse("https://relay.test/");
    // An optional, so that the test can destroy the stream at a chosen moment.
    std::optional<HostLookup> lookup;
    auto start = [](DnsResolver d, support::url::Url u, std::optional<HostLookup>& out) -> asio::awaitable<void> {
        auto started = d.resolve_host_all(u, 3s);
        out = co_await std::move(started);
    };
    // Returns once the stream has been handed out; the lookups behind it are still hanging, as the
    // pending timers show.
    value(start(dns, url, lookup));
    settle();
    EXPECT_EQ(backend->calls().size(), 2u);
    EXPECT_GT(vc.pending_timers(), 0u);
    lookup.reset();
    settle();
    // Covers both the backend's long sleeps and the time-outs around them.
    EXPECT_EQ(vc.pending_timers(), 0u);
}

TEST_F(Front, AnAbortedLookupLeavesNothingRunning) {
    backend->v4 = hangs();
    auto h = support::async::spawn(ex(), dns.lookup_ipv4_with_timeout("relay.test", 3s));
    settle();
    EXPECT_EQ(vc.pending_timers(), 2u);  // the query's and the time-out's
    // The exact count depends on how many owners the resolver and the query make, so it is noted
    // while the query runs and compared after the abort.
    const auto held = backend.use_count();
    h.abort();
    settle();
    EXPECT_TRUE(h.try_join()->is_aborted());
    EXPECT_EQ(vc.pending_timers(), 0u);
    EXPECT_LT(backend.use_count(), held);  // the query let go of the backend
}

}  // namespace

// The set of address lookup services: publish fan-out with the address filter, late services, clearing,
// and the merged resolve stream (order, fairness, laziness, final failures, metrics), in virtual time.
#include "taln/address_lookup/address_lookup.hpp"

#include "lookup_harness.hpp"
#include "support/async/harness.hpp"
#include "support/log/log.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

namespace {

using namespace taln::address_lookup;
using namespace taln::address_lookup::test;
using support::async::test::VirtualFixture;

// Generated once per process and then reused, so the id differs between runs but not between
// calls. The tests therefore compare names and relay URLs, not the id.
const EndpointId& remote_id() {
    static const EndpointId id = taln_base::SecretKey::generate().public_key();
    return id;
}

// One scripted element of a service stream: `delay` after the previous one (or the first read).
struct Step {
    Duration delay;
    // An empty optional selects the error branch, so `{0ms, std::nullopt}` is an error with the
    // default text, and `{30ms, std::nullopt, "timed out"}` one with its own.
    std::optional<std::string> item_relay;  // an item with this relay URL, else an error
    std::string error_text = "boom";
};

// What the fake services observe.
struct Journal {
    // One entry for each publish call a fake service receives, with the service's name, so the
    // order across services can be checked.
    std::vector<std::pair<std::string, EndpointData>> published;
    std::vector<std::string> dropped;
    int reads = 0;
    // Counted in the stream's destructor, which is how a test sees that an abandoned stream was
    // really released.
    int streams_dropped = 0;
};

// Plays its steps in order and then ends. The provenance is held as a view, not a copy, so names
// must outlive the stream and its items; the tests pass string literals.
class ScriptedStream final : public ItemStream {
public:
    ScriptedStream(std::string_view provenance, Clock clock, std::vector<Step> steps, std::shared_ptr<Journal> j)
        : provenance_(provenance), clock_(std::move(clock)), steps_(steps.begin(), steps.end()), journal_(std::move(j)) {}
    ~ScriptedStream() override { ++journal_->streams_dropped; }

    asio::awaitable<std::optional<LookupResult>> next() override {
        // Counted before the check for an empty script, so the read that only finds the end counts
        // too. A stream with one step read to its end adds 2.
        ++journal_->reads;
        if (steps_.empty()) co_return std::nullopt;
        Step step = steps_.front();
        // The step is taken off before the sleep, so a read that is abandoned while waiting has
        // still used up its step.
        steps_.pop_front();
        co_await clock_.sleep(step.delay);
        if (step.item_relay) {
            co_return LookupResult(Item{EndpointInfo(remote_id(), EndpointData({relay(*step.item_relay)})), provenance_});
        }
        co_return LookupResult(support::unexpected(Error(provenance_, support::Error(step.error_text))));
    }

private:
    std::string_view provenance_;
    Clock clock_;
    std::deque<Step> steps_;
    std::shared_ptr<Journal> journal_;
};

class FakeService final : public AddressLookup {
public:
    // Without steps the service does not resolve.
    FakeService(std::string_view name, std::shared_ptr<Journal> journal, Clock clock,
                std::optional<std::vector<Step>> steps = std::nullopt)
        : name_(name), journal_(std::move(journal)), clock_(std::move(clock)), steps_(std::move(steps)) {}
    // The journal is shared by pointer, so it can still be written here whatever order the
    // fixture's members go away in.
    ~FakeService() override { journal_->dropped.emplace_back(name_); }

    std::string debug_string() const override { return std::string(name_); }
    void publish(const EndpointData& data) override { journal_->published.emplace_back(name_, data); }
    BoxedItemStream resolve(const EndpointId&) override {
        // A null stream says that this service does not resolve. That differs from an empty
        // script, which would give a stream that ends at its first read.
        if (!steps_) return nullptr;
        // The script is copied into the stream, so another resolve would play it again from the
        // start.
        return std::make_unique<ScriptedStream>(name_, clock_, *steps_, journal_);
    }

private:
    std::string_view name_;
    std::shared_ptr<Journal> journal_;
    Clock clock_;
    std::optional<std::vector<Step>> steps_;
};

// An element as text: "item a https://x/", "error a", "failed <message>".
std::string describe(const LookupEvent& e) {
    if (auto* item = std::get_if<Item>(&e)) {
        // Relies on the item's first address being a relay, as it is for everything ScriptedStream
        // produces; `at(0)` throws on an item without addresses.
        return "item " + std::string(item->provenance) + " " + item->endpoint_info.data.addrs().at(0).relay()->as_str();
    }
    if (auto* error = std::get_if<Error>(&e)) return "error " + std::string(error->provenance());
    return "failed " + std::get<LookupFailed>(e).to_string();
}

std::vector<std::string> describe(const std::vector<LookupEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

// gtest builds a new fixture for each test, so the journal and the metrics counters start from
// zero every time.
struct Services : VirtualFixture {
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    AddressLookupServices services;

    void add(std::string_view name, std::optional<std::vector<Step>> steps = std::nullopt) {
        services.add_boxed(std::make_unique<FakeService>(name, journal, clock, std::move(steps)));
    }
    // Reads the merged stream to its end, so the list includes the closing LookupFailed when there
    // is one.
    std::vector<LookupEvent> resolve_all() { return value(collect(services.resolve(remote_id()))); }
};

// ---- merged resolve ---------------------------------------------------------------------------------------

TEST_F(Services, WithoutServicesTheStreamFailsOnceAsNotConfigured) {
    for (bool cleared : {false, true}) {
        SCOPED_TRACE(cleared ? "after clear" : "never configured");
        // A set of its own for each round keeps the counters apart; with a shared one the second
        // round would see 2 lookups.
        AddressLookupServices set;
        if (cleared) {
            // This service would yield an item if it survived `clear()`, so a leftover would show
            // up as a different event list.
            set.add_boxed(std::make_unique<FakeService>("a", journal, clock, std::vector<Step>{{0ms, "https://a/"}}));
            set.clear();
        }
        auto events = value(collect(set.resolve(remote_id())));
        ASSERT_EQ(events.size(), 1u);
        const auto& failed = std::get<LookupFailed>(events[0]);
        EXPECT_EQ(failed.kind(), AddressLookupFailed::NoServiceConfigured);
        EXPECT_EQ(failed.to_string(), "No address lookup configured");
        EXPECT_EQ(set.metrics()->lookups.get(), 1u);
        EXPECT_EQ(set.metrics()->lookups_failed.get(), 1u);
    }
}

// Services that return no stream still count as configured: the kind is NoResults, not
// NoServiceConfigured, and there are no errors to list.
TEST_F(Services, ServicesThatDoNotResolveEndInNoResultsWithoutErrors) {
    add("a");
    add("b");
    auto events = resolve_all();
    ASSERT_EQ(events.size(), 1u);
    const auto& failed = std::get<LookupFailed>(events[0]);
    EXPECT_EQ(failed.kind(), AddressLookupFailed::NoResults);
    EXPECT_TRUE(failed.errors().empty());
    EXPECT_EQ(failed.to_string(), "All address lookup services failed or produced no results");
    EXPECT_EQ(services.metrics()->lookups_failed.get(), 1u);
}

TEST_F(Services, AnErrorThenAnItemIsNoFailure) {
    add("a", std::vector<Step>{{0ms, std::nullopt}});
    add("b", std::vector<Step>{{0ms, "https://b.example/"}});
    auto events = resolve_all();
    // No LookupFailed closes the list, because one item is enough for the lookup to succeed, even
    // after an error.
    EXPECT_EQ(describe(events), (std::vector<std::string>{"error a", "item b https://b.example/"}));
    const auto& m = *services.metrics();
    EXPECT_EQ(m.service_errors.get("a"), 1u);
    EXPECT_EQ(m.service_results.get("b"), 1u);
    EXPECT_EQ(m.service_results.get("a"), 0u);
    EXPECT_EQ(m.lookups.get(), 1u);
    EXPECT_EQ(m.lookups_failed.get(), 0u);
}

TEST_F(Services, WhenEveryServiceFailsTheFinalFailureListsEveryErrorInArrivalOrder) {
    support::log::Capture capture("taln::address_lookup=debug");
    // Added first but failing last: the errors arrive at 10 ms (fast) and 30 ms (slow), so arrival
    // order and order of adding can be told apart.
    add("slow", std::vector<Step>{{30ms, std::nullopt, "timed out"}});
    add("fast", std::vector<Step>{{10ms, std::nullopt, "refused"}});
    auto events = resolve_all();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(describe(events[0]), "error fast");
    EXPECT_EQ(describe(events[1]), "error slow");
    const auto& failed = std::get<LookupFailed>(events[2]);
    EXPECT_EQ(failed.to_string(),
              "All address lookup services failed or produced no results\n"
              "    Service 'fast' failed: refused\n"
              "    Service 'slow' failed: timed out");
    ASSERT_EQ(failed.errors().size(), 2u);
    EXPECT_EQ(failed.errors()[0].provenance(), "fast");
    EXPECT_EQ(services.metrics()->lookups_failed.get(), 1u);
    // Both errors match this prefix; the expected message is that of the one that arrived first.
    auto logged = capture.find("address lookup error: ");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->message, "address lookup error: Service 'fast' failed: refused");
}

TEST_F(Services, ReadyServicesTakeTurnsAndLaterOnesComeInArrivalOrder) {
    add("a", std::vector<Step>{{0ms, "https://a1/"}, {0ms, "https://a2/"}, {0ms, "https://a3/"}});
    add("b", std::vector<Step>{{0ms, "https://b1/"}, {0ms, "https://b2/"}});
    add("c", std::vector<Step>{{50ms, "https://c1/"}, {0ms, std::nullopt}});
    auto events = resolve_all();
    // While a and b are both ready they alternate, a1 b1 a2 b2, then a3 alone. At 50 ms c1
    // arrives, and c's error follows with no further delay.
    EXPECT_EQ(describe(events), (std::vector<std::string>{"item a https://a1/", "item b https://b1/",
                                                          "item a https://a2/", "item b https://b2/",
                                                          "item a https://a3/", "item c https://c1/", "error c"}));
    // Only items count as results: c delivered an item and an error, and stands at 1.
    EXPECT_EQ(services.metrics()->service_results.snapshot(),
              (std::map<std::string, std::uint64_t, std::less<>>{{"a", 3}, {"b", 2}, {"c", 1}}));
}

TEST_F(Services, StreamsStartAtTheFirstReadAndStopWhenDropped) {
    add("a", std::vector<Step>{{0ms, "https://a/"}});
    add("slow", std::vector<Step>{{10s, "https://slow/"}});
    {
        AddressLookupStream stream = services.resolve(remote_id());
        // Gives any reader started too early the chance to run; without it the zero below would
        // prove nothing.
        settle();
        EXPECT_EQ(journal->reads, 0) << "a resolve must not read its services";
        // The stream is passed as a parameter because a coroutine keeps its parameters in its
        // frame, but not the captures of its lambda.
        auto first = value([](AddressLookupStream& s) -> asio::awaitable<std::optional<LookupEvent>> {
            co_return co_await s.next();
        }(stream));
        ASSERT_TRUE(first);
        EXPECT_EQ(describe(*first), "item a https://a/");
    }
    // Dropping the merged stream aborts the reader of the slow service and drops its stream.
    vc.run_until(ctx, [&] { return journal->streams_dropped == 2; }, 1s);
    // One stream is a's, the other slow's. The 1 s limit lies well below slow's 10 s delay, so its
    // script cannot have run out by itself.
    EXPECT_EQ(journal->streams_dropped, 2);
}

class ThrowingStream final : public ItemStream {
public:
    asio::awaitable<std::optional<LookupResult>> next() override {
        throw std::runtime_error("service bug");
        // Never reached, but it makes this function a coroutine, so the exception comes out when
        // the result is awaited, not from the call to `next()`.
        co_return std::nullopt;
    }
};

class ThrowingService final : public AddressLookup {
public:
    std::string debug_string() const override { return "throwing"; }
    BoxedItemStream resolve(const EndpointId&) override { return std::make_unique<ThrowingStream>(); }
};

TEST_F(Services, AStreamThatThrowsEndsWithoutEndingTheOthers) {
    support::log::Capture capture("taln::address_lookup=error");
    services.add_boxed(std::make_unique<ThrowingService>());
    // The 10 ms delay puts b's item after the throw, so the item shows that the merge went on.
    add("b", std::vector<Step>{{10ms, "https://b/"}});
    auto events = resolve_all();
    // The exception yields no element of its own; the log entry checked below is its only trace
    // here.
    EXPECT_EQ(describe(events), (std::vector<std::string>{"item b https://b/"}));
    auto logged = capture.find("address lookup stream failed");
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, support::log::Level::Error);
}

// ---- publish ----------------------------------------------------------------------------------------------

TEST_F(Services, PublishFiltersFansOutAndIsReplayedToLaterServices) {
    const EndpointData data({ip("192.0.2.1:7842"), relay("https://r.example/"), ip("[2001:db8::1]:7842")});
    add("early");
    EXPECT_TRUE(journal->published.empty()) << "a service added before any publish gets nothing";

    services.set_addr_filter(relay_only_filter());
    EXPECT_TRUE(journal->published.empty()) << "setting a filter does not republish";

    services.publish(data);
    const EndpointData filtered({relay("https://r.example/")});
    ASSERT_EQ(journal->published.size(), 1u);
    EXPECT_EQ(journal->published[0].second, filtered);
    // The filtered form is what is kept, so a service added later cannot receive the IP addresses
    // either.
    EXPECT_EQ(services.last_data(), filtered);

    add("late");
    // Two entries, not three: the replay goes to the new service alone and early is not published
    // to again.
    ASSERT_EQ(journal->published.size(), 2u);
    EXPECT_EQ(journal->published[1].first, "late");
    EXPECT_EQ(journal->published[1].second, filtered);

    services.clear();
    // The set owns its services, so clearing destroys them, here in the order they were added.
    EXPECT_EQ(journal->dropped, (std::vector<std::string>{"early", "late"}));
    EXPECT_EQ(services.size(), 0u);
}

TEST(AddrFilters, RelayOnlyAndDuplicateRemoval) {
    const auto r1 = relay("https://r1.example/");
    const auto r2 = relay("https://r2.example/");
    const auto a = ip("192.0.2.1:1");
    const auto b = ip("192.0.2.2:2");
    // Returns the whole list twice: {r1, a} becomes {r1, a, r1, a}, and `apply_filter` must bring
    // it back to {r1, a}, keeping first positions.
    const AddrFilter twice([](const std::vector<TransportAddr>& addrs) {
        std::vector<TransportAddr> out = addrs;
        out.insert(out.end(), addrs.begin(), addrs.end());
        return std::optional(out);
    });
    struct Case {
        const char* name;
        AddrFilter filter;
        std::vector<TransportAddr> in;
        std::vector<TransportAddr> out;
    } cases[] = {
        {"relay only keeps the relay", relay_only_filter(), {a, b, r1}, {r1}},
        {"relay only keeps order", relay_only_filter(), {r2, a, r1}, {r2, r1}},
        {"no relay gives nothing", relay_only_filter(), {a, b}, {}},
        {"a repeated entry is kept once", twice, {r1, a}, {r1, a}},
        {"identity", AddrFilter(), {a, r1}, {a, r1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto user = taln_dns::UserData::from_str("hello").value();
        EndpointData data(c.in, user);
        EndpointData filtered = data.apply_filter(c.filter);
        EXPECT_EQ(filtered.addrs(), c.out);
        // Filters see only addresses, so the user data has to come through unchanged, even when no
        // address is left.
        EXPECT_EQ(filtered.user_data(), user);
    }
}

}  // namespace

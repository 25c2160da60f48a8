// The c-ares backend against the loopback DNS server, in real time (waits kept short): answers, record
// filtering, error mapping under each fault script, TCP after truncation, fallback servers, reset.
#include "taln_dns/default_resolver.hpp"

#include "resolver_harness.hpp"
#include "tests/fixtures/dns_server/dns_server.hpp"

#include <gtest/gtest.h>
#include "ci_gate.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace taln_dns;
using namespace taln_dns::test;
using namespace std::chrono_literals;
using fixtures::DnsFault;
using fixtures::DnsServer;
using fixtures::DnsZone;
namespace dns = support::dns;

DnsZone test_zone() {
    DnsZone zone;
    // Tests rely on these counts and their order: relay.test has two A records and one AAAA, and
    // _taln.abc.test has two TXT records. one_lookup counts an answer of any other size as a
    // failure.
    zone.a("relay.test", "192.0.2.10")
        .a("relay.test", "192.0.2.11")
        .aaaa("relay.test", "2001:db8::10")
        .aaaa("v6only.test", "2001:db8::6")
        .txt("_taln.abc.test", {"relay=https://relay.test/"})
        .txt("_taln.abc.test", {"addr=192.0.2.1:", "7842"})
        .cname("alias.test", "relay.test")
        .a("mixed.test", "192.0.2.20")
        .aaaa("mixed.test", "2001:db8::20")
        .txt("mixed.test", {"hello"})
        .cname("mixed.test", "relay.test");
    // Enough TXT data that the answer does not fit one UDP message.
    std::vector<std::string> big;
    // A string inside a TXT record can hold at most 255 bytes, so the text is split into eight
    // strings of 200. Four such records make 4 * 8 * 200 = 6400 bytes before any DNS overhead.
    for (int i = 0; i < 8; ++i) big.push_back(std::string(200, static_cast<char>('a' + i)));
    for (int i = 0; i < 4; ++i) zone.txt("big.test", big);
    return zone;
}

template <class V>
std::vector<std::string> texts(const V& addrs) {
    std::vector<std::string> out;
    for (const auto& a : addrs) out.push_back(a.to_string());
    return out;
}

// Server and resolver run on the one io_context, so driving it moves both sides of a lookup. ctx
// is declared first and is therefore destroyed last, after the objects that use its executor.
struct Loopback : ::testing::Test {
    asio::io_context ctx;
    DnsServer server{ctx.get_executor(), test_zone()};
    // Empty until a test calls resolver(), because the configuration differs between tests.
    std::optional<DnsResolver> dns;

    NameServerConfig at(const DnsServer& s) { return {asio::ip::make_address(s.address()), s.port()}; }

    // Replaces the resolver of an earlier call in the same storage. A reference returned before
    // then no longer stands for the old resolver, so a test finishes with one before asking for
    // the next.
    DnsResolver& resolver(StubConfig config) {
        dns.emplace(std::make_shared<DefaultResolver>(ctx.get_executor(), std::move(config)));
        return *dns;
    }
    DnsResolver& resolver() {
        StubConfig c;
        // Keeps the machine's own name servers out, so the lookups reach the server of this
        // fixture alone.
        c.use_system_config = false;
        c.nameservers = {at(server)};
        return resolver(std::move(c));
    }

    // The limit bounds the whole wait in real time. It has to stay above the lookup's own
    // time-out, or the test would give up before the resolver can report its error.
    template <class T>
    T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 10s) {
        return run_real(ctx, std::move(aw), limit);
    }

    void TearDown() override {
        // Channels are closed on their strand: let that run before the io_context goes.
        dns.reset();
        // An io_context that has run out of work counts as stopped, and poll() would then return
        // at once without running a handler; restart() clears that state.
        ctx.restart();
        ctx.poll();
    }
};

TEST_F(Loopback, AnswersKeepTheirOrder) {
    auto& d = resolver();
    auto v4 = run(d.lookup_ipv4_with_timeout("relay.test", 2s));
    ASSERT_TRUE(v4) << v4.error().chain_string();
    EXPECT_EQ(texts(*v4), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    auto v6 = run(d.lookup_ipv6_with_timeout("relay.test", 2s));
    ASSERT_TRUE(v6) << v6.error().chain_string();
    EXPECT_EQ(texts(*v6), (std::vector<std::string>{"2001:db8::10"}));
    auto txt = run(d.lookup_txt_with_timeout("_taln.abc.test", 2s));
    ASSERT_TRUE(txt) << txt.error().chain_string();
    ASSERT_EQ(txt->size(), 2u);
    EXPECT_EQ((*txt)[0].to_string(), "relay=https://relay.test/");
    // The two strings of one TXT record stay separate in strings() and are joined without a
    // separator in to_string().
    EXPECT_EQ((*txt)[1].strings(), (std::vector<std::string>{"addr=192.0.2.1:", "7842"}));
    EXPECT_EQ((*txt)[1].to_string(), "addr=192.0.2.1:7842");
    // alias.test has just a CNAME, so getting the two addresses shows that the alias was followed
    // to relay.test.
    auto alias = run(d.lookup_ipv4_with_timeout("alias.test", 2s));
    ASSERT_TRUE(alias);
    EXPECT_EQ(texts(*alias), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
}

TEST_F(Loopback, EachLookupKeepsOnlyItsOwnRecordType) {
    // mixed.test has an A, an AAAA, a TXT and a CNAME record. With this fault in place, the checks
    // below demand that a lookup return its own type and nothing else, including no address of
    // relay.test, where the CNAME points.
    server.set_faults({DnsFault::all_records().only("mixed.test")});
    auto& d = resolver();
    auto v4 = run(d.lookup_ipv4_with_timeout("mixed.test", 2s));
    ASSERT_TRUE(v4) << v4.error().chain_string();
    EXPECT_EQ(texts(*v4), (std::vector<std::string>{"192.0.2.20"}));
    auto v6 = run(d.lookup_ipv6_with_timeout("mixed.test", 2s));
    ASSERT_TRUE(v6);
    EXPECT_EQ(texts(*v6), (std::vector<std::string>{"2001:db8::20"}));
    auto txt = run(d.lookup_txt_with_timeout("mixed.test", 2s));
    ASSERT_TRUE(txt);
    ASSERT_EQ(txt->size(), 1u);
    EXPECT_EQ((*txt)[0].to_string(), "hello");
}

TEST_F(Loopback, FaultsMapToDnsErrors) {
    struct Case {
        const char* name;
        std::vector<DnsFault> faults;
        const char* host;
        // A name that exists but has no A record is a success with zero addresses, unlike an
        // unknown name, which is NxDomain. The first thus has no error and 0 in the next field,
        // which is also the default there.
        std::optional<DnsError> error;  // none: success
        std::size_t addresses = 0;
        // Cases that must time out shorten this to keep the run fast. The delayed answers sit
        // clearly on either side of it: 100 ms against 2 s arrives in time, 600 ms against 200 ms
        // does not.
        std::chrono::milliseconds timeout = 2s;
    } cases[] = {
        {"plain answer", {}, "relay.test", std::nullopt, 2},
        {"unknown name", {}, "nowhere.test", DnsError::NxDomain},
        {"name without A records", {}, "v6only.test", std::nullopt, 0},
        {"NXDOMAIN from the server", {DnsFault::rcode_answer(3)}, "relay.test", DnsError::NxDomain},
        {"SERVFAIL", {DnsFault::rcode_answer(2)}, "relay.test", DnsError::Resolve},
        {"REFUSED", {DnsFault::rcode_answer(5)}, "relay.test", DnsError::Resolve},
        {"no answer", {DnsFault::drop()}, "relay.test", DnsError::Timeout, 0, 300ms},
        {"answer under a wrong id", {DnsFault::wrong_id()}, "relay.test", DnsError::Timeout, 0, 300ms},
        {"spoofed answer first", {DnsFault::wrong_id_first()}, "relay.test", std::nullopt, 2},
        {"late answer within the time-out", {DnsFault::delayed(100ms)}, "relay.test", std::nullopt, 2},
        {"answer after the time-out", {DnsFault::delayed(600ms)}, "relay.test", DnsError::Timeout, 0, 200ms},
        {"truncated: asked again over TCP", {DnsFault::truncate()}, "relay.test", std::nullopt, 2},
    };
    auto& d = resolver();
    for (const auto& c : cases) {
        server.set_faults(c.faults);
        // The log is emptied for each case, since the count at the end of the loop must show that
        // this case's lookup reached the server.
        server.clear_queries();
        const auto start = std::chrono::steady_clock::now();
        auto r = run(d.lookup_ipv4_with_timeout(c.host, c.timeout));
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().is(*c.error)) << c.name << ": " << r.error().chain_string();
            if (*c.error == DnsError::Resolve) {
                // The message alone is the same for SERVFAIL and REFUSED; the cause is in the
                // source, so it must be there.
                ASSERT_NE(r.error().source(), nullptr) << c.name;
                EXPECT_EQ(r.error().to_string(), "Failed to resolve");
            }
        } else {
            ASSERT_TRUE(r) << c.name << ": " << r.error().chain_string();
            EXPECT_EQ(r->size(), c.addresses) << c.name;
        }
        // The extra 500 ms allows for a slow machine. A lookup with a time-out of 300 ms must thus
        // be over within 800 ms.
        EXPECT_LT(took, c.timeout + 500ms) << c.name;
        // At least one rather than exactly one, so that a query sent again does not fail the case.
        EXPECT_GE(server.query_count(c.host, dns::Type::A), 1u) << c.name;
    }
    // Repeats the truncated case on its own to look at the log, where the loop above checks just
    // the result: the first query must come over UDP and the second over TCP.
    server.set_faults({DnsFault::truncate()});
    server.clear_queries();
    ASSERT_TRUE(run(d.lookup_ipv4_with_timeout("relay.test", 2s)));
    auto log = server.queries();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].tcp);
    EXPECT_TRUE(log[1].tcp);
}

TEST_F(Loopback, LargeAnswersComeOverTcp) {
    auto& d = resolver();
    auto txt = run(d.lookup_txt_with_timeout("big.test", 2s));
    ASSERT_TRUE(txt) << txt.error().chain_string();
    ASSERT_EQ(txt->size(), 4u);
    // Eight strings of 200 characters joined. A record cut off in the UDP message would come out
    // shorter.
    EXPECT_EQ((*txt)[3].to_string().size(), 1600u);
    auto log = server.queries();
    // No fault is set here, so it is the size of the answer that brings about the second query.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[1].tcp);
}

TEST_F(Loopback, NoServerListeningFailsQuickly) {
    std::uint16_t closed_port = 0;
    {
        // Binding a server and destroying it again yields a port number that was free a moment ago
        // and has no listener now.
        DnsServer gone(ctx.get_executor(), {});
        closed_port = gone.port();
    }
    // Runs what the destroyed server left queued, before the resolver uses the same io_context.
    ctx.poll();
    StubConfig c;
    c.use_system_config = false;
    c.nameservers = {{asio::ip::make_address("127.0.0.1"), closed_port}};
    auto& d = resolver(std::move(c));
    auto r = run(d.lookup_ipv4_with_timeout("relay.test", 2s));
    ASSERT_FALSE(r);
    // A closed UDP port on loopback is reported back to the sender at once, so the error must be
    // Resolve; Timeout would mean that the resolver had waited the full 2 s.
    EXPECT_TRUE(r.error().is(DnsError::Resolve)) << r.error().chain_string();

    StubConfig none;
    none.use_system_config = false;
    auto& nothing = resolver(std::move(none));
    auto n = run(nothing.lookup_txt_with_timeout("_taln.abc.test", 2s));
    ASSERT_FALSE(n);
    // With an empty server list the lookup fails with a cause that names the configuration, not
    // with a time-out.
    EXPECT_EQ(n.error().chain_string(), "Failed to resolve: no name servers are configured");
}

TEST_F(Loopback, LocalhostIsAnsweredWithoutAQuery) {
    auto& d = resolver();
    // Mixed case and the trailing dot of a fully qualified name must not stop the name from being
    // recognised.
    auto v4 = run(d.lookup_ipv4_with_timeout("LocalHost.", 2s));
    ASSERT_TRUE(v4);
    EXPECT_EQ(texts(*v4), (std::vector<std::string>{"127.0.0.1"}));
    auto v6 = run(d.lookup_ipv6_with_timeout("localhost", 2s));
    ASSERT_TRUE(v6);
    EXPECT_EQ(texts(*v6), (std::vector<std::string>{"::1"}));
    // No query may leave for the name: test_zone has no localhost record, so the addresses above
    // can't have come from this server.
    EXPECT_EQ(server.queries().size(), 0u);
}

TEST_F(Loopback, StaggeredLookupSurvivesADroppedFirstQuery) {
    // Only the first query is dropped, so a later attempt can succeed while the first is still
    // waiting.
    server.set_faults({DnsFault::drop(1)});
    auto& d = resolver();
    // The lambda captures d by value although d is a reference, so attempts work on their own copy
    // of the resolver. It is called once for each attempt that is started.
    StaggeredAttempt<TxtRecords> attempt = [d] {
        return d.lookup_txt_with_timeout("_taln.abc.test", LOOKUP_ATTEMPT_TIMEOUT);
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = run(race_staggered<TxtRecords>(d.clock(), LOOKUP_STAGGER_DELAYS_MS, attempt));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The second attempt answered; the later ones never asked.
    EXPECT_EQ(server.query_count("_taln.abc.test"), 2u);
}

TEST_F(Loopback, ResetRestartsAQueryOnAFreshChannel) {
    server.set_faults({DnsFault::drop(1)});
    auto& d = resolver();
    // Held so that the backend after the reset can be compared with the one before. As long as
    // this pointer exists the old backend can't be destroyed, which is why it is released further
    // down.
    auto old = d.backend();
    auto h = support::async::spawn(ctx.get_executor(), d.lookup_ipv4_with_timeout("relay.test", 3s));
    // One deadline covers both waiting loops. At 2 s it lies before the lookup's own time-out of 3
    // s, so a lookup that finishes in time was not ended by that time-out.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (server.query_count() == 0 && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
    // The reset must come after the first query has reached the server and used up the one drop;
    // otherwise the lookup would have nothing to restart.
    ASSERT_EQ(server.query_count(), 1u);
    d.reset();
    EXPECT_NE(d.backend(), old);
    old.reset();
    while (!h.is_finished() && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
    ASSERT_TRUE(h.is_finished());
    auto r = std::move(h.try_join()->value());
    ASSERT_TRUE(r) << r.error().chain_string();
    EXPECT_EQ(r->size(), 2u);
    // One query that was dropped and one sent again after the reset.
    EXPECT_EQ(server.query_count(), 2u);
}

// A second server with the same zone, so the answer is the same whoever gives it and only the
// query counts tell the two apart.
struct Fallback : Loopback {
    DnsServer backup{ctx.get_executor(), test_zone()};
};

TEST_F(Fallback, StrategiesChooseWhenTheFallbackServersAreAsked) {
    struct Case {
        const char* name;
        std::optional<FallbackStrategy> strategy;
        bool primary_configured;
        std::vector<DnsFault> primary_faults;
        bool answered;
        // Just zero or not zero matters in these two columns, because the checks compare "> 0" on
        // both sides. A server that is asked again after refusing therefore doesn't break a case.
        std::size_t primary_queries, backup_queries;
    } cases[] = {
        {"deferred: primary answers", FallbackStrategy::Deferred, true, {}, true, 1, 0},
        {"deferred: primary refuses", FallbackStrategy::Deferred, true, {DnsFault::rcode_answer(5)}, true, 1, 1},
        {"deferred: NXDOMAIN is an answer", FallbackStrategy::Deferred, true, {DnsFault::rcode_answer(3)}, false, 1, 0},
        {"eager: both asked, the quick one wins", FallbackStrategy::Eager, true, {DnsFault::delayed(300ms)}, true, 1, 1},
        {"if system empty: none configured", FallbackStrategy::IfSystemEmpty, false, {}, true, 0, 1},
        {"if system empty: one configured", FallbackStrategy::IfSystemEmpty, true, {DnsFault::rcode_answer(5)}, false, 1, 0},
        {"no strategy", std::nullopt, true, {DnsFault::rcode_answer(5)}, false, 1, 0},
    };
    for (const auto& c : cases) {
        server.set_faults(c.primary_faults);
        server.clear_queries();
        backup.clear_queries();
        StubConfig config;
        config.use_system_config = false;
        if (c.primary_configured) config.nameservers = {at(server)};
        // NXDOMAIN is a definite answer and ends a Deferred lookup, while REFUSED makes it turn to
        // the backup. Under IfSystemEmpty a configured primary is enough to leave the backup out,
        // even if that primary refuses.
        config.fallback = c.strategy;
        config.fallback_nameservers = {at(backup)};
        auto& d = resolver(std::move(config));
        const auto start = std::chrono::steady_clock::now();
        auto r = run(d.lookup_ipv4_with_timeout("relay.test", 2s));
        EXPECT_EQ(static_cast<bool>(r), c.answered) << c.name << ": " << (r ? "" : r.error().chain_string());
        if (c.strategy == FallbackStrategy::Eager) {
            // The primary answers after 300 ms, so a result within 250 ms can only have come from
            // the backup.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << c.name;
        }
        // Let a slow primary answer arrive before counting.
        for (int i = 0; i < 40 && server.query_count() < c.primary_queries; ++i) ctx.run_one_for(10ms);
        EXPECT_EQ(server.query_count("relay.test", dns::Type::A) > 0, c.primary_queries > 0) << c.name;
        EXPECT_EQ(backup.query_count("relay.test", dns::Type::A) > 0, c.backup_queries > 0) << c.name;
    }
}

// resolv.conf names servers without a port, so this server listens on port 53 of a loopback address of
// its own, which needs the right to bind low ports.
TEST_F(Loopback, SystemConfigurationSuppliesServersAndSearchDomains) {
    std::unique_ptr<DnsServer> system;
    try {
        // The constructor throws if the address can't be bound, which is why the server is held by
        // pointer and created inside the try block.
        system = std::make_unique<DnsServer>(ctx.get_executor(), test_zone(), DnsServer::Options{"127.83.0.1", 53});
    } catch (const std::system_error&) {
        SKIP_OR_FAIL_ON_CI("cannot bind 127.83.0.1:53 (needs root)");
    }
    // The process id keeps test processes that run at the same time from writing to the same file.
    auto dir = std::filesystem::temp_directory_path() / ("taln-dns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto path = dir / "resolv.conf";
    {
        std::ofstream out(path);
        out << "# test\nsearch test\nnameserver 127.83.0.1\n";
    }
    StubConfig config;
    config.use_system_config = true;
    config.resolv_conf = path.string();
    // The fixture's server is configured next to the system one. The list below must have the
    // system server first and this one second, with its port taken from the configuration and not
    // the default 53.
    config.nameservers = {at(server)};
    auto& d = resolver(std::move(config));
    auto backend = std::static_pointer_cast<DefaultResolver>(d.backend());
    EXPECT_EQ(backend->primary_servers(),
              (std::vector<std::string>{"127.83.0.1:53", "127.0.0.1:" + std::to_string(server.port())}));
    // "relay" is asked as "relay.test" through the search domain.
    auto r = run(d.lookup_ipv4_with_timeout("relay", 2s));
    ASSERT_TRUE(r) << r.error().chain_string();
    EXPECT_EQ(texts(*r), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_GE(system->query_count("relay.test", dns::Type::A), 1u);
    // The first server in the list answered, so the second was never needed.
    EXPECT_EQ(server.query_count(), 0u);
    std::filesystem::remove_all(dir);
}

// Counts one lookup's outcome; the first failure's text is kept for the report.
struct LookupTally {
    std::atomic<int> ok{0};
    std::atomic<int> failed{0};
    // Guards first_failure. The two counters are atomic and need no lock.
    std::mutex m;
    std::string first_failure;

    // The text is stored before the counter goes up, so whoever sees the full count also finds the
    // text. The conditional expression yields the chosen counter itself, and the increment acts on
    // that and not on a copy.
    void add(bool good, const std::string& failure) {
        if (!good) {
            std::lock_guard lock(m);
            if (first_failure.empty()) first_failure = failure;
        }
        ++(good ? ok : failed);
    }
};

template <class T>
std::string outcome_text(const support::Expected<T, Error>& r) {
    // Called for good lookups as well, where add ignores the text. A successful result with the
    // wrong size has no error to read, so its size is reported instead.
    return r ? "wrong number of records: " + std::to_string(r->size()) : r.error().chain_string();
}

// The resolver is taken by value, so the coroutine keeps its own copy while it is suspended. The
// tally is a reference and must outlive the tasks. i % 3 selects the type of lookup: 0 asks for A,
// 1 for TXT and 2 for AAAA through the alias, with 2, 2 and 1 records expected.
asio::awaitable<void> one_lookup(DnsResolver d, int i, LookupTally& tally) {
    const std::string name = std::to_string(i) + ": ";
    if (i % 3 == 0) {
        auto r = co_await d.lookup_ipv4_with_timeout("relay.test", 3s);
        tally.add(r && r->size() == 2, name + outcome_text(r));
    } else if (i % 3 == 1) {
        auto r = co_await d.lookup_txt_with_timeout("_taln.abc.test", 3s);
        tally.add(r && r->size() == 2, name + outcome_text(r));
    } else {
        auto r = co_await d.lookup_ipv6_with_timeout("alias.test", 3s);
        tally.add(r && r->size() == 1, name + outcome_text(r));
    }
}

// Hundreds of lookups at once from a thread pool, with resets racing them: every lookup answers well
// within its time-out. With one thread every query is sent before the server reads any, so a burst that
// the server's socket cannot queue shows up as time-outs.
TEST(DefaultResolverThreads, ConcurrentLookupsAndResetsOnAThreadPool) {
    struct Case {
        int threads;
        int resets;
    } cases[] = {{1, 5}, {4, 5}};
    // A multiple of 3, so that one_lookup gets 100 lookups of each type.
    constexpr int kLookups = 300;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.resets << " resets");
        asio::io_context ctx;
        // Without this guard run() could return on a thread before the first task is spawned, or
        // in a pause between tasks.
        auto work = asio::make_work_guard(ctx);
        std::vector<std::thread> threads;
        LookupTally tally;
        {
            DnsServer server(ctx.get_executor(), test_zone());
            // The resets come about 5, 10, 15, 20 and 25 ms after the tasks are spawned. A delay
            // of 30 ms for a third of the lookups keeps some of them waiting when a reset happens.
            server.set_faults({DnsFault::delayed(30ms).only("alias.test")});
            StubConfig config;
            config.use_system_config = false;
            config.nameservers = {{asio::ip::make_address(server.address()), server.port()}};
            // Held by pointer so that it can be given up by hand below, while the server and the
            // threads are still running.
            auto d = std::make_unique<DnsResolver>(std::make_shared<DefaultResolver>(ctx.get_executor(), config));
            for (int t = 0; t < c.threads; ++t) threads.emplace_back([&] { ctx.run(); });
            {
                support::async::TaskSet<void> tasks;
                for (int i = 0; i < kLookups; ++i) tasks.spawn(ctx.get_executor(), one_lookup(*d, i, tally));
                for (int i = 0; i < c.resets; ++i) {
                    std::this_thread::sleep_for(5ms);
                    d->reset();
                }
                // Much longer than the 3 s time-out of a lookup, so that lookups that fail are
                // still counted and reported with their text.
                const auto until = std::chrono::steady_clock::now() + 20s;
                while (tally.ok + tally.failed < kLookups && std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(5ms);
                }
            }
            // The resolver goes before the server, which lives until the end of this block, and
            // the threads are still there to run its closing work.
            d.reset();
        }
        // Without the guard run() returns once the remaining handlers are done. The loop gives
        // them up to 5 s, and stop() then ends run() in any case, so join() can't wait for ever on
        // leftover work.
        work.reset();
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!ctx.stopped() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        ctx.stop();
        for (auto& t : threads) t.join();
        EXPECT_EQ(tally.ok.load(), kLookups);
        EXPECT_EQ(tally.failed.load(), 0) << "first failure: " << tally.first_failure;
    }
}

// Answers that arrive while the resolver's executor is busy wait in the socket's receive buffer; a burst
// of them (all queries of a channel share one socket) must all be there when the executor gets to them.
TEST(DefaultResolverBurst, AnswersQueuedWhileTheExecutorIsBusyAreAllRead) {
    constexpr int kLookups = 300;
    constexpr auto kAnswerDelay = 300ms;
    // The server has an io_context and a thread of its own, so it goes on answering while the test
    // leaves the resolver's executor idle.
    asio::io_context server_ctx;
    auto server_work = asio::make_work_guard(server_ctx);
    auto server = std::make_unique<DnsServer>(server_ctx.get_executor(), test_zone());
    // Holding answers back for 300 ms gives the test time to send its queries before the replies
    // start to come in.
    server->set_faults({DnsFault::delayed(kAnswerDelay)});
    std::thread server_thread([&] { server_ctx.run(); });

    asio::io_context ctx;
    LookupTally tally;
    {
        StubConfig c;
        c.use_system_config = false;
        c.nameservers = {{asio::ip::make_address(server->address()), server->port()}};
        DnsResolver d(std::make_shared<DefaultResolver>(ctx.get_executor(), c));
        support::async::TaskSet<void> tasks;
        // 3 * i is divisible by 3, so one_lookup takes its first branch each time and asks for the
        // A records of relay.test. The numbers in a failure text are then multiples of 3.
        for (int i = 0; i < kLookups; ++i) tasks.spawn(ctx.get_executor(), one_lookup(d, 3 * i, tally));
        // Send every query, then leave the executor idle until all answers have come in.
        auto until = std::chrono::steady_clock::now() + 2s;
        while (server->query_count() < kLookups && std::chrono::steady_clock::now() < until) ctx.run_one_for(5ms);
        EXPECT_EQ(server->query_count(), static_cast<std::size_t>(kLookups));
        // Nothing runs ctx during these 600 ms: the answer delay plus 300 ms for the last ones to
        // arrive. The lookups allow 3 s, so their time-outs are still well away when the executor
        // resumes.
        std::this_thread::sleep_for(kAnswerDelay + 300ms);
        until = std::chrono::steady_clock::now() + 5s;
        while (tally.ok + tally.failed < kLookups && std::chrono::steady_clock::now() < until) ctx.run_one_for(10ms);
    }
    // The resolver was destroyed at the end of the block above; this lets its closing handlers run
    // while the io_context still exists.
    ctx.restart();
    ctx.poll();
    // The server is destroyed while its thread still runs, then the guard is released so that
    // run() can return, and only then is the thread joined. Joining before the guard is gone would
    // wait for ever.
    server.reset();
    server_work.reset();
    server_thread.join();
    EXPECT_EQ(tally.ok.load(), kLookups);
    EXPECT_EQ(tally.failed.load(), 0) << "first failure: " << tally.first_failure;
}

TEST(DefaultResolverSettings, BuilderDefaultsAndDebugForm) {
    asio::io_context ctx;
    {
        Builder b;
        EXPECT_TRUE(b.use_system_config);
        EXPECT_EQ(b.fallback, FallbackStrategy::Deferred);
        EXPECT_TRUE(b.nameservers.empty());
        EXPECT_TRUE(b.fallback_nameservers.empty());
        EXPECT_FALSE(b.tls_client_config.has_value());

        // Without fallback servers of its own the default resolver falls back to the public list.
        b.use_system_config = false;
        b.nameservers = {{asio::ip::make_address("127.0.0.1"), 5353}};
        DnsResolver d = b.build(ctx.get_executor());
        auto backend = std::static_pointer_cast<DefaultResolver>(d.backend());
        EXPECT_EQ(backend->primary_servers(), (std::vector<std::string>{"127.0.0.1:5353"}));
        EXPECT_EQ(backend->fallback_servers().size(), public_fallback_nameservers().size());
        // rfind with position 0 looks for the text at the very start, so this compares a prefix
        // and leaves the rest of the debug text open.
        EXPECT_EQ(d.debug_string().rfind("DnsResolver { backend: DefaultResolver(CAres { servers: [127.0.0.1:5353], "
                                         "fallback: Some(Deferred)", 0),
                  0u)
            << d.debug_string();

        // The builder is changed and used a second time. With no strategy set, the fallback server
        // given in the next line must not appear in the backend.
        b.fallback.reset();
        b.fallback_nameservers = {{asio::ip::make_address("::1"), 53}};
        auto none = std::static_pointer_cast<DefaultResolver>(b.build(ctx.get_executor()).backend());
        EXPECT_TRUE(none->fallback_servers().empty());
    }
    // Both resolvers are gone by now; this runs the work they left on the executor.
    ctx.poll();
}

// ---- the fixture's zone files ------------------------------------------------------------------------

TEST(DnsServerZoneFile, ReadsRecordsAndFaults) {
    auto file = fixtures::parse_zone_file(
        "# a zone\n"
        "relay.test.   A     127.0.0.1\n"
        "relay.test. 300 AAAA ::1\n"
        "alias.test. CNAME relay.test.\n"
        "_taln.x.test. TXT \"relay=https://relay.test/\" \"a \\\"quoted\\\" part\"\n"
        "fault drop count=2\n"
        "fault delay=500 name=relay.test type=A\n"
        "fault rcode=SERVFAIL\n");
    ASSERT_TRUE(file) << file.error().to_string();
    // Comments and fault lines are not counted as records. The names come with a trailing dot, and
    // the TTL is optional: only the second record gives one.
    ASSERT_EQ(file->zone.records().size(), 4u);
    EXPECT_EQ(file->zone.records()[1].ttl, 300u);
    const auto* txt = std::get_if<dns::rdata::Txt>(&file->zone.records()[3].data);
    ASSERT_NE(txt, nullptr);
    // Quoted parts become separate strings of one record, and a backslash before a quote keeps it
    // as part of the text.
    EXPECT_EQ(txt->strings, (std::vector<std::string>{"relay=https://relay.test/", "a \"quoted\" part"}));
    ASSERT_EQ(file->faults.size(), 3u);
    EXPECT_EQ(file->faults[0].count, 2u);
    EXPECT_EQ(file->faults[1].kind, DnsFault::Kind::Delay);
    EXPECT_EQ(file->faults[1].delay, 500ms);
    EXPECT_EQ(file->faults[1].type, dns::Type::A);
    // The name SERVFAIL is read as response code 2, the number the fault table above passes to
    // rcode_answer.
    EXPECT_EQ(file->faults[2].rcode, 2);

    struct Bad {
        const char* text;
        const char* error;
    } bad[] = {
        {"x.test. MX 10 mail.test.\n", "line 1: unknown record type \"MX\""},
        {"\nx.test. A 300.1.1.1\n", "line 2: bad IP address \"300.1.1.1\""},
        {"fault explode\n", "line 1: unknown fault \"explode\""},
        {"x.test. TXT \"open\n", "line 1: unterminated quoted string"},
    };
    for (const auto& b : bad) {
        auto r = fixtures::parse_zone_file(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().to_string(), b.error);
    }
}

}  // namespace

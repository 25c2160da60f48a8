// The DNS address lookup: the record name, the staggered attempts over a scripted backend in virtual
// time, reading and refusing answers, the builder's origin and resolver, and one lookup through the
// loopback DNS server, also serving a signed packet the way the DNS side of a record relay does.
#include "taln/address_lookup/dns.hpp"

#include "fixtures/dns_server/dns_server.hpp"
#include "fixtures/dns_server/record_zone.hpp"
#include "lookup_harness.hpp"
#include "support/async/harness.hpp"
#include "taln/defaults/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace taln::address_lookup;
using namespace taln::address_lookup::test;
using support::async::test::VirtualFixture;
using Reply = ScriptedTxtBackend::Reply;

// Sets (or, with nullopt, removes) an environment variable for the life of the object.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct DnsLookup : VirtualFixture {
    taln_base::SecretKey remote = taln_base::SecretKey::generate();
    std::shared_ptr<ScriptedTxtBackend> backend;

    std::string record_name() const { return "_taln." + remote.public_key().encode_z32() + ".dns.test."; }

    BoxedAddressLookup service(std::vector<Reply> replies) {
        backend = std::make_shared<ScriptedTxtBackend>(clock, std::move(replies));
        taln_dns::DnsResolver dns(backend, clock);
        FakeEndpoint endpoint(ex(), dns, clock);
        return std::move(DnsAddressLookupBuilder("dns.test.")).into_address_lookup(endpoint).value();
    }
};

const std::vector<std::vector<std::string>> kGoodRecord = {{"relay=https://relay.example/"}, {"addr=192.0.2.7:7842"}};

TEST_F(DnsLookup, AllSevenAttemptsAskForTheSameNameOnTheStaggeredSchedule) {
    auto svc = service({Reply{0ms, support::Error(taln_dns::DnsError::NxDomain)}});
    const Instant start = vc.now();
    auto results = value(collect_items(svc->resolve(remote.public_key())));

    auto calls = backend->calls();
    ASSERT_EQ(calls.size(), 7u);
    const std::int64_t nominal[] = {0, 200, 300, 600, 1000, 2000, 3000};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].name, record_name());
        auto at = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i].at - start).count();
        EXPECT_GE(at, nominal[i] - nominal[i] / 5) << "attempt " << i;
        EXPECT_LE(at, nominal[i] + nominal[i] / 5) << "attempt " << i;
    }
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    const Error& error = results[0].error();
    EXPECT_EQ(error.provenance(), "dns");
    EXPECT_EQ(error.to_string(), "Service 'dns' failed");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->type_name(), "StaggeredError");
    EXPECT_EQ(error.source()->to_string().rfind("no calls succeeded: [", 0), 0u) << error.source()->to_string();
}

TEST_F(DnsLookup, AnAnswerToTheSecondAttemptWinsAndStopsTheRest) {
    auto svc = service({Reply{.never = true}, Reply{0ms, std::nullopt, kGoodRecord}});
    auto results = value(collect_items(svc->resolve(remote.public_key())));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().chain_string();
    const Item& item = *results[0];
    EXPECT_EQ(item.provenance, "dns");
    EXPECT_FALSE(item.last_updated);
    EXPECT_EQ(item.endpoint_info.endpoint_id, remote.public_key());
    EXPECT_EQ(item.endpoint_info.data.addrs(),
              (std::vector<TransportAddr>{relay("https://relay.example/"), ip("192.0.2.7:7842")}));
    EXPECT_EQ(backend->calls().size(), 2u);
    vc.advance(ctx, 10s);
    EXPECT_EQ(backend->calls().size(), 2u) << "no attempt may start after the winner";
}

TEST_F(DnsLookup, UnreadableAnswersFailEveryAttempt) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> records;
    } cases[] = {
        {"a string without =", {{"relay=https://relay.example/"}, {"garbage"}}},
        {"an unknown key", {{"colour=blue"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto svc = service({Reply{0ms, std::nullopt, c.records}});
        auto results = value(collect_items(svc->resolve(remote.public_key())));
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]);
        EXPECT_EQ(results[0].error().provenance(), "dns");
        EXPECT_NE(results[0].error().chain_string().find("Malformed txt from lookup"), std::string::npos)
            << results[0].error().chain_string();
        EXPECT_EQ(backend->calls().size(), 7u);
    }
}

TEST_F(DnsLookup, DroppingTheStreamBeforeItYieldsCancelsTheAttempts) {
    auto svc = service({Reply{.never = true}});
    {
        BoxedItemStream stream = svc->resolve(remote.public_key());
        auto reading = support::async::spawn(ex(), [](ItemStream& s) -> asio::awaitable<void> {
            (void)co_await s.next();
        }(*stream));
        vc.advance(ctx, 239ms);  // the second attempt starts within [160, 240) ms, the third from 240 ms
        EXPECT_EQ(backend->calls().size(), 2u);
    }  // the reading task is aborted first, then the stream goes
    vc.advance(ctx, 10s);
    EXPECT_EQ(backend->calls().size(), 2u);
}

TEST_F(DnsLookup, BuilderTakesTheEndpointsResolverUnlessItHasItsOwn) {
    auto own = std::make_shared<ScriptedTxtBackend>(clock, std::vector<Reply>{Reply{}});
    FakeEndpoint endpoint(ex(), taln_dns::DnsResolver(own, clock), clock);
    endpoint.closed = true;

    auto refused = std::move(DnsAddressLookupBuilder("dns.test.")).into_address_lookup(endpoint);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "AddressLookupBuilderError::EndpointClosed");
    EXPECT_TRUE(refused.error().is(AddressLookupBuilderError::EndpointClosed));

    auto with_own = std::move(DnsAddressLookupBuilder("dns.test.", taln_dns::DnsResolver(own, clock)))
                        .into_address_lookup(endpoint);
    ASSERT_TRUE(with_own) << "a builder with its own resolver does not depend on the endpoint";
    EXPECT_NE((*with_own)->debug_string().find("origin_domain: \"dns.test.\""), std::string::npos);
}

TEST(DnsOrigin, FollowsTheStagingSwitchAndTheOverride) {
    struct Case {
        std::optional<std::string> staging;
        std::optional<std::string> origin;
        std::string_view expected;
    } cases[] = {
        {std::nullopt, std::nullopt, taln::defaults::PROD_DNS_ORIGIN_DOMAIN},
        {"", std::nullopt, taln::defaults::PROD_DNS_ORIGIN_DOMAIN},
        {"1", std::nullopt, taln::defaults::STAGING_DNS_ORIGIN_DOMAIN},
        {"\xff", std::nullopt, taln::defaults::PROD_DNS_ORIGIN_DOMAIN},
        {"1", "records.test.", "records.test."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staging.value_or("<unset>"));
        EnvVar staging(taln::defaults::ENV_FORCE_STAGING_RELAYS, c.staging);
        EnvVar origin(taln::defaults::ENV_DNS_ORIGIN, c.origin);
        EXPECT_EQ(DnsAddressLookup::ovrel_dns().origin_domain, c.expected);
        EXPECT_FALSE(DnsAddressLookup::ovrel_dns().dns_resolver);
    }
}

// A resolver that asks only the loopback DNS server on `port`.
auto loopback_resolver(asio::io_context& ctx, std::uint16_t port) {
    taln_dns::Builder builder;
    builder.use_system_config = false;
    builder.fallback = std::nullopt;
    builder.nameservers = {taln_dns::NameServerConfig{asio::ip::make_address("127.0.0.1"), port}};
    return builder.build(ctx.get_executor());
}

TEST(DnsLookupLoopback, ResolvesARecordFromTheLoopbackServer) {
    asio::io_context ctx;
    auto remote = taln_base::SecretKey::generate().public_key();
    fixtures::DnsZone zone;
    zone.txt(endpoint_record_name(remote, "origin.test."), {"relay=https://relay.origin.test/"})
        .txt(endpoint_record_name(remote, "origin.test."), {"addr=127.0.0.1:7842"});
    fixtures::DnsServer server(ctx.get_executor(), zone);

    DnsAddressLookup lookup("origin.test.", loopback_resolver(ctx, server.port()));

    auto results = run_real(ctx, collect_items(lookup.resolve(remote)));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().chain_string();
    EXPECT_EQ(results[0]->endpoint_info.data.addrs(),
              (std::vector<TransportAddr>{relay("https://relay.origin.test/"), ip("127.0.0.1:7842")}));
    EXPECT_GE(server.query_count(endpoint_record_name(remote, "origin.test."), support::dns::Type::TXT), 1u);
}

// A packet signed by the endpoint, served under the origin the lookup asks: its addresses and user data
// arrive as published, and a packet of another key under the same zone does not mix in.
TEST(DnsLookupLoopback, ResolvesTheRecordsOfASignedPacket) {
    asio::io_context ctx;
    auto secret = taln_base::SecretKey::generate();
    auto other = taln_base::SecretKey::generate();
    const auto wall = [] { return std::chrono::system_clock::now(); };
    taln_dns::EndpointData data{relay("https://relay.origin.test/"), ip("192.0.2.9:4000")};
    data.set_user_data(taln_dns::UserData::from_str("hello").value());
    auto packet = taln_dns::SignedPacket::build(data, secret, 30, wall);
    auto foreign = taln_dns::SignedPacket::build({ip("198.51.100.1:1")}, other, 30, wall);
    ASSERT_TRUE(packet && foreign);
    fixtures::DnsZone zone;
    fixtures::add_endpoint_records(zone, "origin.test", *packet);
    fixtures::add_endpoint_records(zone, "origin.test.", *foreign);
    fixtures::DnsServer server(ctx.get_executor(), zone);

    DnsAddressLookup lookup("origin.test.", loopback_resolver(ctx, server.port()));

    auto results = run_real(ctx, collect_items(lookup.resolve(secret.public_key())));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0]) << results[0].error().chain_string();
    EXPECT_EQ(results[0]->endpoint_info.data.addrs(), data.addrs());
    EXPECT_EQ(results[0]->endpoint_info.data.user_data(), data.user_data());
}

}  // namespace

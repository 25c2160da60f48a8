// Record relays against the loopback record relay: what the publisher uploads and when (changes,
// republication, retries, in virtual time), the relay client's failures, proxy settings, the builders'
// defaults, and the resolver's fetch and verification.
#include "taln/address_lookup/pkarr.hpp"

#include "fixtures/record_relay/record_relay.hpp"
#include "lookup_harness.hpp"
#include "support/async/harness.hpp"
#include "support/log/log.hpp"
#include "taln/defaults/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace taln::address_lookup;
using namespace taln::address_lookup::test;
using support::async::test::VirtualFixture;

class PkarrEnvVar {
public:
    PkarrEnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~PkarrEnvVar() {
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

support::url::Url url(std::string_view text) { return support::url::Url::parse(text).value(); }

taln_dns::SignedPacket packet_of(const std::string& payload, const EndpointId& key) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    return taln_dns::SignedPacket::from_relay_payload(key, std::span(bytes, payload.size())).value();
}

struct Pkarr : VirtualFixture {
    std::unique_ptr<fixtures::RecordRelay> records = fixtures::RecordRelay::start();
    support::log::Capture capture{"taln::address_lookup::pkarr=trace"};
    // Hosts are IP literals: the resolver is never asked.
    taln_dns::DnsResolver dns{std::make_shared<ScriptedTxtBackend>(clock, std::vector<ScriptedTxtBackend::Reply>{{}}),
                              clock};
    FakeEndpoint endpoint{ex(), dns, clock};

    PkarrPublisherBuilder builder() const { return PkarrPublisherBuilder(url(records->url())); }
    std::unique_ptr<AddressLookup> publisher(PkarrPublisherBuilder b) {
        return std::move(b).into_address_lookup(endpoint).value();
    }
    std::unique_ptr<AddressLookup> publisher() { return publisher(builder()); }

    // Finished uploads (successful or failed), as the publisher logs them.
    std::size_t outcomes() const {
        std::size_t n = 0;
        for (const auto& e : capture.events()) {
            n += (e.message == "Published endpoint info to pkarr" || e.message == "Failed to publish to pkarr") ? 1 : 0;
        }
        return n;
    }
    void wait_outcomes(std::size_t n) {
        ASSERT_TRUE(run_real_until(ctx, [&] { return outcomes() >= n; })) << "upload " << n << " did not finish";
        EXPECT_EQ(outcomes(), n);
    }
    std::vector<support::log::CapturedEvent> warnings() const {
        std::vector<support::log::CapturedEvent> out;
        for (const auto& e : capture.events()) {
            if (e.message == "Failed to publish to pkarr") out.push_back(e);
        }
        return out;
    }
    EndpointInfo uploaded(std::size_t i) const {
        auto put = records->requests().at(i);
        return EndpointInfo::from_pkarr_signed_packet(packet_of(put.body, endpoint.key.public_key())).value();
    }
};

// ---- the publisher ----------------------------------------------------------------------------------------

TEST_F(Pkarr, UploadsTheFilteredRecordBelowTheRelayPath) {
    auto user = taln_dns::UserData::from_str("hi there").value();
    struct Case {
        const char* name;
        std::vector<TransportAddr> addrs;
        std::vector<TransportAddr> published;
    } cases[] = {
        {"relay URLs only", {ip("192.0.2.1:1"), relay("https://r.example/"), ip("[2001:db8::1]:2")},
         {relay("https://r.example/")}},
        {"no relay URL", {ip("192.0.2.1:1")}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records->clear_requests();
        capture.clear();
        auto service = publisher();
        service->publish(EndpointData(c.addrs, user));
        wait_outcomes(1);
        auto requests = records->requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "PUT");
        EXPECT_EQ(requests[0].target, "/pkarr/" + endpoint.key.public_key().encode_z32());
        EXPECT_EQ(requests[0].status, 200);
        auto packet = packet_of(requests[0].body, endpoint.key.public_key());
        EXPECT_EQ(requests[0].body.size() + 32, packet.as_bytes().size());
        auto info = EndpointInfo::from_pkarr_signed_packet(packet).value();
        EXPECT_EQ(info.data.addrs(), c.published);
        EXPECT_EQ(info.data.user_data(), user);
    }
}

TEST_F(Pkarr, EqualRecordsUploadOnceAndAChangeUploadsAtOnce) {
    auto service = publisher();
    const EndpointData first({relay("https://a.example/")});
    service->publish(first);
    service->publish(first);
    wait_outcomes(1);
    run_real_for(ctx, 50ms);
    EXPECT_EQ(records->count("PUT"), 1u);

    service->publish(EndpointData({relay("https://b.example/")}));
    wait_outcomes(2);  // without any virtual time passing
    EXPECT_EQ(uploaded(1).data.addrs(), (std::vector<TransportAddr>{relay("https://b.example/")}));
}

TEST_F(Pkarr, AnUnchangedRecordIsRepublishedEveryIntervalWithAFreshSignature) {
    auto service = publisher();
    service->publish(EndpointData({relay("https://a.example/")}));
    wait_outcomes(1);
    for (std::size_t n = 2; n <= 3; ++n) {
        vc.advance(ctx, 299s);
        run_real_for(ctx, 20ms);
        EXPECT_EQ(records->count("PUT"), n - 1) << "too early";
        vc.advance(ctx, 1s);
        wait_outcomes(n);
    }
    auto requests = records->requests();
    auto key = endpoint.key.public_key();
    EXPECT_LT(packet_of(requests[0].body, key).timestamp(), packet_of(requests[1].body, key).timestamp());
    EXPECT_LT(packet_of(requests[1].body, key).timestamp(), packet_of(requests[2].body, key).timestamp());
    EXPECT_NE(packet_of(requests[1].body, key).signature(), packet_of(requests[2].body, key).signature());
}

TEST_F(Pkarr, FailedUploadsAreRetriedOneSecondLaterPerFailureUntilASuccess) {
    records->script("PUT", {500, 500, 500});
    auto service = publisher();
    service->publish(EndpointData({relay("https://a.example/")}));
    wait_outcomes(1);
    for (std::size_t failures = 1; failures <= 3; ++failures) {
        const auto retry = std::chrono::seconds(failures);
        vc.advance(ctx, retry - 1ms);
        run_real_for(ctx, 20ms);
        EXPECT_EQ(records->count("PUT"), failures) << "retried too early";
        vc.advance(ctx, 1ms);
        wait_outcomes(failures + 1);
    }
    auto warned = warnings();
    ASSERT_EQ(warned.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(warned[i].level, support::log::Level::Warn);
        EXPECT_EQ(warned[i].field("failed_attempts"), std::to_string(i + 1));
        EXPECT_EQ(warned[i].field("retry_after"), std::to_string(i + 1) + "s");
        EXPECT_EQ(warned[i].field("err"), "Error resolving http request");
        EXPECT_EQ(warned[i].field("url"), records->url());
    }
    // After the success the next upload is a republication.
    vc.advance(ctx, 299s);
    run_real_for(ctx, 20ms);
    EXPECT_EQ(records->count("PUT"), 4u);
    vc.advance(ctx, 1s);
    wait_outcomes(5);
}

TEST_F(Pkarr, DroppingThePublisherStopsItsUploads) {
    auto service = publisher();
    service->publish(EndpointData({relay("https://a.example/")}));
    wait_outcomes(1);
    service.reset();
    vc.advance(ctx, 1h);
    run_real_for(ctx, 50ms);
    EXPECT_EQ(records->count("PUT"), 1u);
}

TEST_F(Pkarr, TheEndpointsProxySettingReplacesTheBuilders) {
    // A proxy on a port where nothing listens: uploads could not reach the relay through it.
    auto b = builder();
    b.proxy_url = "http://127.0.0.1:9";
    auto service = publisher(std::move(b));
    service->publish(EndpointData({relay("https://a.example/")}));
    wait_outcomes(1);
    EXPECT_EQ(records->count("PUT"), 1u);
    EXPECT_TRUE(warnings().empty());

    for (bool endpoint_has_proxy : {false, true}) {
        endpoint.proxy = endpoint_has_proxy ? std::optional<std::string>("http://127.0.0.1:3128") : std::nullopt;
        PkarrResolverBuilder r(url(records->url()));
        r.proxy_url = "http://127.0.0.1:9";
        auto resolver = std::move(r).into_address_lookup(endpoint).value();
        EXPECT_EQ(dynamic_cast<PkarrResolver&>(*resolver).pkarr_client().has_proxy(), endpoint_has_proxy);
    }
}

TEST_F(Pkarr, BuildersRefuseAClosedEndpointUnlessTheyHaveTheirOwnResolver) {
    endpoint.closed = true;
    auto p = builder().into_address_lookup(endpoint);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "AddressLookupBuilderError::EndpointClosed");
    auto r = PkarrResolverBuilder(url(records->url())).into_address_lookup(endpoint);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(AddressLookupBuilderError::EndpointClosed));

    auto own = builder();
    own.dns_resolver = dns;
    EXPECT_TRUE(std::move(own).into_address_lookup(endpoint));
    PkarrResolverBuilder own_resolver(url(records->url()));
    own_resolver.dns_resolver = dns;
    EXPECT_TRUE(std::move(own_resolver).into_address_lookup(endpoint));
}

TEST_F(Pkarr, ProxyUrlsTheClientCannotUseAreLoggedAndLeftOut) {
    struct Case {
        std::string proxy;
        bool used;
    } cases[] = {
        {"http://127.0.0.1:3128", true},
        {"not a url", false},
        {"socks5://127.0.0.1:1080", false},
        {"ftp://user:secret@proxy.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        capture.clear();
        PkarrRelayClient client(url(records->url()), {}, dns, c.proxy, ex());
        EXPECT_EQ(client.has_proxy(), c.used);
        auto events = capture.events();
        const auto warned = std::count_if(events.begin(), events.end(), [](const auto& e) {
            return e.message.rfind("ignoring invalid proxy url for pkarr: ", 0) == 0;
        });
        EXPECT_EQ(warned, c.used ? 0 : 1);
        for (const auto& e : events) {
            EXPECT_EQ(e.message.find("secret"), std::string::npos);
            EXPECT_EQ(e.field("proxy_url").value_or("").find("secret"), std::string::npos);
        }
    }
}

TEST_F(Pkarr, RelayClientFailures) {
    auto key = endpoint.key.public_key();
    auto packet = EndpointInfo(key, EndpointData({relay("https://a.example/")}))
                      .to_pkarr_signed_packet(endpoint.key, DEFAULT_PKARR_TTL)
                      .value();
    std::uint16_t closed_port = 0;
    {
        auto gone = fixtures::RecordRelay::start();
        closed_port = gone->port();
    }
    records->script("PUT", {404});
    struct Case {
        std::string relay_url;
        PkarrError kind;
        std::string message;
        std::optional<std::uint16_t> status;
    } cases[] = {
        {records->url(), PkarrError::HttpRequest, "Error resolving http request", 404},
        {"http://127.0.0.1:" + std::to_string(closed_port) + "/pkarr", PkarrError::HttpSend,
         "Error sending http request", std::nullopt},
        {"mailto:records@example.test", PkarrError::InvalidRelayUrl, "Invalid relay URL", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay_url);
        PkarrRelayClient client(url(c.relay_url), {}, dns, std::nullopt, ex());
        auto result = run_real(ctx, client.publish(packet));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().error.to_string(), c.message);
        EXPECT_EQ(result.error().status, c.status);
        Error lookup = result.error().to_lookup_error();
        EXPECT_EQ(lookup.provenance(), "pkarr");
        EXPECT_EQ(lookup.to_string(), "Service 'pkarr' failed");
    }
}

TEST_F(Pkarr, RequestsThatGetNoAnswerInTimeFailAsSendErrors) {
    records->script("PUT", {200}, {}, 600ms);
    records->script("GET", {200}, {}, 600ms);
    PkarrRelayClient client(url(records->url()), {}, dns, std::nullopt, ex(), 200ms);
    auto packet = EndpointInfo(endpoint.key.public_key(), EndpointData({relay("https://a.example/")}))
                      .to_pkarr_signed_packet(endpoint.key, DEFAULT_PKARR_TTL)
                      .value();
    auto put = run_real(ctx, client.publish(packet));
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().kind(), PkarrError::HttpSend);
    EXPECT_NE(put.error().error.chain_string().find("operation timed out"), std::string::npos)
        << put.error().error.chain_string();
    auto get = run_real(ctx, client.resolve(endpoint.key.public_key()));
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().kind(), PkarrError::HttpSend);
}

TEST_F(Pkarr, PacketUrlsAddOneSegmentBelowTheRelayPath) {
    auto key = endpoint.key.public_key();
    for (const char* base : {"http://127.0.0.1:1/pkarr", "http://127.0.0.1:1/pkarr/"}) {
        PkarrRelayClient client(url(base), {}, dns, std::nullopt, ex());
        EXPECT_EQ(client.packet_url(key).value(), "http://127.0.0.1:1/pkarr/" + key.encode_z32());
    }
}

TEST(PkarrDefaults, BuildersFollowTheStagingSwitchAndTheOverride) {
    struct Case {
        std::optional<std::string> staging;
        std::optional<std::string> override_url;
        std::string_view expected;
    } cases[] = {
        {std::nullopt, std::nullopt, taln::defaults::PROD_PKARR_RELAY_URL},
        {"", std::nullopt, taln::defaults::PROD_PKARR_RELAY_URL},
        {"1", std::nullopt, taln::defaults::STAGING_PKARR_RELAY_URL},
        {std::nullopt, "http://127.0.0.1:8080/pkarr", "http://127.0.0.1:8080/pkarr"},
        {"1", "not a url", taln::defaults::STAGING_PKARR_RELAY_URL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.staging.value_or("<unset>") + " " + c.override_url.value_or("<unset>"));
        PkarrEnvVar staging(taln::defaults::ENV_FORCE_STAGING_RELAYS, c.staging);
        PkarrEnvVar relay_url(taln::defaults::ENV_PKARR_RELAY_URL, c.override_url);
        auto p = PkarrPublisher::ovrel_dns();
        EXPECT_EQ(p.pkarr_relay.as_str(), c.expected);
        EXPECT_EQ(PkarrResolver::ovrel_dns().pkarr_relay.as_str(), c.expected);
        EXPECT_EQ(p.ttl, 30u);
        EXPECT_EQ(p.republish_interval, std::chrono::seconds(300));
        EXPECT_FALSE(p.dns_resolver);
        EXPECT_FALSE(p.proxy_url);
        EXPECT_EQ(EndpointData({ip("192.0.2.1:1"), relay("https://r/")}).apply_filter(p.filter).addrs(),
                  (std::vector<TransportAddr>{relay("https://r/")}));
    }
}

// ---- the resolver -----------------------------------------------------------------------------------------

struct PkarrResolve : Pkarr {
    taln_base::SecretKey remote = taln_base::SecretKey::generate();

    std::vector<LookupResult> fetch() {
        auto resolver = PkarrResolverBuilder(url(records->url())).into_address_lookup(endpoint).value();
        return run_real(ctx, collect_items(resolver->resolve(remote.public_key())));
    }
    std::string valid_payload(const taln_base::SecretKey& signer) const {
        auto packet = EndpointInfo(signer.public_key(), EndpointData({relay("https://r.example/")}))
                          .to_pkarr_signed_packet(signer, 30)
                          .value();
        auto payload = packet.to_relay_payload();
        return std::string(payload.begin(), payload.end());
    }
};

TEST_F(PkarrResolve, FailedFetchesYieldOneErrorWithTheCause) {
    struct Case {
        const char* name;
        std::optional<std::string> payload;  // none: nothing stored (404)
        std::string cause;                   // the chain below "Service 'pkarr' failed"
    } cases[] = {
        {"nothing stored", std::nullopt, "Error resolving http request"},
        {"empty body", std::string(), "Packet failed to verify: Signed packet too short: 32 bytes (min 104)"},
        {"1,073 bytes", std::string(1073, 'x'), "Packet failed to verify: Signed packet too large: 1105 bytes (max 1104)"},
        {"1,072 bytes pass the length test", std::string(1072, '\0'), "Packet failed to verify: Invalid signature"},
        {"another endpoint's packet", valid_payload(taln_base::SecretKey::generate()),
         "Packet failed to verify: Invalid signature"},
        {"over 64 KiB", std::string(PKARR_MAX_BODY + 1, 'x'), "Http payload error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.payload) records->set_payload(remote.public_key(), *c.payload);
        auto results = fetch();
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]);
        EXPECT_EQ(results[0].error().provenance(), "pkarr");
        EXPECT_EQ(results[0].error().chain_string().rfind("Service 'pkarr' failed: " + c.cause, 0), 0u)
            << results[0].error().chain_string();
    }
}

TEST_F(PkarrResolve, WhatThePublisherUploadsTheResolverFinds) {
    endpoint.key = remote;
    auto data = EndpointData({relay("https://home.example/")}, taln_dns::UserData::from_str("u").value());

    AddressLookupServices services;
    services.add_boxed(publisher());
    services.add_boxed(PkarrResolverBuilder(url(records->url())).into_address_lookup(endpoint).value());
    services.publish(data);
    wait_outcomes(1);

    auto events = run_real(ctx, collect(services.resolve(remote.public_key())));
    ASSERT_EQ(events.size(), 1u);
    const Item& item = std::get<Item>(events[0]);
    EXPECT_EQ(item.provenance, "pkarr");
    EXPECT_FALSE(item.last_updated);
    EXPECT_EQ(item.endpoint_info, EndpointInfo(remote.public_key(), data));
    auto requests = records->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].target, "/pkarr/" + remote.public_key().encode_z32());
    EXPECT_EQ(services.metrics()->service_results.get("pkarr"), 1u);
}

}  // namespace

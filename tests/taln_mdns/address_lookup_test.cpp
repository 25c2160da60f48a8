// The local-network lookup and its service task in virtual time, over a recording stand-in for the engine.
#include "taln_mdns/address_lookup.hpp"

#include "support/async/harness.hpp"
#include "support/codec/codec.hpp"
#include "support/log/log.hpp"
#include "tests/taln_mdns/fake_endpoint.hpp"

#include <gtest/gtest.h>

#include <map>

namespace taln_mdns {
namespace {

using namespace std::chrono_literals;
namespace async = support::async;
using taln_base::RelayUrl;
using taln_base::SecretKey;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

EndpointId new_id() { return SecretKey::generate().public_key(); }
// Like the two helpers below, this dereferences the parse result unchecked, so callers must pass
// text that parses.
IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }
TransportAddr sock(std::string_view text) { return *SocketAddr::parse(text); }
TransportAddr relay(std::string_view text) { return *RelayUrl::from_str(text); }

// An empty address list is meaningful here: read_peer_report takes such a report as an expiry, so
// tests that want an item have to give at least one address.
PeerReport report(std::vector<std::pair<std::string, std::uint16_t>> addrs, TxtAttrs txt = {}) {
    PeerReport r;
    for (auto& [a, p] : addrs) r.addrs.emplace_back(ip(a), p);
    r.txt = std::move(txt);
    return r;
}

// What the lookup told the engine, and the engine's callback for feeding reports in.
struct EngineLog {
    int removals = 0;  // one per announcement
    // Keyed by port. remove_all_addrs clears it, so it shows what has been added since the latest
    // announcement began.
    std::map<std::uint16_t, std::vector<IpAddr>> addrs;
    TxtAttrs txt;
    // Set by the starter in Lookup::builder; it stays empty where a test constructs FakeEngine
    // directly.
    DiscoveryCallback callback;
    // Kept apart from destroyed so that a test can tell the goodbye on stop from the later release
    // of the engine.
    bool stopped = false;
    bool destroyed = false;
};

// Writes into a shared log instead of its own members, so tests can still read what happened after
// the lookup has destroyed the engine.
class FakeEngine final : public DiscoveryEngine {
public:
    explicit FakeEngine(std::shared_ptr<EngineLog> log) : log_(std::move(log)) {}
    ~FakeEngine() override { log_->destroyed = true; }
    // Leaves the TXT attributes alone. An attribute from an earlier announcement therefore stays
    // in the log until it is overwritten or removed by name, which lets the tests notice a stale
    // one.
    void remove_all_addrs() override {
        ++log_->removals;
        log_->addrs.clear();
    }
    // Appends rather than replaces, so several calls for one port add up in call order, and a
    // missing remove_all_addrs would show as leftover addresses.
    void add_addrs(std::uint16_t port, std::vector<IpAddr> ips) override {
        auto& list = log_->addrs[port];
        list.insert(list.end(), ips.begin(), ips.end());
    }
    support::Expected<void, TxtAttrError> set_txt_attr(std::string_view key,
                                                       std::optional<std::string> value) override {
        // The check comes before the write: a refused value leaves the previous one in place, and
        // the caller has to withdraw that itself.
        if (auto ok = check_txt_attr(key, value); !ok) return ok;
        log_->txt[std::string(key)] = std::move(value);
        return {};
    }
    void remove_txt_attr(std::string_view key) override { log_->txt.erase(std::string(key)); }
    void stop() override { log_->stopped = true; }

private:
    std::shared_ptr<EngineLog> log_;
};

// ---- names and time-outs ----------------------------------------------------------------------------

TEST(PeerName, IsTheIdInLowerCaseBase32) {
    std::array<std::uint8_t, 32> zero{};
    EXPECT_EQ(peer_name(*EndpointId::from_bytes(zero)), std::string(52, 'a'));
    for (int i = 0; i < 8; ++i) {
        auto id = new_id();
        auto name = peer_name(id);
        // 32 bytes are 256 bits and a base32 character carries 5, so 51 characters hold 255 bits
        // and a 52nd is needed for the last one.
        ASSERT_EQ(name.size(), 52u);
        EXPECT_TRUE(std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }));
        // Reads the name back to show that no bits are lost. The report needs an address so as not
        // to count as an expiry, and the fresh third argument keeps the id from being taken for
        // our own.
        auto back = read_peer_report(name, report({{"192.0.2.1", 1}}), new_id());
        ASSERT_TRUE(std::holds_alternative<Item>(back));
        EXPECT_EQ(std::get<Item>(back).endpoint_info.endpoint_id, id);
    }
}

TEST(ResolutionTimeout, IsAtLeastTenSecondsAndSaturates) {
    // The expected values fit 1.2 times the interval plus 5 s, with a floor of 10 s: 5 s gives 11
    // s and 20 s gives 29 s, while 4 s would give 9.8 s and is raised to 10 s. The largest
    // duration has to stay as it is instead of overflowing.
    const std::pair<Duration, Duration> cases[] = {
        {0s, 10s}, {700ms, 10s}, {4s, 10s}, {5s, 11s}, {20s, 29s}, {Duration::max(), Duration::max()},
    };
    for (auto [interval, expected] : cases) EXPECT_EQ(resolution_timeout(interval), expected) << interval.count();
}

// ---- reading peer reports ---------------------------------------------------------------------------

TEST(ReadPeerReport, TurnsNamesAddressesAndAttributesIntoAnItem) {
    const EndpointId self = new_id();
    const EndpointId peer = new_id();
    const std::string lower = peer_name(peer);
    std::string upper = lower;
    // The cast to unsigned char is required because std::toupper has undefined behaviour for
    // negative values other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        const char* what;
        std::string name;
        PeerReport report;
        // Compared as a sequence, so the order matters: sorted IP addresses first, then the relay.
        std::vector<TransportAddr> addrs;
        // Empty means that the item must carry no user data, whether none was sent or the value
        // was dropped.
        std::optional<std::string> user_data;
    };
    const auto v4 = sock("192.0.2.7:7000");
    const auto v6 = sock("[fe80::1]:7001");
    // A bad attribute costs just that attribute, and the item still comes out with its addresses.
    // Keys are case-sensitive, so "Relay" is ignored. The user data limit matches a 255-byte TXT
    // string: "user-data=" takes 10 bytes, so 245 bytes fit and 246 do not.
    const Case cases[] = {
        {"hex name", peer.to_string(), report({{"192.0.2.7", 7000}}), {v4}, {}},
        {"upper-case base32", upper, report({{"192.0.2.7", 7000}}), {v4}, {}},
        {"duplicates dropped, sorted, IPv6 with scope 0", lower,
         report({{"fe80::1", 7001}, {"192.0.2.7", 7000}, {"192.0.2.7", 7000}}), {v4, v6}, {}},
        {"relay follows the IP addresses", lower, report({{"192.0.2.7", 7000}}, {{"relay", "https://r.test/"}}),
         {v4, relay("https://r.test/")}, {}},
        {"relay that is no URL", lower, report({{"192.0.2.7", 7000}}, {{"relay", "not a url"}}), {v4}, {}},
        {"relay without value, other keys", lower,
         report({{"192.0.2.7", 7000}}, {{"relay", std::nullopt}, {"Relay", "https://r.test/"}}), {v4}, {}},
        {"user data of 245 bytes", lower, report({{"192.0.2.7", 7000}}, {{"user-data", std::string(245, 'u')}}),
         {v4}, std::string(245, 'u')},
        {"user data of 246 bytes", lower, report({{"192.0.2.7", 7000}}, {{"user-data", std::string(246, 'u')}}),
         {v4}, {}},
    };
    for (const auto& c : cases) {
        auto r = read_peer_report(c.name, c.report, self);
        ASSERT_TRUE(std::holds_alternative<Item>(r)) << c.what;
        const Item& item = std::get<Item>(r);
        EXPECT_EQ(item.provenance, "mdns");
        // A report carries no time of its own, so the field has to stay unset.
        EXPECT_FALSE(item.last_updated);
        EXPECT_EQ(item.endpoint_info.endpoint_id, peer) << c.what;
        EXPECT_EQ(item.endpoint_info.data.addrs(), c.addrs) << c.what;
        auto ud = item.endpoint_info.data.user_data();
        EXPECT_EQ(ud ? std::optional<std::string>(ud->as_str()) : std::nullopt, c.user_data) << c.what;
        // Testing the size first keeps index 1 in range. The relay case also has two addresses,
        // but its second one differs from v6 and is passed over.
        if (c.addrs.size() == 2 && c.addrs[1] == v6) {
            EXPECT_EQ(item.endpoint_info.data.addrs()[1].ip()->scope_id(), 0u);
        }
    }
}

TEST(ReadPeerReport, UnreadableOwnAndExpiredReports) {
    const EndpointId self = new_id();
    const EndpointId peer = new_id();
    // Must exist before the calls below, since the log lines they write are looked up in it
    // afterwards.
    support::log::Capture cap("taln_mdns_address_lookup=trace");
    std::array<std::uint8_t, 32> not_a_point;
    not_a_point.fill(0xff);
    // Three different ways to fail: a name that is too short, one of the right length with a
    // character outside the base32 alphabet, and one that decodes to 32 bytes which are refused as
    // a key.
    const std::string bad_names[] = {
        "zzzz", std::string(52, '1'),
        support::codec::base32_encode(not_a_point, support::codec::Base32Alphabet::Rfc4648)};
    for (const auto& name : bad_names) {
        EXPECT_TRUE(std::holds_alternative<Unreadable>(read_peer_report(name, report({{"192.0.2.1", 1}}), self)))
            << name;
    }
    auto warn = cap.find("couldn't parse endpoint_id from mdns Address Lookup");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, support::log::Level::Warn);
    // The field carries the name as it was received, here the first one the loop tried.
    EXPECT_EQ(warn->field("discovered_endpoint_id"), "zzzz");

    // The report has a usable address, so it is the id alone that marks it as our own.
    EXPECT_TRUE(std::holds_alternative<OwnAnnouncement>(
        read_peer_report(peer_name(self), report({{"192.0.2.1", 1}}), self)));
    // Without addresses the report is an expiry even though it has a valid relay attribute: the
    // attributes do not keep an endpoint alive.
    auto expired = read_peer_report(peer_name(peer), report({}, {{"relay", "https://r.test/"}}), self);
    ASSERT_TRUE(std::holds_alternative<Expired>(expired));
    EXPECT_EQ(std::get<Expired>(expired).endpoint_id, peer);

    // The attribute lines that are the only trace of a dropped value.
    read_peer_report(peer_name(peer), report({{"192.0.2.1", 1}}, {{"relay", "::"}, {"user-data", std::string(246, 'u')}}), self);
    // Both values came in the same report, so a failed relay must not stop the user data from
    // being examined.
    EXPECT_TRUE(cap.find("failed to parse relay url from TXT attribute: Failed to parse relay URL"));
    EXPECT_TRUE(cap.find("failed to parse user data from TXT attribute: max length exceeded"));
}

// ---- announcing -------------------------------------------------------------------------------------

TEST(Announce, GroupsAddressesByPortAndSetsOrWithdrawsTheAttributes) {
    auto log = std::make_shared<EngineLog>();
    FakeEngine engine(log);
    support::log::Capture cap("taln_mdns_address_lookup=warn");

    // The addresses for port 7000 are split by a relay on purpose, to show that grouping does not
    // depend on neighbours. There is one relay attribute, so the first relay is used, and the
    // custom address leaves no trace in the announcement.
    EndpointData full({sock("192.0.2.7:7000"), relay("https://a.test/"), sock("[2001:db8::1]:7000"),
                       sock("192.0.2.8:7001"), relay("https://b.test/"), TransportAddr(taln_base::CustomAddr(7, {}))},
                      *UserData::from_str("hello"));
    announce(engine, full, {});
    EXPECT_EQ(log->addrs, (std::map<std::uint16_t, std::vector<IpAddr>>{
                              {7000, {ip("192.0.2.7"), ip("2001:db8::1")}}, {7001, {ip("192.0.2.8")}}}));
    EXPECT_EQ(log->txt, (TxtAttrs{{"relay", "https://a.test/"}, {"user-data", "hello"}}));

    // Data without user data withdraws the attribute; a relay whose attribute would be too long is logged
    // and withdrawn as well, so no stale relay stays announced.
    std::string long_relay = "https://r.test/" + std::string(250 - 15 - 1, 'p') + "/";
    // The prefix has 15 characters, then come 234 times 'p' and a slash, 250 in all. With "relay="
    // in front that makes 256 bytes, one more than the length byte of a TXT string can express.
    ASSERT_EQ(long_relay.size(), 250u);
    announce(engine, EndpointData({sock("192.0.2.7:7000"), relay(long_relay)}), {});
    // The engine refused the long relay and kept the earlier one, so an empty map proves that
    // announce removed the attribute explicitly.
    EXPECT_TRUE(log->txt.empty());
    auto warn = cap.find("Failed to set the relay url in mDNS: TooLong");
    ASSERT_TRUE(warn);

    // 248 characters and a slash make 249; with the 6 bytes of "relay=" that is 255, the longest
    // that fits.
    std::string fits = long_relay.substr(0, 248) + "/";
    announce(engine, EndpointData({relay(fits)}), {});
    // With no IP address in the data nothing is added, yet the old addresses must still be
    // cleared.
    EXPECT_TRUE(log->addrs.empty());
    EXPECT_EQ(log->txt, (TxtAttrs{{"relay", fits}}));
    // One removal for each of the three announcements so far, including the one whose relay was
    // refused.
    EXPECT_EQ(log->removals, 3);

    // The filter applies first.
    AddrFilter relay_only([](const std::vector<TransportAddr>& addrs) {
        std::vector<TransportAddr> out;
        for (const auto& a : addrs) {
            if (a.relay()) out.push_back(a);
        }
        return std::optional(out);
    });
    // The IP addresses are filtered out and the first of the two remaining relays is announced.
    // User data is not an address, so the filter does not touch it.
    announce(engine, full, relay_only);
    EXPECT_TRUE(log->addrs.empty());
    EXPECT_EQ(log->txt, (TxtAttrs{{"relay", "https://a.test/"}, {"user-data", "hello"}}));
}

// ---- the service ------------------------------------------------------------------------------------

boost::asio::awaitable<void> collect(ItemStream* stream, std::vector<Item>* out, Instant* ended, async::Clock clock) {
    // Runs until the stream ends and skips results that hold an error. The pointers are used
    // across suspensions, so their targets must outlive the coroutine; ended is written last,
    // after the final item.
    while (auto r = co_await stream->next()) {
        if (*r) out->push_back(**r);
    }
    *ended = clock.now();
}

// Runs a real lookup against FakeEngine. Tests play the network through hear and read the effects
// from log, subscribers or resolutions. The work happens in tasks on the virtual executor, so an
// action shows its effect only once settle or the virtual clock has run them. The lookup is
// declared last and so is destroyed before the endpoint and the key.
struct Lookup : async::test::VirtualFixture {
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    SecretKey self_key = SecretKey::generate();
    EndpointId self = self_key.public_key();
    test::FakeEndpoint endpoint{ex(), clock, self_key};
    std::unique_ptr<MdnsAddressLookup> lookup;

    MdnsAddressLookupBuilder builder(bool advertise = true) {
        MdnsAddressLookupBuilder b;
        b.advertise = advertise;
        // The capture copies the shared pointer, so the log lives as long as the starter or an
        // engine made by it. The expectations inside are checked at each engine start, which pins
        // the options the service passes on.
        b.starter = [log = log](EngineOptions o) -> support::Expected<std::unique_ptr<DiscoveryEngine>, support::Error> {
            EXPECT_EQ(o.service_name, "talnv1");
            EXPECT_EQ(o.cadence, 700ms);
            EXPECT_EQ(o.scheduling_factor, 2.5);
            // From here on the tests can deliver reports as if the engine had heard them.
            log->callback = std::move(o.callback);
            return std::unique_ptr<DiscoveryEngine>(new FakeEngine(log));
        };
        return b;
    }
    void build(bool advertise = true) {
        auto built = builder(advertise).build(endpoint);
        ASSERT_TRUE(built) << built.error().to_string();
        // When a lookup already exists, it is destroyed only now, after the new engine has put its
        // callback into the shared log. The old engine then marks that same log as stopped and
        // destroyed.
        lookup = std::move(*built);
        // Lets the service task get going before the test feeds it.
        settle();
    }
    void SetUp() override { build(); }

    void hear(const EndpointId& id, PeerReport r) {
        log->callback(peer_name(id), r);
        // The callback alone does not guarantee a visible effect; the service task has to run
        // before a test looks at the result.
        settle();
    }
    async::Receiver<DiscoveryEvent> subscribe() { return value(lookup->subscribe()); }

    // The reading task holds pointers to the stream, the items and the end time, so this object
    // must not move while the task runs. The task handle comes last and is therefore destroyed
    // first.
    struct Resolution {
        BoxedItemStream stream;
        std::vector<Item> items;
        Instant ended{};
        async::TaskHandle<void> task;
        bool done() const { return task.is_finished(); }
    };
    std::unique_ptr<Resolution> resolve(const EndpointId& id) {
        auto r = std::make_unique<Resolution>();
        r->stream = lookup->resolve(id);
        r->task = async::spawn(ex(), collect(r->stream.get(), &r->items, &r->ended, clock));
        // After this, items already in the address book have arrived, so a test can tell "at once"
        // from "later" without advancing the clock.
        settle();
        return r;
    }
};

// Takes what is queued without waiting, so an empty result means that nothing has arrived yet, not
// that the channel is closed.
std::vector<DiscoveryEvent> drain(async::Receiver<DiscoveryEvent>& rx) {
    std::vector<DiscoveryEvent> out;
    while (auto e = rx.try_recv()) out.push_back(std::move(*e));
    return out;
}

TEST_F(Lookup, PublishAnnouncesOnlyChanges) {
    EndpointData data({sock("192.0.2.7:7000"), relay("https://r.test/")});
    lookup->publish(data);
    settle();
    lookup->publish(data);
    settle();
    // The second publish carried equal data and must not reach the engine, hence one removal and
    // not two.
    EXPECT_EQ(log->removals, 1);
    EXPECT_EQ(log->addrs[7000], std::vector<IpAddr>{ip("192.0.2.7")});
    EXPECT_NE(lookup->debug_string().find("advertise: true"), std::string::npos);

    lookup->publish(EndpointData({sock("192.0.2.7:7000")}));
    settle();
    EXPECT_EQ(log->removals, 2);
    // Dropping the relay counts as a change, and the new announcement has to withdraw the
    // attribute of the first.
    EXPECT_TRUE(log->txt.empty());
}

TEST_F(Lookup, WithoutAdvertisingNothingIsAnnouncedButLookupsWork) {
    // Replaces the lookup from SetUp. The log is shared with the old one, but that one announced
    // nothing, so the removal count still starts at 0.
    build(false);
    lookup->publish(EndpointData({sock("192.0.2.7:7000")}));
    settle();
    EXPECT_EQ(log->removals, 0);
    auto rx = subscribe();
    const EndpointId peer = new_id();
    hear(peer, report({{"192.0.2.9", 1}}));
    EXPECT_EQ(drain(rx).size(), 1u);
    auto res = resolve(peer);
    EXPECT_EQ(res->items.size(), 1u);
}

TEST_F(Lookup, ResolveYieldsTheKnownItemAtOnceAndEndsAfterTheTimeout) {
    const EndpointId known = new_id();
    hear(known, report({{"192.0.2.9", 1}}));
    // The time-outs are measured from here. At the fixture's cadence of 700 ms, resolution_timeout
    // gives its minimum of 10 s.
    const Instant start = vc.now();
    auto a = resolve(known);
    auto unknown = resolve(new_id());
    ASSERT_EQ(a->items.size(), 1u);
    EXPECT_EQ(a->items[0].endpoint_info.data.addrs(), std::vector<TransportAddr>{sock("192.0.2.9:1")});
    // Half of the first time-out, so the second request overlaps the first and would show a shared
    // or restarted deadline: it opens at 5 s and has to end at 15 s.
    vc.advance(ctx, 5s);
    auto b = resolve(known);  // a second request, with its own time-out
    EXPECT_EQ(b->items.size(), 1u);
    ASSERT_TRUE(vc.run_until(ctx, [&] { return a->done() && unknown->done(); }, 1h));
    EXPECT_EQ(a->ended - start, 10s);
    EXPECT_EQ(unknown->ended - start, 10s);
    // An unknown id ends like a known one, by its time-out and without an item or an early end.
    EXPECT_TRUE(unknown->items.empty());
    EXPECT_FALSE(b->done());
    ASSERT_TRUE(vc.run_until(ctx, [&] { return b->done(); }, 1h));
    EXPECT_EQ(b->ended - start, 15s);
}

TEST_F(Lookup, ChangesGoToOpenResolutionsOrElseToSubscribers) {
    auto rx = subscribe();
    const EndpointId peer = new_id();
    hear(peer, report({{"192.0.2.9", 1}}));
    auto events = drain(rx);
    // No resolution is open for this peer, so the discovery goes to the subscriber.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<Discovered>(events[0]).endpoint_info.endpoint_id, peer);

    // The same report again changes nothing visible.
    support::log::Capture cap("taln_mdns_address_lookup=trace");
    hear(peer, report({{"192.0.2.9", 1}}));
    EXPECT_TRUE(drain(rx).empty());
    // The log line would reveal an update of the book even if no event were sent.
    EXPECT_FALSE(cap.find("adding endpoint to Mdns address book"));

    // With two open resolutions, a change reaches both and no subscriber.
    auto r1 = resolve(peer);
    auto r2 = resolve(peer);
    hear(peer, report({{"192.0.2.10", 1}}));
    // The first item is the stored one, delivered when the resolution opened; the second is the
    // change.
    EXPECT_EQ(r1->items.size(), 2u);
    EXPECT_EQ(r2->items.size(), 2u);
    EXPECT_EQ(r2->items[1].endpoint_info.data.addrs(), std::vector<TransportAddr>{sock("192.0.2.10:1")});
    EXPECT_TRUE(drain(rx).empty());

    // An expiry goes to subscribers, also for an endpoint never seen, and leaves the resolutions open.
    const EndpointId stranger = new_id();
    // A report without addresses is how an expiry arrives. In contrast to a change, it reaches the
    // subscriber although two resolutions for the peer are open.
    hear(peer, report({}));
    hear(stranger, report({}));
    events = drain(rx);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<Expired>(events[0]).endpoint_id, peer);
    EXPECT_EQ(std::get<Expired>(events[1]).endpoint_id, stranger);
    EXPECT_FALSE(r1->done());
    // The endpoint is gone from the book: a new resolution gets nothing at once.
    auto r3 = resolve(peer);
    EXPECT_TRUE(r3->items.empty());
    // Its own announcement is ignored.
    hear(self, report({{"192.0.2.1", 1}}));
    EXPECT_TRUE(drain(rx).empty());
}

TEST_F(Lookup, ABlockedSubscriberLosesEventsAndGoneOnesAreRemovedFromTheBack) {
    support::log::Capture cap("taln_mdns_address_lookup=warn");
    auto a = subscribe();
    auto b = subscribe();
    auto c = subscribe();
    auto d = subscribe();
    { auto gone = std::move(a); }
    { auto gone = std::move(c); }
    // Dead receivers are noticed when an event is sent. Filling a gap with the last entry turns a,
    // b, c, d into a, b, d when c goes, and into d, b when a goes.
    hear(new_id(), report({}));  // the list becomes d, b
    ASSERT_EQ(drain(b).size(), 1u);
    // Just b was drained before, so afterwards d holds 1 + 19 = 20 events and b holds 19. Twenty
    // fit without a warning.
    for (int i = 0; i < 19; ++i) hear(new_id(), report({}));
    EXPECT_TRUE(cap.events().empty());
    hear(new_id(), report({}));  // d holds 20 unread events: it loses this one
    auto warns = cap.events();
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].message, "mdns subscriber is blocked, dropping item");
    // The index is the position after the removals, where d has moved to the front.
    EXPECT_EQ(warns[0].field("idx"), "0");
    // The 19 from the loop and the one that d lost: a full subscriber does not cost the others
    // their events.
    EXPECT_EQ(drain(b).size(), 20u);
    EXPECT_EQ(drain(d).size(), 20u);
    // Being blocked costs events but not the subscription: once drained, d receives again.
    hear(new_id(), report({}));
    EXPECT_EQ(drain(d).size(), 1u);
}

TEST_F(Lookup, DroppingTheLookupStopsTheEngineAndEndsEveryStream) {
    const EndpointId peer = new_id();
    auto rx = subscribe();
    hear(peer, report({{"192.0.2.9", 1}}));
    auto res = resolve(peer);
    // Opened but not polled yet, unlike res, whose task is already waiting for the next item.
    auto late = lookup->resolve(peer);
    lookup.reset();
    // The goodbye goes out before the lookup is gone, not whenever the cancelled task next runs.
    EXPECT_TRUE(log->stopped);
    // One second is far below the 10 s time-out, so the stream must have ended because of the
    // drop.
    ASSERT_TRUE(vc.run_until(ctx, [&] { return res->done(); }, 1s));
    EXPECT_EQ(res->items.size(), 1u);
    EXPECT_TRUE(log->destroyed);
    // The discovery was queued before the drop and stays readable; after it the channel reports
    // its end.
    EXPECT_EQ(drain(rx).size(), 1u);
    EXPECT_FALSE(value(rx.recv()));
    // A resolution first polled after the end yields nothing.
    EXPECT_FALSE(value(late->next()));
}

TEST_F(Lookup, StoppingWhileOthersHoldTheLookupSaysGoodbyeAndEndsItsStreams) {
    const EndpointId peer = new_id();
    auto rx = subscribe();
    auto res = resolve(peer);
    // The lookup object stays alive here, so the goodbye and the end of the streams must come from
    // stop itself and not from the destructor.
    lookup->stop();
    EXPECT_TRUE(log->stopped);
    ASSERT_TRUE(vc.run_until(ctx, [&] { return res->done(); }, 1s));
    EXPECT_FALSE(value(rx.recv()));
}

TEST_F(Lookup, TheAddressBookIsBounded) {
    std::vector<EndpointId> ids;
    // The bound is inclusive, which makes one id more than the book can hold and forces exactly
    // one eviction.
    for (std::size_t i = 0; i <= kMaxBookEntries; ++i) ids.push_back(new_id());
    // Calls the callback directly instead of hear, so the reports pile up and are handled in one
    // go by the settle below. The shared address does no harm because entries belong to an id.
    for (const auto& id : ids) log->callback(peer_name(id), report({{"192.0.2.9", 1}}));
    settle();
    auto oldest = resolve(ids[0]);
    auto kept = resolve(ids[1]);
    auto newest = resolve(ids.back());
    // The first endpoint heard is the one evicted; the second must still be there, so no more than
    // one was given up.
    EXPECT_TRUE(oldest->items.empty());
    EXPECT_EQ(kept->items.size(), 1u);
    EXPECT_EQ(newest->items.size(), 1u);
}

// Keeps events of any kind instead of picking out items, so an unexpected failure event would show
// up in the count. The stream, the vector and the flag must outlive the task.
boost::asio::awaitable<void> collect_merged(taln::address_lookup::AddressLookupStream* stream,
                                            std::vector<taln::address_lookup::LookupEvent>* out, bool* ended) {
    while (auto event = co_await stream->next()) out->push_back(std::move(*event));
    *ended = true;
}

TEST_F(Lookup, InTheEndpointsSetOfServicesItAnnouncesAndItsItemsComeOutOfTheMergedStream) {
    // Ends the lookup from SetUp first, so that the log's callback and addresses come from the
    // service built below.
    lookup.reset();
    taln::address_lookup::AddressLookupServices services;
    // Data published before the service joins is handed to it when it is added.
    services.publish(EndpointData({sock("192.0.2.7:7000")}));
    auto service = builder().into_address_lookup(endpoint);
    ASSERT_TRUE(service) << service.error().chain_string();
    services.add_boxed(std::move(*service));
    settle();
    // Nothing was published after the service joined, so this address can only come from the data
    // stored earlier.
    EXPECT_EQ(log->addrs[7000], std::vector<IpAddr>{ip("192.0.2.7")});

    const EndpointId peer = new_id();
    hear(peer, report({{"192.0.2.9", 1}}, {{"relay", "https://r.test/"}}));
    auto stream = services.resolve(peer);
    std::vector<taln::address_lookup::LookupEvent> events;
    bool ended = false;
    auto reading = async::spawn(ex(), collect_merged(&stream, &events, &ended));
    settle();
    ASSERT_EQ(events.size(), 1u);
    const auto* item = std::get_if<Item>(&events[0]);
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, (Item{EndpointInfo(peer, EndpointData({sock("192.0.2.9:1"), relay("https://r.test/")})),
                           "mdns", std::nullopt}))
        << item->debug_string();
    // The item is counted under the service's name, the same text as its provenance.
    EXPECT_EQ(services.metrics()->service_results.get("mdns"), 1u);

    // The merged stream ends with the resolution's time-out, and as an item came, not with a failure.
    ASSERT_TRUE(vc.run_until(ctx, [&] { return ended; }, 1h));
    // Still one event: the time-out closes the stream without adding another.
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(services.metrics()->lookups_failed.get(), 0u);
}

TEST(LookupBuild, AnEngineThatDoesNotStartIsAServiceError) {
    // Not run in this test: build has to report the failure directly, without waiting for a task.
    boost::asio::io_context ctx;
    auto starter = [](EngineOptions) -> support::Expected<std::unique_ptr<DiscoveryEngine>, support::Error> {
        return support::unexpected(support::Error("no socket"));
    };
    MdnsAddressLookupBuilder builder;
    builder.starter = starter;
    const test::FakeEndpoint endpoint(ctx.get_executor(), async::Clock::system(), SecretKey::generate());
    auto built = builder.build(endpoint);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().is(AddressLookupBuilderError::User));
    // The outer text names just the service; the starter's own message is kept as the cause and
    // appears in the chain.
    EXPECT_EQ(built.error().to_string(), "Service 'mdns' error");
    EXPECT_EQ(built.error().chain_string(), "Service 'mdns' error: no socket");
}

}  // namespace
}  // namespace taln_mdns

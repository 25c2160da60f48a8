// The socket actor in virtual time with stand-ins for the network monitor, the network report, QUIC,
// the port mapper and a relay transport: the held-back network-change notice, re-STUN and the
// single-flight report, the reaction to a major change, and direct-address gathering.
#include "taln/socket/actor.hpp"

#include "fakes.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/report.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace {

using namespace taln::socket;
using namespace taln::socket::test;
using namespace std::chrono_literals;
using support::async::Instant;
namespace netmon = taln::netmon;
using taln::net_report::Report;

// A run's unexpected failure whose objects are counted: wherever its result is kept, one stays alive.
struct CountedFailure : boost::system::system_error {
    // Goes up in both constructors and down in the destructor, so it is zero only when no
    // exception object, copies included, is left anywhere.
    static inline int alive = 0;
    CountedFailure() : boost::system::system_error(make_error_code(boost::system::errc::io_error)) { ++alive; }
    // Declaring the copy constructor also suppresses the implicit move, so a move goes through
    // here and is counted like a copy.
    CountedFailure(const CountedFailure& other) : boost::system::system_error(other) { ++alive; }
    ~CountedFailure() override { --alive; }
};

class FakeReports : public NetReportClient {
public:
    struct Call {
        bool full;
        Instant at;
    };
    explicit FakeReports(support::async::Clock c) : clock(std::move(c)) {}
    // Notes the call before it waits, so a test can see a report that has begun but not ended. The
    // token is ignored: a held report ends only through `release`, so giving it up on time-out or
    // shutdown is left entirely to the actor.
    boost::asio::awaitable<Report> get_report(bool, bool, bool full, support::async::CancellationToken) override {
        calls.push_back({full, clock.now()});
        if (hold) co_await release.notified().wait();
        // Looked at after the hold, and `answer` is read only on return, so a test may still
        // change either while the report is held.
        if (fail) throw CountedFailure();
        co_return answer;
    }
    support::async::Clock clock;
    std::vector<Call> calls;
    bool hold = false;
    bool fail = false;
    support::async::Notify release;
    Report answer{};
};

class FakeQuic : public QuicNotify {
public:
    explicit FakeQuic(support::async::Clock c) : clock(std::move(c)) {}
    void network_changed(const std::unordered_set<IpAddr, IpAddrHash>& ips) override {
        at.push_back(clock.now());
        // Only the latest set is kept, while `at` keeps the time of each notice.
        last_ips = ips;
    }
    support::async::Clock clock;
    std::vector<Instant> at;
    std::unordered_set<IpAddr, IpAddrHash> last_ips;
};

class FakePortmap : public taln::portmapper::Client {
public:
    FakePortmap() : w(support::async::watch<std::optional<SocketAddr>>(std::nullopt)) {}
    support::async::WatchReceiver<std::optional<SocketAddr>> watch_external_address() override { return w.second; }
    void update_local_port(std::uint16_t) override {}
    void procure_mapping() override { ++procured; }
    void deactivate() override { ++deactivated; }
    // Tests publish a mapping through the sender `w.first`, and the actor watches a copy of the
    // receiver. It starts empty, meaning no mapping.
    std::pair<support::async::WatchSender<std::optional<SocketAddr>>,
              support::async::WatchReceiver<std::optional<SocketAddr>>>
        w;
    int procured = 0;
    int deactivated = 0;
};

// One actor over stand-ins, driven in virtual time. IP transports: 0.0.0.0 and :: with ports 5000/5001.
struct Rig {
    boost::asio::io_context ctx;
    support::async::VirtualClock vc;
    std::shared_ptr<FakeMonitor> mon;
    std::shared_ptr<FakeReports> reports = std::make_shared<FakeReports>(vc.clock());
    std::shared_ptr<FakeQuic> quic = std::make_shared<FakeQuic>(vc.clock());
    std::shared_ptr<FakePortmap> portmap = std::make_shared<FakePortmap>();
    std::shared_ptr<TestRelay> relay = std::make_shared<TestRelay>();
    std::shared_ptr<FakeInboxes> inboxes = std::make_shared<FakeInboxes>();
    // Only the senders are kept; the constructor subscribes to them, and tests send a new address
    // to act out a transport that is bound elsewhere.
    support::async::WatchSender<SocketAddr> ip4 = support::async::watch(sa("0.0.0.0:5000")).first;
    support::async::WatchSender<SocketAddr> ip6 = support::async::watch(sa("[::]:5001")).first;
    std::shared_ptr<Socket> socket;
    // Optional so that a test can drop the sender and thereby close the actor's inbox.
    std::optional<support::async::Sender<ActorMessage>> inbox;
    support::async::CancellationToken shutdown;
    // Holds the actor only until start() moves it into its task. Tests that call
    // update_direct_addresses() directly must therefore do so on a rig that has not been started.
    std::optional<Actor> actor;
    std::optional<support::async::TaskHandle<void>> task;

    struct Options {
        netmon::State net = network(true);
        bool relays = true;
        std::vector<SocketAddr> bind_addrs = {sa("0.0.0.0:0"), sa("[::]:0")};
    };
    Rig() : Rig(Options{}) {}
    explicit Rig(Options o) : mon(std::make_shared<FakeMonitor>(o.net)) {
        // The same watch goes to the socket and to the actor, so both see one set of transport
        // addresses and one home relay.
        LocalAddrsWatch local({ip4.subscribe(), ip6.subscribe()}, {},
                              {RelayHomeAddr{relay->home.subscribe(), key(90)}});
        Socket::Init init;
        init.remote_inboxes = inboxes;
        init.local_addrs_watch = local;
        init.home_relay_watch = relay->home;
        init.ip_bind_addrs = o.bind_addrs;
        // Without relays the map is left as it is by default, which is how the tests get a socket
        // with an empty relay map.
        if (o.relays) init.relay_map = taln_relay::RelayMap({taln_relay::RelayConfig{.url = relay_url("https://relay.example/"), .quic = std::nullopt, .auth_token = std::nullopt}});
        socket = std::make_shared<Socket>(std::move(init));
        auto [tx, rx] = support::async::channel<ActorMessage>(kActorInboxCapacity);
        inbox = std::move(tx);
        ActorParts parts{.socket = socket,
                         .inbox = std::move(rx),
                         .quic = quic,
                         .remote_map = nullptr,
                         .netmon = mon,
                         .net_report = reports,
                         .portmapper = portmap,
                         .local_addrs = local,
                         .network_change_sender = NetworkChangeSender({}, {relay->transport}),
                         .shutdown = shutdown,
                         .clock = vc.clock(),
                         .executor = ctx.get_executor(),
                         .portmap_external_address_updated = std::make_shared<metrics::Counter>()};
        actor.emplace(std::move(parts));
    }
    ~Rig() {
        shutdown.cancel();
        socket->shutdown.at_close_start.cancel();
        vc.run_ready(ctx);
        task.reset();
        vc.run_ready(ctx);
    }
    void start() {
        // The interface addresses are gathered once before the loop runs, with null standing for
        // no report yet.
        actor->update_direct_addresses(nullptr);
        task = support::async::spawn(ctx.get_executor(), Actor::run(std::move(*actor)));
        actor.reset();
        // Runs what is ready without moving time, so on return the actor is idle and, if there is
        // a relay map, the first periodic report has been asked for.
        vc.run_ready(ctx);
    }
    // Everything that follows from the change without a wait has happened when this returns, still
    // at the same virtual instant, so tests can check it directly.
    void change_network(netmon::State s) {
        mon->w.first.send(std::move(s));
        vc.run_ready(ctx);
    }
    // Gives the notice times as whole milliseconds after `since`, so that an expected schedule can
    // be written as plain numbers.
    std::vector<std::int64_t> quic_notices_ms(Instant since) const {
        std::vector<std::int64_t> out;
        for (auto t : quic->at) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - since).count());
        return out;
    }
};

TEST(SocketActor, NoticeWithoutDefaultRouteIsHeldBackAndMerged) {
    support::log::Capture cap("taln::socket=trace");
    Rig rig(Rig::Options{.net = network(false)});
    rig.start();
    const Instant t0 = rig.vc.now();

    // A major change without a default route, then a minor one 50 ms later: one notice, major, at the
    // latest 5 s after the first change; the second change does not restart the sequence.
    rig.change_network(network(false, {"192.168.1.11", "2001:db8::10"}));
    rig.vc.advance(rig.ctx, 50ms);
    rig.change_network(network(false, {"192.168.1.11", "2001:db8::10"}, {"2001:db8::99"}));
    // Brings the time to 50 + 4900 = 4950 ms, where nothing may have gone out yet.
    rig.vc.advance(rig.ctx, 4900ms);
    EXPECT_TRUE(rig.quic->at.empty());
    rig.vc.advance(rig.ctx, 1s);
    // Waits double from 100 ms up to 1000 ms. The seven logged below add up to 4500 ms, and the
    // next one ends at 5500 ms, when the notice goes out. Had the second change restarted the
    // sequence, the time would be 5550 ms.
    EXPECT_EQ(rig.quic_notices_ms(t0), (std::vector<std::int64_t>{5500}));
    ASSERT_EQ(rig.inboxes->changes.size(), 1u);
    EXPECT_TRUE(rig.inboxes->changes[0]) << "the merged notice is major";

    std::vector<std::string> waits;
    for (const auto& e : cap.events()) {
        if (e.message == "no default route yet, retrying") waits.push_back(*e.field("interval"));
    }
    EXPECT_EQ(waits, (std::vector<std::string>{"100ms", "200ms", "400ms", "800ms", "1000ms", "1000ms", "1000ms"}));

    // Nothing more happens afterwards.
    rig.vc.advance(rig.ctx, 10s);
    // Ten more seconds, longer than the whole sequence, show that sending the notice also ended
    // the retries.
    EXPECT_EQ(rig.quic->at.size(), 1u);
}

TEST(SocketActor, NoticeGoesOutWhenTheDefaultRouteReturns) {
    Rig rig(Rig::Options{.net = network(false)});
    rig.start();
    const Instant t0 = rig.vc.now();
    rig.change_network(network(false, {"192.168.1.11"}));
    // The retries wake at 100, 300 and 700 ms, so 400 ms lies between two of them. A notice at
    // exactly 400 ms can only come from the change itself and not from a retry.
    rig.vc.advance(rig.ctx, 400ms);
    EXPECT_TRUE(rig.quic->at.empty());
    // The route comes back (a change of its own, with a default route): QUIC is told at once, once.
    rig.change_network(network(true, {"192.168.1.11"}));
    EXPECT_EQ(rig.quic_notices_ms(t0), (std::vector<std::int64_t>{400}));
    // Passes the wake-ups that were still to come at 700 ms and later; none of them may send the
    // notice a second time.
    rig.vc.advance(rig.ctx, 6s);
    EXPECT_EQ(rig.quic->at.size(), 1u);
    EXPECT_TRUE(rig.quic->last_ips.contains(ipa("192.168.1.11")));
    EXPECT_TRUE(rig.quic->last_ips.contains(ipa("127.0.0.1")));
}

TEST(SocketActor, MajorChangeWithRouteRebindsNotifiesAndAsksForAFullReport) {
    Rig rig;
    rig.start();
    // Lets the first periodic report finish, so that the count taken next is stable and the new
    // report is not held behind a running one.
    rig.vc.advance(rig.ctx, 1s);
    const auto reports_before = rig.reports->calls.size();
    rig.change_network(network(true, {"192.168.1.99", "2001:db8::10"}));
    // The order matters to the check: the relay transport hears of the rebound sockets before it
    // hears that the link changed.
    EXPECT_EQ(rig.relay->notices(), (std::vector<std::string>{"SocketsRebound", "LinkChanged"}));
    EXPECT_EQ(rig.quic->at.size(), 1u);
    EXPECT_EQ(rig.inboxes->changes, (std::vector<bool>{true}));
    ASSERT_EQ(rig.reports->calls.size(), reports_before + 1);
    EXPECT_TRUE(rig.reports->calls.back().full);
    EXPECT_EQ(rig.socket->metrics->actor_link_change.get(), 1u);

    // A minor change (a deprecated address appears): no rebind notices, an incremental report.
    rig.change_network(network(true, {"192.168.1.99", "2001:db8::10"}, {"2001:db8::5"}));
    // Still the two notices from the major change; the remote inboxes, however, are told of both
    // changes, with false marking the minor one.
    EXPECT_EQ(rig.relay->notices().size(), 2u);
    EXPECT_EQ(rig.inboxes->changes, (std::vector<bool>{true, false}));
    // The last call so far was a full one, so this also shows that the minor change asked for a
    // report of its own.
    EXPECT_FALSE(rig.reports->calls.back().full);
}

TEST(SocketActor, ReStunRunsAtOnceThenEvery20To26Seconds) {
    support::log::Capture cap("taln::socket=debug");
    Rig rig;
    rig.start();
    EXPECT_TRUE(cap.find("scheduling periodic_stun to run immediately and in "));
    // No time has been advanced yet, so this call belongs to the immediate run.
    ASSERT_EQ(rig.reports->calls.size(), 1u);
    EXPECT_FALSE(rig.reports->calls[0].full);
    EXPECT_TRUE(cap.find("starting direct addr update (Periodic)"));
    const Instant first = rig.reports->calls[0].at;
    // 30 s is more than the longest allowed gap of 26 s, so the second report must fall inside it
    // wherever the interval lands.
    rig.vc.advance(rig.ctx, 30s);
    ASSERT_GE(rig.reports->calls.size(), 2u);
    const auto gap = rig.reports->calls[1].at - first;
    EXPECT_GE(gap, 20s);
    EXPECT_LE(gap, 26s);
    EXPECT_TRUE(cap.find("scheduling periodic_stun to run in "));
}

TEST(SocketActor, OnlyOneReportRunsAndTheLatestWishFollows) {
    support::log::Capture cap("taln::socket=debug");
    Rig rig;
    // Keeps each report open until it is released, which makes "while it runs" a state the test
    // can stay in.
    rig.reports->hold = true;
    rig.start();
    ASSERT_EQ(rig.reports->calls.size(), 1u);  // the first Periodic run, held

    // Two re-STUN requests while it runs: only the later reason is kept.
    ASSERT_TRUE(rig.inbox->try_send(ActorMessage{ActorMessage::RelayMapChange{}}));
    rig.vc.run_ready(rig.ctx);
    // The second wish, from the port mapper, arrives while the one for the relay map is still
    // waiting and takes its place.
    rig.portmap->w.first.send(sa("203.0.113.5:6000"));
    rig.vc.run_ready(rig.ctx);
    EXPECT_EQ(rig.reports->calls.size(), 1u);
    EXPECT_TRUE(cap.find("external address updated: Some(203.0.113.5:6000)"));

    rig.reports->release.notify_one();
    rig.vc.run_ready(rig.ctx);
    // Ending the first report starts the waiting one at once, without a timer; the clock has not
    // moved since the start.
    ASSERT_EQ(rig.reports->calls.size(), 2u);
    EXPECT_FALSE(rig.reports->calls[1].full) << "PortmapUpdated replaced RelayMapChange";
    EXPECT_TRUE(cap.find("starting direct addr update (PortmapUpdated)"));
    EXPECT_FALSE(cap.find("starting direct addr update (RelayMapChange)"));
    // Ends the second report. As the waiting wish was used up by it, no third one follows.
    rig.reports->release.notify_one();
    rig.vc.run_ready(rig.ctx);
    EXPECT_EQ(rig.reports->calls.size(), 2u);

    // A report that never comes is given up after 10 s.
    rig.vc.advance(rig.ctx, 30s);
    ASSERT_GE(rig.reports->calls.size(), 3u);
    rig.vc.advance(rig.ctx, 10s);
    EXPECT_TRUE(cap.find("net_report report timed out"));
}

// Every ended report task is collected as it ends, so a long-running socket keeps none of them: here the
// runs fail in a way no one expects, and each failure is reported once and then released.
TEST(SocketActor, EndedReportTasksAreCollectedAsTheyEnd) {
    support::log::Capture cap("taln::socket=debug");
    {
        // The rig has a scope of its own so that the counter can be checked twice: while the actor
        // still runs, and after everything that could hold a result is gone.
        Rig rig;
        rig.reports->fail = true;
        rig.start();
        // Even at the longest gap of 26 s, five minutes hold 11 further runs after the first,
        // which is enough for the 10 asked for below.
        rig.vc.advance(rig.ctx, 5min);
        ASSERT_GE(rig.reports->calls.size(), 10u);
        EXPECT_EQ(CountedFailure::alive, 0) << "results of ended report tasks are kept";
        std::size_t reported = 0;
        // Matched by prefix because the text of the exception follows it.
        for (const auto& e : cap.events()) reported += e.message.starts_with("net_report task panicked: ") ? 1 : 0;
        // One line for each call: a failure that is dropped silently or reported twice breaks the
        // equality.
        EXPECT_EQ(reported, rig.reports->calls.size());
    }
    EXPECT_EQ(CountedFailure::alive, 0);
}

// The report task looks at the report before the time-out and the token: a report that is done when the
// socket starts closing is still handed over.
TEST(SocketActor, AReportDoneAsTheSocketClosesIsHandedOver) {
    support::log::Capture cap("taln::socket=trace");
    Rig rig;
    rig.reports->hold = true;
    rig.reports->answer.global_v4 = sa("203.0.113.5:6000");
    rig.start();
    ASSERT_EQ(rig.reports->calls.size(), 1u);
    // The release and the cancellation both happen before the loop runs again, so the task wakes
    // with both ready and its order of looking decides. With the token first, the log would say
    // that the report was cancelled and the address would be lost.
    rig.reports->release.notify_one();
    rig.socket->shutdown.at_close_start.cancel();
    rig.vc.run_ready(rig.ctx);
    const auto handed = rig.socket->net_report.get();
    ASSERT_TRUE(handed.report);
    EXPECT_EQ(handed.report->global_v4, sa("203.0.113.5:6000"));
    EXPECT_FALSE(cap.find("net_report cancelled"));
    EXPECT_TRUE(cap.find("direct addr update done (Periodic)"));
}

// The relay actors choose their home relay from the report; the socket first checks the report's choice
// against the relay map and keeps the current home relay (connecting or not) where the report names none.
TEST(SocketActor, TheRelayActorsGetTheReportsRelayCheckedAgainstTheMap) {
    const std::string in_map = "https://relay.example/";
    const std::string outside = "https://other.example/";
    // `preferred` is the report's choice, `home` the relay held before the start, and `want` what
    // the relay actors should be given; an empty value means none in each of them.
    struct Case {
        std::string name;
        std::optional<std::string> preferred;
        std::optional<std::string> home;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"in the map", in_map, std::nullopt, in_map},
        {"outside the map, no home relay", outside, std::nullopt, std::nullopt},
        {"outside the map, home relay in the map", outside, in_map, in_map},
        {"none, home relay still connecting", std::nullopt, in_map, in_map},
        {"none, home relay outside the map", std::nullopt, outside, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Set before the start, since the first report is handled while start() is still running.
        // The state is "connecting", which shows that a home relay counts before its connection is
        // up.
        if (c.home) {
            rig.relay->home.set(taln::relay_transport::RelayStatus{relay_url(*c.home),
                                                                   taln::relay_transport::RelayState::connecting()});
        }
        if (c.preferred) rig.reports->answer.preferred_relay = relay_url(*c.preferred);
        rig.start();
        rig.relay->messages();
        // Exactly one report reaches the relay actors per run, whether or not it names a relay.
        ASSERT_EQ(rig.relay->reports.size(), 1u);
        const auto& got = rig.relay->reports[0].preferred_relay;
        // Compared as optional text, so that a missing relay and a wrong one both show readably in
        // a failure.
        EXPECT_EQ(got ? std::optional<std::string>(got->as_str()) : std::nullopt, c.want);
    }
}

TEST(SocketActor, EmptyRelayMapRunsNoReport) {
    support::log::Capture cap("taln::socket=debug");
    // With no relay to ask there is nothing to measure, yet the rest of the work goes on: the
    // relay actors are served, the periodic timer is set without an immediate run, and the
    // interface addresses are published.
    Rig rig(Rig::Options{.relays = false});
    rig.start();
    EXPECT_TRUE(rig.reports->calls.empty());
    rig.relay->messages();
    EXPECT_GE(rig.relay->reports.size(), 1u) << "relay actors get an empty report";
    EXPECT_TRUE(cap.find("scheduling periodic_stun to run in "));
    EXPECT_FALSE(rig.socket->direct_addrs.get().empty());
}

TEST(SocketActor, DirectAddressesFromInterfacesReportsPortMappingAndConfig) {
    struct Case {
        std::string name;
        netmon::State net;
        std::vector<SocketAddr> bind_addrs;
        std::optional<Report> report;
        std::optional<SocketAddr> portmapped;
        // Compared as an ordered list, so the order of publishing is checked as well: IPv4 before
        // IPv6 and, for one IP, the lower port first.
        std::vector<std::string> want;  // "addr typ"
    };
    Report qad;
    qad.global_v4 = sa("203.0.113.5:6000");
    qad.global_v6 = sa("[2001:db8:ffff::1]:7000");
    Report varies = qad;
    // Says that the NAT gives a different mapping per destination, so the port seen by the relay
    // need not work for others. If the socket was bound to a fixed port, such as 4321 in the last
    // case, the reported IP is then also published with that port. With port 0 there is no fixed
    // port to add.
    varies.mapping_varies_by_dest_ipv4 = true;
    const std::vector<Case> cases = {
        {"interfaces with the ports of the wildcard transports", network(true), {sa("0.0.0.0:0"), sa("[::]:0")},
         std::nullopt, std::nullopt,
         {"192.168.1.10:5000 Local", "[2001:db8::10]:5001 Local"}},
        {"loopback only when nothing else", network(true, {}), {sa("0.0.0.0:0"), sa("[::]:0")}, std::nullopt,
         std::nullopt, {"127.0.0.1:5000 Local", "[::1]:5001 Local"}},
        {"no loopback beside a port mapping", network(true, {}), {sa("0.0.0.0:0"), sa("[::]:0")}, std::nullopt,
         sa("203.0.113.5:6000"), {"203.0.113.5:6000 Portmapped"}},
        {"deprecated IPv6 addresses are left out", network(true, {"192.168.1.10"}, {"2001:db8::dead"}),
         {sa("0.0.0.0:0"), sa("[::]:0")}, std::nullopt, std::nullopt, {"192.168.1.10:5000 Local"}},
        {"port mapping wins over the same QAD address", network(true, {"192.168.1.10"}), {sa("0.0.0.0:0")}, qad,
         sa("203.0.113.5:6000"),
         {"192.168.1.10:5000 Local", "203.0.113.5:6000 Portmapped", "[2001:db8:ffff::1]:7000 Qad"}},
        {"varying mapping, all ports 0: no Qad4LocalPort", network(true, {"192.168.1.10"}), {sa("0.0.0.0:0")},
         varies, std::nullopt,
         {"192.168.1.10:5000 Local", "203.0.113.5:6000 Qad", "[2001:db8:ffff::1]:7000 Qad"}},
        {"varying mapping with a fixed port", network(true, {"192.168.1.10"}), {sa("0.0.0.0:4321")}, varies,
         std::nullopt,
         {"192.168.1.10:5000 Local", "203.0.113.5:4321 Qad4LocalPort", "203.0.113.5:6000 Qad",
          "[2001:db8:ffff::1]:7000 Qad"}},
    };
    for (const auto& c : cases) {
        // The actor is never started here: one direct call of update_direct_addresses() works on
        // exactly the inputs of the case, with no timer or report task taking part.
        Rig rig(Rig::Options{.net = c.net, .relays = false, .bind_addrs = c.bind_addrs});
        // Configured binds are matched to transports by position. With one bind the second
        // transport has no partner, so its address, made recognisable here, must not appear in any
        // result.
        if (c.bind_addrs.size() == 1) rig.ip6.send(sa("[2001:db8::77]:9"));  // never paired
        rig.portmap->w.first.send(c.portmapped);
        // A null pointer stands for having no report, which is different from a report without
        // addresses.
        rig.actor->update_direct_addresses(c.report ? &*c.report : nullptr);
        std::vector<std::string> got;
        for (const auto& d : rig.socket->direct_addrs.get()) {
            got.push_back(d.addr.to_string() + " " + std::string(to_string(d.typ)));
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(SocketActor, SameAddressesTwicePublishOnceAndSpecificBindsContributeTheirAddress) {
    support::log::Capture cap("taln::_events=debug");
    Rig rig(Rig::Options{.net = network(true), .relays = false, .bind_addrs = {sa("192.168.1.10:0"), sa("[::]:0")}});
    // Bound to a specific IP, so the transport contributes its own address and port 4444, and the
    // interface list is not consulted for it. The IPv6 wildcard beside it still expands to the
    // interface address with port 5001.
    rig.ip4.send(sa("192.168.1.10:4444"));
    rig.actor->update_direct_addresses(nullptr);
    rig.actor->update_direct_addresses(nullptr);
    // The second call finds the same set and must raise no event, so watchers are not woken for
    // nothing.
    EXPECT_EQ(cap.events_for("taln::_events::direct_addrs").size(), 1u);
    std::vector<std::string> got;
    for (const auto& d : rig.socket->direct_addrs.get()) got.push_back(d.addr.to_string());
    EXPECT_EQ(got, (std::vector<std::string>{"192.168.1.10:4444", "[2001:db8::10]:5001"}));
}

TEST(SocketActor, ClosedInboxIsLoggedOnceAndTheActorGoesOn) {
    support::log::Capture cap("taln::socket=trace");
    Rig rig;
    rig.start();
    // Dropping the only sender closes the channel. A closed inbox is ready on every turn, so the
    // actor has to stop looking at it after the first time, or it would spin and log without end.
    rig.inbox.reset();
    rig.vc.run_ready(rig.ctx);
    rig.change_network(network(true, {"192.168.1.50"}));
    rig.vc.advance(rig.ctx, 1s);
    std::size_t closed = 0;
    for (const auto& e : cap.events()) closed += e.message == "tick: socket receiver closed";
    EXPECT_EQ(closed, 1u);
    // The link change comes after the inbox has closed, so this notice proves that the loop
    // outlived it.
    EXPECT_EQ(rig.quic->at.size(), 1u) << "still handles link changes";
}

TEST(SocketActor, HintKeepsRelayPathsAndPathsWhoseLocalIpRemains) {
    std::unordered_set<IpAddr, IpAddrHash> ips{ipa("192.168.1.10")};
    // The local IP is not in the set, yet the hint survives: for a relay-mapped remote the local
    // address plays no part.
    EXPECT_TRUE(hint_can_survive(ips, sa("[fd15:70a:510b:1::1]:12345"), ipa("10.0.0.1")));
    // The neighbouring mapped ranges are dropped even without a local IP, whereas the ordinary
    // remote below is kept in that case.
    EXPECT_FALSE(hint_can_survive(ips, sa("[fd15:70a:510b:3::1]:12345"), std::nullopt));
    EXPECT_FALSE(hint_can_survive(ips, sa("[fd15:70a:510b:0::1]:12345"), std::nullopt));
    EXPECT_TRUE(hint_can_survive(ips, sa("198.51.100.1:1"), std::nullopt));
    EXPECT_TRUE(hint_can_survive(ips, sa("198.51.100.1:1"), ipa("192.168.1.10")));
    EXPECT_FALSE(hint_can_survive(ips, sa("198.51.100.1:1"), ipa("192.168.1.11")));
    // With no local addresses left, a path tied to a known local IP cannot survive.
    EXPECT_FALSE(hint_can_survive({}, sa("198.51.100.1:1"), ipa("192.168.1.10")));
}

}  // namespace

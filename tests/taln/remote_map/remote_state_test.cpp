// The decisions of a remote-state actor against fake connections in virtual time: path selection with
// its hysteresis and relay fallback, path watchers, the path lifecycle, hole-punch scheduling, the
// connection check and the known paths.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "quic/asio/socket.hpp"
#include "support/async/task.hpp"
#include "support/log/log.hpp"
#include "taln/socket/remote_map/remote_state.hpp"

namespace taln::socket::remote_map {
namespace {

using namespace std::chrono_literals;
using quic::conn::NetworkPath;
using QuicStatus = quic::conn::PathStatus;
using Nat = NatTraversalError::Kind;

// The seed is 32 copies of n, so equal n gives equal keys. Tests rely on that when they build the
// same remote id in two places, as peer_key(9) in Remote and in relay_path().
taln_base::PublicKey peer_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

// The parse result is dereferenced unchecked, so the text must be a well-formed address with a
// port, and IPv6 needs its brackets.
SocketAddr sa(const char* text) { return *SocketAddr::parse(text); }
// The second field stays empty, so two paths built from the same address compare equal, which
// open_path_ensure and the assertions on opened paths need.
NetworkPath wire_path(const SocketAddr& a) { return NetworkPath{quic::asio::to_wire(a), std::nullopt}; }
taln_base::RelayUrl relay_url() { return *taln_base::RelayUrl::from_str("https://relay.test/"); }

// A QUIC connection as the actor sees it: paths with scripted statistics, and NAT traversal with
// scripted answers. Every call is recorded.
class FakeConn final : public ConnHandle {
public:
    // An empty rtt means a path that QUIC knows but has no statistics for: path_stats then answers
    // nothing while network_path still answers.
    struct FakePath {
        NetworkPath np;
        std::optional<QuicDuration> rtt;
        QuicStatus status = QuicStatus::available;
        // Written only by set_path_idle_timeout, so a value here shows that the actor set one.
        std::optional<QuicDuration> idle_timeout;
    };

    FakeConn(std::uint64_t id, bool client) : id_(id), client_(client) {}

    std::uint64_t stable_id() const override { return id_; }
    bool alive() const override { return alive_; }
    bool is_client() const override { return client_; }
    // An unknown path and a path without RTT give the same empty answer. Of the statistics only
    // rtt is filled in, the rest keep their defaults.
    std::optional<quic::conn::PathStats> path_stats(PathId id) const override {
        auto it = paths.find(id);
        if (it == paths.end() || !it->second.rtt) return std::nullopt;
        quic::conn::PathStats s;
        s.rtt = *it->second.rtt;
        return s;
    }
    std::optional<NetworkPath> network_path(PathId id) const override {
        auto it = paths.find(id);
        if (it == paths.end()) return std::nullopt;
        return it->second.np;
    }
    // Answers in a fixed order: a scripted refusal first, then the id of an established path with
    // the same address, then a fresh id. A fresh path goes to pending_paths, where path_stats,
    // ping_path and the other lookups do not see it; a test has to call establish() to make it
    // real.
    support::Expected<PathId, quic::conn::OpenPathError> open_path_ensure(NetworkPath np, QuicStatus status) override {
        // Recorded before a refusal can return, so refused attempts are listed too.
        opened.emplace_back(np, status);
        if (!open_errors.empty()) {
            auto e = open_errors.front();
            open_errors.erase(open_errors.begin());
            return support::unexpected(e);
        }
        // Pending paths are not searched, so asking twice for an address that is still pending
        // yields two ids and two pending entries. Tests use this to notice a path opened twice.
        for (auto& [id, p] : paths) {
            if (p.np == np) return id;
        }
        const PathId id = next_id_++;
        pending_paths[id] = FakePath{np, std::nullopt, status, std::nullopt};
        return id;
    }
    // Returns the status that was replaced. A pending path counts as already closed here, since
    // only established ones are looked up.
    support::Expected<QuicStatus, quic::conn::ClosePathError> set_path_status(PathId id, QuicStatus status) override {
        auto it = paths.find(id);
        if (it == paths.end()) return support::unexpected(quic::conn::ClosePathError::already_closed);
        auto prev = it->second.status;
        it->second.status = status;
        return prev;
    }
    bool set_path_idle_timeout(PathId id, std::optional<QuicDuration> t) override {
        auto it = paths.find(id);
        if (it == paths.end()) return false;
        it->second.idle_timeout = t;
        return true;
    }
    // The id is recorded before the checks, so failed pings count in pinged as well. A lost
    // connection fails the ping of any path; an unknown or abandoned path fails even while the
    // connection lives, and then ping_failure gets no reason to work from.
    support::Expected<void, support::Error> ping_path(PathId id) override {
        pinged.push_back(id);
        if (lost_reason || paths.count(id) == 0 || abandoned.count(id) > 0) {
            return support::unexpected(ping_failure(lost_reason));
        }
        return {};
    }
    // Only records the request. The path stays in paths until the test erases it and delivers
    // PathAbandoned, just as a real close finishes some time after the call.
    support::Expected<void, quic::conn::ClosePathError> close_path(PathId id) override {
        closed.push_back(id);
        return {};
    }
    NatResult<std::vector<SocketAddr>> remote_nat_candidates() const override { return remote_candidates; }
    NatResult<std::vector<SocketAddr>> local_nat_candidates() const override { return local; }
    // Logs the call as text, in order with the removals, and leaves `local` as it is. A later
    // update is therefore compared with the list the test scripted, not with the result of earlier
    // calls.
    NatResult<void> add_local_nat_candidate(const SocketAddr& a) override {
        nat_calls.push_back("add " + a.to_string());
        return {};
    }
    NatResult<void> remove_local_nat_candidate(const SocketAddr& a) override {
        nat_calls.push_back("remove " + a.to_string());
        return {};
    }
    // Counts the round before it can fail, so rounds is the number of attempts and not of
    // successes.
    NatResult<std::vector<SocketAddr>> initiate_nat_traversal_round() override {
        ++rounds;
        if (round_error) return support::unexpected(NatTraversalError{*round_error, std::nullopt});
        return round_addrs;
    }

    // A path the peer accepted: QUIC now knows it, with this RTT.
    void establish(PathId id, NetworkPath np, std::optional<QuicDuration> rtt) {
        // Starts as backup so that a later `available` can only come from set_path_status, that
        // is, from the actor. An entry with the same id is replaced whole. No event is sent: the
        // test must pass PathEstablished to the state itself.
        paths[id] = FakePath{std::move(np), rtt, QuicStatus::backup, std::nullopt};
    }

    std::map<PathId, FakePath> paths;
    std::map<PathId, FakePath> pending_paths;
    std::vector<std::pair<NetworkPath, QuicStatus>> opened;
    // Used up from the front, one per open_path_ensure call; once empty, opens succeed again.
    std::vector<quic::conn::OpenPathError> open_errors;
    std::vector<PathId> closed, pinged;
    // Set once QUIC has lost the connection; abandoned paths are still known but take no PING.
    std::optional<quic::conn::ConnectionError> lost_reason;
    std::set<PathId> abandoned;
    NatResult<std::vector<SocketAddr>> remote_candidates = std::vector<SocketAddr>{};
    NatResult<std::vector<SocketAddr>> local = std::vector<SocketAddr>{};
    std::vector<SocketAddr> round_addrs;
    std::optional<Nat> round_error;
    std::vector<std::string> nat_calls;
    int rounds = 0;
    // Public so that a test can let the connection die after it was added to the state.
    bool alive_ = true;

private:
    std::uint64_t id_;
    bool client_;
    // Starts at 1 because connect() puts the handshake path at 0. establish() does not advance it,
    // so a test that mixes both must avoid id clashes itself.
    PathId next_id_ = 1;
};

// A remote's state over a virtual clock, with the relay path known.
struct Remote {
    // The clock, the address maps and the metrics must stay declared before `state`: members are
    // initialized in declaration order, and the state's configuration is built from them.
    support::async::VirtualClock vc;
    MappedAddrs maps;
    std::shared_ptr<metrics::Metrics> metrics = std::make_shared<metrics::Metrics>();
    RemoteState state{RemoteState::Config{peer_key(9), vc.clock(), metrics, maps, nullptr}};

    // QUIC sees a relay path as an ordinary socket address, the one the maps hold for this relay
    // and peer. The state is given the same maps, so it can recognize the address and report the
    // path as relay_path().
    NetworkPath relay_np() { return wire_path(maps.relay_addrs.get({relay_url(), peer_key(9)}).socket_addr()); }
    FourTuple relay_path() const { return FourTuple::relay(relay_url(), peer_key(9)); }

    // A connection whose handshake ran over `first`.
    std::shared_ptr<FakeConn> connect(std::uint64_t id, bool client, NetworkPath first, QuicDuration rtt,
                                      std::shared_ptr<PathStateReceiver>* watch = nullptr) {
        // Path 0 has to be established before add_connection, because the actor looks at the
        // handshake path while adding: tests expect a selection as soon as this returns.
        auto c = std::make_shared<FakeConn>(id, client);
        c->establish(0, std::move(first), rtt);
        auto rx = state.add_connection(c);
        if (watch) *watch = rx;
        return c;
    }
};

// ---- selection -----------------------------------------------------------------------------------

TEST(BiasedRttPathSelector, SwitchesOnlyPastTheMarginAndPrefersDirectPaths) {
    const auto v4 = FourTuple::ip(sa("192.0.2.1:1"));
    const auto v4b = FourTuple::ip(sa("192.0.2.2:1"));
    const auto v6 = FourTuple::ip(sa("[2001:db8::1]:1"));
    const auto relay_a = FourTuple::relay(relay_url(), peer_key(1));
    const auto relay_b = FourTuple::relay(*taln_base::RelayUrl::from_str("https://relay-b.test/"), peer_key(1));
    struct P {
        FourTuple path;
        std::optional<QuicDuration> rtt;
    };
    // `current` is the path selected so far, none when there is no selection yet.
    struct Case {
        std::string what;
        std::vector<P> paths;
        std::optional<FourTuple> current;
        std::optional<FourTuple> expected;  // none: keep the current path
    };
    // IPv6 at 10 ms counts as 7 ms. Against a current IPv4 path at 8 ms that is a gain of 1 ms,
    // below the 5 ms margin, so nothing changes; at 12 ms the gain is exactly 5 ms and the switch
    // happens. Relays at 24 ms and 20 ms differ by 4 ms, so the current one stays. The margin does
    // not protect a relay against a direct path, even at 1 ms against 80 ms.
    const std::vector<Case> cases = {
        {"no statistics: nothing to choose", {{v4, std::nullopt}}, std::nullopt, std::nullopt},
        {"IPv6 counts 3 ms faster", {{v4, 8ms}, {v6, 10ms}}, std::nullopt, v6},
        {"current IPv4 within the margin stays", {{v4, 8ms}, {v6, 10ms}}, v4, std::nullopt},
        {"the best path is the current one: kept", {{v4, 12ms}, {v6, 10ms}}, v6, std::nullopt},
        {"current IPv4 exactly 5 ms worse is replaced", {{v4, 12ms}, {v6, 10ms}}, v4, v6},
        {"current IPv4 past the margin is replaced", {{v4, 20ms}, {v6, 10ms}}, v4, v6},
        {"a direct path beats a faster relay at once", {{relay_a, 1ms}, {v4, 80ms}}, relay_a, v4},
        {"relay only: the fastest", {{relay_a, 30ms}, {relay_b, 20ms}}, std::nullopt, relay_b},
        {"between relays the margin applies", {{relay_a, 24ms}, {relay_b, 20ms}}, relay_a, std::nullopt},
        {"equal RTTs: the current path stays", {{v4, 10ms}, {v4b, 10ms}}, v4b, std::nullopt},
        {"current without statistics counts as absent", {{v4, std::nullopt}, {v4b, 50ms}}, v4, v4b},
    };
    BiasedRttPathSelector selector;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto conn = std::make_shared<FakeConn>(1, true);
        Connections conns;
        ConnectionState st{conn, path_watcher(conn).first, {}, false};
        PathId id = 0;
        // The selector joins two sources by path id: the RTT from the connection and the address
        // from open_paths. Both must be filled under the same id. The wire address given to the
        // fake is the same for all and does not matter to the outcome.
        for (const auto& p : c.paths) {
            conn->establish(id, wire_path(sa("192.0.2.99:9")), p.rtt);
            st.open_paths.emplace(id++, p.path);
        }
        conns.emplace(1, std::move(st));
        // An empty path() means that the selection should stay as it is, not that there is none.
        EXPECT_EQ(selector.select(conns, c.current).path(), c.expected);
    }
}

// A custom bias table can push biased RTTs to the top of the signed 128-bit range: sums saturate there
// instead of wrapping, the margin included.
TEST(BiasedRttPathSelector, SumsSaturateAtTheTopOfTheRange) {
    // Shifting the all-ones unsigned value right by one clears the sign bit and gives 2^127 - 1.
    // The shift is done while still unsigned, so the conversion to the signed type loses nothing.
    const __int128 max = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
    const auto v4 = FourTuple::ip(sa("192.0.2.1:1"));
    const auto v4b = FourTuple::ip(sa("192.0.2.2:1"));
    struct Case {
        std::string what;
        __int128 bias;
        QuicDuration rtt_a, rtt_b;
        std::optional<FourTuple> expected;  // current is v4b; none: it stays
    };
    // In the first case both paths stand at max - 2'000'000 ns + 1 ms, 1 ms below the top. Adding
    // the 5 ms margin stops at max, which the current path does not reach, so it stays; a sum that
    // wrapped would turn negative and force a switch. In the second case both RTT sums and the
    // margin sum all stop at max, so the current path does reach the threshold and is replaced,
    // although the RTTs were 10 ms and 20 ms.
    const std::vector<Case> cases = {
        {"equal paths 1 ms below the top: the current one stays", max - 2'000'000, 1ms, 1ms, std::nullopt},
        {"both saturated: equal at the top, so the best is taken", max, 10ms, 20ms, v4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both paths are IPv4, so this single entry gives them the same bias and the same class.
        BiasedRttPathSelector selector(BiasedRttPathSelector::Biases{
            {AddrKind{AddrKind::Kind::IpV4, 0}, TransportBias{TransportClass::Primary, c.bias}}});
        auto conn = std::make_shared<FakeConn>(1, true);
        Connections conns;
        ConnectionState st{conn, path_watcher(conn).first, {}, false};
        conn->establish(0, wire_path(sa("192.0.2.99:9")), c.rtt_a);
        st.open_paths.emplace(0, v4);
        conn->establish(1, wire_path(sa("192.0.2.98:9")), c.rtt_b);
        st.open_paths.emplace(1, v4b);
        conns.emplace(1, std::move(st));
        EXPECT_EQ(selector.select(conns, v4b).path(), c.expected);
    }
}

// The life of a connection: it starts on the relay, moves to a direct path, keeps it against a slightly
// faster one, and falls back to the relay when the direct paths die. Its watcher sees every step.
TEST(RemoteState, MovesToADirectPathAndFallsBackToTheRelay) {
    support::log::Capture cap("trace");
    Remote r;
    std::shared_ptr<PathStateReceiver> watch;
    auto conn = r.connect(7, true, r.relay_np(), 40ms, &watch);
    // Taken after connect, so the channel starts empty: the adding and selecting of path 0 are not
    // in it, and the expected list at the end begins with path 1.
    auto events = watch->events();
    EXPECT_EQ(r.state.selected_path, r.relay_path());
    // establish() left the path on backup, so this shows that selecting it raised its status.
    EXPECT_EQ(conn->paths[0].status, QuicStatus::available);
    EXPECT_EQ(conn->paths[0].idle_timeout, std::optional<QuicDuration>(30s)) << "relay paths get 30 s";
    ASSERT_EQ(watch->snapshot().size(), 1u);
    EXPECT_EQ(watch->snapshot().selected(), std::optional<PathId>(0));

    // A direct path much slower than the relay still wins: direct beats relay.
    const auto direct = FourTuple::ip(sa("198.51.100.7:4000"));
    conn->establish(1, wire_path(sa("198.51.100.7:4000")), 60ms);
    // The id 7 picks the connection and 1 the path. The fake must know the path before the event
    // arrives, because the state asks the connection for its address and RTT.
    r.state.handle_path_event(7, quic::conn::PathEstablished{1});
    EXPECT_EQ(r.state.selected_path, direct);
    EXPECT_EQ(conn->paths[1].status, QuicStatus::available);
    // The path that loses the selection is demoted in the same step, so that QUIC has one
    // preferred path.
    EXPECT_EQ(conn->paths[0].status, QuicStatus::backup);
    EXPECT_EQ(watch->snapshot().selected(), std::optional<PathId>(1));
    EXPECT_EQ(r.metrics->num_conns_direct.get(), 1u);
    EXPECT_TRUE(cap.find("path selected"));

    // A second direct path 4 ms faster: inside the margin, no switch; the client closes the spare one.
    conn->establish(2, wire_path(sa("198.51.100.8:4000")), 56ms);
    r.state.handle_path_event(7, quic::conn::PathEstablished{2});
    EXPECT_EQ(r.state.selected_path, direct);
    // The fake only notes the close, so path 2 is still known to it until the erase below.
    EXPECT_EQ(conn->closed, std::vector<PathId>{2});
    EXPECT_EQ(r.metrics->num_conns_direct.get(), 1u) << "counted once per connection";

    // The spare path is abandoned, then the selected one dies: back to the relay, same connection.
    conn->paths.erase(2);
    r.state.handle_path_event(7, quic::conn::PathAbandoned{2, quic::conn::AbandonReason::local, 0});
    conn->paths.erase(1);
    r.state.handle_path_event(7, quic::conn::PathAbandoned{1, quic::conn::AbandonReason::idle, 0});
    // With both direct paths gone the relay at 40 ms is the only one left, and it needs no new
    // path: it had stayed open as backup.
    EXPECT_EQ(r.state.selected_path, r.relay_path());
    EXPECT_EQ(conn->paths[0].status, QuicStatus::available);
    // The address had been open, so it is kept as Inactive with a chance of reuse, not as
    // Unusable.
    EXPECT_EQ(r.state.paths.status(Addr::ip(sa("198.51.100.7:4000")))->kind, PathStatus::Kind::Inactive);
    const auto after = watch->snapshot();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after.selected(), std::optional<PathId>(0));

    // Every change reached the event channel, in order.
    std::vector<std::string> seen;
    // Drains the channel until nothing is queued. The handlers above run synchronously, so no
    // event can still be on its way.
    for (;;) {
        auto e = events.try_recv();
        if (!e) break;
        ASSERT_TRUE(e->is_value());
        const auto& v = e->value();
        if (const auto* a = std::get_if<PathAdded>(&v)) seen.push_back("added " + std::to_string(a->id));
        if (const auto* d = std::get_if<PathRemoved>(&v)) seen.push_back("removed " + std::to_string(d->id));
        if (const auto* s = std::get_if<PathSelected>(&v)) seen.push_back("selected " + std::to_string(s->id));
    }
    // Path 2 never appears as selected. Path 1 is removed before path 0 is selected, so a reader
    // sees a moment without a selection between the two events.
    EXPECT_EQ(seen, (std::vector<std::string>{"added 1", "selected 1", "added 2", "removed 2", "removed 1",
                                              "selected 0"}));
}

TEST(RemoteState, ClosingTheLastConnectionClearsTheSelectionAndTheWatcher) {
    Remote r;
    std::shared_ptr<PathStateReceiver> watch;
    r.connect(3, true, wire_path(sa("198.51.100.7:4000")), 5ms, &watch);
    EXPECT_TRUE(r.state.selected_path);
    // Subscribed after the connect, so the empty channel further down speaks for the close alone.
    auto events = watch->events();
    // Path 0 has no final statistics in the close report: a warning and no event for it.
    support::log::Capture cap("warn");
    // The third argument carries the final statistics by path id; it is left empty on purpose.
    r.state.handle_connection_close(3, "timed out", {});
    EXPECT_FALSE(r.state.selected_path);
    EXPECT_TRUE(r.state.connections.empty());
    EXPECT_TRUE(watch->snapshot().closed());
    EXPECT_TRUE(cap.find("Connection close event is missing path stats for path 0"));
    // The event for a removed path carries its final statistics, so without them the path is
    // dropped with the warning alone.
    EXPECT_FALSE(events.try_recv());
    EXPECT_EQ(r.metrics->num_conns_closed.get(), 1u);
}

// ---- messages ------------------------------------------------------------------------------------

TEST(RemoteState, DatagramTargetsResolvesAndNetworkChanges) {
    support::log::Capture cap("trace");
    Remote r;
    // Nothing known: no target, with the warning.
    EXPECT_TRUE(r.state.datagram_targets().empty());
    EXPECT_TRUE(cap.find("Cannot send datagrams: No paths to remote endpoint known"));

    // Known paths, no selection: every one of them but our own address; a lookup should start.
    const auto own = sa("10.0.0.5:7000");
    // Set directly on the state, since no endpoint is running here that would report local
    // addresses.
    r.state.local_direct_addrs = {DirectAddr{own, DirectAddrSource::Local}};
    auto [tx, rx] = support::async::oneshot<ResolveResult>();
    std::set<taln_base::TransportAddr> addrs{taln_base::TransportAddr(own), taln_base::TransportAddr(relay_url()),
                                             taln_base::TransportAddr(sa("198.51.100.7:4000"))};
    // The return value tells the caller whether to start an address lookup, apart from the answer
    // that goes through the channel. The last argument says whether one is already running.
    EXPECT_TRUE(r.state.resolve_remote(addrs, std::move(tx), false));
    EXPECT_TRUE(rx.try_recv()) << "answered at once: a path is known";
    // Three addresses went in. Our own is filtered out when the targets are computed, which leaves
    // the relay and 198.51.100.7.
    auto targets = r.state.datagram_targets();
    EXPECT_EQ(targets.size(), 2u);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), FourTuple::ip(own)), 0);
    EXPECT_TRUE(cap.find("not sending datagram to our own address"));
    auto [tx2, rx2] = support::async::oneshot<ResolveResult>();
    EXPECT_FALSE(r.state.resolve_remote({}, std::move(tx2), true)) << "a lookup is running already";

    // With a selected path, that path only.
    auto conn = r.connect(1, true, wire_path(sa("198.51.100.7:4000")), 20ms);
    // The relay drops out as well: a selection replaces the sending to all known paths.
    EXPECT_EQ(r.state.datagram_targets(), std::vector<FourTuple>{FourTuple::ip(sa("198.51.100.7:4000"))});
    auto [tx3, rx3] = support::async::oneshot<ResolveResult>();
    EXPECT_FALSE(r.state.resolve_remote({}, std::move(tx3), false)) << "no lookup once a path is selected";

    // A network change pings every open path; only a major one punches.
    const int rounds = conn->rounds;
    // In place before the minor change too, so the unchanged count after it shows that a minor
    // change does not punch even when there is a new candidate.
    conn->remote_candidates = std::vector<SocketAddr>{sa("203.0.113.9:5000")};
    r.state.network_change(false);
    EXPECT_FALSE(conn->pinged.empty());
    EXPECT_EQ(conn->rounds, rounds);
    r.state.network_change(true);
    EXPECT_EQ(conn->rounds, rounds + 1);
}

// A path that takes no PING after a network change is reported with the reason QUIC gives.
TEST(RemoteState, AFailedPingAfterANetworkChangeNamesItsCause) {
    using quic::conn::ConnectionError;
    struct Case {
        std::string what;
        std::optional<ConnectionError> lost;
        bool abandoned;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"the connection timed out meanwhile", ConnectionError{ConnectionError::Kind::timed_out, 0, 0, "idle"}, false,
         "timed out"},
        {"the peer closed it meanwhile", ConnectionError{ConnectionError::Kind::application_closed, 7, 0, "bye"}, false,
         "closed by peer: 7 (bye)"},
        {"only the path is gone", std::nullopt, true, "path closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Limits the capture to warnings of this module, so a message from elsewhere cannot
        // satisfy the search.
        support::log::Capture cap("taln::socket::remote_map=warn");
        Remote r;
        auto conn = r.connect(1, true, wire_path(sa("198.51.100.7:4000")), 20ms);
        // Set after the connect, so the connection was added normally and only the ping meets the
        // loss.
        conn->lost_reason = c.lost;
        // The path stays in the fake's paths, so its address can still be looked up and only the
        // PING is refused.
        if (c.abandoned) conn->abandoned.insert(0);
        r.state.network_change(false);
        auto warn = cap.find("failed to ping path");
        ASSERT_TRUE(warn);
        // The text comes from ping_failure: the connection's reason when there is one, else the
        // plain "path closed".
        EXPECT_EQ(warn->field("err"), c.err);
        EXPECT_EQ(warn->field("path_id"), "0");
    }
}

// ---- path watchers -------------------------------------------------------------------------------

TEST(PathWatcher, ReplacesInPlaceSelectsAndCloses) {
    auto conn = std::make_shared<FakeConn>(1, true);
    auto [tx, rx] = path_watcher(conn);
    const auto a = FourTuple::ip(sa("192.0.2.1:1"));
    const auto b = FourTuple::ip(sa("192.0.2.2:1"));
    const auto c = FourTuple::ip(sa("192.0.2.3:1"));
    // Five ids share address a, so after the replacement below b belongs to exactly one id and
    // selecting by address has one possible result.
    for (PathId id = 0; id < 5; ++id) tx.add_path(id, a);
    tx.add_path(2, b);  // same id: replaced where it was
    auto list = rx->snapshot();
    ASSERT_EQ(list.size(), 5u) << "more than four paths are all listed";
    // Ids were added in ascending order from 0, so index 2 still being id 2 shows that the entry
    // was not moved to the end.
    EXPECT_EQ(list[2].network_path(), b);

    // Selection is by address, and the list turns it into a path id. An address that is not listed
    // clears the old selection instead of keeping it.
    tx.set_selected(b);
    EXPECT_EQ(rx->snapshot().selected(), std::optional<PathId>(2));
    tx.set_selected(c);  // no such path: cleared
    EXPECT_FALSE(rx->snapshot().selected());
    tx.set_selected(b);
    tx.remove_path(2);  // removing the selected path clears the selection
    EXPECT_FALSE(rx->snapshot().selected());
    EXPECT_EQ(rx->snapshot().size(), 4u);

    // A new subscription starts with later events only; the changes made above do not show up in
    // it.
    auto events = rx->events();
    tx.remove_path(42);  // not listed: no event
    EXPECT_FALSE(events.try_recv());
    std::map<PathId, quic::conn::PathStats> stats;
    // Ids 0, 1, 3 and 4 are those still listed, 2 having been removed. Each needs an entry, since
    // a path without final statistics gets no removal event.
    for (PathId id : {0u, 1u, 3u, 4u}) stats[id] = {};
    tx.close(stats);
    int removed = 0;
    while (auto e = events.try_recv()) removed += std::holds_alternative<PathRemoved>(e->value()) ? 1 : 0;
    EXPECT_EQ(removed, 4);
    EXPECT_TRUE(rx->snapshot().closed());
    EXPECT_EQ(rx->snapshot().size(), 4u) << "the last list stays readable";
}

TEST(PathWatcher, StreamFoldsChangesAndEndsOnClose) {
    boost::asio::io_context ctx;
    auto conn = std::make_shared<FakeConn>(1, true);
    auto [tx, rx] = path_watcher(conn);
    auto stream = rx->stream();
    std::vector<std::size_t> sizes;
    bool ended = false;
    // The captures live in the lambda object and not in the coroutine, so `reader` must outlive
    // the task. That is why it is a named local and not a temporary.
    auto reader = [&]() -> boost::asio::awaitable<void> {
        for (;;) {
            auto list = co_await stream.next();
            if (!list) break;
            sizes.push_back(list->size());
        }
        ended = true;
    };
    auto task = support::async::spawn(ctx.get_executor(), reader());
    // Runs what is ready on this thread and returns once the reader waits, so `sizes` can be read
    // without locking.
    ctx.poll();
    EXPECT_EQ(sizes, std::vector<std::size_t>{0}) << "the list at creation first";
    tx.add_path(1, FourTuple::ip(sa("192.0.2.1:1")));
    tx.add_path(2, FourTuple::ip(sa("192.0.2.2:1")));
    ctx.poll();
    EXPECT_EQ(sizes, (std::vector<std::size_t>{0, 2})) << "two changes before a read give one list";
    {
        // Moving into a local of this block destroys the sender at the closing brace, without an
        // explicit close(). `tx` must not be used after this.
        auto gone = std::move(tx);  // dropping the sender closes the watcher
    }
    ctx.poll();
    EXPECT_TRUE(ended);

    auto late = rx->stream();
    // Two layers: the outer one tells whether next() returned at all, the inner one is its result,
    // empty at the end of the stream. A reader that hangs is thereby distinct from a stream that
    // ended.
    std::optional<std::optional<PathList>> first;
    auto late_reader = [&]() -> boost::asio::awaitable<void> { first = co_await late.next(); };
    auto task2 = support::async::spawn(ctx.get_executor(), late_reader());
    // When the first reader has finished, the context may have run out of work and stopped, and
    // poll() on a stopped context runs nothing. The spawned task is already queued and survives
    // the restart.
    ctx.restart();
    ctx.poll();
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first) << "a stream made after the close yields nothing";
}

// ---- path lifecycle ------------------------------------------------------------------------------

TEST(RemoteState, RetryableOpenRefusalsQueueOncePerPath) {
    Remote r;
    auto conn = r.connect(1, true, r.relay_np(), 20ms);
    const auto target = FourTuple::ip(sa("198.51.100.7:4000"));
    // One refusal for each of the two calls below, as there is a single client connection; the
    // third attempt succeeds.
    conn->open_errors = {quic::conn::OpenPathError::path_id_limit, quic::conn::OpenPathError::no_cid_at_peer};
    r.state.open_path_on_all_conns(target);
    r.vc.jump(100ms);
    r.state.open_path_on_all_conns(target);
    // Both refusals concern the same address, so the second moves the time forward and adds no
    // second entry: refused at 0 and at 100 ms, the retry is due at 433 ms.
    ASSERT_EQ(r.state.pending_path_opens.size(), 1u);
    EXPECT_EQ(r.state.scheduled_path_open, r.vc.now() + 333ms) << "333 ms after the last refusal";

    r.vc.jump(333ms);
    // Called by hand in place of a timer. The clock is moved first so that the state sees the due
    // time as reached.
    r.state.fire_scheduled_path_open();
    EXPECT_TRUE(r.state.pending_path_opens.empty());
    EXPECT_FALSE(r.state.scheduled_path_open);
    // The fake would give a second id to a repeated open, so a count of one also shows that the
    // path was retried once.
    EXPECT_EQ(conn->pending_paths.size(), 1u) << "opened on the retry";

    // Other refusals are not retried; a server never opens paths.
    conn->open_errors = {quic::conn::OpenPathError::validation_failed};
    r.state.open_path_on_all_conns(FourTuple::ip(sa("198.51.100.9:4000")));
    EXPECT_FALSE(r.state.scheduled_path_open);
    auto server = r.connect(2, false, wire_path(sa("203.0.113.5:7000")), 20ms);
    r.state.open_path_on_all_conns(FourTuple::ip(sa("198.51.100.10:4000")));
    EXPECT_TRUE(server->opened.empty());
}

TEST(RemoteState, AClientOnADirectPathOpensTheKnownRelays) {
    Remote r;
    auto resolved = support::async::oneshot<ResolveResult>();
    std::set<taln_base::TransportAddr> addrs{taln_base::TransportAddr(relay_url()),
                                             taln_base::TransportAddr(sa("198.51.100.7:4000"))};
    // The relay must be known before the connections are added, because the paths to it are opened
    // while adding.
    r.state.resolve_remote(addrs, std::move(resolved.first), false);
    auto client = r.connect(1, true, wire_path(sa("198.51.100.7:4000")), 20ms);
    auto server = r.connect(2, false, wire_path(sa("198.51.100.7:4000")), 20ms);
    // Two addresses are known but one path is opened: the client already runs over the other.
    ASSERT_EQ(client->opened.size(), 1u);
    EXPECT_EQ(client->opened[0].first, r.relay_np());
    // Opened as backup, so that the relay does not compete with the direct path in use.
    EXPECT_EQ(client->opened[0].second, QuicStatus::backup);
    EXPECT_TRUE(server->opened.empty());
}

// ---- hole punching -------------------------------------------------------------------------------

TEST(Holepunching, RoundsOnlyOnClientsAndAtMostEveryFiveSecondsWithoutNewAddresses) {
    support::log::Capture cap("trace");
    Remote r;
    auto server = r.connect(1, false, r.relay_np(), 20ms);
    EXPECT_TRUE(cap.find("not holepunching: no client connection"));
    EXPECT_EQ(server->rounds, 0);
    EXPECT_FALSE(r.state.scheduled_holepunch);

    // Two clients: the smaller id gets the round.
    auto later = std::make_shared<FakeConn>(9, true);
    later->establish(0, r.relay_np(), 20ms);
    later->remote_candidates = std::vector<SocketAddr>{sa("198.51.100.7:4000")};
    auto first = std::make_shared<FakeConn>(4, true);
    first->establish(0, r.relay_np(), 20ms);
    first->remote_candidates = std::vector<SocketAddr>{sa("198.51.100.7:4000")};
    first->round_addrs = {sa("[::ffff:198.51.100.7]:4000")};
    r.state.add_connection(later);
    // While it was the only client, `later` could get a round of its own. The count is taken here
    // so that only changes after `first` joins matter.
    const int later_rounds = later->rounds;
    r.state.add_connection(first);
    // Id 4 is below 9, so `first` gets the round although it was added last.
    EXPECT_EQ(first->rounds, 1);
    EXPECT_EQ(later->rounds, later_rounds);
    ASSERT_TRUE(r.state.last_hp);
    EXPECT_EQ(r.state.last_hp->remote_candidates, std::set<SocketAddr>{sa("198.51.100.7:4000")})
        << "IPv4-mapped addresses are listed as IPv4";
    const auto started = r.vc.now();

    // Nothing new within 5 s: no round, a call at the round's time plus 5 s instead.
    r.vc.jump(2s);
    r.state.trigger_holepunching();
    EXPECT_EQ(first->rounds, 1);
    // The call is due at 5 s counted from the round, so 3 s from now, and not 5 s from this
    // trigger.
    EXPECT_EQ(r.state.scheduled_holepunch, started + 5s);
    // A lost candidate is no news either.
    first->remote_candidates = std::vector<SocketAddr>{};
    r.state.trigger_holepunching();
    EXPECT_EQ(first->rounds, 1);
    // 2 s and 3 s together reach the 5 s limit exactly, which is enough for a round.
    r.vc.jump(3s);
    r.state.fire_scheduled_holepunch();
    EXPECT_EQ(first->rounds, 2) << "the scheduled call starts a round";

    // A new remote candidate starts a round at once.
    first->remote_candidates = std::vector<SocketAddr>{sa("198.51.100.7:4000"), sa("203.0.113.9:5000")};
    r.vc.jump(1s);
    r.state.trigger_holepunching();
    EXPECT_EQ(first->rounds, 3);
    // The metric counts over all connections, hence any rounds `later` had before `first` joined
    // are added.
    EXPECT_EQ(r.metrics->holepunch_attempts.get(), 3u + static_cast<std::uint64_t>(later_rounds));
}

TEST(Holepunching, OnlyTwoErrorsAreRetriedAfter100Ms) {
    struct Case {
        Nat error;
        bool retried;
    };
    const std::vector<Case> cases = {
        {Nat::no_path_established, true},         {Nat::not_enough_addresses, true}, {Nat::too_many_addresses, false},
        {Nat::wrong_side, false},     {Nat::not_negotiated, false},      {Nat::closed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.error));
        Remote r;
        auto conn = std::make_shared<FakeConn>(1, true);
        conn->establish(0, r.relay_np(), 20ms);
        // Scripted before the connection is added, since adding it already starts the first round.
        conn->round_error = c.error;
        r.state.add_connection(conn);
        EXPECT_EQ(conn->rounds, 1);
        EXPECT_FALSE(r.state.last_hp) << "a failed round is not recorded";
        if (c.retried) {
            EXPECT_EQ(r.state.scheduled_holepunch, r.vc.now() + 100ms);
            // Judged against no earlier round: the retry tries again.
            r.vc.jump(100ms);
            // Only 100 ms have passed, far below 5 s. The retry still runs because the failed
            // round left last_hp empty.
            r.state.fire_scheduled_holepunch();
            EXPECT_EQ(conn->rounds, 2);
        } else {
            EXPECT_FALSE(r.state.scheduled_holepunch);
        }
    }
}

TEST(Holepunching, LocalCandidatesChangeByTheDifferenceOnly) {
    Remote r;
    auto conn = std::make_shared<FakeConn>(1, true);
    conn->local = std::vector<SocketAddr>{sa("10.0.0.1:1"), sa("10.0.0.2:1")};
    // The connection holds .1 and .2 and is to have .2 and .3: .3 is added, .1 is removed and .2
    // is not touched. The connection is passed in directly and need not be added to the state.
    r.state.update_local_nat_candidates(*conn, {sa("10.0.0.2:1"), sa("10.0.0.3:1")});
    // The additions come first, so the peer is not left with fewer candidates than needed in
    // between.
    EXPECT_EQ(conn->nat_calls, (std::vector<std::string>{"add 10.0.0.3:1", "remove 10.0.0.1:1"}));
    conn->nat_calls.clear();
    // The fake's list is still .1 and .2, as its add and remove calls do not change it, so this
    // asks for what is already there.
    r.state.update_local_nat_candidates(*conn, {sa("10.0.0.1:1"), sa("10.0.0.2:1")});
    EXPECT_TRUE(conn->nat_calls.empty());
}

// ---- connection check ----------------------------------------------------------------------------

TEST(RemoteState, CheckConnectionsPunchesUnlessEveryConnectionHasAFastDirectPath) {
    struct Case {
        std::string what;
        bool direct;
        QuicDuration rtt;
        bool alive;
        bool punches;
    };
    const std::vector<Case> cases = {
        {"direct at exactly 10 ms passes", true, 10ms, true, false},
        {"direct at 10 ms plus 1 ns fails", true, 10ms + 1ns, true, true},
        {"relay only fails", false, 1ms, true, true},
        {"a connection that is gone fails", true, 1ms, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Remote r;
        auto conn = r.connect(1, true, c.direct ? wire_path(sa("198.51.100.7:4000")) : r.relay_np(), c.rtt);
        conn->remote_candidates = std::vector<SocketAddr>{sa("198.51.100.7:4000")};
        // Switched off after the connect, so the state holds a connection that died later.
        conn->alive_ = c.alive;
        const int before = conn->rounds;
        // Without the jump, a round started by the connect could suppress the next one, and a
        // missing round would say nothing about the check.
        r.vc.jump(10s);  // past the 5 s rule
        // Created after the connect, so messages from adding the connection cannot match.
        support::log::Capture cap("trace");
        r.state.check_connections();
        EXPECT_EQ(cap.find("connections are not good enough, triggering holepunching").has_value(), c.punches);
        // A live client connection gets the round.
        EXPECT_EQ(conn->rounds > before, c.punches && c.alive);
    }
}

// ---- known paths ---------------------------------------------------------------------------------

TEST(KnownPaths, PrunesOnlyDeadDirectPaths) {
    using K = PathStatus::Kind;
    struct Case {
        std::string what;
        std::size_t open, inactive, unusable, relays;
        std::size_t remaining;
    };
    // Relays do not count towards the limit: 24 open and 5 inactive make 29, below 30, and all 32
    // entries stay. At 30 direct paths inactive ones go, oldest first and ten at most: 5 of 5, but
    // 10 of 25. If all direct paths are unusable, 30 are kept, so the remote is not left without
    // an address to try.
    const std::vector<Case> cases = {
        {"29 direct and relays: nothing", 24, 5, 0, 3, 32},
        {"30 direct, 5 inactive: all 5 go", 25, 5, 0, 0, 25},
        {"30 direct, 25 inactive: the 10 oldest go", 5, 25, 0, 0, 20},
        {"30 unusable only: all stay", 0, 0, 30, 0, 30},
        {"35 unusable only: 5 go", 0, 0, 35, 0, 30},
        {"30 open: nothing", 30, 0, 0, 0, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::async::VirtualClock vc;
        KnownPaths known(peer_key(9), vc.clock(), nullptr);
        int port = 1;
        // One host with a rising port, so each call yields an address not seen before in this
        // case.
        auto next = [&]() { return Addr::ip(SocketAddr::v4({10, 0, 0, 1}, static_cast<std::uint16_t>(port++))); };
        std::vector<Addr> inactive;
        for (std::size_t i = 0; i < c.open; ++i) known.set_status_for_test(next(), PathStatus{K::Open, {}});
        for (std::size_t i = 0; i < c.inactive; ++i) {
            // Gives each inactive path its own time, so their age is well defined and index 0 is
            // the oldest.
            vc.jump(1s);
            inactive.push_back(next());
            known.set_status_for_test(inactive.back(), PathStatus{K::Inactive, vc.now()});
        }
        for (std::size_t i = 0; i < c.unusable; ++i) known.set_status_for_test(next(), PathStatus{K::Unusable, {}});
        // Each relay has its own URL, as equal addresses would fall together into one entry.
        for (std::size_t i = 0; i < c.relays; ++i) {
            known.set_status_for_test(
                Addr::relay(*taln_base::RelayUrl::from_str("https://r" + std::to_string(i) + ".test/"), peer_key(9)),
                PathStatus{});
        }
        known.prune_non_relay_paths();
        EXPECT_EQ(known.size(), c.remaining);
        // Ten go, indices 0 to 9, so these two entries are the last one dropped and the first one
        // kept.
        if (c.inactive == 25) {
            EXPECT_FALSE(known.status(inactive[9])) << "among the oldest";
            EXPECT_TRUE(known.status(inactive[10])) << "the newer ones stay";
        }
    }
}

TEST(KnownPaths, StatusesCountersAndWaitingResolves) {
    support::async::VirtualClock vc;
    auto m = std::make_shared<metrics::Metrics>();
    KnownPaths known(peer_key(9), vc.clock(), m);
    auto [tx, rx] = support::async::oneshot<ResolveResult>();
    // Queued while no path is known, so the request waits instead of being answered at once.
    known.queue_resolve(std::move(tx));
    // An IPv4-mapped address is stored as IPv4; a relay gets the remote's id.
    known.add_addrs({taln_base::TransportAddr(sa("[::ffff:192.0.2.1]:5000")), taln_base::TransportAddr(relay_url())});
    EXPECT_TRUE(known.status(Addr::ip(sa("192.0.2.1:5000"))));
    EXPECT_TRUE(known.status(Addr::relay(relay_url(), peer_key(9))));
    auto answered = rx.try_recv();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered) << "the first path answers the waiting resolve";

    const auto a = Addr::ip(sa("192.0.2.1:5000"));
    // The address was only ever added, not opened, which decides between Unusable here and
    // Inactive further down.
    known.mark_abandoned(a);
    EXPECT_EQ(known.status(a)->kind, PathStatus::Kind::Unusable) << "never open: unusable";
    known.record_open_path(a);
    known.add_addrs({taln_base::TransportAddr(sa("192.0.2.1:5000"))});
    EXPECT_EQ(known.status(a)->kind, PathStatus::Kind::Open) << "adding a known address keeps its status";
    // Moves the clock so that the recorded time must come from the abandoning and not from the
    // opening.
    vc.jump(1s);
    known.mark_abandoned(a);
    EXPECT_EQ(*known.status(a), (PathStatus{PathStatus::Kind::Inactive, vc.now()}));
    // The address was given twice, opened once and abandoned twice, and still counts as one path
    // added and one removed.
    EXPECT_EQ(m->transport_ip_paths_added.get(), 1u);
    EXPECT_EQ(m->transport_ip_paths_removed.get(), 1u);
    known.mark_abandoned(Addr::ip(sa("192.0.2.9:1")));  // unknown: nothing
    // The relay and the one IPv4 address. Abandoning an unknown address does not insert it.
    EXPECT_EQ(known.size(), 2u);
}

TEST(KnownPaths, AFailedLookupReachesWaitingRequestsOnlyWithoutPaths) {
    support::async::VirtualClock vc;
    KnownPaths known(peer_key(9), vc.clock(), nullptr);
    auto [tx, rx] = support::async::oneshot<ResolveResult>();
    known.queue_resolve(std::move(tx));
    auto failed = std::make_shared<const address_lookup::LookupFailed>(address_lookup::LookupFailed::no_service_configured());
    known.resolve_pending(support::unexpected(failed));
    auto answer = rx.try_recv();
    // The outer check is for an answer having arrived, the next one for that answer being the
    // error.
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error()->kind(), address_lookup::AddressLookupFailed::NoServiceConfigured);
}

}  // namespace
}  // namespace taln::socket::remote_map

// The remote map: QUIC-side addresses turned back into transport addresses, one actor per remote started
// on demand, resolve answers from known addresses or from the address lookup.
#include <gtest/gtest.h>

#include "../../quic/asio/fixture.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/socket/remote_map/remote_map.hpp"


// g++ 12 sees Asio's coroutine frames (aligned_new, then the frame's own delete) as a mismatched
// new/delete pair; the pair is Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace taln::socket::remote_map {
namespace {

namespace net = boost::asio;
using quic::asio::test::Harness;

taln_base::PublicKey key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return taln_base::SecretKey::from_bytes(seed).public_key();
}

SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

TEST(TransportAddrFromMapped, PlainAndMappedAddresses) {
    MappedAddrs maps;
    auto relay_url = *taln_base::RelayUrl::from_str("https://relay.example/");
    const auto relay = maps.relay_addrs.get({relay_url, key(1)});
    const auto endpoint = maps.endpoint_addrs.get(key(2));
    MappedAddrs other;
    const auto stranger = other.relay_addrs.get({relay_url, key(3)});

    struct Case {
        std::string what;
        SocketAddr in;
        std::optional<Addr> out;
        std::string error;  // the ERROR line when there is no result
    };
    const std::vector<Case> cases = {
        {"IPv4 unchanged", addr("192.0.2.1:5000"), Addr::ip(addr("192.0.2.1:5000")), ""},
        {"IPv4-mapped IPv6 becomes IPv4", addr("[::ffff:192.0.2.1]:5000"), Addr::ip(addr("192.0.2.1:5000")), ""},
        {"scope id dropped", SocketAddr::v6(addr("[fe80::1]:5000").ipv6(), 5000, 0, 4), Addr::ip(addr("[fe80::1]:5000")), ""},
        {"relay mapped", relay.socket_addr(), Addr::relay(relay_url, key(1)), ""},
        {"endpoint-id mapped", endpoint.socket_addr(), std::nullopt,
         "Failed to convert addr to transport addr: Mixed mapped addr has no transport address"},
        {"unknown relay mapped", stranger.socket_addr(), std::nullopt,
         "Failed to convert addr to transport addr: Unknown relay mapped addr"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::log::Capture cap("taln::socket::remote_map=error");
        auto got = transport_addr_from_mapped(c.in, maps);
        EXPECT_EQ(got, c.out);
        if (!c.error.empty()) {
            EXPECT_TRUE(cap.find(c.error));
        } else {
            EXPECT_EQ(cap.size(), 0u);
        }
    }
}

using Reply = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;

net::awaitable<Reply> resolve(RemoteMap& map, taln_base::EndpointAddr remote) {
    auto [tx, rx] = support::async::oneshot<Reply>();
    ResolveRemote message{std::move(remote), std::move(tx)};
    co_await map.send_to_actor(std::move(message));
    auto r = co_await rx.recv();
    if (!r) co_return support::unexpected(std::shared_ptr<const address_lookup::LookupFailed>());
    co_return std::move(*r);
}

TEST(RemoteMap, StartsOneActorPerRemoteAndAnswersResolves) {
    Harness h;
    h.run([]() -> net::awaitable<void> {
        auto ex = co_await net::this_coro::executor;
        support::async::CancellationToken cancel;
        MappedAddrs maps;
        RemoteMap map(RemoteMap::Options{ex, maps, {}, std::nullopt, cancel, {}});
        EXPECT_FALSE(map.inbox_of(key(1)));

        taln_base::EndpointAddr known(key(1));
        known.insert(taln_base::TransportAddr(addr("192.0.2.1:5000")));
        auto ok = co_await resolve(map, known);
        EXPECT_TRUE(ok) << (ok ? "" : ok.error() ? ok.error()->to_string() : "reply dropped");
        EXPECT_TRUE(map.inbox_of(key(1)));
        EXPECT_EQ(map.actor_count(), 1u);
        // The remote got its endpoint-id mapped address when its actor started.
        EXPECT_EQ(maps.endpoint_addrs.get(key(1)), map.mapped_addrs().endpoint_addrs.get(key(1)));

        // Known now: a resolve without addresses succeeds through the same actor.
        auto again = co_await resolve(map, taln_base::EndpointAddr(key(1)));
        EXPECT_TRUE(again);
        EXPECT_EQ(map.actor_count(), 1u);

        // Unknown, and no lookup service: the lookup's verdict.
        auto none = co_await resolve(map, taln_base::EndpointAddr(key(2)));
        EXPECT_FALSE(none);
        if (!none && none.error()) {
            EXPECT_EQ(none.error()->kind(), address_lookup::AddressLookupFailed::NoServiceConfigured);
        }
        EXPECT_EQ(map.actor_count(), 2u);

        // A datagram for a remote without an actor is not queued, and starts nothing.
        EXPECT_EQ(map.offer_datagram(key(3), nullptr, {}), OfferOutcome::no_actor);
        EXPECT_EQ(map.actor_count(), 2u);

        // Cancelling stops every actor; their requesters see closed replies from then on.
        cancel.cancel();
        auto id = co_await support::async::timeout(support::async::Clock{}, std::chrono::seconds(5), map.reap_finished_actor());
        EXPECT_TRUE(id);
    }());
}

// Waits for one datagram on `sock`: its bytes, or none after `limit`.
net::awaitable<std::optional<std::string>> receive(support::udp::Socket& sock, std::chrono::milliseconds limit) {
    std::array<std::uint8_t, 2048> buf{};
    std::array<support::udp::RecvSlot, 1> slots{};
    slots[0].buffer = buf;
    auto r = co_await support::async::timeout(support::async::Clock{}, limit, sock.async_receive(slots));
    if (!r || !*r || **r == 0) co_return std::nullopt;
    co_return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(slots[0].len));
}

net::awaitable<void> datagram_routing(const support::log::Capture& cap) {
    auto ex = co_await net::this_coro::executor;
    auto loopback = *SocketAddr::parse("127.0.0.1:0");
    auto first = support::udp::Socket::bind(ex, {.addr = loopback});
    auto second = support::udp::Socket::bind(ex, {.addr = loopback});
    auto own = support::udp::Socket::bind(ex, {.addr = loopback});
    EXPECT_TRUE(first && second && own);
    if (!first || !second || !own) co_return;
    std::vector<TransportConfig> configs(1);
    configs[0].ip = ip::Config::v4_any(0, true, false);
    auto transports = Transports::bind(ex, configs, {}, std::make_shared<metrics::Metrics>());
    EXPECT_TRUE(transports);
    if (!transports) co_return;

    DirectAddrs mine;
    mine.insert(DirectAddr{own->local_addr(), DirectAddrSource::Local});
    auto [direct_tx, direct_rx] = support::async::watch<DirectAddrs>(mine);
    support::async::CancellationToken cancel;
    RemoteMap map(RemoteMap::Options{ex, {}, {}, direct_rx, cancel, {}});

    // Until a path is selected, every known path gets the datagram, but not our own address.
    taln_base::EndpointAddr remote(key(1));
    remote.insert(taln_base::TransportAddr(first->local_addr()));
    remote.insert(taln_base::TransportAddr(second->local_addr()));
    remote.insert(taln_base::TransportAddr(own->local_addr()));
    auto known = co_await resolve(map, remote);
    EXPECT_TRUE(known);
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'d', 'g'});
    auto sender = std::make_unique<TransportsSender>(transports->create_sender());
    EXPECT_EQ(map.offer_datagram(key(1), std::move(sender), OwnedTransmit{bytes}), OfferOutcome::queued);
    auto at_first = co_await receive(*first, std::chrono::milliseconds(2000));
    auto at_second = co_await receive(*second, std::chrono::milliseconds(2000));
    auto at_own = co_await receive(*own, std::chrono::milliseconds(200));
    EXPECT_EQ(at_first, std::optional<std::string>("dg"));
    EXPECT_EQ(at_second, std::optional<std::string>("dg"));
    EXPECT_FALSE(at_own) << "nothing goes to our own address";
    EXPECT_TRUE(cap.find("not sending datagram to our own address"));

    // A remote without any known path: the datagram is dropped with a warning.
    auto unknown = co_await resolve(map, taln_base::EndpointAddr(key(2)));
    EXPECT_FALSE(unknown);
    auto again = std::make_unique<TransportsSender>(transports->create_sender());
    EXPECT_EQ(map.offer_datagram(key(2), std::move(again), OwnedTransmit{bytes}), OfferOutcome::queued);
    co_await support::async::sleep(support::async::Clock{}, std::chrono::milliseconds(100));
    EXPECT_TRUE(cap.find("Cannot send datagrams: No paths to remote endpoint known"));
    cancel.cancel();
}

TEST(RemoteMap, ADatagramGoesToEveryKnownPathButOurOwnAddresses) {
    support::log::Capture cap("taln::socket::remote_map=trace");
    Harness h;
    h.run(datagram_routing(cap));
}

// ---- the map's own rules, with actors that do as each case says ----------------------------------

// A resolve request tagged with a number (the last octet of its one address), for following messages
// through actors and restarts.
RemoteStateMessage tagged(std::uint8_t tag) {
    taln_base::EndpointAddr a(key(1));
    a.insert(taln_base::TransportAddr(SocketAddr::v4({192, 0, 2, tag}, 1)));
    return ResolveRemote{std::move(a), support::async::oneshot<Reply>().first};
}
int tag_of(const RemoteStateMessage& m) {
    const auto* r = std::get_if<ResolveRemote>(&m);
    if (r == nullptr || r->addr.ip_addrs().empty()) return -1;
    return r->addr.ip_addrs().front().ipv4()[3];
}

struct Script {
    // What the n-th started actor does: wait for its gate (if any), take `take` messages (fewer when
    // cancelled), then close its inbox and end with what is left there; or throw at its first message.
    struct Actor {
        std::optional<support::async::CancellationToken> gate;
        std::size_t take = 1000;
        bool throws = false;
    };
    std::vector<Actor> actors;
    std::size_t started = 0;
    // (actor, tag) in the order the actors saw them; `queued` marks the messages an actor started with.
    struct Seen {
        std::size_t actor;
        int tag;
        bool queued;
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    std::vector<Seen> seen;
};

net::awaitable<ActorEnd> scripted_actor(ActorStart start, std::shared_ptr<Script> script) {
    const std::size_t n = script->started++;
    Script::Actor me;  // no ?: on class values in a coroutine (g++ 12 miscompiles them)
    if (n < script->actors.size()) me = script->actors[n];
    for (const auto& m : start.queued) script->seen.push_back({n, tag_of(m), true});
    if (me.gate) co_await me.gate->cancelled();
    for (std::size_t i = 0; i < me.take; ++i) {
        auto r = co_await support::async::select_biased(start.cancel.on_cancelled(), start.inbox.on_recv());
        if (r.index() == 0 || !std::get<1>(r)) break;
        if (me.throws) throw std::runtime_error("actor blew up");
        script->seen.push_back({n, tag_of(*std::get<1>(r)), false});
    }
    start.inbox.close();
    std::vector<RemoteStateMessage> left;
    while (auto m = start.inbox.try_recv()) left.push_back(std::move(*m));
    co_return ActorEnd{start.id, std::move(left)};
}

struct MapCase {
    std::string what;
    std::vector<Script::Actor> actors;
    // Drives the map; the script's record (when one is given) and the log line are checked afterwards.
    std::function<net::awaitable<void>(RemoteMap&, Script&, support::async::Clock)> drive;
    std::vector<Script::Seen> seen;
    std::string log;
};

net::awaitable<void> send_tagged(RemoteMap& map, std::uint8_t tag) {
    auto message = tagged(tag);
    co_await map.send_to_actor(key(1), std::move(message));
}

// Whether `aw` is still waiting after the map's actors had every chance to run.
template <class T>
net::awaitable<bool> still_waiting(support::async::Clock clock, support::async::TaskHandle<T>& task) {
    co_await support::async::sleep(clock, std::chrono::seconds(1));
    co_return !task.is_finished();
}

TEST(RemoteMap, InboxRestartsBackPressureAndReaping) {
    const std::vector<MapCase> cases = {
        {"an actor that ends with two messages left is restarted with them, ahead of later ones",
         {Script::Actor{support::async::CancellationToken(), 1}},
         [](RemoteMap& map, Script& script, support::async::Clock clock) -> net::awaitable<void> {
             for (std::uint8_t t : {1, 2, 3}) co_await send_tagged(map, t);
             script.actors[0].gate->cancel();
             // The restart is no removal: the reaping wait goes on waiting.
             auto reaped = co_await support::async::timeout(clock, std::chrono::seconds(5), map.reap_finished_actor());
             EXPECT_FALSE(reaped);
             co_await send_tagged(map, 4);
             co_await support::async::sleep(clock, std::chrono::milliseconds(1));
             EXPECT_EQ(map.actor_count(), 1u);
             EXPECT_TRUE(map.inbox_of(key(1)));
         },
         {{0, 1, false}, {1, 2, true}, {1, 3, true}, {1, 4, false}},
         "restarting terminated RemoteStateActor: messages received during shutdown"},
        {"the 17th message waits until the actor takes one; a 17th datagram is dropped",
         {Script::Actor{support::async::CancellationToken()}},
         [](RemoteMap& map, Script& script, support::async::Clock clock) -> net::awaitable<void> {
             for (std::uint8_t t = 1; t <= 16; ++t) co_await send_tagged(map, t);
             auto ex = co_await net::this_coro::executor;
             auto seventeenth = support::async::spawn(ex, send_tagged(map, 17));
             EXPECT_TRUE(co_await still_waiting(clock, seventeenth));
             EXPECT_EQ(map.offer_datagram(key(1), nullptr, {}), OfferOutcome::full);
             script.actors[0].gate->cancel();
             auto done = co_await support::async::timeout(clock, std::chrono::seconds(5), seventeenth.join());
             EXPECT_TRUE(done && done->is_completed());
         },
         {},
         ""},
        {"a reaping wait with no actor running is woken by the next start",
         {Script::Actor{std::nullopt, 1}},
         [](RemoteMap& map, Script&, support::async::Clock clock) -> net::awaitable<void> {
             auto ex = co_await net::this_coro::executor;
             auto reap = support::async::spawn(ex, map.reap_finished_actor());
             EXPECT_TRUE(co_await still_waiting(clock, reap));
             co_await send_tagged(map, 1);
             auto reaped = co_await support::async::timeout(clock, std::chrono::seconds(5), reap.join());
             EXPECT_TRUE(reaped && reaped->is_completed() && reaped->value() == key(1));
             EXPECT_FALSE(map.inbox_of(key(1)));
         },
         {{0, 1, false}},
         "cleaned up RemoteStateActor"},
        {"a message for a remote whose actor threw starts a fresh actor",
         {Script::Actor{std::nullopt, 1, true}},
         [](RemoteMap& map, Script&, support::async::Clock clock) -> net::awaitable<void> {
             co_await send_tagged(map, 1);
             co_await support::async::sleep(clock, std::chrono::milliseconds(1));
             auto sent = co_await support::async::timeout(clock, std::chrono::seconds(5), send_tagged(map, 2));
             EXPECT_TRUE(sent) << "the message waited for an actor that had died";
             co_await support::async::sleep(clock, std::chrono::milliseconds(1));
             EXPECT_EQ(map.actor_count(), 1u);
         },
         {{1, 2, true}},
         "RemoteStateActor panicked."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        support::log::Capture cap("taln::socket::remote_map=trace");
        Harness h(Harness::Mode::virtual_time);
        auto script = std::make_shared<Script>();
        script->actors = c.actors;
        h.run([](const MapCase& c, std::shared_ptr<Script> script, support::async::Clock clock) -> net::awaitable<void> {
            auto ex = co_await net::this_coro::executor;
            support::async::CancellationToken cancel;
            RemoteMap::Options o{ex, {}, {}, std::nullopt, cancel, {}, clock};
            o.actor = [script](ActorStart start) { return scripted_actor(std::move(start), script); };
            RemoteMap map(std::move(o));
            co_await c.drive(map, *script, clock);
            cancel.cancel();
        }(c, script, h.clock().clock()), std::chrono::minutes(10));
        if (!c.seen.empty()) {
            EXPECT_EQ(script->seen, c.seen);
        }
        if (!c.log.empty()) {
            EXPECT_TRUE(cap.find(c.log)) << c.log;
        }
    }
}

}  // namespace
}  // namespace taln::socket::remote_map

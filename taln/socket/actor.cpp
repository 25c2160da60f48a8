/*
 * Runs the socket's main loop: one coroutine waits on shutdown, messages, timers and several
 * watchers, and reacts to one event at a time. Triggers that need a new measurement go to re_stun,
 * which lets one report task run at a time; a reason that arrives meanwhile waits in wanted_reason
 * until the task sends UpdateDone. The task publishes its report through the socket's net_report
 * watch, where the loop picks it up, informs the relays and rebuilds the direct addresses. State
 * belongs to the loop; a report task works on values and shared pointers of its own.
 */
#include "taln/socket/actor.hpp"

#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/net_report.hpp"
#include "taln/net_report/report.hpp"
#include "taln_dns/resolver.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>

namespace taln::socket {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::Duration;
using support::async::Instant;

// The numbers are positions in the variant v, so they must follow the order of its alternatives;
// the switch on the message in run relies on the same order.
std::string ActorMessage::debug_string() const {
    switch (v.index()) {
    case 0: return "NetworkChange";
    case 1: return "RelayMapChange";
    case 2: return "ResolveRemote(..)";
    case 3: return "AddConnection(..)";
    default: return "DirectAddrRefresh";
    }
}

std::size_t IpAddrHash::operator()(const IpAddr& ip) const noexcept { return std::hash<IpAddr>{}(ip); }

// Decides whether a path to remote can outlive a change of the local addresses. Relay paths can,
// custom ones cannot, and an IP path depends on its local address still being present. Without a
// known local address the path gets the benefit of the doubt.
bool hint_can_survive(const std::unordered_set<IpAddr, IpAddrHash>& local_ips, const SocketAddr& remote,
                      const std::optional<IpAddr>& local_ip) {
    const auto mapped = MultipathMappedAddr::from(remote);
    switch (mapped.kind()) {
    case MultipathMappedAddr::Kind::Relay: return true;
    case MultipathMappedAddr::Kind::Custom: return false;
    case MultipathMappedAddr::Kind::EndpointId:
        TLOG_ERROR("taln::socket", "A mixed address can not be used for network changes");
        return false;
    case MultipathMappedAddr::Kind::Ip: break;
    }
    if (!local_ip) return true;
    if (local_ips.empty()) return false;
    // The canonical form turns an IPv4 address written as IPv4-mapped IPv6 into plain IPv4, so
    // that it matches the plain entry in the set.
    return local_ips.contains(local_ip->to_canonical());
}

namespace {

// A named default interface is not enough: the host must also have IPv4 or IPv6, otherwise the
// loop keeps waiting as if there were no route.
bool has_default_route(const netmon::State& s) {
    return s.default_route_interface.has_value() && (s.have_v4 || s.have_v6);
}

// Loopback addresses are included so that paths bound to them still count as local in
// hint_can_survive.
std::unordered_set<IpAddr, IpAddrHash> local_ip_set(const netmon::State& s) {
    std::unordered_set<IpAddr, IpAddrHash> out;
    for (const auto& ip : s.regular_addrs()) out.insert(ip);
    for (const auto& ip : s.loopback_addrs()) out.insert(ip);
    return out;
}

// Draws a new random period for each timer, which keeps many endpoints from measuring in step.
// With delay_first the first tick comes after one period, otherwise at once.
support::async::Interval new_re_stun_timer(const support::async::Clock& clock, bool delay_first) {
    // The added 1 makes the upper end reachable: for a gap of G nanoseconds the draw is below G +
    // 1, thus 0 to G, and the period can equal kReStunMax.
    const std::uint64_t span_ns =
        static_cast<std::uint64_t>(std::chrono::nanoseconds(kReStunMax - kReStunMin).count()) + 1;
    const Duration period =
        std::chrono::duration_cast<Duration>(kReStunMin + std::chrono::nanoseconds(support::crypto::random_below(span_ns)));
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
    if (delay_first) {
        TLOG_DEBUG("taln::socket", "scheduling periodic_stun to run in {}s", secs);
        return support::async::Interval(clock, clock.now() + period, period, support::async::MissedTickBehavior::Burst);
    }
    TLOG_DEBUG("taln::socket", "scheduling periodic_stun to run immediately and in {}s", secs);
    return support::async::Interval(clock, clock.now(), period, support::async::MissedTickBehavior::Burst);
}

bool is_unspecified(const SocketAddr& a) { return a.ip().is_unspecified(); }

}  // namespace

struct Actor::State {
    ActorParts p;
    // The interface state that the last handled change led to; the next change is compared with it
    // to tell major from minor.
    netmon::State current;
    support::async::WatchReceiver<netmon::State> iface_rx;
    // Starts without a delay, so the first tick of the loop brings the first report. Later timers
    // are created with a delay.
    support::async::Interval re_stun;
    // The direct-address update state.
    std::shared_ptr<support::async::Mutex> report_mutex = std::make_shared<support::async::Mutex>();
    // Holds one reason for a run that could not start because another was in progress. A later
    // reason replaces an earlier one, so several requests during one run lead to a single
    // follow-up run.
    std::optional<UpdateReason> wanted_reason;
    // A child of at_close_start, so running reports are cancelled when closing begins, while the
    // loop itself goes on until p.shutdown is cancelled.
    support::async::CancellationToken update_shutdown;
    support::async::Sender<UpdateDone> done_tx;
    support::async::Receiver<UpdateDone> done_rx;
    // Raised for each value sent to net_report, with or without a report, so that two empty
    // results in a row still differ.
    std::uint64_t report_generation = 0;
    support::async::TaskSet<void> report_tasks;

    // Set while a network change waits for a default route; pending_timer is armed for its
    // deadline and must be disarmed when this is cleared.
    std::optional<PendingNetworkChange> pending;
    support::async::Timer pending_timer;
    // Each flag switches off one branch of the select after its source has closed. A closed source
    // would otherwise be ready at once every time and make the loop spin.
    bool inbox_closed = false;
    bool portmap_closed = false;
    bool local_closed = false;
    bool report_closed = false;
    bool done_closed = false;
    bool iface_closed = false;

    // Members are initialised in the order of their declaration, not of this list. current must
    // stay declared before iface_rx, because it reads rx before rx is moved, and p before the
    // members that use its clock and socket.
    State(ActorParts parts, support::async::WatchReceiver<netmon::State> rx,
          std::pair<support::async::Sender<UpdateDone>, support::async::Receiver<UpdateDone>> done)
        : p(std::move(parts)),
          current(rx.get()),
          iface_rx(std::move(rx)),
          re_stun(new_re_stun_timer(p.clock, false)),
          update_shutdown(p.socket->shutdown.at_close_start.child_token()),
          done_tx(std::move(done.first)),
          done_rx(std::move(done.second)),
          pending_timer(p.clock) {}
};

Actor::Actor(ActorParts parts) {
    // Taken before parts is moved into State on the next line.
    auto rx = parts.netmon->interface_state();
    s_ = std::make_unique<State>(std::move(parts), std::move(rx), support::async::channel<UpdateDone>(kUpdateDoneCapacity));
}
Actor::Actor(Actor&&) noexcept = default;
Actor::~Actor() = default;

// ---- direct addresses ----

void Actor::update_direct_addresses(const net_report::Report* report) {
    State& s = *s_;
    Socket& sock = *s.p.socket;
    struct Entry {
        DirectAddrSource typ;
        std::optional<netmon::Ipv6Flags> flags;
    };
    // try_emplace keeps the first entry for an address, so the order of the enter calls below sets
    // which source wins: port mapping, report, local interfaces, then configuration. An address
    // that is both reported and configured is listed as Qad.
    std::map<SocketAddr, Entry> found;
    auto enter = [&](const SocketAddr& a, DirectAddrSource typ, std::optional<netmon::Ipv6Flags> flags = std::nullopt) {
        found.try_emplace(a, Entry{typ, flags});
    };

    if (s.p.portmapper) {
        if (auto ext = s.p.portmapper->external_address()) enter(*ext, DirectAddrSource::Portmapped);
    }
    if (report != nullptr) {
        if (report->global_v4) {
            enter(*report->global_v4, DirectAddrSource::Qad);
            // When the mapping varies by destination, the observed port may not hold for other
            // peers. The same public IP is therefore also offered with the first nonzero
            // configured port, which works where a router forwards that port. An observed port of
            // 40123 and a bind port of 7000 give two entries, one with each port.
            const bool varies = report->mapping_varies_by_dest_ipv4.value_or(false) ||
                                report->mapping_varies_by_dest_ipv6.value_or(false);
            if (varies) {
                for (const auto& b : sock.ip_bind_addrs) {
                    if (b.port() != 0) {
                        enter(SocketAddr::v4(report->global_v4->ipv4(), b.port()), DirectAddrSource::Qad4LocalPort);
                        break;
                    }
                }
            }
        }
        if (report->global_v6) enter(*report->global_v6, DirectAddrSource::Qad);
    }

    const netmon::State iface = s.iface_rx.get();
    const auto locals = s.p.local_addrs.get();
    // Pairs by position: the n-th local address that is an IP belongs to the n-th entry of
    // ip_bind_addrs. Both lists must keep the same order; entries without an IP are skipped and do
    // not use up an index.
    std::vector<std::pair<SocketAddr, SocketAddr>> pairs;  // (configured bind address, current local address)
    {
        std::size_t i = 0;
        for (const auto& a : locals) {
            if (!a.ip()) continue;
            if (i >= sock.ip_bind_addrs.size()) break;
            pairs.emplace_back(sock.ip_bind_addrs[i++], *a.ip());
        }
    }
    std::optional<std::uint16_t> port_v4;
    std::optional<std::uint16_t> port_v6;
    bool any_unspecified = false;
    for (const auto& [bind, local] : pairs) {
        // A wildcard socket has a port but no usable address, so its port is combined below with
        // each interface address of the same family. The first wildcard port per family is used.
        if (!is_unspecified(local)) continue;
        any_unspecified = true;
        if (local.is_v4() && !port_v4) port_v4 = local.port();
        if (local.is_v6() && !port_v6) port_v6 = local.port();
    }
    auto flags_of = [&](const SocketAddr& a) -> std::optional<netmon::Ipv6Flags> {
        if (!a.is_v6()) return std::nullopt;
        return iface.flags_of(a.ip());
    };
    if (any_unspecified) {
        auto ips = iface.regular_addrs();
        // Loopback is a last resort for a host with no regular address, and is taken only if
        // neither the port mapper nor the report supplied anything.
        if (ips.empty() && found.empty()) ips = iface.loopback_addrs();
        for (const auto& ip : ips) {
            if (ip.is_v4()) {
                if (port_v4) enter(SocketAddr::v4(ip.v4_octets(), *port_v4), DirectAddrSource::Local);
            } else if (port_v6) {
                const auto a = SocketAddr::v6(ip.v6_octets(), *port_v6);
                enter(a, DirectAddrSource::Local, flags_of(a));
            }
        }
    }
    // Sockets bound to a specific address are entered as they are. The local address is used
    // rather than the configured one, since a configured port 0 has been replaced there by the
    // real port.
    for (const auto& [bind, local] : pairs) {
        if (is_unspecified(bind)) continue;
        enter(local, DirectAddrSource::Local, flags_of(local));
    }
    {
        // The lock covers just the copying and is released before watchers are notified and the
        // address is published.
        std::shared_lock lock(sock.configured_lock);
        for (const auto& a : sock.configured_addrs) enter(a, DirectAddrSource::Config);
    }

    DirectAddrs next;
    for (const auto& [addr, e] : found) {
        // Deprecated IPv6 addresses should not be used for new connections, so they are not
        // advertised. Flags are filled in for Local entries alone; entries from other sources
        // pass.
        if (e.flags && e.flags->deprecated) continue;
        next.insert(DirectAddr{addr, e.typ});
    }
    // Compares and replaces in one step, so watchers wake and the address is published only when
    // the set really differs.
    const bool changed = sock.direct_addrs.send_if_modified([&](DirectAddrs& cur) {
        if (cur == next) return false;
        cur = next;
        return true;
    });
    if (!changed) return;
    TLOG_DEBUG("taln::_events::direct_addrs", {{"addrs", debug_string(next)}}, "direct_addrs");
    sock.publish_my_addr();
}

void Actor::handle_net_report_report(std::shared_ptr<const net_report::Report> report) {
    State& s = *s_;
    Socket& sock = *s.p.socket;
    if (!report) {
        // No measurement (an empty relay map, or no report client): the relay actors get the empty report,
        // which names no home relay.
        s.p.network_change_sender.to_relays(relay_transport::NetworkReport{});
        update_direct_addresses(nullptr);
        return;
    }
    // The published report is shared and const, so the preferred relay is adjusted in a copy.
    auto r = std::make_shared<net_report::Report>(*report);
    // Stored before the relays are told, so the flag is up to date when they act on the report.
    sock.ipv6_reported->store(r->udp_v6, std::memory_order_release);
    // The relay map may have changed while the report was running. If the report prefers a relay
    // that is no longer in the map and the current home relay still is, the home relay takes its
    // place; if neither is in the map, no relay is preferred.
    if (r->preferred_relay && !sock.relay_map.contains(*r->preferred_relay)) r->preferred_relay.reset();
    if (!r->preferred_relay) {
        // The home relay keeps its place while it is still connecting, too.
        if (auto home = sock.home_relay_watch.get(); home && sock.relay_map.contains(home->url)) r->preferred_relay = home->url;
    }
    s.p.network_change_sender.to_relays(relay_transport::NetworkReport{*r});
    update_direct_addresses(r.get());
}

namespace {

// Parameters are taken by value because the coroutine outlives the call that starts it: they live
// in its frame, and client keeps the object behind the raw pointer c alive. The guard is held
// throughout, so no second run can start meanwhile.
asio::awaitable<void> net_report_task(std::shared_ptr<Socket> socket, std::shared_ptr<NetReportClient> client,
                                      support::async::CancellationToken token, UpdateReason reason, bool have_v4,
                                      bool have_v6, support::async::MutexGuard guard,
                                      support::async::Sender<UpdateDone> done_tx, support::async::Clock clock,
                                      std::uint64_t generation) {
    const bool full = reason == UpdateReason::LinkChangeMajor || reason == UpdateReason::RelayMapChange;
    try {
        NetReportClient* c = client.get();
        auto running = net_report::run_bounded_report(
            clock, token, [c, have_v4, have_v6, full](support::async::CancellationToken t) {
                return c->get_report(have_v4, have_v6, full, std::move(t));
            });
        // Without a report nothing is sent, and net_report keeps its previous value.
        if (auto report = co_await std::move(running)) {
            socket->net_report.send(
                NetReportValue{std::make_shared<const net_report::Report>(std::move(*report)), reason, generation});
        }
    } catch (const boost::system::system_error&) {
        // This handler must stand before the one for std::exception, its base class, or an abort
        // would be logged as a failed report and the task would carry on.
        throw;  // aborted with the actor
    } catch (const std::exception& e) {
        TLOG_ERROR("taln::socket", "net_report failed: {}", e.what());
    }
    TLOG_DEBUG("taln::socket", "direct addr update done ({})", to_string(reason));
    // Reached after a report, an empty result or a logged failure alike, so the loop hears about
    // each of them and can start the waiting run. It stands outside the handlers because co_await
    // is not allowed inside a catch block.
    co_await done_tx.send(UpdateDone{});
    guard.unlock();
}

}  // namespace

// Runs one network report with `reason`; the guard marks the run in progress.
static void start_update_run(Actor::State& s, UpdateReason reason, bool have_v4, bool have_v6,
                             support::async::MutexGuard guard) {
    TLOG_DEBUG("taln::socket", "starting direct addr update ({})", to_string(reason));
    // Returning early drops the guard with the parameter, so the mutex does not stay locked
    // although no task was started.
    if (s.update_shutdown.is_cancelled()) {
        TLOG_DEBUG("taln::socket", "skipping net_report, socket is shutting down");
        if (s.p.portmapper) s.p.portmapper->deactivate();
        return;
    }
    if (s.p.socket->relay_map.is_empty() || !s.p.net_report) {
        TLOG_DEBUG("taln::socket", "skipping net_report, empty RelayMap");
        // The null report goes through the watch like a real one, so the loop handles it in
        // handle_net_report_report and restarts the timer there.
        s.p.socket->net_report.send(NetReportValue{nullptr, reason, ++s.report_generation});
        return;
    }
    if (s.p.portmapper) s.p.portmapper->procure_mapping();
    TLOG_TRACE("taln::socket", "requesting net_report report");
    s.report_tasks.spawn(s.p.executor,
                         net_report_task(s.p.socket, s.p.net_report, s.update_shutdown.child_token(), reason, have_v4,
                                         have_v6, std::move(guard), s.done_tx, s.p.clock, ++s.report_generation));
}

// Starts the run that waited for the previous one. If the mutex is still taken, wanted_reason
// stays set; otherwise the exchange clears it, so one request is not run twice.
static void try_run(Actor::State& s, bool have_v4, bool have_v6) {
    auto guard = s.report_mutex->try_lock();
    if (!guard) return;
    auto reason = std::exchange(s.wanted_reason, std::nullopt);
    if (!reason) return;
    start_update_run(s, *reason, have_v4, have_v6, std::move(*guard));
}

// ---- network changes ----

void Actor::re_stun(UpdateReason reason) {
    State& s = *s_;
    const netmon::State iface = s.iface_rx.get();
    // With no relays there is nothing to measure, so the results of an empty report are applied at
    // once. The new timer is delayed, since an immediate tick would lead straight back here.
    if (s.p.socket->relay_map.is_empty()) {
        s.p.network_change_sender.to_relays(relay_transport::NetworkReport{});
        update_direct_addresses(nullptr);
        s.re_stun = new_re_stun_timer(s.p.clock, true);
        return;
    }
    if (auto guard = s.report_mutex->try_lock()) {
        start_update_run(s, reason, iface.have_v4, iface.have_v6, std::move(*guard));
    } else {
        s.wanted_reason = reason;
    }
}

void Actor::notify_quic_network_change(bool is_major) {
    State& s = *s_;
    // QUIC gets the present local addresses, read at the time of notifying; the remote inboxes
    // learn just whether the change was major.
    if (s.p.quic) s.p.quic->network_changed(local_ip_set(s.iface_rx.get()));
    if (s.p.socket->remote_inboxes) s.p.socket->remote_inboxes->offer_network_change(is_major);
}

// A major change rebinds the sockets first and then tells the relays, so that they react with the
// new sockets in place. A failed rebind is logged and the remaining steps still run. QUIC is told
// last, and only once there is a default route or confirm_pending gives up waiting.
void Actor::handle_network_change(bool is_major) {
    State& s = *s_;
    TLOG_DEBUG("taln::socket", {{"is_major", is_major}}, "link change detected");
    UpdateReason reason = UpdateReason::LinkChangeMinor;
    if (is_major) {
        auto err = s.p.network_change_sender.rebind();
        s.p.network_change_sender.to_relays(relay_transport::SocketsRebound{});
        if (err) TLOG_WARN("taln::socket", "failed to rebind transports: {}", err->debug_string());
        s.p.network_change_sender.to_relays(relay_transport::LinkChanged{});
        if (s.p.socket->dns_resolver) s.p.socket->dns_resolver->reset();
        reason = UpdateReason::LinkChangeMajor;
    }
    re_stun(reason);
    const Instant now = s.p.clock.now();
    if (has_default_route(s.iface_rx.get())) {
        s.pending.reset();
        s.pending_timer.disarm();
        notify_quic_network_change(is_major);
    } else if (s.pending) {
        // Changes during the wait are merged: one major change makes the whole wait major. The
        // deadline and the start time stay as they are, so frequent changes cannot postpone the
        // end of the wait.
        s.pending->is_major = s.pending->is_major || is_major;
    } else {
        s.pending = PendingNetworkChange{now + kNetworkChangeFirstWait, kNetworkChangeFirstWait, now, is_major};
        s.pending_timer.reset_at(s.pending->deadline);
    }
}

// Runs when pending_timer fires. It notifies QUIC if a default route has appeared or the time
// limit has passed, and otherwise waits again for longer.
static void confirm_pending(Actor& actor, Actor::State& s) {
    if (!s.pending) return;
    const Instant now = s.p.clock.now();
    // The limit counts from the first change and is checked only when the timer fires, so the wait
    // can exceed it by up to one step.
    if (has_default_route(s.iface_rx.get()) || now - s.pending->started >= kNetworkChangeGiveUp) {
        const bool major = s.pending->is_major;
        s.pending.reset();
        s.pending_timer.disarm();
        actor.notify_quic_network_change(major);
        return;
    }
    TLOG_TRACE("taln::socket",
               {{"interval", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.pending->interval).count())},
                {"elapsed", fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(now - s.pending->started).count())}},
               "no default route yet, retrying");
    // With a first wait of F the checks fall at F, then 3F, then 7F after the start, as the steps
    // double from F to 2F and 4F until the cap holds them level.
    s.pending->interval = std::min<Duration>(s.pending->interval * 2, kNetworkChangeMaxWaitStep);
    s.pending->deadline = now + s.pending->interval;
    s.pending_timer.reset_at(s.pending->deadline);
}

// ---- the loop ----

asio::awaitable<void> Actor::run(Actor actor) {
    // The actor is a by-value parameter, so the coroutine frame owns its State, and references
    // into it stay valid until the loop ends.
    State& s = *actor.s_;
    Socket& sock = *s.p.socket;
    auto& m = *sock.metrics;
    // Refreshes the copy made in the constructor, so that the first change is compared with the
    // state at the start of the loop.
    s.current = s.iface_rx.get_and_update();
    auto report_rx = sock.net_report.subscribe();
    std::optional<support::async::WatchReceiver<std::optional<SocketAddr>>> portmap_rx;
    if (s.p.portmapper) portmap_rx = s.p.portmapper->watch_external_address();
    if (!portmap_rx) s.portmap_closed = true;
    // Nothing signals this, so branch 8 simply stays pending when there is no remote map. It is
    // declared outside the loop because the waiting coroutine holds a reference to it.
    support::async::Notify never;
    sock.publish_my_addr();

    for (;;) {
        // Checked on each round because several branches may be ready at once and the choice among
        // them is random; a busy loop could otherwise put off shutdown.
        if (s.p.shutdown.is_cancelled()) break;
        m.actor_tick_main.inc();
        auto reap = s.p.remote_map ? s.p.remote_map->reap_finished_actor()
                                   : [](support::async::Notify& n) -> asio::awaitable<EndpointId> {
                                         co_await n.notified().wait();
                                         throw std::logic_error("unreachable");
                                     }(never);
        // Without a port mapper the other watcher serves as a placeholder of the same type. It is
        // not acted on, because portmap_closed is already set and disables the branch.
        auto portmap_branch = portmap_rx ? portmap_rx->on_changed() : report_rx.on_changed();
        // The case numbers below are the positions of these arguments, so a branch added in the
        // middle shifts the ones after it.
        auto r = co_await support::async::select_random(
            s.p.shutdown.on_cancelled(),                                            // 0
            support::async::when(!s.inbox_closed, s.p.inbox.on_recv()),            // 1
            s.re_stun.on_tick(),                                                    // 2
            support::async::when(!s.local_closed, s.p.local_addrs.on_changed()),  // 3
            support::async::when(!s.report_closed, report_rx.on_changed()),        // 4
            support::async::when(!s.done_closed, s.done_rx.on_recv()),             // 5
            support::async::when(!s.portmap_closed, std::move(portmap_branch)),    // 6
            support::async::when(!s.iface_closed, s.iface_rx.on_changed()),        // 7
            support::async::on_await(std::move(reap)),                              // 8
            s.pending_timer.on_elapsed(),                                           // 9
            support::async::when(!s.report_tasks.empty(), s.report_tasks.on_join_next()));  // 10
        switch (r.index()) {
        case 0: TLOG_DEBUG("taln::socket", "tick: shutting down"); co_return;
        case 1: {
            auto& msg = std::get<1>(r);
            if (!msg) {
                TLOG_TRACE("taln::socket", "tick: socket receiver closed");
                m.actor_tick_other.inc();
                // The loop goes on without its inbox; of the sources here, only shutdown ends it.
                s.inbox_closed = true;
                break;
            }
            TLOG_TRACE("taln::socket", {{"msg", msg->debug_string()}}, "tick: msg");
            m.actor_tick_msg.inc();
            switch (msg->v.index()) {
            // Only passes the hint on to the monitor. The handling of a link change starts from
            // branch 7, when the interface watcher reports one.
            case 0: co_await s.p.netmon->network_change(); break;
            case 1: actor.re_stun(UpdateReason::RelayMapChange); break;
            case 2:
                // While this send waits, the loop handles no other branch.
                if (s.p.remote_map) co_await s.p.remote_map->send_to_actor(std::move(std::get<ResolveRemote>(msg->v)));
                break;
            case 3:
                if (s.p.remote_map) co_await s.p.remote_map->send_to_actor(std::move(std::get<AddConnection>(msg->v)));
                break;
            default: {
                // The local copy keeps the report alive while update_direct_addresses uses the raw
                // pointer. No new measurement is started.
                auto v = sock.net_report.get();
                actor.update_direct_addresses(v.report.get());
                break;
            }
            }
            break;
        }
        case 2:
            TLOG_TRACE("taln::socket", "tick: re_stun {}", std::get<2>(r).time_since_epoch().count());
            m.actor_tick_re_stun.inc();
            actor.re_stun(UpdateReason::Periodic);
            break;
        case 3:
            if (!std::get<3>(r)) {
                TLOG_WARN("taln::socket", "local addr watcher stopped");
                s.local_closed = true;
                break;
            }
            if (auto addrs = s.p.local_addrs.get(); !addrs.empty()) {
                std::string text = "[";
                for (std::size_t i = 0; i < addrs.size(); ++i) text += (i ? ", " : "") + addrs[i].debug_string();
                TLOG_TRACE("taln::socket", {{"addrs", text + "]"}}, "local addrs");
                sock.publish_my_addr();
            }
            break;
        case 4: {
            if (!std::get<4>(r)) {
                TLOG_WARN("taln::socket", "net report watcher stopped");
                s.report_closed = true;
                break;
            }
            auto v = report_rx.get();
            actor.handle_net_report_report(v.report);
            // Counts the next periodic run from this report, so a run with another cause also
            // pushes it back.
            s.re_stun = new_re_stun_timer(s.p.clock, true);
            break;
        }
        case 5: {
            if (!std::get<5>(r)) {
                TLOG_WARN("taln::socket", "direct addr watcher died");
                s.done_closed = true;
                break;
            }
            // Reads the interfaces again, since they may have changed after the waiting run was
            // requested.
            const auto iface = s.iface_rx.get();
            try_run(s, iface.have_v4, iface.have_v6);
            break;
        }
        case 6: {
            if (!std::get<6>(r)) {
                TLOG_TRACE("taln::socket", "tick: portmap watcher closed");
                m.actor_tick_other.inc();
                s.portmap_closed = true;
                break;
            }
            TLOG_TRACE("taln::socket", "tick: portmap changed");
            m.actor_tick_portmap_changed.inc();
            const auto ext = portmap_rx->get();
            if (ext && s.p.portmap_external_address_updated) s.p.portmap_external_address_updated->inc();
            TLOG_DEBUG("taln::socket", "external address updated: {}", ext ? fmt::format("Some({})", ext->to_string()) : "None");
            actor.re_stun(UpdateReason::PortmapUpdated);
            break;
        }
        case 7: {
            if (!std::get<7>(r)) {
                TLOG_TRACE("taln::socket", "tick: link change receiver closed");
                m.actor_tick_other.inc();
                s.iface_closed = true;
                break;
            }
            auto next = s.iface_rx.get();
            // Must be worked out before current is overwritten, as it compares the old state with
            // the new one.
            const bool is_major = s.current.is_major_change(next);
            TLOG_DEBUG("taln::_events::link_change", {{"state", next.debug_string()}, {"is_major", is_major}}, "link_change");
            s.current = std::move(next);
            m.actor_link_change.inc();
            actor.handle_network_change(is_major);
            break;
        }
        // Awaiting the branch has already reaped the finished actor, and its id is not needed
        // here.
        case 8: break;
        case 9: confirm_pending(actor, s); break;
        case 10: {
            // A network-report task has ended: its result is collected at once, so none pile up.
            const auto& end = std::get<10>(r);
            if (end.is_panicked()) TLOG_ERROR("taln::socket", "net_report task panicked: {}", end.panic().message);
            break;
        }
        }
    }
}

}  // namespace taln::socket

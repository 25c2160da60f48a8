/*
 * Runs an actor for a remote endpoint and routes messages to it through a bounded inbox. A sender
 * finds the inbox by endpoint id, or starts an actor when there is none; the actor's loop feeds
 * messages, forwarded connection events, timers and lookup results into its RemoteState. An ending
 * actor closes its inbox and returns what was still queued, and whoever joins it either removes
 * the inbox or starts a new actor with those messages. Ended actors therefore have to be joined,
 * by reap_finished_actor or by a send that met the closed inbox, or the closed inbox stays in the
 * map.
 */
#include "taln/socket/remote_map/remote_map.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "quic/asio/connection.hpp"
#include "quic/asio/socket.hpp"
#include "support/async/broadcast.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "taln/socket/remote_map/conn_handle.hpp"

namespace taln::socket::remote_map {

namespace async = support::async;
namespace log = support::log;

// ---- messages ------------------------------------------------------------------------------------

std::string debug_string(const RemoteStateMessage& message) {
    // The visitor needs an overload for each alternative: a message type added to the variant
    // without one here does not compile.
    struct V {
        std::string operator()(const SendDatagram&) const { return "SendDatagram(..)"; }
        std::string operator()(const AddConnection& m) const {
            return m.connection ? fmt::format("AddConnection({})", m.connection->stable_id()) : "AddConnection(..)";
        }
        std::string operator()(const ResolveRemote&) const { return "ResolveRemote(..)"; }
        std::string operator()(const NetworkChange& m) const {
            return fmt::format("NetworkChange {{ is_major: {} }}", m.is_major);
        }
    };
    return std::visit(V{}, message);
}

// ---- Inboxes -------------------------------------------------------------------------------------

std::optional<Inbox> Inboxes::get(const EndpointId& id) const {
    // Hands out a copy of the inbox, so the caller can send on it, and even suspend, without
    // holding the map's lock.
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void Inboxes::insert(const EndpointId& id, Inbox inbox) {
    std::unique_lock lock(mutex_);
    // Overwrites an existing entry, which is how a restarted actor's inbox takes the place of its
    // predecessor's closed one.
    map_.insert_or_assign(id, std::move(inbox));
}

void Inboxes::remove(const EndpointId& id) {
    // Declared before the lock because locals are destroyed in reverse order: the lock is released
    // first, then the inbox goes.
    std::optional<Inbox> gone;  // released outside the lock
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(id); it != map_.end()) {
        gone.emplace(std::move(it->second));
        map_.erase(it);
    }
}

// Copies the whole map under the shared lock, so that a broadcast can go through the inboxes while
// others insert and remove.
std::vector<std::pair<EndpointId, Inbox>> Inboxes::entries() const {
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
}

std::size_t Inboxes::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

// ---- the remote-state actor ----------------------------------------------------------------------

namespace {

using ActorResult = std::pair<EndpointId, std::vector<RemoteStateMessage>>;
using LookupEvent = address_lookup::LookupEvent;

constexpr const char* kActorTarget = "taln::socket::remote_map::remote_state";

// Every item names the registration it comes from, so that what a replaced registration still had in
// flight is told apart from the events of the connection registered now.
struct PathEventItem {
    ConnId id;
    std::uint64_t registration;
    quic::conn::PathEvent event;
};
// The actor only logs the text; it is the arrival of the item that triggers holepunching.
struct NatEventItem {
    ConnId id;
    std::uint64_t registration;
    std::string evt;  // the event in its debug form
};
struct CloseItem {
    ConnId id;
    std::uint64_t registration;
    std::string reason;
    std::map<PathId, quic::conn::PathStats> stats;
};

// One target of a datagram: retried while the transport is busy, given up on an error.
boost::asio::awaitable<void> send_to_target(TransportsSender sender, FourTuple target, OwnedTransmit transmit,
                                            log::Span span) {
    // Ends on success or on the first error. A busy transport leads to a wait and another attempt
    // with no limit of its own; the caller's deadline is what cuts it off.
    for (;;) {
        auto r = sender.try_send(target, transmit.view());
        if (!r) {
            TLOG_DEBUG(kActorTarget, span, {{"target", target.debug_string()}},
                       "failed to send datagram: failed to send datagram to {}: {}", target.debug_string(),
                       r.error().to_string());
            co_return;
        }
        if (*r == SendStatus::sent) co_return;
        co_await sender.async_wait_writable(target);
    }
}

// Every target at once, for at most 3 s from the first run.
boost::asio::awaitable<void> send_datagram_to_targets(async::Clock clock, std::shared_ptr<TransportsSender> sender,
                                                      std::vector<FourTuple> targets, OwnedTransmit transmit,
                                                      log::Span span) {
    // Computed once before the sends start, so all targets share one deadline, however many there
    // are or in whichever order they finish.
    const auto deadline = clock.now() + kDatagramSendTimeout;
    auto ex = co_await boost::asio::this_coro::executor;
    async::TaskSet<void> sends;
    // Each task gets its own copy of the sender and the transmit; only the target is moved in.
    for (auto& t : targets) sends.spawn(ex, send_to_target(*sender, std::move(t), transmit, span));
    while (!sends.empty()) {
        // Index 0 is a finished send, index 1 the deadline. The loop shrinks the set by one per
        // join and ends when it is empty, so with no targets it does not run at all.
        auto r = co_await async::select_biased(sends.on_join_next(), async::on_sleep_until(clock, deadline));
        if (r.index() == 1) {
            TLOG_DEBUG(kActorTarget, span, "Datagram send timed out");
            sends.abort_all();
            co_return;
        }
    }
}

// Copies events from the connection's broadcast into the actor's channel until the broadcast
// closes. Falling behind is not an end: the number of missed events is passed on as a PathLagged
// item, in the place where the gap occurred.
boost::asio::awaitable<void> forward_path_events(ConnId id, std::uint64_t registration,
                                                 async::BroadcastReceiver<quic::conn::PathEvent> events,
                                                 async::UnboundedSender<PathEventItem> out) {
    for (;;) {
        auto r = co_await events.recv();
        if (r.is_closed()) co_return;
        if (r.is_lagged()) {
            (void)out.send(PathEventItem{id, registration, quic::conn::PathLagged{r.lagged()}});
            continue;
        }
        (void)out.send(PathEventItem{id, registration, std::move(r.value())});
    }
}

std::string nat_event_text(const quic::conn::NatEvent& e) {
    if (const auto* a = std::get_if<quic::conn::NatRemoteAdded>(&e)) {
        return "NatRemoteAdded(" + quic::asio::to_udp(a->address).to_string() + ")";
    }
    if (const auto* r = std::get_if<quic::conn::NatRemoteRemoved>(&e)) {
        return "NatRemoteRemoved(" + quic::asio::to_udp(r->address).to_string() + ")";
    }
    // Taken as the one remaining alternative; std::get throws if the event is of another kind, so
    // a new kind needs its own branch above.
    return fmt::format("Lagged({})", std::get<quic::conn::NatLagged>(e).missed);
}

// Same pattern as forward_path_events, but the event becomes text here. A lag is forwarded like an
// event, so it triggers holepunching in the actor too.
boost::asio::awaitable<void> forward_nat_events(ConnId id, std::uint64_t registration,
                                                async::BroadcastReceiver<quic::conn::NatEvent> events,
                                                async::UnboundedSender<NatEventItem> out) {
    for (;;) {
        auto r = co_await events.recv();
        if (r.is_closed()) co_return;
        if (r.is_lagged()) {
            (void)out.send(NatEventItem{id, registration, fmt::format("Lagged({})", r.lagged())});
            continue;
        }
        (void)out.send(NatEventItem{id, registration, nat_event_text(r.value())});
    }
}

// Sends a single item and ends. The awaitable is made by the caller while it registers the
// connection, and moved into this task to be awaited.
boost::asio::awaitable<void> watch_close(ConnId id, std::uint64_t registration,
                                         boost::asio::awaitable<quic::asio::ClosedStats> closed,
                                         async::UnboundedSender<CloseItem> out) {
    auto stats = co_await std::move(closed);
    CloseItem item{id, registration, quic::conn::to_string(stats.error.kind), {}};
    for (auto& [pid, s] : stats.paths) item.stats.emplace(pid, s);
    (void)out.send(std::move(item));
}

// The three tasks that forward one registered connection's path events, NAT-traversal events and close
// to its actor. They end when the entry goes: at the close, or when the connection id is registered again.
class ConnForwarders {
public:
    ConnForwarders(std::uint64_t registration, std::shared_ptr<std::atomic<std::size_t>> count)
        : registration_(registration), count_(std::move(count)) {}
    // A copy would subtract the same tasks from the shared count a second time.
    ConnForwarders(const ConnForwarders&) = delete;
    ConnForwarders& operator=(const ConnForwarders&) = delete;
    ~ConnForwarders() {
        for (auto& t : tasks_) t.abort();
        // Balances the additions made in add(). A task that has already finished stays in the
        // count until its entry goes, so the count is of tasks held, not of tasks running: three
        // adds raise it by 3, and destruction lowers it by 3.
        count_->fetch_sub(tasks_.size(), std::memory_order_relaxed);
    }

    std::uint64_t registration() const { return registration_; }
    void add(async::TaskHandle<void> task) {
        tasks_.push_back(std::move(task));
        count_->fetch_add(1, std::memory_order_relaxed);
    }

private:
    std::uint64_t registration_;
    std::shared_ptr<std::atomic<std::size_t>> count_;
    std::vector<async::TaskHandle<void>> tasks_;
};

// The state of one remote endpoint, owned by its task; the decisions are RemoteState's.
class RemoteStateActor {
public:
    struct Init {
        EndpointId id;
        MappedAddrs mapped_addrs;
        address_lookup::AddressLookupServices address_lookup;
        std::optional<async::WatchReceiver<DirectAddrs>> local_addrs;
        async::Receiver<RemoteStateMessage> inbox;
        async::CancellationToken cancel;
        // Messages a previous actor for this endpoint left behind; run() handles them before it
        // reads the inbox.
        std::vector<RemoteStateMessage> queued;
        log::Span span;
        async::Clock clock;
        std::shared_ptr<metrics::Metrics> metrics;
        std::shared_ptr<const PathSelector> selector;
        // The map's count of forwarding tasks, over all its actors.
        std::shared_ptr<std::atomic<std::size_t>> forwarding_tasks;
    };

    explicit RemoteStateActor(Init init)
        : s_(std::move(init)),
          state_(RemoteState::Config{s_.id, s_.clock, s_.metrics, s_.mapped_addrs, s_.selector}),
          idle_(s_.clock),
          check_(s_.clock, kCheckConnectionsInterval) {
        // Sender and receiver have to come from the same channel, which the member defaults cannot
        // provide, so all three pairs are set up here.
        auto [ptx, prx] = async::unbounded_channel<PathEventItem>();
        path_tx_ = std::move(ptx);
        path_rx_ = std::move(prx);
        auto [ntx, nrx] = async::unbounded_channel<NatEventItem>();
        nat_tx_ = std::move(ntx);
        nat_rx_ = std::move(nrx);
        auto [ctx, crx] = async::unbounded_channel<CloseItem>();
        close_tx_ = std::move(ctx);
        close_rx_ = std::move(crx);
        // Without a socket to watch, our own address set stays empty for good.
        if (!s_.local_addrs) {
            auto [tx, rx] = async::watch<DirectAddrs>({});
            // Kept as long as the actor: a watcher that disconnects makes the loop in run() shut
            // the actor down.
            own_local_tx_.emplace(std::move(tx));
            s_.local_addrs.emplace(std::move(rx));
        }
        state_.local_direct_addrs = s_.local_addrs->get_and_update();
    }

    // The actor's life: handle the inherited messages, then wait for one of twelve sources per
    // round, and on leaving the loop close the inbox and return what is left in it. The handlers
    // run between suspensions of this one coroutine, so the state needs no lock.
    boost::asio::awaitable<ActorResult> run() {
        ex_ = co_await boost::asio::this_coro::executor;
        {
            // The actor's span is current only between suspensions.
            auto entered = s_.span.enter();
            TLOG_TRACE(kActorTarget, "actor started");
            auto queued = std::move(s_.queued);
            // Done before the first select, so inherited messages keep their place ahead of
            // anything newly sent.
            for (auto& m : queued) handle_message(std::move(m));
        }
        idle_.reset_after(kActorIdleTimeout);
        bool cancelled = false;
        for (;;) {
            // Moves the timeout forward in each busy round, so the idle time is counted from the
            // last round that found work.
            if (busy()) idle_.reset_after(kActorIdleTimeout);
            // The sleeps below need a time even when nothing is scheduled. A year ahead, computed
            // anew each round, stands for no deadline.
            const auto never = s_.clock.now() + std::chrono::hours(24 * 365);
            const auto path_open_at = state_.scheduled_path_open.value_or(never);
            const auto holepunch_at = state_.scheduled_holepunch.value_or(never);
            // Without a lookup, lookup_rx_ belongs to a channel whose sender is already gone;
            // polled unguarded, it would report its end again and again.
            const bool looking_up = lookup_.has_value();
            // The order is the priority: cancellation goes first and idling last, so ready work
            // wins over the idle timeout. The position is also the index used by the switch and by
            // std::get, so inserting a branch means renumbering those after it.
            auto r = co_await async::select_biased(
                s_.cancel.on_cancelled(),                                            // 0
                async::when(!send_tasks_.empty(), send_tasks_.on_join_next()),        // 1
                s_.inbox.on_recv(),                                                  // 2
                path_rx_.on_recv(),                                                  // 3
                nat_rx_.on_recv(),                                                   // 4
                close_rx_.on_recv(),                                                 // 5
                s_.local_addrs->on_changed(),                                        // 6
                async::on_sleep_until(s_.clock, path_open_at),                       // 7
                async::on_sleep_until(s_.clock, holepunch_at),                       // 8
                async::when(looking_up, lookup_rx_.on_recv()),                       // 9
                check_.on_tick(),                                                    // 10
                idle_.on_elapsed());                                                 // 11
            auto entered = s_.span.enter();
            // Here `continue` starts the next round, while `break` leaves only the switch and
            // lands on the `break` behind it, which ends the loop. That happens on cancellation, a
            // closed inbox, a disconnected address watcher and the idle timeout.
            switch (r.index()) {
            case 0:
                TLOG_TRACE(kActorTarget, "actor cancelled");
                cancelled = true;
                break;
            // Joining is all that is needed: it takes the finished task out of the set, whose size
            // limits how many datagrams are under way.
            case 1: continue;
            case 2: {
                auto& m = std::get<2>(r);
                if (!m) break;
                handle_message(std::move(*m));
                continue;
            }
            case 3: {
                auto& item = std::get<3>(r);
                if (item && registered(item->id, item->registration)) state_.handle_path_event(item->id, item->event);
                continue;
            }
            case 4: {
                auto& item = std::get<4>(r);
                if (item && registered(item->id, item->registration)) {
                    TLOG_TRACE(kActorTarget, {{"id", item->id}, {"evt", item->evt}},
                               "remote addrs updated, triggering holepunching");
                    state_.trigger_holepunching();
                }
                continue;
            }
            case 5: {
                // Path and NAT events already waiting are taken first, as their branches come
                // earlier in the select. Those that turn up after the erase no longer match a
                // registration and are ignored.
                auto& item = std::get<5>(r);
                if (item && registered(item->id, item->registration)) {
                    // Its forwarders have nothing left to say.
                    forwarders_.erase(item->id);
                    state_.handle_connection_close(item->id, item->reason, item->stats);
                }
                continue;
            }
            case 6: {
                if (!std::get<6>(r).has_value()) {
                    TLOG_TRACE(kActorTarget, "direct address watcher disconnected, shutting down");
                    break;
                }
                // The new addresses go into the state before holepunching is triggered, so that
                // the trigger works with the current set.
                state_.update_local_direct_address(s_.local_addrs->get_and_update());
                TLOG_TRACE(kActorTarget, "local addrs updated, triggering holepunching");
                state_.trigger_holepunching();
                continue;
            }
            case 7:
                state_.fire_scheduled_path_open();
                continue;
            case 8:
                state_.fire_scheduled_holepunch();
                continue;
            case 9: {
                auto& event = std::get<9>(r);
                // There are two levels of optional: the outer is empty when the channel closed,
                // the inner when read_lookup sent its end marker. Both end the lookup without an
                // error.
                if (event && *event) {
                    on_lookup_event(std::move(**event));
                } else {
                    on_lookup_end(ResolveResult{});
                }
                continue;
            }
            case 10:
                state_.check_connections();
                continue;
            case 11:
                // The check at the top of the round was made before the wait, so work may have
                // come up since; then the timeout starts over.
                if (busy()) {
                    idle_.reset_after(kActorIdleTimeout);
                    continue;
                }
                TLOG_TRACE(kActorTarget, "idle timeout expired and still idle: terminate actor");
                break;
            }
            break;
        }
        auto entered = s_.span.enter();
        // Closing the inbox first means every message sent from now on comes back to its sender, and
        // what is queued is ours to hand on.
        s_.inbox.close();
        std::vector<RemoteStateMessage> leftover;
        while (auto m = s_.inbox.try_recv()) leftover.push_back(std::move(*m));
        TLOG_TRACE(kActorTarget, "actor terminating");
        // Datagrams still being sent are given up, and clearing the forwarders aborts their tasks
        // and takes them out of the shared count.
        send_tasks_.abort_all();
        forwarders_.clear();
        lookup_.reset();
        // A cancelled map is going away: its leftovers are dropped, which their requesters see as a closed
        // reply channel.
        if (cancelled) leftover.clear();
        // The id travels with the leftovers so that whoever joins the task knows which inbox to
        // remove or replace.
        co_return ActorResult{s_.id, std::move(leftover)};
    }

private:
    // An unread message counts as work, so the idle timeout does not end the actor over it.
    bool busy() const { return state_.busy() || s_.inbox.size() > 0; }

    // Whether an item comes from the registration of `id` that is current.
    bool registered(ConnId id, std::uint64_t registration) const {
        // Aborting a forwarder does not take back what it has queued. If id 7 is registered as
        // number 1 and again as number 2, an item still carrying 1 finds the entry with 2 and is
        // refused; after a close there is no entry and it is refused as well.
        auto it = forwarders_.find(id);
        return it != forwarders_.end() && it->second->registration() == registration;
    }

    void handle_message(RemoteStateMessage message) {
        auto span = TSPAN_INFO(kActorTarget, "handle_message",
                               {{"msg", debug_string(message)}, {"send_tasks", send_tasks_.size()}});
        auto entered = span.enter();
        // The message is passed as an lvalue, so the handlers can move its parts out; its text for
        // the span was made before that.
        std::visit([this](auto& m) { handle(m); }, message);
    }

    void handle(SendDatagram& m) {
        state_.local_direct_addrs = s_.local_addrs->get();
        auto targets = state_.datagram_targets();
        if (targets.empty() || !m.sender) return;
        // The limit counts datagrams, not targets: one task covers all targets of a datagram.
        // Beyond it the datagram is dropped rather than queued, so a slow transport cannot pile up
        // tasks without bound.
        if (send_tasks_.size() >= kSendTaskCapacity) {
            TLOG_DEBUG(kActorTarget, "dropping datagram: send task limit reached");
            return;
        }
        send_tasks_.spawn(ex_, send_datagram_to_targets(s_.clock, std::shared_ptr<TransportsSender>(std::move(m.sender)),
                                                         std::move(targets), std::move(m.transmit),
                                                         log::Span::current()));
    }

    void handle(AddConnection& m) {
        if (!m.connection) return;
        auto handle = make_conn_handle(*m.connection);
        const ConnId id = handle->stable_id();
        // A new registration of the id replaces the old one with its forwarders, which would otherwise
        // deliver every later event a second time.
        const std::uint64_t registration = ++registrations_;
        auto forwarders = std::make_unique<ConnForwarders>(registration, s_.forwarding_tasks);
        // Subscribed before anything is done with the connection, so that no event is missed.
        forwarders->add(async::spawn(ex_, forward_path_events(id, registration, m.connection->path_events(), path_tx_)));
        forwarders->add(async::spawn(ex_, forward_nat_events(id, registration, m.connection->nat_events(), nat_tx_)));
        forwarders->add(
            async::spawn(ex_, watch_close(id, registration, m.connection->async_closed_with_stats(), close_tx_)));
        // Replacing the entry destroys the previous ConnForwarders of this id, whose destructor
        // aborts its tasks. The new tasks' items are not read before this handler returns, so they
        // find the entry in place.
        forwarders_.insert_or_assign(id, std::move(forwarders));
        auto rx = state_.add_connection(std::move(handle));
        (void)m.reply.send(std::move(rx));
    }

    void handle(ResolveRemote& m) {
        // The state is told whether a lookup is running and answers whether one has to be started
        // now.
        if (state_.resolve_remote(m.addr.addrs(), std::move(m.reply), lookup_.has_value())) start_lookup();
    }

    void handle(NetworkChange& m) { state_.network_change(m.is_major); }

    // Makes a new channel for each lookup, so events of an earlier one cannot be read as those of
    // the current one.
    void start_lookup() {
        auto stream = std::make_shared<address_lookup::AddressLookupStream>(s_.address_lookup.resolve(s_.id));
        auto [tx, rx] = async::unbounded_channel<std::optional<LookupEvent>>();
        lookup_rx_ = std::move(rx);
        lookup_ = async::spawn(ex_, read_lookup(stream, std::move(tx)));
    }

    // Static, with the stream and channel in its own parameters, so the task does not refer to the
    // actor. The final nullopt marks a normal end.
    static boost::asio::awaitable<void> read_lookup(std::shared_ptr<address_lookup::AddressLookupStream> stream,
                                                    async::UnboundedSender<std::optional<LookupEvent>> out) {
        while (auto e = co_await stream->next()) (void)out.send(std::move(e));
        (void)out.send(std::nullopt);
    }

    void on_lookup_event(LookupEvent event) {
        if (auto* item = std::get_if<address_lookup::Item>(&event)) {
            if (item->endpoint_info.endpoint_id != s_.id) {
                TLOG_WARN(kActorTarget, {{"item", item->endpoint_info.endpoint_id.to_string()}},
                          "Address Lookup emitted item for wrong remote endpoint");
                // Only this item is skipped; the lookup goes on.
                return;
            }
            state_.paths.add_addrs(item->endpoint_info.to_endpoint_addr().addrs());
        } else if (auto* failed = std::get_if<address_lookup::LookupFailed>(&event)) {
            if (failed->kind() == address_lookup::AddressLookupFailed::NoServiceConfigured) {
                TLOG_TRACE(kActorTarget, "Address Lookup not configured");
            } else {
                TLOG_DEBUG(kActorTarget, "Address Lookup failed: {}", failed->to_string());
            }
            // Both kinds of failure end the lookup and reach the waiting requests as an error;
            // they differ only in how they are logged.
            on_lookup_end(support::unexpected(std::make_shared<const address_lookup::LookupFailed>(*failed)));
        }
    }

    // An ended or failed lookup: the waiting requests get their answer, and a later resolve may look again.
    void on_lookup_end(const ResolveResult& result) {
        state_.paths.resolve_pending(result);
        lookup_.reset();
        // Puts an empty receiver in place, so whatever the ended lookup's channel still holds is
        // discarded.
        lookup_rx_ = async::unbounded_channel<std::optional<LookupEvent>>().second;
    }

    // Has to stay the first member: the constructor builds state_, idle_ and check_ from it, and
    // members are initialized in the order of declaration.
    Init s_;
    std::optional<async::WatchSender<DirectAddrs>> own_local_tx_;
    RemoteState state_;
    // Empty until run() sets it as its first step; the handlers spawn their tasks on it.
    boost::asio::any_io_executor ex_;
    async::Timer idle_;
    async::Interval check_;
    async::TaskSet<void> send_tasks_;
    // The forwarders of each registered connection, and the number of registrations made.
    std::map<ConnId, std::unique_ptr<ConnForwarders>> forwarders_;
    std::uint64_t registrations_ = 0;
    // This default and the five after it take halves of separate channels, so they are not
    // connected to each other. They only give the members a value until the constructor assigns
    // matching pairs.
    async::UnboundedSender<PathEventItem> path_tx_ = async::unbounded_channel<PathEventItem>().first;
    async::UnboundedReceiver<PathEventItem> path_rx_ = async::unbounded_channel<PathEventItem>().second;
    async::UnboundedSender<NatEventItem> nat_tx_ = async::unbounded_channel<NatEventItem>().first;
    async::UnboundedReceiver<NatEventItem> nat_rx_ = async::unbounded_channel<NatEventItem>().second;
    async::UnboundedSender<CloseItem> close_tx_ = async::unbounded_channel<CloseItem>().first;
    async::UnboundedReceiver<CloseItem> close_rx_ = async::unbounded_channel<CloseItem>().second;
    std::optional<async::TaskHandle<void>> lookup_;
    async::UnboundedReceiver<std::optional<LookupEvent>> lookup_rx_ =
        async::unbounded_channel<std::optional<LookupEvent>>().second;
};

// Holds the actor in the coroutine's frame. run() itself has only `this`, so without this wrapper
// nothing would keep the actor alive while it is suspended.
boost::asio::awaitable<ActorResult> run_actor(std::shared_ptr<RemoteStateActor> actor) {
    co_return co_await actor->run();
}

}  // namespace
// ---- RemoteMap -----------------------------------------------------------------------------------

RemoteMap::RemoteMap(Options o)
    : ex_(std::move(o.executor)),
      mapped_addrs_(std::move(o.mapped_addrs)),
      address_lookup_(std::move(o.address_lookup)),
      local_addrs_(std::move(o.local_addrs)),
      cancel_(std::move(o.cancel)),
      clock_(std::move(o.clock)),
      metrics_(o.metrics ? std::move(o.metrics) : std::make_shared<metrics::Metrics>()),
      selector_(o.path_selector ? std::move(o.path_selector) : std::make_shared<BiasedRttPathSelector>()),
      span_(std::move(o.span)),
      actor_(std::move(o.actor)),
      inboxes_(std::make_shared<Inboxes>()),
      forwarding_tasks_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// Relaxed order is enough, as the number is read on its own and no other data is published through
// it.
std::size_t RemoteMap::forwarding_tasks() const { return forwarding_tasks_->load(std::memory_order_relaxed); }

RemoteMap::~RemoteMap() { actors_.abort_all(); }

// Spawns the actor and returns its inbox without entering it in inboxes_; the caller has to do
// that, or senders cannot find the actor. `queued` is what the actor handles before new messages.
Inbox RemoteMap::start_actor(const EndpointId& id, std::vector<RemoteStateMessage> queued) {
    (void)mapped_addrs_.endpoint_addrs.get(id);
    auto [tx, rx] = async::channel<RemoteStateMessage>(kInboxCapacity);
    log::Span span = TSPAN_INFO("taln::socket::remote_map::remote_state", span_, "RemoteStateActor",
                                {{"remote", id.short_form().to_string()}});
    async::TaskId task = 0;
    // A supplied actor function replaces the built-in actor and gets the same id, queued messages,
    // receiver and cancellation token.
    if (actor_) {
        task = actors_.spawn(ex_, actor_(ActorStart{id, std::move(queued), std::move(rx), cancel_}));
    } else {
        auto actor = std::make_shared<RemoteStateActor>(RemoteStateActor::Init{
            id, mapped_addrs_, address_lookup_, local_addrs_, std::move(rx), cancel_, std::move(queued),
            std::move(span), clock_, metrics_, selector_, forwarding_tasks_});
        task = actors_.spawn(ex_, run_actor(std::move(actor)));
    }
    // Lets join_next_actor name the endpoint of a task that failed and so returned no result.
    actor_ids_.insert_or_assign(task, id);
    // Wakes a join_next_actor that is waiting because there was no actor to join.
    started_.notify_waiters();
    // A structured binding is not moved implicitly on return; without std::move this would be a
    // copy.
    return std::move(tx);
}

// Delivers the message even when the actor is just ending. It suspends while the inbox is full,
// and on a closed inbox it joins ended actors until it meets the right one.
boost::asio::awaitable<void> RemoteMap::send_to_actor(EndpointId id, RemoteStateMessage message) {
    auto inbox = inboxes_->get(id);
    if (!inbox) {
        inbox = start_actor(id, {});
        inboxes_->insert(id, *inbox);
    }
    auto sent = co_await inbox->send(std::move(message));
    if (sent) co_return;
    // The actor is ending: its inbox closed, so it turns up among the ended actors with whatever was left
    // in the inbox; the undelivered message goes after those.
    RemoteStateMessage undelivered = std::move(sent.error().value);
    // Actors are joined as they end, so others may come first. Joining takes their result out of
    // the set, so they have to be removed or restarted here, just as reap_finished_actor would do.
    for (;;) {
        auto [ended, leftover] = co_await join_next_actor();
        if (ended == id) {
            leftover.push_back(std::move(undelivered));
            // The list holds at least the undelivered message, so this is a restart. With A and B
            // left in the inbox and C undelivered, the new actor starts with A, B, C.
            remove_or_restart_actor(ended, std::move(leftover));
            co_return;
        }
        remove_or_restart_actor(ended, std::move(leftover));
    }
}

boost::asio::awaitable<RemoteMap::ActorResult> RemoteMap::join_next_actor() {
    for (;;) {
        // Taken before the test for emptiness, so that an actor started between the test and the
        // wait still wakes it.
        auto started = started_.notified();
        if (actors_.empty()) {
            co_await started.wait();
            continue;
        }
        auto r = co_await actors_.join_next();
        if (!r) continue;
        // A failed task carries only its task id, so the endpoint is looked up here. The entry is
        // erased however the task ended.
        auto it = actor_ids_.find(r->id());
        std::optional<EndpointId> id;
        if (it != actor_ids_.end()) {
            id = it->second;
            actor_ids_.erase(it);
        }
        // A completed actor hands over its own result and a panicked one is given an empty list
        // below. Other endings, such as an abort, yield nothing and the loop waits for the next
        // task.
        if (r->is_completed()) co_return std::move(r->value());
        if (r->is_panicked() && id) {
            // An actor's failure is its own: it ends like an actor whose inbox was empty (what was queued
            // went down with it), so it is removed, or started afresh for a message that is waiting for
            // it, and the endpoint goes on.
            TLOG_ERROR("taln::socket::remote_map", {{"error", r->panic().message}}, "RemoteStateActor panicked.");
            co_return ActorResult(*id, std::vector<RemoteStateMessage>{});
        }
    }
}

// Neither waits nor starts an actor, and the outcome tells the caller why a datagram was not
// queued. Sender and transmit are taken by value, so unless the result is `queued` they are gone
// and cannot be offered again.
OfferOutcome RemoteMap::offer_datagram(const EndpointId& dst, std::unique_ptr<TransportsSender> sender,
                                       OwnedTransmit transmit) {
    auto inbox = inboxes_->get(dst);
    if (!inbox) return OfferOutcome::no_actor;
    auto r = inbox->try_send(SendDatagram{std::move(sender), std::move(transmit)});
    if (r) return OfferOutcome::queued;
    return r.error().is_full() ? OfferOutcome::full : OfferOutcome::closed;
}

void RemoteMap::offer_network_change(bool is_major) {
    // Best effort: an actor whose inbox is full or closed does not get the message, and none is
    // started for it.
    for (auto& [id, inbox] : inboxes_->entries()) (void)inbox.try_send(NetworkChange{is_major});
}

boost::asio::awaitable<void> RemoteMap::send_to_actor(ResolveRemote msg) {
    // Read before the message is moved into the variant.
    const auto id = msg.addr.id();
    RemoteStateMessage message(std::move(msg));
    co_await send_to_actor(id, std::move(message));
}

boost::asio::awaitable<void> RemoteMap::send_to_actor(AddConnection msg) {
    const auto id = msg.remote;
    RemoteStateMessage message(std::move(msg));
    co_await send_to_actor(id, std::move(message));
}

// Returns true when the endpoint has no actor any more, false when a new one took over the
// leftovers. Either way the closed inbox leaves the map, by replacement or by removal, and after a
// removal the next send_to_actor starts afresh.
bool RemoteMap::remove_or_restart_actor(const EndpointId& id, std::vector<RemoteStateMessage> leftover) {
    if (!leftover.empty()) {
        TLOG_TRACE("taln::socket::remote_map", {{"remote_id", id.to_string()}},
                   "restarting terminated RemoteStateActor: messages received during shutdown");
        inboxes_->insert(id, start_actor(id, std::move(leftover)));
        return false;
    }
    inboxes_->remove(id);
    TLOG_TRACE("taln::socket::remote_map", {{"remote_id", id.to_string()}}, "cleaned up RemoteStateActor");
    return true;
}

// Joins ended actors and returns the first endpoint whose actor is gone for good. Restarted ones
// are dealt with inside the loop and not reported, so the call may go through several actors
// before it returns.
boost::asio::awaitable<EndpointId> RemoteMap::reap_finished_actor() {
    for (;;) {
        auto [id, leftover] = co_await join_next_actor();
        if (remove_or_restart_actor(id, std::move(leftover))) co_return id;
    }
}

}  // namespace taln::socket::remote_map

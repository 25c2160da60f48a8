/*
 * Keeps one relay connection alive as a single coroutine. run_active_relay repeats run_once, which
 * dials with run_dialing and then serves the connection with run_connected; after a failure on a
 * connection that never got a Pong, sleep_backoff waits before the next try. All phases work on
 * the same ActiveRelayActor record, and each has its own select loop that answers route queries,
 * so a slow dial, send or close does not hold up those callers. An empty result (or success, from
 * run_connected) means the actor ends, while an error leads to another attempt. Operations that
 * span several selects are borrowed through RefBranch and must be stopped before their phase
 * returns.
 */
#include "taln/relay_transport/active_relay.hpp"
#include "taln/relay_transport/log_targets.hpp"

#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"
#include "taln/net_report/records.hpp"
#include "taln_relay/conn.hpp"
#include "taln_relay/ping_tracker.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taln::relay_transport {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;
using support::async::Instant;
using support::async::on_await;
using support::async::on_sleep_until;
using support::async::select_biased;
using support::async::when;
using net_report::debug_duration;

namespace {

using ConnectResult = Expected<taln_relay::Client, Error>;

// A select branch over an operation that outlives one select: the select neither owns nor stops it, so
// the next select of the same loop keeps waiting for the same operation.
template <class B>
class RefBranch {
public:
    using value_type = typename B::value_type;
    explicit RefBranch(B* b) : b_(b) {}
    void start(const asio::any_io_executor& ex) { b_->start(ex); }
    std::optional<value_type> try_take() { return b_->try_take(); }
    bool arm(support::async::detail::Waiter& w) { return b_->arm(w); }
    void disarm(support::async::detail::Waiter& w) noexcept { b_->disarm(w); }

private:
    // Not owned: the operation must outlive each select that borrows it, and its owner has to call
    // stop() on it once the loop is done.
    B* b_;
};

// Makes a phase's span the actor's current one while the phase runs (the actor is a single task, so its
// record can carry this across suspensions). An empty span (filtered out) leaves the outer one.
class PhaseSpan {
public:
    PhaseSpan(ActiveRelayActor& a, support::log::Span span) : a_(a) {
        // The new span was built from a.span as its parent before this exchange, so it nests under
        // the outer one. outer_ is filled only if a swap took place.
        if (span) outer_ = std::exchange(a_.span, std::move(span));
    }
    ~PhaseSpan() {
        // Phases nest ("tx" inside "connected"), so the scopes must end in reverse order for each
        // to put back the span it found.
        if (outer_) a_.span = std::move(*outer_);
    }
    // A copy would restore the outer span a second time.
    PhaseSpan(const PhaseSpan&) = delete;
    PhaseSpan& operator=(const PhaseSpan&) = delete;

private:
    ActiveRelayActor& a_;
    std::optional<support::log::Span> outer_;
};

// A repeated SetHomeRelay with the same value logs nothing. The flag also controls the selects:
// while it is true, their inactivity branch is off and the relay is kept without traffic.
void set_home_relay(ActiveRelayActor& a, bool is_home) {
    const bool changed = a.is_home_relay != is_home;
    a.is_home_relay = is_home;
    if (changed) {
        TLOG_DEBUG("taln::_events::relay::home_changed", a.span, {{"url", a.url.as_str()}, {"home_relay", is_home}}, "");
    }
}

// Answers a route query while there is no connection (or while closing).
void reply_no_route(HasEndpointRoute& q) {
    (void)q.reply.send(false);
}

std::string message_debug(const taln_relay::RelayToClientMsg& msg) {
    return taln_relay::debug_string(msg);
}

// Compares the address only, not the port. Addresses of different families never match.
bool same_ip(const taln_base::SocketAddr& local, const support::udp::IpAddr& ip) {
    if (local.is_v4() && ip.is_v4()) return local.ipv4() == ip.v4_octets();
    if (local.is_v6() && ip.is_v6()) return local.ipv6() == ip.v6_octets();
    return false;
}

// ---- dialing ----------------------------------------------------------------------------------------

asio::awaitable<Expected<taln_relay::Client, Error>> dial_once(RelayDialer dialer, taln_relay::ClientBuilder builder,
                                                               support::async::Clock clock) {
    // The dialer, if set, takes the place of the builder's own connect. Both are by-value
    // parameters, so they live in this frame until the bounded connect is over.
    auto connect = dialer ? dialer(builder) : builder.connect();
    auto bounded = support::async::timeout(clock, DIAL_TIMEOUT, std::move(connect));
    auto r = co_await std::move(bounded);
    // The result has two layers: an empty outer one means DIAL_TIMEOUT ran out, an error in the
    // inner one means the connect itself failed and becomes the cause of DialError::Connect.
    if (!r) co_return unexpected(dial_timeout_error(DIAL_TIMEOUT));
    if (!*r) co_return unexpected(Error(DialError::Connect, std::move(*r).error()));
    co_return std::move(**r);
}

// nullopt: the actor must stop. Otherwise the connection or the DialError.
asio::awaitable<std::optional<Expected<taln_relay::Client, Error>>> run_dialing(ActiveRelayActor& a) {
    TLOG_TRACE(kRelayActorTarget, a.span, "Actor loop: connecting to relay.");
    // The first tick is a full period away, so datagrams queued before the dial began have that
    // long for a connection to come up.
    support::async::Interval flush(a.clock, a.clock.now() + UNDELIVERABLE_DATAGRAM_TIMEOUT,
                                   UNDELIVERABLE_DATAGRAM_TIMEOUT, support::async::MissedTickBehavior::Delay);
    // Created outside the loop: handling a message or a tick goes round the select again but
    // leaves this dial running.
    auto dial = on_await(dial_once(a.dialer, a.relay_client_builder, a.clock));
    // The outer optional says whether the loop is over, the inner one whether there is a dial
    // result. A plain out.emplace() therefore means "stop", not "still dialing".
    std::optional<std::optional<ConnectResult>> out;
    while (!out) {
        // Branch order is both the priority and the case number below, so the two must be changed
        // together. A pending stop wins over a finished dial, and a finished dial over inbox
        // messages.
        auto r = co_await select_biased(a.stop_token.on_cancelled(), a.channels.prio_inbox.on_recv(),
                                        RefBranch(&dial), a.channels.inbox.on_recv(), flush.on_tick(),
                                        when(!a.is_home_relay, on_sleep_until(a.clock, a.inactive_timeout)));
        switch (r.index()) {
            case 0:
                TLOG_DEBUG(kRelayActorTarget, a.span, "Shutdown.");
                out.emplace();
                break;
            case 1:
                if (auto& q = std::get<1>(r)) {
                    reply_no_route(*q);
                } else {
                    TLOG_WARN(kRelayActorTarget, a.span, "Priority inbox closed, shutdown.");
                    out.emplace();
                }
                break;
            case 2: out.emplace(std::move(std::get<2>(r))); break;
            case 3:
                if (auto& m = std::get<3>(r)) {
                    // A CheckConnection is taken from the inbox and dropped here, as there is no
                    // connection to check yet.
                    if (auto* h = std::get_if<SetHomeRelay>(&*m)) set_home_relay(a, h->is_home);
                } else {
                    TLOG_DEBUG(kRelayActorTarget, a.span, "Inbox closed, shutdown.");
                    out.emplace();
                }
                break;
            case 4: {
                a.inactive_timeout = a.clock.now() + RELAY_INACTIVE_CLEANUP_TIME;
                bool dropped = false;
                while (a.channels.datagrams_send_queue.try_recv()) dropped = true;
                // One log event per flush, however many datagrams went.
                if (dropped) {
                    TLOG_DEBUG(kRelayActorTarget, a.span, {{"UNDELIVERABLE_DATAGRAM_TIMEOUT", debug_duration(UNDELIVERABLE_DATAGRAM_TIMEOUT)}},
                               "Dropping datagrams to send.");
                }
                break;
            }
            case 5:
                TLOG_DEBUG(kRelayActorTarget, a.span, {{"RELAY_INACTIVE_CLEANUP_TIME", debug_duration(RELAY_INACTIVE_CLEANUP_TIME)}},
                           "Inactive, exiting.");
                out.emplace();
                break;
        }
    }
    // RefBranch never stops the dial, so it has to be ended here before the frame that holds it
    // goes away. This matters most when the loop was left by a stop or by inactivity with the dial
    // still running.
    co_await dial.stop();
    co_return std::move(*out);
}

// false: the actor must stop.
asio::awaitable<bool> sleep_backoff(ActiveRelayActor& a, Duration d) {
    // Fixed once, so messages handled during the wait do not lengthen it.
    const Instant until = a.clock.now() + d;
    for (;;) {
        // The end of the wait comes last: if a stop or the inactivity deadline is due at the same
        // moment, the actor exits instead of dialing again. Queued datagrams are not read here and
        // stay for the next phase.
        auto r = co_await select_biased(a.stop_token.on_cancelled(), a.channels.prio_inbox.on_recv(),
                                        a.channels.inbox.on_recv(),
                                        when(!a.is_home_relay, on_sleep_until(a.clock, a.inactive_timeout)),
                                        on_sleep_until(a.clock, until));
        switch (r.index()) {
            case 0: TLOG_DEBUG(kRelayActorTarget, a.span, "Shutdown."); co_return false;
            case 1:
                if (auto& q = std::get<1>(r)) {
                    reply_no_route(*q);
                    continue;
                }
                TLOG_WARN(kRelayActorTarget, a.span, "Priority inbox closed, shutdown.");
                co_return false;
            case 2:
                if (auto& m = std::get<2>(r)) {
                    if (auto* h = std::get_if<SetHomeRelay>(&*m)) set_home_relay(a, h->is_home);
                    continue;
                }
                TLOG_DEBUG(kRelayActorTarget, a.span, "Inbox closed, shutdown.");
                co_return false;
            case 3:
                TLOG_DEBUG(kRelayActorTarget, a.span, {{"RELAY_INACTIVE_CLEANUP_TIME", debug_duration(RELAY_INACTIVE_CLEANUP_TIME)}},
                           "Inactive, exiting.");
                co_return false;
            default: co_return true;
        }
    }
}

// ---- connected ----------------------------------------------------------------------------------------

struct ConnectedRelayState {
    // Senders of datagrams received on this connection, and the source for answers to route
    // queries. Starts empty on each new connection.
    std::set<taln_base::PublicKey> endpoints_present;
    std::optional<taln_base::PublicKey> last_packet_src;
    // Shared by run_connected and run_sending, so a ping that times out is noticed during a long
    // send too.
    taln_relay::PingTracker ping_tracker;
    // Holds one entry: a second Ping that arrives before the answer is sent replaces the first,
    // and only the latest is answered.
    std::optional<taln_relay::PingData> pong_pending;
    // Set by the first Pong and by nothing else; datagrams or status messages do not count.
    bool established = false;
    bool rate_limit_counted = false;
};

// The kind chosen here decides the retry in run_active_relay: Established redials at once with a
// fresh backoff, Handshake waits and keeps the backoff growing.
Error wrap_run_error(const ConnectedRelayState& st, Error run_error) {
    return Error(st.established ? RelayConnectionError::Established : RelayConnectionError::Handshake,
                 std::move(run_error));
}

// Only records what a message means and never writes to the sink, because run_sending calls it
// while a send is in progress. Anything to be sent in return is left in `st` for run_connected.
void handle_relay_msg(ActiveRelayActor& a, taln_relay::RelayToClientMsg msg, ConnectedRelayState& st) {
    namespace tc = taln_relay::to_client;
    // The ping tracker's events too.
    const auto entered = a.span.enter();
    if (auto* d = std::get_if<tc::Datagrams>(&msg)) {
        TLOG_TRACE(kRelayActorTarget, a.span, {{"len", d->datagrams.contents.size()}}, "received msg");
        if (!st.last_packet_src || *st.last_packet_src != d->remote_endpoint_id) {
            st.last_packet_src = d->remote_endpoint_id;
            st.endpoints_present.insert(d->remote_endpoint_id);
        }
        // Does not wait for room: if the receiver is behind, the packet is dropped with a warning,
        // so reading from the relay, and with it the Pongs, goes on.
        auto sent = a.relay_datagram_recv_queue.try_send(
            RelayRecvDatagram{a.url, d->remote_endpoint_id, std::move(d->datagrams)});
        if (!sent) {
            TLOG_WARN(kRelayActorTarget, a.span, "Dropping received relay packet: {}",
                      sent.error().is_full() ? "no available capacity" : "channel closed");
        }
    } else if (auto* g = std::get_if<tc::EndpointGone>(&msg)) {
        st.endpoints_present.erase(g->endpoint_id);
    } else if (auto* s = std::get_if<tc::Status>(&msg)) {
        switch (s->status.kind()) {
            case taln_relay::Status::Kind::Healthy:
                TLOG_INFO(kRelayActorTarget, a.span, "Relay server reports: {}", s->status.to_string());
                break;
            case taln_relay::Status::Kind::RateLimited:
                TLOG_WARN(kRelayActorTarget, a.span, "{}", s->status.to_string());
                // Counts connections, not messages: three RateLimited reports on one connection
                // add 1 to the metric.
                if (!st.rate_limit_counted) {
                    st.rate_limit_counted = true;
                    a.metrics->relay_conns_ratelimited.inc(1);
                }
                break;
            default: TLOG_WARN(kRelayActorTarget, a.span, "Relay server reports problem: {}", s->status.to_string()); break;
        }
    } else if (std::holds_alternative<tc::Restarting>(msg)) {
        TLOG_TRACE(kRelayActorTarget, a.span, "Ignoring {}", message_debug(msg));
    } else if (auto* p = std::get_if<tc::Ping>(&msg)) {
        st.pong_pending = p->data;
    } else if (auto* p = std::get_if<tc::Pong>(&msg)) {
        st.ping_tracker.pong_received(p->data);
        st.established = true;
    } else if (auto* h = std::get_if<tc::Health>(&msg)) {
        TLOG_WARN(kRelayActorTarget, a.span, "Relay server reports problem: {}", h->problem);
    }
}

// The Pong for the server's latest Ping (kept out of coroutines: g++ 12 miscompiles array copies there).
std::vector<taln_relay::ClientToRelayMsg> take_pong(ConnectedRelayState& st) {
    // pong_pending must be set. It is cleared before the send starts, so a Ping that arrives
    // during that send is noted anew and gets its own Pong on the next turn.
    std::vector<taln_relay::ClientToRelayMsg> out;
    out.emplace_back(taln_relay::to_relay::Pong{*st.pong_pending});
    st.pong_pending.reset();
    return out;
}

// The ping is registered with the tracker when the message is built, before it is written. As this
// is a plain function, the entered span is left again before the caller suspends.
std::vector<taln_relay::ClientToRelayMsg> new_ping(const ActiveRelayActor& a, ConnectedRelayState& st) {
    const auto entered = a.span.enter();
    std::vector<taln_relay::ClientToRelayMsg> out;
    out.emplace_back(taln_relay::to_relay::Ping{st.ping_tracker.new_ping()});
    return out;
}

// Queues `msgs` and flushes once.
asio::awaitable<Expected<void, Error>> send_all(taln_relay::ClientSink* sink,
                                                std::vector<taln_relay::ClientToRelayMsg> msgs) {
    // The first failure ends the batch without a flush. The sink is only borrowed and must outlive
    // this coroutine.
    for (const auto& m : msgs) {
        if (auto r = sink->start_send(m); !r) co_return unexpected(std::move(r).error());
    }
    co_return co_await sink->flush();
}

// Drives one send to its end while serving what must not wait. Success also when the send was
// abandoned because the actor must stop (the main loop then finds the same reason).
asio::awaitable<Expected<void, Error>> run_sending(ActiveRelayActor& a, taln_relay::ClientSink& sink,
                                                   std::vector<taln_relay::ClientToRelayMsg> msgs,
                                                   ConnectedRelayState& st, taln_relay::ClientStream& stream) {
    PhaseSpan tx(a, TSPAN_INFO(kRelayActorTarget, a.span, "tx"));
    // One deadline for the whole batch; traffic received meanwhile does not extend it.
    const Instant send_deadline = a.clock.now() + SEND_TIMEOUT;
    auto op = on_await(send_all(&sink, std::move(msgs)));
    std::optional<Expected<void, Error>> out;
    while (!out) {
        // The inbox and the datagram queue are left out, so their items wait until this send ends.
        // The stream is still read: Pongs keep reaching the tracker, and two sides that each wait
        // for the other to read cannot block one another. With the deadline ahead of the send, a
        // send that completes exactly when it expires counts as timed out.
        auto r = co_await select_biased(a.stop_token.on_cancelled(), on_sleep_until(a.clock, send_deadline),
                                        a.channels.prio_inbox.on_recv(), RefBranch(&op), st.ping_tracker.on_timeout(),
                                        stream.on_next(),
                                        when(!a.is_home_relay, on_sleep_until(a.clock, a.inactive_timeout)));
        switch (r.index()) {
            case 0: out.emplace(); break;
            case 1: out.emplace(unexpected(wrap_run_error(st, Error(RunError::SendTimeout)))); break;
            case 2:
                if (auto& q = std::get<2>(r)) {
                    (void)q->reply.send(st.endpoints_present.contains(q->endpoint));
                } else {
                    TLOG_WARN(kRelayActorTarget, a.span, "Priority inbox closed, shutdown.");
                    out.emplace();
                }
                break;
            case 3: {
                auto& done = std::get<3>(r);
                if (done) {
                    out.emplace();
                } else {
                    out.emplace(unexpected(wrap_run_error(st, Error(RunError::ClientStreamWrite, std::move(done).error()))));
                }
                break;
            }
            case 4: out.emplace(unexpected(wrap_run_error(st, Error(RunError::PingTimeout)))); break;
            case 5: {
                // No item at all means the server ended the stream; an item holding an error means
                // reading failed.
                auto& item = std::get<5>(r);
                if (!item) {
                    out.emplace(unexpected(wrap_run_error(st, Error(RunError::StreamClosedServer))));
                } else if (!*item) {
                    out.emplace(unexpected(wrap_run_error(st, Error(RunError::ClientStreamRead, std::move(*item).error()))));
                } else {
                    // A Ping handled here just sets pong_pending; the Pong goes out at the top of
                    // run_connected's next turn, after this send.
                    handle_relay_msg(a, std::move(**item), st);
                }
                break;
            }
            case 6:
                TLOG_DEBUG(kRelayActorTarget, a.span, "Inactive for {}, exiting (sending).", debug_duration(RELAY_INACTIVE_CLEANUP_TIME));
                out.emplace();
                break;
        }
    }
    // The operation uses the caller's sink, so it must have ended before the caller can send again
    // or close. After an early exit, part of the batch may remain unsent.
    co_await op.stop();
    co_return std::move(*out);
}

// Bounded by CLOSE_TIMEOUT. A failed or late close is only logged, since the actor is leaving
// either way.
asio::awaitable<void> run_closing(ActiveRelayActor& a, taln_relay::ClientSink& sink) {
    const Instant deadline = a.clock.now() + CLOSE_TIMEOUT;
    auto closing = on_await(sink.close());
    // A closed channel is ready on every select. Without this flag the loop would spin on it until
    // the close finished or timed out.
    bool prio_open = true;
    for (;;) {
        auto r = co_await select_biased(RefBranch(&closing), when(prio_open, a.channels.prio_inbox.on_recv()),
                                        on_sleep_until(a.clock, deadline));
        if (r.index() == 0) {
            auto& done = std::get<0>(r);
            if (!done) {
                TLOG_DEBUG(kRelayActorTarget, a.span, "Failed to close client sink gracefully: {:#}",
                           Error(RunError::ClientStreamWrite, std::move(done).error()));
            }
            break;
        }
        if (r.index() == 1) {
            if (auto& q = std::get<1>(r)) {
                reply_no_route(*q);
            } else {
                prio_open = false;
            }
            continue;
        }
        TLOG_DEBUG(kRelayActorTarget, a.span, "Relay server did not close within {}.", debug_duration(CLOSE_TIMEOUT));
        break;
    }
    co_await closing.stop();
}

// Orderly exits set `leave` and pass through run_closing at the end. Errors return directly and
// skip it, as the connection is already considered lost.
asio::awaitable<Expected<void, Error>> run_connected(ActiveRelayActor& a, taln_relay::Client client) {
    TLOG_TRACE(kRelayActorTarget, a.span, "Actor loop: connected to relay");
    TLOG_DEBUG("taln::_events::relay::connected", a.span, {{"url", a.url.as_str()}, {"home_relay", a.is_home_relay}}, "");
    // Kept for CheckConnection, which needs it after the client has been taken apart.
    const taln_base::SocketAddr local_addr = client.local_addr;
    auto ex = co_await asio::this_coro::executor;
    // Separate halves let run_sending write through the sink and read from the stream within the
    // same select.
    auto halves = std::move(client.conn).split(ex);
    taln_relay::ClientStream stream = std::move(halves.first);
    taln_relay::ClientSink sink = std::move(halves.second);
    ConnectedRelayState st{{}, std::nullopt, taln_relay::PingTracker(DEFAULT_PING_TIMEOUT, a.clock), std::nullopt,
                           false, false};
    support::async::Interval ping_timer(a.clock, PING_INTERVAL, support::async::MissedTickBehavior::Delay);
    std::vector<RelaySendItem> batch;
    // The buffer is reused for each batch, so its capacity is allocated once per connection.
    batch.reserve(SEND_DATAGRAM_BATCH_SIZE);

    std::optional<Expected<void, Error>> leave;
    while (!leave) {
        // Checked before each select, so a Pong that is owed goes out ahead of queued datagrams,
        // including one noted during the previous run_sending.
        if (st.pong_pending) {
            auto pong_sending = run_sending(a, sink, take_pong(st), st, stream);
            auto pong_sent = co_await std::move(pong_sending);
            if (!pong_sent) co_return pong_sent;
        }
        auto r = co_await select_biased(
            a.stop_token.on_cancelled(), a.channels.prio_inbox.on_recv(), st.ping_tracker.on_timeout(),
            ping_timer.on_tick(), a.channels.inbox.on_recv(), a.channels.datagrams_send_queue.on_recv(),
            stream.on_next(), when(!a.is_home_relay, on_sleep_until(a.clock, a.inactive_timeout)));
        switch (r.index()) {
            case 0:
                TLOG_DEBUG(kRelayActorTarget, a.span, "Shutdown.");
                leave.emplace();
                break;
            case 1:
                if (auto& q = std::get<1>(r)) {
                    (void)q->reply.send(st.endpoints_present.contains(q->endpoint));
                } else {
                    TLOG_WARN(kRelayActorTarget, a.span, "Priority inbox closed, shutdown.");
                    leave.emplace();
                }
                break;
            case 2: co_return unexpected(wrap_run_error(st, Error(RunError::PingTimeout)));
            case 3: {
                auto ping_sending = run_sending(a, sink, new_ping(a, st), st, stream);
                auto ping_sent = co_await std::move(ping_sending);
                if (!ping_sent) co_return ping_sent;
                break;
            }
            case 4: {
                auto& m = std::get<4>(r);
                if (!m) {
                    TLOG_WARN(kRelayActorTarget, a.span, "Inbox closed, shutdown.");
                    leave.emplace();
                    break;
                }
                if (auto* h = std::get_if<SetHomeRelay>(&*m)) {
                    set_home_relay(a, h->is_home);
                    // run_once publishes "connected" just once per connection, so a relay that
                    // becomes home in mid-connection has to publish it again.
                    if (h->is_home) a.home_relay_watch.set_status(a.url, RelayState::connected());
                    break;
                }
                // Anything that is not SetHomeRelay is taken to be CheckConnection; a further
                // alternative in the message variant would make this std::get throw.
                const auto& ips = std::get<CheckConnection>(*m).local_ips;
                // A default-constructed address means the local end is unknown, so the check
                // cannot be made and the connection is given up for a new one.
                if (local_addr == taln_base::SocketAddr()) {
                    co_return unexpected(wrap_run_error(st, Error(RunError::LocalAddrMissing)));
                }
                // The address this connection was made from is no longer among the local ones, so
                // it is replaced. An empty list gives the same result, because none_of is true for
                // an empty range.
                if (std::none_of(ips.begin(), ips.end(), [&](const auto& ip) { return same_ip(local_addr, ip); })) {
                    co_return unexpected(wrap_run_error(st, Error(RunError::LocalIpInvalid)));
                }
                // The address still exists, but that does not prove the path works. A ping does:
                // without a Pong the tracker's timeout ends the connection.
                auto check_sending = run_sending(a, sink, new_ping(a, st), st, stream);
                auto check_sent = co_await std::move(check_sending);
                if (!check_sent) co_return check_sent;
                break;
            }
            case 5: {
                auto& first = std::get<5>(r);
                if (!first) {
                    TLOG_WARN(kRelayActorTarget, a.span, "Datagram inbox closed, shutdown");
                    leave.emplace();
                    break;
                }
                batch.clear();
                batch.push_back(std::move(*first));
                // Takes what is already queued and never waits for more. With 3 items behind the
                // first, 4 go out together if the batch limit allows; a lone datagram leaves at
                // once.
                while (batch.size() < SEND_DATAGRAM_BATCH_SIZE) {
                    auto more = a.channels.datagrams_send_queue.try_recv();
                    if (!more) break;
                    batch.push_back(std::move(*more));
                }
                // While connected, only outgoing datagrams extend this deadline; received ones and
                // pings do not. It is set before the send because run_sending watches the same
                // deadline.
                a.inactive_timeout = a.clock.now() + RELAY_INACTIVE_CLEANUP_TIME;
                std::vector<taln_relay::ClientToRelayMsg> msgs;
                msgs.reserve(batch.size());
                for (auto& item : batch) {
                    // The size must be read before the next statement moves the datagrams away. It
                    // counts bytes handed to the send, even if that send then fails.
                    a.metrics->send_relay.inc(item.datagrams.contents.size());
                    msgs.emplace_back(taln_relay::to_relay::Datagrams{item.dest_endpoint, std::move(item.datagrams)});
                }
                batch.clear();
                auto batch_sending = run_sending(a, sink, std::move(msgs), st, stream);
                auto batch_sent = co_await std::move(batch_sending);
                if (!batch_sent) co_return batch_sent;
                break;
            }
            case 6: {
                auto& item = std::get<6>(r);
                if (!item) co_return unexpected(wrap_run_error(st, Error(RunError::StreamClosedServer)));
                if (!*item) {
                    co_return unexpected(wrap_run_error(st, Error(RunError::ClientStreamRead, std::move(*item).error())));
                }
                handle_relay_msg(a, std::move(**item), st);
                // A message from the server shows that the connection is alive, so the next ping
                // is put off. Messages read inside run_sending do not do this.
                ping_timer.reset();
                break;
            }
            case 7:
                TLOG_DEBUG(kRelayActorTarget, a.span, "Inactive for {}, exiting (running).", debug_duration(RELAY_INACTIVE_CLEANUP_TIME));
                leave.emplace();
                break;
        }
    }
    co_await run_closing(a, sink);
    co_return Expected<void, Error>();
}

// nullopt: ended in an orderly way; otherwise the RelayConnectionError.
asio::awaitable<std::optional<Error>> run_once(ActiveRelayActor& a) {
    a.home_relay_watch.set_status(a.url, RelayState::connecting());
    std::optional<std::optional<Expected<taln_relay::Client, Error>>> dialed;
    {
        // The inner scope restores the outer span before the result is examined, so `dialed` has
        // to be declared outside it. The connected phase below is built the same way.
        PhaseSpan dialing(a, TSPAN_INFO(kRelayActorTarget, a.span, "dialing"));
        auto dialing_result = co_await run_dialing(a);
        dialed.emplace(std::move(dialing_result));
    }
    // The actor was told to stop while dialing: this counts neither as a failed nor as a
    // successful connection.
    if (!*dialed) co_return std::nullopt;
    // Refers into `dialed`, which must stay in place until the client has been moved out.
    auto& conn = **dialed;
    if (!conn) {
        a.metrics->relay_conns_failed.inc(1);
        co_return Error(RelayConnectionError::Dial, std::move(conn).error());
    }
    a.home_relay_watch.set_status(a.url, RelayState::connected());
    a.metrics->relay_conns_success.inc(1);
    std::optional<Expected<void, Error>> ran;
    {
        PhaseSpan connected(a, TSPAN_INFO(kRelayActorTarget, a.span, "connected"));
        auto running = run_connected(a, std::move(*conn));
        auto connected_result = co_await std::move(running);
        ran.emplace(std::move(connected_result));
    }
    auto& result = *ran;
    // Counts orderly and failed endings alike, so each connection counted as a success that runs
    // to its end is also counted as closed.
    a.metrics->relay_conns_closed.inc(1);
    if (result) co_return std::nullopt;
    co_return std::move(result).error();
}

}  // namespace

// Splits three bounded channels into the sending ends for the handle and the receiving ends for
// the actor. The actor takes an empty receive on its inboxes as closed and stops.
std::pair<ActiveRelayHandle, ActiveRelayChannels> make_active_relay_channels() {
    auto [ptx, prx] = support::async::channel<HasEndpointRoute>(ACTIVE_RELAY_PRIO_INBOX_CAPACITY);
    auto [itx, irx] = support::async::channel<ActiveRelayMessage>(ACTIVE_RELAY_INBOX_CAPACITY);
    auto [dtx, drx] = support::async::channel<RelaySendItem>(ACTIVE_RELAY_DATAGRAM_QUEUE_CAPACITY);
    return {ActiveRelayHandle{std::move(ptx), std::move(itx), std::move(dtx)},
            ActiveRelayChannels{std::move(prx), std::move(irx), std::move(drx)}};
}

// Doubles the base on each call up to BACKOFF_MAX, then adds jitter of up to one more base. With a
// minimum of 10 ms and a maximum of 50 ms, say, the bases run 10, 20, 40, 50, 50; at base 40 a
// `random` of 0.25 gives 50 ms. The maximum limits the base only, so a delay can come close to
// twice BACKOFF_MAX.
Duration Backoff::next_delay(double random) {
    if (!base_) {
        base_ = BACKOFF_MIN;
    } else if (*base_ < BACKOFF_MAX) {
        base_ = std::min(*base_ * 2, BACKOFF_MAX);
    }
    // Keeps the factor below 1 whatever the caller passes, so the jitter is never negative and
    // never reaches a full base.
    random = std::clamp(random, 0.0, 0.999999999);
    // Scales the tick count as a double in Duration's own unit; the cast back cuts off the
    // fraction.
    const auto jitter = std::chrono::duration_cast<Duration>(std::chrono::duration<double, Duration::period>(
        static_cast<double>(base_->count()) * random));
    return *base_ + jitter;
}

Duration Backoff::next_delay() {
    // One generator per thread, seeded on first use, so calls need no lock.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return next_delay(std::uniform_real_distribution<double>(0.0, 1.0)(rng));
}

asio::awaitable<void> run_active_relay(ActiveRelayActor actor) {
    // The actor record lives in this coroutine's frame and every phase works on it by reference,
    // so no phase may outlive this function.
    ActiveRelayActor& a = actor;
    Backoff backoff;
    for (;;) {
        auto attempt = run_once(a);
        auto failed = co_await std::move(attempt);
        if (!failed) break;
        TLOG_DEBUG(kRelayActorTarget, a.span, "{:#}", *failed);
        // Must be read before the next statement moves the error into the status.
        const bool established = failed->is(RelayConnectionError::Established);
        a.home_relay_watch.set_status(a.url, RelayState::disconnected(RelayConnectionFailure::make(std::move(*failed))));
        // The connection had worked, so it is redialed without delay and earlier failures are
        // forgotten: if that dial fails, the wait starts again from BACKOFF_MIN.
        if (established) {
            backoff = Backoff();
            continue;
        }
        const Duration d = backoff.next_delay();
        TLOG_DEBUG(kRelayActorTarget, a.span, "retry in {}", debug_duration(d));
        // The status stays "disconnected" during this wait, until run_once sets "connecting".
        if (!co_await sleep_backoff(a, d)) break;
    }
    TLOG_DEBUG(kRelayActorTarget, a.span, "exiting");
}

}  // namespace taln::relay_transport

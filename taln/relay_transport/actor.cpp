/*
 * Runs the loop that owns the relay connections and sends outgoing batches to them. Network
 * messages and batches end in a lookup by URL, which starts a connection task if none is there;
 * the map holds the sending ends, the task set holds the tasks. When a task ends, its closed map
 * entry is dropped and the home relay's connection is restarted if it was the one lost. The home
 * relay watch is shared state: it is set before the connections are told, because a newly started
 * one learns its role from it. Leaving the loop always goes through the shutdown step, which
 * cancels the token and waits.
 */
#include "taln/relay_transport/actor.hpp"
#include "taln/relay_transport/log_targets.hpp"

#include "support/async/oneshot.hpp"
#include "support/async/select.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

// GCC 12 pairs the operator delete of Asio's coroutine frames with the wrong operator new once a frame is
// inlined; the frame's own operators do match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace taln::relay_transport {

namespace asio = boost::asio;
using support::async::on_await;
using support::async::select_biased;
using support::async::when;

namespace {

// Takes the sender and the message by value, so the coroutine frame owns both while the send waits
// for room. A failed send is dropped silently: a connection whose inbox is closed has nothing left
// to be told.
template <class T>
asio::awaitable<void> send_awaited(support::async::Sender<T> tx, T msg) {
    auto sending = tx.send(std::move(msg));
    (void)co_await std::move(sending);
}

// The relay's URL when its connection routes `dst`; a closed inbox or a dropped reply counts as no.
asio::awaitable<std::optional<taln_base::RelayUrl>> query_route(support::async::Sender<HasEndpointRoute> prio,
                                                                taln_base::PublicKey dst, taln_base::RelayUrl url) {
    auto channel = support::async::oneshot<bool>();
    auto rx = std::move(channel.second);
    // A named message: g++ 12 destroys some temporaries of a co_await expression twice.
    HasEndpointRoute query{dst, std::move(channel.first)};
    auto sending = prio.send(std::move(query));
    if (!co_await std::move(sending)) co_return std::nullopt;
    auto reply = co_await rx.recv();
    if (reply && *reply) co_return url;
    co_return std::nullopt;
}

// Rounds up, so a short last segment counts as a datagram: 2500 bytes in segments of 1200 give
// (2500 + 1199) / 1200 = 3. Without a segment size, or with size 0, the contents are one datagram,
// which also keeps the division from dividing by zero.
std::size_t datagram_count(const taln_relay::Datagrams& d) {
    if (!d.segment_size || *d.segment_size == 0) return 1;
    return (d.contents.size() + *d.segment_size - 1) / *d.segment_size;
}

// A normal end logs nothing here; a connection that stops for inactivity or on its token is
// routine.
void log_task_result(const support::log::Span& span, const support::async::JoinResult<void>& r) {
    if (r.is_panicked()) {
        TLOG_ERROR(kRelayActorTarget, span, "ActiveRelayActor task panicked: {}", r.to_string());
    } else if (r.is_aborted()) {
        TLOG_ERROR(kRelayActorTarget, span, "ActiveRelayActor cancelled: {}", r.to_string());
    }
}

}  // namespace

// Collects IPv4 and IPv6 addresses from all interfaces, loopback included, without removing
// duplicates. If the system call fails the list is empty, which callers can't tell from a host
// without addresses.
std::vector<support::udp::IpAddr> system_local_ips() {
    std::vector<support::udp::IpAddr> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs may list an interface without an address, so the pointer is checked before
        // the family is read.
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            std::array<std::uint8_t, 4> b{};
            // The address is already in network byte order, so its bytes are copied as they stand.
            std::memcpy(b.data(), &sin->sin_addr, 4);
            out.push_back(support::udp::IpAddr::v4(b));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &sin6->sin6_addr, 16);
            out.push_back(support::udp::IpAddr::v6(b));
        }
    }
    ::freeifaddrs(list);
    return out;
}

RelayActor::RelayActor(asio::any_io_executor executor, RelayTransportConfig config,
                       support::async::Sender<RelayRecvDatagram> recv_queue, support::async::CancellationToken cancel_token,
                       support::log::Span span)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      recv_queue_(std::move(recv_queue)),
      cancel_token_(std::move(cancel_token)),
      span_(std::move(span)) {}

// Static with a shared_ptr parameter: the coroutine frame keeps the actor alive for as long as the
// loop or its shutdown runs.
asio::awaitable<void> RelayActor::run(std::shared_ptr<RelayActor> self,
                                      support::async::Receiver<RelayActorMessage> inbox,
                                      support::async::Receiver<RelaySendItem> send_queue) {
    RelayActor& a = *self;
    for (;;) {
        // The order sets the priority. Cancellation comes first, then ended tasks, so closed
        // handles are removed before another batch is routed to them; control messages go ahead of
        // datagrams. The join branch takes part only while there are tasks to wait for.
        auto r = co_await select_biased(a.cancel_token_.on_cancelled(),
                                        when(!a.active_relay_tasks_.empty(), a.active_relay_tasks_.on_join_next()),
                                        inbox.on_recv(), send_queue.on_recv());
        if (r.index() == 0) {
            TLOG_DEBUG(kRelayActorTarget, a.span_, "shutting down");
            break;
        }
        if (r.index() == 1) {
            log_task_result(a.span_, std::get<1>(r));
            a.reap_active_relays();
            continue;
        }
        // A message or batch is handled to its end; cancelling the actor abandons it half-done.
        const auto handling_token = a.cancel_token_.child_token();
        if (r.index() == 2) {
            auto& msg = std::get<2>(r);
            // An empty value means the channel is closed. Either channel closing ends the whole
            // actor, since the code after the loop stops the connections.
            if (!msg) {
                TLOG_DEBUG(kRelayActorTarget, a.span_, "Inbox dropped, shutting down.");
                break;
            }
            // The result isn't looked at: if cancellation won, the parent token is cancelled too,
            // and the first branch of the next pass leaves the loop.
            co_await select_biased(handling_token.on_cancelled(), on_await(a.handle_message(std::move(*msg))));
            continue;
        }
        auto& item = std::get<3>(r);
        if (!item) {
            TLOG_DEBUG(kRelayActorTarget, a.span_, "Datagram send channel dropped, shutting down.");
            break;
        }
        co_await select_biased(handling_token.on_cancelled(), on_await(a.try_send_datagram(std::move(*item))));
    }
    co_await a.shutdown();
}

// Asks the connections to stop and collects them, aborting those still running at the deadline.
asio::awaitable<void> RelayActor::shutdown() {
    // Needed when the loop ended on a closed channel, where nothing has cancelled the token yet.
    // The connection actors hold child tokens of it, so this is their signal to stop.
    cancel_token_.cancel();
    // Waited for here, not in a child coroutine: nothing may outlive the actor's frame holding a pointer
    // into it.
    const auto deadline = config_.clock.now() + RELAY_ACTOR_SHUTDOWN_TIMEOUT;
    while (!active_relay_tasks_.empty()) {
        // One deadline covers all tasks together rather than restarting for each. The join comes
        // first, so a task that has already ended is still collected when the deadline is reached
        // at the same moment.
        auto r = co_await select_biased(active_relay_tasks_.on_join_next(),
                                        support::async::on_sleep_until(config_.clock, deadline));
        if (r.index() == 1) {
            TLOG_WARN(kRelayActorTarget, span_, "Failed to shut down all ActiveRelayActors");
            active_relay_tasks_.abort_all();
            co_return;
        }
        log_task_result(span_, std::get<0>(r));
    }
    log_active_relay();
}

// A rebind and a link change both make the connections check themselves against the current local
// addresses; the last branch is LinkChanged.
asio::awaitable<void> RelayActor::handle_message(RelayActorMessage msg) {
    if (std::holds_alternative<SocketsRebound>(msg)) {
        co_await check_relay_connections();
        log_active_relay();
    } else if (auto* report = std::get_if<NetworkReport>(&msg)) {
        co_await on_network_change(report->report);
    } else {
        co_await check_relay_connections();
    }
}

// Acts only when the preferred relay differs from the published one. No relay before and after, or
// the same URL twice, returns early, so a repeated report doesn't reset the published state to
// connecting.
asio::awaitable<void> RelayActor::on_network_change(const net_report::Report& report) {
    const auto& new_home = report.preferred_relay;
    const auto current = config_.home_relay.get();
    std::optional<taln_base::RelayUrl> cur;
    if (current) cur = current->url;
    if (!new_home && !cur) co_return;
    if (new_home && cur && *new_home == *cur) co_return;
    if (new_home) {
        config_.metrics->relay_home_change.inc(1);
        TLOG_INFO(kRelayActorTarget, span_, "home is now relay {}, was {}", new_home->as_str(),
                  cur ? fmt::format("Some({})", cur->debug_string()) : std::string("None"));
        // Must come before the broadcast: a connection started there reads this watch to learn
        // that it is home, and the watch ignores states reported for a URL other than the one it
        // holds.
        config_.home_relay.set(RelayStatus{*new_home, RelayState::connecting()});
    } else {
        config_.home_relay.set(std::nullopt);
    }
    co_await broadcast_home_relay(new_home);
}

// With relays A and B running and B the new home, A is sent false and B true; with no new home
// both are sent false. One task per send keeps a full inbox from delaying the messages to the
// others, though the function still waits for them all.
asio::awaitable<void> RelayActor::broadcast_home_relay(std::optional<taln_base::RelayUrl> new_home) {
    auto ex = co_await asio::this_coro::executor;
    support::async::TaskSet<void> sends;
    for (const auto& [url, handle] : active_relays_) {
        const bool is_home = new_home && *new_home == url;
        sends.spawn(ex, send_awaited<ActiveRelayMessage>(handle.inbox, SetHomeRelay{is_home}));
    }
    while (co_await sends.join_next()) {
    }
    // Starts the new home relay's connection if it has none; for a running one this is just a
    // lookup.
    if (new_home) (void)active_relay_handle(*new_home);
}

asio::awaitable<void> RelayActor::check_relay_connections() {
    // Read once per round, so all connections are checked against the same list. A configured
    // function replaces the system's interface list.
    const auto ips = config_.local_ips ? config_.local_ips() : system_local_ips();
    auto ex = co_await asio::this_coro::executor;
    support::async::TaskSet<void> sends;
    for (const auto& [url, handle] : active_relays_) {
        sends.spawn(ex, send_awaited<ActiveRelayMessage>(handle.inbox, CheckConnection{ips}));
    }
    while (co_await sends.join_next()) {
    }
}

// Picks a connection in three steps: the one for the item's own URL, else a running one that says
// it routes the destination, else a new one for the item's URL. Asking first avoids opening
// another connection to reach an endpoint that is already reachable.
asio::awaitable<void> RelayActor::try_send_datagram(RelaySendItem item) {
    // Copied because the item is moved into the queue below while the URL is still needed for the
    // log.
    const taln_base::RelayUrl url = item.url;
    std::optional<ActiveRelayHandle> handle;
    if (auto it = active_relays_.find(url); it != active_relays_.end()) {
        handle = it->second;
    } else {
        std::optional<taln_base::RelayUrl> chosen;
        if (!active_relays_.empty()) {
            auto ex = co_await asio::this_coro::executor;
            support::async::TaskSet<std::optional<taln_base::RelayUrl>> queries;
            // The queries run side by side on the priority inbox, so they don't queue behind
            // ordinary messages or batches.
            for (const auto& [u, h] : active_relays_) queries.spawn(ex, query_route(h.prio_inbox, item.dest_endpoint, u));
            while (auto r = co_await queries.join_next()) {
                // A query task that panicked or was aborted has no value to read and counts as no.
                // The first yes wins and the remaining answers aren't awaited.
                if (r->is_completed() && r->value()) {
                    chosen = std::move(r->value());
                    break;
                }
            }
        }
        handle = active_relay_handle(chosen ? *chosen : url);
    }
    // Counted before the item is moved away; a batch dropped for a full queue adds its datagrams
    // to the metric, not 1.
    const std::size_t count = datagram_count(item.datagrams);
    // Doesn't wait for room: a relay that can't keep up loses its own batches instead of holding
    // up the loop for the other relays.
    auto sent = handle->datagrams_send_queue.try_send(std::move(item));
    if (sent) co_return;
    if (sent.error().is_full()) {
        config_.metrics->send_relay_queue_full.inc(count);
        TLOG_TRACE(kRelayActorTarget, span_, {{"url", url.as_str()}}, "Dropped datagram(s): ActiveRelayActor send queue full.");
    } else {
        TLOG_WARN(kRelayActorTarget, span_, {{"url", url.as_str()}}, "Dropped datagram(s): ActiveRelayActor closed.");
    }
}

// Finds or starts. There is no suspension point between the lookup and the insertion, so one URL
// can't get two connections this way.
ActiveRelayHandle RelayActor::active_relay_handle(const taln_base::RelayUrl& url) {
    if (auto it = active_relays_.find(url); it != active_relays_.end()) return it->second;
    TLOG_DEBUG(kRelayActorTarget, span_, {{"url", url.as_str()}}, "Adding relay connection");
    auto relay_config = config_.relay_map.get(url);

    taln_relay::ClientBuilder builder(url, config_.secret_key, config_.dns_resolver.host_resolver());
    builder.tls_config = config_.tls_config;
    builder.proxy_url = config_.proxy_url;
    if (relay_config && relay_config->auth_token) builder.auth_token = relay_config->auth_token;
    builder.key_cache = taln_relay::KeyCache(taln_relay::kDefaultKeyCacheCapacity);
    // The flag is read when the builder calls this, not now, so a later change to it reaches dials
    // made afterwards. Relaxed order is enough because no other data is read on the strength of
    // the flag.
    builder.family_preference = [flag = config_.ipv6_reported] { return flag->load(std::memory_order_relaxed); };
    builder.min_protocol_version = config_.relay_min_version;
    builder.clock = config_.clock;

    auto [handle, channels] = make_active_relay_channels();
    // Every event of the connection actor's task carries this span.
    auto span = TSPAN_INFO(kRelayActorTarget, span_, "active-relay", {{"url", url.as_str()}});
    // Positional initialisation: the values must follow the field order of ActiveRelayActor. It
    // starts as not home, with a full inactivity period ahead of it.
    ActiveRelayActor actor{url,
                           std::move(builder),
                           config_.dialer,
                           std::move(channels),
                           recv_queue_,
                           config_.home_relay,
                           config_.metrics,
                           cancel_token_.child_token(),
                           config_.clock,
                           config_.clock.now() + RELAY_INACTIVE_CLEANUP_TIME,
                           false,
                           std::move(span)};
    active_relay_tasks_.spawn(executor_, run_active_relay(std::move(actor)));

    // Without this message a new home connection would take itself for an ordinary one and end
    // after 60 s without outgoing datagrams. The inbox was just created and is empty, so sending
    // without waiting is enough.
    if (auto home = config_.home_relay.get(); home && home->url == url) {
        auto told = handle.inbox.try_send(SetHomeRelay{true});
        if (!told) {
            TLOG_ERROR(kRelayActorTarget, span_, "Home relay not set, send to new actor failed: {}",
                       told.error().is_full() ? "no available capacity" : "channel closed");
        }
    }
    active_relays_.emplace(url, handle);
    log_active_relay();
    return handle;
}

// The join result doesn't say which relay ended, so the whole map is scanned for handles whose
// inbox is closed.
void RelayActor::reap_active_relays() {
    for (auto it = active_relays_.begin(); it != active_relays_.end();) {
        if (it->second.inbox.is_closed()) {
            it = active_relays_.erase(it);
        } else {
            ++it;
        }
    }
    // Must follow the erasing: otherwise the lookup would find the dead handle and return it
    // instead of starting a connection. If home relay A has ended while B runs, A is erased and
    // started anew and B is left alone; if A still runs, nothing changes.
    if (auto home = config_.home_relay.get()) (void)active_relay_handle(home->url);
    log_active_relay();
}

// Two relays log as "2 active relay conns: relay-<url> relay-<url>", in map order; none logs as "0
// active relay conns".
void RelayActor::log_active_relay() const {
    std::string list;
    if (!active_relays_.empty()) {
        list = ":";
        for (const auto& [url, handle] : active_relays_) list += fmt::format(" relay-{}", url.as_str());
    }
    TLOG_DEBUG(kRelayActorTarget, span_, "{} active relay conns{}", active_relays_.size(), list);
}

std::vector<taln_base::RelayUrl> RelayActor::active_relay_urls() const {
    std::vector<taln_base::RelayUrl> out;
    for (const auto& [url, handle] : active_relays_) out.push_back(url);
    return out;
}

}  // namespace taln::relay_transport

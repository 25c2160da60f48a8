#include "taln/socket/remote_map/remote_map.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "support/async/select.hpp"

namespace taln::socket::remote_map {

namespace async = support::async;
namespace log = support::log;

// ---- messages ------------------------------------------------------------------------------------

namespace {

Addr addr_of(const taln_base::TransportAddr& a, const EndpointId& remote) {
    if (const auto* ip = a.ip()) return Addr::ip(*ip);
    if (const auto* url = a.relay()) return Addr::relay(*url, remote);
    return Addr::custom(*a.custom());
}

FourTuple path_to(const Addr& a) {
    switch (a.kind()) {
    case Addr::Kind::Ip: return FourTuple::ip(*a.ip());
    case Addr::Kind::Relay: return FourTuple::relay(*a.relay_url(), *a.relay_endpoint());
    case Addr::Kind::Custom: return FourTuple::custom(*a.custom());
    }
    return FourTuple{};
}

}  // namespace

std::string debug_string(const RemoteStateMessage& message) {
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
    std::shared_lock lock(mutex_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

void Inboxes::insert(const EndpointId& id, Inbox inbox) {
    std::unique_lock lock(mutex_);
    map_.insert_or_assign(id, std::move(inbox));
}

void Inboxes::remove(const EndpointId& id) {
    std::optional<Inbox> gone;  // released outside the lock
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(id); it != map_.end()) {
        gone.emplace(std::move(it->second));
        map_.erase(it);
    }
}

std::vector<std::pair<EndpointId, Inbox>> Inboxes::entries() const {
    std::shared_lock lock(mutex_);
    return {map_.begin(), map_.end()};
}

std::size_t Inboxes::size() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

// ---- address translation -------------------------------------------------------------------------

std::optional<Addr> transport_addr_from_mapped(const SocketAddr& addr, const MappedAddrs& maps) {
    const auto mapped = MultipathMappedAddr::from(addr);
    switch (mapped.kind()) {
    case MultipathMappedAddr::Kind::EndpointId:
        TLOG_ERROR("taln::socket::remote_map",
                   "Failed to convert addr to transport addr: Mixed mapped addr has no transport address");
        return std::nullopt;
    case MultipathMappedAddr::Kind::Relay:
        if (auto key = maps.relay_addrs.key_of(*mapped.relay())) return Addr::relay(key->first, key->second);
        TLOG_ERROR("taln::socket::remote_map", "Failed to convert addr to transport addr: Unknown relay mapped addr");
        return std::nullopt;
    case MultipathMappedAddr::Kind::Custom:
        if (auto key = maps.custom_addrs.key_of(*mapped.custom())) return Addr::custom(*key);
        TLOG_ERROR("taln::socket::remote_map",
                   "Failed to convert addr to transport addr: Unknown custom mapped addr");
        return std::nullopt;
    case MultipathMappedAddr::Kind::Ip: break;
    }
    return Addr::ip(canonical_addr(*mapped.ip()));
}

// ---- the remote-state actor ----------------------------------------------------------------------

namespace {

using ActorResult = std::pair<EndpointId, std::vector<RemoteStateMessage>>;
using ResolveResult = support::Expected<void, std::shared_ptr<const address_lookup::LookupFailed>>;
using LookupEvent = address_lookup::LookupEvent;

constexpr const char* kActorTarget = "taln::socket::remote_map::remote_state";

enum class PathStatus : std::uint8_t { Untried, Open };

struct ConnectionState {
    quic::asio::WeakConnection handle;
    async::WatchSender<PathList> paths;
};

// The state of one remote endpoint, owned by its task.
class RemoteStateActor {
public:
    struct Init {
        EndpointId id;
        MappedAddrs mapped_addrs;
        address_lookup::AddressLookupServices address_lookup;
        std::optional<async::WatchReceiver<DirectAddrs>> local_addrs;
        async::Receiver<RemoteStateMessage> inbox;
        async::CancellationToken cancel;
        std::vector<RemoteStateMessage> queued;
        log::Span span;
    };

    explicit RemoteStateActor(Init init) : s_(std::move(init)) {}

    boost::asio::awaitable<ActorResult> run() {
        auto ex = co_await boost::asio::this_coro::executor;
        ex_ = ex;
        auto queued = std::move(s_.queued);
        for (auto& m : queued) handle_message(std::move(m));
        bool cancelled = false;
        for (;;) {
            auto r = co_await async::select_biased(s_.cancel.on_cancelled(), s_.inbox.on_recv(),
                                                   async::when(lookup_.has_value(), lookup_events_rx_.on_recv()));
            if (r.index() == 0) {
                cancelled = true;
                break;
            }
            if (r.index() == 1) {
                auto& m = std::get<1>(r);
                if (!m) break;
                handle_message(std::move(*m));
                continue;
            }
            auto& event = std::get<2>(r);
            if (event && *event) {
                on_lookup_event(std::move(**event));
            } else {
                on_lookup_end();
            }
        }
        // Closing the inbox first means every message sent from now on comes back to its sender, and
        // what is queued is ours to hand on.
        s_.inbox.close();
        std::vector<RemoteStateMessage> leftover;
        while (auto m = s_.inbox.try_recv()) leftover.push_back(std::move(*m));
        // A cancelled map is going away: its leftovers are dropped, which their requesters see as a closed
        // reply channel.
        if (cancelled) leftover.clear();
        co_return ActorResult{s_.id, std::move(leftover)};
    }

private:
    void handle_message(RemoteStateMessage message) {
        std::visit([this](auto& m) { handle(m); }, message);
    }

    // Until a path is selected, a datagram goes to every known path but our own addresses.
    void handle(SendDatagram& m) {
        if (paths_.empty()) {
            TLOG_WARN(kActorTarget, s_.span, "Cannot send datagrams: No paths to remote endpoint known");
            return;
        }
        TLOG_TRACE(kActorTarget, s_.span, {{"paths", known_paths_text()}}, "sending datagram to all known paths");
        std::set<SocketAddr> own;
        if (s_.local_addrs) {
            for (const auto& d : s_.local_addrs->get()) own.insert(d.addr);
        }
        for (const auto& [addr, status] : paths_) {
            if (const auto* ip = addr.ip(); ip && own.count(*ip)) {
                TLOG_TRACE(kActorTarget, s_.span, {{"sockaddr", ip->to_string()}},
                           "not sending datagram to our own address");
                continue;
            }
            if (auto r = m.sender->try_send(path_to(addr), m.transmit.view()); !r) {
                TLOG_DEBUG(kActorTarget, s_.span, {{"dst", addr.debug_string()}}, "send failed: {:#}", r.error());
            }
        }
    }

    void handle(AddConnection& m) {
        if (!m.connection) return;
        // Connections that are gone leave their entries here until the next registration.
        std::erase_if(connections_, [](const auto& kv) { return !kv.second.handle.upgrade(); });
        const auto id = m.connection->stable_id();
        PathList initial;
        const auto remote = m.connection->remote_address();
        if (auto a = transport_addr_from_mapped(SocketAddr::v6(remote.ip, remote.port), s_.mapped_addrs)) {
            initial.push_back(PathInfo{path_to(*a), false});
            add_path(*a, PathStatus::Open);
        }
        auto [tx, rx] = async::watch<PathList>(std::move(initial));
        connections_.erase(id);
        connections_.emplace(id, ConnectionState{m.connection->weak(), std::move(tx)});
        (void)m.reply.send(std::make_shared<PathStateReceiver>(std::move(rx)));
        answer_pending_if_known();
    }

    void handle(ResolveRemote& m) {
        for (const auto& a : m.addr.addrs()) add_path(addr_of(a, s_.id), PathStatus::Untried);
        if (!paths_.empty()) {
            (void)m.reply.send(ResolveResult{});
        } else {
            pending_.push_back(std::move(m.reply));
        }
        if (!lookup_) start_lookup();
    }

    void handle(NetworkChange&) {}

    void start_lookup() {
        auto stream = std::make_shared<address_lookup::AddressLookupStream>(s_.address_lookup.resolve(s_.id));
        auto [tx, rx] = async::unbounded_channel<std::optional<LookupEvent>>();
        lookup_events_rx_ = std::move(rx);
        lookup_ = async::spawn(ex_, read_lookup(stream, std::move(tx)));
    }

    static boost::asio::awaitable<void> read_lookup(std::shared_ptr<address_lookup::AddressLookupStream> stream,
                                                    async::UnboundedSender<std::optional<LookupEvent>> out) {
        while (auto e = co_await stream->next()) (void)out.send(std::move(e));
        (void)out.send(std::nullopt);
    }

    void on_lookup_event(LookupEvent event) {
        if (auto* item = std::get_if<address_lookup::Item>(&event)) {
            if (item->endpoint_info.endpoint_id != s_.id) return;
            const auto found = item->endpoint_info.to_endpoint_addr();
            for (const auto& a : found.addrs()) add_path(addr_of(a, s_.id), PathStatus::Untried);
            answer_pending_if_known();
        } else if (auto* failed = std::get_if<address_lookup::LookupFailed>(&event)) {
            auto shared = std::make_shared<const address_lookup::LookupFailed>(*failed);
            for (auto& reply : pending_) (void)reply.send(support::unexpected(shared));
            pending_.clear();
        }
    }

    void on_lookup_end() {
        lookup_.reset();
        // A stream that ended without a verdict found nothing usable.
        if (!pending_.empty()) {
            auto failed = std::make_shared<const address_lookup::LookupFailed>(
                address_lookup::LookupFailed::no_results({}));
            for (auto& reply : pending_) (void)reply.send(support::unexpected(failed));
            pending_.clear();
        }
    }

    void add_path(const Addr& a, PathStatus status) {
        for (auto& [known, st] : paths_) {
            if (known == a) {
                if (status == PathStatus::Open) st = status;
                return;
            }
        }
        paths_.emplace_back(a, status);
    }

    void answer_pending_if_known() {
        if (paths_.empty()) return;
        for (auto& reply : pending_) (void)reply.send(ResolveResult{});
        pending_.clear();
    }

    std::string known_paths_text() const {
        std::string out = "[";
        for (const auto& [addr, status] : paths_) {
            if (out.size() > 1) out += ", ";
            out += addr.debug_string();
        }
        return out + "]";
    }

    Init s_;
    boost::asio::any_io_executor ex_;
    std::vector<std::pair<Addr, PathStatus>> paths_;
    std::map<std::uint64_t, ConnectionState> connections_;
    std::vector<async::OneshotSender<ResolveResult>> pending_;
    std::optional<async::TaskHandle<void>> lookup_;
    async::UnboundedReceiver<std::optional<LookupEvent>> lookup_events_rx_ =
        async::unbounded_channel<std::optional<LookupEvent>>().second;
};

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
      span_(std::move(o.span)),
      inboxes_(std::make_shared<Inboxes>()) {}

RemoteMap::~RemoteMap() { actors_.abort_all(); }

Inbox RemoteMap::start_actor(const EndpointId& id, std::vector<RemoteStateMessage> queued) {
    (void)mapped_addrs_.endpoint_addrs.get(id);
    auto [tx, rx] = async::channel<RemoteStateMessage>(kInboxCapacity);
    log::Span span = TSPAN_INFO("taln::socket::remote_map::remote_state", span_, "RemoteStateActor",
                                {{"remote", id.short_form().to_string()}});
    auto actor = std::make_shared<RemoteStateActor>(RemoteStateActor::Init{
        id, mapped_addrs_, address_lookup_, local_addrs_, std::move(rx), cancel_, std::move(queued),
        std::move(span)});
    const auto task = actors_.spawn(ex_, run_actor(std::move(actor)));
    actor_ids_.insert_or_assign(task, id);
    started_.notify_waiters();
    return std::move(tx);
}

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
    for (;;) {
        auto [ended, leftover] = co_await join_next_actor();
        if (ended == id) {
            leftover.push_back(std::move(undelivered));
            remove_or_restart_actor(ended, std::move(leftover));
            co_return;
        }
        remove_or_restart_actor(ended, std::move(leftover));
    }
}

boost::asio::awaitable<RemoteMap::ActorResult> RemoteMap::join_next_actor() {
    for (;;) {
        auto started = started_.notified();
        if (actors_.empty()) {
            co_await started.wait();
            continue;
        }
        auto r = co_await actors_.join_next();
        if (!r) continue;
        auto it = actor_ids_.find(r->id());
        std::optional<EndpointId> id;
        if (it != actor_ids_.end()) {
            id = it->second;
            actor_ids_.erase(it);
        }
        if (r->is_completed()) co_return std::move(r->value());
        if (r->is_panicked()) {
            // An actor's failure is its own: it is removed, and the endpoint goes on.
            TLOG_ERROR("taln::socket::remote_map", {{"error", r->panic().message}}, "RemoteStateActor panicked.");
            if (id) inboxes_->remove(*id);
        }
    }
}

OfferOutcome RemoteMap::offer_datagram(const EndpointId& dst, std::unique_ptr<TransportsSender> sender,
                                       OwnedTransmit transmit) {
    auto inbox = inboxes_->get(dst);
    if (!inbox) return OfferOutcome::no_actor;
    auto r = inbox->try_send(SendDatagram{std::move(sender), std::move(transmit)});
    if (r) return OfferOutcome::queued;
    return r.error().is_full() ? OfferOutcome::full : OfferOutcome::closed;
}

void RemoteMap::offer_network_change(bool is_major) {
    for (auto& [id, inbox] : inboxes_->entries()) (void)inbox.try_send(NetworkChange{is_major});
}

boost::asio::awaitable<void> RemoteMap::send_to_actor(ResolveRemote msg) {
    const auto id = msg.addr.id();
    RemoteStateMessage message(std::move(msg));
    co_await send_to_actor(id, std::move(message));
}

boost::asio::awaitable<void> RemoteMap::send_to_actor(AddConnection msg) {
    const auto id = msg.remote;
    RemoteStateMessage message(std::move(msg));
    co_await send_to_actor(id, std::move(message));
}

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

boost::asio::awaitable<EndpointId> RemoteMap::reap_finished_actor() {
    for (;;) {
        auto [id, leftover] = co_await join_next_actor();
        if (remove_or_restart_actor(id, std::move(leftover))) co_return id;
    }
}

}  // namespace taln::socket::remote_map

/*
 * Turns multicast DNS reports into answers for resolutions and events for subscribers, and keeps
 * the local endpoint's announcement current. Reports arrive through DiscoveryForwarder, requests
 * through ResolveStream and subscribe(), and expired timers through resolution_timer. All become
 * Messages in one inbox, which run_service handles one at a time, so the Service state needs no
 * lock. Published data takes another path: a watched value that run_service passes to announce().
 * build() wires the parts together and must create the inbox before it starts the engine, because
 * the engine's callback sends into it.
 */
#include "taln_mdns/address_lookup.hpp"

#include "support/async/select.hpp"
#include "support/codec/codec.hpp"
#include "support/log/log.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <limits>
#include <map>
#include <set>
#include <unordered_map>

namespace taln_mdns {

namespace async = support::async;
using support::Error;
using support::Expected;
using support::unexpected;
using taln_base::RelayUrl;
using taln_base::SocketAddr;
using taln_base::TransportAddr;

constexpr std::string_view kLogTarget = "taln_mdns_address_lookup";

// ---- names, time-out, events ---------------------------------------------------------------------------

std::string peer_name(const EndpointId& id) {
    // read_peer_report turns such a name back into a key with decode_key_text and also recognises
    // this endpoint's own reports that way, so the two encodings must stay in step. The 32 bytes
    // are 256 bits at 5 bits a character, 51.2 rounded up to 52.
    return support::codec::base32_encode(id.as_bytes(), support::codec::Base32Alphabet::Rfc4648);
}

// The default interval of 700 ms gives 700 + 140 + 5000 = 5840 ms, so the 10 s minimum applies. An
// interval of 10 s gives 10 + 2 + 5 = 17 s, which is used as it is.
Duration resolution_timeout(Duration interval) {
    constexpr Duration kMax = Duration::max();
    Duration fifth = interval / 5;
    Duration sum = interval;
    for (Duration add : {fifth, kResolutionSlack}) {
        // The room left is compared before adding, because the sum itself could overflow the
        // signed duration. Once at the maximum, the sum stays there for the second addend.
        sum = (sum > kMax - add) ? kMax : sum + add;
    }
    return std::max(kMinResolutionTimeout, sum);
}

std::string debug_string(const DiscoveryEvent& event) {
    if (const auto* d = std::get_if<Discovered>(&event)) {
        return fmt::format("Discovered {{ endpoint_info: {}, last_updated: {} }}", d->endpoint_info,
                           d->last_updated ? fmt::format("Some({})", *d->last_updated) : "None");
    }
    // Discovered has returned above, so Expired is the one alternative left. With a third
    // alternative in DiscoveryEvent this std::get could throw.
    return fmt::format("Expired {{ endpoint_id: {:?} }}", std::get<Expired>(event).endpoint_id);
}

// ---- reading and announcing ----------------------------------------------------------------------------

ReportReading read_peer_report(const std::string& name, const PeerReport& report, const EndpointId& self) {
    // Reads in a fixed order: key, own announcement, expiry, then the data. A bad key makes the
    // whole report Unreadable, while a bad relay URL or user data is logged and just that
    // attribute is left out.
    auto bytes = taln_base::decode_key_text(name);
    // A decoding error is carried over into `key`, so the single check below covers both text that
    // does not decode and bytes that are no valid key.
    auto key = bytes ? EndpointId::from_bytes(*bytes) : Expected<EndpointId, Error>(unexpected(bytes.error()));
    if (!key) {
        TLOG_WARN(kLogTarget, {{"discovered_endpoint_id", name}},
                  "couldn't parse endpoint_id from mdns Address Lookup: {}", key.error().variant_name());
        return Unreadable{};
    }
    // This has to come before the check for empty addresses. Otherwise the endpoint's own goodbye
    // would be read as Expired and passed on to subscribers.
    if (*key == self) return OwnAnnouncement{};
    if (report.addrs.empty()) return Expired{*key};

    // The set drops an address that a report lists twice.
    std::set<SocketAddr> addrs;
    for (const auto& [ip, port] : report.addrs) {
        addrs.insert(SocketAddr::from(ip, port));
    }
    EndpointData data = EndpointData::from_socket_addrs(addrs);
    // A TXT attribute can be present without a value. It then counts as absent, hence the second
    // condition.
    if (auto it = report.txt.find(std::string(kRelayAttr)); it != report.txt.end() && it->second) {
        auto url = RelayUrl::from_str(*it->second);
        if (url) {
            data.add_relay_url(std::move(*url));
        } else {
            TLOG_DEBUG(kLogTarget, "failed to parse relay url from TXT attribute: {}", url.error().to_string());
        }
    }
    if (auto it = report.txt.find(std::string(kUserDataAttr)); it != report.txt.end() && it->second) {
        auto user_data = UserData::from_str(*it->second);
        if (user_data) {
            data.set_user_data(std::move(*user_data));
        } else {
            TLOG_DEBUG(kLogTarget, "failed to parse user data from TXT attribute: {}", user_data.error());
        }
    }
    return Item{EndpointInfo(*key, std::move(data)), kProvenance, std::nullopt};
}

namespace {

// Sets one attribute, or withdraws it when the data has no value for it or the engine refuses the value,
// so a peer never reads a value the endpoint no longer has.
template <class Warn>
void announce_attr(DiscoveryEngine& engine, std::string_view key, const std::string* value, Warn warn) {
    if (value != nullptr) {
        auto set = engine.set_txt_attr(key, *value);
        if (set) return;
        warn(set.error());
    }
    engine.remove_txt_attr(key);
}

}  // namespace

void announce(DiscoveryEngine& engine, const EndpointData& data, const AddrFilter& filter) {
    engine.remove_all_addrs();
    EndpointData filtered = data.apply_filter(filter);
    std::map<std::uint16_t, std::vector<IpAddr>> by_port;
    const RelayUrl* relay = nullptr;
    for (const TransportAddr& a : filtered.addrs()) {
        if (const SocketAddr* ip = a.ip()) {
            by_port[ip->port()].push_back(ip->ip());
        } else if (relay == nullptr && a.relay() != nullptr) {
            // The attribute holds one URL, so the first relay that passed the filter is taken and
            // later ones are ignored.
            relay = a.relay();
        }
    }
    for (auto& [port, ips] : by_port) engine.add_addrs(port, std::move(ips));

    announce_attr(engine, kRelayAttr, relay ? &relay->as_str() : nullptr, [](TxtAttrError e) {
        TLOG_WARN(kLogTarget, "Failed to set the relay url in mDNS: {}", to_string(e));
    });
    const auto& user_data = filtered.user_data();
    announce_attr(engine, kUserDataAttr, user_data ? &user_data->as_str() : nullptr, [](TxtAttrError e) {
        TLOG_WARN(kLogTarget, "Failed to set the user-defined data in mDNS: {}", to_string(e));
    });
}

// ---- the service task ----------------------------------------------------------------------------------

namespace {

struct BookEntry {
    Item item;
    std::uint64_t seq;  // when it was last reported; the smallest is evicted first
};

// State of the service task, owned by run_service's coroutine frame. The timers and the engine's
// callback do not touch it; they send messages instead.
struct Service {
    async::WatchReceiver<std::optional<EndpointData>> watcher;
    Duration timeout;
    // Shared with the MdnsAddressLookup, which stops the engine itself while this task may still
    // hold it.
    std::shared_ptr<DiscoveryEngine> engine;
    async::Receiver<Message> inbox;
    // Copied into each resolution timer, so that a time-out comes back as a message.
    async::Sender<Message> self_sender;
    AddrFilter filter;
    EndpointId self;
    async::Clock clock;
    boost::asio::any_io_executor executor;
    support::log::Span span;

    std::unordered_map<EndpointId, BookEntry> book{};
    // Mirrors `book`, keyed by BookEntry::seq: every entry of one has its partner in the other.
    // Change both through book_put and book_remove, or eviction would pick the wrong endpoint.
    std::map<std::uint64_t, EndpointId> book_order{};
    std::uint64_t next_seq = 0;
    std::vector<async::Sender<DiscoveryEvent>> subscribers{};
    std::size_t last_id = 0;
    // Open resolutions by endpoint, then by request id, so that several resolutions of one
    // endpoint can end separately. on_timeout removes an inner map as soon as it is empty.
    std::unordered_map<EndpointId, std::unordered_map<std::size_t, async::Sender<LookupResult>>> senders{};
    // Last, so the timers are cancelled first when the task ends.
    async::TaskSet<void> timeouts{};
};

std::string book_debug(const Service& s) {
    std::string out = "{";
    bool first = true;
    for (const auto& [id, e] : s.book) {
        if (!first) out += ", ";
        first = false;
        out += fmt::format("{:?}: {}", id, e.item.debug_string());
    }
    return out + "}";
}

// Stores the item and makes it the most recently reported. With A at 0 and B at 1, a new report of
// A erases 0 and files A under 2, so B is now the next to be evicted.
void book_put(Service& s, Item item) {
    const EndpointId id = item.endpoint_info.endpoint_id;
    auto it = s.book.find(id);
    if (it != s.book.end()) {
        s.book_order.erase(it->second.seq);
        it->second = BookEntry{std::move(item), s.next_seq};
    } else {
        if (s.book.size() >= kMaxBookEntries) {
            // Sequence numbers only grow, so the first key is the least recently reported
            // endpoint. Its id is read from book_order before that entry is erased. Subscribers
            // get no event for an eviction, and a later report of that endpoint counts as new.
            auto oldest = s.book_order.begin();
            s.book.erase(oldest->second);
            s.book_order.erase(oldest);
        }
        s.book.emplace(id, BookEntry{std::move(item), s.next_seq});
    }
    // The entry above was stored with the same next_seq; the counter may advance only after both
    // uses.
    s.book_order.emplace(s.next_seq++, id);
}

void book_remove(Service& s, const EndpointId& id) {
    auto it = s.book.find(id);
    if (it == s.book.end()) return;
    s.book_order.erase(it->second.seq);
    s.book.erase(it);
}

// Uses try_send, so a slow subscriber loses events instead of holding up the service task. Any
// failure other than a full channel removes the subscriber.
void send_event(Service& s, const DiscoveryEvent& event) {
    std::vector<std::size_t> gone;
    for (std::size_t idx = 0; idx < s.subscribers.size(); ++idx) {
        auto sent = s.subscribers[idx].try_send(event);
        if (sent) continue;
        if (sent.error().is_full()) {
            TLOG_WARN(kLogTarget, s.span, {{"item", debug_string(event)}, {"idx", idx}},
                      "mdns subscriber is blocked, dropping item");
        } else {
            gone.push_back(idx);
        }
    }
    // Going from the highest index down, the last element is never one still waiting for removal.
    // With four subscribers and 1 and 3 gone, 3 is popped, then 2 moves into slot 1, leaving 0 and
    // 2. The order of subscribers is not kept. The check avoids moving an element onto itself.
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        if (*it + 1 != s.subscribers.size()) s.subscribers[*it] = std::move(s.subscribers.back());
        s.subscribers.pop_back();
    }
}

// Sends a message rather than erasing the sender itself, because only the service task may change
// `senders`.
boost::asio::awaitable<void> resolution_timer(async::Clock clock, Duration timeout, async::Sender<Message> inbox,
                                              EndpointId id, std::size_t request_id) {
    co_await clock.sleep(timeout);
    TLOG_TRACE(kLogTarget, {{"endpoint_id", id}}, "resolution timeout");
    Message m = message::Timeout{id, request_id};
    (void)co_await inbox.send(std::move(m));
}

boost::asio::awaitable<void> on_discovered(Service& s, message::Discovered& m) {
    TLOG_TRACE(kLogTarget, s.span, {{"discovered_endpoint_id", m.peer_name}, {"peer_info", m.report.debug_string()}},
               "Mdns Message::Discovered");
    ReportReading reading = read_peer_report(m.peer_name, m.report, s.self);
    if (const auto* expired = std::get_if<Expired>(&reading)) {
        TLOG_TRACE(kLogTarget, s.span, {{"discovered_endpoint_id", expired->endpoint_id}},
                   "removing endpoint from Mdns address book");
        book_remove(s, expired->endpoint_id);
        send_event(s, DiscoveryEvent(*expired));
        co_return;
    }
    auto* item = std::get_if<Item>(&reading);
    // Unreadable reports and the endpoint's own announcements end here.
    if (item == nullptr) co_return;
    const EndpointId id = item->endpoint_info.endpoint_id;
    auto known = s.book.find(id);
    // Must be worked out before book_put, which overwrites the entry that `known` points to. Only
    // endpoint_info is compared.
    const bool is_new = known == s.book.end() || known->second.item.endpoint_info != item->endpoint_info;
    // Also done for an unchanged report, since that renews the endpoint's place in the eviction
    // order.
    book_put(s, *item);
    if (!is_new) co_return;

    TLOG_DEBUG(kLogTarget, s.span, {{"discovered_endpoint_id", id}, {"peer_info", m.report.debug_string()}},
               "adding endpoint to Mdns address book");
    // A change goes either to the open resolutions of this endpoint or, if there are none, to the
    // subscribers, not to both. The iterator stays valid across the sends because no other message
    // is handled until this one is finished.
    auto open = s.senders.find(id);
    if (open != s.senders.end()) {
        TLOG_TRACE(kLogTarget, s.span, {{"item", item->debug_string()}, {"senders", open->second.size()}},
                   "sending AddressLookupItem");
        for (auto& [request_id, tx] : open->second) {
            LookupResult result(*item);
            (void)co_await tx.send(std::move(result));
        }
        co_return;
    }
    send_event(s, DiscoveryEvent(Discovered{item->endpoint_info, std::nullopt}));
}

// A known endpoint is answered at once from the book, yet the request is still registered so that
// later changes reach it. Its timer removes the sender again.
boost::asio::awaitable<void> on_send_addrs(Service& s, message::SendAddrs& m) {
    const std::size_t request_id = ++s.last_id;
    TLOG_TRACE(kLogTarget, s.span, {{"endpoint_id", m.endpoint_id}}, "Mdns Message::SendAddrs");
    if (auto known = s.book.find(m.endpoint_id); known != s.book.end()) {
        TLOG_DEBUG(kLogTarget, s.span, {{"item", known->second.item.debug_string()}}, "sending AddressLookupItem");
        LookupResult result(known->second.item);
        (void)co_await m.results.send(std::move(result));
    }
    s.senders[m.endpoint_id].emplace(request_id, std::move(m.results));
    s.timeouts.spawn(s.executor, resolution_timer(s.clock, s.timeout, s.self_sender, m.endpoint_id, request_id));
}

// Erasing the sender closes the result channel, which is what ends the ResolveStream. The request
// id keeps other resolutions of the same endpoint open.
void on_timeout(Service& s, const message::Timeout& m) {
    TLOG_TRACE(kLogTarget, s.span, {{"endpoint_id", m.endpoint_id}}, "Mdns Message::Timeout");
    // Finished timers are collected here, so the set holds only running ones and a few just ended.
    while (s.timeouts.try_join_next()) {
    }
    auto it = s.senders.find(m.endpoint_id);
    if (it == s.senders.end()) return;
    it->second.erase(m.request_id);
    if (it->second.empty()) s.senders.erase(it);
}

boost::asio::awaitable<void> handle(Service& s, Message& m) {
    // The case numbers follow the order of the alternatives in Message, so the two must be changed
    // together.
    switch (m.index()) {
    case 0: co_await on_discovered(s, std::get<0>(m)); break;
    case 1: co_await on_send_addrs(s, std::get<1>(m)); break;
    case 2: on_timeout(s, std::get<2>(m)); break;
    case 3:
        TLOG_TRACE(kLogTarget, s.span, "Mdns Message::Subscribe");
        s.subscribers.push_back(std::move(std::get<3>(m).events));
        break;
    }
}

boost::asio::awaitable<void> run_service(std::unique_ptr<Service> sp) {
    Service& s = *sp;
    for (;;) {
        TLOG_TRACE(kLogTarget, s.span, {{"endpoint_addrs", book_debug(s)}}, "Mdns Service loop tick");
        bool watching = true;
        for (;;) {
            // The watch takes part only while `watching` is true; otherwise the loop waits for the
            // inbox alone.
            auto r = co_await async::select_random(s.inbox.on_recv(), async::when(watching, s.watcher.on_changed()));
            if (r.index() == 0) {
                auto& m = std::get<0>(r);
                // The task holds a sender of its own, so the inbox never closes while it runs.
                if (!m) co_return;
                try {
                    co_await handle(s, *m);
                } catch (const boost::system::system_error& e) {
                    // Cancellation arrives as this error and has to leave the coroutine; if it
                    // were logged like the others, the task would carry on after being aborted.
                    if (e.code() == boost::asio::error::operation_aborted) throw;
                    TLOG_ERROR(kLogTarget, s.span, "mdns message failed: {}", e.what());
                } catch (const std::exception& e) {
                    // One message's failure (out of memory) must not end the lookup.
                    TLOG_ERROR(kLogTarget, s.span, "mdns message failed: {}", e.what());
                }
                break;
            }
            auto data = std::get<1>(r) ? s.watcher.get() : std::nullopt;
            if (!data) {
                // Reached when the watch has ended or holds no data yet. Leaving it out until the
                // next message keeps a finished watch from making this loop spin.
                watching = false;
                continue;
            }
            TLOG_TRACE(kLogTarget, s.span, {{"data", *data}}, "Mdns address changed");
            announce(*s.engine, *data, s.filter);
            break;
        }
    }
}

// Takes its arguments by value, because the coroutine can outlive the callback whose references
// they were copied from.
boost::asio::awaitable<void> forward_report(async::Sender<Message> inbox, std::string name, PeerReport report) {
    Message m = message::Discovered{std::move(name), std::move(report)};
    (void)co_await inbox.send(std::move(m));
}

// The engine's callback: never waits; each report travels to the inbox in a task of its own.
struct DiscoveryForwarder {
    async::Sender<Message> inbox;
    boost::asio::any_io_executor executor;

    void operator()(const std::string& name, const PeerReport& report) const {
        TLOG_TRACE(kLogTarget, {{"endpoint_id", name}, {"peer", report.debug_string()}},
                   "Received peer information from Mdns");
        async::spawn(executor, forward_report(inbox, name, report)).detach();
    }
};

// Sends nothing until next() is first called, so a stream that is never polled costs the service
// no request and starts no timer.
class ResolveStream final : public ItemStream {
public:
    ResolveStream(async::Sender<Message> inbox, EndpointId id)
        : inbox_(std::move(inbox)), id_(id) {
        auto [tx, rx] = async::channel<LookupResult>(kResultCapacity);
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    boost::asio::awaitable<std::optional<LookupResult>> next() override {
        if (tx_) {
            // First poll: hand the request to the service; the stream then holds no sender of its own.
            Message m = message::SendAddrs{id_, std::move(*tx_)};
            // Emptying it marks the request as made, so later calls go straight to recv(). A
            // sender kept here would hold the channel open, and the stream would not end after the
            // time-out.
            tx_.reset();
            (void)co_await inbox_->send(std::move(m));
            inbox_.reset();
        }
        co_return co_await rx_->recv();
    }

private:
    std::optional<async::Sender<Message>> inbox_;
    EndpointId id_;
    std::optional<async::Sender<LookupResult>> tx_;
    std::optional<async::Receiver<LookupResult>> rx_;
};

}  // namespace

// ---- builder and lookup --------------------------------------------------------------------------------

Expected<std::unique_ptr<MdnsAddressLookup>, Error> MdnsAddressLookupBuilder::build(
    const BoundEndpoint& endpoint) const {
    TLOG_DEBUG(kLogTarget, "Creating new Mdns service");
    const boost::asio::any_io_executor executor = endpoint.executor();
    const async::Clock clock = endpoint.clock();
    const EndpointId endpoint_id = endpoint.secret_key().public_key();
    const Duration timeout = resolution_timeout(interval);
    // The sender ends up in three places: the engine's callback, the service's self_sender and the
    // lookup object.
    auto [inbox_tx, inbox_rx] = async::channel<Message>(kInboxCapacity);
    EngineOptions options;
    options.service_name = service_name;
    options.peer_name = peer_name(endpoint_id);
    options.cadence = interval;
    options.scheduling_factor = kSchedulingFactor;
    options.callback = DiscoveryForwarder{inbox_tx, executor};
    options.executor = executor;
    options.clock = clock;
    auto engine = starter(std::move(options));
    // Returning here leaves no service task behind, as it is spawned only after the engine has
    // started. Reports that arrive in between wait in the inbox.
    if (!engine) {
        return unexpected(taln::address_lookup::builder_user_error(kProvenance, std::move(engine).error()));
    }

    auto [local_tx, local_rx] = async::watch<std::optional<EndpointData>>(std::nullopt);
    std::shared_ptr<DiscoveryEngine> shared_engine = std::move(*engine);
    auto service = std::unique_ptr<Service>(new Service{
        .watcher = std::move(local_rx),
        .timeout = timeout,
        .engine = shared_engine,
        .inbox = std::move(inbox_rx),
        .self_sender = inbox_tx,
        .filter = filter,
        .self = endpoint_id,
        .clock = clock,
        .executor = executor,
        .span = TSPAN_INFO(kLogTarget, "mdns"),
    });
    auto handle = async::spawn(executor, run_service(std::move(service)));
    return std::unique_ptr<MdnsAddressLookup>(new MdnsAddressLookup(
        std::move(handle), std::move(shared_engine), std::move(inbox_tx), advertise, std::move(local_tx)));
}

Expected<BoxedAddressLookup, Error> MdnsAddressLookupBuilder::into_address_lookup(
    const BoundEndpoint& endpoint) && {
    auto built = build(endpoint);
    if (!built) return unexpected(std::move(built).error());
    return BoxedAddressLookup(std::move(*built));
}

MdnsAddressLookup::MdnsAddressLookup(async::TaskHandle<void> handle, std::shared_ptr<DiscoveryEngine> engine,
                                     async::Sender<Message> sender, bool advertise,
                                     async::WatchSender<std::optional<EndpointData>> local_addrs)
    : handle_(std::move(handle)),
      engine_(std::move(engine)),
      sender_(std::move(sender)),
      advertise_(advertise),
      local_addrs_(std::move(local_addrs)) {}

MdnsAddressLookup::~MdnsAddressLookup() { stop(); }

// Called by the destructor too, and engine_ is not cleared, so the engine's stop() must accept a
// second call.
void MdnsAddressLookup::stop() {
    // The goodbye first, here and now: the task is only cancelled, and may never run again.
    if (engine_) engine_->stop();
    handle_.abort();
}

std::string MdnsAddressLookup::debug_string() const {
    auto data = local_addrs_.get();
    return fmt::format("MdnsAddressLookup {{ handle: .., sender: .., advertise: {}, local_addrs: {} }}", advertise_,
                       data ? fmt::format("Some({})", *data) : "None");
}

// Only replaces the watched value. If it is called several times before the service task looks,
// the latest data is what gets announced.
void MdnsAddressLookup::publish(const EndpointData& data) {
    if (!advertise_) return;
    local_addrs_.send(data);
}

BoxedItemStream MdnsAddressLookup::resolve(const EndpointId& id) {
    return std::make_unique<ResolveStream>(sender_, id);
}

// Returns once the message is queued, possibly before the service has handled it; the subscriber
// is added when its turn in the inbox comes.
boost::asio::awaitable<async::Receiver<DiscoveryEvent>> MdnsAddressLookup::subscribe() {
    auto [tx, rx] = async::channel<DiscoveryEvent>(kEventCapacity);
    Message m = message::Subscribe{std::move(tx)};
    (void)co_await sender_.send(std::move(m));
    // `rx` is a structured binding, which is not moved implicitly on return, so the std::move is
    // needed.
    co_return std::move(rx);
}

}  // namespace taln_mdns

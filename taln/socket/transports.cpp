/*
 * Moves datagrams between the socket and its IP, relay and custom transports. Binding turns
 * configurations into transports, from which the receive sources, the sender, the address watches
 * and the network-change sender are made. On receive, RecvMux polls the sources in the order
 * poll_order gives and stops at the first that has datagrams, with each datagram's origin written
 * as an Addr. On send, a FourTuple's kind picks the transport family, and for IP choose_ip_sender
 * then picks the socket by prefix, scope or default. A sender that reports would_block is awaited
 * through async_wait_writable and then tried again by the caller.
 */
#include "taln/socket/transports.hpp"

#include <cerrno>

#include "support/log/log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace taln::socket {

namespace {

// A default IpAddr is the IPv4 wildcard, the same value v4_any binds to, so this covers the
// wildcard of both families.
bool is_unspecified(const IpAddr& ip) {
    return ip == IpAddr{} || ip == IpAddr::v6({});
}

// The mapped form is ten zero bytes, two 0xff bytes and then the four IPv4 octets in bytes 12 to
// 15.
bool is_v4_mapped(const taln_base::Ipv6Octets& b) {
    for (int i = 0; i < 10; ++i) {
        if (b[i] != 0) return false;
    }
    return b[10] == 0xff && b[11] == 0xff;
}

IpAddr ip_of(const SocketAddr& a) {
    return a.is_v4() ? IpAddr::v4(a.ipv4()) : IpAddr::v6(a.ipv6());
}

}  // namespace

// Gives one peer one form, so that addresses of the same path compare equal: a mapped address
// becomes IPv4 with the same port, and any other IPv6 address is rebuilt without flow label and
// scope id.
SocketAddr canonical_addr(const SocketAddr& a) {
    if (a.is_v4()) return a;
    const auto& b = a.ipv6();
    if (is_v4_mapped(b)) return SocketAddr::v4({b[12], b[13], b[14], b[15]}, a.port());
    return SocketAddr::v6(b, a.port());
}

// ---- Addr / FourTuple ----

const RelayUrl* Addr::relay_url() const {
    // The pointer leads into this Addr, so it must not be used after the Addr is gone or
    // reassigned; it is null for the other kinds.
    const auto* r = std::get_if<RelayPart>(&v_);
    return r ? &r->url : nullptr;
}
const EndpointId* Addr::relay_endpoint() const {
    const auto* r = std::get_if<RelayPart>(&v_);
    return r ? &r->id : nullptr;
}

std::string Addr::debug_string() const {
    // The switch on kind() is what makes the dereferences below valid, since each accessor is used
    // only for its own kind.
    switch (kind()) {
    case Kind::Ip: return fmt::format("Ip({})", ip()->to_string());
    case Kind::Relay: return fmt::format("Relay({}, {})", relay_url()->as_str(), relay_endpoint()->short_form().to_string());
    case Kind::Custom: break;
    }
    return fmt::format("Custom({})", custom()->to_string());
}

// Each factory fills only the fields of its own kind and leaves the rest empty. Readers must
// therefore check the kind before they touch a field.
FourTuple FourTuple::ip(const SocketAddr& remote, std::optional<IpAddr> local) {
    FourTuple t;
    t.kind_ = Kind::Ip;
    t.ip_remote_ = remote;
    t.ip_local_ = local;
    return t;
}
FourTuple FourTuple::relay(RelayUrl url, EndpointId endpoint_id) {
    FourTuple t;
    t.kind_ = Kind::Relay;
    t.url_ = std::move(url);
    t.endpoint_id_ = endpoint_id;
    return t;
}
FourTuple FourTuple::custom(CustomAddr remote, std::optional<CustomAddr> local) {
    FourTuple t;
    t.kind_ = Kind::Custom;
    t.custom_remote_ = std::move(remote);
    t.custom_local_ = std::move(local);
    return t;
}

Addr FourTuple::remote() const {
    // The optionals are dereferenced unchecked: the factories set url_ and endpoint_id_ together
    // with Kind::Relay, and custom_remote_ with Kind::Custom.
    switch (kind_) {
    case Kind::Ip: return Addr::ip(ip_remote_);
    case Kind::Relay: return Addr::relay(*url_, *endpoint_id_);
    case Kind::Custom: break;
    }
    return Addr::custom(*custom_remote_);
}

// Short form for logs: a known local address stands before the arrow, and without one just the
// remote is printed. A relay endpoint id is shortened, so the text does not identify a path
// uniquely.
std::string FourTuple::to_string() const {
    switch (kind_) {
    case Kind::Ip:
        if (ip_local_) return fmt::format("Ip({}->{})", ip_local_->to_string(), ip_remote_.to_string());
        return fmt::format("Ip({})", ip_remote_.to_string());
    case Kind::Relay: return fmt::format("Relay({}, {})", url_->as_str(), endpoint_id_->short_form().to_string());
    case Kind::Custom: break;
    }
    if (custom_local_) return fmt::format("Custom({}->{})", custom_local_->to_string(), custom_remote_->to_string());
    return fmt::format("Custom({})", custom_remote_->to_string());
}

std::string FourTuple::debug_string() const {
    switch (kind_) {
    case Kind::Ip:
        return fmt::format("Ip {{ remote: {}, local: {} }}", ip_remote_.to_string(),
                           ip_local_ ? fmt::format("Some({})", ip_local_->to_string()) : "None");
    case Kind::Relay:
        return fmt::format("Relay {{ url: {}, endpoint_id: {} }}", url_->as_str(), endpoint_id_->short_form().to_string());
    case Kind::Custom: break;
    }
    return fmt::format("Custom {{ remote: {}, local: {} }}", custom_remote_->to_string(),
                       custom_local_ ? fmt::format("Some({})", custom_local_->to_string()) : "None");
}

// ---- ip::Config ----

namespace ip {

// A prefix length of 0 makes contains() accept every address of the family, and it puts the socket
// behind all narrower ones when bind sorts.
Config Config::v4_any(std::uint16_t port, bool required, bool is_default) {
    return Config{.v6 = false, .net_addr = IpAddr{}, .prefix_len = 0, .scope_id = 0, .port = port,
                  .is_required = required, .is_default = is_default};
}
Config Config::v6_any(std::uint16_t port, bool required, bool is_default) {
    return Config{.v6 = true, .net_addr = IpAddr::v6({}), .prefix_len = 0, .scope_id = 0, .port = port,
                  .is_required = required, .is_default = is_default};
}

SocketAddr Config::bind_addr() const {
    if (!v6) return SocketAddr::v4(net_addr.v4_octets(), port);
    // The scope id has to go into the bind address, because a link-local IPv6 address is ambiguous
    // without its interface.
    return SocketAddr::v6(net_addr.v6_octets(), port, 0, scope_id);
}

bool Config::contains(const IpAddr& addr) const {
    // An address of the other family never matches, not even under a prefix length of 0. Both
    // families are then read through v6_octets, so for IPv4 the comparison counts on the four
    // octets standing first.
    if (addr.is_v6() != v6) return false;
    const std::size_t bytes = v6 ? 16 : 4;
    // Capping the prefix at the address width keeps the index in range: an IPv4 prefix length of
    // 40 is compared as 32.
    const std::size_t prefix = std::min<std::size_t>(prefix_len, bytes * 8);
    const auto& a = addr.v6_octets();
    const auto& n = net_addr.v6_octets();
    for (std::size_t bit = 0; bit < prefix; ++bit) {
        // Bits count from the top of each byte. For a prefix length of 20 the last bit is 19,
        // which lies in byte 2 under mask 0x80 >> 3 = 0x10.
        const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
        if ((a[bit / 8] & mask) != (n[bit / 8] & mask)) return false;
    }
    return true;
}

std::string Config::debug_string() const {
    if (!v6) {
        return fmt::format("V4 {{ ip_net: {}/{}, port: {}, is_required: {}, is_default: {} }}", net_addr.to_string(),
                           prefix_len, port, is_required, is_default);
    }
    return fmt::format("V6 {{ ip_net: {}/{}, scope_id: {}, port: {}, is_required: {}, is_default: {} }}",
                       net_addr.to_string(), prefix_len, scope_id, port, is_required, is_default);
}

}  // namespace ip

// ---- IpTransport ----

IpTransport::IpTransport(ip::Config config, support::udp::Socket socket, std::shared_ptr<metrics::Metrics> metrics)
    : config_(std::move(config)),
      socket_(std::make_shared<support::udp::Socket>(std::move(socket))),
      metrics_(std::move(metrics)) {
    // The watch starts with the address the socket really has, so a configured port of 0 already
    // shows as the port the system chose. The receiving half is dropped here; watchers subscribe
    // through the sender.
    auto [tx, rx] = support::async::watch<SocketAddr>(socket_->local_addr());
    local_addr_tx_ = std::make_shared<support::async::WatchSender<SocketAddr>>(std::move(tx));
}

// Fills slots and infos in parallel: infos[i] describes slots[i], so infos must have room for as
// many entries as the socket can return. A count of zero means nothing was waiting and becomes
// pending.
RecvPoll IpTransport::poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) {
    auto n = socket_->try_receive(slots);
    if (!n) return RecvPoll::failed(std::move(n).error());
    if (*n == 0) return RecvPoll::pending();
    for (std::size_t i = 0; i < *n; ++i) {
        // The socket reports IPv4 peers as plain IPv4 (also on a dual-stack socket); IPv6 sources lose
        // flow label and scope in the path's address, while the slot keeps them.
        infos[i].remote = Addr::ip(canonical_addr(slots[i].source));
        // The caller may pass the same array again, so a local address left from an earlier
        // datagram has to be cleared.
        infos[i].local.reset();
    }
    return RecvPoll::ready(*n);
}

boost::asio::awaitable<void> IpTransport::wait_readable() {
    auto r = co_await socket_->async_wait_readable();
    (void)r;  // an error shows in the next poll_recv
}

support::Expected<void, support::Error> IpTransport::rebind() {
    // Read before the rebind, because the trace line below needs the address that is about to be
    // replaced.
    const SocketAddr old = local_addr_tx_->get();
    auto r = socket_->rebind();
    // On failure the watch is left alone, so its readers keep seeing the last address that was
    // published.
    if (!r) {
        TLOG_WARN("taln::socket::transports", "failed to rebind {}", r.error().debug_string());
        return support::unexpected(std::move(r).error());
    }
    // Sent only after the rebind succeeded; this is how watchers learn of a changed address or
    // port.
    local_addr_tx_->send(r->local);
    TLOG_TRACE("taln::socket::transports::ip", "rebound from {} to {}", old.to_string(), r->local.to_string());
    return {};
}

// ---- IpSender ----

bool IpSender::matches_path(const SocketAddr& remote, const std::optional<IpAddr>& local) const {
    // A given local address decides alone: its family must fit, and the socket must be bound to
    // the wildcard or to exactly that address. The remote and the prefix are not looked at.
    if (local) {
        if (local->is_v6() != config_.v6) return false;
        return is_unspecified(config_.net_addr) || config_.net_addr == *local;
    }
    // Without a local address the remote decides, by lying inside the socket's configured network.
    if (!config_.v6) return remote.is_v4() && config_.contains(ip_of(remote));
    if (!remote.is_v6()) return false;
    if (config_.contains(ip_of(remote))) return true;
    const auto& b = remote.ipv6();
    // Link-local is fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. A
    // second byte of 0xbf passes, as 0xbf & 0xc0 = 0x80, while 0xc0 does not. Such a remote
    // belongs to the socket with the same scope id even when the prefix does not cover it.
    const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
    return link_local && remote.scope_id() == config_.scope_id;
}

support::Expected<SendStatus, support::Error> IpSender::try_send(const SocketAddr& remote,
                                                                 const std::optional<IpAddr>& local,
                                                                 const Transmit& t) {
    // The copy lets the destination and source change without touching the caller's Transmit; the
    // payload is a span, so its bytes are not copied.
    Transmit out = t;
    // Only an IPv4-mapped destination changes form; the socket converts to its own family.
    out.destination = remote.is_v6() && is_v4_mapped(remote.ipv6()) ? canonical_addr(remote) : remote;
    out.src_ip = local;
    auto r = sender_.try_send(out);
    if (!r) return r;
    // Only a datagram that was sent counts, so one that is offered again after would_block is not
    // counted twice.
    if (*r == SendStatus::sent) {
        (remote.is_v4() ? metrics_->send_ipv4 : metrics_->send_ipv6).inc(t.contents.size());
    }
    return r;
}

boost::asio::awaitable<void> IpSender::async_wait_writable() {
    // The result is dropped, as in wait_readable; the caller learns of a failure from its next
    // try_send.
    auto r = co_await sender_.async_wait_writable();
    (void)r;
}

// ---- IpTransports ----

support::Expected<IpTransports, support::Error> IpTransports::bind(const boost::asio::any_io_executor& ex,
                                                                   const std::vector<ip::Config>& configs,
                                                                   std::shared_ptr<metrics::Metrics> metrics,
                                                                   support::udp::BindFn bind_fn) {
    IpTransports out;
    // Indexed by the config's v6 flag: entry 0 is IPv4, entry 1 is IPv6.
    bool have_default[2] = {false, false};
    for (const auto& c : configs) {
        const SocketAddr addr = c.bind_addr();
        TLOG_DEBUG("taln::socket::transports::ip", {{"addr", addr.to_string()}}, "binding");
        // With v6_only the IPv6 socket leaves IPv4 alone, so sockets of both families can bind the
        // same port number.
        support::udp::BindOptions opts{.addr = addr, .v6_only = true};
        // A burst of a wide congestion window outruns the default receive buffer (about 200 KiB) while
        // the reader is busy: drops there read as congestion and shrink the window for nothing.
        opts.recv_buffer_size = 4 * 1024 * 1024;
        opts.send_buffer_size = 4 * 1024 * 1024;
        opts.bind_fn = bind_fn;
        auto sock = support::udp::Socket::bind(ex, opts);
        if (!sock) {
            TLOG_DEBUG("taln::socket::transports::ip", {{"addr", addr.to_string()}}, "failed to bind: {}",
                       sock.error().to_string());
            // A required socket ends the whole bind, and the sockets bound so far are released
            // with `out`. A failed optional one is skipped and the loop goes on.
            if (c.is_required) return support::unexpected(std::move(sock).error());
            TLOG_INFO("taln::socket::transports::ip", "ignoring non required bind failure: {}",
                      sock.error().debug_string());
            continue;
        }
        const SocketAddr local = sock->local_addr();
        TLOG_DEBUG("taln::socket::transports::ip", {{"addr", addr.to_string()}, {"local_addr", local.to_string()}},
                   "successfully bound");
        // Checked only after the bind succeeded, so an optional default that failed does not take
        // the place of a later default of the same family.
        if (c.is_default) {
            if (have_default[c.v6]) {
                return support::unexpected(support::Error::with_message(
                    IoErrorKind::Other,
                    c.v6 ? "can only have a single IPv6 default transport" : "can only have a single IPv4 default transport"));
            }
            have_default[c.v6] = true;
        }
        auto t = std::make_shared<IpTransport>(c, std::move(*sock), metrics);
        (c.v6 ? out.v6 : out.v4).push_back(std::move(t));
    }
    // choose_ip_sender takes the first match, so the narrowest network must come first: a prefix
    // length of 24 before 8, and 8 before 0. The sort is stable, which keeps sockets of equal
    // length in the order they were configured.
    auto by_prefix = [](const std::shared_ptr<IpTransport>& a, const std::shared_ptr<IpTransport>& b) {
        return a->config().prefix_len > b->config().prefix_len;
    };
    std::stable_sort(out.v4.begin(), out.v4.end(), by_prefix);
    std::stable_sort(out.v6.begin(), out.v6.end(), by_prefix);
    // The default's index can be taken only now, because sorting moves the entries. The check
    // above allows one default per family, so the first hit is the one.
    for (std::size_t i = 0; i < out.v4.size(); ++i) {
        if (out.v4[i]->config().is_default) {
            out.default_v4_index = i;
            break;
        }
    }
    for (std::size_t i = 0; i < out.v6.size(); ++i) {
        if (out.v6[i]->config().is_default) {
            out.default_v6_index = i;
            break;
        }
    }
    return out;
}

// Returns the first sender whose matches_path accepts the path, else the default of the remote's
// family, else null. The pointer leads into the given vector and is valid only until that vector
// changes.
template <class S>
S* choose_ip_sender(std::vector<S>& v4, std::vector<S>& v6, std::optional<std::size_t> default_v4,
                    std::optional<std::size_t> default_v6, const SocketAddr& remote,
                    const std::optional<IpAddr>& local) {
    auto& list = remote.is_v4() ? v4 : v6;
    for (auto& s : list) {
        if (s.matches_path(remote, local)) return &s;
    }
    const auto def = remote.is_v4() ? default_v4 : default_v6;
    if (!def || *def >= list.size()) return nullptr;
    S& d = list[*def];
    // The default must fit the local address when one is given, else the remote. An IPv4 remote
    // with an IPv6 local address therefore gets no sender at all.
    const bool path_v6 = local ? local->is_v6() : remote.is_v6();
    if (d.config().is_default && d.config().v6 == path_v6) return &d;
    return nullptr;
}
// The template is defined in this source file, so each sender type used elsewhere needs an
// explicit instantiation like this one to link.
template IpSender* choose_ip_sender<IpSender>(std::vector<IpSender>&, std::vector<IpSender>&,
                                              std::optional<std::size_t>, std::optional<std::size_t>,
                                              const SocketAddr&, const std::optional<IpAddr>&);

// ---- Transports ----

namespace {

std::optional<taln_relay::EcnCodepoint> to_codepoint(Ecn ecn) {
    switch (ecn) {
    case Ecn::ect1: return taln_relay::EcnCodepoint::Ect1;
    case Ecn::ect0: return taln_relay::EcnCodepoint::Ect0;
    case Ecn::ce: return taln_relay::EcnCodepoint::Ce;
    // A datagram without ECN marking is passed to the relay as no codepoint.
    case Ecn::not_ect: break;
    }
    return std::nullopt;
}

// The receive side of a relay transport: its sources become relay addresses.
class RelayRecv final : public RecvSource {
public:
    explicit RelayRecv(std::shared_ptr<relay_transport::RelayTransport> t) : t_(std::move(t)) {}
    std::string debug_name() const override { return "RelayTransport"; }
    RecvPoll poll_recv(std::span<RecvSlot> slots, std::span<RecvInfo> infos) override {
        // The smaller span sets the limit, so that every datagram received has both a slot and an
        // info entry.
        const std::size_t n = std::min(slots.size(), infos.size());
        // The buffer only grows and is kept between polls, which saves allocating on each call.
        // The filler entries just give it its size; below, only the entries the transport reports
        // as received are read.
        if (sources_.size() < n) {
            sources_.resize(n, relay_transport::RelayRecvSource{RelayUrl::from_str("http://relay.invalid/").value(),
                                                                t_->my_endpoint_id()});
        }
        auto r = t_->poll_recv(slots.first(n), std::span<relay_transport::RelayRecvSource>(sources_).first(n));
        if (!r) return RecvPoll::failed(std::move(r).error());
        if (*r == 0) return RecvPoll::pending();
        // A relay path has no local address, hence the nullopt. Entry i of sources_ belongs to
        // slot i.
        for (std::size_t i = 0; i < *r; ++i) infos[i] = RecvInfo{Addr::relay(sources_[i].url, sources_[i].src), std::nullopt};
        return RecvPoll::ready(*r);
    }
    boost::asio::awaitable<void> wait_readable() override { co_await t_->readable(); }

private:
    std::shared_ptr<relay_transport::RelayTransport> t_;
    std::vector<relay_transport::RelayRecvSource> sources_;
};

}  // namespace

Transports::Transports(IpTransports ip, std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay,
                       std::vector<std::shared_ptr<CustomEndpoint>> custom)
    : ip_(std::move(ip)), relay_(std::move(relay)), custom_(std::move(custom)) {
    // Each relay gets one lasting receive source, since poll_order hands out raw pointers and each
    // source keeps its own buffer.
    for (const auto& r : relay_) relay_recv_.push_back(std::make_shared<RelayRecv>(r));
}

support::Expected<Transports, support::Error> Transports::bind(const boost::asio::any_io_executor& ex,
                                                               const std::vector<TransportConfig>& configs,
                                                               std::vector<std::shared_ptr<relay_transport::RelayTransport>> relay,
                                                               std::shared_ptr<metrics::Metrics> metrics) {
    // The user's defaults are gathered in a pass of their own, because a user's configuration may
    // stand after a built-in one that it replaces.
    bool user_default[2] = {false, false};
    for (const auto& c : configs) {
        if (c.kind == TransportConfig::Kind::Ip && c.user_set && c.ip.is_default) user_default[c.ip.v6] = true;
    }
    std::vector<ip::Config> kept;
    for (const auto& c : configs) {
        if (c.kind != TransportConfig::Kind::Ip) continue;
        // A user default removes the configurations of its family that the user did not set. With
        // a user IPv4 default, the built-in IPv4 entries go and the built-in IPv6 ones stay.
        if (c.user_set || !user_default[c.ip.v6]) kept.push_back(c.ip);
    }
    auto ip = IpTransports::bind(ex, kept, metrics);
    if (!ip) return support::unexpected(std::move(ip).error());
    std::vector<std::shared_ptr<CustomEndpoint>> custom;
    for (const auto& c : configs) {
        if (c.kind != TransportConfig::Kind::Custom || !c.custom) continue;
        auto ep = c.custom->bind();
        // Custom transports have no optional form: one that fails to bind fails the whole call.
        if (!ep) return support::unexpected(std::move(ep).error());
        custom.push_back(std::shared_ptr<CustomEndpoint>(std::move(*ep)));
    }
    return Transports(std::move(*ip), std::move(relay), std::move(custom));
}

// These are the configured addresses, so a port of 0 stays 0 here; the ports really in use come
// from local_addrs_watch.
std::vector<SocketAddr> Transports::ip_bind_addrs() const {
    std::vector<SocketAddr> out;
    for (const auto& t : ip_.v4) out.push_back(t->config().bind_addr());
    for (const auto& t : ip_.v6) out.push_back(t->config().bind_addr());
    return out;
}

LocalAddrsWatch Transports::local_addrs_watch() const {
    std::vector<support::async::WatchReceiver<SocketAddr>> ip;
    for (const auto& t : ip_.v4) ip.push_back(t->watch_local_addr());
    for (const auto& t : ip_.v6) ip.push_back(t->watch_local_addr());
    std::vector<support::async::WatchReceiver<std::vector<CustomAddr>>> custom;
    for (const auto& c : custom_) custom.push_back(c->watch_local_addrs());
    std::vector<RelayHomeAddr> relay;
    for (const auto& r : relay_) relay.push_back(RelayHomeAddr{r->home_relay().subscribe(), r->my_endpoint_id()});
    return LocalAddrsWatch(std::move(ip), std::move(custom), std::move(relay));
}

// The sender shares the transports rather than copying them, so a rebind through it acts on the
// very sockets that are being polled.
NetworkChangeSender Transports::create_network_change_sender() const {
    std::vector<std::shared_ptr<IpTransport>> ip(ip_.v4.begin(), ip_.v4.end());
    ip.insert(ip.end(), ip_.v6.begin(), ip_.v6.end());
    return NetworkChangeSender(std::move(ip), relay_);
}

// RecvMux stops at the first source with datagrams, so a fixed order would let a busy transport
// starve those behind it. Odd counters give IP, relay, custom; even ones give custom and relay
// reversed, then IP. The IP sockets keep their order among themselves. The pointers are valid
// while this object holds the transports.
std::vector<RecvSource*> Transports::poll_order(std::uint64_t counter) const {
    std::vector<RecvSource*> out;
    auto add_ip = [&] {
        for (const auto& t : ip_.v4) out.push_back(t.get());
        for (const auto& t : ip_.v6) out.push_back(t.get());
    };
    if (counter % 2 == 1) {
        add_ip();
        for (const auto& r : relay_recv_) out.push_back(r.get());
        for (const auto& c : custom_) out.push_back(c.get());
    } else {
        for (auto it = custom_.rbegin(); it != custom_.rend(); ++it) out.push_back(it->get());
        for (auto it = relay_recv_.rbegin(); it != relay_recv_.rend(); ++it) out.push_back(it->get());
        add_ip();
    }
    return out;
}

TransportsSender Transports::create_sender() const {
    TransportsSender s;
    // The senders must be in the same order as ip_.v4 and ip_.v6, because the default indices
    // copied below point into those lists.
    for (const auto& t : ip_.v4) s.v4_.emplace_back(t->config(), t->socket()->create_sender(), t->metrics());
    for (const auto& t : ip_.v6) s.v6_.emplace_back(t->config(), t->socket()->create_sender(), t->metrics());
    s.default_v4_ = ip_.default_v4_index;
    s.default_v6_ = ip_.default_v6_index;
    for (const auto& r : relay_) s.relay_.push_back(r->sender());
    // Zero stands for no custom transport yet. Limits of 10 and then 4 give 10 and then min(10, 4)
    // = 4.
    std::size_t min_custom = 0;
    for (const auto& c : custom_) {
        s.custom_.push_back(c->create_sender());
        const std::size_t m = c->max_transmit_segments();
        min_custom = min_custom == 0 ? m : std::min(min_custom, m);
    }
    s.custom_max_transmit_segments_ = min_custom;
    return s;
}

// One socket that may fragment is enough for true, as a datagram could leave through it.
bool Transports::may_fragment() const {
    for (const auto& t : ip_.v4) {
        if (t->socket()->may_fragment()) return true;
    }
    for (const auto& t : ip_.v6) {
        if (t->socket()->may_fragment()) return true;
    }
    return false;
}

// The largest value of the IP sockets, since a receive buffer has to fit whichever socket
// delivers. Without IP sockets the answer is 1, never 0.
std::size_t Transports::max_receive_segments() const {
    std::size_t m = 0;
    for (const auto& t : ip_.v4) m = std::max(m, t->socket()->max_receive_segments());
    for (const auto& t : ip_.v6) m = std::max(m, t->socket()->max_receive_segments());
    return m == 0 ? 1 : m;
}

// ---- Watches ----

LocalAddrsWatch::LocalAddrsWatch(std::vector<support::async::WatchReceiver<SocketAddr>> ip,
                                 std::vector<support::async::WatchReceiver<std::vector<CustomAddr>>> custom,
                                 std::vector<RelayHomeAddr> relay)
    : ip_(std::move(ip)), custom_(std::move(custom)), relay_(std::move(relay)) {}

// Lists IP, then custom, then relay addresses. Relays without a connected home relay are left out,
// so the list can be shorter than the number of watches.
std::vector<Addr> LocalAddrsWatch::get() const {
    std::vector<Addr> out;
    for (const auto& r : ip_) out.push_back(Addr::ip(canonical_addr(r.get())));
    for (const auto& r : custom_) {
        for (auto& c : r.get()) out.push_back(Addr::custom(std::move(c)));
    }
    for (const auto& r : relay_) {
        if (auto a = r.get()) out.push_back(std::move(*a));
    }
    return out;
}

// Only a connected home relay is an address: only then can anyone reach us through it.
std::optional<Addr> RelayHomeAddr::get() const {
    auto v = status.get();
    if (!v || v->state.kind() != relay_transport::RelayState::Kind::Connected) return std::nullopt;
    return Addr::relay(v->url, me);
}

std::optional<RelayUrl> LocalAddrsWatch::home_relay_url() const {
    // The first relay transport with a connected home relay wins; there is no URL while none is
    // connected.
    for (const auto& r : relay_) {
        if (auto a = r.get(); a && a->relay_url()) return *a->relay_url();
    }
    return std::nullopt;
}

// Joins one view per receiver. The relay views follow the raw status, so a change can fire
// although get() gives the same list as before, for example between two unconnected states.
support::async::detail::JoinedChangedBranch LocalAddrsWatch::on_changed() {
    std::vector<support::async::detail::WatchView> views;
    for (auto& r : ip_) views.push_back(r.view());
    for (auto& r : custom_) views.push_back(r.view());
    for (auto& r : relay_) views.push_back(r.status.view());
    return support::async::detail::JoinedChangedBranch(std::move(views));
}

boost::asio::awaitable<support::Expected<void, support::async::PublisherGone>> LocalAddrsWatch::changed() {
    // The branch is a local of the coroutine, so it lives until the await on it has finished.
    auto b = on_changed();
    co_return co_await support::async::detail::await_branch(b);
}

bool LocalAddrsWatch::has_changed() const {
    for (const auto& r : ip_) {
        if (r.has_changed()) return true;
    }
    for (const auto& r : custom_) {
        if (r.has_changed()) return true;
    }
    for (const auto& r : relay_) {
        if (r.status.has_changed()) return true;
    }
    return false;
}

// ---- NetworkChangeSender ----

std::optional<support::Error> NetworkChangeSender::rebind() {
    // A failure does not stop the loop: every socket gets its attempt, and the last error is
    // returned. Earlier errors appear only in the log line of IpTransport::rebind. An empty result
    // means all succeeded.
    std::optional<support::Error> last;
    for (const auto& t : ip_) {
        if (auto r = t->rebind(); !r) last = std::move(r).error();
    }
    return last;
}

void NetworkChangeSender::to_relays(const relay_transport::RelayActorMessage& msg) {
    for (const auto& r : relay_) r->send_actor_message(msg);
}

// ---- Sending ----

Transmit OwnedTransmit::view(const SocketAddr& dst) const {
    // The view borrows the payload, so this OwnedTransmit must outlive it. Null contents leave the
    // span empty, and the source address is not set.
    Transmit t;
    t.destination = dst;
    t.ecn = ecn;
    if (contents) t.contents = std::span<const std::uint8_t>(contents->data(), contents->size());
    t.segment_size = segment_size;
    return t;
}

// The custom senders sit behind pointers and must be cloned one by one, which is why this
// constructor is written by hand. A member added to the class has to be added here too, or copies
// will lack it.
TransportsSender::TransportsSender(const TransportsSender& o)
    : v4_(o.v4_),
      v6_(o.v6_),
      default_v4_(o.default_v4_),
      default_v6_(o.default_v6_),
      relay_(o.relay_),
      custom_max_transmit_segments_(o.custom_max_transmit_segments_) {
    for (const auto& c : o.custom_) custom_.push_back(c->clone());
}

TransportsSender& TransportsSender::operator=(const TransportsSender& o) {
    // Copies first and then moves, so a clone that throws leaves this sender unchanged. The line
    // relies on the class having a move assignment; without one it would call itself.
    if (this != &o) *this = TransportsSender(o);
    return *this;
}

support::Expected<SendStatus, support::Error> TransportsSender::try_send(const FourTuple& path, const Transmit& t) {
    switch (path.kind()) {
    case FourTuple::Kind::Ip: {
        IpSender* s = choose_ip_sender(v4_, v6_, default_v4_, default_v6_, path.ip_remote(), path.ip_local());
        if (s != nullptr) return s->try_send(path.ip_remote(), path.ip_local(), t);
        break;
    }
    case FourTuple::Kind::Relay: {
        if (relay_.empty()) break;
        std::optional<std::uint16_t> segment;
        // Segmentation applies only when there is more than one segment. With a segment size of
        // 1200, 3000 bytes go out as 1200, 1200 and 600, while a payload of 1200 is passed as a
        // single datagram.
        if (t.segment_size && *t.segment_size < t.contents.size()) segment = static_cast<std::uint16_t>(*t.segment_size);
        for (auto& r : relay_) {
            auto queued = r.try_send(path.endpoint_id(), path.relay_url(), t.contents, segment, to_codepoint(t.ecn));
            // An error ends the attempt at once, whereas a refusal without an error moves on to
            // the next relay. Only when all have refused does the caller get would_block.
            if (!queued) return support::unexpected(std::move(queued).error());
            if (*queued) return SendStatus::sent;
        }
        return SendStatus::would_block;
    }
    case FourTuple::Kind::Custom: {
        for (auto& c : custom_) {
            if (!c->is_valid_send_addr(path.custom_remote())) continue;
            auto st = c->try_send(path.custom_remote(), path.custom_local(), t);
            if (!st || *st == SendStatus::sent) return st;
        }
        break;
    }
    }
    // A path without a transport is reported as sent and the datagram is lost, which QUIC handles
    // like any other loss. With would_block the caller would spin, since async_wait_writable
    // returns at once for such a path.
    TLOG_TRACE("taln::socket::transports", {{"network_path", path.to_string()}}, "no valid transport available");
    return SendStatus::sent;
}

boost::asio::awaitable<void> TransportsSender::async_wait_writable(const FourTuple& path) {
    switch (path.kind()) {
    case FourTuple::Kind::Ip: {
        // This must be the same choice as in try_send, or the caller would wait for a socket other
        // than the one that blocked.
        IpSender* s = choose_ip_sender(v4_, v6_, default_v4_, default_v6_, path.ip_remote(), path.ip_local());
        if (s != nullptr) co_await s->async_wait_writable();
        co_return;
    }
    case FourTuple::Kind::Relay:
        if (!relay_.empty()) co_await relay_.front().ready();
        co_return;
    case FourTuple::Kind::Custom:
        for (auto& c : custom_) {
            if (c->is_valid_send_addr(path.custom_remote())) {
                co_await c->async_wait_writable();
                co_return;
            }
        }
        co_return;
    }
}

// Takes the smallest limit of the IP and custom senders, because a batch is sized before its path
// is known to every caller of this value. Limits of 64 and 10 give 10; zero means none seen yet,
// and the result is at least 1.
std::size_t TransportsSender::max_transmit_segments() const {
    std::size_t m = 0;
    for (const auto& s : v4_) m = m == 0 ? s.max_transmit_segments() : std::min(m, s.max_transmit_segments());
    for (const auto& s : v6_) m = m == 0 ? s.max_transmit_segments() : std::min(m, s.max_transmit_segments());
    if (custom_max_transmit_segments_ != 0 && (m == 0 || custom_max_transmit_segments_ < m)) {
        m = custom_max_transmit_segments_;
    }
    return m == 0 ? 1 : m;
}

// ---- Receive multiplexer ----

RecvMux::Result RecvMux::poll(std::span<RecvSource* const> order, std::span<RecvSlot> slots,
                              std::span<RecvInfo> infos) {
    // Polls the sources in turn and returns with the first that delivers; the ones behind it are
    // not polled in this round.
    std::size_t polled = 0;
    std::size_t failed = 0;
    bool ready_empty = false;
    for (RecvSource* src : order) {
        RecvPoll r = src->poll_recv(slots, infos);
        ++polled;
        switch (r.kind) {
        case RecvPoll::Kind::ready:
            if (r.n > 0) {
                consecutive_total_failures_ = 0;
                // The last field is the position of the source in `order`: when the third one
                // delivers, polled is 3 and the index is 2. The count is capped so that the caller
                // never reads past its slots.
                return Result{Outcome::datagrams, std::min(r.n, slots.size()), std::nullopt, polled - 1};
            }
            ready_empty = true;
            break;
        case RecvPoll::Kind::pending: break;
        case RecvPoll::Kind::error:
            ++failed;
            TLOG_DEBUG("taln::socket::transports", {{"transport", src->debug_name()}}, "recv error: {}",
                       r.error ? r.error->to_string() : std::string());
            break;
        }
    }
    // Every source polled has failed; a single one that was merely pending prevents this. An empty
    // order also lands here, as 0 equals 0.
    if (failed == polled) {
        ++consecutive_total_failures_;
        // The limit counts tolerated rounds, so the shutdown comes one round later, when the
        // remaining count in this line has reached 0. The casts keep the subtraction signed.
        TLOG_DEBUG("taln::socket::transports", "All transports failed to receive ({} remaining)",
                   static_cast<std::int64_t>(kMaxConsecutiveTotalFailures + 1) -
                       static_cast<std::int64_t>(consecutive_total_failures_));
        if (consecutive_total_failures_ > kMaxConsecutiveTotalFailures) {
            TLOG_WARN("taln::socket::transports", "All transports failed to receive. QUIC endpoint will be shutdown.");
            // Caused by the system's error for it, which is what the QUIC driver acts on.
            return Result{Outcome::network_down, 0,
                          support::Error::with_message(IoErrorKind::NetworkDown, "All transports failed to receive",
                                                       support::Error::from_errno(ENETDOWN))};
        }
        // Below the limit a failed round answers ready_empty rather than pending, so it is not
        // mistaken for sockets that are simply quiet.
        return Result{Outcome::ready_empty, 0, std::nullopt};
    }
    // At least one source worked, which ends the streak even if others failed in the same round.
    consecutive_total_failures_ = 0;
    return Result{ready_empty ? Outcome::ready_empty : Outcome::pending, 0, std::nullopt};
}

}  // namespace taln::socket

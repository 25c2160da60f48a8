#include "taln_mdns/engine.hpp"

#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace taln_mdns {

namespace asio = boost::asio;
using support::Error;
using support::Expected;
using support::unexpected;

namespace {

constexpr std::string_view kTarget = "taln_mdns::engine";
// Any datagram fits; mDNS packets are at most 9000 bytes, unicast ones up to the UDP limit.
constexpr std::size_t kRecvBuffer = 65536;

struct Shared {
    Shared(asio::ip::udp::socket s, MdnsCore c, support::async::Clock clk, DiscoveryCallback cb)
        : socket(std::move(s)), core(std::move(c)), clock(std::move(clk)), callback(std::move(cb)) {}

    // Waited on by the driver task only; datagrams are sent under `m` from whichever thread holds it.
    asio::ip::udp::socket socket;
    std::mutex m;
    MdnsCore core;               // under m
    bool rescan = false;         // under m: read the interfaces again
    ino_t netns = 0;             // the network namespace the socket lives in
    std::vector<unsigned> joined;  // under m: interfaces whose group membership is in place
    support::async::Notify wake;
    support::async::Clock clock;
    DiscoveryCallback callback;
};

// The calling thread's network namespace (0 when unknown).
ino_t current_netns() {
    struct stat st {};
    if (::stat("/proc/thread-self/ns/net", &st) != 0) return 0;
    return st.st_ino;
}

std::uint8_t prefix_length(const sockaddr* mask) {
    if (mask == nullptr) return 0;
    std::uint8_t bits = 0;
    auto count = [&](const std::uint8_t* b, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) bits = static_cast<std::uint8_t>(bits + std::popcount(b[i]));
    };
    if (mask->sa_family == AF_INET) {
        count(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
    } else if (mask->sa_family == AF_INET6) {
        count(reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
    }
    return bits;
}

// The interfaces that are up and multicast-capable and have an IPv4 address (the group is IPv4), with all
// their addresses and prefixes. A loopback interface counts only when multicast is switched on for it.
std::vector<Interface> scan_interfaces() {
    std::vector<Interface> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    std::map<std::string, Interface> by_name;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
        const unsigned index = ::if_nametoindex(i->ifa_name);
        if (index == 0) continue;
        Interface& iface = by_name[i->ifa_name];
        iface.index = index;
        iface.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        IpAddr ip;
        if (family == AF_INET) {
            std::array<std::uint8_t, 4> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
            ip = IpAddr::v4(b);
        } else {
            std::array<std::uint8_t, 16> b{};
            std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
            ip = IpAddr::v6(b);
        }
        iface.addrs.emplace_back(ip, prefix_length(i->ifa_netmask));
    }
    ::freeifaddrs(list);
    for (auto& [name, iface] : by_name) {
        const bool has_v4 = std::any_of(iface.addrs.begin(), iface.addrs.end(), [](const auto& a) { return a.first.is_v4(); });
        if (has_v4) out.push_back(std::move(iface));
    }
    return out;
}

void join_group(Shared& s, unsigned index) {
    if (std::find(s.joined.begin(), s.joined.end(), index) != s.joined.end()) return;
    ip_mreqn req{};
    std::memcpy(&req.imr_multiaddr, kMdnsGroupV4.data(), 4);
    req.imr_ifindex = static_cast<int>(index);
    if (::setsockopt(s.socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0 ||
        errno == EADDRINUSE) {
        s.joined.push_back(index);
    } else {
        TLOG_DEBUG(kTarget, "joining the mDNS group on interface {} failed: {}", index, std::strerror(errno));
    }
}

// Under s.m.
void use_interfaces(Shared& s, Instant now) {
    // The interfaces are read in the calling thread's namespace: from a thread in another one (a test
    // that made the engine inside a namespace of its own) they would be another network's.
    if (current_netns() != s.netns) return;
    auto interfaces = scan_interfaces();
    for (const auto& iface : interfaces) join_group(s, iface.index);
    // Only where the group is joined: elsewhere nothing would be heard.
    std::erase_if(interfaces, [&](const Interface& i) {
        return std::find(s.joined.begin(), s.joined.end(), i.index) == s.joined.end();
    });
    s.core.set_interfaces(std::move(interfaces), now);
}

Expected<asio::ip::udp::socket, Error> open_socket(const asio::any_io_executor& ex) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    auto fail = [&](std::string_view step) {
        return unexpected(Error::from_error_code(ec).context(fmt::format("mdns socket: {}", step)));
    };
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return fail("open");
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("reuse address");
    const int fd = s.native_handle();
    int one = 1;
    int zero = 0;
    int hops = 255;
    // Other responders on this host share the port.
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
    if (ec) return fail("bind");
    auto set = [&](int level, int name, const int& value, std::string_view step) -> bool {
        if (::setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
        ec = boost::system::error_code(errno, boost::system::system_category());
        (void)step;
        return false;
    };
    if (!set(IPPROTO_IP, IP_MULTICAST_TTL, hops, "multicast hops")) return fail("multicast hops");
    // Other engines on this host hear us through the loop; our own copies are recognised by the core.
    if (!set(IPPROTO_IP, IP_MULTICAST_LOOP, one, "multicast loopback")) return fail("multicast loopback");
    // The interface each datagram came in on, and whether it was sent to the group.
    if (!set(IPPROTO_IP, IP_PKTINFO, one, "packet info")) return fail("packet info");
    // Only the memberships of this socket, not those other programs joined elsewhere.
    (void)set(IPPROTO_IP, IP_MULTICAST_ALL, zero, "multicast all");
    s.non_blocking(true, ec);
    if (ec) return fail("non-blocking");
    return s;
}

// Under s.m. Never blocks: a datagram the system cannot take now is lost, as multicast may be.
void send_one(Shared& s, const Transmit& t) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (t.unicast) {
        if (!t.unicast->first.is_v4()) return;
        std::memcpy(&to.sin_addr, t.unicast->first.v4_octets().data(), 4);
        to.sin_port = htons(t.unicast->second);
    } else {
        std::memcpy(&to.sin_addr, kMdnsGroupV4.data(), 4);
        to.sin_port = htons(kMdnsPort);
    }
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
    iovec iov{const_cast<std::uint8_t*>(t.bytes.data()), t.bytes.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(t.ifindex);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    if (::sendmsg(s.socket.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
        TLOG_TRACE(kTarget, "send on interface {} failed: {}", t.ifindex, std::strerror(errno));
    }
}

// Reads one waiting datagram into `buf`: its length and how it arrived, or nothing when none waits.
std::optional<std::pair<std::size_t, Arrival>> receive_one(Shared& s, std::vector<std::uint8_t>& buf) {
    sockaddr_in from{};
    alignas(cmsghdr) std::array<char, 256> control{};
    iovec iov{buf.data(), buf.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(s.socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Arrival a;
    std::array<std::uint8_t, 4> src{};
    std::memcpy(src.data(), &from.sin_addr, 4);
    a.source = IpAddr::v4(src);
    a.source_port = ntohs(from.sin_port);
    a.to_group = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
        in_pktinfo info{};
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        a.ifindex = static_cast<std::uint32_t>(info.ipi_ifindex);
        a.to_group = std::memcmp(&info.ipi_addr, kMdnsGroupV4.data(), 4) == 0;
    }
    // Truncated datagrams are not read at all.
    if ((msg.msg_flags & MSG_TRUNC) != 0) return std::make_pair(std::size_t{0}, a);
    return std::make_pair(static_cast<std::size_t>(n), a);
}

asio::awaitable<void> wait_readable(asio::ip::udp::socket* socket) {
    co_await socket->async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

// Returns false once the core has stopped.
bool step(Shared& s, std::vector<std::pair<std::string, PeerReport>>& events, std::optional<Instant>& deadline) {
    std::lock_guard lock(s.m);
    auto now = s.clock.now();
    if (s.rescan && !s.core.stopped()) {
        s.rescan = false;
        use_interfaces(s, now);
    }
    if (auto t = s.core.poll_timeout(); t && *t <= now) s.core.handle_timeout(now);
    // Sent under the lock, so that nothing of ours can follow a goodbye sent by stop().
    while (auto t = s.core.poll_transmit()) send_one(s, *t);
    while (auto e = s.core.poll_event()) events.push_back(std::move(*e));
    deadline = s.core.poll_timeout();
    return deadline.has_value();
}

asio::awaitable<void> drive(std::shared_ptr<Shared> s) {
    std::vector<std::uint8_t> buf(kRecvBuffer);
    std::vector<std::pair<std::string, PeerReport>> events;
    try {
        for (;;) {
            std::optional<Instant> deadline;
            bool running = step(*s, events, deadline);
            for (const auto& [name, report] : events) s->callback(name, report);
            events.clear();
            if (!running) co_return;

            auto r = co_await support::async::select_biased(
                support::async::on_await(wait_readable(&s->socket)), s->wake.notified(),
                support::async::on_sleep_until(s->clock, *deadline));
            if (r.index() != 0) continue;
            while (auto got = receive_one(*s, buf)) {
                if (got->first == 0) continue;
                std::lock_guard lock(s->m);
                s->core.handle_datagram(std::span(buf.data(), got->first), got->second, s->clock.now());
            }
        }
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        TLOG_ERROR(kTarget, "mdns engine stopped: {}", e.what());
    } catch (const std::exception& e) {
        TLOG_ERROR(kTarget, "mdns engine stopped: {}", e.what());
    }
}

class MdnsEngine final : public DiscoveryEngine {
public:
    MdnsEngine(std::shared_ptr<Shared> s, support::async::TaskHandle<void> task)
        : s_(std::move(s)), task_(std::move(task)) {}

    // The driver ends by itself once it sees the core stopped; it holds what it uses.
    ~MdnsEngine() override {
        stop();
        task_.detach();
    }

    void remove_all_addrs() override {
        with_core([](MdnsCore& c, Instant now) { c.remove_all_addrs(now); });
    }
    void add_addrs(std::uint16_t port, std::vector<IpAddr> ips) override {
        with_core([&](MdnsCore& c, Instant now) { c.add_addrs(port, ips, now); });
    }
    Expected<void, TxtAttrError> set_txt_attr(std::string_view key, std::optional<std::string> value) override {
        Expected<void, TxtAttrError> r;
        with_core([&](MdnsCore& c, Instant now) { r = c.set_txt_attr(key, std::move(value), now); });
        return r;
    }
    void remove_txt_attr(std::string_view key) override {
        with_core([&](MdnsCore& c, Instant now) { c.remove_txt_attr(key, now); });
    }
    void stop() override {
        {
            std::lock_guard lock(s_->m);
            if (s_->core.stopped()) return;
            s_->core.shutdown();
            while (auto t = s_->core.poll_transmit()) send_one(*s_, *t);
        }
        s_->wake.notify_one();
    }

private:
    template <class F>
    void with_core(F&& f) {
        {
            std::lock_guard lock(s_->m);
            f(s_->core, s_->clock.now());
            // New addresses to announce usually come with a change of the network: look at it again.
            s_->rescan = true;
        }
        s_->wake.notify_one();
    }

    std::shared_ptr<Shared> s_;
    support::async::TaskHandle<void> task_;
};

}  // namespace

Expected<std::unique_ptr<DiscoveryEngine>, Error> start_mdns_engine(EngineOptions options) {
    std::random_device seed;
    auto core = MdnsCore::create(CoreConfig{options.service_name, options.peer_name, options.cadence,
                                            options.scheduling_factor, (std::uint64_t{seed()} << 32) | seed()},
                                 options.clock.now());
    if (!core) return unexpected(std::move(core).error());
    auto socket = open_socket(options.executor);
    if (!socket) return unexpected(std::move(socket).error());
    auto shared = std::make_shared<Shared>(std::move(*socket), std::move(*core), options.clock,
                                           std::move(options.callback));
    {
        std::lock_guard lock(shared->m);
        shared->netns = current_netns();
        use_interfaces(*shared, shared->clock.now());
    }
    auto task = support::async::spawn(options.executor, drive(shared));
    return std::unique_ptr<DiscoveryEngine>(new MdnsEngine(std::move(shared), std::move(task)));
}

}  // namespace taln_mdns

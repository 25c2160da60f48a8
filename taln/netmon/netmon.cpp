/*
 * Reads the machine's network interfaces, addresses and default route from the Linux kernel over
 * rtnetlink and publishes a new State when they may have changed. read_state asks for three dumps
 * on a short-lived socket and builds a whole State from them. RtnetlinkMonitor::create publishes a
 * first State, then subscribes a second socket to change notifications and starts follow, which
 * treats these as a mere signal to read everything again. Readers get states through the watch
 * channel in Impl, and network_change wakes the same task by hand. The methods of State answer
 * questions on one such snapshot or compare two.
 */
#include "taln/netmon/netmon.hpp"

#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace taln::netmon {

namespace asio = boost::asio;

// ---- State ----

namespace {

// Matches fe80::/10. The mask keeps the top two bits of the second byte, so fe80 to febf match,
// while fec0 gives 0xc0 and does not.
bool is_link_local_v6(const IpAddr& ip) {
    const auto& b = ip.v6_octets();
    return ip.is_v6() && b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

bool is_link_local_v4(const IpAddr& ip) {
    const auto o = ip.v4_octets();
    return ip.is_v4() && o[0] == 169 && o[1] == 254;
}

// Rules out link-local, unspecified, IPv4-mapped, loopback (fifteen zero bytes, then 1) and unique
// local addresses. The last test covers fc00::/7: both 0xfc and 0xfd give 0xfc under the mask, so
// fd12::1 is refused and 2001:db8::1 passes.
bool is_global_v6(const IpAddr& ip) {
    if (!ip.is_v6() || is_link_local_v6(ip)) return false;
    const auto& b = ip.v6_octets();
    if (ip.is_unspecified() || ip.is_v4_mapped()) return false;
    bool loopback = b[15] == 1;
    for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
    if (loopback) return false;
    return (b[0] & 0xfe) != 0xfc;  // unique local addresses do not count as global
}

}  // namespace

std::vector<IpAddr> State::regular_addrs() const {
    std::vector<IpAddr> out;
    for (const auto& i : interfaces) {
        if (!i.up || i.loopback) continue;
        for (const auto& a : i.addrs) {
            if (is_link_local_v6(a.ip)) continue;
            out.push_back(a.ip);
        }
    }
    return out;
}

std::vector<IpAddr> State::loopback_addrs() const {
    std::vector<IpAddr> out;
    for (const auto& i : interfaces) {
        if (!i.up || !i.loopback) continue;
        for (const auto& a : i.addrs) out.push_back(a.ip);
    }
    return out;
}

// Searches all interfaces, including those that are down, and the first match wins. An IPv4
// address gives nullopt, as does an address no interface carries.
std::optional<Ipv6Flags> State::flags_of(const IpAddr& ip) const {
    if (!ip.is_v6()) return std::nullopt;
    for (const auto& i : interfaces) {
        for (const auto& a : i.addrs) {
            if (a.ip == ip) return a.flags;
        }
    }
    return std::nullopt;
}

// Compares the usable addresses as sets of interface name and IP, so order, prefix length and the
// temporary flag do not matter. A new address that is still tentative is no major change by
// itself; it becomes one when the flag clears. An address turning deprecated leaves the set and
// counts as a change too.
bool State::is_major_change(const State& next) const {
    if (default_route_interface != next.default_route_interface) return true;
    if (have_v4 != next.have_v4 || have_v6 != next.have_v6) return true;
    auto usable = [](const State& s) {
        std::set<std::pair<std::string, IpAddr>> out;
        for (const auto& i : s.interfaces) {
            if (!i.up || i.loopback) continue;
            for (const auto& a : i.addrs) {
                if (is_link_local_v6(a.ip) || a.flags.deprecated || a.flags.tentative) continue;
                out.emplace(i.name, a.ip);
            }
        }
        return out;
    };
    return usable(*this) != usable(next);
}

std::string State::debug_string() const {
    std::string out = "State { interfaces: [";
    for (std::size_t n = 0; n < interfaces.size(); ++n) {
        const auto& i = interfaces[n];
        out += fmt::format("{}{}({}{}): [", n ? ", " : "", i.name, i.up ? "up" : "down", i.loopback ? ", loopback" : "");
        for (std::size_t k = 0; k < i.addrs.size(); ++k) {
            const auto& a = i.addrs[k];
            out += fmt::format("{}{}/{}{}", k ? ", " : "", a.ip.to_string(), a.prefix_len,
                               a.flags.deprecated ? " deprecated" : "");
        }
        out += "]";
    }
    return out + fmt::format("], default_route_interface: {}, have_v4: {}, have_v6: {} }}",
                             default_route_interface ? fmt::format("Some({})", *default_route_interface) : "None",
                             have_v4, have_v6);
}

// ---- rtnetlink reading ----

namespace {

// Owns one file descriptor, with -1 meaning none. Moving or release leaves -1 behind, so the
// destructor closes a descriptor at most once; after release, closing is up to the receiver.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Sends one dump request and hands every answer message to `f` until NLMSG_DONE.
template <class F>
support::Expected<void, support::Error> dump(int fd, std::uint16_t type, std::uint8_t family, F&& f) {
    struct {
        nlmsghdr h;
        rtgenmsg g;
    } req{};
    // The length covers the header and the one-byte body without the struct's padding: 16 + 1 =
    // 17. sendto below sends just that many bytes.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
    req.h.nlmsg_type = type;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    static std::uint32_t seq = 0;
    req.h.nlmsg_seq = ++seq;
    req.g.rtgen_family = family;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    if (::sendto(fd, &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        return support::unexpected(support::Error::from_errno(errno));
    }
    std::vector<char> buf(64 * 1024);
    for (;;) {
        // One read can bring several messages, and one dump can take several reads. The inner loop
        // walks the messages of a read while len holds the bytes left; the outer loop reads on
        // until NLMSG_DONE. Reading to that mark matters because read_state sends its next request
        // on the same socket.
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return support::unexpected(support::Error::from_errno(errno));
        }
        auto len = static_cast<unsigned>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE) return {};
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // The kernel reports a negative errno value, so the sign is turned before it
                // becomes an Error.
                return support::unexpected(support::Error::from_errno(-e->error));
            }
            f(h);
        }
    }
}

}  // namespace

// The order of the dumps matters: links create the entries in by_index that the address dump looks
// up. If any dump fails, the error is returned and no partly filled State gets out.
support::Expected<State, support::Error> read_state() {
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return support::unexpected(support::Error::from_errno(errno));
    std::map<std::uint32_t, Interface> by_index;

    auto links = dump(fd.get(), RTM_GETLINK, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK) return;
        auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(h));
        Interface& i = by_index[static_cast<std::uint32_t>(ifi->ifi_index)];
        i.index = static_cast<std::uint32_t>(ifi->ifi_index);
        // IFF_UP says the interface is switched on and IFF_RUNNING that it is operational. Both
        // are required, so an enabled network card without a cable counts as down.
        i.up = (ifi->ifi_flags & IFF_UP) != 0 && (ifi->ifi_flags & IFF_RUNNING) != 0;
        i.loopback = (ifi->ifi_flags & IFF_LOOPBACK) != 0;
        int len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* rta = IFLA_RTA(ifi); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            if (rta->rta_type == IFLA_IFNAME) i.name = static_cast<const char*>(RTA_DATA(rta));
        }
    });
    if (!links) return support::unexpected(std::move(links).error());

    auto addrs = dump(fd.get(), RTM_GETADDR, AF_UNSPEC, [&](nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR) return;
        auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
        auto it = by_index.find(ifa->ifa_index);
        // An address whose interface was not in the link dump, say because it appeared in between,
        // is left out.
        if (it == by_index.end()) return;
        InterfaceAddr a;
        a.prefix_len = ifa->ifa_prefixlen;
        // The header field has just eight bits for flags. The IFA_FLAGS attribute carries all 32
        // and replaces this value when the kernel sends it.
        std::uint32_t flags = ifa->ifa_flags;
        std::optional<IpAddr> local, address;
        int len = static_cast<int>(IFA_PAYLOAD(h));
        for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
            const auto* data = static_cast<const std::uint8_t*>(RTA_DATA(rta));
            std::optional<IpAddr> ip;
            // Every attribute that is long enough is converted here, even one that is no address,
            // such as a label. That does no harm, since ip is used just for the IFA_LOCAL and
            // IFA_ADDRESS types below. The length checks keep the reads inside the attribute.
            if (ifa->ifa_family == AF_INET && RTA_PAYLOAD(rta) >= 4) ip = IpAddr::v4({data[0], data[1], data[2], data[3]});
            if (ifa->ifa_family == AF_INET6 && RTA_PAYLOAD(rta) >= 16) {
                std::array<std::uint8_t, 16> b;
                std::memcpy(b.data(), data, 16);
                ip = IpAddr::v6(b);
            }
            if (rta->rta_type == IFA_LOCAL) local = ip;
            if (rta->rta_type == IFA_ADDRESS) address = ip;
            if (rta->rta_type == IFA_FLAGS && RTA_PAYLOAD(rta) >= 4) std::memcpy(&flags, data, 4);
        }
        // IFA_LOCAL is the interface's own address on point-to-point links; IFA_ADDRESS elsewhere.
        if (local) a.ip = *local;
        else if (address) a.ip = *address;
        else return;
        if (ifa->ifa_family == AF_INET6) {
            a.flags.deprecated = (flags & IFA_F_DEPRECATED) != 0;
            a.flags.temporary = (flags & IFA_F_TEMPORARY) != 0;
            a.flags.tentative = (flags & IFA_F_TENTATIVE) != 0;
            a.flags.duplicated = (flags & IFA_F_DADFAILED) != 0;
            a.flags.permanent = (flags & IFA_F_PERMANENT) != 0;
        }
        it->second.addrs.push_back(a);
    });
    if (!addrs) return support::unexpected(std::move(addrs).error());

    std::optional<std::uint32_t> default_if;
    // IPv4 is asked first, so its default route wins over an IPv6 one. Within a family the first
    // match in the dump's order is taken, without regard to metrics.
    for (std::uint8_t family : {std::uint8_t(AF_INET), std::uint8_t(AF_INET6)}) {
        auto routes = dump(fd.get(), RTM_GETROUTE, family, [&](nlmsghdr* h) {
            if (h->nlmsg_type != RTM_NEWROUTE || default_if) return;
            auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
            // A destination prefix of length 0 matches every address, which makes it a default
            // route. Other tables and route types, such as unreachable, are passed over.
            if (rt->rtm_dst_len != 0 || rt->rtm_table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return;
            int len = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* rta = RTM_RTA(rt); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
                if (rta->rta_type == RTA_OIF && RTA_PAYLOAD(rta) >= 4) {
                    std::uint32_t oif;
                    std::memcpy(&oif, RTA_DATA(rta), 4);
                    default_if = oif;
                }
            }
        });
        if (!routes) return support::unexpected(std::move(routes).error());
    }

    State st;
    // The map yields interfaces by ascending index, and the addresses are sorted by IP, so the
    // order in the State does not depend on how the kernel listed the addresses.
    for (auto& [idx, i] : by_index) {
        std::sort(i.addrs.begin(), i.addrs.end(), [](const InterfaceAddr& a, const InterfaceAddr& b) { return a.ip < b.ip; });
        if (i.up && !i.loopback) {
            for (const auto& a : i.addrs) {
                if (a.ip.is_v4() && !is_link_local_v4(a.ip)) st.have_v4 = true;
                if (is_global_v6(a.ip) && !a.flags.tentative && !a.flags.duplicated) st.have_v6 = true;
            }
        }
        if (default_if && *default_if == idx) st.default_route_interface = i.name;
        // Must stay last in the loop body, because the move empties the name and addresses used
        // above.
        st.interfaces.push_back(std::move(i));
    }
    return st;
}

// ---- the monitor ----

struct RtnetlinkMonitor::Impl {
    support::async::WatchSender<State> tx;
    support::async::WatchReceiver<State> rx;
    support::async::Notify look_again;
    std::optional<support::async::TaskHandle<void>> task;

    explicit Impl(State initial) : Impl(support::async::watch<State>(std::move(initial))) {}
    // watch returns both ends as one pair, so the public constructor delegates here to split it
    // into the two members.
    explicit Impl(std::pair<support::async::WatchSender<State>, support::async::WatchReceiver<State>> w)
        : tx(std::move(w.first)), rx(std::move(w.second)) {}

    // When reading fails, nothing is sent, so receivers keep the last good state until a later
    // refresh succeeds.
    void refresh() {
        auto st = read_state();
        if (!st) {
            TLOG_WARN("taln::netmon", "reading the interfaces failed: {}", st.error().to_string());
            return;
        }
        tx.send(std::move(*st));
    }
};

namespace {

// Quiet time after a burst of notifications before the interfaces are read again.
constexpr auto kSettle = std::chrono::milliseconds(50);

// Waits for a notification or a call of network_change. A notification is followed by the settle
// time, a manual request by an immediate read. Messages arriving during the sleep stay queued and
// cause another round: with changes at 0 and 30 ms, the state is read at about 50 ms and again at
// about 100 ms. The stream_descriptor takes over raw_fd and closes it when this coroutine is
// destroyed.
asio::awaitable<void> follow(std::shared_ptr<RtnetlinkMonitor::Impl> impl, int raw_fd) {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor fd(ex, raw_fd);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        auto r = co_await support::async::select_biased(
            support::async::on_await(fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable)),
            impl->look_again.notified());
        if (r.index() == 0) {
            // Drain what is queued; the content does not matter, the state is read whole.
            for (;;) {
                // MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the drain
                // instead of blocking the executor's thread.
                const ssize_t n = ::recv(raw_fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n <= 0) break;
            }
            co_await support::async::sleep(support::async::Clock::system(), kSettle);
        }
        impl->refresh();
    }
}

}  // namespace

asio::awaitable<support::Expected<std::shared_ptr<RtnetlinkMonitor>, support::Error>> RtnetlinkMonitor::create(
    asio::any_io_executor ex) {
    auto st = read_state();
    if (!st) co_return support::unexpected(std::move(st).error());
    // A socket of its own for notifications keeps them apart from the dump answers in read_state.
    // Until release below, Fd closes it on every early return.
    Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (fd.get() < 0) co_return support::unexpected(support::Error::from_errno(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // Links, addresses and routes of both families are the inputs of read_state, so the
    // subscription covers the same things.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        co_return support::unexpected(support::Error::from_errno(errno));
    }
    auto impl = std::make_shared<Impl>(std::move(*st));
    impl->task = support::async::spawn(ex, follow(impl, fd.release()));
    co_return std::shared_ptr<RtnetlinkMonitor>(new RtnetlinkMonitor(std::move(impl)));
}

RtnetlinkMonitor::~RtnetlinkMonitor() {
    // The running coroutine holds a shared_ptr to the same Impl that stores its task handle, so
    // dropping impl_ alone would free neither. Resetting the handle breaks that circle.
    if (impl_) impl_->task.reset();  // aborts the task, which closes the netlink socket
}

support::async::WatchReceiver<State> RtnetlinkMonitor::interface_state() { return impl_->rx; }

// Just wakes the follow task and returns without waiting for the new reading, which arrives
// through the receiver of interface_state.
asio::awaitable<void> RtnetlinkMonitor::network_change() {
    impl_->look_again.notify_one();
    co_return;
}

}  // namespace taln::netmon

#include "taln_mdns/engine.hpp"

#include "support/async/notify.hpp"
#include "support/async/select.hpp"
#include "support/async/task.hpp"
#include "support/async/time.hpp"
#include "support/log/log.hpp"

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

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

    asio::ip::udp::socket socket;  // used by the driver task only
    std::vector<asio::ip::address_v4> interfaces;
    std::mutex m;
    MdnsCore core;  // under m
    support::async::Notify wake;
    support::async::Clock clock;
    DiscoveryCallback callback;
};

std::vector<asio::ip::address_v4> multicast_interfaces() {
    std::vector<asio::ip::address_v4> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        auto addr = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
        if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
    ::freeifaddrs(list);
    return out;
}

Expected<asio::ip::udp::socket, Error> open_socket(const asio::any_io_executor& ex,
                                                   const std::vector<asio::ip::address_v4>& interfaces) {
    asio::ip::udp::socket s(ex);
    boost::system::error_code ec;
    auto fail = [&](std::string_view step) {
        return unexpected(Error::from_error_code(ec).context(fmt::format("mdns socket: {}", step)));
    };
    s.open(asio::ip::udp::v4(), ec);
    if (ec) return fail("open");
    s.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return fail("reuse address");
    int one = 1;
    // Other responders on this host share the port.
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec);
    if (ec) return fail("bind");
    s.set_option(asio::ip::multicast::hops(255), ec);
    if (ec) return fail("multicast hops");
    s.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return fail("multicast loopback");
    s.non_blocking(true, ec);
    if (ec) return fail("non-blocking");
    const auto group = asio::ip::address_v4(kMdnsGroupV4);
    std::size_t joined = 0;
    for (const auto& iface : interfaces) {
        boost::system::error_code join_ec;
        s.set_option(asio::ip::multicast::join_group(group, iface), join_ec);
        if (!join_ec) ++joined;
    }
    if (joined == 0) {
        // No multicast interface yet: the system's default one, if any; without it only our own sends loop.
        boost::system::error_code join_ec;
        s.set_option(asio::ip::multicast::join_group(group), join_ec);
    }
    return s;
}

void send_all(Shared& s, std::vector<std::vector<std::uint8_t>>& out) {
    const asio::ip::udp::endpoint group(asio::ip::address_v4(kMdnsGroupV4), kMdnsPort);
    for (const auto& bytes : out) {
        boost::system::error_code ec;
        if (s.interfaces.empty()) {
            s.socket.send_to(asio::buffer(bytes), group, 0, ec);
        }
        for (const auto& iface : s.interfaces) {
            s.socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
            s.socket.send_to(asio::buffer(bytes), group, 0, ec);
            if (ec) TLOG_TRACE(kTarget, "send on {} failed: {}", iface.to_string(), ec.message());
        }
    }
    out.clear();
}

asio::awaitable<void> wait_readable(asio::ip::udp::socket* socket) {
    co_await socket->async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

// Returns false once the core has stopped.
bool step(Shared& s, std::vector<std::vector<std::uint8_t>>& out,
          std::vector<std::pair<std::string, PeerReport>>& events, std::optional<Instant>& deadline) {
    std::lock_guard lock(s.m);
    auto now = s.clock.now();
    if (auto t = s.core.poll_timeout(); t && *t <= now) s.core.handle_timeout(now);
    while (auto t = s.core.poll_transmit()) out.push_back(std::move(*t));
    while (auto e = s.core.poll_event()) events.push_back(std::move(*e));
    deadline = s.core.poll_timeout();
    return deadline.has_value();
}

asio::awaitable<void> drive(std::shared_ptr<Shared> s) {
    std::vector<std::uint8_t> buf(kRecvBuffer);
    std::vector<std::vector<std::uint8_t>> out;
    std::vector<std::pair<std::string, PeerReport>> events;
    try {
        for (;;) {
            std::optional<Instant> deadline;
            bool running = step(*s, out, events, deadline);
            send_all(*s, out);
            for (const auto& [name, report] : events) s->callback(name, report);
            events.clear();
            if (!running) co_return;

            auto r = co_await support::async::select_biased(
                support::async::on_await(wait_readable(&s->socket)), s->wake.notified(),
                support::async::on_sleep_until(s->clock, *deadline));
            if (r.index() != 0) continue;
            for (;;) {
                asio::ip::udp::endpoint from;
                boost::system::error_code ec;
                std::size_t n = s->socket.receive_from(asio::buffer(buf), from, 0, ec);
                if (ec) break;
                std::lock_guard lock(s->m);
                s->core.handle_datagram(std::span(buf.data(), n), from.port(), s->clock.now());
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

    // The driver sends the goodbyes and ends by itself.
    ~MdnsEngine() override {
        {
            std::lock_guard lock(s_->m);
            s_->core.shutdown();
        }
        s_->wake.notify_one();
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

private:
    template <class F>
    void with_core(F&& f) {
        {
            std::lock_guard lock(s_->m);
            f(s_->core, s_->clock.now());
        }
        s_->wake.notify_one();
    }

    std::shared_ptr<Shared> s_;
    support::async::TaskHandle<void> task_;
};

}  // namespace

Expected<std::unique_ptr<DiscoveryEngine>, Error> start_mdns_engine(EngineOptions options) {
    auto core = MdnsCore::create(CoreConfig{options.service_name, options.peer_name, options.cadence,
                                            options.scheduling_factor},
                                 options.clock.now());
    if (!core) return unexpected(std::move(core).error());
    auto interfaces = multicast_interfaces();
    auto socket = open_socket(options.executor, interfaces);
    if (!socket) return unexpected(std::move(socket).error());
    auto shared = std::make_shared<Shared>(std::move(*socket), std::move(*core), options.clock,
                                           std::move(options.callback));
    shared->interfaces = std::move(interfaces);
    auto task = support::async::spawn(options.executor, drive(shared));
    return std::unique_ptr<DiscoveryEngine>(new MdnsEngine(std::move(shared), std::move(task)));
}

}  // namespace taln_mdns

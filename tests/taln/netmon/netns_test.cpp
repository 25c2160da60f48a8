// The network monitor and the socket actor in a network namespace of the test's own: a new address gives
// a link change and new direct addresses; losing the default route holds the notice back with retries
// until it goes out anyway. Needs root (CI runs as root); skipped elsewhere unless CI=true.
#include "taln/netmon/netmon.hpp"
#include "taln/socket/bind.hpp"

#include "../socket/fakes.hpp"
#include "support/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace {

using namespace taln::socket;
using namespace taln::socket::test;
namespace net = boost::asio;
using namespace std::chrono_literals;



// A namespace with loopback and a veth pair whose end eth0 holds 10.77.0.2/24, with a default route; the
// calling thread enters it and leaves it again when the object goes.
class Netns {
public:
    Netns() : name_("tlvsock" + std::to_string(::getpid())) {
        sh("ip netns del " + name_);
        ok_ = sh("ip netns add " + name_) == 0 && ip("link set lo up") && ip("link add eth0 type veth peer name eth1") && ip("link set eth1 up") &&
              ip("link set eth0 up") && ip("addr add 10.77.0.2/24 dev eth0") && ip("route add default via 10.77.0.1");
        if (!ok_) return;
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = fd >= 0 && home_ >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~Netns() {
        if (home_ >= 0) {
            (void)::setns(home_, CLONE_NEWNET);
            ::close(home_);
        }
        sh("ip netns del " + name_);
    }
    bool ok() const { return ok_; }
    bool ip(const std::string& args) { return sh("ip -n " + name_ + " " + args) == 0; }

private:
    std::string name_;
    int home_ = -1;
    bool ok_ = false;
};


TEST(SocketNetns, AddressAndRouteChangesReachTheActor) {
    if (::geteuid() != 0 || sh("ip -V") != 0) {
        SKIP_OR_FAIL_ON_CI("network namespace tests need root and iproute2");
    }
    Netns ns;
    ASSERT_TRUE(ns.ok()) << "could not set up the network namespace";
    support::log::Capture cap("taln::socket=trace,taln::_events=debug");

    net::io_context ctx;
    auto inboxes = std::make_shared<FakeInboxes>();
    BindOptions o{.executor = ctx.get_executor(), .secret_key = taln_base::SecretKey::generate()};
    TransportConfig v4;
    v4.ip = ip::Config::v4_any(0, true, false);
    o.transports = {v4};
    o.port_mapping = false;
    o.make_remote_map = [&](const MappedAddrs&, support::async::WatchReceiver<DirectAddrs>,
                            support::async::CancellationToken) {
        return std::pair<std::shared_ptr<RemoteInboxes>, std::shared_ptr<RemoteMapDriver>>(inboxes, nullptr);
    };
    std::shared_ptr<EndpointInner> inner;
    bool bound = false;
    net::co_spawn(ctx, [&]() -> net::awaitable<void> {
        auto r = co_await EndpointInner::bind(std::move(o));
        if (r) inner = *r;
        bound = true;
    }, net::detached);
    ASSERT_TRUE(run_until(ctx, [&] { return bound; }, 5s));
    ASSERT_TRUE(inner) << "bind failed";
    const auto port = inner->socket()->local_addrs_watch.get()[0].ip()->port();
    auto has_addr = [&](const std::string& ip) {
        for (const auto& d : inner->socket()->direct_addrs.get()) {
            if (d.addr == SocketAddr::v4(ipa(ip).v4_octets(), port) && d.typ == DirectAddrSource::Local) return true;
        }
        return false;
    };
    EXPECT_TRUE(has_addr("10.77.0.2"));

    // A new address: a link change, then new direct addresses.
    cap.clear();
    ASSERT_TRUE(ns.ip("addr add 10.77.0.3/24 dev eth0"));
    EXPECT_TRUE(run_until(ctx, [&] { return has_addr("10.77.0.3"); }, 5s));
    EXPECT_FALSE(cap.events_for("taln::_events::link_change").empty());
    EXPECT_FALSE(cap.events_for("taln::_events::direct_addrs").empty());

    // No default route any more: the notice is held back with retries, then given all the same.
    run_until(ctx, [] { return false; }, 300ms);
    cap.clear();
    const auto notices = inboxes->changes.size();
    ASSERT_TRUE(ns.ip("route del default"));
    EXPECT_TRUE(run_until(ctx, [&] { return inboxes->changes.size() > notices; }, 8s));
    std::size_t retries = 0;
    for (const auto& e : cap.events()) retries += e.message == "no default route yet, retrying";
    EXPECT_GE(retries, 5u);

    bool closed = false;
    net::co_spawn(ctx, [&]() -> net::awaitable<void> {
        co_await inner->close();
        closed = true;
    }, net::detached);
    EXPECT_TRUE(run_until(ctx, [&] { return closed; }, 5s));
    inner.reset();
    ctx.run_for(50ms);
}

}  // namespace

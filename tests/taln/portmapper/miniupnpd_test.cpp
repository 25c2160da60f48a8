// Port mapping against Debian's miniupnpd in a "router" namespace of the test's own, the socket bound in a
// "client" namespace behind it: the router's mapping shows as a Portmapped direct address, once over
// UPnP-IGD and once over NAT-PMP. Also the PCP MAP message form. Needs root and miniupnpd (CI has both).
#include "taln/portmapper/portmapper.hpp"
#include "taln/socket/bind.hpp"

#include "../socket/fakes.hpp"
#include "support/log/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>

namespace {

using namespace taln::socket;
using namespace taln::socket::test;
namespace net = boost::asio;
namespace pm = taln::portmapper;
using namespace std::chrono_literals;



TEST(PortMapperPcp, MapRequestAndAnswer) {
    std::array<std::uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto req = pm::pcp_map_request(ipa("192.168.77.2"), 40000, 7200, nonce);
    ASSERT_EQ(req.size(), 60u);
    EXPECT_EQ(req[0], 2);
    EXPECT_EQ(req[1], 1);
    EXPECT_EQ((std::vector<std::uint8_t>(req.begin() + 18, req.begin() + 24)),
              (std::vector<std::uint8_t>{0xff, 0xff, 192, 168, 77, 2}));
    EXPECT_EQ(req[36], 17);

    // The router's answer: the same message with the response bit, success, and the assigned address.
    auto answer = req;
    answer[1] = 0x81;
    answer[42] = 0x9c;  // port 40001
    answer[43] = 0x41;
    for (int i = 0; i < 4; ++i) answer[56 + i] = std::array<std::uint8_t, 4>{11, 22, 33, 1}[i];
    auto got = pm::pcp_map_response(answer, nonce, 40000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->to_string(), "11.22.33.1:40001");

    struct Bad {
        std::string name;
        std::function<void(std::vector<std::uint8_t>&)> spoil;
    };
    for (const auto& b : std::vector<Bad>{
             {"short", [](auto& m) { m.resize(40); }},
             {"error result", [](auto& m) { m[3] = 2; }},
             {"other nonce", [](auto& m) { m[24] ^= 1; }},
             {"other internal port", [](auto& m) { m[41] ^= 1; }},
             {"not IPv4", [](auto& m) { m[54] = 0; }},
             {"a request, not an answer", [](auto& m) { m[1] = 0x01; }},
         }) {
        auto m = answer;
        b.spoil(m);
        EXPECT_FALSE(pm::pcp_map_response(m, nonce, 40000)) << b.name;
    }
}

TEST(PortMapperPcp, SwitchedOffNeverMaps) {
    net::io_context ctx;
    auto c = pm::create_client(false, ctx.get_executor());
    c->update_local_port(40000);
    c->procure_mapping();
    EXPECT_FALSE(c->external_address());
}

// Makes the namespace `ns` with only loopback up and moves this thread into it; the descriptor of the
// namespace the thread came from (to go back with setns), or -1.
int enter_fresh_namespace(const std::string& ns) {
    sh("ip netns del " + ns);
    if (sh("ip netns add " + ns + " && ip -n " + ns + " link set lo up") != 0) return -1;
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
    if (!entered && home >= 0) ::close(home);
    return entered ? home : -1;
}

// A host without any route (only loopback, as in a fresh namespace): UPnP discovery would fail at every
// send, and the UPnP library prints each failure to stderr. The client skips it, says so once in the log,
// and stderr stays clean however often a mapping is asked for.
TEST(PortMapperNoRoute, SkipsDiscoveryQuietlyAndLogsOnce) {
    if (::geteuid() != 0 || sh("ip -V") != 0) {
        SKIP_OR_FAIL_ON_CI("the no-route port-mapping test needs root and iproute2");
    }
    const std::string ns = "tlvq" + std::to_string(::getpid());
    const int home = enter_fresh_namespace(ns);
    ASSERT_GE(home, 0) << "could not make and enter namespace " << ns;

    char path[] = "/tmp/tlvq-stderr-XXXXXX";
    const int err_file = ::mkstemp(path);
    ASSERT_GE(err_file, 0);
    const int saved_err = ::dup(2);
    ::dup2(err_file, 2);
    support::log::Capture cap("taln::portmapper=debug");
    {
        net::io_context ctx;
        pm::Config config;
        config.enable_pcp = false;
        config.enable_nat_pmp = false;
        auto client = pm::create_client(true, ctx.get_executor(), config);  // its worker lives in the namespace
        (void)::setns(home, CLONE_NEWNET);
        client->update_local_port(40000);  // the first attempt
        client->procure_mapping();
        client->deactivate();
        client->procure_mapping();  // three attempts in all
        auto count = [&](std::string_view prefix) {
            std::size_t n = 0;
            for (const auto& e : cap.events()) n += e.message.starts_with(prefix) ? 1 : 0;
            return n;
        };
        for (int i = 0; i < 100 && count("no port mapping for port 40000") < 3; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(count("no port mapping for port 40000"), 3u);
        EXPECT_EQ(count("skipping UPnP discovery: no route to the SSDP group"), 1u);
        EXPECT_FALSE(client->external_address());
    }
    ::fflush(stderr);
    ::dup2(saved_err, 2);
    ::close(saved_err);
    std::stringstream read_back;
    read_back << std::ifstream(path).rdbuf();
    const std::string written = read_back.str();
    ::close(err_file);
    ::unlink(path);
    ::close(home);
    sh("ip netns del " + ns);
    EXPECT_EQ(written.find("sendto"), std::string::npos) << written;
}

// A router that never answers (a bound UDP socket on the PCP and NAT-PMP port of the gateway) keeps the
// worker inside its library calls for seconds. Dropping the client then must not wait for it: the drop
// returns at once, and the worker finishes its attempt afterwards on state that is still alive.
TEST(PortMapperDrop, DroppingTheClientDuringASilentExchangeDoesNotWait) {
    if (::geteuid() != 0 || sh("ip -V") != 0) {
        SKIP_OR_FAIL_ON_CI("the port-mapper drop test needs root and iproute2");
    }
    const std::string ns = "tlvd" + std::to_string(::getpid());
    const int home = enter_fresh_namespace(ns);
    ASSERT_GE(home, 0) << "could not make and enter namespace " << ns;

    const int router = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5351);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(router, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
    timeval wait{3, 0};
    ::setsockopt(router, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

    support::log::Capture cap("taln::portmapper=debug");
    auto attempts_ended = [&] { return cap.find("no port mapping for port 40000").has_value(); };
    net::io_context ctx;
    pm::Config config;
    config.enable_upnp = false;
    config.gateway = ipa("127.0.0.1");
    auto client = pm::create_client(true, ctx.get_executor(), config);  // its worker lives in the namespace
    (void)::setns(home, CLONE_NEWNET);
    ::close(home);
    client->update_local_port(40000);

    std::array<std::uint8_t, 1100> buf;
    ASSERT_GT(::recv(router, buf.data(), buf.size(), 0), 0) << "the worker never asked the router";
    const auto dropped_at = std::chrono::steady_clock::now();
    client.reset();
    const auto drop = std::chrono::steady_clock::now() - dropped_at;
    EXPECT_LT(drop, 20ms) << "dropping the client waited for its worker";
    EXPECT_FALSE(attempts_ended()) << "the worker was not inside a library call when the client was dropped";

    pm::join_retired_workers();
    const auto worker_ran_on = std::chrono::steady_clock::now() - dropped_at;
    EXPECT_TRUE(attempts_ended()) << "the worker's attempt did not finish";
    EXPECT_GT(worker_ran_on, 200ms);
    ::close(router);
    sh("ip netns del " + ns);
}

// A router namespace (WAN 11.22.33.1, LAN 192.168.77.1) and a client namespace (192.168.77.2) behind it.
class Lab {
public:
    Lab() : tag_(std::to_string(::getpid())), router_("tlvr" + tag_), client_("tlvc" + tag_) {
        cleanup();
        auto r = [&](const std::string& a) { return sh("ip -n " + router_ + " " + a) == 0; };
        auto c = [&](const std::string& a) { return sh("ip -n " + client_ + " " + a) == 0; };
        ok_ = sh("ip netns add " + router_) == 0 && sh("ip netns add " + client_) == 0 &&
              r("link add wan0 type veth peer name wan1") && r("link add lan0 type veth peer name lan1 netns " + client_) &&
              r("addr add 11.22.33.1/24 dev wan0") && r("addr add 192.168.77.1/24 dev lan0") && r("link set lo up") &&
              r("link set wan0 up") && r("link set wan1 up") && r("link set lan0 up") && r("route add default via 11.22.33.2") &&
              c("link set lo up") && c("link set lan1 up") && c("addr add 192.168.77.2/24 dev lan1") &&
              c("route add default via 192.168.77.1");
        // The table and chains miniupnpd adds its rules to.
        const std::string nft = "/tmp/" + router_ + ".nft";
        std::ofstream(nft) << "table inet filter {\n"
                              "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                              "  chain miniupnpd { }\n"
                              "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                              "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                              "  chain prerouting_miniupnpd { }\n"
                              "  chain postrouting_miniupnpd { }\n"
                              "}\n";
        ok_ = ok_ && sh("ip netns exec " + router_ + " nft -f " + nft) == 0;
    }
    ~Lab() {
        stop_router();
        cleanup();
    }
    bool ok() const { return ok_; }

    bool start_router(bool upnp, bool natpmp) {
        const std::string conf = "/tmp/" + router_ + ".conf";
        std::ofstream(conf) << "ext_ifname=wan0\nlistening_ip=lan0\next_ip=11.22.33.1\n"
                            << "enable_upnp=" << (upnp ? "yes" : "no") << "\nenable_natpmp=" << (natpmp ? "yes" : "no")
                            << "\nsecure_mode=no\nupnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                            << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                            << "allow 1024-65535 192.168.77.0/24 1024-65535\n";
        pid_file_ = "/tmp/" + router_ + ".pid";
        sh("rm -f " + pid_file_);
        if (std::system(("ip netns exec " + router_ + " miniupnpd -d -f " + conf + " -P " + pid_file_ + " >/tmp/" + router_ +
                         ".log 2>&1 &").c_str()) != 0) {
            return false;
        }
        // Ready once it listens for what the case asks: a pid file is written before the sockets are bound,
        // and a request that comes first is refused and not tried again for a while.
        const auto listens = [&](const std::string& filter) {
            return sh("ip netns exec " + router_ + " ss -Hln " + filter + " | grep -q .") == 0;
        };
        for (int i = 0; i < 200; ++i) {
            if (std::ifstream(pid_file_).good() && (!natpmp || listens("-u 'sport = :5351'")) &&
                (!upnp || (listens("-u 'sport = :1900'") && listens("-t")))) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // Ends the router and waits until it is gone, so that the next one can bind the same ports.
    void stop_router() {
        if (pid_file_.empty()) return;
        int pid = 0;
        std::ifstream pid_in(pid_file_);
        pid_in >> pid;
        if (pid > 0) {
            const auto gone_within = [pid](int probes) {
                for (int i = 0; i < probes; ++i) {
                    if (::kill(pid, 0) != 0) return true;
                    std::this_thread::sleep_for(50ms);
                }
                return ::kill(pid, 0) != 0;
            };
            ::kill(pid, SIGTERM);
            if (!gone_within(100)) {
                ::kill(pid, SIGKILL);
                EXPECT_TRUE(gone_within(100)) << "miniupnpd " << pid << " outlived SIGKILL";
            }
        }
        pid_file_.clear();
    }
    // Enters the client namespace on this thread; the returned function leaves it.
    std::function<void()> enter_client() {
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!in) {
            ::close(home);
            return nullptr;
        }
        return [home] {
            (void)::setns(home, CLONE_NEWNET);
            ::close(home);
        };
    }

private:
    void cleanup() {
        sh("ip netns del " + router_);
        sh("ip netns del " + client_);
        sh("rm -f /tmp/" + router_ + ".conf /tmp/" + router_ + ".nft /tmp/" + router_ + ".pid /tmp/" + router_ + ".log");
    }
    std::string tag_, router_, client_, pid_file_;
    bool ok_ = false;
};


TEST(PortMapperMiniupnpd, PortmappedDirectAddressOverUpnpAndOverNatPmp) {
    if (::geteuid() != 0 || sh("command -v miniupnpd") != 0 || sh("ip -V") != 0) {
        SKIP_OR_FAIL_ON_CI("the port-mapping test needs root, iproute2 and miniupnpd");
    }
    Lab lab;
    ASSERT_TRUE(lab.ok()) << "could not set up the namespaces";

    struct Case {
        std::string name;
        bool upnp;
        std::string via;
    };
    for (const Case& c : {Case{"UPnP-IGD", true, "UPnP"}, Case{"NAT-PMP", false, "NAT-PMP"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(lab.start_router(c.upnp, !c.upnp)) << "miniupnpd did not start";
        auto leave = lab.enter_client();
        ASSERT_TRUE(leave);
        support::log::Capture cap("taln::portmapper=debug,taln::_events=debug");
        {
            net::io_context ctx;
            BindOptions o{.executor = ctx.get_executor(), .secret_key = taln_base::SecretKey::generate()};
            TransportConfig v4;
            v4.ip = ip::Config::v4_any(0, true, false);
            o.transports = {v4};
            o.port_mapping = true;
            o.port_mapping_config.enable_upnp = c.upnp;
            o.port_mapping_config.enable_pcp = false;
            o.port_mapping_config.enable_nat_pmp = !c.upnp;
            std::shared_ptr<EndpointInner> inner;
            bool bound = false;
            net::co_spawn(ctx, [&]() -> net::awaitable<void> {
                auto r = co_await EndpointInner::bind(std::move(o));
                if (r) inner = *r;
                bound = true;
            }, net::detached);
            EXPECT_TRUE(run_until(ctx, [&] { return bound; }, 5s));
            if (inner) {
                const auto port = inner->socket()->local_addrs_watch.get()[0].ip()->port();
                const DirectAddr want{SocketAddr::v4({11, 22, 33, 1}, port), DirectAddrSource::Portmapped};
                EXPECT_TRUE(run_until(ctx, [&] { return inner->socket()->direct_addrs.get().contains(want); }, 10s))
                    << debug_string(inner->socket()->direct_addrs.get());
                EXPECT_TRUE(cap.find("via " + c.via));
                bool closed = false;
                net::co_spawn(ctx, [&]() -> net::awaitable<void> {
                    co_await inner->close();
                    closed = true;
                }, net::detached);
                run_until(ctx, [&] { return closed; }, 5s);
                inner.reset();
            }
            ctx.run_for(20ms);
        }
        leave();
        lab.stop_router();
    }
}

}  // namespace

namespace {

// A mapping is asked for again at half its lease, through the protocol that gave it, and stays published
// meanwhile: without renewal the router drops it when the lease ends while the address is still offered.
TEST(PortMapperMiniupnpd, TheMappingIsRenewedAtHalfTheLease) {
    if (::geteuid() != 0 || sh("command -v miniupnpd") != 0 || sh("ip -V") != 0) {
        SKIP_OR_FAIL_ON_CI("the port-mapping test needs root, iproute2 and miniupnpd");
    }
    Lab lab;
    ASSERT_TRUE(lab.ok()) << "could not set up the namespaces";
    ASSERT_TRUE(lab.start_router(false, true)) << "miniupnpd did not start";
    auto leave = lab.enter_client();
    ASSERT_TRUE(leave);
    support::log::Capture cap("taln::portmapper=debug");
    {
        net::io_context ctx;
        pm::Config config;
        config.enable_upnp = false;
        config.enable_pcp = false;
        config.lease = std::chrono::seconds(2);
        auto client = pm::create_client(true, ctx.get_executor(), config);
        client->update_local_port(40000);
        auto renewals = [&] {
            std::size_t n = 0;
            for (const auto& e : cap.events()) n += e.message.starts_with("renewed the mapping of port 40000") ? 1 : 0;
            return n;
        };
        const auto start = std::chrono::steady_clock::now();
        while (!client->external_address() && std::chrono::steady_clock::now() - start < 10s) {
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_TRUE(client->external_address());
        const auto mapped_at = std::chrono::steady_clock::now();
        while (renewals() < 2 && std::chrono::steady_clock::now() - mapped_at < 6s) std::this_thread::sleep_for(20ms);
        EXPECT_GE(renewals(), 2u);
        EXPECT_GE(std::chrono::steady_clock::now() - mapped_at, 1500ms) << "not before half the lease";
        EXPECT_EQ(client->external_address()->to_string(), "11.22.33.1:40000");
    }
    leave();
    lab.stop_router();
}

}  // namespace

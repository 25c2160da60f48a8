// The transport on real sockets, in network namespaces the test builds and removes again:
//  - client and server each behind an nftables NAT (masquerade, unsolicited inbound dropped), first
//    linked through a relay, get a direct path from one NAT-traversal round;
//  - a connection over two veth links survives one link going down, its transfer intact.
// Needs root, iproute2 and nft (CI runs as root): skipped elsewhere, a failure when CI=true.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "ci_gate.hpp"
#include "fixture.hpp"
#include "support/async/task.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "quic/wire/codepoints.hpp"
#include "test_support.hpp"

namespace quic::asio::test {
namespace {

using namespace std::chrono_literals;

// The result is the raw status of std::system, useful only compared with 0: zero means that the
// shell ran the command and it exited with success. A program that is not installed also gives a
// non-zero status, which is how lab_missing() probes for its tools.
int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Why the namespace tests cannot run here, or nothing.
std::optional<std::string> lab_missing() {
    if (::geteuid() != 0) return "needs root";
    if (quiet("ip -V") != 0) return "needs iproute2 (ip)";
    if (quiet("nft --version") != 0) return "needs nftables (nft)";
    return std::nullopt;
}

// Goes first in a test body, before the Lab, so that a machine without the tools is left
// untouched. `missing` is scoped to the if and can be named nowhere else in the test.
#define NETNS_PRECONDITION()                                                 \
    if (auto missing = lab_missing()) SKIP_OR_FAIL_ON_CI("network namespace test: " + *missing)

// Namespaces of one test, named after it and the process; all of them (and the veth links in them)
// are deleted when the lab goes, whatever happened.
class Lab {
public:
    // Tag "n" in process 4242 gives the prefix "tqn4242", and name("c") then gives "tqn4242c". The
    // process id keeps test processes running at the same time apart.
    explicit Lab(const std::string& tag) : prefix_("tq" + tag + std::to_string(::getpid())) {}
    // Also cleans up a lab that was only half built, since the lists hold just what was reached.
    // Both tests declare the Lab first, so it is destroyed last, after the relay, the harness and
    // the endpoints whose sockets live in these namespaces.
    ~Lab() {
        for (const auto& n : made_) quiet("ip netns del " + n);
        for (const auto& f : files_) std::remove(f.c_str());
    }
    // A copy would delete the namespaces in its destructor while the first object still uses them.
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    std::string name(const std::string& n) const { return prefix_ + n; }
    bool add(const std::string& n) {
        // Clears a leftover of the same name, from an earlier process with the same id. Usually
        // there is none, so the failure is ignored.
        quiet("ip netns del " + name(n));
        if (quiet("ip netns add " + name(n)) != 0) return false;
        // Recorded before the loopback is brought up: if that step fails, the destructor still
        // deletes the namespace.
        made_.push_back(name(n));
        return ip(n, "link set lo up");
    }
    bool ip(const std::string& n, const std::string& args) { return quiet("ip -n " + name(n) + " " + args) == 0; }
    bool exec(const std::string& n, const std::string& cmd) {
        return quiet("ip netns exec " + name(n) + " " + cmd) == 0;
    }
    // A veth pair: `a_if` in namespace a with `a_addr`, `b_if` in b with `b_addr` (either may be "").
    bool veth(const std::string& a, const std::string& a_if, const std::string& a_addr, const std::string& b,
              const std::string& b_if, const std::string& b_addr) {
        // Each end is created directly in its namespace, so interface names such as "c0" need to
        // be unique only there and cannot clash with the host's.
        if (quiet("ip link add " + a_if + " netns " + name(a) + " type veth peer name " + b_if + " netns " +
                  name(b)) != 0)
            return false;
        // A failed step short-circuits the ones after it. The links are up and addressed when this
        // returns true, which the callers need before they add a route through the other end.
        bool ok = ip(a, "link set " + a_if + " up") && ip(b, "link set " + b_if + " up");
        if (!a_addr.empty()) ok = ok && ip(a, "addr add " + a_addr + " dev " + a_if);
        if (!b_addr.empty()) ok = ok && ip(b, "addr add " + b_addr + " dev " + b_if);
        return ok;
    }
    // The ofstream is a temporary, destroyed at the end of its statement, so the rules are flushed
    // and the file closed before nft reads it. The path is noted first so that the destructor
    // removes the file even if loading fails.
    bool nft(const std::string& n, const std::string& rules) {
        const std::string file = "/tmp/" + name(n) + ".nft";
        files_.push_back(file);
        std::ofstream(file) << rules;
        return exec(n, "nft -f " + file);
    }
    // Forwarding is a setting of each network namespace, so this turns only namespace n into a
    // router and leaves the host as it is.
    bool router(const std::string& n) { return exec(n, "sysctl -qw net.ipv4.ip_forward=1"); }

    // Runs f with the calling thread inside namespace n; sockets it makes stay there.
    template <class F>
    auto inside(const std::string& n, F f) -> decltype(f()) {
        // setns moves a single thread, while /proc/self/ns/net shows the namespace of the
        // process's main thread. The way back is therefore right only for calls from the main
        // thread.
        const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there = ::open(("/run/netns/" + name(n)).c_str(), O_RDONLY | O_CLOEXEC);
        // Brings the thread home on every way out, including an exception from f. It is built
        // before the descriptors are checked, so if only one of them opened, the throw below still
        // closes it.
        struct Back {
            int home, there;
            ~Back() {
                if (home >= 0) {
                    (void)::setns(home, CLONE_NEWNET);
                    ::close(home);
                }
                if (there >= 0) ::close(there);
            }
        } back{home, there};
        if (home < 0 || there < 0 || ::setns(there, CLONE_NEWNET) != 0) throw std::runtime_error("setns failed");
        return f();
    }

private:
    std::string prefix_;
    // Full names with the prefix, as `ip netns del` takes them.
    std::vector<std::string> made_;
    std::vector<std::string> files_;
};

// A UDP relay for one client: what reaches `front` leaves from `back` towards `target`, and what
// comes back to `back` leaves from `front` towards the client. Its thread stops with the object.
class UdpRelay {
public:
    // The thread starts only once both sockets are bound, so ok() can use a joinable thread as the
    // sign of success. It starts in the caller's network namespace, where the sockets were made
    // too.
    UdpRelay(const sockaddr_in& front, const sockaddr_in& back, const sockaddr_in& target) : target_(target) {
        front_ = bound(front);
        back_ = bound(back);
        if (front_ >= 0 && back_ >= 0) thread_ = std::thread([this] { loop(); });
    }
    ~UdpRelay() {
        // The order matters: the loop sees the flag after at most one poll timeout, and the
        // sockets are closed only after the join, so the thread never polls a closed descriptor.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (front_ >= 0) ::close(front_);
        if (back_ >= 0) ::close(back_);
    }
    bool ok() const { return thread_.joinable(); }

private:
    // Gives -1 when either the socket or the bind fails; the constructor and destructor test for
    // that value.
    static int bound(const sockaddr_in& a) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void loop() {
        // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut
        // short.
        std::vector<std::uint8_t> buf(65536);
        sockaddr_in client{};
        bool have_client = false;
        while (!stop_) {
            pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
            // A timeout (0) and an error (negative) both lead back to the stop flag, which is thus
            // checked at least about every 20 ms.
            if (::poll(fds, 2, 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                // recvfrom overwrites the length, so it is set anew for each call. `client` is
                // overwritten as well: replies go to whoever sent to `front` last.
                socklen_t len = sizeof client;
                const auto n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &len);
                if (n > 0) {
                    have_client = true;
                    (void)::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
                }
            }
            if (fds[1].revents & POLLIN) {
                const auto n = ::recv(back_, buf.data(), buf.size(), 0);
                // Until the client has sent something there is no address to reply to, and what
                // arrives at `back` is dropped.
                if (n > 0 && have_client)
                    (void)::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0,
                                   reinterpret_cast<const sockaddr*>(&client), sizeof client);
            }
        }
    }
    sockaddr_in target_;
    int front_ = -1, back_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Takes the port in host byte order and stores it in network order. The result of inet_pton is not
// looked at, so `ip` has to be a valid dotted address.
sockaddr_in v4(const char* ip, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// Dereferences the parse result without a check: only for text known to be a valid "address:port".
wire::SocketAddrV6 wire_addr(const std::string& text) { return *wire::SocketAddrV6::parse(text); }

// Throws instead of returning null, so callers use the socket unchecked. It has to run within
// Lab::inside to get its socket in a namespace; port 443 is then free whatever the host runs.
std::unique_ptr<DatagramSocket> bind_udp(Harness& h, const char* addr) {
    support::udp::BindOptions b;
    b.addr = *support::udp::SocketAddr::parse(addr);
    auto s = UdpSocket::bind(h.executor(), b);
    if (!s) throw std::runtime_error(std::string("cannot bind ") + addr);
    return std::move(*s);
}

// Used for both ends. The keep-alive of 5s fits into the idle timeout of 15s more than once, so a
// quiet path is not given up for a single lost packet.
conn::TransportSettings lab_settings() {
    conn::TransportSettings s;
    s.max_path_id = 7;
    s.nat_traversal_limit = 32;
    s.path_idle_timeout = 15s;
    s.path_keep_alive = 5s;
    s.keep_alive_interval = 5s;
    return s;
}

struct LabEndpoints {
    std::optional<Endpoint> server, client;
    ClientConfig client_config;
};

// Takes over both sockets, so whatever a test needs from them, such as the local port, must be
// read before. The keys are static and shared by the tests of the process; both sides offer the
// same protocol name, "test/netns".
LabEndpoints lab_endpoints(Harness& h, std::unique_ptr<DatagramSocket> ss, std::unique_ptr<DatagramSocket> cs) {
    static const auto server_key = quic::test::raw_key(1);
    static const auto client_key = quic::test::raw_key(2);
    LabEndpoints e;
    auto sc = std::make_shared<ServerConfig>();
    sc->crypto = quic::test::raw_server(server_key, {"test/netns"});
    sc->settings = lab_settings();
    e.client_config.crypto = quic::test::raw_client(client_key, server_key, {"test/netns"});
    e.client_config.settings = lab_settings();
    e.server = Endpoint::create({}, sc, std::move(ss), h.runtime()).value();
    e.client = Endpoint::create({}, nullptr, std::move(cs), h.runtime()).value();
    return e;
}

// One coroutine drives both ends, so the client's handshake is started but not awaited until the
// server has accepted; waiting for it first would hang. A failure throws, which ends the test
// through Harness::run.
net::awaitable<std::pair<Connection, Connection>> lab_connect(LabEndpoints& e, const wire::SocketAddrV6& to) {
    auto connecting = e.client->connect(e.client_config, to, "server").value();
    auto in = co_await e.server->async_accept();
    if (!in) throw std::runtime_error("no incoming connection");
    auto accepting = in->accept().value();
    auto c = co_await connecting.async_wait();
    auto s = co_await accepting.async_wait();
    if (!c || !s) throw std::runtime_error("handshake failed");
    co_return std::pair<Connection, Connection>(std::move(*c), std::move(*s));
}

// The first path a connection reports established.
net::awaitable<wire::PathId> first_established(support::async::BroadcastReceiver<conn::PathEvent>& events) {
    // Skips results that are neither a value nor closed, and events of other kinds. The receiver
    // must have been subscribed before the path was opened, or the event could be missed.
    for (;;) {
        auto r = co_await events.recv();
        if (r.is_closed()) throw std::runtime_error("connection closed before a path was established");
        if (!r.is_value()) continue;
        if (const auto* e = std::get_if<conn::PathEstablished>(&r.value())) co_return e->id;
    }
}

// client 10.0.1.2 -> NAT 172.31.0.11 -- public 172.31.0.0/24 (relay .1) -- NAT 172.31.0.22 <- server 10.0.2.2
TEST(Netns, TwoNatsGetADirectPathFromOneRound) {
    NETNS_PRECONDITION();
    Lab lab("n");
    // From here on `ok` short-circuits: after the first failed step no further command runs, and
    // the one assertion below reports it.
    bool ok = lab.add("c") && lab.add("nc") && lab.add("pub") && lab.add("ns") && lab.add("s");
    ok = ok && lab.veth("c", "c0", "10.0.1.2/24", "nc", "nc-in", "10.0.1.1/24") &&
         lab.ip("c", "route add default via 10.0.1.1");
    ok = ok && lab.veth("s", "s0", "10.0.2.2/24", "ns", "ns-in", "10.0.2.1/24") &&
         lab.ip("s", "route add default via 10.0.2.1");
    // The bridge joins the outer sides of both NATs in one network and carries the relay's address
    // itself, so the NATs can reach each other without the relay.
    ok = ok && lab.ip("pub", "link add br0 type bridge") && lab.ip("pub", "link set br0 up") &&
         lab.ip("pub", "addr add 172.31.0.1/24 dev br0");
    ok = ok && lab.veth("nc", "nc-out", "172.31.0.11/24", "pub", "p-nc", "") &&
         lab.veth("ns", "ns-out", "172.31.0.22/24", "pub", "p-ns", "") && lab.ip("pub", "link set p-nc master br0") &&
         lab.ip("pub", "link set p-ns master br0");
    ok = ok && lab.router("nc") && lab.router("ns");
    // Masquerade out; nothing new comes in. The server's NAT forwards its port only to the relay,
    // with which the server registered.
    ok = ok && lab.nft("nc", R"(table ip nat {
  chain post {
    type nat hook postrouting priority 100;
    oifname "nc-out" masquerade
  }
}
table inet filter {
  chain input {
    type filter hook input priority 0;
    iifname "nc-out" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0;
    iifname "nc-out" ct state new drop
  }
}
)");
    ok = ok && lab.nft("ns", R"(table ip nat {
  chain pre {
    type nat hook prerouting priority -100;
    iifname "ns-out" ip saddr 172.31.0.1 udp dport 443 dnat to 10.0.2.2:443
  }
  chain post {
    type nat hook postrouting priority 100;
    oifname "ns-out" masquerade
  }
}
table inet filter {
  chain input {
    type filter hook input priority 0;
    iifname "ns-out" ct state new drop
  }
  chain forward {
    type filter hook forward priority 0;
    iifname "ns-out" ct status dnat accept
    iifname "ns-out" ct state new drop
  }
}
)");
    ASSERT_TRUE(ok) << "could not build the namespaces";
    auto relay = lab.inside("pub", [] {
        return std::make_unique<UdpRelay>(v4("172.31.0.1", 3478), v4("172.31.0.1", 3479), v4("172.31.0.22", 443));
    });
    ASSERT_TRUE(relay->ok());

    Harness h;
    auto ss = lab.inside("s", [&] { return bind_udp(h, "0.0.0.0:443"); });
    auto cs = lab.inside("c", [&] { return bind_udp(h, "0.0.0.0:0"); });
    // Port 0 let the system choose, so the real port is read back here, before the socket is moved
    // into the endpoint.
    const std::uint16_t client_port = cs->local_addr().port;
    auto e = lab_endpoints(h, std::move(ss), std::move(cs));
    const auto server_public = wire_addr("172.31.0.22:443");
    // Masquerade keeps the source port when it is free.
    const auto client_public = wire_addr("172.31.0.11:" + std::to_string(client_port));
    h.run(
        [&]() -> net::awaitable<void> {
            auto [c, s] = co_await lab_connect(e, wire_addr("172.31.0.1:3478"));
            // The receivers are made before any address is announced, so no event of the round can
            // be missed.
            auto nat = c.nat_events();
            auto client_paths = c.path_events();
            auto server_paths = s.path_events();
            CO_ASSERT_TRUE(s.add_nat_local(server_public).has_value());
            CO_ASSERT_TRUE(c.add_nat_local(client_public).has_value());
            // The round needs the server's address, which reaches the client over the relayed
            // connection; this waits until it is there.
            auto added = co_await nat.recv();
            CO_ASSERT_TRUE(added.is_value());
            CO_ASSERT_TRUE(std::holds_alternative<conn::NatRemoteAdded>(added.value()));
            // Retried as the remote-state layer does, while the server's CIDs are still on their way.
            auto round = c.start_nat_round();
            // Waits up to 100 times 20 ms, about 2 s. Any other error leaves the loop at once and
            // fails the assertion below.
            for (int i = 0; i < 100 && !round && round.error().cause == conn::OpenPathError::no_cid_at_peer; ++i) {
                net::steady_timer t(co_await net::this_coro::executor, 20ms);
                co_await t.async_wait(net::use_awaitable);
                round = c.start_nat_round();
            }
            CO_ASSERT_TRUE(round.has_value());
            EXPECT_EQ(*round, std::vector<wire::SocketAddrV6>{server_public});
            const wire::PathId id = co_await first_established(client_paths);
            EXPECT_EQ(c.path(id).network_path()->remote, server_public);
            const wire::PathId sid = co_await first_established(server_paths);
            EXPECT_EQ(sid, id);
            EXPECT_EQ(s.path(sid).network_path()->remote, client_public);
            // Path 0 still runs through the relay.
            EXPECT_EQ(c.remote_address(), wire_addr("172.31.0.1:3478"));
            c.close(0, "");
            (void)co_await s.async_closed();
        }(),
        20s);
}

// client (10.1.1.2 on link A, 10.1.2.2 on link B) == server (10.1.1.1, 10.1.2.1)
TEST(Netns, ConnectionOverTwoLinksSurvivesOneGoingDown) {
    NETNS_PRECONDITION();
    Lab lab("l");
    bool ok = lab.add("c") && lab.add("s");
    // Each link has its own subnet, so the addresses alone decide which link a packet takes and no
    // routes are needed.
    ok = ok && lab.veth("c", "ca", "10.1.1.2/24", "s", "sa", "10.1.1.1/24") &&
         lab.veth("c", "cb", "10.1.2.2/24", "s", "sb", "10.1.2.1/24");
    ASSERT_TRUE(ok) << "could not build the namespaces";

    Harness h;
    auto ss = lab.inside("s", [&] { return bind_udp(h, "0.0.0.0:443"); });
    auto cs = lab.inside("c", [&] { return bind_udp(h, "0.0.0.0:0"); });
    auto e = lab_endpoints(h, std::move(ss), std::move(cs));
    const std::size_t size = 16 << 20;
    const auto data = pattern(size, 11);
    h.run(
        [&]() -> net::awaitable<void> {
            auto [c, s] = co_await lab_connect(e, wire_addr("10.1.1.1:443"));
            auto paths = c.path_events();
            // The server's CIDs for the new path arrive just after the handshake.
            auto b = c.open_path_ensure({wire_addr("10.1.2.1:443"), wire_addr("10.1.2.2:0").ip},
                                        conn::PathStatus::backup);
            // The same wait as in the NAT test: only a missing connection ID is retried, for about
            // 2 s.
            for (int i = 0; i < 100 && !b && b.error() == conn::OpenPathError::no_cid_at_peer; ++i) {
                net::steady_timer t(co_await net::this_coro::executor, 20ms);
                co_await t.async_wait(net::use_awaitable);
                b = c.open_path_ensure({wire_addr("10.1.2.1:443"), wire_addr("10.1.2.2:0").ip},
                                       conn::PathStatus::backup);
            }
            CO_ASSERT_TRUE(b.has_value());
            // The second path must be up before the transfer begins, so that there is somewhere to
            // go when link A fails.
            CO_ASSERT_TRUE(co_await first_established(paths) == *b);
            auto opened = co_await c.async_open_uni();
            CO_ASSERT_TRUE(opened.has_value());
            auto ex = co_await net::this_coro::executor;
            // The first quarter goes on link A; then link A goes down under the transfer.
            auto writer = support::async::spawn(
                ex, [](SendStream tx, std::span<const std::uint8_t> all, Lab& l) -> net::awaitable<void> {
                    (void)co_await tx.async_write_all(all.first(all.size() / 4));
                    // The call blocks until ip has finished, so the link is down before the other
                    // three quarters are written.
                    EXPECT_TRUE(l.ip("c", "link set ca down"));
                    (void)co_await tx.async_write_all(all.subspan(all.size() / 4));
                    (void)tx.finish();
                }(std::move(*opened), data, lab));
            // Reads while the writer task is still sending, so that the 16 MiB need not fit into
            // the send and receive buffers at once.
            auto accepted = co_await s.async_accept_uni();
            CO_ASSERT_TRUE(accepted.has_value());
            auto body = co_await accepted->async_read_to_end(size);
            (void)co_await writer.join();
            CO_ASSERT_TRUE(body.has_value());
            EXPECT_TRUE(*body == data);
            // The last three quarters, 12 MiB, are written after link A is down. Asking for more
            // than 8 MiB received on the second path proves that it carried the bulk, with room
            // for what was sent before.
            EXPECT_GT(s.path_stats(*b)->udp_rx.bytes, size / 2);
            c.close(0, "");
        }(),
        60s);
}

}  // namespace
}  // namespace quic::asio::test

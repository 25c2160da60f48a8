#include "taln/portmapper/portmapper.hpp"

#include "support/crypto/crypto.hpp"
#include "support/log/log.hpp"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace taln::portmapper {

namespace {

// Port mapping switched off: never maps, never reports an address.
class InertClient final : public Client {
public:
    InertClient() : w_(support::async::watch<std::optional<SocketAddr>>(std::nullopt)) {}
    support::async::WatchReceiver<std::optional<SocketAddr>> watch_external_address() override { return w_.second; }
    void update_local_port(std::uint16_t) override {}
    void procure_mapping() override {}
    void deactivate() override {}

private:
    std::pair<support::async::WatchSender<std::optional<SocketAddr>>,
              support::async::WatchReceiver<std::optional<SocketAddr>>>
        w_;
};

constexpr std::uint16_t kPcpPort = 5351;
constexpr auto kPcpWait = std::chrono::milliseconds(750);
constexpr int kUpnpDiscoverMs = 1000;

// The IPv4 gateway of the default route, from the kernel's routing table.
std::optional<IpAddr> default_gateway_v4() {
    std::ifstream f("/proc/net/route");
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw;
        if (!(in >> iface >> dest >> gw)) continue;
        if (dest != "00000000") continue;
        const auto v = static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16));  // little-endian text
        return IpAddr::v4({static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                           static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)});
    }
    return std::nullopt;
}

sockaddr_in to_sockaddr(const IpAddr& ip, std::uint16_t port) {
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(port);
    const auto o = ip.v4_octets();
    std::memcpy(&s.sin_addr, o.data(), 4);
    return s;
}

}  // namespace

// ---- PCP (RFC 6887) MAP ----

std::vector<std::uint8_t> pcp_map_request(const IpAddr& client, std::uint16_t internal_port, std::uint32_t lifetime,
                                          const std::array<std::uint8_t, 12>& nonce) {
    std::vector<std::uint8_t> m(60, 0);
    m[0] = 2;  // version
    m[1] = 1;  // request, MAP
    m[4] = static_cast<std::uint8_t>(lifetime >> 24);
    m[5] = static_cast<std::uint8_t>(lifetime >> 16);
    m[6] = static_cast<std::uint8_t>(lifetime >> 8);
    m[7] = static_cast<std::uint8_t>(lifetime);
    // Client address, IPv4-mapped.
    m[18] = 0xff;
    m[19] = 0xff;
    const auto o = client.v4_octets();
    std::copy(o.begin(), o.end(), m.begin() + 20);
    std::copy(nonce.begin(), nonce.end(), m.begin() + 24);
    m[36] = 17;  // UDP
    m[40] = static_cast<std::uint8_t>(internal_port >> 8);
    m[41] = static_cast<std::uint8_t>(internal_port);
    m[42] = m[40];  // suggest the same external port
    m[43] = m[41];
    // Suggested external address: any IPv4 (::ffff:0.0.0.0).
    m[54] = 0xff;
    m[55] = 0xff;
    return m;
}

std::optional<SocketAddr> pcp_map_response(std::span<const std::uint8_t> m, const std::array<std::uint8_t, 12>& nonce,
                                           std::uint16_t internal_port) {
    if (m.size() < 60 || m[0] != 2 || m[1] != 0x81 || m[3] != 0) return std::nullopt;  // version, MAP answer, success
    if (!std::equal(nonce.begin(), nonce.end(), m.begin() + 24)) return std::nullopt;
    if (m[36] != 17) return std::nullopt;
    const std::uint16_t internal = static_cast<std::uint16_t>(m[40] << 8 | m[41]);
    if (internal != internal_port) return std::nullopt;
    const std::uint16_t external = static_cast<std::uint16_t>(m[42] << 8 | m[43]);
    for (int i = 44; i < 54; ++i) {
        if (m[i] != 0) return std::nullopt;
    }
    if (m[54] != 0xff || m[55] != 0xff || external == 0) return std::nullopt;
    return SocketAddr::v4({m[56], m[57], m[58], m[59]}, external);
}

namespace {

// Worker threads of dropped clients that may still be inside a blocking library call (a UPnP discovery
// takes seconds). Dropping a client must not wait for that, so its thread is handed over here: threads
// that have ended are joined whenever another is handed over, and whatever is left is joined when this
// object goes, at process exit. The logging that workers use is never torn down, so it outlives them.
class RetiredWorkers {
public:
    static RetiredWorkers& instance() {
        static RetiredWorkers workers;
        return workers;
    }
    ~RetiredWorkers() { join_all(); }

    void adopt(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
        std::vector<std::thread> finished;
        {
            std::lock_guard lock(m_);
            for (auto it = threads_.begin(); it != threads_.end();) {
                if (it->ended->load(std::memory_order_acquire)) {
                    finished.push_back(std::move(it->thread));
                    it = threads_.erase(it);
                } else {
                    ++it;
                }
            }
            threads_.push_back(Retired{std::move(thread), std::move(ended)});
        }
        for (auto& t : finished) t.join();  // each has left its run loop: returns at once
    }

    void join_all() {
        std::vector<Retired> all;
        {
            std::lock_guard lock(m_);
            all.swap(threads_);
        }
        for (auto& r : all) r.thread.join();
    }

private:
    struct Retired {
        std::thread thread;
        std::shared_ptr<const std::atomic<bool>> ended;
    };
    std::mutex m_;
    std::vector<Retired> threads_;
};

// What the worker thread uses: the command queue, the published address and the mapping it holds. Shared
// by the client and its thread, so that it lives as long as the longer of the two.
class Worker {
public:
    enum class Command { procure, release, stop, renew };

    explicit Worker(Config config)
        : config_(std::move(config)), w_(support::async::watch<std::optional<SocketAddr>>(std::nullopt)) {}

    support::async::WatchReceiver<std::optional<SocketAddr>> watch() const { return w_.second; }
    std::shared_ptr<const std::atomic<bool>> ended() const { return ended_; }

    void set_port(std::uint16_t port) {
        std::lock_guard lock(m_);
        wanted_port_ = port;
    }
    void push(Command c) {
        {
            std::lock_guard lock(m_);
            commands_.push_back(c);
        }
        cv_.notify_one();
    }

    // The thread's body; no exception leaves it.
    void run() {
        try {
            loop();
        } catch (const std::exception& e) {
            TLOG_WARN("taln::portmapper", "port mapping worker ended: {}", e.what());
        } catch (...) {
            TLOG_WARN("taln::portmapper", "port mapping worker ended by an unknown exception");
        }
        ended_->store(true, std::memory_order_release);
    }

private:
    enum class Via { none, upnp, pcp, natpmp };

    void loop() {
        for (;;) {
            Command c = Command::renew;
            std::uint16_t port;
            {
                std::unique_lock lock(m_);
                auto pending = [&] { return !commands_.empty(); };
                if (via_ != Via::none) cv_.wait_until(lock, renew_at_, pending);
                else cv_.wait(lock, pending);
                if (!commands_.empty()) {
                    c = commands_.front();
                    commands_.pop_front();
                }
                port = wanted_port_;
            }
            try {
                if (c == Command::stop) {
                    release();
                    return;
                }
                if (c == Command::release) {
                    release();
                    continue;
                }
                if (port == 0) continue;
                const bool still_mapped = via_ != Via::none && mapped_port_ == port;
                if (still_mapped && std::chrono::steady_clock::now() < renew_at_) continue;
                if (still_mapped) {
                    renew(port);
                    continue;
                }
                release();
                procure(port);
            } catch (const std::exception& e) {
                TLOG_WARN("taln::portmapper", "port mapping failed: {}", e.what());
            }
        }
    }

    // Asks the router that gave the mapping for the same mapping again, for a fresh lease; a router that
    // no longer grants it ends the mapping, and the next procure looks afresh.
    void renew(std::uint16_t port) {
        std::optional<SocketAddr> ext;
        const auto lease = static_cast<std::uint32_t>(config_.lease.count());
        switch (via_) {
        case Via::none: return;
        case Via::upnp: ext = try_upnp(port); break;
        case Via::pcp: ext = try_pcp(port, lease); break;
        case Via::natpmp: ext = try_natpmp(port, lease); break;
        }
        if (!ext) {
            TLOG_DEBUG("taln::portmapper", "renewing the mapping of port {} failed", port);
            via_ = Via::none;
            mapped_port_ = 0;
            w_.first.send(std::nullopt);
            return;
        }
        renew_at_ = std::chrono::steady_clock::now() + config_.lease / 2;
        TLOG_DEBUG("taln::portmapper", "renewed the mapping of port {} to {}", port, ext->to_string());
        w_.first.send_if_modified([&](std::optional<SocketAddr>& cur) {
            if (cur == ext) return false;
            cur = ext;
            return true;
        });
    }

    void procure(std::uint16_t port) {
        std::optional<SocketAddr> ext;
        if (config_.enable_upnp && (ext = try_upnp(port))) via_ = Via::upnp;
        else if (config_.enable_pcp && (ext = try_pcp(port, static_cast<std::uint32_t>(config_.lease.count())))) via_ = Via::pcp;
        else if (config_.enable_nat_pmp && (ext = try_natpmp(port, static_cast<std::uint32_t>(config_.lease.count())))) via_ = Via::natpmp;
        if (!ext) {
            TLOG_DEBUG("taln::portmapper", "no port mapping for port {}", port);
            return;
        }
        mapped_port_ = port;
        renew_at_ = std::chrono::steady_clock::now() + config_.lease / 2;  // renewed at half the lease
        TLOG_DEBUG("taln::portmapper", "mapped port {} to {} via {}", port, ext->to_string(),
                   via_ == Via::upnp ? "UPnP" : via_ == Via::pcp ? "PCP" : "NAT-PMP");
        w_.first.send(ext);
    }

    void release() {
        switch (via_) {
        case Via::none: return;
        case Via::upnp:
            if (!upnp_control_.empty()) {
                const auto p = std::to_string(upnp_external_port_);
                UPNP_DeletePortMapping(upnp_control_.c_str(), upnp_service_.c_str(), p.c_str(), "UDP", nullptr);
            }
            break;
        case Via::pcp: (void)try_pcp(mapped_port_, 0); break;
        case Via::natpmp: (void)try_natpmp(mapped_port_, 0); break;
        }
        via_ = Via::none;
        mapped_port_ = 0;
        w_.first.send(std::nullopt);
    }

    std::optional<IpAddr> gateway() const { return config_.gateway ? config_.gateway : default_gateway_v4(); }

    // miniupnpc writes each failed discovery send to stderr itself ("sendto: Network is unreachable", one
    // line per attempt). Without a route to the SSDP group every discovery fails that way, so it is not
    // attempted; the log says so once per change of the route's presence, not at every re-STUN.
    bool ssdp_routable() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        const auto to = to_sockaddr(IpAddr::v4({239, 255, 255, 250}), 1900);
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
        const int err = errno;
        ::close(fd);
        if (ok != ssdp_routable_) {
            ssdp_routable_ = ok;
            if (ok) TLOG_DEBUG("taln::portmapper", "route to the SSDP group is back, UPnP discovery resumes");
            else TLOG_DEBUG("taln::portmapper", "skipping UPnP discovery: no route to the SSDP group ({})", std::strerror(err));
        }
        return ok;
    }

    std::optional<SocketAddr> try_upnp(std::uint16_t port) {
        if (!ssdp_routable()) return std::nullopt;
        int error = 0;
        UPNPDev* devs = upnpDiscover(kUpnpDiscoverMs, nullptr, nullptr, 0, 0, 2, &error);
        if (devs == nullptr) return std::nullopt;
        UPNPUrls urls{};
        IGDdatas data{};
        char lan[64] = {0};
        const int igd = UPNP_GetValidIGD(devs, &urls, &data, lan, sizeof lan);
        freeUPNPDevlist(devs);
        std::optional<SocketAddr> out;
        if (igd == 1 && urls.controlURL != nullptr) {
            char ext_ip[40] = {0};
            const auto p = std::to_string(port);
            const auto lease = std::to_string(config_.lease.count());
            if (UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, ext_ip) == UPNPCOMMAND_SUCCESS &&
                UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, p.c_str(), p.c_str(), lan, "taln",
                                    "UDP", nullptr, lease.c_str()) == UPNPCOMMAND_SUCCESS) {
                if (auto ip = IpAddr::parse(ext_ip); ip && ip->is_v4()) {
                    out = SocketAddr::v4(ip->v4_octets(), port);
                    upnp_control_ = urls.controlURL;
                    upnp_service_ = data.first.servicetype;
                    upnp_external_port_ = port;
                }
            }
        }
        if (igd != 0) FreeUPNPUrls(&urls);
        return out;
    }

    std::optional<SocketAddr> try_pcp(std::uint16_t port, std::uint32_t lifetime) {
        auto gw = gateway();
        if (!gw) return std::nullopt;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        std::optional<SocketAddr> out;
        const auto to = to_sockaddr(*gw, kPcpPort);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
            std::array<std::uint8_t, 4> o;
            std::memcpy(o.data(), &local.sin_addr, 4);
            std::array<std::uint8_t, 12> nonce;
            support::crypto::random_bytes(nonce);
            const auto req = pcp_map_request(IpAddr::v4(o), port, lifetime, nonce);
            if (::send(fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
                timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kPcpWait).count())};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                std::array<std::uint8_t, 1100> buf;
                const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
                if (n > 0) out = pcp_map_response(std::span(buf.data(), static_cast<std::size_t>(n)), nonce, port);
            }
        }
        ::close(fd);
        if (lifetime == 0) return std::nullopt;
        return out;
    }

    std::optional<SocketAddr> try_natpmp(std::uint16_t port, std::uint32_t lifetime) {
        natpmp_t nat{};
        auto gw = gateway();
        in_addr_t forced = 0;
        if (gw) std::memcpy(&forced, gw->v4_octets().data(), 4);
        if (initnatpmp(&nat, gw ? 1 : 0, forced) < 0) return std::nullopt;
        std::optional<SocketAddr> out;
        auto answer = [&](natpmpresp_t& resp) {
            for (int tries = 0; tries < 4; ++tries) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(nat.s, &fds);
                timeval timeout{};
                getnatpmprequesttimeout(&nat, &timeout);
                if (timeout.tv_sec > 1) timeout.tv_sec = 1;
                ::select(nat.s + 1, &fds, nullptr, nullptr, &timeout);
                const int r = readnatpmpresponseorretry(&nat, &resp);
                if (r == NATPMP_TRYAGAIN) continue;
                return r >= 0;
            }
            return false;
        };
        natpmpresp_t resp{};
        std::optional<IpAddr> public_ip;
        if (lifetime > 0 && sendpublicaddressrequest(&nat) >= 0 && answer(resp) &&
            resp.type == NATPMP_RESPTYPE_PUBLICADDRESS) {
            std::array<std::uint8_t, 4> o;
            std::memcpy(o.data(), &resp.pnu.publicaddress.addr, 4);
            public_ip = IpAddr::v4(o);
        }
        if ((public_ip || lifetime == 0) &&
            sendnewportmappingrequest(&nat, NATPMP_PROTOCOL_UDP, port, port, lifetime) >= 0 && answer(resp) &&
            resp.type == NATPMP_RESPTYPE_UDPPORTMAPPING && public_ip) {
            out = SocketAddr::v4(public_ip->v4_octets(), resp.pnu.newportmapping.mappedpublicport);
        }
        closenatpmp(&nat);
        return out;
    }

    Config config_;
    std::pair<support::async::WatchSender<std::optional<SocketAddr>>,
              support::async::WatchReceiver<std::optional<SocketAddr>>>
        w_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Command> commands_;
    std::uint16_t wanted_port_ = 0;
    // Worker thread only.
    Via via_ = Via::none;
    std::uint16_t mapped_port_ = 0;
    std::string upnp_control_;
    std::string upnp_service_;
    std::uint16_t upnp_external_port_ = 0;
    std::chrono::steady_clock::time_point renew_at_{};
    bool ssdp_routable_ = true;
    std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
};

// The mapping client proper. Every library call blocks, so all of them run on the worker's own thread,
// which takes commands from a queue; the external address is published through the watch.
class MappingClient final : public Client {
public:
    explicit MappingClient(Config config) : worker_(std::make_shared<Worker>(std::move(config))) {
        // Made before the first client, the joiner is destroyed at exit after every static object made
        // later, so any of those may still drop a client on its way out.
        (void)RetiredWorkers::instance();
        thread_ = std::thread([worker = worker_] { worker->run(); });
    }
    // Never waits for the worker: it is told to stop (releasing any mapping on its way out) and its thread
    // is handed to the process-wide joiner, while the state it uses stays alive through its own reference.
    ~MappingClient() override {
        worker_->push(Worker::Command::stop);
        RetiredWorkers::instance().adopt(std::move(thread_), worker_->ended());
    }

    support::async::WatchReceiver<std::optional<SocketAddr>> watch_external_address() override { return worker_->watch(); }
    void update_local_port(std::uint16_t port) override {
        worker_->set_port(port);
        worker_->push(port == 0 ? Worker::Command::release : Worker::Command::procure);
    }
    void procure_mapping() override { worker_->push(Worker::Command::procure); }
    void deactivate() override { worker_->push(Worker::Command::release); }

private:
    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

}  // namespace

void join_retired_workers() { RetiredWorkers::instance().join_all(); }

std::shared_ptr<Client> create_client(bool enabled, const boost::asio::any_io_executor& ex, Config config) {
    (void)ex;
    if (!enabled) return std::make_shared<InertClient>();
    return std::make_shared<MappingClient>(std::move(config));
}

}  // namespace taln::portmapper

// The socket actor: one task per bound endpoint that serves the inbox of `ActorMessage`, repeats address
// discovery on a randomised timer (re-STUN), follows the port mapping, the transports' local addresses,
// the network reports and the interfaces, reaps ended remote-state actors, and turns a network change
// into a rebind, a fresh report and a notice to QUIC and to every remote-state actor. It also keeps the
// endpoint's direct addresses (`update_direct_addresses`) and runs at most one network report at a time.
//
//     Actor actor(std::move(parts));                 // bind builds the parts
//     actor.update_direct_addresses(nullptr);        // once, before spawning
//     auto task = spawn(ex, Actor::run(std::move(actor))); // until the shutdown token is cancelled
#pragma once

#include "support/async/channel.hpp"
#include "support/async/clock.hpp"
#include "support/async/sync.hpp"
#include "support/async/time.hpp"
#include "taln/netmon/netmon.hpp"
#include "taln/portmapper/portmapper.hpp"
#include "taln/socket/remote_map_api.hpp"
#include "taln/socket/socket.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <unordered_set>
#include <variant>

namespace quic::asio {
class Endpoint;
}

namespace taln::socket {

// The inbox message of the socket actor.
struct ActorMessage {
    struct NetworkChange {};
    struct RelayMapChange {};
    struct DirectAddrRefresh {};
    std::variant<NetworkChange, RelayMapChange, ResolveRemote, AddConnection, DirectAddrRefresh> v;

    // "NetworkChange", "RelayMapChange", "ResolveRemote(..)", "AddConnection(..)", "DirectAddrRefresh".
    std::string debug_string() const;
};

inline constexpr std::size_t kActorInboxCapacity = 256;
inline constexpr std::size_t kUpdateDoneCapacity = 8;
inline constexpr std::chrono::milliseconds kNetworkChangeFirstWait{100};
inline constexpr std::chrono::seconds kNetworkChangeMaxWaitStep{1};
inline constexpr std::chrono::seconds kNetworkChangeGiveUp{5};
inline constexpr std::chrono::seconds kReStunMin{20};
inline constexpr std::chrono::seconds kReStunMax{26};

// The network report client as the socket uses it (bind makes one over net_report::Client).
class NetReportClient {
public:
    virtual ~NetReportClient() = default;
    // One report; `full` on a major link change or a relay map change. Dropping it stops the run.
    virtual boost::asio::awaitable<net_report::Report> get_report(bool have_v4, bool have_v6, bool full,
                                                                  support::async::CancellationToken token) = 0;
};

struct IpAddrHash {
    std::size_t operator()(const IpAddr& ip) const noexcept;
};

// The QUIC endpoint as the actor uses it.
class QuicNotify {
public:
    virtual ~QuicNotify() = default;
    // Tells QUIC the network changed; `local_ips` is every local IP address right now.
    virtual void network_changed(const std::unordered_set<IpAddr, IpAddrHash>& local_ips) = 0;
};

// Whether a path whose remote is `remote` (as QUIC sees it) and that used `local_ip` survives a change
// after which the machine has `local_ips`.
bool hint_can_survive(const std::unordered_set<IpAddr, IpAddrHash>& local_ips, const SocketAddr& remote,
                      const std::optional<IpAddr>& local_ip);

// A notice to QUIC held back while the machine has no default route.
struct PendingNetworkChange {
    support::async::Instant deadline;
    support::async::Duration interval;
    support::async::Instant started;
    bool is_major = false;
};

struct UpdateDone {};

// Everything bind hands the actor.
struct ActorParts {
    std::shared_ptr<Socket> socket;
    support::async::Receiver<ActorMessage> inbox;
    std::shared_ptr<QuicNotify> quic;
    std::shared_ptr<RemoteMapDriver> remote_map;
    std::shared_ptr<netmon::Monitor> netmon;
    std::shared_ptr<NetReportClient> net_report;
    std::shared_ptr<portmapper::Client> portmapper;  // the inert client when port mapping is off
    LocalAddrsWatch local_addrs;
    NetworkChangeSender network_change_sender;
    support::async::CancellationToken shutdown;  // the actor's own token
    support::async::Clock clock;
    boost::asio::any_io_executor executor;  // where network-report runs are spawned
    // The network report's counter of port-mapping changes to a present address.
    std::shared_ptr<metrics::Counter> portmap_external_address_updated;
};

class Actor {
public:
    explicit Actor(ActorParts parts);
    Actor(Actor&&) noexcept;
    ~Actor();

    // The actor's loop; the coroutine owns the actor.
    static boost::asio::awaitable<void> run(Actor actor);

    // Recomputes the direct addresses; when they changed, stores, logs and publishes them.
    void update_direct_addresses(const net_report::Report* report);
    void handle_net_report_report(std::shared_ptr<const net_report::Report> report);
    void handle_network_change(bool is_major);
    void notify_quic_network_change(bool is_major);
    void re_stun(UpdateReason reason);

    struct State;

private:
    std::unique_ptr<State> s_;
};

}  // namespace taln::socket

// The decisions of one remote's state actor, without I/O: its connections and their open paths, the
// known paths, the selected path, the path-open and hole-punch schedules. The actor's loop (remote_map)
// feeds it messages, connection events and timer expiries; everything here runs on that one task and
// reads time from the given clock, so tests drive it in virtual time against fake connections.
//
//     RemoteState s(RemoteState::Config{remote_id, clock, metrics, mapped_addrs, selector});
//     auto rx = s.add_connection(make_conn_handle(conn));  // registers, opens relay paths, punches, selects
//     s.handle_path_event(conn_id, quic::conn::PathEstablished{1});
//     if (s.scheduled_holepunch && *s.scheduled_holepunch <= clock.now()) s.fire_scheduled_holepunch();
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/conn/connection.hpp"
#include "support/async/clock.hpp"
#include "taln/socket/mapped_addrs.hpp"
#include "taln/socket/metrics.hpp"
#include "taln/socket/remote_map/conn_handle.hpp"
#include "taln/socket/remote_map/path_selector.hpp"
#include "taln/socket/remote_map/path_state.hpp"
#include "taln/socket/remote_map/path_watcher.hpp"
#include "taln/socket/socket.hpp"
#include "taln/socket/transports.hpp"

namespace taln::socket::remote_map {

using support::net::SocketAddr;

// Timing rules of path opening and hole punching.
inline constexpr support::async::Duration kPathOpenRetry = std::chrono::milliseconds(333);
inline constexpr support::async::Duration kHolepunchRetry = std::chrono::milliseconds(100);
inline constexpr support::async::Duration kHolepunchInterval = std::chrono::seconds(5);
inline constexpr QuicDuration kRelayPathIdleTimeout = std::chrono::seconds(30);
// A connection is good enough when one of its direct paths has at most this RTT.
inline constexpr QuicDuration kGoodEnoughRtt = std::chrono::milliseconds(10);

// The QUIC-side address `addr` as the transport address it stands for: a plain IP (an IPv4-mapped
// IPv6 address given back as IPv4; flow label and scope id dropped), or the relay or custom path a
// mapped address is registered for. None, after an ERROR line, for an endpoint-id mapped address and
// for a relay or custom mapped address that no table knows.
std::optional<Addr> transport_addr_from_mapped(const SocketAddr& addr, const MappedAddrs& maps);

// The last round that started.
struct HolepunchAttempt {
    support::async::Instant when{};
    std::set<SocketAddr> local_candidates;
    std::set<SocketAddr> remote_candidates;
};

class RemoteState {
public:
    struct Config {
        taln_base::EndpointId remote;
        support::async::Clock clock;
        std::shared_ptr<metrics::Metrics> metrics;
        MappedAddrs mapped_addrs;
        std::shared_ptr<const PathSelector> selector;
    };

    explicit RemoteState(Config config);

    // ---- messages ----
    // Where a datagram goes: the selected path, else every known path but our own addresses. Empty
    // (with the WARN when nothing is known) means the datagram is dropped.
    std::vector<FourTuple> datagram_targets() const;
    // Registers a connection whose handshake completed; the answer is its path watch.
    std::shared_ptr<PathStateReceiver> add_connection(std::shared_ptr<ConnHandle> conn);
    // Adds the addresses; answers at once when a path is known, else queues the reply. True when an
    // address lookup should start now.
    bool resolve_remote(const std::set<taln_base::TransportAddr>& addrs, ResolveReply reply,
                        bool lookup_running);
    void network_change(bool is_major);

    // ---- connection events ----
    // A PathLagged event is the notice that events were missed.
    void handle_path_event(ConnId id, const quic::conn::PathEvent& event);
    void handle_connection_close(ConnId id, const std::string& reason,
                                 const std::map<PathId, quic::conn::PathStats>& final_stats);

    // ---- periodic and scheduled work ----
    void check_connections();
    // The local direct addresses changed to `addrs`: every live connection advertises them.
    void update_local_direct_address(const DirectAddrs& addrs);
    void fire_scheduled_path_open();
    void fire_scheduled_holepunch();

    void trigger_holepunching();
    void update_local_nat_candidates(ConnHandle& conn, const std::set<SocketAddr>& wanted);
    void select_path();
    void open_path(ConnId id, ConnectionState& state, const FourTuple& path);
    void open_path_on_all_conns(const FourTuple& path);
    std::optional<FourTuple> on_path_opened(ConnId id, ConnectionState& state, PathId path_id);
    void set_path_status(ConnId id, ConnHandle& conn, PathId path_id, const FourTuple& path);

    std::set<SocketAddr> local_direct_socket_addrs() const;

    // True while the actor must not end for idleness (a connection or a waiting resolve).
    bool busy() const { return !connections.empty() || paths.has_pending_resolves(); }

    const taln_base::EndpointId& remote() const { return config_.remote; }

    Connections connections;
    KnownPaths paths;
    std::deque<FourTuple> pending_path_opens;
    std::optional<support::async::Instant> scheduled_path_open;
    std::optional<support::async::Instant> scheduled_holepunch;
    std::optional<FourTuple> selected_path;
    std::optional<HolepunchAttempt> last_hp;
    // The endpoint's own direct addresses as the actor last read them.
    DirectAddrs local_direct_addrs;

private:
    void start_holepunch_round(ConnHandle& conn);

    Config config_;
};

}  // namespace taln::socket::remote_map

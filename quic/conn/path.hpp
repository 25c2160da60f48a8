// The state of one path of a connection: addressing and validation, its 1-RTT packet-number space,
// recovery and congestion state, PMTU search, status and liveness, counters. Path 0 is the handshake
// path; with multipath negotiated more paths join it, each with its own path id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "quic/conn/range_set.hpp"
#include "quic/conn/sent_log.hpp"
#include "quic/conn/settings.hpp"
#include "quic/recovery/cubic.hpp"
#include "quic/recovery/ecn.hpp"
#include "quic/recovery/pacer.hpp"
#include "quic/recovery/pmtud.hpp"
#include "quic/recovery/rtt.hpp"
#include "quic/recovery/sent_packets.hpp"
#include "quic/wire/address.hpp"
#include "quic/wire/frame.hpp"

namespace quic::conn {

using IpAddr = std::array<std::uint8_t, 16>;

struct UdpStats {
    std::uint64_t datagrams = 0, bytes = 0, ios = 0;
};

struct PathStats {
    Duration rtt{};
    std::uint64_t cwnd = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t lost_bytes = 0;
    std::size_t current_mtu = 0;
    std::uint64_t black_holes = 0;
    UdpStats udp_tx, udp_rx;
};

// How a path is meant to be used: backup paths carry data only when no available path can.
enum class PathStatus : std::uint8_t { available, backup };
const char* to_string(PathStatus s);

// Why a path cannot be opened (Connection::open_path_ensure).
enum class OpenPathError : std::uint8_t {
    not_negotiated,     // multipath is off on this connection
    server_side,        // only a client opens paths
    path_id_limit,      // no unused path id allowed by both sides; retry after MAX_PATH_ID
    no_cid_at_peer,     // the peer gave no connection ID for the next path id yet; retry later
    validation_failed,  // an earlier attempt on this network path failed validation
    invalid_remote,     // an unspecified address, port 0, or a multicast address
};
const char* to_string(OpenPathError e);

enum class ClosePathError : std::uint8_t { not_negotiated, already_closed, last_open_path };
const char* to_string(ClosePathError e);

enum class AbandonReason : std::uint8_t { local, peer, idle, validation_failed, network_change };
const char* to_string(AbandonReason r);

// A packet-number space: Initial and Handshake belong to the connection, 1-RTT to each path.
struct Space {
    std::uint64_t next_pn = 0;
    SentLog log;  // stream frames of sent 1-RTT packets
    wire::EcnCounts ecn_received;
    std::int64_t largest_acked = -1;
    RangeSet received;
    std::int64_t largest_received = -1;
    Instant largest_received_time{};
    std::uint32_t unacked_eliciting = 0;
    bool ack_pending = false;  // something received since our last ACK
    std::optional<Instant> ack_deadline;
    recovery::SentRing sent;
    Instant last_eliciting_sent{};
    std::uint64_t eliciting_in_flight = 0;
    std::optional<Instant> loss_time;
    std::uint32_t probes = 0;  // probe packets owed after a PTO
    bool discarded = false;
};

using ChallengeData = std::array<std::uint8_t, 8>;

struct PathState {
    // validating: our PATH_CHALLENGE is out and nothing but probes goes there yet; open: in use;
    // abandoned: PATH_ABANDON sent or received, state kept for 3 PTO so that late packets are still
    // acknowledged, then the path is discarded.
    enum class Life : std::uint8_t { validating, open, abandoned };
    // Why a challenge is out, which decides what its failure means.
    enum class Probe : std::uint8_t { new_path, migration, network_change };

    wire::PathId id = 0;
    wire::SocketAddrV6 remote;
    std::optional<IpAddr> local_ip;
    bool validated = false;
    std::uint64_t bytes_received = 0, bytes_sent = 0;  // anti-amplification budget
    std::size_t mtu = 1200;
    Space app;
    recovery::RttEstimator rtt;
    std::uint32_t pto_count = 0;
    recovery::Cubic cc;
    recovery::Pacer pacer;
    recovery::EcnState ecn;
    recovery::Pmtud pmtud;
    PathStats stats;

    Life life = Life::open;
    // Our status for the path, and the peer's, each with its sequence number (PATH_STATUS_* frames).
    PathStatus status = PathStatus::available;
    std::uint64_t status_seq = 0;  // of the last status we sent
    bool status_pending = false;
    std::optional<PathStatus> peer_status;
    std::uint64_t peer_status_seq = 0;

    // Path validation (RFC 9000 §8.2): the challenge out, whether it is due (again), when we give up.
    std::optional<ChallengeData> challenge;
    bool challenge_pending = false;
    std::optional<Instant> validation_deadline;
    Probe probe = Probe::new_path;
    std::optional<ChallengeData> response;  // owed on this path
    // Path 0 after a migration: where it goes back to if the new address fails validation.
    std::optional<wire::SocketAddrV6> fallback_remote;
    std::optional<IpAddr> fallback_local_ip;

    // Liveness: the last packet received on the path, the last one sent, a PING owed.
    Instant last_received{};
    Instant last_sent{};
    std::optional<Duration> idle_timeout;  // per-path idle rule; none: only the connection's
    bool ping_pending = false;
    bool established_reported = false;

    // PATH_ABANDON: owed to the peer (and its error code), and when the state goes.
    bool abandon_pending = false;
    std::uint64_t abandon_code = 0;
    std::optional<Instant> discard_at;
    bool discarded = false;  // path 0 only: its state is gone, its entry stays

    // Key phases: the first packet number sent and received in the current phase, on this path.
    std::uint64_t phase_first_sent = 0;
    std::uint64_t phase_first_received = UINT64_MAX;

    PathState(const TransportSettings& s, wire::PathId path_id);

    bool usable() const { return life == Life::open; }
    // A copy of the counters with the live estimates filled in.
    PathStats snapshot() const;
    // Congestion and RTT state start over (a new address); bytes in flight stay counted, since their
    // acknowledgements or losses are still to come.
    void reset_estimates(Instant now, const TransportSettings& s);
};

recovery::CongestionConfig congestion_config(const TransportSettings& t);
recovery::PmtudConfig pmtud_config(const TransportSettings& t);

}  // namespace quic::conn

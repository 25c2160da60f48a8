// Connection IDs of one connection, per path id: the ones the peer gave us (to send with) and the ones
// we issued (to be recognised by). Without multipath only path 0 is used. Each path id has its own
// sequence-number space, and a CID is never issued twice on a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quic/types.hpp"
#include "quic/wire/frame.hpp"
#include "support/expected.hpp"

namespace quic::conn {

struct PeerCid {
    std::uint64_t seq = 0;
    wire::ConnectionId cid;
    std::optional<wire::ResetToken> reset_token;
};

struct LocalCid {
    wire::PathId path = 0;
    std::uint64_t seq = 0;
    wire::ConnectionId cid;
    wire::ResetToken reset_token{};
};

// A (path id, sequence number) pair waiting to be announced or retired.
struct CidRef {
    wire::PathId path = 0;
    std::uint64_t seq = 0;
    bool operator==(const CidRef&) const = default;
};

class CidTable {
public:
    // ---- the peer's CIDs ----
    // Replaces path 0's set with one CID (the client's first DCID, or the server's SCID).
    void reset_peer(const wire::ConnectionId& cid);
    // A NEW_CONNECTION_ID or PATH_NEW_CONNECTION_ID. `limit` is our active_connection_id_limit.
    support::Expected<void, TransportError> on_new(wire::PathId path, std::uint64_t seq, std::uint64_t retire_prior_to,
                                                   const wire::ConnectionId& cid, const wire::ResetToken& token,
                                                   std::uint64_t limit, std::uint64_t frame_type);
    // The CID we send with on `path`; nullptr when the peer gave none (yet) or all were retired.
    const PeerCid* active(wire::PathId path) const;
    bool has_peer_cids(wire::PathId path) const;
    // A CID of `path` other than the active one (nullptr if none): packets sent to another address
    // with it cannot be linked to the path's.
    const PeerCid* spare(wire::PathId path) const;
    void set_peer_token(wire::PathId path, std::uint64_t seq, const wire::ResetToken& token);
    // Every peer CID of `path` is retired at once (the path was abandoned): it is never sent with again.
    void retire_all_peer(wire::PathId path);
    bool matches_reset_token(const wire::ResetToken& tail) const;
    std::vector<CidRef>& pending_retire() { return pending_retire_; }
    const std::vector<CidRef>& pending_retire() const { return pending_retire_; }

    // ---- our CIDs ----
    // Adds a CID we issued for `path`; returns its entry.
    const LocalCid& add_local(wire::PathId path, const wire::ConnectionId& cid, const wire::ResetToken& token);
    std::size_t local_count(wire::PathId path) const;
    std::uint64_t next_local_seq(wire::PathId path) const;
    const LocalCid* find_local(wire::PathId path, std::uint64_t seq) const;
    // The path a received packet's DCID belongs to.
    std::optional<wire::PathId> path_of(const wire::ConnectionId& dcid) const;
    // A RETIRE_CONNECTION_ID or PATH_RETIRE_CONNECTION_ID; the retired CID, if it was still live.
    support::Expected<std::optional<wire::ConnectionId>, TransportError> on_retire(
        wire::PathId path, std::uint64_t seq, const wire::ConnectionId& packet_dcid, std::uint64_t frame_type);
    // Drops every CID we issued for `path`, returning them for the routing table.
    std::vector<wire::ConnectionId> drop_local(wire::PathId path);
    std::vector<CidRef>& pending_new() { return pending_new_; }
    const std::vector<CidRef>& pending_new() const { return pending_new_; }

private:
    struct PeerSet {
        wire::PathId path = 0;
        std::vector<PeerCid> cids;
        std::uint64_t active_seq = 0;
        std::uint64_t retire_prior_to = 0;
        bool retired = false;  // the path was abandoned
    };
    PeerSet* peer_set(wire::PathId path);
    const PeerSet* peer_set(wire::PathId path) const;

    std::vector<PeerSet> peer_;
    std::vector<LocalCid> local_;
    mutable std::size_t last_match_ = 0;  // index in local_ of path_of's last match; checked before use
    std::vector<std::pair<wire::PathId, std::uint64_t>> next_seq_;  // per path id
    std::vector<CidRef> pending_new_;     // ours to announce
    std::vector<CidRef> pending_retire_;  // the peer's to retire
};

}  // namespace quic::conn

/*
 * Holds both directions of a connection's CIDs and applies the peer's frames to them. The peer's
 * CIDs sit in one set per path id, with an active sequence number and a retirement threshold; ours
 * sit in one flat list, numbered from per-path counters that outlive the entries. on_new and
 * on_retire check a frame and then change the tables, and sequence numbers the peer must hear
 * retired collect in pending_retire_, which the connection turns into frames. The set of an
 * abandoned path stays behind as a marker, so that late frames for it are ignored.
 */
#include "quic/conn/cids.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "quic/wire/codepoints.hpp"

namespace quic::conn {

using support::unexpected;

namespace {
TransportError cid_violation(std::uint64_t frame, const char* reason) {
    return TransportError{wire::error::protocol_violation, frame, reason};
}
}  // namespace

CidTable::PeerSet* CidTable::peer_set(wire::PathId path) {
    for (auto& s : peer_)
        if (s.path == path) return &s;
    return nullptr;
}

const CidTable::PeerSet* CidTable::peer_set(wire::PathId path) const {
    for (const auto& s : peer_)
        if (s.path == path) return &s;
    return nullptr;
}

void CidTable::reset_peer(const wire::ConnectionId& cid) {
    // The set is overwritten whole, so active_seq and retire_prior_to go back to 0 and the one CID
    // takes sequence 0. Its reset token is unknown here; set_peer_token can add it later.
    PeerSet* s = peer_set(0);
    if (!s) s = &peer_.emplace_back();
    *s = PeerSet{};
    s->cids.push_back({0, cid, std::nullopt});
}

support::Expected<void, TransportError> CidTable::on_new(wire::PathId path, std::uint64_t seq,
                                                        std::uint64_t retire_prior_to,
                                                        const wire::ConnectionId& cid,
                                                        const wire::ResetToken& token, std::uint64_t limit,
                                                        std::uint64_t frame_type) {
    if (retire_prior_to > seq) return unexpected(cid_violation(frame_type, "retire_prior_to above the sequence"));
    // The search covers the sets of all paths: a CID may come back only as the same path and
    // sequence number, which is a repeated frame and is handled below.
    for (const auto& set : peer_)
        for (const auto& p : set.cids)
            if (p.cid == cid && (set.path != path || p.seq != seq))
                return unexpected(cid_violation(frame_type, "connection ID reused"));
    PeerSet* s = peer_set(path);
    if (!s) {
        s = &peer_.emplace_back();
        s->path = path;
    }
    if (s->retired) return {};  // the path was abandoned; nothing is sent on it again
    // A repeated frame ends in this loop without changing anything. An entry that has no token
    // yet, such as the one from reset_peer, accepts the repeat whatever its token and is left as
    // it is.
    for (const auto& p : s->cids) {
        if (p.seq != seq) continue;
        if (!(p.cid == cid) || (p.reset_token && *p.reset_token != token))
            return unexpected(cid_violation(frame_type, "sequence number reused"));
        return {};
    }
    // A frame that arrives after the threshold has passed it: with retire_prior_to at 5, sequence
    // 3 is not stored, but the peer must still be told that it is retired.
    if (seq < s->retire_prior_to) {
        pending_retire_.push_back({path, seq});
        return {};
    }
    s->cids.push_back({seq, cid, token});
    // The threshold only rises. With 0, 1 and 2 held, a frame with sequence 3 and retire_prior_to
    // 2 queues 0 and 1 for retirement and keeps 2 and 3.
    if (retire_prior_to > s->retire_prior_to) {
        s->retire_prior_to = retire_prior_to;
        for (auto it = s->cids.begin(); it != s->cids.end();) {
            if (it->seq < retire_prior_to) {
                pending_retire_.push_back({path, it->seq});
                it = s->cids.erase(it);
            } else {
                ++it;
            }
        }
    }
    // When the active CID was among those retired, the lowest one left takes over. There is one,
    // since the CID just added is not below the threshold.
    bool active_left = false;
    for (const auto& p : s->cids) active_left |= p.seq == s->active_seq;
    if (!active_left) {
        std::uint64_t lowest = UINT64_MAX;
        for (const auto& p : s->cids) lowest = std::min(lowest, p.seq);
        s->active_seq = lowest;
    }
    // Counted after the retirements, so a frame that replaces old CIDs is judged by what remains.
    if (s->cids.size() > limit)
        return unexpected(TransportError{wire::error::connection_id_limit_error, frame_type,
                                         "more connection IDs than active_connection_id_limit"});
    return {};
}

const PeerCid* CidTable::active(wire::PathId path) const {
    const PeerSet* s = peer_set(path);
    if (!s || s->retired || s->cids.empty()) return nullptr;
    for (const auto& p : s->cids)
        if (p.seq == s->active_seq) return &p;
    return &s->cids.front();
}

bool CidTable::has_peer_cids(wire::PathId path) const { return active(path) != nullptr; }

const PeerCid* CidTable::spare(wire::PathId path) const {
    const PeerCid* in_use = active(path);
    if (!in_use) return nullptr;
    for (const auto& p : peer_set(path)->cids)
        if (p.seq != in_use->seq) return &p;
    return nullptr;
}

void CidTable::set_peer_token(wire::PathId path, std::uint64_t seq, const wire::ResetToken& token) {
    if (PeerSet* s = peer_set(path))
        for (auto& p : s->cids)
            if (p.seq == seq) p.reset_token = token;
}

void CidTable::retire_all_peer(wire::PathId path) {
    PeerSet* s = peer_set(path);
    // A path the peer gave no CID for gets a set all the same: on_new then finds it retired and
    // drops later CIDs for it.
    if (!s) {
        s = &peer_.emplace_back();
        s->path = path;
    }
    if (s->retired) return;
    // Abandoning the path retires them; no frame needs to say so.
    std::erase_if(pending_retire_, [&](const CidRef& r) { return r.path == path; });
    s->cids.clear();
    s->retired = true;
}

bool CidTable::matches_reset_token(const wire::ResetToken& tail) const {
    // The loop does not stop at a match and the comparison takes constant time, so the duration
    // does not tell which token matched.
    bool match = false;
    for (const auto& set : peer_)
        for (const auto& p : set.cids)
            if (p.reset_token) match |= CRYPTO_memcmp(p.reset_token->data(), tail.data(), tail.size()) == 0;
    return match;
}

const LocalCid& CidTable::add_local(wire::PathId path, const wire::ConnectionId& cid,
                                    const wire::ResetToken& token) {
    // The counter lives apart from local_, so removing a CID does not free its number. The
    // reference returned is good until local_ changes next.
    auto it = std::find_if(next_seq_.begin(), next_seq_.end(), [&](const auto& x) { return x.first == path; });
    if (it == next_seq_.end()) it = next_seq_.insert(next_seq_.end(), {path, 0});
    local_.push_back({path, it->second++, cid, token});
    return local_.back();
}

std::size_t CidTable::local_count(wire::PathId path) const {
    return static_cast<std::size_t>(
        std::count_if(local_.begin(), local_.end(), [&](const LocalCid& l) { return l.path == path; }));
}

std::uint64_t CidTable::next_local_seq(wire::PathId path) const {
    for (const auto& x : next_seq_)
        if (x.first == path) return x.second;
    return 0;
}

const LocalCid* CidTable::find_local(wire::PathId path, std::uint64_t seq) const {
    for (const auto& l : local_)
        if (l.path == path && l.seq == seq) return &l;
    return nullptr;
}

std::optional<wire::PathId> CidTable::path_of(const wire::ConnectionId& dcid) const {
    // A peer sends with one CID per path for long stretches: the last match is looked at first.
    if (last_match_ < local_.size() && local_[last_match_].cid == dcid) return local_[last_match_].path;
    for (std::size_t i = 0; i < local_.size(); ++i) {
        if (local_[i].cid == dcid) {
            last_match_ = i;
            return local_[i].path;
        }
    }
    return std::nullopt;
}

support::Expected<std::optional<wire::ConnectionId>, TransportError> CidTable::on_retire(
    wire::PathId path, std::uint64_t seq, const wire::ConnectionId& packet_dcid, std::uint64_t frame_type) {
    // A path id without CIDs of ours has next sequence 0, so retiring anything on it is refused.
    if (seq >= next_local_seq(path))
        return unexpected(cid_violation(frame_type, "retiring a connection ID never issued"));
    for (auto it = local_.begin(); it != local_.end(); ++it) {
        if (it->path != path || it->seq != seq) continue;
        if (it->cid == packet_dcid)
            return unexpected(cid_violation(frame_type, "retiring the connection ID in use"));
        wire::ConnectionId cid = it->cid;
        local_.erase(it);
        return std::optional<wire::ConnectionId>(cid);
    }
    // The number was issued but its entry is gone: a repeated frame, which succeeds with nothing
    // to report.
    return std::optional<wire::ConnectionId>();
}

std::vector<wire::ConnectionId> CidTable::drop_local(wire::PathId path) {
    std::vector<wire::ConnectionId> out;
    for (auto it = local_.begin(); it != local_.end();) {
        if (it->path == path) {
            out.push_back(it->cid);
            it = local_.erase(it);
        } else {
            ++it;
        }
    }
    // Announcements still waiting would name CIDs that no longer exist.
    std::erase_if(pending_new_, [&](const CidRef& r) { return r.path == path; });
    return out;
}

}  // namespace quic::conn
